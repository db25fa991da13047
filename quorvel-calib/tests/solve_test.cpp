// The calibration step's solve and its fallbacks.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "quorvel/calib/solve.hpp"

namespace quorvel::calib {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::MatrixXd mat(int n, std::initializer_list<double> v) {
  Eigen::MatrixXd m(n, n);
  auto it = v.begin();
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) m(r, c) = *it++;
  return m;
}

Eigen::VectorXd vec(std::initializer_list<double> v) {
  Eigen::VectorXd x(Eigen::Index(v.size()));
  Eigen::Index i = 0;
  for (double e : v) x(i++) = e;
  return x;
}

TEST(SolveStep, MethodAndStepByMatrix) {
  struct Case {
    const char* name;
    Eigen::MatrixXd h;
    Eigen::VectorXd g;
    SolveMethod method;
    Eigen::VectorXd d;
  };
  const std::vector<Case> cases = {
      {"positive definite", mat(2, {4, 2, 2, 3}), vec({2, 5}), SolveMethod::Cholesky, vec({-0.5, 2})},
      {"indefinite", mat(2, {1, 2, 2, 1}), vec({3, 3}), SolveMethod::Lu, vec({1, 1})},
      {"zero leading pivot needs a row swap", mat(2, {0, 1, 1, 0}), vec({2, 3}), SolveMethod::Lu, vec({3, 2})},
      {"negative definite", mat(2, {-2, 0, 0, -4}), vec({2, 2}), SolveMethod::Lu, vec({-1, -0.5})},
      {"zero column", mat(2, {0, 0, 0, 2}), vec({5, 4}), SolveMethod::Svd, vec({0, 2})},
      {"all zero", mat(3, {0, 0, 0, 0, 0, 0, 0, 0, 0}), vec({1, 2, 3}), SolveMethod::Svd, vec({0, 0, 0})},
      {"rank one", mat(2, {1, 1, 1, 1}), vec({2, 2}), SolveMethod::Svd, vec({1, 1})},
      // Far below any relative cutoff, yet above the absolute one: still inverted.
      {"tiny singular value kept", mat(3, {1e6, 0, 0, 0, 1e-11, 0, 0, 0, 0}), vec({1e6, 1e-11, 7}), SolveMethod::Svd,
       vec({1, 1, 0})},
      {"value at the cutoff dropped", mat(2, {1e-12, 0, 0, 0}), vec({1, 1}), SolveMethod::Svd, vec({0, 0})},
  };
  for (const Case& c : cases) {
    const Step s = solve_step(c.h, c.g);
    EXPECT_EQ(s.method, c.method) << c.name;
    ASSERT_EQ(s.d.size(), c.d.size()) << c.name;
    for (Eigen::Index i = 0; i < c.d.size(); ++i) EXPECT_NEAR(s.d(i), c.d(i), 1e-12) << c.name << " " << i;
  }
}

TEST(SolveStep, NaNPivotFailsCholesky) {
  Eigen::VectorXd d;
  EXPECT_FALSE(solve_cholesky(mat(2, {kNaN, 0, 0, 1}), vec({1, 1}), d));
  EXPECT_FALSE(solve_cholesky(mat(2, {1, kNaN, kNaN, 1}), vec({1, 1}), d));
  EXPECT_FALSE(solve_cholesky(mat(2, {1, 1, 1, 1}), vec({1, 1}), d));  // second pivot exactly zero
  EXPECT_TRUE(solve_cholesky(mat(1, {1e-300}), vec({1e-300}), d));
  EXPECT_EQ(d(0), 1.0);
}

TEST(SolveStep, LuPivotsOnLargestMagnitude) {
  // Without pivoting the 1e-20 pivot would wipe out the second equation.
  Eigen::VectorXd d;
  ASSERT_TRUE(solve_lu(mat(2, {1e-20, 1, 1, 1}), vec({1, 2}), d));
  EXPECT_NEAR(d(0), 1.0, 1e-15);
  EXPECT_NEAR(d(1), 1.0, 1e-15);
  // A 3x3 needing two swaps.
  ASSERT_TRUE(solve_lu(mat(3, {0, 0, 2, 0, 3, 1, 4, 1, 1}), vec({2, 4, 6}), d));
  const Eigen::VectorXd expected = mat(3, {0, 0, 2, 0, 3, 1, 4, 1, 1}).fullPivLu().solve(vec({2, 4, 6}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(d(i), expected(i), 1e-15);
  EXPECT_FALSE(solve_lu(mat(3, {1, 2, 3, 2, 4, 6, 1, 0, 1}), vec({1, 1, 1}), d));  // dependent rows
}

TEST(SolveStep, LuTakesTheFirstRowOnTies) {
  // |1| = |-1| in the first column. Either elimination is exact but for
  // rounding: the first row's gives d0 = 0.3 - 3 d1, the second row's
  // -(0.7 - d1), and these differ in the last bit.
  Eigen::VectorXd d;
  ASSERT_TRUE(solve_lu(mat(2, {1, 3, -1, 1}), vec({0.3, 0.7}), d));
  const double d1 = (0.7 + 0.3) / 4;
  EXPECT_EQ(d(1), d1);
  EXPECT_EQ(d(0), 0.3 - 3 * d1);
  EXPECT_NE(d(0), -(0.7 - d1));
}

TEST(SolveStep, NonFiniteMatrixGivesANonFiniteStep) {
  // Neither factorisation can vouch for it; the step must not look like a
  // converged zero.
  const Step s = solve_step(mat(2, {kNaN, 0, 0, 0}), vec({1, 1}));
  EXPECT_FALSE(s.d.allFinite());
  const Eigen::VectorXd d = solve_svd(mat(2, {std::numeric_limits<double>::infinity(), 0, 0, 0}), vec({1, 1}));
  EXPECT_TRUE(d.array().isNaN().all());
}

}  // namespace
}  // namespace quorvel::calib
