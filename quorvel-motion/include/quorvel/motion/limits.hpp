#pragma once
// Per-joint velocity, acceleration and jerk limits, and their derivation from
// the robot model.
#include <cstddef>
#include <optional>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/motion/error.hpp"

namespace quorvel::model {
struct Model;
}

namespace quorvel::motion {

struct LimitOverride {
  std::optional<double> vel;
  std::optional<double> accel;
  std::optional<double> jerk;
  std::size_t joint = 0;
};

struct MotionLimitsOpts {
  std::vector<LimitOverride> overrides;  // applied in list order
  double default_vel = 1.0;              // for a joint without a velocity limit
  double accel_ratio = 5.0;              // accel = accel_ratio * vel
  double jerk_ratio = 10.0;              // jerk = jerk_ratio * accel
  double vel_scale = 1.0;                // applied to every joint's velocity
};

// Three vectors of equal length in joint order, every entry > 0 when built by
// from_model or the Python constructor. Copies are deep.
struct MotionLimits {
  std::vector<double> vel;
  std::vector<double> accel;
  std::vector<double> jerk;

  MotionLimits clone() const { return *this; }

  static Result<MotionLimits, MotionError> from_model(const model::Model& model,
                                                      const MotionLimitsOpts& opts);

  // The derivation itself, over the model's per-joint velocity limits (one
  // entry per joint, empty where the model has none).
  static Result<MotionLimits, MotionError> from_velocity_limits(
      const std::vector<std::optional<double>>& velocity_limits, const MotionLimitsOpts& opts);
};

}  // namespace quorvel::motion
