"""Forward kinematics and Jacobians against pinocchio on real-world arms.

The descriptions come from pinocchio's example-robot-data package (pip packages
`pin` and `example-robot-data`, test-only): UR5 (6R), Kinova j2s6s200 (6 dof,
continuous joints), xArm7 (7R), Franka Panda (7R arm plus two prismatic
fingers) and Unitree Z1 (6R plus gripper). Joints are matched by name; every
link frame that pinocchio also names is compared at random configurations.
"""
import math
import os
import random
import sys
import zlib

import pytest

import quorvel._quorvel as q

pin = pytest.importorskip("pinocchio")

DESCRIPTIONS = [
    "ur_description/urdf/ur5_robot.urdf",
    "kinova_description/robots/kinova.urdf",
    "xarm_description/urdf/xarm7.urdf",
    "panda_description/urdf/panda.urdf",
    "z1_description/urdf/z1.urdf",
]
TOL = 1e-10


def robots_dir():
    candidates = [os.environ.get("EXAMPLE_ROBOT_DATA_DIR", "")]
    prefix = os.path.dirname(pin.__file__)
    for _ in range(4):  # .../cmeel.prefix/lib/pythonX.Y/site-packages/pinocchio
        prefix = os.path.dirname(prefix)
    candidates.append(os.path.join(prefix, "share", "example-robot-data", "robots"))
    candidates += [os.path.join(p, "cmeel.prefix", "share", "example-robot-data", "robots") for p in sys.path]
    for c in candidates:
        if c and os.path.isdir(c):
            return c
    return None


@pytest.fixture(scope="module")
def robots_root():
    root = robots_dir()
    if root is None:
        pytest.skip("example-robot-data is not installed")
    return root


def pin_q(model, ours, values):
    """Our joint vector as pinocchio's configuration (continuous joints are cos/sin pairs)."""
    qp = pin.neutral(model)
    for name, v in zip(ours.joint_names, values):
        joint = model.joints[model.getJointId(name)]
        if joint.nq == 2:
            qp[joint.idx_q], qp[joint.idx_q + 1] = math.cos(v), math.sin(v)
        else:
            qp[joint.idx_q] = v
    return qp


def random_config(robot, rng):
    out = []
    for lim in robot.joint_limits:
        lo, hi = lim if lim is not None else (-math.pi, math.pi)
        out.append(rng.uniform(lo, hi))
    return out


def assert_close(ours, theirs, what):
    worst = max(abs(a - b) for ra, rb in zip(ours, theirs) for a, b in zip(ra, rb))
    assert worst < TOL, f"{what}: max difference {worst}"


@pytest.mark.parametrize("rel", DESCRIPTIONS)
def test_fk_and_jacobians_agree_with_pinocchio(robots_root, rel):
    path = os.path.join(robots_root, rel)
    if not os.path.exists(path):
        pytest.skip(f"{rel} is not in this example-robot-data")
    ours = q.Robot.from_urdf(path)
    model = pin.buildModelFromUrdf(path)
    data = model.createData()
    assert ours.ndof >= 6
    assert sorted(ours.joint_names) == sorted(model.names[i] for i in range(1, model.njoints))
    columns = [model.joints[model.getJointId(n)].idx_v for n in ours.joint_names]

    rng = random.Random(zlib.crc32(rel.encode()))
    compared = 0
    for _ in range(5):
        qv = random_config(ours, rng)
        qp = pin_q(model, ours, qv)
        pin.framesForwardKinematics(model, data, qp)
        pin.computeJointJacobians(model, data, qp)
        for frame in ours.frame_names():
            if not model.existFrame(frame, pin.BODY):
                continue
            fid = model.getFrameId(frame, pin.BODY)
            assert_close(ours.fk(qv, frame), data.oMf[fid].homogeneous.tolist(), f"{rel} fk {frame}")
            for reference, pin_ref in (("world", pin.LOCAL_WORLD_ALIGNED), ("body", pin.LOCAL)):
                full = pin.getFrameJacobian(model, data, fid, pin_ref)
                theirs = [[full[r, c] for c in columns] for r in range(6)]
                assert_close(ours.jacobian(qv, frame, reference), theirs, f"{rel} {reference} jacobian {frame}")
            compared += 1
    # Every link frame except possibly a root named "world" has a pinocchio twin.
    assert compared >= 5 * (len(ours.frame_names()) - 1)
