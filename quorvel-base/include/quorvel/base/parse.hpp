#pragma once
// Text to number, locale-independent. No surrounding white space is accepted:
// callers that allow it trim first (trim_ws, text.hpp).
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

// A double: optional '+' or '-', then decimal digits with an optional point and
// fraction (at least one digit in all) and an optional exponent ('e' or 'E',
// optional sign, at least one digit); or "inf", "infinity", "nan" in any letter
// case. Rounded to nearest; beyond the double range gives +-inf, too small
// gives +-0. No hexadecimal, no "nan(...)", no separators, no empty text.
std::optional<double> parse_f64(std::string_view s);

// Decimal integers: optional '+' (and '-' for the signed form), at least one
// digit, nothing else. Out of range gives nothing. "-0" is 0 for i64 and
// refused for u64.
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace quorvel
