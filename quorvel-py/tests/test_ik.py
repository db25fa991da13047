"""Robot.ik, analytic_ik, resolved_rate and nullspace_step: argument order and
texts, result shapes, and behaviour on the IK component's test arms."""
import math
import os

import numpy as np
import pytest

import quorvel._quorvel as q

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorvel-ik", "tests", "data")
NAN = float("nan")
INF = float("inf")

Q6 = [0.3, 0.5, -0.7, 0.4, 0.9, -1.1]
Q7 = [0.2, 0.6, -0.4, -1.0, 0.3, 0.8, -0.5]
V = [0.1, -0.2, 0.05, 0.3, -0.1, 0.2]


def load(name):
    return q.Robot.from_urdf(os.path.join(DATA, name))


@pytest.fixture(scope="module")
def six():
    return load("canonical_6r.urdf")


@pytest.fixture(scope="module")
def six_free():
    return load("canonical_6r_free.urdf")


@pytest.fixture(scope="module")
def seven():
    return load("arm_7dof.urdf")


@pytest.fixture(scope="module")
def mixed():
    return load("mixed_joints.urdf")


def columns(rows):
    """fk's row-major 4x4 as the column-major nested form targets take."""
    return [[rows[r][c] for r in range(4)] for c in range(4)]


def target_at(robot, qv, frame=None):
    return columns(robot.fk(qv, frame))


def pose_error(robot, qv, target, frame=None):
    """log6 norm of fk(q)^-1 * target, both as row-major matrices."""
    a = np.array(robot.fk(qv, frame))
    b = np.array(target).T
    rel = np.linalg.inv(a) @ b
    return float(np.linalg.norm(q.log6(rel.tolist())))


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info


def test_signatures_docstrings_and_member_order():
    assert q.Robot.ik.__text_signature__ == "($self, target, seed, frame=None)"
    assert q.Robot.ik.__doc__.splitlines() == [
        "Inverse kinematics. `target` is a 4\u00d74 COLUMN-MAJOR homogeneous matrix",
        "(outer Vec = 4 columns, each length 4; `target[col][row]`) or the flat",
        "16-element column-major equivalent \u2014 the ONE pose convention shared by",
        "every pose-accepting method. NOTE fk() returns ROW-MAJOR \u2014 to feed fk()",
        "into ik() you must transpose. Returns a dict {success, q, residual,",
        "iters, restarts_used}. residual is the SE(3) log6 norm (mixed",
        "linear+angular), not metres.",
        "",
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
        "row-major matrix such as `fk()` returns.",
    ]
    assert q.Robot.analytic_ik.__text_signature__ == "($self, target, seed=None, frame=None)"
    assert q.Robot.analytic_ik.__doc__.splitlines() == [
        "Closed-form (analytic) inverse kinematics for a canonical spherical-wrist",
        "6R arm. `target` is a 4\u00d74 COLUMN-MAJOR homogeneous matrix or flat-16",
        "(same convention as `ik()`: `target[col][row]`; the rotation block is",
        "projected onto SO(3)).",
        "`seed` (optional, length ndof) places the branch nearest the seed first.",
        "Returns `None` when the model is NOT a recognised spherical-wrist 6R (fall",
        "back to the numeric `ik()`); otherwise the list of branch configs (each",
        "length ndof, seed-nearest first), or `[]` when recognised-but-unreachable.",
        "",
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
        "row-major matrix such as `fk()` returns.",
    ]
    assert q.Robot.resolved_rate.__text_signature__ == "($self, q, v, frame=None)"
    assert q.Robot.resolved_rate.__doc__.splitlines() == [
        "Resolved-rate (operational-space) control: joint velocities `qd` realizing",
        "the desired end-effector spatial velocity `v` (length-6 `[v; \u03c9]`, world-",
        "aligned) at `q`, via the manipulability-gated damped pseudo-inverse.",
    ]
    assert q.Robot.nullspace_step.__text_signature__ == "($self, q, v, z, frame=None)"
    assert q.Robot.nullspace_step.__doc__.splitlines() == [
        "Resolved-rate with a null-space secondary objective:",
        "`qd = J\u207a\u00b7v + (I \u2212 J\u207aJ)\u00b7z`. `z` (length ndof) is a desired joint velocity",
        "for a secondary goal; only its component inside ker(J) is applied, so the",
        "secondary motion leaves the end-effector velocity unchanged.",
    ]
    names = [n for n in vars(q.Robot) if not n.startswith("__")]
    at = names.index("jacobian")
    assert names[at + 1:at + 5] == ["ik", "analytic_ik", "resolved_rate", "nullspace_step"]


# ---- ik ------------------------------------------------------------------------


def test_ik_seed_at_the_target_returns_it_without_updates(six):
    res = six.ik(target_at(six, Q6), Q6)
    assert list(res) == ["success", "q", "residual", "iters", "restarts_used"]
    assert res["success"] is True
    assert res["q"] == Q6
    assert res["iters"] == 0 and res["restarts_used"] == 0
    assert type(res["iters"]) is int and type(res["restarts_used"]) is int
    assert isinstance(res["residual"], float) and res["residual"] < 1e-9
    assert all(type(v) is float for v in res["q"])


@pytest.mark.parametrize("name, solution", [
    ("six", Q6),
    ("seven", Q7),
    ("mixed", [0.2, 1.0, 0.5, 4.0, -2.5, 0.7]),  # unlimited prismatic at 4 m, continuous at -2.5 rad
])
def test_ik_converges_and_repeats_exactly(request, name, solution):
    robot = request.getfixturevalue(name)
    target = target_at(robot, solution)
    seed = [v + 0.2 for v in solution]
    first = robot.ik(target, seed)
    assert first["success"] is True
    assert first["restarts_used"] == 0 and first["iters"] > 0
    assert pose_error(robot, first["q"], target) < 1e-8
    assert robot.ik(target, seed) == first
    assert robot.ik(target, seed, None) == first


def test_ik_failure_is_a_result_not_an_exception(seven):
    far = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [5.0, -4.0, 3.0, 1]]
    res = seven.ik(far, [0.0] * 7)
    assert res["success"] is False
    assert math.isfinite(res["residual"]) and res["residual"] > 1.0
    assert res["iters"] == 100
    assert 0 <= res["restarts_used"] < 8
    assert pose_error(seven, res["q"], far) == pytest.approx(res["residual"], rel=1e-9)


def test_ik_pose_forms_and_frames(six):
    target = target_at(six, Q6, "link5")
    seed = [v - 0.15 for v in Q6]
    nested = six.ik(target, seed, "link5")
    assert nested["success"] is True
    assert pose_error(six, nested["q"], target, "link5") < 1e-8
    flat = [x for col in target for x in col]
    assert six.ik(flat, seed, frame="link5") == nested
    # Scaled rotation columns and a bottom row of fives read as the same pose.
    scaled = [[2 * x for x in col[:3]] + [5.0] for col in target[:3]] + [target[3][:3] + [5.0]]
    with pytest.warns(UserWarning, match=r"^target: bottom row is not \(0, 0, 0, 1\); poses are read as columns"):
        assert six.ik(scaled, seed, "link5")["q"] == pytest.approx(nested["q"], abs=1e-9)


def test_ik_fed_fk_rows_without_transposing_solves_another_pose(six):
    rows = six.fk(Q6)
    with pytest.warns(UserWarning, match=r"^target: bottom row is not \(0, 0, 0, 1\); poses are read as columns"):
        res = six.ik(rows, [v + 0.1 for v in Q6])
    assert pose_error(six, res["q"], columns(rows)) > 0.1


def test_ik_argument_checks_in_order(six):
    good = target_at(six, Q6)
    flat15 = [0.0] * 15
    nan_bottom = [col[:] for col in good]
    nan_bottom[1][3] = NAN
    cases = [
        ((good, Q6[:5]), ValueError, "seed has length 5, expected ndof=6"),
        ((good, Q6 + [0.0]), ValueError, "seed has length 7, expected ndof=6"),
        ((good, Q6[:5] + [NAN]), ValueError, "seed contains a non-finite value (NaN/Inf)"),
        ((good, Q6[:5] + [INF]), ValueError, "seed contains a non-finite value (NaN/Inf)"),
        # The seed is tested before the target's shape and values.
        ((flat15, Q6[:5]), ValueError, "seed has length 5, expected ndof=6"),
        ((nan_bottom, [NAN] * 6), ValueError, "seed contains a non-finite value (NaN/Inf)"),
        ((flat15, Q6), ValueError, "target must be a 4x4 column-major matrix (4 columns of length 4) "
                                   "or a flat 16-element column-major list"),
        ((good[:3], Q6), ValueError, "target must be a 4x4 column-major matrix (4 columns of length 4) "
                                     "or a flat 16-element column-major list"),
        ((nan_bottom, Q6), ValueError, "target contains a non-finite value (NaN/Inf)"),
        ((nan_bottom, Q6, "nope"), ValueError, "target contains a non-finite value (NaN/Inf)"),
        ((good, Q6, "nope"), ValueError, "unknown frame `nope`"),
        ((good, Q6, ""), ValueError, "unknown frame ``"),
        ((good, Q6, "TOOL"), ValueError, "unknown frame `TOOL`"),
        ((good, "123456"), TypeError, "Can't extract `str` to `Vec`"),
    ]
    for args, exc, text in cases:
        raises(exc, text, six.ik, *args)
    with pytest.raises(TypeError):
        six.ik("not a pose", Q6)
    with pytest.raises(TypeError):
        six.ik(good, Q6, 3)


# ---- analytic_ik ---------------------------------------------------------------------


def test_analytic_ik_solutions_seed_first_and_verified(six, six_free):
    for robot in (six, six_free):
        target = target_at(robot, Q6)
        sols = robot.analytic_ik(target, Q6)
        assert isinstance(sols, list) and sols
        assert sols[0] == pytest.approx(Q6, abs=1e-9)
        for s in sols:
            assert len(s) == 6 and all(type(v) is float for v in s)
            assert pose_error(robot, s, target) < 1e-7
    plain = six_free.analytic_ik(target_at(six_free, Q6))
    assert len(plain) == 8
    by_keyword = six_free.analytic_ik(target=target_at(six_free, Q6), seed=None, frame=None)
    assert by_keyword == plain


def test_analytic_ik_absent_versus_unreachable(six, seven, mixed):
    far = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [3.0, 1.0, 0.5, 1]]
    assert six.analytic_ik(far) == []
    assert six.analytic_ik(far, Q6) == []
    # Not the recognised kind of arm: None, never [].
    assert seven.analytic_ik(target_at(seven, Q7)) is None
    assert seven.analytic_ik(target_at(seven, Q7), Q7) is None
    assert mixed.analytic_ik(target_at(mixed, [0.0] * 6)) is None
    assert six.analytic_ik(target_at(six, Q6, "link5"), frame="link5") is None  # frame not on the last joint


def test_analytic_ik_argument_checks_in_order(six):
    good = target_at(six, Q6)
    shape = ("target must be a 4x4 column-major matrix (4 columns of length 4) "
             "or a flat 16-element column-major list")
    cases = [
        # Here the target is converted and checked before the seed.
        (([0.0] * 15, Q6[:5]), shape),
        (([[NAN] * 4] * 4, [NAN] * 6), "target contains a non-finite value (NaN/Inf)"),
        ((good, Q6[:5]), "seed has length 5, expected ndof=6"),
        ((good, [NAN] + Q6[1:]), "seed contains a non-finite value (NaN/Inf)"),
        ((good, None, "nope"), "unknown frame `nope`"),
        ((good, [NAN] * 6, "nope"), "seed contains a non-finite value (NaN/Inf)"),
    ]
    for args, text in cases:
        raises(ValueError, text, six.analytic_ik, *args)
    raises(TypeError, "Can't extract `str` to `Vec`", six.analytic_ik, good, "abcdef")


# ---- resolved_rate and nullspace_step -------------------------------------------------


def test_resolved_rate_realises_the_velocity(six):
    qd = six.resolved_rate(Q6, V)
    assert len(qd) == 6 and all(type(v) is float for v in qd)
    j = np.array(six.jacobian(Q6))
    assert np.linalg.norm(j @ np.array(qd) - np.array(V)) < 1e-7
    assert six.resolved_rate(Q6, V, None) == qd
    # link5 rides on joint 5: joint 6's column is zero, the manipulability 0,
    # so the full damping 1e-3 applies: J^T (J J^T + 1e-3 I)^-1 v.
    qd5 = np.array(six.resolved_rate(Q6, V, "link5"))
    j5 = np.array(six.jacobian(Q6, "link5"))
    assert qd5[5] == 0.0
    expected = j5.T @ np.linalg.solve(j5 @ j5.T + 1e-3 * np.eye(6), np.array(V))
    assert np.abs(qd5 - expected).max() < 1e-10


def test_resolved_rate_stays_bounded_at_a_singularity(six):
    qd = six.resolved_rate([0.0] * 6, V)  # stretched arm, straight wrist
    assert all(math.isfinite(v) for v in qd)
    assert np.linalg.norm(qd) < 1e3


def test_nullspace_step_keeps_the_end_effector_velocity(seven):
    z = [1.0, -0.5, 0.3, 0.2, -0.8, 0.4, 0.6]
    j = np.array(seven.jacobian(Q7))
    t = np.array(seven.resolved_rate(Q7, V))
    s = np.array(seven.nullspace_step(Q7, V, z))
    n = s - t
    assert np.linalg.norm(n) > 0.1
    assert np.linalg.norm(j @ n) < 1e-10
    assert np.linalg.norm(j @ s - np.array(V)) < 1e-7
    assert seven.nullspace_step(Q7, V, [0.0] * 7) == seven.resolved_rate(Q7, V)


def test_redundancy_argument_checks_in_order(seven):
    q_nan = Q7[:6] + [NAN]
    v_nan = V[:5] + [INF]
    z = [0.1] * 7
    common = [
        ((Q7[:6], V), "q has length 6, expected ndof=7"),
        ((Q7[:6], V[:5]), "q has length 6, expected ndof=7"),
        # Both lengths come before any value.
        ((q_nan, V[:5]), "v has length 5, expected 6 ([v; omega])"),
        ((Q7, V + [0.0]), "v has length 7, expected 6 ([v; omega])"),
        ((q_nan, v_nan), "q contains a non-finite value (NaN/Inf)"),
        ((Q7, v_nan), "v contains a non-finite value (NaN/Inf)"),
    ]
    for args, text in common:
        raises(ValueError, text, seven.resolved_rate, *args)
        raises(ValueError, text, seven.nullspace_step, args[0], args[1], z[:3] + [NAN])
    raises(ValueError, "unknown frame `x`", seven.resolved_rate, Q7, V, "x")
    ns = [
        ((Q7, V, z[:6]), "z has length 6, expected ndof=7"),
        ((Q7, V, z[:6] + [NAN]), "z contains a non-finite value (NaN/Inf)"),
        ((Q7, V, z[:6] + [NAN], "x"), "z contains a non-finite value (NaN/Inf)"),
        ((Q7, V, z, "x"), "unknown frame `x`"),
    ]
    for args, text in ns:
        raises(ValueError, text, seven.nullspace_step, *args)
    raises(TypeError, "Can't extract `str` to `Vec`", seven.resolved_rate, Q7, "123456")
    raises(TypeError, "Can't extract `str` to `Vec`", seven.nullspace_step, Q7, V, "1234567")


def test_robot_without_joints(tmp_path):
    path = tmp_path / "static.urdf"
    path.write_text('<robot name="static"><link name="a"/><link name="b"/><joint name="j" type="fixed">'
                    '<parent link="a"/><child link="b"/><origin xyz="0 0 1"/></joint></robot>')
    robot = q.Robot.from_urdf(str(path))
    at = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 1, 1]]
    assert robot.ik(at, []) == {"success": True, "q": [], "residual": 0.0, "iters": 0, "restarts_used": 0}
    off = robot.ik([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 2, 1]], [])
    assert off["success"] is False and off["residual"] == 1.0
    assert robot.analytic_ik(at) is None
    assert robot.resolved_rate([], V) == []
    assert robot.nullspace_step([], V, []) == []
