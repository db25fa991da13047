"""A Cartesian line from Python: Robot.move_l over 0.3 m on the example 6R arm,
against the same job done with pinocchio.

    python bench/cartesian_move_l_bench.py [--repeats 20]

move_l plans one S-curve over the path, solves damped least-squares IK for
every 10 ms sample seeded by the previous solution and returns the trajectory.
The peer does the same per-sample work with pinocchio (pip package `pin`,
benchmark/test only): the same sample count and tolerances, one IK per sample
seeded by the previous one (frame placement, log6 error, body Jacobian, damped
normal equations), driven from Python as pinocchio's own IK examples are.
Prints the per-move times and the ratio (pinocchio / quorvel: above 1 means
quorvel is faster).
"""
import argparse
import math
import os
import time

import quorvel._quorvel as q

HERE = os.path.dirname(os.path.abspath(__file__))
ARM6 = os.path.join(HERE, "..", "examples", "arm_description", "urdf", "arm6.urdf")
Q0 = [0.3, -0.6, 1.3, 0.2, 0.9, 0.1]
SHIFT = (0.3, 0.0, 0.0)


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def pinocchio_line(pin, np, model, data, frame, q0, goal, samples):
    """Solves IK along the line for `samples` + 1 fractions of a smooth time law."""
    pin.framesForwardKinematics(model, data, q0)
    start = data.oMf[frame].copy()
    q = q0.copy()
    knots = []
    for k in range(samples + 1):
        t = k / samples
        s = t * t * t * (10 - 15 * t + 6 * t * t)
        target = pin.SE3(pin.Quaternion(start.rotation).slerp(s, pin.Quaternion(goal.rotation)).toRotationMatrix(),
                         start.translation + s * (goal.translation - start.translation))
        for _ in range(200):
            pin.framesForwardKinematics(model, data, q)
            err = pin.log6(data.oMf[frame].actInv(target)).vector
            if np.linalg.norm(err[:3]) < 1e-6 and np.linalg.norm(err[3:]) < 1e-6:
                break
            jac = pin.computeFrameJacobian(model, data, q, frame, pin.LOCAL)
            a = jac.T @ jac
            a += 1e-10 * (np.diag(np.diag(a)) + np.eye(model.nv))
            q = pin.integrate(model, q, np.linalg.solve(a, jac.T @ err))
        else:
            raise RuntimeError("pinocchio IK did not converge at s=%g" % s)
        knots.append(q.copy())
    return knots


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=20)
    args = ap.parse_args()

    robot = q.Robot.from_urdf(ARM6)
    x = robot.fk(Q0)
    goal = [[x[r][c] for r in range(4)] for c in range(4)]
    for i, d in enumerate(SHIFT):
        goal[3][i] += d

    tr = robot.move_l(Q0, goal)
    assert tr.completed
    samples = math.ceil(tr.duration / 0.01 - 1e-9)
    t_q = best_of(args.repeats, lambda: robot.move_l(Q0, goal))
    print(f"quorvel   move_l 0.3 m: {t_q * 1e3:8.3f} ms  ({samples + 1} samples, "
          f"{t_q / (samples + 1) * 1e6:.1f} us/sample, duration {tr.duration:.3f} s)")

    try:
        import numpy as np
        import pinocchio as pin
    except ImportError:
        print("pinocchio is not installed (pip install pin): no peer figure")
        return
    model = pin.buildModelFromUrdf(ARM6)
    data = model.createData()
    frame = model.getFrameId("tool0")
    q0 = np.array(Q0)
    pin.framesForwardKinematics(model, data, q0)
    goal_se3 = data.oMf[frame].copy()
    goal_se3.translation = goal_se3.translation + np.array(SHIFT)
    t_p = best_of(max(3, args.repeats // 4),
                  lambda: pinocchio_line(pin, np, model, data, frame, q0, goal_se3, samples))
    print(f"pinocchio line, same samples: {t_p * 1e3:8.3f} ms")
    print(f"ratio pinocchio / quorvel: {t_p / t_q:.2f}")


if __name__ == "__main__":
    main()
