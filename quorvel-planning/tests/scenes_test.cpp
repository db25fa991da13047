// The three planners on the primitive arm among cluttered boxes: returned
// waypoints are collision-free, the raw RRT* candidate never gets dearer with
// more iterations, and path lengths are printed against the RRT-Connect median.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "arm_scenes.hpp"
#include "quorvel/base/arith.hpp"
#include "quorvel/planning/planner.hpp"
#include "quorvel/planning/rrtstar.hpp"

namespace quorvel::planning {
namespace {

using testing::Scene;

// The scene's own pair, then `extra` pairs of free configurations whose
// straight edge is blocked.
std::vector<std::pair<Config, Config>> pairs(const Planner& p, const Scene& s, int extra) {
  std::vector<std::pair<Config, Config>> out{{s.start, s.goal}};
  SplitMix64 rng(1234);
  auto free_config = [&] {
    for (;;) {
      Config q = random_config(rng, p.sampling_bounds());
      if (p.config_valid(q)) return q;
    }
  };
  while (static_cast<int>(out.size()) < extra + 1) {
    Config a = free_config(), b = free_config();
    if (!p.motion_valid(a, b)) out.emplace_back(std::move(a), std::move(b));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

TEST(Scenes, WaypointsAreFreeAndVerifyShare) {
  const auto model = testing::arm7();
  const auto scenes = testing::arm7_scenes();
  ASSERT_GE(scenes.size(), 3u);
  int returned = 0, verified = 0;
  for (const Scene& s : scenes) {
    const Planner p = Planner::create(model, s.world, PlannerConfig{});
    for (const auto& [start, goal] : pairs(p, s, 3)) {
      for (std::uint64_t seed : {1u, 2u}) {
        PlannerConfig c;
        c.seed = seed;
        const Planner ps = Planner::create(model, s.world, c);
        const auto path = ps.plan(start, goal);
        ASSERT_TRUE(path.ok()) << s.name << ": " << path.error().message();
        ++returned;
        EXPECT_EQ(path->front(), start);
        EXPECT_EQ(path->back(), goal);
        for (const Config& q : *path) EXPECT_TRUE(ps.config_valid(q)) << s.name;
        verified += ps.verify_path(*path) ? 1 : 0;
      }
    }
  }
  std::printf("RRT-Connect: %d paths, %d pass verify (%.1f%%)\n", returned, verified, 100.0 * verified / returned);
  // Thin-obstacle misses are allowed, but they are rare on these scenes.
  EXPECT_GE(verified * 10, returned * 8);
}

// The first iterations of a longer run repeat a shorter run exactly, and costs
// only fall by rewiring, so the chosen candidate never gets dearer.
TEST(Scenes, RawRrtStarCostNeverRises) {
  const auto model = testing::arm7();
  int decreases = 0;
  for (const Scene& s : testing::arm7_scenes()) {
    const Planner p = Planner::create(model, s.world, PlannerConfig{});
    for (std::uint64_t seed : {2u, 3u}) {
      double last = std::numeric_limits<double>::infinity();
      std::printf("RRT* raw cost %-10s seed %d:", s.name.c_str(), int(seed));
      for (std::uint64_t iters : {100u, 400u, 1000u}) {
        const auto r = rrtstar::rrt_star(s.start, s.goal, p.sampling_bounds(), seed, iters, p.config().step,
                                         p.config().goal_bias, p.motion_validity());
        if (!r) {
          EXPECT_EQ(last, std::numeric_limits<double>::infinity()) << s.name << ": lost its path at " << iters;
          std::printf(" none");
          continue;
        }
        EXPECT_LE(r->cost, last) << s.name << " at " << iters;
        EXPECT_NEAR(r->cost, path_length(r->path), 1e-9);
        decreases += r->cost < last && last < std::numeric_limits<double>::infinity() ? 1 : 0;
        last = r->cost;
        std::printf(" %.4f", r->cost);
      }
      std::printf("\n");
    }
  }
  // Not vacuous: some runs do find cheaper candidates.
  EXPECT_GE(decreases, 1);
}

TEST(Scenes, LengthsAgainstRrtConnect) {
  const auto model = testing::arm7();
  for (const Scene& s : testing::arm7_scenes()) {
    std::vector<double> rrt;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      PlannerConfig c;
      c.seed = seed;
      const auto path = Planner::create(model, s.world, c).plan(s.start, s.goal);
      ASSERT_TRUE(path.ok()) << s.name;
      rrt.push_back(path_length(*path));
    }
    const Planner p = Planner::create(model, s.world, PlannerConfig{});
    const auto star = p.plan_optimal(s.start, s.goal, 600);
    const auto prm = p.plan_prm(s.start, s.goal, 300, 10);
    ASSERT_TRUE(star.ok()) << s.name << ": " << star.error().message();
    ASSERT_TRUE(prm.ok()) << s.name << ": " << prm.error().message();
    const double m = median(rrt);
    std::printf("%-10s RRT-Connect median %.3f  RRT*(600) %.3f (%.2fx)  PRM(300, 10) %.3f (%.2fx)\n", s.name.c_str(), m,
                path_length(*star), path_length(*star) / m, path_length(*prm), path_length(*prm) / m);
    for (const Config& q : *star) EXPECT_TRUE(p.config_valid(q));
    for (const Config& q : *prm) EXPECT_TRUE(p.config_valid(q));
  }
}

}  // namespace
}  // namespace quorvel::planning
