"""Pose arguments are read as columns. A pose whose bottom row (as read) is not
(0, 0, 0, 1) still converts as before but warns once per call, naming the
argument: it is almost always fk's row-major result passed as it is."""
import os
import warnings

import pytest

import quorvel._quorvel as q

ARM = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "arm_description", "urdf", "arm6.urdf")
Q0 = [0.1, -0.4, 0.6, 0.2, 0.5, -0.3]
Q1 = [0.15, -0.35, 0.55, 0.2, 0.5, -0.3]
TEXT = ("{}: bottom row is not (0, 0, 0, 1); poses are read as columns, so pass pose[col][row], or the transpose "
        "of a row-major matrix such as fk() returns")


@pytest.fixture(scope="module")
def arm():
    return q.Robot.from_urdf(ARM)


def transpose(m):
    return [list(c) for c in zip(*m)]


def via(arm):
    # A point on the way from Q0's tip to Q1's, off the straight line.
    a, b = arm.fk(Q0), arm.fk(Q1)
    return [(a[i][3] + b[i][3]) / 2 + (0.01 if i == 2 else 0.0) for i in range(3)]


# Each call given one pose (as the test passes it); the argument the warning names.
CALLS = [
    ("ik", lambda arm, p: arm.ik(p, Q0), "target"),
    ("analytic_ik", lambda arm, p: arm.analytic_ik(p), "target"),
    ("move_l", lambda arm, p: arm.move_l(Q0, p).duration, "target"),
    ("move_c", lambda arm, p: arm.move_c(Q0, via(arm), p).duration, "target"),
    ("plan_to_pose", lambda arm, p: q.Planner(arm).plan_to_pose(Q0, p), "target"),
    ("reach_status", lambda arm, p: q.ReachChecker(arm).status(p), "target"),
    ("reachable", lambda arm, p: q.ReachChecker(arm).reachable(p), "target"),
    ("calibrate", lambda arm, p: q.calibrate_joint_offsets(arm, [(Q1, p), (Q1, p)])["rms_residual"],
     "observations"),
]


def run(fn, *args):
    """The call's outcome (its result, or the error it raised) and its UserWarnings."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            out = fn(*args)
        except ValueError as e:  # a pose the arm cannot reach, say
            out = ("raised", str(e))
    return out, [w for w in seen if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("name, call, arg", CALLS, ids=[c[0] for c in CALLS])
def test_row_major_pose_warns_once_and_converts_as_before(arm, name, call, arg):
    rows = arm.fk(Q1)
    out, seen = run(call, arm, rows)
    assert [str(w.message) for w in seen] == [TEXT.format(arg)]
    assert seen[0].filename == __file__  # points at the caller's line
    # The reading itself is unchanged: the rows are taken as columns, their
    # bottom row (the translation) ignored, exactly as a silent pose that
    # holds the same first three rows.
    same = [r[:3] + [0.0] for r in rows[:3]] + [[0.0, 0.0, 0.0, 1.0]]
    quiet, none = run(call, arm, same)
    assert none == [] and quiet == out


@pytest.mark.parametrize("name, call, arg", CALLS, ids=[c[0] for c in CALLS])
def test_column_major_poses_are_silent(arm, name, call, arg):
    cols = transpose(arm.fk(Q1))
    for pose in (cols, [v for c in cols for v in c]):
        _, seen = run(call, arm, pose)
        assert seen == []


@pytest.mark.parametrize("bottom, warns", [
    ([0.0, 0.0, 0.0, 1.0], False),
    ([1e-10, -1e-10, 0.0, 1.0 + 1e-10], False),
    ([0.0, 0.0, 0.0, 1.0 + 1e-8], True),
    ([0.0, 2e-9, 0.0, 1.0], True),
    ([0.0, 0.0, 0.0, 0.0], True),
])
def test_tolerance_of_the_bottom_row(arm, bottom, warns):
    cols = transpose(arm.fk(Q1))
    pose = [c[:3] + [b] for c, b in zip(cols, bottom)]
    _, seen = run(arm.ik, pose, Q0)
    assert len(seen) == int(warns)


def test_warning_as_error_raises_before_any_engine_work(arm):
    rows = arm.fk(Q1)
    cols = transpose(rows)
    planner = q.Planner(arm)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="^target: bottom row"):
            arm.ik(rows, Q0)
        with pytest.raises(UserWarning, match="^target: bottom row"):
            planner.plan_to_pose(Q0, rows)
        with pytest.raises(UserWarning, match="^observations: bottom row"):
            q.calibrate_joint_offsets(arm, [(Q1, cols), (Q1, rows)])
        # The refused call left the planner free and as it was: it plans as a
        # fresh one.
        assert planner.plan_to_pose(Q0, cols) == q.Planner(arm).plan_to_pose(Q0, cols)


def test_non_finite_bottom_row_is_refused_not_warned(arm):
    cols = transpose(arm.fk(Q1))
    cols[3][3] = float("nan")
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(ValueError, match=r"^target contains a non-finite value \(NaN/Inf\)$"):
            arm.ik(cols, Q0)
