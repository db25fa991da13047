// RRT-Connect pieces and the search itself in a planar toy world.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/planning/rrt.hpp"
#include "toy_world.hpp"

namespace quorvel::planning::rrt {
namespace {

using testing::ToyWorld;

TEST(Steer, Table) {
  struct Case {
    Config from, to;
    double step;
    Config want;
  };
  const Case cases[] = {
      {{0, 0}, {3, 4}, 1.0, {0.6, 0.8}},   // the point at distance step
      {{0, 0}, {3, 4}, 5.0, {3, 4}},       // d <= step: a copy of to
      {{0, 0}, {3, 4}, 7.0, {3, 4}},
      {{1, 1}, {1, 1}, 0.0, {1, 1}},       // d = 0
      {{0, 0, 9}, {3, 4}, 1.0, {0.6, 0.8}},  // over the shorter length
      {{0, 0}, {3, 4, 9}, 6.0, {3, 4, 9}},   // a copy of to keeps all of it
  };
  for (const Case& c : cases) {
    const Config got = steer(c.from, c.to, c.step);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]);
  }
}

TEST(Tree, PathsAndNearest) {
  Tree t({0.0, 0.0});
  t.add({1.0, 0.0}, 0);
  t.add({1.0, 1.0}, 1);
  t.add({-1.0, 0.0}, 0);
  EXPECT_EQ(t.parents(), (std::vector<std::size_t>{kNoParent, 0, 1, 0}));
  EXPECT_EQ(t.path_to(2), (Path{{0, 0}, {1, 0}, {1, 1}}));
  EXPECT_EQ(t.path_to(0), (Path{{0, 0}}));
  EXPECT_TRUE(t.path_to(9).empty());
  // (0, 0.5) is 0.5 from node 0 and from... node 0 only; (0, 0) vs (1, 0) tie
  // at (0.5, 0): the lower index wins.
  EXPECT_EQ(t.nearest(std::vector{0.5, 0.0}), 0u);
  EXPECT_EQ(t.nearest(std::vector{1.0, 0.9}), 2u);
  // Every distance infinite: the root.
  EXPECT_EQ(t.nearest(std::vector{1e300, 1e300}), 0u);
}

TEST(Extend, OutcomesAndEdgeDirection) {
  ToyWorld w = testing::wall_world();
  Tree t({0.1, 0.1});
  EXPECT_EQ(extend(t, std::vector{0.2, 0.1}, 0.3, w.motion_valid()), ExtendResult::Reached);
  EXPECT_EQ(t.node(1), (Config{0.2, 0.1}));
  EXPECT_EQ(extend(t, std::vector{0.2, 0.9}, 0.3, w.motion_valid()), ExtendResult::Advanced);
  EXPECT_EQ(t.parents()[2], 1u);
  EXPECT_DOUBLE_EQ(t.node(2)[1], 0.4);
  // Toward the wall: trapped, nothing added.
  EXPECT_EQ(extend(t, std::vector{0.5, 0.1}, 0.4, w.motion_valid()), ExtendResult::Trapped);
  EXPECT_EQ(t.size(), 3u);

  // The edge runs from the tree node to the new node: a tree node inside an
  // obstacle can still extend out, a free node cannot extend in.
  ToyWorld box;
  box.obstacles.push_back({0.095, 0.095, 0.105, 0.105});
  Tree inside({0.1, 0.1});
  EXPECT_EQ(extend(inside, std::vector{0.5, 0.1}, 1.0, box.motion_valid()), ExtendResult::Reached);
  Tree outside({0.5, 0.1});
  EXPECT_EQ(extend(outside, std::vector{0.1, 0.1}, 1.0, box.motion_valid()), ExtendResult::Trapped);
}

TEST(Connect, AllowanceAndOutcome) {
  ToyWorld open;
  Tree t({0.0, 0.0});
  // d = 1, step 0.1: ten extensions reach it.
  const auto hit = connect(t, std::vector{1.0, 0.0}, 0.1, open.motion_valid());
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, t.size() - 1);
  EXPECT_LT(distance(t.node(*hit), std::vector{1.0, 0.0}), 1e-9);
  EXPECT_GE(t.size(), 11u);

  // Blocked halfway: the nodes before the wall stay.
  ToyWorld w = testing::wall_world();
  Tree u({0.1, 0.5});
  EXPECT_FALSE(connect(u, std::vector{0.9, 0.5}, 0.1, w.motion_valid()).has_value());
  EXPECT_GE(u.size(), 3u);

  // A subnormal step would take about 2^64 extensions of duplicates: it fails
  // at once without adding a node or testing an edge.
  Tree v({0.0, 0.0});
  open.motion_checks = 0;
  EXPECT_FALSE(connect(v, std::vector{1.0, 0.0}, 5e-324, open.motion_valid()).has_value());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(open.motion_checks, 0u);
  // The allowance of a target already in the tree is 4: reached at once.
  EXPECT_EQ(connect(v, std::vector{0.0, 0.0}, 5e-324, open.motion_valid()), std::optional<std::size_t>(1));
}

TEST(Assemble, DropsTheDuplicateJunction) {
  Tree a({0.0});
  a.add({1.0}, 0);
  a.add({2.0}, 1);
  Tree b({5.0});
  b.add({4.0}, 0);
  b.add({2.0}, 1);  // the same configuration as a's node 2
  EXPECT_EQ(assemble(a, b, 2, 2), (Path{{0}, {1}, {2}, {4}, {5}}));
  // Junction at the goal root itself.
  Tree c({2.0});
  EXPECT_EQ(assemble(a, c, 2, 0), (Path{{0}, {1}, {2}}));
}

TEST(RrtConnect, FindsFreePathsDeterministically) {
  ToyWorld w = testing::wall_world();
  const Config start{0.1, 0.1}, goal{0.9, 0.1};
  const auto p1 = rrt_connect(start, goal, testing::unit_square(), 5, 10000, 0.1, 0.05, w.motion_valid());
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(p1->front(), start);
  EXPECT_EQ(p1->back(), goal);
  EXPECT_TRUE(testing::path_free(w, *p1));
  for (std::size_t i = 1; i < p1->size(); ++i) EXPECT_LE(distance((*p1)[i - 1], (*p1)[i]), 0.1 + 1e-12);
  const auto p2 = rrt_connect(start, goal, testing::unit_square(), 5, 10000, 0.1, 0.05, w.motion_valid());
  EXPECT_EQ(*p1, *p2);
  const auto p3 = rrt_connect(start, goal, testing::unit_square(), 6, 10000, 0.1, 0.05, w.motion_valid());
  ASSERT_TRUE(p3.has_value());
  EXPECT_NE(*p1, *p3);
}

TEST(RrtConnect, IterationLimitsAndBias) {
  ToyWorld open;
  const Config start{0.1, 0.1}, goal{0.9, 0.9};
  EXPECT_FALSE(rrt_connect(start, goal, testing::unit_square(), 1, 0, 0.1, 0.05, open.motion_valid()).has_value());
  // Bias 1: every sample is the other root, so the start tree walks straight
  // to the goal in iteration 0 and the goal tree connects to its first node.
  const auto straight = rrt_connect(start, goal, testing::unit_square(), 1, 1, 0.5, 1.0, open.motion_valid());
  ASSERT_TRUE(straight.has_value());
  for (const Config& q : *straight) EXPECT_NEAR(q[0], q[1], 1e-12);
  // Start equal to goal still gives two waypoints.
  const auto same = rrt_connect(start, start, testing::unit_square(), 1, 1, 0.1, 0.05, open.motion_valid());
  ASSERT_TRUE(same.has_value());
  EXPECT_GE(same->size(), 2u);
  EXPECT_EQ(same->front(), start);
  EXPECT_EQ(same->back(), start);
  // A sealed goal: no path within the iterations.
  ToyWorld sealed;
  sealed.obstacles.push_back({0.7, 0.7, 0.8, 1.0});
  sealed.obstacles.push_back({0.7, 0.7, 1.0, 0.8});
  EXPECT_FALSE(rrt_connect(start, goal, testing::unit_square(), 1, 300, 0.1, 0.05, sealed.motion_valid()).has_value());
}

}  // namespace
}  // namespace quorvel::planning::rrt
