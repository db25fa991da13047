#pragma once
// URDF document reader: turns URDF text into plain records (links, joints,
// materials) with the URDF defaults filled in. It knows nothing about trees,
// meshes or inertias; RobotTree builds on it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::model::urdf {

using Vec3 = std::array<double, 3>;
using Vec4 = std::array<double, 4>;

struct Pose {
  Vec3 xyz{0.0, 0.0, 0.0};
  Vec3 rpy{0.0, 0.0, 0.0};
};

struct Geometry {
  enum class Kind { Box, Cylinder, Capsule, Sphere, Mesh };
  Kind kind = Kind::Box;
  Vec3 size{0.0, 0.0, 0.0};           // Box
  double radius = 0.0;                 // Cylinder, Capsule, Sphere
  double length = 0.0;                 // Cylinder, Capsule
  std::string filename;                // Mesh, as written
  std::optional<Vec3> scale;           // Mesh
};

struct Material {
  std::string name;
  std::optional<Vec4> rgba;
};

struct Inertial {
  Pose origin;
  double mass = 0.0;
  double ixx = 0.0, ixy = 0.0, ixz = 0.0, iyy = 0.0, iyz = 0.0, izz = 0.0;
};

struct Visual {
  Pose origin;
  Geometry geometry;
  std::optional<Material> material;
};

struct Collision {
  Pose origin;
  Geometry geometry;
};

struct Link {
  std::string name;
  Inertial inertial;  // mass 0 when the element is absent
  std::vector<Visual> visuals;
  std::vector<Collision> collisions;
};

enum class JointType { Revolute, Continuous, Prismatic, Fixed, Floating, Planar, Spherical };

// "Revolute", "Continuous", ... : the type's name as carried in error texts.
std::string_view joint_type_name(JointType t);

struct Limit {
  double lower = 0.0;
  double upper = 0.0;
  double effort = 0.0;
  double velocity = 0.0;
};

struct Mimic {
  std::string joint;
  std::optional<double> multiplier;
  std::optional<double> offset;
};

struct Joint {
  std::string name;
  JointType type = JointType::Fixed;
  Pose origin;
  std::string parent;
  std::string child;
  Vec3 axis{1.0, 0.0, 0.0};
  Limit limit;  // all zero when the element is absent
  std::optional<Mimic> mimic;
};

struct Document {
  std::string name;
  std::vector<Material> materials;  // robot-level, in document order
  std::vector<Link> links;
  std::vector<Joint> joints;
};

// Reads a whole URDF document. The error is a one-line message; the document is
// refused as a whole on malformed XML, a malformed number or vector attribute, a
// missing required attribute or element, or an unknown joint type.
Result<Document, std::string> parse(std::string_view text);

// Attribute number rules shared with the description doctor: a number is the
// trimmed text read as a double; a vector is exactly N white-space separated numbers.
std::optional<double> parse_number(std::string_view text);
std::optional<Vec3> parse_vec3(std::string_view text);
std::optional<Vec4> parse_vec4(std::string_view text);

}  // namespace quorvel::model::urdf
