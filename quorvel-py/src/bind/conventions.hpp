#pragma once
// Argument and result conventions shared by the module's functions: engine
// errors as ValueError, the finiteness check, pose and frame arguments, matrices
// as lists of rows.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "bind/convert.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::py {

// An engine error becomes ValueError with the error's own text, unchanged;
// but when the interruption check stopped the call, the exception it set
// (KeyboardInterrupt) is the call's outcome.
template <class E>
[[noreturn]] void raise_engine_error(const E& e) {
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  raise_value_error(e.message());
}

template <class T, class E>
T or_raise(Result<T, E>&& r) {
  if (!r.ok()) raise_engine_error(r.error());
  return std::move(r).value();
}

template <class E>
void or_raise(Result<void, E>&& r) {
  if (!r.ok()) raise_engine_error(r.error());
}

// ValueError "{name} contains a non-finite value (NaN/Inf)" at the first NaN or
// infinity of `values`.
void finite_or_err(std::string_view name, std::span<const double> values);

// A frame argument: a non-negative index first, then a name.
using FrameArg = Union<"FrameArg", Alt<"Index", std::uint64_t>, Alt<"Name", std::string>>;

// A pose argument: four columns of four numbers first, then 16 flat numbers.
using PoseInput =
    Union<"PoseInput", Alt<"Nested", std::vector<std::vector<double>>>, Alt<"Flat", std::vector<double>>>;

// The 16 column-major numbers of a pose argument, checked for shape and
// finiteness (ValueError naming `name`).
std::array<double, 16> pose_values(std::string_view name, const PoseInput& pose);

// Whether the bottom row of the pose as read (values 3, 7, 11 and 15) is
// (0, 0, 0, 1) within 1e-9. It is ignored, but anything else almost always
// means a row-major matrix (fk's result) was passed as it is.
bool has_affine_bottom_row(const std::array<double, 16>& values);

// The UserWarning for pose argument(s) `name` whose bottom row is off, at most
// one per call. Raises when the warnings filter turns it into an error, so it
// comes before any engine work.
void warn_pose_read_as_columns(std::string_view name);

// An r x c matrix as r lists of c floats.
PyObject* dmatrix_to_rows(const Eigen::MatrixXd& m);

}  // namespace quorvel::py
