#pragma once
// Number text. Every number that reaches a user (messages, JSON files, MJCF
// documents) is written by one of these functions; never by iostreams,
// std::to_string or fmt's own float formatting, whose layouts differ.
//
// All shortest forms start from the shortest round-trip digits of the value
// (std::to_chars) and lay them out here, so large values never show the exact
// binary expansion that fixed-format printing would produce.
//
// Non-finite values are "NaN", "inf" and "-inf" in every message form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

// Message form "{}": shortest round-trip digits, positional, never an exponent,
// no fractional part for integral values. 1e23 -> "100000000000000000000000",
// 1e-7 -> "0.0000001", -0.0 -> "-0".
std::string fmt_plain(double x);
// The same layout over the shortest digits that read back to the same float.
std::string fmt_plain(float x);

// "{:.N}": exactly n digits after the point, correctly rounded from the exact
// binary value (n = 0 writes no point). 2.5 with n = 3 -> "2.500".
std::string fmt_fixed(double x, int n);

// "{:.Ne}": one digit, the point (only when n > 0), n digits, 'e', exponent
// with '-' when negative and no '+' or leading zeros. 0.0123, n = 4 -> "1.2300e-2".
std::string fmt_sci(double x, int n);
// "{:e}": shortest digits in that layout. 1234.5 -> "1.2345e3", 1e-7 -> "1e-7".
std::string fmt_sci_shortest(double x);
std::string fmt_sci_shortest(float x);

// Number in a JSON file: shortest digits; positional with at least one
// fractional digit when the decimal exponent is in -5..15 (1.0, 0.00001,
// 1000000000000000.0), otherwise mantissa, 'e', explicit sign, exponent
// (1e-6, 2.5e+16). Non-finite values are written as "null".
std::string fmt_json(double x);

// Number in an MJCF document: shortest digits; positional with at least one
// fractional digit when 1e-4 <= |x| < 1e16 or x is zero (0.0, -0.0), otherwise
// exponent form without '+' (1e-5, 1.5e-5, 1e16). "NaN", "inf", "-inf".
std::string fmt_mjcf(double x);
// The same layout over the shortest digits that read back to the same float
// (0.1f -> "0.1").
std::string fmt_mjcf_f32(float x);

// A list of indices: "[1, 2, 3]", "[]".
std::string fmt_index_list(std::span<const std::size_t> idx);

// A floating-point argument of quorvel::format. Its formatter understands
// "{}" (fmt_plain), "{:.N}" (fmt_fixed), "{:.Ne}" (fmt_sci) and "{:e}"
// (fmt_sci_shortest); anything else is a format error.
struct FloatArg {
  double value;
  bool is_f32;  // "{}" and "{:e}" then use the float's own shortest digits
};

namespace detail {
template <class T>
struct format_wrap {
  using type = T;
  static T&& wrap(T&& v) { return std::forward<T>(v); }
};
template <class T>
  requires std::is_floating_point_v<std::remove_cvref_t<T>>
struct format_wrap<T> {
  using type = FloatArg;
  static FloatArg wrap(T v) {
    return FloatArg{static_cast<double>(v), std::is_same_v<std::remove_cvref_t<T>, float>};
  }
};
template <class T>
using format_wrap_t = typename format_wrap<T>::type;
}  // namespace detail

// fmt::format with this system's number rules for double and float arguments;
// integers, strings and types with their own fmt::formatter pass through.
//
// Conventions for message templates:
// - Debug placeholders ("{:?}") are written "{}"; the argument supplies the
//   debug text itself: an enum passes its own name (its name function or its
//   fmt::formatter), a string or path passes debug_quote(...) (text.hpp).
// - fmt refuses to mix "{}" with "{2}": write every placeholder of such a
//   template with its index ("{0}", "{1:.3}", "{2}").
// - Texts held at run time go through fmt::runtime(text).
template <class... Args>
std::string format(fmt::format_string<detail::format_wrap_t<Args>...> f, Args&&... args) {
  return fmt::vformat(f, fmt::make_format_args(detail::format_wrap<Args>::wrap(std::forward<Args>(args))...));
}

}  // namespace quorvel

template <>
struct fmt::formatter<quorvel::FloatArg> {
  enum class Kind : unsigned char { Plain, Fixed, Sci, SciShortest };
  Kind kind = Kind::Plain;
  int precision = 0;

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    auto end = ctx.end();
    if (it == end || *it == '}') return it;
    if (*it == '.') {
      ++it;
      if (it == end || *it < '0' || *it > '9') fmt::detail::throw_format_error("quorvel::format: digits expected after '.'");
      int n = 0;
      while (it != end && *it >= '0' && *it <= '9') {
        n = n * 10 + (*it - '0');
        if (n > 1000) fmt::detail::throw_format_error("quorvel::format: precision too large");
        ++it;
      }
      precision = n;
      kind = Kind::Fixed;
      if (it != end && *it == 'e') {
        kind = Kind::Sci;
        ++it;
      }
    } else if (*it == 'e') {
      kind = Kind::SciShortest;
      ++it;
    }
    if (it != end && *it != '}') fmt::detail::throw_format_error("quorvel::format: unsupported float format spec");
    return it;
  }

  template <class FormatContext>
  auto format(const quorvel::FloatArg& a, FormatContext& ctx) const -> decltype(ctx.out()) {
    std::string s;
    switch (kind) {
      case Kind::Plain:
        s = a.is_f32 ? quorvel::fmt_plain(static_cast<float>(a.value)) : quorvel::fmt_plain(a.value);
        break;
      case Kind::Fixed: s = quorvel::fmt_fixed(a.value, precision); break;
      case Kind::Sci: s = quorvel::fmt_sci(a.value, precision); break;
      case Kind::SciShortest:
        s = a.is_f32 ? quorvel::fmt_sci_shortest(static_cast<float>(a.value)) : quorvel::fmt_sci_shortest(a.value);
        break;
    }
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
