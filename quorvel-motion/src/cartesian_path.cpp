#include "quorvel/motion/cartesian_path.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::motion::cartesian {

namespace {

using spatial::Quat;
using spatial::Vector3d;

// Written out component by component so that results do not depend on how
// Eigen vectorises a reduction.
double dot3(const Vector3d& a, const Vector3d& b) { return a.x() * b.x() + a.y() * b.y() + a.z() * b.z(); }
double norm3(const Vector3d& a) { return std::sqrt(dot3(a, a)); }
Vector3d cross3(const Vector3d& a, const Vector3d& b) {
  return Vector3d(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
                  a.x() * b.y() - a.y() * b.x());
}

double dot4(const Quat& a, const Quat& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
Quat scaled(const Quat& q, double k) { return Quat{q.x * k, q.y * k, q.z * k, q.w * k}; }
Quat sum(const Quat& a, const Quat& b) { return Quat{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }

// The written constant, so that the wrap agrees bit for bit everywhere.
constexpr double kTwoPi = 6.283185307179586;

// Angle of x about the circle, in [0, 2 pi) (2 pi itself only by rounding of a
// tiny negative angle).
double circle_angle(const Vector3d& x, const Vector3d& centre, const Vector3d& u, const Vector3d& w) {
  const Vector3d d = x - centre;
  double phi = std::fmod(std::atan2(dot3(d, w), dot3(d, u)), kTwoPi);
  if (phi < 0.0) phi += kTwoPi;
  return phi;
}

// The derivative rule shared by velocities and accelerations.
std::vector<std::vector<double>> differentiate(const std::vector<std::vector<double>>& rows,
                                               std::size_t m, double dt, bool at_rest) {
  const std::size_t n = rows.size();
  std::vector<std::vector<double>> out(n, std::vector<double>(m, 0.0));
  for (std::size_t i = 1; i + 1 < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) out[i][j] = (rows[i + 1][j] - rows[i - 1][j]) / (2.0 * dt);
  }
  if (n > 1 && !at_rest) {
    for (std::size_t j = 0; j < m; ++j) out[n - 1][j] = (rows[n - 1][j] - rows[n - 2][j]) / dt;
  }
  return out;
}

}  // namespace

Quat slerp_short(const Quat& q0, const Quat& q1_in, double s) {
  Quat q1 = q1_in;
  if (dot4(q0, q1) < 0.0) q1 = Quat{-q1.x, -q1.y, -q1.z, -q1.w};
  const double c = dot4(q0, q1);
  if (c >= 1.0) return q0;
  const double alpha = std::acos(c);
  const double sigma = std::sqrt(1.0 - c * c);
  if (sigma <= 1e-6) {
    // sin(alpha) is too small to divide by: blend linearly and renormalise.
    const Quat b = sum(scaled(q0, 1.0 - s), scaled(q1, s));
    const double len = std::sqrt(dot4(b, b));
    return Quat{b.x / len, b.y / len, b.z / len, b.w / len};
  }
  const double k0 = std::sin((1.0 - s) * alpha);
  const double k1 = std::sin(s * alpha);
  return Quat{q0.x * k0 / sigma + q1.x * k1 / sigma, q0.y * k0 / sigma + q1.y * k1 / sigma,
              q0.z * k0 / sigma + q1.z * k1 / sigma, q0.w * k0 / sigma + q1.w * k1 / sigma};
}

double rotation_angle(const Quat& a, const Quat& b) {
  const Quat d = a.conjugate() * b;
  return 2.0 * std::atan2(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), std::fabs(d.w));
}

spatial::Se3 move_l_pose(const spatial::Se3& start, const spatial::Se3& goal, double s) {
  spatial::Se3 out;
  for (int i = 0; i < 3; ++i) {
    out.translation[i] = start.translation[i] + s * (goal.translation[i] - start.translation[i]);
  }
  out.rotation = slerp_short(start.rotation, goal.rotation, s);
  return out;
}

Vector3d Arc::point(double s) const {
  const double phi = s * sweep;
  const double cs = std::cos(phi);
  const double sn = std::sin(phi);
  return Vector3d(centre.x() + radius * (cs * u.x() + sn * w.x()),
                  centre.y() + radius * (cs * u.y() + sn * w.y()),
                  centre.z() + radius * (cs * u.z() + sn * w.z()));
}

Result<Arc, MotionError> arc_through(const Vector3d& p1, const Vector3d& via, const Vector3d& p3) {
  const Vector3d a = p1 - via;
  const Vector3d b = p3 - via;
  const Vector3d n = cross3(a, b);
  const double n2 = dot3(n, n);
  const double n_len = std::sqrt(n2);
  if (2.0 * n2 < 1e-18 || n_len < 1e-9 * norm3(a) * norm3(b)) {
    return err(MotionError{errors::Collinear{}});
  }
  Arc arc;
  arc.centre = via + (dot3(a, a) * cross3(b, n) + dot3(b, b) * cross3(n, a)) / (2.0 * n2);
  const Vector3d r1 = p1 - arc.centre;
  arc.radius = norm3(r1);
  arc.u = r1 / arc.radius;
  arc.w = cross3(n / n_len, arc.u);
  if (circle_angle(via, arc.centre, arc.u, arc.w) > circle_angle(p3, arc.centre, arc.u, arc.w)) {
    arc.w = -arc.w;  // the other way round reaches the via point first
  }
  arc.sweep = circle_angle(p3, arc.centre, arc.u, arc.w);
  // Points far enough apart overflow the products above: there is no usable
  // circle, and sampling NaN positions would only fail later and less clearly.
  if (!std::isfinite(arc.radius) || !std::isfinite(arc.sweep) || !arc.centre.allFinite() ||
      !arc.u.allFinite() || !arc.w.allFinite()) {
    return err(MotionError{errors::Collinear{}});
  }
  return arc;
}

std::optional<PathLimits> path_limits(double length, double angle, const CartesianLimits& lim) {
  const bool moves = length > 1e-9;
  const bool turns = angle > 1e-9;
  if (moves) {
    PathLimits p{lim.v_lin / length, lim.a_lin / length, lim.j_lin / length};
    if (turns) {
      p.v = std::min(p.v, lim.v_ang / angle);
      p.a = std::min(p.a, lim.a_ang / angle);
      p.j = std::min(p.j, lim.j_ang / angle);
    }
    return p;
  }
  if (turns) return PathLimits{lim.v_ang / angle, lim.a_ang / angle, lim.j_ang / angle};
  return std::nullopt;
}

FdDerivs fd_derivs(const std::vector<std::vector<double>>& rows, double dt, bool at_rest) {
  if (rows.empty()) return {};
  // Rows are expected to be of equal length; a shorter one bounds every row
  // rather than being read past its end.
  std::size_t m = rows.front().size();
  for (const auto& r : rows) m = std::min(m, r.size());
  FdDerivs out;
  out.qd = differentiate(rows, m, dt, at_rest);
  out.qdd = differentiate(out.qd, m, dt, at_rest);
  return out;
}

}  // namespace quorvel::motion::cartesian
