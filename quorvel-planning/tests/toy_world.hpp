#pragma once
// A small configuration space for the planning algorithms without a robot:
// points of the plane (or of R^n) among axis-aligned rectangular obstacles,
// with counters of the validity calls.
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/planning/edge.hpp"

namespace quorvel::planning::testing {

struct Rect {
  double x0, y0, x1, y1;  // closed: the border blocks
};

struct ToyWorld {
  std::vector<Rect> obstacles;
  double resolution = 0.01;
  mutable std::uint64_t config_checks = 0;
  mutable std::uint64_t motion_checks = 0;

  bool free(std::span<const double> q) const {
    ++config_checks;
    for (double x : q) {
      if (!std::isfinite(x)) return false;
    }
    if (q.size() < 2) return true;
    for (const Rect& r : obstacles) {
      if (q[0] >= r.x0 && q[0] <= r.x1 && q[1] >= r.y0 && q[1] <= r.y1) return false;
    }
    return true;
  }
  ConfigValid config_valid() const {
    return [this](std::span<const double> q) { return free(q); };
  }
  MotionValid motion_valid() const {
    return [this](std::span<const double> a, std::span<const double> b) {
      ++motion_checks;
      return edge_valid(a, b, resolution, config_valid());
    };
  }
};

// The unit square with a wall across the middle that leaves a gap at the top.
inline ToyWorld wall_world() {
  ToyWorld w;
  w.obstacles.push_back(Rect{0.45, -1.0, 0.55, 0.8});
  return w;
}

inline Bounds unit_square() { return {{0.0, 1.0}, {0.0, 1.0}}; }

// True when each consecutive edge of the path passes the world's own edge test
// (a finer one may catch corners that the sampled test steps over).
inline bool path_free(const ToyWorld& w, const Path& path) {
  if (path.empty() || !w.free(path.front())) return false;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!edge_valid(path[i - 1], path[i], w.resolution, w.config_valid())) return false;
  }
  return true;
}

}  // namespace quorvel::planning::testing
