#include "quorvel/motion/scurve.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::motion {

namespace {

constexpr double kMinDistance = 1e-12;

ScurvePhase advance(const ScurvePhase& ph, double tau, double t_next, double jerk_next) {
  ScurvePhase n;
  n.t_start = t_next;
  n.p_start = ph.p_start + ph.v_start * tau + ph.a_start * tau * tau / 2.0 +
              ph.jerk * tau * tau * tau / 6.0;
  n.v_start = ph.v_start + ph.a_start * tau + ph.jerk * tau * tau / 2.0;
  n.a_start = ph.a_start + ph.jerk * tau;
  n.jerk = jerk_next;
  return n;
}

// The phase durations of a plan; the profile itself is built only when needed
// (the stretching bisection reads durations alone).
struct Shape {
  bool zero = true;
  double dist = 0.0, sign = 1.0, tj = 0.0, ta = 0.0, tv = 0.0;
  double duration() const { return tv + (4.0 * tj + 2.0 * ta); }
};

Shape shape(double dist, double sign, double tj, double ta, double tv) {
  return Shape{false, dist, sign, tj, ta, tv};
}

Shape plan_shape(double d, double v, double a, double j) {
  const double sign = d < 0.0 ? -1.0 : 1.0;
  const double dist = std::fabs(d);
  if (dist < kMinDistance) return Shape{};
  // Neither limit reached.
  const auto fallback = [&] { return shape(dist, sign, std::cbrt(dist / (2.0 * j)), 0.0, 0.0); };

  double tj = a / j;
  if (v >= a * (a / j)) {
    // The acceleration limit is reached before the velocity limit.
    const double ta = v / a - a / j;
    const double d_min = v * (2.0 * tj + ta);
    if (dist >= d_min) return shape(dist, sign, tj, ta, (dist - d_min) / v);
    const double b = 3.0 * a * tj;
    const double disc = b * b - 4.0 * a * (2.0 * a * tj * tj - dist);
    const double ta2 = (std::sqrt(std::max(disc, 0.0)) - 3.0 * a * tj) / (2.0 * a);
    if (ta2 >= 0.0) return shape(dist, sign, tj, ta2, 0.0);
    return fallback();
  }
  // The velocity limit is reached before the acceleration limit.
  tj = std::sqrt(v / j);
  const double d_min = v * (2.0 * tj);
  if (dist >= d_min) return shape(dist, sign, tj, 0.0, (dist - d_min) / v);
  return fallback();
}

ScurveProfile build_shape(const Shape& s, double j) {
  if (s.zero) return ScurveProfile::zero();
  return ScurveProfile::build(s.dist, s.sign, s.tj, s.ta, s.tv, j);
}

}  // namespace

ScurveProfile ScurveProfile::zero() {
  ScurveProfile p;
  for (auto& ph : p.phases) ph.jerk = 0.0;
  return p;
}

ScurveProfile ScurveProfile::build(double dist, double sign, double tj, double ta, double tv,
                                   double j) {
  ScurveProfile p;
  p.dist = dist;
  p.sign = sign;
  p.tj = tj;
  p.ta = ta;
  p.tv = tv;
  p.jerk = j;
  p.a_peak = tj * j;

  const std::array<double, 7> durations{tj, ta, tj, tv, tj, ta, tj};
  const std::array<double, 7> jerks{j, 0.0, -j, 0.0, -j, 0.0, j};
  // The first three boundaries in closed form (t3 is 2 tj + ta, not t2 + tj: the
  // two sums round differently); each later one adds its phase to the previous.
  p.bounds[0] = 0.0;
  p.bounds[1] = tj;
  p.bounds[2] = tj + ta;
  p.bounds[3] = 2.0 * tj + ta;
  for (std::size_t k = 3; k < 7; ++k) p.bounds[k + 1] = p.bounds[k] + durations[k];

  p.phases[0] = ScurvePhase{0.0, 0.0, 0.0, 0.0, jerks[0]};
  double v_peak = 0.0;
  for (std::size_t k = 1; k < 7; ++k) {
    p.phases[k] = advance(p.phases[k - 1], durations[k - 1], p.bounds[k], jerks[k]);
    v_peak = std::max(v_peak, p.phases[k].v_start);
  }
  p.v_peak = v_peak;
  return p;
}

ScurveState ScurveProfile::sample(double t) const {
  const double total = duration();
  if (t < 0.0) t = 0.0;
  if (t > total) t = total;
  std::size_t k = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    if (t < bounds[i + 1]) {
      k = i;
      break;
    }
  }
  const ScurvePhase& ph = phases[k];
  const double tau = t - ph.t_start;
  const double pos = ph.p_start + ph.v_start * tau + ph.a_start * tau * tau / 2.0 +
                     ph.jerk * tau * tau * tau / 6.0;
  const double vel = ph.v_start + ph.a_start * tau + ph.jerk * tau * tau / 2.0;
  const double acc = ph.a_start + ph.jerk * tau;
  return ScurveState{pos * sign, vel * sign, acc * sign};
}

ScurveProfile plan_scurve(double d, double v, double a, double j) {
  return build_shape(plan_shape(d, v, a, j), j);
}

ScurveProfile plan_scurve_to_duration(double d, double t_target, double v, double a, double j) {
  if (std::fabs(d) < kMinDistance) return ScurveProfile::zero();
  const Shape p = plan_shape(d, v, a, j);
  if (p.duration() >= t_target) return build_shape(p, j);
  double lo = 1e-9;
  double hi = 1.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (plan_shape(d, v * mid, a * mid, j * mid).duration() > t_target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return plan_scurve(d, v * lo, a * lo, j * lo);
}

bool profile_reaches(const ScurveProfile& p, double t_end) {
  const auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(p.bounds.begin(), p.bounds.end(), finite)) return false;
  for (const auto& ph : p.phases) {
    if (!finite(ph.p_start) || !finite(ph.v_start) || !finite(ph.a_start) || !finite(ph.jerk)) {
      return false;
    }
  }
  if (!finite(p.duration()) || !finite(p.v_peak) || !finite(p.a_peak)) return false;
  const ScurveState end = p.sample(t_end);
  // At rest up to loose margins: when the jerk phases shrink to a few ulps of
  // the duration, the last phase is sampled at the wrong offset and the move
  // "ends" at speed or with an acceleration past the peak. The acceleration
  // takes the time rounding at first order, hence its wider margin; a 1e12 rad
  // move at 1 rad/s still passes both by far.
  return std::fabs(end.pos * p.sign - p.dist) <= 1e-9 * p.dist &&
         std::fabs(end.vel) <= 1e-3 * p.v_peak && std::fabs(end.acc) <= 1e-2 * p.a_peak;
}

}  // namespace quorvel::motion
