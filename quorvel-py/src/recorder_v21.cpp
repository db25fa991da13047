// The LeRobotDataset v2.1 classes: Recorder writes episodes through the control
// runtime's recorder, DatasetReader reads them back. Recorder methods take the
// exclusive borrow; the reader only shared ones.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bind.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/hal/recorder.hpp"
#include "quorvel/model/model.hpp"

namespace quorvel::py {
namespace {

namespace rec = hal::recorder;

// Empty once closed.
struct PyRecorder {
  std::optional<rec::Recorder> engine;
};

PyRecorder make(const Args& a) {
  const auto robot = a.get<Ref<model::Robot>>("robot");
  const std::string out = a.get<FsPath>("out");
  const auto fps = a.get<std::uint32_t>("fps");
  return PyRecorder{or_raise(rec::Recorder::create(rec::DatasetSpec::from_model(robot->model, fps), out))};
}

rec::Recorder& open_recorder(PyRecorder& r) {
  if (!r.engine) raise_value_error("recorder is closed");
  return *r.engine;
}

void start_episode(PyRecorder& r, const Args& a) {
  const auto task = a.get<std::string>("task");
  or_raise(open_recorder(r).start_episode(task));
}

// Frames are stored as float32, so a value is judged as it will be stored: a
// finite double beyond the float range would land on disk as an infinity.
void stored_finite_or_err(const char* name, const std::vector<double>& values) {
  for (const double v : values)
    if (!is_finite_f32(v)) raise_value_error(quorvel::format("{} contains a non-finite value (NaN/Inf)", name));
}

void append(PyRecorder& r, const Args& a) {
  const auto state = a.get<std::vector<double>>("state");
  const auto action = a.get<std::vector<double>>("action");
  const auto t = a.get<double>("t");
  stored_finite_or_err("state", state);
  stored_finite_or_err("action", action);
  // A time is stored as given, NaN and infinities included; only a finite
  // time that would become an infinity in float32 is refused.
  if (std::isfinite(t) && !is_finite_f32(t))
    raise_value_error("t contains a non-finite value (NaN/Inf)");
  or_raise(open_recorder(r).append_frame(state, action, t));
}

void finalize_episode(PyRecorder& r, const Args&) { or_raise(open_recorder(r).finalize_episode()); }

// The recorder is taken out first: the object is closed whatever close reports.
std::string close(PyRecorder& r, const Args&) {
  if (!r.engine) raise_value_error("recorder already closed");
  rec::Recorder engine = std::move(*r.engine);
  r.engine.reset();
  return or_raise(std::move(engine).close());
}

const bool recorder_registered = register_class(
    Class<PyRecorder>("Recorder")
        .constructor<&make>("Recorder(robot, out, fps=30)\n--\n\nWrites a LeRobotDataset v2.1 episode to disk.")
        .method<&start_episode>("start_episode($self, task)\n--\n\n")
        .method<&append>("append($self, state, action, t)\n--\n\n")
        .method<&finalize_episode>("finalize_episode($self)\n--\n\n")
        .method<&close>("close($self)\n--\n\n"
                        "Finalize the dataset (writes meta/) and return its path. Consumes the recorder.")
        .take());

PyObject* open(const Args& a) {
  const std::string path = a.get<FsPath>("path");
  return new_instance(or_raise(rec::DatasetReader::open(path)));
}

std::uint64_t total_episodes(const rec::DatasetReader& r) { return r.total_episodes(); }
std::uint64_t ndof(const rec::DatasetReader& r) { return r.ndof(); }
std::uint32_t fps(const rec::DatasetReader& r) { return r.fps(); }

PyObject* rows(const rec::Rows& rows) {
  return make_list(rows.size(), [&](std::size_t i) { return to_py(rows[i]); });
}

PyObject* read_episode(const rec::DatasetReader& r, const Args& a) {
  const auto episode = a.get<std::uint64_t>("episode");
  const rec::EpisodeRows e = or_raise(r.read_episode(episode));
  Object states = Object::own(rows(e.states));
  Object actions = Object::own(rows(e.actions));
  Object times = Object::own(to_py(e.timestamps));
  return PyTuple_Pack(3, states.get(), actions.get(), times.get());
}

const bool reader_registered = register_class(
    Class<rec::DatasetReader>("DatasetReader")
        .doc("A LeRobotDataset v2.1 dataset opened for reading.")
        .static_method<&open>("open(path)\n--\n\n")
        .property<&total_episodes>("total_episodes")
        .property<&ndof>("ndof")
        .property<&fps>("fps")
        .method<&read_episode>("read_episode($self, episode)\n--\n\n"
                               "Read an episode → (states, actions, timestamps).")
        .take());

}  // namespace
}  // namespace quorvel::py
