#pragma once
// MJCF generation: a compiled robot Model plus options into the text of a
// MuJoCo MJCF document. Pure text generation; nothing here loads MuJoCo. The
// same inputs always give the same bytes, and a failure never yields partial
// text.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "quorvel/base/result.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/sim_mujoco/error.hpp"
#include "quorvel/sim_mujoco/material.hpp"
#include "quorvel/spatial/inertia.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::sim_mujoco::mjcf {

// One convex piece of a split hull collider, in the collider's own frame.
struct ConvexPiece {
  std::vector<Eigen::Vector3d> vertices;
};

// Splits hull colliders into convex pieces. The generator calls only
// `decompose`, once per exported hull collider.
class ColliderDecomposer {
 public:
  virtual ~ColliderDecomposer() = default;
  // A short name of the method, for the caller's own reports.
  virtual std::string name() const = 0;
  virtual std::vector<ConvexPiece> decompose(const std::vector<Eigen::Vector3d>& hull) const = 0;
};

struct PropBox {
  std::array<double, 3> half_extents{};
};
struct PropSphere {
  double radius = 0.0;
};
struct PropCylinder {
  double radius = 0.0;
  double length = 0.0;  // full length
};
using PropShape = std::variant<PropBox, PropSphere, PropCylinder>;

// One free-floating primitive body.
struct PropSpec {
  std::string name;
  PropShape shape;
  std::array<double, 3> pos{};
  std::optional<std::array<double, 4>> quat;  // w, x, y, z; written as given
  double mass = 0.0;
  std::optional<std::array<float, 4>> rgba;
  std::optional<ContactMaterial> material;
};

// Every field is the caller's: the type has no defaults of its own that any
// caller relies on.
struct MjcfOptions {
  std::optional<double> ground;
  std::optional<std::string> extra_xml;
  double timestep = 0.0;
  std::array<double, 3> gravity{};
  double joint_damping = 0.0;
  std::optional<ContactMaterial> default_material;
  bool actuators = false;
  double kp = 0.0;
  double kv = 0.0;
  std::vector<PropSpec> props;
  std::optional<std::string> attach_link;
  std::shared_ptr<const ColliderDecomposer> decomposer;
  bool export_hull_meshes = false;
};

struct MjcfDocument {
  std::string xml;
  std::vector<std::pair<std::string, std::string>> prop_bodies;  // (name, body name)
  std::vector<std::pair<std::string, std::string>> grasp_welds;  // (name, weld name)
  std::size_t skipped_hull_colliders = 0;
  // Primitive colliders with a size of zero or less (a box of size 0 0 1),
  // which MuJoCo refuses: not written, like skipped hulls.
  std::size_t skipped_empty_colliders = 0;
  // Collision meshes the loader already dropped (no hull could be made): in
  // neither the model nor the document.
  std::size_t dropped_mesh_colliders = 0;
  std::size_t body_count = 0;
  std::size_t joint_count = 0;
  std::size_t geom_count = 0;
};

// The whole generation.
Result<MjcfDocument, MujocoError> mjcf_from_model(const model::Model& model, const MjcfOptions& options);

// Checks of one prop (name, mass, pos, quat, rgba, shape, material).
Result<void, MujocoError> validate_prop(const PropSpec& prop);

// MJCF name text: Unicode white space and the other C0 controls become '_',
// the five XML specials become entities, everything else is copied.
std::string sanitize(std::string_view text);

// `pos="x y z" quat="w x y z"`.
std::string pose_attrs(const spatial::Se3& x);

// "b_{joint}" of the joint that carries the link, or the reason there is none.
Result<std::string, MujocoError> attach_body(const model::Model& model, std::string_view link);

struct MassComInertia {
  double mass = 0.0;
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();  // about the centre of mass
};
// Mass, centre of mass and rotational inertia about the centre of mass of a
// body inertia given about its frame origin. A mass that is not finite and
// positive comes back with everything else zero.
MassComInertia mass_com_inertia(const spatial::SpatialInertia& inertia);

// Shape attribute text of a primitive collider; none for a convex hull.
std::optional<std::string> geom_xml(const model::CollisionShape& shape);

}  // namespace quorvel::sim_mujoco::mjcf
