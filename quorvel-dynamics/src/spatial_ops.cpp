#include "spatial_ops.hpp"

#include <cmath>

namespace quorvel::dynamics::detail {

Matrix6d MotionTransform::matrix() const {
  Matrix6d x = Matrix6d::Zero();
  x.topLeftCorner<3, 3>() = e;
  x.topRightCorner<3, 3>() = -(e * spatial::skew(r));
  x.bottomRightCorner<3, 3>() = e;
  return x;
}

// With R = E^T and hr = R h: mass m, first moment hr + m r and rotational
// inertia R ibar R^T - [hr]x[r]x - [r]x[hr]x - m [r]x[r]x, written with
// [a]x[b]x = b a^T - (a.b) I. Only the upper triangle is computed, so the
// result is exactly symmetric.
BodyInertia BodyInertia::to_parent(const MotionTransform& x) const {
  const Matrix3d& rt = x.e;  // R^T
  const Vector3d& r = x.r;
  const Vector3d hr = mul_transpose(rt, h);
  BodyInertia out;
  out.m = m;
  out.h = hr + m * r;
  Matrix3d ri;  // R ibar
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) ri(a, b) = rt(0, a) * ibar(0, b) + rt(1, a) * ibar(1, b) + rt(2, a) * ibar(2, b);
  const double diag = 2.0 * (hr.x() * r.x() + hr.y() * r.y() + hr.z() * r.z()) +
                      m * (r.x() * r.x() + r.y() * r.y() + r.z() * r.z());
  for (int a = 0; a < 3; ++a) {
    for (int b = a; b < 3; ++b) {
      const double rir = ri(a, 0) * rt(0, b) + ri(a, 1) * rt(1, b) + ri(a, 2) * rt(2, b);
      double v = rir - (r[a] * hr[b] + hr[a] * r[b]) - m * r[a] * r[b];
      if (a == b) v += diag;
      out.ibar(a, b) = v;
      out.ibar(b, a) = v;
    }
  }
  return out;
}

Matrix6d BodyInertia::matrix() const {
  Matrix6d i = Matrix6d::Zero();
  i.topLeftCorner<3, 3>() = m * Matrix3d::Identity();
  i.topRightCorner<3, 3>() = -spatial::skew(h);
  i.bottomLeftCorner<3, 3>() = spatial::skew(h);
  i.bottomRightCorner<3, 3>() = ibar;
  return i;
}

}  // namespace quorvel::dynamics::detail
