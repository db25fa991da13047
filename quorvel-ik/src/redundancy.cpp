#include "quorvel/ik/redundancy.hpp"

#include <cmath>
#include <limits>

#include <Eigen/SVD>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/cholesky.hpp"
#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::ik::redundancy {
namespace {

constexpr double kPinvCutoff = 1e-12;

bool all_finite(std::span<const double> x) {
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

// JacobiSVD refuses non-finite input without defining its output; callers
// check finiteness first.
bool finite_matrix(const Eigen::Ref<const Eigen::MatrixXd>& j) { return j.allFinite(); }

Eigen::VectorXd to_vector(std::span<const double> x) {
  return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
}

std::vector<double> to_std(const Eigen::VectorXd& x) { return std::vector<double>(x.data(), x.data() + x.size()); }

}  // namespace

double manipulability(const Eigen::Ref<const Eigen::MatrixXd>& j) {
  // No singular values (a robot without joints): the empty product. Eigen's
  // SVD must not see an empty matrix; it reads past it.
  if (j.size() == 0) return 1.0;
  if (!finite_matrix(j)) return std::numeric_limits<double>::quiet_NaN();
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(j);
  const Eigen::VectorXd& s = svd.singularValues();
  double m = 1.0;
  // For a 6 x 7 Jacobian the loop multiplies six values, all nonnegative, so m is never negative.
  for (Eigen::Index i = 0; i < s.size(); ++i) m *= s[i];
  return m;
}

double damping_sq_of(double m, const DampingParams& params) {
  double d = 0.0;
  // Example with threshold 1e-3 and d_max 1e-3: m = 0.5e-3 gives r = 0.5 and d = 2.5e-4; m = 0
  // gives d_max itself; m at or above the threshold leaves d = 0 and the floor wins.
  if (m < params.manip_threshold || std::isnan(m)) {
    const double r = 1.0 - m / params.manip_threshold;
    d = params.damping_sq_max * (r * r);
  }
  return nan_max(d, params.damping_sq_floor);
}

double damping_sq(const Eigen::Ref<const Eigen::MatrixXd>& j, const DampingParams& params) {
  return damping_sq_of(manipulability(j), params);
}

Eigen::MatrixXd mp_pinv(const Eigen::Ref<const Eigen::MatrixXd>& j) {
  // An empty J yields a cols x rows zero matrix, the transposed shape every caller multiplies by.
  if (j.size() == 0) return Eigen::MatrixXd::Zero(j.cols(), j.rows());
  if (!finite_matrix(j)) {
    return Eigen::MatrixXd::Constant(j.cols(), j.rows(), std::numeric_limits<double>::quiet_NaN());
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(j, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  Eigen::VectorXd inv(s.size());
  // Singular values at or below the cutoff become zero rather than huge reciprocals, so
  // near-singular directions add no motion.
  for (Eigen::Index i = 0; i < s.size(); ++i) inv[i] = s[i] > kPinvCutoff ? 1.0 / s[i] : 0.0;
  return svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
}

Eigen::MatrixXd damped_pinv(const Eigen::Ref<const Eigen::MatrixXd>& j, double lambda_sq) {
  // J J^T is rows x rows, 6 x 6 for a spatial Jacobian, however many joints there are.
  Eigen::MatrixXd a = j * j.transpose();
  for (Eigen::Index i = 0; i < a.rows(); ++i) a(i, i) += lambda_sq;
  // Factorisation fails when J J^T is rank deficient and lambda_sq adds nothing positive, or on
  // NaN; the SVD path then answers.
  if (!cholesky_in_place(a)) return mp_pinv(j);
  Eigen::MatrixXd inv = Eigen::MatrixXd::Identity(a.rows(), a.cols());
  // Solving against each identity column yields (J J^T + lambda_sq I)^-1 one column at a time.
  for (Eigen::Index c = 0; c < inv.cols(); ++c) cholesky_solve_in_place(a, inv.col(c));
  return j.transpose() * inv;
}

namespace {

bool usable(const model::Model& model, std::size_t frame, std::span<const double> q) {
  return frame < model.frames.size() && q.size() == model.ndof && all_finite(q);
}

// The world-aligned Jacobian and its damped pseudo-inverse.
std::pair<kinematics::Jacobian, Eigen::MatrixXd> jacobian_and_damped_pinv(const model::Model& model, std::size_t frame,
                                                                           std::span<const double> q,
                                                                           const DampingParams& params) {
  kinematics::Jacobian j = kinematics::jacobian(model, q, frame, false).second;
  Eigen::MatrixXd pinv = damped_pinv(j, damping_sq(j, params));
  return {std::move(j), std::move(pinv)};
}

}  // namespace

std::vector<double> resolved_rate(const model::Model& model, std::size_t frame, std::span<const double> q,
                                  std::span<const double> v, const DampingParams& params) {
  // ndof zeros even for an out-of-range frame, since the length comes from the model alone.
  if (!usable(model, frame, q) || v.size() != 6 || !all_finite(v)) return std::vector<double>(model.ndof, 0.0);
  const auto [j, pinv] = jacobian_and_damped_pinv(model, frame, q, params);
  return to_std(pinv * to_vector(v));
}

std::vector<double> nullspace_step(const model::Model& model, std::size_t frame, std::span<const double> q,
                                   std::span<const double> v, std::span<const double> z, const DampingParams& params) {
  if (!usable(model, frame, q) || v.size() != 6 || !all_finite(v) || z.size() != q.size() || !all_finite(z)) {
    return std::vector<double>(model.ndof, 0.0);
  }
  const auto [j, pinv] = jacobian_and_damped_pinv(model, frame, q, params);
  const Eigen::VectorXd t = pinv * to_vector(v);
  const Eigen::VectorXd zv = to_vector(z);
  const Eigen::VectorXd jz = j * zv;
  // J n = J z - J J^+ J z = 0 because J J^+ J = J holds for the Moore–Penrose inverse; the damped
  // inverse used for t would leave a residue, so it is not reused here.
  const Eigen::VectorXd n = zv - mp_pinv(j) * jz;  // the projector I - J^+ J is never formed
  return to_std(t + n);
}

}  // namespace quorvel::ik::redundancy
