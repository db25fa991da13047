/*
 * Checks each number formatter against exact expected text: shortest positional, fixed and
 * scientific with a digit count, shortest scientific, the JSON and MJCF styles, float inputs, the
 * index list and the brace-template wrapper. Table tests pin edge values such as signed zero, the
 * smallest subnormal, the largest double, NaN and the infinities. A fixture file and a million
 * random doubles then check that the output reads back to the same bits through both parse_f64 and
 * strtod. The formatters share no state, so the tests may run in any order.
 */
#include "quorvel/base/numfmt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/parse.hpp"

namespace {

using quorvel::fmt_fixed;
using quorvel::fmt_json;
using quorvel::fmt_mjcf;
using quorvel::fmt_mjcf_f32;
using quorvel::fmt_plain;
using quorvel::fmt_sci;
using quorvel::fmt_sci_shortest;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest subnormal written positionally with its shortest digit: 323 zeros after the point
// and then 5, so the 5 sits at the 324th decimal place.
const std::string k5em324 = "0." + std::string(323, '0') + "5";
// The 17 shortest digits of DBL_MAX padded with 292 zeros, giving the 309 integer digits a
// positional form must print.
const std::string kDblMax = "17976931348623157" + std::string(292, '0');

// Pairs an input with the exact text a formatter must return.
struct Case {
  double x;
  std::string text;
};

TEST(NumFmt, PlainShortestPositional) {
  // fmt_plain places the shortest round-trip digits without an exponent and pads large values with
  // zeros instead of their exact expansion. The literal 9007199254740993 is not representable and
  // rounds to 2^53, so both of those entries print the same. NaN loses its sign, but the
  // infinities keep theirs.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {100.0, "100"},
      {0.001, "0.001"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e23, "100000000000000000000000"},  // exact value is 99999999999999991611392
      {1e39, "1" + std::string(39, '0')},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, k5em324},
      {-5e-324, "-" + k5em324},
      {DBL_MAX, kDblMax},
      {2.2250738585072014e-308, "0." + std::string(307, '0') + "22250738585072014"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // Streaming c.text into the assertion names the failing case in the gtest output.
  for (const auto& c : cases) EXPECT_EQ(fmt_plain(c.x), c.text) << c.text;
}

// The float overload picks the shortest digits at float precision. Widening to double first
// exposes the float's binary value at double precision.
TEST(NumFmt, PlainFloatUsesFloatDigits) {
  EXPECT_EQ(fmt_plain(0.1f), "0.1");
  EXPECT_EQ(fmt_plain(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(fmt_plain(3.4028235e38f), "340282350000000000000000000000000000000");
  EXPECT_EQ(fmt_plain(-0.0f), "-0");
  EXPECT_EQ(fmt_plain(std::numeric_limits<float>::infinity()), "inf");
}

// Adds the digit count n for the precision-taking formatters.
struct PrecCase {
  double x;
  int n;
  std::string text;
};

TEST(NumFmt, FixedDigitsAfterPoint) {
  // fmt_fixed rounds the exact binary value to n places, not the shortest digits, so 1e23 at 0
  // places prints its full integer and 0.1 at 20 places shows the stored error. The sign survives
  // rounding to zero, and n of 0 omits the point.
  const std::vector<PrecCase> cases = {
      {2.5, 3, "2.500"},
      {1.0, 0, "1"},
      {0.125, 2, "0.12"},  // exact tie rounds to even
      {0.375, 2, "0.38"},
      {0.35, 1, "0.3"},  // 0.35 is stored just below the tie
      {123.456, 3, "123.456"},
      {1234.5678, 1, "1234.6"},
      {-0.0001, 3, "-0.000"},
      {-0.0, 2, "-0.00"},
      {1e23, 0, "99999999999999991611392"},
      {1e-10, 6, "0.000000"},
      {0.1, 20, "0.10000000000000000555"},
      {kNaN, 3, "NaN"},
      {kInf, 6, "inf"},
      {-kInf, 0, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_fixed(c.x, c.n), c.text) << c.text;
  // 309 integer digits, plus the point and two decimals, gives 312 characters.
  EXPECT_EQ(fmt_fixed(DBL_MAX, 2).size(), 309u + 3u);
}

TEST(NumFmt, ScientificWithPrecision) {
  // fmt_sci writes n digits after the leading one and uses an unpadded exponent with no plus sign.
  // Rounding can carry into the exponent, so 9.999 at 2 becomes 1.00e1, and exact ties go to even,
  // so 1.5 and 2.5 both give 2e0. The smallest subnormal shows its exact value, 4.941e-324, rather
  // than its shortest digits.
  const std::vector<PrecCase> cases = {
      {0.0123, 4, "1.2300e-2"},
      {0.0, 2, "0.00e0"},
      {-0.0, 1, "-0.0e0"},
      {123456.0, 2, "1.23e5"},
      {9.999, 2, "1.00e1"},
      {1.5, 0, "2e0"},
      {2.5, 0, "2e0"},
      {1e-300, 1, "1.0e-300"},
      {1e23, 3, "1.000e23"},
      {DBL_MAX, 4, "1.7977e308"},
      {-5e-324, 3, "-4.941e-324"},
      {1.0, 4, "1.0000e0"},
      {kNaN, 4, "NaN"},
      {-kInf, 4, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_sci(c.x, c.n), c.text) << c.text;
}

TEST(NumFmt, ScientificShortest) {
  // Uses the shortest round-trip digits and omits the point when only one digit remains.
  const std::vector<Case> cases = {
      {1234.5, "1.2345e3"}, {1.0, "1e0"},       {1e-7, "1e-7"},      {0.0, "0e0"},
      {-0.0, "-0e0"},       {1e23, "1e23"},     {5e-324, "5e-324"},  {DBL_MAX, "1.7976931348623157e308"},
      {kNaN, "NaN"},        {kInf, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_sci_shortest(c.x), c.text) << c.text;
}

TEST(NumFmt, JsonNumbers) {
  // Going by these cases, fmt_json is positional from 0.00001 up to 9999999999999998 and uses an
  // exponent otherwise, with an explicit plus sign for large magnitudes. Whole values gain ".0",
  // and NaN and both infinities become null.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {255.0, "255.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {1e23, "1e+23"},
      {1e39, "1e+39"},
      {9007199254740992.0, "9007199254740992.0"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_json(c.x), c.text) << c.text;
}

TEST(NumFmt, MjcfNumbers) {
  // fmt_mjcf is positional from 1e-4 up to just below 1e16 and switches to an exponent without a
  // plus sign outside that range. Whole values gain ".0", and NaN and the infinities are spelled
  // out.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {-2.25, "-2.25"},
      {0.002, "0.002"},
      {0.00001, "1e-5"},
      {0.000015, "1.5e-5"},
      {9.9e-5, "9.9e-5"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {2.5e20, "2.5e20"},
      {1e39, "1e39"},
      {5e-324, "5e-324"},
      {-1e-300, "-1e-300"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_mjcf(c.x), c.text) << c.text;
  // The double just below 1e-4 has more digits and takes the exponent form.
  EXPECT_EQ(fmt_mjcf(std::nextafter(0.0001, 0.0)), "9.999999999999999e-5");
  // The double just below 1e16 is 9999999999999998, which is still below the threshold and stays
  // positional.
  EXPECT_EQ(fmt_mjcf(std::nextafter(1e16, 0.0)), "9999999999999998.0");
}

TEST(NumFmt, MjcfFloat32) {
  struct F {
    float x;
    std::string text;
  };
  // Uses the same thresholds and spellings as fmt_mjcf, but with float shortest digits. 16777216
  // is 2^24 and stays positional with ".0".
  const std::vector<F> cases = {
      {0.1f, "0.1"},
      {0.95f, "0.95"},
      {0.002f, "0.002"},
      {1e-4f, "0.0001"},
      {1e-5f, "1e-5"},
      {1e16f, "1e16"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_mjcf_f32(c.x), c.text) << c.text;
}

TEST(NumFmt, IndexList) {
  // An empty list prints as "[]"; elements are joined with a comma and a space.
  const std::vector<std::size_t> none, some = {0, 3, 12};
  EXPECT_EQ(quorvel::fmt_index_list(none), "[]");
  EXPECT_EQ(quorvel::fmt_index_list(some), "[0, 3, 12]");
}

TEST(Format, MessageTemplates) {
  // In the template, a bare {} maps to fmt_plain, {:.N} to fmt_fixed, {:.Ne} to fmt_sci and {:e}
  // to fmt_sci_shortest. Float arguments keep float digits, argument indexes may repeat, and
  // integers print in full.
  EXPECT_EQ(quorvel::format("x={} y={:.3} z={:.4e} n={} s={}", 1e23, 2.0, 0.0123, 42, "ab"),
            "x=100000000000000000000000 y=2.000 z=1.2300e-2 n=42 s=ab");
  EXPECT_EQ(quorvel::format("{} {:.3} {:.4e} {:e}", kNaN, kNaN, -kInf, kInf), "NaN NaN -inf inf");
  EXPECT_EQ(quorvel::format("{} {}", 0.1f, -0.0), "0.1 -0");
  EXPECT_EQ(quorvel::format("{:e} {:.3} {:e}", 0.1f, 0.1f, 0.1), "1e-1 0.100 1e-1");
  EXPECT_EQ(quorvel::format("{:e}", static_cast<double>(0.1f)), "1.0000000149011612e-1");
  EXPECT_EQ(quorvel::format("{0} then {1:.2} then {0}", 1.5, 2.0), "1.5 then 2.00 then 1.5");
  // Binding a temporary to a const reference checks that reference arguments are accepted like
  // values.
  const double& ref = 0.25;
  EXPECT_EQ(quorvel::format("{:e}", ref), "2.5e-1");
  const std::uint64_t big = 18446744073709551615ULL;
  EXPECT_EQ(quorvel::format("{} {}", big, -7), "18446744073709551615 -7");
  std::string held = "got {:.1}";
  // fmt::runtime is needed because the template is not a compile-time constant.
  EXPECT_EQ(quorvel::format(fmt::runtime(held), 0.25), "got 0.2");
}

TEST(Format, UnsupportedFloatSpecIsRefused) {
  // Any other float spec throws fmt::format_error at run time, including f, alignment, g, a point
  // with no digits and trailing characters.
  for (const char* spec : {"{:.3f}", "{:>8}", "{:g}", "{:.}", "{:.2ex}"})
    EXPECT_THROW((void)quorvel::format(fmt::runtime(spec), 1.0), fmt::format_error) << spec;
}

// Shortest digits agree with Python's repr (fixture: hex bits, repr digits as
// d.ddde<exp>), so the digits are not merely round-trip but also shortest.
TEST(NumFmt, ShortestDigitsMatchReference) {
  // The build supplies QUORVEL_TEST_DATA_DIR, which is joined to the file name by string literal
  // concatenation.
  std::ifstream in(QUORVEL_TEST_DATA_DIR "/shortest_digits.txt");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string hex, want;
    ls >> hex >> want;
    // Reads the hex field as a 64-bit pattern and reinterprets it as a double, so every value,
    // including subnormals, is specified exactly.
    const double x = std::bit_cast<double>(std::stoull(hex, nullptr, 16));
    EXPECT_EQ(fmt_sci_shortest(x), want) << hex;
    ++n;
  }
  // Fails if the fixture is empty or truncated, instead of passing with no checks run.
  EXPECT_GT(n, 500);
}

// Message text, JSON text and the exponent forms all read back to the same bits,
// by our reader and by the C library's.
TEST(NumFmt, RandomDoublesRoundTrip) {
  // A fixed seed makes each run draw the same values.
  quorvel::SplitMix64 rng(0x5EEDULL);
  // The edge values are placed first so they are checked on every run.
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, DBL_MAX, -DBL_MAX, DBL_MIN, 1e23, 1e-7};
  while (values.size() < 1'000'000) {
    // Raw bit patterns spread the values over every exponent. Infinities and NaN are dropped
    // because they have no digits to round-trip.
    const double x = std::bit_cast<double>(rng.next_u64());
    if (std::isfinite(x)) values.push_back(x);
  }
  std::size_t subnormals = 0;
  for (const double x : values) {
    if (std::fpclassify(x) == FP_SUBNORMAL) ++subnormals;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::string plain = fmt_plain(x);
    const auto p = quorvel::parse_f64(plain);
    ASSERT_TRUE(p.has_value()) << plain;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*p), bits) << plain;
    // The positional form must never fall back to an exponent, even for 1e-300 or DBL_MAX.
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(plain.c_str(), nullptr)), bits) << plain;
    const std::string json = fmt_json(x);
    const auto j = quorvel::parse_f64(json);
    ASSERT_TRUE(j.has_value()) << json;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*j), bits) << json;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(json.c_str(), nullptr)), bits) << json;
    const std::string mjcf = fmt_mjcf(x);
    // The MJCF text is checked only against the C library reader.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(mjcf.c_str(), nullptr)), bits) << mjcf;
  }
  // About 1 in 2048 patterns has a zero exponent field, so roughly 488 of a million are subnormal;
  // this check confirms that path was exercised.
  EXPECT_GT(subnormals, 100u);
  // Float text reads back to the same float.
  for (int i = 0; i < 100'000; ++i) {
    // Keeps the low 32 bits of each draw as the float pattern.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next_u64()));
    if (!std::isfinite(f)) continue;
    const std::string t = fmt_mjcf_f32(f);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(t.c_str(), nullptr)), std::bit_cast<std::uint32_t>(f)) << t;
  }
}

}  // namespace
