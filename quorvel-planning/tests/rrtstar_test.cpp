// RRT* in a planar toy world: the radius constant, the goal-edge candidates,
// determinism and falling costs.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/planning/rrtstar.hpp"
#include "toy_world.hpp"

namespace quorvel::planning::rrtstar {
namespace {

using testing::ToyWorld;

TEST(RrtStar, RadiusConstant) {
  // d = 2 over [0, 2] x [0, 3]: mu = 6, zeta = pi.
  const double g2 = (2.0 * std::pow(1.5, 0.5)) * std::pow(6.0 / std::numbers::pi, 0.5) * 1.1;
  EXPECT_EQ(radius_constant({{0, 2}, {0, 3}}, 0.1), g2);
  // d = 3 unit cube: zeta = 4 pi / 3.
  const double g3 = (2.0 * std::cbrt(4.0 / 3.0)) * std::cbrt(1.0 / (2.0 * (2.0 * std::numbers::pi / 3.0))) * 1.1;
  EXPECT_NEAR(radius_constant({{0, 1}, {0, 1}, {0, 1}}, 0.1), g3, 1e-15);
  // 2 step wins when larger, and when the measure is 0 or NaN.
  EXPECT_EQ(radius_constant({{0, 2}, {0, 3}}, 5.0), 10.0);
  EXPECT_EQ(radius_constant({{0, 0}, {0, 3}}, 0.2), 0.4);
  EXPECT_EQ(radius_constant({{0, std::nan("")}, {0, 3}}, 0.2), 0.4);
  EXPECT_EQ(radius_constant({{-1e300, 1e300}, {-1e300, 1e300}, {-1e300, 1e300}}, 0.2), 0.4);  // mu overflows
  EXPECT_EQ(radius_constant({}, 0.2), 0.4);  // no joints
}

TEST(RrtStar, FreeStraightEdgeIsACandidate) {
  // Every extension is blocked but the start-goal edge is free.
  const Config start{0.1, 0.5}, goal{0.2, 0.5};
  const MotionValid only_direct = [&](std::span<const double> a, std::span<const double> b) {
    return Config(a.begin(), a.end()) == start && Config(b.begin(), b.end()) == goal;
  };
  const auto r = rrt_star(start, goal, testing::unit_square(), 3, 1, 0.1, 0.05, only_direct);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, (Path{start, goal}));
  EXPECT_DOUBLE_EQ(r->cost, 0.1);

  const MotionValid nothing = [](std::span<const double>, std::span<const double>) { return false; };
  EXPECT_FALSE(rrt_star(start, goal, testing::unit_square(), 3, 50, 0.1, 0.05, nothing).has_value());
}

TEST(RrtStar, GoalCopyFromABiasedSample) {
  ToyWorld w = testing::wall_world();
  // Bias 1: every sample is the goal; from 0.05 away the first extension adds
  // an exact copy of the goal, whose goal edge has length 0.
  const Config start{0.1, 0.1}, goal{0.1, 0.15};
  const auto r = rrt_star(start, goal, testing::unit_square(), 3, 5, 0.3, 1.0, w.motion_valid());
  ASSERT_TRUE(r.has_value());
  // Node 0's direct edge costs 0.05, node 1 (the goal) 0.05 + 0: the lower
  // index wins the tie, so the path is [start, goal] either way, never with
  // the goal twice.
  EXPECT_EQ(r->path, (Path{start, goal}));
}

TEST(RrtStar, PathsAreFreeAndCostsNeverRise) {
  ToyWorld w = testing::wall_world();
  const Config start{0.1, 0.1}, goal{0.9, 0.1};
  double last = std::numeric_limits<double>::infinity();
  std::optional<StarResult> first_found;
  for (std::uint64_t iters : {200u, 400u, 800u, 1600u, 3000u}) {
    const auto r = rrt_star(start, goal, testing::unit_square(), 11, iters, 0.1, 0.05, w.motion_valid());
    if (!r) continue;
    EXPECT_TRUE(testing::path_free(w, r->path));
    EXPECT_EQ(r->path.front(), start);
    EXPECT_EQ(r->path.back(), goal);
    EXPECT_NE(r->path[r->path.size() - 2], goal);  // a goal node is never followed by another copy
    EXPECT_NEAR(r->cost, path_length(r->path), 1e-9);
    EXPECT_LE(r->cost, last) << iters;
    last = r->cost;
    if (!first_found) first_found = r;
  }
  ASSERT_TRUE(first_found.has_value());
  // Around the wall through the gap above y = 0.8: at least 2 * sqrt(0.4^2 + 0.7^2).
  EXPECT_GT(last, 2.0 * std::hypot(0.35, 0.7) - 1e-9);
  EXPECT_LT(last, 1.15 * 2.0 * std::hypot(0.4, 0.7));

  const auto again = rrt_star(start, goal, testing::unit_square(), 11, 3000, 0.1, 0.05, w.motion_valid());
  const auto twice = rrt_star(start, goal, testing::unit_square(), 11, 3000, 0.1, 0.05, w.motion_valid());
  ASSERT_TRUE(again.has_value() && twice.has_value());
  EXPECT_EQ(again->path, twice->path);
  EXPECT_EQ(again->cost, last);
}

}  // namespace
}  // namespace quorvel::planning::rrtstar
