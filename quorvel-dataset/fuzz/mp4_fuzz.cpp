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
#include "../src/video_check.hpp"
#include "../tests/mp4_fixture.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

void check(std::string_view bytes) {
  namespace d = quorvel::dataset::detail;
  auto v = d::mp4_video(bytes);
  // What spans at and around the file's own times lack, one or two on the
  // file at once, worded without crashing; every verdict says why, and a
  // cut is offered only for a cut tail and only where no span lacks.
  for (const double fps : {1.0, 30.0, 1e6})
    for (const double from : {0.0, -1.0, 1e300, v.ok() ? v->seconds : 0.0}) {
      const d::SpanQuery spans[2] = {{from, 64, {}}, {0.0, 8, {}}};
      const auto verdict = d::file_verdict(v, spans, fps);
      bool any = false;
      for (const auto& lack : verdict.spans) {
        if (lack && lack->what.empty()) fail("a verdict without its reason");
        if (lack && lack->kind == d::SpanLack::Kind::CutTail) fail("a span's own lack is a cut tail");
        any = any || lack.has_value();
      }
      if (verdict.tail && (verdict.tail->what.empty() || (any && !verdict.tail->cut.empty())))
        fail("a cut offered where a span lacks frames");
      if (!verdict.tail && verdict.tail_refused) fail("a refused tail that is not there");
    }
  if (!v.ok()) return;
  if (v->pts.size() != v->held.size() || v->pts.size() > v->dts.size()) fail("frame counts");
  for (std::size_t i = 1; i < v->pts.size(); ++i)
    if (v->pts[i - 1] > v->pts[i]) fail("presentation order");
  if (!(std::isfinite(v->average_fps) && v->average_fps >= 0)) fail("average frame rate");
  if (v->sync.size() != v->dts.size() || v->decoded_as.size() != v->pts.size())
    fail("sample counts");
  for (const std::uint32_t i : v->decoded_as)
    if (i >= v->dts.size()) fail("a frame's sample past the samples");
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
