"""Inverse kinematics checked against pinocchio's forward kinematics.

Targets are pinocchio poses of random configurations inside the limits of the
IK component's test arms; every configuration the solvers report is put back
through pinocchio (pip package `pin`, test-only) and its pose error measured
with pinocchio's own log6.
"""
import math
import os
import random

import numpy as np
import pytest

import quorvel._quorvel as q

pin = pytest.importorskip("pinocchio")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorvel-ik", "tests", "data")
TOL = 1e-9  # the solver's linear and angular tolerances
SLACK = 1e-12  # two FK implementations agree to rounding, not bit for bit
TARGETS = 500


class Oracle:
    def __init__(self, name):
        self.path = os.path.join(DATA, name)
        self.robot = q.Robot.from_urdf(self.path)
        self.model = pin.buildModelFromUrdf(self.path)
        self.data = self.model.createData()
        self.frame = self.model.getFrameId(self.robot.tip_frame())
        # Joints by name, so that the order of the two libraries need not agree.
        self.slots = []
        for name in self.robot.joint_names:
            j = self.model.joints[self.model.getJointId(name)]
            self.slots.append((j.idx_q, j.nq))

    def pin_q(self, qv):
        out = np.zeros(self.model.nq)
        for v, (at, nq) in zip(qv, self.slots):
            if nq == 2:  # continuous joint: (cos, sin)
                out[at:at + 2] = (math.cos(v), math.sin(v))
            else:
                out[at] = v
        return out

    def pose(self, qv):
        pin.framesForwardKinematics(self.model, self.data, self.pin_q(qv))
        return pin.SE3(self.data.oMf[self.frame])

    def error(self, qv, target):
        return pin.log6(self.pose(qv).inverse() * target).vector

    def jacobian(self, qv):
        pq = self.pin_q(qv)
        pin.computeJointJacobians(self.model, self.data, pq)
        pin.framesForwardKinematics(self.model, self.data, pq)
        j = pin.getFrameJacobian(self.model, self.data, self.frame, pin.LOCAL_WORLD_ALIGNED)
        cols = [at for at, _ in self.slots]  # revolute joints only: one column each
        return j[:, cols]


def column_major(m):
    h = m.homogeneous
    return [[float(h[r, c]) for r in range(4)] for c in range(4)]


def random_config(rng, robot):
    return [rng.uniform(*lim) if lim else rng.uniform(-math.pi, math.pi) for lim in robot.joint_limits]


@pytest.mark.parametrize("name, min_rate", [("canonical_6r.urdf", 0.95), ("arm_7dof.urdf", 0.95)])
def test_numeric_ik_on_random_reachable_targets(name, min_rate):
    o = Oracle(name)
    rng = random.Random(5)
    solved = 0
    for _ in range(TARGETS):
        target = o.pose(random_config(rng, o.robot))
        seed = random_config(rng, o.robot)
        res = o.robot.ik(column_major(target), seed)
        for v, lim in zip(res["q"], o.robot.joint_limits):
            assert lim[0] <= v <= lim[1]
        e = o.error(res["q"], target)
        if res["success"]:
            solved += 1
            assert np.linalg.norm(e[:3]) < TOL + SLACK
            assert np.linalg.norm(e[3:]) < TOL + SLACK
        else:
            assert res["residual"] == pytest.approx(np.linalg.norm(e), rel=1e-6, abs=1e-12)
    assert solved / TARGETS >= min_rate, solved


@pytest.mark.parametrize("name", ["canonical_6r.urdf", "canonical_6r_free.urdf"])
def test_closed_form_solutions_reproduce_the_target(name):
    o = Oracle(name)
    rng = random.Random(9)
    free = all(lim is None for lim in o.robot.joint_limits)
    eight = 0
    for _ in range(100):
        truth = random_config(rng, o.robot)
        target = o.pose(truth)
        sols = o.robot.analytic_ik(column_major(target), truth)
        assert sols, truth
        for s in sols:
            assert np.linalg.norm(o.error(s, target)) < 1e-7
        # The truth is one of the branches, so with it as the seed it comes first.
        first = o.pose(sols[0])
        assert np.linalg.norm(pin.log6(first.inverse() * o.pose(truth)).vector) < 1e-7
        eight += len(sols) == 8
    if free:  # without limits every branch survives away from degenerate poses
        assert eight >= 95, eight


def test_redundancy_against_pinocchio_jacobian():
    o = Oracle("arm_7dof.urdf")
    rng = random.Random(2)
    for _ in range(20):
        qv = random_config(rng, o.robot)
        v = [rng.uniform(-1, 1) for _ in range(6)]
        z = [rng.uniform(-1, 1) for _ in range(7)]
        j = o.jacobian(qv)
        if np.prod(np.linalg.svd(j, compute_uv=False)) < 2e-3:
            continue  # below the manipulability threshold the damping grows
        qd = np.array(o.robot.resolved_rate(qv, v))
        step = np.array(o.robot.nullspace_step(qv, v, z))
        # Only the damping floor 1e-10 applies here.
        expected = j.T @ np.linalg.solve(j @ j.T + 1e-10 * np.eye(6), v)
        assert np.abs(qd - expected).max() < 1e-8 * (1 + np.abs(expected).max())
        assert np.linalg.norm(j @ qd - v) < 1e-6
        assert np.linalg.norm(j @ (step - qd)) < 1e-9
