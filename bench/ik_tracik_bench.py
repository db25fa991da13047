"""Numeric inverse kinematics from Python: Robot.ik against TRAC-IK's Python
binding on the same 7-dof targets and seeds, and the closed-form 6R solver.

    python bench/ik_tracik_bench.py [--targets 1000]

Needs quorvel importable and `pytracik` (PyPI, benchmark only). Targets are
forward-kinematics poses of random configurations inside the joint limits of
quorvel-ik/tests/data/arm_7dof.urdf; each solver starts from the same random
seed. Robot.ik runs with its fixed options (tolerances 1e-9 on the linear and
angular error, up to 8 attempts of 100 updates); TRAC-IK runs with a 5 ms
timeout, once with its usual epsilon 1e-5 and once with 1e-9. Prints success
rates, the median and mean time per solve and the ratios (TRAC-IK / quorvel:
above 1 means quorvel is faster), then the closed-form solver per call.
"""
import argparse
import math
import random
import statistics
import time
from pathlib import Path

import quorvel._quorvel as q

try:
    import pytracik
except ImportError:  # pragma: no cover - the benchmark needs its peer
    raise SystemExit("pytracik is not installed: pip install pytracik")

DATA = Path(__file__).resolve().parent.parent / "quorvel-ik" / "tests" / "data"


def columns(rows):
    return [[rows[r][c] for r in range(4)] for c in range(4)]


def quaternion(rows):
    """(x, y, z, w) of the rotation block of a row-major 4x4 (Shepperd's method)."""
    (a, b, c), (d, e, f), (g, h, i) = (row[:3] for row in rows[:3])
    tr = a + e + i
    if tr > 0:
        s = 2.0 * math.sqrt(tr + 1.0)
        return ((h - f) / s, (c - g) / s, (d - b) / s, 0.25 * s)
    if a > e and a > i:
        s = 2.0 * math.sqrt(1.0 + a - e - i)
        return (0.25 * s, (b + d) / s, (c + g) / s, (h - f) / s)
    if e > i:
        s = 2.0 * math.sqrt(1.0 + e - a - i)
        return ((b + d) / s, 0.25 * s, (f + h) / s, (c - g) / s)
    s = 2.0 * math.sqrt(1.0 + i - a - e)
    return ((c + g) / s, (f + h) / s, 0.25 * s, (d - b) / s)


def pose_error(robot, qv, rows):
    """Norm of log6(fk(q)^-1 * target), row-major matrices."""
    a = robot.fk(qv)
    rt = [[a[c][r] for c in range(3)] for r in range(3)]  # R_a^T
    ta = [a[r][3] for r in range(3)]
    rel = [[sum(rt[r][k] * rows[k][c] for k in range(3)) for c in range(3)]
           + [sum(rt[r][k] * (rows[k][3] - ta[k]) for k in range(3))] for r in range(3)]
    rel.append([0.0, 0.0, 0.0, 1.0])
    return math.sqrt(sum(v * v for v in q.log6(rel)))


def timed(fn, items):
    times, results = [], []
    for item in items:
        t0 = time.perf_counter()
        results.append(fn(item))
        times.append(time.perf_counter() - t0)
    return times, results


def summary(label, times, ok, n):
    med, mean = statistics.median(times) * 1e6, statistics.fmean(times) * 1e6
    print(f"{label:<28} success {ok}/{n} ({100.0 * ok / n:.1f}%)  median {med:8.1f} us  mean {mean:8.1f} us")
    return med, mean


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--targets", type=int, default=1000)
    ap.add_argument("--timeout", type=float, default=0.005)
    args = ap.parse_args()

    path = DATA / "arm_7dof.urdf"
    robot = q.Robot.from_urdf(str(path))
    rng = random.Random(2024)
    problems = []
    for _ in range(args.targets):
        truth = [rng.uniform(lo, hi) for lo, hi in robot.joint_limits]
        seed = [rng.uniform(lo, hi) for lo, hi in robot.joint_limits]
        rows = robot.fk(truth)
        problems.append((rows, seed))
    n = len(problems)

    # Warm up both solvers once.
    robot.ik(columns(problems[0][0]), problems[0][1])

    times_q, res_q = timed(lambda p: robot.ik(columns(p[0]), p[1]), problems)
    ok_q = sum(r["success"] for r in res_q)
    worst_q = max(pose_error(robot, r["q"], p[0]) for r, p in zip(res_q, problems) if r["success"])
    print(f"{n} targets on {robot.name} (7 dof), seeds drawn inside the limits")
    med_q, mean_q = summary("quorvel Robot.ik", times_q, ok_q, n)
    print(f"{'':<28} worst pose error of a success {worst_q:.2e}")

    urdf = path.read_text()
    for eps in (1e-5, 1e-9):
        solver = pytracik.TRAC_IK("base", robot.tip_frame(), urdf, args.timeout, eps, pytracik.SolveType.Speed)

        def solve(p, solver=solver):
            rows, seed = p
            x, y, z, w = quaternion(rows)
            return pytracik.ik(solver, seed, rows[0][3], rows[1][3], rows[2][3], x, y, z, w)

        solve(problems[0])
        times_t, res_t = timed(solve, problems)
        good = [(r, p) for r, p in zip(res_t, problems) if r[0] > 0]
        med_t, mean_t = summary(f"pytracik eps={eps:g}", times_t, len(good), n)
        worst_t = max((pose_error(robot, list(r[1:]), p[0]) for r, p in good), default=float("nan"))
        print(f"{'':<28} worst pose error of a success {worst_t:.2e}")
        print(f"{'':<28} ratio pytracik/quorvel: median {med_t / med_q:.2f}, mean {mean_t / mean_q:.2f}")

    # Closed form on the canonical 6R arm, with the numeric solver for scale.
    six = q.Robot.from_urdf(str(DATA / "canonical_6r.urdf"))
    rng = random.Random(7)
    six_problems = []
    for _ in range(args.targets):
        truth = [rng.uniform(lo, hi) for lo, hi in six.joint_limits]
        seed = [rng.uniform(lo, hi) for lo, hi in six.joint_limits]
        six_problems.append((columns(six.fk(truth)), seed))
    times_a, res_a = timed(lambda p: six.analytic_ik(p[0], p[1]), six_problems)
    times_n, res_n = timed(lambda p: six.ik(p[0], p[1]), six_problems)
    print(f"{n} targets on {six.name} (6R, spherical wrist)")
    med_a, _ = summary("quorvel Robot.analytic_ik", times_a, sum(bool(r) for r in res_a), n)
    print(f"{'':<28} {statistics.fmean(len(r) for r in res_a):.2f} branches per call on average")
    med_n, _ = summary("quorvel Robot.ik", times_n, sum(r["success"] for r in res_n), n)
    print(f"{'':<28} ratio ik/analytic_ik: median {med_n / med_a:.1f}")


if __name__ == "__main__":
    main()
