#pragma once
// Small hand-built models for the dynamics and simulator tests.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel/base/arith.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/spatial/inertia.hpp"

namespace quorvel::dynamics::fixtures {

using model::JointKind;
using model::Model;
using spatial::Matrix3d;
using spatial::Se3;
using spatial::SpatialInertia;
using spatial::Vector3d;

struct Body {
  JointKind kind = JointKind::Revolute;
  std::optional<std::size_t> parent;
  Se3 placement;
  Vector3d axis = Vector3d::UnitZ();
  double mass = 1.0;
  Vector3d com = Vector3d::Zero();
  Matrix3d inertia = Matrix3d::Identity() * 0.01;  // about the centre of mass
};

inline Body body(JointKind kind, std::optional<std::size_t> parent, double mass, const Matrix3d& inertia) {
  Body b;
  b.kind = kind;
  b.parent = parent;
  b.mass = mass;
  b.inertia = inertia;
  return b;
}

// One frame per body below a root frame; every body carries inertial data.
inline Model make_model(const std::vector<Body>& bodies) {
  Model m;
  m.name = "hand_built";
  m.ndof = bodies.size();
  model::register_frame(m, "base", std::nullopt, Se3::identity());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const Body& b = bodies[i];
    m.joint_names.push_back(fmt::format("j{}", i));
    m.kinds.push_back(b.kind);
    m.parents.push_back(b.parent);
    m.placements.push_back(b.placement);
    m.axes.push_back(b.axis.normalized());
    m.limits.emplace_back();
    m.velocity_limits.emplace_back();
    m.effort_limits.emplace_back();
    m.inertias.push_back(SpatialInertia::from_mass_com_inertia(b.mass, b.com, b.inertia));
    m.mimic.emplace_back();
    model::register_frame(m, fmt::format("l{}", i), i, Se3::identity());
  }
  m.has_inertia = !bodies.empty();
  return m;
}

inline Se3 translation(double x, double y, double z) { return Se3{{}, Vector3d(x, y, z)}; }

// Planar arm turning about z: link 1 of length l1 from the origin, centres of
// mass on each link's x axis at lc1 and lc2.
struct TwoLink {
  double l1 = 0.7, lc1 = 0.3, lc2 = 0.45;
  double m1 = 2.5, m2 = 1.3;
  double izz1 = 0.12, izz2 = 0.07;

  Model model() const {
    Matrix3d i1;
    i1 << 0.05, 0.01, 0.002, 0.01, 0.08, -0.003, 0.002, -0.003, izz1;
    Matrix3d i2;
    i2 << 0.02, -0.004, 0.001, -0.004, 0.03, 0.002, 0.001, 0.002, izz2;
    return make_model({
        Body{JointKind::Revolute, std::nullopt, Se3::identity(), Vector3d::UnitZ(), m1, Vector3d(lc1, 0, 0), i1},
        Body{JointKind::Revolute, 0, translation(l1, 0, 0), Vector3d::UnitZ(), m2, Vector3d(lc2, 0, 0), i2},
    });
  }
};

// A random symmetric positive-definite rotational inertia.
inline Matrix3d random_inertia(SplitMix64& rng) {
  Matrix3d a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = rng.uniform(-0.1, 0.1);
  return a * a.transpose() + Matrix3d::Identity() * 0.02;
}

// A 7-dof serial arm with skewed axes, tilted placements and one prismatic
// joint (dof 3).
inline Model seven_dof_arm() {
  SplitMix64 rng(7);
  std::vector<Body> bodies;
  for (std::size_t i = 0; i < 7; ++i) {
    Body b;
    b.kind = i == 3 ? JointKind::Prismatic : JointKind::Revolute;
    if (i > 0) b.parent = i - 1;
    b.placement = Se3::from_rpy(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1),
                                Vector3d(rng.uniform(-0.1, 0.1), rng.uniform(-0.1, 0.1), rng.uniform(0.05, 0.3)));
    b.axis = Vector3d(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(0.2, 1));
    b.mass = rng.uniform(0.5, 3.0);
    b.com = Vector3d(rng.uniform(-0.05, 0.05), rng.uniform(-0.05, 0.05), rng.uniform(0.0, 0.15));
    b.inertia = random_inertia(rng);
    bodies.push_back(b);
  }
  return make_model(bodies);
}

// The 7-dof arm with a tool rigidly fixed to every body, merged into its
// inertia the way the model compiler merges fixed links; the merged 6x6
// blocks are no longer exact mirrors of each other.
inline Model seven_dof_arm_with_tools() {
  Model m = seven_dof_arm();
  SplitMix64 rng(5);
  for (auto& inertia : m.inertias) {
    const auto tool = SpatialInertia::from_mass_com_inertia(rng.uniform(0.1, 0.5),
                                                            Vector3d(rng.uniform(-0.02, 0.02), 0.01, 0.03),
                                                            random_inertia(rng));
    const Se3 at = Se3::from_rpy(rng.uniform(-2, 2), rng.uniform(-1, 1), rng.uniform(-2, 2),
                                 Vector3d(rng.uniform(-0.1, 0.1), rng.uniform(-0.1, 0.1), rng.uniform(0.0, 0.2)));
    inertia += SpatialInertia::transform(tool, at);
  }
  return m;
}

// Root with two branches: dof 0 -> dof 2, and dof 1 -> dof 3.
inline Model branched() {
  SplitMix64 rng(11);
  auto body = [&](std::optional<std::size_t> parent, Vector3d axis) {
    return Body{JointKind::Revolute, parent, translation(0.1, 0.2, 0.3), axis, rng.uniform(0.5, 2.0),
                Vector3d(0.1, 0.0, 0.05), random_inertia(rng)};
  };
  return make_model({body(std::nullopt, Vector3d::UnitZ()), body(std::nullopt, Vector3d::UnitY()),
                     body(0, Vector3d::UnitX()), body(1, Vector3d(1, 1, 0))});
}

// Pendulum about y through the origin: a bob of mass m at (0, 0, -l).
inline Model pendulum(double m, double l) {
  return make_model({Body{JointKind::Revolute, std::nullopt, Se3::identity(), Vector3d::UnitY(), m,
                          Vector3d(0, 0, -l), Matrix3d::Identity() * 1e-3}});
}

}  // namespace quorvel::dynamics::fixtures
