/*
 * Checks the closed-form solver with GoogleTest: intersect_lines on meeting, nearly meeting,
 * parallel and NaN lines; each recognition rule rejecting a modified arm; and, on canonical arms
 * with and without limits, the branch count, verification by forward kinematics, singular wrist
 * and elbow cases, mapping into limits by whole turns and ordering by seed. Arm models come from
 * URDF fixtures through load_arm, and solutions are scored by the same log-of-error norm the
 * solver accepts below 1e-7.
 */
#include "quorvel/ik/analytic.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm_fixtures.hpp"
#include "quorvel/base/arith.hpp"
#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::ik::analytic {
namespace {

using Eigen::Vector3d;
using spatial::Se3;
using testing::load_arm;
constexpr double kPi = std::numbers::pi;

// Same mapping as the solver's wrap, so angle comparisons here agree with its duplicate test and
// seed keys.
double wrap(double u) {
  double v = std::fmod(u + kPi, 2.0 * kPi);
  if (v < 0.0) v += 2.0 * kPi;
  v -= kPi;
  return v <= -kPi ? v + 2.0 * kPi : v;
}

// The norm of log(T^-1 target), the measure the solver compares with 1e-7 before keeping a branch.
double pose_error(const model::Model& m, std::size_t f, const Config6& q, const Se3& target) {
  return Se3::log(kinematics::fk_frame(m, q, f).inverse() * target).norm();
}

Se3 pose_at(const model::Model& m, const std::vector<double>& q) { return kinematics::fk_frame(m, q, m.tip_frame()); }

// A present seed is passed as a span over the optional's vector, which lives until the call
// returns; an empty vector still counts as a seed.
std::optional<std::vector<Config6>> solve(const model::Model& m, const Se3& target,
                                          std::optional<std::vector<double>> seed = std::nullopt) {
  if (!seed) return analytic_ik_6r(m, m.tip_frame(), target, std::nullopt);
  return analytic_ik_6r(m, m.tip_frame(), target, std::span<const double>(*seed));
}

// Differences are wrapped, so configurations whole turns apart count as the same.
bool same_angles(const Config6& a, const Config6& b, double tol) {
  for (std::size_t i = 0; i < 6; ++i)
    if (!(std::abs(wrap(a[i] - b[i])) < tol)) return false;
  return true;
}

TEST(IntersectLines, MeetingPointOrNothing) {
  const Vector3d p(0.3, -0.2, 0.5);
  struct Case {
    const char* what;
    std::array<Line, 3> lines;
    std::optional<Vector3d> expected;
  };
  // In the 1e-9 case the least-squares point sits halfway, z offset 0.5e-9, with residual
  // 1e-9/sqrt(2) under the 1e-7 tolerance; in the 1e-6 case the residual 7.1e-7 exceeds it.
  const std::vector<Case> cases = {
      {"three axes through p",
       {{{p + Vector3d(2, 0, 0), Vector3d(1, 0, 0)},
         {p - Vector3d(0, 3, 0), Vector3d(0, 5, 0)},  // direction normalised inside
         {p + Vector3d(0, 0, 1), Vector3d(0, 0, -2)}}},
       p},
      {"oblique lines through p",
       {{{p, Vector3d(1, 1, 0)}, {p + Vector3d(0, 1, 1), Vector3d(0, 1, 1)}, {p, Vector3d(1, 2, 3)}}},
       p},
      {"two lines miss by 1e-9",
       {{{p, Vector3d(1, 0, 0)}, {p + Vector3d(0, 0, 1e-9), Vector3d(0, 1, 0)}, {p, Vector3d(0, 0, 1)}}},
       p + Vector3d(0, 0, 0.5e-9)},
      {"two lines miss by 1e-6",
       {{{p, Vector3d(1, 0, 0)}, {p + Vector3d(0, 0, 1e-6), Vector3d(0, 1, 0)}, {p, Vector3d(0, 0, 1)}}},
       std::nullopt},
      {"three parallel lines: singular normal matrix",
       {{{p, Vector3d(0, 0, 1)}, {p + Vector3d(1, 0, 0), Vector3d(0, 0, 1)}, {p, Vector3d(0, 0, 3)}}},
       std::nullopt},
      {"a NaN direction", {{{p, Vector3d(std::nan(""), 0, 0)}, {p, Vector3d(0, 1, 0)}, {p, Vector3d(0, 0, 1)}}},
       std::nullopt},
  };
  // The parallel case sums the projectors to 3 diag(1, 1, 0), whose determinant is exactly zero;
  // the NaN case fails on its NaN residual; a found point must match to 1e-12.
  for (const Case& c : cases) {
    const auto x = intersect_lines(c.lines);
    ASSERT_EQ(x.has_value(), c.expected.has_value()) << c.what;
    if (x) {
      EXPECT_LT((*x - *c.expected).norm(), 1e-12) << c.what;
    }
  }
}

// Every failed recognition test gives the absent answer, never an empty list.
TEST(Recognition, EachFailedTestIsAbsent) {
  // Each case changes one property of an otherwise recognised arm, or picks another frame, while
  // the target stays one the unchanged arm reaches, so only recognition decides the answer.
  const model::Model base = load_arm("canonical_6r.urdf");
  const std::vector<double> q = {0.3, 0.5, -0.7, 0.4, 0.9, -1.1};
  const Se3 target = pose_at(base, q);
  // The unchanged arm must be recognised, so each case below isolates one rule.
  ASSERT_TRUE(solve(base, target).has_value());

  const std::size_t link5 = *base.frame_id("link5");  // rides on joint 4
  struct Case {
    const char* what;
    std::function<void(model::Model&)> change;
    std::size_t frame;
  };
  const std::size_t tip = base.tip_frame();
  // Tilts and axis errors of 1e-6 far exceed the 1e-9 shape tolerance; moving joint 4's origin
  // 1e-3 along x leaves the two z wrist axes parallel and 1e-3 apart, so no common point exists.
  const std::vector<Case> cases = {
      {"prismatic joint", [](model::Model& m) { m.kinds[2] = model::JointKind::Prismatic; }, tip},
      {"branching chain", [](model::Model& m) { m.parents[3] = 1; }, tip},
      {"second joint not on the first", [](model::Model& m) { m.parents[1] = std::nullopt; }, tip},
      {"frame not on the last joint", [](model::Model&) {}, link5},
      {"frame index past the frames", [](model::Model&) {}, base.frames.size()},
      {"base frame", [](model::Model&) {}, 0},
      {"tilted placement",
       [](model::Model& m) { m.placements[1] = Se3::from_rpy(0.0, 1e-6, 0.0, m.placements[1].translation); }, tip},
      {"axis order z y z", [](model::Model& m) { m.axes[2] = Vector3d::UnitZ(); }, tip},
      {"axis off by 1e-6", [](model::Model& m) { m.axes[5] = Vector3d(1e-6, 0.0, 1.0).normalized(); }, tip},
      {"negated axis", [](model::Model& m) { m.axes[0] = -Vector3d::UnitZ(); }, tip},
      {"elbow offset along x", [](model::Model& m) { m.placements[2].translation.x() = 1e-6; }, tip},
      {"wrist axes miss a common point", [](model::Model& m) { m.placements[4].translation.x() = 1e-3; }, tip},
      {"wrist centre off the forearm line", [](model::Model& m) { m.placements[3].translation.x() = 0.01; }, tip},
      {"no upper arm", [](model::Model& m) { m.placements[2].translation.z() = 0.0; }, tip},
      {"no forearm", [](model::Model& m) { m.placements[3].translation.z() = -0.15; }, tip},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes never accumulate.
    model::Model m = base;
    c.change(m);
    EXPECT_FALSE(analytic_ik_6r(m, c.frame, target, std::nullopt).has_value()) << c.what;
  }
  // Neither arm has six revolute joints, one failing on its joint count and the other on its
  // prismatic joints.
  const model::Model seven = load_arm("arm_7dof.urdf");
  EXPECT_FALSE(analytic_ik_6r(seven, seven.tip_frame(), target, std::nullopt).has_value());
  const model::Model mixed = load_arm("mixed_joints.urdf");  // six joints, two prismatic
  EXPECT_FALSE(analytic_ik_6r(mixed, mixed.tip_frame(), target, std::nullopt).has_value());
}

// free has no joint limits, so its solutions come back wrapped; limited has limits on every joint,
// which the limit checks read through limits[i]->.
class Canonical : public ::testing::Test {
 protected:
  model::Model free = load_arm("canonical_6r_free.urdf");
  model::Model limited = load_arm("canonical_6r.urdf");
};

TEST_F(Canonical, GenericPosesGiveEightDistinctVerifiedSolutions) {
  SplitMix64 rng(7);
  const std::size_t f = free.tip_frame();
  for (int t = 0; t < 25; ++t) {
    std::vector<double> q(6);
    for (double& v : q) v = rng.uniform(-kPi, kPi);
    // Magnitudes in [0.2, 2.8] keep q3 clear of 0 and pi, where the elbow branches merge, and q5
    // likewise clear of the wrist singularity, so 2 shoulder x 2 elbow x 2 wrist = 8 distinct
    // solutions are expected.
    q[2] = rng.uniform(0.2, 2.8) * (q[2] < 0.0 ? -1.0 : 1.0);  // keep the elbow clear of stretched
    q[4] = rng.uniform(0.2, 2.8) * (q[4] < 0.0 ? -1.0 : 1.0);  // and the wrist clear of straight
    const Se3 target = pose_at(free, q);
    const auto sols = solve(free, target);
    ASSERT_TRUE(sols.has_value());
    ASSERT_EQ(sols->size(), 8u) << "pose " << t;
    bool found_truth = false;
    for (std::size_t i = 0; i < sols->size(); ++i) {
      const Config6& s = (*sols)[i];
      EXPECT_LT(pose_error(free, f, s, target), 1e-7);
      for (double v : s) {
        EXPECT_GT(v, -kPi);  // joints without limits come back wrapped into (-pi, pi]
        EXPECT_LE(v, kPi);
      }
      // Pairwise distinct beyond the solver's 1e-6 duplicate tolerance.
      for (std::size_t k = 0; k < i; ++k) EXPECT_FALSE(same_angles(s, (*sols)[k], 1e-6));
      // The configuration that made the target must be among the eight, up to whole turns.
      found_truth = found_truth || same_angles(s, {q[0], q[1], q[2], q[3], q[4], q[5]}, 1e-6);
    }
    EXPECT_TRUE(found_truth) << "pose " << t;
  }
}

TEST_F(Canonical, LimitedArmKeepsOnlyBranchesInsideTheLimits) {
  SplitMix64 rng(11);
  const std::size_t f = limited.tip_frame();
  for (int t = 0; t < 25; ++t) {
    std::vector<double> q;
    // The truth is drawn inside the limits, so it is a solution and, as seed, has a key of about
    // zero.
    for (const auto& lim : limited.limits) q.push_back(rng.uniform(lim->first, lim->second));
    const Se3 target = pose_at(limited, q);
    const auto sols = solve(limited, target, q);
    ASSERT_TRUE(sols.has_value());
    ASSERT_FALSE(sols->empty());
    // The seed is a solution, so it comes first (possibly whole turns away:
    // joint 6 spans more than one turn and takes the lowest fitting value).
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(wrap((*sols)[0][i] - q[i]), 0.0, 1e-7) << "pose " << t;
    for (const Config6& s : *sols) {
      EXPECT_LT(pose_error(limited, f, s, target), 1e-7);
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_GE(s[i], limited.limits[i]->first);
        EXPECT_LE(s[i], limited.limits[i]->second);
      }
    }
  }
}

TEST_F(Canonical, UnreachableTargetsGiveAnEmptyList) {
  const Se3 near_pose = pose_at(free, {0.3, 0.5, -0.7, 0.4, 0.9, -1.1});
  Se3 far = near_pose;
  far.translation = Vector3d(3.0, 1.0, 0.5);
  // A wrist centre on the first joint's axis: r = 0 with a lateral offset.
  const Vector3d w_body5 = Se3::compose(free.placements[3], Se3::compose(free.placements[4], free.placements[5]))
                               .inverse()
                               .transform_point(Vector3d(0.0, 0.0, 0.35));  // the wrist centre
  Se3 on_axis = near_pose;
  const Se3 flange = free.frames[free.tip_frame()].placement;
  on_axis.translation = Vector3d::Zero();
  // The translation is picked so the last body maps the wrist centre to (0, 0, 0.8): the point
  // transformed with zero translation is computed first and subtracted, since a translation adds
  // to every transformed point.
  on_axis.translation = Vector3d(0.0, 0.0, 0.8) - (on_axis * flange.inverse()).transform_point(w_body5);
  for (const Se3& target : {far, on_axis}) {
    const auto sols = solve(free, target);
    ASSERT_TRUE(sols.has_value());
    // A recognised arm with no reachable branch gives an empty list, not an absent one.
    EXPECT_TRUE(sols->empty());
  }
}

// Only the branch whose wrist is straight is singular there: it yields one
// wrist branch with q4 from the seed, the other three elbow branches two each.
TEST_F(Canonical, StraightWristTakesTheSeedsFourthValue) {
  const Se3 target = pose_at(free, {0.4, 0.3, 1.1, 0.9, 0.0, 0.2});
  const std::size_t f = free.tip_frame();
  struct Case {
    std::optional<std::vector<double>> seed;
    double q4;
  };
  // The third seed's 4.0 lies outside (-pi, pi], and the unlimited joint wraps it to 4.0 - 2pi ≈
  // -2.283.
  for (const Case& c : {Case{std::nullopt, 0.0}, Case{std::vector<double>{0, 0, 0, 0.7, 0, 0}, 0.7},
                        Case{std::vector<double>{0, 0, 0, 4.0, 0, 0}, 4.0 - 2.0 * kPi}}) {
    const auto sols = solve(free, target, c.seed);
    ASSERT_TRUE(sols.has_value());
    // Three regular branches with two wrist solutions each plus the single singular one: 3 x 2 + 1
    // = 7.
    ASSERT_EQ(sols->size(), 7u);
    int straight = 0;
    for (const Config6& s : *sols) {
      EXPECT_LT(pose_error(free, f, s, target), 1e-7);
      // The singular path sets q5 to exactly 0.0, so an exact comparison picks that branch out.
      if (s[4] != 0.0) continue;
      ++straight;
      EXPECT_NEAR(s[3], c.q4, 1e-15);  // wrapping may round the seed's value
      // Only q4 + q6 is fixed there, and it must equal the generating 0.9 + 0.2.
      EXPECT_NEAR(wrap(s[3] + s[5]), wrap(0.9 + 0.2), 1e-9);
    }
    EXPECT_EQ(straight, 1);
  }
}

TEST_F(Canonical, StretchedElbowBranchesCoincideAndAppearOnce) {
  const Se3 target = pose_at(free, {0.4, 0.3, 0.0, 0.9, 0.8, 0.2});
  // q3 = 0 makes g = 1, so acos(g) and -acos(g) are both 0, the elbow branches coincide and
  // is_duplicate keeps one of each pair; four remain instead of eight.
  const auto sols = solve(free, target);
  ASSERT_TRUE(sols.has_value());
  EXPECT_EQ(sols->size(), 4u);
  for (std::size_t i = 0; i < sols->size(); ++i)
    for (std::size_t k = 0; k < i; ++k) EXPECT_FALSE(same_angles((*sols)[i], (*sols)[k], 1e-6));
}

// Joint values move into their limits by whole turns, the first fit of
// u - 4pi, u - 2pi, u, u + 2pi, u + 4pi; the slack of 1e-9 is clamped away.
TEST_F(Canonical, BranchValuesMapIntoLimitsByWholeTurns) {
  struct Case {
    const char* what;
    std::size_t joint;
    model::JointLimits limits;
    double truth;     // the joint's value in the target configuration
    double reported;  // what the solver must report for it
  };
  // "one turn up": -3.2 is below -pi, so -3.2 + 2pi ≈ 3.083 is the first fit; "two turns up": 0.5
  // + 2pi ≈ 6.78 is still under 3pi ≈ 9.42, so 0.5 + 4pi ≈ 13.07; "within the slack": 0.4
  // overshoots the upper limit by 5e-10, under 1e-9, and is clamped.
  const std::vector<Case> cases = {
      {"in range as is", 1, {-kPi, 3.0 * kPi}, -2.0, -2.0},
      {"one turn up", 1, {-kPi, 3.0 * kPi}, -3.2, -3.2 + 2.0 * kPi},
      {"two turns up", 3, {3.0 * kPi, 5.5 * kPi}, 0.5, 0.5 + 4.0 * kPi},
      {"two turns down", 5, {-5.5 * kPi, -3.0 * kPi}, 0.5, 0.5 - 4.0 * kPi},
      {"within the slack, clamped", 0, {-1.0, 0.4 - 5e-10}, 0.4, 0.4 - 5e-10},
  };
  const std::vector<double> base = {0.4, 0.3, 1.1, 0.9, 0.8, 0.2};
  for (const Case& c : cases) {
    model::Model m = free;
    m.limits[c.joint] = c.limits;
    std::vector<double> q = base;
    q[c.joint] = c.truth;
    // The seed holds the expected value, so that branch has a key of about zero and comes first.
    std::vector<double> seed = q;
    seed[c.joint] = c.reported;
    const auto sols = solve(m, pose_at(m, q), seed);
    ASSERT_TRUE(sols.has_value()) << c.what;
    ASSERT_FALSE(sols->empty()) << c.what;
    EXPECT_NEAR((*sols)[0][c.joint], c.reported, 1e-9) << c.what;
    for (const Config6& s : *sols) {
      EXPECT_GE(s[c.joint], c.limits.first) << c.what;
      EXPECT_LE(s[c.joint], c.limits.second) << c.what;
      // The lowest fitting turn wins: one turn less would not fit.
      EXPECT_LT(s[c.joint] - 2.0 * kPi, c.limits.first - 1e-9) << c.what;
    }
  }
  // Out of reach of every turn: the branch is dropped.
  model::Model m = free;
  // Base joint 1's value 0.3 lies outside [1.0, 1.2] at every whole turn tried, so that branch is
  // dropped; any branch that remains must lie inside.
  m.limits[1] = {1.0, 1.2};
  const auto kept = solve(m, pose_at(m, base));
  ASSERT_TRUE(kept.has_value());
  for (const Config6& s : *kept) EXPECT_GE(s[1], 1.0);
}

TEST_F(Canonical, SeedOrdersBranchesStablyByWrappedDistance) {
  const std::vector<double> truth = {0.4, 0.3, 1.1, 0.9, 0.8, 0.2};
  const Se3 target = pose_at(free, truth);
  const auto plain = solve(free, target);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 8u);
  for (std::size_t pick = 0; pick < plain->size(); ++pick) {
    // A seed one turn away from a branch still selects that branch first.
    const Config6& b = (*plain)[pick];
    // A seed shifted by whole turns on joints 0 and 5 is at wrapped distance about zero from
    // branch b, so b must lead.
    const std::vector<double> seed = {b[0] + 2.0 * kPi, b[1], b[2], b[3], b[4], b[5] - 2.0 * kPi};
    const auto sorted = solve(free, target, seed);
    ASSERT_EQ(sorted->size(), 8u);
    // Exact equality holds because sorting only reorders the same computed values.
    EXPECT_EQ((*sorted)[0], b);
    double last = -1.0;
    for (const Config6& s : *sorted) {
      double key = 0.0;
      for (std::size_t i = 0; i < 6; ++i) key += wrap(s[i] - seed[i]) * wrap(s[i] - seed[i]);
      // Keys recomputed with the same wrap must never decrease along the list.
      EXPECT_GE(key, last);
      last = key;
      EXPECT_NE(std::find(plain->begin(), plain->end(), s), plain->end());
    }
  }
  // A short seed orders by its own joints only; an all-equal key keeps the
  // enumeration order.
  const std::vector<double> empty_seed;
  // An empty seed gives every key 0, so the stable sort returns the enumeration order unchanged.
  EXPECT_EQ(*solve(free, target, empty_seed), *plain);
}

}  // namespace
}  // namespace quorvel::ik::analytic
