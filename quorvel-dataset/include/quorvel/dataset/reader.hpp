#pragma once
// reader::DatasetReader: an opened LeRobotDataset v3.0 directory (info file,
// task strings, episode rows) that reads single episodes back from the data
// files. It reads our writer's datasets and other producers' alike: extra
// columns and features, 32- or 64-bit string offsets, float32 or float64
// values and any number of episodes per data file. Whatever it cannot turn
// into data without inventing it (nulls, wrong column types, rows of another
// episode, offsets that do not add up) is refused with a message naming the
// column and the problem, and so are vector rows of another width than
// info.json declares.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/fs.hpp"
#include "quorvel/dataset/error.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/stats.hpp"

namespace quorvel::dataset::reader {

// One row of the "meta/episodes" files.
struct EpisodeMeta {
  std::vector<std::string> tasks;
  std::int64_t episode_index = 0;
  std::int64_t length = 0;            // never negative
  std::int64_t data_chunk_index = 0;  // never negative
  std::int64_t data_file_index = 0;   // never negative
  std::int64_t dataset_from_index = 0;
  std::int64_t dataset_to_index = 0;

  friend bool operator==(const EpisodeMeta&, const EpisodeMeta&) = default;
};

// One episode as read from its data file.
struct EpisodeData {
  std::vector<std::string> tasks;
  std::vector<double> timestamps;  // float32 columns widened exactly
  std::vector<std::int64_t> frame_index;
  std::vector<std::int64_t> index;
  std::vector<std::int64_t> task_index;
  std::int64_t episode_index = 0;
  // Every "float32" feature but "timestamp": one row of floats per frame.
  std::map<std::string, std::vector<std::vector<float>>> vectors;
  // Every "image" feature: the encoded bytes of each frame, as stored.
  std::map<std::string, std::vector<std::string>> images;
};

// What read_episode does with a vector row whose width is not the number of
// values its feature's shape declares (a fixed-size list of 5, or lists of
// varying length, under shape [6]).
enum class RowWidths {
  Refused,   // the read fails naming the column, the width found and the shape
  AsStored,  // the rows come back as stored, for callers that refuse them in
             // their own words (the doctor, an edit's writer)
};

struct FooterCache;
struct ScanCache;

class DatasetReader {
 public:
  // Reads "meta/info.json" (refusing layouts other than v3.x), the episode
  // rows (sorted by episode_index, stable) and the task strings.
  static Result<DatasetReader> open(const std::string& root);

  // The episode at `position` of episodes() (not an episode_index value).
  // A failure leaves the reader as it was. Reading episodes in file order
  // decodes each row group once, however many episodes it holds. Once the
  // dataset under root() is no longer the one opened (an edit swapped in a
  // rebuilt directory, or info.json was replaced), every read fails with
  // "dataset at {root} changed since it was opened; open it again" instead
  // of applying these episode rows to other files; and rows whose
  // episode_index or frame_index (0..n-1 in order) do not fit the episode
  // are refused. A plain float32 column under a shape of more than one value
  // is refused whatever `widths` says.
  Result<EpisodeData> read_episode(std::uint64_t position, RowWidths widths = RowWidths::Refused) const;

  // The vector features whose column in the first episode's data file is a
  // plain float32 rather than a list, by name (none without episodes). Edits
  // rebuild those columns in the same form.
  Result<std::vector<std::string>> plain_vector_columns() const;

  const std::string& root() const { return root_; }  // as passed to open
  const meta::Info& info() const { return info_; }
  const std::vector<std::string>& tasks() const { return tasks_; }  // by task_index
  const std::vector<EpisodeMeta>& episodes() const { return episodes_; }

 private:
  std::string root_;
  meta::Info info_;
  std::vector<std::string> tasks_;
  std::vector<EpisodeMeta> episodes_;
  // What root and its "meta/info.json" were at open: an edit swaps a whole
  // rebuilt directory in under root, so either one changing means the rows
  // above no longer describe the files there. Root is compared by device and
  // inode only (adding a file beside the dataset changes nothing that is
  // read); info.json also by size and modification time.
  fs::Status root_status_;
  fs::Status info_status_;
  // Fails unless root and info.json are still those of open: two stat calls.
  Status check_unchanged() const;
  // Per episode: the smallest dataset_from_index among the episodes of its
  // data file, where that file's row 0 lies. Computed once at open.
  std::vector<std::int64_t> bases_;
  // Parsed footers of the data files, checked against the file's identity
  // (device, inode, size, modification and change times) on every read, so
  // that a scan parses each footer once instead of once per episode. Holds
  // no open file.
  std::shared_ptr<FooterCache> footers_;
  // Where the last read stopped: its data file kept open, the row group it
  // decoded and that group's last batch, checked against the file's identity
  // like the footers. The next episode of the same row group continues from
  // there instead of decoding the group again from its first row. Holds at
  // most one row group's data of the columns in use.
  std::shared_ptr<ScanCache> scan_;
};

// Full paths of a directory's entries, sorted by byte order of their names;
// a listing failure is an Io error.
Result<std::vector<std::string>> sorted_dir(const std::string& dir);

// Every row of the "meta/episodes" parquet files, in file order (chunk
// directories, then files named "*.parquet", both by name). No directory
// means no episodes.
Result<std::vector<EpisodeMeta>> load_episodes(const std::string& root);

// The per-episode statistics of the "meta/episodes" files that the writer
// does not compute: every column "stats/{feature}/{stat}" (split at the last
// "/") whose stat is none of min, max, mean, std and count. Values are lists
// of numbers (32- or 64-bit list offsets, or fixed-size lists; float, double
// or int64 elements), or such lists of one-element lists of one-element lists
// (the nested per-channel form). Rows follow episodes() (sorted by
// episode_index, stable); a null row stays null, and a file without the
// column gives its rows null. A null inside a value, or any other type, is
// refused naming the column.
Result<stats::ExtraStats> load_extra_stats(const std::string& root);

// One episode's span in the mp4 of a video feature: the "videos/{key}/..."
// columns of its row in the episodes files.
struct VideoSpan {
  std::int64_t episode_index = 0;
  std::uint64_t chunk_index = 0;
  std::uint64_t file_index = 0;
  double from_timestamp = 0;
  double to_timestamp = 0;
};

// The spans of video feature `key`, in the order of load_episodes, from the
// rows that hold all four of its columns as int64 (chunk and file index, not
// negative) and float64 or float32 (timestamps, finite) values; other rows
// and files without the columns give none.
Result<std::vector<VideoSpan>> load_video_spans(const std::string& root, const std::string& key);

// An episode whose row gives no span of a video feature, and why: a file
// without one of the four columns (Missing), a null value (a column of null
// type too) or a timestamp that is not finite (Null), a negative chunk or file
// index (Negative).
struct VideoSpanGap {
  enum class Kind { Missing, Null, Negative };
  std::int64_t episode_index = 0;
  Kind kind = Kind::Missing;
};

// The rows of video feature `key` that load_video_spans passes over, in the
// same order; a file whose columns hold other types gives neither spans nor
// gaps.
Result<std::vector<VideoSpanGap>> load_video_span_gaps(const std::string& root, const std::string& key);

// The strings of "meta/tasks.parquet" (its first string column other than
// task_index) ordered by task_index, stable.
Result<std::vector<std::string>> load_tasks(const std::string& root);

// The task_index values of "meta/tasks.parquet", ascending (repeats kept).
Result<std::vector<std::int64_t>> load_task_indices(const std::string& root);

}  // namespace quorvel::dataset::reader
