#include "quorvel/spatial/inertia.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>

namespace {

using quorvel::spatial::Matrix3d;
using quorvel::spatial::Matrix6d;
using quorvel::spatial::Quat;
using quorvel::spatial::Se3;
using quorvel::spatial::SpatialInertia;
using quorvel::spatial::Vector3d;
using quorvel::spatial::Vector6d;

struct Body {
    double m;
    Vector3d c;
    Matrix3d ic;
};

class Random {
  public:
    explicit Random(std::uint64_t seed) : gen_(seed) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
    Vector3d vec(double r) { return Vector3d(uniform(-r, r), uniform(-r, r), uniform(-r, r)); }

    Se3 transform() {
        const Eigen::Quaterniond q = Eigen::Quaterniond::UnitRandom();
        return Se3{Quat{q.x(), q.y(), q.z(), q.w()}, vec(2)};
    }

    // A physically valid body: principal moments obeying the triangle
    // inequality, rotated into random axes.
    Body body() {
        const Vector3d p(uniform(0.1, 1), uniform(0.1, 1), uniform(0.1, 1));
        Vector3d d(p.y() + p.z(), p.x() + p.z(), p.x() + p.y());
        const Matrix3d r = Eigen::Quaterniond::UnitRandom().toRotationMatrix();
        const Matrix3d ic = r * d.asDiagonal() * r.transpose();
        return Body{uniform(0.1, 5), vec(1), 0.5 * (ic + ic.transpose())};
    }

  private:
    std::mt19937_64 gen_;
};

double max_abs(const Matrix6d& m) { return m.cwiseAbs().maxCoeff(); }

TEST(SpatialInertia, KineticEnergyMatchesRigidBodyFormula) {
    // 1/2 [v; w]^T I [v; w] = 1/2 m |v + w x c|^2 + 1/2 w^T Ic w, computed
    // independently of the block layout.
    Random rnd(11);
    for (int i = 0; i < 200; ++i) {
        const Body b = rnd.body();
        const SpatialInertia inertia = SpatialInertia::from_mass_com_inertia(b.m, b.c, b.ic);
        const Vector3d v = rnd.vec(2);
        const Vector3d w = rnd.vec(2);
        Vector6d vw;
        vw << v, w;
        const Vector3d vc = v + w.cross(b.c);
        const double expected = 0.5 * b.m * vc.squaredNorm() + 0.5 * w.dot(b.ic * w);
        ASSERT_NEAR(0.5 * vw.dot(inertia.matrix * vw), expected, 1e-12 * (1 + expected)) << i;
        ASSERT_EQ(inertia.matrix, inertia.matrix.transpose()) << i;
    }
}

TEST(SpatialInertia, FromMassComInertiaAtOrigin) {
    Matrix3d ic;
    ic << 2, 0.1, -0.2, 0.1, 3, 0.3, -0.2, 0.3, 4;
    const SpatialInertia inertia = SpatialInertia::from_mass_com_inertia(1.5, Vector3d::Zero(), ic);
    Matrix6d expected = Matrix6d::Zero();
    expected.topLeftCorner<3, 3>() = 1.5 * Matrix3d::Identity();
    expected.bottomRightCorner<3, 3>() = ic;
    EXPECT_EQ(inertia.matrix, expected);

    // Parallel-axis entries for an off-origin centre of mass.
    const Vector3d c(0.5, -1.0, 2.0);
    const Matrix6d m = SpatialInertia::from_mass_com_inertia(2.0, c, ic).matrix;
    EXPECT_DOUBLE_EQ(m(3, 3), ic(0, 0) + 2.0 * (1.0 + 4.0));
    EXPECT_DOUBLE_EQ(m(3, 4), ic(0, 1) - 2.0 * 0.5 * -1.0);
    EXPECT_DOUBLE_EQ(m(4, 5), ic(1, 2) - 2.0 * -1.0 * 2.0);
    // m [c]x in the bottom-left block: row 0 is (0, -cz, cy) * m.
    EXPECT_EQ(m(3, 1), -4.0);
    EXPECT_EQ(m(3, 2), -2.0);
    EXPECT_EQ(m(1, 3), -4.0);  // the transpose, as the matrix is symmetric
}

TEST(SpatialInertia, TransformIdentities) {
    Random rnd(12);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const Body b = rnd.body();
        const SpatialInertia inertia = SpatialInertia::from_mass_com_inertia(b.m, b.c, b.ic);

        // Identity transform: unchanged, exactly.
        EXPECT_EQ(SpatialInertia::transform(inertia, Se3::identity()).matrix, inertia.matrix);

        // Moving a body is moving its centre of mass and rotating its
        // rotational inertia.
        const Se3 x = rnd.transform();
        const Matrix3d r = x.rotation_matrix();
        const SpatialInertia moved = SpatialInertia::transform(inertia, x);
        const SpatialInertia expected =
            SpatialInertia::from_mass_com_inertia(b.m, x.transform_point(b.c), r * b.ic * r.transpose());
        EXPECT_LE(max_abs(moved.matrix - expected.matrix), 1e-12);

        // Transforming twice is transforming by the composition.
        const Se3 y = rnd.transform();
        const SpatialInertia twice = SpatialInertia::transform(SpatialInertia::transform(inertia, x), y);
        EXPECT_LE(max_abs(twice.matrix - SpatialInertia::transform(inertia, y * x).matrix), 1e-11);

        // Kinetic energy does not depend on the frame it is computed in.
        Vector6d twist_a;
        twist_a << rnd.vec(1), rnd.vec(1);
        const Vector6d twist_b = Se3::adjoint_inv(x) * twist_a;
        EXPECT_NEAR(twist_a.dot(moved.matrix * twist_a), twist_b.dot(inertia.matrix * twist_b), 1e-11);
    }
}

TEST(SpatialInertia, PureTranslationOfCentredBody) {
    Matrix3d ic;
    ic << 0.4, 0.01, 0.02, 0.01, 0.5, -0.03, 0.02, -0.03, 0.6;
    const SpatialInertia centred = SpatialInertia::from_mass_com_inertia(3.0, Vector3d::Zero(), ic);
    for (const Vector3d& d : {Vector3d(1, 0, 0), Vector3d(0.25, -0.5, 1.5), Vector3d(-3, 2, 0.125)}) {
        const SpatialInertia moved = SpatialInertia::transform(centred, Se3{Quat{}, d});
        const SpatialInertia expected = SpatialInertia::from_mass_com_inertia(3.0, d, ic);
        EXPECT_LE(max_abs(moved.matrix - expected.matrix), 1e-14) << d.transpose();
    }
}

TEST(SpatialInertia, RigidlyJoinedBodiesAdd) {
    // Two point masses joined: total mass and combined centre of mass appear
    // in the sum, and zero is the neutral element.
    const Matrix3d z = Matrix3d::Zero();
    const SpatialInertia a = SpatialInertia::from_mass_com_inertia(1.0, Vector3d(1, 0, 0), z);
    const SpatialInertia b = SpatialInertia::from_mass_com_inertia(3.0, Vector3d(-1, 0, 0), z);
    SpatialInertia sum = SpatialInertia::zero();
    sum += a;
    sum += b;
    EXPECT_EQ(sum.matrix, (a + b).matrix);
    EXPECT_EQ(sum.matrix(0, 0), 4.0);
    // m [c]x for the combined body: m c = (1 - 3, 0, 0) = (-2, 0, 0).
    EXPECT_EQ(sum.matrix(5, 1), -2.0);
    EXPECT_EQ(sum.matrix(4, 2), 2.0);
    // Inertia about y through the origin: 1 * 1 + 3 * 1.
    EXPECT_EQ(sum.matrix(4, 4), 4.0);
    EXPECT_EQ(SpatialInertia::zero().matrix, Matrix6d::Zero());
}

}  // namespace
