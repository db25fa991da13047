#include "quorvel/motion/movej.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorvel/base/arith.hpp"
#include "quorvel/model/model.hpp"

namespace qm = quorvel::motion;
namespace e = quorvel::motion::errors;
using Vec = std::vector<double>;

namespace {

// Joint 0 limited to [-1, 1], joint 1 continuous, joint 2 limited to [0, 2].
quorvel::model::Model arm() {
  quorvel::model::Model m;
  m.ndof = 3;
  m.limits = {quorvel::model::JointLimits{-1.0, 1.0}, std::nullopt,
              quorvel::model::JointLimits{0.0, 2.0}};
  m.velocity_limits = {1.0, 1.0, 1.0};
  return m;
}

qm::MotionLimits uniform(std::size_t n, double v, double a, double j) {
  return qm::MotionLimits{Vec(n, v), Vec(n, a), Vec(n, j)};
}

std::string error_text(const quorvel::Result<qm::Trajectory, qm::MotionError>& r) {
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace

TEST(MoveJ, CheckOrder) {
  const auto lim = uniform(3, 1, 5, 50);
  const auto short_lim = uniform(2, 1, 5, 50);
  const std::string mismatch = "dimension mismatch (q/limits vs ndof)";
  const std::string outside0 = "configuration outside joint position limits at dof 0";
  const std::string outside2 = "configuration outside joint position limits at dof 2";
  const struct {
    Vec q_start, q_goal;
    qm::MotionLimits limits;
    std::string text;
  } cases[] = {
      {{0, 0}, {0, 0, 0}, lim, mismatch},
      {{0, 0, 0}, {0, 0, 0, 0}, lim, mismatch},
      // Short limits fail before any position-limit test.
      {{5, 0, 0}, {0, 0, 0}, short_lim, mismatch},
      // Only vel's length is compared with q_goal's.
      {{0, 0, 0}, {0, 0, 0}, qm::MotionLimits{Vec(3, 1.0), Vec(4, 5.0), Vec(4, 50.0)}, "ok"},
      // Slack of 1e-9 on each side.
      {{1.0 + 5e-10, 0, 0}, {-1.0 - 5e-10, 0, 2.0 + 5e-10}, lim, "ok"},
      {{1.0 + 2e-9, 0, 0}, {0, 0, 0}, lim, outside0},
      {{0, 0, 0}, {0, 0, -2e-9}, lim, outside2},
      // Joint order first: joint 0's goal before joint 2's start.
      {{0, 0, 3}, {2, 0, 1}, lim, outside0},
      // Continuous joints are never tested.
      {{0, 1e6, 1}, {0, -1e6, 1}, lim, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(qm::movej::move_j(arm(), c.q_start, c.q_goal, c.limits)), c.text);
  }
}

TEST(MoveJ, NothingToMove) {
  for (const Vec& goal : {Vec{0.1, 0.2, 0.3}, Vec{0.1 + 1e-13, 0.2 - 9e-13, 0.3}}) {
    auto r = qm::movej::move_j(arm(), Vec{0.1, 0.2, 0.3}, goal, uniform(3, 1, 5, 50));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->duration, 0.0);
    EXPECT_EQ(r->kind, qm::TrajectoryKind::MoveJ);
    EXPECT_EQ(r->ndof, 3u);
    EXPECT_EQ(r->dt, 0.0);
    EXPECT_TRUE(r->completed);
    EXPECT_EQ(r->reached, 1.0);
    for (double t : {-1.0, 0.0, 3.0}) {
      const auto s = r->sample(t);
      EXPECT_EQ(s.q, (Vec{0.1, 0.2, 0.3}));
      EXPECT_EQ(s.qd, Vec(3, 0.0));
      EXPECT_EQ(s.qdd, Vec(3, 0.0));
    }
  }
}

TEST(MoveJ, TinyMoveIsStillAMove) {
  auto r = qm::movej::move_j(arm(), Vec{0, 0, 0}, Vec{0, 1e-10, 0}, uniform(3, 1, 5, 50));
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r->profiles[1].tj, 1e-4, 1e-16);
  EXPECT_NEAR(r->duration, 4e-4, 1e-16);
  EXPECT_NEAR(r->sample(r->duration).q[1], 1e-10, 1e-22);
}

TEST(MoveJ, JointsStartAndStopTogetherWithinTheirLimits) {
  const qm::MotionLimits lim{{1.0, 2.0, 0.5}, {5.0, 3.0, 4.0}, {50.0, 10.0, 7.0}};
  const Vec q0{-0.5, 3.0, 0.2}, q1{0.5, 2.9, 1.9};
  auto r = qm::movej::move_j(arm(), q0, q1, lim);
  ASSERT_TRUE(r.ok()) << r.error().message();
  double slowest = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    slowest = std::max(slowest, qm::plan_scurve(q1[i] - q0[i], lim.vel[i], lim.accel[i],
                                                lim.jerk[i]).duration());
  }
  EXPECT_EQ(r->duration, slowest);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(r->profiles[i].duration(), r->duration - 1e-9);
    EXPECT_LT(r->profiles[i].duration(), r->duration + 1e-9);
  }
  const auto end = r->sample(r->duration + 10.0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(end.q[i], q1[i], 1e-12);
    EXPECT_NEAR(end.qd[i], 0.0, 1e-12);
  }
  EXPECT_EQ(r->sample(-1.0).q, q0);
  for (int k = 0; k <= 1000; ++k) {
    const auto s = r->sample(r->duration * k / 1000.0);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_LE(std::fabs(s.qd[i]), lim.vel[i] * (1 + 1e-12));
      EXPECT_LE(std::fabs(s.qdd[i]), lim.accel[i] * (1 + 1e-12));
    }
  }
  EXPECT_EQ(r->limits.jerk, lim.jerk);
  EXPECT_EQ(r->q_start, q0);
}

TEST(MoveJ, JointsWithinANanosecondOfTheSlowestKeepTheirProfile) {
  const auto lim = uniform(3, 1, 5, 50);
  // Joint 0's move is about 2e-10 s shorter than joint 2's; joint 1 much shorter.
  const Vec q0{0, 0, 0}, q1{0.5 - 2e-10, 0.1, 1.5};
  const Vec q1b{0.5 - 2e-10, 0.1, 0.5};
  auto r = qm::movej::move_j(arm(), q0, q1b, lim);
  ASSERT_TRUE(r.ok());
  const auto p0 = qm::plan_scurve(q1b[0], 1, 5, 50);
  const auto p2 = qm::plan_scurve(q1b[2], 1, 5, 50);
  ASSERT_LT(p0.duration(), p2.duration());
  ASSERT_GT(p0.duration(), p2.duration() - 1e-9);
  EXPECT_EQ(r->profiles[0].bounds, p0.bounds);
  EXPECT_EQ(r->profiles[2].bounds, p2.bounds);
  EXPECT_NE(r->profiles[1].bounds, qm::plan_scurve(0.1, 1, 5, 50).bounds);
  EXPECT_EQ(r->duration, p2.duration());
}

TEST(MoveJ, HugeMoveOnAContinuousJointPlans) {
  auto r = qm::movej::move_j(arm(), Vec{0, 0, 0}, Vec{0, 1e12, 0}, uniform(3, 1, 5, 50));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NEAR(r->duration, 1e12, 1.0);
  EXPECT_NEAR(r->sample(r->duration).q[1], 1e12, 1e-3);
}

TEST(MoveJ, OverflowingLimitsAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string dof1 =
      "motion profile out of numeric range for dof 1 (limits too large or too small for the "
      "distance)";
  const struct {
    qm::MotionLimits limits;
    Vec goal;
  } cases[] = {
      {uniform(3, inf, inf, inf), {0, 1, 0}},
      {uniform(3, 1e308, 1e308, 1e308), {0, 1, 0}},
      {qm::MotionLimits{Vec(3, 3e306), Vec(3, 1.5e307), Vec(3, 1.5e308)}, {0, 1, 0}},
      // Finite but so large that the move would take under a nanosecond: the
      // trajectory would last 0 s and never leave the start.
      {uniform(3, 1e20, 1e20, 1e20), {0, 1e-9, 0}},
      // Far too slow: the duration overflows.
      {uniform(3, 1e-300, 1e-300, 1e-300), {0, 1e12, 0}},
      // So slow that the jerk phases vanish next to the duration: sampled at its
      // end the move would still be at half its peak speed.
      {uniform(3, 1e-300, 5e-300, 5e-299), {0, 1, 0}},
      {uniform(3, 1e-300, 1e-300, 1e-300), {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.vel[0]);
    auto r = qm::movej::move_j(arm(), Vec{0, 0, 0}, c.goal, c.limits);
    EXPECT_EQ(error_text(r), dof1);
  }
  // Tiny limits whose phases the duration still resolves plan a long, finite
  // move that ends at rest.
  auto slow = qm::movej::move_j(arm(), Vec{0, 0, 0}, Vec{0, 1, 0}, uniform(3, 1e-10, 5e-10, 5e-9));
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_GT(slow->duration, 1e9);
  const auto end = slow->sample(slow->duration);
  EXPECT_NEAR(end.q[1], 1.0, 1e-12);
  EXPECT_NEAR(end.qd[1], 0.0, 1e-3 * 1e-10);
}

TEST(MoveJ, EveryPlannedMoveEndsOnItsGoalOrIsRefused) {
  // Limits drawn log-uniformly, per joint, up to the whole double range: each move
  // either plans a finite trajectory on which every joint ends at rest on its
  // goal, or is refused as out of range; it never reports success while
  // standing still, while still moving, or with NaN samples.
  quorvel::SplitMix64 rng(11);
  const auto log_uniform = [&](double lo, double hi) {
    return std::pow(10.0, rng.uniform(lo, hi));
  };
  const auto model = arm();
  int planned = 0, refused = 0;
  for (int k = 0; k < 20000; ++k) {
    // Joint 1 is continuous: any distance; joints 0 and 2 stay within their limits.
    const Vec goal{rng.uniform(-1, 1),
                   log_uniform(-12, 15) * (rng.uniform(0, 1) < 0.5 ? -1.0 : 1.0),
                   rng.uniform(0, 2)};
    // Every other case keeps to limits within thirty orders of magnitude of 1.
    const double lo = k % 2 == 0 ? -10.0 : -310.0, hi = k % 2 == 0 ? 20.0 : 308.5;
    qm::MotionLimits lim;
    for (int i = 0; i < 3; ++i) {
      lim.vel.push_back(log_uniform(lo, hi));
      lim.accel.push_back(log_uniform(lo, hi));
      lim.jerk.push_back(log_uniform(lo, hi));
    }
    auto r = qm::movej::move_j(model, Vec{0, 0, 1.0}, goal, lim);
    if (!r.ok()) {
      ASSERT_TRUE(r.error().is<qm::errors::ProfileOutOfRange>()) << r.error().message();
      ++refused;
      continue;
    }
    ++planned;
    ASSERT_TRUE(std::isfinite(r->duration) && r->duration > 0.0) << k;
    const auto end = r->sample(r->duration);
    for (std::size_t i = 0; i < 3; ++i) {
      const double start = i == 2 ? 1.0 : 0.0;
      const double d = goal[i] - start;
      ASSERT_NEAR(end.q[i] - start, d, 1e-9 * std::fabs(d) + 1e-15) << k << " joint " << i;
      ASSERT_LE(std::fabs(end.qd[i]), 1e-3 * lim.vel[i]) << k << " joint " << i;
      ASSERT_LE(std::fabs(end.qdd[i]), 1e-2 * lim.accel[i]) << k << " joint " << i;
    }
    for (double t : {0.0, 0.25 * r->duration, 0.5 * r->duration}) {
      const auto s = r->sample(t);
      for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(std::isfinite(s.q[i]) && std::isfinite(s.qd[i]) && std::isfinite(s.qdd[i]));
      }
    }
  }
  EXPECT_GT(planned, 2000);
  EXPECT_GT(refused, 2000);
}
