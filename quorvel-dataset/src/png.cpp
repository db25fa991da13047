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
const Unit kUnit;

}  // namespace

std::string bit_depth_name(std::uint8_t bits) { return quorvel::format("{}-bit", bits); }

quorvel::Result<Decoded, std::string> decode(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<qv_png, Closer> p(qv_png_open(bytes.data(), bytes.size(), kMaxDecodedBytes));
  if (!p) return err(std::string("not a decodable PNG: out of memory"));
  if (const char* e = qv_png_error(p.get())) return err("not a decodable PNG: " + std::string(e));
  const qv_png_header& h = *qv_png_get_header(p.get());

  // The header alone may promise gigabytes: size the buffer before allocating.
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(h.rowbytes), static_cast<std::uint64_t>(h.height), &total) ||
      total > std::numeric_limits<std::size_t>::max())
    return err(std::string("PNG output size overflows"));
  if (total > kMaxDecodedBytes)
    return err(quorvel::format("PNG decode failed: the decoded image needs {} bytes, above the limit of {} bytes",
                               total, kMaxDecodedBytes));

  Decoded out;
  out.width = h.width;
  out.height = h.height;
  out.bit_depth = static_cast<std::uint8_t>(h.bit_depth);
  out.channels = static_cast<std::uint8_t>(h.channels);
  out.source_palette = (h.source_color_type & kColorMaskPalette) != 0;
  out.source_channels = static_cast<std::uint8_t>(h.source_channels);
  out.source_bit_depth = static_cast<std::uint8_t>(h.source_bit_depth);
  if ((h.color_type & kColorMaskPalette) != 0) {
    out.color = (h.color_type & kColorMaskAlpha) != 0 ? ColorType::Rgba : ColorType::Rgb;
  } else if ((h.color_type & kColorMaskColor) != 0) {
    out.color = (h.color_type & kColorMaskAlpha) != 0 ? ColorType::Rgba : ColorType::Rgb;
  } else {
    out.color = (h.color_type & kColorMaskAlpha) != 0 ? ColorType::GrayscaleAlpha : ColorType::Grayscale;
  }
  out.pixels.resize(static_cast<std::size_t>(total));
  std::vector<std::uint8_t*> rows(h.height);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = out.pixels.data() + r * h.rowbytes;
  if (qv_png_read(p.get(), rows.data()) != 0) return err("PNG decode failed: " + std::string(qv_png_error(p.get())));
  return out;
}

quorvel::Result<Decoded, std::string> decode_8bit(std::span<const std::uint8_t> bytes) {
  auto d = decode(bytes);
  if (!d.ok()) return d;
  if (d->bit_depth != 8) return err("unsupported bit depth " + bit_depth_name(d->bit_depth));
  if (d->pixels.empty()) return err(std::string("empty frame"));
  return d;
}

PixelStats pixel_stats(const Decoded& img) {
  PixelStats st;
  const std::size_t c = img.channels;
  st.channels = img.channels;
  st.count = static_cast<std::uint64_t>(img.width) * img.height;
  for (std::size_t k = 0; k < c; ++k) {
    st.min[k] = std::numeric_limits<double>::infinity();
    st.max[k] = -std::numeric_limits<double>::infinity();
  }
  const std::uint8_t* px = img.pixels.data();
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

// decode() and the checks of an image feature's frame.
quorvel::Result<Decoded, std::string> decode_checked(std::span<const std::uint8_t> bytes, std::uint64_t height,
                                                     std::uint64_t width, std::uint64_t channels) {
  auto d = decode(bytes);
  if (!d.ok()) return d;
  if (d->bit_depth != 8) return err("expected 8-bit samples, decoded " + bit_depth_name(d->bit_depth));
  if (d->height != height || d->width != width || d->channels != channels)
    return err(quorvel::format("decoded {}x{}x{} (h x w x channels), spec declares {}x{}x{}", d->height, d->width,
                               d->channels, height, width, channels));
  // Shape and depth agree here, so the product fits: it is at most the 64 MiB bound.
  const std::uint64_t expect = static_cast<std::uint64_t>(d->height) * d->width * d->channels;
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
  if (__builtin_mul_overflow(stride, std::uint64_t{img.height}, &need) || img.pixels.size() < need)
    return err(std::string("PNG encode failed: fewer samples than width x height x channels"));
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  char msg[256];
  if (qv_png_encode(img.width, img.height, img.channels, img.pixels.data(), static_cast<std::size_t>(stride), &data,
                    &size, msg, sizeof msg) != 0)
    return err("PNG encode failed: " + std::string(msg));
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
  if (reencode && !d->stored_as_decoded()) {
    auto png = encode(*d);
    if (!png.ok()) return err(std::move(png).error());
    out.reencoded = std::move(*png);
  }
  return out;
}

}  // namespace quorvel::dataset::png
