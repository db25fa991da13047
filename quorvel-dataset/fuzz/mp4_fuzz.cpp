// Arbitrary bytes through the mp4 header reader. Checks: no crash and no read
// outside the bytes (the sanitizers watch every box size taken from them); a
// duration that is read is finite and not negative.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../src/mp4.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto d = quorvel::dataset::detail::mp4_duration(bytes);
  if (d.ok() && !(std::isfinite(d->seconds) && d->seconds >= 0)) {
    std::fprintf(stderr, "check failed: duration %g\n", d->seconds);
    std::abort();
  }
  return 0;
}
