// Arbitrary bytes through the mp4 header reader, alone and after the moov of
// a fragmented file (so that the fuzzer reaches the moof, traf and trun
// boxes without having to invent a moov first), and after complete fragments
// as ffmpeg writes them (so that it reaches a torn last fragment and the
// sample data it points at). Checks: no crash and no read outside the bytes
// (the sanitizers watch every box size and sample count taken from them);
// the frames read are presented in order, a torn tail and the offset to cut
// at lie inside the file, and what a span over them lacks is worded without
// fault.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/mp4.hpp"
#include "../tests/mp4_fixture.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

void check(std::string_view bytes) {
  namespace d = quorvel::dataset::detail;
  auto v = d::mp4_video(bytes);
  // What spans at and around the file's own times lack, worded, without
  // crashing; every verdict says why.
  for (const double fps : {1.0, 30.0, 1e6})
    for (const double from : {0.0, -1.0, 1e300, v.ok() ? v->seconds : 0.0}) {
      const auto lack = d::span_lack(v, from, 64, fps);
      if (lack && lack->what.empty()) fail("a verdict without its reason");
      if (lack && (lack->kind == d::SpanLack::Kind::CutTail) == lack->cut.empty()) fail("a cut offered");
    }
  if (!v.ok()) return;
  if (v->pts.size() != v->held.size() || v->pts.size() > v->samples) fail("frame counts");
  for (std::size_t i = 1; i < v->pts.size(); ++i)
    if (v->pts[i - 1] > v->pts[i]) fail("presentation order");
  if (!(std::isfinite(v->average_fps) && v->average_fps >= 0)) fail("average frame rate");
  if (v->torn_at && *v->torn_at >= bytes.size()) fail("torn tail past the end");
  if (v->unplayable_tail && v->cut_at >= bytes.size()) fail("cut offset past the end");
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
