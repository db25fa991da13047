#pragma once
// Arithmetic helpers shared by every component.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include <Eigen/Core>

namespace quorvel {

// max/min that ignore a NaN operand: the other operand is returned; NaN only
// when both are NaN.
inline double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}
inline double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

// Sum of squares in index order. Eigen's squaredNorm() and norm() pair the
// terms for vector units, which can change the last bit of a tolerance test.
template <class Derived>
double sum_sq(const Eigen::MatrixBase<Derived>& v) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s += v(i) * v(i);
  return s;
}

// Float to integer, truncating toward zero and saturating at the type's
// bounds; NaN gives 0. Never undefined behaviour, whatever the input.
template <class Int>
  requires std::is_integral_v<Int>
Int sat_cast(double x) {
  using L = std::numeric_limits<Int>;
  if (std::isnan(x)) return 0;
  // Both bounds compared as doubles: lowest() is exact (0 or -2^k) and
  // max() + 1 is the exact power of two just above the range.
  constexpr double lo = static_cast<double>(L::lowest());
  constexpr double hi_excl = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (x <= lo) return L::lowest();
  if (x >= hi_excl) return L::max();
  return static_cast<Int>(x);  // in range after truncation: defined
}

// Unsigned 64-bit sum and product that stop at the largest value instead of
// wrapping: for counts and sizes read from files, where a wrapped result
// would pass a bound that the true one exceeds.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// The SplitMix64 generator: state starts at the seed; each draw adds the
// golden-ratio increment (wrapping) and mixes a copy.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next_u64() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1): the top 53 bits times 2^-53.
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  // a + u * (b - a) with one draw.
  double uniform(double a, double b) { return a + next_f64() * (b - a); }
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// One draw per joint in joint order: lower[i] + u * (upper[i] - lower[i]).
// lower and upper must have equal sizes.
Eigen::VectorXd random_joint_vector(SplitMix64& rng, const Eigen::VectorXd& lower,
                                    const Eigen::VectorXd& upper);

// 64-bit FNV-1a with the published offset basis and prime.
inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;
inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t h = kFnv1a64Offset) {
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= kFnv1a64Prime;
  }
  return h;
}
// Text overload; a second argument continues a running hash.
inline std::uint64_t fnv1a64(std::string_view s, std::uint64_t h = kFnv1a64Offset) {
  return fnv1a64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), h);
}

}  // namespace quorvel
