#include "quorvel/calib/solve.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/SVD>

#include "quorvel/base/cholesky.hpp"

namespace quorvel::calib {

bool solve_cholesky(const Eigen::MatrixXd& h, const Eigen::VectorXd& g, Eigen::VectorXd& d) {
  return cholesky_solve(h, g, d);
}

bool solve_lu(const Eigen::MatrixXd& h, const Eigen::VectorXd& g, Eigen::VectorXd& d) {
  const Eigen::Index n = h.rows();
  Eigen::MatrixXd a = h;  // L below the diagonal (unit diagonal implied), U on and above
  Eigen::VectorXd b = g;  // permuted along with the rows
  for (Eigen::Index k = 0; k < n; ++k) {
    Eigen::Index p = k;
    for (Eigen::Index i = k + 1; i < n; ++i) {
      if (std::abs(a(i, k)) > std::abs(a(p, k))) p = i;  // strict: the first row wins ties
    }
    if (a(p, k) == 0.0) continue;  // nothing to eliminate; U(k, k) = 0 fails below
    if (p != k) {
      a.row(k).swap(a.row(p));
      std::swap(b(k), b(p));
    }
    for (Eigen::Index i = k + 1; i < n; ++i) {
      const double f = a(i, k) / a(k, k);
      a(i, k) = f;
      for (Eigen::Index j = k + 1; j < n; ++j) a(i, j) -= f * a(k, j);
    }
  }
  for (Eigen::Index k = 0; k < n; ++k) {
    if (a(k, k) == 0.0) return false;
  }
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = b(i);
    for (Eigen::Index k = 0; k < i; ++k) s -= a(i, k) * y(k);
    y(i) = s;
  }
  d.resize(n);
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    double s = y(i);
    for (Eigen::Index k = i + 1; k < n; ++k) s -= a(i, k) * d(k);
    d(i) = s / a(i, i);
  }
  return true;
}

Eigen::VectorXd solve_svd(const Eigen::MatrixXd& h, const Eigen::VectorXd& g) {
  // Written out rather than JacobiSVD::solve, whose cutoff is relative to the
  // largest singular value.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success || !g.allFinite()) {
    // A non-finite h leaves the decomposition unset: report a non-finite step
    // instead of reading it, so the fit cannot claim convergence.
    return Eigen::VectorXd::Constant(g.size(), std::numeric_limits<double>::quiet_NaN());
  }
  const Eigen::VectorXd& s = svd.singularValues();
  Eigen::VectorXd w = svd.matrixU().transpose() * g;
  for (Eigen::Index i = 0; i < w.size(); ++i) w(i) = s(i) > kSvdCutoff ? w(i) / s(i) : 0.0;
  return svd.matrixV() * w;
}

Step solve_step(const Eigen::MatrixXd& h, const Eigen::VectorXd& g) {
  Step step;
  if (solve_cholesky(h, g, step.d)) return step;
  if (solve_lu(h, g, step.d)) {
    step.method = SolveMethod::Lu;
    return step;
  }
  step.d = solve_svd(h, g);
  step.method = SolveMethod::Svd;
  return step;
}

}  // namespace quorvel::calib
