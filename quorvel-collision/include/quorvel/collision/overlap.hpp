#pragma once
// The geometric core of the collision model: placed primitives, their support
// functions, the boolean overlap test (closed forms for common pairs, GJK for the
// rest) and penetration contacts by GJK + EPA. World coordinates, metres.
//
// Every test counts touching as overlap, and every case GJK cannot decide
// (degenerate simplex, iteration limit) counts as overlap too: only a support
// point that fails to reach the origin proves separation.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorvel/spatial/types.hpp"

namespace quorvel::collision {

using spatial::Matrix3d;
using spatial::Vector3d;

// An oriented box: the columns of `rotation` are its axes in world coordinates.
struct Obb {
  Vector3d centre = Vector3d::Zero();
  Matrix3d rotation = Matrix3d::Identity();
  Vector3d half_extents = Vector3d::Zero();
};

struct Sphere {
  Vector3d centre = Vector3d::Zero();
  double radius = 0.0;
};

// A convex hull's points in world coordinates; the margin is applied by the
// support function, so it acts as a sphere swept over the hull. A hull without
// points has no volume and overlaps nothing.
struct Hull {
  double margin = 0.0;
  std::vector<Vector3d> points;
};

// The segment a-b swept by a sphere of `radius`.
struct Capsule {
  Vector3d a = Vector3d::Zero();
  Vector3d b = Vector3d::Zero();
  double radius = 0.0;
};

using Prim = std::variant<Obb, Sphere, Hull, Capsule>;

// Moving collider A by -depth * normal separates the pair; the normal points
// from A into B and `witness` lies on A.
struct Contact {
  Vector3d normal = Vector3d::Zero();
  double depth = 0.0;
  Vector3d witness = Vector3d::Zero();
};

// A vertex of the EPA polytope: a point of A - B and the support point of A it
// came from.
struct Sv {
  Vector3d w = Vector3d::Zero();
  Vector3d sa = Vector3d::Zero();
};

// A face of the EPA polytope: vertex indices, unit outward normal and its
// (non-negative) distance to the origin.
struct Face {
  std::array<std::size_t, 3> idx{};
  Vector3d n = Vector3d::Zero();
  double distance = 0.0;
};

// The start of GJK: box and sphere centre, capsule midpoint, mean of hull points.
Vector3d prim_centre(const Prim& p);

// The support point of `p` in direction d (any length; a zero d gives the
// centre, the segment end or the first hull point without the rounding part).
Vector3d prim_support(const Prim& p, const Vector3d& d);

// True when the two primitives overlap or touch.
bool intersects(const Prim& a, const Prim& b);

// Boolean GJK on any pair (what intersects uses when no closed form exists).
bool gjk_intersects(const Prim& a, const Prim& b);

// Penetration contact of an overlapping pair by GJK + EPA; absent when GJK does
// not end by enclosing the origin, EPA finds no usable face, or a point of the
// polytope is not finite (overflowing or NaN geometry).
std::optional<Contact> penetration(const Prim& a, const Prim& b);

// The contact of one EPA face: the origin's projection onto the face in
// barycentric coordinates, carried over to the support points on A. Absent for a
// face too thin to project onto.
std::optional<Contact> contact_from_face(std::span<const Sv> vertices, const Face& face);

}  // namespace quorvel::collision
