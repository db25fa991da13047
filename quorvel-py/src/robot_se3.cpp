// exp6 and log6: the SE(3) exponential and logarithm on row-major 4x4 poses.
#include <Eigen/Core>

#include "quorvel/spatial/rotation.hpp"
#include "robot.hpp"

namespace quorvel::py {
namespace {

// The length check runs before the finiteness check, so a short twist containing NaN reports its
// length. The six values are read in order: linear part first, then angular.
PyObject* exp6(const Args& a) {
  const auto twist = a.get<std::vector<double>>("twist");
  if (twist.size() != 6) raise_value_error("twist must have length 6 ([v; omega], linear then angular)");
  finite_or_err("twist", twist);
  const spatial::Vector6d t = Eigen::Map<const spatial::Vector6d>(twist.data());
  return pose_rows(spatial::Se3::exp(t));
}

std::vector<double> log6(const Args& a) {
  const auto m = a.get<std::vector<std::vector<double>>>("m");
  // The row loop stops at the first row whose length is not 4.
  bool shaped = m.size() == 4;
  for (std::size_t r = 0; shaped && r < 4; ++r) shaped = m[r].size() == 4;
  if (!shaped) raise_value_error("m must be a 4x4 row-major homogeneous matrix (4 rows of length 4)");
  // All 16 entries, the bottom row included, must be finite, though only the top three rows are
  // used below.
  for (const auto& row : m) finite_or_err("m", row);
  // Only the upper-left 3×3 block is copied. Its nearest rotation is taken, and the translation
  // comes from column 3 of the first three rows.
  Eigen::Matrix3d block;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) block(r, c) = m[r][c];
  const auto x = spatial::Se3::from_rotation_matrix(spatial::nearest_rotation(block),
                                                    Eigen::Vector3d(m[0][3], m[1][3], m[2][3]));
  const spatial::Vector6d t = spatial::Se3::log(x);
  // The twist's six values are returned as a list, linear part first.
  return std::vector<double>(t.data(), t.data() + 6);
}

// Registered during static initialization as a module-level function.
const bool registered_log6 = register_function<&log6>(
    "log6(m)\n--\n\n"
    "SE(3) log map. `m` is a 4\u00d74 ROW-MAJOR homogeneous transform (same layout as\n"
    "`Robot.fk()` returns): outer Vec = 4 rows, each length 4; `m[row][col]`. The\n"
    "3\u00d73 rotation block is projected onto SO(3) (like the `ik()` path), so a\n"
    "slightly non-orthonormal basis is tolerated. Returns the 6-vector twist\n"
    "`[v; \u03c9]` (linear first, angular last) matching the engine / Pinocchio\n"
    "`log6` convention, so the result is an element-wise comparison against\n"
    "`pinocchio.log6(SE3(...)).vector`.");

const bool registered_exp6 = register_function<&exp6>(
    "exp6(twist)\n--\n\n"
    "SE(3) exp map (inverse of [`log6`]). `twist` is the length-6 screw `[v; \u03c9]`\n"
    "(linear first, angular last). Returns the 4\u00d74 ROW-MAJOR homogeneous transform\n"
    "(same layout as `Robot.fk()`). Round-trips with `log6` away from \u03b8=\u03c0.");

}  // namespace
}  // namespace quorvel::py
