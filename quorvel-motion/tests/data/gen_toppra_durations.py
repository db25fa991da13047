"""Writes toppra_segments.csv: single straight joint-space segments, rest to
rest under per-joint velocity and acceleration limits, with the duration that
toppra (PyPI `toppra`, reachability-based time-optimal parametrisation) finds.

Run from the repository's virtualenv:  python gen_toppra_durations.py
toppra works on a grid of path points, so its durations carry a grid error of
a fraction of a percent at the grid size used here.
"""
import random
import sys
from pathlib import Path

import numpy as np
import toppra as ta
import toppra.algorithm as algo
import toppra.constraint as constraint

NDOF = 3
GRID = 2000


def cases(count, seed=1212):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        start = [rng.uniform(-2, 2) for _ in range(NDOF)]
        goal = [rng.uniform(-2, 2) for _ in range(NDOF)]
        vel = [rng.uniform(0.3, 3.0) for _ in range(NDOF)]
        acc = [rng.uniform(0.5, 10.0) for _ in range(NDOF)]
        out.append((start, goal, vel, acc))
    return out


def toppra_duration(start, goal, vel, acc):
    path = ta.SplineInterpolator([0.0, 1.0], np.array([start, goal]))
    vlim = np.array([[-v, v] for v in vel])
    alim = np.array([[-a, a] for a in acc])
    instance = algo.TOPPRA(
        [constraint.JointVelocityConstraint(vlim),
         constraint.JointAccelerationConstraint(alim)],
        path, gridpoints=np.linspace(0.0, 1.0, GRID + 1), parametrizer="ParametrizeConstAccel")
    traj = instance.compute_trajectory(0.0, 0.0)
    if traj is None:
        raise RuntimeError(f"toppra failed on {(start, goal, vel, acc)}")
    return traj.duration


def main():
    path = Path(__file__).with_name("toppra_segments.csv")
    head = [f"{k}{j}" for k in ("start", "goal", "vel", "accel") for j in range(NDOF)]
    rows = [",".join(head + ["toppra_duration"])]
    for start, goal, vel, acc in cases(40):
        values = start + goal + vel + acc + [toppra_duration(start, goal, vel, acc)]
        rows.append(",".join(repr(float(x)) for x in values))
    path.write_text("\n".join(rows) + "\n")
    print(f"wrote {len(rows) - 1} cases to {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
