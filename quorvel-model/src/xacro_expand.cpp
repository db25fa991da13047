// The xacro expander: properties, macros, includes, conditionals, block
// insertion and ${..} / $(find ..) substitution over the xacro XML tree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/model/mesh_ref.hpp"
#include "quorvel/model/xacro.hpp"

namespace quorvel::model::xacro {
namespace {

using Base = std::optional<std::string>;
using Nodes = std::vector<Node>;

// Macro calls and includes together; separately, block insertions in progress.
constexpr int kMaxNesting = 64;
// '(' and unary '-' levels inside one ${..} expression.
constexpr std::size_t kMaxExprDepth = 256;
// Elements being expanded inside one another, across macro bodies, blocks and
// included documents (each document alone is bounded by the reader). The
// expander recurses once per level, so this bounds its stack use: a few
// kilobytes per level in unoptimised and sanitizer builds.
constexpr std::size_t kMaxExpansionNesting = 512;

// Budget costs beyond the bytes of text: an element or text node (about what
// it takes in the tree), an attribute, and an included file (opening, reading
// and parsing a file takes far longer than producing a few bytes; real
// descriptions include tens of files, this allows thousands).
constexpr std::size_t kNodeCost = 96;
constexpr std::size_t kAttributeCost = 64;
constexpr std::size_t kIncludeCost = 4096;

constexpr std::string_view kUnexpectedTail = " (supported: numbers, properties, pi, + - * / and parentheses)";

struct BlockBinding {
  std::shared_ptr<const Nodes> nodes;
  bool expanding = false;  // an insertion of this binding is in progress
};

// The distinct names a property value looks up, as views into its text.
// Sorted and deduplicated whenever the list doubles, so a value naming many
// properties costs n log n, not n^2.
class NameList {
 public:
  void clear() {
    names_.clear();
    limit_ = kInitialLimit;
  }
  void add(std::string_view name) {
    names_.push_back(name);
    if (names_.size() > limit_) {
      compact();
      limit_ = std::max(limit_, 2 * names_.size());
    }
  }
  const std::vector<std::string_view>& distinct() {
    compact();
    return names_;
  }

 private:
  void compact() {
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }
  static constexpr std::size_t kInitialLimit = 16;
  std::vector<std::string_view> names_;
  std::size_t limit_ = kInitialLimit;
};

// A property is computed here when it is defined; xacro computes it when it is
// used, looking its names up from the scope that holds it. The two agree as
// long as no name that a property of a scope was computed from is bound again
// in that scope, which the counts below let a definition check at once.
struct Property {
  std::string text;
  // The names the value looked up, each followed by a space (empty for
  // parameters): one short string, usually without an allocation of its own.
  std::string sources;
  std::size_t uses = 0;  // properties of this scope computed from this one
};

struct Scope {
  std::unordered_map<std::string, Property> properties;
  std::unordered_map<std::string, BlockBinding> blocks;
  // Names that properties of this scope looked up without finding them here
  // (bound further out, or pi), with how many of those properties did.
  std::unordered_map<std::string, std::size_t> outer_uses;
  // The macro call that opened the scope (none at the top level), and a number
  // that tells it apart from every other call.
  std::string macro;
  std::uint64_t call = 0;
};

struct Param {
  std::string name;
  std::optional<std::string> default_text;
  bool block = false;
  bool operator==(const Param&) const = default;
};

// Whether two trees are the same, element for element and text for text.
// Macro bodies nest no deeper than a document's element depth limit.
bool same_nodes(const Nodes& a, const Nodes& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Element* ea = a[i].element();
    const Element* eb = b[i].element();
    if (ea == nullptr || eb == nullptr) {
      if (ea != eb || *a[i].text() != *b[i].text()) return false;
    } else if (ea->name != eb->name || ea->attributes != eb->attributes || !same_nodes(ea->children, eb->children)) {
      return false;
    }
  }
  return true;
}

struct Macro {
  std::vector<Param> params;
  Nodes body;
  Base base_dir;
};

// A macro and the scope it was defined in: its index and call number. xacro
// forgets a macro defined inside a macro body when that call ends; here it
// stays, so the scope tells whether that call is still running.
struct MacroEntry {
  std::shared_ptr<const Macro> macro;
  std::size_t scope = 0;
  std::uint64_t call = 0;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return is_ascii_alpha(c) || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

bool is_identifier(std::string_view s) {
  if (s.empty() || !is_ident_start(s[0])) return false;
  for (char c : s) {
    if (!is_ident_char(c)) return false;
  }
  return true;
}

bool is_blank_text(const Node& n) {
  const std::string* t = n.text();
  return t != nullptr && trim_ws(*t).empty();
}

// The budget cost of copying a parsed node (bounded in depth by the reader).
std::size_t node_cost(const Node& n) {
  if (const std::string* t = n.text()) return kNodeCost + t->size();
  const Element& el = *n.element();
  std::size_t cost = kNodeCost + el.name.size();
  for (const auto& [k, v] : el.attributes) cost += kAttributeCost + k.size() + v.size();
  for (const Node& child : el.children) cost += node_cost(child);
  return cost;
}

std::size_t tree_cost(const Nodes& nodes) {
  std::size_t cost = 0;
  for (const Node& n : nodes) cost += node_cost(n);
  return cost;
}

// The first attribute of that name counts.
const std::string* find_attr(const Element& el, std::string_view name) {
  for (const auto& [k, v] : el.attributes) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string unexpected_text(std::string_view what) { return quorvel::format("unexpected `{}`{}", what, kUnexpectedTail); }

bool is_directory(const std::string& p) {
  // The file system would see only the path up to a NUL byte.
  if (p.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

std::string canonical_or_same(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c.string();
}

// $(find P): the first search directory holding P, or named P itself.
std::optional<std::string> find_package(std::string_view package, const Base& base) {
  for (const std::string& dir : package_search_dirs(base)) {
    const std::string candidate = path_join(dir, package);
    if (is_directory(candidate)) return canonical_or_same(candidate);
    if (path_file_name(dir) == package && is_directory(dir)) return canonical_or_same(dir);
  }
  return std::nullopt;
}

Result<std::vector<Param>, XacroError> parse_params(std::string_view params) {
  std::vector<Param> out;
  for (std::string_view tok : split_ws(params)) {
    auto refuse = [&](std::string_view reason) {
      return err(XacroError::unsupported(quorvel::format("macro param `{}`", tok), std::string(reason)));
    };
    constexpr std::string_view kCaret = "`^` caller-property forwarding is not supported";
    if (tok[0] == '*') {
      out.push_back({std::string(tok.substr(1)), std::nullopt, true});
    } else if (const std::size_t k = tok.find(":="); k != std::string_view::npos) {
      std::string_view def = tok.substr(k + 2);
      if (starts_with(def, "'")) {
        if (def.size() < 2 || def.back() != '\'') return refuse("quoted defaults containing spaces are not supported");
        while (!def.empty() && def.front() == '\'') def.remove_prefix(1);
        while (!def.empty() && def.back() == '\'') def.remove_suffix(1);
      } else if (starts_with(def, "^")) {
        return refuse(kCaret);
      }
      out.push_back({std::string(tok.substr(0, k)), std::string(def), false});
    } else if (tok[0] == '^') {
      return refuse(kCaret);
    } else {
      out.push_back({std::string(tok), std::nullopt, false});
    }
  }
  return out;
}

// The arithmetic of ${..}: + - * / over numbers, numeric properties, pi and
// parentheses, in double precision. Errors are the message text alone.
class NumParser {
 public:
  // used, if given, collects every property name looked up.
  NumParser(std::string_view text, const std::vector<Scope>& scopes, NameList* used)
      : text_(text), scopes_(scopes), used_(used) {}

  Result<double, std::string> expr() {
    QV_TRY(first, term());
    double v = first.value();
    for (;;) {
      skip_ws();
      if (at_end() || (peek() != '+' && peek() != '-')) return v;
      const char op = text_[pos_++];
      QV_TRY(rhs, term());
      v = op == '+' ? v + rhs.value() : v - rhs.value();
    }
  }

  Result<double, std::string> term() {
    QV_TRY(first, factor());
    double v = first.value();
    for (;;) {
      skip_ws();
      if (at_end() || (peek() != '*' && peek() != '/')) return v;
      const char op = text_[pos_++];
      QV_TRY(rhs, factor());
      v = op == '*' ? v * rhs.value() : v / rhs.value();
    }
  }

  Result<double, std::string> factor() {
    skip_ws();
    if (at_end()) return err(std::string("unexpected end of expression"));
    const char c = peek();
    if (c == '-' || c == '(') {
      if (depth_ >= kMaxExprDepth) {
        return err(quorvel::format("nested deeper than {} levels", kMaxExprDepth));
      }
      ++depth_;
      ++pos_;
      auto r = c == '-' ? negated_factor() : parenthesised();
      --depth_;
      return r;
    }
    if (is_digit(c) || c == '.') return number();
    if (is_ident_start(c)) return property();
    const Utf8Step step = utf8_decode(rest());
    return err(unexpected_text(rest().substr(0, step.len)));
  }

  void skip_ws() { pos_ = text_.size() - trim_ws_start(rest()).size(); }
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  Result<double, std::string> negated_factor() {
    QV_TRY(f, factor());
    return -f.value();
  }

  Result<double, std::string> parenthesised() {
    QV_TRY(v, expr());
    skip_ws();
    if (at_end() || peek() != ')') return err(std::string("missing `)`"));
    ++pos_;
    return v.value();
  }

  Result<double, std::string> number() {
    const std::size_t start = pos_;
    while (!at_end() && (is_digit(peek()) || peek() == '.')) ++pos_;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      std::size_t e = pos_ + 1;
      if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
      if (e < text_.size() && is_digit(text_[e])) {
        while (e < text_.size() && is_digit(text_[e])) ++e;
        pos_ = e;
      }
    }
    const std::string_view run = text_.substr(start, pos_ - start);
    const std::optional<double> v = parse_f64(run);
    if (!v) return err(quorvel::format("malformed number `{}`", run));
    return *v;
  }

  Result<double, std::string> property() {
    const std::size_t start = pos_;
    while (!at_end() && is_ident_char(peek())) ++pos_;
    const std::string_view view = text_.substr(start, pos_ - start);
    if (used_) used_->add(view);
    const std::string name(view);
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto found = it->properties.find(name);
      if (found == it->properties.end()) continue;
      const std::string& bound = found->second.text;
      const std::optional<double> v = parse_f64(trim_ws(bound));
      if (!v) return err(quorvel::format("property `{}` = `{}` is not numeric", name, bound));
      return *v;
    }
    if (name == "pi") return std::numbers::pi;
    return err(quorvel::format("undefined property `{}`", name));
  }

  std::string_view text_;
  const std::vector<Scope>& scopes_;
  NameList* used_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// Increments a counter for the lifetime of a nesting level.
class LevelGuard {
 public:
  explicit LevelGuard(std::size_t& counter) : counter_(counter) { ++counter_; }
  ~LevelGuard() { --counter_; }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  std::size_t& counter_;
};

class Expander {
 public:
  // included, if given, collects the paths of the files the includes read.
  explicit Expander(std::vector<std::string>* included = nullptr) : scopes_(1), included_(included) {}

  Result<Nodes, XacroError> process_children(const Nodes& nodes, const Base& base) {
    Nodes out;
    if (!expand_into(nodes, base, out)) return err(std::move(*error_));
    return out;
  }

  // Every byte of the result is charged to the budget as it is appended, so a
  // value built from nested properties fails before it fills memory. used, if
  // given, collects the property names the ${..} expressions look up.
  Result<std::string, XacroError> substitute(std::string_view text, const Base& base, NameList* used = nullptr) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t dollar = text.find('$', i);
      if (dollar == std::string_view::npos) {
        QV_TRY(tail, append(out, text.substr(i)));
        break;
      }
      QV_TRY(plain, append(out, text.substr(i, dollar - i)));
      i = dollar;
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next == '$') {
        QV_TRY(d, append(out, "$"));
        i += 2;
      } else if (next == '{') {
        const std::size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) {
          return err(XacroError::expression(std::string(text.substr(i + 2)), "unterminated `${`"));
        }
        QV_TRY(v, evaluate_into(text.substr(i + 2, close - i - 2), out, used));
        i = close + 1;
      } else if (next == '(') {
        const std::size_t close = text.find(')', i + 2);
        if (close == std::string_view::npos) {
          return err(XacroError::expression(std::string(text.substr(i + 2)), "unterminated `$(`"));
        }
        QV_TRY(v, dollar_paren(text.substr(i + 2, close - i - 2), base));
        QV_TRY(a, append(out, v.value()));
        i = close + 1;
      } else {
        QV_TRY(d, append(out, "$"));
        ++i;
      }
    }
    return out;
  }

  const std::string* lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto found = it->properties.find(name);
      if (found != it->properties.end()) return &found->second.text;
    }
    return nullptr;
  }

 private:
  // Appends piece to out, charged to the budget.
  Result<void, XacroError> append(std::string& out, std::string_view piece) {
    QV_TRY(c, charge(piece.size()));
    out += piece;
    return {};
  }

  Result<void, XacroError> charge(std::size_t cost) {
    if (cost > kExpansionBudget - used_) return err(XacroError::budget());
    used_ += cost;
    return {};
  }

  // Appends the text of one ${..}: a bare name is inserted verbatim, anything
  // else is evaluated and written back as the shortest round-trip decimal.
  Result<void, XacroError> evaluate_into(std::string_view expr, std::string& out, NameList* used) {
    if (expr.find('{') != std::string_view::npos) {
      return err(XacroError::expression(std::string(expr), "nested braces are not supported"));
    }
    const std::string_view e = trim_ws(expr);
    if (e.empty()) return err(XacroError::expression(std::string(expr), "empty expression"));
    const std::string name(e);
    if (is_identifier(e)) {
      if (used) used->add(e);
      if (const std::string* v = lookup(name)) return append(out, *v);
      if (e == "pi") return append(out, fmt_plain(std::numbers::pi));
      return err(XacroError::undefined_property(name));
    }
    NumParser p(e, scopes_, used);
    auto v = p.expr();
    if (!v.ok()) return err(XacroError::expression(name, std::move(v).error()));
    p.skip_ws();
    if (!p.rest().empty()) return err(XacroError::expression(name, unexpected_text(p.rest())));
    if (!std::isfinite(v.value())) return err(XacroError::expression(name, "non-finite result"));
    return append(out, fmt_plain(v.value()));
  }

  Result<std::string, XacroError> dollar_paren(std::string_view arg, const Base& base) {
    const std::vector<std::string_view> tokens = split_ws(arg);
    if (tokens.empty()) return err(XacroError::expression(std::string(arg), "empty `$(..)`"));
    if (tokens.size() != 2 || tokens[0] != "find") {
      return err(
          XacroError::unsupported(quorvel::format("$({} ..)", tokens[0]), "only $(find <pkg>) is supported"));
    }
    std::optional<std::string> dir = find_package(tokens[1], base);
    if (!dir || !is_valid_utf8(*dir)) return err(XacroError::package_not_found(std::string(tokens[1])));
    return std::move(*dir);
  }

  // The recursive path (expand_into, expand_element, expand_plain and the
  // constructs that expand children) reports failure by returning false with
  // the error stored in error_, and leaves every temporary to non-recursive
  // helpers: one nesting level then costs only a small stack frame, even in
  // unoptimised and sanitizer builds.
  bool expand_into(const Nodes& nodes, const Base& base, Nodes& out) {
    for (const Node& node : nodes) {
      const bool ok = node.text() ? append_text(*node.text(), base, out) : expand_element(*node.element(), base, out);
      if (!ok) return false;
    }
    return true;
  }

  bool expand_element(const Element& el, const Base& base, Nodes& out) {
    if (nesting_ >= kMaxExpansionNesting) return fail_nesting();
    // Every element visited, construct or not, so that macros and conditionals
    // that produce nothing still cannot run without end.
    if (!take(charge(kNodeCost + el.name.size()))) return false;
    LevelGuard level(nesting_);
    constexpr std::string_view kPrefix = "xacro:";
    if (!starts_with(el.name, kPrefix)) return expand_plain(el, base, out);
    const std::string_view local = std::string_view(el.name).substr(kPrefix.size());
    if (local == "property") return take(define_property(el, base));
    if (local == "macro") return take(define_macro(el, base));
    if (local == "if" || local == "unless") return conditional(el, local == "if", base, out);
    if (local == "include") return include(el, base, out);
    if (local == "insert_block") return insert_block(el, base, out);
    if (local == "arg" || local == "loop" || local == "element" || local == "attribute") return fail_refused(local);
    return call_macro(el, local, base, out);
  }

  bool expand_plain(const Element& el, const Base& base, Nodes& out) {
    Element& copy = std::get<Element>(out.emplace_back(Element{}).value);
    if (!substitute_attributes(el, base, copy)) return false;
    // copy stays valid: nothing else is appended to out until its children are done.
    return expand_into(el.children, base, copy.children);
  }

  bool conditional(const Element& el, bool is_if, const Base& base, Nodes& out) {
    const std::optional<bool> truth = condition_value(el, base);
    if (!truth) return false;
    if (*truth != is_if) return true;
    return expand_into(el.children, base, out);
  }

  bool include(const Element& el, const Base& base, Nodes& out) {
    const std::unique_ptr<IncludedDocument> doc = load_include(el, base);
    if (!doc) return false;
    LevelGuard level(depth_);
    return expand_into(doc->root.children, doc->dir, out);
  }

  bool call_macro(const Element& call, std::string_view name, const Base& base, Nodes& out) {
    // Hold the definition: the body may redefine the macro while it runs.
    const std::shared_ptr<const Macro> macro = push_call_scope(call, name, base);
    if (!macro) return false;
    LevelGuard level(depth_);
    const bool ok = expand_into(macro->body, macro->base_dir ? macro->base_dir : base, out);
    scopes_.pop_back();
    return ok;
  }

  // A block forwarded under its own name (`*origin` passed on as `*origin`)
  // binds an insertion of itself; an insertion therefore skips bindings whose
  // expansion is in progress and takes the next one further out. Insertions
  // have their own level count, so inserting a block never costs a macro level.
  bool insert_block(const Element& el, const Base& base, Nodes& out) {
    const std::optional<std::size_t> scope = find_block(el);
    if (!scope) return false;
    const std::string& name = *find_attr(el, "name");
    LevelGuard level(insertions_);
    BlockBinding& binding = scopes_[*scope].blocks[name];
    const std::shared_ptr<const Nodes> nodes = binding.nodes;
    binding.expanding = true;
    const bool ok = expand_into(*nodes, base, out);
    // The scope vector may have grown meanwhile; look the binding up again.
    scopes_[*scope].blocks[name].expanding = false;
    return ok;
  }

  // ---- Non-recursive helpers of the path above.

  [[gnu::noinline]] bool fail(XacroError e) {
    error_ = std::move(e);
    return false;
  }

  [[gnu::noinline]] bool take(Result<void, XacroError>&& r) {
    if (r.ok()) return true;
    return fail(std::move(r).error());
  }

  [[gnu::noinline]] bool fail_nesting() {
    return fail(XacroError::malformed(
        quorvel::format("elements nested deeper than {} levels during expansion", kMaxExpansionNesting)));
  }

  [[gnu::noinline]] bool fail_refused(std::string_view local) {
    return fail(XacroError::unsupported(quorvel::format("<xacro:{}>", local), "not implemented by the minimal expander"));
  }

  [[gnu::noinline]] bool append_text(const std::string& text, const Base& base, Nodes& out) {
    if (!take(charge(kNodeCost))) return false;
    auto t = substitute(text, base);
    if (!t.ok()) return fail(std::move(t).error());
    out.emplace_back(std::move(t).value());
    return true;
  }

  [[gnu::noinline]] bool substitute_attributes(const Element& el, const Base& base, Element& copy) {
    copy.name = el.name;
    copy.attributes.reserve(el.attributes.size());
    for (const auto& [k, v] : el.attributes) {
      if (!take(charge(kAttributeCost + k.size()))) return false;
      auto sv = substitute(v, base);
      if (!sv.ok()) return fail(std::move(sv).error());
      copy.attributes.emplace_back(k, std::move(sv).value());
    }
    return true;
  }

  Result<void, XacroError> define_property(const Element& el, const Base& base) {
    const std::string* name = find_attr(el, "name");
    if (!name) return err(XacroError::malformed("<xacro:property> without name="));
    bool block_form = find_attr(el, "scope") || find_attr(el, "default");
    for (const Node& child : el.children) block_form = block_form || !is_blank_text(child);
    if (block_form) {
      return err(XacroError::unsupported(
          "<xacro:property>",
          quorvel::format("property `{}` uses scope=/default=/block form; only `<xacro:property name=.. value=../>` "
                          "is supported",
                          *name)));
    }
    const std::string* value = find_attr(el, "value");
    if (!value) return err(XacroError::malformed("<xacro:property name=\"" + *name + "\"> without value="));
    // One list for all definitions (they never nest), so it allocates rarely.
    looked_up_.clear();
    QV_TRY(v, substitute(*value, base, &looked_up_));
    return bind_property(*name, std::move(v).value(), looked_up_.distinct());
  }

  // Binds name in the innermost scope, refusing a definition that xacro,
  // which computes a property when it is used, would read differently: a value
  // that looks up the name itself (circular there), or a name that a property
  // of this scope was computed from (that property would change there).
  Result<void, XacroError> bind_property(const std::string& name, std::string text,
                                         const std::vector<std::string_view>& sources) {
    if (std::binary_search(sources.begin(), sources.end(), std::string_view(name))) {
      return err(XacroError::unsupported(
          "<xacro:property>", quorvel::format("property `{}` is computed from its own earlier value; xacro evaluates "
                                              "properties lazily, where this definition is circular",
                                              name)));
    }
    Scope& scope = scopes_.back();
    const auto [bound, added] = scope.properties.try_emplace(name);
    // The same value again (a constant such as M_PI defined in several included
    // files) leaves every property computed from it as it was.
    if (added ? scope.outer_uses.contains(name) : bound->second.uses > 0 && bound->second.text != text) {
      return err(XacroError::unsupported(
          "<xacro:property>",
          quorvel::format("property `{}` is redefined after another property was computed from it; xacro evaluates "
                          "properties lazily, so that property would take the new value",
                          name)));
    }
    // A source found here stays bound here while it is counted (rebinding it is
    // refused above), so each count is taken back where it was added. After a
    // refusal the expansion ends, so the entry added above may stay.
    auto count = [&](std::string_view source, bool add) {
      const std::string key(source);
      if (auto here = scope.properties.find(key); here != scope.properties.end()) {
        here->second.uses = add ? here->second.uses + 1 : here->second.uses - 1;
      } else if (add) {
        ++scope.outer_uses[key];
      } else if (auto out = scope.outer_uses.find(key); --out->second == 0) {
        scope.outer_uses.erase(out);
      }
    };
    Property& property = bound->second;
    for (std::string_view rest = property.sources; !rest.empty();) {
      const std::size_t end = rest.find(' ');
      count(rest.substr(0, end), false);
      rest.remove_prefix(end + 1);
    }
    property.text = std::move(text);
    property.sources.clear();
    for (std::string_view source : sources) {
      count(source, true);
      property.sources.append(source).push_back(' ');
    }
    return {};
  }

  Result<void, XacroError> define_macro(const Element& el, const Base& base) {
    const std::string* name = find_attr(el, "name");
    if (!name) return err(XacroError::malformed("<xacro:macro> without name="));
    const std::string* params = find_attr(el, "params");
    QV_TRY(parsed, parse_params(params ? std::string_view(*params) : std::string_view()));
    // Inside a macro body, replacing a macro of an enclosing call or of the top
    // level would outlive the call here, while xacro drops the nested one when
    // the call ends. Macros left behind by calls that have ended do not count.
    // The same definition again (a file of macros included at the top level and
    // again inside a body) changes nothing: the outer one stays.
    const std::size_t level = scopes_.size() - 1;
    if (auto old = macros_.find(*name); level > 0 && old != macros_.end() && old->second.scope < level &&
                                        scopes_[old->second.scope].call == old->second.call) {
      const Macro& outer = *old->second.macro;
      if (outer.params == parsed.value() && outer.base_dir == base && same_nodes(outer.body, el.children)) return {};
      return err(XacroError::unsupported(
          "<xacro:macro>", quorvel::format("macro `{}` defined inside macro `{}` shadows a macro of the same name; "
                                           "xacro keeps a nested definition local to its call",
                                           *name, scopes_.back().macro)));
    }
    QV_TRY(copy, charge(tree_cost(el.children)));
    macros_[*name] = MacroEntry{std::make_shared<const Macro>(Macro{std::move(parsed).value(), el.children, base}),
                                level, scopes_.back().call};
    return {};
  }

  // True or false for a readable condition; nothing (error_ set) otherwise.
  [[gnu::noinline]] std::optional<bool> condition_value(const Element& el, const Base& base) {
    const std::string* value = find_attr(el, "value");
    if (!value) {
      fail(XacroError::malformed("<xacro:if>/<xacro:unless> without value="));
      return std::nullopt;
    }
    auto v = substitute(*value, base);
    if (!v.ok()) {
      fail(std::move(v).error());
      return std::nullopt;
    }
    const std::string word = ascii_lower(trim_ws(v.value()));
    if (word == "1" || word == "true") return true;
    if (word == "0" || word == "false") return false;
    fail(XacroError::condition(std::move(v).value()));
    return std::nullopt;
  }

  struct IncludedDocument {
    Element root;
    Base dir;
  };

  // Reads and parses the included file and checks the depth; nothing (error_
  // set) on failure.
  [[gnu::noinline]] std::unique_ptr<IncludedDocument> load_include(const Element& el, const Base& base) {
    if (find_attr(el, "ns")) {
      fail(XacroError::unsupported("<xacro:include ns=..>", "namespaced includes are not supported"));
      return nullptr;
    }
    const std::string* filename = find_attr(el, "filename");
    if (!filename) {
      fail(XacroError::malformed("<xacro:include> without filename="));
      return nullptr;
    }
    auto f = substitute(*filename, base);
    if (!f.ok()) {
      fail(std::move(f).error());
      return nullptr;
    }
    const std::string& file = f.value();
    const std::string path = (!base || starts_with(file, "/")) ? file : path_join(*base, file);
    // A file larger than what is left is refused before it is read.
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(path, size_error);
    if (!size_error && !take(charge(kIncludeCost + std::min<std::uintmax_t>(size, kExpansionBudget)))) return nullptr;
    // Only regular files: a FIFO would block and a device might never end.
    auto text = read_regular_text_file(path);
    if (!text.ok()) {
      fail(XacroError::include(file, std::move(text).error()));
      return nullptr;
    }
    note_included(path);
    auto doc = XmlParser::parse_document(text.value());
    if (!doc.ok()) {
      fail(XacroError::include(file, doc.error().message()));
      return nullptr;
    }
    if (depth_ >= kMaxNesting) {
      fail(XacroError::include(file, "include depth exceeded (cycle?)"));
      return nullptr;
    }
    return std::make_unique<IncludedDocument>(IncludedDocument{std::move(doc).value(), path_parent(path)});
  }

  void note_included(const std::string& path) {
    if (included_ != nullptr && included_seen_.insert(path).second) included_->push_back(path);
  }

  // Checks the depth, binds the call's arguments in the caller's scopes and
  // pushes the new scope. Returns the macro, or nothing (error_ set).
  [[gnu::noinline]] std::shared_ptr<const Macro> push_call_scope(const Element& call, std::string_view local,
                                                                 const Base& base) {
    auto found = macros_.find(std::string(local));
    if (found == macros_.end()) {
      fail(XacroError::unsupported(quorvel::format("<xacro:{}>", local),
                                   "not a defined <xacro:macro> and not a supported xacro construct"));
      return nullptr;
    }
    const std::string name(local);
    std::shared_ptr<const Macro> macro = found->second.macro;
    if (depth_ >= kMaxNesting) {
      fail(XacroError::macro_call(name, quorvel::format("recursion depth exceeded ({})", kMaxNesting)));
      return nullptr;
    }
    auto scope = bind_arguments(name, *macro, call, base);
    if (!scope.ok()) {
      fail(std::move(scope).error());
      return nullptr;
    }
    scopes_.push_back(std::move(scope).value());
    scopes_.back().macro = name;
    scopes_.back().call = ++calls_;
    return macro;
  }

  Result<Scope, XacroError> bind_arguments(const std::string& name, const Macro& macro, const Element& call,
                                           const Base& base) {
    Scope scope;
    std::size_t next_child = 0;
    auto skip_blank = [&] {
      while (next_child < call.children.size() && is_blank_text(call.children[next_child])) ++next_child;
    };
    for (const Param& p : macro.params) {
      if (p.block) {
        skip_blank();
        if (next_child >= call.children.size()) {
          return err(XacroError::macro_call(name, quorvel::format("missing block argument `*{}`", p.name)));
        }
        const Node& child = call.children[next_child++];
        if (!child.element()) {
          return err(XacroError::macro_call(
              name, quorvel::format("block argument `*{}` must be an element, not text", p.name)));
        }
        QV_TRY(copy, charge(node_cost(child)));
        scope.blocks[p.name] = BlockBinding{std::make_shared<const Nodes>(Nodes{child}), false};
        continue;
      }
      const std::string* given = find_attr(call, p.name);
      const std::string* value = given ? given : (p.default_text ? &*p.default_text : nullptr);
      if (!value) return err(XacroError::macro_call(name, quorvel::format("missing required parameter `{}`", p.name)));
      QV_TRY(v, substitute(*value, base));
      scope.properties[p.name] = Property{std::move(v).value(), {}, 0};
    }
    for (const auto& attr : call.attributes) {
      bool consumed = false;
      for (const Param& p : macro.params) consumed = consumed || (!p.block && p.name == attr.first);
      if (!consumed) {
        return err(XacroError::macro_call(name, quorvel::format("unexpected attribute `{}`", attr.first)));
      }
    }
    skip_blank();
    if (next_child < call.children.size()) {
      return err(XacroError::macro_call(name, "more child elements than `*` block parameters"));
    }
    return scope;
  }

  // The innermost scope binding the named block whose expansion is not in
  // progress, with the depth checked; nothing (error_ set) otherwise.
  [[gnu::noinline]] std::optional<std::size_t> find_block(const Element& el) {
    const std::string* name = find_attr(el, "name");
    if (!name) {
      fail(XacroError::malformed("<xacro:insert_block> without name="));
      return std::nullopt;
    }
    for (std::size_t i = scopes_.size(); i-- > 0;) {
      auto found = scopes_[i].blocks.find(*name);
      if (found == scopes_[i].blocks.end() || found->second.expanding) continue;
      if (insertions_ >= kMaxNesting) {
        fail(XacroError::macro_call(*name, quorvel::format("recursion depth exceeded ({})", kMaxNesting)));
        return std::nullopt;
      }
      return i;
    }
    fail(XacroError::macro_call(*name, "<xacro:insert_block>: no such block parameter in scope"));
    return std::nullopt;
  }

  std::optional<XacroError> error_;
  std::vector<Scope> scopes_;
  std::unordered_map<std::string, MacroEntry> macros_;
  NameList looked_up_;  // by the property value being defined
  std::uint64_t calls_ = 0;  // macro calls so far; numbers each call's scope
  std::size_t depth_ = 0;       // macro calls and includes
  std::size_t insertions_ = 0;  // block insertions
  std::size_t nesting_ = 0;
  std::size_t used_ = 0;  // of kExpansionBudget
  std::vector<std::string>* included_;
  // Each file is listed once, however often it is included (an include in a
  // macro body runs at every call).
  std::unordered_set<std::string> included_seen_;
};

Result<std::string, XacroError> expand_document(std::string_view text, const Base& base_dir,
                                                std::vector<std::string>* included) {
  QV_TRY(root, XmlParser::parse_document(text));
  Expander ex(included);
  QV_TRY(children, ex.process_children(root.value().children, base_dir));
  Element out;
  out.name = root.value().name;
  for (const auto& [k, v] : root.value().attributes) {
    if (k == "xmlns:xacro") continue;
    QV_TRY(sv, ex.substitute(v, base_dir));
    out.attributes.emplace_back(k, std::move(sv).value());
  }
  out.children = std::move(children).value();
  std::string result = "<?xml version=\"1.0\"?>\n";
  write_element(out, result);
  return result;
}

}  // namespace

Result<std::string, XacroError> expand(std::string_view text, const std::optional<std::string>& base_dir) {
  return expand_document(text, base_dir, nullptr);
}

Result<std::string, XacroError> expand(std::string_view text, const std::optional<std::string>& base_dir,
                                       std::vector<std::string>& included) {
  return expand_document(text, base_dir, &included);
}

}  // namespace quorvel::model::xacro
