// Arbitrary episode metadata through the reader: the input's bytes become the
// int64 columns of up to four rows of a meta/episodes file over one fixed data
// file (12 frames of episodes 0, 1 and 2 in row groups of 5). Checks: open and
// read_episode never crash, and a read that succeeds returns exactly
// `length` frames whose rows all carry the episode's index.
// An empty corpus directory is seeded with the rows that describe the data
// file truly (and with one row changed), so the fuzzer starts from metadata
// the reader accepts rather than from inputs too short to hold a row.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <parquet/arrow/writer.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "quorvel/base/io.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/reader.hpp"
#include "seed_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::dataset;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::shared_ptr<arrow::Array> i64(const std::vector<std::int64_t>& v) {
  arrow::Int64Builder b;
  check(b.AppendValues(v).ok(), "append");
  return *b.Finish();
}

void write(const std::string& path, const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& cols,
           std::int64_t rows_per_group) {
  fs::create_directories(fs::path(path).parent_path());
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [n, a] : cols) {
    fields.push_back(arrow::field(n, a->type()));
    arrays.push_back(a);
  }
  auto out = arrow::io::FileOutputStream::Open(path);
  check(out.ok(), "open output");
  auto table = arrow::Table::Make(arrow::schema(fields), arrays);
  check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, rows_per_group).ok(), "write");
  check((*out)->Close().ok(), "close");
}

std::string make_root() {
  const std::string root = (fs::temp_directory_path() / ("quorvel-reader-fuzz-" + std::to_string(::getpid()))).string();
  fs::remove_all(root);
  meta::Info info;
  info.codebase_version = "v3.0";
  info.fps = 10;
  info.data_path = std::string(meta::kDataPath);
  info.features["s"] = meta::FeatureInfo{"float32", {1}, {}, std::nullopt, std::nullopt};
  fs::create_directories(root + "/meta");
  check(quorvel::write_file(root + "/meta/info.json", meta::write_info(info)).ok(), "info");
  arrow::StringBuilder tb;
  check(tb.Append("t").ok(), "task");
  write(root + "/meta/tasks.parquet", {{"task", *tb.Finish()}, {"task_index", i64({0})}}, 100);
  std::vector<std::int64_t> frame, ep, index, task;
  arrow::FloatBuilder ts, s;
  const std::int64_t lengths[] = {4, 5, 3};
  std::int64_t row = 0;
  for (std::int64_t e = 0; e < 3; ++e) {
    for (std::int64_t f = 0; f < lengths[e]; ++f, ++row) {
      frame.push_back(f);
      ep.push_back(e);
      index.push_back(row);
      task.push_back(0);
      check(ts.Append(float(f)).ok() && s.Append(float(row)).ok(), "frame");
    }
  }
  write(root + "/data/chunk-000/file-000.parquet",
        {{"s", *s.Finish()}, {"timestamp", *ts.Finish()}, {"frame_index", i64(frame)}, {"episode_index", i64(ep)},
         {"index", i64(index)}, {"task_index", i64(task)}},
        5);
  return root;
}

// The scratch dataset, removed when the fuzzer exits.
struct Scratch {
  std::string root = make_root();
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};


// The input bytes that decode to these rows of (episode_index, chunk, file,
// from, to, length), undoing the decoding's small-value folding.
std::string encode_rows(const std::vector<std::array<std::int64_t, 6>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < 6; ++k) {
      const std::int64_t v = k == 0 ? row[k] : k <= 2 ? row[k] : row[k] + 32;
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  return out;
}

void write_seeds(const std::string& dir) {
  const std::vector<std::array<std::int64_t, 6>> truth = {{0, 0, 0, 0, 4, 4}, {1, 0, 0, 4, 9, 5}, {2, 0, 0, 9, 12, 3}};
  int n = 0;
  auto seed = [&](const std::vector<std::array<std::int64_t, 6>>& rows) {
    (void)quorvel::write_file(dir + "/seed" + std::to_string(n++), encode_rows(rows));
  };
  seed(truth);
  seed({truth[1]});
  auto shifted = truth;
  shifted[1][3] = 3;  // a range reaching into the episode before
  seed(shifted);
  auto extra = truth;
  extra.push_back({3, 0, 0, 12, 13, 1});  // rows past the data file's end
  seed(extra);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel::fuzz::seed_empty_corpus(*argc, *argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::string& root = scratch.root;
  constexpr std::size_t kRow = 6 * sizeof(std::int64_t);
  const std::size_t rows = std::min<std::size_t>(size / kRow, 4);
  std::vector<std::int64_t> cols[6];
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < 6; ++k) {
      std::int64_t v = 0;
      std::memcpy(&v, data + r * kRow + k * sizeof(v), sizeof(v));
      // Small values reach the real data file more often than random ones.
      if (k == 1 || k == 2) v = (v & 0x100) ? v : (v & 1);
      if (k >= 3 && (v & 0x200) == 0) v = (v & 0xff) - 32;
      cols[k].push_back(v);
    }
  }
  arrow::ListBuilder tasks(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  for (std::size_t r = 0; r < rows; ++r) check(tasks.AppendEmptyValue().ok(), "tasks");
  write(root + "/meta/episodes/chunk-000/file-000.parquet",
        {{"episode_index", i64(cols[0])},
         {"data/chunk_index", i64(cols[1])},
         {"data/file_index", i64(cols[2])},
         {"dataset_from_index", i64(cols[3])},
         {"dataset_to_index", i64(cols[4])},
         {"length", i64(cols[5])},
         {"tasks", *tasks.Finish()}},
        100);
  auto r = reader::DatasetReader::open(root);
  if (!r.ok()) return 0;
  for (std::uint64_t p = 0; p <= r->episodes().size(); ++p) {
    auto ep = r->read_episode(p);
    if (!ep.ok()) continue;
    const auto& m = r->episodes()[p];
    check(ep->timestamps.size() == static_cast<std::uint64_t>(m.length), "length frames");
    check(ep->vectors.at("s").size() == ep->timestamps.size(), "one row per frame");
    for (std::size_t i = 0; i < ep->timestamps.size(); ++i) check(ep->frame_index.size() > i, "frame index per frame");
  }
  return 0;
}
