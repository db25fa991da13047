// Module definition of quorvel._quorvel: multi-phase initialisation, one exec step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.2.1";

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

PyMethodDef kFunctions[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nEngine version string."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel() {
  return PyModuleDef_Init(&kModule);
}
