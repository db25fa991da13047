#pragma once
// Shared by the two waypoint retimers: input checks, segment limits, the
// single-knot trajectory and the fixed-step sampling of a segment table.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/motion/error.hpp"
#include "quorvel/motion/limits.hpp"
#include "quorvel/motion/trajectory.hpp"

namespace quorvel::motion::detail {

// A segment in which no joint moves by more than this is dropped.
inline constexpr double kMinJointMove = 1e-9;

// The three checks in order: list and dt, waypoint shape, positive limits
// (jerk only when `use_jerk`).
Result<void, MotionError> check_retime_inputs(const Waypoints& w, const MotionLimits& limits,
                                              double dt, bool use_jerk);

// One knot at the first waypoint, at rest, duration 0.
Trajectory single_knot(const Waypoints& w, const MotionLimits& limits, double dt);

// The largest speed, acceleration and jerk of s that keep every moving joint
// within its limits; `moved` is false when no joint moves.
struct SegmentLimits {
  double v_s = std::numeric_limits<double>::infinity();
  double a_s = std::numeric_limits<double>::infinity();
  double j_s = std::numeric_limits<double>::infinity();
  bool moved = false;
};
SegmentLimits segment_limits(const std::vector<double>& delta, const MotionLimits& limits,
                             bool use_jerk);

std::vector<double> difference(const std::vector<double>& b, const std::vector<double>& a);

struct PathState {
  double s;
  double sd;
  double sdd;
};

// Samples the segment table at k * dt for k = 0..ceil(total / dt). `eval(seg,
// tau)` gives the path fraction and its derivatives at tau within the segment.
template <class Seg, class Eval>
Result<Trajectory, MotionError> sample_segments(const std::vector<Seg>& segs, double total,
                                                const MotionLimits& limits, double dt, Eval eval) {
  QV_TRY(steps, checked_steps(total, dt));
  const std::size_t n = *steps;
  const std::size_t ndof = segs.front().start.size();
  Trajectory tr;
  tr.knots_q.reserve(n + 1);
  tr.knots_qd.reserve(n + 1);
  tr.knots_qdd.reserve(n + 1);
  std::size_t cur = 0;  // times only grow, so the first matching segment never moves back
  for (std::size_t k = 0; k <= n; ++k) {
    const double t = std::min(dt * static_cast<double>(k), total);
    while (cur + 1 < segs.size() && !(t < segs[cur].t0 + segs[cur].T + 1e-12)) ++cur;
    const Seg& seg = segs[cur];
    const double tau = std::clamp(t - seg.t0, 0.0, seg.T);
    const PathState p = eval(seg, tau);
    std::vector<double> q(ndof), qd(ndof), qdd(ndof);
    for (std::size_t j = 0; j < ndof; ++j) {
      q[j] = seg.start[j] + p.s * seg.delta[j];
      qd[j] = p.sd * seg.delta[j];
      qdd[j] = p.sdd * seg.delta[j];
    }
    tr.knots_q.push_back(std::move(q));
    tr.knots_qd.push_back(std::move(qd));
    tr.knots_qdd.push_back(std::move(qdd));
  }
  tr.limits = limits.clone();
  tr.ndof = ndof;
  tr.dt = dt;
  tr.duration = dt * static_cast<double>(n);
  tr.reached = 1.0;
  tr.completed = true;
  tr.kind = TrajectoryKind::Retimed;
  return tr;
}

// The skeleton of both retimers: the input checks, one segment per pair of
// waypoints that moves a joint (`plan(seg, limits)` fills the segment's timing
// and says whether it is usable), then the fixed-step sampling through `eval`.
template <class Seg, class Plan, class Eval>
Result<Trajectory, MotionError> retime_segments(const Waypoints& waypoints, const MotionLimits& limits,
                                                double dt, bool use_jerk, Plan plan, Eval eval) {
  QV_TRY(checked, check_retime_inputs(waypoints, limits, dt, use_jerk));
  if (waypoints.size() == 1 || limits.vel.empty()) return single_knot(waypoints, limits, dt);
  std::vector<Seg> segs;
  std::size_t first_kept = 0;  // waypoint index of the first kept segment
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < waypoints.size(); ++i) {
    std::vector<double> delta = difference(waypoints[i + 1], waypoints[i]);
    const SegmentLimits sl = segment_limits(delta, limits, use_jerk);
    if (!sl.moved) continue;
    Seg seg;
    seg.start = waypoints[i];
    seg.delta = std::move(delta);
    if (!plan(seg, sl)) return err(MotionError{errors::ProfileOutOfRange{"segment", i}});
    if (segs.empty()) first_kept = i;
    seg.t0 = total;
    total += seg.T;
    segs.push_back(std::move(seg));
  }
  if (segs.empty()) return single_knot(waypoints, limits, dt);
  // Segments that move but take no time would leave the robot at the first
  // waypoint while reporting a complete retiming.
  if (total <= 1e-9) return err(MotionError{errors::ProfileOutOfRange{"segment", first_kept}});
  return sample_segments(segs, total, limits, dt, eval);
}

}  // namespace quorvel::motion::detail
