#pragma once
// The jerk-limited rest-to-rest S-curve over a signed distance: seven phases of
// constant jerk (+j, 0, -j, 0, -j, 0, +j). Every motion of this component rests
// on it. Closed form, fixed size, allocation-free.
#include <array>

namespace quorvel::motion {

struct ScurvePhase {
  double t_start = 0.0;
  double p_start = 0.0;  // unsigned position, velocity, acceleration at t_start
  double v_start = 0.0;
  double a_start = 0.0;
  double jerk = 0.0;
};

// Signed position (from the start of the move), velocity and acceleration.
struct ScurveState {
  double pos = 0.0;
  double vel = 0.0;
  double acc = 0.0;
};

struct ScurveProfile {
  std::array<double, 8> bounds{};  // t0..t7
  double dist = 0.0;               // |d|
  double sign = 1.0;               // -1 for a negative distance
  double tj = 0.0;                 // each of the four jerk phases
  double ta = 0.0;                 // each of the two constant-acceleration phases
  double tv = 0.0;                 // the constant-velocity phase
  double v_peak = 0.0;
  double a_peak = 0.0;
  double jerk = 1.0;
  std::array<ScurvePhase, 7> phases{};

  // All fields zero but sign +1 and jerk 1; every phase jerk is 0.
  static ScurveProfile zero();
  static ScurveProfile build(double dist, double sign, double tj, double ta, double tv, double j);

  // Every consumer takes the duration from the three phase durations, never t7.
  double duration() const { return tv + (4.0 * tj + 2.0 * ta); }

  // t is clamped into [0, duration]; a time on a phase boundary belongs to the
  // phase starting there. A NaN t gives NaN.
  ScurveState sample(double t) const;
};

ScurveProfile plan_scurve(double d, double v_max, double a_max, double j_max);

// A profile for d lasting at least t_target where the limits allow: all three
// limits scaled by one common factor found by 60 bisection steps. Never faster
// than plan_scurve.
ScurveProfile plan_scurve_to_duration(double d, double t_target, double v_max, double a_max,
                                      double j_max);

// Whether a planned profile is usable: every field finite and, sampled at
// `t_end`, the unsigned position within a relative 1e-9 of its distance, the
// speed below 1e-3 of its peak and the acceleration below 1e-2 of its peak.
// Huge or infinite limits overflow the arithmetic above (NaN phases, or a
// duration rounding to nothing), and limits far apart shrink phases to a few
// ulps of the duration so the move ends still moving; this is how the
// generators tell.
bool profile_reaches(const ScurveProfile& p, double t_end);

}  // namespace quorvel::motion
