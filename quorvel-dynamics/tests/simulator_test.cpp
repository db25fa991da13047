#include "quorvel/dynamics/simulator.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "arm_models.hpp"
#include "quorvel/dynamics/dynamics.hpp"

namespace quorvel::dynamics {
namespace {

using Eigen::VectorXd;
using fixtures::Body;
using model::JointKind;
using spatial::Matrix3d;
using spatial::Vector3d;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kDiverged = "simulation diverged: non-finite state";

std::shared_ptr<const model::Model> shared(model::Model m) {
  return std::make_shared<const model::Model>(std::move(m));
}

Simulator make_sim(model::Model m) { return *Simulator::create(shared(std::move(m))); }

VectorXd vec2(double a, double b) { return (VectorXd(2) << a, b).finished(); }

// Everything a step may change.
struct Snapshot {
  VectorXd q, qd, q0, tau;
  double time;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snap(const Simulator& s) { return {s.q, s.qd, s.q0, s.tau, s.time}; }

TEST(Simulator, StartsAtRestWithDefaults) {
  const model::Model arm = fixtures::TwoLink{}.model();
  const Simulator sim = make_sim(arm);
  EXPECT_EQ(sim.q, VectorXd::Zero(2));
  EXPECT_EQ(sim.qd, VectorXd::Zero(2));
  EXPECT_EQ(sim.tau, VectorXd::Zero(2));
  EXPECT_EQ(sim.damping, VectorXd::Constant(2, 0.1));
  EXPECT_EQ(sim.time, 0.0);
  EXPECT_EQ(sim.gravity, Vector3d(0, 0, -9.81));
  EXPECT_EQ(sim.dt, 0.001);
  EXPECT_EQ(sim.max_substeps, 64u);
  EXPECT_EQ(sim.qd_limit, 1000.0);
  // The arm lies in the z = 0 plane: no potential energy, no motion.
  EXPECT_EQ(sim.total_energy(), 0.0);

  model::Model no_inertia = arm;
  no_inertia.has_inertia = false;
  EXPECT_EQ(Simulator::create(shared(no_inertia)).error(), DynError::no_inertia());
}

// A step of h equals `count` separate steps of h / count when dt admits them
// one by one, so the number of substeps shows in the state bit for bit.
TEST(Simulator, StepSplitsIntoSubsteps) {
  struct Case {
    double h;
    int count;
  };
  for (const Case c : {Case{0.064, 64}, Case{0.0025, 3}, Case{0.001, 1}, Case{0.0005, 1}}) {
    SCOPED_TRACE(c.h);
    Simulator whole = make_sim(fixtures::TwoLink{}.model());
    ASSERT_TRUE(whole.set_state(vec2(0.3, -0.5), vec2(1.0, -2.0)).ok());
    ASSERT_TRUE(whole.set_torque(vec2(2.0, -1.0)).ok());
    Simulator parts = whole;
    parts.dt = 1.0;
    ASSERT_TRUE(whole.step(c.h).ok());
    for (int k = 0; k < c.count; ++k) ASSERT_TRUE(parts.step(c.h / c.count).ok());
    EXPECT_EQ(whole.q, parts.q);
    EXPECT_EQ(whole.qd, parts.qd);
    EXPECT_EQ(whole.time, parts.time);
  }
  Simulator sim = make_sim(fixtures::TwoLink{}.model());
  ASSERT_TRUE(sim.step(0.0025).ok());
  EXPECT_EQ(sim.time, 0.0025);
}

TEST(Simulator, UnusableStepsChangeNothing) {
  Simulator base = make_sim(fixtures::TwoLink{}.model());
  ASSERT_TRUE(base.set_state(vec2(0.3, -0.5), vec2(1.0, -2.0)).ok());
  ASSERT_TRUE(base.step(0.01).ok());
  struct Case {
    const char* name;
    double h;
    double dt;
    std::size_t max_substeps;
  };
  const Case cases[] = {
      {"65 substeps", 0.0641, 0.001, 64}, {"zero", 0.0, 0.001, 64},     {"negative", -0.001, 0.001, 64},
      {"NaN", kNaN, 0.001, 64},           {"infinite", kInf, 0.001, 64}, {"dt zero", 0.001, 0.0, 64},
      {"dt NaN", 0.001, kNaN, 64},        {"dt negative", 0.001, -1e-3, 64}, {"no substeps", 0.001, 0.001, 0},
      // h / dt overflows: refused before any integer conversion.
      {"h / dt infinite", 1e300, 1e-300, 64},
      {"count beyond 2^64", 1e30, 1e-3, std::numeric_limits<std::size_t>::max()},
      {"count of exactly 2^64", 0x1p64, 1.0, std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim = base;
    sim.dt = c.dt;
    sim.max_substeps = c.max_substeps;
    const auto r = sim.step(c.h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kDiverged);
    EXPECT_EQ(snap(sim), snap(base));
  }
}

TEST(Simulator, UndampedPendulumConservesEnergy) {
  const double m = 1.2, l = 0.8;
  Simulator sim = make_sim(fixtures::pendulum(m, l));
  ASSERT_TRUE(sim.set_damping(VectorXd::Zero(1)).ok());
  sim.dt = 2.5e-4;
  ASSERT_TRUE(sim.reset_to(VectorXd::Constant(1, 1.0), VectorXd::Zero(1)).ok());
  const double e0 = sim.total_energy();
  const double lowest = -9.81 * m * l;  // at rest hanging straight down
  const double swing = e0 - lowest;
  EXPECT_NEAR(swing, 9.81 * m * l * (1 - std::cos(1.0)), 1e-12);
  double worst = 0.0;
  double lowest_q = 1.0;
  for (int k = 0; k < 5000; ++k) {
    ASSERT_TRUE(sim.step(0.001).ok());
    worst = std::max(worst, std::abs(sim.total_energy() - e0));
    lowest_q = std::min(lowest_q, sim.q[0]);
  }
  EXPECT_NEAR(sim.time, 5.0, 1e-9);
  EXPECT_LT(worst / swing, 1e-3);
  EXPECT_LT(lowest_q, -0.99);  // it did swing through to the other side
}

TEST(Simulator, DampingDrainsEnergy) {
  Simulator sim = make_sim(fixtures::pendulum(1.0, 0.5));
  ASSERT_TRUE(sim.reset_to(VectorXd::Constant(1, 1.0), VectorXd::Zero(1)).ok());
  const double e0 = sim.total_energy();
  for (int k = 0; k < 2000; ++k) ASSERT_TRUE(sim.step(0.001).ok());
  EXPECT_LT(sim.total_energy(), e0 - 1e-3);
}

TEST(Simulator, VelocityClampHoldsAtLimit) {
  // A light joint in zero gravity under a huge torque.
  Simulator sim = make_sim(fixtures::make_model({Body{}, fixtures::body(JointKind::Revolute, 0, 1.0, Matrix3d::Identity() * 0.01)}));
  sim.gravity.setZero();
  ASSERT_TRUE(sim.set_torque(vec2(1e6, -1e6)).ok());
  Simulator unclamped = sim;
  unclamped.qd_limit.reset();
  Simulator negative_limit = sim;
  negative_limit.qd_limit = -1.0;  // an unusable limit clamps nothing
  ASSERT_TRUE(sim.step(0.01).ok());
  EXPECT_EQ(sim.qd.cwiseAbs().maxCoeff(), 1000.0);
  EXPECT_TRUE(sim.qd[0] == 1000.0 || sim.qd[1] == -1000.0);
  ASSERT_TRUE(unclamped.step(0.01).ok());
  EXPECT_GT(unclamped.qd.cwiseAbs().maxCoeff(), 1000.0);
  ASSERT_TRUE(negative_limit.step(0.01).ok());
  EXPECT_EQ(negative_limit.qd, unclamped.qd);
}

TEST(Simulator, FailedStepKeepsEarlierSubsteps) {
  // A prismatic slider in zero gravity keeps its velocity; started near the
  // largest double it overflows in the second substep.
  Simulator sim = make_sim(fixtures::make_model({fixtures::body(JointKind::Prismatic, std::nullopt, 1.0, Matrix3d::Identity())}));
  sim.gravity.setZero();
  sim.qd_limit.reset();
  ASSERT_TRUE(sim.set_damping(VectorXd::Zero(1)).ok());
  ASSERT_TRUE(sim.set_state(VectorXd::Constant(1, 1.7966e308), VectorXd::Constant(1, 1e308)).ok());
  const auto r = sim.step(0.002);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kDiverged);
  EXPECT_EQ(sim.time, 0.001);             // the first substep stays applied
  EXPECT_EQ(sim.q[0], kInf);              // the failing one's state is kept
  EXPECT_EQ(sim.qd[0], 1e308);
  // Every later step fails in its first substep until the state is replaced.
  EXPECT_FALSE(sim.step(0.001).ok());
  EXPECT_EQ(sim.time, 0.001);
  sim.reset();
  EXPECT_EQ(sim.q[0], 0.0);
  EXPECT_TRUE(sim.step(0.001).ok());
}

TEST(Simulator, ForwardDynamicsErrorsPassThrough) {
  // A point mass on the joint axis: the mass matrix is singular.
  Simulator sim = make_sim(fixtures::make_model({fixtures::body(JointKind::Revolute, std::nullopt, 1.0, Matrix3d::Zero())}));
  const Snapshot before = snap(sim);
  const auto r = sim.step(0.001);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DynError::not_positive_definite());
  EXPECT_EQ(snap(sim), before);
}

// The fields are public: a vector of the wrong length written directly is
// refused by the next step, not read past its end.
TEST(Simulator, DirectlyWrittenVectorsOfTheWrongLengthAreRefused) {
  Simulator base = make_sim(fixtures::TwoLink{}.model());
  ASSERT_TRUE(base.set_state(vec2(0.3, -0.5), vec2(1.0, -2.0)).ok());
  struct Case {
    const char* name;
    VectorXd Simulator::*field;
    Eigen::Index len;
  };
  for (const Case& c : {Case{"q", &Simulator::q, 1}, Case{"qd", &Simulator::qd, 3}, Case{"tau", &Simulator::tau, 0},
                        Case{"damping", &Simulator::damping, 1}, Case{"damping", &Simulator::damping, 3}}) {
    SCOPED_TRACE(c.name);
    Simulator sim = base;
    sim.*c.field = VectorXd::Zero(c.len);
    const Snapshot before = snap(sim);
    const auto r = sim.step(0.001);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DynError::dof_mismatch(2, std::size_t(c.len)));
    EXPECT_EQ(snap(sim), before);
  }
  Simulator short_qd = base;
  short_qd.qd = VectorXd::Zero(1);
  EXPECT_TRUE(std::isnan(short_qd.total_energy()));
}

TEST(Simulator, StateSettersCheckLengthsThenValues) {
  Simulator sim = make_sim(fixtures::TwoLink{}.model());
  ASSERT_TRUE(sim.set_torque(vec2(1, 2)).ok());
  ASSERT_TRUE(sim.step(0.005).ok());
  const Snapshot before = snap(sim);
  const VectorXd one = VectorXd::Zero(1), three = VectorXd::Zero(3);

  EXPECT_EQ(sim.set_torque(vec2(kNaN, 0)).error().message(), kDiverged);
  EXPECT_EQ(sim.set_torque(three).error().message(), "expected 2 dofs, got 3");
  EXPECT_EQ(sim.set_damping(one).error(), DynError::dof_mismatch(2, 1));
  EXPECT_EQ(sim.reset_to(vec2(0, 0), one).error(), DynError::dof_mismatch(2, 1));
  EXPECT_EQ(sim.reset_to(three, one).error(), DynError::dof_mismatch(2, 3));
  EXPECT_EQ(sim.set_state(one, three).error(), DynError::dof_mismatch(2, 1));
  EXPECT_EQ(sim.set_state(vec2(0, kInf), vec2(0, 0)).error(), DynError::diverged());
  EXPECT_EQ(sim.set_state(vec2(0, 0), vec2(kNaN, 0)).error(), DynError::diverged());
  EXPECT_EQ(snap(sim), before);
  EXPECT_EQ(sim.damping, VectorXd::Constant(2, 0.1));

  // set_state keeps time, reset position and torque.
  ASSERT_TRUE(sim.set_state(vec2(0.5, 0.6), vec2(0.1, 0.2)).ok());
  EXPECT_EQ(sim.time, before.time);
  EXPECT_EQ(sim.q0, before.q0);
  EXPECT_EQ(sim.tau, before.tau);

  // reset_to sets a new reset position and keeps the torque; reset returns
  // there at rest with no torque.
  ASSERT_TRUE(sim.reset_to(vec2(0.7, -0.2), vec2(3, 4)).ok());
  EXPECT_EQ(sim.time, 0.0);
  EXPECT_EQ(sim.qd, vec2(3, 4));
  EXPECT_EQ(sim.tau, vec2(1, 2));
  ASSERT_TRUE(sim.step(0.01).ok());
  sim.reset();
  EXPECT_EQ(sim.q, vec2(0.7, -0.2));
  EXPECT_EQ(sim.qd, VectorXd::Zero(2));
  EXPECT_EQ(sim.tau, VectorXd::Zero(2));
  EXPECT_EQ(sim.time, 0.0);
}

}  // namespace
}  // namespace quorvel::dynamics
