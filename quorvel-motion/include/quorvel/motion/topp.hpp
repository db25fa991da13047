#pragma once
// Time-optimal (acceleration-limited, bang-bang) waypoint retiming.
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

namespace topp {

// One kept segment of the acceleration-limited (bang-bang) retimer.
struct Seg {
  std::vector<double> start;  // the segment's first waypoint
  std::vector<double> delta;  // next waypoint minus start
  double a_s = 0.0;           // acceleration limit of s
  double v_peak = 0.0;        // top speed of s reached
  double t_acc = 0.0;         // end of the acceleration phase
  double t_dec = 0.0;         // start of the deceleration phase
  double T = 0.0;             // segment duration
  double s_acc = 0.0;         // s at t_acc
  double s_dec = 0.0;         // s at t_dec
  double t0 = 0.0;            // start time within the whole trajectory
};

// Time-optimal under velocity and acceleration limits; jerk is not limited and
// the limits' jerk entries are never read.
Result<Trajectory, MotionError> retime_time_optimal(const Waypoints& waypoints,
                                                    const MotionLimits& limits, double dt);

}  // namespace topp

}  // namespace quorvel::motion
