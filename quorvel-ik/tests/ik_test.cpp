#include "quorvel/ik/ik.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/base/cholesky.hpp"
#include "arm_fixtures.hpp"
#include "quorvel/base/arith.hpp"
#include "quorvel/ik/redundancy.hpp"
#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::ik {
namespace {

using spatial::Se3;
using testing::load_arm;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double pose_error(const model::Model& m, std::size_t frame, const std::vector<double>& q, const Se3& target) {
  return spatial::Se3::log(kinematics::fk_frame(m, q, frame).inverse() * target).norm();
}

// A target placed far outside every arm's reach.
Se3 far_target() {
  Se3 t;
  t.translation = spatial::Vector3d(5.0, -4.0, 3.0);
  return t;
}

TEST(SplitMix64, PublishedSequenceAndUniformDouble) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next_u64(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next_u64(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next_u64(), 0x06C45D188009454FULL);
  SplitMix64 u(0);
  EXPECT_EQ(u.next_f64(), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) * 0x1.0p-53);
  SplitMix64 ones(0xFFFFFFFFFFFFFFFFULL);  // state wraps on the first draw
  const double x = ones.next_f64();
  EXPECT_GE(x, 0.0);
  EXPECT_LT(x, 1.0);
}

class IkArms : public ::testing::Test {
 protected:
  model::Model six = load_arm("canonical_6r.urdf");
  model::Model seven = load_arm("arm_7dof.urdf");
  model::Model mixed = load_arm("mixed_joints.urdf");
};

// The solver takes the frame pose from the Jacobian pass; it must be the
// forward-kinematics pose exactly, or iterations would drift from fk_frame.
TEST_F(IkArms, JacobianPoseIsTheForwardKinematicsPose) {
  SplitMix64 rng(3);
  for (const model::Model* m : {&six, &seven, &mixed}) {
    for (int t = 0; t < 20; ++t) {
      std::vector<double> q;
      for (std::size_t i = 0; i < m->ndof; ++i) q.push_back(rng.uniform(-4.0, 4.0));
      for (std::size_t f = 0; f < m->frames.size(); ++f) {
        const Se3 a = kinematics::fk_frame(*m, q, f);
        const Se3 b = kinematics::jacobian(*m, q, f, true).first;
        EXPECT_EQ(a.rotation, b.rotation);
        EXPECT_EQ(a.translation, b.translation);
      }
    }
  }
}

TEST_F(IkArms, SeedOfWrongLengthGivesTheFixedFailure) {
  const Se3 target = kinematics::fk_frame(six, std::vector<double>(6, 0.1), six.tip_frame());
  for (std::size_t len : {5u, 7u, 0u}) {
    const IkResult r = ik(six, six.tip_frame(), target, std::vector<double>(len, 0.1));
    EXPECT_FALSE(r.success) << len;
    EXPECT_EQ(r.q, std::vector<double>(6, 0.0)) << len;
    EXPECT_EQ(r.residual, kInf) << len;
    EXPECT_EQ(r.iters, 0u) << len;
    EXPECT_EQ(r.restarts_used, 0u) << len;
  }
  // A frame index past the frames is refused the same way, never read.
  const IkResult r = ik(six, six.frames.size(), target, std::vector<double>(6, 0.1));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.residual, kInf);
}

TEST_F(IkArms, SeedAtTheTargetAfterClampingSucceedsWithoutUpdates) {
  // Joint 2 sits on its upper limit; the seed overshoots it and is clamped back.
  const std::vector<double> solution = {0.3, 2.0, -0.7, 0.4, 0.9, -1.1};
  const Se3 target = kinematics::fk_frame(six, solution, six.tip_frame());
  std::vector<double> seed = solution;
  seed[1] = 2.5;
  const IkResult r = ik(six, six.tip_frame(), target, seed);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.iters, 0u);
  EXPECT_EQ(r.restarts_used, 0u);
  EXPECT_EQ(r.q, solution);
  EXPECT_LT(r.residual, 1e-9);

  // With no updates allowed nothing can succeed, not even this seed.
  IkOptions none;
  none.max_iters = 0;
  const IkResult z = ik(six, six.tip_frame(), target, seed, none);
  EXPECT_FALSE(z.success);
  EXPECT_EQ(z.iters, 0u);
  EXPECT_EQ(z.restarts_used, 0u);  // its near-zero residual beats every random start
  EXPECT_EQ(z.q, solution);
}

TEST_F(IkArms, ConvergesFromNearbySeedAndRepeatsExactly) {
  struct Case {
    const model::Model* m;
    std::vector<double> solution;
  };
  const std::vector<Case> cases = {
      {&six, {0.3, 0.5, -0.7, 0.4, 0.9, -1.1}},
      {&seven, {0.2, 0.6, -0.4, -1.0, 0.3, 0.8, -0.5}},
      {&mixed, {0.2, 1.0, 0.5, 4.0, -2.5, 0.7}},  // joint 4 prismatic, no limit
  };
  for (const Case& c : cases) {
    const std::size_t f = c.m->tip_frame();
    const Se3 target = kinematics::fk_frame(*c.m, c.solution, f);
    std::vector<double> seed = c.solution;
    for (double& v : seed) v += 0.2;
    const IkResult a = ik(*c.m, f, target, seed);
    ASSERT_TRUE(a.success) << c.m->name;
    EXPECT_EQ(a.restarts_used, 0u) << c.m->name;
    EXPECT_GT(a.iters, 0u) << c.m->name;
    EXPECT_LT(pose_error(*c.m, f, a.q, target), 1e-8) << c.m->name;
    const IkResult b = ik(*c.m, f, target, seed);
    EXPECT_EQ(a.q, b.q);
    EXPECT_EQ(a.residual, b.residual);
    EXPECT_EQ(a.iters, b.iters);
    EXPECT_EQ(a.restarts_used, b.restarts_used);
  }
}

// Without damping, a frame that joints 4-7 do not move gives J^T J zero rows:
// the factorisation fails and the pseudo-inverse step still converges,
// leaving those joints where the seed put them.
TEST_F(IkArms, FailedFactorisationFallsBackToThePseudoInverse) {
  const std::size_t f = *seven.frame_id("link3");
  const std::vector<double> solution = {0.2, 0.6, -0.4, 0.0, 0.0, 0.0, 0.0};
  const Se3 target = kinematics::fk_frame(seven, solution, f);
  const std::vector<double> seed = {0.3, 0.5, -0.3, 0.1, 0.2, 0.3, 0.4};
  IkOptions o;
  o.damping_sq_max = 0.0;
  o.damping_sq_floor = 0.0;
  o.restarts = 1;
  const IkResult r = ik(seven, f, target, seed, o);
  ASSERT_TRUE(r.success);
  EXPECT_GT(r.iters, 0u);
  for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(r.q[i], seed[i]) << i;
  EXPECT_LT(pose_error(seven, f, r.q, target), 1e-9);
}

TEST_F(IkArms, JointsWithoutLimitsAreNotWrapped) {
  // Continuous joint 5 at 3.5 rad and the unlimited prismatic joint at 4 m:
  // the solver keeps both where the seed put them.
  const std::vector<double> solution = {0.1, 3.5, 0.4, 4.0, 3.5, -0.3};
  const Se3 target = kinematics::fk_frame(mixed, solution, mixed.tip_frame());
  const IkResult r = ik(mixed, mixed.tip_frame(), target, solution);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.q, solution);
}

TEST_F(IkArms, LastPermittedUpdateWithinToleranceStillFails) {
  const std::vector<double> solution = {0.3, 0.5, -0.7, 0.4, 0.9, -1.1};
  const std::size_t f = six.tip_frame();
  const Se3 target = kinematics::fk_frame(six, solution, f);
  const std::vector<double> seed = {0.4, 0.6, -0.6, 0.5, 1.0, -1.0};
  IkOptions o;
  o.restarts = 1;
  const IkResult free_run = ik(six, f, target, seed, o);
  ASSERT_TRUE(free_run.success);
  ASSERT_GT(free_run.iters, 0u);

  o.max_iters = free_run.iters;  // the last update is the one that lands
  const IkResult capped = ik(six, f, target, seed, o);
  EXPECT_FALSE(capped.success);
  EXPECT_EQ(capped.iters, free_run.iters);
  EXPECT_EQ(capped.q, free_run.q);
  EXPECT_EQ(capped.residual, free_run.residual);
}

TEST_F(IkArms, ZeroRestartsRunsOnlyTheSeedAttempt) {
  const std::vector<double> seed(7, 0.1);
  IkOptions zero, one;
  zero.restarts = 0;
  one.restarts = 1;
  const IkResult a = ik(seven, seven.tip_frame(), far_target(), seed, zero);
  const IkResult b = ik(seven, seven.tip_frame(), far_target(), seed, one);
  EXPECT_FALSE(a.success);
  EXPECT_EQ(a.restarts_used, 0u);
  EXPECT_EQ(a.iters, 100u);
  EXPECT_EQ(a.q, b.q);
  EXPECT_EQ(a.residual, b.residual);
}

// Random starts: one draw per joint in joint order from a single stream that
// carries over between attempts; joints without a usable lower bound are drawn
// from [-pi, pi]. With no updates every attempt reports its clamped start, so
// the reported configuration must be the best of the reference starts.
TEST_F(IkArms, RandomStartsFollowTheGeneratorAcrossAttempts) {
  const std::size_t f = mixed.tip_frame();
  const Se3 target = kinematics::fk_frame(mixed, std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, f);
  IkOptions o;
  o.max_iters = 0;
  o.restarts = 6;
  o.rng_seed = 99;
  const std::vector<double> seed = {kNaN, 0.0, 0.0, 0.0, 0.0, 0.0};

  SplitMix64 ref(99);
  const double pi = std::numbers::pi;
  const std::vector<std::pair<double, double>> sample = {{-0.5, 0.5}, {-pi, pi}, {-2.0, 2.0},
                                                         {-pi, pi},   {-pi, pi}, {-2.0, 2.0}};
  double best = kInf;
  std::uint64_t best_k = 0;
  std::vector<double> best_q;
  for (std::uint64_t k = 1; k < 6; ++k) {
    std::vector<double> q;
    for (const auto& [a, b] : sample) q.push_back(a + ref.next_f64() * (b - a));
    const double res = pose_error(mixed, f, q, target);
    if (res < best) best = res, best_k = k, best_q = q;
  }
  const IkResult r = ik(mixed, f, target, seed, o);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.restarts_used, best_k);
  EXPECT_EQ(r.q, best_q);
  EXPECT_EQ(r.iters, 0u);
  EXPECT_NEAR(r.residual, best, 1e-12);
}

TEST_F(IkArms, NonFiniteSeedNeverWinsOverFiniteAttempts) {
  const std::size_t f = seven.tip_frame();
  std::vector<double> seed(7, 0.0);
  seed[2] = kNaN;
  struct Case {
    std::uint64_t max_iters;
    const char* what;
  };
  // max_iters 0 reaches the end-of-attempt scoring with the NaN start itself.
  for (const Case& c : {Case{0, "no updates"}, Case{100, "updates"}}) {
    IkOptions o;
    o.max_iters = c.max_iters;
    o.restarts = 3;
    const IkResult r = ik(seven, f, far_target(), seed, o);
    EXPECT_FALSE(r.success) << c.what;
    EXPECT_GE(r.restarts_used, 1u) << c.what;
    EXPECT_TRUE(std::isfinite(r.residual)) << c.what;
    for (double v : r.q) EXPECT_TRUE(std::isfinite(v)) << c.what;
  }
  // Alone, the NaN attempt reports +inf and no updates.
  IkOptions alone;
  alone.restarts = 1;
  const IkResult r = ik(seven, f, far_target(), seed, alone);
  EXPECT_EQ(r.residual, kInf);
  EXPECT_EQ(r.iters, 0u);
}

TEST_F(IkArms, EqualResidualsKeepTheEarliestAttempt) {
  // The base frame never moves: every attempt ends with the same residual.
  const std::vector<double> seed = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  const IkResult r = ik(seven, 0, far_target(), seed);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.restarts_used, 0u);
  EXPECT_EQ(r.q, seed);
  EXPECT_EQ(r.residual, far_target().translation.norm());
}

TEST_F(IkArms, UnreachableTargetReportsTheSmallestResidual) {
  const std::size_t f = six.tip_frame();
  IkOptions o;
  o.restarts = 4;
  o.max_iters = 20;
  const std::vector<double> seed(6, 0.0);
  const IkResult all = ik(six, f, far_target(), seed, o);
  double best = kInf;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    // The first n attempts of a longer run are the attempts of a run with n.
    o.restarts = n;
    best = std::min(best, ik(six, f, far_target(), seed, o).residual);
  }
  EXPECT_EQ(all.residual, best);
  EXPECT_DOUBLE_EQ(pose_error(six, f, all.q, far_target()), all.residual);
}

TEST_F(IkArms, RandomReachableTargetsAreSolved) {
  for (const model::Model* m : {&six, &seven}) {
    SplitMix64 rng(2024);
    const auto bounds = joint_bounds(*m);
    const std::size_t f = m->tip_frame();
    int solved = 0;
    constexpr int kTargets = 40;
    for (int t = 0; t < kTargets; ++t) {
      std::vector<double> truth, seed;
      for (const auto& [lo, hi] : bounds) truth.push_back(rng.uniform(lo, hi));
      for (const auto& [lo, hi] : bounds) seed.push_back(rng.uniform(lo, hi));
      const Se3 target = kinematics::fk_frame(*m, truth, f);
      const IkResult r = ik(*m, f, target, seed);
      if (!r.success) continue;
      ++solved;
      const spatial::Vector6d e = spatial::Se3::log(kinematics::fk_frame(*m, r.q, f).inverse() * target);
      EXPECT_LT(e.head<3>().norm(), 1e-9);
      EXPECT_LT(e.tail<3>().norm(), 1e-9);
      for (std::size_t i = 0; i < r.q.size(); ++i) {
        EXPECT_GE(r.q[i], bounds[i].first);
        EXPECT_LE(r.q[i], bounds[i].second);
      }
    }
    EXPECT_GE(solved, kTargets * 9 / 10) << m->name;
  }
}

// The solver written out step by step as the algorithm states it, with the
// damping always taken from the singular values of J. The solver may reach
// the same numbers by cheaper means, but never different ones.
IkResult reference_ik(const model::Model& m, std::size_t frame, const Se3& target, const std::vector<double>& seed,
                      const IkOptions& o) {
  const std::size_t n = m.ndof;
  if (seed.size() != n) return IkResult{false, std::vector<double>(n, 0.0), kInf, 0, 0};
  const auto bounds = joint_bounds(m);
  SplitMix64 rng(o.rng_seed);
  const redundancy::DampingParams params{o.damping_sq_max, o.damping_sq_floor, o.manip_threshold};
  const auto finite = [](const std::vector<double>& q) {
    for (double v : q)
      if (!std::isfinite(v)) return false;
    return true;
  };
  const auto twist = [&](const std::vector<double>& q) {
    return Se3::log(Se3::compose(kinematics::fk_frame(m, q, frame).inverse(), target));
  };
  IkResult best;
  bool have_best = false;
  for (std::uint64_t k = 0; k < std::max<std::uint64_t>(o.restarts, 1); ++k) {
    std::vector<double> q = seed;
    if (k > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        double a = bounds[i].first, b = bounds[i].second;
        if (!(a > -5e5)) a = -std::numbers::pi, b = std::numbers::pi;
        q[i] = a + rng.next_f64() * (b - a);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (q[i] < bounds[i].first) q[i] = bounds[i].first;
      if (q[i] > bounds[i].second) q[i] = bounds[i].second;
    }
    IkResult a{false, {}, kInf, o.max_iters, k};
    bool ended = false;
    for (std::uint64_t it = 0; it < o.max_iters && !ended; ++it) {
      if (!finite(q)) {
        a.iters = it;
        ended = true;
        break;
      }
      const spatial::Vector6d e = twist(q);
      const double lin = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
      const double ang = std::sqrt(e[3] * e[3] + e[4] * e[4] + e[5] * e[5]);
      if (lin < o.tol_lin && ang < o.tol_ang) return IkResult{true, q, std::sqrt(lin * lin + ang * ang), it, k};
      const kinematics::Jacobian j = kinematics::jacobian(m, q, frame, true).second;
      const double lambda_sq = redundancy::damping_sq(j, params);
      const auto cols = static_cast<Eigen::Index>(n);
      Eigen::MatrixXd a_mat(cols, cols);
      Eigen::VectorXd dq(cols);
      for (Eigen::Index r = 0; r < cols; ++r) {
        for (Eigen::Index c = 0; c < cols; ++c) {
          double s = 0.0;
          for (Eigen::Index x = 0; x < 6; ++x) s += j(x, r) * j(x, c);
          a_mat(r, c) = s;
        }
        double s = 0.0;
        for (Eigen::Index x = 0; x < 6; ++x) s += j(x, r) * e[x];
        dq[r] = s;
      }
      for (Eigen::Index i = 0; i < cols; ++i) a_mat(i, i) = a_mat(i, i) + lambda_sq * (a_mat(i, i) + 1.0);
      if (cholesky_in_place(a_mat)) {
        cholesky_solve_in_place(a_mat, dq);
      } else {
        dq = redundancy::mp_pinv(j) * e;
      }
      double largest = 0.0;
      for (Eigen::Index i = 0; i < cols; ++i) largest = std::max(largest, std::abs(dq[i]));
      if (largest > o.max_step) dq *= o.max_step / largest;
      for (std::size_t i = 0; i < n; ++i) {
        q[i] += dq[static_cast<Eigen::Index>(i)];
        if (q[i] < bounds[i].first) q[i] = bounds[i].first;
        if (q[i] > bounds[i].second) q[i] = bounds[i].second;
      }
    }
    if (!ended && finite(q)) {
      const spatial::Vector6d e = twist(q);
      double s = 0.0;
      for (int i = 0; i < 6; ++i) s += e[i] * e[i];
      a.residual = std::sqrt(s);
    }
    a.q = q;
    if (!have_best || a.residual < best.residual) best = a, have_best = true;
  }
  return best;
}

// Arms of every size, seeded on and beside their singular configurations:
// an arm given in millimetres rounds J^T J enough that its factor can report
// a healthy product of singular values where the singular values themselves
// say the arm is singular, and the damping must follow the singular values.
TEST_F(IkArms, SolverMatchesTheStepByStepAlgorithm) {
  struct Arm {
    const model::Model* base;
    double scale;
  };
  for (const Arm& arm : {Arm{&six, 1.0}, Arm{&seven, 1.0}, Arm{&mixed, 1.0}, Arm{&six, 1000.0}, Arm{&six, 100.0}}) {
    model::Model m = arm.base->clone();
    for (auto& p : m.placements) p.translation *= arm.scale;
    for (auto& f : m.frames) f.placement.translation *= arm.scale;
    const std::size_t f = m.tip_frame();
    const auto bounds = joint_bounds(m);
    SplitMix64 rng(11);
    IkOptions o;
    o.restarts = 2;
    o.max_iters = 30;
    for (int t = 0; t < 12; ++t) {
      std::vector<double> truth, seed;
      for (const auto& [lo, hi] : bounds) truth.push_back(rng.uniform(std::max(lo, -3.0), std::min(hi, 3.0)));
      for (const auto& [lo, hi] : bounds) seed.push_back(rng.uniform(std::max(lo, -3.0), std::min(hi, 3.0)));
      if (t % 2 == 0) seed[2] = 0.0;  // elbow stretched: singular for the 6R arm
      if (t % 3 == 0) seed[4] = 0.0;  // wrist straight
      const Se3 target = kinematics::fk_frame(m, truth, f);
      const IkResult got = ik(m, f, target, seed, o);
      const IkResult want = reference_ik(m, f, target, seed, o);
      const std::string where = m.name + " x" + std::to_string(arm.scale) + " #" + std::to_string(t);
      EXPECT_EQ(got.success, want.success) << where;
      EXPECT_EQ(got.q, want.q) << where;
      EXPECT_EQ(got.residual, want.residual) << where;
      EXPECT_EQ(got.iters, want.iters) << where;
      EXPECT_EQ(got.restarts_used, want.restarts_used) << where;
    }
  }
}

// No joints: nothing to update. A manipulability threshold above the empty
// product's 1 sends every update through the singular value path.
TEST(IkEmpty, RobotWithoutJoints) {
  model::Model m;
  register_frame(m, "base", std::nullopt, Se3::identity());
  register_frame(m, "tip", std::nullopt, far_target());
  IkOptions o;
  o.manip_threshold = 10.0;
  const IkResult hit = ik(m, 1, far_target(), std::vector<double>{}, o);
  EXPECT_TRUE(hit.success);
  EXPECT_EQ(hit.iters, 0u);
  const IkResult miss = ik(m, 1, Se3::identity(), std::vector<double>{}, o);
  EXPECT_FALSE(miss.success);
  EXPECT_TRUE(miss.q.empty());
  EXPECT_EQ(miss.residual, far_target().translation.norm());
}

TEST(IkBounds, LimitsOrTheWideDefault) {
  const model::Model m = load_arm("mixed_joints.urdf");
  const auto b = joint_bounds(m);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0], std::make_pair(-0.5, 0.5));
  EXPECT_EQ(b[1], std::make_pair(-1e6, 1e6));
  EXPECT_EQ(b[3], std::make_pair(-1e6, 1e6));
  EXPECT_EQ(b[5], std::make_pair(-2.0, 2.0));
}

}  // namespace
}  // namespace quorvel::ik
