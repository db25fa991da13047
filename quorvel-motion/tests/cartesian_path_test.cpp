#include "quorvel/motion/cartesian_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace qc = quorvel::motion::cartesian;
using quorvel::spatial::Quat;
using quorvel::spatial::Se3;
using quorvel::spatial::Vector3d;
using Rows = std::vector<std::vector<double>>;

namespace {

constexpr double kPi = std::numbers::pi;

Quat axis_angle(const Vector3d& axis, double angle) {
  const Vector3d a = axis.normalized() * std::sin(angle / 2.0);
  return Quat{a.x(), a.y(), a.z(), std::cos(angle / 2.0)};
}

Quat neg(const Quat& q) { return Quat{-q.x, -q.y, -q.z, -q.w}; }

double qnorm(const Quat& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

}  // namespace

TEST(Slerp, ShortWayAndSpecialCases) {
  const Quat id;
  const Quat z90 = axis_angle({0, 0, 1}, kPi / 2);
  const Quat z45 = axis_angle({0, 0, 1}, kPi / 4);
  // The ends and the middle of a quarter turn; -q1 is the same rotation and
  // is taken the same short way.
  for (const Quat& goal : {z90, neg(z90)}) {
    EXPECT_EQ(qc::slerp_short(id, goal, 0.0), id);
    EXPECT_NEAR(qc::rotation_angle(qc::slerp_short(id, goal, 1.0), z90), 0.0, 1e-15);
    EXPECT_NEAR(qc::rotation_angle(qc::slerp_short(id, goal, 0.5), z45), 0.0, 1e-15);
    EXPECT_NEAR(qnorm(qc::slerp_short(id, goal, 0.3)), 1.0, 1e-15);
  }
  // q and -q: q for every s, bit for bit.
  const Quat q = axis_angle({1, 2, 3}, 1.1);
  for (double s : {0.0, 0.25, 0.5, 1.0}) EXPECT_EQ(qc::slerp_short(q, neg(q), s), q) << s;

  // Orientations 1e-7 rad apart: sin(alpha) is too small to divide by, so the
  // result is the normalised linear blend.
  const Quat near = q * axis_angle({0, 1, 0}, 1e-7);
  const double s = 0.3;
  const Quat b{(1 - s) * q.x + s * near.x, (1 - s) * q.y + s * near.y, (1 - s) * q.z + s * near.z,
               (1 - s) * q.w + s * near.w};
  const double len = qnorm(b);
  EXPECT_EQ(qc::slerp_short(q, near, s), (Quat{b.x / len, b.y / len, b.z / len, b.w / len}));

  // Away from both special cases: q0 sin((1-s) a)/sin(a) + q1 sin(s a)/sin(a).
  const Quat far = q * axis_angle({0, 1, 0}, 2.0);
  const double c = q.x * far.x + q.y * far.y + q.z * far.z + q.w * far.w;
  const double a = std::acos(c);
  const double sg = std::sqrt(1 - c * c);
  const double k0 = std::sin((1 - s) * a), k1 = std::sin(s * a);
  EXPECT_EQ(qc::slerp_short(q, far, s),
            (Quat{q.x * k0 / sg + far.x * k1 / sg, q.y * k0 / sg + far.y * k1 / sg,
                  q.z * k0 / sg + far.z * k1 / sg, q.w * k0 / sg + far.w * k1 / sg}));
  EXPECT_NEAR(qc::rotation_angle(qc::slerp_short(q, far, s), q * axis_angle({0, 1, 0}, 0.6)), 0.0, 1e-14);
}

TEST(Slerp, RotationAngleIsTheShortWay) {
  const struct {
    Quat a, b;
    double angle;
  } cases[] = {
      {Quat{}, axis_angle({0, 0, 1}, kPi / 2), kPi / 2},
      {Quat{}, neg(axis_angle({0, 0, 1}, kPi / 2)), kPi / 2},
      {Quat{}, axis_angle({1, 0, 0}, 3.0), 3.0},
      {Quat{}, axis_angle({1, 0, 0}, 4.0), 2 * kPi - 4.0},
      {axis_angle({0, 1, 0}, 0.3), axis_angle({0, 1, 0}, -0.2), 0.5},
      {axis_angle({1, 1, 0}, 0.7), neg(axis_angle({1, 1, 0}, 0.7)), 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(qc::rotation_angle(c.a, c.b), c.angle, 1e-14);
}

TEST(LinePose, InterpolatesTranslationAndOrientation) {
  Se3 a;
  a.translation = Vector3d(0.1, -0.2, 0.3);
  Se3 b;
  b.translation = Vector3d(0.5, 0.2, -0.1);
  b.rotation = axis_angle({0, 0, 1}, 1.0);
  const Se3 mid = qc::move_l_pose(a, b, 0.25);
  EXPECT_EQ(mid.translation, Vector3d(0.1 + 0.25 * 0.4, -0.2 + 0.25 * 0.4, 0.3 + 0.25 * -0.4));
  EXPECT_NEAR(qc::rotation_angle(mid.rotation, axis_angle({0, 0, 1}, 0.25)), 0.0, 1e-15);
  EXPECT_EQ(qc::move_l_pose(a, b, 0.0).translation, a.translation);
  // a + 1 (b - a) is b only up to rounding.
  EXPECT_NEAR((qc::move_l_pose(a, b, 1.0).translation - b.translation).norm(), 0.0, 1e-16);
}

TEST(Arc, CircleThroughThreePoints) {
  // Start (1, 0, 0) on the unit circle about (0, 0, 2), in a plane z = 2.
  const Vector3d c(0, 0, 2);
  const auto on = [&](double phi) { return Vector3d(c.x() + std::cos(phi), c.y() + std::sin(phi), c.z()); };
  const struct {
    double via, end, sweep;
  } cases[] = {
      {kPi / 2, kPi, kPi},                    // half circle
      {0.3, 0.6, 0.6},                        // short arc
      {-kPi / 2, kPi / 2, 3 * kPi / 2},       // via on the far side: more than pi
      {kPi, kPi / 2, 3 * kPi / 2},            // via behind the end, counter-clockwise
      {-0.1, -0.2, 0.2},                      // clockwise
      {-3.0, 3.0, 2 * kPi - 3.0},             // almost a full turn through the via
  };
  for (const auto& k : cases) {
    const auto r = qc::arc_through(on(0.0), on(k.via), on(k.end));
    ASSERT_TRUE(r.ok()) << k.via;
    const qc::Arc& arc = *r;
    EXPECT_NEAR(arc.radius, 1.0, 1e-12);
    EXPECT_NEAR((arc.centre - c).norm(), 0.0, 1e-12);
    EXPECT_NEAR(arc.sweep, k.sweep, 1e-12) << k.via;
    EXPECT_NEAR(arc.length(), k.sweep, 1e-12);
    EXPECT_NEAR((arc.point(0.0) - on(0.0)).norm(), 0.0, 1e-12);
    EXPECT_NEAR((arc.point(1.0) - on(k.end)).norm(), 0.0, 1e-12);
    // The via lies on the swept part of the circle.
    const Vector3d v = on(k.via) - arc.centre;
    double phi_via = std::atan2(v.dot(arc.w), v.dot(arc.u));
    if (phi_via < 0) phi_via += 2 * kPi;
    EXPECT_LT(phi_via, arc.sweep) << k.via;
    EXPECT_NEAR((arc.point(phi_via / arc.sweep) - on(k.via)).norm(), 0.0, 1e-12);
  }
}

TEST(Arc, DegenerateTriplesAreCollinear) {
  const Vector3d p(0.3, 0.1, 0.5);
  const struct {
    Vector3d p1, via, p3;
  } cases[] = {
      {p, p + Vector3d(0.1, 0, 0), p + Vector3d(0.2, 0, 0)},          // on one line
      {p, p + Vector3d(0.2, 0.2, 0.2), p + Vector3d(0.1, 0.1, 0.1)},  // via beyond the end
      {p, p, p + Vector3d(0.1, 0.2, 0)},                              // via on the start
      {p, p + Vector3d(0.1, 0.2, 0), p + Vector3d(0.1, 0.2, 0)},      // end on the via
      {p, p + Vector3d(0.1, 0.2, 0), p},                              // end on the start
      {p, p + Vector3d(0.1, 0, 0), p + Vector3d(0.2, 1e-12, 0)},      // bent by 1e-11 rad
      // Points so far apart that the circle overflows.
      {p, Vector3d(1e200, 0, 0), Vector3d(0, 1e200, 0)},
  };
  for (const auto& k : cases) {
    const auto r = qc::arc_through(k.p1, k.via, k.p3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "three points are collinear; no arc defined");
  }
  // A bend well above the relative 1e-9 threshold is an arc.
  EXPECT_TRUE(qc::arc_through(p, p + Vector3d(0.1, 0, 0), p + Vector3d(0.2, 1e-6, 0)).ok());
}

TEST(PathLimits, LinearAngularOrBoth) {
  const qc::CartesianLimits lim{0.25, 1.0, 5.0, 1.0, 5.0, 25.0};
  const struct {
    double length, angle;
    double v, a, j;
  } cases[] = {
      {0.5, 0.0, 0.5, 2.0, 10.0},         // line only
      {0.0, 2.0, 0.5, 2.5, 12.5},         // rotation only
      {0.5, 4.0, 0.25, 1.25, 6.25},       // the rotation is slower: each limit lowered
      {0.5, 0.3, 0.5, 2.0, 10.0},         // the line is slower
      {0.5, 1e-9, 0.5, 2.0, 10.0},        // an angle of 1e-9 counts as none
      {1e-9, 2.0, 0.5, 2.5, 12.5},        // so does a length of 1e-9
  };
  for (const auto& c : cases) {
    const auto p = qc::path_limits(c.length, c.angle, lim);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->v, c.v);
    EXPECT_EQ(p->a, c.a);
    EXPECT_EQ(p->j, c.j);
  }
  // The velocity from the rotation, acceleration and jerk from the line.
  const auto mixed = qc::path_limits(1.0, 2.0, qc::CartesianLimits{0.25, 1.0, 5.0, 0.1, 5.0, 25.0});
  EXPECT_EQ(mixed->v, 0.05);
  EXPECT_EQ(mixed->a, 1.0);
  EXPECT_EQ(mixed->j, 5.0);
  EXPECT_FALSE(qc::path_limits(1e-9, 1e-9, lim).has_value());
  EXPECT_FALSE(qc::path_limits(0.0, 0.0, lim).has_value());
}

TEST(FdDerivs, RestEndsAndBackwardDifference) {
  EXPECT_TRUE(qc::fd_derivs({}, 0.1, true).qd.empty());
  EXPECT_TRUE(qc::fd_derivs({}, 0.1, true).qdd.empty());
  const auto one = qc::fd_derivs({{1.0, 2.0}}, 0.1, false);
  EXPECT_EQ(one.qd, (Rows{{0.0, 0.0}}));
  EXPECT_EQ(one.qdd, (Rows{{0.0, 0.0}}));

  // q = t^2 sampled at dt = 0.5: central differences are exact inside.
  const Rows rows{{0.0}, {0.25}, {1.0}, {2.25}};
  const auto rest = qc::fd_derivs(rows, 0.5, true);
  EXPECT_EQ(rest.qd, (Rows{{0.0}, {1.0}, {2.0}, {0.0}}));
  EXPECT_EQ(rest.qdd, (Rows{{0.0}, {2.0}, {-1.0}, {0.0}}));
  const auto moving = qc::fd_derivs(rows, 0.5, false);
  EXPECT_EQ(moving.qd, (Rows{{0.0}, {1.0}, {2.0}, {2.5}}));
  EXPECT_EQ(moving.qdd, (Rows{{0.0}, {2.0}, {1.5}, {1.0}}));

  // Two rows: no interior, only the ends.
  EXPECT_EQ(qc::fd_derivs({{0.0}, {1.0}}, 0.5, true).qd, (Rows{{0.0}, {0.0}}));
  const auto two = qc::fd_derivs({{0.0}, {1.0}}, 0.5, false);
  EXPECT_EQ(two.qd, (Rows{{0.0}, {2.0}}));
  EXPECT_EQ(two.qdd, (Rows{{0.0}, {4.0}}));
}
