#pragma once
// Cartesian lines and arcs: one jerk-limited S-curve over the path fraction
// s in [0, 1], sampled at a fixed step, numeric IK per sample seeded by the
// previous solution, and a knot-form Trajectory of the solved samples. A move
// that fails part-way may return its solved prefix (completed false).
#include <cstddef>
#include <functional>
#include <span>

#include "quorvel/base/result.hpp"
#include "quorvel/ik/ik.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/motion/cartesian_path.hpp"
#include "quorvel/motion/error.hpp"
#include "quorvel/motion/limits.hpp"
#include "quorvel/motion/trajectory.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::motion::cartesian {

// Defaults are the values the Python layer and the compute graphs pass.
struct CartesianMoveOpts {
  MotionLimits limits;  // vel (one per joint at least) bounds the joint speeds; copied into the result
  double v_lin = 0.25;  // m/s, m/s^2, m/s^3 of the frame origin
  double a_lin = 1.0;
  double j_lin = 5.0;
  double v_ang = 1.0;  // rad/s, rad/s^2, rad/s^3
  double a_ang = 5.0;
  double j_ang = 25.0;
  double dt = 0.01;  // largest sample spacing, s
  ik::IkOptions ik_opts{1e-6, 1e-6, 200, 1, 1e-3, 1e-10, 1e-3, 0.3, 12648430};
  double max_jump = 0.5;  // largest joint change between successive samples
  bool allow_partial = true;
};

// The pose at path fraction s (s = 0 the start, s = 1 the goal).
using CartesianPath = std::function<spatial::Se3(double)>;

// Errors, in the order tested: DimensionMismatch (q_start, then fewer
// velocity limits than joints), InvalidParam (the first bad field, then
// "goal pose is non-finite", then a frame index past the model's frames),
// ZeroLength, then those of sample_cartesian.
Result<Trajectory, MotionError> move_l(const model::Model& model, std::size_t frame,
                                       std::span<const double> q_start, const spatial::Se3& goal,
                                       const CartesianMoveOpts& opts);

// The arc through the frame's start position, `via` and the end position, with
// the orientation slerped from start to end. Collinear instead of ZeroLength;
// the pose text is "via/end pose is non-finite".
Result<Trajectory, MotionError> move_c(const model::Model& model, std::size_t frame,
                                       std::span<const double> q_start, const spatial::Vector3d& via,
                                       const spatial::Se3& end, const CartesianMoveOpts& opts);

// Samples `path` under one S-curve whose fraction limits come from the path
// length L (m) and rotation angle theta (rad), solves IK per sample and builds
// the result; re-times once when some joint outruns limits.vel. Fails with
// IkUnreachable / BranchFlip (or returns a partial trajectory), TooManySamples
// when the step count exceeds the component's cap, ProfileOutOfRange when the
// limits overflow the profile, ZeroLength when neither L nor theta exceeds 1e-9.
Result<Trajectory, MotionError> sample_cartesian(const model::Model& model, std::size_t frame,
                                                 std::span<const double> q_start,
                                                 const CartesianPath& path, TrajectoryKind kind,
                                                 double length, double angle,
                                                 const CartesianMoveOpts& opts);

}  // namespace quorvel::motion::cartesian
