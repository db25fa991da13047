/*
 * Out-of-line conversions: text and paths as UTF-8 or file-system bytes, byte vectors, length
 * errors, dict snapshots, the error collection behind tagged unions, and Python text from engine
 * strings. Failures raise through the raise_* helpers, or through raise_current where a Python
 * call already set an error. take_alternative_error and raise_no_alternative work as a pair. The
 * first records and clears each failed alternative's error, and the second joins those lines into
 * one TypeError.
 */
#include "bind/convert.hpp"

#include "quorvel/base/text.hpp"

namespace quorvel::py {

void raise_int_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

std::string FromPy<std::string>::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_not_instance(o, "str");
  Object bytes = Object::own(PyUnicode_AsUTF8String(o));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) raise_current();
  // The length comes from size, so embedded NUL characters are kept.
  return std::string(data, std::size_t(size));
}

FsPath FromPy<FsPath>::convert(PyObject* o) {
  // A str takes the plain text path and is encoded as UTF-8, not with the file-system encoding.
  if (PyUnicode_Check(o)) return FsPath{FromPy<std::string>::convert(o)};
  // Looked up on the type, as os.fspath does; a class may opt out with None.
  PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__");
  if (method == nullptr) {
    // Only a missing attribute means the object is not path-like; any other lookup error is the
    // call's outcome.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
  }
  const bool path_like = method != nullptr && method != Py_None;
  Py_XDECREF(method);
  if (!path_like) raise_not_instance(o, "str");
  Object path = Object::own(PyOS_FSPath(o));
  // Bytes from __fspath__ are used as they are. A str result is encoded with the file-system
  // encoding, so surrogate-escaped names return to their original bytes.
  Object bytes = PyBytes_Check(path.get()) ? path : Object::own(PyUnicode_EncodeFSDefault(path.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) raise_current();
  return FsPath{std::string(data, std::size_t(size))};
}

void check_vector_source(PyObject* o) {
  // A str is itself a sequence, so it must be refused before the sequence check.
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_not_instance(o, "Sequence");
}

std::vector<std::uint8_t> FromPy<std::vector<std::uint8_t>>::convert(PyObject* o) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // bytes and bytearray are copied whole with no per-item conversion; for example, a 3-byte object
  // gives 3 items.
  if (PyBytes_Check(o)) {
    if (PyBytes_AsStringAndSize(o, &data, &size) < 0) raise_current();
    return std::vector<std::uint8_t>(data, data + size);
  }
  if (PyByteArray_Check(o)) {
    data = PyByteArray_AsString(o);
    size = PyByteArray_Size(o);
    return std::vector<std::uint8_t>(data, data + size);
  }
  check_vector_source(o);
  std::vector<std::uint8_t> out;
  Object it = Object::own(PyObject_GetIter(o));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Object item = Object::own(raw);
    // Each item converts as uint8_t, so a value outside 0..255 raises OverflowError.
    out.push_back(FromPy<std::uint8_t>::convert(item.get()));
  }
  // PyIter_Next returns NULL both at the end and on error; only a pending error tells them apart.
  if (PyErr_Occurred()) raise_current();
  return out;
}

void raise_sequence_length(std::size_t expected, Py_ssize_t got) {
  raise_value_error(quorvel::format("expected a sequence of length {} (got {})", expected, got));
}

void raise_tuple_length(std::size_t expected, Py_ssize_t got) {
  raise_type_error(quorvel::format("expected a tuple of length {} (got {})", expected, got));
}

Object dict_items(PyObject* o) {
  if (!PyDict_Check(o)) raise_not_instance(o, "dict");
  return Object::own(PyDict_Items(o));
}

std::string take_alternative_error(const char* tag) {
  // Errors that are not Exceptions stop the search over alternatives and propagate unchanged.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw ErrorAlreadySet{};
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // Normalizing makes value an exception instance, so its type name and str can be read.
  PyErr_NormalizeException(&type, &value, &trace);
  std::string text = std::string(tag) + ": ";
  if (value != nullptr) {
    text += type_name(value);
    PyObject* str = PyObject_Str(value);
    if (str != nullptr) {
      PyObject* bytes = PyUnicode_AsUTF8String(str);
      char* data = nullptr;
      Py_ssize_t size = 0;
      // If str() or encoding fails, the text keeps only the tag and the type name.
      if (bytes != nullptr && PyBytes_AsStringAndSize(bytes, &data, &size) == 0)
        text += ": " + std::string(data, std::size_t(size));
      Py_XDECREF(bytes);
      Py_DECREF(str);
    }
  }
  // Clears anything left by PyObject_Str or the encoding, so the next alternative starts with no
  // pending error.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return text;
}

void raise_no_alternative(PyObject* o, const char* name, const std::vector<std::string>& tags,
                          const std::vector<std::string>& errors) {
  std::string m = "'" + type_name(o) + "' object is not a valid " + name + " (";
  // For example, tags Index and Name give "(Index | Name)", followed by one "- " line per recorded
  // error.
  for (std::size_t i = 0; i < tags.size(); ++i) m += (i ? " | " : "") + tags[i];
  m += ")";
  for (const auto& e : errors) m += "\n- " + e;
  raise_type_error(m);
}

PyObject* to_py(std::string_view s) {
  // Engine texts are UTF-8 except paths, whose stray bytes become U+FFFD.
  if (quorvel::is_valid_utf8(s)) return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
  std::string fixed = quorvel::lossy_utf8(s);
  return PyUnicode_FromStringAndSize(fixed.data(), Py_ssize_t(fixed.size()));
}

}  // namespace quorvel::py
