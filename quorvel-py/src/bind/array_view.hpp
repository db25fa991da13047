#pragma once
// numpy arrays of plain numbers read in place, without numpy's headers and
// without numpy at build time.
//
// A numpy.ndarray (the type itself, not a subclass) of one of numpy's own bool,
// integer, float32 or float64 dtypes in native byte order shows its memory
// through the array interface's C struct (the capsule of `__array_struct__`),
// which the limited API can read. Each item is read as the C cast to double
// that numpy's scalar for it makes in its float() (a float64 scalar is a float
// holding the same double), so a vector read in place has the bits that
// converting the array's items one by one gives: floats widened exactly, NaN
// payloads included, integers rounded to nearest, bools as 0 and 1. Everything
// else (subclasses, other dtypes, swapped bytes, numpy not loaded) gets no view
// and takes the generic sequence protocol, so what its methods do is what the
// caller gets.
#include <cstdint>
#include <cstring>
#include <optional>

#include "bind/core.hpp"

namespace quorvel::py {

class ArrayView {
 public:
  // A view of `o` when it is such an array; nothing otherwise (or when asking
  // the array failed, which leaves no error set).
  static std::optional<ArrayView> of(PyObject* o);

  int ndim() const { return ndim_; }
  Py_ssize_t extent(int axis) const { return shape_[axis]; }
  // The extent as a count of items to allocate. A broadcast view may claim
  // more items than any memory holds: that raises MemoryError.
  std::size_t count(int axis) const {
    if (shape_[axis] > PY_SSIZE_T_MAX / Py_ssize_t(4 * sizeof(double))) {
      PyErr_NoMemory();
      raise_current();
    }
    return std::size_t(shape_[axis]);
  }

  // Writes the items along the last axis of row `r` of a 2-d view (of the
  // whole of a 1-d view, r = 0) to dst, extent(ndim() - 1) of them.
  void read_row(Py_ssize_t r, double* dst) const {
    const int last = ndim_ - 1;
    const char* p = data_ + (ndim_ == 2 ? r * strides_[0] : 0);
    const Py_ssize_t n = shape_[last], step = strides_[last];
    switch (type_) {
      case Item::kBool: return each<std::uint8_t, true>(p, n, step, dst);
      case Item::kI8: return each<std::int8_t>(p, n, step, dst);
      case Item::kI16: return each<std::int16_t>(p, n, step, dst);
      case Item::kI32: return each<std::int32_t>(p, n, step, dst);
      case Item::kI64: return each<std::int64_t>(p, n, step, dst);
      case Item::kU8: return each<std::uint8_t>(p, n, step, dst);
      case Item::kU16: return each<std::uint16_t>(p, n, step, dst);
      case Item::kU32: return each<std::uint32_t>(p, n, step, dst);
      case Item::kU64: return each<std::uint64_t>(p, n, step, dst);
      case Item::kF32: return each<float>(p, n, step, dst);
      case Item::kF64: return each<double>(p, n, step, dst);
    }
  }

 private:
  enum class Item { kBool, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

  // kTruth: a bool item is true when its byte is not zero, as numpy reads it.
  template <class E, bool kTruth = false>
  static void each(const char* p, Py_ssize_t n, Py_ssize_t step, double* dst) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      E v;
      std::memcpy(&v, p + i * step, sizeof v);  // items of a view need not be aligned
      if constexpr (kTruth) dst[i] = v != 0 ? 1.0 : 0.0;
      else dst[i] = static_cast<double>(v);
    }
  }

  Object capsule_;  // owns the interface struct and holds the array
  const char* data_ = nullptr;
  const Py_intptr_t* shape_ = nullptr;
  const Py_intptr_t* strides_ = nullptr;
  int ndim_ = 0;
  Item type_ = Item::kF64;
};

}  // namespace quorvel::py
