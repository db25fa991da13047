#pragma once
// Trajectory: the record in which every motion generator hands over its result.
// Profile form (a joint move: one S-curve per joint) or knot form (rows of
// positions, velocities and accelerations at a fixed spacing).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/motion/error.hpp"
#include "quorvel/motion/limits.hpp"
#include "quorvel/motion/scurve.hpp"

namespace quorvel::motion {

enum class TrajectoryKind : std::uint8_t { MoveJ = 0, MoveL = 1, MoveC = 2, Retimed = 3 };

// A joint-space path: one row per waypoint, one entry per joint.
using Waypoints = std::vector<std::vector<double>>;

struct TrajectorySample {
  std::vector<double> q;
  std::vector<double> qd;
  std::vector<double> qdd;
};

struct Trajectory {
  MotionLimits limits;
  std::vector<double> q_start;          // profile form only
  std::vector<ScurveProfile> profiles;  // profile form only
  std::vector<std::vector<double>> knots_q;  // knot form only; knot k at time k * dt
  std::vector<std::vector<double>> knots_qd;
  std::vector<std::vector<double>> knots_qdd;
  std::size_t ndof = 0;
  double duration = 0.0;
  double reached = 1.0;
  double dt = 0.0;  // 0 in the profile form
  bool completed = true;
  TrajectoryKind kind = TrajectoryKind::MoveJ;

  // t is clamped into [0, duration]. In the knot form a NaN t is sampled at the
  // duration (the last knot): converting it to a knot index would be undefined.
  TrajectorySample sample(double t) const;
};

// The number of steps ceil(total / step) of a uniform sampling, computed in
// double and refused with TooManySamples when above kMaxSampleSteps (or not a
// number). Callers lay out steps + 1 samples.
Result<std::size_t, MotionError> checked_steps(double total, double step);

}  // namespace quorvel::motion
