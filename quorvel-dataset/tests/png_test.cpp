// PNG decoding against Pillow-made fixtures (tests/data/make_png_fixtures.py
// writes them and Pillow's decoded samples), refusals in the order of their
// texts, images written here with libpng (interlaced, transparency chunks,
// small depths), a header that promises 17 GB, the re-encoding of frames
// whose file does not store the declared layout, and the stop at the image's
// last row: compressed data after it is never inflated.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/dataset/png.hpp"

namespace {

using namespace quorvel::dataset;
namespace json = quorvel::json;

std::vector<std::uint8_t> fixture(const std::string& name) {
  auto r = quorvel::read_file(std::string(QUORVEL_TEST_DATA_DIR) + "/png/" + name + ".png");
  EXPECT_TRUE(r.ok()) << name;
  if (!r.ok()) return {};
  return std::vector<std::uint8_t>(r->begin(), r->end());
}

std::vector<double> numbers(const json::Value& v) {
  std::vector<double> out;
  for (const auto& x : v.as_array()) out.push_back(*x.as_f64());
  return out;
}

TEST(Png, DecodesLikePillowAndMeasures) {
  auto text = quorvel::read_file(std::string(QUORVEL_TEST_DATA_DIR) + "/png_stats.json");
  ASSERT_TRUE(text.ok());
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->as_object().size(), 9u);
  for (const auto& [name, e] : doc->as_object()) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    const std::uint64_t h = *e.find("h")->as_u64(), w = *e.find("w")->as_u64(), c = *e.find("c")->as_u64();
    auto d = png::decode(bytes);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->bit_depth, 8);
    EXPECT_EQ(d->channels, c);
    std::vector<std::uint8_t> want;
    for (const auto& x : e.find("pixels")->as_array()) want.push_back(static_cast<std::uint8_t>(*x.as_u64()));
    EXPECT_EQ(d->pixels, want);

    auto st = png::decode_png_stats(bytes, h, w, c);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->count, h * w);
    EXPECT_EQ(st->channels, c);
    const auto mn = numbers(*e.find("min")), mx = numbers(*e.find("max")), s = numbers(*e.find("sum")),
               sq = numbers(*e.find("sum_sq"));
    for (std::size_t k = 0; k < c; ++k) {
      EXPECT_EQ(st->min[k], mn[k]);
      EXPECT_EQ(st->max[k], mx[k]);
      EXPECT_NEAR(st->sum[k], s[k], 1e-12 * std::max(1.0, s[k]));
      EXPECT_NEAR(st->sum_sq[k], sq[k], 1e-12 * std::max(1.0, sq[k]));
    }
  }
}

TEST(Png, ColourTypesAfterExpanding) {
  struct Case {
    const char* name;
    png::ColorType color;
  } cases[] = {{"grey8", png::ColorType::Grayscale},     {"grey1", png::ColorType::Grayscale},
               {"grey_alpha", png::ColorType::GrayscaleAlpha}, {"grey_trns", png::ColorType::GrayscaleAlpha},
               {"rgb", png::ColorType::Rgb},             {"palette", png::ColorType::Rgb},
               {"rgba", png::ColorType::Rgba},           {"palette_trns", png::ColorType::Rgba}};
  for (const auto& c : cases) {
    auto d = png::decode(fixture(c.name));
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->color, c.color) << c.name;
  }
}

TEST(Png, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::uint64_t h, w, c;
    std::string prefix;
  } cases[] = {
      {"not_png", 9, 13, 1, "not a decodable PNG: "},
      {"truncated_idat", 9, 13, 3, "PNG decode failed: "},
      {"grey16", 9, 13, 1, "expected 8-bit samples, decoded 16-bit"},
      {"huge_header", 65535, 65535, 4,
       "PNG decode failed: the decoded image needs 17179344900 bytes, above the limit of 67108864 bytes"},
      {"rgb", 9, 13, 4, "decoded 9x13x3 (h x w x channels), spec declares 9x13x4"},
      {"palette_trns", 9, 13, 3, "decoded 9x13x4 (h x w x channels), spec declares 9x13x3"},
      {"grey8", 13, 9, 1, "decoded 9x13x1 (h x w x channels), spec declares 13x9x1"},
  };
  for (const auto& c : cases) {
    auto r = png::decode_png_stats(fixture(c.name), c.h, c.w, c.c);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error();
    // A frame is refused as it is measured, re-encoding or not.
    for (const bool reencode : {false, true}) {
      auto a = png::accept_frame(fixture(c.name), c.h, c.w, c.c, reencode);
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), r.error()) << c.name;
    }
  }
  EXPECT_FALSE(png::decode({}).ok());
}

TEST(Png, HugeHeaderIsRefusedBeforeAllocating) {
  auto r = png::decode(fixture("huge_header"));
  ASSERT_FALSE(r.ok());
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  EXPECT_LT(u.ru_maxrss, 100 * 1024) << "peak RSS in KiB";
}

// --- images written with libpng's full API ---

struct Sink {
  std::vector<std::uint8_t> bytes;
};

void sink_write(png_structp p, png_bytep data, png_size_t n) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(p));
  s->bytes.insert(s->bytes.end(), data, data + n);
}
void sink_flush(png_structp) {}

struct Layout {
  std::uint32_t w = 0, h = 0;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB;
  int interlace = PNG_INTERLACE_NONE;
  const png_color* palette = nullptr;
  int num_palette = 0;
  const png_byte* trns = nullptr;  // palette alphas
  int num_trns = 0;
  const png_color_16* trns_colour = nullptr;  // grey or RGB transparency
};

// Rows hold packed samples of the layout's depth. Returns false when libpng
// failed. No object with a destructor lives in this frame between setjmp and
// the end of writing.
bool write_png(Sink* sink, const Layout& l, png_bytep* rows) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, sink, sink_write, sink_flush);
  png_set_IHDR(p, info, l.w, l.h, l.bit_depth, l.color_type, l.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (l.palette) png_set_PLTE(p, info, l.palette, l.num_palette);
  if (l.trns || l.trns_colour) png_set_tRNS(p, info, l.trns, l.num_trns, l.trns_colour);
  png_write_info(p, info);
  if (l.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(p);
  png_write_image(p, rows);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

std::vector<std::uint8_t> written(const Layout& l, std::vector<std::uint8_t>& px, std::size_t row_bytes) {
  std::vector<png_bytep> rows(l.h);
  for (std::uint32_t r = 0; r < l.h; ++r) rows[r] = px.data() + std::size_t{r} * row_bytes;
  Sink sink;
  EXPECT_TRUE(write_png(&sink, l, rows.data()));
  return sink.bytes;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t mul = 37) {
  std::vector<std::uint8_t> px(n);
  for (std::size_t i = 0; i < n; ++i) px[i] = static_cast<std::uint8_t>((i * mul + 11) % 256);
  return px;
}

TEST(Png, Interlaced) {
  const std::uint32_t w = 11, h = 7;
  auto px = pattern(std::size_t{w} * h * 3);
  const auto bytes = written(Layout{.w = w, .h = h, .interlace = PNG_INTERLACE_ADAM7}, px, std::size_t{w} * 3);
  ASSERT_EQ(bytes[28], 1) << "interlace method byte of IHDR";
  auto d = png::decode(bytes);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->pixels, px);
  auto st = png::decode_png_stats(bytes, h, w, 3);
  ASSERT_TRUE(st.ok());
}

// The chunk types of a PNG in file order.
std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& png) {
  std::vector<std::string> out;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t len = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                            (std::size_t{png[at + 2]} << 8) | png[at + 3];
    out.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    at += 12 + len;
  }
  return out;
}

void expect_same_stats(const png::PixelStats& a, const png::PixelStats& b) {
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.min, b.min);
  EXPECT_EQ(a.max, b.max);
  EXPECT_EQ(a.sum, b.sum);
  EXPECT_EQ(a.sum_sq, b.sum_sq);
}

// Every layout the decoder accepts for a channel count: a file that stores
// 8-bit samples of that count is kept byte for byte; any other is re-encoded
// as exactly that, from the pixels its statistics were taken from.
TEST(Png, FramesAreStoredInTheDeclaredLayout) {
  // Sources written here: RGB with a transparent colour (decodes to RGBA), a
  // 4-bit grey, an interlaced 2-bit palette with partial alpha.
  const std::uint32_t w = 10, h = 6;
  auto rgb_px = pattern(std::size_t{w} * h * 3, 53);
  const png_color_16 key{0, 11, 64, 117, 0};  // the first pixel's colour
  const auto rgb_trns = written(Layout{.w = w, .h = h, .trns_colour = &key}, rgb_px, std::size_t{w} * 3);
  auto grey4_px = pattern(std::size_t{(w + 1) / 2} * h, 29);
  const auto grey4 = written(Layout{.w = w, .h = h, .bit_depth = 4, .color_type = PNG_COLOR_TYPE_GRAY}, grey4_px,
                             (w + 1) / 2);
  const png_color pal[4] = {{0, 0, 0}, {255, 0, 10}, {20, 200, 30}, {40, 50, 250}};
  const png_byte pal_alpha[2] = {0, 128};
  auto pal2_px = pattern(std::size_t{(w + 3) / 4} * h, 71);
  const auto pal2 = written(Layout{.w = w,
                                   .h = h,
                                   .bit_depth = 2,
                                   .color_type = PNG_COLOR_TYPE_PALETTE,
                                   .interlace = PNG_INTERLACE_ADAM7,
                                   .palette = pal,
                                   .num_palette = 4,
                                   .trns = pal_alpha,
                                   .num_trns = 2},
                            pal2_px, (w + 3) / 4);
  auto interlaced_px = pattern(std::size_t{w} * h * 3);
  const auto interlaced =
      written(Layout{.w = w, .h = h, .interlace = PNG_INTERLACE_ADAM7}, interlaced_px, std::size_t{w} * 3);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t h, w, c;
    bool reencoded;
  } cases[] = {
      {"rgb", fixture("rgb"), 9, 13, 3, false},
      {"rgba", fixture("rgba"), 9, 13, 4, false},
      {"grey8", fixture("grey8"), 9, 13, 1, false},
      {"grey_alpha", fixture("grey_alpha"), 9, 13, 2, false},
      {"rgb_gamma1", fixture("rgb_gamma1"), 9, 13, 3, false},
      {"interlaced rgb", interlaced, h, w, 3, false},
      {"palette", fixture("palette"), 9, 13, 3, true},
      {"palette_trns", fixture("palette_trns"), 9, 13, 4, true},
      {"grey1", fixture("grey1"), 9, 13, 1, true},
      {"grey_trns", fixture("grey_trns"), 9, 13, 2, true},
      {"rgb with a transparent colour", rgb_trns, h, w, 4, true},
      {"4-bit grey", grey4, h, w, 1, true},
      {"interlaced 2-bit palette with alpha", pal2, h, w, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = png::decode(c.bytes);
    ASSERT_TRUE(src.ok()) << src.error();
    auto measured = png::decode_png_stats(c.bytes, c.h, c.w, c.c);
    ASSERT_TRUE(measured.ok()) << measured.error();

    auto kept = png::accept_frame(c.bytes, c.h, c.w, c.c, false);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_FALSE(kept->reencoded);
    expect_same_stats(kept->stats, *measured);

    auto a = png::accept_frame(c.bytes, c.h, c.w, c.c, true);
    ASSERT_TRUE(a.ok()) << a.error();
    expect_same_stats(a->stats, *measured);
    ASSERT_EQ(a->reencoded.has_value(), c.reencoded);
    if (!c.reencoded) continue;

    const auto& stored = *a->reencoded;
    auto back = png::decode(stored);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back->stored_as_decoded());
    EXPECT_FALSE(back->source_palette);
    EXPECT_EQ(back->source_bit_depth, 8);
    EXPECT_EQ(back->source_channels, c.c);
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_EQ(back->pixels, src->pixels);
    EXPECT_EQ(stored[28], 0) << "not interlaced";
    EXPECT_EQ(chunk_types(stored).front(), "IHDR");
    for (const auto& t : chunk_types(stored)) EXPECT_TRUE(t == "IHDR" || t == "IDAT" || t == "IEND") << t;
    EXPECT_EQ(chunk_types(stored).back(), "IEND");

    // Deterministic, and a fixed point: the stored bytes are kept as they are.
    auto again = png::accept_frame(c.bytes, c.h, c.w, c.c, true);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->reencoded, stored);
    auto of_stored = png::accept_frame(stored, c.h, c.w, c.c, true);
    ASSERT_TRUE(of_stored.ok());
    EXPECT_FALSE(of_stored->reencoded);
    expect_same_stats(of_stored->stats, *measured);
  }
}

TEST(Png, EncodeRefusesWhatItCannotWrite) {
  png::Decoded d;
  d.width = 4;
  d.height = 3;
  d.channels = 3;
  d.bit_depth = 16;
  d.pixels.assign(4 * 3 * 3 * 2, 0);
  auto r = png::encode(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PNG encode failed: needs 8-bit samples of 1 to 4 channels, got 16-bit x 3");
  d.bit_depth = 8;
  d.pixels.assign(4 * 3 * 3 - 1, 0);
  r = png::encode(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PNG encode failed: fewer samples than width x height x channels");
  d.pixels.push_back(0);
  ASSERT_TRUE(png::encode(d).ok());
}

// --- the stop at the image's last row ---

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void source_read(png_structp p, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(p));
  if (n > s->size - s->pos) png_error(p, "unexpected end of data");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

// libpng's plain read with decode()'s transforms, png_read_image to the end
// of the compressed stream: the pixels decode() must give. Returns a malloc'd
// buffer of height x rowbytes bytes, or null when libpng failed. No object
// with a destructor lives in this frame.
std::uint8_t* libpng_read(Source* src, std::size_t* size) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  std::uint8_t* volatile buf = nullptr;
  png_bytep* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::free(buf);
    std::free(rows);
    return nullptr;
  }
  png_set_read_fn(p, src, source_read);
  png_read_info(p, info);
  png_set_expand(p);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  const std::size_t rb = png_get_rowbytes(p, info);
  const png_uint_32 h = png_get_image_height(p, info);
  buf = static_cast<std::uint8_t*>(std::malloc(rb * h));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
  for (png_uint_32 r = 0; r < h; ++r) rows[r] = buf + r * rb;
  png_read_image(p, rows);
  png_destroy_read_struct(&p, &info, nullptr);
  std::free(rows);
  *size = rb * h;
  return buf;
}

std::vector<std::uint8_t> reference_pixels(const std::vector<std::uint8_t>& png) {
  Source src{png.data(), png.size(), 0};
  std::size_t n = 0;
  std::uint8_t* buf = libpng_read(&src, &n);
  EXPECT_NE(buf, nullptr);
  if (buf == nullptr) return {};
  std::vector<std::uint8_t> out(buf, buf + n);
  std::free(buf);
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t n,
               bool bad_crc = false) {
  std::vector<std::uint8_t> c(8 + n + 4);
  for (int k = 0; k < 4; ++k) c[k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
  std::memcpy(c.data() + 4, type, 4);
  if (n > 0) std::memcpy(c.data() + 8, data, n);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(n + 4)));
  if (bad_crc) crc ^= 1;
  for (int k = 0; k < 4; ++k) c[8 + n + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  out.insert(out.end(), c.begin(), c.end());
}

std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t>& z) {
  std::vector<std::uint8_t> out(1 << 16);
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = static_cast<uInt>(z.size());
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    s.next_out = out.data() + have;
    s.avail_out = static_cast<uInt>(out.size() - have);
    const int r = inflate(&s, Z_NO_FLUSH);
    have = out.size() - s.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) {
      ADD_FAILURE() << "inflate " << r;
      break;
    }
  }
  inflateEnd(&s);
  out.resize(have);
  return out;
}

// One zlib stream: `data`, then `tail` `times` over.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& tail = {},
                                   std::size_t times = 0) {
  std::vector<std::uint8_t> out;
  z_stream s{};
  EXPECT_EQ(deflateInit(&s, 9), Z_OK);
  auto feed = [&](const std::uint8_t* p, std::size_t n, int flush) {
    std::uint8_t buf[1 << 14];
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = static_cast<uInt>(n);
    do {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      deflate(&s, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    } while (s.avail_out == 0);
  };
  feed(data.data(), data.size(), Z_NO_FLUSH);
  for (std::size_t k = 0; k < times; ++k) feed(tail.data(), tail.size(), Z_NO_FLUSH);
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&s);
  return out;
}

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

// Bytes that deflate does not shrink.
std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

struct Rebuilt {
  std::vector<std::uint8_t> png;
  std::size_t first_idat_data = 0;  // offset of the first IDAT's data
};

// `png` with its image data recompressed and followed, in the same zlib
// stream, by `tail` `times` over, in IDAT chunks of at most `piece` bytes;
// `damage` spoils the CRC of the IDAT chunk of that index (-1: none).
Rebuilt with_trailing(const std::vector<std::uint8_t>& png, const std::vector<std::uint8_t>& tail, std::size_t times,
                      std::size_t piece, int damage = -1) {
  Rebuilt r;
  r.png.assign(png.begin(), png.begin() + 8);
  std::vector<std::uint8_t> z;
  std::size_t at = 8;
  bool wrote = false;
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(png.data() + at);
    const char* type = reinterpret_cast<const char*>(png.data() + at + 4);
    const std::uint8_t* data = png.data() + at + 8;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      z.insert(z.end(), data, data + len);
    } else {
      if (!z.empty() && !wrote) {
        const auto body = deflated(inflated(z), tail, times);
        r.first_idat_data = r.png.size() + 8;
        int k = 0;
        for (std::size_t s = 0; s < body.size(); s += piece, ++k) {
          put_chunk(r.png, "IDAT", body.data() + s, std::min(piece, body.size() - s), k == damage);
        }
        wrote = true;
      }
      put_chunk(r.png, std::string(type, 4).c_str(), data, len);
    }
    at += 12 + len;
  }
  return r;
}

struct Written {
  std::string name;
  std::vector<std::uint8_t> png;
};

// Layouts of every kind the expand transform meets, at sizes whose last row
// lies in each interlace pass that can hold it (6 for two rows or more, 5 for
// one row of two pixels or more, 0 for one pixel), written by libpng.
std::vector<Written> layouts() {
  std::vector<png_color> palette(256);
  for (int i = 0; i < 256; ++i) {
    palette[static_cast<std::size_t>(i)] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i),
                                            static_cast<png_byte>(i * 13)};
  }
  std::vector<png_byte> alphas(256);
  for (int i = 0; i < 256; ++i) alphas[static_cast<std::size_t>(i)] = static_cast<png_byte>(i * 3);
  const png_color_16 grey_key{0, 0, 0, 0, 5};
  struct Kind {
    const char* name;
    int color_type, depth, samples;  // samples per pixel as stored
    bool trns;
  } kinds[] = {
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, 3, false},       {"rgba8", PNG_COLOR_TYPE_RGBA, 8, 4, false},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, 1, false},      {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, false},
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, 1, false},      {"grey4 trns", PNG_COLOR_TYPE_GRAY, 4, 1, true},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, 1, false}, {"palette8 trns", PNG_COLOR_TYPE_PALETTE, 8, 1, true},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, 3, false},      {"grey16", PNG_COLOR_TYPE_GRAY, 16, 1, false},
  };
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 1}, {1, 4}, {2, 2}, {13, 9}, {6, 4}};
  std::vector<Written> out;
  for (const auto& k : kinds) {
    for (const int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
      for (const auto& [w, h] : sizes) {
        const std::size_t row_bytes = (std::size_t{w} * k.samples * k.depth + 7) / 8;
        auto px = pattern(row_bytes * h, 41);
        const bool pal = k.color_type == PNG_COLOR_TYPE_PALETTE;
        Layout l{.w = w,
                 .h = h,
                 .bit_depth = k.depth,
                 .color_type = k.color_type,
                 .interlace = interlace,
                 .palette = pal ? palette.data() : nullptr,
                 .num_palette = pal ? 1 << k.depth : 0,
                 .trns = pal && k.trns ? alphas.data() : nullptr,
                 .num_trns = pal && k.trns ? 1 << k.depth : 0,
                 .trns_colour = !pal && k.trns ? &grey_key : nullptr};
        out.push_back({std::string(k.name) + (interlace ? " interlaced " : " ") + std::to_string(w) + "x" +
                           std::to_string(h),
                       written(l, px, row_bytes)});
      }
    }
  }
  return out;
}

// The stop at the last row gives the pixels of libpng's own read to the end,
// for every layout and last interlace pass. With 32 KiB that deflate cannot
// shrink after the image in its zlib stream, in one IDAT or in many, the
// decoder reads no more than one 8 KiB piece of compressed data: the rest is
// never inflated.
TEST(Png, StopsAtTheLastRowWithLibpngsPixels) {
  constexpr std::size_t kReadAhead = 8192;
  const auto tail = noise(std::size_t{32} << 10);
  for (const auto& l : layouts()) {
    SCOPED_TRACE(l.name);
    const auto want = reference_pixels(l.png);
    auto d = png::decode(l.png);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->pixels, want);
    for (const std::size_t piece : {std::size_t{1} << 30, std::size_t{4096}}) {
      const auto tailed = with_trailing(l.png, tail, 1, piece);
      ASSERT_GT(tailed.png.size(), tail.size());
      auto t = png::decode(tailed.png);
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(t->pixels, want);
      EXPECT_LE(t->bytes_read, tailed.first_idat_data + std::min(piece, kReadAhead));
    }
  }
}

// The frame, scaled down: 6x4 RGB whose stream goes on with 64 MiB of
// zeros. It is measured and kept as the bare image is, and the decoder reads
// a small fraction of its compressed data.
TEST(Png, TrailingCompressedDataIsNeverInflated) {
  const std::uint32_t w = 6, h = 4;
  auto px = pattern(std::size_t{w} * h * 3);
  const auto bare = written(Layout{.w = w, .h = h}, px, std::size_t{w} * 3);
  const auto tailed = with_trailing(bare, zeros(std::size_t{1} << 20), 64, std::size_t{1} << 30);
  ASSERT_GT(tailed.png.size(), std::size_t{60000});  // 64 MiB of zeros deflate to about 64 KB

  auto d = png::decode(tailed.png);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->pixels, px);
  EXPECT_LT(d->bytes_read, std::size_t{10000});
  auto bare_d = png::decode(bare);
  ASSERT_TRUE(bare_d.ok());
  EXPECT_EQ(bare_d->bytes_read, bare.size() - 4 - 12) << "all but the IDAT's CRC and the IEND chunk";

  auto measured = png::decode_png_stats(bare, h, w, 3);
  ASSERT_TRUE(measured.ok());
  for (const bool reencode : {false, true}) {
    auto a = png::accept_frame(tailed.png, h, w, 3, reencode);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_FALSE(a->reencoded);
    expect_same_stats(a->stats, *measured);
  }
}

// The chunk holding the image's last compressed bytes is still read to its
// end and its CRC checked, as before; chunks after it are not read at all.
TEST(Png, TheChunkOfTheLastRowIsCheckedThoseAfterItAreNot) {
  const std::uint32_t w = 6, h = 4;
  auto px = pattern(std::size_t{w} * h * 3);
  const auto bare = written(Layout{.w = w, .h = h}, px, std::size_t{w} * 3);
  const auto tail = noise(std::size_t{16} << 10);
  const auto one = with_trailing(bare, tail, 1, std::size_t{1} << 30, 0);
  const auto first_of_many = with_trailing(bare, tail, 1, 512, 0);
  const auto later = with_trailing(bare, tail, 1, 512, 1);
  std::vector<std::uint8_t> cut(one.png.begin(), one.png.begin() + static_cast<std::ptrdiff_t>(one.png.size() / 2));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: decodes to px
  } cases[] = {
      {"the one IDAT's CRC spoilt", one.png, "PNG decode failed: IDAT: CRC error"},
      {"the one IDAT cut short", cut, "PNG decode failed: unexpected end of data"},
      {"the first of many IDATs' CRC spoilt", first_of_many.png, "PNG decode failed: IDAT: CRC error"},
      {"a later IDAT's CRC spoilt", later.png, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = png::decode(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->pixels, px);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), c.error);
    }
  }
}

// A PNG with the given header fields and one IDAT chunk of `idat`.
std::vector<std::uint8_t> hand_made(std::uint32_t w, std::uint32_t h, int depth, int colour,
                                    const std::vector<std::uint8_t>& idat) {
  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::uint8_t ihdr[13] = {};
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<std::uint8_t>(w >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<std::uint8_t>(h >> (24 - 8 * k));
  }
  ihdr[8] = static_cast<std::uint8_t>(depth);
  ihdr[9] = static_cast<std::uint8_t>(colour);
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  put_chunk(out, "IDAT", idat.data(), idat.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

// A frame's depth and size are compared from its header, before any pixel
// is decoded: image data that cannot be decoded at all is never reached when
// the header already does not fit, and a 4000x4000 frame offered to a 4x6
// feature is refused for its size. A frame that fits has its data decoded.
TEST(Png, TheHeaderIsComparedBeforeDecoding) {
  const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  std::vector<std::uint8_t> grey_rows;
  for (int r = 0; r < 4000; ++r) {
    grey_rows.push_back(0);
    grey_rows.insert(grey_rows.end(), 4000, 0x80);
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t h, w, c;
    std::string error;
  } cases[] = {
      {"wrong width, undecodable data", hand_made(7, 4, 8, PNG_COLOR_TYPE_RGB, garbage), 4, 6, 3,
       "decoded 4x7x3 (h x w x channels), spec declares 4x6x3"},
      {"16-bit, undecodable data", hand_made(6, 4, 16, PNG_COLOR_TYPE_RGB, garbage), 4, 6, 3,
       "expected 8-bit samples, decoded 16-bit"},
      {"4000x4000 grey in a 4x6 feature", hand_made(4000, 4000, 8, PNG_COLOR_TYPE_GRAY, deflated(grey_rows)), 4,
       6, 1, "decoded 4000x4000x1 (h x w x channels), spec declares 4x6x1"},
      {"fits, undecodable data", hand_made(6, 4, 8, PNG_COLOR_TYPE_RGB, garbage), 4, 6, 3,
       "PNG decode failed: IDAT: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = png::decode_png_stats(c.bytes, c.h, c.w, c.c);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    auto a = png::accept_frame(c.bytes, c.h, c.w, c.c, true);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
  }
}

}  // namespace
