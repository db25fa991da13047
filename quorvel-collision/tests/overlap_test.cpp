// Support functions, the closed-form and GJK overlap tests, and EPA contacts.
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "quorvel/base/arith.hpp"
#include "quorvel/collision/overlap.hpp"

namespace quorvel::collision {
namespace {

// Exercises the overlap primitives directly: prim_support on each primitive kind, the closed-form
// intersects tests (every case in both argument orders), gjk_intersects checked against those
// closed forms, and penetration contacts from EPA together with contact_from_face. The helpers
// build boxes, spheres, capsules and hulls made from box corners. Random cases come from
// SplitMix64 with fixed seeds, so each run draws the same shapes. Several tests assert only that
// calls return and that any contact found is finite. Those tests feed degenerate hulls, NaN,
// infinite and huge coordinates, and expect no particular answer.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The axis is normalised first, so callers can pass any non-zero axis; the angle is in radians.
Matrix3d rot(const Vector3d& axis, double angle) { return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(); }

// Takes the half extents before the rotation so that the rotation can default to identity; the
// rotation goes second in the Obb initialiser.
Obb box(Vector3d c, Vector3d h, Matrix3d r = Matrix3d::Identity()) { return Obb{c, r, h}; }
// A unit cube (half extent 0.5) centred at (x, y, z), so two of them touch face to face when their
// centres are exactly 1.0 apart along one axis.
Obb cube(double x, double y = 0, double z = 0) { return box({x, y, z}, {0.5, 0.5, 0.5}); }
Sphere ball(Vector3d c, double r) { return Sphere{c, r}; }
Capsule caps(Vector3d a, Vector3d b, double r) { return Capsule{a, b, r}; }

// The eight corners of a box as a hull.
Hull corners(const Obb& b, double margin = 0.0) {
  // The hull's margin is copied in so that a hull can also stand for an inflated box.
  Hull h;
  h.margin = margin;
  for (int i = 0; i < 8; ++i) {
    Vector3d p = b.centre;
    // Bit k of i picks the sign along axis k; for example, i = 5 (binary 101) gives the corner at
    // +x, -y, +z of the box's own axes.
    for (int k = 0; k < 3; ++k) p += ((i >> k) & 1 ? 1.0 : -1.0) * b.half_extents[k] * b.rotation.col(k);
    h.points.push_back(p);
  }
  return h;
}

Matrix3d random_rotation(SplitMix64& rng) {
  Eigen::Quaterniond q(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1));
  // A quaternion this short would be normalised by dividing by nearly zero, so identity is
  // returned instead.
  if (q.norm() < 1e-3) return Matrix3d::Identity();
  return q.normalized().toRotationMatrix();
}

Vector3d random_vec(SplitMix64& rng, double lo, double hi) {
  return {rng.uniform(lo, hi), rng.uniform(lo, hi), rng.uniform(lo, hi)};
}

// What a contact promises: finite values and a unit normal.
bool usable(const Contact& c) {
  // The 1e-9 tolerance on the normal's length allows for rounding in the normalisation.
  return c.normal.allFinite() && std::isfinite(c.depth) && c.witness.allFinite() &&
         std::abs(c.normal.norm() - 1.0) < 1e-9;
}

TEST(Support, TieRulesAndRounding) {
  const Obb b = box({1, 2, 3}, {0.1, 0.2, 0.3});
  Hull h;
  h.points = {{1, 0, 0}, {1, 5, 0}, {0, 0, 0}};
  Hull hm = h;
  hm.margin = 0.5;
  struct Case {
    std::string name;
    Prim p;
    Vector3d d;
    Vector3d want;
  };
  // Worked values: the box is centred at (1, 2, 3) with half extents (0.1, 0.2, 0.3), so +x gives
  // (1.1, 2.2, 3.3). The sphere gives centre + 2 * d / |d| = (1, 1, -1). For the capsule, both
  // ends project to 0 on +x, so a wins and the radius is added: (0.5, -1, 0). The hull adds its
  // 0.5 margin along the normalised d.
  const std::vector<Case> cases = {
      {"box: a zero component counts as +", b, {1, 0, 0}, {1.1, 2.2, 3.3}},
      {"box: negative components", b, {-1, -1, -1}, {0.9, 1.8, 2.7}},
      {"box: zero direction", b, {0, 0, 0}, {1.1, 2.2, 3.3}},
      {"sphere: scaled direction", ball({1, 1, 1}, 2), {0, 0, -7}, {1, 1, -1}},
      {"sphere: zero direction gives the centre", ball({1, 1, 1}, 2), {0, 0, 0}, {1, 1, 1}},
      {"capsule: tie picks a", caps({0, -1, 0}, {0, 1, 0}, 0.5), {1, 0, 0}, {0.5, -1, 0}},
      {"capsule: b when further", caps({0, -1, 0}, {0, 1, 0}, 0.5), {0, 2, 0}, {0, 1.5, 0}},
      {"capsule: zero direction gives a", caps({0, -1, 0}, {0, 1, 0}, 0.5), {0, 0, 0}, {0, -1, 0}},
      {"hull: first of equal maxima", h, {1, 0, 0}, {1, 0, 0}},
      {"hull: margin along d", hm, {1, 0, 0}, {1.5, 0, 0}},
      {"hull: no margin for a zero d", hm, {0, 0, 0}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    // isApprox is relative, and no expected point here is the zero vector, so 1e-15 is a
    // near-exact check.
    EXPECT_TRUE(prim_support(c.p, c.d).isApprox(c.want, 1e-15)) << c.name << ": " << prim_support(c.p, c.d).transpose();
  }
}

TEST(Intersects, ClosedFormEdgeCases) {
  // Turning a unit cube by 45 degrees about z puts its corner diag ≈ 0.7071 from its centre along
  // x. A centre at 0.5 + diag therefore rests that corner on cube(0)'s +x face.
  const Matrix3d r45 = rot(Vector3d::UnitZ(), std::numbers::pi / 4);
  const double diag = std::sqrt(0.5);  // half diagonal of a unit square
  struct Case {
    std::string name;
    Prim a, b;
    bool overlap;
  };
  // Example from "sphere on a box corner": the nearest box point to (0.875, 1, 0.5) is (0.5, 0.5,
  // 0.5), at distance sqrt(0.375² + 0.5²) = 0.625. A radius of 0.625 touches, and 0.6249999
  // misses.
  const std::vector<Case> cases = {
      {"spheres touching", ball({0, 0, 0}, 1), ball({2, 0, 0}, 1), true},
      {"spheres just apart", ball({0, 0, 0}, 1), ball({2 + 1e-9, 0, 0}, 1), false},
      {"identical boxes", cube(0), cube(0), true},
      {"box faces touching", cube(0), cube(1.0), true},
      {"boxes just apart", cube(0), cube(1.000001), false},
      {"box faces touching along z", cube(0), cube(0, 0, -1.0), true},
      {"turned box corner on a face", cube(0), box({0.5 + diag, 0, 0}, {0.5, 0.5, 0.5}, r45), true},
      {"turned box corner just off a face", cube(0), box({0.5 + diag + 1e-6, 0, 0}, {0.5, 0.5, 0.5}, r45), false},
      {"edge-edge apart (only a cross axis separates)", cube(0),
       box({1.15, 0.5, 0.6}, {0.5, 0.5, 0.5}, rot(Vector3d::UnitZ(), 1.3) * rot(Vector3d::UnitX(), 1.1)), false},
      {"edge-edge overlapping", cube(0),
       box({1.05, 0.45, 0.55}, {0.5, 0.5, 0.5}, rot(Vector3d::UnitZ(), 1.3) * rot(Vector3d::UnitX(), 1.1)), true},
      {"sphere inside a box, radius 0", cube(0), ball({0.2, -0.3, 0.1}, 0.0), true},
      {"sphere on a box corner", cube(0), ball({0.875, 1.0, 0.5}, 0.625), true},
      {"sphere near a box corner", cube(0), ball({0.875, 1.0, 0.5}, 0.6249999), false},
      {"sphere on a turned box face", box({0, 0, 0}, {0.5, 0.5, 0.5}, r45), ball({diag + 0.5, diag + 0.5, 0}, 0.5 * std::sqrt(2.0) - 1e-12), false},
      {"sphere on a capsule side", caps({0, 0, 0}, {1, 0, 0}, 0.2), ball({0.5, 0.5, 0}, 0.3), true},
      {"sphere beyond a capsule end", caps({0, 0, 0}, {1, 0, 0}, 0.2), ball({1.5, 0, 0}, 0.29), false},
      {"sphere on a zero-length capsule", caps({1, 1, 1}, {1, 1, 1}, 0.5), ball({2, 1, 1}, 0.5), true},
      {"crossing capsules", caps({-1, 0, 0}, {1, 0, 0}, 0.1), caps({0, -1, 0.2}, {0, 1, 0.2}, 0.1), true},
      {"crossing capsules apart", caps({-1, 0, 0}, {1, 0, 0}, 0.1), caps({0, -1, 0.2001}, {0, 1, 0.2001}, 0.1), false},
      {"parallel capsules side by side", caps({0, 0, 0}, {1, 0, 0}, 0.1), caps({0.5, 0.25, 0}, {1.5, 0.25, 0}, 0.15), true},
      {"parallel capsules apart", caps({0, 0, 0}, {1, 0, 0}, 0.1), caps({0.5, 0.2501, 0}, {1.5, 0.2501, 0}, 0.15), false},
      {"parallel capsules end to end", caps({0, 0, 0}, {1, 0, 0}, 0.5), caps({2, 0.1, 0}, {3, 0.1, 0}, 0.6), true},
      {"parallel capsules end to end apart", caps({0, 0, 0}, {1, 0, 0}, 0.5), caps({2, 0.1, 0}, {3, 0.1, 0}, 0.5), false},
      {"zero-length capsules touching", caps({0, 0, 0}, {0, 0, 0}, 1), caps({2, 0, 0}, {2, 0, 0}, 1), true},
      {"zero-length capsules apart", caps({0, 0, 0}, {0, 0, 0}, 1), caps({2.000001, 0, 0}, {2.000001, 0, 0}, 1), false},
      {"one zero-length capsule", caps({0, 1, 0}, {0, 1, 0}, 0.5), caps({-1, 0, 0}, {1, 0, 0}, 0.5), true},
      {"one zero-length capsule apart", caps({0, 1.01, 0}, {0, 1.01, 0}, 0.5), caps({-1, 0, 0}, {1, 0, 0}, 0.5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intersects(c.a, c.b), c.overlap) << c.name;
    EXPECT_EQ(intersects(c.b, c.a), c.overlap) << c.name << " (swapped)";
  }
}

// Where a closed form exists, GJK on the same shapes (or on hulls of box corners)
// must agree away from the touching boundary; shapes grown and shrunk by 1e-6
// decide which placements are clear of it.
TEST(Gjk, AgreesWithClosedFormsAwayFromTouching) {
  // A fixed seed, so the same 3000 draws are checked on every run.
  SplitMix64 rng(11);
  int overlaps = 0, checked = 0;
  for (int k = 0; k < 3000; ++k) {
    const Obb a = box(random_vec(rng, -0.3, 0.3), random_vec(rng, 0.05, 0.5), random_rotation(rng));
    const Obb b = box(random_vec(rng, -0.8, 0.8), random_vec(rng, 0.05, 0.5), random_rotation(rng));
    const double r = rng.uniform(0.01, 0.5);
    const Vector3d p = random_vec(rng, -0.8, 0.8), e = random_vec(rng, -0.8, 0.8);
    auto grow = [](Obb o, double d) {
      o.half_extents += Vector3d::Constant(d);
      return o;
    };
    // When growing and shrinking both boxes by 1e-6 gives the same closed-form answer, the exact
    // answer lies at least that far from touching. GJK's rounding then cannot legitimately flip
    // it.
    if (intersects(grow(a, 1e-6), grow(b, 1e-6)) == intersects(grow(a, -1e-6), grow(b, -1e-6))) {
      const bool want = intersects(a, b);
      // Three routes to the same answer: hull against hull, box against hull, and box against box,
      // all through GJK.
      EXPECT_EQ(gjk_intersects(corners(a), corners(b)), want) << k;
      EXPECT_EQ(gjk_intersects(a, corners(b)), want) << k;
      EXPECT_EQ(gjk_intersects(a, b), want) << k;
      overlaps += want;
      ++checked;
    }
    if (intersects(ball(p, r + 1e-6), a) == intersects(ball(p, r - 1e-6), a)) {
      const bool want = intersects(ball(p, r), a);
      EXPECT_EQ(gjk_intersects(ball(p, r), a), want) << k;
      EXPECT_EQ(gjk_intersects(corners(a), ball(p, r)), want) << k;
    }
    // c2 runs from e to b's centre, so it shares an end point with c1. Only c1's radius is varied
    // in the gate below.
    const Capsule c1 = caps(p, e, r), c2 = caps(e, b.centre, 0.1);
    if (intersects(caps(p, e, r + 1e-6), c2) == intersects(caps(p, e, r - 1e-6), c2)) {
      EXPECT_EQ(gjk_intersects(c1, c2), intersects(c1, c2)) << k;
    }
  }
  // These bounds check that nearly every draw passed the gate and that both overlapping and
  // separated pairs appear in large numbers.
  EXPECT_GT(checked, 2900);
  EXPECT_GT(overlaps, 500);
  EXPECT_LT(overlaps, checked - 500);
}

TEST(Gjk, SameCentresAndDegenerateHullsTerminate) {
  Hull point, flat, line, same, empty;
  point.points = {{0.1, 0.2, 0.3}};
  flat.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // The point 0.5 lies inside the segment from -1 to 1, so this hull is a line with one interior
  // point.
  line.points = {{-1, 0, 0}, {1, 0, 0}, {0.5, 0, 0}};
  same.points = std::vector<Vector3d>(6, Vector3d(2, 2, 2));
  const std::vector<Prim> others = {cube(0), ball({0, 0, 0}, 0.4), caps({0, 0, -1}, {0, 0, 1}, 0.1), flat, line,
                                    corners(cube(0)), point, same, cube(5)};
  const std::vector<Prim> degenerate = {point, flat, line, same};
  // Every degenerate hull meets every other shape in both orders. Answers are not asserted here,
  // only that the calls return and that any contact is finite.
  for (const Prim& d : degenerate) {
    for (const Prim& o : others) {
      (void)intersects(d, o);
      (void)intersects(o, d);
      const auto c = penetration(d, o);
      if (c) {
        EXPECT_TRUE(c->normal.allFinite() && std::isfinite(c->depth) && c->witness.allFinite());
      }
    }
  }
  // Decidable answers.
  EXPECT_TRUE(intersects(point, cube(0)));
  // Six copies of (2, 2, 2) lie outside cube(0), which spans -0.5 to 0.5 on each axis.
  EXPECT_FALSE(intersects(same, cube(0)));
  EXPECT_TRUE(intersects(same, cube(2, 2, 2)));
  // The triangle lies in the plane z = 0 and contains (0.2, 0.2, 0), because 0.2 + 0.2 ≤ 1. A
  // sphere centred 0.3 above that point touches it with radius 0.3 and misses with 0.29.
  EXPECT_TRUE(intersects(flat, ball({0.2, 0.2, 0.3}, 0.3)));
  EXPECT_FALSE(intersects(flat, ball({0.2, 0.2, 0.3}, 0.29)));
  // A capsule of radius 0 along y at x = 0 crosses the x-axis segment at the origin; lifting it by
  // 0.01 in z separates them.
  EXPECT_TRUE(intersects(line, caps({0, -1, 0}, {0, 1, 0}, 0.0)));
  EXPECT_FALSE(intersects(line, caps({0, -1, 0.01}, {0, 1, 0.01}, 0.0)));
  // Same centre: GJK starts along x and still finds the overlap.
  EXPECT_TRUE(intersects(corners(cube(0)), corners(box({0, 0, 0}, {0.1, 2, 0.1}))));
  EXPECT_TRUE(intersects(cube(0), ball({0, 0, 0}, 0.0)));
  // A hull without points has no volume.
  EXPECT_FALSE(intersects(empty, cube(0)));
  EXPECT_FALSE(intersects(cube(0), empty));
  EXPECT_FALSE(penetration(empty, cube(0)).has_value());
  // NaN coordinates end within the iteration limits.
  Hull nan_hull;
  // Only termination is checked for a NaN coordinate; the results are discarded.
  nan_hull.points = {{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  (void)intersects(nan_hull, cube(0));
  (void)penetration(nan_hull, corners(cube(0)));
}

// Non-finite coordinates inside one primitive (a NaN capsule end, an infinite
// hull point) make GJK enclose the origin with support points that later turn
// infinite; faces built on them never close the polytope, and the face list used
// to grow with every expansion (seconds to minutes per pair, gigabytes of faces).
TEST(Epa, NonFiniteSupportPointsGiveNoContact) {
  const Capsule cap{{kNaN, 0x1.1c96917d4e56ep-1, -0x1.484ec1c9c6c8p-5},
                    {0x1.89ad0c2089474p-1, -0x1.734fedd7b5818p-2, -0x1.581974dbe4aa4p-2},
                    1.0};
  Hull hull;
  hull.margin = 0x1.62d0175bcbbdep-4;
  hull.points = {{0x1.9556eabbd4f4p-1, 0x1.81a45a0aa8c44p-1, -0x1.45b567db4c398p-2},
                 {0x1.965f3d33446bcp-1, 0x1.6623e89001624p-1, -0x1.edee0d8aecc4p-6},
                 {0x1.4c6b364e8c98ep-2, 0x1.a6f425bae50bcp-1, -0x1.edee0d8aecc4p-6},
                 {0x1.1e87a2b410776p+0, 0x1.033367dd7708p-2, -0x1.9328f228a56bcp-3},
                 {0x1.d45cbf7214a76p-1, 0x1.054209e4f8f2ap+0, -0x1.98bae6df866c4p-2},
                 {0x1.965f3d33446bcp-1, 0x1.6623e89001624p-1, -0x1.edee0d8aecc4p-6},
                 {0x1.a2ef382259befp-1, 0x1.2654f6e9d1c2fp+0, 0x1.0b30ba11f1cdcp-2},
                 {0x1.034dfa5f1c7eap+0, 0x1.56f218fa0ea2cp-2, 0x1.3f8fa2362d7f8p-4},
                 {0x1.4f5ff27d93a62p-1, std::numeric_limits<double>::infinity(), 0x1.a438bd7cdb1fap-2},
                 {0x1.f916a5612dc48p-1, 0x1.479ef6af4cc18p-2, 0x1.ddff2089f104p-2}};
  // The capsule has a NaN end and one hull point is infinite.
  EXPECT_TRUE(intersects(cap, hull));  // undecided counts as overlap
  EXPECT_FALSE(penetration(cap, hull).has_value());
  // Random primitives with NaN, infinite, huge and subnormal coordinates: every
  // pair ends within the expansion limit, and every contact found is finite
  // with a unit normal.
  SplitMix64 rng(99);
  // Zero, a tiny value, a huge value, the smallest positive subnormal, infinity and NaN. On
  // average, one coordinate in ten is drawn from these, with a random sign.
  const double specials[] = {0.0, 1e-300, 1e300, 5e-324, std::numeric_limits<double>::infinity(), kNaN};
  auto val = [&] { return rng.next_f64() < 0.1 ? specials[rng.next_u64() % 6] * (rng.next_f64() < 0.5 ? -1 : 1) : rng.uniform(-1, 1); };
  auto vec = [&] { return Vector3d(val(), val(), val()); };
  int contacts = 0;
  for (int k = 0; k < 20000; ++k) {
    Hull h;
    h.margin = std::abs(val()) * 0.1;
    const Vector3d base = vec();
    // Eight points scattered around base, at most 0.5 times a random vector away from it.
    for (int i = 0; i < 8; ++i) h.points.push_back(base + 0.5 * vec());
    const Prim others[] = {Capsule{vec(), vec(), std::abs(val())}, Sphere{vec(), std::abs(val())},
                           box(vec(), vec().cwiseAbs(), random_rotation(rng))};
    for (const Prim& o : others) {
      // Both argument orders are tried, because the sign conventions of A and B differ.
      for (const auto& c : {penetration(o, h), penetration(h, o)}) {
        if (!c) continue;
        ++contacts;
        ASSERT_TRUE(usable(*c)) << k << ": " << c->normal.transpose() << " " << c->depth << " "
                                << c->witness.transpose();
      }
    }
  }
  // At least 1000 contacts, so the usability check runs on many real results and not just a few.
  EXPECT_GT(contacts, 1000);
}

// Shapes near the double range touching ordinary ones: support points stay
// finite, but face normals and witnesses overflow. Such a pair may be an
// overlap, but never a contact with a zero normal or a NaN witness.
TEST(Epa, AbsurdSizesGiveNoUnusableContact) {
  // A capsule end at ±5e159 gives a segment of length 1e160, and its square, 1e320, is past the
  // largest double.
  const Prim absurd[] = {
      box({0, 0, 0}, {5e299, 5e299, 5e299}, Matrix3d::Identity()),
      box({0.3, -0.2, 0.1}, {5e299, 0.1, 5e299}, Matrix3d::Identity()),
      Capsule{{0, 0, -5e159}, {0, 0, 5e159}, 0.05},
      Capsule{{0.01, 0, -5e159}, {0, 0.02, 5e159}, 1e159},
  };
  const Prim ordinary[] = {ball({0, 0, 0}, 0.5), cube(0.1, 0.2, 0.3), Capsule{{0, 0, 0}, {0, 0, 1}, 0.1}};
  for (const Prim& a : absurd) {
    for (const Prim& b : ordinary) {
      for (const auto& c : {penetration(a, b), penetration(b, a)}) {
        if (c) {
          EXPECT_TRUE(usable(*c)) << c->normal.transpose() << " " << c->depth << " " << c->witness.transpose();
        }
      }
    }
  }
}

TEST(Epa, SphereContactFromTheEdgeCaseList) {
  // Centres 0.9 apart and radii summing to 1.0 give a depth of 0.1. The normal points from A
  // towards B (-x), and the witness on A's surface nearest B is 0.9 - 0.5 = 0.4.
  const auto c = penetration(ball({0.9, 0, 0}, 0.5), ball({0, 0, 0}, 0.5));
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR(c->normal.x(), -1.0, 1e-3);
  EXPECT_NEAR(c->depth, 0.1, 1e-3);
  EXPECT_LT((c->witness - Vector3d(0.4, 0, 0)).norm(), 1e-2);
  EXPECT_NEAR(c->normal.norm(), 1.0, 1e-12);
  // Moving A by -depth * normal (a hair further) separates the pair.
  EXPECT_FALSE(intersects(ball(Vector3d(0.9, 0, 0) - (c->depth + 2e-3) * c->normal, 0.5), ball({0, 0, 0}, 0.5)));
}

// For polytopes the contact is exact: moving A by -(depth + 1e-7) * normal
// separates the pair, by -(depth - 1e-7) * normal it does not.
TEST(Epa, PolytopeDepthSeparatesExactly) {
  SplitMix64 rng(5);
  int tested = 0;
  for (int k = 0; k < 2000; ++k) {
    const Obb a = box(random_vec(rng, -0.2, 0.2), random_vec(rng, 0.1, 0.5), random_rotation(rng));
    const Obb b = box(random_vec(rng, -0.5, 0.5), random_vec(rng, 0.1, 0.5), random_rotation(rng));
    // Only overlapping draws are kept, because penetration must return a contact for them.
    if (!intersects(a, b)) continue;
    // Alternating A between a box and a hull of its corners sends both support paths through EPA.
    const bool as_hull = k % 2 == 0;
    const Prim pa = as_hull ? Prim(corners(a)) : Prim(a);
    const auto c = penetration(pa, corners(b));
    ASSERT_TRUE(c.has_value()) << k;
    ++tested;
    EXPECT_NEAR(c->normal.norm(), 1.0, 1e-12);
    Obb moved = a;
    moved.centre = a.centre - (c->depth + 1e-7) * c->normal;
    EXPECT_FALSE(intersects(moved, b)) << k << " depth " << c->depth;
    moved.centre = a.centre - (c->depth - 1e-7) * c->normal;
    EXPECT_TRUE(intersects(moved, b)) << k << " depth " << c->depth;
    // The witness lies on A (within its box, up to rounding).
    const Vector3d local = a.rotation.transpose() * (c->witness - a.centre);
    EXPECT_TRUE((local.cwiseAbs() - a.half_extents).maxCoeff() < 1e-9) << k;
  }
  EXPECT_GT(tested, 300);
}

TEST(Epa, AxisAlignedBoxes) {
  // The overlap is 1 - 0.9 = 0.1 along x and 1 - 0.1 = 0.9 along y, so x is the shallowest axis.
  // That gives normal +x, depth 0.1 and a witness on A's +x face at x = 0.5.
  const auto c = penetration(cube(0), cube(0.9, 0.1, 0));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->normal.isApprox(Vector3d(1, 0, 0), 1e-12)) << c->normal.transpose();
  EXPECT_NEAR(c->depth, 0.1, 1e-12);
  EXPECT_NEAR(c->witness.x(), 0.5, 1e-12);
}

TEST(ContactFromFace, ProjectionAndDegenerateFaces) {
  // Face in the plane z = 1 with A's support points offset by (10, 0, 0).
  std::vector<Sv> v = {{{-1, -1, 1}, {9, -1, 1}}, {{3, -1, 1}, {13, -1, 1}}, {{-1, 3, 1}, {9, 3, 1}}};
  const Face f{{0, 1, 2}, {0, 0, 1}, 1.0};
  // The origin projects onto the face at (0, 0, 1), whose barycentric weights are 0.5, 0.25 and
  // 0.25. The same weights applied to the second points give (10, 0, 1).
  const auto c = contact_from_face(v, f);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->normal, Vector3d(0, 0, 1));
  EXPECT_EQ(c->depth, 1.0);
  EXPECT_TRUE(c->witness.isApprox(Vector3d(10, 0, 1), 1e-15)) << c->witness.transpose();
  // Collinear vertices: no contact; indices past the vertex list: no contact.
  const Vector3d o = Vector3d::Zero();
  // Collinear vertices span no area, so the projection has no barycentric weights.
  std::vector<Sv> line = {{{0, 0, 1}, o}, {{1, 0, 1}, o}, {{2, 0, 1}, o}};
  EXPECT_FALSE(contact_from_face(line, f).has_value());
  // Index 3 is past the end of a three-vertex list.
  EXPECT_FALSE(contact_from_face(v, Face{{0, 1, 3}, {0, 0, 1}, 1.0}).has_value());
}

}  // namespace
}  // namespace quorvel::collision
