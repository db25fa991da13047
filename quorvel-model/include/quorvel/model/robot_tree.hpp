#pragma once
// A robot description read from disk: links with inertias and geometry, joints
// with kinds, origins, axes, limits and mimic couplings, addressed by link
// index and not yet arranged into a tree (model::compile does that).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "quorvel/base/result.hpp"
#include "quorvel/model/compile_error.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/model/urdf.hpp"

namespace quorvel::model {

struct RawMimic {
  std::string joint;  // source joint name
  double multiplier = 1.0;
  double offset = 0.0;
};

struct EditJoint {
  std::string name;
  std::size_t parent = 0;  // link index
  std::size_t child = 0;   // link index
  JointKind kind = JointKind::Fixed;
  Se3 origin;                    // joint frame in the parent link frame
  Eigen::Vector3d axis{1, 0, 0};  // as written, not normalised
  std::optional<JointLimits> limits;
  std::optional<double> velocity;
  std::optional<double> effort;
  std::optional<RawMimic> mimic;
};

struct CollisionElement {
  Se3 origin;
  CollisionShape shape;
};

struct VisualElement {
  Se3 origin;
  VisualShape shape;
  std::optional<Rgba> rgba;
};

struct RobotTree {
  std::string name;
  std::vector<std::string> links;
  std::vector<std::optional<SpatialInertia>> inertias;  // per link, in the link frame
  std::vector<std::vector<CollisionElement>> collisions;  // per link
  std::vector<bool> unhulled;  // per link: a collision mesh produced no hull
  std::size_t dropped_collision_meshes = 0;  // collision mesh elements left out for want of a hull
  std::vector<std::vector<VisualElement>> visuals;  // per link
  std::vector<EditJoint> joints;
  NameMap link_ids;  // a repeated name maps to its later index

  // Reads a URDF or xacro file (xacro by extension or by a namespace declared on
  // the robot start tag). Meshes are resolved against the file's directory.
  static Result<RobotTree, CompileError> from_urdf(const std::string& path);

  // Converts a parsed document; collision meshes are hulled (through a cache
  // primed in parallel) and visual meshes resolved against description_dir.
  static Result<RobotTree, CompileError> from_document(const urdf::Document& doc,
                                                       const std::optional<std::string>& description_dir);
};

// True when a description at `path` with this text is to be expanded as xacro.
bool is_xacro(const std::string& path, std::string_view text);

}  // namespace quorvel::model
