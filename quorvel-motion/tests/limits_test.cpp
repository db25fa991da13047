#include "quorvel/motion/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "quorvel/model/model.hpp"

namespace qm = quorvel::motion;
namespace e = quorvel::motion::errors;

namespace {

// Joint 0 has a velocity limit of 2, joint 1 none, joint 2 a limit of 0.5.
quorvel::model::Model three_joints() {
  quorvel::model::Model m;
  m.ndof = 3;
  m.velocity_limits = {2.0, std::nullopt, 0.5};
  m.limits = {std::nullopt, std::nullopt, std::nullopt};
  return m;
}

}  // namespace

TEST(MotionLimits, FromModelDerivesAccelerationAndJerkFromVelocity) {
  struct Case {
    qm::MotionLimitsOpts opts;
    std::vector<double> vel, accel, jerk;
  };
  qm::MotionLimitsOpts scaled;
  scaled.vel_scale = 0.5;
  scaled.default_vel = 3.0;
  scaled.accel_ratio = 2.0;
  scaled.jerk_ratio = 4.0;
  qm::MotionLimitsOpts overridden;
  // Overrides are not rescaled by the ratios, and a later one for the same joint wins.
  overridden.overrides = {{7.0, std::nullopt, std::nullopt, 1},
                          {std::nullopt, 0.25, std::nullopt, 0},
                          {8.0, std::nullopt, 9.0, 1}};
  const Case cases[] = {
      {{}, {2.0, 1.0, 0.5}, {10.0, 5.0, 2.5}, {100.0, 50.0, 25.0}},
      {scaled, {1.0, 1.5, 0.25}, {2.0, 3.0, 0.5}, {8.0, 12.0, 2.0}},
      {overridden, {2.0, 8.0, 0.5}, {0.25, 5.0, 2.5}, {100.0, 9.0, 25.0}},
  };
  for (const auto& c : cases) {
    auto r = qm::MotionLimits::from_model(three_joints(), c.opts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->vel, c.vel);
    EXPECT_EQ(r->accel, c.accel);
    EXPECT_EQ(r->jerk, c.jerk);
  }
}

TEST(MotionLimits, FromModelFailures) {
  struct Case {
    qm::MotionLimitsOpts opts;
    const char* text;
  };
  auto with = [](auto f) {
    qm::MotionLimitsOpts o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {with([](auto& o) { o.accel_ratio = 0.0; }),
       "non-positive motion limit (v/a/jerk must be > 0) at dof 0"},
      {with([](auto& o) { o.vel_scale = std::nan(""); }),
       "non-positive motion limit (v/a/jerk must be > 0) at dof 0"},
      {with([](auto& o) { o.default_vel = -1.0; }),
       "non-positive motion limit (v/a/jerk must be > 0) at dof 1"},
      {with([](auto& o) { o.overrides = {qm::LimitOverride{std::nullopt, std::nullopt, std::nan(""), 2}}; }),
       "non-positive motion limit (v/a/jerk must be > 0) at dof 2"},
      // An override past the last joint fails the whole call, even after a valid one
      // and even when a later joint would also fail the positivity test.
      {with([](auto& o) {
         o.overrides = {{1.0, std::nullopt, std::nullopt, 0}, {1.0, std::nullopt, std::nullopt, 3}};
         o.jerk_ratio = -1.0;
       }),
       "dimension mismatch (q/limits vs ndof)"},
  };
  for (const auto& c : cases) {
    auto r = qm::MotionLimits::from_model(three_joints(), c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(MotionLimits, CloneIsDeep) {
  auto r = qm::MotionLimits::from_model(three_joints(), {});
  ASSERT_TRUE(r.ok());
  qm::MotionLimits copy = r->clone();
  copy.vel[0] = 42.0;
  EXPECT_EQ(r->vel[0], 2.0);
}
