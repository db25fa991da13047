#pragma once
// Module functions and classes: the trampolines the interpreter calls, the
// instance layout with its borrow state, and the Class builder that files use to
// declare a class. A call always runs: map arguments, check the owning thread
// (thread-bound classes), take the borrow, then let the body convert arguments.
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "bind/args.hpp"

namespace quorvel::py {

enum class Access { Shared, Exclusive };

// What every instance carries before its C++ value.
struct InstanceHeader {
  PyObject ob_base;
  Py_ssize_t borrow;    // 0 free, n > 0 shared borrows, -1 exclusive
  unsigned long owner;  // creating thread, checked for thread-bound classes
  bool alive;           // the C++ value is constructed
};

template <class T>
struct Instance {
  // The interpreter's allocator aligns objects to 16 bytes.
  static_assert(alignof(T) <= 16, "instance values need at most 16-byte alignment");
  InstanceHeader header;
  alignas(T) unsigned char storage[sizeof(T)];
};

// Per C++ class, filled when its Python type is created.
struct ClassInfo {
  PyTypeObject* type = nullptr;
  std::string name;       // the bare Python class name
  std::string qualified;  // "{module}::{name}", used in thread-binding messages
  bool thread_bound = false;
};

template <class T>
ClassInfo& class_info() {
  static ClassInfo info;
  return info;
}

inline InstanceHeader& header(PyObject* self) { return *reinterpret_cast<InstanceHeader*>(self); }

template <class T>
T& value_of(PyObject* self) {
  return *std::launder(reinterpret_cast<T*>(reinterpret_cast<Instance<T>*>(self)->storage));
}

// Raises the internal-failure exception when a thread-bound object is used off
// its creating thread.
void check_owner(PyObject* self, const ClassInfo& info);

// A borrow of an instance for the duration of a scope.
class Borrow {
 public:
  Borrow(PyObject* self, Access access);  // RuntimeError on conflict
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  PyObject* self_;
  Access access_;
};

// A new Python object of T's class holding `value`.
PyObject* allocate_instance(const ClassInfo& info);
template <class T>
PyObject* new_instance(T&& value) {
  using V = std::remove_cvref_t<T>;
  PyObject* self = allocate_instance(class_info<V>());
  if (self == nullptr) raise_current();
  try {
    new (reinterpret_cast<Instance<V>*>(self)->storage) V(std::forward<T>(value));
  } catch (...) {
    Py_DECREF(self);  // alive is still false: only the memory is released
    throw;
  }
  header(self).alive = true;
  return self;
}

// An instance given as an argument: checked to be of T's class and borrowed for
// reading until the Ref goes away (the end of the call).
template <class T>
class Ref {
 public:
  Ref(Object obj) : obj_(std::move(obj)) {}
  Ref(Ref&& o) noexcept = default;
  Ref& operator=(Ref&&) = delete;
  ~Ref() {
    if (obj_) --header(obj_.get()).borrow;
  }
  const T& operator*() const { return value_of<T>(obj_.get()); }
  const T* operator->() const { return &value_of<T>(obj_.get()); }
  PyObject* object() const { return obj_.get(); }

 private:
  Object obj_;
};

template <class T>
struct FromPy<Ref<T>> {
  static Ref<T> convert(PyObject* o) {
    const ClassInfo& info = class_info<T>();
    if (info.type == nullptr || Py_TYPE(o) != info.type) raise_not_instance(o, info.name);
    check_owner(o, info);
    if (header(o).borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++header(o).borrow;
    return Ref<T>(Object::borrow(o));
  }
};

// ---- trampolines -------------------------------------------------------------

// The parsed signature of the callable bound to Fn, set when the module is built.
template <auto Fn>
struct CallSlot {
  static inline const Signature* sig = nullptr;
};

template <class F>
struct MethodTraits;
template <class R, class P>
struct MethodTraits<R (*)(P, const Args&)> {
  using Self = std::remove_cvref_t<P>;
  static constexpr Access access = std::is_const_v<std::remove_reference_t<P>> ? Access::Shared : Access::Exclusive;
};
template <class F>
struct GetterTraits;
template <class R, class P>
struct GetterTraits<R (*)(P)> {
  using Self = std::remove_cvref_t<P>;
  static constexpr Access access = std::is_const_v<std::remove_reference_t<P>> ? Access::Shared : Access::Exclusive;
};
template <class F>
struct CtorTraits;
template <class R>
struct CtorTraits<R (*)(const Args&)> {
  using Self = std::remove_cvref_t<R>;
};

// Runs f and converts what it returns: void gives None, PyObject* passes (a new
// reference), anything else goes through to_py.
template <class F>
PyObject* result_to_py(F&& f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    f();
    Py_INCREF(Py_None);
    return Py_None;
  } else if constexpr (std::is_same_v<R, PyObject*>) {
    PyObject* r = f();
    if (r == nullptr) raise_current();
    return r;
  } else {
    return to_py(f());
  }
}

template <auto Fn>
PyObject* function_trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a(*CallSlot<Fn>::sig, args, kwargs);
    return result_to_py([&]() -> decltype(auto) { return Fn(a); });
  });
}

template <auto Fn>
PyObject* method_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  using Tr = MethodTraits<decltype(Fn)>;
  using T = typename Tr::Self;
  return guarded([&] {
    Args a(*CallSlot<Fn>::sig, args, kwargs);
    check_owner(self, class_info<T>());
    Borrow borrow(self, Tr::access);
    return result_to_py([&]() -> decltype(auto) { return Fn(value_of<T>(self), a); });
  });
}

template <auto Fn>
PyObject* getter_trampoline(PyObject* self, void*) {
  using Tr = GetterTraits<decltype(Fn)>;
  using T = typename Tr::Self;
  return guarded([&] {
    check_owner(self, class_info<T>());
    Borrow borrow(self, Tr::access);
    return result_to_py([&]() -> decltype(auto) { return Fn(value_of<T>(self)); });
  });
}

template <auto Fn>
PyObject* repr_trampoline(PyObject* self) {
  return getter_trampoline<Fn>(self, nullptr);
}

template <auto Ctor>
PyObject* ctor_trampoline(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a(*CallSlot<Ctor>::sig, args, kwargs);
    return new_instance(Ctor(a));
  });
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*);

// Releases the C++ value (unless a thread-bound object dies on a foreign thread,
// which is reported as unraisable and leaks the value) and the memory.
void release_instance(PyObject* self, const ClassInfo& info, void (*destroy)(PyObject*));
template <class T>
void dealloc_instance(PyObject* self) {
  release_instance(self, class_info<T>(), [](PyObject* s) { value_of<T>(s).~T(); });
}

// ---- declarations --------------------------------------------------------------

struct CallableDef {
  const char* doc;  // text signature, "--", empty line, help text
  PyCFunction fn;
  int flags;
  const Signature** slot;
};

struct PropertyDef {
  const char* name;
  const char* doc;
  getter get;
};

struct ClassDef {
  const char* name = nullptr;
  const char* text = nullptr;  // class docstring of a class without constructor
  const char* ctor_doc = nullptr;
  newfunc ctor = nullptr;
  const Signature** ctor_slot = nullptr;
  std::vector<CallableDef> methods;  // in registration order
  std::vector<PropertyDef> properties;
  reprfunc repr = nullptr;
  bool thread_bound = false;
  int basicsize = 0;
  destructor dealloc = nullptr;
  ClassInfo* info = nullptr;
};

// Builder of a class over the C++ value type T. Member functions take `const T&`
// (shared borrow) or `T&` (exclusive borrow); names come from the signatures.
template <class T>
class Class {
 public:
  explicit Class(const char* name) {
    def_.name = name;
    def_.basicsize = int(sizeof(Instance<T>));
    def_.dealloc = &dealloc_instance<T>;
    def_.info = &class_info<T>();
  }
  // Class docstring of a class without constructor.
  Class&& doc(const char* text) && {
    def_.text = text;
    return std::move(*this);
  }
  // T (*)(const Args&); its docstring is also the class docstring.
  template <auto Ctor>
  Class&& constructor(const char* doc) && {
    static_assert(std::is_same_v<typename CtorTraits<decltype(Ctor)>::Self, T>);
    def_.ctor_doc = doc;
    def_.ctor = &ctor_trampoline<Ctor>;
    def_.ctor_slot = &CallSlot<Ctor>::sig;
    return std::move(*this);
  }
  // R (*)(const T&, const Args&) or R (*)(T&, const Args&).
  template <auto Fn>
  Class&& method(const char* doc) && {
    static_assert(std::is_same_v<typename MethodTraits<decltype(Fn)>::Self, T>);
    def_.methods.push_back({doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<Fn>)),
                            METH_VARARGS | METH_KEYWORDS, &CallSlot<Fn>::sig});
    return std::move(*this);
  }
  // R (*)(const Args&).
  template <auto Fn>
  Class&& static_method(const char* doc) && {
    def_.methods.push_back({doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<Fn>)),
                            METH_VARARGS | METH_KEYWORDS | METH_STATIC, &CallSlot<Fn>::sig});
    return std::move(*this);
  }
  // Read-only: R (*)(const T&) or R (*)(T&).
  template <auto Fn>
  Class&& property(const char* name, const char* doc = nullptr) && {
    static_assert(std::is_same_v<typename GetterTraits<decltype(Fn)>::Self, T>);
    def_.properties.push_back({name, doc, &getter_trampoline<Fn>});
    return std::move(*this);
  }
  template <auto Fn>
  Class&& repr() && {
    static_assert(std::is_same_v<typename GetterTraits<decltype(Fn)>::Self, T>);
    def_.repr = &repr_trampoline<Fn>;
    return std::move(*this);
  }
  // Instances may only be used, and released, on the thread that created them.
  Class&& thread_bound() && {
    def_.thread_bound = true;
    return std::move(*this);
  }
  ClassDef take() && { return std::move(def_); }

 private:
  ClassDef def_;
};

}  // namespace quorvel::py
