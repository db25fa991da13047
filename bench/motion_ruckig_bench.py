"""Joint-move planning from Python: Robot.move_j against ruckig's calculate on
the same 7-dof inputs, and sampling 10^4 points of the planned move.

    python bench/motion_ruckig_bench.py [--moves 2000]

Needs quorvel importable and `ruckig` (PyPI, benchmark/test only). Prints the
per-call times and the ratios (ruckig / quorvel: above 1 means quorvel is faster).
"""
import argparse
import random
import tempfile
import time
from pathlib import Path

import quorvel._quorvel as q

try:
    import ruckig
except ImportError:  # pragma: no cover - the benchmark needs its oracle
    raise SystemExit("ruckig is not installed: pip install ruckig")

NDOF = 7


def arm_urdf():
    links = "".join(f'<link name="l{i}"/>' for i in range(NDOF + 1))
    joints = "".join(
        f'<joint name="j{i}" type="revolute"><parent link="l{i}"/><child link="l{i + 1}"/>'
        f'<origin xyz="0 0 0.1"/><axis xyz="0 {i % 2} {1 - i % 2}"/>'
        f'<limit lower="-3" upper="3" effort="50" velocity="{1.0 + 0.25 * i}"/></joint>'
        for i in range(NDOF))
    return f'<?xml version="1.0"?><robot name="arm7">{links}{joints}</robot>'


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--moves", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "arm7.urdf"
        path.write_text(arm_urdf())
        robot = q.Robot.from_urdf(str(path))
    limits = q.MotionLimits.from_robot(robot)
    rng = random.Random(7)
    moves = [([rng.uniform(-2.5, 2.5) for _ in range(NDOF)], [rng.uniform(-2.5, 2.5) for _ in range(NDOF)])
             for _ in range(args.moves)]

    otg = ruckig.Ruckig(NDOF)
    inp = ruckig.InputParameter(NDOF)
    inp.max_velocity, inp.max_acceleration, inp.max_jerk = limits.vel, limits.accel, limits.jerk
    out = ruckig.Trajectory(NDOF)

    def plan_quorvel():
        for a, b in moves:
            robot.move_j(a, b, limits)

    def plan_ruckig():
        for a, b in moves:
            inp.current_position, inp.target_position = a, b
            otg.calculate(inp, out)

    # Same durations on the same inputs (sanity, not timed).
    worst = 0.0
    for a, b in moves[:200]:
        inp.current_position, inp.target_position = a, b
        otg.calculate(inp, out)
        worst = max(worst, abs(robot.move_j(a, b, limits).duration - out.duration) / out.duration)

    t_q = best_of(args.repeats, plan_quorvel) / len(moves)
    t_r = best_of(args.repeats, plan_ruckig) / len(moves)

    a, b = moves[0]
    tr = robot.move_j(a, b, limits)
    inp.current_position, inp.target_position = a, b
    otg.calculate(inp, out)
    times_q = [tr.duration * k / 9999 for k in range(10000)]
    times_r = [out.duration * k / 9999 for k in range(10000)]
    s_q = best_of(args.repeats, lambda: [tr.sample(t) for t in times_q])
    s_r = best_of(args.repeats, lambda: [out.at_time(t) for t in times_r])
    s_u = best_of(args.repeats, lambda: tr.sample_uniform(tr.duration / 9999 * (1 + 1e-12)))

    print(f"7-dof move_j planning: quorvel {t_q * 1e6:.2f} us/move, ruckig {t_r * 1e6:.2f} us/move, "
          f"ratio ruckig/quorvel {t_r / t_q:.2f}  (largest duration difference {worst:.1e} relative)")
    print(f"sampling 10^4 points:  quorvel sample() {s_q * 1e3:.2f} ms, ruckig at_time() {s_r * 1e3:.2f} ms, "
          f"ratio {s_r / s_q:.2f}; quorvel sample_uniform (one call) {s_u * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
