#pragma once
// Registration of module functions and classes. Each source file registers what
// it defines with one statement at namespace scope, for example
//
//   const bool registered = py::register_function<&version>("version()\n--\n\nEngine version string.");
//   const bool registered = py::register_class(py::Class<RobotState>("Robot").doc(...).method<&fk>(...).take());
//
// and the module's execution step adds them in the order of its name tables.
#include <span>

#include "bind/classes.hpp"

namespace quorvel::py {

bool register_function_def(CallableDef def);

// A module function R (*)(const Args&) with its docstring.
template <auto Fn>
bool register_function(const char* doc) {
  return register_function_def({doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<Fn>)),
                                METH_VARARGS | METH_KEYWORDS, &CallSlot<Fn>::sig});
}

bool register_class(ClassDef def);

// Members that a source file other than the class's own adds to a registered
// class, for example
//
//   const bool registered = py::register_members(kRobotIkRank, py::Class<Robot>("Robot").method<&ik>(...).take());
//
// Groups join their class after its own members, in ascending rank (two groups
// of one rank in registration order); only methods and properties are taken.
bool register_members(int rank, ClassDef members);

// Adds every registered function, then every registered class, to `module` in the
// order of the two name lists. A registered name missing from the lists, a
// malformed signature or a failing interpreter call sets a Python error and
// returns -1.
int add_registered(PyObject* module, std::span<const char* const> function_order,
                   std::span<const char* const> class_order);

}  // namespace quorvel::py
