// PNG decoding against Pillow-made fixtures (tests/data/make_png_fixtures.py
// writes them and Pillow's decoded samples), refusals in the order of their
// texts, images written here with libpng (interlaced, transparency chunks,
// small depths), a header that promises 17 GB, and the re-encoding of frames
// whose file does not store the declared layout.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>

#include <cmath>
#include <csetjmp>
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

}  // namespace
