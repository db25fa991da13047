// Arbitrary bytes through PNG decoding. Checks: no crash, no allocation beyond
// the 64 MiB bound; a decode that succeeds holds height * row bytes samples,
// 1 to 4 channels of 8 or 16 bits, and its statistics lie in [0, 1]; a
// re-encoded frame decodes to the same pixels in the layout it declares; and
// whenever libpng decodes the whole file on its own (same transforms, same
// bound), our decoder, which leaves libpng at the image's last row, succeeds
// with the same pixels.
//
// Each input runs twice: as given, and with every chunk's CRC made right, so
// that mutations inside chunks reach the decoder instead of the CRC check.
// An empty corpus directory is seeded with small images libpng writes in
// every colour type, depth and interlacing, so the fuzzer starts from real
// files rather than from nothing.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>
#include <zlib.h>

#include "quorvel/base/io.hpp"
#include "quorvel/dataset/png.hpp"
#include "seed_corpus.hpp"

namespace {

using namespace quorvel::dataset;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The bytes with the CRC of every whole chunk after the signature recomputed.
std::vector<std::uint8_t> with_right_crcs(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> b(in.begin(), in.end());
  std::size_t at = 8;
  while (b.size() >= at + 12) {
    const std::size_t len = be32(b.data() + at);
    if (len > b.size() - at - 12) break;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data() + at + 4, len + 4));
    for (int i = 0; i < 4; ++i) b[at + 8 + len + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += len + 12;
  }
  return b;
}

// libpng decoding the whole file (the rest of the stream included), with the
// transforms and bound our decoder uses; empty when libpng fails or the
// image is beyond the bound. Nothing with a destructor lives between setjmp
// and the end of reading.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

void read_fn(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(p));
  if (n > r->bytes.size() - r->pos) png_error(p, "unexpected end of data");
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}

// Quiet: libpng's default handlers print every message of every input.
void quiet_error(png_structp p, png_const_charp) { png_longjmp(p, 1); }
void quiet_warning(png_structp, png_const_charp) {}

bool libpng_whole(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* pixels) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return false;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  png_infop info = png_create_info_struct(p);
  Reader reader{bytes};
  std::vector<png_bytep>* rows = new std::vector<png_bytep>;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    delete rows;
    return false;
  }
  png_set_read_fn(p, &reader, read_fn);
  png_set_chunk_malloc_max(p, png::kMaxDecodedBytes);
  png_read_info(p, info);
  png_set_expand(p);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  const std::uint64_t rowbytes = png_get_rowbytes(p, info), height = png_get_image_height(p, info);
  if (rowbytes * height > png::kMaxDecodedBytes) png_error(p, "beyond the bound");
  pixels->assign(rowbytes * height, 0);
  rows->resize(height);
  for (std::size_t r = 0; r < height; ++r) (*rows)[r] = pixels->data() + r * rowbytes;
  png_read_image(p, rows->data());
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  delete rows;
  return true;
}

void run(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> whole;
  const bool whole_ok = libpng_whole(bytes, &whole);
  auto d = png::decode(bytes);
  if (whole_ok) check(d.ok() && d->pixels == whole, "the same pixels as libpng's whole decode");
  if (!d.ok()) return;
  check(d->channels >= 1 && d->channels <= 4, "channel count");
  check(d->bit_depth == 8 || d->bit_depth == 16, "bit depth");
  const std::uint64_t expect = std::uint64_t{d->width} * d->height * d->channels * (d->bit_depth / 8);
  check(d->pixels.size() == expect, "decoded size");
  check(d->pixels.size() <= png::kMaxDecodedBytes, "memory bound");
  check(d->bytes_read <= bytes.size(), "read within the bytes");
  auto st = png::decode_png_stats(bytes, d->height, d->width, d->channels);
  if (d->bit_depth != 8) {
    check(!st.ok(), "16-bit refused");
    return;
  }
  check(st.ok(), "stats of a decodable 8-bit image");
  for (std::size_t c = 0; c < d->channels; ++c) {
    if (st->count == 0) continue;
    check(st->min[c] >= 0 && st->max[c] <= 1 && st->min[c] <= st->max[c], "sample range");
  }
  auto a = png::accept_frame(bytes, d->height, d->width, d->channels, true);
  check(a.ok(), "a measured frame is accepted");
  check(a->reencoded.has_value() != d->stored_as_decoded(), "re-encoded exactly when the layout differs");
  if (a->reencoded) {
    auto back = png::decode(*a->reencoded);
    check(back.ok() && back->stored_as_decoded() && back->pixels == d->pixels, "re-encoding round trip");
  }
}

// ---- seeds -------------------------------------------------------------------

void write_fn(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(p));
  out->append(reinterpret_cast<const char*>(data), n);
}
void flush_fn(png_structp) {}

// A w x h image of the layout, its samples a pattern; tRNS when asked.
std::string seed_png(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace, bool trns) {
  static const png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {10, 20, 30}};
  static const png_byte alphas[2] = {0, 128};
  png_color_16 key{};
  key.gray = 1;
  key.red = 2;
  const int channels = colour == PNG_COLOR_TYPE_RGB         ? 3
                       : colour == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                             : 1;
  const std::size_t rowbytes = (std::size_t{w} * channels * depth + 7) / 8;
  std::vector<std::uint8_t> px(rowbytes * h);
  // Palette indices stay below the palette's size at every depth.
  const unsigned mask = colour != PNG_COLOR_TYPE_PALETTE ? 0xff : depth == 8 ? 0x03 : depth == 4 ? 0x33 : 0xff;
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 37 + 11) & mask);
  std::vector<png_bytep> rows(h);
  for (std::uint32_t r = 0; r < h; ++r) rows[r] = px.data() + r * rowbytes;

  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return {};
  }
  png_set_write_fn(p, &out, write_fn, flush_fn);
  png_set_IHDR(p, info, w, h, depth, colour, interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(p, info, palette, std::min(4, 1 << depth));
  if (trns) png_set_tRNS(p, info, alphas, 2, &key);
  png_write_info(p, info);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(p);
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

void write_seeds(const std::string& dir) {
  struct Kind {
    int colour;
    std::initializer_list<int> depths;
  };
  const Kind kinds[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                        {PNG_COLOR_TYPE_RGB, {8, 16}},           {PNG_COLOR_TYPE_RGB_ALPHA, {8}},
                        {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}}};
  int n = 0;
  for (const Kind& k : kinds) {
    for (int depth : k.depths) {
      for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        const bool trns_allowed = (k.colour & PNG_COLOR_MASK_ALPHA) == 0;
        for (bool trns : {false, true}) {
          if (trns && !trns_allowed) continue;
          for (auto [w, h] : {std::pair{5u, 3u}, std::pair{1u, 1u}}) {
            const std::string s = seed_png(w, h, depth, k.colour, interlace, trns);
            if (!s.empty()) (void)quorvel::write_file(dir + "/seed" + std::to_string(n++), s);
          }
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel::fuzz::seed_empty_corpus(*argc, *argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  run(bytes);
  const std::vector<std::uint8_t> fixed = with_right_crcs(bytes);
  if (fixed.size() >= 8 && !std::equal(fixed.begin(), fixed.end(), bytes.begin())) run(fixed);
  return 0;
}
