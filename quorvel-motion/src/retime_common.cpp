/*
 * Validates retiming inputs, derives the path-fraction limits of one segment and builds the
 * at-rest single-knot trajectory for the shared retiming skeleton. check_retime_inputs must
 * succeed before segment_limits or difference run, since both index limits and rows by lengths
 * only it verifies.
 */
#include "retime_common.hpp"

namespace quorvel::motion::detail {

Result<void, MotionError> check_retime_inputs(const Waypoints& w, const MotionLimits& limits,
                                              double dt, bool use_jerk) {
  const MotionError mismatch{errors::DimensionMismatch{}};
  // A NaN dt fails both tests; list, step and shape faults all share DimensionMismatch.
  if (w.empty() || !std::isfinite(dt) || !(dt > 0.0)) return err(mismatch);
  const std::size_t n = limits.vel.size();
  // Limits built outside both constructors could be ragged; never read past them.
  if (limits.accel.size() != n || (use_jerk && limits.jerk.size() != n)) return err(mismatch);
  for (const auto& row : w) {
    if (row.size() != n) return err(mismatch);
    for (double x : row) {
      if (!std::isfinite(x)) return err(mismatch);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    // Negated comparisons so NaN limits are refused along with zero and negative ones.
    if (!(limits.vel[j] > 0.0) || !(limits.accel[j] > 0.0) ||
        (use_jerk && !(limits.jerk[j] > 0.0))) {
      return err(MotionError{errors::NonPositiveLimit{j}});
    }
  }
  return {};
}

Trajectory single_knot(const Waypoints& w, const MotionLimits& limits, double dt) {
  Trajectory tr;
  tr.limits = limits.clone();
  tr.knots_q.push_back(w.front());
  // The rest rows are sized by the limits, which the checks tied to the waypoint length.
  tr.knots_qd.emplace_back(limits.vel.size(), 0.0);
  tr.knots_qdd.emplace_back(limits.vel.size(), 0.0);
  tr.ndof = w.front().size();
  tr.duration = 0.0;
  tr.dt = dt;
  tr.reached = 1.0;
  tr.completed = true;
  tr.kind = TrajectoryKind::Retimed;
  return tr;
}

SegmentLimits segment_limits(const std::vector<double>& delta, const MotionLimits& limits,
                             bool use_jerk) {
  SegmentLimits out;
  for (std::size_t j = 0; j < delta.size(); ++j) {
    const double d = std::fabs(delta[j]);
    // Joints moving 1e-9 or less, or by NaN, add no constraint. Example: d = 0.5 and vel 2 give
    // v_s = 4, so s crosses the segment in at least 0.25 s.
    if (!(d > kMinJointMove)) continue;
    out.moved = true;
    out.v_s = std::min(out.v_s, limits.vel[j] / d);
    out.a_s = std::min(out.a_s, limits.accel[j] / d);
    if (use_jerk) out.j_s = std::min(out.j_s, limits.jerk[j] / d);
  }
  return out;
}

// Sized by a; callers pass rows already checked to equal length.
std::vector<double> difference(const std::vector<double>& b, const std::vector<double>& a) {
  std::vector<double> d(a.size());
  for (std::size_t j = 0; j < a.size(); ++j) d[j] = b[j] - a[j];
  return d;
}

}  // namespace quorvel::motion::detail
