"""MJCF export against MuJoCo itself (PyPI `mujoco`, test-only; skips when
absent): the C++ goldens load, props and materials land where they are meant
to, and on real arms MuJoCo's mass matrix and bias forces equal this engine's
crba and rnea."""
import glob
import math
import os
import random
import warnings
import zlib

import pytest

import quorvel._quorvel as q

mujoco = pytest.importorskip("mujoco")
np = pytest.importorskip("numpy")

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDENS = sorted(glob.glob(os.path.join(HERE, "..", "..", "quorvel-sim-mujoco", "tests", "data", "*.xml")))


def test_cxx_goldens_load():
    counts = {}
    for path in GOLDENS:
        with open(path) as f:
            m = mujoco.MjModel.from_xml_string(f.read())
        counts[os.path.basename(path)] = (m.njnt, m.neq, m.nmesh, m.ngeom)
    assert counts == {
        "welds_hull_meshes.xml": (2 + 3, 3, 4, 11),  # welds and hull meshes made it in
        "no_dofs.xml": (1, 0, 0, 2),
    }


def full_m(m, d):
    dst = np.zeros((m.nv, m.nv))
    if int(mujoco.__version__.split(".")[0]) >= 4:
        mujoco.mj_fullM(m, d, dst)
    else:
        mujoco.mj_fullM(m, dst, d.qM)
    return dst


def arm_urdf():
    def link(name, mass, z):
        return (f'<link name="{name}"><inertial><origin xyz="0 0 {z}"/><mass value="{mass}"/>'
                '<inertia ixx="0.02" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.01"/></inertial>'
                f'<collision><origin xyz="0 0 {z}"/><geometry><capsule radius="0.03" length="0.2"/></geometry>'
                '</collision></link>')
    return (
        '<robot name="arm"><link name="base"><collision><geometry><box size="0.3 0.3 0.1"/></geometry>'
        '</collision></link>' + link("a", 2, 0.1) + link("b", 1, 0.1) +
        '<joint name="pan" type="revolute"><parent link="base"/><child link="a"/><origin xyz="0 0 0.1"/>'
        '<axis xyz="0 0 1"/><limit lower="-2" upper="2.5" effort="5" velocity="1"/></joint>'
        '<joint name="slide" type="prismatic"><parent link="a"/><child link="b"/><origin xyz="0 0 0.2"/>'
        '<axis xyz="1 0 0"/><limit lower="0" upper="0.3" effort="5" velocity="1"/></joint></robot>')


def test_props_materials_and_servos_land(tmp_path):
    path = tmp_path / "arm.urdf"
    path.write_text(arm_urdf())
    robot = q.Robot.from_urdf(str(path))
    custom = {"solref": [0.03, 0.9], "solimp": [0.8, 0.9, 0.005], "friction": [0.6, 0.01, 0.002]}
    props = [
        {"name": "crate", "kind": "box", "halfExtents": [0.05, 0.1, 0.15], "pos": [0.4, 0, 0.15],
         "quat": [0, 0, 0, 2], "mass": 0.7, "rgba": [0.1, 0.7, 0.3, 0.9], "material": custom},
        {"name": "ball", "kind": "sphere", "radius": 0.04, "pos": [0.5, 0.2, 0.04], "material": "Foam"},
        {"name": "can", "kind": "cylinder", "radius": 0.033, "length": 0.12, "pos": [-0.3, 0, 0.06]},
    ]
    xml = q.model_to_mjcf(robot, material="wood", actuators=True, kp=50, kv=3, joint_damping=0.2, props=props,
                          ground=0)
    m = mujoco.MjModel.from_xml_string(xml)
    presets = {"wood": ([0.005, 1.0], [0.9, 0.95, 0.002], [0.45, 0.005, 0.0001]),
               "foam": ([0.04, 1.0], [0.5, 0.8, 0.01], [0.8, 0.005, 0.0001])}
    as_lists = (custom["solref"], custom["solimp"], custom["friction"])
    expected_shape = {
        "crate": (mujoco.mjtGeom.mjGEOM_BOX, [0.05, 0.1, 0.15], as_lists),
        "ball": (mujoco.mjtGeom.mjGEOM_SPHERE, [0.04], presets["foam"]),
        "can": (mujoco.mjtGeom.mjGEOM_CYLINDER, [0.033, 0.06], presets["wood"]),
    }
    for p in props:
        body = m.body("prop_" + p["name"])
        mass = p.get("mass", 0.1)
        assert body.mass[0] == pytest.approx(mass, rel=1e-15)
        kind, size, (solref, solimp, friction) = expected_shape[p["name"]]
        if p["kind"] == "box":
            a, b, c = size
            principal = [mass / 3 * (b * b + c * c), mass / 3 * (a * a + c * c), mass / 3 * (a * a + b * b)]
        elif p["kind"] == "sphere":
            principal = [0.4 * mass * size[0] ** 2] * 3
        else:
            r, h = size
            principal = [mass * (3 * r * r + (2 * h) ** 2) / 12] * 2 + [0.5 * mass * r * r]
        assert sorted(body.inertia) == pytest.approx(sorted(principal), rel=1e-12)
        free = m.joint("prop_" + p["name"] + "_free")
        assert free.type[0] == mujoco.mjtJoint.mjJNT_FREE
        assert list(body.pos) == p["pos"]
        quat = np.array(p.get("quat", [1, 0, 0, 0]), dtype=float)
        assert np.allclose(body.quat, quat / np.linalg.norm(quat), atol=1e-15)
        geom = m.geom("prop_" + p["name"] + "_geom")
        assert geom.type[0] == kind
        assert list(geom.size[:len(size)]) == pytest.approx(size, rel=1e-15)
        rgba = p.get("rgba")
        if rgba is not None:
            assert list(geom.rgba) == list(np.array(rgba, dtype=np.float32))
        assert list(geom.friction) == pytest.approx(friction, rel=1e-15)
        assert list(geom.solref) == pytest.approx(solref, rel=1e-15)
        assert list(geom.solimp[:3]) == pytest.approx(solimp, rel=1e-15)
    for name in ("col0_base", "col1_a", "col2_b", "quorvel_ground"):
        geom = m.geom(name)
        assert list(geom.friction) == pytest.approx(presets["wood"][2], rel=1e-15)
        assert list(geom.solref) == pytest.approx(presets["wood"][0], rel=1e-15)
        assert list(geom.solimp[:3]) == pytest.approx(presets["wood"][1], rel=1e-15)
    for name in robot.joint_names:
        act = m.actuator("pos_" + name)
        assert act.gainprm[0] == 50.0 and list(act.biasprm[:3]) == [0.0, -50.0, -3.0]
        assert m.joint(name).damping[0] == 0.2
    assert list(m.joint("pan").range) == [-2.0, 2.5]
    assert list(m.joint("slide").range) == [0.0, 0.3]
    assert m.joint("slide").type[0] == mujoco.mjtJoint.mjJNT_SLIDE


DESCRIPTIONS = [
    "ur_description/urdf/ur5_robot.urdf",
    "kinova_description/robots/kinova.urdf",
    "xarm_description/urdf/xarm7.urdf",
    "z1_description/urdf/z1.urdf",
]


@pytest.mark.parametrize("rel", DESCRIPTIONS)
def test_dynamics_equal_mujoco(tmp_path, rel):
    pinocchio_check = pytest.importorskip("test_dynamics_pinocchio")  # also needs `pin` for the data's location
    root = pinocchio_check.robots_dir()
    if root is None or not os.path.exists(os.path.join(root, rel)):
        pytest.skip(f"{rel} is not installed")
    path = str(tmp_path / os.path.basename(rel))
    pinocchio_check.adapted(os.path.join(root, rel), path)
    ours = q.Robot.from_urdf(path)
    m = mujoco.MjModel.from_xml_string(q.model_to_mjcf(ours))
    m.opt.disableflags |= int(mujoco.mjtDisableBit.mjDSBL_CONSTRAINT)
    d = mujoco.MjData(m)
    names = ours.joint_names
    assert m.nv == len(names)
    qadr = [int(m.joint(n).qposadr[0]) for n in names]
    vadr = [int(m.joint(n).dofadr[0]) for n in names]
    rng = random.Random(zlib.crc32(rel.encode()))
    for _ in range(20):
        qv = [rng.uniform(*(lim if lim else (-math.pi, math.pi))) for lim in ours.joint_limits]
        qd = [rng.uniform(-2, 2) for _ in names]
        d.qpos[qadr] = qv
        d.qvel[vadr] = qd
        mujoco.mj_forward(m, d)
        theirs_m = full_m(m, d)[np.ix_(vadr, vadr)]
        ours_m = np.array(ours.crba(qv))
        tol = 1e-9 * (1 + float(np.max(np.abs(theirs_m))))
        assert float(np.max(np.abs(ours_m - theirs_m))) <= tol, f"{rel} mass matrix"
        theirs_b = d.qfrc_bias[vadr]
        ours_b = np.array(ours.rnea(qv, qd, [0.0] * len(names)))
        tol = 1e-9 * (1 + float(np.max(np.abs(theirs_b))))
        assert float(np.max(np.abs(ours_b - theirs_b))) <= tol, f"{rel} bias forces"


def inertia_urdf(moments, rpy, xyz, mass):
    ixx, iyy, izz = (repr(float(v)) for v in moments)
    return (f'<robot name="r"><link name="base"/><link name="a"><inertial><origin xyz="{xyz}" rpy="{rpy}"/>'
            f'<mass value="{mass!r}"/><inertia ixx="{ixx}" ixy="0" ixz="0" iyy="{iyy}" iyz="0" izz="{izz}"/>'
            '</inertial></link><joint name="j" type="revolute"><parent link="base"/><child link="a"/>'
            '<axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>')


def mujoco_loads(xml):
    try:
        mujoco.MjModel.from_xml_string(xml)
    except ValueError:
        return False
    return True


def test_inertia_verdicts_near_mujocos_limits(tmp_path):
    """Tensors on and around A + B = C and the least principal moment, at
    scales from 1e-9 to 1e2, turned or not, off the centre of mass or not:
    every export loads, and an axis-aligned tensor at its centre of mass (which
    MuJoCo takes as written) is refused exactly when MuJoCo refuses it."""
    rng = random.Random(11)
    path = tmp_path / "r.urdf"
    outcomes = set()
    for k in range(400):
        scale = 10.0 ** rng.uniform(-9, 2)
        a, b = rng.uniform(0.05, 1) * scale, rng.uniform(0.05, 1) * scale
        c = [a + b, (a + b) * (1 + rng.choice([-1, 1]) * 10.0 ** rng.uniform(-16, -12)),
             math.nextafter(a + b, math.inf), rng.uniform(0.05, 1) * scale][k % 4]
        moments = [a, b, c]
        if k % 7 == 0:
            moments[0] = rng.choice([1e-14, math.nextafter(1e-14, 0), 1.5e-14, 0.0])
        rng.shuffle(moments)
        aligned = k % 3 == 0
        rpy = "0 0 0" if aligned else " ".join(repr(rng.uniform(-3, 3)) for _ in range(3))
        xyz = "0 0 0" if aligned or k % 2 else " ".join(repr(rng.uniform(-0.2, 0.2)) for _ in range(3))
        path.write_text(inertia_urdf(moments, rpy, xyz, rng.uniform(0.01, 10)))
        robot = q.Robot.from_urdf(str(path))
        try:
            xml = q.model_to_mjcf(robot)
        except ValueError as e:
            assert str(e).startswith("mjcf generation: link `a` "), str(e)
            if aligned:
                ixx, iyy, izz = (repr(float(v)) for v in moments)
                assert not mujoco_loads(
                    '<mujoco><worldbody><body><joint type="hinge"/><inertial pos="0 0 0" mass="1" '
                    f'fullinertia="{ixx} {iyy} {izz} 0 0 0"/></body></worldbody></mujoco>'), (moments, str(e))
            outcomes.add(("refused", aligned))
            continue
        assert mujoco_loads(xml), (moments, rpy, xyz)
        outcomes.add(("loaded", aligned))
    assert outcomes == {("refused", True), ("refused", False), ("loaded", True), ("loaded", False)}


def test_every_prop_export_loads(tmp_path):
    """Flat boxes and short cylinders, whose moments meet A + B = C only up to
    rounding, and props light or small enough to reach MuJoCo's least mass and
    moment (1e-15): every export loads, and a refusal names the prop and the
    least values MuJoCo takes."""
    path = tmp_path / "arm.urdf"
    path.write_text(arm_urdf())
    robot = q.Robot.from_urdf(str(path))
    rng = random.Random(5)
    outcomes = set()
    for k in range(300):
        mass = 10.0 ** rng.uniform(-16, 3)
        shape = [
            {"kind": "box", "halfExtents": rng.sample([10.0 ** rng.uniform(-3, 1), 10.0 ** rng.uniform(-3, 1),
                                                       10.0 ** rng.uniform(-12, -4)], 3)},
            {"kind": "cylinder", "radius": 10.0 ** rng.uniform(-3, 1), "length": 10.0 ** rng.uniform(-12, -4)},
            {"kind": "sphere", "radius": 10.0 ** rng.uniform(-9, 1)},
        ][k % 3]
        prop = dict(shape, name="p", pos=[0, 0, 1], mass=mass)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                xml = q.model_to_mjcf(robot, props=[prop])
            except ValueError as e:
                assert str(e).startswith("props[0]: mjcf generation: prop `p`: mass "), str(e)
                assert str(e).endswith(" must each be at least 1e-15 for MuJoCo to load a free body; make it "
                                       "heavier or larger"), str(e)
                outcomes.add("refused")
                continue
        assert mujoco_loads(xml), prop
        outcomes.add("loaded")
    assert outcomes == {"refused", "loaded"}


def test_readme_integrator_recipe_and_why(tmp_path):
    """The README's one line that sets the integrator on the returned text,
    and the reason for it: under the exported option (Euler) position servos
    drive a real arm unstable, under implicitfast they do not."""
    pinocchio_check = pytest.importorskip("test_dynamics_pinocchio")  # locates example-robot-data
    root = pinocchio_check.robots_dir()
    path = os.path.join(root or "", "z1_description", "urdf", "z1.urdf")
    if not os.path.exists(path):
        pytest.skip("z1.urdf is not installed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # its mesh colliders
        xml = q.model_to_mjcf(q.Robot.from_urdf(path), actuators=True)
    assert xml.count("<option ") == 1 and '\n  <option timestep="0.001" gravity="0.0 0.0 -9.81"/>\n' in xml
    fast = xml.replace("<option ", '<option integrator="implicitfast" ', 1)

    def diverges(text):
        m = mujoco.MjModel.from_xml_string(text)
        d = mujoco.MjData(m)
        for _ in range(2000):  # 2 s
            mujoco.mj_step(m, d)
            if d.warning[mujoco.mjtWarning.mjWARN_BADQACC].number or not np.all(np.abs(d.qvel) < 1e3):
                return True
        return False

    assert mujoco.MjModel.from_xml_string(fast).opt.integrator == mujoco.mjtIntegrator.mjINT_IMPLICITFAST
    assert diverges(xml)
    assert not diverges(fast)
