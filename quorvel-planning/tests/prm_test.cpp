// The roadmap: attempts, neighbour order, k-nearest wiring, hooking the ends
// in and Dijkstra.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/planning/prm.hpp"
#include "toy_world.hpp"

namespace quorvel::planning::prm {
namespace {

using testing::ToyWorld;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

const MotionValid kAlways = [](std::span<const double>, std::span<const double>) { return true; };

TEST(Prm, AttemptsSaturate) {
  EXPECT_EQ(max_attempts(1), 1040u);
  EXPECT_EQ(max_attempts(0), 1000u);
  EXPECT_EQ(max_attempts((kU64Max - 1000) / 40), (kU64Max - 1000) / 40 * 40 + 1000);
  EXPECT_EQ(max_attempts((kU64Max - 1000) / 40 + 1), kU64Max);
  EXPECT_EQ(max_attempts(kU64Max), kU64Max);
}

TEST(Prm, NeighbourOrder) {
  const std::vector<Config> pts = {{0.0}, {2.0}, {-1.0}, {1.0}, {std::nan("")}, {-2.0}};
  // From 0: distance 0 (itself, skipped), then 1 (indices 2, 3), 2 (1, 5), NaN last.
  EXPECT_EQ(nearest_order(pts, std::vector{0.0}, 0, kU64Max), (std::vector<std::size_t>{2, 3, 1, 5, 4}));
  EXPECT_EQ(nearest_order(pts, std::vector{0.0}, 0, 3), (std::vector<std::size_t>{2, 3, 1}));
  EXPECT_EQ(nearest_order(pts, std::vector{0.0}, 99, 2), (std::vector<std::size_t>{0, 2}));
}

TEST(Prm, EveryConsideredCandidateCountsTowardK) {
  // Four points on a line; k = 1: each milestone considers only its nearest.
  Roadmap r;
  r.milestones = {{0.0}, {1.0}, {3.0}, {6.0}};
  std::vector<std::pair<double, double>> asked;
  const MotionValid record = [&](std::span<const double> a, std::span<const double> b) {
    asked.emplace_back(a[0], b[0]);
    return true;
  };
  connect_knn(r, 1, record);
  // 0 -> 1 added; 1's nearest is 0, already present (skipped, but counted);
  // 2 -> 1; 3 -> 2.
  EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{0, 1}, {3, 1}, {6, 3}}));
  ASSERT_EQ(r.adjacency.size(), 4u);
  EXPECT_EQ(r.adjacency[1], (std::vector<std::pair<std::size_t, double>>{{0, 1.0}, {2, 2.0}}));

  // A blocked candidate counts as well: with k = 1 and 0 -> 1 blocked, 0 gets
  // no edge and does not try 2.
  Roadmap s;
  s.milestones = {{0.0}, {1.0}, {3.0}};
  const MotionValid block_01 = [](std::span<const double> a, std::span<const double> b) {
    return !(a[0] == 0.0 && b[0] == 1.0);
  };
  connect_knn(s, 1, block_01);
  using Edges = std::vector<std::pair<std::size_t, double>>;
  EXPECT_EQ(s.adjacency[0], (Edges{{1, 1.0}}));  // added from 1's side; 0 never tried 2
  EXPECT_EQ(s.adjacency[2], (Edges{{1, 2.0}}));

  // k above the milestone count: every pair is tried once from each side.
  Roadmap t;
  t.milestones = {{0.0}, {1.0}, {3.0}};
  std::uint64_t calls = 0;
  connect_knn(t, 50, [&](std::span<const double>, std::span<const double>) { return ++calls, true; });
  EXPECT_EQ(calls, 3u);  // the reverse direction finds the edge present
  for (const auto& list : t.adjacency) EXPECT_EQ(list.size(), 2u);
}

TEST(Prm, QueryDirectEdgeAndDijkstra) {
  Roadmap r;
  // A square of milestones; start and goal hook to the nearest.
  r.milestones = {{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}};
  connect_knn(r, 2, kAlways);
  const Roadmap copy = r;
  // With a free direct edge, nothing through milestones is shorter.
  const auto direct = r.query(std::vector{0.1, 0.1}, std::vector{0.9, 0.9}, 1, kAlways);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, (Path{{0.1, 0.1}, {0.9, 0.9}}));
  EXPECT_EQ(r.adjacency, copy.adjacency);  // the query works on a copy

  // Without it, around the square: start -> 0 -> 1 -> 2 -> goal (or via 3).
  const MotionValid no_direct = [](std::span<const double> a, std::span<const double> b) {
    return !(std::abs(a[0] - 0.1) < 1e-12 && std::abs(b[0] - 0.9) < 1e-12 && std::abs(b[1] - 0.9) < 1e-12);
  };
  const auto around = r.query(std::vector{0.1, 0.1}, std::vector{0.9, 0.9}, 1, no_direct);
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(around->size(), 5u);
  EXPECT_EQ((*around)[1], (Config{0.0, 0.0}));
  EXPECT_EQ((*around)[3], (Config{1.0, 1.0}));
  // Ties between the two routes go to the lower index (via milestone 1).
  EXPECT_EQ((*around)[2], (Config{1.0, 0.0}));

  // Only successful connections count toward k when hooking in: the nearest
  // milestone refuses, the next one is taken.
  const MotionValid refuse_0 = [&](std::span<const double> a, std::span<const double> b) {
    if (b.size() == 2 && b[0] == 0.0 && b[1] == 0.0) return false;
    return no_direct(a, b);
  };
  const auto detour = r.query(std::vector{0.1, 0.1}, std::vector{0.9, 0.9}, 1, refuse_0);
  ASSERT_TRUE(detour.has_value());
  EXPECT_NE((*detour)[1], (Config{0.0, 0.0}));

  // A start that reaches nothing: no path.
  const MotionValid nothing = [](std::span<const double>, std::span<const double>) { return false; };
  EXPECT_FALSE(r.query(std::vector{0.1, 0.1}, std::vector{0.9, 0.9}, 3, nothing).has_value());
}

TEST(Prm, EmptyRoadmapFallsBackToTheDirectEdge) {
  ToyWorld full;
  full.obstacles.push_back({-1, -1, 2, 2});
  const Roadmap r = build_roadmap(testing::unit_square(), 1, 5, 3, full.config_valid(), full.motion_valid());
  EXPECT_TRUE(r.milestones.empty());
  EXPECT_EQ(full.config_checks, max_attempts(5));
  EXPECT_TRUE(r.query(std::vector{0.1, 0.1}, std::vector{0.2, 0.2}, 3, kAlways).has_value());
  EXPECT_FALSE(r.query(std::vector{0.1, 0.1}, std::vector{0.2, 0.2}, 3, full.motion_valid()).has_value());
}

TEST(Prm, WallWorldPathsAreFreeAndRepeatable) {
  ToyWorld w = testing::wall_world();
  const Roadmap r = build_roadmap(testing::unit_square(), 4, 150, 8, w.config_valid(), w.motion_valid());
  EXPECT_EQ(r.milestones.size(), 150u);
  for (const Config& m : r.milestones) EXPECT_TRUE(w.free(m));
  for (std::size_t i = 0; i < r.adjacency.size(); ++i) {
    for (const auto& [j, len] : r.adjacency[i]) {
      const auto& back = r.adjacency[j];
      EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const auto& e) { return e.first == i && e.second == len; }));
    }
  }
  const auto p = r.query(std::vector{0.1, 0.1}, std::vector{0.9, 0.1}, 8, w.motion_valid());
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(testing::path_free(w, *p));
  const Roadmap r2 = build_roadmap(testing::unit_square(), 4, 150, 8, w.config_valid(), w.motion_valid());
  EXPECT_EQ(r2.milestones, r.milestones);
  EXPECT_EQ(r2.adjacency, r.adjacency);
}

}  // namespace
}  // namespace quorvel::planning::prm
