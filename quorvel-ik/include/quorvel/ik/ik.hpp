#pragma once
// Numeric inverse kinematics: damped least squares on the frame's body-axis
// pose error, run from the caller's seed and then from pseudo-random starts.
// Failure is not an error; the result says whether the target was met.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/model/model.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::ik {

struct IkOptions {
  double tol_lin = 1e-9;  // on |v| of the error twist
  double tol_ang = 1e-9;  // on |w| of the error twist, radians
  std::uint64_t max_iters = 100;  // updates per attempt
  std::uint64_t restarts = 8;     // attempts; 0 counts as 1
  double damping_sq_max = 1e-3;
  double damping_sq_floor = 1e-10;
  double manip_threshold = 1e-3;
  double max_step = 0.3;  // largest change of any joint per update
  std::uint64_t rng_seed = 12648430;  // 0xC0FFEE
};

struct IkResult {
  bool success = false;
  std::vector<double> q;  // on failure the best attempt's final configuration
  double residual = std::numeric_limits<double>::infinity();  // |log(T^-1 target)|, mixed units
  std::uint64_t iters = 0;          // updates applied in the reported attempt
  std::uint64_t restarts_used = 0;  // 0: the seed attempt, k: the k-th random start
};

// Bound of a joint without position limits; a lower bound at or below
// kUnboundedSampleBelow makes random starts sample that joint in [-pi, pi].
inline constexpr double kUnboundedJoint = 1e6;
inline constexpr double kUnboundedSampleBelow = -5e5;

// Per joint (lower, upper): the position limit, else (-1e6, 1e6).
std::vector<std::pair<double, double>> joint_bounds(const model::Model& model);

// A seed of the wrong length (or a frame index past the model's frames) gives
// success false, ndof zeros, residual +inf, no iterations. Deterministic: the
// generator restarts from options.rng_seed on every call.
IkResult ik(const model::Model& model, std::size_t frame, const spatial::Se3& target, std::span<const double> seed,
            const IkOptions& options = {});

}  // namespace quorvel::ik
