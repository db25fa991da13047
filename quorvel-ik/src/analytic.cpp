/*
 * Solves inverse kinematics in closed form for one arm shape: six revolute joints in a chain,
 * identity placement rotations, axes z, y, y, z, y, z, and a wrist whose last three axes meet in
 * one point. recognise checks that shape and extracts an Arm. analytic_ik_6r then maps the target
 * back to the wrist centre, solves the first joint from its horizontal offset, the elbow by the
 * law of cosines and the second joint from both, and finally the wrist as a z-y-z rotation. Each
 * raw candidate is moved into the joint limits, verified by forward kinematics and deduplicated,
 * and the list is sorted when a seed is given. An unrecognised model gives no list; a recognised
 * one with an unreachable target gives an empty list.
 */
#include "quorvel/ik/analytic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "quorvel/kinematics/kinematics.hpp"

namespace quorvel::ik::analytic {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using spatial::Se3;

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kShapeTol = 1e-9;
constexpr double kMeetTol = 1e-7;
// Lets an asin or acos argument exceed 1 by about 1e-9 of rounding before it is clamped into the
// domain.
constexpr double kRangeSlack = 1.000000001;
constexpr double kWristSingular = 1e-8;
constexpr double kLimitSlack = 1e-9;
constexpr double kVerifyTol = 1e-7;
constexpr double kDuplicateTol = 1e-6;

// Into (-pi, pi].
double wrap(double u) {
  // fmod keeps the sign of its argument, so a negative remainder is shifted up; the last test
  // sends -pi to pi, e.g. u = -pi gives fmod(0) - pi = -pi, returned as pi.
  double v = std::fmod(u + kPi, kTwoPi);
  if (v < 0.0) v += kTwoPi;
  v -= kPi;
  if (v <= -kPi) v += kTwoPi;
  return v;
}

// The geometry of a recognised arm.
struct Arm {
  Vector3d t0, t1;
  double a2 = 0.0;  // upper arm, t_2.z
  double d4 = 0.0;  // forearm, w.z
  // Sum of the y offsets from shoulder to wrist centre; joints 1 and 2 turn about y, which leaves
  // y offsets unchanged, so this sideways distance is the same for any q2 and q3.
  double lateral = 0.0;
  Se3 wrist_chain;  // P_3 P_4 P_5
  Vector3d wrist;   // the wrist centre in the elbow frame
  Se3 flange;       // the frame's placement F on the last body
};

// Joint 0 must be the root and joint i must hang on joint i - 1, with all six revolute; recognise
// checks the array sizes before this indexes them.
bool all_revolute_chain(const model::Model& m) {
  for (std::size_t i = 0; i < 6; ++i)
    if (m.kinds[i] != model::JointKind::Revolute) return false;
  if (m.parents[0].has_value()) return false;
  for (std::size_t i = 1; i < 6; ++i)
    if (m.parents[i] != std::optional<std::size_t>(i - 1)) return false;
  return true;
}

bool canonical_placements_and_axes(const model::Model& m) {
  static const std::array<Vector3d, 6> kAxes = {Vector3d::UnitZ(), Vector3d::UnitY(), Vector3d::UnitY(),
                                                Vector3d::UnitZ(), Vector3d::UnitY(), Vector3d::UnitZ()};
  // Each placement rotation must lie within kShapeTol of the identity (Frobenius norm) and each
  // axis within kShapeTol of its kAxes entry, so a 1e-6 tilt or a negated axis fails; the negated
  // <= also fails on NaN.
  for (std::size_t i = 0; i < 6; ++i)
    if (!((m.placements[i].rotation_matrix() - Matrix3d::Identity()).norm() <= kShapeTol)) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (!((m.axes[i] - kAxes[i]).norm() <= kShapeTol)) return false;
  return true;
}

// The nine recognition tests, in order; the arm's geometry when all pass.
std::optional<Arm> recognise(const model::Model& m, std::size_t frame) {
  // Sizes come first, so every index below 6 in the later tests is in bounds.
  if (m.ndof != 6 || m.kinds.size() < 6 || m.parents.size() < 6 || m.placements.size() < 6 || m.axes.size() < 6 ||
      m.limits.size() < 6) {
    return std::nullopt;
  }
  if (!all_revolute_chain(m)) return std::nullopt;
  // The frame must hang on the last joint's body; a frame on an earlier body or an index past the
  // frames is rejected.
  if (frame >= m.frames.size() || m.frames[frame].parent != std::optional<std::size_t>(5)) return std::nullopt;
  if (!canonical_placements_and_axes(m)) return std::nullopt;
  const Vector3d& t2 = m.placements[2].translation;
  if (!(std::abs(t2.x()) <= kShapeTol)) return std::nullopt;

  // Wrist axes 3, 4 and 5 at zero angles, expressed in the elbow frame (the body of joint 2): each
  // line passes through its joint origin along its rotated axis.
  const Se3 c0 = m.placements[3];
  const Se3 c1 = c0 * m.placements[4];
  const Se3 c2 = c1 * m.placements[5];
  const auto line = [&](const Se3& c, std::size_t joint) {
    return Line{c.translation, spatial::mul(c.rotation_matrix(), m.axes[joint])};
  };
  const auto w = intersect_lines({line(c0, 3), line(c1, 4), line(c2, 5)});
  if (!w) return std::nullopt;
  // The wrist centre must lie on the forearm line x = 0, and both the upper arm t2.z and the
  // forearm w.z must be nonzero, so 2 a2 d4 in the law of cosines is never zero.
  if (!(std::abs(w->x()) <= kShapeTol) || !(std::abs(t2.z()) >= kShapeTol) || !(std::abs(w->z()) >= kShapeTol)) {
    return std::nullopt;
  }
  const Vector3d& t1 = m.placements[1].translation;
  return Arm{m.placements[0].translation, t1, t2.z(), w->z(), t1.y() + t2.y() + w->y(), c2, *w,
             m.frames[frame].placement};
}

Matrix3d rot_z(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Matrix3d r;
  r << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
  return r;
}

Matrix3d rot_y(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Matrix3d r;
  r << c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c;
  return r;
}

// a * b with every entry summed left to right.
Matrix3d mul3(const Matrix3d& a, const Matrix3d& b) {
  Matrix3d c;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
  return c;
}

// Rz(q4) Ry(q5) Rz(q6) = R: two branches, or one at the wrist singularity
// where only q4 + q6 (or q4 - q6) is determined and q4 is taken from the seed.
std::vector<std::array<double, 3>> wrist_branches(const Matrix3d& r, double q4_hint) {
  // For R = Rz(q4) Ry(q5) Rz(q6) the third column is (c4 s5, s4 s5, c5) and the third row (-s5 c6,
  // s5 s6, c5), so s5 = |sin q5| and each atan2 reads one angle; the second branch negates q5 and
  // turns q4 and q6 by a half turn.
  const double s5 = std::sqrt(r(0, 2) * r(0, 2) + r(1, 2) * r(1, 2));
  if (s5 >= kWristSingular) {
    return {{std::atan2(r(1, 2), r(0, 2)), std::atan2(s5, r(2, 2)), std::atan2(r(2, 1), -r(2, 0))},
            {std::atan2(-r(1, 2), -r(0, 2)), -std::atan2(s5, r(2, 2)), std::atan2(-r(2, 1), r(2, 0))}};
  }
  const double q4 = q4_hint;
  // With q5 = 0 only q4 + q6 appears in R, so q6 is what remains after the seed's q4; with q5 = pi
  // only q4 - q6 appears.
  if (r(2, 2) >= 0.0) return {{q4, 0.0, std::atan2(r(1, 0), r(0, 0)) - q4}};
  return {{q4, kPi, q4 - std::atan2(-r(0, 1), -r(0, 0))}};
}

// Into the joint's limits by whole turns (first fit of u - 4pi ... u + 4pi,
// then clamped), or wrapped into (-pi, pi] for a joint without limits.
std::optional<double> map_into_range(double u, const std::optional<model::JointLimits>& limits) {
  if (!limits) return wrap(u);
  const auto [lo, hi] = *limits;
  // Example: limits [-pi, 3pi], u = -3.2: -3.2 - 4pi, -3.2 - 2pi and -3.2 all lie below -pi, so
  // -3.2 + 2pi ≈ 3.083 is returned; a value up to 1e-9 outside is accepted and then clamped onto
  // the limit.
  for (const double turns : {-2.0, -1.0, 0.0, 1.0, 2.0}) {
    const double v = u + turns * kTwoPi;
    if (v >= lo - kLimitSlack && v <= hi + kLimitSlack) return std::clamp(v, lo, hi);
  }
  // No turn fits, and the caller drops the whole candidate.
  return std::nullopt;
}

bool reproduces(const model::Model& m, std::size_t frame, const Config6& q, const Se3& target) {
  const Se3 pose = kinematics::fk_frame(m, q, frame);
  const spatial::Vector6d e = spatial::Se3::log(pose.inverse() * target);
  double s = 0.0;
  for (int i = 0; i < 6; ++i) s += e[i] * e[i];
  // Every branch is re-checked, because clamping, the slacks and near-singular atan2 calls can
  // give a configuration off the target; a NaN sum fails the < test.
  return std::sqrt(s) < kVerifyTol;
}

bool is_duplicate(const std::vector<Config6>& list, const Config6& q) {
  return std::any_of(list.begin(), list.end(), [&](const Config6& p) {
    // Joints are compared modulo whole turns; at a stretched elbow acos(g) = 0 gives two equal
    // branches, and the second is dropped here.
    for (std::size_t i = 0; i < 6; ++i)
      if (!(std::abs(wrap(p[i] - q[i])) < kDuplicateTol)) return false;
    return true;
  });
}

// Stable, nearest first; a NaN distance sorts last so the order stays strict.
void sort_by_seed(std::vector<Config6>& list, std::span<const double> seed) {
  // A seed shorter than six orders by its own joints only; an empty one makes every key 0, so the
  // stable sort keeps enumeration order. Wrapped differences let a seed whole turns away from a
  // branch still select it.
  const std::size_t n = std::min<std::size_t>(6, seed.size());
  std::vector<std::pair<double, Config6>> keyed;
  keyed.reserve(list.size());
  for (const Config6& q : list) {
    double key = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = wrap(q[i] - seed[i]);
      key += d * d;
    }
    if (std::isnan(key)) key = std::numeric_limits<double>::infinity();
    keyed.emplace_back(key, q);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].second;
}

// The transposed cofactor matrix, so that a^-1 = adjugate(a) / det(a).
Matrix3d adjugate(const Matrix3d& a) {
  Matrix3d c;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Cyclic indices give each 2x2 minor with its cofactor sign built in; writing to c(j, i)
      // transposes.
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      c(j, i) = a(i1, j1) * a(i2, j2) - a(i1, j2) * a(i2, j1);
    }
  }
  return c;
}

}  // namespace

// Least-squares meeting point: P_k = I - d d^T projects onto the plane normal to line k, and x
// solves (sum P_k) x = sum P_k p_k, minimising the summed squared distances to the three lines.
std::optional<Vector3d> intersect_lines(const std::array<Line, 3>& lines) {
  std::array<Matrix3d, 3> proj;
  Matrix3d a = Matrix3d::Zero();
  Vector3d b = Vector3d::Zero();
  for (std::size_t k = 0; k < 3; ++k) {
    const Vector3d d = lines[k].direction.normalized();
    proj[k] = Matrix3d::Identity() - d * d.transpose();
    a += proj[k];
    b += spatial::mul(proj[k], lines[k].point);
  }
  // Cofactor solve: det by the first row, x = adj(a) b / det.
  const Matrix3d adj = adjugate(a);
  const double det = a(0, 0) * adj(0, 0) + a(0, 1) * adj(1, 0) + a(0, 2) * adj(2, 0);
  // Three parallel lines make sum P_k singular; a NaN direction gives a NaN det, which passes here
  // but fails the distance test below.
  if (det == 0.0) return std::nullopt;
  const Vector3d adj_b = spatial::mul(adj, b);
  const Vector3d x(adj_b[0] / det, adj_b[1] / det, adj_b[2] / det);
  double sq = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const Vector3d off = spatial::mul(proj[k], x - lines[k].point);
    sq += off[0] * off[0] + off[1] * off[1] + off[2] * off[2];
  }
  if (std::sqrt(sq) < kMeetTol) return x;
  return std::nullopt;
}

std::optional<std::vector<Config6>> analytic_ik_6r(const model::Model& model, std::size_t frame,
                                                   const spatial::Se3& target,
                                                   std::optional<std::span<const double>> seed) {
  const std::optional<Arm> arm = recognise(model, frame);
  if (!arm) return std::nullopt;
  std::vector<Config6> out;

  // Pose of the last body: the target with the frame's own placement F removed.
  const Se3 body5 = target * arm->flange.inverse();
  // wrist_chain^-1 moves the centre from the elbow frame into the last body at zero wrist angles;
  // every wrist axis passes through it, so that position holds at any wrist angles, and body5 then
  // takes it to the world.
  const Vector3d c = body5.transform_point(arm->wrist_chain.inverse().transform_point(arm->wrist));
  const double gx = c.x() - arm->t0.x(), gy = c.y() - arm->t0.y();
  const double r = std::sqrt(gx * gx + gy * gy);
  // h is the height above the shoulder at t0.z + t1.z.
  const double h = c.z() - arm->t0.z() - arm->t1.z();
  // r near 0 leaves q1 undetermined, and |lateral| > r means the centre lies closer to the first
  // axis than the sideways offset allows; both give an empty list, not an absent one.
  if (r < 1e-9 || !(std::abs(arm->lateral / r) <= kRangeSlack)) return out;
  const double s = std::clamp(arm->lateral / r, -1.0, 1.0);
  const double phi = std::atan2(gy, gx);
  const double a2 = arm->a2, d4 = arm->d4;
  const Matrix3d r_target = target.rotation_matrix();
  const Matrix3d r_flange_t = arm->flange.rotation_matrix().transpose();
  // Used only at the wrist singularity; without a seed of at least four joints, q4 there is 0.
  const double q4_hint = seed && seed->size() >= 4 ? (*seed)[3] : 0.0;

  // The centre's offset along the turned y axis must equal lateral, i.e. sin(phi - q1) = s, whose
  // two solutions these are.
  for (const double q1 : {phi - std::asin(s), phi - (kPi - std::asin(s))}) {
    const double rho = gx * std::cos(q1) + gy * std::sin(q1) - arm->t1.x();
    // Law of cosines: rho^2 + h^2 = a2^2 + d4^2 + 2 a2 d4 cos q3; a |g| beyond the slack means
    // this shoulder branch cannot reach.
    double g = (h * h + rho * rho - a2 * a2 - d4 * d4) / (2.0 * a2 * d4);
    if (!(std::abs(g) <= kRangeSlack)) continue;
    g = std::clamp(g, -1.0, 1.0);
    for (const double q3 : {std::acos(g), -std::acos(g)}) {
      const double q2 = std::atan2(rho, h) - std::atan2(d4 * std::sin(q3), a2 + d4 * std::cos(q3));
      // Joints 1 and 2 share the y axis, so their rotations combine into Ry(q2 + q3); rw is the
      // rotation the wrist must supply between them and the target with the flange rotation
      // removed.
      const Matrix3d rw = mul3(mul3(mul3(rot_z(q1), rot_y(q2 + q3)).transpose(), r_target), r_flange_t);
      for (const auto& wr : wrist_branches(rw, q4_hint)) {
        const Config6 raw = {q1, q2, q3, wr[0], wr[1], wr[2]};
        Config6 cand;
        bool fits = true;
        // One joint that no turn can fit drops the whole candidate; at most 2 x 2 x 2 = 8 survive.
        for (std::size_t i = 0; i < 6 && fits; ++i) {
          const auto v = map_into_range(raw[i], model.limits[i]);
          fits = v.has_value();
          if (fits) cand[i] = *v;
        }
        if (!fits || !reproduces(model, frame, cand, target) || is_duplicate(out, cand)) continue;
        out.push_back(cand);
      }
    }
  }
  // Without a seed the list stays in enumeration order.
  if (seed) sort_by_seed(out, *seed);
  return out;
}

}  // namespace quorvel::ik::analytic
