#include "quorvel/base/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvel {
namespace {

// Shortest round-trip digits of a finite value: the significant digits without
// sign or point, and the decimal exponent of the first digit (value =
// d.ddd x 10^exp10). Zero gives digits "0" and exponent 0.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};

template <class F>
Digits shortest_digits(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  const std::string_view ex = s.substr(e + 1);
  int v = 0;
  for (char c : ex.substr(1)) v = v * 10 + (c - '0');
  d.exp10 = ex.front() == '-' ? -v : v;
  return d;
}

// Positional layout of the digits; min_frac = 1 adds ".0" to integral values.
std::string positional(const Digits& d, int min_frac) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exp10;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  } else if (e >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(e - (n - 1)), '0');
    if (min_frac > 0) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
  }
  return out;
}

// Mantissa with a point only when there is more than one digit, then 'e'.
std::string exponential(const Digits& d, bool plus_sign) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  if (d.exp10 < 0)
    out.push_back('-');
  else if (plus_sign)
    out.push_back('+');
  out += std::to_string(std::abs(d.exp10));
  return out;
}

const char* non_finite(double x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fmt_plain(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  return positional(shortest_digits(x), 0);
}

std::string fmt_plain(float x) {
  if (!std::isfinite(x)) return non_finite(x);
  return positional(shortest_digits(x), 0);
}

std::string fmt_fixed(double x, int n) {
  if (!std::isfinite(x)) return non_finite(x);
  if (n < 0) n = 0;
  // Largest case: 309 integral digits, sign, point and n fraction digits.
  std::string buf(static_cast<std::size_t>(n) + 330, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, n);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

std::string fmt_sci(double x, int n) {
  if (!std::isfinite(x)) return non_finite(x);
  if (n < 0) n = 0;
  std::string buf(static_cast<std::size_t>(n) + 32, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific, n);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  // to_chars writes "e+05"/"e-05": drop the plus sign and leading zeros.
  const auto e = buf.find('e');
  const bool neg = buf[e + 1] == '-';
  std::size_t i = e + 2;
  while (i + 1 < buf.size() && buf[i] == '0') ++i;
  return buf.substr(0, e + 1) + (neg ? "-" : "") + buf.substr(i);
}

std::string fmt_sci_shortest(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  return exponential(shortest_digits(x), false);
}

std::string fmt_sci_shortest(float x) {
  if (!std::isfinite(x)) return non_finite(x);
  return exponential(shortest_digits(x), false);
}

std::string fmt_json(double x) {
  if (!std::isfinite(x)) return "null";
  const Digits d = shortest_digits(x);
  if (d.exp10 >= -5 && d.exp10 <= 15) return positional(d, 1);
  return exponential(d, true);
}

namespace {
// Shortest digits round monotonically, so comparing the digits' exponent with
// -4 and 16 is the same as comparing |x| with 1e-4 and 1e16 of the value's type.
std::string mjcf_layout(const Digits& d, bool zero) {
  if (zero || (d.exp10 >= -4 && d.exp10 < 16)) return positional(d, 1);
  return exponential(d, false);
}
}  // namespace

std::string fmt_mjcf(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  return mjcf_layout(shortest_digits(x), x == 0.0);
}

std::string fmt_mjcf_f32(float x) {
  if (!std::isfinite(x)) return non_finite(x);
  return mjcf_layout(shortest_digits(x), x == 0.0f);
}

std::string fmt_index_list(std::span<const std::size_t> idx) {
  std::string out = "[";
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(idx[i]);
  }
  out += "]";
  return out;
}

}  // namespace quorvel
