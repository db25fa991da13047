// Reading an mp4's presented frames and checking a span over them: an hour
// at 30 fps as a plain file (x264-like B-frames, an edit list) and as a
// fragmented one (a fragment per two frames, as lerobot encodes), and the
// check of every frame of that hour against the plain file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../quorvel-dataset/src/mp4.hpp"
#include "../quorvel-dataset/src/video_check.hpp"
#include "../quorvel-dataset/tests/mp4_fixture.hpp"

namespace {

namespace d = quorvel::dataset::detail;
namespace f = quorvel::dataset::fixtures;

constexpr std::uint32_t kFrames = 30 * 3600;

std::string hour_plain() {
  // Decode order I P B B repeated: presented 0 3 1 2, from two frames late.
  // Every I is a sync sample, so a seek to any frame starts at its own GOP.
  // The edit covers the hour (mvhd ticks of 1/1000 s).
  f::PlainTrack t{15360, {}, {}, {}, f::edit(kFrames / 30 * 1000, 1024), {}};
  const std::int32_t offsets[] = {1024, 2048, 512, 512};
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    t.durations.push_back(512);
    t.offsets.push_back(offsets[i % 4]);
    t.sizes.push_back(1);
    if (i % 4 == 0) t.syncs.push_back(i + 1);
  }
  return f::plain_mp4(t);
}

std::string hour_fragmented() {
  return f::mp4_fragments(std::vector<std::uint32_t>(kFrames / 2, 2), 30);
}

void BM_PlainHour(benchmark::State& state) {
  const std::string bytes = hour_plain();
  for (auto _ : state) benchmark::DoNotOptimize(d::mp4_video(bytes));
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PlainHour)->Unit(benchmark::kMillisecond);

void BM_FragmentedHour(benchmark::State& state) {
  const std::string bytes = hour_fragmented();
  for (auto _ : state) benchmark::DoNotOptimize(d::mp4_video(bytes));
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FragmentedHour)->Unit(benchmark::kMillisecond);

void BM_SpanOfAnHour(benchmark::State& state) {
  const auto v = d::mp4_video(hour_plain());
  const d::SpanQuery query{0, kFrames, {}};
  if (d::file_verdict(v, std::span(&query, 1), 30).spans[0]) state.SkipWithError("the hour's span lacks frames");
  for (auto _ : state) benchmark::DoNotOptimize(d::file_verdict(v, std::span(&query, 1), 30));
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SpanOfAnHour)->Unit(benchmark::kMillisecond);

}  // namespace
