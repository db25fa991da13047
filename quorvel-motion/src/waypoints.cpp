/*
 * Retimes waypoints with one jerk-limited S-curve over the unit fraction s per moving segment,
 * through the shared retime_segments skeleton.
 */
#include "quorvel/motion/waypoints.hpp"

#include "retime_common.hpp"

namespace quorvel::motion::waypoints {

Result<Trajectory, MotionError> retime_waypoints(const Waypoints& waypoints,
                                                 const MotionLimits& limits, double dt) {
  const auto plan = [](Seg& seg, const detail::SegmentLimits& sl) {
    // Unit distance, so sl's scaled limits apply to s directly; a profile that overflows or ends
    // away from rest rejects the segment.
    seg.profile = plan_scurve(1.0, sl.v_s, sl.a_s, sl.j_s);
    seg.T = seg.profile.duration();
    return profile_reaches(seg.profile, seg.T) && seg.T > 0.0;
  };
  return detail::retime_segments<Seg>(waypoints, limits, dt, true, plan, [](const Seg& seg, double tau) {
    const ScurveState st = seg.profile.sample(tau);
    return detail::PathState{st.pos, st.vel, st.acc};
  });
}

}  // namespace quorvel::motion::waypoints
