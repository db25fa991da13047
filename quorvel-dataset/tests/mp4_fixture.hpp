#pragma once
// Tiny mp4 headers built box by box: ftyp, then moov holding mvhd and one
// trak(mdia(mdhd, hdlr)). No media data; the writer and the doctor read only
// the declared durations.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

inline std::string trak(std::uint32_t timescale, std::uint64_t duration, std::string_view handler = "vide",
                        int version = 0) {
  return box("trak", box("tkhd", std::string(84, '\0')) +
                         box("mdia", time_header("mdhd", timescale, duration, version) + hdlr(handler)));
}

inline std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41"); }

// An mp4 whose video track lasts duration / timescale seconds (the movie
// header says the same).
inline std::string mp4_header(std::uint32_t timescale, std::uint64_t duration) {
  return ftyp() + box("moov", time_header("mvhd", 1000, duration * 1000 / timescale) + trak(timescale, duration));
}

// An mp4 holding `frames` frames at `fps`, in ffmpeg's usual timescale.
inline std::string mp4_frames(std::uint64_t frames, std::uint32_t fps) {
  return mp4_header(fps * 512, frames * 512);
}

// Writes the file, making its directory.
inline bool write_mp4(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return quorvel::write_file(path, bytes).ok();
}

}  // namespace quorvel::dataset::fixtures
