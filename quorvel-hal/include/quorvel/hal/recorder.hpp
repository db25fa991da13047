#pragma once
// LeRobotDataset v2.1: a recorder that writes one Parquet file per episode and
// the four metadata files at close, and a reader of episodes. Every file is
// written through quorvel-base's file-system layer: a hidden temporary is
// synced and renamed into place, so no reader ever meets a torn file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/json.hpp"
#include "quorvel/hal/hal.hpp"

namespace quorvel::model {
struct Model;
}

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace quorvel::hal::recorder {

using Rows = std::vector<std::vector<double>>;

struct DatasetSpec {
  std::vector<std::string> joint_names;
  std::string robot_type;
  std::size_t ndof = 0;
  std::uint32_t fps = 30;

  static DatasetSpec from_model(const model::Model& model, std::uint32_t fps);
};

// Statistics of one column of one episode, one entry per dimension.
struct Stats {
  std::vector<double> min, max, mean, std;
  std::uint64_t count = 0;
};

// Per dimension: NaN-ignoring min and max, mean of terms divided before they
// are added, population standard deviation from a second pass. No rows give
// zeros and count 0. Every row must hold width values.
Stats column_stats(const Rows& rows, std::size_t width);
// {"count": [n], "max": [...], "mean": [...], "min": [...], "std": [...]}.
json::Value stats_json(const Stats& s);

// "data/chunk-{:03}/episode_{:06}.parquet" under root, chunk = episode / 1000.
std::string episode_path(const std::string& root, std::uint64_t episode);

class Recorder {
 public:
  // Creates root/meta and root/data (with missing parents). A root that
  // already holds a recording (a metadata file of close, or an episode file
  // under data/chunk-*/) is refused before anything is written.
  static HalResult<Recorder> create(DatasetSpec spec, std::string root);

  HalResult<void> start_episode(const std::string& task);
  HalResult<void> append_frame(const std::vector<double>& state, const std::vector<double>& action, double t);
  // Writes the open episode's file. The episode is closed whatever happens; on
  // failure nothing is left at its path and the next episode takes its index.
  HalResult<void> finalize_episode();
  // Writes meta/episodes.jsonl, episodes_stats.jsonl, tasks.jsonl and last
  // info.json; an open episode is dropped. Returns root.
  HalResult<std::string> close() &&;

  const DatasetSpec& spec() const { return spec_; }
  const std::string& root() const { return root_; }
  std::uint64_t episodes() const { return next_episode_; }
  std::uint64_t total_frames() const { return total_frames_; }
  bool episode_open() const { return open_.has_value(); }

 private:
  struct EpisodeBuf {
    Rows states, actions;
    std::vector<double> timestamps;
    std::uint64_t task_index;
  };

  Recorder(DatasetSpec spec, std::string root) : spec_(std::move(spec)), root_(std::move(root)) {}
  json::Value info_json() const;

  DatasetSpec spec_;
  std::string root_;
  std::vector<json::Value> episode_lines_;
  std::vector<json::Value> stats_lines_;
  std::vector<std::string> tasks_;
  std::optional<EpisodeBuf> open_;
  std::uint64_t next_episode_ = 0;
  std::uint64_t next_index_ = 0;
  std::uint64_t total_frames_ = 0;
};

struct EpisodeRows {
  Rows states;
  Rows actions;
  std::vector<double> timestamps;
  std::uint64_t episode_index = 0;
};

class DatasetReader {
 public:
  // Reads meta/info.json; missing or malformed members take defaults.
  static HalResult<DatasetReader> open(std::string root);
  HalResult<EpisodeRows> read_episode(std::uint64_t episode) const;

  const std::string& root() const { return root_; }
  std::uint64_t total_episodes() const { return total_episodes_; }
  std::uint64_t ndof() const { return ndof_; }
  std::uint32_t fps() const { return fps_; }

 private:
  std::string root_;
  std::uint64_t total_episodes_ = 0;
  std::uint64_t ndof_ = 0;
  std::uint32_t fps_ = 30;
};

// Appends the rows of a fixed-size list column of 32-bit floats, widened.
// Refuses other types and null rows; name is the column's, for messages.
HalResult<void> read_fixed_list(const arrow::Array& column, const std::string& name, Rows& rows);

}  // namespace quorvel::hal::recorder
