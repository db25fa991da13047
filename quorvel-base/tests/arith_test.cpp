/*
 * Checks the numeric helpers against exact expected values: NaN-ignoring min and max, saturating
 * casts from double to integers, saturating unsigned add and multiply, the SplitMix64 generator
 * and the joint sampler built on it, FNV-1a hashing, an in-order sum of squares, and a Cholesky
 * solver that rejects bad pivots. Most tests walk a table of cases. Commutative operations are
 * checked in both argument orders, so a result that depends on operand order fails.
 */
#include "quorvel/base/arith.hpp"
#include "quorvel/base/cholesky.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace quorvel;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each function returns the other operand when one is NaN and NaN only when both are, so a NaN
// seed works as an empty accumulator for a fold.
TEST(Arith, NanIgnoringMinMax) {
  EXPECT_EQ(nan_max(1.0, 2.0), 2.0);
  EXPECT_EQ(nan_max(kNaN, 2.0), 2.0);
  EXPECT_EQ(nan_max(2.0, kNaN), 2.0);
  EXPECT_EQ(nan_min(kNaN, -3.0), -3.0);
  EXPECT_EQ(nan_min(-3.0, kNaN), -3.0);
  EXPECT_EQ(nan_min(-kInf, 1.0), -kInf);
  EXPECT_TRUE(std::isnan(nan_max(kNaN, kNaN)));
  EXPECT_TRUE(std::isnan(nan_min(kNaN, kNaN)));
  // Folding a list that starts with NaN still finds the extremes.
  double lo = kNaN, hi = kNaN;
  for (double v : {kNaN, 3.0, kNaN, -1.0, 2.0}) {
    lo = nan_min(lo, v);
    hi = nan_max(hi, v);
  }
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, 3.0);
}

// Each row gives one double and its expected value in four target types. The rows show truncation
// toward zero (2.9 gives 2, -2.9 gives -2), NaN mapping to 0, and values outside the range
// clamping to the type's minimum or maximum.
TEST(Arith, SaturatingCast) {
  using I64 = std::numeric_limits<std::int64_t>;
  using U64 = std::numeric_limits<std::uint64_t>;
  struct C {
    double x;
    std::int64_t i64;
    std::uint64_t u64;
    std::int32_t i32;
    std::uint8_t u8;
  };
  // two63 is exactly one past the int64 maximum, so it clamps for int64 but fits uint64. The
  // nextafter rows take the largest double below each bound, 2^63 - 1024 and 2^64 - 2048. Those
  // must convert exactly, so clamping cannot start early.
  const double two63 = 9223372036854775808.0;
  const double two64 = 18446744073709551616.0;
  const std::vector<C> cases = {
      {0.0, 0, 0, 0, 0},
      {2.9, 2, 2, 2, 2},
      {-2.9, -2, 0, -2, 0},
      {255.9, 255, 255, 255, 255},
      {256.0, 256, 256, 256, 255},
      {-0.5, 0, 0, 0, 0},
      {kNaN, 0, 0, 0, 0},
      {kInf, I64::max(), U64::max(), 2147483647, 255},
      {-kInf, I64::min(), 0, -2147483647 - 1, 0},
      {1e300, I64::max(), U64::max(), 2147483647, 255},
      {two63, I64::max(), 9223372036854775808ULL, 2147483647, 255},
      {std::nextafter(two63, 0.0), 9223372036854774784LL, 9223372036854774784ULL, 2147483647, 255},
      {-two63, I64::min(), 0, -2147483647 - 1, 0},
      {std::nextafter(-two63, -kInf), I64::min(), 0, -2147483647 - 1, 0},
      {two64, I64::max(), U64::max(), 2147483647, 255},
      {std::nextafter(two64, 0.0), I64::max(), 18446744073709549568ULL, 2147483647, 255},
      {2147483647.9, 2147483647, 2147483647, 2147483647, 255},
      {-2147483648.9, -2147483648LL, 0, -2147483647 - 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sat_cast<std::int64_t>(c.x), c.i64) << c.x;
    EXPECT_EQ(sat_cast<std::uint64_t>(c.x), c.u64) << c.x;
    EXPECT_EQ(sat_cast<std::int32_t>(c.x), c.i32) << c.x;
    EXPECT_EQ(sat_cast<std::uint8_t>(c.x), c.u8) << c.x;
  }
}

// 2^32 * 2^31 = 2^63 still fits, while 2^32 * 2^32 = 2^64 is one past the range and must clamp to
// kMax rather than wrap to 0.
TEST(Arith, SaturatingUnsignedSumAndProduct) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct C {
    std::uint64_t a, b, sum, product;
  };
  const std::vector<C> cases = {
      {0, 0, 0, 0},
      {3, 4, 7, 12},
      {0, kMax, kMax, 0},
      {kMax, 0, kMax, 0},
      {kMax - 1, 1, kMax, kMax - 1},
      {kMax, 1, kMax, kMax},
      {kMax, kMax, kMax, kMax},
      {1ULL << 32, 1ULL << 31, (1ULL << 32) + (1ULL << 31), 1ULL << 63},
      {1ULL << 32, 1ULL << 32, 1ULL << 33, kMax},
      // The largest 32-bit values multiply without reaching the bound.
      {0xFFFFFFFFULL, 0xFFFFFFFFULL, 0x1FFFFFFFEULL, 0xFFFFFFFE00000001ULL},
  };
  for (const C& c : cases) {
    EXPECT_EQ(sat_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sat_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
    EXPECT_EQ(sat_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(sat_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
  }
}

TEST(Arith, SplitMix64Sequence) {
  SplitMix64 a(0);
  EXPECT_EQ(a.next_u64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(a.next_u64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(a.next_u64(), 0x06c45d188009454fULL);
  SplitMix64 b(12648430);
  EXPECT_EQ(b.next_f64(), 0.7910475122192537);  // (0xca8216fa9058d0fa >> 11) * 2^-53
  // The state wraps without trouble from the top of the range.
  SplitMix64 c(0xFFFFFFFFFFFFFFFFULL);
  c.next_u64();
  EXPECT_EQ(c.state(), 0x9E3779B97F4A7C14ULL);
  SplitMix64 d(7);
  // Many draws from one seed confirm next_f64 stays in the half-open range [0, 1).
  for (int i = 0; i < 10000; ++i) {
    const double u = d.next_f64();
    ASSERT_TRUE(u >= 0.0 && u < 1.0);
  }
}

TEST(Arith, RandomJointVectorTakesOneDrawPerJoint) {
  Eigen::VectorXd lo(3), hi(3);
  lo << -1.0, 0.0, 2.0;
  hi << 1.0, 0.0, 4.0;
  // ref replays the same seed, so each joint's expected value uses the same draw in index order.
  SplitMix64 rng(42), ref(42);
  const Eigen::VectorXd q = random_joint_vector(rng, lo, hi);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q[i], lo[i] + ref.next_f64() * (hi[i] - lo[i]));
  // Joint 1 has lo == hi, so its draw is multiplied by zero but must still be taken. The equal
  // states below prove that no joint skips its draw.
  EXPECT_EQ(q[1], 0.0);
  EXPECT_EQ(rng.state(), ref.state());
}

TEST(Arith, Fnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Chaining over pieces equals hashing the whole.
  EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
  // The byte 0xFF is above 0x7F, so the vector overload and the string_view overload must agree
  // whatever the signedness of char.
  const std::vector<std::uint8_t> bytes = {'f', 'o', 'o', 0xFF};
  EXPECT_EQ(fnv1a64(bytes), fnv1a64(std::string_view("foo\xFF", 4)));
}

TEST(Arith, SumOfSquaresRunsInIndexOrder) {
  // Each 2^-54 is a quarter of 1's last place: added one at a time they vanish,
  // while the three in the odd slots summed first (as a two-lane reduction
  // would) make three quarters and round 1 up.
  const double s = std::ldexp(1.0, -27);
  Eigen::Matrix<double, 6, 1> v;
  v << 1.0, s, 0.0, s, 0.0, s;
  EXPECT_EQ(sum_sq(v), 1.0);
  // The segment holds s, 0, s, whose squares sum exactly to 2^-53 with no rounding.
  EXPECT_EQ(sum_sq(v.segment<3>(3)), 2 * s * s);
  EXPECT_EQ(sum_sq(Eigen::VectorXd()), 0.0);
  // An empty vector sums to 0, and a NaN element carries through to the result.
  EXPECT_TRUE(std::isnan(sum_sq(Eigen::Vector2d(1.0, std::nan("")))));
}

TEST(Cholesky, SolvesAndRefusesBadPivots) {
  Eigen::MatrixXd m(3, 3);
  m << 4, 2, 0, 2, 5, 1, 0, 1, 3;
  const Eigen::VectorXd r = Eigen::Vector3d(1, 2, 3);
  Eigen::VectorXd x;
  ASSERT_TRUE(cholesky_solve(m, r, x));
  // m is symmetric positive definite, so the residual must be near machine precision.
  EXPECT_LT((m * x - r).lpNorm<Eigen::Infinity>(), 1e-15);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With l11 = 2, l22 = 2 and l32 = 0.5, the last pivot becomes b(2,2) - 0.25. That is negative
  // for 0 and -1 and NaN for NaN, so each must be refused. The check after each case confirms that
  // a refusal writes nothing to x.
  for (double bad : {0.0, -1.0, nan}) {
    Eigen::MatrixXd b = m;
    b(2, 2) = bad;
    Eigen::VectorXd untouched = Eigen::Vector3d(7, 7, 7);
    EXPECT_FALSE(cholesky_solve(b, r, untouched)) << bad;
    EXPECT_EQ(untouched, Eigen::Vector3d(7, 7, 7));
  }
  // Singular but with positive leading pivots: the last one is exactly 0.
  Eigen::MatrixXd s(2, 2);
  // The first pivot is 1 and the second is 1 - 1*1 = 0 exactly.
  s << 1, 1, 1, 1;
  EXPECT_FALSE(cholesky_solve(s, Eigen::Vector2d(1, 1), x));
  // A 0-by-0 system succeeds and resizes x to empty.
  EXPECT_TRUE(cholesky_solve(Eigen::MatrixXd(0, 0), Eigen::VectorXd(), x));
  EXPECT_EQ(x.size(), 0);
}

}  // namespace
