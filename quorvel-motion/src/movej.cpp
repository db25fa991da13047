#include "quorvel/motion/movej.hpp"

namespace quorvel::motion::movej {

namespace {

// Configurations sitting on a limit up to rounding are accepted.
constexpr double kLimitSlack = 1e-9;
// Joints within this much of the slowest keep their own profile.
constexpr double kSyncSlack = 1e-9;

bool outside(double q, const JointBounds& b) {
  return q < b.lower - kLimitSlack || q > b.upper + kLimitSlack;
}

}  // namespace

Result<Trajectory, MotionError> move_j(const std::vector<std::optional<JointBounds>>& bounds,
                                       std::span<const double> q_start,
                                       std::span<const double> q_goal, const MotionLimits& limits) {
  const std::size_t n = bounds.size();
  // Only vel's length is compared; both constructors keep accel and jerk in step.
  if (q_start.size() != n || q_goal.size() != n || limits.vel.size() != q_goal.size() ||
      limits.accel.size() < n || limits.jerk.size() < n) {
    return err(MotionError{errors::DimensionMismatch{}});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!bounds[i]) continue;
    if (outside(q_start[i], *bounds[i]) || outside(q_goal[i], *bounds[i])) {
      return err(MotionError{errors::OutsideLimits{i}});
    }
  }

  Trajectory tr;
  tr.profiles.reserve(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    tr.profiles.push_back(
        plan_scurve(q_goal[i] - q_start[i], limits.vel[i], limits.accel[i], limits.jerk[i]));
    const double ti = tr.profiles.back().duration();
    if (ti > total) total = ti;
  }
  if (total >= 1e-9) {
    for (std::size_t i = 0; i < n; ++i) {
      if (tr.profiles[i].duration() < total - kSyncSlack) {
        tr.profiles[i] = plan_scurve_to_duration(q_goal[i] - q_start[i], total, limits.vel[i],
                                                 limits.accel[i], limits.jerk[i]);
      }
    }
  } else {
    total = 0.0;
  }
  // Overflowing limits give NaN profiles, or durations that round to nothing
  // so the move would report success without leaving q_start.
  for (std::size_t i = 0; i < n; ++i) {
    if (!profile_reaches(tr.profiles[i], total)) {
      return err(MotionError{errors::ProfileOutOfRange{"dof", i}});
    }
  }

  tr.limits = limits.clone();
  tr.q_start.assign(q_start.begin(), q_start.end());
  tr.ndof = n;
  tr.duration = total;
  tr.reached = 1.0;
  tr.dt = 0.0;
  tr.completed = true;
  tr.kind = TrajectoryKind::MoveJ;
  return tr;
}

}  // namespace quorvel::motion::movej
