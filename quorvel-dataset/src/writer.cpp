/*
 * Records a LeRobot-layout dataset. Frames are buffered per feature, and each saved episode
 * becomes one Arrow table appended to the open Parquet data file, which rolls to the next chunk
 * and file by projected size. add_frame_at_with_images fills bufs_ and timestamps_, and
 * register_episode_video fills pending_videos_. save_episode_with_tasks checks all three, writes
 * the rows, stores the episode's statistics in the flat layout_ and clears them together. finalize
 * first runs the checks a caller can mend: registrations, pixel statistics, each mp4 judged by
 * file_verdict, and extra statistic rows. Only then does finish close the data file and write the
 * episodes, tasks and stats files, with info.json last. A journaled writer also stages a copy of
 * each episode's rows, so a data file torn by a failed write is rebuilt from them on the next save
 * or close.
 */
#include "quorvel/dataset/writer.hpp"

#include <arrow/api.h>
#include <arrow/io/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>

#include "arrow_util.hpp"
#include "files.hpp"
#include "journal.hpp"
#include "mp4.hpp"
#include "video_check.hpp"
#include "writer_internal.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/fs.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/dataset/edit.hpp"

namespace quorvel::dataset::writer {

using error::Error;

namespace {

// Finiteness as a float is decided in double, so the outcome never rests on
// the narrowing conversion.
bool finite_f32(double x) { return quorvel::is_finite_f32(x); }
// Vector values and timestamps are stored as float32 in the data parquet. Callers test finite_f32
// on a value before it is narrowed here.
float narrow_f32(double x) { return quorvel::to_f32(x); }

// Room for k more elements, growing geometrically (a reserve of exactly
// size + k on every frame would copy the whole buffer each time).
template <class T>
void grow(std::vector<T>& v, std::size_t k) {
  // Spare capacity already covers k elements, so the buffer is left as it is.
  if (v.capacity() - v.size() >= k) return;
  // Reserves at least double the capacity. For example, size 10, capacity 10 and k 3 reserve
  // max(13, 20) = 20, so the next several frames append without copying.
  v.reserve(std::max(v.size() + k, 2 * v.capacity()));
}

// Names that check_spec refuses for features. Their order here does not matter, unlike
// kFixedStatNames, which must stay in byte order.
constexpr const char* kFixedColumns[] = {"index", "timestamp", "task_index", "frame_index", "episode_index"};

// Refusal text used wherever a video feature's name is passed as a frame value or image. It points
// the caller at register_episode_video.
std::string video_text(std::string_view name) {
  return quorvel::format(
      "feature '{}' is a video feature; its frames live in the caller's mp4 files, not in the data parquet — "
      "register each episode with register_episode_video",
      name);
}

// Every Parquet file this writer produces, data and metadata alike, is Snappy-compressed through
// these properties.
std::shared_ptr<parquet::WriterProperties> writer_props() {
  return parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
}
// store_schema embeds the Arrow schema in the file's key-value metadata under "ARROW:schema", so
// readers get back the exact Arrow types, such as fixed-size lists.
std::shared_ptr<parquet::ArrowWriterProperties> arrow_props() {
  return parquet::ArrowWriterProperties::Builder().store_schema()->build();
}

// Fixed columns of the statistics layout, by their place in kFixed below.
enum Fixed : std::size_t { kEpisodeIndex, kFrameIndex, kIndex, kTaskIndex, kTimestamp };
// Indexed by the Fixed enum: kEpisodeIndex (0) names "episode_index", up to kTimestamp (4) naming
// "timestamp". The two must stay aligned and sorted, since a fixed StatSlot keeps its enum value
// as its source.
constexpr const char* kFixedStatNames[] = {"episode_index", "frame_index", "index", "task_index", "timestamp"};

// Two passes over n rows of dim values given by at(row, j), as
// FeatureStats::compute does, into out[0..4*dim): min, max, mean, std.
template <class At>
void compute_into(double* out, std::size_t n, std::size_t dim, At&& at) {
  // out holds four blocks of dim values each. For dim 2: min at out[0..2), max at [2..4), mean at
  // [4..6), std at [6..8).
  double* mn = out;
  double* mx = out + dim;
  double* mean = out + 2 * dim;
  double* sd = out + 3 * dim;
  // An empty episode gets all-zero statistics instead of ±infinity bounds and a 0/0 mean.
  if (n == 0) {
    std::fill(out, out + 4 * dim, 0.0);
    return;
  }
  const double nd = static_cast<double>(n);
  for (std::size_t j = 0; j < dim; ++j) {
    // Bounds start at ±infinity, so the first row always replaces them.
    mn[j] = std::numeric_limits<double>::infinity();
    mx[j] = -std::numeric_limits<double>::infinity();
    mean[j] = 0.0;
    sd[j] = 0.0;
  }
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < dim; ++j) {
      const double x = at(r, j);
      if (x < mn[j]) mn[j] = x;
      if (x > mx[j]) mx[j] = x;
      // Adding x/n per row, instead of dividing a total at the end, keeps the running mean on the
      // scale of the values themselves.
      mean[j] += x / nd;
    }
  }
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < dim; ++j) {
      const double d = at(r, j) - mean[j];
      // Population variance, divided by n and not n - 1. For values 1 and 3: mean 2, squared
      // deviations 1 and 1, variance (1 + 1) / 2 = 1, std 1.
      sd[j] += d * d / nd;
    }
  }
  for (std::size_t j = 0; j < dim; ++j) sd[j] = std::sqrt(sd[j]);
}

}  // namespace

// Row r of an episode's image column gets the path frame-<r padded to six digits>.png. For
// example, row 7 gives frame-000007.png, with the count restarting in each episode.
std::string frame_image_path(std::uint64_t i) { return fmt::format("frame-{:06}.png", i); }

// ---- creation ----------------------------------------------------------------

DatasetWriter::DatasetWriter(std::string root, DatasetSpec spec) : root_(std::move(root)), spec_(std::move(spec)) {
  // One buffer per declared feature, indexed by declaration position. A video feature's buffer
  // stays empty, because its frames live in the mp4.
  bufs_.resize(spec_.features.size());
  // Statistics layout: every vector and image feature and the five fixed
  // columns, in byte order of their names (feature names never equal a fixed
  // column's: those are reserved).
  for (std::size_t i = 0; i < spec_.features.size(); ++i) {
    const auto& f = spec_.features[i];
    if (const auto* v = std::get_if<Vector>(&f.kind)) {
      // A vector slot holds dim values per statistic. Its source is the feature's index into bufs_
      // and spec_.features.
      layout_.push_back(StatSlot{f.name, StatSlot::Kind::Vector, static_cast<std::size_t>(v->dim), 0, i});
    } else if (const auto* im = std::get_if<Image>(&f.kind)) {
      // An image slot holds one value per channel per statistic, pooled from each frame's pixel
      // sums in compute_episode_stats.
      layout_.push_back(StatSlot{f.name, StatSlot::Kind::Image, static_cast<std::size_t>(im->channels), 0, i});
    } else {
      video_features_.push_back(i);
    }
  }
  // Fixed slots take k, their Fixed enum value, as source. compute_episode_stats switches on it to
  // generate the column's values.
  for (std::size_t k = 0; k < 5; ++k) layout_.push_back(StatSlot{kFixedStatNames[k], StatSlot::Kind::Fixed, 1, 0, k});
  std::sort(layout_.begin(), layout_.end(), [](const StatSlot& a, const StatSlot& b) { return a.name < b.name; });
  // A frame holds dim values of every vector feature, so dims that would
  // overflow these sizes never reach a save.
  stats_len_ = 0;
  // Offsets are cumulative. For example, a sorted layout of "action" (dim 2) then "episode_index"
  // (dim 1) gives offsets 0 and 8 and a stats_len_ of 12.
  for (auto& s : layout_) {
    s.offset = stats_len_;
    stats_len_ += 4 * s.dim;
  }
}

// Rejects a declaration the writer could not store. It covers: no features, zero fps or
// chunks_size, a non-positive or non-finite file size, names with '/' or a reserved name, per-kind
// size limits, and duplicate names.
Status check_spec(const DatasetSpec& spec) {
  if (spec.features.empty()) return err(state("dataset needs at least one feature"));
  if (spec.fps == 0) return err(state("fps must be positive"));
  if (spec.chunks_size == 0) return err(state("chunks_size must be positive"));
  // Written as a negated conjunction so that a NaN size, for which every comparison is false, is
  // refused too.
  if (!(std::isfinite(spec.data_files_size_in_mb) && spec.data_files_size_in_mb > 0))
    return err(state("data_files_size_in_mb must be positive"));
  for (std::size_t i = 0; i < spec.features.size(); ++i) {
    const auto& f = spec.features[i];
    // Episode columns are named stats/<feature>/<stat> and videos/<feature>/..., with '/' as the
    // separator.
    if (f.name.find('/') != std::string::npos)
      return err(state(quorvel::format("feature name '{}' may not contain '/'", f.name)));
    for (const char* fixed : kFixedColumns)
      if (f.name == fixed) return err(state(quorvel::format("feature name '{}' is reserved", f.name)));
    if (const auto* v = std::get_if<Vector>(&f.kind)) {
      if (v->dim == 0) return err(state(quorvel::format("feature '{}' must have dim >= 1", f.name)));
      if (v->names && v->names->size() != v->dim)
        return err(state(quorvel::format("feature '{}': {} names for dim {}", f.name, v->names->size(), v->dim)));
    } else if (const auto* im = std::get_if<Image>(&f.kind)) {
      if (im->height == 0 || im->width == 0)
        return err(state(quorvel::format("image feature '{}': height and width must be >= 1, got {}x{}", f.name,
                                         im->height, im->width)));
      // compute_episode_stats pools at most four channels, the limit enforced here.
      if (im->channels < 1 || im->channels > 4)
        return err(state(quorvel::format("image feature '{}': channels must be 1..=4, got {}", f.name, im->channels)));
    } else {
      const auto& vd = std::get<Video>(f.kind);
      if (vd.height == 0 || vd.width == 0)
        return err(state(quorvel::format("video feature '{}': height and width must be >= 1, got {}x{}", f.name,
                                         vd.height, vd.width)));
      if (vd.channels != 3)
        return err(state(quorvel::format(
            "video feature '{}': channels must be 3 (decoded video frames are RGB), got {}", f.name, vd.channels)));
      // trim_ws makes a codec or pix_fmt made only of whitespace count as empty.
      if (trim_ws(vd.codec).empty() || trim_ws(vd.pix_fmt).empty())
        return err(state(quorvel::format("video feature '{}': codec and pix_fmt must be non-empty (the container "
                                         "facts lerobot reads back from the mp4)",
                                         f.name)));
    }
    // Each name is compared with every earlier one: quadratic, but over the declared features
    // only.
    for (std::size_t j = 0; j < i; ++j)
      if (spec.features[j].name == f.name) return err(state(quorvel::format("duplicate feature '{}'", f.name)));
  }
  return {};
}

namespace {

// Pixel statistics of one video feature of the declaration: the tests of
// set_video_stats, which a create's video_stats option passes as well.
Status check_video_stats(const DatasetSpec& spec, std::string_view name, const stats::FeatureStats& st) {
  // Finds the video feature named `name`. A name that exists only as a vector or image feature
  // leaves video null and is refused below.
  const Video* video = nullptr;
  for (const auto& f : spec.features)
    if (f.name == name && f.is_video()) video = &std::get<Video>(f.kind);
  if (!video) return err(state(quorvel::format("'{}' is not a declared video feature of this dataset", name)));
  const std::pair<const char*, const std::vector<double>*> lists[] = {
      {"min", &st.min}, {"max", &st.max}, {"mean", &st.mean}, {"std", &st.std}};
  // Each of the four lists must have one finite entry per declared channel. For example, an RGB
  // feature needs exactly three min values.
  for (const auto& [key, list] : lists) {
    if (list->size() != video->channels)
      return err(state(quorvel::format("video feature '{}': {} has {} entries, the feature has {} channels", name, key,
                                       list->size(), video->channels)));
    for (const double x : *list)
      if (!std::isfinite(x))
        return err(state(quorvel::format(
            "video feature '{}': {} contains {}, which is not finite — non-finite stats poison every normalization "
            "layer downstream",
            name, key, x)));
  }
  // count is one total for the feature, unlike the per-channel lists above.
  if (st.count.size() != 1)
    return err(state(quorvel::format(
        "video feature '{}': count must be a single frame total (lerobot's convention), got {} entries", name,
        st.count.size())));
  return {};
}

}  // namespace

Result<std::unique_ptr<DatasetWriter>> DatasetWriter::create(std::string root, DatasetSpec spec,
                                                             WriterOptions options) {
  // The declaration and every video_stats entry are checked before anything touches the disk, so a
  // refused create leaves the root as it found it.
  QV_TRY(checked, check_spec(spec));
  for (const auto& [name, st] : options.video_stats) {
    QV_TRY(stats_ok, check_video_stats(spec, name, st));
  }
  // A staging directory is a recording that was never finished: its writer
  // is live (it holds the lock) or its process died, and then this writer
  // finishes it first. Two live writers on one directory would clobber each
  // other's files, so the lock is held from here on.
  std::shared_ptr<void> lock;
  // The lock is taken before recover runs, so recovery of an unfinished recording happens only
  // under the directory lock.
  if (detail::path_exists(path_join(root, kStagingDir))) {
    QV_TRY(l, detail::lock_dir(root));
    lock = std::move(*l);
    QV_TRY(recovered, recover(root, options));
  }
  // info.json is written last by finish, so its presence marks a finished dataset that this create
  // must not replace.
  if (detail::path_exists(path_join(root, meta::kInfoPath)))
    return err(state(quorvel::format("refusing to overwrite existing dataset at {}", root)));
  // The meta and data directories are made before the lock is taken here on a fresh root, since
  // the lock lives in that root.
  QV_TRY(m, detail::make_dirs(path_join(root, "meta")));
  QV_TRY(d, detail::make_dirs(path_join(root, "data")));
  // A root that had a staging directory already holds the lock from before recovery; it is not
  // taken twice.
  if (!lock) {
    QV_TRY(l, detail::lock_dir(root));
    lock = std::move(*l);
  }
  std::unique_ptr<DatasetWriter> w(new DatasetWriter(std::move(root), std::move(spec)));
  if (options.journaled) {
    // With journaling, a staging directory records the declaration before any frame, so a crash
    // from here on leaves something recover can finish.
    auto staged = detail::Staging::create(w->root_, w->spec_);
    if (!staged.ok()) {
      // Nothing was promised yet: a half-made staging directory goes.
      (void)fs::remove_tree(path_join(w->root_, kStagingDir));
      // The writer is marked finalized before it is destroyed on this error path, so its
      // destructor does not run dispose and finalize an empty dataset.
      w->finalized_ = true;
      return err(staged.error());
    }
    w->staging_ = std::move(*staged);
  }
  w->reencode_images_ = options.reencode_images;
  w->lock_ = std::move(lock);
  return w;
}

// A writer dropped without finalize still finishes its saved episodes through dispose, on a
// best-effort basis.
DatasetWriter::~DatasetWriter() {
  if (!finalized_) dispose();
}

// Best-effort finalisation. The open episode (its frames and any video
// registration) is dropped first, so a registration of an unsaved episode
// cannot block the metadata of the episodes already saved. When a video check
// still refuses, the data file is closed all the same: the saved episodes'
// rows stay on disk, without metadata, as after any failed finalisation.
void DatasetWriter::dispose() {
  // Clearing the buffers and pending registrations first means finalize_impl judges only saved
  // episodes.
  for (auto& b : bufs_) {
    b.values.clear();
    b.images.clear();
  }
  timestamps_.clear();
  pending_videos_.clear();
  (void)finalize_impl();
  // finalize_impl sets finalized_ only once its mendable checks have passed. If it is still false
  // here, a check refused, and the data file is closed directly so its footer is written.
  if (!finalized_) {
    finalized_ = true;
    // A broken writer's open file is already torn, so no close is attempted.
    if (!broken_) (void)close_data_file();
  }
  // Releasing the lock lets another writer or recovery take the directory.
  lock_.reset();
}

std::vector<std::string> DatasetWriter::image_feature_names() const {
  std::vector<std::string> out;
  for (const auto& f : spec_.features)
    if (f.is_image()) out.push_back(f.name);
  return out;
}

std::vector<std::string> DatasetWriter::video_feature_names() const {
  std::vector<std::string> out;
  for (const auto& f : spec_.features)
    if (f.is_video()) out.push_back(f.name);
  return out;
}

Status DatasetWriter::check_open() const {
  if (finalized_) return err(state("writer already finalized"));
  return {};
}

// ---- frames ------------------------------------------------------------------

Status DatasetWriter::add_frame_at_with_images(std::span<const FrameValues> values, std::span<const FrameImage> images,
                                               double timestamp) {
  QV_TRY(open, check_open());
  // The test runs in double, so a value finite as a double but past float32's range is refused:
  // 1e39 passes isfinite yet overflows float32.
  if (!finite_f32(timestamp))
    return err(state(quorvel::format("timestamp {} is not a finite f32 — NaN/inf timestamps poison delta-timestamp "
                                     "windowing and every timestamp stat",
                                     timestamp)));
  // Linear lookup by name over the declared features.
  const auto find = [&](std::string_view name) -> const FeatureSpec* {
    for (const auto& f : spec_.features)
      if (f.name == name) return &f;
    return nullptr;
  };
  // Every passed name must exist and be of the matching kind. Since the counts below must also
  // match, a name passed twice leaves some declared feature without a pair, which is refused in
  // the assembly loop.
  for (const auto& v : values) {
    const FeatureSpec* f = find(v.name);
    if (!f) return err(state(quorvel::format("unknown feature '{}'", v.name)));
    if (f->is_image())
      return err(state(quorvel::format("feature '{}' is an image feature; pass it in `images`", v.name)));
    if (f->is_video()) return err(state(video_text(v.name)));
  }
  for (const auto& im : images) {
    const FeatureSpec* f = find(im.name);
    if (!f) return err(state(quorvel::format("unknown image feature '{}'", im.name)));
    if (f->is_vector())
      return err(state(quorvel::format("feature '{}' is a vector feature; pass it in `values`", im.name)));
    if (f->is_video()) return err(state(video_text(im.name)));
  }
  std::size_t n_vec = 0, n_img = 0;
  for (const auto& f : spec_.features) {
    n_vec += f.is_vector() ? 1 : 0;
    n_img += f.is_image() ? 1 : 0;
  }
  // Counts are compared against the declaration, so an extra or missing entry is caught before any
  // PNG is decoded.
  if (values.size() != n_vec)
    return err(state(quorvel::format("frame has {} vector features, dataset declares {}", values.size(), n_vec)));
  if (images.size() != n_img)
    return err(state(quorvel::format("frame has {} image features, dataset declares {}{}", images.size(), n_img,
                                     images.empty() && n_img > 0
                                         ? " (use add_frame_with_images for datasets with image features)"
                                         : "")));

  // The frame, built aside: which pair feeds each feature, and each image's
  // statistics and re-encoded bytes. Nothing of the writer changes until every
  // check has passed.
  std::vector<std::size_t> source(spec_.features.size(), 0);
  // One accepted image per feature index. Entries for vector features stay default.
  std::vector<png::AcceptedFrame> accepted(spec_.features.size());
  for (std::size_t i = 0; i < spec_.features.size(); ++i) {
    const auto& f = spec_.features[i];
    if (const auto* im = std::get_if<Image>(&f.kind)) {
      std::size_t k = 0;
      while (k < images.size() && images[k].name != f.name) ++k;
      if (k == images.size()) return err(state(quorvel::format("missing image feature '{}'", f.name)));
      // accept_frame checks the PNG against the declared height, width and channels. It returns
      // the frame's pixel statistics and, when reencode_images_ is set, new bytes.
      auto a = png::accept_frame(images[k].png, im->height, im->width, im->channels, reencode_images_);
      if (!a.ok()) return err(Error::invalid_dataset(quorvel::format("image feature '{}': {}", f.name, a.error())));
      source[i] = k;
      accepted[i] = std::move(*a);
    } else if (const auto* v = std::get_if<Vector>(&f.kind)) {
      std::size_t k = 0;
      while (k < values.size() && values[k].name != f.name) ++k;
      if (k == values.size()) return err(state(quorvel::format("missing feature '{}'", f.name)));
      const auto& vals = values[k].values;
      // A vector of the wrong length is refused with the declared dim and the given count.
      if (vals.size() != v->dim) return err(Error::feature_length(f.name, v->dim, vals.size()));
      // Each value is tested in double before it is narrowed, for the same reason as the
      // timestamp.
      for (std::size_t j = 0; j < vals.size(); ++j)
        if (!finite_f32(vals[j]))
          return err(state(quorvel::format(
              "feature '{}' dof {}: value {} is not a finite f32 — NaN/inf values poison stats and training losses",
              f.name, j, vals[j])));
      // source[i] records which passed entry feeds feature i, so the commit below needs no second
      // name search.
      source[i] = k;
    }
  }

  // Commit. Grow every buffer first, so an allocation failure leaves no
  // buffer a frame ahead of the others.
  for (std::size_t i = 0; i < spec_.features.size(); ++i) {
    const auto& f = spec_.features[i];
    // Reserving every buffer before any push_back means the appends below stay within capacity. An
    // allocation failure can then only happen here, before any buffer has grown.
    if (f.is_vector()) grow(bufs_[i].values, values[source[i]].values.size());
    if (f.is_image()) grow(bufs_[i].images, 1);
  }
  grow(timestamps_, 1);
  // Image bytes are gathered aside first: re-encoded bytes are moved in, otherwise the caller's
  // PNG is copied unchanged.
  std::vector<ImageFrame> frames(spec_.features.size());
  for (std::size_t i = 0; i < spec_.features.size(); ++i)
    if (spec_.features[i].is_image()) {
      if (accepted[i].reencoded) {
        frames[i].png = std::move(*accepted[i].reencoded);
      } else {
        const auto& bytes = images[source[i]].png;
        frames[i].png.assign(bytes.begin(), bytes.end());
      }
      frames[i].stats = accepted[i].stats;
    }
  for (std::size_t i = 0; i < spec_.features.size(); ++i) {
    const auto& f = spec_.features[i];
    if (f.is_vector()) {
      // Vector values are appended row-major: row r, value j lands at r*dim + j.
      // build_episode_table and compute_episode_stats both read it that way.
      for (const double x : values[source[i]].values) bufs_[i].values.push_back(narrow_f32(x));
    } else if (f.is_image()) {
      bufs_[i].images.push_back(std::move(frames[i]));
    }
  }
  // The timestamp is kept in double and narrowed to float32 where it is stored or checked.
  timestamps_.push_back(timestamp);
  return {};
}

// ---- tasks -------------------------------------------------------------------

std::uint64_t DatasetWriter::intern_task(std::string_view task) {
  // Task ids are dense and assigned in first-seen order from 0. A repeated text gets its existing
  // id, so tasks_[id] always gives the text back.
  const std::string key(task);
  auto it = task_ids_.find(key);
  if (it != task_ids_.end()) return it->second;
  const std::uint64_t id = tasks_.size();
  tasks_.push_back(key);
  task_ids_.emplace(key, id);
  return id;
}

// ---- video registration --------------------------------------------------------

Status DatasetWriter::register_episode_video(std::string_view name, std::uint64_t chunk_index,
                                             std::uint64_t file_index, double from_timestamp, double to_timestamp) {
  QV_TRY(open, check_open());
  std::size_t slot = video_features_.size();
  // slot is the feature's position in video_features_. Names are unique by check_spec, so at most
  // one slot matches.
  for (std::size_t k = 0; k < video_features_.size(); ++k)
    if (spec_.features[video_features_[k]].name == name) slot = k;
  if (slot == video_features_.size())
    return err(state(quorvel::format("'{}' is not a declared video feature of this dataset", name)));
  const std::string key(name);
  // One registration per video feature per open episode. A second call is refused until
  // save_episode clears it, discard_buffered clears it, or a failed save withdraws it.
  if (pending_videos_.count(key))
    return err(state(quorvel::format("video feature '{}' is already registered for the episode being recorded", name)));
  if (!std::isfinite(from_timestamp) || !std::isfinite(to_timestamp))
    return err(state(quorvel::format("video feature '{}': timestamps {}/{} must be finite — lerobot seeks the decoder to them",
                                     name, from_timestamp, to_timestamp)));
  // Written with negations so that a NaN bound is refused as well. from must be at least 0 and
  // strictly before to.
  if (!(from_timestamp >= 0) || !(from_timestamp < to_timestamp))
    return err(state(quorvel::format("video feature '{}': need 0 <= from_timestamp < to_timestamp, got {}..{}", name,
                                     from_timestamp, to_timestamp)));
  // The episodes file stores these indices as signed 64-bit integers.
  constexpr std::uint64_t kMaxIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Indices at or below INT64_MAX convert to the episodes file's int64 columns without wrapping.
  if (chunk_index > kMaxIndex || file_index > kMaxIndex)
    return err(state(quorvel::format(
        "video feature '{}': chunk {}/file {} is beyond the largest index the episodes file can store ({})", name,
        chunk_index, file_index, kMaxIndex)));
  // e is the index the open episode will take when saved, used only in the messages.
  const std::uint64_t e = episodes_.size();
  // Walks back to the most recent saved episode that registered this feature. Episodes without it
  // are skipped, and only that one registration is compared.
  for (auto it = episodes_.rbegin(); it != episodes_.rend(); ++it) {
    if (!it->videos[slot]) continue;
    const VideoSlot& prev = *it->videos[slot];
    // Chunk and file must not go backwards. For example, chunk 0/file 3 after chunk 0/file 4 is
    // refused, while chunk 1/file 0 after chunk 0/file 4 passes.
    if (chunk_index < prev.chunk_index || (chunk_index == prev.chunk_index && file_index < prev.file_index))
      return err(state(quorvel::format(
          "video feature '{}': episode {} lands in chunk {}/file {}, before the previous episode's chunk {}/file {} — "
          "the mp4 layout must advance",
          name, e, chunk_index, file_index, prev.chunk_index, prev.file_index)));
    // Spans computed as from + n / fps may end an ulp past the next one's
    // start (7/30 + 13/30 > 20/30): that is no overlap of frames.
    constexpr double kRounding = 1e-9;
    // Same file only: the new span may start at most kRounding before the previous end. For
    // example, a previous end of 2.0 s and a start of 1.9 s gives 0.1 > 1e-9, so it is refused,
    // while a start of exactly 2.0 s passes.
    if (chunk_index == prev.chunk_index && file_index == prev.file_index &&
        prev.to_timestamp - from_timestamp > kRounding)
      return err(state(quorvel::format(
          "video feature '{}': episode {} starts at {}s in the same file the previous episode occupies up to {}s — "
          "the spans would overlap and both episodes would decode the same frames",
          name, e, from_timestamp, prev.to_timestamp)));
    // Only the nearest earlier registration is checked: the order rule already places every older
    // one at or before it.
    break;
  }
  // Held as pending until save_episode_with_tasks copies it into the episode's record.
  pending_videos_.emplace(key, VideoSlot{chunk_index, file_index, from_timestamp, to_timestamp});
  return {};
}

// Replaces all extra statistics at once. Their row counts are checked only at close, by
// check_extra_stats, against the number of episodes saved by then.
Status DatasetWriter::set_extra_stats(stats::ExtraStats extra) {
  QV_TRY(open, check_open());
  for (const auto& [feature, by_stat] : extra) {
    for (const auto& [stat, column] : by_stat) {
      // An empty statistic name, or one the writer computes itself, is refused so it cannot take
      // the place of the writer's own column.
      if (stat.empty() || stats::is_computed_stat(stat))
        return err(state(quorvel::format("statistic '{}' of '{}' is one the writer computes", stat, feature)));
    }
  }
  extra_stats_ = std::move(extra);
  return {};
}

Status DatasetWriter::set_video_stats(std::string_view name, const stats::FeatureStats& st) {
  QV_TRY(open, check_open());
  QV_TRY(checked, check_video_stats(spec_, name, st));
  // The statistics are journaled before they are stored, so a failed journal write leaves the
  // writer as it was.
  if (staging_) {
    QV_TRY(journaled, staging_->append_journal(detail::encode_video_stats(name, st)));
  }
  // A later call for the same feature replaces the earlier statistics.
  video_stats_.insert_or_assign(std::string(name), st);
  return {};
}

// For each declared video feature, the registered span must cover the buffered frame count within
// half a frame. A failing registration is withdrawn so the caller can register again.
Status DatasetWriter::check_video_registrations(std::size_t n) {
  for (const std::size_t i : video_features_) {
    const std::string& name = spec_.features[i].name;
    auto it = pending_videos_.find(name);
    if (it == pending_videos_.end())
      return err(state(quorvel::format(
          "video feature '{}' has no registration for the episode being saved; call register_episode_video('{}', "
          "chunk, file, from_ts, to_ts) after its mp4 is written",
          name, name)));
    const VideoSlot& s = it->second;
    // For example, at 30 fps a span of 0..1 s covers 30 frames. With 30 buffered frames it passes;
    // with 32 the difference of 2 exceeds 0.5 and the save is refused.
    const double covered = (s.to_timestamp - s.from_timestamp) * static_cast<double>(spec_.fps);
    if (std::fabs(covered - static_cast<double>(n)) > 0.5) {
      // A kept registration would refuse the right span as a second one:
      // withdrawn, the caller can register the span again and save.
      std::string text = quorvel::format(
          "video feature '{}': the registered span {}..{}s covers {:.3} frames at {} fps, but the episode holds {} — "
          "the video would desync from the frame data; that registration is withdrawn: register the span again with "
          "register_episode_video('{}', chunk, file, from_ts, from_ts + {}/{})",
          name, s.from_timestamp, s.to_timestamp, covered, spec_.fps, n, name, n, spec_.fps);
      pending_videos_.erase(it);
      return err(state(std::move(text)));
    }
  }
  // Each pending name must belong to a declared video feature. The first that does not is erased
  // and the save refused. The loop returns right after the erase, so the invalidated iterator is
  // never advanced.
  for (auto it = pending_videos_.begin(); it != pending_videos_.end(); ++it) {
    bool declared = false;
    for (const std::size_t i : video_features_) declared = declared || spec_.features[i].name == it->first;
    if (!declared) {
      std::string text = quorvel::format(
          "registration for unknown video feature '{}'; that registration is withdrawn: register the span again "
          "under a declared video feature",
          it->first);
      pending_videos_.erase(it);
      return err(state(std::move(text)));
    }
  }
  return {};
}

// LeRobot decodes frame k of an episode at from_timestamp plus its stored
// float32 timestamp and holds the frame it gets to that time within its
// tolerance, so a timestamp off k/fps by more takes another frame of the
// file (of the next episode, for a clock that did not start at 0).
Status DatasetWriter::check_video_timestamps() const {
  // Without video features, timestamps need not match k/fps: no decoder looks frames up by them.
  if (video_features_.empty()) return {};
  const double fps = static_cast<double>(spec_.fps);
  for (std::size_t k = 0; k < timestamps_.size(); ++k) {
    // The check uses the float32 value that the data parquet will hold, since that is what lerobot
    // reads back.
    const float stored = narrow_f32(timestamps_[k]);
    const double expected = static_cast<double>(k) / fps;
    // For example, at 30 fps frame 3 expects 0.1 s. A stored float32(0.1) is taken as 0.1 by
    // lookup_offset and passes, while a stored 0.11 is 0.01 off and is refused.
    if (std::fabs(detail::lookup_offset(stored, k, fps) - expected) < detail::kLerobotToleranceS) continue;
    return err(state(quorvel::format(
        "frame {} of the episode has timestamp {}s, but its video frame is at {}/{} = {}s — lerobot decodes frame k "
        "at from_timestamp + timestamp and would take another frame; pass t = k/fps from the episode's start "
        "(discard_buffered() and record the episode again)",
        k, stored, k, spec_.fps, expected)));
  }
  return {};
}

// ---- saving ------------------------------------------------------------------

Status DatasetWriter::save_episode(std::string_view task) {
  // Every frame of the episode gets the same single task.
  const std::string t(task);
  const std::vector<std::string> frame_tasks(timestamps_.size(), t);
  return save_episode_with_tasks(std::span<const std::string>(&t, 1), frame_tasks);
}

Status DatasetWriter::save_episode_with_tasks(std::span<const std::string> episode_tasks,
                                              std::span<const std::string> frame_tasks) {
  QV_TRY(open, check_open());
  const std::size_t n = timestamps_.size();
  // An empty episode is refused, so every saved episode has length at least 1.
  if (n == 0) return err(state("no frames buffered; call add_frame first"));
  if (episode_tasks.empty()) return err(state("episode needs at least one task"));
  if (frame_tasks.size() != n)
    return err(state(quorvel::format("{} frame tasks for {} buffered frames", frame_tasks.size(), n)));
  // Timestamps are checked before registrations, because check_video_registrations may withdraw a
  // registration. The timestamp check changes nothing.
  QV_TRY(stamps, check_video_timestamps());
  QV_TRY(videos, check_video_registrations(n));
  // A torn data file takes no further episode, and no metadata may point into it.
  if (broken_) return err(*broken_);
  // A data file torn by an earlier failure is rebuilt from the staged row copies before this
  // episode's rows follow it.
  if (rebuild_) {
    QV_TRY(rebuilt, rebuild_open_file());
  }

  std::vector<std::uint64_t> ep_tasks;
  ep_tasks.reserve(episode_tasks.size());
  // Tasks are interned here, before the write, so the rows carry their final task_index values.
  for (const auto& t : episode_tasks) ep_tasks.push_back(intern_task(t));
  std::vector<std::uint64_t> task_indices;
  task_indices.reserve(n);
  for (const auto& t : frame_tasks) task_indices.push_back(intern_task(t));

  // Episode indices are dense: the next index is the number of episodes saved so far.
  const std::uint64_t episode_index = episodes_.size();
  // Writes the rows, rolling to a new data file first when the projection reaches the size limit,
  // so data_file_ is open once this succeeds.
  QV_TRY(written, write_episode(episode_index, task_indices));

  EpisodeRecord rec;
  rec.tasks = std::move(ep_tasks);
  rec.episode_index = episode_index;
  rec.length = n;
  rec.data_chunk_index = data_file_->chunk_index;
  rec.data_file_index = data_file_->file_index;
  // The episode occupies the global row range [total_frames_, total_frames_ + n). For example, a
  // third episode of 50 frames after 120 rows gets 120..170.
  rec.dataset_from_index = total_frames_;
  rec.dataset_to_index = total_frames_ + n;
  // Statistics are computed from the buffers while they still hold the episode, before the clears
  // at the end.
  rec.stats = compute_episode_stats(episode_index, task_indices);
  rec.videos.resize(video_features_.size());
  // Slot k of the record takes the pending registration of video_features_[k].
  // check_video_registrations has already required one for each.
  for (std::size_t k = 0; k < video_features_.size(); ++k) {
    auto it = pending_videos_.find(spec_.features[video_features_[k]].name);
    if (it != pending_videos_.end()) rec.videos[k] = it->second;
  }
  if (staging_) {
    // Journaled before the record is kept. If journaling fails, journal_episode rewinds the staged
    // rows and sets rebuild_, and the episode is not recorded.
    QV_TRY(journaled, journal_episode(rec, task_indices));
  }
  episodes_.push_back(std::move(rec));
  // The stored float32 timestamps are kept per episode, so collect_video_lacks can check each mp4
  // at the times lerobot will look frames up.
  if (!video_features_.empty()) {
    std::vector<float> stored;
    stored.reserve(n);
    for (const double t : timestamps_) stored.push_back(narrow_f32(t));
    video_timestamps_.push_back(std::move(stored));
  }
  // The buffers, timestamps and registrations are cleared together, which opens the next episode.
  pending_videos_.clear();
  total_frames_ += n;
  for (auto& b : bufs_) {
    b.values.clear();
    b.images.clear();
  }
  timestamps_.clear();
  return {};
}

Status DatasetWriter::discard_buffered() {
  // Drops the open episode's frames and registrations. Saved episodes and the data file are
  // untouched.
  QV_TRY(open, check_open());
  for (auto& b : bufs_) {
    b.values.clear();
    b.images.clear();
  }
  timestamps_.clear();
  pending_videos_.clear();
  return {};
}

// ---- statistics ----------------------------------------------------------------

std::vector<double> DatasetWriter::compute_episode_stats(std::uint64_t episode_index,
                                                         std::span<const std::uint64_t> task_indices) const {
  // Every slot of the layout is filled, so the result has stats_len_ values in the same order for
  // every episode.
  std::vector<double> out(stats_len_, 0.0);
  const std::size_t n = timestamps_.size();
  for (const auto& slot : layout_) {
    double* dst = out.data() + slot.offset;
    const std::size_t d = slot.dim;
    switch (slot.kind) {
      case StatSlot::Kind::Vector: {
        // The buffer is row-major with stride d, matching how add_frame_at_with_images appends
        // values.
        const float* v = bufs_[slot.source].values.data();
        compute_into(dst, n, d, [&](std::size_t r, std::size_t j) { return static_cast<double>(v[r * d + j]); });
        break;
      }
      case StatSlot::Kind::Image: {
        // Pooled from each image's sums in one pass, clamped at zero.
        const auto& imgs = bufs_[slot.source].images;
        double* mn = dst;
        double* mx = dst + d;
        double* mean = dst + 2 * d;
        double* sd = dst + 3 * d;
        std::uint64_t pixels = 0;
        for (const auto& im : imgs) pixels += im.stats.count;
        // A feature with no pixels counted divides by 1 instead of 0.
        const double denom = static_cast<double>(std::max<std::uint64_t>(pixels, 1));
        // Channel c of each frame's statistics is read only below 4, the most check_spec allows.
        for (std::size_t c = 0; c < d && c < 4; ++c) {
          double lo = std::numeric_limits<double>::infinity(), hi = -lo, s = 0, q = 0;
          for (const auto& im : imgs) {
            if (im.stats.min[c] < lo) lo = im.stats.min[c];
            if (im.stats.max[c] > hi) hi = im.stats.max[c];
            s += im.stats.sum[c];
            q += im.stats.sum_sq[c];
          }
          mn[c] = lo;
          mx[c] = hi;
          mean[c] = s / denom;
          // Variance as E[x²] - mean², clamped because rounding can make it slightly negative. For
          // example, two frames of 100 pixels each with sums 50 and 150 give a mean of 200/200 =
          // 1.0.
          const double var = q / denom - mean[c] * mean[c];
          sd[c] = var > 0 ? std::sqrt(var) : 0.0;
        }
        break;
      }
      case StatSlot::Kind::Fixed: {
        const double ep = static_cast<double>(episode_index);
        // total_frames_ still excludes this episode, since save_episode_with_tasks adds n only
        // afterwards. The index statistics therefore span base..base+n-1, matching the index
        // column.
        const std::uint64_t base = total_frames_;
        switch (slot.source) {
          case kEpisodeIndex: compute_into(dst, n, 1, [&](std::size_t, std::size_t) { return ep; }); break;
          case kFrameIndex:
            compute_into(dst, n, 1, [&](std::size_t r, std::size_t) { return static_cast<double>(r); });
            break;
          case kIndex:
            compute_into(dst, n, 1, [&](std::size_t r, std::size_t) { return static_cast<double>(base + r); });
            break;
          case kTaskIndex:
            compute_into(dst, n, 1,
                         [&](std::size_t r, std::size_t) { return static_cast<double>(task_indices[r]); });
            break;
          // The remaining fixed slot is kTimestamp. Its statistics use the narrowed float32 values
          // that the timestamp column stores.
          default:
            compute_into(dst, n, 1, [&](std::size_t r, std::size_t) {
              return static_cast<double>(narrow_f32(timestamps_[r]));
            });
            break;
        }
        break;
      }
    }
  }
  return out;
}

// Unflattens one episode's statistics into a map by name. count is the episode's frame count for
// every slot, image slots included.
stats::StatsMap DatasetWriter::episode_stats_map(const EpisodeRecord& ep) const {
  stats::StatsMap out;
  for (const auto& slot : layout_) {
    const double* p = ep.stats.data() + slot.offset;
    const std::size_t d = slot.dim;
    stats::FeatureStats s;
    s.min.assign(p, p + d);
    s.max.assign(p + d, p + 2 * d);
    s.mean.assign(p + 2 * d, p + 3 * d);
    s.std.assign(p + 3 * d, p + 4 * d);
    s.count = {ep.length};
    out.emplace(slot.name, std::move(s));
  }
  return out;
}

// ---- data files ----------------------------------------------------------------

namespace {

template <class T>
std::shared_ptr<arrow::Buffer> copy_buffer(const T* data, std::size_t count, arrow::Status& st) {
  // On allocation failure the Arrow status goes into st and null is returned, so the caller can
  // return st.
  auto buf = arrow::AllocateBuffer(static_cast<std::int64_t>(count * sizeof(T)));
  if (!buf.ok()) {
    st = buf.status();
    return nullptr;
  }
  // An empty vector's data pointer is not copied from: zero rows give an allocated but untouched
  // buffer.
  if (count) std::memcpy((*buf)->mutable_data(), data, count * sizeof(T));
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

std::shared_ptr<arrow::Array> int64_array(const std::vector<std::int64_t>& v, arrow::Status& st) {
  auto buf = copy_buffer(v.data(), v.size(), st);
  if (!buf) return nullptr;
  // The Int64Array shares the copied buffer. Later changes to v, like the reuse of col in
  // build_episode_table, do not reach it.
  return std::make_shared<arrow::Int64Array>(static_cast<std::int64_t>(v.size()), buf);
}

}  // namespace

// The episode's columns (also the data file's schema): vector and image
// features in declaration order, then the five fixed columns. A vector is a
// fixed-size list of float32, or one plain float32 when it has dim 1.
static arrow::Result<std::shared_ptr<arrow::Table>> build_episode_table(const DatasetSpec& spec,
                                                                        const detail::RowsView& rows_in,
                                                                        std::uint64_t total_frames) {
  const std::vector<double>& timestamps = *rows_in.timestamps;
  const std::uint64_t episode_index = rows_in.episode_index;
  const std::span<const std::uint64_t> task_indices = rows_in.task_indices;
  const std::size_t n = timestamps.size();
  const auto rows = static_cast<std::int64_t>(n);
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  arrow::Status st;
  for (std::size_t i = 0; i < spec.features.size(); ++i) {
    const auto& f = spec.features[i];
    if (const auto* v = std::get_if<Vector>(&f.kind)) {
      // Arrow's fixed-size list width is an int32, so a wider dim cannot be stored.
      if (v->dim > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return arrow::Status::Invalid("fixed-size list width ", v->dim, " of feature '", f.name,
                                      "' is beyond the 32-bit limit");
      const auto& vals = *rows_in.values[i];
      auto buf = copy_buffer(vals.data(), vals.size(), st);
      if (!buf) return st;
      // The flat float array holds n*dim items; FromArrays below groups them into n lists of dim.
      auto items = std::make_shared<arrow::FloatArray>(static_cast<std::int64_t>(vals.size()), buf);
      if (v->plain_column()) {
        fields.push_back(arrow::field(f.name, arrow::float32()));
        columns.push_back(std::move(items));
        continue;
      }
      ARROW_ASSIGN_OR_RAISE(auto list, arrow::FixedSizeListArray::FromArrays(
                                           items, arrow::fixed_size_list(arrow::field("item", arrow::float32()),
                                                                         static_cast<std::int32_t>(v->dim))));
      fields.push_back(arrow::field(f.name, list->type()));
      columns.push_back(list);
    } else if (f.is_image()) {
      const auto& imgs = *rows_in.images[i];
      // Each image column is a struct of PNG bytes and a per-row path.
      arrow::BinaryBuilder bytes;
      arrow::StringBuilder paths;
      std::int64_t total = 0;
      // The total PNG size is summed first, so the builder reserves its data once.
      for (const auto& im : imgs) total += static_cast<std::int64_t>(im.png.size());
      // Over 2 GiB of PNG bytes is refused here by the builder's own check.
      ARROW_RETURN_NOT_OK(bytes.Reserve(rows));
      ARROW_RETURN_NOT_OK(bytes.ReserveData(total));
      ARROW_RETURN_NOT_OK(paths.Reserve(rows));
      for (std::size_t r = 0; r < imgs.size(); ++r) {
        ARROW_RETURN_NOT_OK(bytes.Append(imgs[r].png.data(), static_cast<std::int64_t>(imgs[r].png.size())));
        ARROW_RETURN_NOT_OK(paths.Append(frame_image_path(r)));
      }
      std::shared_ptr<arrow::Array> b, p;
      ARROW_RETURN_NOT_OK(bytes.Finish(&b));
      ARROW_RETURN_NOT_OK(paths.Finish(&p));
      ARROW_ASSIGN_OR_RAISE(auto strct, arrow::StructArray::Make({b, p}, {arrow::field("bytes", arrow::binary()),
                                                                          arrow::field("path", arrow::utf8())}));
      fields.push_back(arrow::field(f.name, strct->type()));
      columns.push_back(strct);
    }
  }
  // The timestamp column holds the float32 narrowing of each buffered timestamp.
  std::vector<float> ts(n);
  for (std::size_t r = 0; r < n; ++r) ts[r] = narrow_f32(timestamps[r]);
  auto ts_buf = copy_buffer(ts.data(), n, st);
  if (!ts_buf) return st;
  fields.push_back(arrow::field("timestamp", arrow::float32()));
  columns.push_back(std::make_shared<arrow::FloatArray>(rows, ts_buf));
  // col is reused for all four int64 columns. add_int copies it into a new buffer each time, so
  // refilling it cannot change a column already added.
  std::vector<std::int64_t> col(n);
  const auto add_int = [&](const char* name) -> arrow::Status {
    auto a = int64_array(col, st);
    if (!a) return st;
    fields.push_back(arrow::field(name, arrow::int64()));
    columns.push_back(a);
    return arrow::Status::OK();
  };
  // frame_index counts from 0 within the episode.
  for (std::size_t r = 0; r < n; ++r) col[r] = static_cast<std::int64_t>(r);
  ARROW_RETURN_NOT_OK(add_int("frame_index"));
  std::fill(col.begin(), col.end(), static_cast<std::int64_t>(episode_index));
  ARROW_RETURN_NOT_OK(add_int("episode_index"));
  // index is global: total_frames is the row count before this episode, so rows continue across
  // episodes and files.
  for (std::size_t r = 0; r < n; ++r) col[r] = static_cast<std::int64_t>(total_frames + r);
  ARROW_RETURN_NOT_OK(add_int("index"));
  for (std::size_t r = 0; r < n; ++r) col[r] = static_cast<std::int64_t>(task_indices[r]);
  ARROW_RETURN_NOT_OK(add_int("task_index"));
  // Arrow's RecordBatch::Make does not validate lengths, so a column whose length differs from the
  // timestamp count is refused here.
  for (const auto& c : columns)
    if (c->length() != rows) return arrow::Status::Invalid("column lengths differ in the episode batch");
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
  return arrow::Table::FromRecordBatches({batch});
}

// Builds the table through arrow_call, which turns an Arrow failure into this library's Result.
// Recovery uses it as well, with rows decoded from staged copies.
Result<std::shared_ptr<arrow::Table>> episode_table(const DatasetSpec& spec, const detail::RowsView& rows,
                                                    std::uint64_t dataset_from_index) {
  std::shared_ptr<arrow::Table> table;
  QV_TRY(built, detail::arrow_call([&]() -> arrow::Status {
           ARROW_ASSIGN_OR_RAISE(table, build_episode_table(spec, rows, dataset_from_index));
           return arrow::Status::OK();
         }));
  return table;
}

// A data file opened at (chunk, file) for the schema, under its temporary name.
static Result<std::unique_ptr<DatasetWriter::DataFile>> open_data_file_at(const std::string& root,
                                                                          std::uint64_t chunk, std::uint64_t file_index,
                                                                          const arrow::Schema& schema) {
  // The relative path comes from the data path template with chunk and file index; missing parent
  // directories are created first.
  QV_TRY(rel, meta::format_path(meta::kDataPath, chunk, file_index));
  const std::string path = path_join(root, *rel);
  if (auto parent = path_parent(path); parent && !parent->empty()) {
    QV_TRY(dirs, detail::make_dirs(*parent));
  }
  QV_TRY(sink, detail::DataSink::create(path));
  auto file = std::make_unique<DatasetWriter::DataFile>();
  file->sink = std::move(*sink);
  QV_TRY(opened, detail::parquet_call([&]() -> arrow::Status {
           // The Parquet writer takes the first episode's schema. Every later episode's table has
           // the same schema, since all are built from the same declaration.
           ARROW_ASSIGN_OR_RAISE(file->writer,
                                 parquet::arrow::FileWriter::Open(schema, arrow::default_memory_pool(),
                                                                  file->sink->stream(), writer_props(), arrow_props()));
           return arrow::Status::OK();
         }));
  // The indices are kept with the file so saved episodes record where their rows went and rolling
  // knows what comes next.
  file->chunk_index = chunk;
  file->file_index = file_index;
  return file;
}

Status DatasetWriter::roll_data_file_if_needed(std::uint64_t n) {
  // No open file means the next write opens one at chunk_index_/file_index_, so there is nothing
  // to roll.
  if (!data_file_) return {};
  const double mb = static_cast<double>(data_file_->sink->position()) * 0x1p-20;
  // The average size per frame so far projects the episode's size. An empty file projects its
  // current size alone.
  const double per_frame = data_file_->frames_in_file > 0 ? mb / static_cast<double>(data_file_->frames_in_file) : 0.0;
  const double projected = mb + per_frame * static_cast<double>(n);
  // The file rolls before the episode that would reach the limit. For example, 90 MB after 900
  // frames gives 0.1 MB per frame; 150 more project to 105 MB ≥ 100, so it rolls.
  if (!(projected >= spec_.data_files_size_in_mb)) return {};
  const std::uint64_t c = data_file_->chunk_index, f = data_file_->file_index;
  // The file is closed before the indices move, so a failed close leaves the indices still naming
  // it.
  QV_TRY(closed, close_data_file());
  // Files advance within a chunk up to chunks_size. For example, with chunks_size 1000, file 999
  // of chunk 2 is followed by chunk 3/file 0.
  if (f + 1 < spec_.chunks_size) {
    chunk_index_ = c;
    file_index_ = f + 1;
  } else {
    chunk_index_ = c + 1;
    file_index_ = 0;
  }
  if (staging_) {
    // The file is complete at its final path: its copies are not needed. A
    // removal that fails fails this save; the next one finishes it.
    file_episodes_ = 0;
    // Staged row copies belong only to the open file, so they are dropped once it is complete.
    QV_TRY(dropped, staging_->drop_rows());
  }
  return {};
}

// Takes the open file out of the writer and writes its footer. A failure
// leaves the file torn: the writer is marked broken with that error.
Status DatasetWriter::close_data_file() {
  // data_file_ is emptied even when the close fails, so no later write lands in a half-closed
  // file.
  std::unique_ptr<DataFile> file = std::move(data_file_);
  if (!file) return {};
  // The footer is written first; commit then finishes the sink. A failure at either step counts as
  // a torn file.
  auto st = detail::parquet_call([&] { return file->writer->Close(); });
  if (st.ok()) st = file->sink->commit();
  if (!st.ok()) {
    mark_torn(st.error());
    return st;
  }
  // The sink is released only after a successful commit.
  file->sink.reset();
  return {};
}

// The view points into the live buffers and timestamps, so it is valid only until they are cleared
// or appended to.
detail::RowsView DatasetWriter::buffered_rows(std::uint64_t episode_index,
                                              std::span<const std::uint64_t> task_indices) const {
  detail::RowsView v;
  v.episode_index = episode_index;
  for (const auto& b : bufs_) {
    v.values.push_back(&b.values);
    v.images.push_back(&b.images);
  }
  v.timestamps = &timestamps_;
  v.task_indices = task_indices;
  return v;
}

Status DatasetWriter::write_episode(std::uint64_t episode_index, std::span<const std::uint64_t> task_indices) {
  // The table is built before any roll or open, so a build failure leaves the data file and
  // indices untouched.
  QV_TRY(built, episode_table(spec_, buffered_rows(episode_index, task_indices), total_frames_));
  const std::shared_ptr<arrow::Table>& table = *built;
  const std::uint64_t n = timestamps_.size();
  QV_TRY(rolled, roll_data_file_if_needed(n));
  if (!data_file_) {
    QV_TRY(file, open_data_file_at(root_, chunk_index_, file_index_, *table->schema()));
    data_file_ = std::move(*file);
  }
  // One WriteTable per episode: it ends its row groups (splitting past the
  // row-group limit), so the sink then holds every finished row group.
  auto wrote = detail::parquet_call([&] { return data_file_->writer->WriteTable(*table, kRowGroupRows); });
  if (wrote.ok()) wrote = data_file_->sink->flush();
  if (!wrote.ok()) {
    mark_torn(wrote.error());
    return wrote;
  }
  // frames_in_file feeds the next roll's per-frame projection.
  data_file_->frames_in_file += n;
  return {};
}

// ---- metadata files -------------------------------------------------------------

// Serialises a table into Parquet bytes in memory: Snappy, the schema's own
// metadata first in the file's key-value metadata, then "ARROW:schema".
Result<std::string> parquet_bytes(const std::shared_ptr<arrow::Table>& table) {
  // Writes the whole file into an in-memory buffer. The caller writes the bytes to disk in one
  // piece.
  std::string out;
  QV_TRY(st, detail::parquet_call([&]() -> arrow::Status {
           ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::BufferOutputStream::Create());
           ARROW_ASSIGN_OR_RAISE(auto w, parquet::arrow::FileWriter::Open(*table->schema(), arrow::default_memory_pool(),
                                                                          sink, writer_props(), arrow_props()));
           ARROW_RETURN_NOT_OK(w->WriteTable(*table, kRowGroupRows));
           ARROW_RETURN_NOT_OK(w->Close());
           ARROW_ASSIGN_OR_RAISE(auto buf, sink->Finish());
           out.assign(reinterpret_cast<const char*>(buf->data()), static_cast<std::size_t>(buf->size()));
           return arrow::Status::OK();
         }));
  return out;
}

namespace {

// For example, nest 2 turns a row {1, 2} into [[[1]], [[2]]], while nest 0 keeps it as [1, 2]. A
// row marked null is one null list, and its values are ignored.
arrow::Result<std::shared_ptr<arrow::Array>> double_lists(const std::vector<std::vector<double>>& rows, int nest,
                                                          const std::vector<bool>* null_rows = nullptr) {
  // nest 0: list<double>; nest 2: list<list<list<double>>> with each value as [[v]].
  // Rows marked in null_rows are null.
  auto values = std::make_shared<arrow::DoubleBuilder>();
  std::shared_ptr<arrow::ArrayBuilder> inner = values;
  std::shared_ptr<arrow::ListBuilder> l1, l2;
  if (nest == 2) {
    l1 = std::make_shared<arrow::ListBuilder>(arrow::default_memory_pool(), values);
    l2 = std::make_shared<arrow::ListBuilder>(arrow::default_memory_pool(), l1);
    inner = l2;
  }
  arrow::ListBuilder outer(arrow::default_memory_pool(), inner);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (null_rows != nullptr && (*null_rows)[i]) {
      ARROW_RETURN_NOT_OK(outer.AppendNull());
      continue;
    }
    // Each row opens one outer list. With nest 2, each value opens its own two inner lists before
    // it is appended.
    ARROW_RETURN_NOT_OK(outer.Append());
    for (const double v : rows[i]) {
      if (nest == 2) {
        ARROW_RETURN_NOT_OK(l2->Append());
        ARROW_RETURN_NOT_OK(l1->Append());
      }
      ARROW_RETURN_NOT_OK(values->Append(v));
    }
  }
  std::shared_ptr<arrow::Array> out;
  ARROW_RETURN_NOT_OK(outer.Finish(&out));
  return out;
}

}  // namespace

Status DatasetWriter::write_episodes_parquet() const {
  // No saved episode means no episodes file is written at all.
  if (episodes_.empty()) return {};
  std::shared_ptr<arrow::Table> table;
  QV_TRY(built, detail::arrow_call([&]() -> arrow::Status {
           arrow::FieldVector fields;
           arrow::ArrayVector cols;
           // Fields and columns are appended in step, so the schema's field i always describes
           // column i.
           const auto add = [&](const std::string& name, std::shared_ptr<arrow::Array> a) {
             fields.push_back(arrow::field(name, a->type()));
             cols.push_back(std::move(a));
           };
           const auto ints = [&](const std::string& name, auto get) -> arrow::Status {
             arrow::Int64Builder b;
             ARROW_RETURN_NOT_OK(b.Reserve(static_cast<std::int64_t>(episodes_.size())));
             for (const auto& e : episodes_) ARROW_RETURN_NOT_OK(b.Append(static_cast<std::int64_t>(get(e))));
             std::shared_ptr<arrow::Array> a;
             ARROW_RETURN_NOT_OK(b.Finish(&a));
             add(name, a);
             return arrow::Status::OK();
           };
           ARROW_RETURN_NOT_OK(ints("episode_index", [](const EpisodeRecord& e) { return e.episode_index; }));
           ARROW_RETURN_NOT_OK(ints("data/chunk_index", [](const EpisodeRecord& e) { return e.data_chunk_index; }));
           ARROW_RETURN_NOT_OK(ints("data/file_index", [](const EpisodeRecord& e) { return e.data_file_index; }));
           ARROW_RETURN_NOT_OK(ints("dataset_from_index", [](const EpisodeRecord& e) { return e.dataset_from_index; }));
           ARROW_RETURN_NOT_OK(ints("dataset_to_index", [](const EpisodeRecord& e) { return e.dataset_to_index; }));
           ARROW_RETURN_NOT_OK(ints("length", [](const EpisodeRecord& e) { return e.length; }));
           {
             // The tasks column is a list of task texts per episode, looked up from its interned
             // ids.
             auto sb = std::make_shared<arrow::StringBuilder>();
             arrow::ListBuilder lb(arrow::default_memory_pool(), sb);
             for (const auto& e : episodes_) {
               ARROW_RETURN_NOT_OK(lb.Append());
               for (const auto t : e.tasks) ARROW_RETURN_NOT_OK(sb->Append(tasks_[t]));
             }
             std::shared_ptr<arrow::Array> a;
             ARROW_RETURN_NOT_OK(lb.Finish(&a));
             add("tasks", a);
           }
           // Per name in byte order (the writer's own and those of extra
           // statistics), its columns in byte order of the statistic: count,
           // max, mean, min, then LeRobot's q01 ... q99, then std.
           std::vector<std::string> stat_names;
           // Names with an extra statistic but no slot of their own, such as a video feature,
           // still get their columns.
           for (const auto& slot : layout_) stat_names.push_back(slot.name);
           for (const auto& [feature, by_stat] : extra_stats_) {
             if (std::find(stat_names.begin(), stat_names.end(), feature) == stat_names.end())
               stat_names.push_back(feature);
           }
           std::sort(stat_names.begin(), stat_names.end());
           for (const auto& name : stat_names) {
             const auto own = std::find_if(layout_.begin(), layout_.end(),
                                           [&](const StatSlot& s) { return s.name == name; });
             const auto extra = extra_stats_.find(name);
             // A std::map keyed by statistic name emits each name's columns in byte order. emplace
             // keeps the first entry for a name, so an own statistic added here is not replaced by
             // an extra one.
             std::map<std::string_view, std::function<arrow::Status()>> columns;
             if (own != layout_.end()) {
               const StatSlot* const slot = &*own;
               // count is a one-element list per episode holding its length.
               columns.emplace("count", [&, slot]() -> arrow::Status {
                 auto ib = std::make_shared<arrow::Int64Builder>();
                 arrow::ListBuilder lb(arrow::default_memory_pool(), ib);
                 for (const auto& e : episodes_) {
                   ARROW_RETURN_NOT_OK(lb.Append());
                   ARROW_RETURN_NOT_OK(ib->Append(static_cast<std::int64_t>(e.length)));
                 }
                 std::shared_ptr<arrow::Array> a;
                 ARROW_RETURN_NOT_OK(lb.Finish(&a));
                 add(fmt::format("stats/{}/count", slot->name), a);
                 return arrow::Status::OK();
               });
               // Offsets in the flat layout: min, max, mean, std.
               const std::pair<const char*, std::size_t> own_stats[] = {{"max", 1}, {"mean", 2}, {"min", 0}, {"std", 3}};
               for (const auto& [stat, k] : own_stats) {
                 columns.emplace(stat, [&, slot, stat = stat, k = k]() -> arrow::Status {
                   std::vector<std::vector<double>> rows;
                   rows.reserve(episodes_.size());
                   for (const auto& e : episodes_) {
                     // Block k of slot s in episode e starts at s.offset + k*s.dim. For example,
                     // the mean of a dim-2 slot at offset 8 lies at 12..14.
                     const double* p = e.stats.data() + slot->offset + k * slot->dim;
                     rows.emplace_back(p, p + slot->dim);
                   }
                   // Image statistics are written per channel as [[v]], nest 2; vector and fixed
                   // ones as a flat list.
                   ARROW_ASSIGN_OR_RAISE(auto a, double_lists(rows, slot->kind == StatSlot::Kind::Image ? 2 : 0));
                   add(fmt::format("stats/{}/{}", slot->name, stat), a);
                   return arrow::Status::OK();
                 });
               }
             }
             if (extra != extra_stats_.end()) {
               for (const auto& [stat, column] : extra->second) {
                 // The lambda captures the statistic name and column by reference into
                 // extra_stats_. It runs within this same iteration, while both still exist.
                 columns.emplace(stat, [&, &stat = stat, &column = column]() -> arrow::Status {
                   std::vector<std::vector<double>> rows;
                   std::vector<bool> nulls;
                   rows.reserve(column.rows.size());
                   for (const auto& r : column.rows) {
                     // A missing row becomes an empty list marked null, so the column keeps one
                     // row per episode.
                     rows.push_back(r.value_or(std::vector<double>{}));
                     nulls.push_back(!r.has_value());
                   }
                   ARROW_ASSIGN_OR_RAISE(auto a, double_lists(rows, column.nested ? 2 : 0, &nulls));
                   add(fmt::format("stats/{}/{}", name, stat), a);
                   return arrow::Status::OK();
                 });
               }
             }
             for (const auto& [stat, emit] : columns) ARROW_RETURN_NOT_OK(emit());
           }
           // One episodes file is written at chunk 0/file 0, so every episode records that
           // location.
           ARROW_RETURN_NOT_OK(ints("meta/episodes/chunk_index", [](const EpisodeRecord&) { return 0; }));
           ARROW_RETURN_NOT_OK(ints("meta/episodes/file_index", [](const EpisodeRecord&) { return 0; }));
           for (std::size_t k = 0; k < video_features_.size(); ++k) {
             const std::string& name = spec_.features[video_features_[k]].name;
             const auto slot = [k](const EpisodeRecord& e) { return e.videos[k].value_or(VideoSlot{}); };
             ARROW_RETURN_NOT_OK(ints(fmt::format("videos/{}/chunk_index", name),
                                      [&](const EpisodeRecord& e) { return slot(e).chunk_index; }));
             ARROW_RETURN_NOT_OK(ints(fmt::format("videos/{}/file_index", name),
                                      [&](const EpisodeRecord& e) { return slot(e).file_index; }));
             for (const bool from : {true, false}) {
               arrow::DoubleBuilder b;
               for (const auto& e : episodes_)
                 ARROW_RETURN_NOT_OK(b.Append(from ? slot(e).from_timestamp : slot(e).to_timestamp));
               std::shared_ptr<arrow::Array> a;
               ARROW_RETURN_NOT_OK(b.Finish(&a));
               add(fmt::format("videos/{}/{}", name, from ? "from_timestamp" : "to_timestamp"), a);
             }
           }
           auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<std::int64_t>(episodes_.size()), cols);
           ARROW_ASSIGN_OR_RAISE(table, arrow::Table::FromRecordBatches({batch}));
           return arrow::Status::OK();
         }));
  // The episodes file is rewritten whole from every saved episode at each finish.
  QV_TRY(bytes, parquet_bytes(table));
  QV_TRY(rel, meta::format_path(meta::kEpisodesPath, 0, 0));
  const std::string path = path_join(root_, *rel);
  if (auto parent = path_parent(path); parent && !parent->empty()) {
    QV_TRY(dirs, detail::make_dirs(*parent));
  }
  return detail::write_whole_file(path, *bytes);
}

namespace {

// The pandas table description of the tasks file: the same text for every dataset.
std::string pandas_metadata() {
  using json::Value;
  Value column_index = Value::object({{"field_name", nullptr},
                                      {"metadata", Value::object({{"encoding", "UTF-8"}})},
                                      {"name", nullptr},
                                      {"numpy_type", "str"},
                                      {"pandas_type", "unicode"}});
  // Describes task_index as an int64 column and __index_level_0__ as the index column, so a pandas
  // reader uses the task text as the frame's index.
  Value task_col = Value::object({{"field_name", "task_index"},
                                  {"metadata", nullptr},
                                  {"name", "task_index"},
                                  {"numpy_type", "int64"},
                                  {"pandas_type", "int64"}});
  Value index_col = Value::object({{"field_name", "__index_level_0__"},
                                   {"metadata", nullptr},
                                   {"name", nullptr},
                                   {"numpy_type", "str"},
                                   {"pandas_type", "object"}});
  Value doc = Value::object({{"attributes", Value::object()},
                             {"column_indexes", Value(Value::Array{column_index})},
                             {"columns", Value(Value::Array{task_col, index_col})},
                             {"creator", Value::object({{"library", "quorvel-dataset"}, {"version", "0.2.1"}})},
                             {"index_columns", Value(Value::Array{"__index_level_0__"})},
                             {"pandas_version", "2.0.0"}});
  // Compact JSON stored under the "pandas" key of the tasks file's schema metadata.
  return json::to_compact(doc);
}

}  // namespace

// One row per interned task: its id, and its text as the large_utf8 index column that the pandas
// metadata describes.
Status DatasetWriter::write_tasks_parquet() const {
  std::shared_ptr<arrow::Table> table;
  QV_TRY(built, detail::arrow_call([&]() -> arrow::Status {
           arrow::Int64Builder idx;
           arrow::LargeStringBuilder names;
           for (std::size_t k = 0; k < tasks_.size(); ++k) {
             ARROW_RETURN_NOT_OK(idx.Append(static_cast<std::int64_t>(k)));
             ARROW_RETURN_NOT_OK(names.Append(tasks_[k]));
           }
           std::shared_ptr<arrow::Array> a, b;
           ARROW_RETURN_NOT_OK(idx.Finish(&a));
           ARROW_RETURN_NOT_OK(names.Finish(&b));
           auto md = arrow::key_value_metadata({"pandas"}, {pandas_metadata()});
           auto schema = arrow::schema({arrow::field("task_index", arrow::int64()),
                                        arrow::field("__index_level_0__", arrow::large_utf8())},
                                       md);
           auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(tasks_.size()), {a, b});
           ARROW_ASSIGN_OR_RAISE(table, arrow::Table::FromRecordBatches({batch}));
           return arrow::Status::OK();
         }));
  QV_TRY(bytes, parquet_bytes(table));
  return detail::write_whole_file(path_join(root_, meta::kTasksPath), *bytes);
}

Status DatasetWriter::write_stats_json() const {
  std::vector<stats::StatsMap> maps;
  maps.reserve(episodes_.size());
  for (const auto& e : episodes_) maps.push_back(episode_stats_map(e));
  // Per-episode statistics are aggregated into dataset-wide ones by the stats library.
  const stats::StatsMap agg = stats::aggregate_stats(maps);
  const auto images = image_feature_names();
  std::map<std::string, stats::StatsEntry> entries;
  // Image features are flagged, so stats_json can write their statistics in the nested per-channel
  // form.
  for (const auto& [name, s] : agg)
    entries.insert_or_assign(name, stats::StatsEntry{&s, std::find(images.begin(), images.end(), name) != images.end()});
  // Video features have no buffered statistics, so their entries come from set_video_stats and are
  // flagged like images.
  for (const auto& [name, s] : video_stats_) entries.insert_or_assign(name, stats::StatsEntry{&s, true});
  // LeRobot pools the quantiles of its per-episode statistics, weighted by
  // each episode's count, wherever every episode holds them; other extra
  // statistics stay per episode.
  std::map<std::string, std::map<std::string, std::vector<double>>> pooled;
  std::vector<std::uint64_t> counts;
  for (const auto& e : episodes_) counts.push_back(e.length);
  const std::uint64_t total = std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  for (const auto& [feature, by_stat] : extra_stats_) {
    const auto entry = entries.find(feature);
    // Extra statistics of a feature with no entry, or of a dataset with no frames, are not pooled.
    if (entry == entries.end() || total == 0) continue;
    for (const auto& [stat, column] : by_stat) {
      // Only quantile statistics with exactly one row per episode are pooled. pool_rows may still
      // give none, and such a statistic is then left out.
      if (!stats::is_quantile_stat(stat) || column.rows.size() != episodes_.size()) continue;
      if (auto q = stats::pool_rows(column.rows, counts)) pooled[feature][stat] = std::move(*q);
    }
    // entry->second.extra points into pooled, which lives until stats_json returns below.
    if (const auto it = pooled.find(feature); it != pooled.end()) entry->second.extra = &it->second;
  }
  return detail::write_whole_file(path_join(root_, meta::kStatsPath), stats::stats_json(entries));
}

meta::Info DatasetWriter::build_info() const {
  meta::Info info;
  info.codebase_version = std::string(meta::kCodebaseVersion);
  info.robot_type = spec_.robot_type;
  info.total_episodes = episodes_.size();
  info.total_frames = total_frames_;
  info.total_tasks = tasks_.size();
  info.chunks_size = spec_.chunks_size;
  info.data_files_size_in_mb = spec_.data_files_size_in_mb;
  // The video file size limit is written as a fixed 200 MB; this writer never makes the mp4s
  // itself.
  info.video_files_size_in_mb = 200.0;
  info.fps = spec_.fps;
  // All episodes form the train split, written as "0:N" for N episodes.
  if (!episodes_.empty()) info.splits["train"] = fmt::format("0:{}", episodes_.size());
  info.data_path = std::string(meta::kDataPath);
  // video_path is written only when some video feature exists.
  if (!video_features_.empty()) info.video_path = std::string(meta::kVideoPath);
  const json::Value shape_names(json::Value::Array{"height", "width", "channels"});
  for (const auto& f : spec_.features) {
    meta::FeatureInfo fi;
    fi.fps = spec_.fps;
    if (const auto* v = std::get_if<Vector>(&f.kind)) {
      fi.dtype = "float32";
      fi.shape = {v->dim};
      if (v->names) {
        json::Value::Array names;
        for (const auto& n : *v->names) names.emplace_back(n);
        fi.names = json::Value(std::move(names));
      }
    } else if (const auto* im = std::get_if<Image>(&f.kind)) {
      fi.dtype = "image";
      fi.shape = {im->height, im->width, im->channels};
      fi.names = shape_names;
    } else {
      const auto& vd = std::get<Video>(f.kind);
      fi.dtype = "video";
      fi.shape = {vd.height, vd.width, vd.channels};
      fi.names = shape_names;
      fi.info = json::Value::object({{"has_audio", false},
                                     {"video.channels", vd.channels},
                                     {"video.codec", vd.codec},
                                     {"video.fps", spec_.fps},
                                     {"video.height", vd.height},
                                     {"video.is_depth_map", false},
                                     {"video.pix_fmt", vd.pix_fmt},
                                     {"video.width", vd.width}});
    }
    info.features.emplace(f.name, std::move(fi));
  }
  // The five fixed columns are described like the data parquet stores them: timestamp as float32,
  // the four indices as int64.
  info.features.emplace("timestamp", meta::FeatureInfo{"float32", {1}, nullptr, spec_.fps, std::nullopt});
  for (const char* name : {"frame_index", "episode_index", "index", "task_index"})
    info.features.emplace(name, meta::FeatureInfo{"int64", {1}, nullptr, spec_.fps, std::nullopt});
  return info;
}

// ---- finalisation ------------------------------------------------------------------

// The checks that the caller can mend (register, save, set statistics, write
// the mp4) run before anything is closed, so a refused close leaves the writer
// open to be mended and closed again.
Status DatasetWriter::check_video_stats_set() const {
  // Every declared video feature needs pixel statistics from set_video_stats before close.
  for (const std::size_t i : video_features_) {
    const std::string& name = spec_.features[i].name;
    if (!video_stats_.count(name))
      return err(state(
          quorvel::format("video feature '{}' has no pixel stats; call set_video_stats('{}', …) before finalize", name, name)));
  }
  return {};
}

namespace {

// How close and recovery word what a span lacks in its mp4, after "but ". The
// episode is saved, so its span can no longer be registered again: the mp4
// is what is mended.
std::string video_lack_text(const detail::SpanLack& lack, std::uint32_t fps) {
  using Kind = detail::SpanLack::Kind;
  // Each kind gets its own text and remedy. Misplaced and the seek and rate kinds share one
  // wording, filled by detail::remedy.
  switch (lack.kind) {
    case Kind::Unreadable:
      return quorvel::format(
          "that mp4's header cannot be read ({}) — its frames are unknown and lerobot could not decode it; the caller "
          "must write a complete mp4 before the dataset is closed",
          lack.what);
    case Kind::PastEnd:
      return quorvel::format(
          "that mp4 lasts only {} — lerobot would fail to decode the frames past its end; the caller must write the "
          "whole span into the mp4 before the dataset is closed",
          lack.what);
    case Kind::Misplaced:
    case Kind::OtherFrame:
    case Kind::TorchcodecRate:
    case Kind::TorchcodecSeek:
    case Kind::PyavSeek:
      return quorvel::format(
          "{} — lerobot would fail to decode that frame or give another in its place; the caller must {} before the "
          "dataset is closed",
          lack.what, detail::remedy(lack, fps));
    case Kind::NotHeld:
      return quorvel::format(
          "{} — lerobot would fail to decode that frame; the caller must write the whole mp4 before the dataset is "
          "closed",
          lack.what);
    case Kind::CutTail:
      return quorvel::format(
          "that mp4 is cut off ({}), where a decoder may refuse the file or fail before the frames ahead of the cut; "
          "the caller must {}, before the dataset is closed",
          lack.what, lack.cut);
  }
  return {};
}

}  // namespace

// Judges every registered span of the saved episodes against its mp4's header, skipping the
// episode indices in `without`. That list must be sorted ascending, as binary_search requires.
Result<std::vector<DatasetWriter::VideoLack>> DatasetWriter::collect_video_lacks(
    std::span<const std::uint64_t> without) const {
  // Features are visited by name, so the lacks of one episode come out in byte order of feature
  // name.
  std::vector<std::size_t> by_name(video_features_.size());
  for (std::size_t k = 0; k < by_name.size(); ++k) by_name[k] = k;
  std::sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
    return spec_.features[video_features_[a]].name < spec_.features[video_features_[b]].name;
  });
  const double fps = static_cast<double>(spec_.fps);
  // The spans on each mp4 are judged together: a cut of the file is offered
  // only where it keeps every span on it whole.
  struct Span {
    std::size_t episode, feature;
    std::string rel;
  };
  std::vector<Span> spans;
  // Spans are grouped by mp4 path, so file_verdict sees all the spans on a file at once.
  std::map<std::string, std::vector<std::size_t>> by_file;
  std::vector<VideoLack> out;
  for (std::size_t i = 0; i < episodes_.size(); ++i) {
    const auto& e = episodes_[i];
    if (std::binary_search(without.begin(), without.end(), e.episode_index)) continue;
    for (const std::size_t k : by_name) {
      if (!e.videos[k]) continue;
      const VideoSlot& slot = *e.videos[k];
      QV_TRY(rel, meta::format_path(meta::kVideoPath, slot.chunk_index, slot.file_index,
                                    spec_.features[video_features_[k]].name));
      by_file[*rel].push_back(spans.size());
      spans.push_back(Span{i, k, std::move(*rel)});
    }
  }
  std::vector<std::optional<detail::SpanLack>> lacks(spans.size());
  std::vector<bool> missing(spans.size(), false);
  for (const auto& [rel, members] : by_file) {
    const std::string path = path_join(root_, rel);
    // A file that is not a regular file marks each of its spans missing. Such a span has no lack,
    // and video_lack_message words it as an absent file.
    if (!detail::is_regular_file(path)) {
      for (const std::size_t m : members) missing[m] = true;
      continue;
    }
    std::vector<detail::SpanQuery> queries;
    for (const std::size_t m : members) {
      const std::size_t i = spans[m].episode;
      const auto& e = episodes_[i];
      // Each query carries the span's start and the episode's frame count.
      detail::SpanQuery q{e.videos[spans[m].feature]->from_timestamp, e.length, {}};
      // lerobot looks frame k up at from_timestamp plus its stored timestamp.
      if (i < video_timestamps_.size() && video_timestamps_[i].size() == e.length) q.timestamps = video_timestamps_[i];
      queries.push_back(q);
    }
    // Reads the mp4's header once and judges every span on it together.
    auto verdict = detail::file_verdict(detail::mp4_file_video(path), queries, fps);
    for (std::size_t j = 0; j < members.size(); ++j) {
      auto& lack = verdict.spans[j];
      // A tail is refused with the cut that mends it, which is offered only
      // where no span on the file lacks frames of its own; otherwise those
      // spans are named for their frames.
      if (!lack && verdict.tail && !verdict.tail->cut.empty()) lack = verdict.tail;
      lacks[members[j]] = std::move(lack);
    }
  }
  for (std::size_t m = 0; m < spans.size(); ++m) {
    // Only spans whose file is missing or that lack something are reported, in the order of
    // episode and then feature name.
    if (!missing[m] && !lacks[m]) continue;
    const auto& e = episodes_[spans[m].episode];
    const VideoSlot& slot = *e.videos[spans[m].feature];
    const std::string& name = spec_.features[video_features_[spans[m].feature]].name;
    out.push_back(VideoLack{e.episode_index, name, spans[m].rel, slot, std::move(lacks[m])});
  }
  return out;
}

std::string DatasetWriter::video_lack_message(const VideoLack& l) const {
  // A lack-free entry means the mp4 did not exist as a regular file.
  if (!l.lack)
    return quorvel::format(
        "episode {} references video '{}' at {}, which does not exist under {} — the caller must write the mp4 before "
        "the dataset is closed",
        l.episode_index, l.feature, l.rel, root_);
  return quorvel::format("episode {} references video '{}' at {} for {}..{}s, but ", l.episode_index, l.feature, l.rel,
                         l.slot.from_timestamp, l.slot.to_timestamp) +
         video_lack_text(*l.lack, spec_.fps);
}

Status DatasetWriter::check_videos_for_close() const {
  // A registration left pending blocks the close; only the first pending name is reported.
  if (!pending_videos_.empty())
    return err(state(quorvel::format(
        "video feature '{}' is registered for an episode that was never saved — its mp4 would be orphaned; call "
        "save_episode or discard_buffered first",
        pending_videos_.begin()->first)));
  QV_TRY(stats_set, check_video_stats_set());
  QV_TRY(lacks, collect_video_lacks());
  // Only the first lack is reported, the lowest episode index and feature name in byte order.
  if (!lacks->empty()) return err(state(video_lack_message(lacks->front())));
  return {};
}

Status DatasetWriter::check_extra_stats() const {
  // Each extra statistic must have one row per saved episode, since the episodes file gives each
  // episode one row.
  for (const auto& [feature, by_stat] : extra_stats_) {
    for (const auto& [stat, column] : by_stat) {
      if (column.rows.size() != episodes_.size())
        return err(state(quorvel::format("statistic '{}' of '{}' has {} rows for {} saved episodes", stat, feature,
                                         column.rows.size(), episodes_.size())));
    }
  }
  return {};
}

Status DatasetWriter::finalize_impl() {
  if (finalized_) return {};
  // The mendable checks run before finalized_ is set, so a refusal leaves the writer open for the
  // caller to mend and finalize again.
  QV_TRY(videos, check_videos_for_close());
  QV_TRY(extra, check_extra_stats());
  // From here the writer counts as closed, even if finish fails: later calls are refused by
  // check_open.
  finalized_ = true;
  auto done = finish();
  // The lock is released whether or not finish succeeded.
  lock_.reset();
  return done;
}

// Every file is complete and synced at its final path before the next one is
// written; info.json comes last, so its presence means a finished dataset.
Status DatasetWriter::finish() {
  // A torn file that cannot be rebuilt means no metadata is written to point into it.
  if (broken_) return err(*broken_);
  if (rebuild_) {
    QV_TRY(rebuilt, rebuild_open_file());
  }
  // The data file is closed first, so the episodes file never names rows that are not on disk.
  QV_TRY(closed, close_data_file());
  QV_TRY(eps, write_episodes_parquet());
  QV_TRY(tasks, write_tasks_parquet());
  QV_TRY(st, write_stats_json());
  // info.json is written last: its presence means every other file is complete.
  QV_TRY(info, detail::write_whole_file(path_join(root_, meta::kInfoPath), meta::write_info(build_info())));
  // The dataset is complete; a staging directory that cannot be removed now
  // is removed by the next create on this root.
  if (staging_) {
    (void)staging_->remove();
    staging_.reset();
  }
  return {};
}

Result<std::string> DatasetWriter::finalize() {
  // finalize may run only once; a second call is refused rather than writing again.
  if (finalized_) return err(state("writer already finalized"));
  const std::size_t n = timestamps_.size();
  // With frames still buffered, the saved episodes are finished by dispose and the call reports
  // the lost frames. The writer is left finalized either way.
  if (n > 0) {
    // The buffered frames are lost; the saved episodes are still finished, as
    // disposal would.
    dispose();
    return err(state(quorvel::format("{} buffered frames not saved; call save_episode(task) before finalize", n)));
  }
  QV_TRY(done, finalize_impl());
  // On success the result is the dataset's root.
  return root_;
}

// ---- crash durability ----------------------------------------------------------

void DatasetWriter::mark_torn(const Error& e) {
  // With copies of every saved episode's rows the open file can be rebuilt;
  // without them it is lost for good.
  if (staging_)
    rebuild_ = true;
  else
    broken_ = e;
}

// Rewrites one data file from the staged row copies of the episodes in recs, in order. Each copy
// must decode to the record's length and carry its episode index, otherwise `damaged` names copy
// k.
Result<std::unique_ptr<DatasetWriter::DataFile>> write_copies(const std::string& root, const DatasetSpec& spec,
                                                              std::uint64_t chunk, std::uint64_t file_index,
                                                              std::span<const std::string_view> copies,
                                                              std::span<const EpisodeRecord> recs,
                                                              const std::function<Error(std::size_t, std::string)>&
                                                                  damaged) {
  std::unique_ptr<DatasetWriter::DataFile> file;
  for (std::size_t k = 0; k < recs.size(); ++k) {
    // A record without a copy at its position fails like a damaged one.
    auto copy = k < copies.size() ? detail::decode_rows(copies[k], spec, recs[k].length) : std::nullopt;
    if (!copy || copy->episode_index != recs[k].episode_index)
      return err(
          damaged(k, quorvel::format("the row copy of episode {} is missing or damaged", recs[k].episode_index)));
    // Each copy's table gets the record's own dataset_from_index, so the rebuilt index column
    // matches the episodes metadata.
    QV_TRY(table, episode_table(spec, detail::view_rows(*copy), recs[k].dataset_from_index));
    // The file is opened from the first copy's schema; no records means no file is opened and null
    // is returned.
    if (!file) {
      QV_TRY(opened, open_data_file_at(root, chunk, file_index, *(*table)->schema()));
      file = std::move(*opened);
    }
    QV_TRY(wrote, detail::parquet_call([&] { return file->writer->WriteTable(**table, kRowGroupRows); }));
    // frames_in_file is rebuilt, so the next roll projects from the rebuilt file's size.
    file->frames_in_file += recs[k].length;
  }
  return file;
}

Status DatasetWriter::journal_episode(const EpisodeRecord& rec, std::span<const std::uint64_t> task_indices) {
  // The staged rows' size before this episode, so a failure can cut its copy off again.
  const std::uint64_t before = staging_->rows_size();
  // Rows are staged under the episode's data chunk and file, then the episode record is journaled.
  Status st = staging_->append_rows(rec.data_chunk_index, rec.data_file_index,
                                    detail::encode_rows(spec_, buffered_rows(rec.episode_index, task_indices)));
  if (st.ok()) {
    // Only tasks interned since the last journaled episode are written, so each task text enters
    // the journal once.
    const std::span<const std::string> fresh(tasks_.data() + journaled_tasks_, tasks_.size() - journaled_tasks_);
    st = staging_->append_journal(detail::encode_episode(rec, fresh));
  }
  if (!st.ok()) {
    // The data file holds rows that no saved episode owns.
    staging_->rewind_rows(before);
    rebuild_ = true;
    return st;
  }
  journaled_tasks_ = tasks_.size();
  // file_episodes_ counts the episodes whose rows sit in the open file. rebuild_open_file uses it
  // to pick the last records.
  ++file_episodes_;
  return {};
}

Status DatasetWriter::rebuild_open_file() {
  // The writer forgets the torn file first, so no later write lands in it, whichever branch
  // follows.
  data_file_.reset();  // its temporary goes with it
  QV_TRY(rel, meta::format_path(meta::kDataPath, chunk_index_, file_index_));
  // A file at the final path was committed before its close failed. Its rows are complete, so it
  // is kept and the indices move on as in a roll.
  if (detail::path_exists(path_join(root_, *rel))) {
    // A close that failed after the rename: the file is complete.
    file_episodes_ = 0;
    if (file_index_ + 1 < spec_.chunks_size) {
      ++file_index_;
    } else {
      ++chunk_index_;
      file_index_ = 0;
    }
    rebuild_ = false;
    return staging_->drop_rows();
  }
  // With episodes in the torn file, their staged copies are rewritten into a new file at the same
  // chunk and file. With none, nothing is opened and the next save opens the file afresh.
  if (file_episodes_ > 0) {
    QV_TRY(bytes, staging_->read_rows());
    const auto copies = detail::unframe(*bytes);
    // The torn file's episodes are the last file_episodes_ saved records, in the order their
    // copies were staged.
    const std::span<const EpisodeRecord> recs(episodes_.data() + (episodes_.size() - file_episodes_),
                                              static_cast<std::size_t>(file_episodes_));
    QV_TRY(file, write_copies(root_, spec_, chunk_index_, file_index_, copies, recs,
                              [](std::size_t, std::string t) { return Error::io(std::move(t)); }));
    data_file_ = std::move(*file);
  }
  // The rebuild is done: the next save appends to the rebuilt file, or opens one at the same
  // indices.
  rebuild_ = false;
  return {};
}


}  // namespace quorvel::dataset::writer
