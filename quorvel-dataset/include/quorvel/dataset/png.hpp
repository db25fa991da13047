#pragma once
// PNG decoding for image features: libpng with the expand transform (palette
// to RGB or RGBA, grey below 8 bits to 8 bits, a transparency chunk to an
// alpha channel) and a 64 MiB bound on the decoded buffer, checked against the
// header before anything is allocated; and re-encoding of decoded pixels for
// frames whose file does not store the layout that their feature declares.
// Failures are texts; callers wrap them into their own error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::dataset::png {

inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{1} << 26;

enum class ColorType : std::uint8_t { Grayscale, GrayscaleAlpha, Rgb, Rgba };

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::Grayscale;
  std::uint8_t channels = 0;   // 1 to 4, from the colour type
  std::uint8_t bit_depth = 0;  // bits per decoded sample (8 or 16 after expanding)
  std::vector<std::uint8_t> pixels;  // rows top to bottom, samples interleaved
  // The layout the file itself stores, before expanding.
  bool source_palette = false;
  std::uint8_t source_channels = 0;  // a palette index counts as one
  std::uint8_t source_bit_depth = 0;
  // How many bytes of the file the decoder read: the chunks before the image
  // data and the compressed data up to the image's last row, read ahead in
  // pieces of at most 8 KiB. Compressed data after the last row is never
  // inflated: only the chunk holding that row is read to its end, for its CRC.
  std::uint64_t bytes_read = 0;

  // Whether the file already stores the decoded layout: no palette, and the
  // same depth and channel count. A reader that does not expand (Pillow, and
  // so LeRobot) then gets the same samples.
  bool stored_as_decoded() const {
    return !source_palette && source_channels == channels && source_bit_depth == bit_depth;
  }
};

// Name of a decoded sample depth in messages ("8-bit", "16-bit").
std::string bit_depth_name(std::uint8_t bits);

// Decodes the bytes, stopping at the image's last row (a file may go on
// with compressed data that inflates to far more than the image). Failure
// texts, in the order tested: "not a decodable PNG: {}" (header),
// "PNG output size overflows", "PNG decode failed: {}" (a buffer above the
// 64 MiB bound, or the image data).
quorvel::Result<Decoded, std::string> decode(std::span<const std::uint8_t> bytes);

// decode() for callers that need 8-bit samples and at least one byte, with
// two more failure texts after decode()'s: "unsupported bit depth {}" (the
// bit_depth_name) and "empty frame".
quorvel::Result<Decoded, std::string> decode_8bit(std::span<const std::uint8_t> bytes);

// Per-channel statistics of one 8-bit image over v = sample / 255: minimum,
// maximum, sum and sum of squares (pixels in order), and the pixel count.
struct PixelStats {
  std::array<double, 4> min{};
  std::array<double, 4> max{};
  std::array<double, 4> sum{};
  std::array<double, 4> sum_sq{};
  std::uint8_t channels = 0;
  std::uint64_t count = 0;  // height times width
};

// Statistics of a decoded 8-bit image whose pixels hold height*width*channels samples.
PixelStats pixel_stats(const Decoded& img);

// Encodes a decoded 8-bit image as a non-interlaced 8-bit PNG of its channel
// count (grey, grey and alpha, RGB, RGBA) with fixed settings and no
// ancillary chunk: equal pixels give equal bytes. Failure text:
// "PNG encode failed: {}".
quorvel::Result<std::vector<std::uint8_t>, std::string> encode(const Decoded& img);

// Decodes and measures a PNG that must be 8-bit and of the given shape. The
// header's depth and size are compared before any pixel is decoded. Failure
// texts, in the order tested: those of decode()'s header ("not a decodable
// PNG: {}", "PNG output size overflows", the 64 MiB bound), then
// "expected 8-bit samples, decoded {}",
// "decoded {}x{}x{} (h x w x channels), spec declares {}x{}x{}", then
// "PNG decode failed: {}" for the image data and
// "decoded byte count {} != h*w*c = {}".
quorvel::Result<PixelStats, std::string> decode_png_stats(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                 std::uint64_t width, std::uint64_t channels);

// One accepted frame of an image feature: its statistics and, when the file
// does not itself store 8-bit samples of the declared channel count (a
// palette, grey below 8 bits, a transparency chunk turned into alpha), the
// decoded pixels re-encoded with encode(). Readers that do not expand then
// get the declared layout; the statistics are those of the same pixels.
struct AcceptedFrame {
  PixelStats stats;
  std::optional<std::vector<std::uint8_t>> reencoded;  // empty: store the bytes as given
};

// decode_png_stats() plus, with `reencode`, the re-encoding above; failure
// texts are those of decode_png_stats() and encode().
quorvel::Result<AcceptedFrame, std::string> accept_frame(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                         std::uint64_t width, std::uint64_t channels,
                                                         bool reencode);

}  // namespace quorvel::dataset::png
