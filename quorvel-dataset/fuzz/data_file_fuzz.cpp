// Arbitrary bytes as the data file of a small dataset through the reader:
// meta/episodes names two episodes (rows 0..4 and 4..7 of the one data file)
// and info declares a float32 vector "s" of width 2 and an image "im". Checks:
// open and read_episode never crash, and a read that succeeds returns exactly
// `length` frames, each with one row of every column the reader returns.
// An empty corpus directory is seeded with data files of the declared shape
// (list and fixed-size list vectors, one and several row groups), so the
// fuzzer starts from real Parquet footers.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/io.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/reader.hpp"
#include "seed_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::dataset;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::shared_ptr<arrow::Array> i64(const std::vector<std::int64_t>& v) {
  arrow::Int64Builder b;
  check(b.AppendValues(v).ok(), "append");
  return *b.Finish();
}

// The Parquet bytes of a table of these columns.
std::string parquet_bytes(const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& cols,
                          std::int64_t rows_per_group) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [n, a] : cols) {
    fields.push_back(arrow::field(n, a->type()));
    arrays.push_back(a);
  }
  auto out = arrow::io::BufferOutputStream::Create();
  check(out.ok(), "buffer");
  auto table = arrow::Table::Make(arrow::schema(fields), arrays);
  check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, rows_per_group).ok(), "write");
  auto buf = (*out)->Finish();
  check(buf.ok(), "finish");
  return (*buf)->ToString();
}

// A data file of the declared shape over 7 frames; `fixed` picks a
// fixed-size list for "s" rather than a list.
std::string data_file(bool fixed, std::int64_t rows_per_group) {
  const std::int64_t eps[] = {0, 0, 0, 0, 1, 1, 1};
  std::vector<std::int64_t> frame, ep, index, task;
  arrow::FloatBuilder ts;
  auto values = std::make_shared<arrow::FloatBuilder>();
  arrow::FixedSizeListBuilder fl(arrow::default_memory_pool(), values, 2);
  arrow::ListBuilder ll(arrow::default_memory_pool(), values);
  auto bytes = std::make_shared<arrow::BinaryBuilder>();
  auto path = std::make_shared<arrow::StringBuilder>();
  const auto image_type =
      arrow::struct_({arrow::field("bytes", arrow::binary()), arrow::field("path", arrow::utf8())});
  arrow::StructBuilder im(image_type, arrow::default_memory_pool(), {bytes, path});
  for (std::int64_t r = 0; r < 7; ++r) {
    frame.push_back(r < 4 ? r : r - 4);
    ep.push_back(eps[r]);
    index.push_back(r);
    task.push_back(0);
    check(ts.Append(0.1f * float(r)).ok(), "ts");
    check((fixed ? fl.Append() : ll.Append()).ok(), "row");
    check(values->Append(float(r)).ok() && values->Append(-float(r)).ok(), "values");
    check(im.Append().ok() && bytes->Append("png").ok() && path->AppendNull().ok(), "image");
  }
  std::shared_ptr<arrow::Array> s = fixed ? *fl.Finish() : *ll.Finish();
  return parquet_bytes({{"s", s},
                        {"im", *im.Finish()},
                        {"timestamp", *ts.Finish()},
                        {"frame_index", i64(frame)},
                        {"episode_index", i64(ep)},
                        {"index", i64(index)},
                        {"task_index", i64(task)}},
                       rows_per_group);
}

std::string make_root() {
  const std::string root = (fs::temp_directory_path() / ("quorvel-data-file-fuzz-" + std::to_string(::getpid()))).string();
  fs::remove_all(root);
  meta::Info info;
  info.codebase_version = "v3.0";
  info.fps = 10;
  info.data_path = std::string(meta::kDataPath);
  info.features["s"] = meta::FeatureInfo{"float32", {2}, {}, std::nullopt, std::nullopt};
  info.features["im"] = meta::FeatureInfo{"image", {1, 1, 3}, {}, std::nullopt, std::nullopt};
  fs::create_directories(root + "/meta/episodes/chunk-000");
  fs::create_directories(root + "/data/chunk-000");
  check(quorvel::write_file(root + "/meta/info.json", meta::write_info(info)).ok(), "info");
  arrow::StringBuilder tb;
  check(tb.Append("t").ok(), "task");
  check(quorvel::write_file(root + "/meta/tasks.parquet",
                            parquet_bytes({{"task", *tb.Finish()}, {"task_index", i64({0})}}, 100))
            .ok(),
        "tasks");
  arrow::ListBuilder tasks(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  for (int r = 0; r < 2; ++r) check(tasks.AppendEmptyValue().ok(), "tasks");
  check(quorvel::write_file(root + "/meta/episodes/chunk-000/file-000.parquet",
                            parquet_bytes({{"episode_index", i64({0, 1})},
                                           {"data/chunk_index", i64({0, 0})},
                                           {"data/file_index", i64({0, 0})},
                                           {"dataset_from_index", i64({0, 4})},
                                           {"dataset_to_index", i64({4, 7})},
                                           {"length", i64({4, 3})},
                                           {"tasks", *tasks.Finish()}},
                                          100))
            .ok(),
        "episodes");
  return root;
}

// The scratch dataset, removed when the fuzzer exits.
struct Scratch {
  std::string root = make_root();
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel::fuzz::seed_empty_corpus(*argc, *argv, [](const std::string& dir) {
    int n = 0;
    for (bool fixed : {true, false}) {
      for (std::int64_t group : {3, 100}) {
        (void)quorvel::write_file(dir + "/seed" + std::to_string(n++), data_file(fixed, group));
      }
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = scratch().root;
  check(quorvel::write_file(root + "/data/chunk-000/file-000.parquet",
                            std::string_view(reinterpret_cast<const char*>(data), size))
            .ok(),
        "data file");
  auto r = reader::DatasetReader::open(root);
  check(r.ok(), "open");
  for (std::uint64_t p = 0; p < r->episodes().size(); ++p) {
    auto ep = r->read_episode(p);
    if (!ep.ok()) {
      check(!ep.error().message().empty(), "error text");
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(r->episodes()[p].length);
    check(ep->timestamps.size() == n, "length frames");
    check(ep->frame_index.size() == n && ep->index.size() == n && ep->task_index.size() == n, "one index per frame");
    check(ep->vectors.at("s").size() == n, "one vector row per frame");
    check(ep->images.at("im").size() == n, "one image per frame");
  }
  return 0;
}
