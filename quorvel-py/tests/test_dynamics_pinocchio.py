"""Mass matrix, inverse and forward dynamics and centre of mass against
pinocchio on real-world arms.

The descriptions come from pinocchio's example-robot-data package (pip packages
`pin` and `example-robot-data`, test-only). Each is adapted the same way for
both libraries before loading: visual and collision elements are dropped (they
play no part in dynamics), and so are tool frames without mass fixed to the
last moving link (UR `ee_link`/`tool0`, xArm `link_eef`, Kinova
`j2s6s200_end_effector`), which this engine's model refuses for dynamics.
"""
import math
import os
import random
import sys
import xml.etree.ElementTree as ET
import zlib

import pytest

import quorvel._quorvel as q

pin = pytest.importorskip("pinocchio")
np = pytest.importorskip("numpy")

DESCRIPTIONS = [
    "ur_description/urdf/ur5_robot.urdf",  # 6R
    "ur_description/urdf/ur10_robot.urdf",  # 6R
    "kinova_description/robots/kinova.urdf",  # 6 dof, continuous joints
    "xarm_description/urdf/xarm7.urdf",  # 7R
    "z1_description/urdf/z1.urdf",  # 6R plus gripper
]
TOL = 1e-9


def robots_dir():
    prefix = os.path.dirname(pin.__file__)
    for _ in range(4):  # .../cmeel.prefix/lib/pythonX.Y/site-packages/pinocchio
        prefix = os.path.dirname(prefix)
    candidates = [os.environ.get("EXAMPLE_ROBOT_DATA_DIR", ""), os.path.join(prefix, "share", "example-robot-data", "robots")]
    candidates += [os.path.join(p, "cmeel.prefix", "share", "example-robot-data", "robots") for p in sys.path]
    return next((c for c in candidates if c and os.path.isdir(c)), None)


def has_mass(link):
    mass = link.find("inertial/mass")
    return mass is not None and float(mass.get("value", "0")) > 0.0


def adapted(src, dst):
    """Drops geometry and massless leaf links fixed below a moving body."""
    root = ET.parse(src).getroot()
    for link in root.findall("link"):
        for tag in ("visual", "collision"):
            for el in link.findall(tag):
                link.remove(el)
    joints = root.findall("joint")
    parent_of = {j.find("child").get("link"): j for j in joints}
    has_children = {j.find("parent").get("link") for j in joints}
    for link in root.findall("link"):
        name = link.get("name")
        joint = parent_of.get(name)
        if joint is None or joint.get("type") != "fixed" or name in has_children or has_mass(link):
            continue
        carrier = parent_of.get(joint.find("parent").get("link"))
        if carrier is not None:  # below a joint, not on the fixed base
            root.remove(link)
            root.remove(joint)
    ET.ElementTree(root).write(dst)


def pin_q(model, names, values):
    """Our joint vector as pinocchio's configuration (continuous joints are cos/sin pairs)."""
    qp = pin.neutral(model)
    for name, v in zip(names, values):
        joint = model.joints[model.getJointId(name)]
        if joint.nq == 2:
            qp[joint.idx_q], qp[joint.idx_q + 1] = math.cos(v), math.sin(v)
        else:
            qp[joint.idx_q] = v
    return qp


def close(ours, theirs, what):
    # Absolute, even where accelerations reach 1e4 rad/s^2 on light wrist links.
    ours, theirs = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
    worst = float(np.max(np.abs(ours - theirs)))
    assert worst <= TOL, f"{what}: max difference {worst}"


@pytest.mark.parametrize("rel", DESCRIPTIONS)
def test_dynamics_agree_with_pinocchio(tmp_path, rel):
    root = robots_dir()
    if root is None or not os.path.exists(os.path.join(root, rel)):
        pytest.skip(f"{rel} is not installed")
    path = str(tmp_path / os.path.basename(rel))
    adapted(os.path.join(root, rel), path)
    ours = q.Robot.from_urdf(path)
    assert ours.has_inertia and ours.ndof in (6, 7)
    model = pin.buildModelFromUrdf(path)
    data = model.createData()
    names = ours.joint_names
    cols = [model.joints[model.getJointId(n)].idx_v for n in names]
    assert sorted(cols) == list(range(model.nv))

    assert ours.total_mass == pytest.approx(sum(model.inertias[i].mass for i in range(1, model.njoints)), abs=1e-12)

    rng = random.Random(zlib.crc32(rel.encode()))
    for _ in range(10):
        qv = [rng.uniform(*(lim if lim else (-math.pi, math.pi))) for lim in ours.joint_limits]
        qd = [rng.uniform(-2, 2) for _ in names]
        qdd = [rng.uniform(-3, 3) for _ in names]
        tau = [rng.uniform(-5, 5) for _ in names]
        qp = pin_q(model, names, qv)
        v, a, t = (np.zeros(model.nv) for _ in range(3))
        v[cols], a[cols], t[cols] = qd, qdd, tau

        m = pin.crba(model, data, qp)
        m = np.triu(m) + np.triu(m, 1).T
        close(ours.crba(qv), m[np.ix_(cols, cols)], f"{rel} crba")
        close(ours.rnea(qv, qd, qdd), pin.rnea(model, data, qp, v, a)[cols], f"{rel} rnea")
        close(ours.gravity_torque(qv), pin.computeGeneralizedGravity(model, data, qp)[cols], f"{rel} gravity")
        close(ours.forward_dynamics(qv, qd, tau), pin.aba(model, data, qp, v, t)[cols], f"{rel} forward dynamics")
        close(ours.center_of_mass(qv), pin.centerOfMass(model, data, qp), f"{rel} centre of mass")


def hand_written_tree():
    """Prismatic and revolute joints with tilted axes and offsets, on two branches."""
    def link(name, mass):
        return (f'<link name="{name}"><inertial><origin xyz="0.03 -0.02 0.08" rpy="0.2 0.1 -0.3"/>'
                f'<mass value="{mass}"/><inertia ixx="0.02" iyy="0.03" izz="0.015" ixy="0.002" ixz="-0.001" '
                'iyz="0.003"/></inertial></link>')

    def joint(name, kind, parent, child, xyz, rpy, axis):
        limit = '<limit lower="-0.5" upper="0.5" effort="10" velocity="1"/>'
        return (f'<joint name="{name}" type="{kind}"><parent link="{parent}"/><child link="{child}"/>'
                f'<origin xyz="{xyz}" rpy="{rpy}"/><axis xyz="{axis}"/>{limit}</joint>')

    return ('<robot name="tree">' + link("base", 4.0) + "".join(link(n, m) for n, m in [
        ("a", 2.0), ("b", 1.5), ("c", 1.0), ("d", 0.8), ("e", 0.6)])
        + joint("ja", "prismatic", "base", "a", "0 0 0.1", "0 0 0", "0 0 1")
        + joint("jb", "revolute", "a", "b", "0.1 0 0.2", "0.3 0 0", "0 1 0")
        + joint("jc", "prismatic", "b", "c", "0 0.05 0.2", "0 0.2 0.1", "1 0 1")
        + joint("jd", "revolute", "a", "d", "-0.1 0 0.2", "0 0 0.4", "1 1 0")
        + joint("je", "revolute", "d", "e", "0 0 0.15", "0.1 0.2 0.3", "0 0 1")
        + "</robot>")


def test_prismatic_joints_and_branches_agree_with_pinocchio(tmp_path):
    path = tmp_path / "tree.urdf"
    path.write_text(hand_written_tree())
    ours = q.Robot.from_urdf(str(path))
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    cols = [model.joints[model.getJointId(n)].idx_v for n in ours.joint_names]
    rng = random.Random(17)
    for _ in range(10):
        qv = [rng.uniform(-0.5, 0.5) for _ in cols]
        qd, qdd, tau = ([rng.uniform(-2, 2) for _ in cols] for _ in range(3))
        qp, v, a, t = (np.zeros(model.nv) for _ in range(4))
        qp[cols], v[cols], a[cols], t[cols] = qv, qd, qdd, tau
        m = pin.crba(model, data, qp)
        m = np.triu(m) + np.triu(m, 1).T
        close(ours.crba(qv), m[np.ix_(cols, cols)], "tree crba")
        close(ours.rnea(qv, qd, qdd), pin.rnea(model, data, qp, v, a)[cols], "tree rnea")
        close(ours.forward_dynamics(qv, qd, tau), pin.aba(model, data, qp, v, t)[cols], "tree forward dynamics")
        close(ours.center_of_mass(qv), pin.centerOfMass(model, data, qp), "tree centre of mass")
