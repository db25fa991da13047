// Write failures through the file-system layer's fault seam, and the
// directory lock. For every operation k of a small recording (vector and image
// features, a tiny size limit, chunks_size 1) the k-th operation fails: the
// failure is reported, no final path holds a torn file, info.json exists only
// for a complete dataset, and no metadata points into a broken file.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "quorvel/base/fs_fault.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/dataset/writer.hpp"
#include "png_fixture.hpp"

namespace {

using namespace quorvel::dataset;
using namespace quorvel::dataset::writer;
namespace sfs = std::filesystem;
namespace fault = quorvel::fs::fault;

// Hundreds of short recordings, each syncing its files: on a memory file
// system when there is one, where a sync costs nothing.
const std::string kOut = [] {
  std::error_code ec;
  if (sfs::is_directory("/dev/shm", ec))
    return "/dev/shm/quorvel_dataset_v3_faults_" + std::to_string(::getpid());
  return std::string(QUORVEL_TEST_OUT_DIR) + "/dataset_v3_faults";
}();

using quorvel::dataset::fixtures::png_fixture;

// Removes the scratch directory when the tests end.
class Scratch : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    sfs::remove_all(kOut, ec);
  }
};
const auto* const kScratch = ::testing::AddGlobalTestEnvironment(new Scratch);

DatasetSpec spec() {
  return DatasetSpec{"arm",
                     {FeatureSpec{"action", Vector{2, std::nullopt}}, FeatureSpec{"cam", Image{9, 13, 3}}},
                     30,
                     1,
                     1e-9};
}

// Rows of a Parquet file, or -1 when it does not open as a complete file.
std::int64_t parquet_rows(const std::string& path) {
  auto in = arrow::io::ReadableFile::Open(path);
  if (!in.ok()) return -1;
  auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
  if (!reader.ok()) return -1;
  std::shared_ptr<arrow::Table> t;
  auto table = (*reader)->ReadTable();
  if (!table.ok()) return -1;
  return (*table)->num_rows();
}

// Records two episodes of two frames (each in its own chunk) and closes; returns the first error's text.
std::string record(const std::string& root, int* saved, WriterOptions options = {}) {
  const auto rgb = png_fixture("rgb");
  auto w = DatasetWriter::create(root, spec(), options);
  if (!w.ok()) return w.error().message();
  for (int e = 0; e < 2; ++e) {
    for (int i = 0; i < 2; ++i) {
      const double a[2] = {double(e), double(i)};
      const FrameValues v[1] = {{"action", a}};
      const FrameImage im[1] = {{"cam", rgb}};
      auto st = (*w)->add_frame_at_with_images(v, im, i / 30.0);
      if (!st.ok()) return st.error().message();
    }
    auto st = (*w)->save_episode(e == 1 ? "place" : "pick");
    if (!st.ok()) return st.error().message();  // the writer is disposed of here
    ++*saved;
  }
  auto r = (*w)->finalize();
  return r.ok() ? std::string() : r.error().message();
}

void check_invariants(const std::string& root, bool complete_expected, const std::string& label) {
  SCOPED_TRACE(label);
  std::error_code ec;
  if (!sfs::exists(root, ec)) return;
  // No final path holds a torn file; temporaries never carry a final name.
  for (auto it = sfs::recursive_directory_iterator(root, ec); it != sfs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file()) continue;
    if (name.size() > 8 && name.ends_with(".parquet")) {
      EXPECT_GE(parquet_rows(p), 0) << p;
    } else if (name.ends_with(".json")) {
      auto text = quorvel::read_file(p);
      ASSERT_TRUE(text.ok());
      EXPECT_TRUE(quorvel::json::parse(*text).ok()) << p;
    }
  }
  const bool has_info = sfs::exists(root + "/meta/info.json");
  if (complete_expected) {
    EXPECT_TRUE(has_info);
  }
  if (!has_info) return;
  // info.json means complete: everything it counts is there and readable.
  auto info = meta::read_info(*quorvel::read_file(root + "/meta/info.json"));
  ASSERT_TRUE(info.ok());
  std::int64_t rows = 0;
  for (auto it = sfs::recursive_directory_iterator(root + "/data"); it != sfs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().extension() == ".parquet") rows += parquet_rows(it->path().string());
  EXPECT_EQ(static_cast<std::uint64_t>(rows), info->total_frames);
  EXPECT_GE(parquet_rows(root + "/meta/tasks.parquet"), 0);
  if (info->total_episodes > 0) {
    EXPECT_EQ(parquet_rows(root + "/meta/episodes/chunk-000/file-000.parquet"),
              static_cast<std::int64_t>(info->total_episodes));
  }
  EXPECT_TRUE(sfs::exists(root + "/meta/stats.json"));
}

TEST(WriterFaults, EveryOperationOfASmallRecording) {
  // The uninterrupted recording, counted.
  const std::string clean = kOut + "/clean";
  sfs::remove_all(clean);
  sfs::create_directories(kOut);  // so every run makes the same directories
  int saved = 0;
  fault::arm();
  ASSERT_EQ(record(clean, &saved), "");
  const std::uint64_t ops = fault::count();
  fault::disarm();
  ASSERT_GT(ops, 10u);
  check_invariants(clean, true, "clean");

  for (std::uint64_t k = 1; k <= ops; ++k) {
    const std::string root = kOut + "/k" + std::to_string(k);
    sfs::remove_all(root);
    int ok_saves = 0;
    fault::arm();
    fault::fail_at(k, ENOSPC);
    const std::string error = record(root, &ok_saves);
    const bool hit = fault::count() >= k;
    fault::disarm();
    ASSERT_TRUE(hit) << "k=" << k << " of " << ops << ", counted " << fault::count();
    const bool finished = sfs::exists(root + "/meta/info.json");
    // A fault is reported, unless it hit only the clean-up of something
    // already given up, and the dataset still came out whole.
    EXPECT_TRUE(!error.empty() || finished) << "k=" << k;
    if (!error.empty()) {
      EXPECT_TRUE(error.rfind("i/o: ", 0) == 0 || error.rfind("parquet: ", 0) == 0) << "k=" << k << ": " << error;
    }
    check_invariants(root, error.empty(), "k=" + std::to_string(k) + " " + error);
    sfs::remove_all(root);
  }
  sfs::remove_all(clean);
}

// Without the journal's row copies, a data-file write that fails part-way
// leaves the file torn for good: the save reports it and keeps its frames, and
// every later save and the close fail with the same error instead of writing
// into the file or pointing metadata at it. (A journaled writer rebuilds the
// file from its copies instead: crash_test.cpp.)
TEST(WriterFaults, TornDataFileRefusesLaterSavesAndClose) {
  sfs::create_directories(kOut);
  const std::string clean = kOut + "/torn_clean";
  sfs::remove_all(clean);
  int saved = 0;
  const WriterOptions unjournaled{.journaled = false};
  fault::arm();
  ASSERT_EQ(record(clean, &saved, unjournaled), "");
  const auto log = fault::log();
  fault::disarm();
  // The first write into the first data file: its first episode.
  std::uint64_t k = 0;
  int writes = 0;
  for (std::size_t i = 0; i < log.size() && k == 0; ++i)
    if (log[i].op == fault::Op::kWrite && log[i].path.find("/data/chunk-000/.file-000") != std::string::npos &&
        ++writes == 1)
      k = i + 1;
  ASSERT_GT(k, 0u);

  const std::string root = kOut + "/torn";
  sfs::remove_all(root);
  const auto rgb = png_fixture("rgb");
  const double a[2] = {1, 2};
  const FrameValues v[1] = {{"action", a}};
  const FrameImage im[1] = {{"cam", rgb}};
  fault::arm();
  fault::fail_at(k, ENOSPC);  // the same operation as in the clean run: the runs agree up to it
  auto w = DatasetWriter::create(root, spec(), unjournaled);
  ASSERT_TRUE(w.ok());
  std::string first;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*w)->add_frame_at_with_images(v, im, i / 30.0).ok());
  auto st = (*w)->save_episode("pick");
  if (!st.ok()) first = st.error().message();
  fault::disarm();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.rfind("parquet: ", 0), 0u) << first;
  EXPECT_EQ((*w)->buffered_frames(), 2u);
  auto again = (*w)->save_episode("t");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), first);
  auto closed = (*w)->finalize();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "writer state: 2 buffered frames not saved; call save_episode(task) before finalize");
  EXPECT_FALSE(sfs::exists(root + "/meta/info.json"));
  EXPECT_FALSE(sfs::exists(root + "/meta/episodes"));
}

// A new writer in a crashed recording's directory (no info.json, a data file
// left behind) never overwrites that file: the save fails with the i/o error.
TEST(WriterFaults, ExistingDataFileIsNeverReplaced) {
  const std::string root = kOut + "/crashed";
  sfs::remove_all(root);
  sfs::create_directories(root + "/data/chunk-000");
  ASSERT_TRUE(quorvel::write_file(root + "/data/chunk-000/file-000.parquet", "earlier data").ok());
  auto w = DatasetWriter::create(root, spec());
  ASSERT_TRUE(w.ok());
  const auto rgb = png_fixture("rgb");
  const double a[2] = {1, 2};
  const FrameValues v[1] = {{"action", a}};
  const FrameImage im[1] = {{"cam", rgb}};
  ASSERT_TRUE((*w)->add_frame_at_with_images(v, im, 0).ok());
  auto st = (*w)->save_episode("t");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "i/o: File exists (os error 17)");
  EXPECT_EQ((*w)->buffered_frames(), 1u);
  EXPECT_EQ(*quorvel::read_file(root + "/data/chunk-000/file-000.parquet"), "earlier data");
}

TEST(WriterLock, SecondWriterRefusedUntilTheFirstIsDone) {
  const std::string root = kOut + "/locked";
  sfs::remove_all(root);
  auto first = DatasetWriter::create(root, spec());
  ASSERT_TRUE(first.ok());
  auto second = DatasetWriter::create(root, spec());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "writer state: another writer is recording into " + root + "; close it first");
  ASSERT_TRUE((*first)->finalize().ok());
  // No file of the lock is left, and the finished dataset refuses a new writer for its own reason.
  std::vector<std::string> files;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(sfs::relative(it->path(), root).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"meta/info.json", "meta/stats.json", "meta/tasks.parquet"}));
  auto third = DatasetWriter::create(root, spec());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "writer state: refusing to overwrite existing dataset at " + root);
}

}  // namespace
