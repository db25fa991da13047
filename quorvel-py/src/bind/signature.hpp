#pragma once
// Text signatures ("fk($self, q, frame=None)\n--\n\n...") are the single source of
// a callable's name, parameter names, order, defaults and keyword-only marker;
// the interpreter derives __text_signature__ from the same docstring.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bind/core.hpp"

namespace quorvel::py {

struct Parameter {
  std::string name;
  PyObject* default_value = nullptr;  // immortal once parsed; nullptr = required
  bool keyword_only = false;
  // A name spelt as a Python keyword plus "_" (lambda_) also answers to the bare
  // keyword, which a caller can only pass as **{"lambda": x}.
  std::string keyword_alias;
};

struct Signature {
  std::string name;       // as written before "("
  std::string full_name;  // for mapping errors: "fk()" or "Robot.fk()"
  bool has_self = false;
  std::vector<Parameter> params;
  std::size_t positional = 0;  // parameters that may be given by position
};

// Parses the docstring's leading text signature. On a malformed text returns
// false with a description in `error`; the docstring must continue with
// ")\n--\n\n". `owner` (a class name or empty) prefixes full_name.
bool parse_signature(const char* doc, std::string_view owner, Signature& out, std::string& error);

// Maps a call's positional tuple and keyword dict onto the parameters: out[i] is
// the argument of parameter i, its default, or null when absent and required
// (never: a missing required argument raises TypeError like every other mapping
// failure). `out` holds sig.params.size() empty objects, filled in place.
void map_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Object* out);

}  // namespace quorvel::py
