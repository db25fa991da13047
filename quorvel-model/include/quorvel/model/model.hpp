#pragma once
// The compiled robot: an immutable, index-based model of a serial/branched arm.
// Dofs (movable joints) are numbered in the order compilation reaches them;
// every joint vector of the engine uses that order. Frames are one per link.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "quorvel/base/result.hpp"
#include "quorvel/model/compile_error.hpp"
#include "quorvel/spatial/inertia.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::model {

using spatial::Se3;
using spatial::SpatialInertia;

enum class JointKind : std::uint8_t { Revolute = 0, Prismatic = 1, Fixed = 2 };

// Shapes. Lengths in metres; cylinders and capsules lie along their local z.
struct BoxShape {
  Eigen::Vector3d half_extents = Eigen::Vector3d::Zero();
  bool operator==(const BoxShape&) const = default;
};
struct SphereShape {
  double radius = 0.0;
  bool operator==(const SphereShape&) const = default;
};
struct CylinderShape {
  double radius = 0.0;
  double length = 0.0;
  bool operator==(const CylinderShape&) const = default;
};
struct CapsuleShape {
  double radius = 0.0;
  double length = 0.0;
  bool operator==(const CapsuleShape&) const = default;
};
// Vertices of a collision mesh's convex hull (3 to 1024 points).
struct ConvexHullShape {
  std::vector<Eigen::Vector3d> points;
  bool operator==(const ConvexHullShape&) const = default;
};
// A visual mesh is never read: only its reference is resolved.
struct MeshShape {
  std::optional<std::string> path;  // resolved file, absent when not found
  std::string filename;             // as written
  Eigen::Vector3d scale = Eigen::Vector3d::Ones();
  bool operator==(const MeshShape&) const = default;
};

using CollisionShape = std::variant<BoxShape, SphereShape, CylinderShape, CapsuleShape, ConvexHullShape>;
using VisualShape = std::variant<BoxShape, SphereShape, CylinderShape, CapsuleShape, MeshShape>;
using Rgba = std::array<float, 4>;

struct LinkFrame {
  std::optional<std::size_t> parent;  // dof carrying the link; absent on the fixed base
  std::string name;
  Se3 placement;  // in the parent dof's body frame (or the world)
};

struct CollisionGeom {
  CollisionShape shape;
  std::size_t frame = 0;
  Se3 origin;  // in the link's frame
};

struct VisualGeom {
  VisualShape shape;
  std::size_t frame = 0;
  Se3 origin;
  std::optional<Rgba> rgba;
};

// q[dof] = multiplier * q[source] + offset; recorded, never applied by kinematics
// or dynamics.
struct MimicInfo {
  std::size_t source = 0;
  double multiplier = 1.0;
  double offset = 0.0;
  bool operator==(const MimicInfo&) const = default;
};

using JointLimits = std::pair<double, double>;  // (lower, upper), lower < upper

// Name-keyed map that can be searched with a string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

struct Model {
  std::string name;
  std::size_t ndof = 0;
  // Per dof, ndof entries each.
  std::vector<std::string> joint_names;
  std::vector<JointKind> kinds;  // Revolute or Prismatic
  std::vector<std::optional<std::size_t>> parents;  // parents[i] < i when present
  std::vector<Se3> placements;  // joint frame in the parent body frame at q = 0
  std::vector<Eigen::Vector3d> axes;  // unit axis in the joint frame
  std::vector<std::optional<JointLimits>> limits;
  std::vector<std::optional<double>> velocity_limits;
  std::vector<std::optional<double>> effort_limits;
  // Frames in registration order; frames[0] is the root at the identity.
  std::vector<LinkFrame> frames;
  NameMap frame_ids;
  std::vector<SpatialInertia> inertias;  // per dof body, in the body frame
  bool has_inertia = false;
  std::vector<CollisionGeom> collisions;
  std::vector<std::size_t> unhulled_frames;
  // Collision mesh elements that yielded no hull (not STL, missing, unreadable)
  // and are absent from `collisions`; every one counts, unlike unhulled_frames.
  std::size_t dropped_collision_meshes = 0;
  std::vector<VisualGeom> visuals;
  std::vector<std::optional<MimicInfo>> mimic;

  // Reads (URDF or xacro) and compiles a description file.
  static Result<Model, CompileError> from_urdf(const std::string& path);

  // Exact, case-sensitive link-name lookup.
  std::optional<std::size_t> frame_id(std::string_view name) const;

  // The last registered frame (the default frame wherever one is optional).
  std::size_t tip_frame() const { return frames.empty() ? 0 : frames.size() - 1; }

  // An independent deep copy.
  Model clone() const { return *this; }
};

// Maps the name to the next frame index (replacing an earlier entry of that
// name) and appends the frame.
void register_frame(Model& model, std::string name, std::optional<std::size_t> parent, const Se3& placement);

// A model bundled with copies of its name and joint names.
struct Robot {
  std::string name;
  std::vector<std::string> joint_names;
  Model model;

  static Result<Robot, CompileError> from_urdf(const std::string& path);
};

}  // namespace quorvel::model
