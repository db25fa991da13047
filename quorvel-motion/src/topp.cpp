#include "quorvel/motion/topp.hpp"

#include <algorithm>
#include <cmath>

#include "retime_common.hpp"

namespace quorvel::motion::topp {

namespace {

// Rest-to-rest over the unit distance: a triangle in speed when the speed limit
// stays out of reach, otherwise a trapezoid.
void plan_segment(Seg& seg, double v_s, double a_s) {
  seg.a_s = a_s;
  const double root = std::sqrt(a_s);
  if (root <= v_s) {
    seg.t_acc = root / a_s;
    seg.s_acc = seg.t_acc * (0.5 * a_s * seg.t_acc);
    seg.T = 2.0 * seg.t_acc;
    seg.v_peak = root;
    seg.t_dec = seg.t_acc;
    seg.s_dec = seg.s_acc;
  } else {
    seg.t_acc = v_s / a_s;
    seg.s_acc = seg.t_acc * (0.5 * a_s * seg.t_acc);
    const double d_c = 1.0 - 2.0 * seg.s_acc;
    const double t_c = d_c / v_s;
    seg.t_dec = seg.t_acc + t_c;
    seg.T = 2.0 * seg.t_acc + t_c;
    seg.s_dec = seg.s_acc + d_c;
    seg.v_peak = v_s;
  }
}

// s, its speed and acceleration at tau, before s is clamped.
detail::PathState eval(const Seg& seg, double tau) {
  if (tau <= seg.t_acc) return {0.5 * seg.a_s * tau * tau, seg.a_s * tau, seg.a_s};
  if (tau <= seg.t_dec) return {seg.s_acc + (tau - seg.t_acc) * seg.v_peak, seg.v_peak, 0.0};
  const double tp = tau - seg.t_dec;
  return {seg.s_dec + tp * seg.v_peak - 0.5 * seg.a_s * tp * tp, seg.v_peak - seg.a_s * tp,
          -seg.a_s};
}

// Huge limits overflow (NaN times) or shrink a segment to nothing; either way
// the samples would not follow the path. An acceleration phase below the time
// resolution of the segment leaves t_dec equal to T, so the segment would end
// at cruise speed instead of at rest.
bool usable(const Seg& seg) {
  for (double x : {seg.a_s, seg.v_peak, seg.t_acc, seg.t_dec, seg.T, seg.s_acc, seg.s_dec}) {
    if (!std::isfinite(x)) return false;
  }
  const detail::PathState end = eval(seg, seg.T);
  return seg.T > 0.0 && std::fabs(end.s - 1.0) <= 1e-9 && std::fabs(end.sd) <= 1e-3 * seg.v_peak;
}

}  // namespace

Result<Trajectory, MotionError> retime_time_optimal(const Waypoints& waypoints,
                                                    const MotionLimits& limits, double dt) {
  const auto plan = [](Seg& seg, const detail::SegmentLimits& sl) {
    plan_segment(seg, sl.v_s, sl.a_s);
    return usable(seg);
  };
  return detail::retime_segments<Seg>(waypoints, limits, dt, false, plan, [](const Seg& seg, double tau) {
    detail::PathState p = eval(seg, tau);
    p.s = std::clamp(p.s, 0.0, 1.0);
    return p;
  });
}

}  // namespace quorvel::motion::topp
