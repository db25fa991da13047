// Arbitrary bytes through PNG decoding. Checks: no crash, no allocation beyond
// the 64 MiB bound; a decode that succeeds holds height * row bytes samples,
// 1 to 4 channels of 8 or 16 bits, and its statistics lie in [0, 1]; a
// re-encoded frame decodes to the same pixels in the layout it declares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "quorvel/dataset/png.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::dataset;
  const std::span<const std::uint8_t> bytes(data, size);
  auto d = png::decode(bytes);
  if (!d.ok()) return 0;
  check(d->channels >= 1 && d->channels <= 4, "channel count");
  check(d->bit_depth == 8 || d->bit_depth == 16, "bit depth");
  const std::uint64_t expect = std::uint64_t{d->width} * d->height * d->channels * (d->bit_depth / 8);
  check(d->pixels.size() == expect, "decoded size");
  check(d->pixels.size() <= png::kMaxDecodedBytes, "memory bound");
  auto st = png::decode_png_stats(bytes, d->height, d->width, d->channels);
  if (d->bit_depth != 8) {
    check(!st.ok(), "16-bit refused");
    return 0;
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
  return 0;
}
