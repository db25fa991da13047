#pragma once
// DatasetWriter: writes a LeRobotDataset v3.0 directory episode by episode.
// Frames are checked completely before anything is buffered; a saved episode
// becomes one row group of the current data file and a compact record kept
// for the metadata files written when the writer is finalised.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quorvel/dataset/error.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/png.hpp"
#include "quorvel/dataset/stats.hpp"

namespace quorvel::dataset::detail {
class Staging;
struct RowsView;
}

namespace quorvel::dataset::writer {

// ---- the declaration -------------------------------------------------------

struct Vector {
  std::uint64_t dim = 0;
  std::optional<std::vector<std::string>> names;
  // A vector of dim 1 is a plain float32 column, as LeRobot stores shape [1];
  // set, it stays a fixed-size list of one element, the form of datasets
  // recorded before, which edits keep. Wider vectors are always lists.
  bool list_of_one = false;

  // Whether the data file column is a plain float32 rather than a list.
  bool plain_column() const { return dim == 1 && !list_of_one; }
};
struct Image {
  std::uint64_t height = 0, width = 0, channels = 0;
};
struct Video {
  std::uint64_t height = 0, width = 0, channels = 0;
  std::string codec, pix_fmt;
};

struct FeatureSpec {
  std::string name;
  std::variant<Vector, Image, Video> kind;

  bool is_vector() const { return std::holds_alternative<Vector>(kind); }
  bool is_image() const { return std::holds_alternative<Image>(kind); }
  bool is_video() const { return std::holds_alternative<Video>(kind); }
};

struct DatasetSpec {
  std::optional<std::string> robot_type;
  std::vector<FeatureSpec> features;  // declaration order
  std::uint32_t fps = 0;
  std::uint64_t chunks_size = 0;
  double data_files_size_in_mb = 0;
};

struct WriterOptions {
  // Journal every save and keep durable copies of the open data file's rows in
  // a staging directory under meta/, so that a process that dies loses no
  // saved episode: the next create on the root finishes the recording. Off for
  // output that is thrown away after a crash anyway (an edit's temporary
  // directory).
  bool journaled = true;
  // Store a frame's PNG in the declared layout: one that the file does not
  // itself store as 8-bit samples of the declared channel count (a palette,
  // grey below 8 bits, a transparency chunk turned into alpha) is re-encoded
  // from its decoded pixels, once, when the frame is appended. Off where the
  // frames are cells of an existing dataset that an edit copies as they are.
  bool reencode_images = true;
  // Pixel statistics of video features, by feature name, for finishing a
  // crashed recording whose statistics were never set: the process that
  // would have computed them at the end is gone. Each entry is checked as
  // set_video_stats checks its arguments, against the declaration passed to
  // create, before anything is written. Only the recovery reads them, and
  // only for features whose statistics the journal lacks; a writer that
  // starts a new recording never uses them.
  std::map<std::string, stats::FeatureStats> video_stats{};
  // Saved episodes to finish a crashed recording without: those whose mp4
  // lacks frames their span needs because the file ends before them or does
  // not hold their bytes, as when the encoder still held them at the crash.
  // Accepted only when it is exactly the list recovery finds (ascending);
  // their rows are then kept in "<root>.left-out.parquet" beside the
  // dataset and the other episodes are renumbered from 0. A writer that
  // starts a new recording never uses it.
  std::optional<std::vector<std::uint64_t>> finish_without{};
};

// The staging directory of a journaled recording, relative to the root.
inline constexpr std::string_view kStagingDir = "meta/quorvel_staging";
// Appended to the dataset directory's path: the Parquet file beside the
// dataset that keeps the rows of episodes a recovery finished without.
inline constexpr std::string_view kLeftOutSuffix = ".left-out.parquet";

// The "path" of an image column's frame at position i of its episode:
// "frame-{:06}.png" (six digits at least).
std::string frame_image_path(std::uint64_t i);

// ---- frames and records ----------------------------------------------------

struct FrameValues {
  std::string_view name;
  std::span<const double> values;
};
struct FrameImage {
  std::string_view name;
  std::span<const std::uint8_t> png;
};

// One registration of a video feature's span in a caller-written mp4.
struct VideoSlot {
  std::uint64_t chunk_index = 0;
  std::uint64_t file_index = 0;
  double from_timestamp = 0;
  double to_timestamp = 0;
};

struct ImageFrame {
  std::vector<std::uint8_t> png;  // the bytes stored in the data file
  png::PixelStats stats;
};

// What is kept per saved episode. Statistics are one flat array laid out by the
// writer's statistics layout (per name in byte order: min, max, mean, std, each
// `dim` long; the count is the episode's length); tasks are task indices.
struct EpisodeRecord {
  std::vector<std::uint64_t> tasks;
  std::uint64_t episode_index = 0;
  std::uint64_t length = 0;
  std::uint64_t data_chunk_index = 0;
  std::uint64_t data_file_index = 0;
  std::uint64_t dataset_from_index = 0;
  std::uint64_t dataset_to_index = 0;
  std::vector<double> stats;
  std::vector<std::optional<VideoSlot>> videos;  // per video feature, declaration order
};

// One statistics name of an episode (a vector or image feature, or a fixed column).
struct StatSlot {
  enum class Kind : std::uint8_t { Vector, Image, Fixed };
  std::string name;
  Kind kind = Kind::Fixed;
  std::size_t dim = 0;     // values per statistic
  std::size_t offset = 0;  // into EpisodeRecord::stats
  std::size_t source = 0;  // the feature's declaration index, or the fixed column's place
};

class DatasetWriter {
 public:
  // Checks the declaration; finishes a crashed recording left in the root (no
  // live writer, a journal under meta/); refuses a directory holding
  // "meta/info.json"; creates "meta" and "data".
  static Result<std::unique_ptr<DatasetWriter>> create(std::string root, DatasetSpec spec,
                                                       WriterOptions options = {});

  DatasetWriter(const DatasetWriter&) = delete;
  DatasetWriter& operator=(const DatasetWriter&) = delete;
  // Disposal: finalises the dataset, best effort, when that was not done.
  ~DatasetWriter();

  Status add_frame_at_with_images(std::span<const FrameValues> values, std::span<const FrameImage> images,
                                  double timestamp);
  // A refused save leaves the episode buffered and nothing on disk changed:
  // the caller mends what the refusal names and saves again, or discards.
  Status save_episode(std::string_view task);
  Status save_episode_with_tasks(std::span<const std::string> episode_tasks,
                                 std::span<const std::string> frame_tasks);
  // Drops the open episode's buffered frames and pending video
  // registrations, so it can be recorded again; saved episodes and the files
  // on disk are untouched.
  Status discard_buffered();
  std::uint64_t intern_task(std::string_view task);

  Status register_episode_video(std::string_view name, std::uint64_t chunk_index, std::uint64_t file_index,
                                double from_timestamp, double to_timestamp);
  Status set_video_stats(std::string_view name, const stats::FeatureStats& stats);
  // Per-episode statistics that the writer does not compute (an edit carries
  // another producer's quantiles through with them): each column holds one
  // row per saved episode in save order by the time of finalisation. They
  // join the episodes file beside the writer's own columns, and the
  // quantiles of features in "meta/stats.json" are pooled there.
  Status set_extra_stats(stats::ExtraStats extra);

  // Finishes the dataset and returns its root as passed to create.
  Result<std::string> finalize();
  // The shared body of finalize and disposal.
  Status finalize_impl();

  // The info file as the writer would write it now.
  meta::Info build_info() const;

  // ---- read access (tests, the recorder) ----
  const std::string& root() const { return root_; }
  const DatasetSpec& spec() const { return spec_; }
  std::vector<std::string> image_feature_names() const;
  std::vector<std::string> video_feature_names() const;
  const std::vector<std::string>& tasks() const { return tasks_; }
  const std::vector<EpisodeRecord>& episodes() const { return episodes_; }
  const std::vector<StatSlot>& stat_layout() const { return layout_; }
  std::size_t buffered_frames() const { return timestamps_.size(); }
  std::uint64_t total_frames() const { return total_frames_; }
  bool finalized() const { return finalized_; }
  // An episode's statistics as a map (the layout applied to its flat array).
  stats::StatsMap episode_stats_map(const EpisodeRecord& ep) const;

  struct DataFile;   // the open Parquet data file (defined in the source)
  struct VideoLack;  // a saved span its mp4 does not present whole (defined in the source)

 private:
  DatasetWriter(std::string root, DatasetSpec spec);

  struct FeatureBuf {
    std::vector<float> values;       // Vector: frames x dim
    std::vector<ImageFrame> images;  // Image: one per frame
  };

  Status check_open() const;
  // A registration it refuses is withdrawn, to be registered again.
  Status check_video_registrations(std::size_t n);
  Status check_video_timestamps() const;
  Status check_video_stats_set() const;
  Status check_videos_for_close() const;
  // Every saved episode's span that its mp4 does not present whole, in
  // episode order, features by name; the episodes `without` (ascending) are
  // left out, as if they had never been saved.
  Result<std::vector<VideoLack>> collect_video_lacks(std::span<const std::uint64_t> without = {}) const;
  std::string video_lack_message(const VideoLack& lack) const;
  Status check_extra_stats() const;
  Status finish();
  void dispose();
  std::vector<double> compute_episode_stats(std::uint64_t episode_index,
                                            std::span<const std::uint64_t> task_indices) const;
  Status write_episode(std::uint64_t episode_index, std::span<const std::uint64_t> task_indices);
  Status roll_data_file_if_needed(std::uint64_t n);
  Status close_data_file();
  Status write_episodes_parquet() const;
  Status write_tasks_parquet() const;
  Status write_stats_json() const;
  // Journaling: a saved episode's row copy and record; rebuilding the open
  // data file from the copies after a save failed part-way; recovery.
  Status journal_episode(const EpisodeRecord& rec, std::span<const std::uint64_t> task_indices);
  Status rebuild_open_file();
  void mark_torn(const error::Error& e);
  static Status recover(const std::string& root, const WriterOptions& options);
  struct Recovery;  // finishes a crashed recording (recovery.cpp)
  // The open episode's rows, as the data file and the row copy take them.
  detail::RowsView buffered_rows(std::uint64_t episode_index, std::span<const std::uint64_t> task_indices) const;

  std::string root_;
  DatasetSpec spec_;
  std::vector<FeatureBuf> bufs_;
  std::vector<double> timestamps_;
  std::vector<std::string> tasks_;
  std::unordered_map<std::string, std::uint64_t> task_ids_;
  std::vector<EpisodeRecord> episodes_;
  // Datasets with video: each saved episode's stored timestamps, at which
  // lerobot looks its frames up (empty where they were not read back).
  std::vector<std::vector<float>> video_timestamps_;
  std::map<std::string, VideoSlot> pending_videos_;
  std::map<std::string, stats::FeatureStats> video_stats_;
  stats::ExtraStats extra_stats_;
  std::uint64_t total_frames_ = 0;
  std::uint64_t chunk_index_ = 0;
  std::uint64_t file_index_ = 0;
  bool finalized_ = false;
  bool reencode_images_ = true;
  std::unique_ptr<DataFile> data_file_;
  // Set when a data-file write failed part-way: the file may be torn, so no
  // later save or finalisation may write into it or point metadata at it.
  std::optional<error::Error> broken_;
  std::vector<StatSlot> layout_;
  std::size_t stats_len_ = 0;
  std::vector<std::size_t> video_features_;  // declaration indices of Video features
  std::shared_ptr<void> lock_;                // the directory lock, until finalised
  std::unique_ptr<detail::Staging> staging_;  // journaled writers only
  // Journaled: the open data file may hold rows of a save that failed, or
  // none at all; it is rebuilt from the copies before it is used again.
  bool rebuild_ = false;
  std::uint64_t file_episodes_ = 0;   // saved episodes in the open (uncommitted) data file
  std::size_t journaled_tasks_ = 0;  // tasks already in the journal
};

}  // namespace quorvel::dataset::writer

namespace quorvel::dataset {
using writer::DatasetWriter;
}
