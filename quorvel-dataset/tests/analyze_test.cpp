// The dataset doctor over datasets written by our own writer: no stale-stats
// findings on its statistics, the reservoir sample and its draws, the episode
// fingerprint's byte order, and equal reports from repeated runs. The finding
// texts are checked from Python (quorvel-py/tests/test_data_doctor.py) over
// datasets that the writer would refuse.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/dataset/analyze.hpp"
#include "quorvel/dataset/writer.hpp"
#include "mp4_fixture.hpp"
#include "png_fixture.hpp"

namespace {

using namespace quorvel::dataset;
namespace fs = std::filesystem;

// Each test writes under its own subdirectory here, and write_dataset clears that subdirectory
// first, so a rerun never finds an earlier run's files.
const std::string kOut = std::string(QUORVEL_TEST_OUT_DIR) + "/analyze";

using quorvel::dataset::fixtures::mp4_frames;
using quorvel::dataset::fixtures::png_fixture;
using quorvel::dataset::fixtures::write_mp4;

// Episodes of the given lengths: 3-dof states spread over [-1, 1) by a fixed
// generator, actions a smooth function of them; optionally an "rgb" camera.
using ActionOf = std::function<double(int frame, int k, double state)>;

// Returns the dataset root for analyze::run or DatasetReader::open. An empty `lengths` still
// creates and finalizes a dataset with no episodes.
std::string write_dataset(const std::string& name, const std::vector<int>& lengths, bool camera = false,
                          const ActionOf& action_of = {}) {
  const std::string root = kOut + "/" + name;
  fs::remove_all(root);
  writer::DatasetSpec spec{"arm", {}, 10, 1000, 100.0};
  spec.features.push_back({"observation.state", writer::Vector{3, std::vector<std::string>{"a", "b", "c"}}});
  spec.features.push_back({"action", writer::Vector{3, std::nullopt}});
  if (camera) spec.features.push_back({"rgb", writer::Image{9, 13, 3}});
  auto w = writer::DatasetWriter::create(root, spec);
  EXPECT_TRUE(w.ok());
  // A fresh generator with a fixed seed on every call, so two calls with the same lengths write
  // the same state values.
  quorvel::SplitMix64 rng(7);
  const auto frame = png_fixture("rgb");
  for (const int n : lengths) {
    for (int i = 0; i < n; ++i) {
      std::vector<double> s(3), a(3);
      for (int k = 0; k < 3; ++k) {
        s[k] = rng.uniform(-1.0, 1.0);
        // The default action keeps a state s in [-1, 1) within [-0.2, 0.8). A given action_of
        // overrides it per frame and dof.
        a[k] = action_of ? action_of(i, k, s[k]) : 0.5 * s[k] + 0.3;
      }
      const writer::FrameValues values[] = {{"observation.state", s}, {"action", a}};
      std::vector<writer::FrameImage> images;
      if (camera) images.push_back({"rgb", frame});
      // Timestamps restart at 0 in each episode and step by 0.1 s, so frame 25 sits at 2.5 s.
      const auto st = (*w)->add_frame_at_with_images(values, images, i / 10.0);
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    EXPECT_TRUE((*w)->save_episode("reach").ok());
  }
  EXPECT_TRUE((*w)->finalize().ok());
  return root;
}

// Codes in report order, so a vector comparison checks which findings appear, how often and in
// what order.
std::vector<std::string> codes(const analyze::DataReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.push_back(f.code);
  return out;
}

TEST(Analyze, OurWritersDatasetsAreCleanAndItsStatsNeverStale) {
  // Four episodes of 40 frames give the 160 total_frames checked below.
  const auto r = analyze::run(write_dataset("clean", {40, 40, 40, 40}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(codes(*r), std::vector<std::string>{});
  EXPECT_EQ(r->total_frames, 160u);
  // One occupancy entry per dof of the 3-dof state.
  EXPECT_EQ(r->features.at("observation.state").bin_occupancy.size(), 3u);

  // A repeated camera frame is a duplicate stream (D013), but the writer's
  // statistics, image features included, still agree with the data.
  const auto cam = analyze::run(write_dataset("camera", {12, 12, 12, 12}, true));
  ASSERT_TRUE(cam.ok()) << cam.error().message();
  // Every camera frame is the same PNG, so each of the four episodes yields exactly one D013.
  EXPECT_EQ(codes(*cam), (std::vector<std::string>{"D013", "D013", "D013", "D013"}));
}

TEST(Analyze, RepeatedRunsGiveEqualReports) {
  const std::string root = write_dataset("repeat", {150, 150});
  const auto a = analyze::run(root);
  const auto b = analyze::run(root);
  ASSERT_TRUE(a.ok() && b.ok());
  // Whole-report equality: any value that varied between runs, such as reservoir draws, would fail
  // it.
  EXPECT_TRUE(*a == *b);
}

TEST(Analyze, ReservoirKeepsTheFirstFramesUntilFullThenDrawsModuloRowsSeen) {
  // The second case runs 44 frames past the cap, as the note below counts, so it exercises
  // replacement draws. The first case's shorter second episode names its own output directory.
  for (const std::vector<int>& lengths : {std::vector<int>{200, 56}, std::vector<int>{200, 100}}) {
    const std::string root = write_dataset("reservoir" + std::to_string(lengths[1]), lengths);
    auto rd = reader::DatasetReader::open(root);
    ASSERT_TRUE(rd.ok());
    analyze::AnalyzerConfig config;
    auto an = analyze::Analyzer::create(*rd, config);
    ASSERT_TRUE(an.ok());
    ASSERT_TRUE(an->pass1().ok());

    // The expected (episode, frame) of each slot: no draw while filling.
    std::vector<std::pair<std::int64_t, std::uint64_t>> slots;
    // Rebuilds the expected reservoir from the same seed. Slots fill in frame order until
    // sample_cap, with no draw. After that each frame draws once.
    quorvel::SplitMix64 g(config.seed);
    std::uint64_t seen = 0;
    for (std::size_t e = 0; e < lengths.size(); ++e) {
      for (int f = 0; f < lengths[e]; ++f) {
        // `seen` counts the current frame before the draw, so a frame numbered `seen` draws j in
        // [0, seen). It replaces slot j only when j falls within the cap, so a late frame enters
        // with probability cap/seen.
        ++seen;
        if (slots.size() < config.sample_cap) {
          slots.emplace_back(static_cast<std::int64_t>(e), static_cast<std::uint64_t>(f));
          continue;
        }
        const std::uint64_t j = g.next_u64() % seen;
        if (j < slots.size()) slots[j] = {static_cast<std::int64_t>(e), static_cast<std::uint64_t>(f)};
      }
    }
    EXPECT_EQ(an->rows_seen(), seen);
    ASSERT_EQ(an->samples().size(), slots.size());
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(an->samples()[i].episode, slots[i].first) << i;
      EXPECT_EQ(an->samples()[i].frame, slots[i].second) << i;
      // Episode 1's frames from 56 on lie past the cap, so a slot holding one proves a draw
      // replaced it.
      replaced += slots[i].first == 1 && slots[i].second >= 56 ? 1 : 0;
    }
    if (lengths[1] == 100) {
      EXPECT_GT(replaced, 0u);  // the 44 frames beyond the cap did enter
    }
  }
}

TEST(Analyze, FingerprintFeedsLengthNameAndLittleEndianFloatBits) {
  const std::string root = write_dataset("fingerprint", {3});
  auto rd = reader::DatasetReader::open(root);
  ASSERT_TRUE(rd.ok());
  const analyze::AnalyzerConfig config;
  auto an = analyze::Analyzer::create(*rd, config);
  ASSERT_TRUE(an.ok());
  ASSERT_TRUE(an->pass1().ok());
  auto ep = rd->read_episode(0);
  ASSERT_TRUE(ep.ok());

  // Expected hash input: the row count 3 as 8 little-endian bytes, then the feature name, then
  // each state float. Only observation.state is fed, not action.
  std::vector<std::uint8_t> bytes = {3, 0, 0, 0, 0, 0, 0, 0};
  const std::string name = "observation.state";
  bytes.insert(bytes.end(), name.begin(), name.end());
  for (const auto& row : ep->vectors.at(name)) {
    for (const float x : row) {
      // Shifting the bit pattern emits the low byte first whatever the host's byte order, pinning
      // the fingerprint to little-endian.
      const auto v = std::bit_cast<std::uint32_t>(x);
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  }
  ASSERT_EQ(an->fingerprints().size(), 1u);
  // One episode, so exactly one fingerprint, compared against FNV-1a over the bytes built above.
  EXPECT_EQ(an->fingerprints()[0], quorvel::fnv1a64(bytes));
}

TEST(Analyze, SaturationOnEqualPeaksNamesTheFirstBin) {
  // Action dof 0: 40 % at 0.2, 40 % at 0.6, 10 % each at -1 and 1; with a
  // saturation share of 0.3 neither extreme counts, and the two peak bins tie.
  const std::string root = write_dataset("peaks", {100}, false, [](int i, int k, double s) {
    // Dofs 1 and 2 keep the default action; only dof 0 gets the peaked pattern.
    if (k != 0) return 0.5 * s + 0.3;
    const int m = i % 10;
    // Per ten frames: m=0 gives -1, m=1 gives 1, m=2..5 give 0.2 (four frames) and m=6..9 give 0.6
    // (four frames). Over 100 frames that is the 10/10/40/40 split.
    return m == 0 ? -1.0 : m == 1 ? 1.0 : m < 6 ? 0.2 : 0.6;
  });
  auto rd = reader::DatasetReader::open(root);
  ASSERT_TRUE(rd.ok());
  analyze::AnalyzerConfig config;
  config.saturation_fraction = 0.3;
  auto an = analyze::Analyzer::create(*rd, config);
  ASSERT_TRUE(an.ok());
  // The passes run in this order before into_report, which consumes the analyzer through
  // std::move.
  ASSERT_TRUE(an->pass1().ok() && an->pass2().ok() && an->evaluate().ok());
  const auto r = std::move(*an).into_report(root);
  std::vector<std::string> d003;
  for (const auto& f : r.findings) {
    if (f.code == "D003") d003.push_back(f.message);
  }
  ASSERT_EQ(d003.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test, so only the text up to the dash is pinned. Of the
  // two tied 40% peaks, the message must name the one near 0.2500.
  EXPECT_EQ(d003[0].rfind("feature 'action' dof 0: 40% of frames collapse to a single value near 0.2500 — ", 0), 0u)
      << d003[0];
}

TEST(Analyze, SummariesOfAnEmptyDatasetAndPassTwoWithoutFrames) {
  // No episodes at all. Summaries still carry the declared dimension, with zero min and max and no
  // occupancy bins.
  const auto r = analyze::run(write_dataset("empty", {}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->findings.empty());
  const auto& s = r->features.at("action");
  EXPECT_EQ(s.dim, 3u);
  EXPECT_EQ(s.min, std::vector<double>(3, 0.0));
  EXPECT_EQ(s.max, std::vector<double>(3, 0.0));
  EXPECT_TRUE(s.bin_occupancy.empty());
}

// A dataset our writer closed with whole mp4s, whose files are later cut
// short or damaged: the doctor names each episode whose span the file no
// longer holds.
TEST(Analyze, VideoSpansPastTheirMp4AfterTheDatasetWasWritten) {
  const std::string root = kOut + "/video";
  fs::remove_all(root);
  writer::DatasetSpec spec{"arm", {}, 10, 1000, 100.0};
  spec.features.push_back({"action", writer::Vector{1, std::nullopt}});
  spec.features.push_back({"cam", writer::Video{4, 4, 3, "av1", "yuv420p"}});
  auto w = writer::DatasetWriter::create(root, spec);
  ASSERT_TRUE(w.ok());
  // Episodes 0 and 1 share file-000 (0..2 s, 2..4 s); episode 2 has file-001.
  const int file_of[3] = {0, 0, 1};
  const double from_of[3] = {0, 2, 0};
  for (int e = 0; e < 3; ++e) {
    for (int i = 0; i < 20; ++i) {
      const double a[1] = {double(i * (e + 1))};
      ASSERT_TRUE((*w)->add_frame_at_with_images({{{"action", a}}}, {}, i / 10.0).ok());
    }
    // Each episode's video span is registered before its save_episode.
    ASSERT_TRUE((*w)->register_episode_video("cam", 0, file_of[e], from_of[e], from_of[e] + 2).ok());
    ASSERT_TRUE((*w)->save_episode("reach").ok());
  }
  // Finalize refuses a video feature with no pixel stats, so they are set first.
  ASSERT_TRUE((*w)->set_video_stats("cam", stats::FeatureStats{{0, 0, 0}, {1, 1, 1}, {.5, .5, .5}, {0, 0, 0}, {60}}).ok());
  const std::string file0 = root + "/videos/cam/chunk-000/file-000.mp4";
  const std::string file1 = root + "/videos/cam/chunk-000/file-001.mp4";
  // 40 frames at 10 per second last 4 s, covering both spans in file-000. file-001's 20 frames
  // cover episode 2's 2 s.
  ASSERT_TRUE(write_mp4(file0, mp4_frames(40, 10)));
  ASSERT_TRUE(write_mp4(file1, mp4_frames(20, 10)));
  ASSERT_TRUE((*w)->finalize().ok());
  auto clean = analyze::run(root);
  ASSERT_TRUE(clean.ok()) << clean.error().message();
  EXPECT_EQ(codes(*clean), std::vector<std::string>{});

  // Cut to 25 frames the file lasts 2.5 s. Episode 0's 0..2 s still fits, so only episode 1 is
  // reported.
  ASSERT_TRUE(write_mp4(file0, mp4_frames(25, 10)));
  // Replaces file-001 with just an 8-byte box header whose 64-bit size is cut off, as the expected
  // message describes.
  ASSERT_TRUE(write_mp4(file1, std::string("\0\0\0\x01mdat", 8)));
  const auto r = analyze::run(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got;
  for (const auto& f : r->findings) {
    EXPECT_EQ(f.severity, analyze::Severity::Error);
    EXPECT_EQ(f.feature, std::optional<std::string>("cam"));
    // value_or(-1) makes a finding without an episode show as -1, failing the comparison.
    got.push_back(f.code + " " + std::to_string(f.episode.value_or(-1)) + ": " + f.message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "D017 1: episode 1 feature 'cam': the span 2..4s reaches past the end of "
                     "videos/cam/chunk-000/file-000.mp4, which lasts 2.5s — lerobot fails with a frame timestamp "
                     "error when training reaches the missing frames",
                     "D017 2: episode 2 feature 'cam': the span 0..2s lies in videos/cam/chunk-000/file-001.mp4, "
                     "whose mp4 header cannot be read (box 'mdat' at offset 0 is cut off in its 64-bit size) — "
                     "lerobot cannot decode these frames either"}));
}

}  // namespace
