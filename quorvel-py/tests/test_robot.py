"""Robot loading, properties, frames, fk/jacobian, and the exp6/log6 functions."""
import math
import pathlib
import random

import pytest

import quorvel._quorvel as q

# A 6R arm in the UR layout: shoulder offsets, two long links, a wrist.
SIX_R = """<robot name="arm">
  <link name="base"/>
  {links}
  {joints}
</robot>"""
_SIX = [
    ("0 0 0.1625", "0 0 0", "0 0 1"),
    ("0 0.138 0", "0 1.5707963267948966 0", "0 1 0"),
    ("0 -0.131 0.425", "0 0 0", "0 1 0"),
    ("0 0 0.3922", "0 1.5707963267948966 0", "0 1 0"),
    ("0 0.127 0", "0 0 0", "0 0 1"),
    ("0 0 0.1", "0 0 0", "0 1 0"),
]


def six_r_text():
    links = "\n".join(f'<link name="l{i + 1}"/>' for i in range(6))
    joints = []
    for i, (xyz, rpy, axis) in enumerate(_SIX):
        parent = "base" if i == 0 else f"l{i}"
        kind = "continuous" if i == 5 else "revolute"
        lim = "" if i == 5 else '<limit lower="-3" upper="3" effort="10" velocity="2"/>'
        if i == 4:
            lim = '<limit lower="0" upper="0" velocity="2"/>'
        joints.append(
            f'<joint name="j{i + 1}" type="{kind}"><parent link="{parent}"/><child link="l{i + 1}"/>'
            f'<origin xyz="{xyz}" rpy="{rpy}"/><axis xyz="{axis}"/>{lim}</joint>'
        )
    return SIX_R.format(links=links, joints="\n".join(joints))


@pytest.fixture(scope="module")
def arm(tmp_path_factory):
    path = tmp_path_factory.mktemp("robots") / "arm.urdf"
    path.write_text(six_r_text())
    return q.Robot.from_urdf(str(path))


@pytest.fixture(scope="module")
def single(tmp_path_factory):
    path = tmp_path_factory.mktemp("robots") / "single.urdf"
    path.write_text('<robot name="solo"><link name="root"><inertial><mass value="1"/>'
                    '<inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link></robot>')
    return q.Robot.from_urdf(str(path))


IDENTITY = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0]]


def test_loading_errors(tmp_path, monkeypatch):
    # A missing file is named as the caller spelt it: a relative path read from
    # the wrong working directory is the usual cause.
    monkeypatch.chdir(tmp_path)
    for path in ["robot.urdf", str(tmp_path / "missing.urdf"), pathlib.Path("sub") / "arm.urdf.xacro"]:
        with pytest.raises(ValueError) as e:
            q.Robot.from_urdf(path)
        assert str(e.value) == "urdf parse: cannot read %s: No such file or directory (os error 2)" % path
    empty = tmp_path / "empty.urdf"
    empty.write_text('<robot name="e"></robot>')
    with pytest.raises(ValueError) as e:
        q.Robot.from_urdf(str(empty))
    assert str(e.value) == "no root link found"
    with pytest.raises(TypeError):
        q.Robot()


def test_properties_and_repr(arm):
    assert arm.name == "arm"
    assert arm.ndof == 6
    assert repr(arm) == "Robot(name='arm', ndof=6)"
    assert arm.joint_names == ["j1", "j2", "j3", "j4", "j5", "j6"]
    # lower == upper and continuous joints have no position limits
    assert arm.joint_limits == [(-3.0, 3.0)] * 4 + [None, None]
    assert arm.has_inertia is False
    assert arm.frame_names() == ["base", "l1", "l2", "l3", "l4", "l5", "l6"]
    assert arm.tip_frame() == "l6"
    names = arm.joint_names
    names.append("x")
    assert arm.joint_names == ["j1", "j2", "j3", "j4", "j5", "j6"]
    assert arm.joint_names is not arm.joint_names
    with pytest.raises(AttributeError):
        arm.extra = 1


def test_docstrings():
    # The interpreter splits "name(sig)\n--\n\n" off into __text_signature__.
    assert q.Robot.__doc__ == "A robot model loaded from URDF."
    assert q.Robot.fk.__text_signature__ == "($self, q, frame=None)"
    assert q.Robot.fk.__doc__ == (
        "Forward kinematics: world pose of `frame` (default = tip frame) at `q`,\n"
        "returned as a 4\u00d74 row-major homogeneous matrix.\n\n"
        "Pose arguments are read as columns: pass the transpose of this matrix to\n"
        "`ik()` and the other pose-taking calls.")
    assert q.Robot.jacobian.__text_signature__ == "($self, q, frame=None, reference=None)"
    assert q.Robot.jacobian.__doc__ == (
        "Geometric Jacobian (6\u00d7ndof, rows `[v; \u03c9]`) of `frame` (default = tip) at\n"
        "`q`. `reference` is `\"world\"` (default, LOCAL_WORLD_ALIGNED) or `\"body\"`\n"
        "(LOCAL). Returned as a 6\u00d7N row-major matrix.")
    assert q.Robot.from_urdf.__text_signature__ == "(path)"
    assert q.Robot.from_urdf.__doc__ == "Load a robot from a URDF file."
    assert q.Robot.tip_frame.__doc__ == "Name of the default tip frame (the last-registered link frame)."
    assert q.Robot.frame_names.__doc__ == "Names of every queryable link frame, in registration order."
    assert q.Robot.name.__doc__ is None
    assert q.Robot.has_inertia.__doc__ == (
        "True iff the URDF carried `<inertial>` on every link (dynamics available).")
    assert q.Robot.joint_limits.__doc__ == (
        "Per-joint position limits as `(lo, hi)` tuples; `None` for an unbounded\n(continuous) joint. Length = ndof.")
    assert q.exp6.__text_signature__ == "(twist)"
    assert q.exp6.__doc__.startswith("SE(3) exp map (inverse of [`log6`]).")
    assert q.log6.__text_signature__ == "(m)"
    assert q.log6.__doc__.endswith("`pinocchio.log6(SE3(...)).vector`.")


def test_single_link_robot(single):
    assert single.ndof == 0
    assert single.joint_names == []
    assert single.joint_limits == []
    assert single.has_inertia is False
    assert single.frame_names() == ["root"]
    assert single.tip_frame() == "root"
    assert single.fk([]) == IDENTITY
    assert single.jacobian([]) == [[]] * 6


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # the length check comes before the frame lookup
        (lambda r: r.fk([0.0] * 7, frame="nope"), ValueError, "q has length 7, expected ndof=6"),
        (lambda r: r.jacobian([0.0] * 5, frame="nope"), ValueError, "q has length 5, expected ndof=6"),
        (lambda r: r.fk([0.0] * 6, frame="nope"), ValueError, "unknown frame `nope`"),
        (lambda r: r.fk([0.0] * 6, frame=""), ValueError, "unknown frame ``"),
        (lambda r: r.fk([0.0] * 6, frame="L6"), ValueError, "unknown frame `L6`"),
        (lambda r: r.fk([0.0] * 6, frame="j1"), ValueError, "unknown frame `j1`"),
        (lambda r: r.jacobian([0.0] * 6, reference="World"), ValueError,
         'unknown reference frame `World` (expected "world" or "body")'),
        (lambda r: r.jacobian([0.0] * 6, reference=" body"), ValueError,
         'unknown reference frame ` body` (expected "world" or "body")'),
        (lambda r: r.fk("123456"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda r: r.fk(5), TypeError, None),
        (lambda r: r.fk([0.0] * 6, frame=3), TypeError, None),
    ],
)
def test_fk_and_jacobian_refusals(arm, call, exc, text):
    with pytest.raises(exc) as e:
        call(arm)
    if text is not None:
        assert str(e.value) == text


def test_frames_default_to_tip(arm):
    qv = [0.1, -0.4, 0.9, 0.2, -1.1, 0.3]
    assert arm.fk(qv) == arm.fk(qv, frame=None) == arm.fk(qv, "l6")
    assert arm.jacobian(qv) == arm.jacobian(qv, None, None) == arm.jacobian(qv, reference="world")
    assert arm.fk(qv, frame="base") == IDENTITY
    pose = arm.fk(qv)
    assert pose[3] == [0.0, 0.0, 0.0, 1.0]
    assert len(arm.jacobian(qv)) == 6 and all(len(row) == 6 for row in arm.jacobian(qv))


def test_world_and_body_jacobians_differ_by_frame_rotation(arm):
    qv = [0.3, 0.2, -0.5, 1.0, 0.7, -0.2]
    pose = arm.fk(qv)
    rot = [row[:3] for row in pose[:3]]
    jw, jb = arm.jacobian(qv), arm.jacobian(qv, reference="body")
    for c in range(6):
        for half in (0, 3):
            body = [jb[half + k][c] for k in range(3)]
            world = [sum(rot[i][k] * body[k] for k in range(3)) for i in range(3)]
            for i in range(3):
                assert abs(world[i] - jw[half + i][c]) < 1e-14


def test_fk_matches_central_differences_of_position(arm):
    qv = [0.5, -0.3, 0.8, -1.2, 0.4, 0.9]
    jw = arm.jacobian(qv)
    h = 1e-6
    for c in range(6):
        qp, qm = list(qv), list(qv)
        qp[c] += h
        qm[c] -= h
        p, m = arm.fk(qp), arm.fk(qm)
        for i in range(3):
            assert abs((p[i][3] - m[i][3]) / (2 * h) - jw[i][c]) < 1e-7


def test_nan_q_propagates(arm):
    pose = arm.fk([math.nan, 0, 0, 0, 0, 0])
    assert any(math.isnan(v) for row in pose[:3] for v in row)
    jac = arm.jacobian([0, 0, 0, 0, 0, math.inf])
    assert any(math.isnan(v) or math.isinf(v) for row in jac for v in row)


def test_exp6_log6_basics():
    assert q.exp6([0, 0, 0, 0, 0, 0]) == IDENTITY
    assert q.log6(IDENTITY) == [0.0] * 6
    pure = q.exp6([1, 2, 3, 0, 0, 0])
    assert [row[3] for row in pure[:3]] == [1.0, 2.0, 3.0]
    quarter = q.exp6([0, 0, 0, 0, 0, math.pi / 2])
    assert abs(quarter[0][1] + 1.0) < 1e-15 and abs(quarter[1][0] - 1.0) < 1e-15


def test_log6_of_exp6_round_trips_below_pi():
    rng = random.Random(20261212)
    for _ in range(200):
        axis = [rng.gauss(0, 1) for _ in range(3)]
        norm = math.sqrt(sum(a * a for a in axis))
        angle = rng.uniform(0, math.pi * 0.999)
        w = [a / norm * angle for a in axis]
        v = [rng.uniform(-2, 2) for _ in range(3)]
        back = q.log6(q.exp6(v + w))
        assert max(abs(a - b) for a, b in zip(back, v + w)) < 1e-12, (v + w, back)
    for tiny in (0.0, 1e-20, 1e-9, 9.9e-5, 1e-4):
        t = [0.1, -0.2, 0.3, tiny, 0.0, 0.0]
        assert max(abs(a - b) for a, b in zip(q.log6(q.exp6(t)), t)) < 1e-12


def test_log6_tolerates_bottom_row_and_projects_rotation():
    m = q.exp6([0.3, 0.1, -0.2, 0.4, -0.5, 0.6])
    base = q.log6(m)
    scaled_bottom = [list(r) for r in m]
    scaled_bottom[3] = [0.0, 0.0, 0.0, 2.0]
    assert q.log6(scaled_bottom) == base
    scaled = [[2.0 * v for v in r[:3]] + [r[3]] for r in m[:3]] + [m[3]]
    assert max(abs(a - b) for a, b in zip(q.log6(scaled), base)) < 1e-12
    assert q.log6(tuple(tuple(r) for r in m)) == base


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: q.exp6([0] * 5), ValueError, "twist must have length 6 ([v; omega], linear then angular)"),
        (lambda: q.exp6([0] * 7), ValueError, "twist must have length 6 ([v; omega], linear then angular)"),
        (lambda: q.exp6([0, 0, 0, 0, math.nan, 0]), ValueError, "twist contains a non-finite value (NaN/Inf)"),
        (lambda: q.exp6("abcdef"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: q.log6(IDENTITY[:3]), ValueError,
         "m must be a 4x4 row-major homogeneous matrix (4 rows of length 4)"),
        (lambda: q.log6([r[:3] for r in IDENTITY]), ValueError,
         "m must be a 4x4 row-major homogeneous matrix (4 rows of length 4)"),
        (lambda: q.log6([0.0] * 16), TypeError, None),
        (lambda: q.log6(IDENTITY[:3] + [[0, 0, math.nan, 1]]), ValueError,
         "m contains a non-finite value (NaN/Inf)"),
        (lambda: q.log6([[1, 0, 0, math.inf]] + IDENTITY[1:]), ValueError,
         "m contains a non-finite value (NaN/Inf)"),
    ],
)
def test_exp6_log6_refusals(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text


def test_module_registers_log6_before_exp6():
    names = [n for n in dir(q) if not n.startswith("__")]
    assert "exp6" in names and "log6" in names and "Robot" in names
    order = list(vars(q))
    assert order.index("log6") < order.index("exp6")


EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "arm_description" / "urdf" / "arm6.urdf"


def test_example_arm_and_its_xacro_form_load_the_same_robot():
    urdf = q.Robot.from_urdf(str(EXAMPLE))
    xacro = q.Robot.from_urdf(str(EXAMPLE) + ".xacro")
    assert repr(urdf) == repr(xacro) == "Robot(name='arm6', ndof=6)"
    assert urdf.has_inertia and xacro.has_inertia
    assert urdf.frame_names() == xacro.frame_names()
    assert urdf.joint_limits == xacro.joint_limits
    rng = random.Random(3)
    for _ in range(10):
        qv = [rng.uniform(-3, 3) for _ in range(6)]
        for frame in urdf.frame_names():
            assert urdf.fk(qv, frame) == xacro.fk(qv, frame)
        assert urdf.jacobian(qv, reference="body") == xacro.jacobian(qv, reference="body")
