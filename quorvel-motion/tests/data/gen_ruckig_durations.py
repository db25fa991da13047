"""Writes ruckig_durations.csv: rest-to-rest single-axis cases with the duration
that ruckig (PyPI `ruckig`, the time-optimal jerk-limited reference) plans.

Run from the repository's virtualenv:  python gen_ruckig_durations.py
The case list is drawn from a fixed seed, so re-running reproduces the file as
long as ruckig's answers do not change.
"""
import math
import random
import sys
from pathlib import Path

from ruckig import InputParameter, Result, Ruckig, Trajectory


def log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def cases(count, seed=20261212):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        # Distances from 1e-6 to 1e3 and limits over five decades each cover
        # all three shapes: velocity reached, acceleration only, neither.
        d = log_uniform(rng, 1e-6, 1e3) * rng.choice((-1.0, 1.0))
        v = log_uniform(rng, 1e-2, 1e3)
        a = log_uniform(rng, 1e-2, 1e3)
        j = log_uniform(rng, 1e-1, 1e4)
        out.append((d, v, a, j))
    return out


def ruckig_duration(d, v, a, j):
    inp = InputParameter(1)
    inp.current_position = [0.0]
    inp.target_position = [d]
    inp.max_velocity = [v]
    inp.max_acceleration = [a]
    inp.max_jerk = [j]
    traj = Trajectory(1)
    result = Ruckig(1).calculate(inp, traj)
    if result != Result.Working:
        raise RuntimeError(f"ruckig failed on {(d, v, a, j)}: {result}")
    return traj.duration


def main():
    path = Path(__file__).with_name("ruckig_durations.csv")
    rows = ["distance,vel,accel,jerk,ruckig_duration"]
    for d, v, a, j in cases(1000):
        rows.append(",".join(repr(x) for x in (d, v, a, j, ruckig_duration(d, v, a, j))))
    path.write_text("\n".join(rows) + "\n")
    print(f"wrote {len(rows) - 1} cases to {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
