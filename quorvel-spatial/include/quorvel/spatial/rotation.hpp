#pragma once

#include "quorvel/spatial/types.hpp"

namespace quorvel::spatial {

// The rotation matrix closest to m in the Frobenius norm: the orthogonal
// polar factor from an SVD, with the determinant forced to +1 by flipping the
// direction of the smallest singular value. A rotation comes back unchanged
// up to rounding (half-turns included); a scaled or sheared block yields its
// rotational part. A block with a non-finite entry gives all NaN.
Matrix3d nearest_rotation(const Matrix3d& m);

}  // namespace quorvel::spatial
