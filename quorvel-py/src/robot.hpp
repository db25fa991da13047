#pragma once
// The Python Robot class holds one model::Robot; other source files take it as
// an argument with Ref<model::Robot> and use these model-dependent helpers for
// their frame and pose arguments.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bind.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::py {

// The Robot class is registered in robot.cpp with its loading and kinematics
// members; every other component's members join it from their own source file
// with register_members(rank, Class<model::Robot>("Robot")...take()), in this
// order of groups.
inline constexpr int kRobotIkRank = 1;
inline constexpr int kRobotSingularityRank = 2;
inline constexpr int kRobotDynamicsRank = 3;
inline constexpr int kRobotMotionRank = 4;

// Absent -> the tip frame; otherwise the exact link name, or ValueError
// "unknown frame `{}`".
std::size_t resolve_frame(const model::Model& model, const std::optional<std::string>& name);

// As resolve_frame, also accepting an index below the frame count
// (ValueError "frame index {} out of range ({} frames)" otherwise).
std::size_t resolve_frame_arg(const model::Model& model, const std::optional<FrameArg>& frame);

// A pose argument (column-major, nested or flat) as a rigid transform; the
// rotation block is replaced by its nearest rotation, the bottom row ignored.
// A bottom row other than (0, 0, 0, 1) warns (warn_pose_read_as_columns).
spatial::Se3 se3_from_pose(std::string_view name, const PoseInput& pose);

// As above without the warning: a bottom row other than (0, 0, 0, 1) sets
// `bottom_row_off`, so that a call taking a list of poses warns once.
spatial::Se3 se3_from_pose(std::string_view name, const PoseInput& pose, bool& bottom_row_off);

// ValueError "q has length {}, expected ndof={}" unless q has ndof entries.
void check_q_length(const model::Model& model, std::span<const double> q);

// A transform as its 4x4 row-major homogeneous matrix (a new list of rows).
PyObject* pose_rows(const spatial::Se3& x);

}  // namespace quorvel::py
