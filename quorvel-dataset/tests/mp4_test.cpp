// The mp4 reader (the video track's frames as FFmpeg presents them, from
// the sample tables or the movie fragments; sizes and counts never trusted),
// the span check, and the close that refuses a span lerobot cannot decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../src/mp4.hpp"
#include "../src/video_check.hpp"
#include "mp4_fixture.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/dataset/writer.hpp"

namespace {

using namespace quorvel::dataset;
using namespace quorvel::dataset::fixtures;
namespace sfs = std::filesystem;

// A plain file's media edit long enough (in mvhd's ticks of 1 ms) for every
// sample of these files: FFmpeg presents none past an edit's end, so an
// edit of duration 0 presents no frame at all.
constexpr std::uint32_t kWhole = 100000;

const std::string kOut = std::string(QUORVEL_TEST_OUT_DIR) + "/mp4";

std::string moov(const std::string& children) { return box("moov", children); }
std::string mvhd(std::uint32_t ts, std::uint64_t d, int v = 0) { return time_header("mvhd", ts, d, v); }

// A box with the 64-bit size form (size field 1).
std::string large_box(std::string_view type, const std::string& payload, std::uint64_t size = 0) {
  return be32(1) + std::string(type) + be64(size ? size : 16 + payload.size()) + payload;
}

// "n frames at F fps: t0 t1 ...", each time in ticks, "!" after a frame
// the file does not hold; then where a torn file's complete fragments end
// and an unplayable tail.
std::string describe(const quorvel::Result<detail::Mp4Video, std::string>& r) {
  if (!r.ok()) return "error: " + r.error();
  std::string s = quorvel::format("{} frames at {} fps:", r->pts.size(), r->average_fps);
  for (std::size_t i = 0; i < r->pts.size(); ++i) s += quorvel::format(" {}{}", r->pts[i], r->held[i] ? "" : "!");
  if (r->torn_at) s += quorvel::format(", torn at {}", *r->torn_at);
  if (r->unplayable_tail) s += quorvel::format(", unplayable: {}; cut at {}", *r->unplayable_tail, r->cut_at);
  return s;
}

// "n frames at F fps, lasting s", for long files.
std::string summary(const quorvel::Result<detail::Mp4Video, std::string>& r) {
  if (!r.ok()) return "error: " + r.error();
  return quorvel::format("{} frames at {} fps, lasting {}s", r->pts.size(), r->average_fps, r->seconds);
}

// The bytes with those at `at` replaced.
std::string patched(std::string bytes, std::size_t at, const std::string& with) {
  return bytes.replace(at, with.size(), with);
}
std::size_t find(const std::string& bytes, const std::string& type) { return bytes.find(type); }

// x264's order with B-frames: decode order I0 P3 B1 B2 P4, each 512 ticks,
// presented from 1024 ticks (two frames of decoder delay) on.
PlainTrack b_frames(std::string edits) {
  return PlainTrack{15360, {512, 512, 512, 512, 512}, {1024, 2048, 512, 512, 1024}, {9, 5, 3, 3, 5}, std::move(edits),
                    {1}};
}

TEST(Mp4Frames, PlainFiles) {
  const std::string three = mp4_frames(3, 30);
  const std::string sound = trak(44100, 44100 * 9, "soun");
  // A box whose size field is 4, below the 8 bytes of its own header.
  const std::string tiny = be32(4) + "free";
  const std::string good = mp4_frames(2, 30);
  PlainTrack rate = b_frames(edit(kWhole, 1024));
  rate.edits.replace(8, 4, be32(0x00020000));
  const std::string stts_short = patched(three, find(three, "stts") + 8, be32(2));
  const std::string ctts_short =
      patched(plain_mp4(b_frames("")), find(plain_mp4(b_frames("")), "ctts") + 8, be32(4));
  const std::string stsc_late = patched(three, find(three, "stsc") + 12, be32(2));
  const std::string no_stco = patched(three, find(three, "stco"), "free");
  const std::string stz2 = patched(three, find(three, "stsz"), "stz2");
  const std::string many = patched(patched(three, find(three, "stsz") + 8, be32(1)), find(three, "stsz") + 12,
                                   be32((1u << 22) + 1));
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one frame every 512 ticks", three, "3 frames at 30 fps: 0 512 1024"},
      {"B-frames without an edit list are presented late", plain_mp4(b_frames("")),
       "5 frames at 30 fps: 1024 1536 2048 2560 3072"},
      {"the edit list's media time presents the first frame at 0", plain_mp4(b_frames(edit(167, 1024))),
       "5 frames at 30 fps: 0 512 1024 1536 2048"},
      {"FFmpeg moves the first kept frame to 0 whatever the media time", plain_mp4(b_frames(edit(kWhole, 0))),
       "5 frames at 30 fps: 0 512 1024 1536 2048"},
      {"frames before the media time are not presented", plain_mp4(b_frames(edit(kWhole, 1536))),
       "4 frames at 30 fps: 0 512 1024 1536"},
      {"nor frames past the edit's end", plain_mp4(b_frames(edit(133, 1024))), "4 frames at 30 fps: 0 512 1024 1536"},
      {"an empty edit presents them later", plain_mp4(b_frames(edit(100, -1) + edit(kWhole, 1024))),
       "5 frames at 30 fps: 1536 2048 2560 3072 3584"},
      {"15 fps", mp4_frames(2, 15), "2 frames at 15 fps: 0 512"},
      {"a frame dropped: the average rate falls",
       plain_mp4(PlainTrack{15360, {512, 1024, 512}, {}, {1, 1, 1}, "", {}}), "3 frames at 22.5 fps: 0 512 1536"},
      {"no samples", mp4_frames(0, 30), "0 frames at 0 fps:"},
      {"a header without sample tables", mp4_header(15360, 15360), "0 frames at 0 fps:"},

      {"empty file", "", "error: no moov box in its 0 bytes"},
      {"text, not an mp4", "mp4 of episode 0",
       "error: box 'of e' at offset 0 has size 1836069920, but only 16 bytes are left in the file"},
      {"mdat of size 0 swallows the rest", ftyp() + be32(0) + "mdat" + moov(mvhd(10, 25)),
       "error: no moov box in its " + std::to_string(ftyp().size() + 8 + moov(mvhd(10, 25)).size()) + " bytes"},
      {"cut off in a header", good.substr(0, 36), "error: a box header at offset 32 is cut off after 4 bytes"},
      {"cut off in a 64-bit size", ftyp() + be32(1) + "mdat" + "\x00\x00",
       "error: box 'mdat' at offset 32 is cut off in its 64-bit size"},
      {"size below the header", tiny + good, "error: box 'free' at offset 0 has size 4, smaller than its 8-byte header"},
      {"64-bit size below its header", large_box("free", "", 12) + good,
       "error: box 'free' at offset 0 has size 12, smaller than its 16-byte header"},
      {"a child past its parent", ftyp() + moov(mvhd(10, 25) + be32(400) + "trak"),
       "error: box 'trak' at offset 148 has size 400, but only 8 bytes are left in its parent"},
      {"timescale 0", ftyp() + moov(mvhd(10, 25) + trak(0, 25)), "error: mdhd timescale is 0"},
      {"version 2", ftyp() + moov(mvhd(10, 25) + trak(10, 25, "vide", 2)), "error: mdhd version 2 is not one of 0 and 1"},
      {"mdhd too short", ftyp() + moov(box("trak", box("mdia", box("mdhd", std::string(12, '\0')) + hdlr("vide")))),
       "error: mdhd box of version 0 holds 12 bytes, fewer than the 20 it needs"},
      {"a video track without mdhd", ftyp() + moov(mvhd(10, 25) + box("trak", box("mdia", hdlr("vide")))),
       "error: the video track has no mdhd box"},
      {"no video track", ftyp() + moov(mvhd(1000, 9000) + sound), "error: moov holds no video track"},
      {"stts short of the samples", stts_short, "error: stts gives durations to 2 of the 3 samples"},
      {"ctts short of the samples", ctts_short, "error: ctts gives offsets to 4 of the 5 samples"},
      {"stsc not from chunk 1", stsc_late, "error: stsc starts at chunk 2, not 1"},
      {"no chunk offsets", no_stco, "error: the video track lists 3 samples but has no stco box"},
      {"compact sizes", stz2, "error: the video track lists its sample sizes in an stz2 box, which is not read"},
      {"more samples than are read", many, "error: the video track lists more than 4194304 samples"},
      {"two media edits", plain_mp4(b_frames(edit(100, 0) + edit(100, 1024))),
       "error: the video track's edit list has more than one media edit"},
      {"only empty edits", plain_mp4(b_frames(edit(100, -1))), "error: the video track's edit list has no media edit"},
      {"another rate", plain_mp4(rate), "error: the video track's edit list plays at rate 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_video(c.bytes)), c.want) << c.label;

  // A walk is bounded however the file is laid out.
  std::string frees;
  for (int i = 0; i < 70000; ++i) frees += box("free", "");
  EXPECT_EQ(describe(detail::mp4_video(frees + good)), "error: more than 65536 boxes before the video track's samples were read");
}

TEST(Mp4Frames, ACutPlainFileHoldsTheSamplesBeforeTheCut) {
  // Decode order I0 P3 B1 B2 P4 (x264), moov first: cut at every byte of
  // the mdat. A frame is held once every sample decoded up to it is whole;
  // a cut inside a sample leaves an unplayable tail.
  const std::string whole = plain_mp4(b_frames(edit(kWhole, 1024)));
  const std::uint64_t mdat = whole.size() - 25;
  const std::vector<std::uint64_t> starts = {mdat, mdat + 9, mdat + 14, mdat + 17, mdat + 20, mdat + 25};
  // Presented order 0 1 2 3 4 is decode order 0 2 3 1 4.
  const std::vector<int> decode = {0, 2, 3, 1, 4};
  for (std::uint64_t n = mdat; n <= whole.size(); ++n) {
    std::size_t whole_samples = 0;
    while (whole_samples < 5 && starts[whole_samples + 1] <= n) ++whole_samples;
    std::string want = "5 frames at 30 fps:";
    for (int p = 0; p < 5; ++p)
      want += quorvel::format(" {}{}", 512 * p, decode[p] < static_cast<int>(whole_samples) ? "" : "!");
    if (n > starts[whole_samples] && n < whole.size())
      want += quorvel::format(", unplayable: the file ends at offset {} inside the video sample at offset {}; cut at {}",
                              n, starts[whole_samples], starts[whole_samples]);
    EXPECT_EQ(describe(detail::mp4_video(std::string_view(whole).substr(0, n))), want) << "cut at " << n;
  }
}

TEST(Mp4Frames, FragmentedFiles) {
  // Fragmented files: head() is a moov whose video track (track_ID 1) has a
  // media timescale of 1000 like mvhd; two_tracks adds an audio track
  // (track_ID 2). Samples lie at the offsets tfhd and trun give (tfhd()'s
  // base 0 and size 100 put them over the file's own first bytes).
  const auto head = [](std::string_view mvex_children) { return fragmented_head(1000, 0, mvex_children); };
  const std::string two_tracks = ftyp() + moov(mvhd(1000, 0) + trak(1000, 0, "vide", 0, 1) +
                                               trak(48000, 0, "soun", 0, 2) +
                                               box("mvex", trex(1, 10) + trex(2, 1024)));
  const auto frag = [](std::string_view trafs) { return moof(trafs) + box("mdat", std::string(1000, 'x')); };
  const auto tfdt = [](std::uint64_t t) { return full_box("tfdt", 1, 0, be64(t)); };
  constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
  // Offsets in the first fragment after head(trex(...)): the moof, its
  // traf's tfhd (after the moof header, mfhd and the traf header), and the
  // trun after a tfhd without default duration.
  const std::uint64_t at_moof = head(trex(1, 0)).size();
  const std::uint64_t at_tfhd = at_moof + 8 + 16 + 8;
  const std::uint64_t at_trun = at_tfhd + tfhd(1).size();
  const FragmentedFile one = ffmpeg_fragments({{40, 30}}, 30);
  // A trex that ends before its default sample size.
  const std::string sizeless_trex = full_box("trex", 0, 0, be32(1) + be32(1) + be32(10));
  // Two samples of 10 ticks in moov, before the fragments.
  const std::string stbl = stsd() + full_box("stts", 0, 0, be32(1) + be32(2) + be32(10)) +
                           full_box("stsz", 0, 0, be32(1) + be32(2)) +
                           full_box("stsc", 0, 0, be32(1) + be32(1) + be32(2) + be32(1)) +
                           full_box("stco", 0, 0, be32(1) + be32(0));
  const std::string in_moov =
      ftyp() + moov(mvhd(1000, 0) +
                    box("trak", tkhd(1) + box("mdia", time_header("mdhd", 1000, 0) + hdlr("vide") +
                                                          box("minf", box("stbl", stbl)))) +
                    box("mvex", trex(1, 0)));
  // Composition offsets (trun version 1): decode order I0 P2 B1, the B-frame
  // 10 ticks back.
  const std::string signed_offsets =
      trun(0xB01, 3, be32(0) + be32(10) + be32(1) + be32(0) + be32(10) + be32(1) + be32(10) + be32(10) + be32(1) +
                         be32(0xFFFFFFF6), 1);

  // The largest times a file may give: an empty edit (elst version 1) and
  // a decode time each just inside the bound, and samples of the largest
  // duration after them, present their frames without overflow.
  constexpr std::int64_t kLatest = (std::int64_t{1} << 61) - 1;
  const auto after_empty_edit = [](std::int64_t empty) {
    const std::string elst = full_box("elst", 1, 0,
                                      be32(2) + be64(static_cast<std::uint64_t>(empty)) + be64(~std::uint64_t{0}) +
                                          be32(0x10000) + be64(0) + be64(0) + be32(0x10000));
    return ftyp() + moov(mvhd(1000, 0) +
                         box("trak", tkhd(1) + box("edts", elst) +
                                         box("mdia", time_header("mdhd", 1000, 0) + hdlr("vide") +
                                                         box("minf", box("stbl", stsd())))) +
                         box("mvex", trex(1, 0)));
  };
  const std::string latest = frag(traf(tfhd(1, kMax32) + tfdt(kLatest) + trun_sized(2)));

  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ffmpeg's empty moov: tfhd defaults over three fragments", mp4_fragments({3, 3, 1}, 30),
       "7 frames at 30 fps: 0 512 1024 1536 2048 2560 3072"},
      {"samples in moov come first", in_moov + frag(traf(tfhd(1, 30) + trun_sized(2))),
       "4 frames at 50 fps: 0 10 20 50"},
      {"durations listed in trun win over tfhd's and trex's",
       head(trex(1, 7)) + frag(traf(tfhd(1, 9) + trun_timed({100, 200, 300}))), "3 frames at 5 fps: 0 100 300"},
      {"tfhd's default wins over trex's", head(trex(1, 7)) + frag(traf(tfhd(1, 9) + trun_sized(2))),
       "2 frames at 111.11111111111111 fps: 0 9"},
      {"trex's default when tfhd has none", head(trex(1, 40)) + frag(traf(tfhd(1) + trun_sized(2))),
       "2 frames at 25 fps: 0 40"},
      {"only the track's own trex counts", head(trex(2, 1000) + trex(1, 30)) + frag(traf(tfhd(1) + trun_sized(2))),
       "2 frames at 33.333333333333336 fps: 0 30"},
      {"tfdt gives the decode time; without it samples follow on",
       head(trex(1, 10)) + frag(traf(tfhd(1) + tfdt(100) + trun_sized(2))) + frag(traf(tfhd(1) + trun_sized(1))),
       "3 frames at 100 fps: 100 110 120"},
      {"negative composition offsets present fragments later, as FFmpeg does",
       head(trex(1, 0)) + frag(traf(tfhd(1) + signed_offsets)), "3 frames at 100 fps: 10 20 30"},
      {"other tracks' fragments do not count",
       two_tracks + frag(traf(tfhd(2) + trun_sized(1)) + traf(tfhd(1) + trun_sized(3))),
       "3 frames at 100 fps: 0 10 20"},
      {"an empty moov with no fragment holds no frame", head(trex(1, 512)), "0 frames at 0 fps:"},
      {"samples past the end of the file are not held", one.bytes.substr(0, one.fragments[0].samples[1]),
       quorvel::format("2 frames at 30 fps: 0 512!, torn at {}", one.fragments[0].moof)},

      {"two huge sample counts at the largest default duration",
       head(trex(1, 0)) + frag(traf(tfhd(1, kMax32) + trun(0x0, kMax32, "") + trun(0x0, kMax32, ""))),
       "error: the video track lists more than 4194304 samples"},
      {"a trun that lists more samples than its bytes hold",
       head(trex(1, 0)) + frag(traf(tfhd(1) + trun(0x301, kMax32, be32(0) + be32(5) + be32(100)))),
       quorvel::format("error: trun box at offset {} lists 4294967295 samples of 8 bytes, more than the 8 bytes after "
                       "its header hold",
                       at_trun)},
      {"a trun shorter than its flags' header", head(trex(1, 0)) + frag(traf(tfhd(1) + trun(0x5, 1, ""))),
       quorvel::format("error: trun box at offset {} holds 8 bytes, fewer than the 16 its flags need", at_trun)},
      {"no trex for the video track, whose samples then have no duration",
       head(trex(2, 10)) + frag(traf(tfhd(1) + trun_sized(3))), "error: mvex holds no trex for the video track 1"},
      {"no size for the samples anywhere",
       head(sizeless_trex) + frag(traf(full_box("tfhd", 0, 0, be32(1)) + trun(0x1, 1, be32(0)))),
       quorvel::format("error: the samples of the trun box at offset {} have no size: neither it, its tfhd nor a trex "
                       "box gives one",
                       head(sizeless_trex).size() + 8 + 16 + 8 + 16)},
      {"a traf without tfhd", head(trex(1, 1)) + frag(traf(trun_sized(1))),
       quorvel::format("error: traf box at offset {} has no tfhd box", at_tfhd - 8)},
      {"a tfhd too short for its default duration",
       head(trex(1, 1)) + frag(traf(full_box("tfhd", 0, 0x9, be32(1) + be64(0)) + trun_sized(1))),
       quorvel::format("error: tfhd box at offset {} holds 16 bytes, fewer than the 20 its flags need", at_tfhd)},
      {"a decode time out of range", head(trex(1, 1)) + frag(traf(tfhd(1) + tfdt(~std::uint64_t{0}) + trun_sized(1))),
       quorvel::format("error: tfdt box at offset {} gives decode time 18446744073709551615, out of range",
                       at_tfhd + tfhd(1).size())},
      {"trun version 2", head(trex(1, 1)) + frag(traf(tfhd(1) + trun(0x1, 1, be32(0), 2))),
       "error: trun version 2 is not one of 0 and 1"},
      {"tfhd version 1", head(trex(1, 1)) + frag(traf(full_box("tfhd", 1, 0, be32(1)) + trun_sized(1))),
       "error: tfhd version 1 is not 0"},
      {"a video track without tkhd",
       ftyp() + moov(mvhd(1000, 0) +
                     box("trak", box("mdia", time_header("mdhd", 1000, 0) + hdlr("vide") +
                                                 box("minf", box("stbl", stsd())))) +
                     box("mvex", trex(1, 1))),
       "error: the video track has no tkhd box"},
      {"the latest decode time after the longest empty edit", after_empty_edit(kLatest) + latest,
       quorvel::format("2 frames at {} fps: {} {}", 2000.0 / (2.0 * kMax32), 2 * kLatest, 2 * kLatest + kMax32)},
      {"an empty edit out of range", after_empty_edit(kLatest + 1) + latest,
       quorvel::format("error: elst edit duration {} is out of range", kLatest + 1)},
      // An encoder killed in the middle of its moof: the fragment is dropped.
      {"a moof cut off by the end of the file",
       (head(trex(1, 10)) + frag(traf(tfhd(1) + trun_sized(3)))).substr(0, at_moof + 20),
       quorvel::format("0 frames at 0 fps:, torn at {}", at_moof)},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_video(c.bytes)), c.want) << c.label;
}

TEST(Mp4Frames, FragmentWalksAreBounded) {
  // Fragments have a box budget of their own, larger than the header's.
  const std::string head = fragmented_head(1000, 0, trex(1, 1));
  std::string frees;
  frees.reserve((std::size_t{1} << 22) * 8 + 8);
  for (std::size_t i = 0; i < (std::size_t{1} << 22) + 1; ++i) frees += box("free", "");
  EXPECT_EQ(describe(detail::mp4_video(head + frees)), "error: more than 4194304 boxes before the video track's samples were read");
  // 70000 fragments, past the header's 65536 boxes, are read.
  std::string many = head;
  const std::string one = moof(traf(tfhd(1, 3) + trun_sized(1)));
  for (int i = 0; i < 70000; ++i) many += one;
  EXPECT_EQ(summary(detail::mp4_video(many)), "70000 frames at 333.3333333333333 fps, lasting 210s");

  // Every sample is kept until the frames are sorted, so there are at most
  // 2^22 of them in a file.
  const auto listed = [](std::uint32_t n) { return trun(0x100, n, std::string(std::size_t{4} * n, '\1')); };
  const std::string full = head + moof(traf(tfhd(1) + listed(1u << 21) + listed(1u << 21))) + box("mdat", "");
  EXPECT_EQ(summary(detail::mp4_video(full)),
            quorvel::format("4194304 frames at {} fps, lasting {}s", 1000.0 / 0x01010101,
                            4194304.0 * 0x01010101 / 1000));
  EXPECT_EQ(describe(detail::mp4_video(full + moof(traf(tfhd(1) + listed(1))))),
            "error: the video track lists more than 4194304 samples");
}

// What FFmpeg (lerobot's decoder) makes of a fragmented file of 512-tick
// frames cut at byte n inside its last fragment, as tried with FFmpeg 7.1 and
// 8.0: a moof the cut falls in is dropped, and fails the file's opening
// where the cut falls inside a tfhd before its track_ID is whole or inside a
// trun once its flags name per-sample fields (FFmpeg 8; FFmpeg 7 once its
// sample count is there); a complete moof's samples are read up to the cut,
// which fails the decoder where it falls inside one.
std::string torn_verdict(const FragmentedFile& f, std::uint64_t n) {
  const FragmentedFile::Fragment& last = f.fragments.back();
  const bool moof_cut = n < last.mdat;
  std::uint64_t frames = 0;
  for (const auto& g : f.fragments) frames += g.samples.size();
  if (moof_cut) frames -= last.samples.size();
  std::string s = quorvel::format("{} frames at 30 fps:", frames);
  const std::uint64_t first_of_last = frames - (moof_cut ? 0 : last.samples.size());
  for (std::uint64_t k = 0; k < frames; ++k) {
    const std::uint64_t i = k - first_of_last;
    const bool held = k < first_of_last || (i + 1 < last.samples.size() ? last.samples[i + 1] : last.end) <= n;
    s += quorvel::format(" {}{}", 512 * k, held ? "" : "!");
  }
  if (n >= last.end) return s;
  if (n > last.moof) s += quorvel::format(", torn at {}", last.moof);
  const auto refused = [&](const std::string& inside, std::uint64_t at) {
    return s + quorvel::format(", unplayable: the file ends at offset {} inside {}; cut at {}", n, inside, at);
  };
  if (n >= last.tfhd + 8 && n < last.tfhd + 16)
    return refused(quorvel::format("the tfhd box at offset {}", last.tfhd), last.moof);
  const std::uint64_t trun_end = last.trun + 8 + 4 + 4 + 4 + 4 + 4 * last.samples.size();
  if (n >= last.trun + 8 + 3 && n < trun_end)
    return refused(quorvel::format("the trun box at offset {}", last.trun), last.moof);
  for (std::size_t i = 0; i < last.samples.size(); ++i) {
    const std::uint64_t end = i + 1 < last.samples.size() ? last.samples[i + 1] : last.end;
    if (n > last.samples[i] && n < end)
      return refused(quorvel::format("the video sample at offset {}", last.samples[i]), last.samples[i]);
  }
  return s;
}

TEST(Mp4Frames, ATornLastFragmentKeepsItsWholeSamples) {
  // An encoder killed while writing its third fragment: the file is cut at
  // every byte of it, in a box header, in the moof, in the mdat.
  const FragmentedFile f = ffmpeg_fragments({{40, 30}, {50, 20, 10}, {60, 25, 35}}, 30);
  for (std::uint64_t n = f.fragments.back().moof; n <= f.bytes.size(); ++n)
    EXPECT_EQ(describe(detail::mp4_video(std::string_view(f.bytes).substr(0, n))), torn_verdict(f, n))
        << "cut at " << n;
  // A cut box header after the last complete fragment, a 64-bit size cut
  // off there, and a cut moof after the moov of a file whose first fragment
  // never came.
  const FragmentedFile g = ffmpeg_fragments({{40, 30}, {50, 20}}, 30);
  const std::string four = "4 frames at 30 fps: 0 512 1024 1536";
  EXPECT_EQ(describe(detail::mp4_video(g.bytes + std::string(3, '\0'))),
            four + quorvel::format(", torn at {}", g.bytes.size()));
  EXPECT_EQ(describe(detail::mp4_video(g.bytes + be32(1) + "moof" + be32(0))),
            four + quorvel::format(", torn at {}", g.bytes.size()));
  const std::uint64_t first = g.fragments[0].moof;
  EXPECT_EQ(describe(detail::mp4_video(g.bytes.substr(0, first + 5))),
            quorvel::format("0 frames at 0 fps:, torn at {}", first));
}

// ftyp, an mdat of `frames` one-byte samples, then moov (mvhd, the video
// track with the stts entries given, then `tail`) as the last box, as a
// muxer without faststart writes it.
std::string moov_last(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& stts, const std::string& tail = "") {
  std::uint32_t frames = 0;
  std::string entries = be32(static_cast<std::uint32_t>(stts.size()));
  for (const auto& [count, duration] : stts) {
    frames += count;
    entries += be32(count) + be32(duration);
  }
  const std::string head = ftyp() + box("mdat", std::string(frames, 'x'));
  const std::string stbl = stsd() + full_box("stts", 0, 0, entries) + full_box("stsz", 0, 0, be32(1) + be32(frames)) +
                           full_box("stsc", 0, 0, be32(1) + be32(1) + be32(frames) + be32(1)) +
                           full_box("stco", 0, 0, be32(1) + be32(static_cast<std::uint32_t>(ftyp().size() + 8)));
  return head + moov(mvhd(1000, 0) +
                     box("trak", tkhd(1) + box("mdia", time_header("mdhd", 90000, 0) + hdlr("vide") +
                                                           box("minf", box("stbl", stbl)))) +
                     tail);
}

TEST(Mp4Frames, HeaderRateAsFFmpegSetsIt) {
  // FFmpeg takes the rate from the header only where stts is one entry, or
  // two whose second is one sample; any other stts leaves it to estimate.
  using Stts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<std::pair<Stts, std::optional<std::uint32_t>>> cases = {
      {{{30, 3000}}, 3000},
      {{{29, 3000}, {1, 3000}}, 3000},
      {{{29, 3000}, {1, 200}}, 3000},
      // A first frame of its own length, as a muxer writes a first frame
      // stamped early.
      {{{1, 3900}, {29, 3000}}, std::nullopt},
      {{{10, 3000}, {5, 3000}, {1, 200}}, std::nullopt},
      {{{28, 3000}, {1, 2996}, {1, 3000}}, std::nullopt},
  };
  for (const auto& [stts, want] : cases) {
    const auto v = detail::mp4_video(moov_last(stts));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->header_rate_duration, want) << stts.size() << " entries, first " << stts[0].second;
  }
}

TEST(Mp4Frames, StreamDurationOfFragments) {
  // Where the last fragment sample ends on the decode timeline, with the
  // edit's shift added back; a moof the end of the file cuts off adds
  // nothing, samples whose bytes it cuts off still count; none for a file
  // whose moov lists samples.
  const auto fragmented = [](const std::string& edts, const std::vector<std::uint32_t>& last) {
    std::string f = ftyp() + moov(mvhd(1000, 0) +
                                  box("trak", tkhd(1) + edts +
                                                  box("mdia", time_header("mdhd", 90000, 0) + hdlr("vide") +
                                                                  box("minf", box("stbl", stsd())))) +
                                  box("mvex", trex(1, 3000)));
    const auto fragment = [&](std::uint64_t decode_time, const std::vector<std::uint32_t>& durations) {
      f += moof(traf(tfhd(1) + full_box("tfdt", 1, 0, be64(decode_time)) + trun_timed(durations))) +
           box("mdat", std::string(100 * durations.size(), 'x'));
    };
    fragment(0, std::vector<std::uint32_t>(15, 3000));
    fragment(45000, last);
    return f;
  };
  std::vector<std::uint32_t> late(15, 3000);
  late.back() = 2996;
  const std::string whole = fragmented("", late);
  const std::size_t last_moof = whole.rfind("moof") - 4;
  const std::string edts = box("edts", full_box("elst", 0, 0, be32(2) + edit(500, -1) + edit(0, 6000)));
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {whole, 89996},
      {fragmented(edts, late), 89996},
      {whole.substr(0, last_moof + 40), 45000},
      {whole.substr(0, whole.size() - 50), 89996},
      {moov_last({{30, 3000}}), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto v = detail::mp4_video(cases[i].first);
    ASSERT_TRUE(v.ok()) << i << ": " << v.error();
    EXPECT_EQ(v->stream_duration, cases[i].second) << "case " << i;
  }
}

TEST(Mp4Frames, AMoovCutInItsTagsIsRead) {
  // moov written last loses bytes off its end. FFmpeg plays every frame
  // while the cut falls in the tags after the track (udta, meta with hdlr
  // and ilst, free space, a header of which part is there), or in a meta's
  // keys before their count; it fails once the cut reaches the track, a
  // keys that lists keys, or another box (uuid). Cut at every byte of the
  // moov.
  const std::string ilst = box("ilst", box("\xa9too", box("data", be32(1) + be32(0) + "Lavf62.12.103")));
  const std::string meta_hdlr = full_box("hdlr", 0, 0, be32(0) + "mdir" + "appl" + std::string(9, '\0'));
  const std::string keys = full_box("keys", 0, 0, be32(1) + be32(13) + "mdta" + "title");
  struct Case {
    const char* label;
    std::string tail;
    // The cuts, as offsets into the tail, from which on FFmpeg fails.
    std::vector<std::pair<std::size_t, std::size_t>> refused;
  };
  const std::string uuid = box("uuid", std::string(16, 'u') + std::string(20, '\0'));
  const std::string mdta = box("udta", full_box("meta", 0, 0, meta_hdlr + keys + ilst));
  // keys starts after udta, meta (with its version and flags) and hdlr; its
  // count is whole 16 bytes in.
  const std::size_t at_keys = 8 + 12 + meta_hdlr.size();
  const std::vector<Case> cases = {
      {"udta as ffmpeg writes it", box("udta", full_box("meta", 0, 0, meta_hdlr + ilst)), {}},
      {"free space", box("free", std::string(40, '\0')), {}},
      {"a moov-level meta", full_box("meta", 0, 0, meta_hdlr + ilst), {}},
      {"uuid", uuid, {{8, uuid.size()}}},
      {"keys", mdta, {{at_keys + 16, at_keys + keys.size()}}},
  };
  for (const auto& c : cases) {
    const std::string whole = moov_last({{3, 3000}}, c.tail);
    const std::size_t tail_at = whole.size() - c.tail.size();
    const std::size_t moov_at = whole.rfind("moov") - 4;
    for (std::size_t n = moov_at + 8; n < whole.size(); ++n) {
      const auto v = detail::mp4_video(std::string_view(whole).substr(0, n));
      bool refused = n < tail_at;
      for (const auto& [from, to] : c.refused) refused = refused || (n >= tail_at + from && n < tail_at + to);
      const std::string want =
          refused ? quorvel::format("error: box 'moov' at offset {} has size {}, but only {} bytes are left in the file",
                                    moov_at, whole.size() - moov_at, n - moov_at)
                  : "3 frames at 30 fps: 0 3000 6000";
      EXPECT_EQ(describe(v), want) << c.label << ", cut at " << n << " (" << n - tail_at << " into the tail)";
    }
  }
}

TEST(Mp4Frames, OnlyACutTailIsForgiven) {
  const FragmentedFile g = ffmpeg_fragments({{40, 30}, {50, 20}}, 30);
  const std::string head = g.bytes.substr(0, g.fragments[1].moof);
  const std::uint64_t at = head.size();
  const std::string last = g.bytes.substr(at);
  // The second fragment's moof with a traf declared past the moof's end.
  std::string past = last;
  past.replace(8 + 16, 4, be32(400));
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a tail box smaller than its header", head + be32(4) + "free",
       quorvel::format("error: box 'free' at offset {} has size 4, smaller than its 8-byte header", at)},
      {"a tail box of 64-bit size below its header", head + be32(1) + "free" + be64(9),
       quorvel::format("error: box 'free' at offset {} has size 9, smaller than its 16-byte header", at)},
      {"a cut moof whose traf runs past the moof", (head + past).substr(0, at + 60),
       quorvel::format("error: box 'traf' at offset {} has size 400, but only {} bytes are left in its parent", at + 24,
                       g.fragments[1].mdat - at - 24)},
      {"a cut moof whose child is smaller than its header",
       (head + last.substr(0, 24) + be32(3) + "traf").substr(0, at + 40),
       quorvel::format("error: box 'traf' at offset {} has size 3, smaller than its 8-byte header", at + 24)},
      {"a complete moof listing more samples than it holds, its mdat cut",
       head + box("moof", full_box("mfhd", 0, 0, be32(2)) + traf(tfhd(1, 512) + trun(0x201, 9, be32(0)))) +
           std::string(3, '\0'),
       quorvel::format("error: trun box at offset {} lists 9 samples of 4 bytes, more than the 0 bytes after its "
                       "header hold",
                       at + 24 + 8 + tfhd(1, 512).size())},
      {"a moov cut off", g.bytes.substr(0, 200),
       quorvel::format("error: box 'moov' at offset 32 has size {}, but only 168 bytes are left in the file",
                       fragmented_head(15360, 0, trex(1, 0)).size() - 32)},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_video(c.bytes)), c.want) << c.label;

  // A torn tail is read within the fragments' budgets: a cut moof of tiny
  // boxes, and a last fragment that lists more sample sizes than are read.
  std::string frees = head + be32(0x7FFFFFFF) + "moof";
  frees.reserve(frees.size() + ((std::size_t{1} << 22) + 1) * 8);
  for (std::size_t i = 0; i < (std::size_t{1} << 22); ++i) frees += box("free", "");
  EXPECT_EQ(describe(detail::mp4_video(frees)), "error: more than 4194304 boxes before the video track's samples were read");
  const std::uint32_t many = (1u << 22) - 1;
  const std::string sizes(std::size_t{4} * many, '\0');
  const std::string sized = head + moof(traf(tfhd(1, 512) + trun(0x200, many, sizes)));
  EXPECT_EQ(describe(detail::mp4_video(sized)), "error: the video track lists more than 4194304 samples");
}

// The bytes with the box at `at` replaced by `with`, every box around it
// resized to match (for files whose samples lie before the boxes that
// change, so that none moves).
std::string replaced(std::string bytes, std::size_t at, const std::string& with) {
  const auto size_at = [&](std::size_t p) {
    std::size_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[p + i]);
    return v;
  };
  std::vector<std::size_t> around;
  for (std::size_t p = 0, end = bytes.size(); p < end;) {
    if (p < at && at < p + size_at(p)) {
      around.push_back(p);
      end = p + size_at(p);
      p += 8;
    } else {
      p += size_at(p);
    }
  }
  const std::size_t old = size_at(at);
  for (const std::size_t p : around)
    bytes.replace(p, 4, be32(static_cast<std::uint32_t>(size_at(p) + with.size() - old)));
  return bytes.replace(at, old, with);
}

TEST(Mp4Frames, HeadersFFmpegCannotReadAreRefused) {
  // Two small files as encoders lay them out, each changed by one mutation:
  // a plain one, its mdat first (three samples in two chunks, decode order
  // I0 P2 B1; an stsd of one description, an edit list taking off the
  // B-frame's delay, sync and composition tables), and a fragmented one (an
  // empty moov with an stsd and a trex for track 1, then two fragments, the
  // second's tfhd naming its sample description). Real files changed alike
  // (test_mp4_header_refusals.py) show what FFmpeg (lerobot's decoder) does:
  // it refuses each header refused here, or decodes none of its frames or not
  // all of them, and reads the rest as the reader does.
  const std::string stsd = full_box(
      "stsd", 0, 0,
      be32(1) + box("avc1", std::string(78, '\0') + box("avcC", std::string("\x01\x64\x00\x1e\xff\xe0\x00", 7))));
  const std::string edts = box("edts", full_box("elst", 0, 0, be32(1) + edit(kWhole, 1024)));
  const std::uint32_t media = static_cast<std::uint32_t>(ftyp().size() + 8);
  const std::string stts = full_box("stts", 0, 0, be32(1) + be32(3) + be32(512));
  const std::string stbl =
      stsd + stts +
      full_box("ctts", 0, 0, be32(3) + be32(1) + be32(1024) + be32(1) + be32(1536) + be32(1) + be32(512)) +
      full_box("stss", 0, 0, be32(1) + be32(1)) +
      full_box("stsz", 0, 0, be32(0) + be32(3) + be32(9) + be32(5) + be32(3)) +
      full_box("stsc", 0, 0, be32(2) + be32(1) + be32(2) + be32(1) + be32(2) + be32(1) + be32(1)) +
      full_box("stco", 0, 0, be32(2) + be32(media) + be32(media + 14));
  const auto plain_with = [&](const std::string& edit_boxes, const std::string& tables) {
    return ftyp() + box("mdat", std::string(9, 'a') + std::string(5, 'b') + std::string(3, 'c')) +
           moov(mvhd(1000, 100) + box("trak", tkhd(1) + edit_boxes +
                                                  box("mdia", time_header("mdhd", 15360, 1536) + hdlr("vide") +
                                                                  box("minf", box("stbl", tables)))));
  };
  const std::string plain = plain_with(edts, stbl);
  const std::size_t at_stbl = find(plain, "stbl") - 4, at_edts = find(plain, "edts") - 4;
  // Where a table's count and entries lie: the offset of its type plus 8 and 12.
  const auto in = [&](const std::string& type) { return find(plain, type); };
  // The edts inside edts boxes, `depth` deep in all.
  const auto nested = [&](int depth) {
    std::string e = edts;
    for (int i = 1; i < depth; ++i) e = box("edts", e);
    return e;
  };

  const std::string empty = full_box("stts", 0, 0, be32(0)) + full_box("stsc", 0, 0, be32(0)) +
                            full_box("stsz", 0, 0, be32(0) + be32(0)) + full_box("stco", 0, 0, be32(0));
  const auto head_with = [&](const std::string& tables) {
    return ftyp() + moov(mvhd(1000, 0) +
                         box("trak", tkhd(1) + box("mdia", time_header("mdhd", 15360, 0) + hdlr("vide") +
                                                               box("minf", box("stbl", tables)))) +
                         box("mvex", trex(1, 512)));
  };
  const std::string head = head_with(stsd + empty);
  const std::string first = moof(traf(tfhd(1) + trun_sized(2))) + box("mdat", std::string(1000, 'x'));
  const std::string second =
      moof(traf(full_box("tfhd", 0, 0x2, be32(1) + be32(1)) + trun_sized(1))) + box("mdat", std::string(1000, 'x'));
  const std::string fragmented = head + first + second;
  const std::size_t at_tfhd = head.size() + first.size() + 8 + 16 + 8;  // the second fragment's
  const auto f_in = [&](const std::string& type) { return find(fragmented, type); };

  const std::string frames = "3 frames at 30 fps: 0 512 1024";
  // The trak (the last box of the file) followed by other boxes in the moov.
  const std::size_t at_trak = find(plain, "trak") - 4;
  const auto trak_then = [&](const std::string& more) {
    return replaced(plain, at_trak, plain.substr(at_trak) + more);
  };
  // udta boxes nested `depth` deep around a meta (its hdlr after version and flags).
  const auto udta = [&](int depth) {
    std::string u = box("udta", box("meta", be32(0) + hdlr("mdir")));
    for (int i = 1; i < depth; ++i) u = box("udta", u);
    return u;
  };
  const std::string udta9 = trak_then(udta(9));
  const std::string dinf = box("dinf", full_box("dref", 0, 0, be32(1) + full_box("url ", 0, 1, "")));
  const std::string with_dinf = replaced(plain, at_stbl, dinf + box("stbl", stbl));
  const std::size_t at_dref = find(with_dinf, "dref") - 4;
  const std::string two_tkhd = plain_with(edts + tkhd(1), stbl);
  const std::string run_first =
      head + first +
      moof(traf(trun_sized(1) + full_box("tfhd", 0, 0x2, be32(1) + be32(1)))) + box("mdat", std::string(1000, 'x'));
  // The sample description's code (its four bytes after its size), and an
  // stsd of one description of that code holding the children given.
  const auto coded = [&](const std::string& code) { return patched(plain, in("stsd") + 16, code); };
  const auto described = [&](const std::string& code, const std::string& children) {
    return replaced(plain, in("stsd") - 4, full_box("stsd", 0, 0, be32(1) + box(code, std::string(78, '\0') + children)));
  };
  const auto no_codec = [](const std::string& code) {
    return "error: the video track's sample description '" + code + "' names no video codec a decoder knows";
  };
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain, as encoded", plain, frames},
      {"stsc lists more entries than its box holds", patched(plain, in("stsc") + 8, be32(3)),
       "error: stsc box lists 3 entries of 12 bytes, more than the 24 bytes after its header hold"},
      {"an stsc entry names a sample description past stsd's", patched(plain, in("stsc") + 32, be32(2)),
       "error: stsc entry 2 names sample description 2, but stsd holds 1"},
      {"an stsc entry before the last names description 0", patched(plain, in("stsc") + 20, be32(0)),
       "error: stsc entry 1 of 2 names sample description 0"},
      {"an stsc entry before the last gives its chunks no samples", patched(plain, in("stsc") + 16, be32(0)),
       "error: stsc entry 1 of 2 gives its chunks no samples"},
      {"the last stsc entry starts past the chunks", patched(plain, in("stsc") + 24, be32(3)),
       "error: stsc entry 2 starts at chunk 3, past the 2 chunks the track lists"},
      {"stsd lists no sample description", patched(plain, in("stsd") + 8, be32(0)),
       "error: stsd box lists no sample description"},
      {"stsd lists more descriptions than a decoder reads", patched(plain, in("stsd") + 8, be32(1025)),
       "error: stsd box lists 1025 sample descriptions, more than the 1024 a decoder reads"},
      {"stsd lists more descriptions than it could hold", patched(plain, in("stsd") + 8, be32(14)),
       "error: stsd box lists 14 sample descriptions of at least 8 bytes, more than its 109 bytes hold"},
      {"a sample description smaller than its header", patched(plain, in("stsd") + 12, be32(7)),
       quorvel::format("error: stsd sample description 1 at offset {} has size 7, smaller than its 8-byte header",
                       in("stsd") + 12)},
      {"a sample description past the end of the file", patched(plain, in("stsd") + 12, be32(65536)),
       quorvel::format("error: stsd sample description 1 at offset {} has size 65536, but only {} bytes are left in "
                       "the file",
                       in("stsd") + 12, plain.size() - in("stsd") - 12)},
      {"a second stsd", replaced(plain, at_stbl, box("stbl", stbl + stsd)),
       quorvel::format("error: stbl holds a second stsd box, at offset {}", at_stbl + 8 + stbl.size())},
      {"a second stts listing entries", replaced(plain, at_stbl, box("stbl", stbl + stts)),
       quorvel::format("error: stbl holds a second stts box listing entries, at offset {}", at_stbl + 8 + stbl.size())},
      {"stss entries past the end of the file", patched(plain, in("stss") + 8, be32(1000)),
       quorvel::format("error: stss box lists 1000 entries of 4 bytes, more than the {} bytes left in the file after "
                       "its header",
                       plain.size() - in("stss") - 12)},
      {"ctts entries past the end of the file", patched(plain, in("ctts") + 8, be32(1000)),
       quorvel::format("error: ctts box lists 1000 entries of 8 bytes, more than the {} bytes left in the file after "
                       "its header",
                       plain.size() - in("ctts") - 12)},
      {"edts nested 9 deep", replaced(plain, at_edts, nested(9)),
       quorvel::format("error: edts boxes nest 9 deep at offset {}, past the 8 levels a decoder reads", at_edts + 64)},
      {"a moof with a trun before the moov", ftyp() + first + head.substr(ftyp().size()) + second,
       quorvel::format("error: a moof box at offset {} comes before the moov box", ftyp().size())},
      // No sample description naming a codec: FFmpeg opens the file and
      // finds nothing to decode it with. It looks a code up in its video
      // and AVI tables, letter case aside, but for 0 and 'mp4s'; an esds
      // child names the codec itself.
      {"no stsd", patched(plain, in("stsd"), "free"),
       "error: the video track has no stsd box, so no codec to decode its samples with"},
      {"a description of an unknown code", coded("free"), no_codec("free")},
      {"a description of code 0", coded(std::string(4, '\0')), no_codec("????")},
      {"a description of code mp4s", coded("mp4s"), no_codec("mp4s")},
      {"an unknown code whose children are no esds", described("xxxx", box("avcC", "x")),
       no_codec("xxxx")},
      {"two descriptions of unknown codes",
       patched(described("xxxx", ""), in("stsd") + 8, be32(2)),  // the second is the stts after it
       "error: none of the video track's 2 sample descriptions names a video codec a decoder knows (the first is "
       "'xxxx')"},
      {"a code in another letter case", coded("AVC1"), frames},
      {"an AVI code", coded("H264"), frames},
      {"an unknown code with an esds child", described("xxxx", full_box("esds", 0, 0, "")), frames},
      {"an unknown code with an esds in its wave", described("xxxx", box("wave", full_box("esds", 0, 0, ""))),
       frames},
      {"fragmented, as encoded", fragmented, frames},
      {"no stsd in a fragmented file", patched(fragmented, f_in("stsd"), "free"),
       "error: the video track has no stsd box, so no codec to decode its samples with"},
      {"no stbl in a fragmented file", patched(fragmented, f_in("stbl"), "free"),
       "error: the video track has no stsd box, so no codec to decode its samples with"},
      {"stts lists 2^32-1 entries in an empty moov", patched(fragmented, f_in("stts") + 8, be32(0xFFFFFFFF)),
       "error: stts box lists 4294967295 entries of 8 bytes, more than the 0 bytes after its header hold"},
      {"stsc lists an entry past its box in an empty moov", patched(fragmented, f_in("stsc") + 8, be32(1)),
       "error: stsc box lists 1 entries of 12 bytes, more than the 0 bytes after its header hold"},
      {"the only trex is for another track", patched(fragmented, f_in("trex") + 8, be32(2)),
       "error: mvex holds no trex for the video track 1"},
      {"no trex", patched(fragmented, f_in("trex"), "free"), "error: mvex holds no trex for the video track 1"},
      {"trex names a sample description past stsd's", patched(fragmented, f_in("trex") + 12, be32(2)),
       "error: the trex of the video track 1 names sample description 2, but stsd holds 1"},
      {"a tfhd names a sample description past stsd's", patched(fragmented, at_tfhd + 16, be32(2)),
       quorvel::format("error: tfhd box at offset {} names sample description 2, but stsd holds 1", at_tfhd)},
      {"a tfhd names track 0", patched(fragmented, at_tfhd + 12, be32(0)),
       quorvel::format("error: tfhd box at offset {} names track 0", at_tfhd)},
      {"a tfhd names a track without trex", patched(fragmented, at_tfhd + 12, be32(3)),
       quorvel::format("error: mvex holds no trex for track 3, which the tfhd box at offset {} names", at_tfhd)},

      {"udta nested 9 deep: its meta lies 11 levels deep", udta9,
       quorvel::format("error: box 'meta' at offset {} lies 11 levels deep, past the 10 a decoder reads",
                       find(udta9, "meta") - 4)},
      {"a second tkhd in the trak", two_tkhd,
       quorvel::format("error: a second tkhd box for one track, at offset {}",
                       two_tkhd.find("tkhd", find(two_tkhd, "tkhd") + 1) - 4)},
      {"a dref listing no entry", patched(with_dinf, at_dref + 12, be32(0)),
       quorvel::format("error: dref box at offset {} lists 0 data references in its 20 bytes", at_dref)},
      {"a dref entry smaller than its header", patched(with_dinf, at_dref + 16, be32(0)),
       quorvel::format("error: dref entry 1 at offset {} has size 0, smaller than its 12-byte header", at_dref + 16)},
      {"mvhd after the trak", trak_then(mvhd(1000, 100)).replace(find(plain, "mvhd"), 4, "free"),
       "error: the video track has an edit list, but no mvhd box comes before the track"},
      {"a trun before any tfhd of its moof", run_first,
       quorvel::format("error: trun box at offset {} comes before any tfhd box of its moof",
                       head.size() + first.size() + 8 + 16 + 8)},
      {"ctts's first count 2^32-1, read as -1: the entry is skipped", patched(plain, in("ctts") + 12, be32(0xFFFFFFFF)),
       "error: ctts gives offsets to 2 of the 3 samples"},

      // What FFmpeg reads alike.
      {"udta nested 8 deep is read", trak_then(udta(8)), frames},
      {"a whole dref is read", with_dinf, frames},
      {"mvhd's timescale 0 is read as 1", patched(plain, in("mvhd") + 16, be32(0)), frames},
      {"an edit of duration 0 presents no frame", patched(plain, in("elst") + 12, be32(0)), "0 frames at 30 fps:"},
      {"stsc gives the chunks room for a sample more than stsz lists: the edit list is not applied",
       patched(plain, in("stsc") + 28, be32(2)), "3 frames at 30 fps: 1024 1536 2048"},
      {"edts nested 8 deep: its elst is read", replaced(plain, at_edts, nested(8)), frames},
      {"elst's count 0, its size holding an edit: the edit is read", patched(plain, in("elst") + 8, be32(0)), frames},
      {"a second elst is read last",
       replaced(plain, at_edts, box("edts", full_box("elst", 0, 0, be32(1) + edit(kWhole, 1024)) +
                                                full_box("elst", 0, 0, be32(1) + edit(kWhole, 1536)))),
       "2 frames at 30 fps: 0 512"},
      {"an elst directly in the trak is read", plain_with(full_box("elst", 0, 0, be32(1) + edit(kWhole, 1536)), stbl),
       "2 frames at 30 fps: 0 512"},
      {"the last stsc entry names description 0, read as 1", patched(plain, in("stsc") + 32, be32(0)), frames},
      {"a second stsz is read last",
       replaced(plain, at_stbl, box("stbl", stbl + full_box("stsz", 0, 0, be32(0) + be32(0)))), "0 frames at 0 fps:"},
      {"the chunk offsets read first are kept",
       replaced(plain, at_stbl, box("stbl", stbl + full_box("co64", 0, 0, be32(2) + be64(1u << 30) + be64(1u << 30)))),
       frames},
      {"stss entries past its box, inside the file, in an empty moov",
       head_with(stsd + empty + full_box("stss", 0, 0, be32(1))) + first + second, frames},
      {"a moof without trun before the moov", ftyp() + moof("") + head.substr(ftyp().size()) + first + second, frames},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_video(c.bytes)), c.want) << c.label;
}

TEST(Mp4Frames, FileSeeksOverMediaData) {
  sfs::create_directories(kOut);
  // A sparse 5 GiB mdat (64-bit size) before moov: found by seeking, its
  // samples lying at its start.
  const std::string path = kOut + "/moov_last.mp4";
  const std::uint64_t media = 5ull << 30;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string head = ftyp() + be32(1) + "mdat" + be64(16 + media);
    f << head;
    f.seekp(static_cast<std::streamoff>(head.size() + media));
    const std::string plain = mp4_frames(90, 30, 1000);
    f << plain.substr(ftyp().size(), plain.size() - ftyp().size() - 8 - 90000);
  }
  EXPECT_EQ(summary(detail::mp4_file_video(path)), "90 frames at 30 fps, lasting 3s");
  sfs::remove(path);

  // A file reads as its bytes do, its small reads served from a 4096-byte
  // window of the file: every box header and payload head of a fragment
  // across the first window's end, fragments larger than the window, and an
  // error found past it.
  const std::string frag_path = kOut + "/fragmented.mp4";
  const auto same = [&](const std::string& bytes) {
    const std::string want = describe(detail::mp4_video(bytes));
    if (!write_mp4(frag_path, bytes)) return ::testing::AssertionFailure() << "cannot write " << frag_path;
    const std::string got = describe(detail::mp4_file_video(frag_path));
    sfs::remove(frag_path);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " from the file, " << want << " from its bytes";
  };
  const std::string head = fragmented_head(1000, 0, trex(1, 2));
  const std::string two = moof(traf(tfhd(1) + trun_sized(1))) + box("mdat", "") +
                          moof(traf(tfhd(1, 5) + trun_sized(1))) + box("mdat", "");
  const auto padded = [&](std::size_t k) { return head + box("free", std::string(4096 - k - head.size() - 8, '\0')) + two; };
  EXPECT_EQ(describe(detail::mp4_video(padded(1))), "2 frames at 285.7142857142857 fps: 0 2");
  for (std::size_t k = 1; k <= two.size(); ++k)
    EXPECT_TRUE(same(padded(k))) << "the fragments start " << k << " bytes before the window's end";
  std::vector<std::uint32_t> durations(3000);
  for (std::size_t i = 0; i < durations.size(); ++i) durations[i] = static_cast<std::uint32_t>(i % 7);
  const std::string large = head + moof(traf(tfhd(1) + trun_timed(durations))) + box("mdat", std::string(5000, 'x')) +
                            moof(traf(tfhd(1, 3) + trun_sized(700))) + box("mdat", "");
  EXPECT_EQ(summary(detail::mp4_video(large)), quorvel::format("3700 frames at {} fps, lasting 11.094s", 3700000.0 / 11094));
  EXPECT_TRUE(same(large));
  EXPECT_EQ(describe(detail::mp4_video(large + moof(traf(tfhd(1) + trun(0x301, 9, be32(0)))))),
            quorvel::format("error: trun box at offset {} lists 9 samples of 8 bytes, more than the 0 bytes after its "
                            "header hold",
                            large.size() + 32 + tfhd(1).size()));
  EXPECT_TRUE(same(large + moof(traf(tfhd(1) + trun(0x301, 9, be32(0))))));
  // A last fragment across the window's end, cut at every byte.
  const FragmentedFile torn = ffmpeg_fragments({{3000, 550}, {60, 25, 35}}, 30);
  for (std::uint64_t n = torn.fragments[1].moof; n <= torn.bytes.size(); ++n)
    EXPECT_TRUE(same(torn.bytes.substr(0, n))) << "cut at " << n;

  EXPECT_EQ(describe(detail::mp4_file_video(kOut + "/absent.mp4")), "error: No such file or directory (os error 2)");
  EXPECT_EQ(describe(detail::mp4_file_video(kOut)), "error: Is a directory (os error 21)");
}

TEST(Mp4Spans, EveryFrameIsPresentedAtItsTimeAndHeld) {
  // A span of `frames` frames from `from` at `fps` over a file: the first
  // frame lerobot could not decode, or "ok".
  const auto check = [](const std::string& bytes, double from, std::uint64_t frames, double fps) -> std::string {
    auto v = detail::mp4_video(bytes);
    if (!v.ok()) return "error: " + v.error();
    const detail::SpanQuery q{from, frames, {}};
    const auto lack = detail::file_verdict(v, std::span(&q, 1), fps).spans[0];
    if (lack && lack->kind == detail::SpanLack::Kind::PastEnd) return "past the end: " + lack->what;
    return lack ? lack->what : "ok";
  };
  std::string dropped_gaps = mp4_frames(0, 30);
  {
    // 30 fps, frames 10 and 11 dropped by the encoder: frame 9 lasts three,
    // and the average rate is 28 fps.
    std::vector<std::uint32_t> d(28, 512);
    d[9] = 1536;
    dropped_gaps = plain_mp4(PlainTrack{15360, d, {}, std::vector<std::uint32_t>(28, 1), "", {}});
  }
  // 31 samples a frame apart in decode time (FFmpeg estimates 30 fps), the
  // 12th presented between frames 10 and 11: each frame is where it should
  // be, but torchcodec, looking frame number 11 up right after 10, reads on
  // to that extra one.
  std::string extra_frame;
  {
    std::vector<std::int32_t> offsets(31, 0);
    offsets[11] = -256;
    for (std::size_t i = 12; i < 31; ++i) offsets[i] = -512;
    extra_frame = plain_mp4(PlainTrack{15360, std::vector<std::uint32_t>(31, 512), offsets,
                                       std::vector<std::uint32_t>(31, 1), "", {}});
  }
  const std::string b_late = plain_mp4(b_frames(""));
  const std::string b_edit = plain_mp4(b_frames(edit(167, 1024)));
  const std::string cut = mp4_frames(30, 30, 10).substr(0, mp4_frames(30, 30, 10).size() - 100);
  struct Case {
    const char* label;
    std::string bytes;
    double from;
    std::uint64_t frames;
    double fps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"every frame", mp4_frames(30, 30), 0, 30, 30, "ok"},
      {"a span inside the file", mp4_frames(30, 30), 0.5, 15, 30, "ok"},
      {"one frame too many", mp4_frames(30, 30), 0, 31, 30,
       "past the end: 1s"},
      {"B-frames with an edit list", b_edit, 0, 5, 30, "ok"},
      {"B-frames one frame too many: the last frame is presented at 4/30 s", b_edit, 0, 6, 30,
       quorvel::format("past the end: {}s", 2560 / 15360.0)},
      {"B-frames presented late", b_late, 0, 5, 30,
       quorvel::format("its frame 0 at 0s is not one that mp4 presents: the frame it presents nearest that time is its "
                       "frame 0, at {0}s; its B-frames put the first frame at {0}s, and it has no edit list to move them "
                       "back",
                       1024 / 15360.0)},
      {"a 15 fps file in a 30 fps dataset", mp4_frames(15, 15), 0, 30, 30,
       quorvel::format("its frame 1 at {}s is not one that mp4 presents: the frame it presents nearest that time is its "
                       "frame 0, at 0s; it presents 15 frames per second on average",
                       1 / 30.0)},
      {"a 60 fps file in a 30 fps dataset", mp4_frames(60, 60), 0, 30, 30, "ok"},
      {"dropped frames", dropped_gaps, 0, 30, 30,
       quorvel::format("its frame 10 at {}s is not one that mp4 presents: the frame it presents nearest that time is "
                       "its frame 9, at 0.3s; it presents 28 frames per second on average",
                       10 / 30.0)},
      {"the frames before the gap", dropped_gaps, 0, 10, 30, "ok"},
      {"a time before the file", mp4_frames(30, 30), -1, 1, 30,
       "its frame 0 at -1s is not one that mp4 presents: the frame it presents nearest that time is its frame 0, at 0s; "
       "its frames are stamped off k/30 s by more than lerobot's 0.0001s, though it has no gaps and its time base, "
       "1/15360, holds those times"},
      {"an extra frame that torchcodec reads on to", extra_frame, 0, 30, 30,
       quorvel::format("its frame 11 at {}s is that mp4's frame 12, which lerobot's torchcodec backend does not find: "
                       "looked up right after frame number 10 at the stream's frame rate of 30 fps, frame number 11 "
                       "is read on from there: that mp4's frame 11, presented at 0.35s",
                       11 / 30.0)},
      {"a cut file holds its first 20 frames", cut, 0, 20, 30, "ok"},
      {"but not the 21st", cut, 0, 21, 30,
       quorvel::format("its frame 20 at {}s is that mp4's frame 20, whose bytes the file does not hold: it ends at "
                       "offset {}, before the samples a decoder reads up to that frame",
                       20 / 30.0, mp4_frames(30, 30, 10).size() - 100)},
      {"a dataset rate so high that two frames fall within lerobot's tolerance of one", mp4_frames(30, 30), 0,
       ~std::uint64_t{0}, 1e5,
       "its frame 1 at 0.00001s is not one that mp4 presents: the frame it presents nearest that time is its frame 0, "
       "which frame 0 of the span takes already"},
      {"no frames", mp4_frames(0, 30), 0, 1, 30,
       "past the end: 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes, c.from, c.frames, c.fps), c.want) << c.label;

  // Where the episode's length is not known, the span's frames reach to at
  // least half a frame before its end, and every span has its first.
  EXPECT_EQ(detail::span_frames(0, 1, 30), 30u);
  EXPECT_EQ(detail::span_frames(1, 2.0166, 30), 30u);
  EXPECT_EQ(detail::span_frames(1, 2.0334, 30), 31u);
  EXPECT_EQ(detail::span_frames(0, 0.98, 30), 29u);
  EXPECT_EQ(detail::span_frames(2, 1, 30), 1u);
  EXPECT_EQ(detail::span_frames(std::nan(""), 1, 30), 1u);
}

TEST(Mp4Spans, StreamRatesAsFFmpegSetsThem) {
  // torchcodec's R: the header's rate where stts is one entry (or two, the
  // second of one sample), else each rate FFmpeg's estimate reaches
  // over the 21 to 5 s of packets it may read before it settles.
  const auto rates = [](std::uint32_t timescale, std::vector<std::int64_t> dts,
                        std::optional<std::uint32_t> header = std::nullopt) {
    detail::Mp4Video v;
    v.timescale = timescale;
    v.dts = std::move(dts);
    v.header_rate_duration = header;
    std::string out;
    for (const auto& r : detail::stream_rates(v)) out += quorvel::format("{}/{} ", r.num, r.den);
    return out;
  };
  const auto steps = [](std::size_t n, std::int64_t step, std::map<std::size_t, std::int64_t> moved = {}) {
    std::vector<std::int64_t> dts;
    for (std::size_t k = 0; k < n; ++k) dts.push_back(static_cast<std::int64_t>(k) * step + moved[k]);
    return dts;
  };
  std::vector<std::int64_t> ms;  // 30 fps stamped in milliseconds, muxed at 16000 ticks a second
  for (std::int64_t k = 0; k < 60; ++k) ms.push_back((k * 1000 + 15) / 30 * 16);
  EXPECT_EQ(rates(15360, {}, 512), "30/1 ");
  EXPECT_EQ(rates(90000, {}, 3003), "30000/1001 ");
  EXPECT_EQ(rates(15360, steps(300, 512)), "30/1 ");
  // A last frame 10 ms late: 30 until FFmpeg reads it, 300 after.
  EXPECT_EQ(rates(90000, steps(41, 3000, {{40, 900}})), "30/1 300/1 ");
  EXPECT_EQ(rates(90000, steps(41, 3000, {{40, 45000}})), "30/1 ");
  // One tick of jitter leaves no gcd above 1/500 s: FFmpeg matches the
  // standard rates, and the same for stamps off by a third of a millisecond.
  EXPECT_EQ(rates(90000, steps(30, 3000, {{7, 1}})), "30/1 ");
  EXPECT_EQ(rates(16000, ms), "30/1 ");
  // Past 5 s FFmpeg has settled: a late frame there changes nothing.
  EXPECT_EQ(rates(15360, steps(400, 512, {{399, 100}})), "30/1 ");
  EXPECT_EQ(rates(15360, {0, 512}), "15360/1 ");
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

TEST(Mp4Close, RefusesASpanLerobotCannotDecode) {
  const std::string rel = "videos/cam/chunk-000/file-000.mp4";
  const std::string past =
      " — lerobot would fail to decode the frames past its end; the caller must write the whole span into the mp4 "
      "before the dataset is closed";
  const std::string misplaced =
      " — lerobot would fail to decode that frame or give another in its place; the caller must encode the mp4 at the "
      "dataset's 30 fps without B-frames (x264 bframes=0, or AV1 as lerobot encodes) so that it presents every frame "
      "of the span at its time before the dataset is closed";
  const std::string b_frames_remedy =
      " — lerobot would fail to decode that frame or give another in its place; the caller must encode the mp4 without "
      "B-frames (x264 bframes=0), or remux it so that its first frame is presented at 0 (ffmpeg -i in.mp4 -c copy "
      "-bsf:v setts=pts=PTS-STARTPTS:dts=DTS-STARTPTS out.mp4) before the dataset is closed";
  const std::string not_held =
      " — lerobot would fail to decode that frame; the caller must write the whole mp4 before the dataset is "
      "closed";
  const std::string unreadable =
      " — its frames are unknown and lerobot could not decode it; the caller must write a complete mp4 before the "
      "dataset is closed";
  const std::string episode0 = "writer state: episode 0 references video 'cam' at " + rel + " for 0..1s, but ";
  // Fragments of 12, 12, 6 and 6 frames, the last cut off in its moof, in
  // its mdat between two samples, and inside a sample; and with the third
  // cut off inside a sample, the span reaching into it.
  const auto frames = [](std::size_t n) { return std::vector<std::uint32_t>(n, 10); };
  const FragmentedFile torn = ffmpeg_fragments({frames(12), frames(12), frames(6), frames(6)}, 30);
  const FragmentedFile::Fragment& last = torn.fragments[3];
  const FragmentedFile::Fragment& third = torn.fragments[2];
  struct Case {
    const char* label;
    std::vector<int> lengths;
    std::string mp4;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fragmented, its last fragment cut off in its moof", {30}, torn.bytes.substr(0, last.moof + 50), "(ok)"},
      {"fragmented, its last fragment cut off between two samples", {30}, torn.bytes.substr(0, last.samples[2]),
       "(ok)"},
      {"fragmented, the span reaching into samples a cut left out", {30}, torn.bytes.substr(0, third.samples[5] + 3),
       episode0 +
           quorvel::format("its frame 29 at {}s is that mp4's frame 29, whose bytes the file does not hold: it ends "
                           "at offset {}, before the samples a decoder reads up to that frame (its complete fragments "
                           "end at offset {})",
                           29 / 30.0, third.samples[5] + 3, third.moof) +
           not_held},
      {"fragmented, the span ending before a cut inside a sample", {28}, torn.bytes.substr(0, third.samples[5] + 3),
       "writer state: episode 0 references video 'cam' at " + rel +
           quorvel::format(" for 0..{}s, but that mp4 is cut off (the file ends at offset {} inside the video sample "
                           "at offset {}), where a decoder may refuse the file or fail before the frames ahead of the "
                           "cut; the caller must cut the file at offset {}, where that sample starts, before the "
                           "dataset is closed",
                           28 / 30.0, third.samples[5] + 3, third.samples[5], third.samples[5])},
      {"cut there, it closes", {28}, torn.bytes.substr(0, third.samples[5]), "(ok)"},
      {"exactly as long", {30}, mp4_frames(30, 30), "(ok)"},
      {"longer than the span", {30}, mp4_frames(31, 30), "(ok)"},
      {"a frame short", {30}, mp4_frames(29, 30),
       episode0 + "that mp4 lasts only " + quorvel::format("{}", 29 / 30.0) + "s" + past},
      {"presented late", {5}, plain_mp4(b_frames("")),
       "writer state: episode 0 references video 'cam' at " + rel + " for 0.." + quorvel::format("{}", 5 / 30.0) +
           "s, but " +
           quorvel::format("its frame 0 at 0s is not one that mp4 presents: the frame it presents nearest that time is "
                           "its frame 0, at {0}s; its B-frames put the first frame at {0}s, and it has no edit list to "
                           "move them back",
                           1024 / 15360.0) +
           b_frames_remedy},
      {"at another frame rate", {30}, mp4_frames(15, 15),
       episode0 +
           quorvel::format("its frame 1 at {}s is not one that mp4 presents: the frame it presents nearest that time is "
                           "its frame 0, at 0s; it presents 15 frames per second on average",
                           1 / 30.0) +
           misplaced},
      {"at twice the frame rate", {30}, mp4_frames(60, 60), "(ok)"},
      {"fragmented, as long", {30}, mp4_fragments({12, 12, 6}, 30), "(ok)"},
      {"fragmented, a frame short", {30}, mp4_fragments({12, 12, 5}, 30),
       episode0 + "that mp4 lasts only " + quorvel::format("{}", 29 * 512 / 15360.0) + "s" + past},
      {"fragmented, no trex for the video track", {30},
       fragmented_head(15360, 0, trex(2, 512)) + moof(traf(tfhd(1) + trun_sized(30))),
       episode0 + "that mp4's header cannot be read (mvex holds no trex for the video track 1)" + unreadable},
      {"half as long", {30}, mp4_frames(15, 30), episode0 + "that mp4 lasts only 0.5s" + past},
      {"the second of two episodes in one file", {30, 15}, mp4_frames(40, 30),
       "writer state: episode 1 references video 'cam' at " + rel + " for 1..1.5s, but that mp4 lasts only " +
           quorvel::format("{}", 40 * 512 / 15360.0) + "s" + past},
      {"junk", {30}, "mp4",
       episode0 + "that mp4's header cannot be read (a box header at offset 0 is cut off after 3 bytes)" + unreadable},
      {"empty", {30}, "", episode0 + "that mp4's header cannot be read (no moov box in its 0 bytes)" + unreadable},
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
