// The collision model over small hand-built models: exclusion of adjacent
// frames, queries against itself and the world, margins, errors, uncovered
// frames, contacts and the sanitising of broken description geometry.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/collision/collision.hpp"

namespace quorvel::collision {
namespace {

using model::JointKind;
using model::Model;
using spatial::Se3;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Se3 at(double x, double y = 0, double z = 0) { return Se3{{}, Vector3d(x, y, z)}; }

// A model built dof by dof: each dof is a prismatic joint along x (so q moves
// its body) with one frame "l{i}" on it; base frames are added with base().
struct Builder {
  Model m;
  Builder() { model::register_frame(m, "base", std::nullopt, Se3::identity()); }
  std::size_t dof(std::optional<std::size_t> parent, Se3 placement = Se3::identity(), Vector3d axis = Vector3d::UnitX(),
                  JointKind kind = JointKind::Prismatic) {
    const std::size_t i = m.ndof++;
    m.joint_names.push_back(fmt::format("j{}", i));
    m.kinds.push_back(kind);
    m.parents.push_back(parent);
    m.placements.push_back(placement);
    m.axes.push_back(axis);
    m.limits.emplace_back();
    m.velocity_limits.emplace_back();
    m.effort_limits.emplace_back();
    m.inertias.emplace_back();
    m.mimic.emplace_back();
    model::register_frame(m, fmt::format("l{}", i), i, Se3::identity());
    return m.frames.size() - 1;
  }
  std::size_t frame(std::string name, std::optional<std::size_t> dof, Se3 placement = Se3::identity()) {
    model::register_frame(m, std::move(name), dof, placement);
    return m.frames.size() - 1;
  }
  Builder& add(model::CollisionShape s, std::size_t frame, Se3 origin = Se3::identity()) {
    m.collisions.push_back(model::CollisionGeom{std::move(s), frame, origin});
    return *this;
  }
  std::shared_ptr<const Model> done() const { return std::make_shared<const Model>(m); }
};

model::BoxShape cube(double h = 0.5) { return model::BoxShape{Vector3d::Constant(h)}; }
model::SphereShape sphere(double r) { return model::SphereShape{r}; }

CollisionReport query(const CollisionModel& cm, std::vector<double> q) {
  auto r = cm.query(q);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : CollisionReport{};
}

TEST(Exclusion, AdjacencyRules) {
  // base, base2 on the base; a chain d0 -> d1 -> d2; d3 a second child of d0;
  // a fixed frame "tip1" on d1.
  Builder b;
  const std::size_t base = 0;
  const std::size_t base2 = b.frame("base2", std::nullopt, at(0, 0, 1));
  const std::size_t l0 = b.dof(std::nullopt);
  const std::size_t l1 = b.dof(0);
  const std::size_t l2 = b.dof(1);
  const std::size_t l3 = b.dof(0);
  const std::size_t tip1 = b.frame("tip1", 1);
  for (std::size_t f : {base, base2, l0, l1, l2, l3, tip1}) b.add(sphere(0.1), f);
  const auto cm = CollisionModel::create(b.done(), WorldScene{}, 0.0);
  struct Case {
    std::size_t a, b;
    bool excluded;
    const char* why;
  };
  const std::vector<Case> cases = {
      {base, base2, true, "both fixed to the base"},
      {base, l0, false, "base and the first moving body"},
      {base2, l3, false, "base and another first moving body"},
      {base, l1, false, "base and a deeper body"},
      {l0, l1, true, "parent and child body"},
      {l1, l2, true, "parent and child body"},
      {l0, l2, false, "grandparent"},
      {l1, l3, false, "siblings"},
      {l0, l3, true, "parent and second child"},
      {l1, tip1, true, "same body"},
      {l2, tip1, true, "child of the frame's body"},
      {l0, tip1, true, "parent of the frame's body"},
      {l3, tip1, false, "sibling of the frame's body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cm.excluded(c.a, c.b), c.excluded) << c.why << " (" << c.a << ", " << c.b << ")";
    EXPECT_EQ(cm.excluded(c.b, c.a), c.excluded) << c.why;
  }
}

// Every frame carries a big sphere at the origin, so every tested pair collides:
// the report lists exactly the pairs that are not excluded.
TEST(Query, ReportsExactlyTheTestedPairs) {
  Builder b;
  const std::size_t base2 = b.frame("base2", std::nullopt);
  const std::size_t l0 = b.dof(std::nullopt), l1 = b.dof(0), l2 = b.dof(1);
  for (std::size_t f : {std::size_t(0), base2, l0, l1, l2}) b.add(sphere(1.0), f);
  b.add(sphere(1.0), l2);  // a second collider on l2 gives no extra pair
  const auto r = query(CollisionModel::create(b.done(), WorldScene{}, 0.0), {0, 0, 0});
  const std::vector<FramePair> want = {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 4}};
  EXPECT_EQ(r.self_pairs, want);
  EXPECT_TRUE(r.world_hits.empty());
  EXPECT_EQ(r.colliding_frames, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(Query, SameFrameNeverPairsAndPairsAreReportedOnce) {
  Builder b;
  const std::size_t l0 = b.dof(std::nullopt);
  const std::size_t l1 = b.dof(std::nullopt, at(0, 0, 5));
  b.add(cube(), 0).add(sphere(0.6), 0);  // two overlapping colliders on the base
  b.add(sphere(0.3), l0).add(cube(0.2), l0, at(0.1)).add(sphere(0.2), l1);
  const auto cm = CollisionModel::create(b.done(), WorldScene{}, 0.0);
  EXPECT_EQ(query(cm, {0, 0}).self_pairs, (std::vector<FramePair>{{0, l0}}));
  EXPECT_FALSE(query(cm, {3, 0}).in_collision());
  EXPECT_EQ(query(cm, {0, 0}).colliding_frames, (std::vector<std::size_t>{0, l0}));
}

TEST(Query, EmptyModelAndErrors) {
  Builder b;
  for (int i = 0; i < 6; ++i) b.dof(i == 0 ? std::nullopt : std::optional<std::size_t>(i - 1));
  const auto empty = CollisionModel::create(b.done(), WorldScene{0.0, {{Vector3d::Zero(), Vector3d::Ones()}}}, 0.0);
  const auto r = query(empty, std::vector<double>(6, 0.0));
  EXPECT_TRUE(r.self_pairs.empty() && r.world_hits.empty() && r.colliding_frames.empty());
  EXPECT_EQ(empty.num_colliders(), 0u);

  struct Case {
    std::vector<double> q;
    CollisionError want;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, CollisionError::dof_mismatch(6, 5), "expected 6 dofs, got 5"},
      {{kNaN, 0, 0, 0, 0}, CollisionError::dof_mismatch(6, 5), "expected 6 dofs, got 5"},
      {{}, CollisionError::dof_mismatch(6, 0), "expected 6 dofs, got 0"},
      {{0, 0, 0, 0, 0, 0, 0}, CollisionError::dof_mismatch(6, 7), "expected 6 dofs, got 7"},
      {{0, 0, kNaN, 0, 0, 0}, CollisionError::non_finite(), "non-finite configuration"},
      {{0, 0, 0, 0, 0, -kInf}, CollisionError::non_finite(), "non-finite configuration"},
  };
  for (const auto& c : cases) {
    const auto q = empty.query(c.q);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), c.want);
    EXPECT_EQ(q.error().message(), c.text);
    const auto k = empty.contacts(c.q);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error(), c.want);
  }
}

// One collider on a moving body at (q, 0, z0) against the ground and boxes.
TEST(World, GroundFormulasAndMargins) {
  const double s = std::sqrt(0.5);
  const Se3 tilted = Se3::from_rpy(M_PI / 4, 0, 0, Vector3d::Zero());  // turned 45 degrees about x
  struct Case {
    const char* name;
    model::CollisionShape shape;
    Se3 origin;
    double ground;
    double margin;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"sphere resting on the ground", sphere(0.1), at(0, 0, 0.1), 0.0, 0.0, true},
      {"sphere just above", sphere(0.1), at(0, 0, 0.1000001), 0.0, 0.0, false},
      {"sphere within the margin", sphere(0.1), at(0, 0, 0.15), 0.0, 0.05, true},
      {"sphere beyond the margin", sphere(0.1), at(0, 0, 0.1500001), 0.0, 0.05, false},
      {"negative margin acts as 0", sphere(0.1), at(0, 0, 0.1000001), 0.0, -1.0, false},
      {"NaN margin acts as 0", sphere(0.1), at(0, 0, 0.1000001), 0.0, kNaN, false},
      {"infinite margin reaches everything", sphere(0.1), at(0, 0, 1e6), 0.0, kInf, true},
      {"box resting", cube(0.5), at(0, 0, 0.5), 0.0, 0.0, true},
      {"box turned on its edge", cube(0.5), tilted, -s + 1e-12, 0.0, true},
      {"box turned on its edge, just above", cube(0.5), tilted, -s - 1e-6, 0.0, false},
      {"cylinder as its box", model::CylinderShape{0.2, 1.0}, at(0, 0, 0.5), 0.0, 0.0, true},
      {"cylinder lying down reaches its radius", model::CylinderShape{0.2, 1.0},
       Se3::from_rpy(M_PI / 2, 0, 0, Vector3d(0, 0, 0.2)), 0.0, 0.0, true},
      {"capsule standing on its cap", model::CapsuleShape{0.1, 1.0}, at(0, 0, 0.6), 0.0, 0.0, true},
      {"capsule standing, just above", model::CapsuleShape{0.1, 1.0}, at(0, 0, 0.6000001), 0.0, 0.0, false},
      {"hull point within the margin", model::ConvexHullShape{{{0, 0, 0.2}, {1, 0, 0.5}, {0, 1, 0.5}}},
       Se3::identity(), 0.0, 0.2, true},
      {"hull point beyond the margin", model::ConvexHullShape{{{0, 0, 0.2}, {1, 0, 0.5}, {0, 1, 0.5}}},
       Se3::identity(), 0.0, 0.19, false},
      {"NaN ground hits nothing", sphere(0.1), at(0, 0, -5), kNaN, 0.0, false},
      {"infinite ground hits everything", sphere(0.1), at(0, 0, 1e9), kInf, 0.0, true},
  };
  for (const auto& c : cases) {
    Builder b;
    const std::size_t l0 = b.dof(std::nullopt);
    b.add(c.shape, l0, c.origin);
    const auto cm = CollisionModel::create(b.done(), WorldScene{c.ground, {}}, c.margin);
    const auto r = query(cm, {0.0});
    EXPECT_EQ(r.world_hits, c.hit ? std::vector<std::size_t>{l0} : std::vector<std::size_t>{}) << c.name;
    EXPECT_TRUE(r.self_pairs.empty());
  }
}

TEST(World, BoxesAreInflatedByTheMarginAndAllTested) {
  // Sphere of radius 0.1 on l0 at x = q; boxes with half extent 0.5 at x = 0
  // and x = 0.9 (both contain x = 0.45..0.5).
  Builder b;
  const std::size_t l0 = b.dof(std::nullopt);
  b.add(sphere(0.1), l0);
  WorldScene w{std::nullopt, {{Vector3d(0, 0, 0), Vector3d::Constant(0.5)}, {Vector3d(0.9, 0, 0), Vector3d::Constant(0.5)}}};
  const auto cm = CollisionModel::create(b.done(), w, 0.0);
  EXPECT_EQ(query(cm, {0.45}).world_hits, (std::vector<std::size_t>{l0}));  // inside both: reported once
  EXPECT_EQ(query(cm, {1.5}).world_hits, (std::vector<std::size_t>{l0}));   // touching the second box
  EXPECT_TRUE(query(cm, {1.5000001}).world_hits.empty());
  // Margin 0.05 inflates the sphere and the box: reported while the gap is 0.1.
  const auto inflated = CollisionModel::create(b.done(), w, 0.05);
  EXPECT_EQ(inflated.margin(), 0.05);
  EXPECT_EQ(query(inflated, {1.6}).world_hits, (std::vector<std::size_t>{l0}));
  EXPECT_TRUE(query(inflated, {1.6000001}).world_hits.empty());
  // The stored scene is the given one.
  EXPECT_EQ(inflated.scene().boxes[1].second, Vector3d::Constant(0.5));
}

TEST(World, BrokenWorldBoxesActAsSanitised) {
  // A scene built without the Python conversion: (-1, NaN, inf) acts as a point.
  Builder b;
  const std::size_t l0 = b.dof(std::nullopt);
  b.add(sphere(0.25), l0);
  WorldScene w{std::nullopt, {{Vector3d(1, 0, 0), Vector3d(-1, kNaN, kInf)}}};
  const auto cm = CollisionModel::create(b.done(), w, 0.0);
  EXPECT_EQ(query(cm, {0.75}).world_hits, (std::vector<std::size_t>{l0}));
  EXPECT_TRUE(query(cm, {0.7499999}).world_hits.empty());
  EXPECT_TRUE(std::isnan(cm.scene().boxes[0].second.y()));
}

TEST(Query, CollidingFramesAreTheSortedUnion) {
  Builder b;
  const std::size_t l0 = b.dof(std::nullopt);
  const std::size_t l1 = b.dof(std::nullopt, at(0, 3, 0));
  const std::size_t l2 = b.dof(std::nullopt, at(0, 6, 0));
  b.add(sphere(0.2), l2).add(sphere(0.2), l1).add(sphere(0.2), l0).add(cube(0.2), 0, at(0, 6, 0));
  WorldScene w{std::nullopt, {{Vector3d(5, 3, 0), Vector3d::Constant(0.5)}}};
  const auto r = query(CollisionModel::create(b.done(), w, 0.0), {0, 5, 0});
  EXPECT_EQ(r.self_pairs, (std::vector<FramePair>{{0, l2}}));
  EXPECT_EQ(r.world_hits, (std::vector<std::size_t>{l1}));
  EXPECT_EQ(r.colliding_frames, (std::vector<std::size_t>{0, l1, l2}));
}

TEST(UncoveredFrames, CountsFramesWithoutGeometryButNotDroppedMeshes) {
  Builder b;
  const std::size_t l0 = b.dof(std::nullopt), l1 = b.dof(0), l2 = b.dof(1);
  b.add(cube(), 0).add(cube(), l0).add(cube(), l1).add(sphere(0.1), l2);
  EXPECT_TRUE(CollisionModel::create(b.done(), WorldScene{}, 0).uncovered_frames().empty());
  const std::size_t visual_only = b.frame("camera", 2);
  const std::size_t lost_mesh = b.frame("gripper", 2);
  b.m.unhulled_frames.push_back(lost_mesh);
  const auto cm = CollisionModel::create(b.done(), WorldScene{}, 0);
  EXPECT_EQ(cm.uncovered_frames(), (std::vector<std::size_t>{visual_only}));
  EXPECT_EQ(cm.num_uncovered_frames(), 1u);
}

TEST(Contacts, OrderAndScope) {
  // Frame 1 (l0) carries two boxes, both into the box on frame 3 (l2); the box
  // on frame 2 (l1) is on l2's parent body (excluded); world boxes never count.
  Builder b;
  const std::size_t l0 = b.dof(std::nullopt);
  const std::size_t l1 = b.dof(std::nullopt, at(0, 5, 0));
  const std::size_t l2 = b.dof(1, at(0, -5, 0));
  ASSERT_EQ(l2, 3u);
  b.add(cube(), l2);                 // collider 0: frame 3
  b.add(cube(), l0, at(-0.9, 0.3));  // collider 1: frame 1, overlap 0.1 along x
  b.add(cube(), l1);                 // collider 2: frame 2, excluded with 3
  b.add(cube(), l0, at(-0.8, -0.3)); // collider 3: frame 1 (overlapping collider 1), overlap 0.2 along x
  WorldScene w{0.0, {{Vector3d::Zero(), Vector3d::Constant(5)}}};
  const auto cm = CollisionModel::create(b.done(), w, 0.0);
  const auto r = query(cm, {0, 0, 0});
  EXPECT_EQ(r.self_pairs, (std::vector<FramePair>{{1, 3}}));
  const auto c = cm.contacts(std::vector<double>{0, 0, 0});
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 2u);
  for (const auto& [fa, fb, k] : *c) {
    EXPECT_EQ(fa, 1u);
    EXPECT_EQ(fb, 3u);
    // A is on frame 1, left of B: the normal points along +x into B.
    EXPECT_TRUE(k.normal.isApprox(Vector3d::UnitX(), 1e-12)) << k.normal.transpose();
  }
  EXPECT_NEAR(std::get<2>((*c)[0]).depth, 0.1, 1e-12);  // collider pair (0, 1) before (0, 3)
  EXPECT_NEAR(std::get<2>((*c)[1]).depth, 0.2, 1e-12);
}

// Broken description geometry (negative, NaN or infinite sizes) is placed as
// if the size were 0 and never reaches the overlap tests' clamps.
TEST(PrimFor, SanitisesDimensionsAndAppliesTheMargin) {
  const Vector3d c(1, 2, 3);
  const Matrix3d r = Matrix3d::Identity();
  auto obb = [&](const model::CollisionShape& s, double m) { return std::get<Obb>(prim_for(s, c, r, m)).half_extents; };
  EXPECT_EQ(obb(model::BoxShape{Vector3d(-1, kNaN, 0.5)}, 0.0), Vector3d(0, 0, 0.5));
  EXPECT_EQ(obb(model::BoxShape{Vector3d(kInf, -kInf, 0.5)}, 0.1), Vector3d(0.1, 0.1, 0.6));
  EXPECT_EQ(obb(model::CylinderShape{0.25, 1.0}, 0.125), Vector3d(0.375, 0.375, 0.625));
  EXPECT_EQ(obb(model::CylinderShape{kNaN, -1.0}, 0.0), Vector3d(0, 0, 0));
  EXPECT_EQ(std::get<Sphere>(prim_for(sphere(-0.5), c, r, 0.0)).radius, 0.0);
  EXPECT_EQ(std::get<Sphere>(prim_for(sphere(kNaN), c, r, 0.25)).radius, 0.25);
  const auto cap = std::get<Capsule>(prim_for(model::CapsuleShape{0.125, 2.0}, c, Se3::from_rpy(M_PI / 2, 0, 0, c).rotation_matrix(), 0.125));
  EXPECT_TRUE(cap.a.isApprox(Vector3d(1, 3, 3), 1e-15)) << cap.a.transpose();  // local z turned onto -y
  EXPECT_TRUE(cap.b.isApprox(Vector3d(1, 1, 3), 1e-15)) << cap.b.transpose();
  EXPECT_EQ(cap.radius, 0.25);
  const auto bad = std::get<Capsule>(prim_for(model::CapsuleShape{kNaN, -2.0}, c, r, 0.0));
  EXPECT_EQ(bad.a, c);
  EXPECT_EQ(bad.b, c);
  EXPECT_EQ(bad.radius, 0.0);
  const auto hull = std::get<Hull>(prim_for(model::ConvexHullShape{{{1, 0, 0}}}, c, r, 0.3));
  EXPECT_EQ(hull.margin, 0.3);
  EXPECT_EQ(hull.points, (std::vector<Vector3d>{{2, 2, 3}}));
}

TEST(PrimFor, BrokenBoxBehavesAsItsSanitisedSelf) {
  // A sphere sliding along x past a description box with sizes (-1, NaN, 0.5):
  // answers equal those of the box (0, 0, 0.5), a vertical segment.
  auto make = [](Vector3d h) {
    Builder b;
    b.add(model::BoxShape{h}, 0);
    const std::size_t l0 = b.dof(std::nullopt);
    b.add(sphere(0.2), l0);
    return CollisionModel::create(b.done(), WorldScene{-0.4, {}}, 0.0);
  };
  const auto broken = make(Vector3d(-1, kNaN, 0.5));
  const auto clean = make(Vector3d(0, 0, 0.5));
  for (double q : {-0.3, -0.2, -0.1999999, 0.0, 0.19, 0.2, 0.2000001, 0.5}) {
    const auto a = query(broken, {q}), b = query(clean, {q});
    EXPECT_EQ(a.self_pairs, b.self_pairs) << q;
    EXPECT_EQ(a.world_hits, b.world_hits) << q;
    EXPECT_EQ(a.self_pairs.empty(), std::abs(q) > 0.2) << q;
  }
  EXPECT_EQ(query(broken, {0.0}).world_hits, (std::vector<std::size_t>{0}));  // box bottom at -0.5
}

}  // namespace
}  // namespace quorvel::collision
