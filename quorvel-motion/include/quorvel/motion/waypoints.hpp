#pragma once
// Jerk-limited waypoint retiming: one unit S-curve per segment.
// Both waypoint retimers run each straight segment between successive waypoints
// from rest to rest over a path fraction s in [0, 1] (a corner stop at every
// interior waypoint) and sample the result at a fixed step into a knot-form
// Trajectory of kind Retimed. Segments in which no joint moves by more than
// 1e-9 are dropped.
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/motion/error.hpp"
#include "quorvel/motion/limits.hpp"
#include "quorvel/motion/scurve.hpp"
#include "quorvel/motion/trajectory.hpp"

namespace quorvel::motion {

namespace waypoints {

// One kept segment of the jerk-limited retimer.
struct Seg {
  std::vector<double> start;
  std::vector<double> delta;
  ScurveProfile profile;  // over the unit distance
  double t0 = 0.0;
  double T = 0.0;  // the profile's duration
};

// The S-curve over each segment, under velocity, acceleration and jerk limits.
Result<Trajectory, MotionError> retime_waypoints(const Waypoints& waypoints,
                                                 const MotionLimits& limits, double dt);

}  // namespace waypoints

}  // namespace quorvel::motion
