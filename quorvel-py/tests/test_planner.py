"""Planner: signatures and texts, argument checks in their order, the three
planners, pose goals in both target forms, retimed samples and verify."""
import math
import os

import pytest

from quorvel import _quorvel as qv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorvel-collision", "tests", "data")
ARM = os.path.join(DATA, "arm7_prims.urdf")

NDOF = 7
TOOL = "tool0"
HOME = [0.0] * NDOF
START = [0.0, 0.5, 0.0, 0.5, 0.0, 0.0, 0.0]
GOAL = [0.5, 0.3, 0.0, 0.6, 0.0, 0.3, 0.0]
LEFT = [0.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]
RIGHT = [0.0, -0.3, 0.0, 0.0, 0.0, 0.0, 0.0]
# A box just above the tool at the home pose (touching tool0 only).
TOOL_BOX = [((0.0, 0.0, 1.36), (0.05, 0.05, 0.03))]


@pytest.fixture(scope="module")
def arm():
    return qv.Robot.from_urdf(ARM)


@pytest.fixture(scope="module")
def planner(arm):
    return qv.Planner(arm, ground=0.0, boxes=TOOL_BOX)


def column_major(rows):
    return [[rows[r][c] for r in range(4)] for c in range(4)]


def dist(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def test_signatures_and_docstrings():
    assert qv.Planner.__text_signature__ == "(robot, ground=None, boxes=None, seed=27183, step=0.3, margin=0.0)"
    assert qv.Planner.__doc__ == "Collision-aware RRT-Connect motion planner (Phase 6)."
    expected = {
        "plan": ("($self, start, goal)", ["Plan a collision-free waypoint path to a joint goal."]),
        "plan_optimal": ("($self, start, goal, iters)", [
            "Plan an asymptotically-optimal (RRT*) collision-free, shortcut-smoothed",
            "joint-space waypoint path from `start` to `goal` within `iters` samples.",
            "Like `plan()` but converges toward shorter paths with more iterations;",
            "deterministic for a given seed/iters."]),
        "plan_prm": ("($self, start, goal, samples, k)", [
            "Plan a collision-free, smoothed path with a PRM (Probabilistic RoadMap):",
            "rejection-samples `samples` free milestones, wires each to its `k` nearest",
            "free neighbours, then returns the shortest roadmap path (Dijkstra),",
            "shortcut-smoothed. Deterministic for a given seed/samples/k; raises",
            "ValueError if the roadmap fails to connect (try more samples / larger k)."]),
        "plan_to_pose": ("($self, start, target, frame=None)", [
            "Plan to a Cartesian goal pose \u2014 a 4\u00d74 COLUMN-MAJOR matrix (nested",
            "`target[col][row]` or flat-16, the same convention as `Robot.ik()`).",
            "The LEGACY flat 12-element row-major form (9 R then tx,ty,tz) is still",
            "accepted for back-compat. `frame` is a frame name (or a raw index,",
            "back-compat), defaulting to the tip.",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns."]),
        "plan_trajectory": ("($self, start, goal, dt=0.02)",
                            ["Plan + retime \u2192 (times, q[N][ndof], qd[N][ndof])."]),
        "verify": ("($self, path)", ["Independently re-verify a path is collision-free (finer resolution)."]),
    }
    for name, (sig, lines) in expected.items():
        member = getattr(qv.Planner, name)
        assert member.__text_signature__ == sig, name
        assert member.__doc__.splitlines() == lines, name
    assert qv.Planner.uncovered_frames.__doc__ is None


def test_plans_are_deterministic(arm, planner):
    path = planner.plan(LEFT, RIGHT)
    assert path[0] == LEFT and path[-1] == RIGHT
    assert all(isinstance(x, float) and len(w) == NDOF for w in path for x in w)
    assert len(path) >= 3  # around the box
    assert planner.plan(LEFT, RIGHT) == path
    assert qv.Planner(arm, ground=0.0, boxes=TOOL_BOX, seed=27183).plan(LEFT, RIGHT) == path
    assert qv.Planner(arm, ground=0.0, boxes=TOOL_BOX, seed=8).plan(LEFT, RIGHT) != path
    assert planner.verify(path)
    # A free straight edge smooths down to the two endpoints.
    assert qv.Planner(arm).plan(START, GOAL) == [START, GOAL]


def test_optimal_and_prm(planner):
    for path in (planner.plan_optimal(LEFT, RIGHT, 300), planner.plan_prm(LEFT, RIGHT, 150, 8)):
        assert path[0] == LEFT and path[-1] == RIGHT
        assert planner.verify(path)
    assert planner.plan_optimal(LEFT, RIGHT, 300) == planner.plan_optimal(LEFT, RIGHT, 300)
    assert planner.plan_prm(LEFT, RIGHT, 150, 8) == planner.plan_prm(LEFT, RIGHT, 150, 8)
    # One iteration: only node 0's straight goal edge can succeed.
    assert planner.plan_optimal(START, GOAL, 1) == [START, GOAL]
    with pytest.raises(ValueError) as e:
        planner.plan_optimal(LEFT, RIGHT, 1)
    assert str(e.value) == "no collision-free path found within 1 iterations"
    # A roadmap with a single milestone does not connect around the box.
    with pytest.raises(ValueError) as e:
        planner.plan_prm(LEFT, RIGHT, 1, 1)
    assert str(e.value) == "no collision-free path found within 1 iterations"


BAD_START = [0.0] * (NDOF - 1)
NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("call, message", [
    (lambda p: p.plan(BAD_START, [NAN] * NDOF), "goal contains a non-finite value (NaN/Inf)"),
    (lambda p: p.plan([NAN] + START[1:], [NAN] * NDOF), "start contains a non-finite value (NaN/Inf)"),
    (lambda p: p.plan(BAD_START, GOAL), "expected 7 joints, got 6"),
    (lambda p: p.plan(START, GOAL + [0.0]), "expected 7 joints, got 8"),
    (lambda p: p.plan([0.0, 2.5] + START[2:], GOAL), "start joint 1 = 2.5 is outside bounds [-2, 2]"),
    (lambda p: p.plan(START, HOME), "goal configuration is in collision: frames [8]"),
    (lambda p: p.plan(HOME, GOAL), "start configuration is in collision: frames [8]"),
    (lambda p: p.plan_optimal(BAD_START, GOAL, 0), "invalid planner config: iters must be > 0"),
    (lambda p: p.plan_optimal(START, [INF] * NDOF, 0), "goal contains a non-finite value (NaN/Inf)"),
    (lambda p: p.plan_prm(BAD_START, GOAL, 0, 5), "invalid planner config: samples must be > 0"),
    (lambda p: p.plan_prm(BAD_START, GOAL, 50, 0), "invalid planner config: k must be > 0"),
    (lambda p: p.plan_prm(BAD_START, GOAL, 0, 0), "invalid planner config: samples must be > 0"),
    (lambda p: p.plan_trajectory(START, GOAL, 0), "dt must be a finite number of seconds > 0, got 0"),
    (lambda p: p.plan_trajectory(START, GOAL, -0.5), "dt must be a finite number of seconds > 0, got -0.5"),
    (lambda p: p.plan_trajectory(START, GOAL, NAN), "dt must be a finite number of seconds > 0, got NaN"),
    (lambda p: p.plan_trajectory(START, GOAL, INF), "dt must be a finite number of seconds > 0, got inf"),
    (lambda p: p.plan_trajectory(START, [NAN] * NDOF, 0), "goal contains a non-finite value (NaN/Inf)"),
    (lambda p: p.plan_trajectory(START, HOME, 0.01), "goal configuration is in collision: frames [8]"),
    (lambda p: p.plan_optimal(START, GOAL, 0), "invalid planner config: iters must be > 0"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_value_errors(planner, call, message):
    with pytest.raises(ValueError) as e:
        call(planner)
    assert str(e.value) == message


def test_settings_are_checked_by_the_first_call(arm):
    p = qv.Planner(arm, step=0.0)  # constructs
    for call in (lambda: p.plan(START, GOAL), lambda: p.plan_optimal(START, GOAL, 5),
                 lambda: p.plan_prm(START, GOAL, 0, 0), lambda: p.plan_trajectory(START, GOAL)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "invalid planner config: step must be finite and > 0"
    # A subnormal step passes the check; extensions then make no progress and
    # the connections refuse their astronomically large allowance.
    with pytest.raises(ValueError) as e:
        qv.Planner(arm, ground=0.0, boxes=TOOL_BOX, step=5e-324).plan(LEFT, RIGHT)
    assert str(e.value) == "no collision-free path found within 10000 iterations"


@pytest.mark.parametrize("kwargs, exc", [
    (dict(seed=-1), OverflowError),
    (dict(seed=2 ** 64), OverflowError),
    (dict(step="0.3"), TypeError),
    (dict(boxes=[[(0, 0, 0), (1, 1, 1)]]), TypeError),  # a box must be a tuple
    (dict(boxes=[((0, 0), (1, 1, 1))]), ValueError),
    (dict(ground="low"), TypeError),
])
def test_constructor_argument_errors(arm, kwargs, exc):
    with pytest.raises(exc):
        qv.Planner(arm, **kwargs)
    with pytest.raises(TypeError):
        qv.Planner("arm")


def test_count_arguments(planner):
    with pytest.raises(OverflowError):
        planner.plan_optimal(START, GOAL, -1)
    with pytest.raises(TypeError):
        planner.plan_prm(START, GOAL, 1.5, 3)
    with pytest.raises(TypeError):
        planner.plan("0000000", GOAL)


def test_plan_to_pose_target_forms(arm, planner):
    rows = arm.fk(GOAL, TOOL)
    nested = column_major(rows)
    flat16 = [x for col in nested for x in col]
    row12 = [rows[r][c] for r in range(3) for c in range(3)] + [rows[r][3] for r in range(3)]
    path = planner.plan_to_pose(START, nested)
    assert path[0] == START
    reached = arm.fk(path[-1], TOOL)
    assert max(abs(reached[r][c] - rows[r][c]) for r in range(3) for c in range(4)) < 1e-8
    assert planner.plan_to_pose(START, flat16) == path
    assert planner.plan_to_pose(START, row12) == path
    assert planner.plan_to_pose(START, nested, TOOL) == path
    assert planner.plan_to_pose(START, nested, len(arm.frame_names()) - 1) == path
    # A rotation block scaled by 2 has the same rotational part.
    scaled = [[2 * x for x in col[:3]] + [col[3]] for col in nested[:3]] + [nested[3]]
    assert planner.plan_to_pose(START, scaled) == path


def test_plan_to_pose_errors(arm, planner):
    nested = column_major(arm.fk(GOAL, TOOL))
    row12 = [1.0, 0, 0, 0, 1, 0, 0, 0, 1, 0.3, 0.2, 0.5]
    nframes = len(arm.frame_names())
    cases = [
        (lambda: planner.plan_to_pose(START, row12[:4] + [NAN] + row12[5:]),
         "target needs 12 finite values (9 row-major R then tx,ty,tz); got 12 value(s), "
         "including a non-finite (NaN/Inf)"),
        (lambda: planner.plan_to_pose(START, row12 + [0.0]),
         "target must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list"),
        (lambda: planner.plan_to_pose(START, nested[:3]),
         "target must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list"),
        (lambda: planner.plan_to_pose(START, nested[:3] + [[NAN, 0, 0, 1]]),
         "target contains a non-finite value (NaN/Inf)"),
        (lambda: planner.plan_to_pose(START, nested, nframes), "frame index %d out of range (%d frames)"
         % (nframes, nframes)),
        (lambda: planner.plan_to_pose(START, nested, "Tool0"), "unknown frame `Tool0`"),
        (lambda: planner.plan_to_pose([NAN] * NDOF, [0.0] * 5), "start contains a non-finite value (NaN/Inf)"),
        # The start seeds the inverse kinematics, which refuses its length first.
        (lambda: planner.plan_to_pose(BAD_START, nested), "goal pose unreachable by IK (residual inf)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(TypeError):
        planner.plan_to_pose(START, nested, -1)
    with pytest.raises(TypeError):
        planner.plan_to_pose(START, nested, 1.0)
    far = [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0], [5.0, 0, 0.5, 1.0]]
    with pytest.raises(ValueError, match=r"^goal pose unreachable by IK \(residual \d\.\d{3}e(0|-?[1-9]\d*)\)$"):
        planner.plan_to_pose(START, far)


def test_plan_trajectory_samples(planner):
    dt = 0.05
    times, qs, qds = planner.plan_trajectory(START, GOAL, dt)
    assert len(times) == len(qs) == len(qds) >= 3
    assert times[0] == 0.0
    n = len(times) - 1
    assert times[1:-1] == [k * dt for k in range(1, n)]
    assert (n - 1) * dt <= times[-1] <= n * dt  # the last one is at the duration
    assert qs[0] == START
    assert max(abs(a - b) for a, b in zip(qs[-1], GOAL)) < 1e-9
    assert all(len(r) == NDOF for r in qs + qds)
    assert max(abs(v) for v in qds[0] + qds[-1]) < 1e-9
    duration = times[-1]
    # dt beyond the duration: two samples, at 0 and at the end (the retimed
    # trajectory lasts one knot spacing then).
    t2, q2, _ = planner.plan_trajectory(START, GOAL, 10 * duration)
    assert t2 == [0.0, 10 * duration] and q2[0] == START
    assert max(abs(a - b) for a, b in zip(q2[-1], GOAL)) < 1e-9
    # Start equal to goal: duration 0, two samples at 0.
    t0, q0, qd0 = planner.plan_trajectory(START, START)
    assert t0 == [0.0, 0.0] and q0 == [START, START] and qd0 == [[0.0] * NDOF] * 2


def test_plan_trajectory_sample_cap(planner):
    # A spacing of a nanosecond would lay out billions of samples: refused by
    # the retimer's cap before anything is allocated.
    with pytest.raises(ValueError, match=r"^retiming failed: too many samples: "):
        planner.plan_trajectory(START, GOAL, 1e-9)
    with pytest.raises(ValueError, match=r"^retiming failed: too many samples: "):
        planner.plan_trajectory(START, GOAL, 5e-324)


def test_verify(planner):
    off = [0.0, 0.2, 0.0, 0.0, 0.0, 0.0, 0.0]
    assert planner.verify([]) is False
    assert planner.verify([START]) is True
    assert planner.verify([HOME]) is False
    assert planner.verify([START, START]) is True
    assert planner.verify([off, HOME, off]) is False
    assert planner.verify([START, [0.1, 0.2, 0.3], GOAL]) is False
    assert planner.verify([START, GOAL, [0.1]]) is False
    assert planner.verify([START, GOAL + [0.0]]) is False
    assert planner.verify([START, [NAN] * NDOF]) is False
    assert planner.verify([START, [1e300] * NDOF]) is False
    assert planner.verify(planner.plan(LEFT, RIGHT)) is True
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        planner.verify(["abc"])


def test_uncovered_frames_and_model_copy(tmp_path):
    urdf = tmp_path / "two.urdf"
    urdf.write_text("""<robot name="two">
      <link name="base"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
      <link name="arm"><visual><geometry><box size="0.1 0.1 0.1"/></geometry></visual></link>
      <joint name="j" type="revolute"><parent link="base"/><child link="arm"/><axis xyz="0 0 1"/>
        <limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
    </robot>""")
    robot = qv.Robot.from_urdf(str(urdf))
    p = qv.Planner(robot)
    assert p.uncovered_frames == 1
    del robot  # the planner holds its own copy of the model
    assert p.plan([-0.5], [0.5]) == [[-0.5], [0.5]]
    assert qv.Planner(qv.Robot.from_urdf(ARM)).uncovered_frames == 0
