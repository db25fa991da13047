/*
 * Shared argument checks: finiteness of numbers, reading a pose argument in nested or flat form as
 * 16 column-major values, testing for an affine bottom row, warning about a likely row-major pose,
 * and turning an Eigen matrix into rows. pose_values already calls finite_or_err, so shape and
 * finiteness are checked together before a caller tests the bottom row.
 */
#include "bind/conventions.hpp"

#include <cmath>

namespace quorvel::py {

void finite_or_err(std::string_view name, std::span<const double> values) {
  // Raises at the first non-finite value; an empty span passes.
  for (double v : values)
    if (!std::isfinite(v)) raise_value_error(quorvel::format("{} contains a non-finite value (NaN/Inf)", name));
}

std::array<double, 16> pose_values(std::string_view name, const PoseInput& pose) {
  std::array<double, 16> out{};
  bool shaped = false;
  // Alternative 0 of PoseInput is the nested form.
  if (const auto* nested = std::get_if<0>(&pose.value)) {
    shaped = nested->size() == 4;
    // Testing shaped in the loop condition stops at the first short column, so no column is read
    // past its end.
    for (std::size_t c = 0; shaped && c < 4; ++c) {
      shaped = (*nested)[c].size() == 4;
      // Column c, row r lands at 4*c+r; for example nested[1][3] goes to out[7], the bottom entry
      // of the second column.
      for (std::size_t r = 0; shaped && r < 4; ++r) out[4 * c + r] = (*nested)[c][r];
    }
  } else {
    const auto& flat = std::get<1>(pose.value);
    shaped = flat.size() == 16;
    for (std::size_t i = 0; shaped && i < 16; ++i) out[i] = flat[i];
  }
  if (!shaped)
    raise_value_error(quorvel::format(
        "{} must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list", name));
  finite_or_err(name, out);
  return out;
}

bool has_affine_bottom_row(const std::array<double, 16>& values) {
  constexpr double kTolerance = 1e-9;
  constexpr double kRow[4] = {0.0, 0.0, 0.0, 1.0};
  // The bottom row sits at indices 3, 7, 11 and 15; for example values[15] must lie within 1e-9 of
  // 1.
  for (std::size_t c = 0; c < 4; ++c) {
    // Written so that NaN counts as off.
    if (!(std::fabs(values[4 * c + 3] - kRow[c]) <= kTolerance)) return false;
  }
  return true;
}

void warn_pose_read_as_columns(std::string_view name) {
  // No numbers in the text: the default filter then shows it once per call site.
  const std::string text = quorvel::format(
      "{}: bottom row is not (0, 0, 0, 1); poses are read as columns, so pass pose[col][row], or the transpose "
      "of a row-major matrix such as fk() returns",
      name);
  // A negative result means the filter turned the warning into an exception, which becomes the
  // call's error.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) raise_current();
}

PyObject* dmatrix_to_rows(const Eigen::MatrixXd& m) {
  // The outer list has m.rows() entries of m.cols() floats each, so a 2x3 matrix gives two lists
  // of three.
  return make_list(std::size_t(m.rows()), [&](std::size_t r) {
    return make_list(std::size_t(m.cols()), [&](std::size_t c) { return to_py(m(Eigen::Index(r), Eigen::Index(c))); });
  });
}

}  // namespace quorvel::py
