// The RecorderV3 class: a LeRobotDataset v3.0 recording over the dataset
// engine's DatasetWriter. Every method takes the exclusive borrow; the lock
// around the writer slot is never waited on, only its poisoned flag is read.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bind.hpp"
#include "quorvel/dataset/writer.hpp"
#include "quorvel/model/model.hpp"

namespace quorvel::py {
namespace {

using dataset::DatasetWriter;
namespace dw = dataset::writer;

// An empty `writer` means the recorder is closed.
struct WriterSlot {
  std::mutex lock;
  bool poisoned = false;  // no path sets it: the methods never hold the lock
  // The writer is empty after a finished close. It is put back when close is refused before the
  // writer finalized.
  std::unique_ptr<DatasetWriter> writer;
};

// An episode is open exactly while `task` holds a value. start_episode sets it; finalize_episode
// and discard_buffered clear it only after the writer succeeds. make allocates `slot` before
// returning, so every method can dereference it.
struct PyRecorderV3 {
  std::optional<std::string> task;  // the open episode's task
  std::unique_ptr<WriterSlot> slot;
};

using ImageTuple = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>;
using VideoTuple = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::string, std::string>;
using VideoStatsMap = std::map<std::string, dataset::stats::FeatureStats>;

// This text is also the signature that video_stats_of parses, so its parameter list decides which
// keywords each video_stats entry accepts.
constexpr const char* kSetVideoStatsDoc =
    "set_video_stats($self, key, *, min, max, mean, std, count)\n--\n\n"
    "Whole-dataset per-channel pixel statistics of a video feature on lerobot's [0, 1]\n"
    "scale, with count = [total_frames]. They land in meta/stats.json with the (c, 1, 1)\n"
    "nesting and are required before close(), because the writer decodes no video.";

// The statistics of a set_video_stats call, converted in signature order.
dataset::stats::FeatureStats stats_of(const Args& a) {
  dataset::stats::FeatureStats s;
  s.min = a.get<std::vector<double>>("min");
  s.max = a.get<std::vector<double>>("max");
  s.mean = a.get<std::vector<double>>("mean");
  s.std = a.get<std::vector<double>>("std");
  // `count` is read as unsigned 64-bit integers, while the other four are read as doubles.
  s.count = a.get<std::vector<std::uint64_t>>("count");
  return s;
}

// video_stats={key: {"min": ..., "max": ..., "mean": ..., "std": ..., "count": ...}}:
// each entry is mapped and converted as the keywords of set_video_stats(key, ...),
// so both accept the same values and refuse the rest with the same errors.
VideoStatsMap video_stats_of(const Args& a) {
  // With video_stats absent or None the map is empty.
  const auto given = a.get<std::optional<DictItems<std::string, Object>>>("video_stats");
  VideoStatsMap out;
  if (!given) return out;
  // The signature is parsed once, on first use, from the set_video_stats text. A parse failure is
  // a logic_error, because the text is fixed in the source and the user cannot cause it.
  static const Signature sig = [] {
    Signature s;
    std::string error;
    if (!parse_signature(kSetVideoStatsDoc, "RecorderV3", s, error)) throw std::logic_error(error);
    return s;
  }();
  for (const auto& [key, kwargs] : given->items) {
    try {
      // Each entry's value must be a dict; anything else raises before any conversion.
      if (!PyDict_Check(kwargs.get())) raise_not_instance(kwargs.get(), "dict");
      const Object name = Object::own(to_py(key));
      // The dict key becomes the single positional argument, so it binds to `key`, and the dict
      // supplies the keyword-only statistics.
      const Object positional = Object::own(PyTuple_Pack(1, name.get()));
      const Args call(sig, positional.get(), kwargs.get());
      // The key read back is the same entry key, and a dict holds no duplicate keys, so each
      // feature is stored once.
      out.insert_or_assign(call.get<std::string>("key"), stats_of(call));
    } catch (const ErrorAlreadySet&) {
      add_parameter_note("video_stats");
      throw;
    }
  }
  return out;
}

// All arguments are converted and video_stats is checked before DatasetWriter::create runs, so a
// bad argument raises before anything touches `out`.
PyRecorderV3 make(const Args& a) {
  const auto robot = a.get<Ref<model::Robot>>("robot");
  const std::string out = a.get<FsPath>("out");
  const auto fps = a.get<std::uint32_t>("fps");
  const auto images = a.get<std::optional<std::vector<ImageTuple>>>("image_features");
  const auto videos = a.get<std::optional<std::vector<VideoTuple>>>("video_features");
  dw::WriterOptions options;
  options.video_stats = video_stats_of(a);
  options.finish_without = a.get<std::optional<std::vector<std::uint64_t>>>("finish_without");

  dw::DatasetSpec spec;
  spec.robot_type = robot->name;
  // State and action share the same width, the joint count, and each names its columns with the
  // joint names.
  const std::uint64_t ndof = robot->joint_names.size();
  spec.features.push_back(dw::FeatureSpec{"observation.state", dw::Vector{ndof, robot->joint_names}});
  spec.features.push_back(dw::FeatureSpec{"action", dw::Vector{ndof, robot->joint_names}});
  // Features are declared in a fixed order: state, action, then the image features and the video
  // features in the order given. Image tuples are (name, h, w, c); video tuples add codec and
  // pixel format.
  if (images) {
    for (const auto& [name, h, w, c] : *images) spec.features.push_back(dw::FeatureSpec{name, dw::Image{h, w, c}});
  }
  if (videos) {
    for (const auto& [name, h, w, c, codec, pix] : *videos)
      spec.features.push_back(dw::FeatureSpec{name, dw::Video{h, w, c, codec, pix}});
  }
  spec.fps = fps;
  // The chunk size and data file size are fixed here and cannot be set from Python.
  spec.chunks_size = 1000;
  spec.data_files_size_in_mb = 100.0;

  PyRecorderV3 r;
  // If create fails, or_raise throws and the half-built recorder is discarded.
  r.slot = std::make_unique<WriterSlot>();
  r.slot->writer = or_raise(DatasetWriter::create(out, std::move(spec), std::move(options)));
  return r;
}

// The writer, after the poisoned-lock test and the closed test.
DatasetWriter& writer_of(PyRecorderV3& r) {
  // The poisoned test runs before the closed test.
  if (r.slot->poisoned) raise_value_error("recorder lock poisoned");
  if (!r.slot->writer) raise_value_error("recorder is closed");
  return *r.slot->writer;
}

void require_open_episode(const PyRecorderV3& r, const char* call) {
  // The message names the refused call, for example "no open episode; call start_episode(task)
  // before append()".
  if (!r.task) raise_value_error(fmt::format("no open episode; call start_episode(task) before {}()", call));
}

void check_finite(const std::vector<double>& v, const char* name) {
  // NaN and both infinities are refused. The first one found raises a ValueError naming the
  // vector.
  for (const double x : v)
    if (!std::isfinite(x)) raise_value_error(fmt::format("{} contains a non-finite value (NaN/Inf)", name));
}

// The writer is not told an episode started: only the task is remembered, and it reaches the
// writer at save_episode. A closed recorder is refused before the already-open check.
void start_episode(PyRecorderV3& r, const Args& a) {
  auto task = a.get<std::string>("task");
  writer_of(r);
  if (r.task) raise_value_error("episode already open; call finalize_episode() before start_episode()");
  r.task = std::move(task);
}

void append(PyRecorderV3& r, const Args& a) {
  const auto state = a.get<std::vector<double>>("state");
  const auto action = a.get<std::vector<double>>("action");
  const auto t = a.get<double>("t");
  const auto images = a.get<std::optional<std::map<std::string, std::vector<std::uint8_t>>>>("images");
  // Values are checked before the episode and writer checks, so a NaN on a closed recorder is
  // reported as the NaN.
  check_finite(state, "state");
  check_finite(action, "action");
  require_open_episode(r, "append");
  DatasetWriter& w = writer_of(r);
  // These names match the two vector features that make declares first.
  const dw::FrameValues values[2] = {{"observation.state", state}, {"action", action}};
  std::vector<dw::FrameImage> pngs;
  // Without `images` an empty list is passed. Each given name is paired with its bytes in the
  // map's order.
  if (images) {
    pngs.reserve(images->size());
    for (const auto& [name, bytes] : *images) pngs.push_back(dw::FrameImage{name, bytes});
  }
  or_raise(w.add_frame_at_with_images(values, pngs, t));
}

void register_episode_video(PyRecorderV3& r, const Args& a) {
  const auto key = a.get<std::string>("key");
  const auto chunk = a.get<std::uint64_t>("chunk_index");
  const auto file = a.get<std::uint64_t>("file_index");
  const auto from = a.get<double>("from_timestamp");
  const auto to = a.get<double>("to_timestamp");
  // All five arguments are converted before the open-episode check.
  require_open_episode(r, "register_episode_video");
  or_raise(writer_of(r).register_episode_video(key, chunk, file, from, to));
}

// No open episode is needed, so statistics can be set at any time while the writer is open, before
// close.
void set_video_stats(PyRecorderV3& r, const Args& a) {
  const auto key = a.get<std::string>("key");
  const auto s = stats_of(a);
  or_raise(writer_of(r).set_video_stats(key, s));
}

void finalize_episode(PyRecorderV3& r, const Args&) {
  require_open_episode(r, "finalize_episode");
  or_raise(writer_of(r).save_episode(*r.task));
  // The task is cleared only after save_episode succeeds. A refusal throws first, leaving the
  // episode open with its task and frames.
  r.task.reset();
}

// Refused without an open episode, as every other episode call is.
void discard_buffered(PyRecorderV3& r, const Args&) {
  require_open_episode(r, "discard_buffered");
  or_raise(writer_of(r).discard_buffered());
  // As in finalize_episode, the episode closes only after the writer's discard succeeds.
  r.task.reset();
}

std::string close(PyRecorderV3& r, const Args&) {
  // Checks run in order: open episode, poisoned lock, closed.
  if (r.task) raise_value_error("episode still open; call finalize_episode() before close()");
  if (r.slot->poisoned) raise_value_error("recorder lock poisoned");
  if (!r.slot->writer) raise_value_error("recorder already closed");
  // The writer is moved out of the slot, so the slot stays empty unless the refusal below puts it
  // back.
  std::unique_ptr<DatasetWriter> w = std::move(r.slot->writer);
  auto done = w->finalize();
  // A close refused by a check the caller can mend (a missing mp4, video
  // statistics or registration) leaves the writer untouched: it goes back
  // into the slot, and the recorder stays idle to be mended and closed again.
  if (!done.ok() && !w->finalized()) r.slot->writer = std::move(w);
  // On success the dataset path is returned. On a failure after the writer finalized, the writer
  // is destroyed here and the slot stays empty, so the recorder counts as closed.
  return or_raise(std::move(done));
}

const bool registered = register_class(
    Class<PyRecorderV3>("RecorderV3")
        .constructor<&make>(
            "RecorderV3(robot, out, fps=30, image_features=None, video_features=None, *, video_stats=None, "
            "finish_without=None)\n--\n\n"
            "Records episodes as a LeRobotDataset v3.0 dataset that lerobot 0.4 or later loads\n"
            "directly, with the episode life cycle of the legacy Recorder: start_episode,\n"
            "append frames, finalize_episode, and close.\n\n"
            "A recording whose process died is finished by the next RecorderV3 on `out`, which\n"
            "then refuses as for any finished dataset. `video_stats` maps video feature keys to\n"
            "the keyword arguments of set_video_stats (min, max, mean, std, count); that\n"
            "finishing uses them for the features whose statistics the crashed recording never\n"
            "set. They are checked like set_video_stats arguments, and a new recording ignores them.\n\n"
            "Saved episodes whose mp4 lacks frames their span needs (the file ends before them, or\n"
            "does not hold their bytes, as when the encoder still held them at the crash) are named\n"
            "by the refusal to finish. `finish_without`, that list exactly, finishes the recording\n"
            "without them: their rows are kept in \"<out>.left-out.parquet\" beside the dataset\n"
            "(the same columns as the data files, their original indices), and the other episodes\n"
            "are renumbered from 0 as an edit renumbers them. Where that is every saved episode,\n"
            "the recording is discarded, their rows kept the same way, and a new one is started.\n"
            "Another list is refused, changing nothing, and a new recording ignores it.")
        .method<&start_episode>("start_episode($self, task)\n--\n\n")
        .method<&append>(
            "append($self, state, action, t, images=None)\n--\n\n"
            "Datasets declared with image features must pass `images`, a dict mapping every\n"
            "image feature name to that frame's pre-encoded PNG bytes. `t` is the frame's time\n"
            "from the episode's start: with video features, frame k must be at t = k/fps, as\n"
            "lerobot decodes it at from_timestamp + t (finalize_episode refuses other times).")
        .method<&register_episode_video>(
            "register_episode_video($self, key, chunk_index, file_index, from_timestamp, to_timestamp)\n--\n\n"
            "Declares where the open episode's frames lie in the mp4 layout of the video feature\n"
            "`key`: the four \"videos/{key}/...\" columns of meta/episodes, lerobot decoding at\n"
            "from_timestamp plus the frame timestamp inside \"videos/{key}/chunk-XXX/file-XXX.mp4\".\n"
            "Call it once per video feature per episode, after that episode's mp4 is written and\n"
            "before finalize_episode().")
        .method<&set_video_stats>(kSetVideoStatsDoc)
        .method<&finalize_episode>(
            "finalize_episode($self)\n--\n\n"
            "Saves the open episode. A refusal changes nothing on disk and leaves the episode\n"
            "open with its frames: mend what it names (a span registration it refused is\n"
            "withdrawn; register the span again) and finalize again, or discard_buffered().")
        .method<&discard_buffered>(
            "discard_buffered($self)\n--\n\n"
            "Drops the open episode's buffered frames and video registrations and closes the\n"
            "episode, so it can be started and recorded again. Saved episodes and the files\n"
            "on disk are untouched. Refused when no episode is open.")
        .method<&close>(
            "close($self)\n--\n\n"
            "Finalize the dataset (writes meta/) and return its path. Consumes the recorder.")
        .take());

}  // namespace
}  // namespace quorvel::py
