#include "quorvel/motion/scurve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm = quorvel::motion;

namespace {

void expect_same_profile(const qm::ScurveProfile& a, const qm::ScurveProfile& b) {
  EXPECT_EQ(a.bounds, b.bounds);
  EXPECT_EQ(a.dist, b.dist);
  EXPECT_EQ(a.sign, b.sign);
  EXPECT_EQ(a.tj, b.tj);
  EXPECT_EQ(a.ta, b.ta);
  EXPECT_EQ(a.tv, b.tv);
  EXPECT_EQ(a.v_peak, b.v_peak);
  EXPECT_EQ(a.a_peak, b.a_peak);
  EXPECT_EQ(a.jerk, b.jerk);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(a.phases[k].t_start, b.phases[k].t_start);
    EXPECT_EQ(a.phases[k].p_start, b.phases[k].p_start);
    EXPECT_EQ(a.phases[k].v_start, b.phases[k].v_start);
    EXPECT_EQ(a.phases[k].a_start, b.phases[k].a_start);
    EXPECT_EQ(a.phases[k].jerk, b.phases[k].jerk);
  }
}

}  // namespace

TEST(Scurve, TinyDistancesGiveTheZeroProfile) {
  for (double d : {0.0, -0.0, 1e-13, -1e-13, 9.99e-13}) {
    SCOPED_TRACE(d);
    const qm::ScurveProfile p = qm::plan_scurve(d, 1.0, 2.0, 10.0);
    EXPECT_EQ(p.sign, 1.0);
    EXPECT_EQ(p.jerk, 1.0);
    EXPECT_EQ(p.dist, 0.0);
    EXPECT_EQ(p.duration(), 0.0);
    EXPECT_EQ(p.bounds[7], 0.0);
    for (const auto& ph : p.phases) EXPECT_EQ(ph.jerk, 0.0);
    for (double t : {-1.0, 0.0, 0.5, 100.0}) {
      const qm::ScurveState s = p.sample(t);
      EXPECT_EQ(s.pos, 0.0);
      EXPECT_EQ(s.vel, 0.0);
      EXPECT_EQ(s.acc, 0.0);
    }
  }
  // 1e-12 itself is a move.
  EXPECT_GT(qm::plan_scurve(1e-12, 1.0, 2.0, 10.0).duration(), 0.0);
}

struct ShapeCase {
  double d, v, a, j;
  double tj, ta, tv;
};

TEST(Scurve, PhaseDurationsOfEachShape) {
  const ShapeCase cases[] = {
      // velocity and acceleration limits both reached
      {-2.0, 1.0, 2.0, 10.0, 0.2, 0.3, 1.3},
      // v < a^2/j: the velocity limit is reached first, no constant acceleration
      {1.0, 0.1, 2.0, 10.0, 0.1, 0.0, 9.8},
      // acceleration reached, velocity not: ta solves the quadratic
      // a ta^2 + 3 a tj ta + 2 a tj^2 - D = 0 with tj = 0.2: D = 0.16 + 1.2 ta + 2 ta^2, ta = 0.1
      {0.3, 1.0, 2.0, 10.0, 0.2, 0.1, 0.0},
      // neither limit reached
      {1e-6, 1.0, 2.0, 10.0, std::cbrt(1e-6 / 20.0), 0.0, 0.0},
      // v < a^2/j and too short to reach v
      {0.001, 0.1, 2.0, 10.0, std::cbrt(0.001 / 20.0), 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    const qm::ScurveProfile p = qm::plan_scurve(c.d, c.v, c.a, c.j);
    EXPECT_NEAR(p.tj, c.tj, 1e-12);
    EXPECT_NEAR(p.ta, c.ta, 1e-12);
    EXPECT_NEAR(p.tv, c.tv, 1e-12);
    EXPECT_EQ(p.sign, c.d < 0 ? -1.0 : 1.0);
    EXPECT_EQ(p.dist, std::fabs(c.d));
    EXPECT_EQ(p.jerk, c.j);
    EXPECT_EQ(p.a_peak, p.tj * c.j);
    EXPECT_LE(p.v_peak, c.v * (1 + 1e-12));
    const double phase_jerks[7] = {c.j, 0, -c.j, 0, -c.j, 0, c.j};
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(p.phases[k].jerk, phase_jerks[k]);
    // The end of the last phase is the goal, at rest.
    const qm::ScurveState end = p.sample(p.duration());
    EXPECT_NEAR(end.pos, c.d, 1e-12 * std::max(1.0, std::fabs(c.d)));
    EXPECT_NEAR(end.vel, 0.0, 1e-12);
    EXPECT_NEAR(end.acc, 0.0, 1e-9);
  }
}

TEST(Scurve, NegativeMoveSamplesSignedAndClamps) {
  const qm::ScurveProfile p = qm::plan_scurve(-2.0, 1.0, 2.0, 10.0);
  EXPECT_NEAR(p.duration(), 2.7, 1e-12);
  EXPECT_NEAR(p.v_peak, 1.0, 1e-12);
  for (double t : {2.7, p.duration(), 99.0}) {
    const qm::ScurveState s = p.sample(t);
    EXPECT_NEAR(s.pos, -2.0, 1e-12);
    EXPECT_NEAR(s.vel, 0.0, 1e-12);
    EXPECT_NEAR(s.acc, 0.0, 1e-12);
  }
  // Mid cruise: constant negative velocity.
  const qm::ScurveState mid = p.sample(1.35);
  EXPECT_NEAR(mid.vel, -1.0, 1e-12);
  EXPECT_EQ(mid.acc, -0.0);
  const qm::ScurveState before = p.sample(-5.0);
  EXPECT_EQ(before.pos, 0.0);
  EXPECT_EQ(before.vel, 0.0);
  EXPECT_EQ(before.acc, 0.0);
}

TEST(Scurve, BoundaryTimeBelongsToThePhaseStartingThere) {
  for (const auto& [d, v, a, j] : {std::tuple{-2.0, 1.0, 2.0, 10.0}, std::tuple{0.7, 0.3, 1.7, 13.0},
                                   std::tuple{3.3, 1.1, 0.9, 2.9}}) {
    const qm::ScurveProfile p = qm::plan_scurve(d, v, a, j);
    for (std::size_t k = 0; k < 7; ++k) {
      SCOPED_TRACE(k);
      const qm::ScurveState s = p.sample(p.bounds[k]);
      if (k > 0 && p.bounds[k] == p.bounds[k + 1]) continue;  // empty phase
      EXPECT_EQ(s.pos, p.phases[k].p_start * p.sign);
      EXPECT_EQ(s.vel, p.phases[k].v_start * p.sign);
      EXPECT_EQ(s.acc, p.phases[k].a_start * p.sign);
    }
    // Just before a jerk phase ends the acceleration is still ramping.
    const double t1 = p.bounds[1];
    EXPECT_LT(std::fabs(p.sample(std::nextafter(t1, 0.0)).acc), p.a_peak);
  }
}

TEST(Scurve, BoundariesAreSummedFromThePreviousBoundary) {
  // tj = 0.3, ta = 0.7: 2 tj + ta rounds to 1.2999999999999998 while
  // (tj + ta) + tj gives 1.3, so the third boundary shows which sum was formed.
  const double tj = 0.3, ta = 0.7, tv = 0.1;
  ASSERT_NE(2.0 * tj + ta, (tj + ta) + tj);
  const qm::ScurveProfile p = qm::ScurveProfile::build(1.0, 1.0, tj, ta, tv, 3.0);
  double expected[8];
  expected[0] = 0.0;
  expected[1] = tj;
  expected[2] = tj + ta;
  expected[3] = 2.0 * tj + ta;
  expected[4] = expected[3] + tv;
  expected[5] = expected[4] + tj;
  expected[6] = expected[5] + ta;
  expected[7] = expected[6] + tj;
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(p.bounds[k], expected[k]) << k;
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(p.phases[k].t_start, p.bounds[k]);
  // The duration comes from the three phase durations, not from t7.
  EXPECT_EQ(p.duration(), tv + (4.0 * tj + 2.0 * ta));
}

TEST(Scurve, NanTimeSamplesNan) {
  const qm::ScurveProfile p = qm::plan_scurve(1.0, 1.0, 2.0, 10.0);
  EXPECT_TRUE(std::isnan(p.sample(std::nan("")).pos));
}

TEST(ScurveToDuration, NeverSpeedsUp) {
  const qm::ScurveProfile opt = qm::plan_scurve(1.5, 1.0, 2.0, 10.0);
  for (double target : {0.0, 1.0, opt.duration()}) {
    expect_same_profile(qm::plan_scurve_to_duration(1.5, target, 1.0, 2.0, 10.0), opt);
  }
  expect_same_profile(qm::plan_scurve_to_duration(1e-13, 5.0, 1.0, 2.0, 10.0),
                      qm::ScurveProfile::zero());
}

TEST(ScurveToDuration, StretchesJustPastTheTarget) {
  for (const auto& [d, v, a, j] : {std::tuple{1.0, 1.0, 2.0, 10.0}, std::tuple{-0.1, 2.0, 5.0, 50.0},
                                   std::tuple{1e-4, 1.0, 1.0, 1.0}}) {
    const double target = 2.0 * qm::plan_scurve(d, v, a, j).duration();
    const qm::ScurveProfile p = qm::plan_scurve_to_duration(d, target, v, a, j);
    EXPECT_GE(p.duration(), target);
    EXPECT_LT(p.duration() - target, 1e-9);
    EXPECT_LE(p.v_peak, v);
    EXPECT_LE(p.a_peak, a);
    EXPECT_LT(p.jerk, j);
    EXPECT_NEAR(p.sample(p.duration()).pos, d, 1e-12);
  }
  // An absurd target ends at the smallest scale.
  expect_same_profile(qm::plan_scurve_to_duration(1.0, 1e12, 1.0, 1.0, 1.0),
                      qm::plan_scurve(1.0, 1e-9, 1e-9, 1e-9));
}

TEST(ScurveReaches, RefusesOverflowedProfiles) {
  const double inf = std::numeric_limits<double>::infinity();
  const qm::ScurveProfile good = qm::plan_scurve(1.0, 1.0, 2.0, 10.0);
  EXPECT_TRUE(qm::profile_reaches(good, good.duration()));
  EXPECT_TRUE(qm::profile_reaches(qm::ScurveProfile::zero(), 0.0));
  // Sampled before its end the profile has not reached its distance.
  EXPECT_FALSE(qm::profile_reaches(good, 0.5 * good.duration()));
  const qm::ScurveProfile infinite = qm::plan_scurve(1.0, inf, inf, inf);
  EXPECT_FALSE(qm::profile_reaches(infinite, infinite.duration()));
  const qm::ScurveProfile slow = qm::plan_scurve(1e12, 1e-300, 1e-300, 1e-300);
  EXPECT_FALSE(qm::profile_reaches(slow, slow.duration()));
  // On its distance but not at rest: the jerk phases (0.1 s) are lost in a
  // duration of 1e300 s, so the end is sampled at the start of the last phase.
  const qm::ScurveProfile lost = qm::plan_scurve(1.0, 1e-300, 5e-300, 5e-299);
  ASSERT_NEAR(lost.sample(lost.duration()).pos, 1.0, 1e-12);
  EXPECT_GT(lost.sample(lost.duration()).vel, 0.1 * lost.v_peak);
  EXPECT_FALSE(qm::profile_reaches(lost, lost.duration()));
  // A long move whose phases the duration still resolves ends at rest.
  const qm::ScurveProfile long_move = qm::plan_scurve(1e12, 1.0, 5.0, 50.0);
  EXPECT_TRUE(qm::profile_reaches(long_move, long_move.duration()));
}
