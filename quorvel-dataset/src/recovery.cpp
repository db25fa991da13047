// Finishing a recording whose process died: the journal replayed into a
// writer, the data files rebuilt from their row copies, the metadata
// written; or, for episodes whose frames never reached their mp4, finishing
// without them when the caller asks for that by name.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <parquet/arrow/reader.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>

#include "arrow_util.hpp"
#include "files.hpp"
#include "journal.hpp"
#include "video_check.hpp"
#include "writer_internal.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/fs.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/dataset/edit.hpp"

namespace quorvel::dataset::writer {

using error::Error;

namespace {

Error cannot_finish(const std::string& root, const std::string& staging, const Error& why) {
  return state(quorvel::format(
      "cannot finish the interrupted recording in {}: {} — write what it names, or remove {} to discard it", root,
      why.kind() == error::Kind::WriterState ? why.text() : why.message(), staging));
}

// Statistics that were never set can still be handed to the recovery itself.
Error cannot_finish_without_stats(const std::string& root, const std::string& staging, const Error& why) {
  return state(quorvel::format(
      "cannot finish the interrupted recording in {}: {} — write what it names, pass video_stats={{...}} to "
      "RecorderV3, or remove {} to discard it",
      root, why.text(), staging));
}

// Temporaries of a writer that died (".<name>.<pid>.<seq>.tmp") in the
// directories where the writer puts files. Each directory that lost one is
// synced before the recovery goes on: once info.json is written no recovery
// runs again, so a temporary that a power cut brought back would stay beside
// the finished files for good.
Status remove_temporaries(const std::string& root) {
  std::vector<std::string> dirs = {path_join(root, "meta"), path_join(root, "meta/episodes"), path_join(root, "data")};
  for (const char* parent : {"data", "meta/episodes"}) {
    auto l = fs::list_dir(path_join(root, parent));
    if (!l.ok()) continue;
    for (const auto& e : *l)
      if (e.kind == fs::Kind::kDir) dirs.push_back(e.path);
  }
  for (const auto& d : dirs) {
    auto l = fs::list_dir(d);
    if (!l.ok()) continue;
    bool removed = false;
    for (const auto& e : *l) {
      if (e.kind != fs::Kind::kFile || !e.name.starts_with(".") || !e.name.ends_with(".tmp")) continue;
      if (auto r = fs::remove(e.path); !r.ok() && r.error().code != ENOENT) return err(Error::io(r.error().text));
      removed = true;
    }
    if (removed) {
      if (auto r = fs::sync_dir(d); !r.ok()) return err(Error::io(r.error().text));
    }
  }
  return {};
}

using DataFile = std::pair<std::uint64_t, std::uint64_t>;  // chunk, file

// The data files at their final paths, by (chunk, file), with their paths
// relative to the root; names the writer would not have made are left out.
Result<std::vector<std::pair<DataFile, std::string>>> finished_data_files(const std::string& root) {
  std::vector<std::pair<DataFile, std::string>> out;
  auto chunks = fs::list_dir(path_join(root, "data"));
  if (!chunks.ok()) {
    if (chunks.error().code == ENOENT) return out;
    return err(Error::io(chunks.error().text));
  }
  for (const auto& chunk : *chunks) {
    if (chunk.kind != fs::Kind::kDir || !chunk.name.starts_with("chunk-")) continue;
    const auto c = quorvel::parse_u64(std::string_view(chunk.name).substr(6));
    if (!c) continue;
    auto files = fs::list_dir(chunk.path);
    if (!files.ok()) return err(Error::io(files.error().text));
    for (const auto& f : *files) {
      // "file-" and ".parquet" cannot overlap: the name holds both in full.
      if (f.kind != fs::Kind::kFile || !f.name.starts_with("file-") || !f.name.ends_with(".parquet")) continue;
      const auto n = quorvel::parse_u64(std::string_view(f.name).substr(5, f.name.size() - 5 - 8));
      if (!n) continue;
      QV_TRY(rel, meta::format_path(meta::kDataPath, *c, *n));
      if (*rel == "data/" + chunk.name + "/" + f.name) out.emplace_back(DataFile{*c, *n}, std::move(*rel));
    }
  }
  return out;
}

// Every row copy in the staging directory and every finished data file must
// belong to an episode the journal holds, save the copy of the one episode
// whose save a crash cut short (its record torn or never written): the next
// episode, the last copy in the log of the file it went into (the last
// episode's, or the one after it when its save rolled over). Anything else
// means records were lost, with the journal cut back as far as its
// declaration perhaps, and finishing would drop the episodes they held. Only
// the copies' order and episodes are read here; the copies of files to
// rebuild are checked in full later.
Status check_rows_owned(const std::string& root, const std::string& dir, const std::string& journal_path,
                        std::uint64_t journal_end,
                        const std::function<Error(const std::string&, std::uint64_t, const std::string&)>& damaged_at,
                        const std::vector<EpisodeRecord>& episodes, const DatasetSpec& spec) {
  using File = DataFile;
  struct Owned {
    std::uint64_t first = 0, count = 0;
  };
  std::map<File, Owned> owned;
  for (const auto& e : episodes) {
    ++owned.try_emplace(File{e.data_chunk_index, e.data_file_index}, Owned{e.episode_index, 0}).first->second.count;
  }
  const std::uint64_t next = episodes.size();
  const auto may_hold_next = [&](const File& f) {
    if (episodes.empty()) return f == File{0, 0};
    const auto& last = episodes.back();
    const File here{last.data_chunk_index, last.data_file_index};
    const File after = last.data_file_index + 1 < spec.chunks_size ? File{here.first, here.second + 1}
                                                                   : File{here.first + 1, 0};
    return f == here || f == after;
  };

  auto entries = fs::list_dir(dir);
  if (!entries.ok()) return err(Error::io(entries.error().text));
  bool next_seen = false;
  for (const auto& entry : *entries) {
    const auto file = detail::parse_rows_log_name(entry.name);
    if (!file) continue;
    auto bytes = quorvel::read_regular_file(entry.path);
    if (!bytes.ok()) return err(Error::io(bytes.error()));
    const auto frames = detail::scan_frames(*bytes);
    if (frames.damage) return err(damaged_at(entry.path, frames.end, *frames.damage));
    const auto& copies = frames.payloads;
    const auto it = owned.find(*file);
    const Owned mine = it != owned.end() ? it->second : Owned{next, 0};
    for (std::uint64_t k = 0; k < copies.size() && k < mine.count; ++k)
      if (detail::rows_episode_index(copies[k]) != mine.first + k)
        return err(damaged_at(entry.path, frames.offsets[k],
                              quorvel::format("the row copy of episode {} does not match its record", mine.first + k)));
    if (copies.size() <= mine.count) continue;
    const bool torn_save = copies.size() == mine.count + 1 && !next_seen && may_hold_next(*file) &&
                           detail::rows_episode_index(copies.back()) == next;
    if (!torn_save)
      return err(damaged_at(entry.path, frames.offsets[mine.count], "a row copy that no saved episode owns"));
    next_seen = true;
  }

  // A data file reaches its final path only after every episode in it was
  // journaled.
  QV_TRY(finished, finished_data_files(root));
  for (const auto& [file, rel] : *finished)
    if (!owned.count(file))
      return err(
          damaged_at(journal_path, journal_end, quorvel::format("{} holds rows that no saved episode owns", rel)));
  return {};
}

// ---- finishing without episodes whose frames never reached their mp4 ---------

// The staging file naming the episodes a recovery leaves out, written once
// their rows are kept: a crash after the recording is finished and before
// they are deleted leaves it beside the finished dataset, and the next
// recovery completes the deletion.
constexpr std::string_view kLeaveOutName = "finish_without";
// The staging file saying that every saved episode was left out, written
// once their rows are kept: nothing is left to finish, so the recording is
// discarded, and a crash part-way through leaves it for the next recovery
// to complete the discarding.
constexpr std::string_view kLeaveAllName = "finish_without_all";

// What a crash leaves of frames an encoder or muxer still held: no mp4 at
// all (a muxer creates its file with the first packet it writes), a span
// past the frames its mp4 presents, or frames whose bytes the file does not
// hold. Those frames can never be written; every other lack (a header that
// cannot be read, frames at other times, a cut a decoder may refuse) is
// mended in the file.
bool crash_lack(const DatasetWriter::VideoLack& l) {
  using Kind = detail::SpanLack::Kind;
  return !l.lack || l.lack->kind == Kind::PastEnd || l.lack->kind == Kind::NotHeld;
}

std::string index_list(std::span<const std::uint64_t> v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ", ";
    s += quorvel::format("{}", v[i]);
  }
  return s + "]";
}

// The spans a crash left lacking, worded for the refusal that offers to
// finish without their episodes.
struct CrashLacks {
  std::vector<std::uint64_t> episodes;  // ascending
  std::string spans;   // each span as close names it, without close's remedy
  std::string frames;  // the first frame each episode lacks
};

CrashLacks describe_crash_lacks(std::span<const DatasetWriter::VideoLack> lacks) {
  CrashLacks out;
  std::vector<std::uint64_t> first;  // by out.episodes
  for (const auto& l : lacks) {
    if (!out.spans.empty()) out.spans += "; ";
    out.spans += quorvel::format("episode {} references video '{}' at {} for {}..{}s, but ", l.episode_index,
                                 l.feature, l.rel, l.slot.from_timestamp, l.slot.to_timestamp);
    if (!l.lack)
      out.spans += "that mp4 does not exist";
    else
      out.spans += l.lack->kind == detail::SpanLack::Kind::PastEnd ? "that mp4 lasts only " + l.lack->what
                                                                   : l.lack->what;
    const std::uint64_t frame = l.lack ? l.lack->frame : 0;
    if (out.episodes.empty() || out.episodes.back() != l.episode_index) {
      out.episodes.push_back(l.episode_index);
      first.push_back(frame);
    } else {
      first.back() = std::min(first.back(), frame);
    }
  }
  const std::size_t n = out.episodes.size();
  if (n == 1) {
    out.frames = quorvel::format("the mp4 lacks episode {}'s frames from frame {} on", out.episodes[0], first[0]);
    return out;
  }
  out.frames = "the mp4s lack the frames of episodes";
  for (std::size_t i = 0; i < n; ++i) {
    out.frames += i == 0 ? " " : (i + 1 == n ? " and " : ", ");
    out.frames += quorvel::format("{} (from frame {} on)", out.episodes[i], first[i]);
  }
  return out;
}

// A data file at its final path, read whole.
Result<std::shared_ptr<arrow::Table>> read_data_file(const std::string& path) {
  std::shared_ptr<arrow::Table> table;
  QV_TRY(read, detail::parquet_call([&]() -> arrow::Status {
           ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::ReadableFile::Open(path));
           ARROW_ASSIGN_OR_RAISE(auto reader, parquet::arrow::OpenFile(file, arrow::default_memory_pool()));
           ARROW_ASSIGN_OR_RAISE(table, reader->ReadTable());
           return arrow::Status::OK();
         }));
  return table;
}

// The index after the run of saved episodes from `first` on that went into
// one data file (they follow one another from its first row).
std::size_t end_of_file_run(std::span<const EpisodeRecord> episodes, std::size_t first) {
  const EpisodeRecord& e = episodes[first];
  std::size_t j = first;
  while (j < episodes.size() && episodes[j].data_chunk_index == e.data_chunk_index &&
         episodes[j].data_file_index == e.data_file_index)
    ++j;
  return j;
}

// The stored timestamps of saved episodes, at which lerobot looks their
// video frames up: from the data file at its final path, or from the row
// copies of a file still open. An episode whose rows cannot be read back
// here gets none (its frames are then looked up at k/fps, which its save
// held them to); the rebuild checks report such damage.
std::vector<std::vector<float>> saved_timestamps(const std::string& root, const std::string& dir,
                                                 const DatasetSpec& spec, std::span<const EpisodeRecord> episodes) {
  std::vector<std::vector<float>> out(episodes.size());
  for (std::size_t i = 0; i < episodes.size();) {
    const EpisodeRecord& first = episodes[i];
    const std::size_t j = end_of_file_run(episodes, i);
    const auto rel = meta::format_path(meta::kDataPath, first.data_chunk_index, first.data_file_index);
    const std::string path = rel.ok() ? path_join(root, *rel) : std::string();
    if (rel.ok() && detail::is_regular_file(path)) {
      const auto table = read_data_file(path);
      const auto column = table.ok() ? (*table)->GetColumnByName("timestamp") : nullptr;
      for (std::size_t k = i; column && column->type()->id() == arrow::Type::FLOAT && k < j; ++k) {
        const auto at = static_cast<std::int64_t>(episodes[k].dataset_from_index - first.dataset_from_index);
        if (at + static_cast<std::int64_t>(episodes[k].length) > column->length()) break;
        const auto rows = column->Slice(at, static_cast<std::int64_t>(episodes[k].length));
        for (const auto& chunk : rows->chunks()) {
          const auto& a = static_cast<const arrow::FloatArray&>(*chunk);
          for (std::int64_t r = 0; r < a.length(); ++r) out[k].push_back(a.Value(r));
        }
      }
    } else {
      const auto bytes = quorvel::read_regular_file(path_join(dir, detail::rows_log_name(first.data_chunk_index,
                                                                                        first.data_file_index)));
      const auto frames = bytes.ok() ? detail::scan_frames(*bytes) : detail::Frames{};
      for (std::size_t k = i; k < j && k - i < frames.payloads.size(); ++k) {
        const auto copy = detail::decode_rows(frames.payloads[k - i], spec, episodes[k].length);
        if (!copy) continue;
        for (const double t : copy->timestamps) out[k].push_back(quorvel::to_f32(t));
      }
    }
    i = j;
  }
  return out;
}

bool all_equal(const arrow::ChunkedArray& column, std::int64_t value) {
  if (column.type()->id() != arrow::Type::INT64) return false;
  for (const auto& chunk : column.chunks()) {
    const auto& a = static_cast<const arrow::Int64Array&>(*chunk);
    if (a.null_count() > 0) return false;
    for (std::int64_t i = 0; i < a.length(); ++i)
      if (a.Value(i) != value) return false;
  }
  return true;
}

// An episode's rows in the data file at its final path (read once per file
// into `files`), viewed with the writer's columns.
Result<std::shared_ptr<arrow::Table>> data_file_rows(
    const std::string& root, const DatasetSpec& spec, std::span<const EpisodeRecord> episodes, const EpisodeRecord& r,
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<arrow::Table>>& files) {
  std::shared_ptr<arrow::Table> table;
  QV_TRY(rel, meta::format_path(meta::kDataPath, r.data_chunk_index, r.data_file_index));
  const std::string path = path_join(root, *rel);
  auto& whole = files[{r.data_chunk_index, r.data_file_index}];
  if (!whole) {
    if (!detail::is_regular_file(path))
      return err(state(quorvel::format(
          "cannot finish the interrupted recording in {}: {} is not a regular file — nothing was changed", root,
          path)));
    QV_TRY(read, read_data_file(path));
    whole = std::move(*read);
    // Read back, a list column's item is named as Parquet names it:
    // viewed as the writer's columns, every row keeps one schema.
    detail::RowsCopy none;
    none.values.resize(spec.features.size());
    none.images.resize(spec.features.size());
    QV_TRY(empty, episode_table(spec, detail::view_rows(none), 0));
    QV_TRY(viewed, detail::arrow_call([&]() -> arrow::Status {
             const auto& schema = (*empty)->schema();
             if (whole->num_columns() != schema->num_fields())
               return arrow::Status::Invalid(path, " does not hold the data files' columns");
             arrow::ChunkedArrayVector columns;
             for (int i = 0; i < schema->num_fields(); ++i) {
               ARROW_ASSIGN_OR_RAISE(auto c, whole->column(i)->View(schema->field(i)->type()));
               columns.push_back(std::move(c));
             }
             whole = arrow::Table::Make(schema, std::move(columns), whole->num_rows());
             return arrow::Status::OK();
           }));
  }
  // Episodes follow one another in their data file from its first row.
  const auto first = std::find_if(episodes.begin(), episodes.end(), [&](const EpisodeRecord& o) {
    return o.data_chunk_index == r.data_chunk_index && o.data_file_index == r.data_file_index;
  });
  const auto at = static_cast<std::int64_t>(r.dataset_from_index - first->dataset_from_index);
  const auto column = whole->GetColumnByName("episode_index");
  if (at + static_cast<std::int64_t>(r.length) > whole->num_rows() || !column ||
      !all_equal(*column->Slice(at, static_cast<std::int64_t>(r.length)),
                 static_cast<std::int64_t>(r.episode_index)))
    return err(state(quorvel::format("cannot finish the interrupted recording in {}: {} does not hold the rows "
                                     "of episode {} where its record puts them — nothing was changed",
                                     root, path, r.episode_index)));
  table = whole->Slice(at, static_cast<std::int64_t>(r.length));
  return table;
}

// The edit machinery deletes the left-out episodes from the finished
// dataset: it renumbers the others (their rows, tags and statistics) in a
// rebuilt copy and swaps that in whole, and the staging directory, under
// meta/, does not survive the swap. Until then the finished dataset holds
// every saved episode.
Status leave_out(const std::string& root, const std::string& canonical, const std::vector<std::uint64_t>& episodes,
                 const std::string& left_out) {
  auto deleted = edit::delete_episodes_keeping_videos(canonical, episodes);
  if (deleted.ok()) return {};
  return err(state(quorvel::format(
      "the interrupted recording in {} was finished with every saved episode, but leaving out episodes {} failed: {} "
      "— their rows are kept in {} as well; the next RecorderV3 on {} tries again",
      root, index_list(episodes), deleted.error().message(), left_out, root)));
}

}  // namespace

struct DatasetWriter::Recovery {
  // Saved episodes sharing a data file that never reached its final path.
  struct Group {
    std::uint64_t chunk, file;
    std::size_t first, count;
  };
  // A group's row log: one copy per journaled episode of its file, in order.
  struct Copies {
    std::string path, storage;
    detail::Frames frames;
  };

  Recovery(const std::string& root, const WriterOptions& options)
      : root(root),
        options(options),
        dir(path_join(root, kStagingDir)),
        journal_path(path_join(dir, detail::kJournalName)) {}
  // The replayed writer holds no lock and no staging: it must never
  // finalise on its own (its disposal would write metadata).
  ~Recovery() {
    if (w) w->finalized_ = true;
  }

  Status run();

  Status discard() const;
  Error damaged_at(const std::string& file, std::uint64_t at, const std::string& what) const;
  Result<std::pair<std::string, std::string>> left_out_paths() const;
  Status complete_leaving_out() const;
  Status nothing_committed(bool journal_exists) const;
  Status replay(const detail::Frames& journal);
  Result<std::vector<std::uint64_t>> episodes_to_leave_out();
  Status find_files_to_rebuild();
  Status read_copies(const Group& g, Copies& c) const;
  std::function<Error(std::size_t, std::string)> copy_damaged(const Copies& c, const Group& g) const;
  Status check_copies() const;
  Status keep_rows_of(const std::vector<std::uint64_t>& lacking, const std::string& left_out,
                      std::string_view marker) const;
  Status complete_leaving_all() const;
  Status discard_recording() const;
  Status rebuild_files();

  const std::string& root;
  const WriterOptions& options;
  const std::string dir;           // the staging directory
  const std::string journal_path;  // the journal in it
  std::unique_ptr<DatasetWriter> w;
  std::vector<Group> rebuild;  // the data files to rebuild from their row copies
};

Status DatasetWriter::recover(const std::string& root, const WriterOptions& options) {
  return Recovery(root, options).run();
}

Status DatasetWriter::Recovery::run() {
  // Finished after all: only the clean-up was cut short, or the deletion of
  // the episodes left out.
  if (detail::path_exists(path_join(root, meta::kInfoPath))) return complete_leaving_out();
  // Every saved episode was left out, its rows kept: only the discarding was
  // cut short.
  if (detail::path_exists(path_join(dir, kLeaveAllName))) return complete_leaving_all();
  if (!detail::path_exists(journal_path)) return nothing_committed(false);
  auto bytes = quorvel::read_regular_file(journal_path);
  if (!bytes.ok()) return err(Error::io(bytes.error()));
  const auto journal = detail::scan_frames(*bytes);
  if (journal.damage) return err(damaged_at(journal_path, journal.end, *journal.damage));
  if (journal.payloads.empty()) return nothing_committed(true);

  QV_TRY(replayed, replay(journal));
  const auto damaged = [this](const std::string& file, std::uint64_t at, const std::string& what) {
    return damaged_at(file, at, what);
  };
  QV_TRY(owned, check_rows_owned(root, dir, journal_path, journal.end, damaged, w->episodes_, w->spec_));
  if (!w->video_features_.empty()) w->video_timestamps_ = saved_timestamps(root, dir, w->spec_, w->episodes_);
  QV_TRY(lacking, episodes_to_leave_out());
  QV_TRY(found, find_files_to_rebuild());
  QV_TRY(checked, check_copies());

  // The rows of the episodes left out are kept before anything else is
  // written.
  std::optional<std::pair<std::string, std::string>> leaving;  // canonical root, left-out file
  if (!lacking->empty()) {
    QV_TRY(paths, left_out_paths());
    leaving = std::move(*paths);
    const bool all = lacking->size() == w->episodes_.size();
    QV_TRY(kept, keep_rows_of(*lacking, leaving->second, all ? kLeaveAllName : kLeaveOutName));
    if (all) return discard_recording();
  }
  QV_TRY(tmp, remove_temporaries(root));
  QV_TRY(rebuilt, rebuild_files());
  w->finalized_ = true;
  QV_TRY(done, w->finish());
  // Finished with every saved episode; the staging directory, which names
  // the episodes to leave out, stays until they are deleted.
  if (leaving) return leave_out(root, leaving->first, *lacking, leaving->second);
  // Complete now; a staging directory that cannot be removed is removed by
  // the next create (the dataset's info.json says it is finished).
  (void)fs::remove_tree(dir);
  return {};
}

Status DatasetWriter::Recovery::discard() const {
  QV_TRY(tmp, remove_temporaries(root));
  auto r = fs::remove_tree(dir);
  if (!r.ok() && r.error().code != ENOENT) return err(Error::io(r.error().text));
  return {};
}

// Damage is never taken for a crash: the staging directory may hold the
// only copy of saved rows, so nothing is removed or written.
Error DatasetWriter::Recovery::damaged_at(const std::string& file, std::uint64_t at, const std::string& what) const {
  return Error::journal(quorvel::format(
      "cannot finish the interrupted recording in {}: {} is damaged at byte {}: {} — nothing was changed; "
      "remove {} to discard the recording",
      root, file, at, what, dir));
}

// Where the rows of episodes left out are kept: beside the dataset, where
// neither LeRobot nor the edits look, named by the canonical root as the
// edit that deletes them names the dataset.
Result<std::pair<std::string, std::string>> DatasetWriter::Recovery::left_out_paths() const {
  QV_TRY(canonical, edit::dataset_root(root));
  return std::pair{*canonical, *canonical + std::string(kLeftOutSuffix)};
}

Status DatasetWriter::Recovery::complete_leaving_out() const {
  const std::string marker = path_join(dir, kLeaveOutName);
  if (!detail::path_exists(marker)) return discard();
  auto text = quorvel::read_regular_text_file(marker);
  if (!text.ok()) return err(Error::io(text.error()));
  std::vector<std::uint64_t> episodes;
  const auto parsed = json::parse(*text);
  if (parsed.ok() && parsed->is_array())
    for (const auto& v : parsed->as_array())
      if (const auto e = v.as_u64(); e && (episodes.empty() || *e > episodes.back())) episodes.push_back(*e);
  if (!parsed.ok() || !parsed->is_array() || episodes.empty() || episodes.size() != parsed->as_array().size())
    return err(Error::journal(quorvel::format(
        "the interrupted recording in {} was finished with every saved episode, but {}, which lists the episodes to "
        "leave out, is damaged — nothing was changed; remove {} to keep them all",
        root, marker, dir)));
  QV_TRY(paths, left_out_paths());
  const auto& [canonical, left_out] = *paths;
  if (!detail::is_regular_file(left_out))
    return err(state(quorvel::format(
        "the interrupted recording in {} was finished with every saved episode, but {}, which keeps the rows of "
        "episodes {} to leave out, is not a file — nothing was changed; remove {} to keep them in the dataset",
        root, left_out, index_list(episodes), dir)));
  return leave_out(root, canonical, episodes, left_out);
}

// Every saved episode was left out and its rows kept: the discarding of the
// recording was cut short, and is completed once the kept rows are found.
Status DatasetWriter::Recovery::complete_leaving_all() const {
  QV_TRY(paths, left_out_paths());
  if (!detail::is_regular_file(paths->second))
    return err(state(quorvel::format(
        "the interrupted recording in {} was being discarded, its rows kept in {}, but that is not a file — nothing "
        "was changed; remove {} to discard the recording",
        root, paths->second, dir)));
  return discard_recording();
}

// The recording's data files at their final paths, then its staging
// directory: the rows are all kept elsewhere, and the root is left for a
// new recording. The marker goes last of the staging files, so a crash
// part-way through is completed by the next recovery (and one after it
// finds a staging directory holding nothing, which it removes).
Status DatasetWriter::Recovery::discard_recording() const {
  QV_TRY(tmp, remove_temporaries(root));
  QV_TRY(finished, finished_data_files(root));
  const auto removed = [](const std::string& path) -> Status {
    if (auto r = fs::remove_tree(path); !r.ok() && r.error().code != ENOENT) return err(Error::io(r.error().text));
    if (const auto parent = path_parent(path)) {
      if (auto r = fs::sync_dir(*parent); !r.ok()) return err(Error::io(r.error().text));
    }
    return {};
  };
  for (const auto& [file, rel] : *finished) {
    QV_TRY(gone, removed(path_join(root, rel)));
  }
  auto entries = fs::list_dir(dir);
  if (!entries.ok()) return err(Error::io(entries.error().text));
  for (const auto& e : *entries) {
    if (e.name == kLeaveAllName) continue;
    QV_TRY(gone, removed(e.path));
  }
  QV_TRY(marker, removed(path_join(dir, kLeaveAllName)));
  return discard();
}

// No declaration committed: the crashed create never returned, and no save
// can have written row copies or data files.
Status DatasetWriter::Recovery::nothing_committed(bool journal_exists) const {
  const char* why = journal_exists ? "it commits no declaration" : "the file is missing";
  auto l = fs::list_dir(dir);
  if (!l.ok()) return err(Error::io(l.error().text));
  for (const auto& e : *l)
    if (e.name != detail::kJournalName)
      return err(damaged_at(journal_path, 0, quorvel::format("{}, but the staging directory holds {}", why, e.name)));
  QV_TRY(finished, finished_data_files(root));
  if (!finished->empty())
    return err(damaged_at(
        journal_path, 0, quorvel::format("{}, but {} holds rows that no saved episode owns", why, finished->front().second)));
  return discard();
}

// The journal's declaration, statistics and episodes, replayed into a
// writer that holds no lock and no staging.
Status DatasetWriter::Recovery::replay(const detail::Frames& journal) {
  const auto& recs = journal.payloads;
  const auto damaged = [&](std::size_t k, const std::string& what) {
    return damaged_at(journal_path, journal.offsets[k], quorvel::format("record {} {}", k, what));
  };
  auto spec = detail::decode_declaration(recs[0]);
  if (!spec) return err(damaged(0, "is not a declaration"));
  if (auto c = check_spec(*spec); !c.ok())
    return err(damaged(0, "declares what no writer accepts: " + c.error().message()));
  // Widths beyond Arrow's 32-bit list width were never saved; refusing them
  // keeps the statistics layout's sizes far from overflow.
  for (const auto& f : spec->features)
    if (const auto* v = std::get_if<Vector>(&f.kind); v && v->dim > std::numeric_limits<std::int32_t>::max())
      return err(damaged(0, "declares a vector wider than a data file can hold"));

  w.reset(new DatasetWriter(root, std::move(*spec)));
  constexpr std::uint64_t kMaxIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::size_t k = 1; k < recs.size(); ++k) {
    const auto kind = detail::record_kind(recs[k]);
    if (kind == detail::RecordKind::VideoStats) {
      auto v = detail::decode_video_stats(recs[k]);
      if (!v) return err(damaged(k, "is malformed"));
      if (auto st = w->set_video_stats(v->name, v->st); !st.ok())
        return err(damaged(k, "is refused: " + st.error().message()));
      continue;
    }
    if (kind != detail::RecordKind::Episode) return err(damaged(k, "has an unknown kind"));
    auto e = detail::decode_episode(recs[k]);
    if (!e) return err(damaged(k, "is malformed"));
    EpisodeRecord& r = e->rec;
    for (const auto& t : e->new_tasks) {
      if (w->task_ids_.count(t)) return err(damaged(k, "repeats a task"));
      w->intern_task(t);
    }
    bool ok = r.episode_index == w->episodes_.size() && r.length > 0 && r.dataset_from_index == w->total_frames_ &&
              r.length <= kMaxIndex - r.dataset_from_index && r.dataset_to_index == r.dataset_from_index + r.length &&
              r.stats.size() == w->stats_len_ && r.videos.size() == w->video_features_.size() && !r.tasks.empty() &&
              r.data_chunk_index <= kMaxIndex && r.data_file_index < w->spec_.chunks_size;
    for (const auto t : r.tasks) ok = ok && t < w->tasks_.size();
    for (const auto& v : r.videos) ok = ok && (!v || (v->chunk_index <= kMaxIndex && v->file_index <= kMaxIndex));
    if (ok && !w->episodes_.empty()) {
      const auto& p = w->episodes_.back();
      ok = r.data_chunk_index > p.data_chunk_index ||
           (r.data_chunk_index == p.data_chunk_index && r.data_file_index >= p.data_file_index);
    }
    if (!ok) return err(damaged(k, "does not follow the episodes before it"));
    w->total_frames_ = r.dataset_to_index;
    w->episodes_.push_back(std::move(r));
  }
  return {};
}

// The finalisation's own checks, which change nothing when they refuse; then
// the episodes a crash kept frames from, which can only be left out, and the
// caller names them to have that done. Returns them (ascending).
Result<std::vector<std::uint64_t>> DatasetWriter::Recovery::episodes_to_leave_out() {
  // Statistics the caller hands in fill only what the journal lacks: those
  // the recording set itself win.
  bool stats_given = false;
  for (const auto& [name, st] : options.video_stats) {
    if (w->video_stats_.count(name)) continue;
    QV_TRY(given, w->set_video_stats(name, st));
    stats_given = true;
  }
  if (auto c = w->check_video_stats_set(); !c.ok()) return err(cannot_finish_without_stats(root, dir, c.error()));
  QV_TRY(lacks, w->collect_video_lacks());
  for (const auto& l : *lacks)
    if (!crash_lack(l)) return err(cannot_finish(root, dir, state(w->video_lack_message(l))));
  const CrashLacks crashed = describe_crash_lacks(*lacks);
  std::vector<std::uint64_t> lacking = crashed.episodes;
  const auto& asked = options.finish_without;
  if (!asked && !lacking.empty()) {
    auto paths = left_out_paths();
    const std::string left_out = paths.ok() ? paths->second : root + std::string(kLeftOutSuffix);
    const bool one = lacking.size() == 1;
    if (lacking.size() == w->episodes_.size())
      return err(state(quorvel::format(
          "cannot finish the interrupted recording in {}: {} — {}, which leaves no episode to finish it with; "
          "RecorderV3(..., {}finish_without={}) discards the recording, keeping {} rows in {}, or remove {} to "
          "discard it with {} rows",
          root, crashed.spans, crashed.frames, stats_given ? "video_stats=..., " : "", index_list(lacking),
          one ? "its" : "their", left_out, dir, one ? "its" : "their")));
    return err(state(quorvel::format(
        "cannot finish the interrupted recording in {}: {} — {}; RecorderV3(..., {}finish_without={}) finishes the "
        "recording without {}, keeping {} rows in {}, or remove {} to discard the whole recording",
        root, crashed.spans, crashed.frames, stats_given ? "video_stats=..., " : "", index_list(lacking),
        one ? "it" : "them", one ? "its" : "their", left_out, dir)));
  }
  if (asked && *asked != lacking)
    return err(state(quorvel::format(
        "cannot finish the interrupted recording in {}: finish_without={} is not the list of saved episodes whose mp4 "
        "lacks their frames, {} — nothing was changed; {}",
        root, index_list(*asked), index_list(lacking),
        lacking.empty() ? std::string("every episode is whole, so pass no finish_without")
                        : quorvel::format("pass finish_without={} to finish without them", index_list(lacking)))));
  // Without them, the spans left on their files may still need a cut (a
  // torn fragment FFmpeg refuses): that is mended first, changing nothing.
  if (!lacking.empty()) {
    QV_TRY(rest, w->collect_video_lacks(lacking));
    if (!rest->empty()) return err(cannot_finish(root, dir, state(w->video_lack_message(rest->front()))));
  }
  return lacking;
}

// The data files: one that reached its final path is complete; any other is
// rebuilt from its row copies.
Status DatasetWriter::Recovery::find_files_to_rebuild() {
  const auto& eps = w->episodes_;
  for (std::size_t i = 0; i < eps.size();) {
    const auto& e = eps[i];
    const std::size_t j = end_of_file_run(eps, i);
    QV_TRY(rel, meta::format_path(meta::kDataPath, e.data_chunk_index, e.data_file_index));
    if (!detail::path_exists(path_join(root, *rel))) rebuild.push_back({e.data_chunk_index, e.data_file_index, i, j - i});
    i = j;
  }
  return {};
}

// Anything after the group's copies was checked by check_rows_owned.
Status DatasetWriter::Recovery::read_copies(const Group& g, Copies& c) const {
  c.path = path_join(dir, detail::rows_log_name(g.chunk, g.file));
  const std::uint64_t first = w->episodes_[g.first].episode_index;
  if (!detail::path_exists(c.path))
    return err(damaged_at(c.path, 0, quorvel::format("the file is missing; it holds the row copy of episode {}", first)));
  auto b = quorvel::read_regular_file(c.path);
  if (!b.ok()) return err(Error::io(b.error()));
  c.storage = std::move(*b);
  c.frames = detail::scan_frames(c.storage);
  if (c.frames.damage) return err(damaged_at(c.path, c.frames.end, *c.frames.damage));
  if (c.frames.payloads.size() < g.count)
    return err(damaged_at(c.path, c.frames.end,
                          quorvel::format("the row copy of episode {} is missing", first + c.frames.payloads.size())));
  return {};
}

std::function<Error(std::size_t, std::string)> DatasetWriter::Recovery::copy_damaged(const Copies& c,
                                                                                     const Group& g) const {
  return [this, &c, &g](std::size_t k, std::string) {
    return damaged_at(c.path, c.frames.offsets[k],
                      quorvel::format("the row copy of episode {} does not match its record",
                                      w->episodes_[g.first + k].episode_index));
  };
}

// Every copy of the files to rebuild is read and checked before anything is
// written.
Status DatasetWriter::Recovery::check_copies() const {
  for (const auto& g : rebuild) {
    Copies c;
    QV_TRY(read, read_copies(g, c));
    for (std::size_t k = 0; k < g.count; ++k) {
      const auto& r = w->episodes_[g.first + k];
      auto copy = detail::decode_rows(c.frames.payloads[k], w->spec_, r.length);
      if (!copy || copy->episode_index != r.episode_index) return err(copy_damaged(c, g)(k, {}));
    }
  }
  return {};
}

// The rows of the episodes left out, with the data files' columns and their
// own indices, from their row copies or from the data file that holds them
// at its final path; then the staging marker that names them.
Status DatasetWriter::Recovery::keep_rows_of(const std::vector<std::uint64_t>& lacking, const std::string& left_out,
                                             std::string_view marker) const {
  std::vector<std::shared_ptr<arrow::Table>> tables;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<arrow::Table>> files;
  for (const std::uint64_t e : lacking) {
    const EpisodeRecord& r = w->episodes_[e];
    const auto in = std::find_if(rebuild.begin(), rebuild.end(),
                                 [&](const Group& g) { return e >= g.first && e < g.first + g.count; });
    if (in == rebuild.end()) {
      QV_TRY(sliced, data_file_rows(root, w->spec_, w->episodes_, r, files));
      tables.push_back(std::move(*sliced));
      continue;
    }
    Copies c;
    QV_TRY(read, read_copies(*in, c));
    auto copy = detail::decode_rows(c.frames.payloads[e - in->first], w->spec_, r.length);
    if (!copy) return err(copy_damaged(c, *in)(e - in->first, {}));
    QV_TRY(built, episode_table(w->spec_, detail::view_rows(*copy), r.dataset_from_index));
    tables.push_back(std::move(*built));
  }
  std::shared_ptr<arrow::Table> rows;
  QV_TRY(joined, detail::arrow_call([&]() -> arrow::Status {
           ARROW_ASSIGN_OR_RAISE(rows, arrow::ConcatenateTables(tables));
           return arrow::Status::OK();
         }));
  QV_TRY(kept, parquet_bytes(rows));
  // Only a recovery of this root, under its lock, writes that file: the
  // temporaries of one that was killed writing it are dead.
  if (auto tidied = fs::remove_dead_temps(left_out); !tidied.ok()) return err(Error::io(tidied.error().text));
  auto existing = fs::symlink_status(left_out);
  if (existing.ok()) {
    // A recovery that died after keeping these rows finds them kept (read
    // back from its data file now, perhaps, where it had their copies).
    bool same = false;
    if (existing->kind == fs::Kind::kFile) {
      auto have = read_data_file(left_out);
      same = have.ok() && (*have)->Equals(*rows);
    }
    if (!same)
      return err(state(quorvel::format(
          "cannot finish the interrupted recording in {} without episodes {}: {}, where their rows would be kept, "
          "already exists — nothing was changed; move it away first",
          root, index_list(lacking), left_out)));
  } else if (existing.error().code != ENOENT) {
    return err(Error::io(existing.error().text));
  } else if (auto wrote = fs::write_file_new(left_out, *kept); !wrote.ok()) {
    return err(Error::io(wrote.error().text));
  }
  auto marked = fs::write_file_durable(path_join(dir, marker), index_list(lacking));
  if (!marked.ok()) return err(Error::io(marked.error().text));
  return {};
}

Status DatasetWriter::Recovery::rebuild_files() {
  for (const auto& g : rebuild) {
    Copies c;
    QV_TRY(read, read_copies(g, c));
    const std::span<const EpisodeRecord> recs_of(w->episodes_.data() + g.first, g.count);
    const std::span<const std::string_view> copies(c.frames.payloads.data(), g.count);
    QV_TRY(file, write_copies(root, w->spec_, g.chunk, g.file, copies, recs_of, copy_damaged(c, g)));
    w->data_file_ = std::move(*file);
    QV_TRY(closed, w->close_data_file());
  }
  return {};
}

}  // namespace quorvel::dataset::writer
