/*
 * Evaluates a trajectory at time t according to its kind: MoveJ reads each joint's S-curve profile
 * and adds q_start, every other kind interpolates between the two fixed-step knots around t.
 * checked_steps turns a duration and step into a sample count and refuses counts beyond
 * kMaxSampleSteps, negative or NaN ones before any sampling starts.
 */
#include "quorvel/motion/trajectory.hpp"

#include <cmath>

namespace quorvel::motion {

namespace {

TrajectorySample sample_profiles(const Trajectory& tr, double t) {
  // Only joints covered by ndof, profiles and q_start alike are sampled; a shorter vector shrinks
  // the sample instead of being over-read.
  std::size_t n = tr.ndof;
  if (tr.profiles.size() < n) n = tr.profiles.size();
  if (tr.q_start.size() < n) n = tr.q_start.size();
  TrajectorySample out;
  out.q.resize(n);
  out.qd.resize(n);
  out.qdd.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ScurveState s = tr.profiles[i].sample(t);
    out.q[i] = tr.q_start[i] + s.pos;
    out.qd[i] = s.vel;
    out.qdd[i] = s.acc;
  }
  return out;
}

TrajectorySample sample_knots(const Trajectory& tr, double t) {
  const std::size_t n = tr.knots_q.size();
  if (n == 0) return {};
  // NaN or late times clamp to the end, negative ones to 0.
  if (std::isnan(t) || t > tr.duration) t = tr.duration;
  if (t < 0.0) t = 0.0;
  // Knot index: anything that is not a valid interval start (including a NaN
  // from a degenerate dt) falls to the last knot.
  const double x = std::floor(t / tr.dt);
  // Example: dt 0.01 and t 0.025 give x 2, f 2 and s 0.5 below.
  const std::size_t f = (x >= 0.0 && x < static_cast<double>(n - 1)) ? static_cast<std::size_t>(x)
                                                                      : n - 1;
  if (f + 1 >= n) {
    return TrajectorySample{tr.knots_q[n - 1], tr.knots_qd[n - 1], tr.knots_qdd[n - 1]};
  }
  const double dt = tr.dt;
  const double s = (t - dt * static_cast<double>(f)) / dt;
  const double s2 = s * s;
  const double s3 = s2 * s;
  const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0;
  const double h10 = s3 - 2.0 * s2 + s;
  const double h01 = 3.0 * s2 - 2.0 * s3;
  const double h11 = s3 - s2;
  const auto& q0 = tr.knots_q[f];
  const auto& q1 = tr.knots_q[f + 1];
  const auto& qd0 = tr.knots_qd[f];
  const auto& qd1 = tr.knots_qd[f + 1];
  const auto& qdd0 = tr.knots_qdd[f];
  const auto& qdd1 = tr.knots_qdd[f + 1];
  const std::size_t m = q0.size();
  TrajectorySample out;
  out.q.resize(m);
  out.qd.resize(m);
  out.qdd.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Cubic Hermite in position with knot velocities scaled by dt; velocity and acceleration are
    // blended linearly between the two knots.
    out.q[j] = h01 * q1[j] + (h00 * q0[j] + h10 * (dt * qd0[j])) + h11 * (dt * qd1[j]);
    out.qd[j] = (1.0 - s) * qd0[j] + s * qd1[j];
    out.qdd[j] = (1.0 - s) * qdd0[j] + s * qdd1[j];
  }
  return out;
}

}  // namespace

TrajectorySample Trajectory::sample(double t) const {
  return kind == TrajectoryKind::MoveJ ? sample_profiles(*this, t) : sample_knots(*this, t);
}

Result<std::size_t, MotionError> checked_steps(double total, double step) {
  const double steps = std::ceil(total / step);
  // Negated tests so a NaN quotient such as 0/0 fails, as does an infinite count.
  if (!(steps <= kMaxSampleSteps) || !(steps >= 0.0)) {
    return err(MotionError{errors::TooManySamples{total, step, steps}});
  }
  return static_cast<std::size_t>(steps);
}

}  // namespace quorvel::motion
