#pragma once
// Dense Cholesky for the small symmetric systems of the solvers (IK, the mass
// matrix, calibration). Unlike Eigen::LLT, a pivot that is zero, negative or
// NaN is reported, so a poisoned or indefinite matrix takes its caller's
// fallback instead of producing a NaN solution. Every sum runs in index order.
#include <cmath>

#include <Eigen/Core>

namespace quorvel {

// Replaces the lower triangle of a (square, symmetric) by L with a = L L^T.
// False on the first pivot that is zero, negative or NaN.
inline bool cholesky_in_place(Eigen::MatrixXd& a) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index j = 0; j < n; ++j) {
    double pivot = a(j, j);
    for (Eigen::Index k = 0; k < j; ++k) pivot -= a(j, k) * a(j, k);
    if (!(pivot > 0.0)) return false;
    const double ljj = std::sqrt(pivot);
    a(j, j) = ljj;
    for (Eigen::Index i = j + 1; i < n; ++i) {
      double s = a(i, j);
      for (Eigen::Index k = 0; k < j; ++k) s -= a(i, k) * a(j, k);
      a(i, j) = s / ljj;
    }
  }
  return true;
}

// Solves L L^T x = b in place, L the factor left by cholesky_in_place.
inline void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::Ref<Eigen::VectorXd> b) {
  const Eigen::Index n = l.rows();
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = b[i];
    for (Eigen::Index k = 0; k < i; ++k) s -= l(i, k) * b[k];
    b[i] = s / l(i, i);
  }
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (Eigen::Index k = i + 1; k < n; ++k) s -= l(k, i) * b[k];
    b[i] = s / l(i, i);
  }
}

// Solves m x = r; false (x untouched) when m is not positive definite.
inline bool cholesky_solve(Eigen::MatrixXd m, const Eigen::VectorXd& r, Eigen::VectorXd& x) {
  if (!cholesky_in_place(m)) return false;
  x = r;
  cholesky_solve_in_place(m, x);
  return true;
}

}  // namespace quorvel
