"""Robot.analyze, manipulability and ellipsoid against numpy."""
import math

import numpy as np
import pytest

import quorvel._quorvel as m

INF = float("inf")
NAN = float("nan")


def revolute(name, parent, child, xyz, axis):
    return (f'<joint name="{name}" type="revolute"><parent link="{parent}"/><child link="{child}"/>'
            f'<origin xyz="{xyz}"/><axis xyz="{axis}"/>'
            '<limit lower="-3" upper="3" effort="1" velocity="2"/></joint>')


def links(*names):
    return "".join(f'<link name="{n}"/>' for n in names)


TOOL = '<joint name="jt" type="fixed"><parent link="l6"/><child link="tool"/><origin xyz="0 0 0.08"/></joint>'

# 6R with a shoulder offset and a spherical wrist (j4, j5, j6 axes meet at j5);
# the tool sits on the j6 axis.
ARM6 = ('<robot name="arm6">' + links("base", "l1", "l2", "l3", "l4", "l5", "l6", "tool")
        + revolute("j1", "base", "l1", "0 0 1.0", "0 0 1")
        + revolute("j2", "l1", "l2", "0 0.3 0.3", "0 1 0")
        + revolute("j3", "l2", "l3", "0 0 1.5", "0 1 0")
        + revolute("j4", "l3", "l4", "0 0 0.8", "0 0 1")
        + revolute("j5", "l4", "l5", "0 0 0.6", "0 1 0")
        + revolute("j6", "l5", "l6", "0 0 0.1", "0 0 1") + TOOL + "</robot>")

# The same arm with a roll joint along the upper arm.
ARM7 = ('<robot name="arm7">' + links("base", "l1", "l2", "l2b", "l3", "l4", "l5", "l6", "tool")
        + revolute("j1", "base", "l1", "0 0 1.0", "0 0 1")
        + revolute("j2", "l1", "l2", "0 0.3 0.3", "0 1 0")
        + revolute("j2b", "l2", "l2b", "0 0 0.7", "0 0 1")
        + revolute("j3", "l2b", "l3", "0 0 0.8", "0 1 0")
        + revolute("j4", "l3", "l4", "0 0 0.8", "0 0 1")
        + revolute("j5", "l4", "l5", "0 0 0.6", "0 1 0")
        + revolute("j6", "l5", "l6", "0 0 0.1", "0 0 1") + TOOL + "</robot>")

PLANAR2 = ('<robot name="planar2">' + links("base", "l1", "l2", "tip")
           + revolute("a", "base", "l1", "0 0 0", "0 0 1")
           + revolute("b", "l1", "l2", "0.5 0 0", "0 0 1")
           + '<joint name="t" type="fixed"><parent link="l2"/><child link="tip"/><origin xyz="0.4 0 0"/></joint>'
           + "</robot>")

STATIC = ('<robot name="static">' + links("a", "b")
          + '<joint name="j" type="fixed"><parent link="a"/><child link="b"/><origin xyz="0 0 1"/></joint></robot>')

REGULAR = [0.3, -0.4, 0.9, 0.5, 0.7, 0.2]


def load(tmp_path, text, name):
    path = tmp_path / name
    path.write_text(text)
    return m.Robot.from_urdf(str(path))


@pytest.fixture
def arm6(tmp_path):
    return load(tmp_path, ARM6, "arm6.urdf")


@pytest.fixture
def arm7(tmp_path):
    return load(tmp_path, ARM7, "arm7.urdf")


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info


def kernel_projector(j, rel_tol=1e-6):
    """Projector onto the numerical kernel from numpy's full SVD."""
    _, s, vt = np.linalg.svd(j)
    rank = int(np.sum(s >= rel_tol * s[0]))
    v = vt[rank:].T
    return v @ v.T


def test_dict_keys_and_types(arm6):
    r = arm6.analyze(REGULAR)
    assert list(r) == ["manipulability", "condition_number", "sigma_min", "kind", "offending_joints",
                       "nullspace_basis", "escape_direction", "sigma"]
    assert r["kind"] == "none"
    assert all(isinstance(r[k], float) for k in ("manipulability", "condition_number", "sigma_min"))
    assert all(isinstance(i, int) for i in r["offending_joints"]) and r["offending_joints"]
    assert r["offending_joints"] == sorted(r["offending_joints"])
    # Regular six-axis arm: six empty rows.
    assert r["nullspace_basis"] == [[]] * 6
    assert len(r["escape_direction"]) == 6 and len(r["sigma"]) == 3


@pytest.mark.parametrize("q", [REGULAR, [0.1, 0.5, -0.6, 1.2, -0.3, 0.4], [0.3, -0.4, 0.002, 0.5, 0.7, 0.2]])
def test_singular_values_match_numpy(arm6, q):
    j = np.array(arm6.jacobian(q))
    s = np.linalg.svd(j, compute_uv=False)
    r = arm6.analyze(q)
    assert r["sigma"] == pytest.approx(list(s[::-1][:3]), abs=1e-12)
    assert r["sigma_min"] == pytest.approx(s[-1], abs=1e-12)
    assert r["manipulability"] == pytest.approx(float(np.prod(s)), rel=1e-12, abs=1e-15)
    assert arm6.manipulability(q) == pytest.approx(float(np.prod(s)), rel=1e-12, abs=1e-15)
    assert r["condition_number"] == pytest.approx(s[0] / s[-1], rel=1e-9)
    e = np.array(r["escape_direction"])
    assert np.linalg.norm(j @ e) == pytest.approx(s[-1], abs=1e-10)


# Expected kinds from the rule on numpy's left singular vector of sigma_min;
# sigma_min is kept well apart from the next singular value.
@pytest.mark.parametrize("q, kind", [
    (REGULAR, "none"),
    ([0.3, -1.5, -1.5, 0.5, 0.003, 0.2], "wrist"),
    ([0.3, -0.5, 2.0, 0.5, 0.003, 0.2], "elbow"),
    ([0.3, -0.4, 0.002, 0.5, 0.7, 0.2], "boundary"),
])
def test_kind_follows_left_singular_vector(arm6, q, kind):
    u, s, _ = np.linalg.svd(np.array(arm6.jacobian(q)))
    assert s[-1] < 0.25 * s[-2]
    lin, ang = np.linalg.norm(u[:3, -1]), np.linalg.norm(u[3:, -1])
    if s[-1] >= 0.01:
        expected = "none"
    elif ang > 1.5 * lin:
        expected = "wrist"
    elif lin > 1.5 * ang:
        expected = "boundary"
    else:
        expected = "elbow"
    assert expected == kind, "the fixture no longer shows this kind"
    assert arm6.analyze(q)["kind"] == kind


def test_null_space_projectors(arm6, arm7):
    for q in ([0.3, -0.4, 0.2, 0.9, 0.5, 0.7, 0.2], [0.1, 0.5, -0.6, 1.2, -0.3, 0.4, 1.0]):
        j = np.array(arm7.jacobian(q))
        n = np.array(arm7.analyze(q)["nullspace_basis"])
        assert n.shape == (7, 1)
        assert np.linalg.norm(j @ n) < 1e-12
        assert np.allclose(n @ n.T, kernel_projector(j), atol=1e-10)
    # Aligned wrist axes (j5 = 0): the kernel of the 6R arm is j4 - j6.
    q = [0.3, -0.4, 0.9, 0.5, 0.0, 0.2]
    n = np.array(arm6.analyze(q)["nullspace_basis"])
    assert n.shape == (6, 1)
    assert np.allclose(n @ n.T, kernel_projector(np.array(arm6.jacobian(q))), atol=1e-9)
    assert arm6.analyze(q)["offending_joints"] == [3, 5]


def test_few_joints_pad_sigma_and_flatten_the_ellipsoid(tmp_path):
    r = load(tmp_path, PLANAR2, "planar2.urdf")
    q = [0.4, 1.1]
    s = np.linalg.svd(np.array(r.jacobian(q)), compute_uv=False)
    out = r.analyze(q)
    assert out["sigma"][:2] == pytest.approx([s[1], s[0]], abs=1e-12)
    assert out["sigma"][2] == 0.0
    assert len(out["nullspace_basis"]) == 2
    _, radii = r.ellipsoid(q)
    assert min(radii) == pytest.approx(0.0, abs=1e-9)


def test_robot_without_joints(tmp_path):
    r = load(tmp_path, STATIC, "static.urdf")
    assert r.analyze([]) == {
        "manipulability": 0.0, "condition_number": INF, "sigma_min": 0.0, "kind": "none",
        "offending_joints": [], "nullspace_basis": [], "escape_direction": [], "sigma": [0.0, 0.0, 0.0]}
    assert r.manipulability([]) == 0.0
    axes, radii = r.ellipsoid([])
    assert radii == [0.0, 0.0, 0.0]
    assert len(axes) == 3 and all(len(row) == 3 for row in axes)


@pytest.mark.parametrize("q", [REGULAR, [0.1, 0.5, -0.6, 1.2, -0.3, 0.4]])
def test_ellipsoid_is_the_eigen_decomposition_of_jv_jvt(arm6, q):
    jv = np.array(arm6.jacobian(q))[:3]
    a = jv @ jv.T
    axes, radii = arm6.ellipsoid(q)
    axes = np.array(axes)
    for c in range(3):
        assert np.linalg.norm(axes[:, c]) == pytest.approx(1.0, abs=1e-12)
        assert np.allclose(a @ axes[:, c], radii[c] ** 2 * axes[:, c], atol=1e-10)
    assert sorted(radii) == pytest.approx(sorted(np.linalg.svd(jv, compute_uv=False)), abs=1e-12)
    assert math.prod(radii) == pytest.approx(math.sqrt(np.linalg.det(a)), rel=1e-9)
    assert np.allclose(axes.T @ axes, np.eye(3), atol=1e-12)


@pytest.mark.parametrize("method", ["analyze", "manipulability", "ellipsoid"])
def test_argument_checks_in_order(arm6, method):
    call = getattr(arm6, method)
    # Length before values, both before the frame.
    raises(ValueError, "q has length 5, expected ndof=6", call, [NAN] * 5, frame="nope")
    raises(ValueError, "q contains a non-finite value (NaN/Inf)", call, [0, 0, INF, 0, 0, 0], frame="nope")
    raises(ValueError, "unknown frame `nope`", call, [0.0] * 6, frame="nope")
    with pytest.raises(TypeError):
        call("abcdef")
    with pytest.raises(TypeError):
        call([0.0] * 6, frame=2)
    # A named frame other than the tip.
    assert call([0.0] * 6, frame="l3") is not None
    assert call([0.0] * 6, None) == call([0.0] * 6)


def test_analyze_at_another_frame_uses_its_jacobian(arm6):
    j = np.array(arm6.jacobian(REGULAR, frame="l3"))
    s = np.linalg.svd(j, compute_uv=False)
    assert arm6.analyze(REGULAR, frame="l3")["sigma_min"] == pytest.approx(s[-1], abs=1e-12)
    assert arm6.manipulability(REGULAR, "l3") == pytest.approx(float(np.prod(s)), abs=1e-15)


def test_docstrings():
    assert m.Robot.analyze.__text_signature__ == "($self, q, frame=None)"
    assert m.Robot.manipulability.__text_signature__ == "($self, q, frame=None)"
    assert m.Robot.ellipsoid.__text_signature__ == "($self, q, frame=None)"
    assert m.Robot.manipulability.__doc__.endswith("Yoshikawa manipulability (\u220f\u03c3) at `q` (World frame).")
    assert '"none", "wrist", "elbow", "boundary"' in m.Robot.analyze.__doc__.replace("\n", " ")
