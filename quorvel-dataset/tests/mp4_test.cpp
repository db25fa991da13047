// The mp4 header reader (durations from mvhd/mdhd, sizes never trusted) and
// the close that refuses a video span reaching past its mp4's end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/mp4.hpp"
#include "mp4_fixture.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/dataset/writer.hpp"

namespace {

using namespace quorvel::dataset;
using namespace quorvel::dataset::fixtures;
namespace sfs = std::filesystem;

const std::string kOut = std::string(QUORVEL_TEST_OUT_DIR) + "/mp4";

std::string moov(const std::string& children) { return box("moov", children); }
std::string mvhd(std::uint32_t ts, std::uint64_t d, int v = 0) { return time_header("mvhd", ts, d, v); }

// A box with the 64-bit size form (size field 1).
std::string large_box(std::string_view type, const std::string& payload, std::uint64_t size = 0) {
  return be32(1) + std::string(type) + be64(size ? size : 16 + payload.size()) + payload;
}

std::string describe(const quorvel::Result<detail::Mp4Duration, std::string>& r) {
  if (!r.ok()) return "error: " + r.error();
  return quorvel::format("{}s from {}", r->seconds, r->from_video_track ? "video track" : "mvhd");
}

TEST(Mp4Header, DurationsAndRefusals) {
  const std::string good = mp4_header(15360, 15360 * 2);
  const std::string sound = trak(44100, 44100 * 9, "soun");
  // A box whose size field is 4, below the 8 bytes of its own header.
  const std::string tiny = be32(4) + "free";
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ffmpeg-like header", good, "2s from video track"},
      {"the video track wins over mvhd and other tracks",
       ftyp() + moov(mvhd(1000, 9000) + sound + trak(15360, 15360 / 2)), "0.5s from video track"},
      {"version 1 boxes carry 64-bit durations",
       ftyp() + moov(mvhd(90000, 5000000000ull, 1) + trak(90000, 4500000000ull, "vide", 1)),
       "50000s from video track"},
      {"no video track: mvhd (version 1)", ftyp() + moov(mvhd(1000, 6000000000ull, 1) + sound), "6000000s from mvhd"},
      {"moov after a large-size mdat", ftyp() + large_box("mdat", std::string(40, 'x')) + moov(mvhd(30, 45) + trak(30, 45)),
       "1.5s from video track"},
      {"moov of size 0 runs to the end of the file", ftyp() + be32(0) + "moov" + mvhd(10, 25), "2.5s from mvhd"},
      {"an odd mvhd does not matter beside a video track", ftyp() + moov(mvhd(0, 1) + trak(10, 7)),
       "0.7s from video track"},

      {"empty file", "", "error: no moov box in its 0 bytes"},
      {"text, not an mp4", "mp4 of episode 0",
       "error: box 'of e' at offset 0 has size 1836069920, but only 16 bytes are left in the file"},
      {"mdat of size 0 swallows the rest", ftyp() + be32(0) + "mdat" + moov(mvhd(10, 25)),
       "error: no moov box in its " + std::to_string(ftyp().size() + 8 + moov(mvhd(10, 25)).size()) + " bytes"},
      {"cut off in the middle of moov", good.substr(0, good.size() - 10),
       quorvel::format("error: box 'moov' at offset 32 has size {}, but only {} bytes are left in the file",
                       good.size() - 32, good.size() - 42)},
      {"cut off in a header", good.substr(0, 36), "error: a box header at offset 32 is cut off after 4 bytes"},
      {"cut off in a 64-bit size", ftyp() + be32(1) + "mdat" + "\x00\x00",
       "error: box 'mdat' at offset 32 is cut off in its 64-bit size"},
      {"size below the header", tiny + good, "error: box 'free' at offset 0 has size 4, smaller than its 8-byte header"},
      {"64-bit size below its header", large_box("free", "", 12) + good,
       "error: box 'free' at offset 0 has size 12, smaller than its 16-byte header"},
      {"a child past its parent", ftyp() + moov(mvhd(10, 25) + be32(400) + "trak"),
       "error: box 'trak' at offset 148 has size 400, but only 8 bytes are left in its parent"},
      {"timescale 0", ftyp() + moov(mvhd(10, 25) + trak(0, 25)), "error: mdhd timescale is 0"},
      {"unknown duration", ftyp() + moov(trak(10, 0xFFFFFFFFu)), "error: mdhd leaves the duration unknown (all bits set)"},
      {"version 2", ftyp() + moov(mvhd(10, 25) + trak(10, 25, "vide", 2)), "error: mdhd version 2 is not one of 0 and 1"},
      {"mdhd too short", ftyp() + moov(box("trak", box("mdia", box("mdhd", std::string(12, '\0')) + hdlr("vide")))),
       "error: mdhd box of version 0 holds 12 bytes, fewer than the 20 it needs"},
      {"mvhd v1 too short", ftyp() + moov(box("mvhd", std::string(1, '\1') + std::string(27, '\0'))),
       "error: mvhd box of version 1 holds 28 bytes, fewer than the 32 it needs"},
      {"a video track without mdhd", ftyp() + moov(mvhd(10, 25) + box("trak", box("mdia", hdlr("vide")))),
       "error: the video track has no mdhd box"},
      {"neither", ftyp() + moov(sound), "error: moov holds neither a video track nor an mvhd box"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_duration(c.bytes)), c.want) << c.label;

  // A walk is bounded however the file is laid out.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += box("free", "");
  EXPECT_EQ(describe(detail::mp4_duration(many + good)), "error: more than 65536 boxes before the duration was found");
}

TEST(Mp4Header, FileSeeksOverMediaData) {
  sfs::create_directories(kOut);
  // A sparse 5 GiB mdat (64-bit size) before moov: found by seeking.
  const std::string path = kOut + "/moov_last.mp4";
  const std::uint64_t media = 5ull << 30;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string head = ftyp() + be32(1) + "mdat" + be64(16 + media);
    f << head;
    f.seekp(static_cast<std::streamoff>(head.size() + media));
    f << moov(mvhd(1000, 2000) + trak(15360, 15360 * 3));
  }
  EXPECT_EQ(describe(detail::mp4_file_duration(path)), "3s from video track");
  sfs::remove(path);

  EXPECT_EQ(describe(detail::mp4_file_duration(kOut + "/absent.mp4")),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(describe(detail::mp4_file_duration(kOut)), "error: Is a directory (os error 21)");
}

std::string msg(const quorvel::dataset::Status& s) { return s.ok() ? "(ok)" : s.error().message(); }

// One video feature "cam" at 30 fps; episodes of the given lengths registered
// back to back in file-000.mp4 (an episode of n frames spans n/30 s).
std::unique_ptr<writer::DatasetWriter> recording(const std::string& root, const std::vector<int>& lengths) {
  sfs::remove_all(root);
  auto w = writer::DatasetWriter::create(
      root, writer::DatasetSpec{"arm", {writer::FeatureSpec{"cam", writer::Video{4, 4, 3, "h264", "yuv420p"}}}, 30,
                                1000, 100.0});
  EXPECT_TRUE(w.ok());
  double from = 0;
  for (const int n : lengths) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(msg((*w)->add_frame_at_with_images({}, {}, i / 30.0)), "(ok)");
    EXPECT_EQ(msg((*w)->register_episode_video("cam", 0, 0, from, from + n / 30.0)), "(ok)");
    EXPECT_EQ(msg((*w)->save_episode("t")), "(ok)");
    from += n / 30.0;
  }
  EXPECT_EQ(msg((*w)->set_video_stats("cam", stats::FeatureStats{{0, 0, 0}, {1, 1, 1}, {.5, .5, .5}, {0, 0, 0}, {1}})),
            "(ok)");
  return std::move(*w);
}

TEST(Mp4Close, RefusesASpanPastTheFilesEnd) {
  const std::string rel = "videos/cam/chunk-000/file-000.mp4";
  const std::string tail =
      " — lerobot would fail to decode the frames past its end; the caller must write the whole span into the mp4 "
      "(or register the span it holds) before the dataset is closed";
  const std::string unreadable =
      " — its duration is unknown and lerobot could not decode it; the caller must write a complete mp4 before the "
      "dataset is closed";
  struct Case {
    const char* label;
    std::vector<int> lengths;
    std::string mp4;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly as long", {30}, mp4_frames(30, 30), "(ok)"},
      {"longer than the span", {30}, mp4_frames(31, 30), "(ok)"},
      {"half a frame short", {30}, mp4_header(15360, 15104), "(ok)"},
      {"just over half a frame short", {30}, mp4_header(15360, 15103),
       "writer state: episode 0 references video 'cam' at " + rel + " for 0..1s, but that mp4 lasts only " +
           quorvel::format("{}", 15103 / 15360.0) + "s" + tail},
      {"half as long", {30}, mp4_frames(15, 30),
       "writer state: episode 0 references video 'cam' at " + rel + " for 0..1s, but that mp4 lasts only 0.5s" + tail},
      {"the second of two episodes in one file", {30, 15}, mp4_frames(40, 30),
       "writer state: episode 1 references video 'cam' at " + rel + " for 1..1.5s, but that mp4 lasts only " +
           quorvel::format("{}", 40 * 512 / 15360.0) + "s" + tail},
      {"junk", {30}, "mp4",
       "writer state: episode 0 references video 'cam' at " + rel +
           " for 0..1s, but that mp4's header cannot be read (a box header at offset 0 is cut off after 3 bytes)" +
           unreadable},
      {"empty", {30}, "",
       "writer state: episode 0 references video 'cam' at " + rel +
           " for 0..1s, but that mp4's header cannot be read (no moov box in its 0 bytes)" + unreadable},
  };
  for (const auto& c : cases) {
    const std::string root = kOut + "/close";
    auto w = recording(root, c.lengths);
    ASSERT_TRUE(write_mp4(root + "/" + rel, c.mp4));
    EXPECT_EQ(msg(w->finalize_impl()), c.want) << c.label;
    EXPECT_EQ(sfs::exists(root + "/meta/info.json"), c.want == "(ok)") << c.label;
    if (c.want == "(ok)") continue;
    // A refused close leaves the writer open: mended, it closes.
    ASSERT_TRUE(write_mp4(root + "/" + rel, mp4_frames(45, 30)));
    EXPECT_EQ(msg(w->finalize_impl()), "(ok)") << c.label;
  }
}

}  // namespace
