// Frame and pose arguments resolved against a robot model.
#include <Eigen/Core>

#include "quorvel/spatial/rotation.hpp"
#include "robot.hpp"

namespace quorvel::py {

// A given name must match a link frame exactly; no index is accepted here.
std::size_t resolve_frame(const model::Model& model, const std::optional<std::string>& name) {
  if (!name) return model.tip_frame();
  if (auto f = model.frame_id(*name)) return *f;
  raise_value_error(fmt::format("unknown frame `{}`", *name));
}

std::size_t resolve_frame_arg(const model::Model& model, const std::optional<FrameArg>& frame) {
  if (!frame) return model.tip_frame();
  // Alternative 0 of the FrameArg value is an index, alternative 1 a name. With 10 frames, index 9
  // is accepted and 10 is refused.
  if (const auto* index = std::get_if<0>(&frame->value)) {
    if (*index < model.frames.size()) return static_cast<std::size_t>(*index);
    raise_value_error(fmt::format("frame index {} out of range ({} frames)", *index, model.frames.size()));
  }
  return resolve_frame(model, std::get<1>(frame->value));
}

// The flag is only ever set, never cleared, so one flag can be shared across the poses of a call
// and tested once at the end.
spatial::Se3 se3_from_pose(std::string_view name, const PoseInput& pose, bool& bottom_row_off) {
  const std::array<double, 16> values = pose_values(name, pose);
  if (!has_affine_bottom_row(values)) bottom_row_off = true;
  return spatial::pose_to_se3(values);
}

// A fresh flag per call means at most one warning per pose.
spatial::Se3 se3_from_pose(std::string_view name, const PoseInput& pose) {
  bool bottom_row_off = false;
  spatial::Se3 x = se3_from_pose(name, pose, bottom_row_off);
  if (bottom_row_off) warn_pose_read_as_columns(name);
  return x;
}

void check_q_length(const model::Model& model, std::span<const double> q) {
  // The length must equal ndof exactly; shorter and longer both raise.
  if (q.size() != model.ndof) {
    raise_value_error(fmt::format("q has length {}, expected ndof={}", q.size(), model.ndof));
  }
}

// The transform's homogeneous matrix is converted to a new list of rows.
PyObject* pose_rows(const spatial::Se3& x) { return dmatrix_to_rows(x.to_homogeneous()); }

}  // namespace quorvel::py
