/*
 * Decodes PNG data through the C shim in two steps: read_header opens the data and reads the
 * header, and read_pixels, called only after the decoded size has been checked against
 * kMaxDecodedBytes, allocates the rows and decodes into them. decode, decode_8bit and
 * decode_checked build on these two steps, and decode_checked compares depth and shape between
 * them. pixel_stats scales every sample to [0, 1] and gathers per-channel min, max, sum and sum of
 * squares. encode writes 8-bit pixels back as PNG with the shim's fixed settings. accept_frame
 * chains the check, the statistics and an optional re-encode.
 */
#include "quorvel/dataset/png.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include "png_shim/png_shim.h"
#include "quorvel/base/numfmt.hpp"

namespace quorvel::dataset::png {

namespace {

// libpng's colour-type bits (png.h is kept out of C++ code).
constexpr int kColorMaskPalette = 1;
constexpr int kColorMaskColor = 2;
constexpr int kColorMaskAlpha = 4;

// Deleter for the shim handle, so every early return in read_header and read_pixels releases
// libpng's state.
struct Closer {
  void operator()(qv_png* p) const { qv_png_close(p); }
};

// sample / 255 for every sample value, the same double the division gives.
struct Unit {
  std::array<double, 256> v{};
  Unit() {
    for (int s = 0; s < 256; ++s) v[static_cast<std::size_t>(s)] = static_cast<double>(s) / 255.0;
  }
};
// Built once at static initialisation; pixel_stats then does one lookup per sample instead of one
// division.
const Unit kUnit;

// A PNG whose header has been read and whose decoded size is within the
// bound: everything of the image but its pixels.
struct Opened {
  std::unique_ptr<qv_png, Closer> png;
  Decoded img;  // pixels still empty
  std::size_t rowbytes = 0;
  std::size_t total = 0;  // rowbytes times height
};

quorvel::Result<Opened, std::string> read_header(std::span<const std::uint8_t> bytes) {
  Opened o;
  // kMaxDecodedBytes also caps libpng's per-chunk allocations, so an oversized chunk fails here
  // before any pixel buffer exists.
  o.png.reset(qv_png_open(bytes.data(), bytes.size(), kMaxDecodedBytes));
  qv_png* p = o.png.get();
  // qv_png_open returns null only when it cannot allocate the handle itself.
  if (!p) return err(std::string("not a decodable PNG: out of memory"));
  // A handle that exists may still carry a failure, such as a bad signature or a header libpng
  // rejects.
  if (const char* e = qv_png_error(p)) return err("not a decodable PNG: " + std::string(e));
  const qv_png_header& h = *qv_png_get_header(p);

  // The header alone may promise gigabytes: size the buffer before allocating.
  std::uint64_t total = 0;
  // Example: an 8000x6000 RGBA image has 32000 rowbytes times 6000 rows, which is 192,000,000
  // bytes. It is refused below if that exceeds the bound, and nothing is allocated.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(h.rowbytes), static_cast<std::uint64_t>(h.height), &total) ||
      total > std::numeric_limits<std::size_t>::max())
    return err(std::string("PNG output size overflows"));
  if (total > kMaxDecodedBytes)
    return err(quorvel::format("PNG decode failed: the decoded image needs {} bytes, above the limit of {} bytes",
                               total, kMaxDecodedBytes));
  o.rowbytes = h.rowbytes;
  o.total = static_cast<std::size_t>(total);

  Decoded& out = o.img;
  out.width = h.width;
  out.height = h.height;
  out.bit_depth = static_cast<std::uint8_t>(h.bit_depth);
  out.channels = static_cast<std::uint8_t>(h.channels);
  out.source_palette = (h.source_color_type & kColorMaskPalette) != 0;
  out.source_channels = static_cast<std::uint8_t>(h.source_channels);
  out.source_bit_depth = static_cast<std::uint8_t>(h.source_bit_depth);
  // The colour type is the one after the expand transform, so palette images have already become
  // RGB, or RGBA when tRNS was present.
  if ((h.color_type & kColorMaskPalette) != 0) {
    out.color = (h.color_type & kColorMaskAlpha) != 0 ? ColorType::Rgba : ColorType::Rgb;
  } else if ((h.color_type & kColorMaskColor) != 0) {
    out.color = (h.color_type & kColorMaskAlpha) != 0 ? ColorType::Rgba : ColorType::Rgb;
  } else {
    out.color = (h.color_type & kColorMaskAlpha) != 0 ? ColorType::GrayscaleAlpha : ColorType::Grayscale;
  }
  // At this point only the header has been read; read_pixels overwrites this count after decoding.
  out.bytes_read = qv_png_bytes_read(p);
  return o;
}

quorvel::Result<Decoded, std::string> read_pixels(Opened&& o) {
  Decoded out = std::move(o.img);
  out.pixels.resize(o.total);
  std::vector<std::uint8_t*> rows(out.height);
  // The offset r * rowbytes stays below total, which has already been shown to fit in size_t.
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = out.pixels.data() + r * o.rowbytes;
  const int failed = qv_png_read(o.png.get(), rows.data());
  out.bytes_read = qv_png_bytes_read(o.png.get());
  if (failed != 0) return err("PNG decode failed: " + std::string(qv_png_error(o.png.get())));
  return out;
}

}  // namespace

std::string bit_depth_name(std::uint8_t bits) { return quorvel::format("{}-bit", bits); }

quorvel::Result<Decoded, std::string> decode(std::span<const std::uint8_t> bytes) {
  auto o = read_header(bytes);
  if (!o.ok()) return err(std::move(o).error());
  return read_pixels(std::move(*o));
}

quorvel::Result<Decoded, std::string> decode_8bit(std::span<const std::uint8_t> bytes) {
  auto d = decode(bytes);
  if (!d.ok()) return d;
  // The expand transform widens depths below 8 but keeps 16-bit samples, which end up here.
  if (d->bit_depth != 8) return err("unsupported bit depth " + bit_depth_name(d->bit_depth));
  if (d->pixels.empty()) return err(std::string("empty frame"));
  return d;
}

PixelStats pixel_stats(const Decoded& img) {
  PixelStats st;
  const std::size_t c = img.channels;
  st.channels = img.channels;
  // Pixels, not samples, counted in 64 bits so that width times height cannot wrap.
  st.count = static_cast<std::uint64_t>(img.width) * img.height;
  for (std::size_t k = 0; k < c; ++k) {
    // With no pixels, min stays at +inf and max at -inf.
    st.min[k] = std::numeric_limits<double>::infinity();
    st.max[k] = -std::numeric_limits<double>::infinity();
  }
  const std::uint8_t* px = img.pixels.data();
  // Rounds the byte count down to whole pixels, for example 10 bytes at 3 channels gives 9. Zero
  // channels gives 0, so the loop never runs.
  const std::size_t n = img.pixels.size() / (c == 0 ? 1 : c) * c;
  for (std::size_t i = 0; i < n; i += c) {
    for (std::size_t k = 0; k < c; ++k) {
      const double v = kUnit.v[px[i + k]];
      if (v < st.min[k]) st.min[k] = v;
      if (v > st.max[k]) st.max[k] = v;
      st.sum[k] += v;
      st.sum_sq[k] += v * v;
    }
  }
  return st;
}

namespace {

// decode() and the checks of an image feature's frame. Depth and size come
// from the header and are compared before any pixel is decoded: a frame that
// cannot fit the feature costs no decoding, whatever size it claims.
quorvel::Result<Decoded, std::string> decode_checked(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                     std::uint64_t width, std::uint64_t channels) {
  auto o = read_header(bytes);
  if (!o.ok()) return err(std::move(o).error());
  const Decoded& h = o->img;
  // Checked before read_pixels, so a frame of the wrong depth or shape is never decompressed.
  if (h.bit_depth != 8) return err("expected 8-bit samples, decoded " + bit_depth_name(h.bit_depth));
  if (h.height != height || h.width != width || h.channels != channels)
    return err(quorvel::format("decoded {}x{}x{} (h x w x channels), spec declares {}x{}x{}", h.height, h.width,
                               h.channels, height, width, channels));
  auto d = read_pixels(std::move(*o));
  if (!d.ok()) return d;
  // Shape and depth agree here, so the product fits: it is at most the 64 MiB bound.
  const std::uint64_t expect = static_cast<std::uint64_t>(d->height) * d->width * d->channels;
  // total is rowbytes times height, so this fails when rows carry bytes beyond w*c.
  if (d->pixels.size() != expect)
    return err(quorvel::format("decoded byte count {} != h*w*c = {}", d->pixels.size(), expect));
  return d;
}

}  // namespace

quorvel::Result<std::vector<std::uint8_t>, std::string> encode(const Decoded& img) {
  if (img.bit_depth != 8 || img.channels < 1 || img.channels > 4)
    return err("PNG encode failed: needs 8-bit samples of 1 to 4 channels, got " + bit_depth_name(img.bit_depth) +
               quorvel::format(" x {}", img.channels));
  // width * 4 fits in 64 bits; the product with the height may not.
  const std::uint64_t stride = std::uint64_t{img.width} * img.channels;
  std::uint64_t need = 0;
  // A pixel buffer longer than needed is accepted; only the first height rows of stride bytes are
  // encoded.
  if (__builtin_mul_overflow(stride, std::uint64_t{img.height}, &need) || img.pixels.size() < need)
    return err(std::string("PNG encode failed: fewer samples than width x height x channels"));
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  char msg[256];
  if (qv_png_encode(img.width, img.height, img.channels, img.pixels.data(), static_cast<std::size_t>(stride), &data,
                    &size, msg, sizeof msg) != 0)
    return err("PNG encode failed: " + std::string(msg));
  // Frees the shim's malloc'd buffer after the copy, and also if building the vector throws.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(data, &std::free);
  return std::vector<std::uint8_t>(data, data + size);
}

quorvel::Result<PixelStats, std::string> decode_png_stats(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                 std::uint64_t width, std::uint64_t channels) {
  auto d = decode_checked(bytes, height, width, channels);
  if (!d.ok()) return err(std::move(d).error());
  return pixel_stats(*d);
}

quorvel::Result<AcceptedFrame, std::string> accept_frame(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                         std::uint64_t width, std::uint64_t channels,
                                                         bool reencode) {
  auto d = decode_checked(bytes, height, width, channels);
  if (!d.ok()) return err(std::move(d).error());
  AcceptedFrame out;
  out.stats = pixel_stats(*d);
  // The decoded pixels are re-encoded only when asked and when stored_as_decoded() is false;
  // otherwise reencoded keeps its default.
  if (reencode && !d->stored_as_decoded()) {
    auto png = encode(*d);
    if (!png.ok()) return err(std::move(png).error());
    out.reencoded = std::move(*png);
  }
  return out;
}

}  // namespace quorvel::dataset::png
