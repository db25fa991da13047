// The column form of a vector of dim 1: a plain float32 column, as LeRobot
// writes a feature of shape [1], or a fixed-size list of one element, as
// datasets recorded earlier hold it. Both read back the same, crash recovery
// rebuilds the form that was declared, and an edit keeps the source's form.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/dataset/analyze.hpp"
#include "quorvel/dataset/edit.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/reader.hpp"
#include "quorvel/dataset/writer.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace quorvel::dataset;

const std::string kOut = std::string(QUORVEL_TEST_OUT_DIR) + "/vector_column";

const std::vector<int> kLengths = {3, 4, 2};

// Gripper value of frame i of episode e: spread over [-1, 1) by a fixed
// generator, so the doctor has nothing to say about it; one value does not
// survive narrowing to float32 unchanged.
std::vector<double> gripper_values() {
  quorvel::SplitMix64 rng(11);
  std::vector<double> out;
  for (const int n : kLengths)
    for (int i = 0; i < n; ++i) out.push_back(rng.uniform(-1.0, 1.0));
  out[1] = 0.1;
  return out;
}

writer::DatasetSpec spec_of(bool list_of_one) {
  writer::DatasetSpec spec{"gripper_arm", {}, 10, 1000, 100.0};
  spec.features.push_back({"gripper", writer::Vector{1, std::vector<std::string>{"g"}, list_of_one}});
  spec.features.push_back({"action", writer::Vector{2, std::nullopt}});
  return spec;
}

// Records the episodes of kLengths; without `finish` the writer is left as a
// process that died would leave it (journal and row copies, no metadata).
std::string record(const std::string& root, bool list_of_one, bool finish = true) {
  const auto g = gripper_values();
  auto w = writer::DatasetWriter::create(root, spec_of(list_of_one));
  if (!w.ok()) return w.error().message();
  std::size_t at = 0;
  for (std::size_t e = 0; e < kLengths.size(); ++e) {
    for (int i = 0; i < kLengths[e]; ++i, ++at) {
      const double gv[1] = {g[at]};
      const double a[2] = {g[at] * 2, -g[at]};
      const writer::FrameValues values[] = {{"gripper", gv}, {"action", a}};
      if (auto st = (*w)->add_frame_at_with_images(values, {}, i / 10.0); !st.ok()) return st.error().message();
    }
    if (auto st = (*w)->save_episode("grip"); !st.ok()) return st.error().message();
  }
  if (!finish) {
    w->release();
    return "";
  }
  auto done = (*w)->finalize();
  return done.ok() ? "" : done.error().message();
}

std::string fresh(const std::string& name) {
  const std::string root = kOut + "/" + name;
  sfs::remove_all(root);
  sfs::create_directories(kOut);
  return root;
}

// The Arrow field of a column of a Parquet file, as the file's schema has it.
std::shared_ptr<arrow::Field> field_of(const std::string& path, const std::string& name) {
  auto in = arrow::io::ReadableFile::Open(path);
  EXPECT_TRUE(in.ok()) << path;
  if (!in.ok()) return nullptr;
  auto r = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
  EXPECT_TRUE(r.ok()) << path;
  if (!r.ok()) return nullptr;
  std::shared_ptr<arrow::Schema> schema;
  EXPECT_TRUE((*r)->GetSchema(&schema).ok());
  return schema ? schema->GetFieldByName(name) : nullptr;
}

std::string data_file(const std::string& root) { return root + "/data/chunk-000/file-000.parquet"; }

// A column's type and nullability; a list by its width and element type
// (the name of the element field read back depends on the Parquet reader).
std::string describe(const std::shared_ptr<arrow::Field>& f) {
  if (!f) return "(no column)";
  std::string type = f->type()->ToString();
  if (f->type()->id() == arrow::Type::FIXED_SIZE_LIST) {
    const auto& list = static_cast<const arrow::FixedSizeListType&>(*f->type());
    type = "list of " + list.value_type()->ToString() + " [" + std::to_string(list.list_size()) + "]";
  }
  return type + (f->nullable() ? " nullable" : " required");
}

std::string form_of(const std::string& root) { return describe(field_of(data_file(root), "gripper")); }

const std::string kPlain = "float nullable";
const std::string kList = "list of float [1] nullable";

// Every gripper row of the dataset, episode after episode, as read back.
std::vector<std::vector<float>> gripper_rows(const std::string& root) {
  std::vector<std::vector<float>> out;
  auto r = reader::DatasetReader::open(root);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return out;
  for (std::size_t e = 0; e < r->episodes().size(); ++e) {
    auto ep = r->read_episode(e);
    EXPECT_TRUE(ep.ok()) << ep.error().message();
    if (!ep.ok()) return out;
    const auto& rows = ep->vectors.at("gripper");
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

std::vector<std::vector<float>> expected_rows(const std::vector<int>& order) {
  const auto g = gripper_values();
  std::vector<std::vector<float>> out;
  for (const int at : order) out.push_back({quorvel::to_f32(g[at])});
  return out;
}

std::vector<int> all_frames() {
  std::vector<int> v(gripper_values().size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
  return v;
}

TEST(VectorColumn, DimOneIsAPlainFloatUnlessKeptAsAList) {
  for (const bool list_of_one : {false, true}) {
    SCOPED_TRACE(list_of_one ? "list of one" : "plain");
    const std::string root = fresh(list_of_one ? "written_list" : "written_plain");
    ASSERT_EQ(record(root, list_of_one), "");
    EXPECT_EQ(form_of(root), list_of_one ? kList : kPlain);
    // Wider vectors are lists either way.
    EXPECT_EQ(describe(field_of(data_file(root), "action")), "list of float [2] nullable");

    auto r = reader::DatasetReader::open(root);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& f = r->info().features.at("gripper");
    EXPECT_EQ(f.dtype, "float32");
    EXPECT_EQ(f.shape, std::vector<std::uint64_t>{1});
    EXPECT_EQ(gripper_rows(root), expected_rows(all_frames()));
    auto plain = r->plain_vector_columns();
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, list_of_one ? std::vector<std::string>{} : std::vector<std::string>{"gripper"});
  }
}

TEST(VectorColumn, APlainFloatColumnDeclaredWiderIsRefused) {
  const std::string root = fresh("declared_wider");
  ASSERT_EQ(record(root, false), "");
  auto text = quorvel::read_file(root + "/meta/info.json");
  ASSERT_TRUE(text.ok());
  auto info = meta::read_info(*text);
  ASSERT_TRUE(info.ok());
  // Shapes that declare one value per frame read; any other does not.
  for (const auto& [shape, want] : std::vector<std::pair<std::vector<std::uint64_t>, std::string>>{
           {{1}, ""},
           {{}, ""},
           {{1, 1}, ""},
           {{3}, "[3]"},
           {{1, 2}, "[1, 2]"},
       }) {
    info->features.at("gripper").shape = shape;
    ASSERT_TRUE(quorvel::write_file(root + "/meta/info.json", meta::write_info(*info)).ok());
    auto r = reader::DatasetReader::open(root);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto ep = r->read_episode(0);
    if (want.empty()) {
      ASSERT_TRUE(ep.ok()) << ep.error().message();
      EXPECT_EQ(ep->vectors.at("gripper").size(), 3u);
    } else {
      ASSERT_FALSE(ep.ok());
      EXPECT_EQ(ep.error().message(), "invalid dataset: column 'gripper': a plain float32 column holds one value per "
                                      "frame, info.json declares shape " + want);
    }
  }
}

int run_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VectorColumn, RecoveryRebuildsTheDeclaredForm) {
  for (const bool list_of_one : {false, true}) {
    SCOPED_TRACE(list_of_one ? "list of one" : "plain");
    const std::string root = fresh(list_of_one ? "crashed_list" : "crashed_plain");
    // The recording dies with its only data file still open: recovery writes
    // that file from the row copies, with the declaration from the journal.
    ASSERT_EQ(run_child([&] {
                if (!record(root, list_of_one, false).empty()) ::_exit(1);
              }),
              0);
    ASSERT_FALSE(sfs::exists(data_file(root)));
    auto again = writer::DatasetWriter::create(root, spec_of(list_of_one));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "writer state: refusing to overwrite existing dataset at " + root);
    EXPECT_EQ(form_of(root), list_of_one ? kList : kPlain);
    EXPECT_EQ(gripper_rows(root), expected_rows(all_frames()));
  }
}

TEST(VectorColumn, EditsKeepTheSourceForm) {
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> edit;
    std::vector<int> frames;  // source frames of the result, in order
  };
  // Source frames: episode 0 is 0..2, episode 1 is 3..6, episode 2 is 7..8.
  const std::vector<Case> cases = {
      {"delete", [](const std::string& r) { return edit::delete_episodes(r, {1}); }, {0, 1, 2, 7, 8}},
      {"merge", [](const std::string& r) { return edit::merge_episodes(r, 1, 2); }, all_frames()},
      {"split", [](const std::string& r) { return edit::split_episode(r, 1, 2); }, all_frames()},
  };
  for (const bool list_of_one : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (list_of_one ? " of a list of one" : " of a plain column"));
      const std::string root = fresh(std::string("edit_") + c.name + (list_of_one ? "_list" : "_plain"));
      ASSERT_EQ(record(root, list_of_one), "");
      auto st = c.edit(root);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(form_of(root), list_of_one ? kList : kPlain);
      EXPECT_EQ(gripper_rows(root), expected_rows(c.frames));
      auto r = reader::DatasetReader::open(root);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->info().features.at("gripper").shape, std::vector<std::uint64_t>{1});
    }
  }
}

TEST(VectorColumn, TheDoctorReadsBothFormsAlike) {
  std::vector<analyze::DataReport> reports;
  for (const bool list_of_one : {false, true}) {
    const std::string root = fresh(list_of_one ? "doctor_list" : "doctor_plain");
    ASSERT_EQ(record(root, list_of_one), "");
    auto r = analyze::run(root);
    ASSERT_TRUE(r.ok()) << r.error().message();
    reports.push_back(std::move(*r));
  }
  for (const auto& r : reports) {
    ASSERT_EQ(r.features.count("gripper"), 1u);
    EXPECT_EQ(r.features.at("gripper").dim, 1u);
  }
  // The same values in either form: the same findings and summaries.
  reports[1].root = reports[0].root;
  EXPECT_TRUE(reports[0] == reports[1]);
  for (const auto& f : reports[0].findings) EXPECT_EQ(f.message.find("gripper"), std::string::npos) << f.message;
}

}  // namespace
