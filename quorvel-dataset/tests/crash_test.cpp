// A recording that dies loses no saved episode. For every file-system
// operation k of a small recording the process ends there (_exit through the
// layer's fault seam, in a forked child); afterwards every final file opens,
// info.json exists only for a complete dataset, and the next create finishes
// the recording into files equal to a reference that saved the same episodes
// and closed. The same for kills inside that recovery, and for a failure at
// every operation followed by a retry. Scratch directories live on tmpfs when
// there is one: syncing costs nothing there and a killed process is not a
// power cut, so nothing about the outcome changes.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../src/journal.hpp"
#include "quorvel/base/fs_fault.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/png.hpp"
#include "quorvel/dataset/reader.hpp"
#include "quorvel/dataset/writer.hpp"
#include "mp4_fixture.hpp"
#include "png_fixture.hpp"

namespace {

using namespace quorvel::dataset;
using namespace quorvel::dataset::writer;
namespace sfs = std::filesystem;
namespace fault = quorvel::fs::fault;

std::string scratch() {
  static const std::string dir = [] {
    std::error_code ec;
    std::string base = std::string(QUORVEL_TEST_OUT_DIR);
    if (sfs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    const std::string d = base + "/quorvel_crash_" + std::to_string(::getpid());
    sfs::remove_all(d, ec);
    sfs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Cleanup : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    sfs::remove_all(scratch(), ec);
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

using quorvel::dataset::fixtures::mp4_frames;
using quorvel::dataset::fixtures::png_fixture;
using quorvel::dataset::fixtures::write_mp4;

// Vector and image features, every episode in its own file, two files a
// chunk; or one vector and one video feature, every episode in one file.
enum class Variant { kImages, kVideo };

DatasetSpec spec(Variant v) {
  if (v == Variant::kImages)
    return DatasetSpec{"arm",
                       {FeatureSpec{"action", Vector{2, std::vector<std::string>{"a", "b"}}},
                        FeatureSpec{"cam", Image{9, 13, 3}}},
                       30,
                       2,
                       1e-9};
  return DatasetSpec{"arm",
                     {FeatureSpec{"action", Vector{2, std::nullopt}}, FeatureSpec{"front", Video{4, 4, 3, "av1", "yuv420p"}}},
                     30,
                     1000,
                     100.0};
}

constexpr int kEpisodes = 3;

stats::FeatureStats video_stats() {
  return stats::FeatureStats{{0.1, 0.2, 0.3}, {0.9, 0.8, 0.7}, {0.5, 0.5, 0.5}, {0.25, 0.125, 0.0625}, {6}};
}

// What a recording did, as the calls returned.
struct Progress {
  int fd = -1;             // a pipe: one byte per save that returned success
  int* count = nullptr;  // or a counter in this process
  void saved() const {
    if (fd >= 0) (void)!::write(fd, "s", 1);
    if (count) ++*count;
  }
};

// Records `episodes` episodes (episode e has e + 1 frames; tasks pick, place,
// pick) and, with `close`, finalises. The video variant writes each mp4 before
// registering it and sets the statistics after the first save, unless
// `with_stats` is clear. With `retry` every failing call is made once more.
// Returns the first failure's text.
std::string record(const std::string& root, Variant v, int episodes, bool close, const Progress& p = {},
                   bool retry = false, bool with_stats = true) {
  const auto rgb = png_fixture("rgb");
  auto w = DatasetWriter::create(root, spec(v));
  if (!w.ok() && retry) w = DatasetWriter::create(root, spec(v));
  if (!w.ok()) return w.error().message();
  const auto again = [&](auto call) {
    auto st = call();
    if (!st.ok() && retry) st = call();
    return st;
  };
  bool stats_set = false;
  const auto set_stats = [&]() -> std::string {
    if (v != Variant::kVideo || stats_set || !with_stats) return "";
    auto st = again([&] { return (*w)->set_video_stats("front", video_stats()); });
    if (!st.ok()) return st.error().message();
    stats_set = true;
    return "";
  };
  for (int e = 0; e < episodes; ++e) {
    for (int i = 0; i <= e; ++i) {
      const double a[2] = {e + 0.5, i * 0.25};
      const FrameValues vals[1] = {{"action", a}};
      const FrameImage im[1] = {{"cam", rgb}};
      auto st = (*w)->add_frame_at_with_images(vals, v == Variant::kImages ? std::span<const FrameImage>(im)
                                                                           : std::span<const FrameImage>(),
                                               i / 30.0);
      if (!st.ok()) return st.error().message();
    }
    if (v == Variant::kVideo) {
      // The caller's mp4 for this episode: one file per episode here.
      const std::string mp4 = root + "/videos/front/chunk-000/file-00" + std::to_string(e) + ".mp4";
      if (!write_mp4(mp4, mp4_frames(e + 1, 30))) return "cannot write " + mp4;
      auto st = (*w)->register_episode_video("front", 0, e, 0.0, (e + 1) / 30.0);
      if (!st.ok()) return st.error().message();
    }
    auto st = again([&] { return (*w)->save_episode(e == 1 ? "place" : "pick"); });
    if (!st.ok()) return st.error().message();
    p.saved();
    if (auto s = set_stats(); !s.empty()) return s;
  }
  if (auto s = set_stats(); !s.empty()) return s;
  if (!close) {
    // As a process that dies here: nothing more is written, and the writer
    // (with its lock on this root) is never disposed of.
    w->release();
    return "";
  }
  auto r = (*w)->finalize();
  return r.ok() ? std::string() : r.error().message();
}

bool is_temporary(const sfs::path& p) {
  const std::string n = p.filename().string();
  return n.starts_with(".") && n.ends_with(".tmp");
}

// Every regular file below root with its bytes, by relative path; without
// `temporaries`, a failed clean-up's leftover temporaries are left out.
std::map<std::string, std::string> snapshot(const std::string& root, bool temporaries = true) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!sfs::exists(root, ec)) return out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || (!temporaries && is_temporary(it->path()))) continue;
    auto bytes = quorvel::read_file(it->path().string());
    out[sfs::relative(it->path(), root).string()] = bytes.ok() ? *bytes : "<unreadable>";
  }
  return out;
}

std::vector<std::string> names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

bool parquet_opens(const std::string& path) {
  auto in = arrow::io::ReadableFile::Open(path);
  if (!in.ok()) return false;
  auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
  if (!reader.ok()) return false;
  return (*reader)->ReadTable().ok();
}

// Final paths hold only whole files: every .parquet opens, every JSON parses.
void expect_whole_files(const std::string& root) {
  for (const auto& [rel, bytes] : snapshot(root)) {
    const std::string name = sfs::path(rel).filename().string();
    if (name.starts_with(".")) continue;  // a temporary, never at a final path
    if (name.ends_with(".parquet")) {
      EXPECT_TRUE(parquet_opens(root + "/" + rel)) << rel;
    }
    if (name.ends_with(".json")) {
      EXPECT_TRUE(quorvel::json::parse(bytes).ok()) << rel;
    }
  }
}

std::uint64_t info_episodes(const std::string& root) {
  auto text = quorvel::read_file(root + "/meta/info.json");
  if (!text.ok()) return ~0ull;
  auto info = meta::read_info(*text);
  return info.ok() ? info->total_episodes : ~0ull;
}

// References: the first n episodes saved, then closed.
const std::map<std::string, std::string>& reference(Variant v, int n) {
  static std::map<std::pair<int, int>, std::map<std::string, std::string>> refs;
  auto key = std::make_pair(static_cast<int>(v), n);
  auto it = refs.find(key);
  if (it != refs.end()) return it->second;
  const std::string root = scratch() + "/ref" + std::to_string(key.first) + "_" + std::to_string(n);
  sfs::remove_all(root);
  EXPECT_EQ(record(root, v, n, true), "");
  return refs[key] = snapshot(root);
}

void expect_equal_files(const std::string& root, Variant v, int n, const std::string& label,
                        bool temporaries = true, const std::vector<std::string>& unequal = {}) {
  SCOPED_TRACE(label + " n=" + std::to_string(n));
  auto got = snapshot(root, temporaries);
  auto want = reference(v, n);
  for (const auto& rel : unequal) {
    if (got.count(rel)) got[rel] = want[rel];
  }
  // The caller's mp4 of an episode whose save never returned is the caller's.
  std::erase_if(got, [&](const auto& kv) { return kv.first.starts_with("videos/") && !want.count(kv.first); });
  ASSERT_EQ(names(got), names(want));
  for (const auto& [rel, bytes] : want) EXPECT_TRUE(got.at(rel) == bytes) << rel;
}

// Runs f in a forked child whose k-th file-system operation ends it with
// status 77; returns the child's exit status.
template <class F>
int run_child(std::uint64_t k, F&& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fault::arm();
    fault::exit_at(k, 77);
    f();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// record(..., close = false) in a forked child that then ends, as a process
// that dies with its recording open: the writer it never disposes of stays
// in the child rather than leaking in the test. Returns record's text.
std::string record_and_die(const std::string& root, Variant v, int episodes) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = record(root, v, episodes, false);
    const bool sent = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the recording child did not finish";
}

std::uint64_t count_ops(const std::function<void()>& f) {
  fault::arm();
  f();
  const std::uint64_t n = fault::count();
  fault::disarm();
  return n;
}

// After a crash: the next create finishes what was saved and refuses as for
// any finished dataset; a recording that cannot be finished is refused with
// the directory unchanged. Returns the episodes recovered (-1: refused).
int recover_and_check(const std::string& root, Variant v, int saved, bool may_refuse, const std::string& label) {
  SCOPED_TRACE(label);
  expect_whole_files(root);
  const std::uint64_t listed = info_episodes(root);
  if (listed != ~0ull) {
    // info.json only when complete: it is the finished dataset of every save.
    EXPECT_EQ(listed, static_cast<std::uint64_t>(kEpisodes));
  }
  const auto before = snapshot(root);
  auto w = DatasetWriter::create(root, spec(v));
  if (w.ok()) {
    // Nothing was committed: the crashed create never returned.
    EXPECT_EQ(saved, 0);
    return 0;
  }
  const std::string text = w.error().message();
  if (text.find("cannot finish the interrupted recording") != std::string::npos) {
    EXPECT_TRUE(may_refuse);
    EXPECT_EQ(text, "writer state: cannot finish the interrupted recording in " + root +
                        ": video feature 'front' has no pixel stats; call set_video_stats('front', …) before "
                        "finalize — write what it names, pass video_stats={...} to RecorderV3, or remove " +
                        root + "/meta/quorvel_staging to discard it");
    EXPECT_TRUE(snapshot(root) == before) << "a refused recovery changed the directory";
    return -1;
  }
  EXPECT_EQ(text, "writer state: refusing to overwrite existing dataset at " + root);
  const std::uint64_t n = info_episodes(root);
  EXPECT_TRUE(n == static_cast<std::uint64_t>(saved) || n == static_cast<std::uint64_t>(saved) + 1)
      << "recovered " << n << " after " << saved << " saves returned";
  if (n <= kEpisodes) expect_equal_files(root, v, static_cast<int>(n), label);
  return static_cast<int>(n);
}

void kill_sweep(Variant v) {
  const std::string base = scratch() + "/kill" + std::to_string(static_cast<int>(v));
  sfs::remove_all(base);
  sfs::create_directories(base);
  const std::uint64_t ops = count_ops([&] { ASSERT_EQ(record(base + "/clean", v, kEpisodes, true), ""); });
  ASSERT_GT(ops, 20u);
  int recovered_all = 0, refused = 0;
  for (std::uint64_t k = 1; k <= ops + 1; ++k) {
    const std::string root = base + "/k" + std::to_string(k);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const int status = run_child(k, [&] {
      ::close(pipefd[0]);
      Progress p{pipefd[1]};
      record(root, v, kEpisodes, true, p);
    });
    ::close(pipefd[1]);
    char buf[16];
    int saved = 0;
    for (ssize_t r; (r = ::read(pipefd[0], buf, sizeof buf)) > 0;) saved += static_cast<int>(r);
    ::close(pipefd[0]);
    ASSERT_EQ(status, k <= ops ? 77 : 0) << "k=" << k;
    // The video variant's statistics are set right after the first save
    // returns: until then the recording cannot be finished.
    const bool may_refuse = v == Variant::kVideo && saved <= 1;
    const int n = recover_and_check(root, v, saved, may_refuse, "k=" + std::to_string(k));
    if (n == kEpisodes) ++recovered_all;
    if (n < 0) ++refused;
    sfs::remove_all(root);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(recovered_all, 0);
  if (v == Variant::kVideo) {
    EXPECT_GT(refused, 0);
  }
}

TEST(WriterCrash, KilledAtEveryOperationOfARecordingWithImages) { kill_sweep(Variant::kImages); }
TEST(WriterCrash, KilledAtEveryOperationOfARecordingWithVideo) { kill_sweep(Variant::kVideo); }

TEST(WriterCrash, KilledAtEveryOperationOfTheRecovery) {
  // A recording that died before closing: three episodes in one open data
  // file (a size limit no episode reaches) and no metadata.
  const std::string base = scratch() + "/recover";
  sfs::remove_all(base);
  sfs::create_directories(base);
  const std::string crashed = base + "/crashed";
  ASSERT_EQ(record_and_die(crashed, Variant::kVideo, kEpisodes), "");
  EXPECT_FALSE(sfs::exists(crashed + "/data/chunk-000/file-000.parquet"));
  const auto fresh = [&](const std::string& name) {
    const std::string root = base + "/" + name;
    sfs::remove_all(root);
    sfs::copy(crashed, root, sfs::copy_options::recursive);
    return root;
  };
  const std::string counted = fresh("counted");
  const std::uint64_t ops = count_ops([&] { (void)DatasetWriter::create(counted, spec(Variant::kVideo)); });
  expect_equal_files(counted, Variant::kVideo, kEpisodes, "uninterrupted recovery");
  ASSERT_GT(ops, 10u);
  {
    // Recovery finishes through the close's checks: an mp4 that lost a frame
    // since its episode was saved is refused, and nothing changes. Frames
    // past its end can no longer be written, so the refusal offers to finish
    // without the episode.
    const std::string root = fresh("short");
    ASSERT_TRUE(write_mp4(root + "/videos/front/chunk-000/file-001.mp4", mp4_frames(1, 30)));
    const auto before = snapshot(root);
    auto w = DatasetWriter::create(root, spec(Variant::kVideo));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(),
              "writer state: cannot finish the interrupted recording in " + root +
                  ": episode 1 references video 'front' at videos/front/chunk-000/file-001.mp4 for " +
                  quorvel::format("0..{}s, but that mp4 lasts only {}s", 2 / 30.0, 1 / 30.0) +
                  " — the mp4 lacks episode 1's frames from frame 1 on; RecorderV3(..., finish_without=[1]) finishes "
                  "the recording without it, keeping its rows in " +
                  root + ".left-out.parquet, or remove " + root + "/meta/quorvel_staging to discard the whole recording");
    EXPECT_TRUE(snapshot(root) == before);
  }
  for (std::uint64_t k = 1; k <= ops; ++k) {
    const std::string root = fresh("k" + std::to_string(k));
    ASSERT_EQ(run_child(k, [&] { (void)DatasetWriter::create(root, spec(Variant::kVideo)); }), 77) << "k=" << k;
    EXPECT_EQ(recover_and_check(root, Variant::kVideo, kEpisodes, false, "recovery k=" + std::to_string(k)),
              kEpisodes);
    sfs::remove_all(root);
  }
}

// The statistics of a video feature are often computed only at the end, so
// a crash usually comes before set_video_stats. Create's video_stats option
// finishes such a recording; statistics the journal holds win over it.
TEST(WriterCrash, VideoStatsOptionFinishesARecordingThatNeverSetThem) {
  const std::string base = scratch() + "/given_stats";
  sfs::remove_all(base);
  sfs::create_directories(base);
  const auto die = [&](const std::string& root, bool with_stats) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(record(root, Variant::kVideo, 2, false, {}, false, with_stats).empty() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(sfs::exists(root + "/" + std::string(kStagingDir)));
  };
  const std::string crashed = base + "/crashed";
  die(crashed, false);
  const auto fresh = [&](const std::string& name) {
    const std::string root = base + "/" + name;
    sfs::remove_all(root);
    sfs::copy(crashed, root, sfs::copy_options::recursive);
    return root;
  };
  const auto with = [](std::map<std::string, stats::FeatureStats> given) {
    WriterOptions o;
    o.video_stats = std::move(given);
    return o;
  };

  // Entries are refused as set_video_stats refuses them, before anything is
  // written: on a crashed recording and on a root that holds nothing yet.
  auto bad = video_stats();
  bad.min.pop_back();
  auto nan = video_stats();
  nan.std[1] = std::nan("");
  auto counts = video_stats();
  counts.count.push_back(1);
  const std::pair<std::string, stats::FeatureStats> refused[] = {
      {"back", video_stats()}, {"action", video_stats()}, {"front", bad}, {"front", nan}, {"front", counts}};
  const std::string live_root = base + "/live";
  auto live = DatasetWriter::create(live_root, spec(Variant::kVideo));
  ASSERT_TRUE(live.ok());
  const std::string root = fresh("refused");
  const auto before = snapshot(root);
  for (const auto& [name, st] : refused) {
    SCOPED_TRACE(name);
    const auto direct = (*live)->set_video_stats(name, st);
    ASSERT_FALSE(direct.ok());
    // A good entry beside the bad one does not let it through.
    std::map<std::string, stats::FeatureStats> entries = {{name, st}};
    entries.emplace("front", video_stats());
    auto w = DatasetWriter::create(root, spec(Variant::kVideo), with(entries));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), direct.error().message());
    EXPECT_TRUE(snapshot(root) == before);
    auto w2 = DatasetWriter::create(base + "/nothing", spec(Variant::kVideo), with({{name, st}}));
    ASSERT_FALSE(w2.ok());
    EXPECT_EQ(w2.error().message(), direct.error().message());
    EXPECT_FALSE(sfs::exists(base + "/nothing"));
  }

  // Given, the recording is finished into the files of one that set the same
  // statistics itself and closed.
  const std::string given = fresh("given");
  auto w = DatasetWriter::create(given, spec(Variant::kVideo), with({{"front", video_stats()}}));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "writer state: refusing to overwrite existing dataset at " + given);
  expect_equal_files(given, Variant::kVideo, 2, "stats given to create");

  // The recording's own statistics win over the option's.
  const std::string own = base + "/own";
  die(own, true);
  auto other = video_stats();
  other.mean = {0.25, 0.25, 0.25};
  other.count = {99};
  w = DatasetWriter::create(own, spec(Variant::kVideo), with({{"front", other}}));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "writer state: refusing to overwrite existing dataset at " + own);
  expect_equal_files(own, Variant::kVideo, 2, "the journal's stats");

  // A new recording never takes its statistics from the option.
  const std::string unused = base + "/unused";
  auto n = DatasetWriter::create(unused, spec(Variant::kVideo), with({{"front", video_stats()}}));
  ASSERT_TRUE(n.ok());
  const double a[2] = {0.5, 0};
  const FrameValues vals[1] = {{"action", a}};
  ASSERT_TRUE((*n)->add_frame_at_with_images(vals, {}, 0.0).ok());
  ASSERT_TRUE(write_mp4(unused + "/videos/front/chunk-000/file-000.mp4", mp4_frames(1, 30)));
  ASSERT_TRUE((*n)->register_episode_video("front", 0, 0, 0.0, 1 / 30.0).ok());
  ASSERT_TRUE((*n)->save_episode("pick").ok());
  auto closed = (*n)->finalize();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(),
            "writer state: video feature 'front' has no pixel stats; call set_video_stats('front', …) before finalize");
  sfs::remove_all(base);
}

TEST(WriterCrash, AFailedOperationIsRebuiltAtTheNextSaveOrClose) {
  // A failure at every operation k. Retrying each failing call once gives the
  // whole dataset: a save that failed part-way is rebuilt from the copies by
  // the retry. Giving up at the first failure (the writer is then disposed
  // of, which finalises) gives the episodes saved before it: the open data
  // file is rebuilt at close. A close that failed is finished by the next
  // create either way.
  const std::string base = scratch() + "/retry";
  sfs::remove_all(base);
  sfs::create_directories(base);
  const std::uint64_t ops =
      count_ops([&] { ASSERT_EQ(record(base + "/clean", Variant::kImages, kEpisodes, true), ""); });
  for (const bool retry : {true, false}) {
    for (std::uint64_t k = 1; k <= ops; ++k) {
      const std::string root = base + "/k" + std::to_string(k);
      int saved = 0;
      fault::arm();
      fault::fail_at(k, ENOSPC);
      const std::string text = record(root, Variant::kImages, kEpisodes, true, Progress{-1, &saved}, retry);
      fault::disarm();
      SCOPED_TRACE(std::string(retry ? "retry" : "give up") + " k=" + std::to_string(k) + ": " + text);
      if (!sfs::exists(root + "/meta/info.json") || sfs::exists(root + "/meta/quorvel_staging")) {
        auto w = DatasetWriter::create(root, spec(Variant::kImages));
        if (w.ok()) {
          // The failure was in create itself, before anything was promised.
          EXPECT_EQ(saved, 0);
          sfs::remove_all(root);
          continue;
        }
      }
      if (retry) {
        EXPECT_EQ(saved, kEpisodes);
      }
      EXPECT_EQ(info_episodes(root), static_cast<std::uint64_t>(saved));
      // A temporary whose removal was the failed operation may stay behind;
      // the task of a save that failed stays in the task list.
      std::vector<std::string> unequal;
      if (!retry) unequal = {"meta/info.json", "meta/tasks.parquet"};
      expect_equal_files(root, Variant::kImages, saved, "failed once", false, unequal);
      sfs::remove_all(root);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(WriterCrash, ATornOrHostileJournalIsNeverTrusted) {
  // Whatever the staging directory holds, create recovers what checks out or
  // refuses; it never crashes, and never sizes an allocation from a stored
  // count. Prefixes of the journal (torn tails), and records whose bytes were
  // changed and framed again with a matching checksum (hostile values).
  const std::string base = scratch() + "/hostile";
  sfs::remove_all(base);
  sfs::create_directories(base);
  const std::string crashed = base + "/crashed";
  ASSERT_EQ(record_and_die(crashed, Variant::kImages, kEpisodes), "");
  const std::string staging = std::string(kStagingDir);
  const std::string journal_rel = staging + "/journal";
  const std::string rows_rel = staging + "/rows-001-000";  // the open file: the third episode's
  const auto journal = *quorvel::read_file(crashed + "/" + journal_rel);
  const auto rows = *quorvel::read_file(crashed + "/" + rows_rel);
  ASSERT_EQ(quorvel::dataset::detail::unframe(journal).size(), 1u + kEpisodes);
  ASSERT_EQ(quorvel::dataset::detail::unframe(rows).size(), 1u);

  int runs = 0, recovered = 0;
  const auto attempt = [&](const std::string& rel, const std::string& bytes, const std::string& label) {
    SCOPED_TRACE(label);
    const std::string root = base + "/try";
    sfs::remove_all(root);
    sfs::copy(crashed, root, sfs::copy_options::recursive);
    ASSERT_TRUE(quorvel::write_file(root + "/" + rel, bytes).ok());
    ++runs;
    auto w = DatasetWriter::create(root, spec(Variant::kImages));
    if (w.ok()) return;  // no declaration: nothing was promised
    const std::string text = w.error().message();
    if (text.find("refusing to overwrite") != std::string::npos) {
      ++recovered;
      expect_whole_files(root);
      EXPECT_LE(info_episodes(root), static_cast<std::uint64_t>(kEpisodes));
    } else {
      EXPECT_NE(text.find("cannot finish the interrupted recording"), std::string::npos) << text;
      EXPECT_FALSE(sfs::exists(root + "/meta/info.json"));
    }
  };
  for (std::size_t len = 0; len < journal.size(); len += 17) {
    attempt(journal_rel, journal.substr(0, len), "journal cut at " + std::to_string(len));
    if (::testing::Test::HasFatalFailure()) return;
  }
  const auto reframed = [](const std::vector<std::string_view>& payloads, std::size_t which, std::size_t at,
                           bool huge) {
    std::string out;
    for (std::size_t p = 0; p < payloads.size(); ++p) {
      std::string payload(payloads[p]);
      if (p == which) {
        if (huge) {
          for (std::size_t b = at; b < at + 8 && b < payload.size(); ++b) payload[b] = '\xff';
        } else {
          payload[at] = static_cast<char>(payload[at] ^ 0x5a);
        }
      }
      out += quorvel::dataset::detail::frame(payload);
    }
    return out;
  };
  // Every 8-byte field of the journal's records is hit; the row copy is
  // mostly PNG bytes, so a coarser stride covers its counts.
  for (const auto& [rel, bytes, stride] : {std::tuple{journal_rel, journal, 6}, std::tuple{rows_rel, rows, 31}}) {
    const auto payloads = quorvel::dataset::detail::unframe(bytes);
    for (std::size_t which = 0; which < payloads.size(); ++which)
      for (std::size_t at = 0; at < payloads[which].size(); at += stride)
        for (const bool huge : {false, true}) {
          attempt(rel, reframed(payloads, which, at, huge),
                  rel + " record " + std::to_string(which) + " byte " + std::to_string(at) + (huge ? " ff" : " xor"));
          if (::testing::Test::HasFatalFailure()) return;
        }
  }
  // The untouched crash recovers in full; most changed ones are refused.
  attempt(journal_rel, journal, "untouched");
  EXPECT_EQ(info_episodes(base + "/try"), static_cast<std::uint64_t>(kEpisodes));
  EXPECT_GT(runs, 100);
  EXPECT_GT(recovered, 0);
  sfs::remove_all(base);
}

TEST(WriterCrash, OperationLogOrdersEveryCommit) {
  const std::string root = scratch() + "/oplog";
  sfs::remove_all(root);
  fault::arm();
  ASSERT_EQ(record(root, Variant::kImages, kEpisodes, true), "");
  const auto log = fault::log();
  fault::disarm();
  using fault::Op;
  std::size_t info_at = log.size(), renames = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].op != Op::kRename && log[i].op != Op::kRenameNoReplace) continue;
    ++renames;
    const std::string dir = sfs::path(log[i].path).parent_path().string();
    // The temporary is synced before it is renamed, its directory after.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(log[i - 1].op, Op::kFsync) << log[i].path;
    EXPECT_EQ(sfs::path(log[i - 1].path).parent_path().string(), dir) << log[i].path;
    ASSERT_LT(i + 2, log.size());
    EXPECT_EQ(log[i + 1].op, Op::kOpen) << log[i].path;
    EXPECT_EQ(log[i + 2].op, Op::kSyncDir) << log[i].path;
    EXPECT_EQ(log[i + 2].path, dir) << log[i].path;
    if (log[i].path.ends_with("meta/info.json")) info_at = i;
  }
  EXPECT_EQ(renames, 3u + 4u);  // three data files, then episodes, tasks, stats and info
  ASSERT_LT(info_at, log.size());
  // info.json is the last file written; only the staging directory's removal follows.
  for (std::size_t i = info_at + 3; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].path.find("/meta/quorvel_staging") != std::string::npos || log[i].path.ends_with("/meta"))
        << fault::op_name(log[i].op) << " " << log[i].path;
    EXPECT_NE(log[i].op, Op::kWrite);
  }
  // Every save and the declaration are synced to the journal before returning.
  std::size_t journal_syncs = 0;
  for (const auto& r : log)
    if (r.op == Op::kFsync && r.path.ends_with("meta/quorvel_staging/journal")) ++journal_syncs;
  EXPECT_EQ(journal_syncs, 1u + kEpisodes);
  EXPECT_FALSE(sfs::exists(root + "/meta/quorvel_staging"));
}

// Removals that later steps rely on are synced before those steps: a row log
// whose data file rolled over, before the next save writes to the staging
// directory (a power cut must not bring it back beside the finished file), and
// a dead writer's temporaries, before the recovery writes the files that make
// the dataset finished (no later recovery would remove them).
TEST(WriterCrash, OperationLogSyncsRemovalsBeforeRelyingOnThem) {
  using fault::Op;
  const std::string root = scratch() + "/removals";
  sfs::remove_all(root);
  const std::string staging = root + "/" + std::string(kStagingDir);
  fault::arm();
  ASSERT_EQ(record(root, Variant::kImages, kEpisodes, true), "");
  auto log = fault::log();
  fault::disarm();
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].path.ends_with("meta/info.json")) break;  // the staging directory's removal follows
    if (log[i].op != Op::kUnlink || !log[i].path.starts_with(staging + "/rows-")) continue;
    dropped.push_back(sfs::path(log[i].path).filename().string());
    ASSERT_LT(i + 2, log.size());
    EXPECT_EQ(log[i + 1].op, Op::kOpen);
    EXPECT_EQ(log[i + 1].path, staging);
    EXPECT_EQ(log[i + 2].op, Op::kSyncDir);
    EXPECT_EQ(log[i + 2].path, staging);
  }
  // The saves of episodes 1 and 2 rolled the files of episodes 0 and 1 over.
  EXPECT_EQ(dropped, (std::vector<std::string>{"rows-000-000", "rows-000-001"}));

  // A failed sync fails that save; its retry syncs before the next row log is made.
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < log.size() && k == 0; ++i)
    if (log[i].op == Op::kUnlink && log[i].path == staging + "/rows-000-000") k = i + 3;
  ASSERT_GT(k, 0u);
  sfs::remove_all(root);
  fault::arm();
  fault::fail_at(k, EIO);
  EXPECT_EQ(record(root, Variant::kImages, kEpisodes, true, {}, true), "");
  log = fault::log();
  fault::disarm();
  ASSERT_GE(log.size(), k);
  EXPECT_EQ(log[k - 1].op, Op::kSyncDir);
  std::size_t next_log = log.size();
  for (std::size_t i = k; i < log.size() && next_log == log.size(); ++i)
    if (log[i].path == staging + "/rows-000-001") next_log = i;
  bool synced = false;
  for (std::size_t i = k; i < next_log; ++i) synced = synced || (log[i].op == Op::kSyncDir && log[i].path == staging);
  EXPECT_TRUE(synced);
  expect_equal_files(root, Variant::kImages, kEpisodes, "a failed sync retried");

  const std::string crashed = scratch() + "/removals_crashed";
  sfs::remove_all(crashed);
  ASSERT_EQ(record_and_die(crashed, Variant::kImages, kEpisodes), "");
  fault::arm();
  auto w = DatasetWriter::create(crashed, spec(Variant::kImages));
  log = fault::log();
  fault::disarm();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "writer state: refusing to overwrite existing dataset at " + crashed);
  std::size_t temporaries = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].op != Op::kUnlink || !log[i].path.ends_with(".tmp")) continue;
    ++temporaries;
    const std::string dir = sfs::path(log[i].path).parent_path().string();
    std::size_t synced = log.size(), written = log.size();
    for (std::size_t k = i + 1; k < log.size(); ++k) {
      if (log[k].op == Op::kSyncDir && log[k].path == dir) synced = std::min(synced, k);
      if (log[k].op == Op::kRename || log[k].op == Op::kRenameNoReplace) written = std::min(written, k);
    }
    EXPECT_LT(synced, written) << log[i].path;
  }
  // The open data file's temporary, with the rows of the third episode.
  EXPECT_EQ(temporaries, 1u);
}

TEST(WriterCrash, UnjournaledWriterWritesNoStagingAndALiveWriterIsNotRecovered) {
  const std::string root = scratch() + "/unjournaled";
  sfs::remove_all(root);
  fault::arm();
  auto w = DatasetWriter::create(root, spec(Variant::kImages), WriterOptions{.journaled = false});
  ASSERT_TRUE(w.ok());
  const double a[2] = {1, 2};
  const FrameValues vals[1] = {{"action", a}};
  const auto rgb = png_fixture("rgb");
  const FrameImage im[1] = {{"cam", rgb}};
  ASSERT_TRUE((*w)->add_frame_at_with_images(vals, im, 0.0).ok());
  ASSERT_TRUE((*w)->save_episode("pick").ok());
  const auto log = fault::log();
  fault::disarm();
  for (const auto& r : log) EXPECT_EQ(r.path.find("quorvel_staging"), std::string::npos) << r.path;
  ASSERT_TRUE((*w)->finalize().ok());

  // A journaled writer that is still alive keeps its directory: the next
  // create is refused without touching it.
  const std::string live = scratch() + "/live";
  sfs::remove_all(live);
  auto first = DatasetWriter::create(live, spec(Variant::kImages));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->add_frame_at_with_images(vals, im, 0.0).ok());
  ASSERT_TRUE((*first)->save_episode("pick").ok());
  const auto before = snapshot(live);
  auto second = DatasetWriter::create(live, spec(Variant::kImages));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "writer state: another writer is recording into " + live + "; close it first");
  EXPECT_TRUE(snapshot(live) == before);
  ASSERT_TRUE((*first)->finalize().ok());
}

// A frame is re-encoded once, when it is appended: the staged rows hold the
// stored bytes, so a recovered recording stores what a closed one would.
TEST(WriterCrash, ARecoveredRecordingStoresReencodedFrames) {
  const std::string root = scratch() + "/palette";
  sfs::remove_all(root);
  const auto palette = png_fixture("palette");
  auto stored = png::accept_frame(palette, 9, 13, 3, true);
  ASSERT_TRUE(stored.ok() && stored->reencoded);
  // A child saves two episodes and dies without closing.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto w = DatasetWriter::create(root, spec(Variant::kImages));
    if (!w.ok()) ::_exit(1);
    const double a[2] = {1, 2};
    const FrameValues vals[1] = {{"action", a}};
    const FrameImage im[1] = {{"cam", palette}};
    for (int e = 0; e < 2; ++e) {
      if (!(*w)->add_frame_at_with_images(vals, im, 0.0).ok() || !(*w)->save_episode("pick").ok()) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(sfs::exists(root + "/" + std::string(kStagingDir)));
  auto again = DatasetWriter::create(root, spec(Variant::kImages));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "writer state: refusing to overwrite existing dataset at " + root);
  auto r = reader::DatasetReader::open(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->episodes().size(), 2u);
  const std::string want(stored->reencoded->begin(), stored->reencoded->end());
  for (std::uint64_t e = 0; e < 2; ++e) {
    auto ep = r->read_episode(e);
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ(ep->images.at("cam"), std::vector<std::string>{want}) << "episode " << e;
  }
}

// The rows of a Parquet file as (episode_index, index, action) per row.
std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<float>>> rows_of(const std::string& path) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<float>>> out;
  auto in = arrow::io::ReadableFile::Open(path);
  if (!in.ok()) return out;
  auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
  if (!reader.ok()) return out;
  auto table = (*reader)->ReadTable();
  if (!table.ok()) return out;
  auto t = (*table)->CombineChunks();
  if (!t.ok()) return out;
  const auto ep = std::static_pointer_cast<arrow::Int64Array>((*t)->GetColumnByName("episode_index")->chunk(0));
  const auto ix = std::static_pointer_cast<arrow::Int64Array>((*t)->GetColumnByName("index")->chunk(0));
  const auto ac = std::static_pointer_cast<arrow::FixedSizeListArray>((*t)->GetColumnByName("action")->chunk(0));
  const auto values = std::static_pointer_cast<arrow::FloatArray>(ac->values());
  for (std::int64_t r = 0; r < (*t)->num_rows(); ++r) {
    std::vector<float> a;
    for (std::int32_t j = 0; j < ac->value_length(r); ++j) a.push_back(values->Value(ac->value_offset(r) + j));
    out.emplace_back(ep->Value(r), ix->Value(r), std::move(a));
  }
  return out;
}

// A copy of a crashed recording at root, with no left-out file beside it.
std::string copy_without_left_out(const std::string& crashed, const std::string& root) {
  sfs::remove_all(root);
  sfs::remove(root + ".left-out.parquet");
  sfs::copy(crashed, root, sfs::copy_options::recursive);
  return root;
}

// A recording whose mp4 lost episode 1's last frame, as its encoder would
// when it died holding it, finished without that episode and killed at
// every operation of that recovery: no row is lost. Until the left-out file
// is complete the staging directory is as the crash left it, and from then on
// the file holds episode 1's rows; the next create with the same list ends
// with the files of an uninterrupted run. A kill inside the edit that deletes
// the episode leaves the edit's directory, which blocks the next try until
// it is removed, as after any crashed edit.
TEST(WriterCrash, FinishingWithoutAnEpisodeKilledAtEveryOperation) {
  const std::string base = scratch() + "/without";
  sfs::remove_all(base);
  sfs::create_directories(base);
  const std::string crashed = base + "/crashed";
  ASSERT_EQ(record_and_die(crashed, Variant::kVideo, kEpisodes), "");
  ASSERT_TRUE(write_mp4(crashed + "/videos/front/chunk-000/file-001.mp4", mp4_frames(1, 30)));
  const auto staged = snapshot(crashed + "/" + std::string(kStagingDir));
  const auto fresh = [&](const std::string& name) { return copy_without_left_out(crashed, base + "/" + name); };
  WriterOptions without;
  without.finish_without = std::vector<std::uint64_t>{1};
  const auto finishes = [&](const std::string& root) {
    auto w = DatasetWriter::create(root, spec(Variant::kVideo), without);
    return w.ok() ? std::string("created") : w.error().message();
  };
  const auto done = [](const std::string& root) { return "writer state: refusing to overwrite existing dataset at " + root; };

  const std::string ref = fresh("ref");
  std::string text;
  const std::uint64_t ops = count_ops([&] { text = finishes(ref); });
  ASSERT_EQ(text, done(ref));
  ASSERT_GT(ops, 20u);
  const auto want = snapshot(ref);
  // Episode 1's two rows with their own indices; episodes 0 and 2 renumbered.
  using Row = std::tuple<std::int64_t, std::int64_t, std::vector<float>>;
  EXPECT_EQ(rows_of(ref + ".left-out.parquet"), (std::vector<Row>{{1, 1, {1.5f, 0.0f}}, {1, 2, {1.5f, 0.25f}}}));
  EXPECT_EQ(info_episodes(ref), 2u);
  EXPECT_EQ(rows_of(ref + "/data/chunk-000/file-000.parquet"),
            (std::vector<Row>{{0, 0, {0.5f, 0.0f}}, {1, 1, {2.5f, 0.0f}}, {1, 2, {2.5f, 0.25f}}, {1, 3, {2.5f, 0.5f}}}));
  EXPECT_FALSE(sfs::exists(ref + "/" + std::string(kStagingDir)));

  int untouched = 0, finished_whole = 0;
  for (std::uint64_t k = 1; k <= ops; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    const std::string root = fresh("k" + std::to_string(k));
    ASSERT_EQ(run_child(k, [&] { (void)finishes(root); }), 77);
    if (sfs::exists(root + ".left-out.parquet")) {
      EXPECT_EQ(rows_of(root + ".left-out.parquet"), rows_of(ref + ".left-out.parquet"));
    } else {
      EXPECT_TRUE(snapshot(root + "/" + std::string(kStagingDir)) == staged);
      ++untouched;
    }
    // Finished with every episode, the deletion still to come. Without the
    // file that keeps its rows, episode 1 stays.
    if (info_episodes(root) == 3u && ++finished_whole == 1) {
      sfs::rename(root + ".left-out.parquet", base + "/moved");
      const auto before = snapshot(root);
      EXPECT_EQ(finishes(root), "writer state: the interrupted recording in " + root +
                                    " was finished with every saved episode, but " + root +
                                    ".left-out.parquet, which keeps the rows of episodes [1] to leave out, is not a "
                                    "file — nothing was changed; remove " +
                                    root + "/meta/quorvel_staging to keep them in the dataset");
      EXPECT_TRUE(snapshot(root) == before);
      sfs::rename(base + "/moved", root + ".left-out.parquet");
    }
    text = finishes(root);
    // Killed after the edit's exchange, the rebuilt dataset is in place and
    // the old one is left behind in the edit's directories.
    if (sfs::exists(root + ".quorvel-edit-tmp") && text != done(root)) {
      EXPECT_TRUE(text.starts_with("writer state: the interrupted recording in " + root +
                                   " was finished with every saved episode, but leaving out episodes [1] failed: "
                                   "edit: cannot claim " + root + ".quorvel-edit-tmp"))
          << text;
      EXPECT_EQ(info_episodes(root), 3u);
      sfs::remove_all(root + ".quorvel-edit-tmp");
      text = finishes(root);
    }
    EXPECT_EQ(text, done(root));
    sfs::remove_all(root + ".quorvel-edit-tmp");
    sfs::remove_all(root + ".quorvel-edit-old");
    EXPECT_TRUE(snapshot(root) == want);
    EXPECT_EQ(rows_of(root + ".left-out.parquet"), rows_of(ref + ".left-out.parquet"));
    for (const auto& e : sfs::directory_iterator(base)) EXPECT_FALSE(is_temporary(e.path())) << e.path();
    sfs::remove_all(root);
    sfs::remove(root + ".left-out.parquet");
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(untouched, 0);
  EXPECT_GT(finished_whole, 0);
}

// The video spec with a data-file size no episode fits in: each episode
// goes to a data file of its own.
DatasetSpec spec_of_files() {
  DatasetSpec s = spec(Variant::kVideo);
  s.data_files_size_in_mb = 1e-9;
  return s;
}

// Four episodes of 1 to 4 frames, each in a data file of its own and with
// an mp4 of its own, recorded by a child that then dies: the first three
// data files are at their final paths, the fourth only in its row copy.
bool record_in_files_and_die(const std::string& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto w = DatasetWriter::create(root, spec_of_files());
    if (!w.ok()) ::_exit(1);
    for (int e = 0; e < 4; ++e) {
      for (int i = 0; i <= e; ++i) {
        const double a[2] = {e + 0.5, i * 0.25};
        const FrameValues vals[1] = {{"action", a}};
        if (!(*w)->add_frame_at_with_images(vals, {}, i / 30.0).ok()) ::_exit(1);
      }
      const std::string mp4 = root + "/videos/front/chunk-000/file-00" + std::to_string(e) + ".mp4";
      if (!write_mp4(mp4, mp4_frames(e + 1, 30))) ::_exit(1);
      if (!(*w)->register_episode_video("front", 0, e, 0.0, (e + 1) / 30.0).ok()) ::_exit(1);
      if (!(*w)->save_episode("pick").ok()) ::_exit(1);
    }
    if (!(*w)->set_video_stats("front", video_stats()).ok()) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return false;
  for (int e = 0; e < 3; ++e)
    if (!sfs::exists(root + "/data/chunk-000/file-00" + std::to_string(e) + ".parquet")) return false;
  return !sfs::exists(root + "/data/chunk-000/file-003.parquet");
}

// Every saved episode's mp4 missing (its muxer died before its first
// packet): finishing without all of them discards the recording, keeping
// their rows beside it, and leaves the root to a new recording. Killed at
// every operation of that, no row is lost: the left-out file is complete,
// or absent with the staging directory as the crash left it; and the next
// create with the same list ends with no trace of the old recording in the
// root (a kill inside the new recording leaves it to be finished empty).
TEST(WriterCrash, FinishingWithoutEveryEpisodeKilledAtEveryOperation) {
  const std::string base = scratch() + "/without_all";
  sfs::remove_all(base);
  sfs::create_directories(base);
  const std::string crashed = base + "/crashed";
  ASSERT_TRUE(record_in_files_and_die(crashed));
  sfs::remove_all(crashed + "/videos");
  const auto staged = snapshot(crashed + "/" + std::string(kStagingDir));
  const auto fresh = [&](const std::string& name) { return copy_without_left_out(crashed, base + "/" + name); };
  WriterOptions without;
  without.finish_without = std::vector<std::uint64_t>{0, 1, 2, 3};
  const auto finishes = [&](const std::string& root) {
    auto w = DatasetWriter::create(root, spec_of_files(), without);
    return w.ok() ? std::string("created") : w.error().message();
  };
  const std::string ref = fresh("ref");
  std::string text;
  const std::uint64_t ops = count_ops([&] { text = finishes(ref); });
  ASSERT_EQ(text, "created");
  ASSERT_GT(ops, 10u);
  const auto kept = rows_of(ref + ".left-out.parquet");
  std::set<std::int64_t> episodes;
  for (const auto& row : kept) episodes.insert(std::get<0>(row));
  EXPECT_EQ(episodes, (std::set<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(kept.size(), 10u);
  const auto old_data = [](const std::string& root) {
    for (int e = 0; e < 4; ++e)
      if (sfs::exists(root + "/data/chunk-000/file-00" + std::to_string(e) + ".parquet")) return true;
    return false;
  };
  EXPECT_FALSE(old_data(ref));

  int untouched = 0;
  for (std::uint64_t k = 1; k <= ops; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    const std::string root = fresh("k" + std::to_string(k));
    ASSERT_EQ(run_child(k, [&] { (void)finishes(root); }), 77);
    if (sfs::exists(root + ".left-out.parquet")) {
      EXPECT_EQ(rows_of(root + ".left-out.parquet"), kept);
    } else {
      EXPECT_TRUE(snapshot(root + "/" + std::string(kStagingDir)) == staged);
      ++untouched;
    }
    text = finishes(root);
    EXPECT_TRUE(text == "created" || text == "writer state: refusing to overwrite existing dataset at " + root)
        << text;
    EXPECT_FALSE(old_data(root));
    EXPECT_TRUE(info_episodes(root) == 0u || info_episodes(root) == ~0ull);
    EXPECT_EQ(rows_of(root + ".left-out.parquet"), kept);
    for (const auto& e : sfs::directory_iterator(base)) EXPECT_FALSE(is_temporary(e.path())) << e.path();
    sfs::remove_all(root);
    sfs::remove(root + ".left-out.parquet");
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(untouched, 0);
}

// Every episode in a data file of its own: at the crash the earlier ones are
// at their final paths and only the last has a row copy. The rows left out
// come from both, into one file with the data files' columns.
TEST(WriterCrash, LeftOutRowsComeFromFinishedDataFilesAndRowCopies) {
  const std::string root = scratch() + "/left_out_files";
  sfs::remove_all(root);
  sfs::remove(root + ".left-out.parquet");
  const DatasetSpec s = spec_of_files();
  ASSERT_TRUE(record_in_files_and_die(root));
  // Episodes 1 and 3 each lack their last frame.
  ASSERT_TRUE(write_mp4(root + "/videos/front/chunk-000/file-001.mp4", mp4_frames(1, 30)));
  ASSERT_TRUE(write_mp4(root + "/videos/front/chunk-000/file-003.mp4", mp4_frames(3, 30)));
  WriterOptions without;
  without.finish_without = std::vector<std::uint64_t>{1, 3};
  auto w = DatasetWriter::create(root, s, without);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "writer state: refusing to overwrite existing dataset at " + root);
  using Row = std::tuple<std::int64_t, std::int64_t, std::vector<float>>;
  EXPECT_EQ(rows_of(root + ".left-out.parquet"),
            (std::vector<Row>{{1, 1, {1.5f, 0.0f}},
                              {1, 2, {1.5f, 0.25f}},
                              {3, 6, {3.5f, 0.0f}},
                              {3, 7, {3.5f, 0.25f}},
                              {3, 8, {3.5f, 0.5f}},
                              {3, 9, {3.5f, 0.75f}}}));
  // The data files' columns, as a reader finds them in both.
  const auto schema_of = [](const std::string& path) -> std::string {
    auto in = arrow::io::ReadableFile::Open(path);
    if (!in.ok()) return "";
    auto file = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
    std::shared_ptr<arrow::Schema> schema;
    if (!file.ok() || !(*file)->GetSchema(&schema).ok()) return "";
    return schema->ToString();
  };
  EXPECT_EQ(schema_of(root + ".left-out.parquet"), schema_of(root + "/data/chunk-000/file-000.parquet"));
  EXPECT_NE(schema_of(root + ".left-out.parquet"), "");
  auto r = reader::DatasetReader::open(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->episodes().size(), 2u);
  auto kept = r->read_episode(1);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->episode_index, 1);
  EXPECT_EQ(kept->index, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(kept->vectors.at("action").front(), (std::vector<float>{2.5f, 0.0f}));
  sfs::remove_all(root);
  sfs::remove(root + ".left-out.parquet");
}

}  // namespace
