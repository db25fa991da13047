#include "bind/array_view.hpp"

#include <array>
#include <initializer_list>

namespace quorvel::py {
namespace {

// The array interface's C struct, as numpy documents it for `__array_struct__`.
struct ArrayInterface {
  int two;  // always 2
  int nd;
  char typekind;
  int itemsize;
  int flags;
  Py_intptr_t* shape;
  Py_intptr_t* strides;
  void* data;
  PyObject* descr;
};
constexpr int kNotSwapped = 0x200;

// numpy's array type and the classes of its bool, integer, float32 and float64
// dtypes. Found among the loaded modules (numpy is never imported from here)
// and kept for the life of the process.
struct Numpy {
  PyObject* looked_at = nullptr;  // the numpy module last examined
  PyObject* ndarray = nullptr;
  std::array<PyObject*, 16> dtype_classes{};
  std::size_t classes = 0;

  bool plain_dtype(PyObject* cls) const {
    for (std::size_t i = 0; i < classes; ++i)
      if (dtype_classes[i] == cls) return true;
    return false;
  }
};

// Interned once, as attribute lookups want them. When interning failed
// (memory), no array is ever viewed.
struct Names {
  PyObject* numpy = PyUnicode_InternFromString("numpy");
  PyObject* dtype = PyUnicode_InternFromString("dtype");
  PyObject* array_struct = PyUnicode_InternFromString("__array_struct__");
  Names() {
    if (!ok()) PyErr_Clear();
  }
  bool ok() const { return numpy && dtype && array_struct; }
};

bool is_builtin_type(PyObject* t) {
  return t != nullptr && PyType_Check(t) &&
         (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(t)) & Py_TPFLAGS_HEAPTYPE) == 0;
}

// Fills `np` from a loaded numpy module; false, with no error set, when it has
// nothing usable (a stand-in module, or a numpy before 1.20 whose dtypes are
// all of one class and so cannot be told apart by class).
bool load(Numpy& np, PyObject* module) {
  if (!PyModule_Check(module)) return false;
  PyObject* dict = PyModule_GetDict(module);
  PyObject* ndarray = PyDict_GetItemString(dict, "ndarray");
  PyObject* dtype = PyDict_GetItemString(dict, "dtype");
  if (!is_builtin_type(ndarray) || !is_builtin_type(dtype)) return false;
  std::array<PyObject*, 16> found{};
  std::size_t n = 0;
  bool ok = true;
  // The common ones first: every conversion looks through this list.
  for (const char* code : {"d", "f", "q", "l", "i", "h", "b", "Q", "L", "I", "H", "B", "?"}) {
    PyObject* d = PyObject_CallFunction(dtype, "s", code);
    if (d == nullptr) {
      PyErr_Clear();
      ok = false;
      break;
    }
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(d));
    bool seen = false;
    for (std::size_t i = 0; i < n; ++i) seen = seen || found[i] == cls;
    if (!seen) {
      Py_INCREF(cls);
      found[n++] = cls;
    }
    Py_DECREF(d);
    if (cls == dtype) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    for (std::size_t i = 0; i < n; ++i) Py_DECREF(found[i]);
    return false;
  }
  Py_INCREF(ndarray);
  np.ndarray = ndarray;
  np.dtype_classes = found;
  np.classes = n;
  return true;
}

}  // namespace

std::optional<ArrayView> ArrayView::of(PyObject* o) {
  static const Names names;
  static Numpy np;
  if (!names.ok()) return std::nullopt;
  if (np.ndarray == nullptr) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* module = modules != nullptr ? PyDict_GetItem(modules, names.numpy) : nullptr;
    if (module == nullptr || module == np.looked_at) return std::nullopt;
    Py_INCREF(module);  // held, so that a module seen once is not examined again
    Py_XDECREF(np.looked_at);
    np.looked_at = module;
    if (!load(np, module)) return std::nullopt;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != np.ndarray) return std::nullopt;

  PyObject* descr = PyObject_GetAttr(o, names.dtype);
  if (descr == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const bool plain = np.plain_dtype(reinterpret_cast<PyObject*>(Py_TYPE(descr)));
  Py_DECREF(descr);
  if (!plain) return std::nullopt;

  PyObject* capsule = PyObject_GetAttr(o, names.array_struct);
  if (capsule == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  ArrayView view;
  view.capsule_ = Object::own(capsule);
  if (!PyCapsule_IsValid(capsule, nullptr)) return std::nullopt;
  const auto* s = static_cast<const ArrayInterface*>(PyCapsule_GetPointer(capsule, nullptr));
  if (s->two != 2 || (s->flags & kNotSwapped) == 0 || s->nd < 0 || (s->nd > 0 && (!s->shape || !s->strides)))
    return std::nullopt;
  switch (s->typekind) {
    case 'b':
      if (s->itemsize != 1) return std::nullopt;
      view.type_ = Item::kBool;
      break;
    case 'i':
    case 'u': {
      const bool u = s->typekind == 'u';
      if (s->itemsize == 1) view.type_ = u ? Item::kU8 : Item::kI8;
      else if (s->itemsize == 2) view.type_ = u ? Item::kU16 : Item::kI16;
      else if (s->itemsize == 4) view.type_ = u ? Item::kU32 : Item::kI32;
      else if (s->itemsize == 8) view.type_ = u ? Item::kU64 : Item::kI64;
      else return std::nullopt;
      break;
    }
    case 'f':
      if (s->itemsize == 4) view.type_ = Item::kF32;
      else if (s->itemsize == 8) view.type_ = Item::kF64;
      else return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  view.data_ = static_cast<const char*>(s->data);
  view.shape_ = s->shape;
  view.strides_ = s->strides;
  view.ndim_ = s->nd;
  return view;
}

}  // namespace quorvel::py
