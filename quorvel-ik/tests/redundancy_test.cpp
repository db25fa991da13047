/*
 * Tests the helpers the IK solver uses for damping and redundancy. These are the damping law that
 * turns manipulability into a squared damping factor, manipulability as the product of the
 * Jacobian's singular values, the Moore–Penrose and damped pseudo-inverses, and the joint-velocity
 * routines resolved_rate and nullspace_step built on them. The matrix-only tests come first. The
 * fixture tests then load the 6R and the redundant 7R arm, take J from kinematics::jacobian at the
 * same configuration and frame, and check the returned velocities against J. Input that cannot be
 * used must give a zero vector with one entry per joint.
 */
#include "quorvel/ik/redundancy.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "arm_fixtures.hpp"
#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::ik::redundancy {
namespace {

using testing::load_arm;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps a std::vector for Eigen arithmetic; the Map is converted to a VectorXd on return, so the
// result owns its own copy.
Eigen::VectorXd vec(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

TEST(Damping, LawOverManipulability) {
  // Fields in order: squared damping maximum 1e-3, floor 1e-10, manipulability threshold 1e-3.
  const DampingParams p{1e-3, 1e-10, 1e-3};
  struct Case {
    double m;
    DampingParams params;
    double expected;
  };
  // Below the threshold the law is the maximum times (1 - m/threshold)^2, never below the floor.
  // For example, m = 0 gives the ratio 0 and the full 1e-3, while m at or above the threshold
  // leaves only the floor.
  const std::vector<Case> cases = {
      {2e-3, p, 1e-10},                         // above the threshold: the floor
      {1e-3, p, 1e-10},                         // at the threshold: still the floor
      {0.0, p, 1e-3},                           // singular: the maximum
      {kNaN, p, 1e-10},                         // the law gives NaN, which the max ignores
      {5e-4, p, 1e-3 * 0.25},                   // halfway: (1 - 1/2)^2 of the maximum
      {5e-4, {1e-3, 1e-2, 1e-3}, 1e-2},         // the floor wins over a smaller law value
      {5e-4, {1e-3, kNaN, 1e-3}, 1e-3 * 0.25},  // a NaN floor is ignored, not propagated
      {2e-3, {kNaN, 1e-10, 1e-3}, 1e-10},
      {0.0, {kNaN, 1e-10, 1e-3}, 1e-10},        // a NaN law value is ignored too
  };
  // Exact equality: the expected values must come out bit for bit, including the cases where a NaN
  // must be ignored.
  for (const Case& c : cases) {
    EXPECT_EQ(damping_sq_of(c.m, c.params), c.expected) << "m=" << c.m;
  }
}

TEST(Damping, ManipulabilityIsTheProductOfSingularValues) {
  Eigen::MatrixXd j = Eigen::MatrixXd::Zero(6, 7);
  for (int i = 0; i < 6; ++i) j(i, i) = 0.5 + i;  // singular values 0.5 .. 5.5
  EXPECT_NEAR(manipulability(j), 0.5 * 1.5 * 2.5 * 3.5 * 4.5 * 5.5, 1e-12);
  Eigen::MatrixXd thin = Eigen::MatrixXd::Zero(6, 2);
  thin(0, 0) = 2.0;
  thin(4, 1) = 3.0;
  EXPECT_NEAR(manipulability(thin), 6.0, 1e-12);  // min(6, 2) values
  // One infinite entry makes manipulability NaN, and damping_sq then settles on the floor, as the
  // NaN row of the law test does.
  j(2, 3) = kInf;
  EXPECT_TRUE(std::isnan(manipulability(j)));
  EXPECT_EQ(damping_sq(j, {1e-3, 1e-10, 1e-3}), 1e-10);
}

// A robot without joints has a 6 x 0 Jacobian: the empty product, empty
// pseudo-inverses and empty joint velocities, never a crash in the SVD.
TEST(Pinv, EmptyJacobian) {
  // A 6 x 0 matrix, the Jacobian of a model with no joints.
  const Eigen::MatrixXd j(6, 0);
  EXPECT_EQ(manipulability(j), 1.0);
  EXPECT_EQ(damping_sq(j, {1e-3, 1e-10, 1e-3}), 1e-10);
  EXPECT_EQ(mp_pinv(j).rows(), 0);
  EXPECT_EQ(mp_pinv(j).cols(), 6);
  EXPECT_EQ(damped_pinv(j, 0.0).rows(), 0);  // J J^T = 0: the fallback
  EXPECT_EQ(damped_pinv(j, 1e-3).cols(), 6);

  model::Model m;
  register_frame(m, "base", std::nullopt, spatial::Se3::identity());
  register_frame(m, "tip", std::nullopt, spatial::Se3::identity());
  const std::vector<double> none, v = {0.1, -0.2, 0.05, 0.3, -0.1, 0.2};
  // With no joints, a six-entry velocity still maps to an empty joint velocity.
  EXPECT_TRUE(resolved_rate(m, 1, none, v, {}).empty());
  EXPECT_TRUE(nullspace_step(m, 1, none, v, none, {}).empty());
}

TEST(Pinv, MoorePenroseConditionsAndCutoff) {
  Eigen::MatrixXd j(6, 7);
  j.setRandom();
  // Forcing a dependent row leaves a zero singular value, so the four checks below are the Penrose
  // conditions on a rank-deficient J.
  j.row(5) = j.row(0) + j.row(1);  // rank 5
  const Eigen::MatrixXd p = mp_pinv(j);
  ASSERT_EQ(p.rows(), 7);
  ASSERT_EQ(p.cols(), 6);
  EXPECT_LT((j * p * j - j).norm(), 1e-10);
  EXPECT_LT((p * j * p - p).norm(), 1e-10);
  EXPECT_LT((j * p - (j * p).transpose()).norm(), 1e-10);
  EXPECT_LT((p * j - (p * j).transpose()).norm(), 1e-10);

  EXPECT_EQ(mp_pinv(Eigen::MatrixXd::Zero(6, 4)), Eigen::MatrixXd::Zero(4, 6));
  Eigen::MatrixXd tiny = Eigen::MatrixXd::Zero(6, 3);
  tiny(0, 0) = 1e-12;  // at the cutoff: dropped
  tiny(1, 1) = 2.0;
  const Eigen::MatrixXd tp = mp_pinv(tiny);
  // The dropped value gives an exact 0, not the 1e12 its reciprocal would give.
  EXPECT_EQ(tp(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(tp(1, 1), 0.5);
}

TEST(Pinv, DampedAgainstClosedFormAndFallback) {
  Eigen::MatrixXd j(6, 7);
  j.setRandom();
  const double l2 = 1e-2;
  // Closed form J^T (J J^T + l2 I)^-1, inverted directly for comparison.
  const Eigen::MatrixXd expected =
      j.transpose() * (j * j.transpose() + l2 * Eigen::MatrixXd::Identity(6, 6)).inverse();
  EXPECT_LT((damped_pinv(j, l2) - expected).norm(), 1e-10);

  // A rank-deficient J with no damping, and a NaN damping: the factorisation
  // fails and the undamped pseudo-inverse is returned, never NaN.
  Eigen::MatrixXd low = Eigen::MatrixXd::Zero(6, 3);
  low(0, 0) = 1.0;
  low(1, 1) = 2.0;
  // Rank 2 with no damping leaves J J^T singular, so the result must equal mp_pinv exactly, not
  // merely come close.
  EXPECT_EQ(damped_pinv(low, 0.0), mp_pinv(low));
  EXPECT_EQ(damped_pinv(j, kNaN), mp_pinv(j));
  EXPECT_EQ(damped_pinv(j, -10.0), mp_pinv(j));
}

class RedundancyArms : public ::testing::Test {
 protected:
  model::Model six = load_arm("canonical_6r.urdf");
  model::Model seven = load_arm("arm_7dof.urdf");
  DampingParams params{1e-3, 1e-10, 1e-3};
  std::vector<double> v = {0.1, -0.2, 0.05, 0.3, -0.1, 0.2};
};

TEST_F(RedundancyArms, ResolvedRateRealisesTheVelocity) {
  const std::vector<double> q = {0.3, 0.5, -0.7, 0.4, 0.9, -1.1};
  const std::size_t f = six.tip_frame();
  const kinematics::Jacobian j = kinematics::jacobian(six, q, f, false).second;
  // Above the threshold the damping is only the 1e-10 floor, which is why J qd can match v to
  // 1e-7.
  ASSERT_GT(manipulability(j), 1e-3);
  const std::vector<double> qd = resolved_rate(six, f, q, v, params);
  ASSERT_EQ(qd.size(), 6u);
  EXPECT_LT((j * vec(qd) - vec(v)).norm(), 1e-7);
}

TEST_F(RedundancyArms, SingularConfigurationStaysBounded) {
  const std::vector<double> q(6, 0.0);  // stretched arm, straight wrist
  const std::size_t f = six.tip_frame();
  const kinematics::Jacobian j = kinematics::jacobian(six, q, f, false).second;
  EXPECT_LT(manipulability(j), 1e-12);
  // Near-zero manipulability takes the full maximum, and that damping keeps qd bounded instead of
  // blowing up.
  EXPECT_EQ(damping_sq(j, params), 1e-3);
  const std::vector<double> qd = resolved_rate(six, f, q, v, params);
  EXPECT_LT(vec(qd).norm(), 1e3);
}

TEST_F(RedundancyArms, NullspaceTermMovesNoEndEffectorVelocity) {
  const std::vector<double> q = {0.2, 0.6, -0.4, -1.0, 0.3, 0.8, -0.5};
  const std::vector<double> z = {1.0, -0.5, 0.3, 0.2, -0.8, 0.4, 0.6};
  const std::size_t f = seven.tip_frame();
  const kinematics::Jacobian j = kinematics::jacobian(seven, q, f, false).second;
  const std::vector<double> t = resolved_rate(seven, f, q, v, params);
  const std::vector<double> s = nullspace_step(seven, f, q, v, z, params);
  // n is what the null-space term adds on top of the resolved-rate velocity.
  const Eigen::VectorXd n = vec(s) - vec(t);
  EXPECT_GT(n.norm(), 0.1);  // z has a real null-space component
  EXPECT_LT((j * n).norm(), 1e-10);
  EXPECT_LT((j * vec(s) - vec(v)).norm(), 1e-7);
  // A zero z adds nothing, so the result is exactly the resolved-rate vector.
  EXPECT_EQ(nullspace_step(seven, f, q, v, std::vector<double>(7, 0.0), params), t);
}

TEST_F(RedundancyArms, UnusableInputGivesZeros) {
  const std::vector<double> q(7, 0.1), z(7, 0.2);
  const std::size_t f = seven.tip_frame();
  const std::vector<double> zeros(7, 0.0);
  std::vector<double> q_nan = q, v_nan = v, v_inf6 = v, z_nan = z;
  q_nan[3] = kNaN;
  v_nan[0] = kNaN;
  v_inf6[5] = kInf;
  z_nan[6] = kNaN;
  struct Case {
    const char* what;
    std::vector<double> q, v, z;
  };
  // Each case spoils one input of both routines by length or by a non-finite value.
  const std::vector<Case> cases = {
      {"q short", std::vector<double>(6, 0.1), v, z},
      {"q long", std::vector<double>(8, 0.1), v, z},
      {"q NaN", q_nan, v, z},
      {"v of 5", q, std::vector<double>(5, 0.1), z},
      {"v of 7", q, std::vector<double>(7, 0.1), z},
      {"v NaN", q, v_nan, z},
      {"v inf last", q, v_inf6, z},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved_rate(seven, f, c.q, c.v, params), zeros) << c.what;
    EXPECT_EQ(nullspace_step(seven, f, c.q, c.v, c.z, params), zeros) << c.what;
  }
  // A z of the wrong length or containing NaN is refused by nullspace_step as well.
  EXPECT_EQ(nullspace_step(seven, f, q, v, std::vector<double>(6, 0.2), params), zeros);
  EXPECT_EQ(nullspace_step(seven, f, q, v, z_nan, params), zeros);
  // A frame index one past the last frame is refused, not read.
  EXPECT_EQ(resolved_rate(seven, seven.frames.size(), q, v, params), zeros);
}

}  // namespace
}  // namespace quorvel::ik::redundancy
