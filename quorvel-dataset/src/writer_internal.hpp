#pragma once
// What the recorder (writer.cpp) and the recovery of a crashed recording
// (recovery.cpp) share.

#include <parquet/arrow/writer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files.hpp"
#include "journal.hpp"
#include "video_check.hpp"
#include "quorvel/dataset/writer.hpp"

namespace arrow {
class Table;
}

namespace quorvel::dataset::writer {

inline error::Error state(std::string text) { return error::Error::writer_state(std::move(text)); }

inline constexpr std::int64_t kRowGroupRows = 1048576;

// The open Parquet data file, under its temporary name until committed.
struct DatasetWriter::DataFile {
  std::unique_ptr<detail::DataSink> sink;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  std::uint64_t chunk_index = 0;
  std::uint64_t file_index = 0;
  std::uint64_t frames_in_file = 0;

  ~DataFile() {
    if (sink) sink->abort();
  }
};

// One saved episode's span that its mp4 does not present whole.
struct DatasetWriter::VideoLack {
  std::uint64_t episode_index = 0;
  std::string feature;
  std::string rel;  // the mp4's path under the root
  VideoSlot slot;
  // None: there is no mp4 at rel.
  std::optional<detail::SpanLack> lack;
};

// Creation's declaration checks (also run on a journaled declaration).
Status check_spec(const DatasetSpec& spec);

// An episode's rows as a data file holds them, its first row at
// dataset_from_index.
Result<std::shared_ptr<arrow::Table>> episode_table(const DatasetSpec& spec, const detail::RowsView& rows,
                                                    std::uint64_t dataset_from_index);

// Serialises a table into Parquet bytes in memory, as the metadata files are written.
Result<std::string> parquet_bytes(const std::shared_ptr<arrow::Table>& table);

// Writes the episodes' row copies into a data file at (chunk, file), as the
// saves wrote them, and returns it open. copies[k] belongs to recs[k];
// damaged(k, what) words a copy that does not decode as recs[k].
Result<std::unique_ptr<DatasetWriter::DataFile>> write_copies(
    const std::string& root, const DatasetSpec& spec, std::uint64_t chunk, std::uint64_t file_index,
    std::span<const std::string_view> copies, std::span<const EpisodeRecord> recs,
    const std::function<error::Error(std::size_t, std::string)>& damaged);

}  // namespace quorvel::dataset::writer
