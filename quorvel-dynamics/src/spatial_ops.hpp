#pragma once
// Structured forms of the joint motion transform and of rigid-body inertias.
// They give the same quantities as the dense 6x6 operators (up to rounding) at
// a fraction of the cost: the transform is a rotation and an offset, and an
// inertia is mass, first moment and rotational inertia.
#include <cmath>
#include <cstddef>

#include "quorvel/model/model.hpp"
#include "quorvel/spatial/inertia.hpp"
#include "quorvel/spatial/types.hpp"

namespace quorvel::dynamics::detail {

using spatial::Matrix3d;
using spatial::Matrix6d;
using spatial::Se3;
using spatial::Vector3d;
using spatial::Vector6d;

// M^T v, each entry summed left to right (as spatial::mul does for M v).
inline Vector3d mul_transpose(const Matrix3d& m, const Vector3d& v) {
  return Vector3d(m(0, 0) * v.x() + m(1, 0) * v.y() + m(2, 0) * v.z(),
                  m(0, 1) * v.x() + m(1, 1) * v.y() + m(2, 1) * v.z(),
                  m(0, 2) * v.x() + m(1, 2) * v.y() + m(2, 2) * v.z());
}

// placement_i * exp(S_i q_i): a rotation by q_i about the unit axis through the
// joint origin, or a translation by q_i along it.
// Computed as Se3::compose(placement, motion) does, without forming the
// rotation matrix where it would only multiply a zero translation.
inline Se3 joint_transform(const model::Model& model, std::size_t i, double qi) {
  const Vector3d& a = model.axes[i];
  const Se3& placement = model.placements[i];
  if (model.kinds[i] == model::JointKind::Prismatic) {
    const Vector3d shift(a.x() * qi, a.y() * qi, a.z() * qi);
    return Se3{placement.rotation, placement.translation + spatial::mul(placement.rotation_matrix(), shift)};
  }
  const double s = std::sin(qi / 2.0);
  const spatial::Quat turn{a.x() * s, a.y() * s, a.z() * s, std::cos(qi / 2.0)};
  return Se3{placement.rotation * turn, placement.translation};
}


// X = Ad(T^-1) = [E, -E [r]x; 0, E] for T = (R, r), with E = R^T: carries a
// motion vector from the parent frame into the body frame.
struct MotionTransform {
  Matrix3d e;
  Vector3d r;

  static MotionTransform of(const Se3& t) { return {t.rotation_matrix().transpose(), t.translation}; }
  // X m = [E (v - r x w); E w].
  Vector6d apply(const Vector6d& m) const {
    // Scalar expressions throughout: mixing Eigen's packed adds with scalar
    // stores of the same temporaries stalls store forwarding.
    const double ux = m[0] - (r.y() * m[5] - r.z() * m[4]);
    const double uy = m[1] - (r.z() * m[3] - r.x() * m[5]);
    const double uz = m[2] - (r.x() * m[4] - r.y() * m[3]);
    Vector6d out;
    out << e(0, 0) * ux + e(0, 1) * uy + e(0, 2) * uz, e(1, 0) * ux + e(1, 1) * uy + e(1, 2) * uz,
        e(2, 0) * ux + e(2, 1) * uy + e(2, 2) * uz, e(0, 0) * m[3] + e(0, 1) * m[4] + e(0, 2) * m[5],
        e(1, 0) * m[3] + e(1, 1) * m[4] + e(1, 2) * m[5], e(2, 0) * m[3] + e(2, 1) * m[4] + e(2, 2) * m[5];
    return out;
  }
  // X^T f = [E^T f; r x (E^T f) + E^T n]: a force back into the parent frame.
  Vector6d apply_transpose(const Vector6d& f) const {
    const double lx = e(0, 0) * f[0] + e(1, 0) * f[1] + e(2, 0) * f[2];
    const double ly = e(0, 1) * f[0] + e(1, 1) * f[1] + e(2, 1) * f[2];
    const double lz = e(0, 2) * f[0] + e(1, 2) * f[1] + e(2, 2) * f[2];
    Vector6d out;
    out << lx, ly, lz, (r.y() * lz - r.z() * ly) + (e(0, 0) * f[3] + e(1, 0) * f[4] + e(2, 0) * f[5]),
        (r.z() * lx - r.x() * lz) + (e(0, 1) * f[3] + e(1, 1) * f[4] + e(2, 1) * f[5]),
        (r.x() * ly - r.y() * lx) + (e(0, 2) * f[3] + e(1, 2) * f[4] + e(2, 2) * f[5]);
    return out;
  }
  Matrix6d matrix() const;
};

// [m I, -[h]x; [h]x, ibar] with h = m c and ibar the rotational inertia about
// the frame origin.
struct BodyInertia {
  double m = 0.0;
  Vector3d h = Vector3d::Zero();
  Matrix3d ibar = Matrix3d::Zero();

  static BodyInertia of(const spatial::SpatialInertia& inertia) {
    const Matrix6d& i = inertia.matrix;
    return {i(0, 0), Vector3d(-i(2, 4), -i(0, 5), -i(1, 3)), i.bottomRightCorner<3, 3>()};
  }
  // I [v; w] = [m v - h x w; h x v + ibar w].
  Vector6d apply(const Vector6d& v) const {
    Vector6d out;
    out << m * v[0] - (h.y() * v[5] - h.z() * v[4]), m * v[1] - (h.z() * v[3] - h.x() * v[5]),
        m * v[2] - (h.x() * v[4] - h.y() * v[3]),
        (h.y() * v[2] - h.z() * v[1]) + (ibar(0, 0) * v[3] + ibar(0, 1) * v[4] + ibar(0, 2) * v[5]),
        (h.z() * v[0] - h.x() * v[2]) + (ibar(1, 0) * v[3] + ibar(1, 1) * v[4] + ibar(1, 2) * v[5]),
        (h.x() * v[1] - h.y() * v[0]) + (ibar(2, 0) * v[3] + ibar(2, 1) * v[4] + ibar(2, 2) * v[5]);
    return out;
  }
  // X^T I X: the same body expressed in the parent frame of X.
  BodyInertia to_parent(const MotionTransform& x) const;
  BodyInertia& operator+=(const BodyInertia& o) {
    m += o.m;
    for (int k = 0; k < 3; ++k) h[k] += o.h[k];
    for (int k = 0; k < 9; ++k) ibar.data()[k] += o.ibar.data()[k];
    return *this;
  }
  Matrix6d matrix() const;
};

}  // namespace quorvel::dynamics::detail
