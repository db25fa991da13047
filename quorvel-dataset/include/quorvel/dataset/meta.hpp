#pragma once
// The dataset directory's layout: path templates and their expansion, and the
// info file "meta/info.json" (meta::Info) with its JSON text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json.hpp"
#include "quorvel/dataset/error.hpp"

namespace quorvel::dataset::meta {

inline constexpr std::string_view kCodebaseVersion = "v3.0";
inline constexpr std::string_view kInfoPath = "meta/info.json";
inline constexpr std::string_view kStatsPath = "meta/stats.json";
inline constexpr std::string_view kTasksPath = "meta/tasks.parquet";
inline constexpr std::string_view kDataPath = "data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet";
inline constexpr std::string_view kVideoPath =
    "videos/{video_key}/chunk-{chunk_index:03d}/file-{file_index:03d}.mp4";
inline constexpr std::string_view kEpisodesPath =
    "meta/episodes/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet";

// Expands a path template: "{chunk_index}" and "{file_index}" with an optional
// ":[+]<width>d" format (zero padding to at least width digits), and
// "{video_key}" when a key is given. Anything else in braces, an unclosed
// "{", or a format outside that form (widths above 65535 included) is an
// InvalidDataset error. A "}" outside a placeholder is copied.
// The result is as long as expanded_length says; a template read from a
// dataset is checked with check_path_length before it is expanded.
Result<std::string> format_path(std::string_view tmpl, std::uint64_t chunk_index, std::uint64_t file_index,
                                std::optional<std::string_view> video_key = std::nullopt);

// The byte length of format_path's result, found without building it: the
// literal text plus, per placeholder, max(width, digits of its value) or the
// key's length. Saturates at 2^64 - 1. Fails as format_path does.
Result<std::uint64_t> expanded_length(std::string_view tmpl, std::uint64_t chunk_index, std::uint64_t file_index,
                                      std::optional<std::string_view> video_key = std::nullopt);

// PATH_MAX: the system opens no longer path, so a template that expands past
// it could only cost memory (thousands of wide placeholders make paths of
// hundreds of megabytes) before failing.
inline constexpr std::uint64_t kMaxPathBytes = 4096;

// Refuses (InvalidDataset, naming the info.json key and the limit) a
// template whose expansion for these indices is longer than kMaxPathBytes.
// A malformed template passes: format_path reports it where it is expanded.
Status check_path_length(std::string_view key, std::string_view tmpl, std::uint64_t chunk_index,
                         std::uint64_t file_index, std::optional<std::string_view> video_key = std::nullopt);

// A feature shape as messages print it: "[2, 3]".
std::string shape_text(const std::vector<std::uint64_t>& shape);

// The number of values a shape declares per frame, the product of its
// entries (1 for an empty shape); none when that overflows 64 bits.
std::optional<std::uint64_t> shape_values(const std::vector<std::uint64_t>& shape);

// One entry of "features".
struct FeatureInfo {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  json::Value names;                // null when absent
  std::optional<std::uint32_t> fps;  // written only when present
  std::optional<json::Value> info;   // written only when present

  friend bool operator==(const FeatureInfo&, const FeatureInfo&) = default;
};

// "meta/info.json". Maps are ordered by byte order of their keys.
struct Info {
  std::string codebase_version;
  std::optional<std::string> robot_type;
  std::uint64_t total_episodes = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t total_tasks = 0;
  std::uint64_t chunks_size = 0;
  double data_files_size_in_mb = 0;   // megabyte size rule
  double video_files_size_in_mb = 0;  // megabyte size rule
  std::uint32_t fps = 0;
  std::map<std::string, std::string> splits;
  std::string data_path;
  std::optional<std::string> video_path;
  std::map<std::string, FeatureInfo> features;

  friend bool operator==(const Info&, const Info&) = default;
};

// Megabyte size rule: a whole value in [0, 2^64] as an integer without a
// point (100.0 -> "100", -0.0 -> "0"), another finite value as a JSON float
// ("0.5"), NaN and infinities as "null".
std::string mb_size_text(double mb);

// Pretty JSON text of the thirteen keys in their fixed order, every key
// present (absent optionals as null), no newline after the final brace.
std::string write_info(const Info& info);

// Reads the text of "meta/info.json": one JSON object (the array form is
// refused), keys in any order, unknown keys skipped, a repeated key refused,
// the first missing required key in field order reported; errors are Json.
// The codebase version is not checked here.
Result<Info> read_info(std::string_view text);

}  // namespace quorvel::dataset::meta
