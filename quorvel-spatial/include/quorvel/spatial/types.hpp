#pragma once

#include <Eigen/Core>

namespace quorvel::spatial {

// Every 6-vector (twist, spatial velocity, Jacobian column) and every 6x6
// operator in the engine puts the linear part first and the angular part second.
using Vector3d = Eigen::Vector3d;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix3d = Eigen::Matrix3d;
using Matrix4d = Eigen::Matrix4d;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Skew matrix [v]x: rows (0, -vz, vy), (vz, 0, -vx), (-vy, vx, 0).
Matrix3d skew(const Vector3d& v);

// R * v with each row summed left to right, so results do not depend on how
// Eigen happens to vectorise a 3x3 product.
Vector3d mul(const Matrix3d& r, const Vector3d& v);

}  // namespace quorvel::spatial
