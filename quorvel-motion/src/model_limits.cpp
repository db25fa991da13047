// The parts of the motion component that read the robot model.
#include "quorvel/model/model.hpp"
#include "quorvel/motion/limits.hpp"
#include "quorvel/motion/movej.hpp"

namespace quorvel::motion {

// Joint i gets model.velocity_limits[i] when that list has an entry for it and stays empty
// otherwise; entries past ndof are ignored, so from_velocity_limits always receives exactly ndof
// slots.
Result<MotionLimits, MotionError> MotionLimits::from_model(const model::Model& model,
                                                           const MotionLimitsOpts& opts) {
  std::vector<std::optional<double>> vel(model.ndof);
  for (std::size_t i = 0; i < model.ndof && i < model.velocity_limits.size(); ++i) {
    vel[i] = model.velocity_limits[i];
  }
  return from_velocity_limits(vel, opts);
}

namespace movej {

Result<Trajectory, MotionError> move_j(const model::Model& model, std::span<const double> q_start,
                                       std::span<const double> q_goal, const MotionLimits& limits) {
  // Joints with no limit pair, or lying beyond model.limits, stay nullopt, and the vector overload
  // then skips their range check on q_start and q_goal.
  std::vector<std::optional<JointBounds>> bounds(model.ndof);
  for (std::size_t i = 0; i < model.ndof && i < model.limits.size(); ++i) {
    if (model.limits[i]) bounds[i] = JointBounds{model.limits[i]->first, model.limits[i]->second};
  }
  return move_j(bounds, q_start, q_goal, limits);
}

}  // namespace movej

}  // namespace quorvel::motion
