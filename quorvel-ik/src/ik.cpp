#include "quorvel/ik/ik.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <Eigen/Core>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/cholesky.hpp"
#include "quorvel/ik/redundancy.hpp"
#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::ik {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using Bounds = std::vector<std::pair<double, double>>;

bool all_finite(const Eigen::VectorXd& q) {
  for (Eigen::Index i = 0; i < q.size(); ++i)
    if (!std::isfinite(q[i])) return false;
  return true;
}

// Comparisons written so that a NaN joint stays NaN.
void clamp_into(Eigen::VectorXd& q, const Bounds& bounds) {
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    const auto [lo, hi] = bounds[static_cast<std::size_t>(i)];
    if (q[i] < lo) q[i] = lo;
    if (q[i] > hi) q[i] = hi;
  }
}

// Random starts draw joints without a usable lower bound from [-pi, pi].
Eigen::VectorXd random_start(SplitMix64& rng, const Bounds& bounds) {
  const auto n = static_cast<Eigen::Index>(bounds.size());
  Eigen::VectorXd lo(n), hi(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto [a, b] = bounds[static_cast<std::size_t>(i)];
    const bool sample_wide = !(a > kUnboundedSampleBelow);
    lo[i] = sample_wide ? -std::numbers::pi : a;
    hi[i] = sample_wide ? std::numbers::pi : b;
  }
  return random_joint_vector(rng, lo, hi);
}

// The pose error twist [v; w] = log(T^-1 target), T the frame's pose at q.
spatial::Vector6d error_twist(const model::Model& model, std::size_t frame, const Eigen::VectorXd& q,
                              const spatial::Se3& target) {
  const std::span<const double> qs(q.data(), static_cast<std::size_t>(q.size()));
  const spatial::Se3 t = kinematics::fk_frame(model, qs, frame);
  return spatial::Se3::log(spatial::Se3::compose(t.inverse(), target));
}

double norm3(const spatial::Vector6d& e, int first) { return std::sqrt(sum_sq(e.segment<3>(first))); }
double norm6(const spatial::Vector6d& e) { return std::sqrt(sum_sq(e)); }

// Screens out the singular value decomposition, the most expensive part of an
// update: the product of the singular values is also sqrt(det G) for the
// smaller Gram matrix G (J^T J up to six joints, J J^T beyond), i.e. the
// product of G's Cholesky pivots. Far above the threshold the damping law
// gives d = 0 whatever the exact singular values, so only near or below it
// (or when G does not factorise, or its factor cannot be trusted) are they
// computed.
double damping_sq_for(const kinematics::Jacobian& j, const Eigen::MatrixXd& jtj, const IkOptions& o) {
  const redundancy::DampingParams params{o.damping_sq_max, o.damping_sq_floor, o.manip_threshold};
  if (o.manip_threshold > 0.0 && std::isfinite(o.manip_threshold)) {
    const Eigen::Index n = j.cols();
    Eigen::MatrixXd g;
    if (n <= 6) {
      g = jtj;
    } else {
      g.resize(6, 6);
      for (Eigen::Index r = 0; r < 6; ++r) {
        for (Eigen::Index c = 0; c <= r; ++c) {
          double s = 0.0;
          for (Eigen::Index k = 0; k < n; ++k) s += j(r, k) * j(c, k);
          g(r, c) = s;
          g(c, r) = s;
        }
      }
    }
    const Eigen::Index size = g.rows();
    double trace = 0.0;
    for (Eigen::Index i = 0; i < size; ++i) trace += g(i, i);
    if (cholesky_in_place(g)) {
      double m = 1.0;
      for (Eigen::Index i = 0; i < size; ++i) m *= g(i, i);
      // Forming and factorising G perturb it by at most delta (2-norm), so
      // the pivots give det(G + E). That is within a factor 0.8 of det G once
      // G + E's smallest eigenvalue, at least m^2 / trace^(size-1), exceeds
      // 16 delta. Otherwise (an arm at a singularity whose lengths are large,
      // such as one given in millimetres) rounding alone can make the pivots
      // report a healthy product, and only the singular values tell.
      const double inner = static_cast<double>(n <= 6 ? 6 : n);
      const double delta = 2.0 * (static_cast<double>(size) + 1.0 + inner) *
                           std::numeric_limits<double>::epsilon() * trace;
      double smallest = m * m;
      for (Eigen::Index i = 1; i < size; ++i) smallest /= trace;
      // A factor of two leaves room for any rounding of a well-posed product.
      if (m > 2.0 * o.manip_threshold && std::isfinite(m * m) && smallest >= 16.0 * delta) {
        return redundancy::damping_sq_of(m, params);
      }
    }
  }
  return redundancy::damping_sq(j, params);
}

// One damped least-squares update: (J^T J + l^2 (diag(J^T J) + I)) dq = J^T e,
// or the undamped pseudo-inverse step when that matrix does not factorise.
Eigen::VectorXd dls_step(const kinematics::Jacobian& j, const spatial::Vector6d& e, const IkOptions& o) {
  const Eigen::Index n = j.cols();
  Eigen::MatrixXd a(n, n);
  Eigen::VectorXd dq(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    for (Eigen::Index c = 0; c <= r; ++c) {
      double s = 0.0;
      for (Eigen::Index k = 0; k < 6; ++k) s += j(k, r) * j(k, c);
      a(r, c) = s;
      a(c, r) = s;
    }
    double s = 0.0;
    for (Eigen::Index k = 0; k < 6; ++k) s += j(k, r) * e[k];
    dq[r] = s;
  }
  const double lambda_sq = damping_sq_for(j, a, o);
  // Marquardt scaling plus a unit term, so a joint with a zero column is damped too.
  for (Eigen::Index i = 0; i < n; ++i) a(i, i) += lambda_sq * (a(i, i) + 1.0);
  if (cholesky_in_place(a)) {
    cholesky_solve_in_place(a, dq);
    return dq;
  }
  return redundancy::mp_pinv(j) * e;
}

// Scales the whole step (same direction) so that no joint moves more than
// max_step. A NaN entry is skipped here; it poisons q and ends the attempt.
void limit_step(Eigen::VectorXd& dq, double max_step) {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < dq.size(); ++i) {
    const double m = std::abs(dq[i]);
    if (m > largest) largest = m;
  }
  if (largest > max_step) dq *= max_step / largest;
}

struct Attempt {
  bool success = false;
  Eigen::VectorXd q;
  double residual = kInf;
  std::uint64_t iters = 0;
};

Attempt run_attempt(const model::Model& model, std::size_t frame, const spatial::Se3& target, Eigen::VectorXd q,
                    const Bounds& bounds, const IkOptions& o) {
  for (std::uint64_t it = 0; it < o.max_iters; ++it) {
    if (!all_finite(q)) return Attempt{false, std::move(q), kInf, it};
    // The Jacobian's frame pose is fk_frame's pose bit for bit (the same
    // compositions from the base), so one kinematics pass serves both.
    const std::span<const double> qs(q.data(), static_cast<std::size_t>(q.size()));
    const auto [pose, j] = kinematics::jacobian(model, qs, frame, true);
    // Success is tested before each update, never after the last one.
    const spatial::Vector6d e = spatial::Se3::log(spatial::Se3::compose(pose.inverse(), target));
    const double lin = norm3(e, 0);
    const double ang = norm3(e, 3);
    if (lin < o.tol_lin && ang < o.tol_ang) return Attempt{true, std::move(q), std::sqrt(lin * lin + ang * ang), it};
    Eigen::VectorXd dq = dls_step(j, e, o);
    limit_step(dq, o.max_step);
    q += dq;
    clamp_into(q, bounds);
  }
  // The last configuration is scored but never tested against the tolerances.
  // A non-finite one scores +inf like a non-finite start: its NaN residual
  // would otherwise win the best-keeping, which never replaces on a NaN.
  const double residual = all_finite(q) ? norm6(error_twist(model, frame, q, target)) : kInf;
  return Attempt{false, std::move(q), residual, o.max_iters};
}

std::vector<double> to_std(const Eigen::VectorXd& q) { return std::vector<double>(q.data(), q.data() + q.size()); }

}  // namespace

Bounds joint_bounds(const model::Model& model) {
  Bounds b;
  b.reserve(model.ndof);
  for (std::size_t i = 0; i < model.ndof; ++i) {
    const auto& lim = i < model.limits.size() ? model.limits[i] : std::nullopt;
    b.push_back(lim ? *lim : std::pair{-kUnboundedJoint, kUnboundedJoint});
  }
  return b;
}

IkResult ik(const model::Model& model, std::size_t frame, const spatial::Se3& target, std::span<const double> seed,
            const IkOptions& options) {
  const std::size_t n = model.ndof;
  if (seed.size() != n || frame >= model.frames.size()) {
    return IkResult{false, std::vector<double>(n, 0.0), kInf, 0, 0};
  }
  const Bounds bounds = joint_bounds(model);
  SplitMix64 rng(options.rng_seed);
  const std::uint64_t attempts = std::max<std::uint64_t>(options.restarts, 1);

  std::optional<Attempt> best;
  std::uint64_t best_k = 0;
  for (std::uint64_t k = 0; k < attempts; ++k) {
    Eigen::VectorXd start = k == 0 ? Eigen::Map<const Eigen::VectorXd>(seed.data(), static_cast<Eigen::Index>(n))
                                         .eval()
                                   : random_start(rng, bounds);
    clamp_into(start, bounds);
    Attempt a = run_attempt(model, frame, target, std::move(start), bounds, options);
    if (a.success) return IkResult{true, to_std(a.q), a.residual, a.iters, k};
    // Strictly smaller only: ties and NaN keep the earlier attempt.
    if (!best || a.residual < best->residual) {
      best = std::move(a);
      best_k = k;
    }
  }
  return IkResult{false, to_std(best->q), best->residual, best->iters, best_k};
}

}  // namespace quorvel::ik
