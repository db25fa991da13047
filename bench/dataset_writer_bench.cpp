// The v3.0 writer: append and save of 300-frame 6-dof episodes, without and
// with a 96x96 RGB PNG per frame, beside the same work done plainly in the same
// binary: one Arrow/Parquet WriteTable of the same batch, and a plain libpng
// decode of the same PNG. Compare BM_WriterEpisode/k with BM_PlainWriteTable/k
// and BM_DecodeStats with BM_PlainLibpngDecode. A palette frame is re-encoded
// as RGB when accepted: compare BM_AcceptPaletteFrame with BM_DecodeStats plus
// BM_PlainLibpngEncode.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/writer.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/dataset/writer.hpp"

namespace {

using namespace quorvel::dataset;
namespace fs = std::filesystem;

constexpr int kFrames = 300;
constexpr int kDof = 6;
constexpr int kSide = 96;

// A kSide x kSide PNG of `format` through libpng's simplified API; a colormap
// format takes its entries from `colormap`.
std::vector<std::uint8_t> encode_png(std::uint32_t format, const std::vector<std::uint8_t>& px,
                                     const std::vector<std::uint8_t>* colormap = nullptr) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = kSide;
  img.height = kSide;
  img.format = format;
  if (colormap != nullptr) img.colormap_entries = static_cast<png_uint_32>(colormap->size() / 3);
  const void* map = colormap != nullptr ? colormap->data() : nullptr;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, map);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, map);
  out.resize(size);
  return out;
}

// The bench texture: 6-bit values from a fixed LCG, `n` of them.
std::vector<std::uint8_t> texture(std::size_t n, std::uint8_t offset) {
  std::vector<std::uint8_t> px(n);
  std::uint32_t s = 12345;
  for (auto& p : px) {
    s = s * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(((s >> 24) & 0x3f) + offset);
  }
  return px;
}

const std::vector<std::uint8_t>& sample_png() {
  // Some texture, compressible like a camera frame.
  static const std::vector<std::uint8_t> bytes =
      encode_png(PNG_FORMAT_RGB, texture(std::size_t{kSide} * kSide * 3, 64));
  return bytes;
}

std::string bench_dir(const std::string& name) {
  const std::string p = (fs::temp_directory_path() / ("quorvel_writer_bench_" + name)).string();
  fs::remove_all(p);
  return p;
}

// Arg: 0 without images, 1 with a 96x96 RGB PNG per frame.
void BM_WriterEpisode(benchmark::State& state) {
  const bool images = state.range(0) != 0;
  writer::DatasetSpec spec{"arm", {writer::FeatureSpec{"observation.state", writer::Vector{kDof, std::nullopt}},
                                   writer::FeatureSpec{"action", writer::Vector{kDof, std::nullopt}}},
                           30, 1000, 1e12};
  if (images) spec.features.push_back(writer::FeatureSpec{"cam", writer::Image{kSide, kSide, 3}});
  const std::string root = bench_dir(images ? "img" : "vec");
  auto w = DatasetWriter::create(root, spec);
  if (!w.ok()) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  const auto& png_bytes = sample_png();
  std::vector<double> s(kDof), a(kDof);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      for (int j = 0; j < kDof; ++j) {
        s[j] = 0.01 * i + j;
        a[j] = 0.02 * i - j;
      }
      const writer::FrameValues v[2] = {{"observation.state", s}, {"action", a}};
      const writer::FrameImage im[1] = {{"cam", png_bytes}};
      auto st = (*w)->add_frame_at_with_images(v, images ? std::span<const writer::FrameImage>(im)
                                                          : std::span<const writer::FrameImage>(),
                                               i / 30.0);
      if (!st.ok()) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    auto st = (*w)->save_episode("bench");
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  w->reset();
  fs::remove_all(root);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterEpisode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same columns built straight from arrays and written with one WriteTable
// per episode to one open file.
void BM_PlainWriteTable(benchmark::State& state) {
  const bool images = state.range(0) != 0;
  const auto& png_bytes = sample_png();
  const std::string dir = bench_dir(images ? "plain_img" : "plain_vec");
  fs::create_directories(dir);
  arrow::FieldVector fields;
  for (const char* n : {"observation.state", "action"})
    fields.push_back(arrow::field(n, arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDof)));
  if (images)
    fields.push_back(arrow::field("cam", arrow::struct_({arrow::field("bytes", arrow::binary()),
                                                         arrow::field("path", arrow::utf8())})));
  for (const char* n : {"timestamp"}) fields.push_back(arrow::field(n, arrow::float32()));
  for (const char* n : {"frame_index", "episode_index", "index", "task_index"})
    fields.push_back(arrow::field(n, arrow::int64()));
  auto schema = arrow::schema(fields);
  auto out = arrow::io::FileOutputStream::Open(dir + "/file.parquet");
  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  auto aprops = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *out, props, aprops);
  if (!writer.ok()) {
    state.SkipWithError(writer.status().ToString().c_str());
    return;
  }
  std::int64_t episode = 0;
  for (auto _ : state) {
    arrow::ArrayVector cols;
    for (int f = 0; f < 2; ++f) {
      arrow::FloatBuilder b;
      (void)b.Reserve(kFrames * kDof);
      for (int i = 0; i < kFrames; ++i)
        for (int j = 0; j < kDof; ++j) b.UnsafeAppend(float(0.01 * i + j));
      std::shared_ptr<arrow::Array> items;
      (void)b.Finish(&items);
      cols.push_back(*arrow::FixedSizeListArray::FromArrays(items, fields[f]->type()));
    }
    if (images) {
      arrow::BinaryBuilder bytes;
      arrow::StringBuilder paths;
      for (int i = 0; i < kFrames; ++i) {
        (void)bytes.Append(png_bytes.data(), std::int64_t(png_bytes.size()));
        (void)paths.Append("frame-000000.png");
      }
      std::shared_ptr<arrow::Array> b, p;
      (void)bytes.Finish(&b);
      (void)paths.Finish(&p);
      cols.push_back(*arrow::StructArray::Make({b, p}, {arrow::field("bytes", arrow::binary()),
                                                       arrow::field("path", arrow::utf8())}));
    }
    arrow::FloatBuilder ts;
    for (int i = 0; i < kFrames; ++i) (void)ts.Append(float(i / 30.0));
    std::shared_ptr<arrow::Array> t;
    (void)ts.Finish(&t);
    cols.push_back(t);
    for (int c = 0; c < 4; ++c) {
      arrow::Int64Builder ib;
      for (int i = 0; i < kFrames; ++i) (void)ib.Append(c == 1 ? episode : i);
      std::shared_ptr<arrow::Array> x;
      (void)ib.Finish(&x);
      cols.push_back(x);
    }
    auto table = arrow::Table::Make(schema, cols, kFrames);
    auto st = (*writer)->WriteTable(*table, 1048576);
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      return;
    }
    ++episode;
  }
  (void)(*writer)->Close();
  fs::remove_all(dir);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainWriteTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decoding and measuring one 96x96 RGB PNG.
void BM_DecodeStats(benchmark::State& state) {
  const auto& bytes = sample_png();
  for (auto _ : state) {
    auto st = png::decode_png_stats(bytes, kSide, kSide, 3);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DecodeStats)->Unit(benchmark::kMicrosecond);

// libpng's simplified API decoding the same PNG to RGB, no statistics.
void BM_PlainLibpngDecode(benchmark::State& state) {
  const auto& bytes = sample_png();
  std::vector<std::uint8_t> out(std::size_t{kSide} * kSide * 3);
  for (auto _ : state) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&img, bytes.data(), bytes.size());
    img.format = PNG_FORMAT_RGB;
    png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainLibpngDecode)->Unit(benchmark::kMicrosecond);

// The same texture as a 64-colour palette PNG (indices into a grey ramp).
const std::vector<std::uint8_t>& palette_png() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> map(64 * 3);
    for (std::size_t k = 0; k < map.size(); ++k) map[k] = static_cast<std::uint8_t>(64 + k / 3);
    return encode_png(PNG_FORMAT_RGB_COLORMAP, texture(std::size_t{kSide} * kSide, 0), &map);
  }();
  return bytes;
}

// Accepting one 96x96 palette frame for a 3-channel feature: decode, measure
// and re-encode as 8-bit RGB.
void BM_AcceptPaletteFrame(benchmark::State& state) {
  const auto& bytes = palette_png();
  for (auto _ : state) {
    auto a = png::accept_frame(bytes, kSide, kSide, 3, true);
    if (!a.ok() || !a->reencoded) {
      state.SkipWithError("the palette frame was not re-encoded");
      return;
    }
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AcceptPaletteFrame)->Unit(benchmark::kMicrosecond);

// libpng's simplified API encoding the expanded 96x96 RGB pixels with its defaults.
void BM_PlainLibpngEncode(benchmark::State& state) {
  auto d = png::decode(palette_png());
  if (!d.ok()) {
    state.SkipWithError(d.error().c_str());
    return;
  }
  std::vector<std::uint8_t> out(std::size_t{1} << 20);
  for (auto _ : state) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = kSide;
    img.height = kSide;
    img.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = out.size();
    png_image_write_to_memory(&img, out.data(), &size, 0, d->pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainLibpngEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
