#pragma once
// Conversions between Python values and C++ values. FromPy<T>::convert(obj)
// converts one argument or raises (its own exception type and text); to_py(v)
// builds a new reference. Conversions of instances of the module's classes are
// in classes.hpp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bind/array_view.hpp"
#include "bind/core.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/numfmt.hpp"

namespace quorvel::py {

template <class T, class = void>
struct FromPy;

// ---- scalars ---------------------------------------------------------------

template <>
struct FromPy<double> {
  // The interpreter's float conversion (float, int, __float__, __index__).
  static double convert(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    return v;
  }
};

// The nearest float; beyond the float range that is an infinity (a plain cast
// of such a double is undefined behaviour).
template <>
struct FromPy<float> {
  static float convert(PyObject* o) {
    return quorvel::to_f32(FromPy<double>::convert(o));
  }
};

template <>
struct FromPy<bool> {
  // A real bool only: 0, 1 and other truthy objects are refused.
  static bool convert(PyObject* o) {
    if (!PyBool_Check(o)) raise_not_instance(o, "bool");
    return o == Py_True;
  }
};

[[noreturn]] void raise_int_range();

// Integers of every width: an int (or an object with __index__), refused with
// TypeError otherwise and with OverflowError outside the width's range.
template <class I>
struct FromPy<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I convert(PyObject* o) {
    Object index = Object::own(PyNumber_Index(o));
    if constexpr (std::is_signed_v<I>) {
      long long v = PyLong_AsLongLong(index.get());
      if (v == -1 && PyErr_Occurred()) raise_current();
      if (v < (long long)std::numeric_limits<I>::min() || v > (long long)std::numeric_limits<I>::max())
        raise_int_range();
      return static_cast<I>(v);
    } else {
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (v == (unsigned long long)-1 && PyErr_Occurred()) raise_current();
      if (v > (unsigned long long)std::numeric_limits<I>::max()) raise_int_range();
      return static_cast<I>(v);
    }
  }
};

// A str or str subclass, as UTF-8. Lone surrogates raise the interpreter's
// UnicodeEncodeError.
template <>
struct FromPy<std::string> {
  static std::string convert(PyObject* o);
};

// A file-system path: a str exactly as a text argument (UTF-8), or an
// os.PathLike such as pathlib.Path, whose __fspath__ text is encoded with the
// file-system encoding (surrogate-escaped bytes of a name listed from disk come
// back as those bytes) and whose __fspath__ bytes are taken as they are.
// Anything else, bytes included, is refused as a non-str.
struct FsPath : std::string {};

template <>
struct FromPy<FsPath> {
  static FsPath convert(PyObject* o);
};

// Any object, unchecked (callbacks are called as they are).
template <>
struct FromPy<Object> {
  static Object convert(PyObject* o) { return Object::borrow(o); }
};

// None means absent.
template <class T>
struct FromPy<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return FromPy<T>::convert(o);
  }
};

// ---- sequences ---------------------------------------------------------------

// Checks that `o` may be read as a vector: a str is refused although it is a
// sequence, as is every object that is not a sequence.
void check_vector_source(PyObject* o);

// n more items at the end of `out`, to be written.
inline double* append_slots(std::vector<double>& out, std::size_t n) {
  out.resize(out.size() + n);
  return out.data() + out.size() - n;
}
template <class Out>
double* append_slots(Out& out, std::size_t n) {
  return out.grow(n);
}

// Appends the items of vector argument `o` to `out`, each converted as T, in
// iteration order. Every walk goes by a count, never to an IndexError, where the
// argument allows it: a plain list by index with its length read again before
// each item (a conversion may change the list) and each item held while it
// converts, a plain tuple by index, and a plain numpy array of numbers read in
// place where T is double (and row by row where T is a vector of doubles). Any
// other sequence, subclasses of list and tuple included, goes by its own
// iterator, so whatever its methods do is what the caller gets.
template <class T, class Out>
void convert_items(PyObject* o, Out& out) {
  check_vector_source(o);
  if (PyList_CheckExact(o)) {
    if constexpr (requires { out.reserve(std::size_t{}); })
      out.reserve(std::size_t(std::min<Py_ssize_t>(PyList_Size(o), 1 << 16)));
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      Object item = Object::borrow(PyList_GetItem(o, i));
      out.push_back(FromPy<T>::convert(item.get()));
    }
    return;
  }
  if (PyTuple_CheckExact(o)) {
    // A tuple cannot change, and it holds its items while they convert.
    const Py_ssize_t n = PyTuple_Size(o);
    if constexpr (requires { out.reserve(std::size_t{}); }) out.reserve(std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(FromPy<T>::convert(PyTuple_GetItem(o, i)));
    return;
  }
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::vector<double>>) {
    constexpr int kRank = std::is_same_v<T, double> ? 1 : 2;
    if (const auto view = ArrayView::of(o); view && view->ndim() == kRank) {
      const auto n = view->count(0);
      if constexpr (kRank == 1) {
        view->read_row(0, append_slots(out, n));
      } else {
        out.reserve(n);
        for (std::size_t r = 0; r < n; ++r) {
          std::vector<double> row(view->count(1));
          view->read_row(Py_ssize_t(r), row.data());
          out.push_back(std::move(row));
        }
      }
      return;
    }
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) PyErr_Clear();  // only a capacity hint; iteration decides
  if constexpr (requires { out.reserve(std::size_t{}); })
    out.reserve(std::size_t(n > 0 ? std::min<Py_ssize_t>(n, 1 << 16) : 0));
  Object it = Object::own(PyObject_GetIter(o));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Object item = Object::own(raw);
    out.push_back(FromPy<T>::convert(item.get()));
  }
  if (PyErr_Occurred()) raise_current();
}

// A vector of any length: items in iteration order, each converted as T.
template <class T>
struct FromPy<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    std::vector<T> out;
    convert_items<T>(o, out);
    return out;
  }
};

// A float vector converted exactly as std::vector<double> (same checks, same
// order, same errors), kept inline up to N items so that arm-sized arguments
// cost no allocation.
template <std::size_t N>
class InlineDoubles {
 public:
  std::size_t size() const { return n_; }
  const double* data() const { return on_heap_ ? heap_.data() : local_.data(); }
  operator std::span<const double>() const { return {data(), n_}; }

  void push_back(double v) {
    if (!on_heap_ && n_ < N) {
      local_[n_++] = v;
      return;
    }
    spill();
    heap_.push_back(v);
    ++n_;
  }
  // n more items at the end, to be written.
  double* grow(std::size_t n) {
    if (!on_heap_ && n <= N - n_) {
      n_ += n;
      return local_.data() + (n_ - n);
    }
    spill();
    heap_.resize(n_ + n);
    n_ += n;
    return heap_.data() + (n_ - n);
  }

 private:
  void spill() {
    if (on_heap_) return;
    heap_.assign(local_.begin(), local_.begin() + std::ptrdiff_t(n_));
    on_heap_ = true;
  }

  std::array<double, N> local_;
  std::vector<double> heap_;
  std::size_t n_ = 0;
  bool on_heap_ = false;
};

template <std::size_t N>
struct FromPy<InlineDoubles<N>> {
  static InlineDoubles<N> convert(PyObject* o) {
    InlineDoubles<N> out;
    convert_items<double>(o, out);
    return out;
  }
};

// Bytes fast path; other sequences of ints 0..255 go item by item.
template <>
struct FromPy<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> convert(PyObject* o);
};

[[noreturn]] void raise_sequence_length(std::size_t expected, Py_ssize_t got);

// A sequence of exactly N items.
template <class T, std::size_t N>
struct FromPy<std::array<T, N>> {
  static std::array<T, N> convert(PyObject* o) {
    if (!PySequence_Check(o)) raise_not_instance(o, "Sequence");
    std::array<T, N> out{};
    if constexpr (std::is_same_v<T, double>) {
      if (const auto view = ArrayView::of(o); view && view->ndim() == 1 && view->extent(0) == Py_ssize_t(N)) {
        view->read_row(0, out.data());
        return out;
      }
    }
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) raise_current();
    if (std::size_t(n) != N) raise_sequence_length(N, n);
    for (std::size_t i = 0; i < N; ++i) {
      Object item = Object::own(PySequence_GetItem(o, Py_ssize_t(i)));
      out[i] = FromPy<T>::convert(item.get());
    }
    return out;
  }
};

[[noreturn]] void raise_tuple_length(std::size_t expected, Py_ssize_t got);

// A tuple (or tuple subclass) of exactly the stated length; a list is refused.
template <class... Ts>
struct FromPy<std::tuple<Ts...>> {
  static std::tuple<Ts...> convert(PyObject* o) {
    if (!PyTuple_Check(o)) raise_not_instance(o, "tuple");
    Py_ssize_t n = PyTuple_Size(o);
    if (std::size_t(n) != sizeof...(Ts)) raise_tuple_length(sizeof...(Ts), n);
    return items(o, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static std::tuple<Ts...> items(PyObject* o, std::index_sequence<I...>) {
    // Braced initialisation converts the items strictly left to right.
    return std::tuple<Ts...>{FromPy<Ts>::convert(PyTuple_GetItem(o, Py_ssize_t(I)))...};
  }
};

// ---- mappings ----------------------------------------------------------------

// A dict's items in the dict's own order.
template <class K, class V>
struct DictItems {
  std::vector<std::pair<K, V>> items;
};

// A snapshot of a dict's (or dict subclass's) items: converting them may run
// Python code, which must not pull entries from under the iteration.
Object dict_items(PyObject* o);

template <class K, class V>
struct FromPy<DictItems<K, V>> {
  static DictItems<K, V> convert(PyObject* o) {
    Object items = dict_items(o);
    DictItems<K, V> out;
    Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      K key = FromPy<K>::convert(PyTuple_GetItem(pair, 0));
      V value = FromPy<V>::convert(PyTuple_GetItem(pair, 1));
      out.items.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }
};

// A dict copied into a map ordered by key (a later duplicate key wins).
template <class K, class V>
struct FromPy<std::map<K, V>> {
  static std::map<K, V> convert(PyObject* o) {
    std::map<K, V> out;
    for (auto& [k, v] : FromPy<DictItems<K, V>>::convert(o).items) out.insert_or_assign(std::move(k), std::move(v));
    return out;
  }
};

// ---- tagged unions -----------------------------------------------------------

template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// One alternative of a Union: its tag and the C++ type it converts to.
template <FixedString Tag, class T>
struct Alt {
  using type = T;
  static constexpr const char* tag() { return Tag.text; }
};

// A value tried as each alternative in order; the first that converts wins.
template <FixedString Name, class... Alts>
struct Union {
  std::variant<typename Alts::type...> value;
  static constexpr const char* name() { return Name.text; }
};

// Records the pending error as "Tag: Type: message" and clears it; an error that
// is not an Exception (KeyboardInterrupt, an internal failure) propagates.
std::string take_alternative_error(const char* tag);
[[noreturn]] void raise_no_alternative(PyObject* o, const char* name, const std::vector<std::string>& tags,
                                       const std::vector<std::string>& errors);

template <FixedString Name, class... Alts>
struct FromPy<Union<Name, Alts...>> {
  using U = Union<Name, Alts...>;
  static U convert(PyObject* o) {
    std::optional<U> out;
    std::vector<std::string> tags, errors;
    try_all<0, Alts...>(o, out, tags, errors);
    if (!out) raise_no_alternative(o, U::name(), tags, errors);
    return std::move(*out);
  }

 private:
  template <std::size_t I, class A, class... Rest>
  static void try_all(PyObject* o, std::optional<U>& out, std::vector<std::string>& tags,
                      std::vector<std::string>& errors) {
    tags.push_back(A::tag());
    try {
      out.emplace(U{std::variant<typename Alts::type...>(std::in_place_index<I>,
                                                         FromPy<typename A::type>::convert(o))});
      return;
    } catch (const ErrorAlreadySet&) {
      errors.push_back(take_alternative_error(A::tag()));
    }
    if constexpr (sizeof...(Rest) > 0) try_all<I + 1, Rest...>(o, out, tags, errors);
  }
};

// ---- results -----------------------------------------------------------------

inline PyObject* to_py(PyObject* p) { return p; }  // already a new reference
inline PyObject* to_py(const Object& o) { return Py_XINCREF(o.get()), o.get(); }
inline PyObject* to_py(Object&& o) { return o.release(); }
inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(double(v)); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
PyObject* to_py(I v) {
  if constexpr (std::is_signed_v<I>) return PyLong_FromLongLong(static_cast<long long>(v));
  else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}
// UTF-8 text; invalid byte sequences become U+FFFD.
PyObject* to_py(std::string_view s);
inline PyObject* to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline PyObject* to_py(const char* s) { return to_py(std::string_view(s)); }
inline PyObject* to_py(std::nullopt_t) { return Py_INCREF(Py_None), Py_None; }

template <class T>
PyObject* to_py(const std::optional<T>& v);
template <class T>
PyObject* to_py(const std::vector<T>& v);
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& v);
template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& v);
template <class A, class B>
PyObject* to_py(const std::pair<A, B>& v);

// Builds a list from n items produced by item(i) (each a new reference or NULL).
template <class F>
PyObject* make_list(std::size_t n, F&& item) {
  Object list = Object::own(PyList_New(Py_ssize_t(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* x = item(i);
    if (x == nullptr) raise_current();
    PyList_SetItem(list.get(), Py_ssize_t(i), x);  // steals x
  }
  return list.release();
}

// A dict built key by key; Python shows the keys in insertion order.
class DictBuilder {
 public:
  DictBuilder() : d_(Object::own(PyDict_New())) {}
  // `value` is a new reference, or NULL from a failed call (which raises).
  void set(const char* key, PyObject* value) {
    Object v = Object::own(value);
    if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) raise_current();
  }
  PyObject* release() { return d_.release(); }

 private:
  Object d_;
};

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : to_py(std::nullopt);
}
template <class T>
PyObject* to_py(const std::vector<T>& v) {
  return make_list(v.size(), [&](std::size_t i) { return to_py(v[i]); });
}
inline PyObject* to_py(const std::vector<bool>& v) {
  return make_list(v.size(), [&](std::size_t i) { return to_py(bool(v[i])); });
}
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& v) {
  return make_list(N, [&](std::size_t i) { return to_py(v[i]); });
}
template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& v) {
  Object t = Object::own(PyTuple_New(Py_ssize_t(sizeof...(Ts))));
  std::size_t i = 0;
  std::apply(
      [&](const auto&... x) {
        ((PyTuple_SetItem(t.get(), Py_ssize_t(i++), [&] {
            PyObject* o = to_py(x);
            if (o == nullptr) raise_current();
            return o;
          }())),
         ...);
      },
      v);
  return t.release();
}
template <class A, class B>
PyObject* to_py(const std::pair<A, B>& v) {
  return to_py(std::tuple<const A&, const B&>(v.first, v.second));
}

}  // namespace quorvel::py
