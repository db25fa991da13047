// Arbitrary bytes through the mp4 header reader, alone and after the moov of
// a fragmented file (so that the fuzzer reaches the moof, traf and trun
// boxes without having to invent a moov first), and after complete fragments
// as ffmpeg writes them (so that it reaches a torn last fragment and the
// sample data it points at). Checks: no crash and no read outside the bytes
// (the sanitizers watch every box size and sample count taken from them); a
// duration that is read is finite and not negative, and a torn tail lies
// inside the file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/mp4.hpp"
#include "../tests/mp4_fixture.hpp"

namespace {

void check(std::string_view bytes) {
  auto d = quorvel::dataset::detail::mp4_duration(bytes);
  if (d.ok() && !(std::isfinite(d->seconds) && d->seconds >= 0)) {
    std::fprintf(stderr, "check failed: duration %g\n", d->seconds);
    std::abort();
  }
  if (d.ok() && d->torn_at && *d->torn_at >= bytes.size()) {
    std::fprintf(stderr, "check failed: torn at %llu of %zu bytes\n", static_cast<unsigned long long>(*d->torn_at),
                 bytes.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::dataset::fixtures;
  static const std::string head = fragmented_head(15360, 0, trex(1, 512));
  static const std::string fragments = ffmpeg_fragments({{40, 30}, {50, 20}}, 30).bytes;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  check(head + std::string(bytes));
  check(fragments + std::string(bytes));
  return 0;
}
