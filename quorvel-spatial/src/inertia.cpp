#include "quorvel/spatial/inertia.hpp"

namespace quorvel::spatial {

SpatialInertia SpatialInertia::from_mass_com_inertia(double m, const Vector3d& c,
                                                     const Matrix3d& ic) {
    const Matrix3d cx = skew(c);
    const Matrix3d mcx = m * cx;
    SpatialInertia out;
    out.matrix.topLeftCorner<3, 3>() = m * Matrix3d::Identity();
    out.matrix.topRightCorner<3, 3>() = -mcx;
    out.matrix.bottomLeftCorner<3, 3>() = mcx;
    // Parallel-axis theorem: the inertia about the frame origin.
    out.matrix.bottomRightCorner<3, 3>() = ic - mcx * cx;
    return out;
}

SpatialInertia SpatialInertia::transform(const SpatialInertia& i_b, const Se3& x) {
    const Matrix6d a = Se3::adjoint_inv(x);
    return SpatialInertia{(a.transpose() * i_b.matrix) * a};
}

}  // namespace quorvel::spatial
