#pragma once
// How close a Jacobian is to singular: its sorted singular values, and a full
// report (manipulability, condition number, kind of singularity, the joints that
// dominate the weakest direction, the numerical null space).
//
// Both functions accept a matrix of any shape and never fail: an empty matrix,
// or one with a NaN or infinite entry, gives the empty list or the degenerate
// report. A non-empty finite matrix given to analyze must have at least six
// rows (it reads a six-vector task direction), as every Jacobian does.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace quorvel::kinematics {

struct SingularityThresholds {
  // A joint-space direction is in the null space when J maps it to a vector
  // shorter than nullspace_rel_tol * sigma_max.
  double nullspace_rel_tol = 1e-6;
  // The configuration counts as singular when sigma_min < singular_sigma.
  double singular_sigma = 0.01;
};

enum class SingularityKind { None, Wrist, Elbow, Boundary };

// "none", "wrist", "elbow" or "boundary".
std::string_view kind_text(SingularityKind kind);

struct SingularityReport {
  double manipulability = 0.0;    // product of all singular values
  double condition_number = 0.0;  // sigma_max / sigma_min, +inf when sigma_min <= 0
  double sigma_min = 0.0;
  SingularityKind kind = SingularityKind::None;
  std::vector<std::size_t> offending_joints;  // ascending
  Eigen::MatrixXd nullspace_basis;            // c x k, unit columns
  Eigen::VectorXd escape_direction;           // right singular vector of sigma_min
  std::array<double, 3> sigma{};              // three smallest, ascending, zero-padded
};

// The min(rows, cols) singular values in descending order; empty for an empty
// or non-finite matrix.
std::vector<double> singular_values(const Eigen::Ref<const Eigen::MatrixXd>& j);

SingularityReport analyze(const Eigen::Ref<const Eigen::MatrixXd>& j, const SingularityThresholds& thresholds);

}  // namespace quorvel::kinematics
