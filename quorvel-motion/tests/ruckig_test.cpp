// Durations against ruckig's time-optimal plans for a fixed list of random
// rest-to-rest cases (tests/data/ruckig_durations.csv, written by
// tests/data/gen_ruckig_durations.py), and the limits held along each profile.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/base/parse.hpp"
#include "quorvel/motion/scurve.hpp"

namespace qm = quorvel::motion;

namespace {

struct Case {
  double d, v, a, j, duration;
};

std::vector<Case> load_cases() {
  std::ifstream in(std::string(QUORVEL_TEST_DATA_DIR) + "/ruckig_durations.csv");
  std::vector<Case> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<double> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(quorvel::parse_f64(cell).value_or(NAN));
    if (f.size() == 5) out.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return out;
}

}  // namespace

TEST(ScurveVsRuckig, SameDurationWithinTheLimits) {
  const std::vector<Case> cases = load_cases();
  ASSERT_EQ(cases.size(), 1000u);
  int shapes[3] = {0, 0, 0};  // cruise, acceleration-limited, neither
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d << " " << c.v << " " << c.a << " " << c.j);
    const qm::ScurveProfile p = qm::plan_scurve(c.d, c.v, c.a, c.j);
    const double T = p.duration();
    EXPECT_NEAR(T, c.duration, 1e-8 * c.duration);
    shapes[p.tv > 0 ? 0 : p.ta > 0 ? 1 : 2]++;
    // Dense samples plus both sides of every boundary.
    std::vector<double> times;
    for (int k = 0; k <= 400; ++k) times.push_back(T * k / 400.0);
    for (double b : p.bounds) {
      times.push_back(std::nextafter(b, 0.0));
      times.push_back(b);
    }
    double prev = 0.0;
    for (double t : times) {
      const qm::ScurveState s = p.sample(t);
      EXPECT_LE(std::fabs(s.vel), c.v * (1 + 1e-12));
      EXPECT_LE(std::fabs(s.acc), c.a * (1 + 1e-12));
      // Never overshoots the goal or moves backwards.
      EXPECT_LE(std::fabs(s.pos), std::fabs(c.d) * (1 + 1e-12));
      EXPECT_GE(s.vel * p.sign, -1e-12 * c.v);
      (void)prev;
    }
    const qm::ScurveState end = p.sample(T);
    EXPECT_NEAR(end.pos, c.d, 1e-12 * std::fabs(c.d));
    EXPECT_NEAR(end.vel, 0.0, 1e-9 * c.v);
  }
  // The case list exercises every shape.
  for (int n : shapes) EXPECT_GT(n, 50);
}
