#pragma once
// Closed-form inverse kinematics of 6R arms with a spherical wrist in the
// canonical zero-rotation layout: axes z, y, y, z, y, z, every joint placement
// without rotation, the last three axes meeting in the wrist centre.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "quorvel/model/model.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::ik::analytic {

using Config6 = std::array<double, 6>;

struct Line {
  Eigen::Vector3d point;
  Eigen::Vector3d direction;  // any length; normalised inside
};

// The least-squares meeting point of three lines, only when the normal matrix
// is non-singular and the point lies within 1e-7 (root sum of squared
// distances) of all three.
std::optional<Eigen::Vector3d> intersect_lines(const std::array<Line, 3>& lines);

// Absent when the arm is not of the recognised kind; otherwise every verified,
// distinct branch inside the joint limits (at most 8, possibly none), nearest
// to the seed first when a seed is given.
std::optional<std::vector<Config6>> analytic_ik_6r(const model::Model& model, std::size_t frame,
                                                   const spatial::Se3& target,
                                                   std::optional<std::span<const double>> seed);

}  // namespace quorvel::ik::analytic
