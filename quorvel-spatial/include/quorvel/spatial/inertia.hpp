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

// The principal moments (eigenvalues, ascending) of a symmetric 3x3 tensor
// with finite entries. The tensor is scaled by a power of two near its largest
// entry first, so entries near the double range cannot overflow inside the
// solver; callers compare in the scaled units and scale back only what they
// print.
struct PrincipalMoments {
    Vector3d scaled = Vector3d::Zero();
    int exponent = 0;  // true moment = ldexp(scaled[i], exponent)
};
PrincipalMoments principal_moments(const Matrix3d& tensor);

}  // namespace quorvel::spatial
