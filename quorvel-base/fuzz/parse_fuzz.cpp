// Fuzzes number parsing against the C library's reader, the number text round
// trip, and the text and path helpers on arbitrary bytes.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/text.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void round_trip(double x) {
  if (!std::isfinite(x)) return;
  for (const std::string& t : {quorvel::fmt_plain(x), quorvel::fmt_json(x), quorvel::fmt_mjcf(x),
                               quorvel::fmt_sci_shortest(x)}) {
    const auto back = quorvel::parse_f64(t);
    check(back && same_bits(*back, x), "number text reads back to the same bits");
  }
  (void)quorvel::fmt_fixed(x, 17);
  (void)quorvel::fmt_sci(x, 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);

  // The parser accepts a subset of what strtod accepts, with the same value.
  if (const auto v = quorvel::parse_f64(s)) {
    check(s.find('\0') == std::string::npos, "no NUL in accepted text");
    char* end = nullptr;
    const double ref = std::strtod(s.c_str(), &end);
    check(end == s.c_str() + s.size(), "strtod reads the whole accepted text");
    check(std::isnan(*v) ? std::isnan(ref) : same_bits(*v, ref), "same value as strtod");
    round_trip(*v);
  }
  if (const auto i = quorvel::parse_i64(s)) check(quorvel::parse_f64(s).has_value(), "an integer is a number");
  (void)quorvel::parse_u64(s);
  if (size == 8) {
    double x;
    std::memcpy(&x, data, 8);
    round_trip(x);
  }

  // Text helpers: lossy output is valid and only changes invalid input.
  const std::string lossy = quorvel::lossy_utf8(s);
  check(quorvel::is_valid_utf8(lossy), "lossy text is valid UTF-8");
  check((lossy == s) == quorvel::is_valid_utf8(s), "lossy text changes only invalid input");
  const std::string_view trimmed = quorvel::trim_ws(s);
  check(quorvel::trim_ws(trimmed) == trimmed, "trim is idempotent");
  for (const std::string_view piece : quorvel::split_ws(s))
    check(!piece.empty() && quorvel::split_ws(piece).size() == 1, "pieces hold no white space");
  const std::string quoted = quorvel::debug_quote(s);
  check(quorvel::is_valid_utf8(quoted) && quoted.size() >= 2, "quoted text is valid UTF-8");

  // Path rules never fail and the parent is a prefix of the path.
  if (const auto parent = quorvel::path_parent(s)) check(s.compare(0, parent->size(), *parent) == 0, "parent is a prefix");
  (void)quorvel::path_extension(s);
  (void)quorvel::path_stem(s);
  return 0;
}
