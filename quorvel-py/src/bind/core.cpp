#include "bind/core.hpp"

namespace quorvel::py {

void raise(PyObject* type, std::string_view message) {
  // Engine texts may carry file names that are not UTF-8: their stray bytes
  // become U+FFFD rather than turning the error into a UnicodeDecodeError.
  Object text = Object::own(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  PyErr_SetObject(type, text.get());
  throw ErrorAlreadySet{};
}

void raise_current() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "C-API call failed without setting an error");
  throw ErrorAlreadySet{};
}

PyObject* panic_type() {
  // Created once per process and kept for its lifetime; the interpreter lock
  // serialises the first use.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "quorvel_runtime.PanicException",
      "An internal failure of the engine or its binding layer (not a usage error).",
      PyExc_BaseException, nullptr);
  return type;
}

void set_panic(std::string_view message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // creating the class failed and set that error
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

std::string type_name(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  std::string out = "?";
  if (name != nullptr) {
    PyObject* bytes = PyUnicode_Check(name) ? PyUnicode_AsUTF8String(name) : nullptr;
    if (bytes != nullptr) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) out.assign(data, size_t(size));
      Py_DECREF(bytes);
    }
    Py_DECREF(name);
  }
  PyErr_Clear();
  return out;
}

void raise_not_instance(PyObject* obj, std::string_view expected) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "'" + string.
  std::string m = "'";
  m += type_name(obj);
  m += "' object is not an instance of '";
  m.append(expected);
  m += "'";
  raise_type_error(m);
}

}  // namespace quorvel::py
