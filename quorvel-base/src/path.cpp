/*
 * Lexical operations on slash-separated paths; the file system is never consulted. Most functions
 * go through split_last, which normalizes the tail with strip_tail and then cuts at the last
 * slash, so "a/b/./" and "a/b" both split into "a/" and "b".
 */
#include "quorvel/base/path.hpp"

namespace quorvel {
namespace {

bool all_slashes(std::string_view t) { return !t.empty() && t.find_first_not_of('/') == std::string_view::npos; }

// Drops trailing separators (keeping a lone root) and trailing "." components,
// which name no component of their own.
std::string_view strip_tail(std::string_view t) {
  for (;;) {
    while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
    // Only the dot is removed, and the next pass strips the slash left behind: "a/." becomes "a/"
    // and then "a", while "/." stops at "/".
    if (t.size() >= 2 && t.substr(t.size() - 2) == "/.") {
      t.remove_suffix(1);
      continue;
    }
    return t;
  }
}

struct Split {
  std::string_view dir;   // everything before the last component
  std::string_view last;  // the last component
};

// None for "" and for the root alone.
std::optional<Split> split_last(std::string_view p) {
  const std::string_view t = strip_tail(p);
  if (t.empty() || all_slashes(t)) return std::nullopt;
  const auto pos = t.rfind('/');
  if (pos == std::string_view::npos) return Split{std::string_view{}, t};
  return Split{t.substr(0, pos + 1), t.substr(pos + 1)};
}

}  // namespace

std::optional<std::string> path_parent(std::string_view p) {
  const auto s = split_last(p);
  if (!s) return std::nullopt;
  if (s->dir.empty()) return std::string();
  // Trailing slashes of the dir are removed, so "a//b" gives "a", while "/b" keeps "/" as its
  // parent.
  return std::string(strip_tail(s->dir));
}

std::string path_join(std::string_view a, std::string_view b) {
  // An empty base, or an absolute b, gives b unchanged; an empty b gives a with one trailing
  // slash.
  if (a.empty() || (!b.empty() && b.front() == '/')) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view p) {
  const auto s = split_last(p);
  if (!s || s->last == "." || s->last == "..") return std::nullopt;
  return s->last;
}

std::optional<std::string_view> path_extension(std::string_view p) {
  const auto name = path_file_name(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // A name whose only dot is its first character, such as ".profile", has no extension; "a." gives
  // an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string_view> path_stem(std::string_view p) {
  const auto name = path_file_name(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::string path_with_file_name(std::string_view p, std::string_view name) {
  const auto parent = path_parent(p);
  // When p is empty or only a root, the result is name alone.
  if (!parent) return std::string(name);
  return path_join(*parent, name);
}

}  // namespace quorvel
