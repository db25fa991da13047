#include "quorvel/motion/waypoints.hpp"

#include "retime_common.hpp"

namespace quorvel::motion::waypoints {

Result<Trajectory, MotionError> retime_waypoints(const Waypoints& waypoints,
                                                 const MotionLimits& limits, double dt) {
  QV_TRY(checked, detail::check_retime_inputs(waypoints, limits, dt, true));
  if (waypoints.size() == 1 || limits.vel.empty()) {
    return detail::single_knot(waypoints, limits, dt);
  }
  std::vector<Seg> segs;
  std::size_t first_kept = 0;  // waypoint index of the first kept segment
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < waypoints.size(); ++i) {
    std::vector<double> delta = detail::difference(waypoints[i + 1], waypoints[i]);
    const detail::SegmentLimits sl = detail::segment_limits(delta, limits, true);
    if (!sl.moved) continue;
    Seg seg;
    seg.start = waypoints[i];
    seg.delta = std::move(delta);
    seg.profile = plan_scurve(1.0, sl.v_s, sl.a_s, sl.j_s);
    seg.T = seg.profile.duration();
    if (!profile_reaches(seg.profile, seg.T) || !(seg.T > 0.0)) {
      return err(MotionError{errors::ProfileOutOfRange{"segment", i}});
    }
    if (segs.empty()) first_kept = i;
    seg.t0 = total;
    total += seg.T;
    segs.push_back(std::move(seg));
  }
  if (segs.empty()) return detail::single_knot(waypoints, limits, dt);
  if (total <= 1e-9) return err(MotionError{errors::ProfileOutOfRange{"segment", first_kept}});
  return detail::sample_segments(segs, total, limits, dt, [](const Seg& seg, double tau) {
    const ScurveState st = seg.profile.sample(tau);
    return detail::PathState{st.pos, st.vel, st.acc};
  });
}

}  // namespace quorvel::motion::waypoints
