/*
 * Turns path templates into dataset file paths, formats shapes and sizes as text, and converts the
 * Info record to and from JSON. One template walk, expand, feeds either a byte counter or a string
 * builder. Because of that, expanded_length, format_path and check_path_length always agree on a
 * template's text and on its errors. format_path measures before it builds. write_info and
 * read_info use the same keys, and the reader's field tables must stay in the order of its switch
 * cases.
 */
#include "quorvel/dataset/meta.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include "quorvel/base/numfmt.hpp"

namespace quorvel::dataset::meta {

using error::Error;

// The path limit that check_path_length enforces must equal the platform's PATH_MAX, so a build
// where they differ fails here.
static_assert(kMaxPathBytes == PATH_MAX);

namespace {

// The widest zero padding a placeholder may ask for; wider ones are refused
// rather than padded into multi-gigabyte path strings.
constexpr std::uint64_t kMaxWidth = 65535;

Error unsupported_spec(std::string_view spec, std::string_view tmpl) {
  return Error::invalid_dataset(quorvel::format("unsupported format spec '{}' in path template '{}'", spec, tmpl));
}

// The width of a "[+]<digits>d" format, or none when the format has another form.
std::optional<std::uint64_t> spec_width(std::string_view spec) {
  // Examples: "d" gives 0, "05d" gives 5, "+3d" gives 3, while "+d", "x" and "70000d" give none.
  if (spec.empty() || spec.back() != 'd') return std::nullopt;
  std::string_view w = spec.substr(0, spec.size() - 1);
  // A bare "d" means no padding.
  if (w.empty()) return 0;
  if (w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint64_t width = 0;
  for (const char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    width = width * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit, so width is at most 65535 before the next multiply and can
    // never overflow.
    if (width > kMaxWidth) return std::nullopt;
  }
  return width;
}

}  // namespace

// Examples: {2, 3} gives "[2, 3]" and an empty shape gives "[]".
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += quorvel::format("{}", shape[i]);
  }
  return s + "]";
}

std::optional<std::uint64_t> shape_values(const std::vector<std::uint64_t>& shape) {
  // A zero dimension makes the product 0 whatever the others are, so {0, 2^40, 2^40} returns 0 and
  // not none. An empty shape returns 1.
  if (std::find(shape.begin(), shape.end(), std::uint64_t{0}) != shape.end()) return 0;
  std::uint64_t n = 1;
  for (const std::uint64_t s : shape) {
    // Returns none as soon as the running product overflows 64 bits.
    if (__builtin_mul_overflow(n, s, &n)) return std::nullopt;
  }
  return n;
}

namespace {

// Walks a template once for both expansion and measuring, so that the two
// can never disagree. `out` takes literal text, zero padding and digits.
template <class Out>
Status expand(std::string_view tmpl, std::uint64_t chunk_index, std::uint64_t file_index,
              std::optional<std::string_view> video_key, Out& out) {
  std::size_t pos = 0;
  for (;;) {
    // Text up to the next '{' is literal, and a template with no '{' is copied whole.
    const std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.text(tmpl.substr(pos));
      return {};
    }
    out.text(tmpl.substr(pos, open - pos));
    // A placeholder runs to the first '}' after its '{', and a '}' outside any placeholder is kept
    // as text.
    const std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos)
      return err(Error::invalid_dataset(quorvel::format("unbalanced '{{' in path template '{}'", tmpl)));
    const std::string_view ph = tmpl.substr(open + 1, close - open - 1);
    pos = close + 1;
    // "{video_key}" is replaced only when a key is given. Without one it falls through and is
    // refused as an unsupported placeholder. "{video_key:...}" is also refused, because its name
    // ends up as "video_key".
    if (ph == "video_key" && video_key) {
      out.text(*video_key);
      continue;
    }
    const std::size_t colon = ph.find(':');
    const std::string_view name = ph.substr(0, colon);
    // With no colon the spec is "d": "{file_index}" with 12 gives "12", and "{chunk_index:03d}"
    // with 7 gives "007".
    const std::string_view spec = colon == std::string_view::npos ? std::string_view("d") : ph.substr(colon + 1);
    std::uint64_t value = 0;
    if (name == "chunk_index") {
      value = chunk_index;
    } else if (name == "file_index") {
      value = file_index;
    } else {
      return err(Error::invalid_dataset(
          quorvel::format("unsupported placeholder '{{{}}}' in path template '{}'", name, tmpl)));
    }
    const auto width = spec_width(spec);
    if (!width) return err(unsupported_spec(spec, tmpl));
    // 24 bytes hold the 20 digits of the largest uint64_t.
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, value);
    const auto len = static_cast<std::uint64_t>(res.ptr - digits);
    // Width only pads and never truncates: width 2 with value 123 still gives "123".
    if (*width > len) out.zeros(*width - len);
    out.text(std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
  }
}

// Counts the bytes expand would produce without building them.
struct Measure {
  std::uint64_t bytes = 0;
  // Saturating: a template of many wide placeholders must not wrap around
  // to a small length.
  void add(std::uint64_t n) { bytes = n > UINT64_MAX - bytes ? UINT64_MAX : bytes + n; }
  void text(std::string_view s) { add(s.size()); }
  void zeros(std::uint64_t n) { add(n); }
};

// Appends expand's output to the string it refers to, which must outlive it.
struct Build {
  std::string& s;
  void text(std::string_view t) { s.append(t); }
  void zeros(std::uint64_t n) { s.append(static_cast<std::size_t>(n), '0'); }
};

}  // namespace

Result<std::uint64_t> expanded_length(std::string_view tmpl, std::uint64_t chunk_index, std::uint64_t file_index,
                                      std::optional<std::string_view> video_key) {
  Measure m;
  QV_TRY(ok, expand(tmpl, chunk_index, file_index, video_key, m));
  return m.bytes;
}

// The template is walked twice. A failure in the second walk cannot happen after the first has
// passed, since both walks see the same input.
Result<std::string> format_path(std::string_view tmpl, std::uint64_t chunk_index, std::uint64_t file_index,
                                std::optional<std::string_view> video_key) {
  // Measured first: a malformed template fails before any of it is built,
  // and the result is allocated once.
  QV_TRY(len, expanded_length(tmpl, chunk_index, file_index, video_key));
  std::string out;
  // Reserve is skipped above kMaxPathBytes, so a measured length that may have saturated is never
  // passed to reserve.
  if (*len <= kMaxPathBytes) out.reserve(static_cast<std::size_t>(*len));
  Build b{out};
  QV_TRY(ok, expand(tmpl, chunk_index, file_index, video_key, b));
  return out;
}

Status check_path_length(std::string_view key, std::string_view tmpl, std::uint64_t chunk_index,
                         std::uint64_t file_index, std::optional<std::string_view> video_key) {
  auto len = expanded_length(tmpl, chunk_index, file_index, video_key);
  // A malformed template is left to format_path, which reports it where the
  // path is needed.
  if (!len.ok() || *len <= kMaxPathBytes) return {};
  // The message names the indices, and the video key when there is one, so the offending path can
  // be found.
  std::string where = quorvel::format("chunk_index {}, file_index {}", chunk_index, file_index);
  if (video_key) where += quorvel::format(", video_key '{}'", *video_key);
  return err(Error::invalid_dataset(
      quorvel::format("{}: {} expands to {} bytes ({}); no path longer than {} bytes can be opened", kInfoPath, key,
                      *len, where, kMaxPathBytes)));
}

std::string mb_size_text(double mb) {
  // NaN and infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(mb)) return "null";
  // 2^64 itself is whole and in range but does not fit uint64_t.
  constexpr double kTwo64 = 18446744073709551616.0;
  // Whole values from 0 to 2^64 are written as plain digits: 12.0 gives "12". Fractions such as
  // 12.5, and negative values such as -3.0, go to fmt_json.
  if (mb >= 0 && mb <= kTwo64 && std::floor(mb) == mb) {
    if (mb == kTwo64) return "18446744073709551616";
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(mb));
    return std::string(digits, res.ptr);
  }
  return fmt_json(mb);
}

namespace {

// fps and info are written only when set, while names is always written.
void write_feature(json::Writer& w, const FeatureInfo& f) {
  w.begin_object();
  w.key("dtype").string(f.dtype);
  w.key("shape").begin_array();
  for (const auto d : f.shape) w.u64(d);
  w.end_array();
  w.key("names").value(f.names);
  if (f.fps) w.key("fps").u64(*f.fps);
  if (f.info) w.key("info").value(*f.info);
  w.end_object();
}

// An absent string is written as JSON null, so its key is always present.
void opt_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

}  // namespace

// Keys come out in a fixed order. The MB sizes go through raw_number so that whole values are
// written as integers.
std::string write_info(const Info& info) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("codebase_version").string(info.codebase_version);
  w.key("robot_type");
  opt_string(w, info.robot_type);
  w.key("total_episodes").u64(info.total_episodes);
  w.key("total_frames").u64(info.total_frames);
  w.key("total_tasks").u64(info.total_tasks);
  w.key("chunks_size").u64(info.chunks_size);
  // mb_size_text may return "null" here, for a non-finite size.
  w.key("data_files_size_in_mb").raw_number(mb_size_text(info.data_files_size_in_mb));
  w.key("video_files_size_in_mb").raw_number(mb_size_text(info.video_files_size_in_mb));
  w.key("fps").u64(info.fps);
  w.key("splits").begin_object();
  for (const auto& [k, v] : info.splits) w.key(k).string(v);
  w.end_object();
  w.key("data_path").string(info.data_path);
  w.key("video_path");
  opt_string(w, info.video_path);
  w.key("features").begin_object();
  for (const auto& [name, f] : info.features) {
    w.key(name);
    write_feature(w, f);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

namespace {

// Each entry's position is the field index that read_feature switches on. Reordering this table
// without reordering the cases would read a value into the wrong member.
constexpr json::Field kFeatureFields[] = {
    {"dtype", json::Presence::Required},   {"shape", json::Presence::Required},
    {"names", json::Presence::Optional},   {"fps", json::Presence::Optional},
    {"info", json::Presence::Optional},
};
constexpr json::Record kFeatureRecord{"FeatureInfo", kFeatureFields, false, true};

// The positions match the case numbers in read_info_record, with "features" last as its default
// case.
constexpr json::Field kInfoFields[] = {
    {"codebase_version", json::Presence::Required},
    {"robot_type", json::Presence::Optional},
    {"total_episodes", json::Presence::Required},
    {"total_frames", json::Presence::Required},
    {"total_tasks", json::Presence::Required},
    {"chunks_size", json::Presence::Required},
    {"data_files_size_in_mb", json::Presence::Required},
    {"video_files_size_in_mb", json::Presence::Required},
    {"fps", json::Presence::Required},
    {"splits", json::Presence::Required},
    {"data_path", json::Presence::Required},
    {"video_path", json::Presence::Optional},
    {"features", json::Presence::Required},
};
constexpr json::Record kInfoRecord{"Info", kInfoFields, false, true};

json::Status read_feature(json::Reader& r, FeatureInfo& f) {
  return r.record(kFeatureRecord, [&](std::size_t field, json::Reader& v) -> json::Status {
    switch (field) {
      case 0: return v.read(f.dtype);
      case 1: return v.read(f.shape);
      case 2: return v.read(f.names);
      case 3: return v.read(f.fps);
      // Index 4 is "info", the last field.
      default: return v.read(f.info);
    }
  });
}

json::Status read_info_record(json::Reader& r, Info& info) {
  return r.record(kInfoRecord, [&](std::size_t field, json::Reader& v) -> json::Status {
    switch (field) {
      case 0: return v.read(info.codebase_version);
      case 1: return v.read(info.robot_type);
      case 2: return v.read(info.total_episodes);
      case 3: return v.read(info.total_frames);
      case 4: return v.read(info.total_tasks);
      case 5: return v.read(info.chunks_size);
      case 6: return v.read(info.data_files_size_in_mb);
      case 7: return v.read(info.video_files_size_in_mb);
      case 8: return v.read(info.fps);
      case 9:
        // splits is cleared before it is read, so a repeated "splits" key replaces the earlier map
        // instead of merging with it.
        info.splits.clear();
        return v.map([&](std::string_view key, json::Reader& e) -> json::Status {
          std::string s;
          QV_TRY(st, e.read(s));
          // insert_or_assign keeps the last value when a split key repeats.
          info.splits.insert_or_assign(std::string(key), std::move(s));
          return {};
        });
      case 10: return v.read(info.data_path);
      case 11: return v.read(info.video_path);
      default:
        // features is cleared for the same reason as splits. Each entry is read as a feature
        // record, and a repeated feature name keeps its last value.
        info.features.clear();
        return v.map([&](std::string_view key, json::Reader& e) -> json::Status {
          FeatureInfo f;
          QV_TRY(st, read_feature(e, f));
          info.features.insert_or_assign(std::string(key), std::move(f));
          return {};
        });
    }
  });
}

}  // namespace

// Fields marked optional and absent from the text keep the default values of Info.
Result<Info> read_info(std::string_view text) {
  Info info;
  QV_TRY(st, json::read_text(text, [&](json::Reader& r) { return read_info_record(r, info); }));
  return info;
}

}  // namespace quorvel::dataset::meta
