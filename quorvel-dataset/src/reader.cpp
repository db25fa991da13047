// The v3.0 dataset reader: open (info, episode rows, tasks) and read_episode.
//
// Speed: a data file's base row is found once at open; a read selects from the
// footer's row counts only the row groups that overlap the episode's window,
// and decodes only the columns it uses (for image structs only their "bytes"
// field). Other producers put many episodes in one row group; the reader
// keeps its place in the last row group it decoded, so that a scan in file
// order decodes each group once instead of once per episode it holds.
#include "quorvel/dataset/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "quorvel/base/float32.hpp"
#include "quorvel/base/fs.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/path.hpp"

namespace quorvel::dataset::reader {
namespace {

using error::Error;
using I64 = std::int64_t;
constexpr I64 kI64Max = std::numeric_limits<I64>::max();
constexpr I64 kI64Min = std::numeric_limits<I64>::min();

Error invalid(std::string detail) { return Error::invalid_dataset(std::move(detail)); }

// Index arithmetic on values read from files: saturating, so the sign and the
// order of the true result survive where the exact value does not fit.
I64 sat_sub(I64 a, I64 b) {
  I64 r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
I64 sat_add(I64 a, I64 b) {
  I64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}

// ---- Arrow and Parquet at the engine boundary ----------------------------------

enum class Lib { Arrow, Parquet };

Error lib_error(Lib lib, std::string text) {
  return lib == Lib::Arrow ? Error::arrow(std::move(text)) : Error::parquet(std::move(text));
}

// Runs f, which returns an arrow::Result<T>; a failure or an exception of the
// library becomes the error of `lib`. Allocation failures pass on.
template <class F>
auto guard(Lib lib, F&& f) -> Result<typename decltype(f())::ValueType> {
  try {
    auto r = f();
    if (!r.ok()) return err(lib_error(lib, r.status().ToString()));
    return std::move(r).ValueUnsafe();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return err(lib_error(lib, e.what()));
  }
}

// Opens a regular file for reading; anything else (a FIFO would block, a
// device never end) is refused. The error is the system's text.
quorvel::Result<int, std::string> open_regular(const std::string& path, struct stat* opened = nullptr) {
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInFileNameText));
  auto regular = [](mode_t mode) -> quorvel::Result<void, std::string> {
    if (S_ISDIR(mode)) return err(os_error_text(EISDIR));
    if (!S_ISREG(mode)) return err(std::string(kNotRegularFileText));
    return {};
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  QV_TRY(before, regular(st.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (auto after = regular(st.st_mode); !after.ok()) {
    ::close(fd);
    return err(std::move(after).error());
  }
  if (opened != nullptr) *opened = st;
  return fd;
}

using FileReader = parquet::arrow::FileReader;

// Opens `path` as Parquet. A file that cannot be opened gives the error that
// `open_failed` makes of the system's text; a file that is not Parquet a
// Parquet error.
// First row of each row group of a file, then its row count (saturated).
using RowStarts = std::shared_ptr<const std::vector<I64>>;

template <class OpenFailed>
Result<std::unique_ptr<FileReader>> open_parquet(const std::string& path, OpenFailed&& open_failed,
                                                 FooterCache* footers = nullptr, RowStarts* starts = nullptr,
                                                 struct stat* opened = nullptr);

// What tells a file apart from its earlier contents: a file replaced under
// the same name has another inode, one rewritten in place another size or
// modification and change times.
struct FileId {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;

  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool matches(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

void collect_leaves(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
  if (f.is_leaf()) out.push_back(f.column_index);
  for (const auto& c : f.children) collect_leaves(c, out);
}

// The first top-level field of that name, or nullptr.
const parquet::arrow::SchemaField* top_field(const FileReader& r, std::string_view name) {
  for (const auto& f : r.manifest().schema_fields) {
    if (f.field->name() == name) return &f;
  }
  return nullptr;
}

// Leaf columns to decode: for each named top-level column that the file has,
// all its leaves, or for `bytes_only` columns that are structs with a "bytes"
// field only that field's leaves (an image's "path" is never read).
std::vector<int> projection(const FileReader& r, const std::vector<std::string_view>& names,
                            const std::vector<std::string_view>& bytes_only = {}) {
  std::vector<int> leaves;
  for (std::string_view n : names) {
    if (const auto* f = top_field(r, n)) collect_leaves(*f, leaves);
  }
  for (std::string_view n : bytes_only) {
    const auto* f = top_field(r, n);
    if (f == nullptr) continue;
    const parquet::arrow::SchemaField* bytes = nullptr;
    if (f->field->type()->id() == arrow::Type::STRUCT) {
      for (const auto& c : f->children) {
        if (c.field->name() == "bytes") {
          bytes = &c;
          break;
        }
      }
    }
    collect_leaves(bytes != nullptr ? *bytes : *f, leaves);
  }
  // A column named twice (a float32 feature called "index") is decoded once.
  std::vector<int> unique;
  for (const int leaf : leaves) {
    if (std::find(unique.begin(), unique.end(), leaf) == unique.end()) unique.push_back(leaf);
  }
  return unique;
}

// Batches of the given row groups and leaf columns, in file order.
class Batches {
 public:
  static Result<Batches> make(FileReader& r, const std::vector<int>& row_groups, const std::vector<int>& leaves) {
    QV_TRY(rb, guard(Lib::Arrow, [&] { return r.GetRecordBatchReader(row_groups, leaves); }));
    return Batches(std::move(*rb));
  }
  // The next batch, or nullptr after the last.
  Result<std::shared_ptr<arrow::RecordBatch>> next() {
    return guard(Lib::Arrow, [&] { return reader_->Next(); });
  }

 private:
  explicit Batches(std::unique_ptr<arrow::RecordBatchReader> r) : reader_(std::move(r)) {}
  std::unique_ptr<arrow::RecordBatchReader> reader_;
};

std::vector<int> all_row_groups(const FileReader& r) {
  std::vector<int> g(static_cast<std::size_t>(std::max(0, r.num_row_groups())));
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<int>(i);
  return g;
}

// ---- columns ----------------------------------------------------------------

const arrow::Array* find_column(const arrow::RecordBatch& b, std::string_view name) {
  const auto& schema = *b.schema();
  for (int i = 0; i < b.num_columns(); ++i) {
    if (schema.field(i)->name() == name) return b.column(i).get();
  }
  return nullptr;
}

Result<const arrow::Array*> column(const arrow::RecordBatch& b, std::string_view name) {
  if (const auto* c = find_column(b, name)) return c;
  return err(invalid(format("data file missing column '{}'", name)));
}

// Nulls among rows [lo, hi) of a.
I64 nulls_in(const arrow::Array& a, I64 lo, I64 hi) {
  if (hi <= lo || a.null_count() == 0) return 0;
  if (lo == 0 && hi == a.length()) return a.null_count();
  return a.Slice(lo, hi - lo)->null_count();
}

// A null slot holds whatever lies under it; reading it would invent a value.
Error null_rows(std::string_view name, I64 count, std::string_view what, std::string_view fabricated,
                std::string_view unit = "rows") {
  return invalid(format("column '{}': {} null {} — a null has no {} and would silently decode as a fabricated {}",
                        name, count, unit, what, fabricated));
}

// Appends rows [lo, hi) of an int64 column, refusing nulls among them.
Status extract_i64_scalars(const arrow::Array& col, std::string_view name, I64 lo, I64 hi,
                           std::vector<I64>& out) {
  if (col.type_id() != arrow::Type::INT64) {
    return err(invalid(format("column '{}': expected int64, got {}", name, col.type()->ToString())));
  }
  if (const I64 n = nulls_in(col, lo, hi); n != 0) return err(null_rows(name, n, "int64 value", "0"));
  const I64* v = static_cast<const arrow::Int64Array&>(col).raw_values();
  out.insert(out.end(), v + lo, v + hi);
  return {};
}

bool is_string_type(arrow::Type::type t) { return t == arrow::Type::STRING || t == arrow::Type::LARGE_STRING; }

std::string_view string_at(const arrow::Array& a, I64 i) {
  if (a.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(a).GetView(i);
  return static_cast<const arrow::LargeStringArray&>(a).GetView(i);
}

// The "tasks" column of the episodes files: a list (32- or 64-bit offsets) of
// strings, or one string per row. Checked once per batch, then read by row.
class TaskStrings {
 public:
  static Result<TaskStrings> make(const arrow::Array& col) {
    const auto t = col.type_id();
    if (t == arrow::Type::LIST || t == arrow::Type::LARGE_LIST) {
      const arrow::Array& elems = t == arrow::Type::LIST ? *static_cast<const arrow::ListArray&>(col).values()
                                                         : *static_cast<const arrow::LargeListArray&>(col).values();
      if (!is_string_type(elems.type_id())) return err(invalid("'tasks' list has non-string elements"));
      if (const I64 n = nulls_in(col, 0, col.length()); n != 0) {
        return err(null_rows("tasks", n, "task list", "empty list"));
      }
      if (col.length() > 0) {
        const I64 lo = offset(col, 0), hi = offset(col, col.length());
        if (lo < 0 || hi < lo || hi > elems.length()) return err(Error::arrow("'tasks' list offsets out of range"));
        if (const I64 n = nulls_in(elems, lo, hi); n != 0) {
          return err(null_rows("tasks", n, "task string", "empty string", "elements"));
        }
      }
      return TaskStrings(&col, &elems);
    }
    if (is_string_type(t)) {
      if (const I64 n = nulls_in(col, 0, col.length()); n != 0) {
        return err(null_rows("tasks", n, "task string", "empty string"));
      }
      return TaskStrings(&col, nullptr);
    }
    return err(invalid(format("'tasks': unsupported type {}", col.type()->ToString())));
  }

  std::vector<std::string> row(I64 r) const {
    if (elems_ == nullptr) return {std::string(string_at(*col_, r))};
    std::vector<std::string> out;
    for (I64 i = offset(*col_, r), e = offset(*col_, r + 1); i < e; ++i) out.emplace_back(string_at(*elems_, i));
    return out;
  }

 private:
  TaskStrings(const arrow::Array* col, const arrow::Array* elems) : col_(col), elems_(elems) {}
  // Offset i of a list column (i may be its length).
  static I64 offset(const arrow::Array& col, I64 i) {
    if (col.type_id() == arrow::Type::LIST) return static_cast<const arrow::ListArray&>(col).value_offset(i);
    return static_cast<const arrow::LargeListArray&>(col).value_offset(i);
  }
  const arrow::Array* col_;
  const arrow::Array* elems_;
};

// ---- the rows of one episode ---------------------------------------------------

// Appends the element range [s, e) of a float32 or float64 array as floats.
// Float64 values are narrowed to the nearest float (beyond the float range to
// an infinity, NaN kept).
void append_floats(const arrow::Array& elems, I64 s, I64 e, std::vector<float>& row) {
  if (elems.type_id() == arrow::Type::FLOAT) {
    const float* v = static_cast<const arrow::FloatArray&>(elems).raw_values();
    row.insert(row.end(), v + s, v + e);
  } else {
    const double* v = static_cast<const arrow::DoubleArray&>(elems).raw_values();
    for (I64 i = s; i < e; ++i) row.push_back(to_f32(v[i]));
  }
}

// What info.json declares of a vector feature: its shape and the number of
// values per frame that makes (none when the product overflows, which no
// row can hold).
struct Declared {
  const std::vector<std::uint64_t>* shape = nullptr;
  std::optional<std::uint64_t> values;
  bool fits(I64 width) const { return values && width >= 0 && *values == static_cast<std::uint64_t>(width); }
};

// Rows [lo, hi) of a list-like vector column whose row r spans the elements
// [bound(r), bound(r + 1)) of `elems`. With `declared`, a row of another
// width is refused; out's size numbers the episode's frames.
template <class Bound>
Status list_rows(const arrow::Array& elems, const std::string& name, I64 lo, I64 hi, Bound bound,
                 const Declared* declared, std::vector<std::vector<float>>& out) {
  const bool elem_nulls = elems.null_count() != 0;
  bool type_checked = false;
  out.reserve(out.size() + static_cast<std::size_t>(hi - lo));
  for (I64 r = lo; r < hi; ++r) {
    const I64 s = bound(r), e = bound(r + 1);
    if (s < 0 || e < s || e > elems.length()) {
      return err(Error::arrow(format("column '{}': list offsets out of range", name)));
    }
    if (declared != nullptr && !declared->fits(e - s)) {
      return err(invalid(format("column '{}': frame {} holds {} values, info.json declares shape {}", name,
                                out.size(), e - s, meta::shape_text(*declared->shape))));
    }
    if (elem_nulls) {
      if (const I64 n = nulls_in(elems, s, e); n != 0) return err(null_rows(name, n, "f32 value", "0.0", "elements"));
    }
    if (!type_checked) {
      const auto et = elems.type_id();
      if (et != arrow::Type::FLOAT && et != arrow::Type::DOUBLE) {
        return err(invalid(format("column '{}': unsupported list element type", name)));
      }
      type_checked = true;
    }
    std::vector<float> row;
    row.reserve(static_cast<std::size_t>(e - s));
    append_floats(elems, s, e, row);
    out.push_back(std::move(row));
  }
  return {};
}

// Rows [lo, hi) of a vector column: fixed-size list, list or large list of
// float32 or float64, or plain float32. With `declared`, list rows of
// another width are refused.
Status extract_f32_rows(const arrow::Array& col, const std::string& name, I64 lo, I64 hi, const Declared* declared,
                        std::vector<std::vector<float>>& out) {
  const auto t = col.type_id();
  if (const I64 n = nulls_in(col, lo, hi); n != 0) return err(null_rows(name, n, "f32 value", "0.0"));
  const bool fixed = t == arrow::Type::FIXED_SIZE_LIST;
  if (!fixed && t != arrow::Type::LIST && t != arrow::Type::LARGE_LIST && t != arrow::Type::FLOAT) {
    return err(invalid(format("column '{}': expected a float32 list column, got {}", name, col.type()->ToString())));
  }
  if (t == arrow::Type::FLOAT) {
    const float* v = static_cast<const arrow::FloatArray&>(col).raw_values();
    for (I64 r = lo; r < hi; ++r) out.push_back({v[r]});
    return {};
  }
  if (fixed) {
    const auto& a = static_cast<const arrow::FixedSizeListArray&>(col);
    const arrow::Array& elems = *a.values();
    const I64 w = a.list_type()->list_size();
    const I64 first = a.offset();
    if (w < 0 || (w > 0 && first + hi > elems.length() / w)) {
      return err(Error::arrow(format("column '{}': fixed-size list child too short", name)));
    }
    // Rows index the child from the array's own offset, so slices read right.
    return list_rows(elems, name, lo, hi, [w, first](I64 r) { return (first + r) * w; }, declared, out);
  }
  if (t == arrow::Type::LIST) {
    const auto& a = static_cast<const arrow::ListArray&>(col);
    return list_rows(*a.values(), name, lo, hi, [&a](I64 r) { return I64(a.value_offset(r)); }, declared, out);
  }
  const auto& a = static_cast<const arrow::LargeListArray&>(col);
  return list_rows(*a.values(), name, lo, hi, [&a](I64 r) { return a.value_offset(r); }, declared, out);
}

// Rows [lo, hi) of an image column: a struct whose "bytes" field is binary
// (32- or 64-bit offsets); the bytes are kept as stored.
Status extract_image_rows(const arrow::Array& col, const std::string& name, I64 lo, I64 hi,
                          std::vector<std::string>& out) {
  if (col.type_id() != arrow::Type::STRUCT) {
    return err(invalid(
        format("column '{}': expected a struct<bytes, path> image column, got {}", name, col.type()->ToString())));
  }
  const auto& st = static_cast<const arrow::StructArray&>(col);
  int idx = -1;
  for (int i = 0; i < st.num_fields(); ++i) {
    if (st.struct_type()->field(i)->name() == "bytes") {
      idx = i;
      break;
    }
  }
  if (idx < 0) return err(invalid(format("column '{}': image struct has no 'bytes' field", name)));
  const std::shared_ptr<arrow::Array> bytes = st.field(idx);  // aligned with the struct's rows
  const auto bt = bytes->type_id();
  if (bt != arrow::Type::BINARY && bt != arrow::Type::LARGE_BINARY) {
    return err(invalid(
        format("column '{}': image 'bytes' field is {}, expected binary", name, bytes->type()->ToString())));
  }
  // A null struct row or a null "bytes" value has no image.
  if (st.null_count() != 0 || bytes->null_count() != 0) {
    I64 n = 0;
    for (I64 r = lo; r < hi; ++r) n += (st.IsNull(r) || bytes->IsNull(r)) ? 1 : 0;
    if (n != 0) return err(null_rows(name, n, "image bytes", "empty image"));
  }
  for (I64 r = lo; r < hi; ++r) {
    const std::string_view v = bt == arrow::Type::BINARY ? static_cast<const arrow::BinaryArray&>(*bytes).GetView(r)
                                                         : static_cast<const arrow::LargeBinaryArray&>(*bytes).GetView(r);
    out.emplace_back(v);
  }
  return {};
}

Error changed_since_open(const std::string& root) {
  return invalid(format("dataset at {} changed since it was opened; open it again", root));
}

// A stat of root or info.json that failed: a missing file means the dataset
// there is gone or being swapped; anything else is the system's error.
Error stat_failed(const std::string& root, const fs::Error& e) {
  if (e.code == ENOENT || e.code == ENOTDIR) return changed_since_open(root);
  return Error::io(e.text);
}

Status check_version(std::string_view version) {
  if (version.size() >= 3 && version.substr(0, 3) == "v3.") return {};
  return err(invalid(format("codebase_version '{}' is not {} (convert v2.x datasets with lerobot's converter first)",
                            version, meta::kCodebaseVersion)));
}

// Which columns a read uses.
struct FeatureSets {
  std::vector<std::string> vectors;  // name order
  std::vector<std::string> images;   // name order
  std::vector<Declared> declared;    // per vector
};

FeatureSets feature_sets(const meta::Info& info) {
  FeatureSets s;
  for (const auto& [name, f] : info.features) {
    if (f.dtype == "float32" && name != "timestamp") {
      s.vectors.push_back(name);
      s.declared.push_back(Declared{&f.shape, meta::shape_values(f.shape)});
    }
    if (f.dtype == "image") s.images.push_back(name);
  }
  return s;
}

// Rows [lo, hi) of one batch, appended to `out`.
Status process_rows(const arrow::RecordBatch& b, I64 lo, I64 hi, const EpisodeMeta& ep, const FeatureSets& fs,
                    RowWidths widths, EpisodeData& out) {
  QV_TRY(ts, column(b, "timestamp"));
  const auto tt = (*ts)->type_id();
  if (tt != arrow::Type::FLOAT && tt != arrow::Type::DOUBLE) {
    return err(invalid(format("column 'timestamp': expected float, got {}", (*ts)->type()->ToString())));
  }
  if (const I64 n = nulls_in(**ts, lo, hi); n != 0) return err(null_rows("timestamp", n, "float value", "0.0"));
  if (tt == arrow::Type::FLOAT) {
    const float* v = static_cast<const arrow::FloatArray&>(**ts).raw_values();
    for (I64 r = lo; r < hi; ++r) out.timestamps.push_back(static_cast<double>(v[r]));
  } else {
    const double* v = static_cast<const arrow::DoubleArray&>(**ts).raw_values();
    out.timestamps.insert(out.timestamps.end(), v + lo, v + hi);
  }
  for (auto [name, dst] : {std::pair<std::string_view, std::vector<I64>*>{"frame_index", &out.frame_index},
                           {"index", &out.index},
                           {"task_index", &out.task_index}}) {
    QV_TRY(c, column(b, name));
    QV_TRY(x, extract_i64_scalars(**c, name, lo, hi, *dst));
  }
  {
    QV_TRY(c, column(b, "episode_index"));
    std::vector<I64> eps;
    QV_TRY(x, extract_i64_scalars(**c, "episode_index", lo, hi, eps));
    for (const I64 e : eps) {
      if (e != ep.episode_index) {
        return err(invalid(format(
            "rows resolved for episode {} carry a different episode_index — meta/episodes offsets disagree with the data file",
            ep.episode_index)));
      }
    }
  }
  // The episode's own rows number its frames 0..n-1; any other numbering
  // means the window landed on another episode's rows (or a part of one).
  for (auto k = out.frame_index.size() - static_cast<std::size_t>(hi - lo); k < out.frame_index.size(); ++k) {
    if (out.frame_index[k] != static_cast<I64>(k)) {
      return err(invalid(format(
          "rows resolved for episode {} carry frame_index {} at frame {} — meta/episodes offsets disagree with the data file",
          ep.episode_index, out.frame_index[k], k)));
    }
  }
  for (std::size_t k = 0; k < fs.vectors.size(); ++k) {
    const std::string& name = fs.vectors[k];
    const Declared& declared = fs.declared[k];
    QV_TRY(c, column(b, name));
    // A plain float is one value per frame: read for a wider feature it
    // would yield rows shorter than declared.
    const auto t = (*c)->type_id();
    if (t == arrow::Type::FLOAT && !declared.fits(1)) {
      return err(invalid(format(
          "column '{}': a plain float32 column holds one value per frame, info.json declares shape {}", name,
          meta::shape_text(*declared.shape))));
    }
    // A fixed-size list is checked once, for all its rows; lists row by row.
    const Declared* per_row = nullptr;
    if (widths == RowWidths::Refused && t == arrow::Type::FIXED_SIZE_LIST) {
      const I64 w = static_cast<const arrow::FixedSizeListArray&>(**c).list_type()->list_size();
      if (!declared.fits(w)) {
        return err(invalid(
            format("column '{}': a fixed-size list column holds {} values per frame, info.json declares shape {}",
                   name, w, meta::shape_text(*declared.shape))));
      }
    } else if (widths == RowWidths::Refused) {
      per_row = &declared;
    }
    QV_TRY(x, extract_f32_rows(**c, name, lo, hi, per_row, out.vectors[name]));
  }
  for (const std::string& name : fs.images) {
    QV_TRY(c, column(b, name));
    QV_TRY(x, extract_image_rows(**c, name, lo, hi, out.images[name]));
  }
  return {};
}

}  // namespace

// ---- module operations ------------------------------------------------------------

struct FooterCache {
  struct Entry {
    FileId id;
    std::shared_ptr<parquet::FileMetaData> footer;
    RowStarts starts;
  };
  std::optional<Entry> find(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(path);
    if (it != entries.end() && it->second.id.matches(st)) return it->second;
    return std::nullopt;
  }
  void put(const std::string& path, const struct stat& st, std::shared_ptr<parquet::FileMetaData> footer,
           RowStarts starts) {
    std::lock_guard<std::mutex> lock(mutex);
    entries[path] = Entry{FileId::of(st), std::move(footer), std::move(starts)};
  }
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

struct ScanCache {
  struct Cursor {
    std::string path;
    FileId id;
    std::unique_ptr<FileReader> file;
    RowStarts starts;
    std::vector<int> leaves;  // the columns in use
    // The row group being decoded (-1: none), and its batches, which read
    // through `file` and so are declared after it.
    int group = -1;
    std::unique_ptr<arrow::RecordBatchReader> batches;
    I64 next_row = 0;  // file row of the next batch
    // The last batch when it reaches past the last episode read, from file
    // row `held_row`.
    std::shared_ptr<arrow::RecordBatch> held;
    I64 held_row = 0;

    // File row of the first row still to come.
    I64 position() const { return held ? held_row : next_row; }
    void drop_group() {
      held.reset();
      batches.reset();
      group = -1;
    }
  };
  // A read takes the cursor and puts it back when done: concurrent reads
  // never share one, and a read that fails halfway drops it rather than
  // leave it half-advanced.
  std::unique_ptr<Cursor> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(cursor);
  }
  void put(std::unique_ptr<Cursor> c) {
    std::lock_guard<std::mutex> lock(mutex);
    cursor = std::move(c);
  }
  std::mutex mutex;
  std::unique_ptr<Cursor> cursor;
};

namespace {

// Opens `path` as Parquet. A file that cannot be opened gives the error that
// `open_failed` makes of the system's text; a file that is not Parquet a
// Parquet error. With `footers`, a footer parsed before for the same file is
// used instead of parsing it again.
Result<RowStarts> row_starts(const parquet::FileMetaData& md) {
  return guard(Lib::Parquet, [&]() -> arrow::Result<RowStarts> {
    auto starts = std::make_shared<std::vector<I64>>();
    starts->reserve(static_cast<std::size_t>(std::max(0, md.num_row_groups())) + 1);
    starts->push_back(0);
    for (int g = 0; g < md.num_row_groups(); ++g) {
      starts->push_back(sat_add(starts->back(), std::max<I64>(md.RowGroup(g)->num_rows(), 0)));
    }
    return RowStarts(std::move(starts));
  });
}

template <class OpenFailed>
Result<std::unique_ptr<FileReader>> open_parquet(const std::string& path, OpenFailed&& open_failed,
                                                 FooterCache* footers, RowStarts* starts, struct stat* opened) {
  struct stat st {};
  auto fd = open_regular(path, &st);
  if (!fd.ok()) return err(open_failed(fd.error()));
  if (opened != nullptr) *opened = st;
  // The ReadableFile owns the descriptor from here on, also when it fails.
  auto file = guard(Lib::Arrow, [&] { return arrow::io::ReadableFile::Open(*fd); });
  if (!file.ok()) return err(open_failed(file.error().text()));
  std::shared_ptr<arrow::io::RandomAccessFile> source = std::move(*file);
  std::optional<FooterCache::Entry> cached = footers != nullptr ? footers->find(path, st) : std::nullopt;
  QV_TRY(reader, guard(Lib::Parquet, [&]() -> arrow::Result<std::unique_ptr<FileReader>> {
           auto file_reader = parquet::ParquetFileReader::Open(source, parquet::default_reader_properties(),
                                                               cached ? cached->footer : nullptr);
           // Local files: reading column chunks as they are decoded beats
           // coalescing them up front through the I/O thread pool.
           parquet::ArrowReaderProperties props = parquet::default_arrow_reader_properties();
           props.set_pre_buffer(false);
           return FileReader::Make(arrow::default_memory_pool(), std::move(file_reader), props);
         }));
  if (cached) {
    if (starts != nullptr) *starts = cached->starts;
  } else if (starts != nullptr || footers != nullptr) {
    auto footer = (*reader)->parquet_reader()->metadata();
    QV_TRY(rs, row_starts(*footer));
    if (starts != nullptr) *starts = *rs;
    if (footers != nullptr) footers->put(path, st, std::move(footer), std::move(*rs));
  }
  return std::move(*reader);
}

}  // namespace

Result<std::vector<std::string>> sorted_dir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return err(Error::io(os_error_text(ec.value())));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return err(Error::io(os_error_text(ec.value())));
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(path_join(dir, n));
  return out;
}

namespace {

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

constexpr std::string_view kEpisodeIntColumns[] = {"episode_index",      "data/chunk_index", "data/file_index",
                                                    "dataset_from_index", "dataset_to_index", "length"};

Status read_episodes_file(const std::string& path, std::vector<EpisodeMeta>& out) {
  QV_TRY(reader, open_parquet(path, [](const std::string& text) { return Error::io(text); }));
  std::vector<std::string_view> names(std::begin(kEpisodeIntColumns), std::end(kEpisodeIntColumns));
  names.push_back("tasks");
  QV_TRY(batches, Batches::make(**reader, all_row_groups(**reader), projection(**reader, names)));
  for (;;) {
    QV_TRY(batch, batches->next());
    if (*batch == nullptr) return {};
    const arrow::RecordBatch& b = **batch;
    const I64 n = b.num_rows();
    std::vector<I64> cols[6];
    for (std::size_t k = 0; k < 6; ++k) {
      const auto* c = find_column(b, kEpisodeIntColumns[k]);
      if (c == nullptr) return err(invalid(format("meta/episodes missing column '{}'", kEpisodeIntColumns[k])));
      QV_TRY(x, extract_i64_scalars(*c, kEpisodeIntColumns[k], 0, n, cols[k]));
    }
    const auto* tasks_col = find_column(b, "tasks");
    if (tasks_col == nullptr) return err(invalid("meta/episodes missing column 'tasks'"));
    std::optional<TaskStrings> tasks;
    for (I64 r = 0; r < n; ++r) {
      if (!tasks) {
        QV_TRY(t, TaskStrings::make(*tasks_col));
        tasks.emplace(std::move(*t));
      }
      const auto i = static_cast<std::size_t>(r);
      EpisodeMeta m;
      m.tasks = tasks->row(r);
      m.episode_index = cols[0][i];
      m.data_chunk_index = cols[1][i];
      m.data_file_index = cols[2][i];
      m.dataset_from_index = cols[3][i];
      m.dataset_to_index = cols[4][i];
      m.length = cols[5][i];
      if (m.length < 0) return err(invalid("negative episode length"));
      if (m.data_chunk_index < 0) return err(invalid("negative chunk index"));
      if (m.data_file_index < 0) return err(invalid("negative file index"));
      out.push_back(std::move(m));
    }
  }
}

// The episodes files in reading order: chunk directories, then files named
// "*.parquet", both by name. No directory means no files.
Result<std::vector<std::string>> episodes_files(const std::string& root) {
  const std::string dir = path_join(root, "meta/episodes");
  std::vector<std::string> out;
  if (!exists(dir)) return out;
  QV_TRY(chunks, sorted_dir(dir));
  for (const std::string& chunk : *chunks) {
    if (!is_dir(chunk)) continue;
    QV_TRY(files, sorted_dir(chunk));
    for (const std::string& file : *files) {
      const auto ext = path_extension(file);
      if (ext && *ext == "parquet") out.push_back(file);
    }
  }
  return out;
}

Result<std::vector<EpisodeMeta>> load_episodes_impl(const std::string& root) {
  std::vector<EpisodeMeta> out;
  QV_TRY(files, episodes_files(root));
  for (const std::string& file : *files) {
    QV_TRY(x, read_episodes_file(file, out));
  }
  return out;
}

// A float64 or float32 value, widened; none for a null or another type.
std::optional<double> float_at(const arrow::Array& a, I64 r) {
  if (a.IsNull(r)) return std::nullopt;
  if (a.type_id() == arrow::Type::DOUBLE) return static_cast<const arrow::DoubleArray&>(a).Value(r);
  if (a.type_id() == arrow::Type::FLOAT) return static_cast<double>(static_cast<const arrow::FloatArray&>(a).Value(r));
  return std::nullopt;
}

std::optional<I64> int_at(const arrow::Array& a, I64 r) {
  if (a.type_id() != arrow::Type::INT64 || a.IsNull(r)) return std::nullopt;
  return static_cast<const arrow::Int64Array&>(a).Value(r);
}

// One episodes file's rows for video feature `key`: those holding a span go
// to `spans`, those that cannot (a column missing from the file, a null or
// non-finite value, a negative index) to `gaps`; either may be null. Columns
// of another type give neither, as the file cannot be judged.
Status read_video_spans(const std::string& path, const std::string& key, std::vector<VideoSpan>* spans,
                        std::vector<VideoSpanGap>* gaps) {
  QV_TRY(reader, open_parquet(path, [](const std::string& text) { return Error::io(text); }));
  const std::string cols[] = {"episode_index", "videos/" + key + "/chunk_index", "videos/" + key + "/file_index",
                              "videos/" + key + "/from_timestamp", "videos/" + key + "/to_timestamp"};
  std::vector<std::string_view> names(std::begin(cols), std::end(cols));
  if (top_field(**reader, names[0]) == nullptr) return {};
  const bool missing =
      std::any_of(names.begin() + 1, names.end(), [&](std::string_view n) { return top_field(**reader, n) == nullptr; });
  if (missing && gaps == nullptr) return {};
  if (missing) names.resize(1);
  QV_TRY(batches, Batches::make(**reader, all_row_groups(**reader), projection(**reader, names)));
  for (;;) {
    QV_TRY(batch, batches->next());
    if (*batch == nullptr) return {};
    const arrow::RecordBatch& b = **batch;
    const arrow::Array* c[5] = {};
    for (std::size_t k = 0; k < names.size(); ++k) {
      c[k] = find_column(b, names[k]);
      if (c[k] == nullptr) return {};
    }
    if (c[0]->type_id() != arrow::Type::INT64) return {};
    // A column with no value at all may be typed null: all its rows are null.
    if (!missing) {
      for (std::size_t k = 1; k < 5; ++k) {
        const arrow::Type::type t = c[k]->type_id();
        if (t == arrow::Type::NA) continue;
        if (k < 3 ? t != arrow::Type::INT64 : t != arrow::Type::DOUBLE && t != arrow::Type::FLOAT) return {};
      }
    }
    for (I64 r = 0; r < b.num_rows(); ++r) {
      const auto episode = int_at(*c[0], r);
      if (!episode) continue;
      if (missing) {
        gaps->push_back({*episode, VideoSpanGap::Kind::Missing});
        continue;
      }
      const auto chunk = int_at(*c[1], r);
      const auto file = int_at(*c[2], r);
      const auto from = float_at(*c[3], r);
      const auto to = float_at(*c[4], r);
      // A NaN or infinite time places no frame: as good as none.
      if (!chunk || !file || !from || !to || !std::isfinite(*from) || !std::isfinite(*to)) {
        if (gaps != nullptr) gaps->push_back({*episode, VideoSpanGap::Kind::Null});
      } else if (*chunk < 0 || *file < 0) {
        if (gaps != nullptr) gaps->push_back({*episode, VideoSpanGap::Kind::Negative});
      } else if (spans != nullptr) {
        spans->push_back(
            {*episode, static_cast<std::uint64_t>(*chunk), static_cast<std::uint64_t>(*file), *from, *to});
      }
    }
  }
}

// ---- statistics the writer does not compute -------------------------------------

struct ListSlice {
  const arrow::Array* child;
  I64 begin, end;
};

bool is_stat_list(arrow::Type::type t) {
  return t == arrow::Type::LIST || t == arrow::Type::LARGE_LIST || t == arrow::Type::FIXED_SIZE_LIST;
}

bool is_stat_number(arrow::Type::type t) {
  return t == arrow::Type::DOUBLE || t == arrow::Type::FLOAT || t == arrow::Type::INT64;
}

const arrow::DataType& list_value_type(const arrow::DataType& t) {
  return *static_cast<const arrow::BaseListType&>(t).value_type();
}

// The elements of row r of a list-like array (offsets validated beforehand).
ListSlice list_slice(const arrow::Array& a, I64 r) {
  switch (a.type_id()) {
    case arrow::Type::LIST: {
      const auto& l = static_cast<const arrow::ListArray&>(a);
      return {l.values().get(), l.value_offset(r), l.value_offset(r + 1)};
    }
    case arrow::Type::LARGE_LIST: {
      const auto& l = static_cast<const arrow::LargeListArray&>(a);
      return {l.values().get(), l.value_offset(r), l.value_offset(r + 1)};
    }
    default: {
      const auto& l = static_cast<const arrow::FixedSizeListArray&>(a);
      return {l.values().get(), l.value_offset(r), l.value_offset(r) + l.value_length(r)};
    }
  }
}

double stat_number(const arrow::Array& a, I64 i) {
  switch (a.type_id()) {
    case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleArray&>(a).Value(i);
    case arrow::Type::FLOAT: return static_cast<const arrow::FloatArray&>(a).Value(i);
    default: return static_cast<double>(static_cast<const arrow::Int64Array&>(a).Value(i));
  }
}

// Flat (list of numbers) or nested (list of lists of lists of numbers);
// nullopt for any other type.
std::optional<bool> stat_shape(const arrow::DataType& t) {
  if (!is_stat_list(t.id())) return std::nullopt;
  const auto& v = list_value_type(t);
  if (is_stat_number(v.id())) return false;
  if (!is_stat_list(v.id())) return std::nullopt;
  const auto& vv = list_value_type(v);
  if (!is_stat_list(vv.id()) || !is_stat_number(list_value_type(vv).id())) return std::nullopt;
  return true;
}

// The value of a non-null row; nullopt when a null or a nested entry of other
// than one element lies inside it.
std::optional<std::vector<double>> stat_row(const arrow::Array& col, I64 r, bool nested) {
  const ListSlice s = list_slice(col, r);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(s.end - s.begin));
  for (I64 i = s.begin; i < s.end; ++i) {
    const arrow::Array* a = s.child;
    I64 k = i;
    if (nested) {
      for (int level = 0; level < 2; ++level) {
        if (a->IsNull(k)) return std::nullopt;
        const ListSlice inner = list_slice(*a, k);
        if (inner.end - inner.begin != 1) return std::nullopt;
        a = inner.child;
        k = inner.begin;
      }
    }
    if (a->IsNull(k)) return std::nullopt;
    out.push_back(stat_number(*a, k));
  }
  return out;
}

// "stats/{feature}/{stat}" with a stat the writer does not compute.
std::optional<std::pair<std::string, std::string>> extra_stat_name(std::string_view column) {
  constexpr std::string_view kPrefix = "stats/";
  if (column.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = column.substr(kPrefix.size());
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  const std::string_view stat = rest.substr(slash + 1);
  if (stats::is_computed_stat(stat)) return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(stat)};
}

Status read_extra_stats_file(const std::string& path, std::vector<I64>& keys, stats::ExtraStats& out) {
  QV_TRY(reader, open_parquet(path, [](const std::string& text) { return Error::io(text); }));
  std::vector<std::string> columns;
  for (const auto& f : (*reader)->manifest().schema_fields) {
    if (extra_stat_name(f.field->name())) columns.push_back(f.field->name());
  }
  std::vector<std::string_view> names{"episode_index"};
  names.insert(names.end(), columns.begin(), columns.end());
  QV_TRY(batches, Batches::make(**reader, all_row_groups(**reader), projection(**reader, names)));
  for (;;) {
    QV_TRY(batch, batches->next());
    if (*batch == nullptr) return {};
    const arrow::RecordBatch& b = **batch;
    const I64 n = b.num_rows();
    const std::size_t before = keys.size();
    const auto* idx = find_column(b, "episode_index");
    if (idx == nullptr) return err(invalid("meta/episodes missing column 'episode_index'"));
    QV_TRY(x, extract_i64_scalars(*idx, "episode_index", 0, n, keys));
    for (const auto& name : columns) {
      const auto* col = find_column(b, name);
      if (col == nullptr) continue;
      const auto [feature, stat] = *extra_stat_name(name);
      const auto shape = stat_shape(*col->type());
      if (!shape) return err(invalid(format("column '{}': unsupported statistics type {}", name, col->type()->ToString())));
      QV_TRY(valid, guard(Lib::Arrow, [&]() -> arrow::Result<bool> {
               ARROW_RETURN_NOT_OK(col->ValidateFull());
               return true;
             }));
      auto [it, fresh] = out[feature].try_emplace(stat);
      stats::ExtraStatColumn& c = it->second;
      if (fresh) {
        c.nested = *shape;
      } else if (c.nested != *shape) {
        return err(invalid(format("column '{}': statistics stored both flat and nested", name)));
      }
      c.rows.resize(before);
      for (I64 r = 0; r < n; ++r) {
        if (col->IsNull(r)) {
          c.rows.emplace_back();
          continue;
        }
        auto v = stat_row(*col, r, c.nested);
        if (!v) return err(invalid(format("column '{}': a null or a nested list of other than one value inside row {}", name, r)));
        c.rows.push_back(std::move(*v));
      }
    }
  }
}

Result<std::vector<std::string>> load_tasks_impl(const std::string& root, std::vector<I64>* indices = nullptr) {
  const std::string path = path_join(root, meta::kTasksPath);
  QV_TRY(reader, open_parquet(path, [&](const std::string& text) {
           return invalid(format("cannot open {}: {}", path, text));
         }));
  // The task strings: the first string column in schema order other than
  // task_index, whatever its name (our writer's is the pandas index column).
  std::string text_col;
  bool have_text = false;
  for (const auto& f : (*reader)->manifest().schema_fields) {
    if (f.field->name() != "task_index" && is_string_type(f.field->type()->id())) {
      text_col = f.field->name();
      have_text = true;
      break;
    }
  }
  std::vector<std::string_view> names{"task_index"};
  if (have_text) names.push_back(text_col);
  QV_TRY(batches, Batches::make(**reader, all_row_groups(**reader), projection(**reader, names)));
  std::vector<std::pair<I64, std::string>> pairs;
  for (;;) {
    QV_TRY(batch, batches->next());
    if (*batch == nullptr) break;
    const arrow::RecordBatch& b = **batch;
    const I64 n = b.num_rows();
    const auto* idx_col = find_column(b, "task_index");
    if (idx_col == nullptr) return err(invalid("tasks.parquet missing 'task_index'"));
    std::vector<I64> idx;
    QV_TRY(x, extract_i64_scalars(*idx_col, "task_index", 0, n, idx));
    const arrow::Array* text = have_text ? find_column(b, text_col) : nullptr;
    if (text == nullptr || !is_string_type(text->type_id())) {
      return err(invalid("tasks.parquet has no task string column"));
    }
    if (const I64 nn = nulls_in(*text, 0, n); nn != 0) {
      return err(null_rows(text_col, nn, "task string", "empty string"));
    }
    for (I64 r = 0; r < n; ++r) pairs.emplace_back(idx[static_cast<std::size_t>(r)], std::string(string_at(*text, r)));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.second));
  if (indices != nullptr) {
    indices->clear();
    for (const auto& p : pairs) indices->push_back(p.first);
  }
  return out;
}

}  // namespace

Result<std::vector<EpisodeMeta>> load_episodes(const std::string& root) { return load_episodes_impl(root); }

Result<stats::ExtraStats> load_extra_stats(const std::string& root) {
  stats::ExtraStats out;
  std::vector<I64> keys;
  QV_TRY(files, episodes_files(root));
  for (const std::string& file : *files) {
    QV_TRY(x, read_extra_stats_file(file, keys, out));
  }
  // The order of episodes(): by episode_index, rows of equal index in file order.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (auto& [feature, by_stat] : out) {
    for (auto& [stat, c] : by_stat) {
      c.rows.resize(keys.size());
      std::vector<std::optional<std::vector<double>>> sorted;
      sorted.reserve(order.size());
      for (const std::size_t i : order) sorted.push_back(std::move(c.rows[i]));
      c.rows = std::move(sorted);
    }
  }
  return out;
}

Result<std::vector<VideoSpan>> load_video_spans(const std::string& root, const std::string& key) {
  std::vector<VideoSpan> out;
  QV_TRY(files, episodes_files(root));
  for (const std::string& file : *files) {
    QV_TRY(x, read_video_spans(file, key, &out, nullptr));
  }
  return out;
}

Result<std::vector<VideoSpanGap>> load_video_span_gaps(const std::string& root, const std::string& key) {
  std::vector<VideoSpanGap> out;
  QV_TRY(files, episodes_files(root));
  for (const std::string& file : *files) {
    QV_TRY(x, read_video_spans(file, key, nullptr, &out));
  }
  return out;
}

Result<std::vector<std::string>> load_tasks(const std::string& root) { return load_tasks_impl(root); }

Result<std::vector<std::int64_t>> load_task_indices(const std::string& root) {
  std::vector<I64> indices;
  QV_TRY(tasks, load_tasks_impl(root, &indices));
  return indices;
}

Status DatasetReader::check_unchanged() const {
  auto root = fs::status(root_);
  if (!root.ok()) return err(stat_failed(root_, root.error()));
  if (!root->same_file(root_status_)) return err(changed_since_open(root_));
  auto info = fs::status(path_join(root_, meta::kInfoPath));
  if (!info.ok()) return err(stat_failed(root_, info.error()));
  if (!info->same_file(info_status_) || info->size != info_status_.size || info->mtime_sec != info_status_.mtime_sec ||
      info->mtime_nsec != info_status_.mtime_nsec) {
    return err(changed_since_open(root_));
  }
  return {};
}

Result<DatasetReader> DatasetReader::open(const std::string& root) {
  const std::string info_path = path_join(root, meta::kInfoPath);
  // Identities first, then contents: a swap in between shows as a change at
  // the check that ends the open.
  auto root_status = fs::status(root);
  auto info_status = fs::status(info_path);
  auto text = read_regular_text_file(info_path);
  if (!text.ok()) return err(invalid(format("cannot read {}: {}", info_path, text.error())));
  if (!root_status.ok()) return err(stat_failed(root, root_status.error()));
  if (!info_status.ok()) return err(stat_failed(root, info_status.error()));
  // A v2.x info file lacks v3.0 fields: test its version before the typed
  // read, so it gets the version message instead of a missing-field error.
  if (auto v = json::parse(*text); v.ok() && v->is_object()) {
    if (const json::Value* version = v->find("codebase_version"); version != nullptr && version->is_string()) {
      QV_TRY(pre, check_version(version->as_string()));
    }
  }
  QV_TRY(info, meta::read_info(*text));
  QV_TRY(post, check_version(info->codebase_version));
  QV_TRY(episodes, load_episodes_impl(root));
  // Refused here rather than at each read: the largest indices give the
  // longest expansion (0 and 0, the shortest, without episodes).
  {
    I64 chunk = 0, file = 0;
    for (const EpisodeMeta& e : *episodes) {
      chunk = std::max(chunk, e.data_chunk_index);
      file = std::max(file, e.data_file_index);
    }
    QV_TRY(fits, meta::check_path_length("data_path", info->data_path, static_cast<std::uint64_t>(chunk),
                                         static_cast<std::uint64_t>(file)));
  }
  std::stable_sort(episodes->begin(), episodes->end(),
                   [](const EpisodeMeta& a, const EpisodeMeta& b) { return a.episode_index < b.episode_index; });
  QV_TRY(tasks, load_tasks_impl(root));

  DatasetReader r;
  r.footers_ = std::make_shared<FooterCache>();
  r.scan_ = std::make_shared<ScanCache>();
  r.root_ = root;
  r.root_status_ = *root_status;
  r.info_status_ = *info_status;
  r.info_ = std::move(*info);
  r.tasks_ = std::move(*tasks);
  r.episodes_ = std::move(*episodes);
  std::map<std::pair<I64, I64>, I64> base_of_file;
  for (const EpisodeMeta& e : r.episodes_) {
    auto [it, fresh] = base_of_file.try_emplace({e.data_chunk_index, e.data_file_index}, e.dataset_from_index);
    if (!fresh) it->second = std::min(it->second, e.dataset_from_index);
  }
  r.bases_.reserve(r.episodes_.size());
  for (const EpisodeMeta& e : r.episodes_) r.bases_.push_back(base_of_file.at({e.data_chunk_index, e.data_file_index}));
  // What was read above came from the dataset whose identities were taken.
  QV_TRY(same, r.check_unchanged());
  return r;
}

Result<EpisodeData> DatasetReader::read_episode(std::uint64_t position, RowWidths widths) const {
  if (position >= episodes_.size()) return err(invalid(format("episode {} of {}", position, episodes_.size())));
  const EpisodeMeta& ep = episodes_[position];
  const I64 base = bases_[position];
  const I64 start = sat_sub(ep.dataset_from_index, base);
  const I64 end = sat_sub(ep.dataset_to_index, base);
  if (start < 0 || end < 0) return err(invalid("negative episode offset"));

  QV_TRY(rel, meta::format_path(info_.data_path, static_cast<std::uint64_t>(ep.data_chunk_index),
                                static_cast<std::uint64_t>(ep.data_file_index)));
  const std::string path = path_join(root_, *rel);

  EpisodeData out;
  out.tasks = ep.tasks;
  out.episode_index = ep.episode_index;
  const FeatureSets fs = feature_sets(info_);
  for (const auto& n : fs.vectors) out.vectors[n];
  for (const auto& n : fs.images) out.images[n];

  // The last read's cursor serves if its file is still the one under `path`;
  // otherwise the file is opened afresh (and a missing one reported).
  //
  // Rows are read only from a descriptor opened while root and info.json
  // were still those of open, so they are this dataset's rows whatever an
  // edit swaps in meanwhile: a kept cursor's file was proved so when it was
  // opened, and the dataset is checked to still be the one opened before it
  // is used again; a file opened now is proved so by checking after opening.
  std::unique_ptr<ScanCache::Cursor> cur = scan_ != nullptr ? scan_->take() : nullptr;
  if (cur != nullptr) {
    struct stat now {};
    if (cur->path != path || ::stat(path.c_str(), &now) != 0 || !cur->id.matches(now)) {
      cur.reset();
    } else {
      QV_TRY(same, check_unchanged());
    }
  }
  if (cur == nullptr) {
    struct stat st {};
    RowStarts starts;
    auto reader = open_parquet(
        path, [&](const std::string& text) { return invalid(format("cannot open {}: {}", path, text)); },
        footers_.get(), &starts, &st);
    // Also after a failed open: a file missing from a replaced dataset is
    // reported as the replacement.
    QV_TRY(same, check_unchanged());
    if (!reader.ok()) return err(std::move(reader).error());
    cur = std::make_unique<ScanCache::Cursor>();
    cur->path = path;
    cur->id = FileId::of(st);
    cur->file = std::move(*reader);
    cur->starts = std::move(starts);
    std::vector<std::string_view> names{"timestamp", "frame_index", "index", "task_index", "episode_index"};
    for (const auto& n : fs.vectors) names.push_back(n);
    std::vector<std::string_view> image_names(fs.images.begin(), fs.images.end());
    cur->leaves = projection(*cur->file, names, image_names);
  }

  // Row groups overlapping [start, end), found from the footer's row counts.
  const std::vector<I64>& rs = *cur->starts;
  std::vector<int> groups;
  if (start < end) {
    // First group whose end lies past `start`.
    auto g = static_cast<std::size_t>(std::upper_bound(rs.begin() + 1, rs.end(), start) - (rs.begin() + 1));
    for (; g + 1 < rs.size() && rs[g] < end; ++g) {
      if (rs[g + 1] > rs[g]) groups.push_back(static_cast<int>(g));
    }
  }

  for (const int g : groups) {
    const auto gi = static_cast<std::size_t>(g);
    const I64 group_end = rs[gi + 1];
    // The cursor continues where it stopped if that lies in this group and
    // not past the first row wanted from it; else the group restarts.
    if (cur->group != g || cur->position() > std::max(start, rs[gi])) {
      cur->drop_group();
      QV_TRY(rb, guard(Lib::Arrow, [&] { return cur->file->GetRecordBatchReader({g}, cur->leaves); }));
      cur->batches = std::move(*rb);
      cur->group = g;
      cur->next_row = rs[gi];
    }
    bool done = false;
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      I64 row = 0;  // file row of the batch's first row
      if (cur->held != nullptr) {
        batch = std::move(cur->held);
        cur->held.reset();
        row = cur->held_row;
      } else {
        QV_TRY(next, guard(Lib::Arrow, [&] { return cur->batches->Next(); }));
        if (*next == nullptr) break;
        batch = std::move(*next);
        row = cur->next_row;
        cur->next_row = sat_add(row, batch->num_rows());
      }
      const I64 stop = sat_add(row, batch->num_rows());
      // Rows past the footer's count for this group are no rows of the file.
      const I64 lo = std::max(row, start), hi = std::min({stop, end, group_end});
      if (hi > lo) {
        QV_TRY(x, process_rows(*batch, lo - row, hi - row, ep, fs, widths, out));
      }
      if (stop >= end) {
        if (stop > end) {
          cur->held = std::move(batch);
          cur->held_row = row;
        }
        done = true;
        break;
      }
    }
    // A group read to its end is of no further use: free its data now.
    if (cur->position() >= group_end || !done) cur->drop_group();
    if (done) break;
  }
  if (scan_ != nullptr) scan_->put(std::move(cur));

  if (static_cast<std::uint64_t>(ep.length) != out.timestamps.size()) {
    return err(invalid(format("episode {}: expected {} frames from offsets, data file yielded {}", ep.episode_index,
                              ep.length, out.timestamps.size())));
  }
  return out;
}

Result<std::vector<std::string>> DatasetReader::plain_vector_columns() const {
  std::vector<std::string> out;
  if (episodes_.empty()) return out;
  const EpisodeMeta& ep = episodes_.front();
  QV_TRY(rel, meta::format_path(info_.data_path, static_cast<std::uint64_t>(ep.data_chunk_index),
                                static_cast<std::uint64_t>(ep.data_file_index)));
  const std::string path = path_join(root_, *rel);
  auto reader = open_parquet(
      path, [&](const std::string& text) { return invalid(format("cannot open {}: {}", path, text)); },
      footers_.get(), nullptr, nullptr);
  // As in read_episode: the file must have been the dataset's when opened.
  QV_TRY(same, check_unchanged());
  if (!reader.ok()) return err(std::move(reader).error());
  for (const std::string& name : feature_sets(info_).vectors) {
    const auto* f = top_field(**reader, name);
    if (f != nullptr && f->field->type()->id() == arrow::Type::FLOAT) out.push_back(name);
  }
  return out;
}

}  // namespace quorvel::dataset::reader
