/*
 * Parses decimal text into double, int64_t and uint64_t, and returns an empty optional for
 * anything that is not entirely a number. Each entry point strips its own optional sign, so the
 * helpers only ever see unsigned text. parse_f64 checks the grammar with check_decimal before
 * calling std::from_chars; the magnitude estimate from that check picks infinity or zero when
 * from_chars reports out of range. Integers are read as uint64_t and then range-checked against
 * the sign.
 */
#include "quorvel/base/parse.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace quorvel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so the second argument must already be lower-case ASCII.
bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Checks the decimal grammar of an unsigned number and returns an estimate of
// its decimal magnitude (the exponent of its leading nonzero digit, clamped),
// used only to tell overflow from underflow. Returns false when malformed.
bool check_decimal(std::string_view s, long long& magnitude, bool& all_zero) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  long long lead = 0;  // position of the first nonzero digit relative to the point
  bool seen_nonzero = false;
  while (i < s.size() && is_digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++lead;
    ++i;
    ++int_digits;
  }
  long long frac_lead = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!seen_nonzero) {
        --frac_lead;
        if (s[i] != '0') {
          seen_nonzero = true;
          lead = frac_lead + 1;
        }
      }
      ++i;
      ++frac_digits;
    }
  }
  // A lone point is rejected here, and so is an exponent with no mantissa digits, such as "e5".
  if (int_digits + frac_digits == 0) return false;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) {
      // Accumulation stops once the exponent reaches one billion, so a very long exponent cannot
      // overflow; magnitude only needs the right sign.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  if (i != s.size()) return false;
  all_zero = !seen_nonzero;
  // magnitude is one more than the exponent of the leading digit: "123" gives 3, "0.001" gives -2
  // and "5e-1" gives 0; callers only test whether it is above zero.
  magnitude = lead + exp;
  return true;
}

template <class U>
std::optional<U> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  U v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The three words are matched without regard to case; inf and infinity keep the sign, but NaN
  // drops it.
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (iequals_ascii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  long long magnitude = 0;
  bool all_zero = false;
  if (!check_decimal(s, magnitude, all_zero)) return std::nullopt;
  // Zero is returned with its sign without calling from_chars, so "-0" and "-0e999" both give
  // negative zero.
  if (all_zero) return sign * 0.0;
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Leading digit far above or far below 1: the value overflowed or underflowed.
    return magnitude > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
  }
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return sign * v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto u = parse_digits<std::uint64_t>(s);
  if (!u) return std::nullopt;
  constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*u > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  // The magnitude of the most negative int64_t is max_pos + 1, which cannot be negated as an
  // int64_t, so that value is returned directly.
  if (*u > max_pos + 1) return std::nullopt;
  if (*u == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*u);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Only a plus sign is removed; a minus sign reaches parse_digits and is rejected there.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits<std::uint64_t>(s);
}

}  // namespace quorvel
