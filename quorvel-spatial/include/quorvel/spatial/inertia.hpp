#pragma once

#include "quorvel/spatial/se3.hpp"

namespace quorvel::spatial {

// Symmetric 6x6 spatial inertia in linear-first order: the kinetic energy of
// a body with spatial velocity [v; w] is 1/2 [v; w]^T I [v; w].
struct SpatialInertia {
    Matrix6d matrix = Matrix6d::Zero();

    static SpatialInertia zero() { return SpatialInertia{}; }

    // Mass m, centre of mass c and rotational inertia ic about c (frame axes):
    // [m I, -m[c]x; m[c]x, ic - m[c]x[c]x].
    static SpatialInertia from_mass_com_inertia(double m, const Vector3d& c, const Matrix3d& ic);

    // The inertia i_b of a body in frame B, re-expressed in frame A where x is
    // the pose of B in A: Ad(x^-1)^T i_b Ad(x^-1).
    static SpatialInertia transform(const SpatialInertia& i_b, const Se3& x);

    // Inertia of two bodies rigidly joined, both expressed in the same frame.
    friend SpatialInertia operator+(const SpatialInertia& a, const SpatialInertia& b) {
        return SpatialInertia{a.matrix + b.matrix};
    }
    SpatialInertia& operator+=(const SpatialInertia& b) {
        matrix += b.matrix;
        return *this;
    }
};

}  // namespace quorvel::spatial
