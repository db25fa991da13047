// Single straight segments against toppra's time-optimal durations
// (tests/data/toppra_segments.csv, written by tests/data/gen_toppra_durations.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/base/parse.hpp"
#include "quorvel/motion/topp.hpp"

namespace qm = quorvel::motion;

TEST(ToppVsToppra, SingleSegmentDurations) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA_DIR) + "/toppra_segments.csv");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  while (std::getline(in, line)) {
    std::vector<double> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(quorvel::parse_f64(cell).value_or(NAN));
    ASSERT_EQ(f.size(), 13u);
    const std::vector<double> start(f.begin(), f.begin() + 3), goal(f.begin() + 3, f.begin() + 6);
    const qm::MotionLimits lim{{f[6], f[7], f[8]}, {f[9], f[10], f[11]}, {1.0, 1.0, 1.0}};
    const double toppra = f[12];
    const double dt = 1e-3;
    auto r = qm::topp::retime_time_optimal({start, goal}, lim, dt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Our duration is the optimum rounded up to whole steps; toppra's carries its
    // grid error (well below 1e-4 relative at 2000 grid points).
    EXPECT_LT(std::fabs(r->duration - toppra), dt + 1e-4 * toppra) << line;
    // Within the limits at every knot, and at the goal at the end.
    for (std::size_t k = 0; k < r->knots_qd.size(); ++k) {
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_LE(std::fabs(r->knots_qd[k][j]), lim.vel[j] * (1 + 1e-12));
        EXPECT_LE(std::fabs(r->knots_qdd[k][j]), lim.accel[j] * (1 + 1e-12));
      }
    }
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(r->knots_q.back()[j], goal[j], 1e-12);
    ++count;
  }
  EXPECT_EQ(count, 40);
}
