// The v3.0 reader over datasets built here with Arrow C++ (not through our
// writer): episode windows across row groups and record batches, the integer
// columns as stored, float64 narrowing, and the order of the metadata files.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/base/fs_fault.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::dataset;
using Columns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& t, const std::string& json) {
  auto a = arrow::json::ArrayFromJSONString(t, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return *a;
}

template <class Builder, class T>
std::shared_ptr<arrow::Array> build(const std::vector<T>& v) {
  Builder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return *b.Finish();
}

void write_parquet(const std::string& path, const Columns& cols, std::int64_t row_group_rows) {
  fs::create_directories(fs::path(path).parent_path());
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  auto table = arrow::Table::Make(arrow::schema(fields), arrays);
  auto out = arrow::io::FileOutputStream::Open(path);
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, row_group_rows).ok());
  ASSERT_TRUE((*out)->Close().ok());
}

meta::FeatureInfo feature(std::string dtype, std::vector<std::uint64_t> shape) {
  return meta::FeatureInfo{std::move(dtype), std::move(shape), {}, std::nullopt, std::nullopt};
}

struct EpisodeRow {
  std::int64_t ep, file, from, length;
};

void write_meta(const std::string& root, const std::vector<EpisodeRow>& rows, const std::string& episodes_file) {
  meta::Info info;
  info.codebase_version = "v3.0";
  info.fps = 10;
  info.data_path = std::string(meta::kDataPath);
  info.features = {{"action", feature("float32", {2})},      {"observation.state", feature("float32", {3})},
                   {"timestamp", feature("float32", {1})},   {"frame_index", feature("int64", {1})},
                   {"episode_index", feature("int64", {1})}, {"index", feature("int64", {1})},
                   {"task_index", feature("int64", {1})}};
  fs::create_directories(root + "/meta");
  ASSERT_TRUE(quorvel::write_file(root + "/meta/info.json", meta::write_info(info)).ok());
  write_parquet(root + "/meta/tasks.parquet",
                {{"task_index", from_json(arrow::int64(), "[1, 0]")},
                 {"__index_level_0__", from_json(arrow::utf8(), R"(["second", "first"])")}},
                1 << 20);
  std::vector<std::int64_t> ep, chunk, file, from, to, len;
  std::string tasks = "[";
  for (const auto& r : rows) {
    ep.push_back(r.ep);
    chunk.push_back(0);
    file.push_back(r.file);
    from.push_back(r.from);
    to.push_back(r.from + r.length);
    len.push_back(r.length);
    tasks += std::string(tasks.size() > 1 ? "," : "") + "[\"first\"]";
  }
  tasks += "]";
  write_parquet(root + "/meta/episodes/" + episodes_file,
                {{"tasks", from_json(arrow::list(arrow::utf8()), tasks)},
                 {"length", build<arrow::Int64Builder>(len)},
                 {"episode_index", build<arrow::Int64Builder>(ep)},
                 {"data/chunk_index", build<arrow::Int64Builder>(chunk)},
                 {"data/file_index", build<arrow::Int64Builder>(file)},
                 {"dataset_from_index", build<arrow::Int64Builder>(from)},
                 {"dataset_to_index", build<arrow::Int64Builder>(to)}},
                1 << 20);
}

// Frame i of a data file: the values its columns hold.
float state_of(std::int64_t i, int k) { return float(i) * 0.5f + float(k); }
double action_of(std::int64_t i, int k) { return k == 0 ? double(i) / 3.0 : (i % 7 == 0 ? 1e300 : -double(i)); }

// Data file rows for episodes given as (episode_index, first global index, length), in order.
void write_data(const std::string& path, const std::vector<std::array<std::int64_t, 3>>& eps, std::int64_t rg_rows) {
  std::vector<std::int64_t> frame, epi, index, task;
  std::vector<double> ts;
  arrow::FloatBuilder* state_items = nullptr;
  auto state_values = std::make_shared<arrow::FloatBuilder>();
  state_items = state_values.get();
  arrow::FixedSizeListBuilder state(arrow::default_memory_pool(), state_values, 3);
  auto action_values = std::make_shared<arrow::DoubleBuilder>();
  arrow::ListBuilder action(arrow::default_memory_pool(), action_values);
  std::int64_t row = 0;
  for (const auto& [e, from, n] : eps) {
    for (std::int64_t f = 0; f < n; ++f, ++row) {
      frame.push_back(f);
      epi.push_back(e);
      index.push_back(from + f);
      task.push_back(f % 2);
      ts.push_back(double(f) * 0.1);
      ASSERT_TRUE(state.Append().ok());
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(state_items->Append(state_of(row, k)).ok());
      ASSERT_TRUE(action.Append().ok());
      for (int k = 0; k < 2; ++k) ASSERT_TRUE(action_values->Append(action_of(row, k)).ok());
    }
  }
  write_parquet(path,
                {{"observation.state", *state.Finish()},
                 {"action", *action.Finish()},
                 {"timestamp", build<arrow::DoubleBuilder>(ts)},
                 {"frame_index", build<arrow::Int64Builder>(frame)},
                 {"episode_index", build<arrow::Int64Builder>(epi)},
                 {"index", build<arrow::Int64Builder>(index)},
                 {"task_index", build<arrow::Int64Builder>(task)}},
                rg_rows);
}

std::string fresh_root(const std::string& name) {
  const std::string root = std::string(QUORVEL_TEST_OUT_DIR) + "/reader/" + name;
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

float narrowed(double x) {
  return std::fabs(x) > 3.5e38 ? std::copysign(std::numeric_limits<float>::infinity(), x) : static_cast<float>(x);
}

// An episode's place in its data file: first row, first global index, frames.
struct Want {
  std::int64_t first_row, from, n;
};

// Episode e read back holds the values write_data stored in rows w.
void expect_episode(const reader::DatasetReader& r, std::uint64_t e, const Want& w) {
  auto ep = r.read_episode(e);
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  ASSERT_EQ(ep->timestamps.size(), std::size_t(w.n));
  EXPECT_EQ(ep->episode_index, std::int64_t(e));
  EXPECT_EQ(ep->tasks, std::vector<std::string>{"first"});
  ASSERT_EQ(ep->vectors.size(), 2u);
  const auto& st = ep->vectors.at("observation.state");
  const auto& ac = ep->vectors.at("action");
  ASSERT_EQ(st.size(), std::size_t(w.n));
  ASSERT_EQ(ac.size(), std::size_t(w.n));
  EXPECT_TRUE(ep->images.empty());
  for (std::int64_t f = 0; f < w.n; ++f) {
    const auto i = std::size_t(f);
    const std::int64_t row = w.first_row + f;
    ASSERT_EQ(ep->frame_index[i], f);
    ASSERT_EQ(ep->index[i], w.from + f);
    ASSERT_EQ(ep->task_index[i], f % 2);
    ASSERT_EQ(ep->timestamps[i], double(f) * 0.1);
    ASSERT_EQ(st[i], (std::vector<float>{state_of(row, 0), state_of(row, 1), state_of(row, 2)})) << e << " " << f;
    ASSERT_EQ(ac[i].size(), 2u);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(ac[i][std::size_t(k)]),
                std::bit_cast<std::uint32_t>(narrowed(action_of(row, k))));
    }
  }
}

// Data file 0: episode 0 (70000 frames from index 1000, more than one record
// batch in one row group) then episode 1 (4470 frames). Data file 1: episode
// 2 (5 frames from index 90000) over row groups of 2 rows, then an empty
// episode 3.
TEST(Reader, WindowsAcrossBatchesAndRowGroupsReadTheStoredValues) {
  const std::string root = fresh_root("windows");
  write_meta(root, {{2, 1, 90000, 5}, {3, 1, 90005, 0}}, "chunk-000/file-000.parquet");
  write_meta(root, {{0, 0, 1000, 70000}, {1, 0, 71000, 4470}}, "chunk-000/file-001.parquet");
  write_data(root + "/data/chunk-000/file-000.parquet", {{0, 1000, 70000}, {1, 71000, 4470}}, 1 << 20);
  write_data(root + "/data/chunk-000/file-001.parquet", {{2, 90000, 5}}, 2);

  auto r = reader::DatasetReader::open(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->root(), root);
  ASSERT_EQ(r->episodes().size(), 4u);
  for (std::int64_t e = 0; e < 4; ++e) EXPECT_EQ(r->episodes()[std::size_t(e)].episode_index, e);
  EXPECT_EQ(r->tasks(), (std::vector<std::string>{"first", "second"}));

  const Want want[] = {{0, 1000, 70000}, {70000, 71000, 4470}, {0, 90000, 5}, {5, 90005, 0}};
  for (std::uint64_t e = 0; e < 4; ++e) {
    SCOPED_TRACE(e);
    expect_episode(*r, e, want[e]);
  }
  auto past = r->read_episode(4);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "invalid dataset: episode 4 of 4");
}

// Episodes sharing row groups, read in orders that continue, restart and
// leave the reader's place in a group: data file 0 is one row group of 70042
// rows (two record batches) with episode 1 across the batch boundary and an
// empty episode 3; data file 1 has row groups of 3 rows, episode 5 across two.
TEST(Reader, EpisodesSharingARowGroupReadBackInAnyOrder) {
  const std::string root = fresh_root("shared_groups");
  write_meta(root,
             {{0, 0, 0, 40000}, {1, 0, 40000, 30000}, {2, 0, 70000, 42}, {3, 0, 70042, 0}, {4, 1, 80000, 2},
              {5, 1, 80002, 5}, {6, 1, 80007, 1}},
             "chunk-000/file-000.parquet");
  write_data(root + "/data/chunk-000/file-000.parquet", {{0, 0, 40000}, {1, 40000, 30000}, {2, 70000, 42}}, 1 << 20);
  write_data(root + "/data/chunk-000/file-001.parquet", {{4, 80000, 2}, {5, 80002, 5}, {6, 80007, 1}}, 3);
  auto r = reader::DatasetReader::open(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Want want[] = {{0, 0, 40000}, {40000, 40000, 30000}, {70000, 70000, 42}, {70042, 70042, 0},
                       {0, 80000, 2},  {2, 80002, 5},         {7, 80007, 1}};
  const std::vector<std::vector<std::uint64_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {2, 2, 1, 0, 3, 1, 2}, {4, 0, 5, 1, 6, 2, 5, 4}};
  for (const auto& order : orders) {
    for (const std::uint64_t e : order) {
      SCOPED_TRACE(e);
      expect_episode(*r, e, want[e]);
    }
  }
}

// A vector row must hold as many values as its feature's shape declares (the
// product of its entries): here the state holds 3 values per row and the
// action 2 (lists: the files carry no Arrow schema). Read as stored, as the
// doctor and the edits read before refusing such rows in their own words,
// every shape gives the stored rows.
TEST(Reader, RowsOfAnotherWidthThanDeclaredAreRefused) {
  const std::string root = fresh_root("widths");
  write_meta(root, {{0, 0, 0, 4}}, "chunk-000/file-000.parquet");
  write_data(root + "/data/chunk-000/file-000.parquet", {{0, 0, 4}}, 1 << 20);
  auto text = quorvel::read_file(root + "/meta/info.json");
  ASSERT_TRUE(text.ok());
  auto info = meta::read_info(*text);
  ASSERT_TRUE(info.ok());
  const std::string state = "invalid dataset: column 'observation.state': frame 0 holds 3 values, info.json declares "
                            "shape ";
  const std::string action = "invalid dataset: column 'action': frame 0 holds 2 values, info.json declares shape ";
  struct Case {
    std::vector<std::uint64_t> state, action;
    std::string error;  // empty: reads
  } cases[] = {
      {{3}, {2}, ""},
      {{3, 1}, {1, 2}, ""},
      {{2}, {2}, state + "[2]"},
      {{4}, {2}, state + "[4]"},
      {{}, {2}, state + "[]"},
      {{3, 0}, {2}, state + "[3, 0]"},
      {{3}, {3}, action + "[3]"},
      {{3}, {1}, action + "[1]"},
      {{3}, {4294967296, 4294967296}, action + "[4294967296, 4294967296]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(meta::shape_text(c.state) + " " + meta::shape_text(c.action));
    info->features.at("observation.state").shape = c.state;
    info->features.at("action").shape = c.action;
    ASSERT_TRUE(quorvel::write_file(root + "/meta/info.json", meta::write_info(*info)).ok());
    auto r = reader::DatasetReader::open(root);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto ep = r->read_episode(0);
    if (c.error.empty()) {
      ASSERT_TRUE(ep.ok()) << ep.error().message();
    } else {
      ASSERT_FALSE(ep.ok());
      EXPECT_EQ(ep.error().message(), c.error);
    }
    auto stored = r->read_episode(0, reader::RowWidths::AsStored);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    ASSERT_EQ(stored->vectors.at("observation.state").size(), 4u);
    for (const auto& row : stored->vectors.at("observation.state")) EXPECT_EQ(row.size(), 3u);
    for (const auto& row : stored->vectors.at("action")) EXPECT_EQ(row.size(), 2u);
  }
}

// Chunk directories and files in byte order of their names; only files whose
// extension is exactly "parquet"; rows with equal episode_index keep file order.
TEST(Reader, EpisodeFilesInByteOrder) {
  const std::string root = fresh_root("order");
  write_meta(root, {{5, 0, 0, 0}}, "chunk-b/file.parquet");
  write_meta(root, {{5, 0, 0, 1}, {4, 0, 0, 0}}, "chunk-B/z.parquet");
  write_meta(root, {{5, 0, 0, 2}}, "chunk-B/a.parquet");
  write_meta(root, {{1, 0, 0, 9}}, "chunk-B/a.parquet.tmp");
  write_meta(root, {{1, 0, 0, 9}}, "chunk-B/.parquet");
  write_meta(root, {{1, 0, 0, 9}}, "x.parquet");  // not in a chunk directory
  auto r = reader::load_episodes(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& e : *r) got.emplace_back(e.episode_index, e.length);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 2}, {5, 1}, {4, 0}, {5, 0}}));

  auto opened = reader::DatasetReader::open(root);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  got.clear();
  for (const auto& e : opened->episodes()) got.emplace_back(e.episode_index, e.length);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 0}, {5, 2}, {5, 1}, {5, 0}}));

  auto listing = reader::sorted_dir(root + "/missing");
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().message(), "i/o: No such file or directory (os error 2)");
}

// The identity checks of open and read_episode (a stat of the root, then of
// meta/info.json, and at the end of open both again): a file missing there
// means the dataset was replaced or removed, any other failure is the
// system's. A failed read leaves the reader usable.
TEST(Reader, IdentityChecksReportStatFailures) {
  namespace fault = quorvel::fs::fault;
  const std::string root = fresh_root("identity");
  write_meta(root, {{0, 0, 0, 3}}, "chunk-000/file-000.parquet");
  write_data(root + "/data/chunk-000/file-000.parquet", {{0, 0, 3}}, 1 << 20);
  const std::string changed = "invalid dataset: dataset at " + root + " changed since it was opened; open it again";
  const std::string eio = "i/o: Input/output error (os error 5)";
  struct Case {
    bool at_open;
    std::uint64_t k;  // the failing operation, counted from the call's start
    int errnum;
    std::string message;
  };
  const Case cases[] = {
      {true, 1, EIO, eio},
      {true, 2, ENOENT, changed},
      {true, 3, ENOTDIR, changed},
      {true, 4, EIO, eio},
      {false, 1, ENOENT, changed},
      {false, 1, EIO, eio},
      {false, 2, ENOENT, changed},
      {false, 2, EACCES, "i/o: Permission denied (os error 13)"},
  };
  auto r = reader::DatasetReader::open(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at_open ? "open" : "read") + " k=" + std::to_string(c.k));
    fault::arm();
    fault::fail_at(c.k, c.errnum);
    std::string got;
    if (c.at_open) {
      auto o = reader::DatasetReader::open(root);
      if (!o.ok()) got = o.error().message();
    } else {
      auto e = r->read_episode(0);
      if (!e.ok()) got = e.error().message();
    }
    fault::disarm();
    EXPECT_EQ(got, c.message);
    expect_episode(*r, 0, {0, 0, 3});
  }
  // Open stats four times, a read twice: no other operation was failed above.
  fault::arm();
  ASSERT_TRUE(reader::DatasetReader::open(root).ok());
  EXPECT_EQ(fault::count(), 4u);
  fault::arm();
  ASSERT_TRUE(r->read_episode(0).ok());
  EXPECT_EQ(fault::count(), 2u);
  fault::disarm();
}

}  // namespace
