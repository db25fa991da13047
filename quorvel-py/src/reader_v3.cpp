// The DatasetReaderV3 class: an opened LeRobotDataset v3.0 directory. It never
// changes after open, so every member takes the shared borrow.
#include <cstdint>
#include <string>
#include <vector>

#include "bind.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/dataset/reader.hpp"

namespace quorvel::py {
namespace {

using dataset::reader::DatasetReader;
using dataset::reader::EpisodeData;

// Opens the dataset directory at `path`; a failed DatasetReader::open is turned into a Python
// exception by or_raise, and a successful reader becomes a new DatasetReaderV3 instance.
PyObject* open_reader(const Args& a) {
  const std::string path = a.get<FsPath>("path");
  return new_instance(or_raise(DatasetReader::open(path)));
}

// The count of the episode entries the reader loaded when it was opened.
std::size_t total_episodes(const DatasetReader& r) { return r.episodes().size(); }

// The first entry of the shape of "action", else of "observation.state"; 0
// for an empty shape or when neither is declared.
std::uint64_t ndof(const DatasetReader& r) {
  // "action" is looked up before "observation.state", so shapes [7] and [6] give 7. A declared
  // "action" with an empty shape returns 0 at once, without falling back to "observation.state".
  const auto& features = r.info().features;
  for (const char* name : {"action", "observation.state"}) {
    const auto it = features.find(name);
    if (it != features.end()) return it->second.shape.empty() ? 0 : it->second.shape.front();
  }
  return 0;
}

// The frame rate as declared in the dataset's info.
std::uint32_t fps(const DatasetReader& r) { return r.info().fps; }

const std::vector<std::string>& tasks(const DatasetReader& r) { return r.tasks(); }

// The index is bounds-checked before the episode list is indexed. With 3 episodes, episode 3
// raises "episode 3 of 3".
const std::vector<std::string>& episode_tasks(const DatasetReader& r, const Args& a) {
  const auto episode = a.get<std::uint64_t>("episode");
  if (episode >= r.episodes().size()) {
    raise_value_error(fmt::format("episode {} of {}", episode, r.episodes().size()));
  }
  return r.episodes()[episode].tasks;
}

// Rows of 32-bit floats as lists of Python floats (widened exactly).
PyObject* rows_to_py(const std::vector<std::vector<float>>& rows) {
  // The outer list has one entry per row and each inner list takes its own row's length, so rows
  // of unequal length stay unequal.
  return make_list(rows.size(), [&](std::size_t i) {
    const auto& row = rows[i];
    return make_list(row.size(), [&](std::size_t k) { return PyFloat_FromDouble(static_cast<double>(row[k])); });
  });
}

// Returns the stored rows of `name`, or raises a ValueError that lists every vector feature the
// episode does hold.
const std::vector<std::vector<float>>& vector_rows(const EpisodeData& ep, const char* name) {
  const auto it = ep.vectors.find(name);
  if (it != ep.vectors.end()) return it->second;
  std::string found = "[";
  for (const auto& [n, rows] : ep.vectors) {
    // `found` starts as "[" with size 1, so the ", " separator goes only before the second and
    // later names.
    if (found.size() > 1) found += ", ";
    found += json::quote(n);
  }
  found += "]";
  raise_value_error(fmt::format("dataset has no '{}' feature (found: {})", name, found));
}

PyObject* read_episode(const DatasetReader& r, const Args& a) {
  const auto episode = a.get<std::uint64_t>("episode");
  // The whole episode is read once. Both feature lookups run before any Python object is built, so
  // a missing feature raises with nothing left to free.
  const EpisodeData ep = or_raise(r.read_episode(episode));
  // "observation.state" is checked before "action", so an episode lacking both names the state
  // feature in its error.
  const auto& states = vector_rows(ep, "observation.state");
  const auto& actions = vector_rows(ep, "action");
  // Each Object holds its new reference until the end of scope; PyTuple_Pack takes its own
  // references to the three items.
  Object s = Object::own(rows_to_py(states));
  Object act = Object::own(rows_to_py(actions));
  Object ts = Object::own(to_py(ep.timestamps));
  return PyTuple_Pack(3, s.get(), act.get(), ts.get());
}

// Only features whose dtype is exactly "image" are listed, in the iteration order of the features
// map.
std::vector<std::string> image_features(const DatasetReader& r) {
  std::vector<std::string> names;
  for (const auto& [name, f] : r.info().features) {
    if (f.dtype == "image") names.push_back(name);
  }
  return names;
}

// The whole episode is read, vectors included, but only its encoded image frames are returned.
// Each frame's bytes are copied into a new bytes object.
PyObject* read_episode_images(const DatasetReader& r, const Args& a) {
  const auto episode = a.get<std::uint64_t>("episode");
  const EpisodeData ep = or_raise(r.read_episode(episode));
  Object d = Object::own(PyDict_New());
  for (const auto& [name, frames] : ep.images) {
    Object list = Object::own(make_list(frames.size(), [&](std::size_t i) {
      return PyBytes_FromStringAndSize(frames[i].data(), Py_ssize_t(frames[i].size()));
    }));
    Object key = Object::own(to_py(name));
    // PyDict_SetItem adds its own references to key and list. On failure raise_current raises the
    // pending Python error, and `d` frees the partly filled dict.
    if (PyDict_SetItem(d.get(), key.get(), list.get()) < 0) raise_current();
  }
  // Ownership of the dict passes to the caller.
  return d.release();
}

// Registration runs during static initialization, and the flag keeps register_class's result.
const bool registered = register_class(
    Class<DatasetReader>("DatasetReaderV3")
        .doc("A LeRobotDataset v3.0 dataset opened for reading.")
        .static_method<&open_reader>("open(path)\n--\n\n")
        .property<&total_episodes>("total_episodes")
        .property<&ndof>("ndof")
        .property<&fps>("fps")
        .property<&tasks>("tasks", "Task strings ordered by task_index.")
        .method<&episode_tasks>("episode_tasks($self, episode)\n--\n\nTask strings of one episode.")
        .method<&read_episode>(
            "read_episode($self, episode)\n--\n\n"
            "Read one episode as (states, actions, timestamps): one list of floats per\n"
            "frame for \"observation.state\" and for \"action\", and one timestamp per frame.\n"
            "The dataset must carry both features.")
        .property<&image_features>("image_features",
                                   "Names of the dataset's image features, sorted; empty for image-less datasets.")
        .method<&read_episode_images>(
            "read_episode_images($self, episode)\n--\n\n"
            "A dict mapping each image feature name to a list of per-frame encoded image\n"
            "bytes (PNG for datasets written by Quorvel or lerobot), as stored; empty for\n"
            "image-less datasets.")
        .take());

}  // namespace
}  // namespace quorvel::py
