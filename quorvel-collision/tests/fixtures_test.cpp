// The shared test robots under tests/data: the 7-dof primitive arm is free of
// self-collision at its home pose, its base never meets its first link, and the
// two-box slider touches at q = 1.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/base/arith.hpp"
#include "quorvel/collision/collision.hpp"

namespace quorvel::collision {
namespace {

std::shared_ptr<const model::Model> load(const std::string& file) {
  auto m = model::Model::from_urdf(std::string(QUORVEL_TEST_DATA_DIR) + "/" + file);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return std::make_shared<const model::Model>(std::move(m).value());
}

TEST(Arm7Prims, LoadsWithEveryPrimitiveKind) {
  auto m = load("arm7_prims.urdf");
  EXPECT_EQ(m->ndof, 7u);
  EXPECT_EQ(m->collisions.size(), 10u);
  bool kinds[5] = {};
  for (const auto& g : m->collisions) kinds[g.shape.index()] = true;
  EXPECT_TRUE(kinds[0] && kinds[1] && kinds[2] && kinds[3]);  // box, sphere, cylinder, capsule
  const auto cm = CollisionModel::create(m, WorldScene{0.0, {}}, 0.0);
  EXPECT_TRUE(cm.uncovered_frames().empty());
  const auto home = cm.query(std::vector<double>(7, 0.0));
  ASSERT_TRUE(home.ok());
  EXPECT_FALSE(home->in_collision());
}

// Over random configurations within the limits and margins up to 0.025, the base
// box and link1's cylinder are tested (not excluded) and never reported.
TEST(Arm7Prims, BaseAndFirstLinkNeverCollide) {
  auto m = load("arm7_prims.urdf");
  const std::size_t base = m->frame_id("base_link").value();
  const std::size_t link1 = m->frame_id("link1").value();
  SplitMix64 rng(7);
  for (double margin : {0.0, 0.01, 0.025}) {
    const auto cm = CollisionModel::create(m, WorldScene{}, margin);
    EXPECT_FALSE(cm.excluded(base, link1));
    for (int k = 0; k < 2000; ++k) {
      std::vector<double> q(7);
      for (std::size_t j = 0; j < 7; ++j) {
        const auto [lo, hi] = *m->limits[j];
        q[j] = rng.uniform(lo, hi);
      }
      const auto r = cm.query(q);
      ASSERT_TRUE(r.ok());
      for (const auto& [a, b] : r->self_pairs) EXPECT_FALSE(a == base && b == link1) << "margin " << margin;
    }
  }
}

TEST(PrismaticBoxes, TouchAtOneSeparateJustBeyond) {
  const auto cm = CollisionModel::create(load("prismatic_boxes.urdf"), WorldScene{}, 0.0);
  const std::vector<std::pair<double, bool>> cases = {{0.0, true}, {0.5, true}, {1.0, true}, {1.000001, false},
                                                      {-1.0, true}, {-1.000001, false}, {2.0, false}};
  for (const auto& [q, hit] : cases) {
    const auto r = cm.query(std::vector<double>{q});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->in_collision(), hit) << "q = " << q;
    if (hit) {
      EXPECT_EQ(r->self_pairs, (std::vector<FramePair>{{0, 1}}));
    }
  }
}

}  // namespace
}  // namespace quorvel::collision
