#pragma once
// Geometry of the Cartesian moves, free of the robot: the short-way slerp, the
// straight-line pose, the circle through three points, the limits of the path
// fraction, and the finite-difference derivatives of sampled rows.
#include <optional>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/motion/error.hpp"
#include "quorvel/spatial/se3.hpp"

namespace quorvel::motion::cartesian {

// Unit quaternion from q0 (s = 0) to q1 (s = 1), turning the short way. Equal
// orientations give q0; nearly equal ones a normalised linear blend.
spatial::Quat slerp_short(const spatial::Quat& q0, const spatial::Quat& q1, double s);

// The short-way rotation angle from orientation a to b, in [0, pi].
double rotation_angle(const spatial::Quat& a, const spatial::Quat& b);

// Translation along the segment, orientation by slerp_short.
spatial::Se3 move_l_pose(const spatial::Se3& start, const spatial::Se3& goal, double s);

// The circle c + r (cos(phi) u + sin(phi) w), oriented so that the sweep from
// phi = 0 (the start point) to phi = sweep passes the via point.
struct Arc {
  spatial::Vector3d centre = spatial::Vector3d::Zero();
  spatial::Vector3d u = spatial::Vector3d::Zero();
  spatial::Vector3d w = spatial::Vector3d::Zero();
  double radius = 0.0;
  double sweep = 0.0;  // in [0, 2 pi]; above pi when the via lies on the far side

  // The point at path fraction s.
  spatial::Vector3d point(double s) const;
  double length() const { return radius * sweep; }
};

// The arc from p1 through via to p3. Collinear (or coincident) points fail
// with Collinear; so do points so far apart that the circle overflows.
Result<Arc, MotionError> arc_through(const spatial::Vector3d& p1, const spatial::Vector3d& via,
                                     const spatial::Vector3d& p3);

// Velocity, acceleration and jerk limits of the path fraction s (per second).
struct PathLimits {
  double v = 0.0;
  double a = 0.0;
  double j = 0.0;
};

struct CartesianLimits {
  double v_lin = 0.25;
  double a_lin = 1.0;
  double j_lin = 5.0;
  double v_ang = 1.0;
  double a_ang = 5.0;
  double j_ang = 25.0;
};

// The linear limits over the path length, lowered by the angular limits over
// the rotation angle when both move. Absent when neither length nor angle
// exceeds 1e-9: nothing moves, so no fraction limits exist.
std::optional<PathLimits> path_limits(double length, double angle, const CartesianLimits& lim);

// Central differences inside, zeros at the first row, and at the last row
// zeros (at_rest) or a backward difference. Applied once for velocities and
// once more, to those, for accelerations.
struct FdDerivs {
  std::vector<std::vector<double>> qd;
  std::vector<std::vector<double>> qdd;
};
FdDerivs fd_derivs(const std::vector<std::vector<double>>& rows, double dt, bool at_rest);

}  // namespace quorvel::motion::cartesian
