#pragma once
// Convex hull vertex sets of point clouds (at most 1024 points enter the hull).
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace quorvel::model::hull {

// Largest number of points that enter face building; larger clouds are sampled
// (always keeping the six axis extremes).
inline constexpr std::size_t kMaxHullInput = 1024;

// One triangle of an incremental hull: vertex indices into the hulled point list,
// unit outward normal (away from the interior point) and the plane's reference
// point (the position of the first vertex).
struct Face {
  std::array<std::size_t, 3> v{};
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  Eigen::Vector3d reference = Eigen::Vector3d::Zero();
};

// The hull's vertices in input order (of the working set), or the deduplicated
// working set when no verified hull can be built (flat, collinear or too few
// points, or a work/face limit reached). Empty for an empty input.
std::vector<Eigen::Vector3d> convex_hull(std::span<const Eigen::Vector3d> points);

// The faces of the hull of at least four points; absent when the points span no
// volume, when fewer than four are given, or when the work or face limit is hit.
std::optional<std::vector<Face>> build_faces(std::span<const Eigen::Vector3d> points);

}  // namespace quorvel::model::hull
