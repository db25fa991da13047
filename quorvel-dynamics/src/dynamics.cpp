#include "quorvel/dynamics/dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::dynamics {

using model::JointKind;
using spatial::SpatialInertia;


namespace {

// The joint's motion subspace S_i: [axis; 0] (prismatic) or [0; axis] (revolute).
Vector6d motion_subspace(const Model& model, std::size_t i) {
  Vector6d s = Vector6d::Zero();
  if (model.kinds[i] == JointKind::Prismatic) {
    s.head<3>() = model.axes[i];
  } else {
    s.tail<3>() = model.axes[i];
  }
  return s;
}

Vector3d cross(const Vector3d& a, const Vector3d& b) {
  return Vector3d(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
}

// [v; w] x [mv; mw] = [w x mv + v x mw; w x mw].
Vector6d cross_motion(const Vector6d& v, const Vector6d& m) {
  const Vector3d lin = v.head<3>();
  const Vector3d ang = v.tail<3>();
  Vector6d out;
  out.head<3>() = cross(ang, m.head<3>()) + cross(lin, m.tail<3>());
  out.tail<3>() = cross(ang, m.tail<3>());
  return out;
}

// [v; w] x* [f; n] = [w x f; w x n + v x f].
Vector6d cross_force(const Vector6d& v, const Vector6d& f) {
  const Vector3d lin = v.head<3>();
  const Vector3d ang = v.tail<3>();
  Vector6d out;
  out.head<3>() = cross(ang, f.head<3>());
  out.tail<3>() = cross(ang, f.tail<3>()) + cross(lin, f.head<3>());
  return out;
}

// The model's inertial data, then each vector's length in order.
Result<void, DynError> check_args(const Model& model, std::initializer_list<const VectorXd*> vectors) {
  if (!model.has_inertia) return err(DynError::no_inertia());
  for (const VectorXd* v : vectors) {
    if (std::size_t(v->size()) != model.ndof) return err(DynError::dof_mismatch(model.ndof, std::size_t(v->size())));
  }
  return {};
}

// Every X_i at q, evaluated once per call.
std::vector<Matrix6d> all_transforms(const Model& model, const VectorXd& q) {
  std::vector<Matrix6d> xs(model.ndof);
  for (std::size_t i = 0; i < model.ndof; ++i) xs[i] = i_x_parent(model, i, q);
  return xs;
}

// Recursive Newton-Euler on checked arguments. Gravity enters as an upward
// acceleration of the fixed base, so the torques include it.
VectorXd rnea_unchecked(const Model& model, const VectorXd& q, const VectorXd& qd, const VectorXd& qdd,
                        const Vector3d& gravity) {
  const std::size_t n = model.ndof;
  const std::vector<Matrix6d> xs = all_transforms(model, q);
  std::vector<Vector6d> v(n), a(n), f(n);
  Vector6d a_base = Vector6d::Zero();
  a_base.head<3>() = -gravity;

  for (std::size_t i = 0; i < n; ++i) {
    const Vector6d s = motion_subspace(model, i);
    const Vector6d s_qd = s * qd[Eigen::Index(i)];
    const auto& parent = model.parents[i];
    const Vector6d v_p = parent ? v[*parent] : Vector6d::Zero();
    const Vector6d& a_p = parent ? a[*parent] : a_base;
    v[i] = xs[i] * v_p + s_qd;
    a[i] = xs[i] * a_p + s * qdd[Eigen::Index(i)] + cross_motion(v[i], s_qd);
    const Matrix6d& inertia = model.inertias[i].matrix;
    f[i] = inertia * a[i] + cross_force(v[i], inertia * v[i]);
  }

  VectorXd tau = VectorXd::Zero(Eigen::Index(n));
  for (std::size_t k = n; k-- > 0;) {
    tau[Eigen::Index(k)] = motion_subspace(model, k).dot(f[k]);
    if (const auto& parent = model.parents[k]) f[*parent] += xs[k].transpose() * f[k];
  }
  return tau;
}

MatrixXd crba_unchecked(const Model& model, const VectorXd& q) {
  const std::size_t n = model.ndof;
  const std::vector<Matrix6d> xs = all_transforms(model, q);
  std::vector<Matrix6d> composite(n);
  for (std::size_t i = 0; i < n; ++i) composite[i] = model.inertias[i].matrix;
  for (std::size_t i = n; i-- > 0;) {
    if (const auto& parent = model.parents[i]) {
      composite[*parent] += xs[i].transpose() * composite[i] * xs[i];
    }
  }

  MatrixXd h = MatrixXd::Zero(Eigen::Index(n), Eigen::Index(n));
  for (std::size_t i = 0; i < n; ++i) {
    Vector6d force = composite[i] * motion_subspace(model, i);
    const auto ii = Eigen::Index(i);
    h(ii, ii) = motion_subspace(model, i).dot(force);
    for (std::size_t j = i; model.parents[j];) {
      force = xs[j].transpose() * force;
      j = *model.parents[j];
      const auto jj = Eigen::Index(j);
      h(ii, jj) = motion_subspace(model, j).dot(force);
      h(jj, ii) = h(ii, jj);
    }
  }
  return h;
}

// Solves m x = r by m = L L^T. A pivot that is not strictly positive (zero,
// negative or NaN) means m is not positive definite.
Result<VectorXd, DynError> cholesky_solve(const MatrixXd& m, const VectorXd& r) {
  const Eigen::Index n = m.rows();
  MatrixXd l = MatrixXd::Zero(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    double pivot = m(j, j);
    for (Eigen::Index k = 0; k < j; ++k) pivot -= l(j, k) * l(j, k);
    if (!(pivot > 0.0)) return err(DynError::not_positive_definite());
    const double d = std::sqrt(pivot);
    l(j, j) = d;
    for (Eigen::Index i = j + 1; i < n; ++i) {
      double s = m(i, j);
      for (Eigen::Index k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / d;
    }
  }
  VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = r[i];
    for (Eigen::Index k = 0; k < i; ++k) s -= l(i, k) * y[k];
    y[i] = s / l(i, i);
  }
  VectorXd x(n);
  for (Eigen::Index i = n; i-- > 0;) {
    double s = y[i];
    for (Eigen::Index k = i + 1; k < n; ++k) s -= l(k, i) * x[k];
    x[i] = s / l(i, i);
  }
  return x;
}

}  // namespace

Matrix6d i_x_parent(const Model& model, std::size_t i, const VectorXd& q) {
  const Se3 joint = Se3::compose(model.placements[i], kinematics::joint_local(model, i, as_span(q)));
  return Se3::adjoint_inv(joint);
}

Result<VectorXd, DynError> rnea(const Model& model, const VectorXd& q, const VectorXd& qd, const VectorXd& qdd,
                                const Vector3d& gravity) {
  QV_TRY(ok, check_args(model, {&q, &qd, &qdd}));
  return rnea_unchecked(model, q, qd, qdd, gravity);
}

Result<MatrixXd, DynError> crba(const Model& model, const VectorXd& q) {
  QV_TRY(ok, check_args(model, {&q}));
  return crba_unchecked(model, q);
}

Result<VectorXd, DynError> forward_dynamics(const Model& model, const VectorXd& q, const VectorXd& qd,
                                            const VectorXd& tau, const Vector3d& gravity) {
  QV_TRY(ok, check_args(model, {&q, &qd, &tau}));
  const VectorXd bias = rnea_unchecked(model, q, qd, VectorXd::Zero(q.size()), gravity);
  const MatrixXd m = crba_unchecked(model, q);
  return cholesky_solve(m, tau - bias);
}

double body_mass(const SpatialInertia& inertia) { return inertia.matrix(0, 0); }

Vector3d body_com(const SpatialInertia& inertia) {
  const Matrix6d& i = inertia.matrix;
  const double m = body_mass(inertia);
  return Vector3d(-i(2, 4) / m, -i(0, 5) / m, -i(1, 3) / m);
}

Result<Vector3d, DynError> center_of_mass(const Model& model, const VectorXd& q) {
  QV_TRY(ok, check_args(model, {&q}));
  const std::vector<Se3> poses = kinematics::fk_joints(model, as_span(q));
  double total = 0.0;
  Vector3d weighted = Vector3d::Zero();
  for (std::size_t i = 0; i < model.ndof; ++i) {
    const double m = body_mass(model.inertias[i]);
    if (!(m > 0.0)) continue;
    total += m;
    weighted += m * poses[i].transform_point(body_com(model.inertias[i]));
  }
  if (!(total > 0.0)) return Vector3d(Vector3d::Zero());
  return Vector3d(weighted / total);
}

double potential_energy(const Model& model, std::span<const Se3> joint_poses, const Vector3d& gravity) {
  const std::size_t n = std::min(joint_poses.size(), model.ndof);
  double u = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double m = body_mass(model.inertias[i]);
    if (!(m > 0.0)) continue;
    const Vector3d c = joint_poses[i].transform_point(body_com(model.inertias[i]));
    u -= m * (gravity.x() * c.x() + gravity.y() * c.y() + gravity.z() * c.z());
  }
  return u;
}

double total_mass(const Model& model) {
  double sum = 0.0;
  for (std::size_t i = 0; i < model.ndof && i < model.inertias.size(); ++i) sum += body_mass(model.inertias[i]);
  return sum;
}

}  // namespace quorvel::dynamics
