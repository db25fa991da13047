// Whole datasets: golden info.json and stats.json, finalisation, and the
// datasets that quorvel-py/tests/test_dataset_v3_files.py reads back with
// pyarrow from the build's test-out directory.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/base/io.hpp"
#include "quorvel/dataset/writer.hpp"
#include "mp4_fixture.hpp"
#include "png_fixture.hpp"

namespace {

using namespace quorvel::dataset;
using namespace quorvel::dataset::writer;
namespace fs = std::filesystem;

// The datasets stay under the build's test-out directory after the run, because
// quorvel-py/tests/test_dataset_v3_files.py reads them back; only a rerun clears them.
const std::string kOut = std::string(QUORVEL_TEST_OUT_DIR) + "/dataset_v3";

// Removes whatever an earlier run left at the path and returns the path without creating the
// directory.
std::string fresh_dir(const std::string& name) {
  const std::string p = kOut + "/" + name;
  fs::remove_all(p);
  return p;
}

using quorvel::dataset::fixtures::mp4_frames;
using quorvel::dataset::fixtures::png_fixture;
using quorvel::dataset::fixtures::write_mp4;

// A missing file yields a placeholder that names its own path, so comparing an output file with
// its golden file never passes just because both are missing.
std::string read(const std::string& path) {
  auto r = quorvel::read_file(path);
  return r.ok() ? *r : "(missing " + path + ")";
}

// Turns a Status into "(ok)" or its message, so a failed ASSERT_EQ prints the writer's error text.
std::string msg(const Status& s) { return s.ok() ? "(ok)" : s.error().message(); }

// Leaving names empty gives an unnamed vector feature.
FeatureSpec vec(std::string name, std::uint64_t dim, std::optional<std::vector<std::string>> names = {}) {
  return FeatureSpec{std::move(name), Vector{dim, std::move(names)}};
}

// Frame i of a 2-dof episode: values that make the statistics easy to check by hand.
Status add(DatasetWriter& w, std::vector<FrameValues> extra_values, std::vector<FrameImage> images, double t,
           std::span<const double> a) {
  // Puts action ahead of the other values, so every frame these tests add carries it.
  extra_values.insert(extra_values.begin(), FrameValues{"action", a});
  return w.add_frame_at_with_images(extra_values, images, t);
}

// Named and unnamed vectors, an image and a video feature; two episodes of 2
// and 3 frames; data_files_size_in_mb 0.25.
TEST(DatasetFiles, GoldenInfoAndStats) {
  const std::string root = fresh_dir("golden");
  DatasetSpec spec{"so100",
                   {vec("action", 2, std::vector<std::string>{"shoulder", "elbow"}), vec("observation.state", 1),
                    FeatureSpec{"observation.images.cam", Image{9, 13, 3}},
                    FeatureSpec{"observation.images.wrist", Video{48, 64, 3, "av1", "yuv420p"}}},
                   30,
                   1000,
                   0.25};
  auto cw = DatasetWriter::create(root, spec);
  ASSERT_TRUE(cw.ok()) << cw.error().message();
  DatasetWriter& w = **cw;
  const auto rgb = png_fixture("rgb");
  const auto rgba_as_rgb = png_fixture("palette");
  int frame = 0;
  for (const int len : {2, 3}) {
    for (int i = 0; i < len; ++i, ++frame) {
      // Frame counts 0..4 across both episodes, so the actions are {0,0},{1,0.5} then
      // {0,1},{1,1.5},{0,2}, and the states are 0,-1,-2,-3,-4; the timestamps restart at i/30 in
      // each episode.
      const double a[2] = {double(frame % 2), 0.5 * frame};
      const double s[1] = {-1.0 * frame};
      ASSERT_EQ(msg(add(w, {{"observation.state", s}}, {{"observation.images.cam", i % 2 ? rgba_as_rgb : rgb}},
                        i / 30.0, a)),
                "(ok)");
    }
    // Episode 0 (frame is 2 after it) covers 0..2/30 and episode 1 covers 2/30..5/30 of the same
    // chunk-000/file-000 video, which is why one 5-frame, 30 fps mp4 is written for both.
    const double from = frame == 2 ? 0.0 : 2 / 30.0;
    ASSERT_EQ(msg(w.register_episode_video("observation.images.wrist", 0, 0, from, from + len / 30.0)), "(ok)");
    ASSERT_EQ(msg(w.save_episode(frame == 2 ? "pick" : "place")), "(ok)");
  }
  // Close refused until the mp4 and the statistics exist; then mended and closed.
  EXPECT_EQ(msg(w.finalize_impl()),
            "writer state: video feature 'observation.images.wrist' has no pixel stats; call "
            "set_video_stats('observation.images.wrist', …) before finalize");
  // Once the stats are set, the next refusal moves on to the missing mp4: the stats are checked
  // before the file.
  ASSERT_EQ(msg(w.set_video_stats("observation.images.wrist",
                                  stats::FeatureStats{{0, 0, 0}, {1, 1, 1}, {0.5, 0.25, 0.125}, {0.1, 0.2, 0.3}, {5}})),
            "(ok)");
  EXPECT_EQ(msg(w.finalize_impl()),
            "writer state: episode 0 references video 'observation.images.wrist' at "
            "videos/observation.images.wrist/chunk-000/file-000.mp4, which does not exist under " +
                root + " — the caller must write the mp4 before the dataset is closed");
  // A directory at the mp4's path must not pass for the video file.
  fs::create_directories(root + "/videos/observation.images.wrist/chunk-000/file-000.mp4");
  EXPECT_NE(msg(w.finalize_impl()), "(ok)") << "a directory is not the mp4";
  // Clears the directory so that the real mp4 can take its place.
  fs::remove(root + "/videos/observation.images.wrist/chunk-000/file-000.mp4");
  ASSERT_TRUE(write_mp4(root + "/videos/observation.images.wrist/chunk-000/file-000.mp4", mp4_frames(5, 30)));
  // The three refused closes wrote no info.json.
  EXPECT_FALSE(fs::exists(root + "/meta/info.json"));
  auto done = w.finalize();
  ASSERT_TRUE(done.ok()) << done.error().message();
  // On success, finalize returns the dataset root.
  EXPECT_EQ(*done, root);
  // The output must match the golden files byte for byte.
  EXPECT_EQ(read(root + "/meta/info.json"), read(std::string(QUORVEL_TEST_DATA_DIR) + "/golden/info.json"));
  EXPECT_EQ(read(root + "/meta/stats.json"), read(std::string(QUORVEL_TEST_DATA_DIR) + "/golden/stats.json"));
  // A finalized writer refuses any further save.
  EXPECT_EQ(msg(w.save_episode("x")), "writer state: writer already finalized");
}

// 3 buffered frames at finalize: the error, yet a finished dataset of the saved episodes.
TEST(DatasetFiles, FinalizeWithBufferedFrames) {
  const std::string root = fresh_dir("buffered");
  // No robot type, fps 10, chunks_size 1000, a 100 MB file limit.
  auto cw = DatasetWriter::create(root, DatasetSpec{std::nullopt, {vec("action", 2)}, 10, 1000, 100.0});
  ASSERT_TRUE(cw.ok());
  DatasetWriter& w = **cw;
  const double a[2] = {1, 2};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(msg(add(w, {}, {}, i, a)), "(ok)");
  ASSERT_EQ(msg(w.save_episode("t")), "(ok)");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(msg(add(w, {}, {}, i, a)), "(ok)");
  // The 3 unsaved frames turn the close into an error, but the dataset of saved episodes is still
  // written.
  auto r = w.finalize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "writer state: 3 buffered frames not saved; call save_episode(task) before finalize");
  auto info = meta::read_info(read(root + "/meta/info.json"));
  ASSERT_TRUE(info.ok());
  // Only the saved episode counts: 4 frames, 1 episode.
  EXPECT_EQ(info->total_frames, 4u);
  EXPECT_EQ(info->total_episodes, 1u);
  // A spec without a robot type leaves robot_type absent in info.json.
  EXPECT_FALSE(info->robot_type);
}

TEST(DatasetFiles, EmptyDataset) {
  const std::string root = fresh_dir("empty");
  {
    auto cw = DatasetWriter::create(root, DatasetSpec{"arm", {vec("action", 2)}, 30, 1000, 100.0});
    ASSERT_TRUE(cw.ok());
  }  // disposal finishes it
  // With no frames, stats.json is an empty object, no episodes table is written, and tasks.parquet
  // still exists.
  EXPECT_EQ(read(root + "/meta/stats.json"), "{}");
  auto info = meta::read_info(read(root + "/meta/info.json"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->total_episodes, 0u);
  EXPECT_TRUE(info->splits.empty());
  EXPECT_FALSE(fs::exists(root + "/meta/episodes"));
  EXPECT_TRUE(fs::exists(root + "/meta/tasks.parquet"));
}

// Vector and image features over three episodes; a video-only dataset.
TEST(DatasetFiles, ForPyarrow) {
  const std::string root = fresh_dir("basic");
  auto cw = DatasetWriter::create(
      root, DatasetSpec{"arm", {vec("observation.state", 3, std::vector<std::string>{"a", "b", "c"}), vec("action", 2),
                                FeatureSpec{"observation.images.cam", Image{9, 13, 3}}},
                        30, 1000, 100.0});
  ASSERT_TRUE(cw.ok());
  DatasetWriter& w = **cw;
  const auto rgb = png_fixture("rgb");
  const auto pal = png_fixture("palette");
  int frame = 0;
  for (const int len : {4, 1, 3}) {
    for (int i = 0; i < len; ++i, ++frame) {
      // The third state value stays at 1/3 while the action's second value is 1/(frame+1).
      const double s[3] = {0.1 * frame, -0.2 * frame, 1.0 / 3.0};
      const double a[2] = {double(frame), 1.0 / (frame + 1)};
      // Images alternate between the rgb and palette fixtures by overall frame parity, and frame 2
      // of each episode with three or more frames jumps 1/3 s ahead, which is still accepted.
      ASSERT_EQ(msg(add(w, {{"observation.state", s}}, {{"observation.images.cam", frame % 2 ? pal : rgb}},
                        i / 30.0 + (i == 2 ? 1.0 / 3.0 : 0.0), a)),
                "(ok)");
      // Refused frames in between leave no trace in the files.
      const double bad[3] = {0, std::nan(""), 0};
      EXPECT_NE(msg(add(w, {{"observation.state", bad}}, {{"observation.images.cam", rgb}}, 0, a)), "(ok)");
      EXPECT_NE(msg(add(w, {{"observation.state", s}}, {{"observation.images.cam", png_fixture("rgba")}}, 0, a)), "(ok)");
    }
    // The 1-frame middle episode gets "place the cube" and the others get "pick", so one task is
    // shared between episodes.
    const std::string task = len == 1 ? "place the cube" : "pick";
    const std::vector<std::string> none;
    // A save with no tasks is refused, and the buffered frames wait for the next line's save.
    EXPECT_NE(msg(w.save_episode_with_tasks(none, none)), "(ok)");
    ASSERT_EQ(msg(w.save_episode(task)), "(ok)");
  }
  ASSERT_TRUE(w.finalize().ok());

  const std::string vroot = fresh_dir("video_only");
  auto cv = DatasetWriter::create(vroot, DatasetSpec{"arm", {FeatureSpec{"cam", Video{4, 4, 3, "h264", "yuv420p"}}},
                                                     10, 1000, 100.0});
  ASSERT_TRUE(cv.ok());
  // A video-only frame has no values or images, only a timestamp: 5 frames at i/10 span 0..0.5,
  // matching the registered span and the 5-frame, 10 fps mp4.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(msg((*cv)->add_frame_at_with_images({}, {}, i / 10.0)), "(ok)");
  ASSERT_EQ(msg((*cv)->register_episode_video("cam", 0, 0, 0, 0.5)), "(ok)");
  ASSERT_EQ(msg((*cv)->save_episode("t")), "(ok)");
  // The video stats can be set after the episode is saved; finalize only needs them to be there.
  ASSERT_EQ(msg((*cv)->set_video_stats("cam", stats::FeatureStats{{0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}, {0, 0, 0}, {5}})),
            "(ok)");
  ASSERT_TRUE(write_mp4(vroot + "/videos/cam/chunk-000/file-000.mp4", mp4_frames(5, 10)));
  auto r = (*cv)->finalize();
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// A tiny size limit rolls every episode into its own file; chunks_size 2.
TEST(DatasetFiles, RollsAcrossChunks) {
  const std::string root = fresh_dir("rolls");
  // With a 1e-9 MB limit each episode rolls into its own file, and chunks_size 2 caps each chunk
  // at two files, so episodes 0..4 land in (0,0),(0,1),(1,0),(1,1),(2,0).
  auto cw = DatasetWriter::create(root, DatasetSpec{"arm", {vec("action", 2)}, 30, 2, 1e-9});
  ASSERT_TRUE(cw.ok());
  DatasetWriter& w = **cw;
  for (int e = 0; e < 5; ++e) {
    for (int i = 0; i < 3; ++i) {
      const double a[2] = {double(e), double(i)};
      ASSERT_EQ(msg(add(w, {}, {}, i, a)), "(ok)");
    }
    ASSERT_EQ(msg(w.save_episode("t")), "(ok)");
  }
  ASSERT_TRUE(w.finalize().ok());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
  // The episode list is still readable after finalize.
  for (const auto& e : w.episodes()) files.emplace_back(e.data_chunk_index, e.data_file_index);
  EXPECT_EQ(files, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}}));
  // A huge limit keeps everything in one file.
  const std::string one = fresh_dir("one_file");
  // With a 1e300 limit the size threshold is never reached, so all three episodes share file index
  // 0.
  auto c1 = DatasetWriter::create(one, DatasetSpec{"arm", {vec("action", 2)}, 30, 2, 1e300});
  ASSERT_TRUE(c1.ok());
  for (int e = 0; e < 3; ++e) {
    const double a[2] = {1, 2};
    ASSERT_EQ(msg(add(**c1, {}, {}, 0, a)), "(ok)");
    ASSERT_EQ(msg((*c1)->save_episode("t")), "(ok)");
  }
  ASSERT_TRUE((*c1)->finalize().ok());
  for (const auto& e : (*c1)->episodes()) EXPECT_EQ(e.data_file_index, 0u);
}

// 1,048,577 frames: one episode split by the Parquet writer into two row groups.
TEST(DatasetFiles, MoreFramesThanOneRowGroup) {
  const std::string root = fresh_dir("big");
  auto cw = DatasetWriter::create(root, DatasetSpec{"arm", {vec("action", 1)}, 30, 1000, 100.0});
  ASSERT_TRUE(cw.ok());
  DatasetWriter& w = **cw;
  double v[1] = {0};
  const FrameValues fv[1] = {{"action", v}};
  // 1,048,577 frames, each with action value i and timestamp i/30.
  for (int i = 0; i < 1048577; ++i) {
    v[0] = i;
    ASSERT_TRUE(w.add_frame_at_with_images(fv, {}, i / 30.0).ok());
  }
  ASSERT_EQ(msg(w.save_episode("long")), "(ok)");
  ASSERT_TRUE(w.finalize().ok());
}

}  // namespace
