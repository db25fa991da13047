#pragma once
// The dense solve behind each calibration step. The normal matrix may be
// singular (a joint that does not move the frame, with no damping), so the solve
// falls back from Cholesky to partial-pivot LU to a truncated SVD pseudo-inverse
// and always yields a step.
#include <Eigen/Core>

namespace quorvel::calib {

enum class SolveMethod { Cholesky, Lu, Svd };

struct Step {
  Eigen::VectorXd d;
  SolveMethod method = SolveMethod::Cholesky;
};

// Singular values at or below this are treated as zero by the SVD fallback
// (an absolute threshold, whatever the scale of h).
inline constexpr double kSvdCutoff = 1e-12;

// Solves h d = g (h square, g of matching size).
Step solve_step(const Eigen::MatrixXd& h, const Eigen::VectorXd& g);

// Each solver alone: false when it cannot factorise h.
// Cholesky h = L L^T fails on a pivot that is not strictly positive (NaN too).
bool solve_cholesky(const Eigen::MatrixXd& h, const Eigen::VectorXd& g, Eigen::VectorXd& d);
// Partial pivoting (largest magnitude, first row on ties); fails on an exactly
// zero diagonal entry of U.
bool solve_lu(const Eigen::MatrixXd& h, const Eigen::VectorXd& g, Eigen::VectorXd& d);
// d = V S+ U^T g, inverting only singular values above kSvdCutoff.
Eigen::VectorXd solve_svd(const Eigen::MatrixXd& h, const Eigen::VectorXd& g);

}  // namespace quorvel::calib
