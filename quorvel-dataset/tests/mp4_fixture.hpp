#pragma once
// Tiny mp4 files built box by box: ftyp, then moov holding mvhd and one
// trak(tkhd, mdia(mdhd, hdlr, minf(stbl))) listing the video samples (an
// avc1 sample description among them), then an mdat holding them; for
// fragmented files also mvex in moov and moof boxes after it. The samples are a few bytes each: the writer and the
// doctor read where they lie and when they are presented, never their
// content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/io.hpp"

namespace quorvel::dataset::fixtures {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// A box with a 32-bit size.
inline std::string box(std::string_view type, std::string_view payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

inline std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41"); }

// mvhd or mdhd: version and flags, creation and modification times,
// timescale, duration (32-bit fields in version 0, 64-bit times and duration
// in version 1), then a tail of zeros standing for the rest of the box.
inline std::string time_header(std::string_view type, std::uint32_t timescale, std::uint64_t duration,
                               int version = 0) {
  std::string p(1, static_cast<char>(version));
  p += std::string(3, '\0');
  if (version == 1)
    p += be64(1) + be64(2) + be32(timescale) + be64(duration);
  else
    p += be32(1) + be32(2) + be32(timescale) + be32(static_cast<std::uint32_t>(duration));
  return box(type, p + std::string(type == "mvhd" ? 80 : 4, '\0'));
}

inline std::string hdlr(std::string_view handler) {
  return box("hdlr", std::string(8, '\0') + std::string(handler) + std::string(12, '\0') + "VideoHandler" + '\0');
}

// A box with version and 24-bit flags before its payload.
inline std::string full_box(std::string_view type, int version, std::uint32_t flags, std::string_view payload) {
  return box(type, std::string(1, static_cast<char>(version)) + be32(flags).substr(1) + std::string(payload));
}

// tkhd of version 0: creation and modification times, track_ID, then zeros.
inline std::string tkhd(std::uint32_t track_id) {
  return full_box("tkhd", 0, 0, be32(1) + be32(2) + be32(track_id) + std::string(68, '\0'));
}

// A sample description table of one avc1 entry as ffmpeg's muxer writes it:
// the visual sample entry (data reference 1, 64x48, 72 dpi, one frame per
// sample, 24-bit depth), then an avcC with no parameter sets (the samples
// are not H.264). FFmpeg finds no codec for a track without one.
inline std::string stsd() {
  const std::string entry = std::string(6, '\0') + be32(1).substr(2) + std::string(16, '\0') + be32((64u << 16) | 48) +
                            be32(0x480000) + be32(0x480000) + be32(0) + be32(1).substr(2) + std::string(32, '\0') +
                            be32(0x0018FFFF) + box("avcC", std::string("\x01\x64\x00\x1e\xff\xe0\x00", 7));
  return full_box("stsd", 0, 0, be32(1) + box("avc1", entry));
}

// A track whose minf holds an stbl of its sample description only, as a
// fragmented file's moov has it (a track without samples in moov).
inline std::string trak(std::uint32_t timescale, std::uint64_t duration, std::string_view handler = "vide",
                        int version = 0, std::uint32_t track_id = 1) {
  return box("trak", tkhd(track_id) + box("mdia", time_header("mdhd", timescale, duration, version) + hdlr(handler) +
                                              box("minf", box("stbl", stsd()))));
}

// ---- fragmented files -------------------------------------------------------

// mehd: the whole movie's duration in the mvhd timescale.
inline std::string mehd(std::uint64_t duration, int version = 0) {
  return full_box("mehd", version, 0, version == 1 ? be64(duration) : be32(static_cast<std::uint32_t>(duration)));
}

// trex: a track's defaults for its fragments (description index 1, size 0, flags 0).
inline std::string trex(std::uint32_t track_id, std::uint32_t sample_duration) {
  return full_box("trex", 0, 0, be32(track_id) + be32(1) + be32(sample_duration) + be32(0) + be32(0));
}

// tfhd as ffmpeg writes it: base data offset, then a default sample
// duration when one is given, default sample size and flags.
inline std::string tfhd(std::uint32_t track_id, std::optional<std::uint32_t> sample_duration = {}) {
  return full_box("tfhd", 0, sample_duration ? 0x39 : 0x31,
                  be32(track_id) + be64(0) + (sample_duration ? be32(*sample_duration) : "") + be32(100) + be32(0));
}

// trun with the flags given, sample_count, and the rest as given.
inline std::string trun(std::uint32_t flags, std::uint32_t count, std::string_view rest, int version = 0) {
  return full_box("trun", version, flags, be32(count) + std::string(rest));
}
// A trun of `count` samples listing their sizes (and a data offset), not
// their durations: those come from tfhd or trex.
inline std::string trun_sized(std::uint32_t count) {
  std::string rest = be32(0);
  for (std::uint32_t i = 0; i < count; ++i) rest += be32(100);
  return trun(0x201, count, rest);
}
// A trun listing each sample's duration and size.
inline std::string trun_timed(const std::vector<std::uint32_t>& durations) {
  std::string rest = be32(0);
  for (const std::uint32_t d : durations) rest += be32(d) + be32(100);
  return trun(0x301, static_cast<std::uint32_t>(durations.size()), rest);
}

inline std::string traf(std::string_view children) { return box("traf", children); }
inline std::string moof(std::string_view trafs) {
  return box("moof", full_box("mfhd", 0, 0, be32(1)) + std::string(trafs));
}

// ftyp and a moov whose one video track (track_ID 1) holds `duration`
// ticks at `timescale` itself (0 for an empty moov), with mvex holding the
// children given; the caller appends the fragments.
inline std::string fragmented_head(std::uint32_t timescale, std::uint64_t duration, std::string_view mvex_children) {
  return ftyp() + box("moov", time_header("mvhd", 1000, 0) + trak(timescale, duration) +
                                      box("mvex", mvex_children));
}


// A track header without samples, whose video track declares duration /
// timescale seconds (the movie header says the same).
inline std::string mp4_header(std::uint32_t timescale, std::uint64_t duration) {
  return ftyp() + box("moov", time_header("mvhd", 1000, duration * 1000 / timescale) + trak(timescale, duration));
}

// A plain video track: per sample its duration (stts), composition offset
// (ctts, none when empty) and size (stsz), and the edit list's entries.
struct PlainTrack {
  std::uint32_t timescale = 15360;
  std::vector<std::uint32_t> durations;
  std::vector<std::int32_t> offsets;
  std::vector<std::uint32_t> sizes;
  std::string edits;  // elst entries (edit()), none when empty
  std::vector<std::uint32_t> syncs;  // stss sample numbers (from 1); no stss when empty
};

// An elst entry of version 0: segment duration (mvhd's timescale), media
// time (-1 for an empty edit), rate 1.
inline std::string edit(std::uint32_t duration, std::int32_t media_time) {
  return be32(duration) + be32(static_cast<std::uint32_t>(media_time)) + be32(0x00010000);
}

// ftyp, moov (mvhd at timescale 1000, the track), then the mdat holding the
// samples one after another in one chunk, as ffmpeg's faststart lays a file
// out.
inline std::string plain_mp4(const PlainTrack& t) {
  const std::uint32_t n = static_cast<std::uint32_t>(t.sizes.size());
  std::string stts = be32(n), ctts = be32(n), stsz = be32(0) + be32(n), media;
  bool negative = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    stts += be32(1) + be32(t.durations[i]);
    if (!t.offsets.empty()) ctts += be32(1) + be32(static_cast<std::uint32_t>(t.offsets[i]));
    if (!t.offsets.empty() && t.offsets[i] < 0) negative = true;
    stsz += be32(t.sizes[i]);
    media += std::string(t.sizes[i], static_cast<char>('a' + i % 26));
  }
  std::uint64_t duration = 0;
  for (const std::uint32_t d : t.durations) duration += d;
  const auto head = [&](std::uint32_t at) {
    std::string stbl = stsd() + full_box("stts", 0, 0, stts);
    if (!t.offsets.empty()) stbl += full_box("ctts", negative ? 1 : 0, 0, ctts);
    if (!t.syncs.empty()) {
      std::string stss = be32(static_cast<std::uint32_t>(t.syncs.size()));
      for (const std::uint32_t k : t.syncs) stss += be32(k);
      stbl += full_box("stss", 0, 0, stss);
    }
    stbl += full_box("stsz", 0, 0, stsz) + full_box("stsc", 0, 0, be32(1) + be32(1) + be32(n) + be32(1)) +
            full_box("stco", 0, 0, be32(1) + be32(at));
    const std::string edts =
        t.edits.empty() ? ""
                        : box("edts", full_box("elst", 0, 0, be32(static_cast<std::uint32_t>(t.edits.size() / 12)) +
                                                                 t.edits));
    const std::string mdia =
        box("mdia", time_header("mdhd", t.timescale, duration) + hdlr("vide") + box("minf", box("stbl", stbl)));
    return ftyp() + box("moov", time_header("mvhd", 1000, duration * 1000 / t.timescale) +
                                    box("trak", tkhd(1) + edts + mdia));
  };
  const std::string h = head(0);
  return head(static_cast<std::uint32_t>(h.size() + 8)) + box("mdat", media);
}

// An mp4 holding `frames` frames at `fps` of `size` bytes each, presented at
// k / fps, in ffmpeg's usual timescale.
inline std::string mp4_frames(std::uint64_t frames, std::uint32_t fps, std::uint32_t size = 1) {
  return plain_mp4(PlainTrack{fps * 512, std::vector<std::uint32_t>(frames, 512), {},
                              std::vector<std::uint32_t>(frames, size), "", {}});
}

// A file as ffmpeg writes it with movflags=frag_keyframe+empty_moov, down to
// where its samples lie, and the offsets of its boxes. Fragment k holds one
// frame per entry of sizes[k], of that many bytes, at `fps` in ffmpeg's
// usual timescale: its moof (mfhd, traf(tfhd, tfdt, trun)) gives its own
// offset as tfhd's base_data_offset and the default duration, and trun the
// offset of the mdat payload that follows and each sample's size.
struct FragmentedFile {
  struct Fragment {
    std::uint64_t moof = 0, tfhd = 0, trun = 0, mdat = 0, end = 0;
    std::vector<std::uint64_t> samples;  // where each sample starts
  };
  std::string bytes;
  std::vector<Fragment> fragments;
};

inline FragmentedFile ffmpeg_fragments(const std::vector<std::vector<std::uint32_t>>& sizes, std::uint32_t fps) {
  FragmentedFile f;
  f.bytes = fragmented_head(fps * 512, 0, trex(1, 0));
  std::uint64_t decode_time = 0;
  for (const auto& frames : sizes) {
    FragmentedFile::Fragment g;
    g.moof = f.bytes.size();
    const std::string tfhd = full_box("tfhd", 0, 0x39, be32(1) + be64(g.moof) + be32(512) + be32(0) + be32(0x01010000));
    const std::string tfdt = full_box("tfdt", 1, 0, be64(decode_time));
    std::string entries, media;
    for (const std::uint32_t n : frames) {
      entries += be32(n);
      media += std::string(n, static_cast<char>('a' + media.size() % 26));
    }
    // The trun's data offset counts from the moof to the mdat payload.
    const std::uint64_t trun_size = 8 + 4 + 4 + 4 + 4 + entries.size();
    const std::uint64_t moof_size = 8 + 16 + 8 + tfhd.size() + tfdt.size() + trun_size;
    const std::string trun = full_box("trun", 0, 0x205,
                                      be32(static_cast<std::uint32_t>(frames.size())) +
                                          be32(static_cast<std::uint32_t>(moof_size + 8)) + be32(0x02000000) + entries);
    g.tfhd = g.moof + 8 + 16 + 8;
    g.trun = g.tfhd + tfhd.size() + tfdt.size();
    g.mdat = g.moof + moof_size;
    std::uint64_t at = g.mdat + 8;
    for (const std::uint32_t n : frames) {
      g.samples.push_back(at);
      at += n;
    }
    g.end = at;
    f.bytes += box("moof", full_box("mfhd", 0, 0, be32(static_cast<std::uint32_t>(f.fragments.size() + 1))) +
                               box("traf", tfhd + tfdt + trun)) +
               box("mdat", media);
    f.fragments.push_back(g);
    decode_time += 512 * frames.size();
  }
  return f;
}

// A file as ffmpeg writes it with movflags=frag_keyframe+empty_moov: an
// empty moov, then one moof (and its mdat) per entry of `fragments`, holding
// that many one-byte frames at `fps` in ffmpeg's usual timescale.
inline std::string mp4_fragments(const std::vector<std::uint32_t>& fragments, std::uint32_t fps) {
  std::vector<std::vector<std::uint32_t>> sizes;
  for (const std::uint32_t n : fragments) sizes.emplace_back(n, 1);
  return ffmpeg_fragments(sizes, fps).bytes;
}

// Writes the file, making its directory.
inline bool write_mp4(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return quorvel::write_file(path, bytes).ok();
}

}  // namespace quorvel::dataset::fixtures
