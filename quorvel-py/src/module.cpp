// Module definition of quorvel._quorvel: multi-phase initialisation with one
// execution step that sets __version__ and adds the registered functions and
// classes in the fixed order below. Each function or class lives in its own
// source file and registers itself there (see bind/registry.hpp); a name listed
// here but not registered yet is simply not added.
#include "bind.hpp"

namespace quorvel::py {
namespace {

constexpr const char* kVersion = "0.2.1";

constexpr const char* kFunctionOrder[] = {
    "version",
    "run_graph",
    "validate_graph",
    "log6",
    "exp6",
    "calibrate_joint_offsets",
    "model_to_mjcf",
    "dataset_delete_episodes",
    "dataset_split_episode",
    "dataset_merge_episodes",
    "dataset_read_tags",
    "dataset_write_tags",
    "doctor",
    "data_doctor",
    "lint_path",
};

constexpr const char* kClassOrder[] = {
    "Robot",     "Trajectory",      "MotionLimits",   "Simulator",     "ControlLoop",
    "Recorder",  "DatasetReader",   "RecorderV3",     "DatasetReaderV3", "CollisionModel",
    "SafetyMonitor", "LeaderFollower", "Planner",     "ReachChecker",
};

const char* version(const Args&) { return kVersion; }

const bool registered = register_function<&version>("version()\n--\n\nEngine version string.");

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return add_registered(module, kFunctionOrder, kClassOrder);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel() {
  return PyModuleDef_Init(&quorvel::py::kModule);
}
