#pragma once
// The time-synchronised, jerk-limited, rest-to-rest joint move.
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/motion/error.hpp"
#include "quorvel/motion/limits.hpp"
#include "quorvel/motion/trajectory.hpp"

namespace quorvel::model {
struct Model;
}

namespace quorvel::motion::movej {

struct JointBounds {
  double lower;
  double upper;
};

// Fails with DimensionMismatch, OutsideLimits, or ProfileOutOfRange when the
// limits are so large or small that some joint's profile overflows.
Result<Trajectory, MotionError> move_j(const model::Model& model, std::span<const double> q_start,
                                       std::span<const double> q_goal, const MotionLimits& limits);

// The same over the model's position limits, one entry per joint (empty for a
// joint without limits); their count is the number of joints.
Result<Trajectory, MotionError> move_j(const std::vector<std::optional<JointBounds>>& bounds,
                                       std::span<const double> q_start,
                                       std::span<const double> q_goal, const MotionLimits& limits);

}  // namespace quorvel::motion::movej
