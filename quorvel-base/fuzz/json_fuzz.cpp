// Arbitrary bytes through the JSON reader (generic and typed, from text and
// from the value tree) and the number parser. Checks:
// - what the writer writes (pretty and compact) reads back to the same tree;
// - every error from text carries a position;
// - a typed read that succeeds from text also succeeds, with the same result,
//   from the text's value tree (when the text reads as one);
// - a finite number read by parse_f64 reads back bit for bit from its message
//   text and from its JSON text.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"

namespace {

namespace json = quorvel::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

struct Item {
  std::string name;
  std::optional<std::array<double, 3>> pos;
  std::uint64_t seed = 0;
  std::vector<std::optional<float>> xs;
  std::size_t variant = 0;
  double r = 0;
  std::optional<json::Value> extra;

  bool operator==(const Item&) const = default;
};

constexpr json::Field kItemFields[] = {{"name", json::Presence::Required}, {"pos", json::Presence::Optional},
                                       {"seed", json::Presence::Required}, {"xs", json::Presence::Defaulted},
                                       {"kind", json::Presence::Defaulted}, {"extra", json::Presence::Defaulted}};
constexpr json::Record kItem{"Item", kItemFields};
constexpr json::Record kStrictItem{"Item", kItemFields, true};
constexpr std::string_view kKinds[] = {"a", "b"};
constexpr json::Tagged kKind{"Kind", "type", kKinds};
constexpr json::Field kKindFields[] = {{"r", json::Presence::Optional}};
constexpr json::Record kKindRecord{"B", kKindFields, true};

json::Status read_item(json::Reader& r, const json::Record& rec, Item& it) {
  return r.record(rec, [&](std::size_t f, json::Reader& v) -> json::Status {
    switch (f) {
      case 0: return v.read(it.name);
      case 1: return v.read(it.pos);
      case 2: return v.read(it.seed);
      case 3: return v.read(it.xs);
      case 4:
        return v.tagged(kKind, [&](std::size_t k, json::Reader& rest) -> json::Status {
          it.variant = k;
          return rest.record(kKindRecord, [&](std::size_t, json::Reader& x) { return x.read(it.r); });
        });
      default: return v.read(it.extra);
    }
  });
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void generic(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) {
    check(v.error().line >= 1, "a text error has a position");
    return;
  }
  for (const std::string& out : {json::to_compact(*v), json::to_pretty(*v)}) {
    auto back = json::parse(out);
    check(back.ok(), "written text reads back");
    check(*back == *v, "written text reads back to the same tree");
  }
}

void typed(std::string_view text) {
  auto tree = json::parse(text);
  for (const json::Record* rec : {&kItem, &kStrictItem}) {
    Item from_text;
    auto st = json::read_text(text, [&](json::Reader& r) { return read_item(r, *rec, from_text); });
    if (!st.ok()) {
      check(st.error().line >= 1 || !st.error().msg.empty(), "a typed error has a message");
      continue;
    }
    if (!tree.ok()) continue;  // a skipped value is checked for its syntax only
    Item from_value;
    auto sv = json::read_value(*tree, [&](json::Reader& r) { return read_item(r, *rec, from_value); });
    check(sv.ok(), "a record read from text reads from its value tree");
    check(from_text == from_value, "the same record from text and from the tree");
  }
}

void number(std::string_view text) {
  const auto x = quorvel::parse_f64(text);
  if (!x || !std::isfinite(*x)) return;
  const auto plain = quorvel::parse_f64(quorvel::fmt_plain(*x));
  check(plain && same_bits(*plain, *x), "message text reads back");
  auto j = json::parse(quorvel::fmt_json(*x));
  check(j.ok() && j->as_f64() && same_bits(*j->as_f64(), *x), "JSON text reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  generic(text);
  typed(text);
  number(text);
  return 0;
}
