"""Cartesian lines and arcs from Python: Robot.move_l and Robot.move_c.

Argument checks in their order with their texts, and the geometry of the
result on the example 6R arm: pinocchio (pip package `pin`, test-only) computes
the pose of every knot, which must lie on the line or the arc with the
orientation slerped from start to goal.
"""
import math
import os

import pytest

import quorvel._quorvel as m

NAN = float("nan")
INF = float("inf")
HERE = os.path.dirname(os.path.abspath(__file__))
ARM6 = os.path.join(HERE, "..", "..", "examples", "arm_description", "urdf", "arm6.urdf")
Q0 = [0.3, -0.6, 1.3, 0.2, 0.9, 0.1]
DT = 0.01  # the sample step of every Python Cartesian move


@pytest.fixture(scope="module")
def arm():
    return m.Robot.from_urdf(ARM6)


def column_major(rows):
    """A row-major 4x4 (as fk returns it) as the column-major nested list targets take."""
    return [[rows[r][c] for r in range(4)] for c in range(4)]


def moved(arm, q, d=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), angle=0.0):
    """The pose of the tip at q shifted by d and turned by angle about a world axis."""
    x = arm.fk(q)
    rot = [[x[r][c] for c in range(3)] for r in range(3)]
    turn = axis_angle_matrix(axis, angle)
    rot = [[sum(turn[r][k] * rot[k][c] for k in range(3)) for c in range(3)] for r in range(3)]
    rows = [rot[r] + [x[r][3] + d[r]] for r in range(3)] + [[0.0, 0.0, 0.0, 1.0]]
    return column_major(rows)


def axis_angle_matrix(axis, angle):
    n = math.sqrt(sum(a * a for a in axis))
    x, y, z = (a / n for a in axis)
    c, s, t = math.cos(angle), math.sin(angle), 1 - math.cos(angle)
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    return info


def knot_times(tr):
    """The knot times of a complete move: N = ceil(duration / DT) steps of duration / N."""
    n = math.ceil(tr.duration / DT - 1e-9)
    ds = tr.duration / n
    assert ds <= DT * (1 + 1e-12)
    return [ds * k for k in range(n)] + [tr.duration]


# ---- argument checks ------------------------------------------------------------------


def test_move_l_checks_in_order(arm):
    goal = moved(arm, Q0, (0.05, 0.0, 0.0))
    bad_shape = [1.0] * 12
    nan_bottom = [row[:] for row in goal]
    nan_bottom[0][3] = NAN
    length = "q_start length must be ndof=6"
    shape = ("target must be a 4x4 column-major matrix (4 columns of length 4) "
             "or a flat 16-element column-major list")
    cases = [
        # q_start length, then its finiteness, then the target, frame, limits.
        (([0.0] * 5, bad_shape), {}, length),
        (([NAN] * 7, goal), {}, length),
        (([0.0] * 5 + [INF], bad_shape), {}, "q_start contains a non-finite value (NaN/Inf)"),
        ((Q0, bad_shape), {"frame": "nope"}, shape),
        ((Q0, [[1, 0, 0, 0]] * 3), {}, shape),
        ((Q0, nan_bottom), {"frame": "nope"}, "target contains a non-finite value (NaN/Inf)"),
        ((Q0, goal), {"frame": "nope", "limits": m.MotionLimits([1], [1], [1])}, "unknown frame `nope`"),
        ((Q0, goal), {"frame": ""}, "unknown frame ``"),
        ((Q0, goal), {"frame": "TOOL0"}, "unknown frame `TOOL0`"),
        # Fewer velocity limits than joints: the engine's dimension error.
        ((Q0, goal), {"limits": m.MotionLimits([1], [1], [1])}, "dimension mismatch (q/limits vs ndof)"),
        ((Q0, moved(arm, Q0)), {}, "zero-length Cartesian segment with no rotation"),
        # A far but finite goal: 4e6 s of motion is refused before any sampling.
        ((Q0, moved(arm, Q0, (1e6, 0.0, 0.0))), {},
         "too many samples: 4.000e6 s at a step of 1.000e-2 s needs 4.000e8 steps, "
         "more than the limit of 5000000"),
    ]
    for args, kwargs, text in cases:
        raises(ValueError, text, arm.move_l, *args, **kwargs)
    raises(TypeError, "Can't extract `str` to `Vec`", arm.move_l, "012345", goal)
    raises(TypeError, None, arm.move_l, Q0, goal, limits=[1.0] * 6)
    raises(TypeError, None, arm.move_l, Q0, "goal")
    raises(TypeError, None, arm.move_l, Q0)
    # More limits than joints are accepted; the bottom row of a target is ignored.
    five = [row[:] for row in goal]
    five[0][3] = five[1][3] = five[2][3] = five[3][3] = 5.0
    with pytest.warns(UserWarning, match=r"^target: bottom row is not \(0, 0, 0, 1\); poses are read as columns"):
        tr = arm.move_l(Q0, five, "tool0", m.MotionLimits([2] * 8, [10] * 8, [100] * 8))
    assert tr.completed and tr.vel_limit == [2.0] * 8
    flat = [v for col in goal for v in col]
    assert arm.move_l(Q0, flat).duration == arm.move_l(Q0, goal, frame=None).duration


def test_move_c_checks_in_order(arm):
    x = arm.fk(Q0)
    p1 = [x[r][3] for r in range(3)]
    end = moved(arm, Q0, (0.1, 0.1, 0.0))
    p3 = [end[3][r] for r in range(3)]
    via = [p1[0] + 0.07, p1[1], p1[2] + 0.03]
    length = "q_start length must be ndof=6"
    cases = [
        (([0.0] * 5, [0, 0], end), {}, length),
        ((Q0, [0, 0], end), {}, "via must be [x, y, z] (3 values, m), got 2 value(s)"),
        ((Q0, [0, 0, 0, 0], end), {}, "via must be [x, y, z] (3 values, m), got 4 value(s)"),
        # The via's length before q_start's finiteness, then q_start before via.
        (([NAN] * 6, [], end), {}, "via must be [x, y, z] (3 values, m), got 0 value(s)"),
        (([NAN] * 6, [INF, 0, 0], end), {}, "q_start contains a non-finite value (NaN/Inf)"),
        ((Q0, [0, NAN, 0], [1.0] * 3), {}, "via contains a non-finite value (NaN/Inf)"),
        ((Q0, via, [1.0] * 3), {}, "target must be a 4x4 column-major matrix (4 columns of length 4) "
                                   "or a flat 16-element column-major list"),
        ((Q0, via, end), {"frame": "nope"}, "unknown frame `nope`"),
        ((Q0, via, end), {"limits": m.MotionLimits([1] * 5, [1] * 5, [1] * 5)},
         "dimension mismatch (q/limits vs ndof)"),
        # On the chord, beyond the end, on the start, on the end; end on the start.
        ((Q0, [(a + b) / 2 for a, b in zip(p1, p3)], end), {}, "three points are collinear; no arc defined"),
        ((Q0, [2 * b - a for a, b in zip(p1, p3)], end), {}, "three points are collinear; no arc defined"),
        ((Q0, p1, end), {}, "three points are collinear; no arc defined"),
        ((Q0, p3, end), {}, "three points are collinear; no arc defined"),
        ((Q0, via, moved(arm, Q0)), {}, "three points are collinear; no arc defined"),
    ]
    for args, kwargs, text in cases:
        raises(ValueError, text, arm.move_c, *args, **kwargs)
    raises(TypeError, "Can't extract `str` to `Vec`", arm.move_c, Q0, "xyz", end)
    assert arm.move_c(Q0, via, end).completed


def test_signatures_and_docs():
    assert m.Robot.move_l.__text_signature__ == "($self, q_start, target, frame=None, limits=None)"
    assert m.Robot.move_c.__text_signature__ == "($self, q_start, via, target, frame=None, limits=None)"
    assert m.Robot.move_l.__doc__ == (
        "Cartesian straight line (MOVE_L) from q_start to a 4\u00d74 COLUMN-MAJOR\n"
        "target (same convention as ik(): target[col][row], or flat-16).\n\n"
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a\n"
        "row-major matrix such as `fk()` returns.")
    assert m.Robot.move_c.__doc__ == (
        "Cartesian circular arc (MOVE_C) from q_start THROUGH the `via` point\n"
        "([x, y, z], meters) to a 4\u00d74 COLUMN-MAJOR end pose (same convention as\n"
        "move_l(): target[col][row], or flat-16). The arc is the unique circle\n"
        "through the start/via/end tip positions, swept the short way so it\n"
        "passes the via en route to the end; orientation slerps start\u2192end.\n\n"
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a\n"
        "row-major matrix such as `fk()` returns.")
    names = [n for n in vars(m.Robot) if n.startswith(("move_", "retime_"))]
    assert names == ["move_j", "move_l", "move_c", "retime_time_optimal"]


# ---- results ------------------------------------------------------------------------


def test_partial_trajectory_and_its_repr(arm):
    # Half a metre above what the arm reaches: the solved prefix comes back.
    tr = arm.move_l(Q0, moved(arm, Q0, (0.0, 0.0, 0.5)))
    assert tr.completed is False
    assert 0.0 < tr.reached < 1.0
    assert repr(tr) == "Trajectory(ndof=6, duration=%.3fs, completed=false)" % tr.duration
    # The prefix ends where the line reaches `reached`, and in motion.
    q_end, qd_end, _ = tr.sample(tr.duration + 1.0)
    z0 = arm.fk(Q0)[2][3]
    assert arm.fk(q_end)[2][3] - z0 == pytest.approx(0.5 * tr.reached, abs=2e-6)
    assert any(abs(v) > 1e-3 for v in qd_end)
    done = arm.move_l(Q0, moved(arm, Q0, (0.0, 0.0, 0.05)))
    assert (done.completed, done.reached) == (True, 1.0)
    assert repr(done) == "Trajectory(ndof=6, duration=%.3fs, completed=true)" % done.duration


def test_failure_at_the_second_sample_raises_despite_partial(arm):
    # The last wrist joint on its upper limit of 2 pi: turning the tool further
    # about its own axis needs that joint, so the second sample (s = 8.3e-6,
    # 4.17e-6 rad of turn) is already out of reach; one solved sample is no
    # partial trajectory. The other way round the move completes.
    q0 = Q0[:5] + [2 * math.pi]
    x = arm.fk(q0)
    for angle, text in ((0.5, "IK unreachable at path fraction s=0.0000 (residual 4.17e-6)"), (-0.5, None)):
        turn = axis_angle_matrix((0.0, 0.0, 1.0), angle)
        rot = [[sum(x[r][k] * turn[k][c] for k in range(3)) for c in range(3)] for r in range(3)]
        goal = column_major([rot[r] + [x[r][3]] for r in range(3)] + [[0.0, 0.0, 0.0, 1.0]])
        if text is None:
            assert arm.move_l(q0, goal).completed
        else:
            raises(ValueError, text, arm.move_l, q0, goal)


def test_retimed_under_slow_joint_limits(arm):
    goal = moved(arm, Q0, (0.1, 0.15, -0.1))
    fast = arm.move_l(Q0, goal)
    slow = arm.move_l(Q0, goal, limits=m.MotionLimits([0.1] * 6, [1.0] * 6, [10.0] * 6))
    assert slow.completed and slow.duration > 2 * fast.duration
    assert slow.vel_limit == [0.1] * 6

    def peak(tr):
        return max(abs(v) for row in tr.sample_uniform(DT)[2] for v in row)
    # One re-time stretches the whole move by the worst ratio; the path
    # profile changes shape as it stretches, so the limit holds only roughly.
    assert peak(fast) > 0.2 and peak(slow) < 0.1 * 1.25
    # Limits so slow that the re-timed move would need ~1e9 s: refused.
    with pytest.raises(ValueError) as info:
        arm.move_l(Q0, goal, limits=m.MotionLimits([1e-9] * 6, [1.0] * 6, [1.0] * 6))
    assert str(info.value).startswith("too many samples: ")


# ---- geometry against pinocchio -------------------------------------------------------


@pytest.fixture(scope="module")
def pin_arm():
    pin = pytest.importorskip("pinocchio")
    model = pin.buildModelFromUrdf(ARM6)
    return pin, model, model.createData(), model.getFrameId("tool0")


def pin_pose(pin_arm, q):
    pin, model, data, frame = pin_arm
    import numpy as np
    pin.framesForwardKinematics(model, data, np.array(q))
    x = data.oMf[frame]
    return x.translation.copy(), x.rotation.copy()


def rotation_of(target):
    import numpy as np
    return np.array([[target[c][r] for c in range(3)] for r in range(3)])


def slerp_angle_error(pin, r, r0, r1, s):
    """Angle between rotation r and the short-way slerp from r0 to r1 at s."""
    q0, q1 = pin.Quaternion(r0), pin.Quaternion(r1)
    expected = q0.slerp(s, q1).toRotationMatrix()
    return float((pin.log3(expected.T @ r) ** 2).sum() ** 0.5)


def test_line_knots_lie_on_the_line(arm, pin_arm):
    import numpy as np
    pin = pin_arm[0]
    goal = moved(arm, Q0, (0.1, 0.15, -0.1), axis=(1.0, 0.5, 0.0), angle=0.5)
    tr = arm.move_l(Q0, goal)
    assert tr.completed
    p0, r0 = pin_pose(pin_arm, Q0)
    p1, r1 = np.array(goal[3][:3]), rotation_of(goal)
    length = float(np.linalg.norm(p1 - p0))
    u = (p1 - p0) / length
    times = knot_times(tr)
    assert len(times) > 50
    last = -1.0
    for t in times:
        p, r = pin_pose(pin_arm, tr.q_at(t))
        s = float((p - p0) @ u) / length
        assert float(np.linalg.norm(p - p0 - u * (s * length))) < 2e-6
        assert slerp_angle_error(pin, r, r0, r1, s) < 2e-6
        assert s > last - 2e-6
        last = s
    p, r = pin_pose(pin_arm, tr.q_at(tr.duration))
    assert float(np.linalg.norm(p - p1)) < 2e-6
    assert float(np.linalg.norm(pin.log3(r1.T @ r))) < 2e-6
    # At rest at both ends.
    assert tr.sample(0.0)[1] == [0.0] * 6 and tr.sample(tr.duration)[1] == [0.0] * 6


def test_arc_beyond_pi_passes_its_via(arm, pin_arm):
    import numpy as np
    pin = pin_arm[0]
    p0, r0 = pin_pose(pin_arm, Q0)
    # The circle of radius 0.1 about p0 + (0, 0.1, 0), horizontal; the end a
    # quarter turn from the start, the via opposite the start: 3/2 pi of sweep.
    centre = p0 + np.array([0.0, 0.1, 0.0])
    via = centre + np.array([0.0, 0.1, 0.0])
    end = moved(arm, Q0, (-0.1, 0.1, 0.0), axis=(0.0, 1.0, 0.0), angle=0.3)
    tr = arm.move_c(Q0, list(via), end)
    assert tr.completed
    r1 = rotation_of(end)
    u = (p0 - centre) / 0.1
    w = np.cross(np.array([0.0, 0.0, 1.0]), u)  # start -> via -> end turns about +z
    sweep = 1.5 * math.pi
    phis = []
    for t in knot_times(tr):
        p, r = pin_pose(pin_arm, tr.q_at(t))
        d = p - centre
        assert abs(d[2]) < 2e-6 and abs(float(np.linalg.norm(d)) - 0.1) < 2e-6
        phi = math.atan2(float(d @ w), float(d @ u)) % (2 * math.pi)
        if phi > 2 * math.pi - 1e-6:
            phi -= 2 * math.pi
        assert slerp_angle_error(pin, r, r0, r1, phi / sweep) < 2e-6
        phis.append(phi)
    assert phis == sorted(phis)
    assert phis[-1] == pytest.approx(sweep, abs=2e-5)
    # The via, at pi, lies between two successive knots at most v_lin * dt apart.
    k = next(i for i, phi in enumerate(phis) if phi >= math.pi)
    assert phis[k - 1] < math.pi <= phis[k]
    assert (phis[k] - phis[k - 1]) * 0.1 <= 0.25 * DT * 1.001
