#include "quorvel/motion/cartesian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/kinematics/kinematics.hpp"
#include "quorvel/model/model.hpp"
#include "quorvel/motion/scurve.hpp"

namespace qm = quorvel::motion;
namespace qc = quorvel::motion::cartesian;
namespace e = quorvel::motion::errors;
using quorvel::spatial::Quat;
using quorvel::spatial::Se3;
using quorvel::spatial::Vector3d;
using Vec = std::vector<double>;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 6R arm, straight up at q = 0 (the edge of its workspace).
const quorvel::model::Model& arm() {
  static const quorvel::model::Model m = [] {
    auto r = quorvel::model::Model::from_urdf(std::string(QUORVEL_TEST_DATA_DIR) + "/cartesian_6r.urdf");
    if (!r.ok()) throw std::runtime_error("cartesian_6r.urdf does not load");
    return std::move(r).value();
  }();
  return m;
}

const Vec kBent{0.2, -0.5, 1.4, 0.1, 0.9, 0.3};

std::size_t tip() { return arm().tip_frame(); }

Se3 fk(const Vec& q) { return quorvel::kinematics::fk_frame(arm(), q, tip()); }

Quat axis_angle(const Vector3d& axis, double angle) {
  const Vector3d a = axis.normalized() * std::sin(angle / 2.0);
  return Quat{a.x(), a.y(), a.z(), std::cos(angle / 2.0)};
}

qc::CartesianMoveOpts opts(std::size_t nlimits = 6, double vel = 2.0) {
  qc::CartesianMoveOpts o;
  o.limits = qm::MotionLimits{Vec(nlimits, vel), Vec(nlimits, 5 * vel), Vec(nlimits, 50 * vel)};
  return o;
}

// The start pose moved by `d` and turned by `turn` about `axis` (world axes).
Se3 shifted(const Vec& q, const Vector3d& d, const Vector3d& axis = {0, 0, 1}, double turn = 0.0) {
  Se3 x = fk(q);
  x.translation += d;
  x.rotation = axis_angle(axis, turn) * x.rotation;
  return x;
}

std::string text(const quorvel::Result<qm::Trajectory, qm::MotionError>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Every knot of a trajectory solved at a fixed spacing; velocity and
// acceleration rows as long as the positions.
void expect_knot_form(const qm::Trajectory& tr, qm::TrajectoryKind kind) {
  EXPECT_EQ(tr.kind, kind);
  EXPECT_TRUE(tr.q_start.empty());
  EXPECT_TRUE(tr.profiles.empty());
  ASSERT_GE(tr.knots_q.size(), 2u);
  EXPECT_EQ(tr.knots_qd.size(), tr.knots_q.size());
  EXPECT_EQ(tr.knots_qdd.size(), tr.knots_q.size());
  EXPECT_EQ(tr.ndof, 6u);
  EXPECT_EQ(tr.duration, tr.dt * static_cast<double>(tr.knots_q.size() - 1));
  EXPECT_EQ(tr.knots_qd.front(), Vec(6, 0.0));
}

// The largest angle between two orientations.
double angle_between(const Quat& a, const Quat& b) { return qc::rotation_angle(a, b); }

}  // namespace

TEST(CartesianMove, ChecksInOrder) {
  const Se3 goal = shifted(kBent, {0.05, 0, 0});
  const Se3 here = fk(kBent);
  Se3 nan_goal = goal;
  nan_goal.rotation.w = kNan;
  Se3 inf_goal = goal;
  inf_goal.translation.z() = kInf;
  const std::string mismatch = "dimension mismatch (q/limits vs ndof)";
  const auto with = [](auto edit) {
    qc::CartesianMoveOpts o = opts();
    edit(o);
    return o;
  };
  const struct {
    Vec q;
    Se3 goal;
    qc::CartesianMoveOpts o;
    std::string text;
  } cases[] = {
      {Vec(5, 0.0), goal, opts(), mismatch},
      {Vec(7, 0.0), goal, opts(), mismatch},
      // Fewer velocity limits than joints, tested right after q_start and
      // before every other check; more limits than joints are accepted.
      {kBent, nan_goal, opts(1), mismatch},
      {kBent, goal, opts(5), mismatch},
      {kBent, goal, opts(8), "ok"},
      {kBent, goal, with([](auto& o) { o.v_lin = 0; }), "invalid Cartesian move parameter: v_lin"},
      {kBent, goal, with([](auto& o) { o.v_lin = -1; o.v_ang = 0; }), "invalid Cartesian move parameter: v_lin"},
      {kBent, goal, with([](auto& o) { o.a_lin = kNan; }), "invalid Cartesian move parameter: a_lin"},
      {kBent, goal, with([](auto& o) { o.j_lin = kInf; }), "invalid Cartesian move parameter: j_lin"},
      {kBent, goal, with([](auto& o) { o.v_ang = -kInf; }), "invalid Cartesian move parameter: v_ang"},
      {kBent, goal, with([](auto& o) { o.a_ang = -0.0; }), "invalid Cartesian move parameter: a_ang"},
      {kBent, goal, with([](auto& o) { o.j_ang = -1e-300; }), "invalid Cartesian move parameter: j_ang"},
      {kBent, nan_goal, with([](auto& o) { o.dt = 0; }), "invalid Cartesian move parameter: dt"},
      {kBent, nan_goal, opts(), "invalid Cartesian move parameter: goal pose is non-finite"},
      {kBent, inf_goal, opts(), "invalid Cartesian move parameter: goal pose is non-finite"},
      {kBent, here, opts(), "zero-length Cartesian segment with no rotation"},
      // A positive subnormal angular limit passes the check (and is unused by a
      // pure translation).
      {kBent, goal, with([](auto& o) { o.a_ang = 5e-324; }), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(qc::move_l(arm(), tip(), c.q, c.goal, c.o)), c.text) << c.text;
  }
  // Callers resolve frames; an index past the frames is refused, not read.
  EXPECT_EQ(text(qc::move_l(arm(), 99, kBent, goal, opts())),
            "invalid Cartesian move parameter: frame index 99 out of range (8 frames)");
}

TEST(CartesianMove, ArcChecksInOrder) {
  const Se3 start = fk(kBent);
  const Vector3d p1 = start.translation;
  const Se3 end = shifted(kBent, {0.1, 0.1, 0});
  const Vector3d via = p1 + Vector3d(0.07, 0.0, 0.03);
  Se3 nan_end = end;
  nan_end.translation.x() = kNan;
  const std::string collinear = "three points are collinear; no arc defined";
  const std::string non_finite = "invalid Cartesian move parameter: via/end pose is non-finite";
  const struct {
    Vec q;
    Vector3d via;
    Se3 end;
    std::size_t nlimits;
    std::string text;
  } cases[] = {
      {Vec(5, 0.0), via, nan_end, 6, "dimension mismatch (q/limits vs ndof)"},
      {kBent, via, nan_end, 1, "dimension mismatch (q/limits vs ndof)"},
      {kBent, via, nan_end, 6, non_finite},
      {kBent, Vector3d(0, kInf, 0), end, 6, non_finite},
      {kBent, p1 + Vector3d(0.05, 0.05, 0), end, 6, collinear},  // on the chord
      {kBent, p1 + Vector3d(0.2, 0.2, 0), end, 6, collinear},    // beyond the end
      {kBent, p1, end, 6, collinear},                            // via on the start
      {kBent, end.translation, end, 6, collinear},               // via on the end
      {kBent, via, start, 6, collinear},                         // end on the start
      {kBent, via, end, 6, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(qc::move_c(arm(), tip(), c.q, c.via, c.end, opts(c.nlimits))), c.text) << c.text;
  }
}

// Every knot lies on the line, turned by the slerp of the start and goal
// orientations at the knot's own fraction.
TEST(CartesianMove, LineKnotsLieOnTheLine) {
  const Se3 start = fk(kBent);
  const Se3 goal = shifted(kBent, {0.15, -0.1, 0.05}, {1, 0, 1}, 0.4);
  const auto r = qc::move_l(arm(), tip(), kBent, goal, opts());
  ASSERT_TRUE(r.ok()) << text(r);
  const qm::Trajectory& tr = *r;
  expect_knot_form(tr, qm::TrajectoryKind::MoveL);
  EXPECT_TRUE(tr.completed);
  EXPECT_EQ(tr.reached, 1.0);
  EXPECT_EQ(tr.knots_qd.back(), Vec(6, 0.0));
  EXPECT_EQ(tr.limits.vel, opts().limits.vel);

  // Knot count and spacing from the one S-curve of the fraction.
  const double length = (goal.translation - start.translation).norm();
  const double angle = qc::rotation_angle(start.rotation, goal.rotation);
  const auto pl = qc::path_limits(length, angle, qc::CartesianLimits{});
  const double t = qm::plan_scurve(1.0, pl->v, pl->a, pl->j).duration();
  const double n = std::ceil(std::max(t, 0.01) / 0.01);
  EXPECT_EQ(tr.knots_q.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(tr.dt, std::max(t, 0.01) / n);

  const Vector3d dir = (goal.translation - start.translation) / length;
  double prev_s = -1.0;
  for (const Vec& q : tr.knots_q) {
    const Se3 x = fk(q);
    const Vector3d d = x.translation - start.translation;
    const double s = d.dot(dir) / length;
    EXPECT_LT((d - dir * (s * length)).norm(), 2e-6);
    EXPECT_GT(s, prev_s - 2e-6);
    EXPECT_LT(angle_between(x.rotation, qc::slerp_short(start.rotation, goal.rotation, s)), 2e-6);
    prev_s = s;
  }
  EXPECT_LT((fk(tr.knots_q.front()).translation - start.translation).norm(), 1e-6);
  EXPECT_LT((fk(tr.knots_q.back()).translation - goal.translation).norm(), 1e-6);
  // Inside, knot velocities are central differences of the knots.
  const std::size_t k = tr.knots_q.size() / 2;
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(tr.knots_qd[k][j], (tr.knots_q[k + 1][j] - tr.knots_q[k - 1][j]) / (2.0 * tr.dt));
  }
  // Equal inputs, equal results.
  const auto again = qc::move_l(arm(), tip(), kBent, goal, opts());
  EXPECT_EQ(again->knots_q, tr.knots_q);
}

TEST(CartesianMove, PureRotationUsesTheAngularLimits) {
  const Se3 start = fk(kBent);
  Se3 goal = start;
  goal.rotation = start.rotation * axis_angle({0, 0, 1}, 0.8);  // about the tool axis
  const auto r = qc::move_l(arm(), tip(), kBent, goal, opts());
  ASSERT_TRUE(r.ok()) << text(r);
  const double t = qm::plan_scurve(1.0, 1.0 / 0.8, 5.0 / 0.8, 25.0 / 0.8).duration();
  const double n = std::ceil(t / 0.01);
  EXPECT_EQ(r->knots_q.size(), static_cast<std::size_t>(n) + 1);
  for (const Vec& q : r->knots_q) {
    EXPECT_LT((fk(q).translation - start.translation).norm(), 2e-6);
  }
  EXPECT_LT(angle_between(fk(r->knots_q.back()).rotation, goal.rotation), 2e-6);
}

TEST(CartesianMove, ProfileShorterThanTheStepGivesTwoKnots) {
  qc::CartesianMoveOpts o = opts();
  o.dt = 10.0;
  const auto r = qc::move_l(arm(), tip(), kBent, shifted(kBent, {0.002, 0, 0}), o);
  ASSERT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(r->knots_q.size(), 2u);
  EXPECT_EQ(r->dt, 10.0);
  EXPECT_EQ(r->duration, 10.0);
  EXPECT_EQ(r->knots_qd, (std::vector<Vec>{Vec(6, 0.0), Vec(6, 0.0)}));
}

TEST(CartesianMove, ArcKnotsLieOnTheCircleAndPassTheVia) {
  const Se3 start = fk(kBent);
  const Vector3d p1 = start.translation;
  // The circle of radius 0.08 about p1 + (0, 0.08, 0) in the world xy plane;
  // the end a quarter turn away, the via on the far side so that the sweep is
  // 3 pi / 2.
  const Vector3d c = p1 + Vector3d(0, 0.08, 0);
  const Vector3d via = c + Vector3d(0, 0.08, 0);
  Se3 end = shifted(kBent, Vector3d(-0.08, 0.08, 0), {0, 1, 0}, 0.3);
  const auto r = qc::move_c(arm(), tip(), kBent, via, end, opts());
  ASSERT_TRUE(r.ok()) << text(r);
  const qm::Trajectory& tr = *r;
  expect_knot_form(tr, qm::TrajectoryKind::MoveC);
  EXPECT_TRUE(tr.completed);

  const auto arc = qc::arc_through(p1, via, end.translation);
  ASSERT_TRUE(arc.ok());
  EXPECT_NEAR(arc->sweep, 3 * std::acos(0.0), 1e-12);
  double closest_to_via = kInf, prev_phi = -1.0;
  for (const Vec& q : tr.knots_q) {
    const Se3 x = fk(q);
    const Vector3d d = x.translation - c;
    EXPECT_LT(std::fabs(d.z()), 2e-6);
    EXPECT_LT(std::fabs(d.norm() - 0.08), 2e-6);
    double phi = std::atan2(d.dot(arc->w), d.dot(arc->u));
    if (phi < -1e-6) phi += 2 * std::numbers::pi;
    EXPECT_GT(phi, prev_phi - 1e-6);
    EXPECT_LT(angle_between(x.rotation, qc::slerp_short(start.rotation, end.rotation, phi / arc->sweep)), 2e-6);
    prev_phi = phi;
    closest_to_via = std::min(closest_to_via, (x.translation - via).norm());
  }
  EXPECT_NEAR(prev_phi, arc->sweep, 2e-6 / 0.08);  // 2 um along the arc
  // The knots are at most v_lin * dt = 2.5 mm apart along the arc.
  EXPECT_LT(closest_to_via, 0.0025);
}

TEST(CartesianMove, UnreachableGoalGivesThePrefix) {
  // 1 m further up than the arm reaches.
  const Se3 goal = shifted(kBent, {0, 0, 1.0});
  const auto r = qc::move_l(arm(), tip(), kBent, goal, opts());
  ASSERT_TRUE(r.ok()) << text(r);
  const qm::Trajectory& tr = *r;
  expect_knot_form(tr, qm::TrajectoryKind::MoveL);
  EXPECT_FALSE(tr.completed);
  EXPECT_GT(tr.reached, 0.0);
  EXPECT_LT(tr.reached, 1.0);
  // reached is the fraction of the last solved knot.
  const Se3 last = fk(tr.knots_q.back());
  EXPECT_NEAR(last.translation.z() - fk(kBent).translation.z(), tr.reached * 1.0, 2e-6);
  // The prefix ends in motion: backward differences at the last knot.
  const std::size_t n = tr.knots_q.size();
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(tr.knots_qd[n - 1][j], (tr.knots_q[n - 1][j] - tr.knots_q[n - 2][j]) / tr.dt);
  }
  EXPECT_NE(tr.knots_qd.back(), Vec(6, 0.0));

  // Without allow_partial the same move fails at the sample after the prefix.
  qc::CartesianMoveOpts o = opts();
  o.allow_partial = false;
  const auto f = qc::move_l(arm(), tip(), kBent, goal, o);
  ASSERT_FALSE(f.ok());
  const auto* u = f.error().get<e::IkUnreachable>();
  ASSERT_NE(u, nullptr);
  EXPECT_GT(u->s, tr.reached);
  EXPECT_GE(u->residual, 1e-6);
  EXPECT_EQ(f.error().message(), (qm::MotionError{e::IkUnreachable{u->s, u->residual}}).message());
  EXPECT_EQ(f.error().message().rfind("IK unreachable at path fraction s=0.", 0), 0u);
}

TEST(CartesianMove, FailureAtTheSecondSampleIsAnError) {
  // From the stretched arm straight up: the first sample is the start, the
  // second (0.1 s on) already out of reach.
  const Vec up(6, 0.0);
  qc::CartesianMoveOpts o = opts();
  o.dt = 0.1;
  const auto r = qc::move_l(arm(), tip(), up, shifted(up, {0, 0, 0.1}), o);
  ASSERT_FALSE(r.ok());
  const auto* u = r.error().get<e::IkUnreachable>();
  ASSERT_NE(u, nullptr) << r.error().message();
  const double length = (shifted(up, {0, 0, 0.1}).translation - fk(up).translation).norm();
  const auto p = qm::plan_scurve(1.0, 0.25 / length, 1.0 / length, 5.0 / length);
  const double ds = p.duration() / std::ceil(p.duration() / 0.1);
  EXPECT_EQ(u->s, p.sample(ds).pos);
}

TEST(CartesianMove, OneIkAttemptPerSample) {
  // Swinging the tool about the base axis drives joint 1 into its limit of 3;
  // the seed attempt stops there. A random restart would find the same pose
  // with joint 1 one turn lower (a branch flip); the sampler makes one attempt
  // from the seed whatever the options ask for.
  Vec q = kBent;
  q[0] = 2.9;
  Se3 goal = fk(q);
  goal.translation = axis_angle({0, 0, 1}, 0.4).to_matrix() * goal.translation;
  qc::CartesianMoveOpts o = opts();
  o.allow_partial = false;
  o.ik_opts.restarts = 50;
  const auto r = qc::move_l(arm(), tip(), q, goal, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<e::IkUnreachable>()) << r.error().message();
}

TEST(CartesianMove, BranchFlips) {
  const Se3 goal = shifted(kBent, {0.1, 0, 0});
  // A jump limit below any step: the second sample (far enough on at dt = 0.1
  // for the IK to move at all) flips, which is an error even with allow_partial.
  qc::CartesianMoveOpts o = opts();
  o.max_jump = 1e-9;
  o.dt = 0.1;
  const auto r = qc::move_l(arm(), tip(), kBent, goal, o);
  ASSERT_FALSE(r.ok());
  const auto* b = r.error().get<e::BranchFlip>();
  ASSERT_NE(b, nullptr) << r.error().message();
  EXPECT_GT(b->jump, 1e-9);
  EXPECT_EQ(r.error().message(), (qm::MotionError{e::BranchFlip{b->s, b->jump}}).message());

  // A limit that the early, slow steps respect and the fast middle does not:
  // a partial trajectory up to the flip.
  const auto full = qc::move_l(arm(), tip(), kBent, goal, opts());
  ASSERT_TRUE(full.ok());
  double largest = 0.0;
  for (std::size_t k = 1; k < full->knots_q.size(); ++k) {
    for (std::size_t j = 0; j < 6; ++j) {
      largest = std::max(largest, std::fabs(full->knots_q[k][j] - full->knots_q[k - 1][j]));
    }
  }
  o.dt = 0.01;
  o.max_jump = largest * 0.9;
  const auto partial = qc::move_l(arm(), tip(), kBent, goal, o);
  ASSERT_TRUE(partial.ok()) << text(partial);
  EXPECT_FALSE(partial->completed);
  EXPECT_GT(partial->knots_q.size(), 2u);
  EXPECT_LT(partial->knots_q.size(), full->knots_q.size());
  // The solved prefix is the same as the full move's.
  for (std::size_t k = 0; k < partial->knots_q.size(); ++k) EXPECT_EQ(partial->knots_q[k], full->knots_q[k]);
  o.allow_partial = false;
  const auto strict = qc::move_l(arm(), tip(), kBent, goal, o);
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().is<e::BranchFlip>());
}

TEST(CartesianMove, TooFastForAJointIsRetimedOnce) {
  const Se3 goal = shifted(kBent, {0.15, -0.1, 0.05});
  // With generous joint limits the first pass stands.
  const auto fast = qc::move_l(arm(), tip(), kBent, goal, opts(6, 100.0));
  ASSERT_TRUE(fast.ok());
  double l = 0.0;
  for (const Vec& row : fast->knots_qd) {
    for (double v : row) l = std::max(l, std::fabs(v) / 0.2);
  }
  ASSERT_GT(l, 1.0);

  // Under a velocity limit of 0.2 rad/s the move is stretched to l times as
  // long and sampled again.
  const auto slow = qc::move_l(arm(), tip(), kBent, goal, opts(6, 0.2));
  ASSERT_TRUE(slow.ok()) << text(slow);
  const Se3 start = fk(kBent);
  const auto pl = qc::path_limits((goal.translation - start.translation).norm(), 0.0, qc::CartesianLimits{});
  const double t = qm::plan_scurve(1.0, pl->v, pl->a, pl->j).duration();
  const auto stretched = qm::plan_scurve_to_duration(1.0, l * std::max(t, 0.01), pl->v, pl->a, pl->j);
  const double te = std::max(stretched.duration(), 0.01);
  const double n = std::ceil(te / 0.01);
  EXPECT_EQ(slow->knots_q.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(slow->dt, te / n);
  EXPECT_GE(slow->duration, l * t - 1e-9);
  // Velocities are now within the limit, up to the nonlinearity of the IK.
  double worst = 0.0;
  for (const Vec& row : slow->knots_qd) {
    for (double v : row) worst = std::max(worst, std::fabs(v));
  }
  EXPECT_LT(worst, 0.2 * 1.05);
  EXPECT_EQ(slow->limits.vel, Vec(6, 0.2));
}

// Counts and profiles that would run for ever or overflow are refused before
// any sampling.
TEST(CartesianMove, SampleCountCapAndProfileRange) {
  // A far but finite goal: 1000 km at 0.25 m/s.
  const auto far = qc::move_l(arm(), tip(), kBent, shifted(kBent, {1e6, 0, 0}), opts());
  ASSERT_FALSE(far.ok());
  EXPECT_TRUE(far.error().is<e::TooManySamples>()) << far.error().message();
  const auto* tm = far.error().get<e::TooManySamples>();
  EXPECT_EQ(tm->step, 0.01);
  EXPECT_GT(tm->steps, 5e6);

  // A tiny joint velocity limit: the first pass runs, the re-time would need
  // about 1e9 times as long, and is refused instead of sampled.
  const auto crawl = qc::move_l(arm(), tip(), kBent, shifted(kBent, {0.01, 0, 0}), opts(6, 1e-9));
  ASSERT_FALSE(crawl.ok());
  EXPECT_TRUE(crawl.error().is<e::TooManySamples>()) << crawl.error().message();

  // A step so small that even a short move has too many samples.
  qc::CartesianMoveOpts o = opts();
  o.dt = 1e-300;
  EXPECT_TRUE(qc::move_l(arm(), tip(), kBent, shifted(kBent, {0.01, 0, 0}), o).error().is<e::TooManySamples>());

  // Limits so large that the fraction's profile overflows.
  o = opts();
  o.v_lin = o.a_lin = o.j_lin = 1e308;
  const auto huge = qc::move_l(arm(), tip(), kBent, shifted(kBent, {0.01, 0, 0}), o);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "motion profile out of numeric range for segment 0 (limits too large or too small for "
            "the distance)");
}

TEST(CartesianMove, SampleCartesianDirect) {
  // Neither a length nor an angle: no limits for the fraction.
  const auto still = [](double) { return Se3{}; };
  const auto r = qc::sample_cartesian(arm(), tip(), kBent, still, qm::TrajectoryKind::MoveL, 0.0, 0.0, opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zero-length Cartesian segment with no rotation");

  // A path that stays at the start pose: every sample solves at once.
  const Se3 start = fk(kBent);
  const auto stay = [&](double) { return start; };
  const auto s = qc::sample_cartesian(arm(), tip(), kBent, stay, qm::TrajectoryKind::MoveC, 0.25, 0.0, opts());
  ASSERT_TRUE(s.ok()) << text(s);
  expect_knot_form(*s, qm::TrajectoryKind::MoveC);
  for (const Vec& q : s->knots_q) {
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(q[j], kBent[j], 1e-9);
  }
}
