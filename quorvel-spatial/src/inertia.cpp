#include "quorvel/spatial/inertia.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>

namespace quorvel::spatial {

namespace {

// Ic - m [c]x [c]x, the rotational inertia about the frame origin, written
// entry by entry: diagonal Ic_ii + m (c_j^2 + c_k^2) (j < k the other two
// axes), off-diagonal Ic_ij - m c_i c_j with the lower index first. Evaluating
// both off-diagonal halves the same way keeps the result exactly symmetric
// whenever Ic is.
Matrix3d parallel_axis(double m, const Vector3d& c, const Matrix3d& ic) {
    Matrix3d out;
    out(0, 0) = ic(0, 0) + m * (c.y() * c.y() + c.z() * c.z());
    out(1, 1) = ic(1, 1) + m * (c.x() * c.x() + c.z() * c.z());
    out(2, 2) = ic(2, 2) + m * (c.x() * c.x() + c.y() * c.y());
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            out(i, j) = ic(i, j) - m * c[i] * c[j];
            out(j, i) = ic(j, i) - m * c[i] * c[j];
        }
    }
    return out;
}

}  // namespace

SpatialInertia SpatialInertia::from_mass_com_inertia(double m, const Vector3d& c,
                                                     const Matrix3d& ic) {
    const Matrix3d mcx = m * skew(c);
    SpatialInertia out;
    out.matrix.topLeftCorner<3, 3>() = m * Matrix3d::Identity();
    out.matrix.topRightCorner<3, 3>() = -mcx;
    out.matrix.bottomLeftCorner<3, 3>() = mcx;
    out.matrix.bottomRightCorner<3, 3>() = parallel_axis(m, c, ic);
    return out;
}

SpatialInertia SpatialInertia::transform(const SpatialInertia& i_b, const Se3& x) {
    const Matrix6d a = Se3::adjoint_inv(x);
    return SpatialInertia{(a.transpose() * i_b.matrix) * a};
}

PrincipalMoments principal_moments(const Matrix3d& tensor) {
    const double largest = tensor.cwiseAbs().maxCoeff();
    const int e = largest > 0.0 ? std::ilogb(largest) : 0;
    Matrix3d scaled;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) scaled(r, c) = std::ldexp(tensor(r, c), -e);
    }
    Eigen::SelfAdjointEigenSolver<Matrix3d> solver(scaled, Eigen::EigenvaluesOnly);
    return PrincipalMoments{solver.eigenvalues(), e};
}

}  // namespace quorvel::spatial
