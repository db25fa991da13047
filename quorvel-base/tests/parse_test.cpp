/*
 * Pins the texts that parse_f64, parse_i64 and parse_u64 accept and the values they return. Float
 * results are compared by bit pattern, so signed zero and the last bit of rounding both count.
 * Overflow saturates to infinity and underflow to zero rather than failing. Any whitespace, stray
 * or embedded character, hex prefix, digit separator or partial word is refused. The decimal point
 * is always '.', whatever LC_NUMERIC is set to.
 */
#include "quorvel/base/parse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using quorvel::parse_f64;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Ok {
  std::string text;
  double value;
};

TEST(ParseF64, AcceptedTextsAndTheirValues) {
  // A sign, leading zeros, or a missing integer or fraction part are all accepted, and inf and
  // infinity match in any case. "0.00001e310" shows that the digit scale is combined with the
  // exponent before overflow is judged. 3e-324 exceeds half the smallest subnormal and rounds up
  // to it, while 1000000e-330 is 1e-324, below that half, and gives zero.
  const std::vector<Ok> cases = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"00012", 12.0},
      {"1e5", 1e5},
      {"1E+5", 1e5},
      {"2.5e-3", 2.5e-3},
      {"0.1", 0.1},
      {"inf", kInf},
      {"INF", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"-iNf", -kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999", kInf},
      {"0.00001e310", 1e305},
      {"1.7976931348623157e308", DBL_MAX},
      {"1.7976931348623159e308", kInf},  // past the rounding boundary of the largest double
      {"5e-324", 5e-324},
      {"3e-324", 5e-324},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e-400", 0.0},
      {"1000000e-330", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"9007199254740993", 9007199254740992.0},  // tie to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    const auto v = parse_f64(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // Comparing bits catches a wrong sign on zero and any one-ulp rounding error that == on close
    // values could hide.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
}

TEST(ParseF64, SignedZeroAndNaN) {
  // == cannot tell -0 from 0, so signbit checks the sign, including when -1e-400 underflows. NaN
  // is accepted in any case and with either sign, but its sign is not checked.
  for (const char* t : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    const auto v = parse_f64(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(*v == 0.0 && std::signbit(*v)) << t;
  }
  for (const char* t : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    const auto v = parse_f64(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

TEST(ParseF64, RefusedTexts) {
  const std::vector<std::string> cases = {
      "",      " 1.5",  "1.5 ",   "\t1",    "+",        "-",          ".",      "e5",     "1e",
      "1e+",   "1e5.5", "1,5",    "0x10",   "1_000",    "--1",        "+-1",    "1..5",   "1.5.",
      "infin", "infinityx", "nan(1)", "nanx", "1d5", "1 000", std::string("1.5\0", 4), "\xd9\xa1", "١",
      "+ 1", "e", "inf inity"};
  for (const auto& t : cases) EXPECT_FALSE(parse_f64(t).has_value()) << '"' << t << '"';
}

TEST(ParseF64, IgnoresLocale) {
  // The locale name is copied, because the pointer setlocale returns may be overwritten by the
  // next call. Locales that are not installed are skipped, and the saved name is restored at the
  // end so later tests see the old setting.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  for (const char* loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (!std::setlocale(LC_NUMERIC, loc)) continue;
    EXPECT_EQ(parse_f64("1.25"), 1.25) << loc;
    EXPECT_FALSE(parse_f64("1,25").has_value()) << loc;
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ParseInt, SignedAndUnsigned) {
  struct I {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // One past either int64 limit, and longer digit strings, return nullopt instead of wrapping. A
  // decimal point or an exponent is refused even when the value is whole.
  const std::vector<I> signed_cases = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(quorvel::parse_i64(c.text), c.value) << c.text;

  struct U {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // "-0" is accepted for the signed parser but refused here, because any minus sign is rejected.
  const std::vector<U> unsigned_cases = {
      {"0", 0},
      {"+1", 1},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"7.0", std::nullopt},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(quorvel::parse_u64(c.text), c.value) << c.text;
}

}  // namespace
