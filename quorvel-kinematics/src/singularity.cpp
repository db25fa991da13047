#include "quorvel/kinematics/singularity.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "quorvel/base/arith.hpp"

namespace quorvel::kinematics {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A weakest task direction whose angular norm is more than this many times its
// linear norm is a wrist singularity (and the other way round a boundary one).
constexpr double kKindRatio = 1.5;
// A joint offends when its share of the escape direction exceeds this fraction
// of the largest share.
constexpr double kOffendingShare = 0.5;

bool analysable(const Eigen::Ref<const Eigen::MatrixXd>& j) {
  return j.rows() > 0 && j.cols() > 0 && j.allFinite();
}

SingularityReport degenerate_report(Eigen::Index cols) {
  SingularityReport r;
  r.manipulability = 0.0;
  r.condition_number = kInf;
  r.sigma_min = 0.0;
  r.kind = SingularityKind::None;
  r.nullspace_basis = Eigen::MatrixXd(cols, 0);
  r.escape_direction = Eigen::VectorXd::Zero(cols);
  return r;
}

// Norm of the entries [begin, end) of v that exist.
double segment_norm(const Eigen::VectorXd& v, Eigen::Index begin, Eigen::Index end) {
  double sum = 0.0;
  for (Eigen::Index i = begin; i < end && i < v.size(); ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

// The kind follows from the left singular vector u of sigma_min: rows 0-2 are
// translation, rows 3-5 rotation.
SingularityKind classify(double sigma_min, const Eigen::VectorXd& u, const SingularityThresholds& th) {
  if (sigma_min >= th.singular_sigma) return SingularityKind::None;
  const double lin = segment_norm(u, 0, 3);
  const double ang = segment_norm(u, 3, 6);
  if (ang > kKindRatio * lin) return SingularityKind::Wrist;
  if (lin > kKindRatio * ang) return SingularityKind::Boundary;
  return SingularityKind::Elbow;
}

std::vector<std::size_t> offending_joints(const Eigen::VectorXd& escape) {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < escape.size(); ++i) largest = nan_max(largest, std::abs(escape[i]));
  std::vector<std::size_t> joints;
  if (!(largest > 0.0)) return joints;
  for (Eigen::Index i = 0; i < escape.size(); ++i) {
    if (std::abs(escape[i]) > kOffendingShare * largest) joints.push_back(static_cast<std::size_t>(i));
  }
  return joints;
}

// Unit directions v with |J v| < rel_tol * sigma_max, from the eigenpairs of
// JᵀJ (λ = |J v|²) kept in the solver's order.
Eigen::MatrixXd nullspace(const Eigen::Ref<const Eigen::MatrixXd>& j, double sigma_max, double rel_tol) {
  const double scaled = sigma_max * rel_tol;
  const double tol = scaled * scaled;
  const Eigen::MatrixXd a = j.transpose() * j;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::ComputeEigenvectors);
  const Eigen::VectorXd& lambda = eig.eigenvalues();
  std::vector<Eigen::Index> kept;
  for (Eigen::Index i = 0; i < lambda.size(); ++i) {
    if (lambda[i] < tol) kept.push_back(i);  // a NaN eigenvalue is never kept
  }
  Eigen::MatrixXd basis(j.cols(), static_cast<Eigen::Index>(kept.size()));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    basis.col(static_cast<Eigen::Index>(k)) = eig.eigenvectors().col(kept[k]);
  }
  return basis;
}

}  // namespace

std::string_view kind_text(SingularityKind kind) {
  switch (kind) {
    case SingularityKind::None: return "none";
    case SingularityKind::Wrist: return "wrist";
    case SingularityKind::Elbow: return "elbow";
    case SingularityKind::Boundary: return "boundary";
  }
  return "none";
}

std::vector<double> singular_values(const Eigen::Ref<const Eigen::MatrixXd>& j) {
  if (!analysable(j)) return {};
  // JacobiSVD returns its singular values sorted in descending order.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(j);
  const Eigen::VectorXd& s = svd.singularValues();
  return std::vector<double>(s.data(), s.data() + s.size());
}

SingularityReport analyze(const Eigen::Ref<const Eigen::MatrixXd>& j, const SingularityThresholds& thresholds) {
  if (!analysable(j)) return degenerate_report(j.cols());
  // Thin factors; JacobiSVD sorts the singular values in descending order and
  // permutes the columns of U and V alongside.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(j, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  const Eigen::Index n = s.size();
  const Eigen::Index last = n - 1;

  SingularityReport r;
  r.manipulability = 1.0;
  for (Eigen::Index i = 0; i < n; ++i) r.manipulability *= s[i];
  r.condition_number = s[last] > 0.0 ? s[0] / s[last] : kInf;
  r.sigma_min = s[last];
  r.sigma = {s[last], n >= 2 ? s[last - 1] : 0.0, n >= 3 ? s[last - 2] : 0.0};
  r.nullspace_basis = nullspace(j, s[0], thresholds.nullspace_rel_tol);
  r.escape_direction = svd.matrixV().col(last);
  r.kind = classify(r.sigma_min, svd.matrixU().col(last), thresholds);
  r.offending_joints = offending_joints(r.escape_direction);
  return r;
}

}  // namespace quorvel::kinematics
