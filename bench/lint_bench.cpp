// Singularity analysis and trajectory lint on the example 6R arm: one analysis,
// the singular values alone (the lint's per-sample cost, taken twice per
// sample), and a whole lint of a sampled path of N samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/kinematics/kinematics.hpp"
#include "quorvel/kinematics/lint.hpp"
#include "quorvel/kinematics/singularity.hpp"
#include "example_arm.hpp"
#include "quorvel/model/model.hpp"

namespace {

using namespace quorvel;

const model::Model& arm() { return bench::example_arm(); }

const std::vector<double> kQ{0.3, -0.7, 1.1, -0.4, 0.9, 0.2};

void BM_SingularValues(benchmark::State& state) {
  const auto& m = arm();
  const kinematics::Jacobian j = kinematics::jacobian(m, kQ, m.tip_frame(), false).second;
  for (auto _ : state) benchmark::DoNotOptimize(kinematics::singular_values(j));
}
BENCHMARK(BM_SingularValues);

void BM_Analyze(benchmark::State& state) {
  const auto& m = arm();
  const kinematics::Jacobian j = kinematics::jacobian(m, kQ, m.tip_frame(), false).second;
  for (auto _ : state) benchmark::DoNotOptimize(kinematics::analyze(j, {1e-6, 0.01}));
}
BENCHMARK(BM_Analyze);

// A smooth sinusoidal sweep of every joint, sampled every 10 ms.
struct Sweep {
  std::vector<double> times;
  std::vector<std::vector<double>> q, qd, qdd;
};

Sweep sweep(std::size_t n, std::size_t ndof) {
  Sweep s;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 0.01 * static_cast<double>(k);
    s.times.push_back(t);
    std::vector<double> q(ndof), qd(ndof), qdd(ndof);
    for (std::size_t j = 0; j < ndof; ++j) {
      const double w = 0.5 + 0.1 * static_cast<double>(j);
      q[j] = kQ[j % kQ.size()] + 0.4 * std::sin(w * t);
      qd[j] = 0.4 * w * std::cos(w * t);
      qdd[j] = -0.4 * w * w * std::sin(w * t);
    }
    s.q.push_back(std::move(q));
    s.qd.push_back(std::move(qd));
    s.qdd.push_back(std::move(qdd));
  }
  return s;
}

void BM_LintPath(benchmark::State& state) {
  const auto& m = arm();
  const Sweep s = sweep(static_cast<std::size_t>(state.range(0)), m.ndof);
  const std::vector<double> vmax(m.ndof, 2.0), amax(m.ndof, 10.0), jmax(m.ndof, 100.0);
  const kinematics::LintOptions options{0.01, 0.05, 0.25, 3.0, 0.5, 1.5, 0.01};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kinematics::lint_path(m, m.tip_frame(), {s.times, s.q, s.qd, s.qdd}, {vmax, amax, jmax}, options));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LintPath)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
