// The Robot class: loading, properties, frames, forward kinematics and Jacobians.
#include "robot.hpp"

#include <array>
#include <span>
#include <vector>

#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::py {
namespace {

using model::Robot;

// Loads the URDF at `path`; a load failure is raised as a Python exception by or_raise.
model::Robot from_urdf(const Args& a) {
  const std::string path = a.get<FsPath>("path");
  return or_raise(model::Robot::from_urdf(path));
}

// The loaded robot becomes a new Python Robot instance.
PyObject* from_urdf_py(const Args& a) { return new_instance(from_urdf(a)); }

const std::string& name(const Robot& r) { return r.name; }
std::size_t ndof(const Robot& r) { return r.model.ndof; }
const std::vector<std::string>& joint_names(const Robot& r) { return r.joint_names; }
// One entry per joint; an entry without a value means the joint has no position limits.
const std::vector<std::optional<model::JointLimits>>& joint_limits(const Robot& r) { return r.model.limits; }
bool has_inertia(const Robot& r) { return r.model.has_inertia; }

// model.tip_frame() gives an index into `frames`, and the frame name at that index is returned.
const std::string& tip_frame(const Robot& r, const Args&) { return r.model.frames[r.model.tip_frame()].name; }

// One name per frame, in the order of model.frames.
PyObject* frame_names(const Robot& r, const Args&) {
  const auto& frames = r.model.frames;
  return make_list(frames.size(), [&](std::size_t i) { return to_py(frames[i].name); });
}

// q is not checked for finiteness: NaN propagates into the result.
PyObject* fk(const Robot& r, const Args& a) {
  // The length of q is checked before the frame is resolved, so a wrong length is reported ahead
  // of an unknown frame name.
  const auto q = a.get<std::vector<double>>("q");
  const auto frame = a.get<std::optional<std::string>>("frame");
  check_q_length(r.model, q);
  const std::size_t f = resolve_frame(r.model, frame);
  return pose_rows(kinematics::fk_frame(r.model, q, f));
}

PyObject* jacobian(const Robot& r, const Args& a) {
  const auto q = a.get<InlineDoubles<16>>("q");
  const auto frame = a.get<std::optional<std::string>>("frame");
  const auto reference = a.get<std::optional<std::string>>("reference");
  check_q_length(r.model, q);
  const std::size_t f = resolve_frame(r.model, frame);
  // None and "world" give the world-aligned Jacobian, "body" the local one. Any other string is a
  // ValueError.
  bool local = false;
  if (reference && *reference == "body") {
    local = true;
  } else if (reference && *reference != "world") {
    raise_value_error(fmt::format("unknown reference frame `{}` (expected \"world\" or \"body\")", *reference));
  }
  // Arm-sized Jacobians stay on the stack; the rows are built straight from it.
  const std::size_t n = r.model.ndof;
  // The stack buffer holds 6 × 16 = 96 doubles. With n = 7, 6n = 42 fits and heap_j is left empty;
  // with n = 20, 6n = 120 does not, so heap_j holds 120 doubles.
  constexpr std::size_t kLocal = 6 * 16;
  std::array<double, kLocal> local_j;
  std::vector<double> heap_j(6 * n > kLocal ? 6 * n : 0);
  // `j` views exactly 6n doubles of whichever buffer was chosen.
  const std::span<double> j(6 * n > kLocal ? heap_j.data() : local_j.data(), 6 * n);
  kinematics::jacobian_into(r.model, std::span<const double>(q), f, local, j);
  return make_list(6, [&](std::size_t row) {
    // `j` is read column by column, entry (row, c) at c*6 + row, and returned as 6 lists of n
    // floats. For example, row 3, column 2 is j[15].
    return make_list(n, [&](std::size_t c) { return PyFloat_FromDouble(j[c * 6 + row]); });
  });
}

// For example "Robot(name='arm', ndof=7)".
std::string repr(const Robot& r) { return fmt::format("Robot(name='{}', ndof={})", r.name, r.model.ndof); }

// The one Robot class. Members of other components join it from their own
// source files, in the ranks of robot.hpp.
const bool registered = register_class(
    Class<Robot>("Robot")
        .doc("A robot model loaded from URDF.")
        .static_method<&from_urdf_py>("from_urdf(path)\n--\n\nLoad a robot from a URDF file.")
        .property<&name>("name")
        .property<&ndof>("ndof")
        .property<&joint_names>("joint_names")
        .property<&joint_limits>("joint_limits",
                                 "Per-joint position limits as `(lo, hi)` tuples; `None` for an unbounded\n"
                                 "(continuous) joint. Length = ndof.")
        .property<&has_inertia>("has_inertia",
                                "True iff the URDF carried `<inertial>` on every link (dynamics available).")
        .method<&tip_frame>("tip_frame($self)\n--\n\nName of the default tip frame (the last-registered link frame).")
        .method<&frame_names>("frame_names($self)\n--\n\nNames of every queryable link frame, in registration order.")
        .method<&fk>("fk($self, q, frame=None)\n--\n\n"
                     "Forward kinematics: world pose of `frame` (default = tip frame) at `q`,\n"
                     "returned as a 4\u00d74 row-major homogeneous matrix.\n\n"
                     "Pose arguments are read as columns: pass the transpose of this matrix to\n"
                     "`ik()` and the other pose-taking calls.")
        .method<&jacobian>("jacobian($self, q, frame=None, reference=None)\n--\n\n"
                           "Geometric Jacobian (6\u00d7ndof, rows `[v; \u03c9]`) of `frame` (default = tip) at\n"
                           "`q`. `reference` is `\"world\"` (default, LOCAL_WORLD_ALIGNED) or `\"body\"`\n"
                           "(LOCAL). Returned as a 6\u00d7N row-major matrix.")
        .repr<&repr>()
        .take());

}  // namespace
}  // namespace quorvel::py
