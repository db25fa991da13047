"""Arguments from numpy against the same numbers as lists: fk, jacobian, crba,
rnea (three vectors), ik (a 4x4 numpy pose and a numpy seed) on the example arm,
and RecorderV3.append (numpy rows against list rows), side by side in one
process. Prints numpy time / list time per call (target at most 1.15).

    python bench/numpy_args_bench.py [--batch 2000] [--repeats 5] [--episodes 100] [--frames 300]
    python bench/numpy_args_bench.py --build before=DIR --build after=DIR2

Robot calls: the minimum over --repeats rounds of a batch of calls per side,
numpy and list batches interleaved. Recording: --episodes episodes of --frames
appends into two recorders, numpy and list episodes interleaved; the time is
the fastest episode's appends (finalize_episode, which writes and syncs files,
is not timed).

With --build LABEL=DIR (repeatable) each run happens in a child process that
imports quorvel from DIR first (a directory holding a `quorvel` package, such
as a copy of an earlier build's installed package, with `pyarrow` beside it:
the module loads Arrow's libraries from there), and the ratios are printed in
one table, one column per build.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

ARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "arm_description", "urdf",
                   "arm6.urdf")
ROWS = ["fk", "jacobian", "crba", "rnea", "ik", "RecorderV3.append"]


def timed_min(fn, batch, repeats):
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        for args in batch:
            fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best / len(batch)


def pair(fn, np_batch, list_batch, repeats):
    """Min time per call from numpy and from lists, rounds interleaved."""
    t_np, t_list = math.inf, math.inf
    for _ in range(repeats):
        t_np = min(t_np, timed_min(fn, np_batch, 1))
        t_list = min(t_list, timed_min(fn, list_batch, 1))
    return t_np, t_list


def measure(args):
    import numpy as np

    import quorvel._quorvel as q

    robot = q.Robot.from_urdf(ARM)
    n = robot.ndof
    rng = np.random.default_rng(7)
    qs = rng.uniform(-math.pi, math.pi, size=(args.batch, n))
    qds = rng.uniform(-2, 2, size=(args.batch, n))
    qdds = rng.uniform(-3, 3, size=(args.batch, n))
    out = {}

    # One array per call, as a caller holding configurations as numpy has them.
    a_q, a_qd, a_qdd = list(qs), list(qds), list(qdds)
    l_q, l_qd, l_qdd = qs.tolist(), qds.tolist(), qdds.tolist()
    out["fk"] = pair(robot.fk, [(x,) for x in a_q], [(x,) for x in l_q], args.repeats)
    out["jacobian"] = pair(robot.jacobian, [(x,) for x in a_q], [(x,) for x in l_q], args.repeats)
    out["crba"] = pair(robot.crba, [(x,) for x in a_q], [(x,) for x in l_q], args.repeats)
    out["rnea"] = pair(robot.rnea, list(zip(a_q, a_qd, a_qdd)), list(zip(l_q, l_qd, l_qdd)), args.repeats)

    # Targets reachable from a nearby seed, as the transposed (column-major) fk pose.
    ik_n = max(1, args.batch // 10)
    seeds = qs[:ik_n] + rng.uniform(-0.05, 0.05, size=(ik_n, n))
    targets = [np.array(robot.fk(x)).T for x in qs[:ik_n]]
    out["ik"] = pair(robot.ik, list(zip(targets, list(seeds))),
                     [(t.tolist(), s) for t, s in zip(targets, seeds.tolist())], args.repeats)

    with tempfile.TemporaryDirectory() as tmp:
        recs = {kind: q.RecorderV3(robot, os.path.join(tmp, kind)) for kind in ("numpy", "list")}
        frames = rng.uniform(-1, 1, size=(args.frames, n))
        rows = {"numpy": [(r, r, i / 30.0) for i, r in enumerate(frames)],
                "list": [(r, r, i / 30.0) for i, r in enumerate(frames.tolist())]}
        spent = {"numpy": math.inf, "list": math.inf}
        for e in range(args.episodes):
            for kind in ("numpy", "list") if e % 2 == 0 else ("list", "numpy"):
                rec = recs[kind]
                rec.start_episode("task")
                append = rec.append
                t0 = time.perf_counter()
                for r in rows[kind]:
                    append(*r)
                spent[kind] = min(spent[kind], time.perf_counter() - t0)
                rec.finalize_episode()
        for rec in recs.values():
            rec.close()
    out["RecorderV3.append"] = (spent["numpy"], spent["list"])
    return out


def show(label, out, args):
    print("%s: numpy time / list time, %d-call batches (min of %d), recording %d x %d frames"
          % (label, args.batch, args.repeats, args.episodes, args.frames))
    print("  %-18s %12s %12s %8s" % ("call", "numpy", "list", "ratio"))
    for name in ROWS:
        t_np, t_list = out[name]
        unit, scale = ("ms", 1e3) if name == "RecorderV3.append" else ("us", 1e6)
        print("  %-18s %9.3f %s %9.3f %s %8.2f" % (name, t_np * scale, unit, t_list * scale, unit, t_np / t_list))
    print("  (RecorderV3.append: the appends of the fastest of %d episodes of %d frames)" % (args.episodes, args.frames))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--batch", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--episodes", type=int, default=100)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=DIR")
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.json:
        json.dump(measure(args), sys.stdout)
        return 0
    if not args.build:
        show("quorvel", measure(args), args)
        return 0
    results = []
    for spec in args.build:
        label, _, path = spec.partition("=")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(path)] + [os.environ.get("PYTHONPATH", "")]))
        cmd = [sys.executable, os.path.abspath(__file__), "--json", "--batch", str(args.batch), "--repeats",
               str(args.repeats), "--episodes", str(args.episodes), "--frames", str(args.frames)]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        results.append((label, json.loads(done.stdout)))
    for label, out in results:
        show(label, out, args)
    print("numpy/list ratio by build (target <= 1.15)")
    print("  %-18s" % "call" + "".join("%12s" % label for label, _ in results))
    for name in ROWS:
        print("  %-18s" % name + "".join("%12.2f" % (out[name][0] / out[name][1]) for _, out in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
