"""RRT-Connect against OMPL's RRTConnect on the primitive arm's cluttered box
scenes (quorvel-collision/tests/data/arm7_scenes.json).

    python bench/planner_ompl_bench.py [--seeds 25] [--timeout 10] [--cpp-bench PATH]

Both planners use the same collision model: OMPL's state validity checker calls
our `CollisionModel.query` from Python. Settings are matched: OMPL's range is
our step (0.3) and its validity-checking resolution is our edge resolution
(0.05 rad, joint-space Euclidean) as a fraction of the space's maximum extent.
OMPL's RRTConnect has no goal bias and no smoothing; "+ reduceVertices" runs OMPL's
PathSimplifier.reduceVertices with 200 attempts after it, next to our plan()
which includes its 200 shortcut attempts.

Our collision-check counts and C++ times come from the Google Benchmark binary
bench/planning_bench (built with QUORVEL_BUILD_BENCH=ON; give its path with
--cpp-bench or set QUORVEL_BUILD_DIR to the build tree): its counters are
medians over the same seeds 1..25. OMPL pays a Python callback per check: the
cost of one call (through OMPL's isValid, and its body alone) is printed beside
the C++ query time, and the "adjusted" OMPL times replace the time measured
inside the callbacks by the C++ query time (the C++-to-Python crossing of each
call stays in, so they are upper bounds of a native OMPL checker's time).

Needs quorvel importable and `ompl` (PyPI, benchmark only). Ratios are
OMPL / quorvel: above 1 means quorvel does less work or is faster.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from quorvel import _quorvel as qv

try:
    from ompl import base as ob
    from ompl import geometric as og
    from ompl import util as ou
except ImportError:  # pragma: no cover - the benchmark needs its peer
    raise SystemExit("ompl is not installed: pip install ompl")

# Before anything draws a random number: every planner's generator is seeded
# from this, so the runs repeat.
ou.RNG.setSeed(1)

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "quorvel-collision", "tests", "data")
STEP = 0.3
EDGE_RESOLUTION = 0.05
SHORTCUTS = 200


def boxes_of(scene):
    return [(tuple(c), tuple(h)) for c, h in scene["boxes"]]


def length(path):
    return sum(sum((b - a) ** 2 for a, b in zip(p, q)) ** 0.5 for p, q in zip(path, path[1:]))


def run_cpp(binary, pattern):
    out = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


def cpp_plans(binary):
    """{(scene index, smoothed): counters} of the RRT-Connect benchmarks."""
    if binary is None:
        return {}
    plans = {}
    for b in run_cpp(binary, "BM_RrtConnect"):
        parts = b["name"].split("/")
        plans[(int(parts[1]), parts[2] == "1")] = b
    return plans


def cpp_query_seconds(binary, idx):
    """Seconds per collision query in C++ on scene idx (random configurations)."""
    if binary is None:
        return float("nan")
    b = run_cpp(binary, "BM_CollisionQuery/%d$" % idx)[0]
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]


class OmplProblem:
    def __init__(self, arm, scene):
        self.cm = qv.CollisionModel(arm, ground=scene["ground"], boxes=boxes_of(scene))
        self.ndof = len(arm.joint_names)
        self.space = ob.RealVectorStateSpace(self.ndof)
        bounds = ob.RealVectorBounds(self.ndof)
        for i, (lo, hi) in enumerate(arm.joint_limits):
            bounds.setLow(i, lo)
            bounds.setHigh(i, hi)
        self.space.setBounds(bounds)
        self.checks = 0
        self.callback_s = 0.0
        cm, n = self.cm, self.ndof

        def valid(state):
            t0 = time.perf_counter()
            self.checks += 1
            free = not cm.query([state[i] for i in range(n)])["collision"]
            self.callback_s += time.perf_counter() - t0
            return free

        self.valid = valid
        self.start, self.goal = scene["start"], scene["goal"]

    def setup(self):
        ss = og.SimpleSetup(self.space)
        ss.setStateValidityChecker(self.valid)
        si = ss.getSpaceInformation()
        si.setStateValidityCheckingResolution(EDGE_RESOLUTION / self.space.getMaximumExtent())
        start, goal = self.space.allocState(), self.space.allocState()
        for i in range(self.ndof):
            start[i], goal[i] = self.start[i], self.goal[i]
        ss.setStartAndGoalStates(start, goal)
        planner = og.RRTConnect(si)
        planner.setRange(STEP)
        ss.setPlanner(planner)
        ss.setup()
        return ss, si

    def run(self, timeout):
        """(solved, checks, seconds, length, seconds inside our callback) for RRTConnect, then the
        same after reduceVertices."""
        ss, si = self.setup()
        self.checks, self.callback_s = 0, 0.0
        t0 = time.perf_counter()
        status = ss.solve(timeout)
        raw_s = time.perf_counter() - t0
        solved = bool(status) and ss.haveExactSolutionPath()
        raw = (solved, self.checks, raw_s, ss.getSolutionPath().length() if solved else float("nan"), self.callback_s)
        if not solved:
            return raw, raw
        path = ss.getSolutionPath()
        t0 = time.perf_counter()
        og.PathSimplifier(si).reduceVertices(path, SHORTCUTS, SHORTCUTS, 1.0)
        short_s = time.perf_counter() - t0
        return raw, (True, self.checks, raw_s + short_s, path.length(), self.callback_s)

    def callback_costs(self, samples=2000):
        """Seconds per check: the callback body alone, and called through OMPL's isValid."""
        ss, si = self.setup()
        sampler = self.space.allocDefaultStateSampler()
        states = []
        for _ in range(64):
            s = self.space.allocState()
            sampler.sampleUniform(s)
            states.append(s)
        self.callback_s, self.checks = 0.0, 0
        t0 = time.perf_counter()
        for k in range(samples):
            si.isValid(states[k % len(states)])
        through = (time.perf_counter() - t0) / samples
        body = self.callback_s / samples
        return body, through


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=25)
    ap.add_argument("--timeout", type=float, default=10.0, help="OMPL solve time limit in seconds")
    ap.add_argument("--cpp-bench", default=None, help="path of the planning_bench binary")
    args = ap.parse_args()
    binary = args.cpp_bench
    if binary is None and os.environ.get("QUORVEL_BUILD_DIR"):
        cand = os.path.join(os.environ["QUORVEL_BUILD_DIR"], "bench", "planning_bench")
        binary = cand if os.path.exists(cand) else None
    plans = cpp_plans(binary)
    if binary is None:
        print("(no planning_bench binary: our check counts and C++ times are not shown)")

    with open(os.path.join(DATA, "arm7_scenes.json")) as f:
        doc = json.load(f)
    arm = qv.Robot.from_urdf(os.path.join(DATA, doc["robot"]))
    ou.setLogLevel(ou.LOG_ERROR)

    seeds = range(1, args.seeds + 1)
    totals = {"ours_checks": [], "ompl_checks": [], "ours_ms": [], "ompl_ms": [], "ompl_adj_ms": [],
              "ours_full_checks": [], "ompl_full_checks": [], "ours_full_ms": [], "ompl_full_ms": [],
              "ompl_full_adj_ms": []}
    for idx, scene in enumerate(doc["scenes"]):
        name = scene["name"]
        # Ours from Python: Planner.plan (search and smoothing).
        ours_s, ours_len, ours_ok = [], [], 0
        for seed in seeds:
            p = qv.Planner(arm, ground=scene["ground"], boxes=boxes_of(scene), seed=seed)
            t0 = time.perf_counter()
            try:
                path = p.plan(scene["start"], scene["goal"])
            except ValueError:
                path = None
            ours_s.append(time.perf_counter() - t0)
            if path is not None:
                ours_ok += 1
                ours_len.append(length(path))
        prob = OmplProblem(arm, scene)
        raw_runs, full_runs = [], []
        for _ in seeds:
            raw, full = prob.run(args.timeout)
            raw_runs.append(raw)
            full_runs.append(full)
        # Measured back to back, so that both see the same machine load.
        cpp_query_s = cpp_query_seconds(binary, idx)
        body, through = prob.callback_costs()

        def stats(runs):
            # Adjusted: the time spent inside our Python callback (measured in
            # the run) replaced by the C++ query time; what stays is OMPL's own
            # work plus the C++-to-Python crossing of each call.
            ok = [r for r in runs if r[0]]
            return (len(ok), median([r[1] for r in ok]), median([r[2] * 1e3 for r in ok]),
                    median([r[3] for r in ok]), median([(r[2] - r[4] + r[1] * cpp_query_s) * 1e3 for r in ok]))

        o_ok, o_checks, o_ms, o_len, o_adj = stats(raw_runs)
        f_ok, f_checks, f_ms, f_len, f_adj = stats(full_runs)
        search, smooth = plans.get((idx, False)), plans.get((idx, True))
        n = len(seeds)
        print("\n== %s (%d seeds)" % (name, n))
        print("  collision query: C++ %.2f us; from Python through OMPL's isValid %.2f us (callback body %.2f us)"
              % (cpp_query_s * 1e6, through * 1e6, body * 1e6))
        print("  search only   quorvel: solved %s, checks %s, median %s ms, length %s"
              % ("%d/%d" % (round(search["solved"] * n), n) if search else "?",
                 "%.0f" % search["checks"] if search else "?",
                 "%.3f" % (search["median_us"] / 1e3) if search else "?",
                 "%.3f" % search["length"] if search else "?"))
        print("                OMPL RRTConnect: solved %d/%d, checks %.0f, median %.3f ms (%.3f ms adjusted), length %.3f"
              % (o_ok, n, o_checks, o_ms, o_adj, o_len))
        print("  with shortcut quorvel plan(): solved %d/%d, checks %s, median %s ms C++ / %.3f ms from Python,"
              " length %.3f" % (ours_ok, n, "%.0f" % smooth["checks"] if smooth else "?",
                                "%.3f" % (smooth["median_us"] / 1e3) if smooth else "?",
                                median(ours_s) * 1e3, median(ours_len)))
        print("                OMPL + reduceVertices(%d): solved %d/%d, checks %.0f, median %.3f ms (%.3f ms adjusted),"
              " length %.3f" % (SHORTCUTS, f_ok, n, f_checks, f_ms, f_adj, f_len))
        if search and smooth:
            print("  ratios OMPL/quorvel: search checks %.2f, search time %.2f (adjusted %.2f);"
                  " shortcut checks %.2f, shortcut time %.2f (adjusted %.2f)"
                  % (o_checks / search["checks"], o_ms / (search["median_us"] / 1e3), o_adj / (search["median_us"] / 1e3),
                     f_checks / smooth["checks"], f_ms / (smooth["median_us"] / 1e3), f_adj / (smooth["median_us"] / 1e3)))
            totals["ours_checks"].append(search["checks"])
            totals["ompl_checks"].append(o_checks)
            totals["ours_ms"].append(search["median_us"] / 1e3)
            totals["ompl_ms"].append(o_ms)
            totals["ompl_adj_ms"].append(o_adj)
            totals["ours_full_checks"].append(smooth["checks"])
            totals["ompl_full_checks"].append(f_checks)
            totals["ours_full_ms"].append(smooth["median_us"] / 1e3)
            totals["ompl_full_ms"].append(f_ms)
            totals["ompl_full_adj_ms"].append(f_adj)
    if totals["ours_checks"]:
        g = statistics.geometric_mean
        print("\n== geometric means of the ratios over the scenes (OMPL / quorvel)")
        print("  search only: checks %.2f, time %.2f, adjusted time %.2f"
              % (g([a / b for a, b in zip(totals["ompl_checks"], totals["ours_checks"])]),
                 g([a / b for a, b in zip(totals["ompl_ms"], totals["ours_ms"])]),
                 g([a / b for a, b in zip(totals["ompl_adj_ms"], totals["ours_ms"])])))
        print("  with shortcut: checks %.2f, time %.2f, adjusted time %.2f"
              % (g([a / b for a, b in zip(totals["ompl_full_checks"], totals["ours_full_checks"])]),
                 g([a / b for a, b in zip(totals["ompl_full_ms"], totals["ours_full_ms"])]),
                 g([a / b for a, b in zip(totals["ompl_full_adj_ms"], totals["ours_full_ms"])])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
