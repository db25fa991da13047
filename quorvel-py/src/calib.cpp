// calibrate_joint_offsets: joint zero offsets fitted to measured poses of one
// link frame.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/base/numfmt.hpp"
#include "quorvel/calib/calib.hpp"
#include "robot.hpp"

namespace quorvel::py {
namespace {

// One observation as given: (q, pose), a tuple; a list is refused.
using ObservationArg = std::tuple<std::vector<double>, PoseInput>;

std::vector<calib::CalibObservation> observations(const std::vector<ObservationArg>& given) {
  std::vector<calib::CalibObservation> out;
  out.reserve(given.size());
  bool bottom_row_off = false;
  for (std::size_t k = 0; k < given.size(); ++k) {
    const auto& [q, pose] = given[k];
    // Only finiteness here: the engine checks the length, naming the observation.
    finite_or_err("observation q", q);
    out.push_back({q, se3_from_pose(quorvel::format("observation {} pose", k), pose, bottom_row_off)});
  }
  if (bottom_row_off) warn_pose_read_as_columns("observations");
  return out;
}

PyObject* result_dict(const calib::CalibResult& r) {
  DictBuilder d;
  d.set("offsets", to_py(r.offsets));
  d.set("rms_residual", to_py(r.rms_residual));
  d.set("iters", to_py(r.iters));
  d.set("converged", to_py(r.converged));
  return d.release();
}

PyObject* calibrate_joint_offsets(const Args& a) {
  const auto robot = a.get<Ref<model::Robot>>("robot");
  const auto given = a.get<std::vector<ObservationArg>>("observations");
  const auto frame_name = a.get<std::optional<std::string>>("frame");
  calib::CalibOptions options;
  options.max_iters = a.get<std::uint64_t>("max_iters");
  options.lambda = a.get<double>("lambda_");
  options.tol_step = a.get<double>("tol_step");
  options.tol_residual = a.get<double>("tol_residual");

  const model::Model& model = robot->model;
  const std::size_t frame = resolve_frame(model, frame_name);
  const std::vector<calib::CalibObservation> obs = observations(given);
  return result_dict(or_raise(calib::calibrate_joint_offsets(model, frame, obs, options)));
}

const bool registered = register_function<&calibrate_joint_offsets>(
    // The damping is spelt lambda_ so that inspect can read the signature and a
    // caller can name it; the binding also takes the keyword lambda for it.
    "calibrate_joint_offsets(robot, observations, frame=None, max_iters=50, lambda_=1e-9, tol_step=1e-12, "
    "tol_residual=1e-12)\n--\n\n"
    "Estimate per-joint zero offsets `\u03b4` so that `FK(q\u2096 + \u03b4) \u2248 T\u2096` for every\n"
    "observation, by damped Gauss\u2013Newton. `observations` is a list of\n"
    "`(q, pose)` pairs, where `q` is a length-ndof configuration and `pose` is a\n"
    "4\u00d74 COLUMN-MAJOR homogeneous matrix (same convention as `Robot.ik()`:\n"
    "`pose[col][row]`, or flat-16; rotation projected onto SO(3)). `frame` is\n"
    "the measured frame name (default = tip frame). Returns a dict\n"
    "`{offsets, rms_residual, iters, converged}`.\n\n"
    "Poses are read as columns: pass `pose[col][row]`, or the transpose of a\n"
    "row-major matrix such as `fk()` returns.\n\n"
    "`lambda_` is the damping added to the normal matrix's diagonal; the\n"
    "keyword `lambda` (as `**{\"lambda\": x}`) names it too.");

}  // namespace
}  // namespace quorvel::py
