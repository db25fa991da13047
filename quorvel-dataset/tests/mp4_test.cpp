// The mp4 header reader (durations from mvhd/mdhd, or from mehd and the
// movie fragments of a fragmented file; sizes and counts never trusted) and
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
  const char* from = "mvhd";
  switch (r->source) {
    case detail::Mp4Source::MovieHeader: break;
    case detail::Mp4Source::VideoTrack: from = "video track"; break;
    case detail::Mp4Source::MovieExtends: from = "mehd"; break;
    case detail::Mp4Source::VideoFragments: from = "video fragments"; break;
  }
  const std::string torn = r->torn_at ? quorvel::format(", torn at {}", *r->torn_at) : "";
  const std::string unplayable = r->unplayable_tail ? ", unplayable: " + *r->unplayable_tail : "";
  return quorvel::format("{}s from {}{}{}", r->seconds, from, torn, unplayable);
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

std::string sec(double s) { return quorvel::format("{}s", s); }

TEST(Mp4Header, FragmentedDurations) {
  // Fragmented files: head() is a moov whose video track (track_ID 1) has a
  // media timescale of 1000 like mvhd; the mehd cases use 15360 for the
  // track, to tell the two timescales apart. two_tracks and audio_only add
  // an audio track (track_ID 2).
  const auto head = [](std::string_view mvex_children) { return fragmented_head(1000, 0, mvex_children); };
  const std::string two_tracks = ftyp() + moov(mvhd(1000, 0) + trak(1000, 0, "vide", 0, 1) +
                                               trak(48000, 0, "soun", 0, 2) +
                                               box("mvex", mehd(9000) + trex(1, 10) + trex(2, 1024)));
  const std::string audio_only =
      ftyp() + moov(mvhd(1000, 0) + trak(48000, 0, "soun", 0, 2) + box("mvex", mehd(4000) + trex(2, 1024)));
  const auto frag = [](std::string_view trafs) { return moof(trafs) + box("mdat", "data"); };
  constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
  // A trun of 2^32 - 1 samples that lists nothing per sample: the count is
  // not bounded by the box's bytes, so only saturation keeps the sum whole.
  const std::string huge = trun(0x0, kMax32, "");
  // Offsets in the first fragment after head(trex(...)): the moof, its
  // traf's tfhd (after the moof header, mfhd and the traf header), and the
  // trun after a tfhd without default duration.
  const std::uint64_t at_moof = head(trex(1, 0)).size();
  const std::uint64_t at_tfhd = at_moof + 8 + 16 + 8;
  const std::uint64_t at_trun = at_tfhd + tfhd(1).size();

  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ffmpeg's empty moov: tfhd defaults over three fragments", mp4_fragments({10, 10, 5}, 30),
       sec(25 / 30.0) + " from video fragments"},
      {"samples in moov and in the fragments add up",
       fragmented_head(15360, 5120, trex(1, 0)) + frag(traf(tfhd(1, 512) + trun_sized(10))),
       sec(10240 / 15360.0) + " from video fragments"},
      {"durations listed in trun win over tfhd's and trex's",
       head(trex(1, 7)) + frag(traf(tfhd(1, 9) + trun_timed({100, 200, 300}))), "0.6s from video fragments"},
      {"tfhd's default wins over trex's", head(trex(1, 7)) + frag(traf(tfhd(1, 9) + trun_sized(10))),
       "0.09s from video fragments"},
      {"trex's default when tfhd has none", head(trex(1, 40)) + frag(traf(tfhd(1) + trun_sized(25))),
       "1s from video fragments"},
      {"only the track's own trex counts", head(trex(2, 1000) + trex(1, 30)) + frag(traf(tfhd(1) + trun_sized(10))),
       "0.3s from video fragments"},
      {"every traf and trun of the track adds up",
       head(trex(1, 100)) + frag(traf(tfhd(1, 10) + trun_sized(2) + trun_timed({5, 5}))) +
           frag(traf(tfhd(1) + trun_sized(1))),
       "0.13s from video fragments"},
      {"version 1 trun (signed composition offsets) lists durations alike",
       head(trex(1, 0)) +
           frag(traf(tfhd(1) + trun(0xB01, 2, be32(0) + be32(10) + be32(1) + be32(0xFFFFFFFE) + be32(20) +
                                                  be32(1) + be32(5), 1))),
       "0.03s from video fragments"},
      {"other tracks' fragments and mehd do not count beside the video track",
       two_tracks + frag(traf(tfhd(2) + trun_sized(100)) + traf(tfhd(1) + trun_sized(3))),
       "0.03s from video fragments"},
      {"an empty moov with no fragment lasts 0s", head(trex(1, 512)), "0s from video fragments"},
      {"fragments end in an mdat of size 0", mp4_fragments({30}, 30) + be32(0) + "mdat" + "frames",
       "1s from video fragments"},

      {"mehd of a single-track file, in mvhd's timescale",
       fragmented_head(15360, 0, mehd(2500) + trex(1, 512)) + frag(traf(tfhd(1) + trun_sized(3))), "2.5s from mehd"},
      {"mehd version 1", fragmented_head(15360, 0, mehd(6000000000ull, 1) + trex(1, 512)), "6000000s from mehd"},
      {"mehd, written before the fragments, does not count for a file whose last fragment is torn",
       fragmented_head(15360, 0, mehd(2500) + trex(1, 512)) + frag(traf(tfhd(1) + trun_sized(3))) + be32(99) + "moo",
       quorvel::format("0.1s from video fragments, torn at {}",
                       (fragmented_head(15360, 0, mehd(2500) + trex(1, 512)) + frag(traf(tfhd(1) + trun_sized(3))))
                           .size())},
      {"mehd of 0 declares nothing: the fragments tell",
       fragmented_head(15360, 0, mehd(0) + trex(1, 512)) + frag(traf(tfhd(1) + trun_sized(30))),
       "1s from video fragments"},
      {"mehd of all bits set declares nothing either",
       fragmented_head(15360, 0, mehd(kMax32) + trex(1, 512)) + frag(traf(tfhd(1) + trun_sized(30))),
       "1s from video fragments"},
      {"no video track: mehd", audio_only, "4s from mehd"},
      {"no video track, no mehd: mvhd as before",
       ftyp() + moov(mvhd(1000, 0) + trak(48000, 0, "soun", 0, 2) + box("mvex", trex(2, 1024))), "0s from mvhd"},

      // Hostile counts: the sums saturate instead of wrapping to a short file.
      {"two huge sample counts at the largest default duration",
       head(trex(1, 0)) + frag(traf(tfhd(1, kMax32) + huge + huge)),
       sec(static_cast<double>(~std::uint64_t{0}) / 1000) + " from video fragments"},
      {"a huge count beside 64-bit moov samples",
       ftyp() + moov(mvhd(1000, 0) + trak(1000, ~std::uint64_t{0} - 1, "vide", 1) + box("mvex", trex(1, kMax32))) +
           frag(traf(tfhd(1) + huge)),
       sec(static_cast<double>(~std::uint64_t{0}) / 1000) + " from video fragments"},
      {"a trun that lists more samples than its bytes hold",
       head(trex(1, 0)) + frag(traf(tfhd(1) + trun(0x301, kMax32, be32(0) + be32(5) + be32(100)))),
       quorvel::format("error: trun box at offset {} lists 4294967295 samples of 8 bytes, more than the 8 bytes after "
                       "its header hold",
                       at_trun)},
      {"a trun shorter than its flags' header", head(trex(1, 0)) + frag(traf(tfhd(1) + trun(0x5, 1, ""))),
       quorvel::format("error: trun box at offset {} holds 8 bytes, fewer than the 16 its flags need", at_trun)},

      {"no duration for the samples anywhere", head(trex(2, 10)) + frag(traf(tfhd(1) + trun_sized(3))),
       quorvel::format("error: the samples of the trun box at offset {} have no duration: neither it, its tfhd nor a "
                       "trex box of track 1 gives one",
                       at_trun)},
      {"a traf without tfhd", head(trex(1, 1)) + frag(traf(trun_sized(1))),
       quorvel::format("error: traf box at offset {} has no tfhd box", at_tfhd - 8)},
      {"a tfhd too short for its default duration",
       head(trex(1, 1)) + frag(traf(full_box("tfhd", 0, 0x9, be32(1) + be64(0)) + trun_sized(1))),
       quorvel::format("error: tfhd box at offset {} holds 16 bytes, fewer than the 20 its flags need", at_tfhd)},
      {"trun version 2", head(trex(1, 1)) + frag(traf(tfhd(1) + trun(0x1, 1, be32(0), 2))),
       "error: trun version 2 is not one of 0 and 1"},
      {"tfhd version 1", head(trex(1, 1)) + frag(traf(full_box("tfhd", 1, 0, be32(1)) + trun_sized(1))),
       "error: tfhd version 1 is not 0"},
      {"mehd version 2", fragmented_head(1000, 0, full_box("mehd", 2, 0, be64(5))),
       "error: mehd version 2 is not one of 0 and 1"},
      {"a video track without tkhd",
       ftyp() + moov(mvhd(1000, 0) + box("trak", box("mdia", time_header("mdhd", 1000, 0) + hdlr("vide"))) +
                     box("mvex", trex(1, 1))),
       "error: the video track has no tkhd box"},
      {"unknown mdhd duration", fragmented_head(1000, kMax32, trex(1, 1)),
       "error: mdhd leaves the duration unknown (all bits set)"},
      // An encoder killed in the middle of its moof: the fragment is dropped.
      {"a moof cut off by the end of the file",
       (head(trex(1, 10)) + frag(traf(tfhd(1) + trun_sized(3)))).substr(0, at_moof + 20),
       quorvel::format("0s from video fragments, torn at {}", at_moof)},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_duration(c.bytes)), c.want) << c.label;
}

TEST(Mp4Header, FragmentWalksAreBounded) {
  // Fragments have a box budget of their own, larger than the header's.
  const std::string head = fragmented_head(1000, 0, trex(1, 1));
  std::string frees;
  frees.reserve((std::size_t{1} << 22) * 8 + 8);
  for (std::size_t i = 0; i < (std::size_t{1} << 22) + 1; ++i) frees += box("free", "");
  EXPECT_EQ(describe(detail::mp4_duration(head + frees)),
            "error: more than 4194304 boxes before the duration was found");
  // 70000 fragments, past the header's 65536 boxes, are read.
  std::string many = head;
  const std::string one = moof(traf(tfhd(1, 3) + trun_sized(1)));
  for (int i = 0; i < 70000; ++i) many += one;
  EXPECT_EQ(describe(detail::mp4_duration(many)), "210s from video fragments");

  // Listed durations are read, so there are at most 2^22 of them in a file.
  const auto listed = [](std::uint32_t n) { return trun(0x100, n, std::string(std::size_t{4} * n, '\1')); };
  // Each moof is followed by its mdat: a moof that ends the file, its samples
  // not in it, is a fragment cut off before its media data.
  const std::string full = head + moof(traf(tfhd(1) + listed(1u << 21) + listed(1u << 21))) + box("mdat", "");
  EXPECT_EQ(describe(detail::mp4_duration(full)), sec(0x01010101 * 4194304.0 / 1000) + " from video fragments");
  EXPECT_EQ(describe(detail::mp4_duration(full + moof(traf(tfhd(1) + listed(1))))),
            "error: the movie fragments list more than 4194304 sample durations");
}

// What FFmpeg (lerobot's decoder) makes of a fragmented file cut at byte n
// inside its last fragment, as tried with FFmpeg 7.1 and 8.0: it plays the
// complete fragments unless the cut falls inside a tfhd before its track_ID
// is whole, inside a trun once its flags name per-sample fields (FFmpeg 8;
// FFmpeg 7 once its sample count is there), both of which fail the file's
// opening, or inside a sample, which can fail the decoder before it has
// given out the frames ahead of it. `whole` is what the complete file reads
// as.
std::string torn_verdict(const FragmentedFile& f, std::uint64_t n, const std::string& whole) {
  const FragmentedFile::Fragment& last = f.fragments.back();
  if (n >= last.end) return whole;
  std::uint64_t frames = 0;
  for (std::size_t k = 0; k + 1 < f.fragments.size(); ++k) frames += f.fragments[k].samples.size();
  const std::string complete = quorvel::format("{}s from video fragments", frames / 30.0);
  const auto refused = [&](const std::string& inside) {
    return quorvel::format("{}, torn at {}, unplayable: the file ends at offset {} inside {}", complete, last.moof, n,
                           inside);
  };
  if (n >= last.tfhd + 8 && n < last.tfhd + 16)
    return refused(quorvel::format("the tfhd box at offset {}", last.tfhd));
  const std::uint64_t trun_end = last.trun + 8 + 4 + 4 + 4 + 4 + 4 * last.samples.size();
  if (n >= last.trun + 8 + 3 && n < trun_end) return refused(quorvel::format("the trun box at offset {}", last.trun));
  for (std::size_t i = 0; i < last.samples.size(); ++i) {
    const std::uint64_t end = i + 1 < last.samples.size() ? last.samples[i + 1] : last.end;
    if (n > last.samples[i] && n < end)
      return refused(quorvel::format("the video sample at offset {}", last.samples[i]));
  }
  return n == last.moof ? complete : complete + quorvel::format(", torn at {}", last.moof);
}

TEST(Mp4Header, ATornLastFragmentLeavesTheCompleteOnes) {
  // An encoder killed while writing its third fragment: the file is cut at
  // every byte of it, in a box header, in the moof, in the mdat.
  const FragmentedFile f = ffmpeg_fragments({{40, 30}, {50, 20, 10}, {60, 25, 35}}, 30);
  const std::string whole = sec(8 / 30.0) + " from video fragments";
  EXPECT_EQ(describe(detail::mp4_duration(f.bytes)), whole);
  for (std::uint64_t n = f.fragments.back().moof; n <= f.bytes.size(); ++n)
    EXPECT_EQ(describe(detail::mp4_duration(std::string_view(f.bytes).substr(0, n))), torn_verdict(f, n, whole))
        << "cut at " << n;
  // A fragment of 2 frames cut in its mdat header, where the frames of the
  // others all play.
  const FragmentedFile g = ffmpeg_fragments({{40, 30}, {50, 20}}, 30);
  const std::uint64_t at = g.fragments[1].moof;
  EXPECT_EQ(describe(detail::mp4_duration(g.bytes.substr(0, g.fragments[1].mdat + 3))),
            quorvel::format("{}s from video fragments, torn at {}", 2 / 30.0, at));
  // A cut box header after the last complete fragment, and one after the
  // moov of a file whose first fragment never came.
  EXPECT_EQ(describe(detail::mp4_duration(g.bytes + std::string(3, '\0'))),
            quorvel::format("{}s from video fragments, torn at {}", 4 / 30.0, g.bytes.size()));
  const std::uint64_t first = g.fragments[0].moof;
  EXPECT_EQ(describe(detail::mp4_duration(g.bytes.substr(0, first + 5))),
            quorvel::format("0s from video fragments, torn at {}", first));
  // A 64-bit size cut off, and a moof that ends the file with its samples
  // nowhere in it.
  EXPECT_EQ(describe(detail::mp4_duration(g.bytes + be32(1) + "moof" + be32(0))),
            quorvel::format("{}s from video fragments, torn at {}", 4 / 30.0, g.bytes.size()));
  EXPECT_EQ(describe(detail::mp4_duration(g.bytes.substr(0, g.fragments[1].mdat))),
            quorvel::format("{}s from video fragments, torn at {}", 2 / 30.0, at));
}

TEST(Mp4Header, OnlyACutTailIsForgiven) {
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
  for (const auto& c : cases) EXPECT_EQ(describe(detail::mp4_duration(c.bytes)), c.want) << c.label;

  // A torn tail is read within the fragments' budgets: a cut moof of tiny
  // boxes, and a last fragment that lists more sample sizes than are read.
  std::string frees = head + be32(0x7FFFFFFF) + "moof";
  frees.reserve(frees.size() + ((std::size_t{1} << 22) + 1) * 8);
  for (std::size_t i = 0; i < (std::size_t{1} << 22); ++i) frees += box("free", "");
  EXPECT_EQ(describe(detail::mp4_duration(frees)), "error: more than 4194304 boxes before the duration was found");
  const std::uint32_t many = (1u << 22) + 1;
  const std::string sizes(std::size_t{4} * many, '\0');
  const std::string sized = head + moof(traf(tfhd(1, 512) + trun(0x200, many, sizes)));
  EXPECT_EQ(describe(detail::mp4_duration(sized)),
            "error: the last movie fragment lists more than 4194304 sample sizes");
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

  // A file reads as its bytes do, its small reads served from a 4096-byte
  // window of the file: every box header and payload head of a fragment
  // across the first window's end, fragments larger than the window, and an
  // error found past it.
  const std::string frag_path = kOut + "/fragmented.mp4";
  const auto same = [&](const std::string& bytes, const std::string& want) {
    EXPECT_EQ(describe(detail::mp4_duration(bytes)), want);
    if (!write_mp4(frag_path, bytes)) return ::testing::AssertionFailure() << "cannot write " << frag_path;
    const std::string got = describe(detail::mp4_file_duration(frag_path));
    sfs::remove(frag_path);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " from the file, " << want << " from its bytes";
  };
  const std::string head = fragmented_head(1000, 0, trex(1, 2));
  const std::string two = moof(traf(tfhd(1) + trun_sized(1))) + moof(traf(tfhd(1, 5) + trun_sized(1)));
  for (std::size_t k = 1; k <= two.size(); ++k)
    EXPECT_TRUE(same(head + box("free", std::string(4096 - k - head.size() - 8, '\0')) + two,
                     "0.007s from video fragments"))
        << "the fragments start " << k << " bytes before the window's end";
  std::vector<std::uint32_t> durations(3000);
  for (std::size_t i = 0; i < durations.size(); ++i) durations[i] = static_cast<std::uint32_t>(i % 7);
  const std::string large = head + moof(traf(tfhd(1) + trun_timed(durations))) + box("mdat", std::string(5000, 'x')) +
                            moof(traf(tfhd(1, 3) + trun_sized(700))) + box("mdat", "");
  EXPECT_TRUE(same(large, "11.094s from video fragments"));
  EXPECT_TRUE(same(large + moof(traf(tfhd(1) + trun(0x301, 9, be32(0)))),
                   quorvel::format("error: trun box at offset {} lists 9 samples of 8 bytes, more than the 0 bytes "
                                   "after its header hold",
                                   large.size() + 32 + tfhd(1).size())));
  // A last fragment across the window's end, cut at every byte.
  const FragmentedFile torn = ffmpeg_fragments({{3000, 550}, {60, 25, 35}}, 30);
  for (std::uint64_t n = torn.fragments[1].moof; n <= torn.bytes.size(); ++n) {
    const std::string cut = torn.bytes.substr(0, n);
    EXPECT_TRUE(same(cut, describe(detail::mp4_duration(cut)))) << "cut at " << n;
  }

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
      {"fragmented, the span reaching into a fragment cut off", {30}, torn.bytes.substr(0, third.samples[5]),
       "writer state: episode 0 references video 'cam' at " + rel + " for 0..1s, but that mp4 lasts only " +
           quorvel::format("{}", 24 / 30.0) + "s (its complete fragments end at offset " +
           std::to_string(third.moof) + ")" + tail},
      {"fragmented, its last fragment cut off inside a sample", {30}, torn.bytes.substr(0, last.samples[2] + 4),
       "writer state: episode 0 references video 'cam' at " + rel +
           quorvel::format(" for 0..1s, but that mp4 is cut off in its last fragment (the file ends at offset {} "
                           "inside the video sample at offset {}), where a decoder may refuse the file or fail before "
                           "the frames ahead of the cut; the caller must cut the file at offset {}, where its complete "
                           "fragments end, before the dataset is closed",
                           last.samples[2] + 4, last.samples[2], last.moof)},
      {"exactly as long", {30}, mp4_frames(30, 30), "(ok)"},
      {"longer than the span", {30}, mp4_frames(31, 30), "(ok)"},
      {"half a frame short", {30}, mp4_header(15360, 15104), "(ok)"},
      {"just over half a frame short", {30}, mp4_header(15360, 15103),
       "writer state: episode 0 references video 'cam' at " + rel + " for 0..1s, but that mp4 lasts only " +
           quorvel::format("{}", 15103 / 15360.0) + "s" + tail},
      {"fragmented, as long", {30}, mp4_fragments({12, 12, 6}, 30), "(ok)"},
      {"fragmented, a frame short", {30}, mp4_fragments({12, 12, 5}, 30),
       "writer state: episode 0 references video 'cam' at " + rel + " for 0..1s, but that mp4 lasts only " +
           quorvel::format("{}", 29 * 512 / 15360.0) + "s" + tail},
      {"fragmented, samples without a duration", {30},
       fragmented_head(15360, 0, trex(2, 512)) + moof(traf(tfhd(1) + trun_sized(30))),
       "writer state: episode 0 references video 'cam' at " + rel +
           " for 0..1s, but that mp4's header cannot be read (the samples of the trun box at offset " +
           std::to_string(fragmented_head(15360, 0, trex(2, 512)).size() + 64) +
           " have no duration: neither it, its tfhd nor a trex box of track 1 gives one)" + unreadable},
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
