// Distances, the straight-edge test and shortcut smoothing, over recorded
// validity calls.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/base/arith.hpp"
#include "quorvel/planning/edge.hpp"
#include "toy_world.hpp"

namespace quorvel::planning {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Edge, StepCounts) {
  struct Case {
    double d, spacing;
    std::optional<std::uint64_t> steps;
  };
  const Case cases[] = {
      {0.0, 0.05, 1},            // a zero-length edge still tests its end
      {0.05, 0.05, 1},           // exactly one spacing
      {0.051, 0.05, 2},          // ceil
      {1.0, 0.25, 4},
      {1e300, 0.05, std::nullopt},      // far above the cap
      {kInf, 0.05, std::nullopt},
      {kNaN, 0.05, std::nullopt},
      {0.0, 0.0, std::nullopt},         // 0/0
      {1.0, 5e-324, std::nullopt},      // subnormal spacing
      {1e6, 1.0, 1000000},              // at the cap
      {1e6 + 0.5, 1.0, std::nullopt},   // one past it
      {1.0, -0.5, std::nullopt},        // spacings that are not finite and > 0
      {1.0, kInf, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_steps(c.d, c.spacing), c.steps) << c.d << " / " << c.spacing;
  }
}

TEST(Edge, TestsPointsAfterTheStartInOrder) {
  std::vector<std::vector<double>> seen;
  const ConfigValid record = [&](std::span<const double> q) {
    seen.emplace_back(q.begin(), q.end());
    return true;
  };
  EXPECT_TRUE(edge_valid(std::vector{0.0, 0.0}, std::vector{0.3, 0.4}, 0.2, record));  // d = 0.5: 3 points
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_DOUBLE_EQ(seen[0][0], 0.1);
  EXPECT_DOUBLE_EQ(seen[1][1], 0.4 * 2.0 / 3.0);
  EXPECT_EQ(seen[2], (std::vector{0.3, 0.4}));  // b exactly

  seen.clear();
  EXPECT_TRUE(edge_valid(std::vector{1.0}, std::vector{1.0}, 0.2, record));
  EXPECT_EQ(seen, (std::vector<std::vector<double>>{{1.0}}));  // zero length: b once
}

TEST(Edge, InvalidCases) {
  const ConfigValid yes = [](std::span<const double>) { return true; };
  // Direction matters: a is never tested, b always is.
  const ConfigValid not_origin = [](std::span<const double> q) { return !(q[0] == 0.0); };
  EXPECT_TRUE(edge_valid(std::vector{0.0}, std::vector{1.0}, 0.1, not_origin));
  EXPECT_FALSE(edge_valid(std::vector{1.0}, std::vector{0.0}, 0.1, not_origin));
  // Lengths differ.
  EXPECT_FALSE(edge_valid(std::vector{0.0, 0.0}, std::vector{1.0}, 0.1, yes));
  // A length past the double range (limits near 1e308 on both sides).
  EXPECT_FALSE(edge_valid(std::vector{-1e308}, std::vector{1e308}, 1e308, yes));
  // Too many checks, and a NaN count.
  EXPECT_FALSE(edge_valid(std::vector{0.0}, std::vector{1.0}, 5e-324, yes));
  EXPECT_FALSE(edge_valid(std::vector{0.0}, std::vector{kNaN}, 0.1, yes));
  // Only the middle is blocked.
  const ConfigValid hole = [](std::span<const double> q) { return std::abs(q[0] - 0.5) > 0.01; };
  EXPECT_FALSE(edge_valid(std::vector{0.0}, std::vector{1.0}, 0.1, hole));
}

TEST(Edge, DistanceOverTheShorterLength) {
  EXPECT_DOUBLE_EQ(distance(std::vector{0.0, 0.0, 9.0}, std::vector{3.0, 4.0}), 5.0);
  EXPECT_EQ(distance(std::vector<double>{}, std::vector{1.0}), 0.0);
  EXPECT_EQ(distance(std::vector{-1e300}, std::vector{1e300}), kInf);
}

TEST(Edge, RandomConfigDrawsOncePerJoint) {
  SplitMix64 a(7), b(7);
  const Config q = random_config(a, {{-1.0, 1.0}, {2.0, 4.0}});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], -1.0 + b.next_f64() * 2.0);
  EXPECT_EQ(q[1], 2.0 + b.next_f64() * 2.0);
  EXPECT_EQ(a.state(), b.state());
}

// Draws of the smoothing reproduced by hand: seed XOR 5, two draws per
// attempt; a blocked pair is asked once, however often it is drawn.
TEST(Smooth, ReproducesTheAttemptSequence) {
  Path path;
  for (int i = 0; i < 12; ++i) path.push_back({double(i), double(i % 3)});
  const std::uint64_t seed = 99;
  // Blocks every shortcut but records the (i, j) pairs asked.
  std::vector<std::pair<double, double>> asked;
  const MotionValid never = [&](std::span<const double> a, std::span<const double> b) {
    asked.emplace_back(a[0], b[0]);
    return false;
  };
  EXPECT_EQ(smooth_path(path, seed, 60, never), path);
  SplitMix64 rng(seed ^ 5);
  std::vector<std::pair<double, double>> expected;
  int repeats = 0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    const std::size_t n = 12;
    const auto i = std::size_t(std::floor(rng.next_f64() * double(n - 2)));
    const auto j = std::min(n - 1, i + 2 + std::size_t(std::floor(rng.next_f64() * double((n - 2 - i) + 1))));
    const std::pair<double, double> pair{double(i), double(j)};
    if (std::find(expected.begin(), expected.end(), pair) == expected.end()) {
      expected.push_back(pair);
    } else {
      ++repeats;
    }
  }
  EXPECT_EQ(asked, expected);
  EXPECT_GT(repeats, 0);

  // After a cut the remaining waypoints keep their answers: with only (0, 2)
  // allowed, the path [0..5] loses waypoint 1 and nothing else, and no pair
  // is asked twice.
  Path six;
  for (int i = 0; i < 6; ++i) six.push_back({double(i)});
  asked.clear();
  const MotionValid only_02 = [&](std::span<const double> a, std::span<const double> b) {
    asked.emplace_back(a[0], b[0]);
    return a[0] == 0.0 && b[0] == 2.0;
  };
  const Path out = smooth_path(six, 5, 400, only_02);
  EXPECT_EQ(out, (Path{{0}, {2}, {3}, {4}, {5}}));
  auto sorted = asked;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

// The blocked-pair memo must be invisible: against the plain attempt loop
// (every attempt asks the edge test), random zigzags in a cluttered world
// smooth to exactly the same waypoints for every seed and attempt count.
TEST(Smooth, SameResultAsAskingEveryAttempt) {
  testing::ToyWorld w = testing::wall_world();
  w.obstacles.push_back({0.15, 0.3, 0.3, 0.45});
  w.obstacles.push_back({0.7, 0.1, 0.8, 0.6});
  auto plain = [&](Path p, std::uint64_t seed, std::uint64_t attempts) {
    if (attempts == 0 || p.size() <= 2) return p;
    SplitMix64 rng(seed ^ 5);
    for (std::uint64_t a = 0; a < attempts && p.size() >= 3; ++a) {
      const std::size_t n = p.size();
      const auto i = std::size_t(std::floor(rng.next_f64() * double(n - 2)));
      const auto j = std::min(n - 1, i + 2 + std::size_t(std::floor(rng.next_f64() * double((n - 2 - i) + 1))));
      if (j > i + 1 && edge_valid(p[i], p[j], w.resolution, w.config_valid())) {
        p.erase(p.begin() + std::ptrdiff_t(i + 1), p.begin() + std::ptrdiff_t(j));
      }
    }
    return p;
  };
  SplitMix64 gen(17);
  int shortened = 0;
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    Path zig;
    while (zig.size() < 25) {
      const Config q = random_config(gen, testing::unit_square());
      if (w.free(q)) zig.push_back(q);
    }
    for (std::uint64_t attempts : {1u, 5u, 40u, 300u}) {
      const Path got = smooth_path(zig, seed, attempts, w.motion_valid());
      EXPECT_EQ(got, plain(zig, seed, attempts)) << seed << " / " << attempts;
      shortened += got.size() < zig.size() ? 1 : 0;
    }
  }
  EXPECT_GT(shortened, 100);  // not vacuous: most runs cut something
}

TEST(Smooth, ShortcutsKeepTheEnds) {
  const MotionValid always = [](std::span<const double>, std::span<const double>) { return true; };
  // Three waypoints: the first attempt is always (0, 2).
  const Path three = {{0.0}, {5.0}, {1.0}};
  EXPECT_EQ(smooth_path(three, 1, 1, always), (Path{{0.0}, {1.0}}));
  // Unchanged: no attempts, or at most two waypoints.
  EXPECT_EQ(smooth_path(three, 1, 0, always), three);
  EXPECT_EQ(smooth_path(Path{{0.0}, {1.0}}, 1, 10, always), (Path{{0.0}, {1.0}}));
  EXPECT_EQ(smooth_path(Path{}, 1, 10, always), Path{});

  // A long path in the wall world shrinks but stays free and keeps its ends.
  const testing::ToyWorld w = testing::wall_world();
  Path zig;
  for (int i = 0; i <= 20; ++i) zig.push_back({i / 20.0 * 0.4, (i % 2) * 0.3 + 0.1});
  zig.push_back({0.5, 0.9});
  zig.push_back({0.9, 0.2});
  const Path out = smooth_path(zig, 3, 200, w.motion_valid());
  EXPECT_LT(out.size(), zig.size());
  EXPECT_EQ(out.front(), zig.front());
  EXPECT_EQ(out.back(), zig.back());
  EXPECT_TRUE(testing::path_free(w, out));
  EXPECT_LE(path_length(out), path_length(zig));
}

}  // namespace
}  // namespace quorvel::planning
