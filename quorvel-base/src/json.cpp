/*
 * Implements a JSON library in four parts: error messages that can carry a line and column, a
 * Value tree whose objects are kept sorted by key with one member per key, a text Parser, and a
 * Writer that emits compact or pretty text. The Parser and Reader::OfValue share one pull
 * interface, so a caller's callbacks read numbers, strings, sequences, maps, records and tagged
 * enums the same way from text (parse, read_text) or from an in-memory Value (read_value). For a
 * tagged enum, the Parser first buffers the rest of the container into a Value that keeps document
 * order and repeated keys. It then hands that Value to the variant callback through an OfValue in
 * content mode. The Writer keeps a stack of "has items" flags plus an after-key flag, so inside an
 * object each key call must be followed by exactly one value or container.
 */
#include "quorvel/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale.h>
#include <stdlib.h>

#include "quorvel/base/float32.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/text.hpp"

// Like QV_TRY for a Result<void, Error>.
#define QV_STATUS(expr)                                              \
  do {                                                               \
    auto qv_status_ = (expr);                                        \
    if (!qv_status_.ok()) return err(std::move(qv_status_).error()); \
  } while (0)

namespace quorvel::json {

// ---------------------------------------------------------------- errors

std::string Error::message() const {
  if (line == 0) return msg;
  return msg + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Both field errors wrap the key in backticks through custom, e.g. missing_field("id") gives
// "missing field `id`".
Error Error::missing_field(std::string_view key) { return custom("missing field `" + std::string(key) + "`"); }

Error Error::duplicate_field(std::string_view key) { return custom("duplicate field `" + std::string(key) + "`"); }

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // No names gives an empty string and one name gives "`a`". Two names return early without the
  // "one of " prefix; three or more get that prefix and comma separators, e.g. "one of `a`, `b`,
  // `c`".
  std::string s;
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "`" + string.
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

}  // namespace

// An empty expected list is worded as "there are no fields" instead of ending the message with an
// empty list.
Error Error::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom("unknown field `" + std::string(key) + "`, there are no fields");
  return custom("unknown field `" + std::string(key) + "`, expected " + one_of(expected));
}

Error Error::unknown_variant(std::string_view tag, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom("unknown variant `" + std::string(tag) + "`, there are no variants");
  return custom("unknown variant `" + std::string(tag) + "`, expected " + one_of(expected));
}

// Used when the value found is of the wrong kind (a float where an integer is wanted).
// invalid_value below is used when the kind is right but the value is out of the caller's range.
Error Error::invalid_type(std::string_view found, std::string_view expected) {
  return custom("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return custom("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// len is the number of elements actually found, not the number expected, e.g. a tuple of 3 given 2
// elements reports "invalid length 2, expected an array of length 3".
Error Error::invalid_length(std::size_t len, std::string_view expected) {
  return custom("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------- values

// Access to the member list without the ordering invariant: a tagged enum's
// buffered rest keeps document order and repeated keys, as read.
struct ValueAccess {
  // Skips sort_unique, so the object keeps members in the order given, repeats included. Only raw
  // parsing and the buffered rest of tagged enums build objects this way.
  static Value raw_object(Value::Object members) {
    Value v;
    v.kind_ = Value::Kind::Object;
    v.o_ = std::move(members);
    return v;
  }
  // After the stable sort, equal keys are adjacent in their original order, so one pass keeps the
  // last. E.g. [b:1, a:2, b:3] sorts to [a:2, b:1, b:3] and collapses to [a:2, b:3].
  static void sort_unique(Value::Object& m) {
    // Stable, so among equal keys the later member stays last and wins.
    std::stable_sort(m.begin(), m.end(), [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
    // A fresh vector is filled and swapped in, so members are moved out of m rather than erased in
    // place.
    Value::Object out;
    out.reserve(m.size());
    for (auto& kv : m) {
      if (!out.empty() && out.back().first == kv.first)
        out.back().second = std::move(kv.second);
      else
        out.push_back(std::move(kv));
    }
    m = std::move(out);
  }
  // A copy with every object ordered and de-duplicated.
  static Value normalized(const Value& v) {
    // Rebuilds arrays and objects recursively; objects go through Value::object, which sorts and
    // de-duplicates at every nesting level. Scalars are returned as copies.
    if (v.is_array()) {
      Value::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(normalized(e));
      return Value(std::move(a));
    }
    if (v.is_object()) {
      Value::Object m;
      m.reserve(v.as_object().size());
      for (const auto& kv : v.as_object()) m.emplace_back(kv.first, normalized(kv.second));
      return Value::object(std::move(m));
    }
    return v;
  }
};

// Non-negative values are stored as U64 and only negatives as I64. Each integer therefore has one
// kind, which operator== and as_u64 depend on: 5 built from long long equals 5 built from
// unsigned.
Value::Value(long long v) {
  if (v < 0) {
    kind_ = Kind::I64;
    i_ = v;
  } else {
    kind_ = Kind::U64;
    u_ = static_cast<std::uint64_t>(v);
  }
}

// Establishes the sorted, one-member-per-key order that find and set search with lower_bound.
Value Value::object(Object members) {
  ValueAccess::sort_unique(members);
  return ValueAccess::raw_object(std::move(members));
}

// A U64 converts only up to INT64_MAX, e.g. 9223372036854775807 succeeds but 9223372036854775808
// gives nullopt.
std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ == Kind::I64) return i_;
  if (kind_ == Kind::U64 && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(u_);
  return std::nullopt;
}

// I64 holds only negatives (see the long long constructor), so refusing it here refuses exactly
// the negative integers.
std::optional<std::uint64_t> Value::as_u64() const {
  if (kind_ == Kind::U64) return u_;
  return std::nullopt;
}

// Integers convert to double and can lose precision, e.g. 18446744073709551615 becomes
// 1.8446744073709552e19; non-numbers give nullopt.
std::optional<double> Value::as_f64() const {
  switch (kind_) {
    case Kind::I64: return static_cast<double>(i_);
    case Kind::U64: return static_cast<double>(u_);
    case Kind::F64: return f_;
    default: return std::nullopt;
  }
}

// Binary search over members, relying on the key order that Value::object and set maintain; a
// non-object or an absent key gives nullptr.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == o_.end() || it->first != key) return nullptr;
  return &it->second;
}

void Value::set(std::string key, Value v) {
  // A non-object, including a scalar or array, is replaced by an empty object first, so its
  // previous content is dropped.
  if (kind_ != Kind::Object) *this = object();
  // lower_bound gives both the match to overwrite and the insertion point that keeps keys sorted.
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != o_.end() && it->first == key)
    it->second = std::move(v);
  else
    o_.emplace(it, std::move(key), std::move(v));
}

// Kinds must match, so U64 1 and F64 1.0 are unequal. Floats compare with ==, so NaN never equals
// itself and 0.0 equals -0.0. Objects compare member by member in stored order.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.b_ == b.b_;
    case Value::Kind::I64: return a.i_ == b.i_;
    case Value::Kind::U64: return a.u_ == b.u_;
    case Value::Kind::F64: return a.f_ == b.f_;
    case Value::Kind::String: return a.s_ == b.s_;
    case Value::Kind::Array: return a.a_ == b.a_;
    case Value::Kind::Object: return a.o_ == b.o_;
  }
  // Reached only if the kind holds a value outside the enumerators listed above.
  return false;
}

// ---------------------------------------------------------------- messages

namespace {

// A float as the reader's messages show it: shortest round-trip digits,
// positional with ".0" for integral values when 1e-5 <= |x| < 1e16, otherwise
// one digit, optional fraction, 'e' and the exponent without '+' (1e16, 1e-6,
// 1.8446744073709552e19).
std::string float_text(double x) {
  // NaN and infinities are spelled out, since to_chars would not give the digit form the branches
  // below expect.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format with no precision yields the shortest digits that round-trip, e.g.
  // "1.8446744073709552e+19" or "1e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  // Collects the significant digits without the point, e.g. "1.5e+00" gives "15"; the exponent
  // then says where the point goes.
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // The exponent sign '+' is skipped because from_chars accepts only a leading '-'.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the point after the first kk digits
  // All digits fall before the point: "1e+02" has digits "1" and kk 3, so two zeros are padded and
  // ".0" added, giving "100.0".
  if (len <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string int_text(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string int_text(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string float_desc(double f) { return "floating point `" + float_text(f) + "`"; }
std::string string_desc(std::string_view s) { return "string " + debug_quote(s); }

// Zero gets its own wording, so a 0-tuple reads "expected an empty array".
std::string array_expected(std::size_t n) {
  return n == 0 ? std::string("an empty array") : "an array of length " + std::to_string(n);
}
// Used when a record given as an array has too few elements; the count is all fields, defaulted
// ones included.
std::string record_length_expected(const Record& rec) {
  return "struct " + std::string(rec.name) + " with " + std::to_string(rec.fields.size()) + " elements";
}
// Singular for exactly one, e.g. 1 gives "1 element in sequence" and 3 gives "3 elements in
// sequence".
std::string sequence_expected(std::size_t used) {
  return used == 1 ? std::string("1 element in sequence") : std::to_string(used) + " elements in sequence";
}

// The float nearest to a JSON number's text (not to its double, which can be
// a halfway point between floats). glibc's strtof_l rounds correctly; the C
// locale keeps '.' the decimal point whatever the process's locale.
float nearest_f32(std::string_view text) {
  // The C locale is created once, on the first call, and kept for the process's life.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtof_l needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string z(text);
  return strtof_l(z.c_str(), nullptr, c_locale);
}

// Declared keys in field order, for the list inside an unknown-field error.
std::vector<std::string_view> field_names(const Record& rec) {
  std::vector<std::string_view> names;
  names.reserve(rec.fields.size());
  for (const auto& f : rec.fields) names.push_back(f.key);
  return names;
}

// Linear scan returning fields.size() as the not-found value; if two fields share a key, the first
// one matches.
std::size_t field_index(const Record& rec, std::string_view key) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i)
    if (rec.fields[i].key == key) return i;
  return rec.fields.size();
}

// Same convention as field_index: variants.size() means no variant has that name.
std::size_t variant_index(const Tagged& t, std::string_view name) {
  for (std::size_t i = 0; i < t.variants.size(); ++i)
    if (t.variants[i] == name) return i;
  return t.variants.size();
}

// Reports the first Required field, in declaration order, whose seen flag is unset; fields of
// other presence are never reported. seen must have one entry per field.
Status missing_required(const Record& rec, const std::vector<char>& seen) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i)
    if (rec.fields[i].presence == Presence::Required && !seen[i]) return err(Error::missing_field(rec.fields[i].key));
  return {};
}

}  // namespace

// The wording used for the found value in invalid_type and invalid_value messages, e.g. a string
// value gives "string" followed by its debug_quote form.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::I64: return int_text(*v.as_i64());
    case Value::Kind::U64: return int_text(*v.as_u64());
    case Value::Kind::F64: return float_desc(*v.as_f64());
    case Value::Kind::String: return string_desc(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  // Reached only if the kind holds a value outside the enumerators listed above.
  return "null";
}

// ---------------------------------------------------------------- text reader

namespace {

// depth_ starts at this value, and open, any_array and any_object each decrement it, refusing when
// it reaches zero.
constexpr int kDepth = 128;  // 127 nested levels read, the 128th refused

// Only the field matching kind is meaningful. text keeps the number as written so f32 can round
// from the decimal text rather than from the double.
struct Number {
  enum Kind : std::uint8_t { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // as written

  Value value() const {
    switch (kind) {
      case U: return Value(static_cast<unsigned long long>(u));
      case I: return Value(static_cast<long long>(i));
      case F: break;
    }
    return Value(f);
  }
  double as_f64() const { return kind == U ? static_cast<double>(u) : kind == I ? static_cast<double>(i) : f; }
  // The message wording for this number, e.g. "integer `300`" or "floating point `1.5`", using
  // float_text for floats.
  std::string describe() const { return kind == U ? int_text(u) : kind == I ? int_text(i) : float_desc(f); }
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit; hex4 relies on this to flag a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads JSON text one value at a time. An error found in the text carries the
// position where it was found; an error made by a caller's callback or by a
// record rule is given the position where its enclosing array or object was
// left (after its closing bracket when that came next).
class Parser final : public Reader {
 public:
  // Only a view is kept, so the text must outlive the Parser and every Number whose text points
  // into it.
  explicit Parser(std::string_view s) : s_(s) {}

  Status end() {
    // After the top value only whitespace may remain; any other byte is reported at that byte's
    // column.
    if (ws() >= 0) return err(peeked("trailing characters"));
    return {};
  }

  // Any value. `raw` keeps object members as written (order and repeats).
  Result<Value, Error> any(bool raw) {
    // Dispatch is on the first non-whitespace byte. A literal consumes its first letter and ident
    // checks the rest, so "nul" fails with an EOF error and "nux" with "expected ident".
    const int c = ws();
    switch (c) {
      case -1: return err(peeked("EOF while parsing a value"));
      case 'n': ++i_; QV_STATUS(ident("ull")); return Value();
      case 't': ++i_; QV_STATUS(ident("rue")); return Value(true);
      case 'f': ++i_; QV_STATUS(ident("alse")); return Value(false);
      case '"': {
        ++i_;
        QV_TRY(s, string_body());
        return Value(std::move(*s));
      }
      case '[': return any_array(raw);
      case '{': return any_object(raw);
      default: break;
    }
    if (c == '-' || is_digit(c)) {
      QV_TRY(n, number());
      return n->value();
    }
    return err(peeked("expected value"));
  }

  // Integers are accepted too and converted to double.
  Result<double, Error> f64() override {
    QV_TRY(n, typed_number("f64"));
    return n->as_f64();
  }
  Result<float, Error> f32() override {
    QV_TRY(n, typed_number("f32"));
    // Integers round to float directly: through double they could round twice.
    if (n->kind == Number::U) return static_cast<float>(n->u);
    if (n->kind == Number::I) return static_cast<float>(n->i);
    return nearest_f32(n->text);
  }
  // max is the caller's bound and name its type text for messages. A float is a type error, while
  // a negative or too-large integer is a value error. Either gets the position just after the
  // number, e.g. 300 with max 255 gives "invalid value: integer `300`, expected " plus name.
  Result<std::uint64_t, Error> uint(std::uint64_t max, std::string_view name) override {
    QV_TRY(n, typed_number(name));
    if (n->kind == Number::U && n->u <= max) return n->u;
    if (n->kind == Number::F) return err(fix(Error::invalid_type(n->describe(), name)));
    return err(fix(Error::invalid_value(n->describe(), name)));
  }
  // U numbers are also accepted up to max, clamped at zero, so a negative max can never turn into
  // a huge unsigned bound. With min -128 and max 127, "-5" passes as I, "100" passes as U, and
  // "200" gives invalid_value.
  Result<std::int64_t, Error> sint(std::int64_t min, std::int64_t max, std::string_view name) override {
    QV_TRY(n, typed_number(name));
    if (n->kind == Number::I && n->i >= min && n->i <= max) return n->i;
    if (n->kind == Number::U && n->u <= static_cast<std::uint64_t>(std::max<std::int64_t>(max, 0)))
      return static_cast<std::int64_t>(n->u);
    if (n->kind == Number::F) return err(fix(Error::invalid_type(n->describe(), name)));
    return err(fix(Error::invalid_value(n->describe(), name)));
  }
  Result<bool, Error> boolean() override {
    const int c = ws();
    if (c < 0) return err(peeked("EOF while parsing a value"));
    // Only a true or false literal is read; anything else goes to invalid, which reads the value
    // found so the message can name it.
    if (c == 't' || c == 'f') {
      ++i_;
      QV_STATUS(ident(c == 't' ? "rue" : "alse"));
      return c == 't';
    }
    return err(invalid("a boolean"));
  }
  Result<std::string, Error> string() override {
    const int c = ws();
    if (c < 0) return err(peeked("EOF while parsing a value"));
    if (c != '"') return err(invalid("a string"));
    ++i_;
    return string_body();
  }
  Result<Value, Error> value() override { return any(false); }
  Status skip() override { return ignore(); }
  // Peeks only: any byte other than 'n' returns true without consuming, so the caller then reads
  // the present value itself, while null is consumed.
  Result<bool, Error> some() override {
    if (ws() != 'n') return true;
    ++i_;
    QV_STATUS(ident("ull"));
    return false;
  }

  // Errors from next_element or from each are kept in ret instead of returned at once, so that
  // close_seq still restores the depth counter and gives a callback's error its position.
  Status seq(const Each& each) override {
    QV_STATUS(open('[', "a sequence"));
    Status ret;
    for (bool first = true;; first = false) {
      auto more = next_element(first);
      if (!more.ok()) {
        ret = err(std::move(more).error());
        break;
      }
      if (!*more) break;
      ret = each(*this);
      if (!ret.ok()) break;
    }
    return close_seq(std::move(ret));
  }

  // Fewer than n elements gives invalid_length with the count read. Extra elements are caught by
  // end_seq inside close_seq, e.g. [1,2,3] for n 2 gives "trailing characters" at the '3'.
  Status tuple(std::size_t n, const EachIndexed& each) override {
    const std::string expected = array_expected(n);
    QV_STATUS(open('[', expected));
    Status ret;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = next_element(i == 0);
      if (!more.ok()) {
        ret = err(std::move(more).error());
        break;
      }
      if (!*more) {
        ret = err(Error::invalid_length(i, expected));
        break;
      }
      ret = each(i, *this);
      if (!ret.ok()) break;
    }
    return close_seq(std::move(ret));
  }

  // Keys reach each in document order, and a repeated key is passed again each time; nothing is
  // sorted or merged here.
  Status map(const EachKeyed& each) override {
    QV_STATUS(open('{', "a map"));
    Status ret;
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key.ok()) {
        ret = err(std::move(key).error());
        break;
      }
      if (!*key) break;
      ret = colon();
      if (ret.ok()) ret = each(**key, *this);
      if (!ret.ok()) break;
    }
    return close_map(std::move(ret));
  }

  Status record(const Record& rec, const EachIndexed& field) override {
    const int c = ws();
    // The array form is positional: field i takes element i. A missing element is allowed only
    // while the fields left are Defaulted. E.g. with fields (a Required, b Defaulted), "[1]" reads
    // a and skips b, while "[]" gives "invalid length 0, expected struct <name> with 2 elements".
    if (c == '[' && !rec.object_only) {
      // c is already '[', so open cannot refuse here and the empty expected text never appears in
      // a message.
      QV_STATUS(open('[', ""));
      Status ret;
      bool first = true;
      for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        auto more = next_element(first);
        if (!more.ok()) {
          ret = err(std::move(more).error());
          break;
        }
        if (!*more) {
          // After the closing bracket, next_element keeps returning false, so every remaining
          // field is checked and a Required field after a Defaulted one still fails.
          if (rec.fields[i].presence == Presence::Defaulted) continue;
          ret = err(Error::invalid_length(i, record_length_expected(rec)));
          break;
        }
        // first is cleared only after an element is read, so the comma check starts with the
        // second element actually present.
        first = false;
        ret = field(i, *this);
        if (!ret.ok()) break;
      }
      return close_seq(std::move(ret));
    }
    QV_STATUS(open('{', "struct " + std::string(rec.name)));
    // One flag per field, to catch a repeated key and, at the closing brace, any Required field
    // never given.
    std::vector<char> seen(rec.fields.size(), 0);
    Status ret;
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key.ok()) {
        ret = err(std::move(key).error());
        break;
      }
      if (!*key) {
        ret = missing_required(rec, seen);
        break;
      }
      const std::size_t idx = field_index(rec, **key);
      if (idx == rec.fields.size()) {
        // Without deny_unknown, an unknown key's value is still syntax-checked by skip but
        // discarded.
        if (rec.deny_unknown) {
          ret = err(Error::unknown_field(**key, field_names(rec)));
          break;
        }
        ret = colon();
        if (ret.ok()) ret = skip();
        if (!ret.ok()) break;
        continue;
      }
      if (seen[idx]) {
        ret = err(Error::duplicate_field(**key));
        break;
      }
      seen[idx] = 1;
      ret = colon();
      if (ret.ok()) ret = field(idx, *this);
      if (!ret.ok()) break;
    }
    return close_map(std::move(ret));
  }

  // Accepts either an array whose first element names the variant, or an object whose tag key may
  // appear anywhere among the members. Everything else is read with raw any, keeping order and
  // repeats. It is then handed to the variant callback as an OfValue in content mode, which
  // reports lengths as sequence counts and normalizes values on request.
  Status tagged(const Tagged& t, const EachIndexed& variant) override {
    const int c = ws();
    std::optional<std::size_t> which;
    Value rest;
    if (c == '[') {
      QV_STATUS(open('[', ""));
      Value::Array elems;
      Status ret;
      // The variant name must be the first element; an empty array gives missing_field with the
      // tag name.
      auto more = next_element(true);
      if (!more.ok()) {
        ret = err(std::move(more).error());
      } else if (!*more) {
        ret = err(Error::missing_field(t.tag));
      } else {
        auto k = variant_ident(t);
        if (!k.ok()) ret = err(std::move(k).error());
        else which = *k;
      }
      // The remaining elements are buffered only while no error has occurred; close_seq still runs
      // afterwards to restore depth and position an error.
      while (ret.ok()) {
        auto next = next_element(false);
        if (!next.ok()) {
          ret = err(std::move(next).error());
          break;
        }
        if (!*next) break;
        auto v = any(true);
        if (!v.ok()) {
          ret = err(std::move(v).error());
          break;
        }
        elems.push_back(std::move(*v));
      }
      QV_STATUS(close_seq(std::move(ret)));
      rest = Value(std::move(elems));
    } else {
      // In the object form the tag member is read for the variant and left out of the buffered
      // members; every other member is kept as written.
      QV_STATUS(open('{', "internally tagged enum " + std::string(t.name)));
      Value::Object members;
      Status ret;
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key.ok()) {
          ret = err(std::move(key).error());
          break;
        }
        if (!*key) {
          if (!which) ret = err(Error::missing_field(t.tag));
          break;
        }
        if (**key == t.tag) {
          if (which) {
            ret = err(Error::duplicate_field(t.tag));
            break;
          }
          ret = colon();
          if (!ret.ok()) break;
          auto k = variant_ident(t);
          if (!k.ok()) {
            ret = err(std::move(k).error());
            break;
          }
          which = *k;
          continue;
        }
        ret = colon();
        if (!ret.ok()) break;
        auto v = any(true);
        if (!v.ok()) {
          ret = err(std::move(v).error());
          break;
        }
        members.emplace_back(std::move(**key), std::move(*v));
      }
      QV_STATUS(close_map(std::move(ret)));
      rest = ValueAccess::raw_object(std::move(members));
    }
    OfValue content(rest, true);
    // which is always set at this point: each path that leaves it empty has already returned an
    // error through close_seq or close_map.
    return variant(*which, content);
  }

 private:
  // Bytes are read as unsigned char, so bytes from 0x80 up are non-negative and cannot be confused
  // with -1 for end of text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  // Skips only the four JSON whitespace bytes and returns the next byte without consuming it.
  int ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  Error at(std::size_t idx, std::string msg) const {
    Error e{std::move(msg)};
    const std::string_view head = s_.substr(0, idx);
    e.line = 1 + static_cast<std::uint64_t>(std::count(head.begin(), head.end(), '\n'));
    const auto nl = head.rfind('\n');
    e.column = nl == std::string_view::npos ? idx : idx - nl - 1;
    return e;
  }
  // At the bytes read so far.
  Error here(std::string msg) const { return at(i_, std::move(msg)); }
  // Including the byte looked at but not yet read.
  Error peeked(std::string msg) const { return at(std::min(s_.size(), i_ + 1), std::move(msg)); }
  // An error that already has a line is kept. One without (from an Error factory or a caller's
  // callback) is placed at the bytes read so far, e.g. just after the number that fell out of
  // range.
  Error fix(Error e) const {
    if (e.line != 0) return e;
    Error p = here(std::move(e.msg));
    return p;
  }

  Status ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) return err(here("EOF while parsing a value"));
      // The mismatched byte is consumed before the check, so the error column points at it.
      if (s_[i_++] != want) return err(here("expected ident"));
    }
    return {};
  }

  // Skips one value, checking its syntax only: no nesting limit (an explicit
  // stack instead of recursion), no range check of numbers, and \u escapes
  // are not paired up, since nothing of it is kept.
  Status ignore() {
    // outer is the stack of frames around the current one, and enclosing is the frame whose next
    // element is about to be read. A frame is stored as the bracket byte that opened it.
    std::string outer;  // frames around the current one
    char enclosing = 0;
    for (;;) {
      const int c = ws();
      char frame = 0;
      switch (c) {
        case -1: return err(peeked("EOF while parsing a value"));
        case 'n': ++i_; QV_STATUS(ident("ull")); break;
        case 't': ++i_; QV_STATUS(ident("rue")); break;
        case 'f': ++i_; QV_STATUS(ident("alse")); break;
        case '"': ++i_; QV_STATUS(ignore_string()); break;
        case '-': ++i_; QV_STATUS(ignore_number()); break;
        case '[':
        case '{':
          // Opening a container pushes the frame that was current and starts a new one with no
          // element read yet.
          if (enclosing) outer += enclosing;
          enclosing = 0;
          ++i_;
          frame = static_cast<char>(c);
          break;
        default:
          if (!is_digit(c)) return err(peeked("expected value"));
          QV_STATUS(ignore_number());
      }
      bool accept_comma = true;
      // A container just opened may close at once or start its first element, but must not see a
      // comma; after a finished element, control returns to the enclosing frame.
      if (frame) {
        accept_comma = false;
      } else if (enclosing) {
        frame = enclosing;
        enclosing = 0;
      } else if (!outer.empty()) {
        frame = outer.back();
        outer.pop_back();
      } else {
        return {};
      }
      // A comma moves on to the next element, while a closing bracket pops to the outer frame and
      // loops. E.g. in "[1,{}]" the '}' pops back to '[', then ']' empties the stack and the whole
      // value is done.
      for (;;) {
        const int d = ws();
        if (d == ',' && accept_comma) {
          ++i_;
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          ++i_;
          if (outer.empty()) return {};
          frame = outer.back();
          outer.pop_back();
          accept_comma = true;
          continue;
        }
        if (d < 0) return err(peeked(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
        if (accept_comma) return err(peeked(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        break;
      }
      // Each object element starts with a key string and a colon, checked here before its value is
      // skipped on the next pass.
      if (frame == '{') {
        const int k = ws();
        if (k < 0) return err(peeked("EOF while parsing an object"));
        if (k != '"') return err(peeked("key must be a string"));
        ++i_;
        QV_STATUS(ignore_string());
        QV_STATUS(colon());
      }
      enclosing = frame;
    }
  }

  Status ignore_number() {
    // Called after any '-' has been consumed. At end of text 0 is used, so the digit check fails
    // with "invalid number".
    const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
    if (c == '0') {
      if (is_digit(peek())) return err(peeked("invalid number"));
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      return err(here("invalid number"));
    }
    if (peek() == '.') {
      ++i_;
      if (!is_digit(peek())) return err(peeked("invalid number"));
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      const int e = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
      if (!is_digit(e)) return err(here("invalid number"));
      while (is_digit(peek())) ++i_;
    }
    return {};
  }

  // Same byte rules as string_body, but nothing is built, so the text's UTF-8 is not validated
  // here.
  Status ignore_string() {
    for (;;) {
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return err(here("EOF while parsing a string"));
      const char c = s_[i_++];
      if (c == '"') return {};
      if (c != '\\') return err(here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (i_ >= s_.size()) return err(here("EOF while parsing a string"));
      const char e = s_[i_++];
      if (e == 'u') {
        QV_TRY(h, hex4());
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return err(here("invalid escape"));
      }
    }
  }

  // A number at '-' or a digit. Integers that fit 64 bits stay integers ("-0"
  // is the float -0.0); every other number is parsed as a whole, correctly
  // rounded, and refused when beyond the double range.
  Result<Number, Error> number() {
    const std::size_t start = i_;
    const bool neg = peek() == '-';
    if (neg) ++i_;
    if (i_ >= s_.size()) return err(here("EOF while parsing a value"));
    const char first = s_[i_++];
    // A leading zero may not be followed by another digit, e.g. "01" is refused and "0.5"
    // accepted.
    if (first == '0') {
      if (is_digit(peek())) return err(peeked("invalid number"));
    } else if (is_digit(first)) {
      while (is_digit(peek())) ++i_;
    } else {
      return err(here("invalid number"));
    }
    bool integral = true;
    if (peek() == '.') {
      ++i_;
      if (!is_digit(peek())) return err(peeked(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
      while (is_digit(peek())) ++i_;
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return err(here("EOF while parsing a value"));
      // The exponent needs at least one digit after an optional sign, e.g. "1e" and "1e+" are
      // refused.
      if (!is_digit(s_[i_++])) return err(here("invalid number"));
      while (is_digit(peek())) ++i_;
      integral = false;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    Number n;
    n.text = text;
    if (integral) {
      // The sign is removed before from_chars, so "-5" parses as magnitude 5 and is negated below.
      const std::string_view digits = text.substr(neg ? 1 : 0);
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      // Digits that overflow 64 bits fall through to the float path, e.g. 18446744073709551616
      // becomes F 1.8446744073709552e19.
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!neg) {
          n.kind = Number::U;
          n.u = u;
          return n;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (u != 0 && u <= kMinMagnitude) {
          n.kind = Number::I;
          // 2^63 cannot be negated as int64, so that one magnitude maps straight to the int64
          // minimum.
          n.i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
          return n;
        }
      }
    }
    const auto f = parse_f64(text);
    // A text like "1e400" whose value rounds to infinity is refused here, not stored as infinite.
    if (!f || std::isinf(*f) || std::isnan(*f)) return err(here("number out of range"));
    n.kind = Number::F;
    n.f = *f;
    return n;
  }

  // A string after its opening quote.
  Result<std::string, Error> string_body() {
    std::string out;
    for (;;) {
      // Plain bytes between specials are appended as one run instead of byte by byte.
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return err(here("EOF while parsing a string"));
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') return err(here("control character (\\u0000-\\u001F) found while parsing a string"));
      QV_STATUS(escape(out));
    }
    // UTF-8 is checked once over the decoded result, so raw bytes and escapes are validated
    // together; the error is placed after the closing quote.
    if (!is_valid_utf8(out)) return err(here("invalid unicode code point"));
    return out;
  }

  Status escape(std::string& out) {
    if (i_ >= s_.size()) return err(here("EOF while parsing a string"));
    switch (s_[i_++]) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': return unicode_escape(out);
      default: return err(here("invalid escape"));
    }
  }

  Result<std::uint32_t, Error> hex4() {
    // With fewer than four bytes left, the cursor moves to the end so the EOF error points at the
    // end of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return err(here("EOF while parsing a string"));
    }
    std::uint32_t v = 0;
    bool ok = true;
    // All four bytes are consumed even when one is not hex, so an invalid escape is reported after
    // the whole group.
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      ok = ok && h >= 0;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return err(here("invalid escape"));
    return v;
  }

  Status unicode_escape(std::string& out) {
    QV_TRY(n, hex4());
    // A low surrogate cannot start a pair and is refused on its own.
    if (*n >= 0xDC00 && *n <= 0xDFFF) return err(here("lone leading surrogate in hex escape"));
    if (*n < 0xD800 || *n > 0xDBFF) {
      utf8_append(out, static_cast<char32_t>(*n));
      return {};
    }
    for (char want : {'\\', 'u'}) {
      if (i_ >= s_.size()) return err(here("EOF while parsing a string"));
      if (s_[i_++] != want) return err(here("unexpected end of hex escape"));
    }
    QV_TRY(n2, hex4());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err(here("lone leading surrogate in hex escape"));
    utf8_append(out, static_cast<char32_t>(0x10000 + ((*n - 0xD800) << 10) + (*n2 - 0xDC00)));
    return {};
  }

  // Before the next element of an array: false at its end.
  Result<bool, Error> next_element(bool first) {
    // On the first call a ']' means an empty array. Later calls require a comma first, and a ']'
    // right after that comma is "trailing comma".
    int c = ws();
    if (c == ']') return false;
    if (c < 0) return err(peeked("EOF while parsing a list"));
    if (!first) {
      if (c != ',') return err(peeked("expected `,` or `]`"));
      ++i_;
      c = ws();
    }
    if (c == ']') return err(peeked("trailing comma"));
    if (c < 0) return err(peeked("EOF while parsing a value"));
    return true;
  }

  // The next key of an object, or none at its end.
  Result<std::optional<std::string>, Error> next_key(bool first) {
    // Mirrors next_element for objects: a '}' ends the object, and a later key must follow a
    // comma; the key string is decoded in full, escapes included.
    int c = ws();
    if (c == '}') return std::optional<std::string>();
    if (c < 0) return err(peeked("EOF while parsing an object"));
    if (!first) {
      if (c != ',') return err(peeked("expected `,` or `}`"));
      ++i_;
      c = ws();
    }
    if (c == '"') {
      ++i_;
      QV_TRY(k, string_body());
      return std::optional<std::string>(std::move(*k));
    }
    if (c == '}') return err(peeked("trailing comma"));
    if (c < 0) return err(peeked("EOF while parsing a value"));
    return err(peeked("key must be a string"));
  }

  Status colon() {
    const int c = ws();
    if (c == ':') {
      ++i_;
      return {};
    }
    if (c < 0) return err(peeked("EOF while parsing an object"));
    return err(peeked("expected `:`"));
  }

  // Enters an array or object at `bracket`, or refuses the value found there.
  Status open(char bracket, std::string_view expected) {
    // The depth budget is shared with any_array and any_object, so values read through callbacks
    // and free values nest under one limit; close_seq and close_map give the level back.
    const int c = ws();
    if (c < 0) return err(peeked("EOF while parsing a value"));
    if (c != bracket) return err(invalid(expected));
    if (--depth_ == 0) return err(peeked("recursion limit exceeded"));
    ++i_;
    return {};
  }

  Status end_seq() {
    const int c = ws();
    if (c == ']') {
      ++i_;
      return {};
    }
    // A comma here means the sequence held more elements than the caller read. It is reported as
    // "trailing comma" only when ']' follows, e.g. "[1,]" after one element; otherwise as
    // "trailing characters".
    if (c == ',') {
      ++i_;
      return err(peeked(ws() == ']' ? "trailing comma" : "trailing characters"));
    }
    if (c < 0) return err(peeked("EOF while parsing a list"));
    return err(peeked("trailing characters"));
  }

  Status end_map() {
    const int c = ws();
    if (c == '}') {
      ++i_;
      return {};
    }
    // Unlike end_seq, the comma is not consumed, so the error column points at the comma itself.
    if (c == ',') return err(peeked("trailing comma"));
    if (c < 0) return err(peeked("EOF while parsing an object"));
    return err(peeked("trailing characters"));
  }

  // Leaves a container: the body's error wins over the closing one, and
  // either gets the position reached.
  Status close_seq(Status body) {
    // Depth is restored and the closing read is tried before the body's error is looked at, so a
    // callback error gets the position after the closing bracket when that came next.
    ++depth_;
    Status end = end_seq();
    if (!body.ok()) return err(fix(std::move(body).error()));
    return end;
  }
  Status close_map(Status body) {
    ++depth_;
    Status end = end_map();
    if (!body.ok()) return err(fix(std::move(body).error()));
    return end;
  }

  // The value at the cursor is of the wrong kind: read it (scalars) and name it.
  Error invalid(std::string_view expected) {
    // Scalars are read in full so the message can name them and point after them. For a container
    // only its kind is named and nothing is consumed. If the scalar itself is malformed, that
    // syntax error is returned instead.
    const int c = ws();
    Error e;
    if (c == 'n' || c == 't' || c == 'f') {
      ++i_;
      auto st = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!st.ok()) return std::move(st).error();
      // E.g. a string expected and "null" found gives "invalid type: null, expected a string",
      // positioned after the literal.
      e = Error::invalid_type(c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`", expected);
    } else if (c == '-' || is_digit(c)) {
      auto n = number();
      if (!n.ok()) return std::move(n).error();
      e = Error::invalid_type(n->describe(), expected);
    } else if (c == '"') {
      ++i_;
      auto s = string_body();
      if (!s.ok()) return std::move(s).error();
      e = Error::invalid_type(string_desc(*s), expected);
    } else if (c == '[') {
      e = Error::invalid_type("sequence", expected);
    } else if (c == '{') {
      e = Error::invalid_type("map", expected);
    } else {
      return peeked("expected value");
    }
    return fix(std::move(e));
  }

  Result<Number, Error> typed_number(std::string_view expected) {
    const int c = ws();
    if (c < 0) return err(peeked("EOF while parsing a value"));
    // Anything that does not start a number is read by invalid to name it, e.g. "\"5\"" for an
    // integer gives an invalid type naming the string.
    if (c == '-' || is_digit(c)) return number();
    return err(invalid(expected));
  }

  Result<std::size_t, Error> variant_ident(const Tagged& t) {
    const int c = ws();
    if (c < 0) return err(peeked("EOF while parsing a value"));
    // The variant name must be a JSON string; another value is a type error naming "variant
    // identifier".
    if (c != '"') return err(invalid("variant identifier"));
    ++i_;
    QV_TRY(s, string_body());
    const std::size_t k = variant_index(t, *s);
    // The unknown-variant error is positioned after the name's closing quote.
    if (k == t.variants.size()) return err(fix(Error::unknown_variant(*s, t.variants)));
    return k;
  }

  Result<Value, Error> any_array(bool raw) {
    // Same depth budget and check as open, but for values read without a callback.
    if (--depth_ == 0) return err(peeked("recursion limit exceeded"));
    ++i_;
    Value::Array a;
    for (bool first = true;; first = false) {
      QV_TRY(more, next_element(first));
      if (!*more) break;
      QV_TRY(v, any(raw));
      a.push_back(std::move(*v));
    }
    ++depth_;
    QV_STATUS(end_seq());
    return Value(std::move(a));
  }

  Result<Value, Error> any_object(bool raw) {
    if (--depth_ == 0) return err(peeked("recursion limit exceeded"));
    // raw is passed down so nested objects keep their written form too.
    ++i_;
    Value::Object m;
    for (bool first = true;; first = false) {
      QV_TRY(key, next_key(first));
      if (!*key) break;
      QV_STATUS(colon());
      QV_TRY(v, any(raw));
      m.emplace_back(std::move(**key), std::move(*v));
    }
    ++depth_;
    QV_STATUS(end_map());
    // Unless raw, members are sorted and repeated keys merged, the last one winning, as in
    // Value::object.
    if (!raw) ValueAccess::sort_unique(m);
    return ValueAccess::raw_object(std::move(m));
  }

  // A view of the caller's text; nothing is copied.
  std::string_view s_;
  // Byte offset of the next unread byte; error positions are computed from it.
  std::size_t i_ = 0;
  // Remaining nesting budget, counting down from kDepth.
  int depth_ = kDepth;
};

Result<Value, Error> parse(std::string_view text) {
  Parser p(text);
  // Objects are normalized (raw false), and then only whitespace may follow the value.
  auto v = p.any(false);
  if (!v.ok()) return v;
  auto end = p.end();
  if (!end.ok()) return err(std::move(end).error());
  return v;
}

Status read_text(std::string_view text, const Reader::Each& read) {
  Parser p(text);
  // The callback is expected to read the one top-level value; if it reads nothing, end finds the
  // value still there and reports trailing characters.
  auto st = read(p);
  if (!st.ok()) return st;
  return p.end();
}

Status read_value(const Value& v, const Reader::Each& read) {
  // Errors from a Value carry no position, since there is no text.
  Reader::OfValue r(v);
  return read(r);
}

// ---------------------------------------------------------------- value reader

Result<double, Error> Reader::OfValue::f64() {
  // Integers are accepted too and converted, as in Parser::f64.
  if (auto f = v_->as_f64()) return *f;
  return err(Error::invalid_type(describe(*v_), "f64"));
}

Result<float, Error> Reader::OfValue::f32() {
  // Integers go straight to float, avoiding a double rounding through double.
  if (v_->kind() == Value::Kind::U64) return static_cast<float>(*v_->as_u64());
  if (v_->kind() == Value::Kind::I64) return static_cast<float>(*v_->as_i64());
  if (auto f = v_->as_f64()) return to_f32(*f);
  return err(Error::invalid_type(describe(*v_), "f32"));
}

Result<std::uint64_t, Error> Reader::OfValue::uint(std::uint64_t max, std::string_view name) {
  // Mirrors Parser::uint: any integer kind out of range is invalid_value, any other kind
  // invalid_type.
  if (v_->kind() == Value::Kind::U64 && *v_->as_u64() <= max) return *v_->as_u64();
  if (v_->kind() == Value::Kind::U64 || v_->kind() == Value::Kind::I64)
    return err(Error::invalid_value(describe(*v_), name));
  return err(Error::invalid_type(describe(*v_), name));
}

Result<std::int64_t, Error> Reader::OfValue::sint(std::int64_t min, std::int64_t max, std::string_view name) {
  // A U64 is accepted up to max, clamped at zero; e.g. with max 127 a U64 of 128 fails as
  // invalid_value.
  if (v_->kind() == Value::Kind::I64 && *v_->as_i64() >= min && *v_->as_i64() <= max) return *v_->as_i64();
  if (v_->kind() == Value::Kind::U64 && *v_->as_u64() <= static_cast<std::uint64_t>(std::max<std::int64_t>(max, 0)))
    return static_cast<std::int64_t>(*v_->as_u64());
  if (v_->kind() == Value::Kind::U64 || v_->kind() == Value::Kind::I64)
    return err(Error::invalid_value(describe(*v_), name));
  return err(Error::invalid_type(describe(*v_), name));
}

Result<bool, Error> Reader::OfValue::boolean() {
  if (v_->is_bool()) return v_->as_bool();
  return err(Error::invalid_type(describe(*v_), "a boolean"));
}

Result<std::string, Error> Reader::OfValue::string() {
  if (v_->is_string()) return v_->as_string();
  return err(Error::invalid_type(describe(*v_), "a string"));
}

Result<Value, Error> Reader::OfValue::value() {
  // In content mode the buffered rest may hold repeated or unsorted keys, so a normalized copy is
  // returned; otherwise the value is copied as it stands.
  return content_ ? ValueAccess::normalized(*v_) : *v_;
}

// Nothing is consumed from a Value, so skipping always succeeds.
Status Reader::OfValue::skip() { return {}; }

// Only null counts as absent. The same reader is then used to read the present value.
Result<bool, Error> Reader::OfValue::some() { return !v_->is_null(); }

Status Reader::OfValue::rest_of_array(std::size_t used) const {
  const std::size_t len = v_->as_array().size();
  // Elements left over are refused. E.g. used 1 of 3 gives "invalid length 3, expected 1 element
  // in sequence" in content mode, or "expected fewer elements in array" otherwise.
  if (used == len) return {};
  return err(Error::invalid_length(len, content_ ? sequence_expected(used) : "fewer elements in array"));
}

Status Reader::OfValue::seq(const Each& each) {
  if (!v_->is_array()) return err(Error::invalid_type(describe(*v_), "a sequence"));
  for (const auto& e : v_->as_array()) {
    // Child readers inherit content_, so buffered enum content keeps its error wording and
    // normalization all the way down.
    OfValue r(e, content_);
    QV_TRY(st, each(r));
  }
  return {};
}

Status Reader::OfValue::tuple(std::size_t n, const EachIndexed& each) {
  const std::string expected = array_expected(n);
  // Same expected wording as Parser::tuple; extra elements are caught by rest_of_array.
  if (!v_->is_array()) return err(Error::invalid_type(describe(*v_), expected));
  const auto& a = v_->as_array();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= a.size()) return err(Error::invalid_length(i, expected));
    OfValue r(a[i], content_);
    QV_TRY(st, each(i, r));
  }
  return rest_of_array(n);
}

Status Reader::OfValue::map(const EachKeyed& each) {
  if (!v_->is_object()) return err(Error::invalid_type(describe(*v_), "a map"));
  // A normalized Value gives keys in sorted order; content-mode objects give document order with
  // repeats.
  for (const auto& [k, e] : v_->as_object()) {
    OfValue r(e, content_);
    QV_TRY(st, each(k, r));
  }
  return {};
}

Status Reader::OfValue::record(const Record& rec, const EachIndexed& field) {
  // used counts elements consumed; a missing element is skipped only for a Defaulted field, and
  // leftovers are refused by rest_of_array.
  if (v_->is_array() && !rec.object_only) {
    const auto& a = v_->as_array();
    std::size_t used = 0;
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
      if (used >= a.size()) {
        if (rec.fields[i].presence == Presence::Defaulted) continue;
        return err(Error::invalid_length(i, record_length_expected(rec)));
      }
      OfValue r(a[used++], content_);
      QV_TRY(st, field(i, r));
    }
    return rest_of_array(used);
  }
  if (!v_->is_object()) return err(Error::invalid_type(describe(*v_), "struct " + std::string(rec.name)));
  std::vector<char> seen(rec.fields.size(), 0);
  for (const auto& [k, e] : v_->as_object()) {
    const std::size_t idx = field_index(rec, k);
    if (idx == rec.fields.size()) {
      if (rec.deny_unknown) return err(Error::unknown_field(k, field_names(rec)));
      continue;
    }
    // Repeats can occur here only in content-mode objects, which are not de-duplicated.
    if (seen[idx]) return err(Error::duplicate_field(k));
    seen[idx] = 1;
    OfValue r(e, content_);
    QV_TRY(st, field(idx, r));
  }
  return missing_required(rec, seen);
}

Status Reader::OfValue::tagged(const Tagged& t, const EachIndexed& variant) {
  // Shared by both forms: the tag must be a string naming one of the variants.
  auto ident = [&](const Value& v) -> Result<std::size_t, Error> {
    if (!v.is_string()) return err(Error::invalid_type(describe(v), "variant identifier"));
    const std::size_t k = variant_index(t, v.as_string());
    if (k == t.variants.size()) return err(Error::unknown_variant(v.as_string(), t.variants));
    return k;
  };
  if (v_->is_array()) {
    const auto& a = v_->as_array();
    if (a.empty()) return err(Error::missing_field(t.tag));
    QV_TRY(k, ident(a[0]));
    // The array form drops the tag element and copies the rest into a new array for the variant.
    const Value rest(Value::Array(a.begin() + 1, a.end()));
    OfValue r(rest, true);
    return variant(*k, r);
  }
  if (!v_->is_object()) return err(Error::invalid_type(describe(*v_), "internally tagged enum " + std::string(t.name)));
  std::optional<std::size_t> which;
  Value::Object members;
  // The object form pulls the tag out wherever it occurs and keeps the other members in stored
  // order.
  for (const auto& [k, e] : v_->as_object()) {
    if (k == t.tag) {
      if (which) return err(Error::duplicate_field(t.tag));
      QV_TRY(w, ident(e));
      which = *w;
    } else {
      members.emplace_back(k, e);
    }
  }
  if (!which) return err(Error::missing_field(t.tag));
  const Value rest = ValueAccess::raw_object(std::move(members));
  OfValue r(rest, true);
  return variant(*which, r);
}

// ---------------------------------------------------------------- writer

std::string quote(std::string_view s) {
  std::string fixed;
  // Invalid UTF-8 is first replaced through lossy_utf8; s then views fixed, which lives until the
  // function returns.
  if (!is_valid_utf8(s)) {
    fixed = lossy_utf8(s);
    s = fixed;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void Writer::newline_indent() {
  // Compact style writes no whitespace. Pretty style indents two spaces per open container, e.g.
  // three deep gives six spaces.
  if (style_ != Style::Pretty) return;
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  // A value right after a key gets no comma or newline, since key already wrote them.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no container and so no separator.
  if (has_items_.empty()) return;
  // A comma goes before every element but the first, and the flag records that this container now
  // has one.
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  newline_indent();
}

Writer& Writer::key(std::string_view k) {
  // Keys use the same comma rule as values; after_key_ makes the following value skip its own
  // separator.
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
  newline_indent();
  out_ += quote(k);
  // Pretty style puts a space after the colon, e.g. "a": 1.
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::open(char bracket) {
  // The container itself is an element of its parent, so it is separated like any value before its
  // new flag is pushed.
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
  return *this;
}

// A container with members closes on a line of its own; an empty one right
// after its opening bracket ("{}" or "[]").
Writer& Writer::close(char bracket) {
  // The flag is popped before indenting, so the closing bracket lines up with its parent's level.
  // E.g. pretty {"a":1} becomes "{", then a line "  \"a\": 1", then "}".
  const bool had = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (had) newline_indent();
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  // JSON has no NaN or infinity, so non-finite values are written as null.
  out_ += std::isfinite(v) ? fmt_json(v) : std::string("null");
  return *this;
}

Writer& Writer::raw_number(std::string_view text) {
  before_value();
  // The text is written as given, with no check that it is a valid JSON number.
  out_ += text;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::value(const Value& v) {
  // Arrays and objects recurse through begin, value and end calls, so the Writer's comma and
  // indent state does the layout.
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(v.as_bool());
    case Value::Kind::I64: return i64(*v.as_i64());
    case Value::Kind::U64: return u64(*v.as_u64());
    case Value::Kind::F64: return f64(*v.as_f64());
    case Value::Kind::String: return string(v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
  return *this;
}

// Each call uses a fresh Writer, so no state carries over between values.
std::string to_pretty(const Value& v) { return Writer(Writer::Style::Pretty).value(v).take(); }

std::string to_compact(const Value& v) { return Writer(Writer::Style::Compact).value(v).take(); }

// One compact value per line, each followed by a newline; an empty span gives an empty string.
std::string to_json_lines(std::span<const Value> rows) {
  std::string out;
  for (const auto& r : rows) {
    out += to_compact(r);
    out += '\n';
  }
  return out;
}

}  // namespace quorvel::json
