#pragma once
// The recording journal: what rebuilds a crashed recording. It lives in one
// staging directory under meta/, which readers of the dataset never look at:
//
//   journal             the declaration, then one record per saved episode
//                       (new tasks, indices, statistics, video slots) and per
//                       set_video_stats call, each synced before its call
//                       returns;
//   rows-CCC-FFF        durable copies of the rows of the episodes in the
//                       data file that is still open (CCC/FFF its chunk and
//                       file), dropped once that file is at its final path.
//
// Both are sequences of framed records (magic, payload length, FNV-1a of the
// payload). Every record is synced before the call that wrote it returns, so
// a crash leaves at most a torn last frame; anything else that does not check
// is damage, and recovery refuses it rather than drop what follows.
// Everything read back is untrusted: every count is checked against the bytes
// that remain before anything is allocated for it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/fs.hpp"
#include "quorvel/dataset/error.hpp"
#include "quorvel/dataset/stats.hpp"
#include "quorvel/dataset/writer.hpp"

namespace quorvel::dataset::detail {

using writer::kStagingDir;
inline constexpr std::string_view kJournalName = "journal";

std::string rows_log_name(std::uint64_t chunk_index, std::uint64_t file_index);
// The (chunk, file) of a rows log's name exactly as rows_log_name writes it,
// or nothing for any other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_rows_log_name(std::string_view name);

// ---- record framing --------------------------------------------------------

std::string frame(std::string_view payload);
// The payloads of the whole frames at the start of bytes, in order; reading
// stops at the first frame that is short or does not check.
std::vector<std::string_view> unframe(std::string_view bytes);

// A framed file read as a crash may have left it: the whole frames, then at
// most a torn last frame. A crash cuts an append short, or leaves the part of
// it that never reached the disk reading as zeros; it writes no other bytes.
// So the tail after the whole frames is torn when, up to its trailing zeros,
// it is the start of a frame (the magic's leading bytes, or a header whose
// length runs to or past the end) and nothing in it checks: no whole frame
// starts inside it, no shorter length would make the checksum match, and a
// frame of full length ends in zeros that no single changed byte before them
// (or in its checksum) explains. A tail of zeros only is torn; one that does
// not begin with the magic otherwise is not.
struct Frames {
  std::vector<std::string_view> payloads;
  std::vector<std::uint64_t> offsets;  // where each whole frame starts
  std::uint64_t end = 0;               // where the whole frames end
  // What is wrong at `end` when the tail is not a torn frame.
  std::optional<std::string> damage;
};
Frames scan_frames(std::string_view bytes);

// ---- journal records ---------------------------------------------------------

std::string encode_declaration(const writer::DatasetSpec& spec);
std::string encode_episode(const writer::EpisodeRecord& rec, std::span<const std::string> new_tasks);
std::string encode_video_stats(std::string_view name, const stats::FeatureStats& st);

struct JournalEpisode {
  std::vector<std::string> new_tasks;
  writer::EpisodeRecord rec;
};
struct JournalVideoStats {
  std::string name;
  stats::FeatureStats st;
};
enum class RecordKind : std::uint8_t { Declaration = 'D', Episode = 'E', VideoStats = 'V' };

// The kind of a journal payload, or nothing for an unknown one.
std::optional<RecordKind> record_kind(std::string_view payload);
// Each decoder returns nothing when the payload is not a well-formed record
// of its kind; values are not checked against a declaration here.
std::optional<writer::DatasetSpec> decode_declaration(std::string_view payload);
std::optional<JournalEpisode> decode_episode(std::string_view payload);
std::optional<JournalVideoStats> decode_video_stats(std::string_view payload);

// ---- row copies --------------------------------------------------------------

// One episode's rows, as build_episode_table and encode_rows read them.
struct RowsView {
  std::uint64_t episode_index = 0;
  std::vector<const std::vector<float>*> values;           // per feature; vector features only
  std::vector<const std::vector<writer::ImageFrame>*> images;  // per feature; image features only
  const std::vector<double>* timestamps = nullptr;
  std::span<const std::uint64_t> task_indices;
};
std::string encode_rows(const writer::DatasetSpec& spec, const RowsView& rows);

struct RowsCopy {
  std::uint64_t episode_index = 0;
  std::vector<std::vector<float>> values;              // per feature
  std::vector<std::vector<writer::ImageFrame>> images;  // per feature
  std::vector<double> timestamps;
  std::vector<std::uint64_t> task_indices;
};
// A view of a decoded copy, as build_episode_table and encode_rows read rows.
RowsView view_rows(const RowsCopy& copy);
// The episode a row copy belongs to, or nothing when the payload is too short.
std::optional<std::uint64_t> rows_episode_index(std::string_view payload);
// Nothing when the payload does not hold exactly `frames` rows of the declared features.
std::optional<RowsCopy> decode_rows(std::string_view payload, const writer::DatasetSpec& spec,
                                    std::uint64_t frames);

// ---- the live writer's staging -------------------------------------------------

class Staging {
 public:
  // Makes the staging directory (which must not exist) and the journal, and
  // commits the declaration.
  static Result<std::unique_ptr<Staging>> create(const std::string& root, const writer::DatasetSpec& spec);

  const std::string& dir() const { return dir_; }
  // Appends one framed record to the journal and syncs it.
  Status append_journal(std::string_view payload);
  // Appends a framed row copy to the rows log of the data file at (chunk,
  // file), making the log on its first copy. A log whose removal is pending
  // goes first.
  Status append_rows(std::uint64_t chunk_index, std::uint64_t file_index, std::string_view payload);
  std::uint64_t rows_size() const { return rows_ ? rows_->size() : 0; }
  // Gives up the copies committed after size bytes.
  void rewind_rows(std::uint64_t size);
  // The committed bytes of the open rows log (empty when there is none).
  Result<std::string> read_rows() const;
  // The rows log's data file reached its final path: the log goes, and its
  // removal is synced before the next row copy is written. Recovery accounts
  // for every row copy it finds, and past its committed end the log may hold
  // the copy of a failed save that the retry put into the next file: brought
  // back by a power cut, that copy would have the recording refused. A failed
  // removal stays pending; the next append_rows finishes it first.
  Status drop_rows();
  // Removes the whole staging directory.
  Status remove();

 private:
  std::string dir_;
  std::optional<fs::LogFile> journal_;
  std::optional<fs::LogFile> rows_;
  std::optional<std::string> dropping_;  // a rows log whose removal is not yet durable
  std::uint64_t rows_chunk_ = 0, rows_file_ = 0;

  Staging(std::string dir, fs::LogFile journal) : dir_(std::move(dir)), journal_(std::move(journal)) {}
};

}  // namespace quorvel::dataset::detail
