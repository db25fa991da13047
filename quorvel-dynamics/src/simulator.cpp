#include "quorvel/dynamics/simulator.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "quorvel/dynamics/dynamics.hpp"
#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::dynamics {

namespace {

bool all_finite(const Eigen::VectorXd& v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

Result<void, DynError> check_len(std::size_t ndof, const Eigen::VectorXd& v) {
  if (std::size_t(v.size()) != ndof) return err(DynError::dof_mismatch(ndof, std::size_t(v.size())));
  return {};
}

// Clamps into [-limit, limit]: first raised, then lowered; NaN stays NaN.
void clamp_velocities(Eigen::VectorXd& qd, double limit) {
  for (Eigen::Index i = 0; i < qd.size(); ++i) {
    if (qd[i] < -limit) qd[i] = -limit;
    if (qd[i] > limit) qd[i] = limit;
  }
}

}  // namespace

// The count is compared as a double before it becomes an integer, so a huge
// or infinite h / dt is refused rather than wrapped.
std::optional<std::size_t> substep_count(double h, double dt, std::size_t max_substeps) {
  if (!std::isfinite(h) || !(h > 0.0)) return std::nullopt;
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::nullopt;
  if (max_substeps == 0) return std::nullopt;
  const double n = std::ceil(h / dt);
  // double(max_substeps) may round up to 2^64, which no size_t holds.
  if (!(n <= double(max_substeps)) || !(n < 0x1p64)) return std::nullopt;
  // h / dt can only round to 0 when it underflows.
  return n < 1.0 ? std::size_t(1) : std::size_t(n);
}

Result<Simulator, DynError> Simulator::create(std::shared_ptr<const model::Model> model) {
  if (!model || !model->has_inertia) return err(DynError::no_inertia());
  const auto n = Eigen::Index(model->ndof);
  Simulator sim;
  sim.model = std::move(model);
  sim.q = Eigen::VectorXd::Zero(n);
  sim.qd = Eigen::VectorXd::Zero(n);
  sim.q0 = Eigen::VectorXd::Zero(n);
  sim.damping = Eigen::VectorXd::Constant(n, 0.1);
  sim.tau = Eigen::VectorXd::Zero(n);
  return sim;
}

Result<void, DynError> Simulator::step(double h) {
  const std::optional<std::size_t> count = substep_count(h, dt, max_substeps);
  if (!count) return err(DynError::diverged());
  // Owners may write these fields directly; a vector of the wrong length is
  // refused here instead of being read past its end.
  for (const Eigen::VectorXd* v : {&q, &qd, &tau, &damping}) {
    QV_TRY(len, check_len(ndof(), *v));
  }
  const double hs = h / double(*count);
  for (std::size_t k = 0; k < *count; ++k) {
    const Eigen::VectorXd effective = tau - damping.cwiseProduct(qd);
    QV_TRY(qdd, forward_dynamics(*model, q, qd, effective, gravity));
    if (!all_finite(*qdd)) return err(DynError::diverged());
    qd += hs * *qdd;
    if (qd_limit && std::isfinite(*qd_limit) && !(*qd_limit < 0.0)) clamp_velocities(qd, *qd_limit);
    q += hs * qd;
    if (!all_finite(q) || !all_finite(qd)) return err(DynError::diverged());
    time += hs;
  }
  return {};
}

Result<void, DynError> Simulator::set_torque(const Eigen::VectorXd& t) {
  QV_TRY(len, check_len(ndof(), t));
  if (!all_finite(t)) return err(DynError::diverged());
  tau = t;
  return {};
}

Result<void, DynError> Simulator::set_damping(const Eigen::VectorXd& d) {
  QV_TRY(len, check_len(ndof(), d));
  damping = d;
  return {};
}

void Simulator::reset() {
  q = q0;
  qd.setZero();
  tau.setZero();
  time = 0.0;
}

Result<void, DynError> Simulator::reset_to(const Eigen::VectorXd& q_new, const Eigen::VectorXd& qd_new) {
  QV_TRY(len_q, check_len(ndof(), q_new));
  QV_TRY(len_qd, check_len(ndof(), qd_new));
  q0 = q_new;
  q = q_new;
  qd = qd_new;
  time = 0.0;
  return {};
}

Result<void, DynError> Simulator::set_state(const Eigen::VectorXd& q_new, const Eigen::VectorXd& qd_new) {
  QV_TRY(len_q, check_len(ndof(), q_new));
  QV_TRY(len_qd, check_len(ndof(), qd_new));
  if (!all_finite(q_new) || !all_finite(qd_new)) return err(DynError::diverged());
  q = q_new;
  qd = qd_new;
  return {};
}

double Simulator::total_energy() const {
  const auto m = crba(*model, q);
  if (!m.ok() || std::size_t(qd.size()) != ndof()) return std::numeric_limits<double>::quiet_NaN();
  const double kinetic = 0.5 * qd.dot(*m * qd);
  const std::vector<spatial::Se3> poses = kinematics::fk_joints(*model, as_span(q));
  return kinetic + potential_energy(*model, poses, gravity);
}

}  // namespace quorvel::dynamics
