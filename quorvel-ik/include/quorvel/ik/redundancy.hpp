#pragma once
// Resolved-rate control with a manipulability-gated damped pseudo-inverse, and
// a secondary joint-velocity objective confined to the Jacobian's null space.
// Unusable input yields a zero joint velocity; nothing here fails.
#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "quorvel/model/model.hpp"

namespace quorvel::ik::redundancy {

struct DampingParams {
  double damping_sq_max = 1e-3;     // reached as the manipulability goes to 0
  double damping_sq_floor = 1e-10;  // always applied
  double manip_threshold = 1e-3;    // damping rises above the floor below this
};

// Product of the min(rows, cols) singular values: 1 for an empty J (a robot
// without joints), NaN when J is not finite.
double manipulability(const Eigen::Ref<const Eigen::MatrixXd>& j);

// The damping law on a manipulability m: max(d_max (1 - m/threshold)^2, floor)
// below the threshold (and for NaN m), the floor otherwise; NaN operands are
// ignored by the max.
double damping_sq_of(double m, const DampingParams& params);

// The squared damping for Jacobian J.
double damping_sq(const Eigen::Ref<const Eigen::MatrixXd>& j, const DampingParams& params);

// J^T (J J^T + lambda_sq I)^-1, or mp_pinv(J) when that matrix cannot be
// factorised (a pivot that is zero, negative or NaN).
Eigen::MatrixXd damped_pinv(const Eigen::Ref<const Eigen::MatrixXd>& j, double lambda_sq);

// V S^+ U^T with singular values at or below 1e-12 dropped.
Eigen::MatrixXd mp_pinv(const Eigen::Ref<const Eigen::MatrixXd>& j);

// Joint velocities realising the spatial velocity v ([lin; ang], world-aligned
// axes at the frame origin) at q.
std::vector<double> resolved_rate(const model::Model& model, std::size_t frame, std::span<const double> q,
                                  std::span<const double> v, const DampingParams& params);

// resolved_rate plus z - J^+ (J z), the part of z that moves no end-effector
// velocity.
std::vector<double> nullspace_step(const model::Model& model, std::size_t frame, std::span<const double> q,
                                   std::span<const double> v, std::span<const double> z, const DampingParams& params);

}  // namespace quorvel::ik::redundancy
