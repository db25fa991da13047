/*
 * Runtime side of class instances: the owning-thread check, the borrow counter in each instance
 * header, allocating an instance before its value is placed, a tp_new that refuses construction,
 * and releasing an instance. allocate_instance leaves alive false. The caller builds the value in
 * storage and only then sets alive, so release_instance destroys only values that were built.
 * Borrow, check_owner and release_instance all work on the same header fields.
 */
#include "bind/classes.hpp"

#include "pythread.h"

namespace quorvel::py {

void check_owner(PyObject* self, const ClassInfo& info) {
  // Only thread-bound classes compare the stored creating thread with the current one; other
  // classes pass on any thread.
  if (info.thread_bound && header(self).owner != PyThread_get_thread_ident()) {
    set_panic(info.qualified + " is unsendable, but sent to another thread");
    // The message is already the pending error, so this exception only unwinds to the trampoline's
    // guard.
    throw ErrorAlreadySet{};
  }
}

// Shared borrows count up from 0 and an exclusive borrow writes -1. For example, two readers leave
// 2, so an exclusive request then sees 2 != 0 and raises.
Borrow::Borrow(PyObject* self, Access access) : self_(self), access_(access) {
  Py_ssize_t& flag = header(self).borrow;
  if (access == Access::Shared) {
    if (flag < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag;
  } else {
    if (flag != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag = -1;
  }
}

// Reached only when the constructor did not raise, so the flag always reflects the borrow that
// access_ took.
Borrow::~Borrow() {
  Py_ssize_t& flag = header(self_).borrow;
  if (access_ == Access::Shared) --flag;
  else flag = 0;
}

PyObject* allocate_instance(const ClassInfo& info) {
  if (info.type == nullptr) {
    set_panic("class " + info.name + " is not registered in this module");
    return nullptr;
  }
  // The allocator is read from the type's slot, so the instance is allocated the way its type was
  // set up to allocate.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(info.type, Py_tp_alloc));
  PyObject* self = alloc(info.type, 0);  // zero-filled, holds a reference to the type
  if (self == nullptr) return nullptr;
  InstanceHeader& h = header(self);
  h.borrow = 0;
  h.owner = PyThread_get_thread_ident();
  // Until the value is constructed, a Py_DECREF after a failed construction frees memory without
  // running a destructor.
  h.alive = false;
  return self;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U' instances", name);
  Py_DECREF(name);
  return nullptr;
}

void release_instance(PyObject* self, const ClassInfo& info, void (*destroy)(PyObject*)) {
  PyTypeObject* type = Py_TYPE(self);
  InstanceHeader& h = header(self);
  PyObject *et = nullptr, *ev = nullptr, *tb = nullptr;
  PyErr_Fetch(&et, &ev, &tb);  // a destructor may run Python code; keep any pending error
  // Values never constructed, or already destroyed, go straight to freeing memory.
  if (h.alive) {
    if (info.thread_bound && h.owner != PyThread_get_thread_ident()) {
      // The value may only be touched on its own thread: leak it and say so.
      std::string m = info.qualified + " is unsendable, but is being dropped on another thread";
      PyErr_SetString(PyExc_RuntimeError, m.c_str());
      PyErr_WriteUnraisable(nullptr);
    } else {
      try {
        destroy(self);
      } catch (...) {
        set_panic("exception while destroying a " + info.name);
        PyErr_WriteUnraisable(nullptr);
      }
    }
    // Reset on every path, whether the value leaked, was destroyed or threw, so it is never
    // destroyed twice.
    h.alive = false;
  }
  // Put back before freeing, so the caller still sees the error that was pending on entry.
  PyErr_Restore(et, ev, tb);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // The type was read before the free, and its reference is dropped last, after the memory no
  // longer needs it.
  Py_DECREF(type);
}

}  // namespace quorvel::py
