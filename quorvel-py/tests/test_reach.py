"""ReachChecker: verdicts on a planar arm with sphere colliders, argument
handling and determinism."""
import math

import pytest

import quorvel._quorvel as q

# Three revolute joints about z in the plane; spheres of radius 0.05 on the
# elbow link l1 and on the tool, 0.5 beyond the last joint.
ARM = """<robot name="planar">
  <link name="base"/>
  <link name="l0"/>
  <link name="l1"><collision><geometry><sphere radius="0.05"/></geometry></collision></link>
  <link name="l2"/>
  <link name="tool"><collision><geometry><sphere radius="0.05"/></geometry></collision></link>
  <joint name="j0" type="continuous"><parent link="base"/><child link="l0"/><axis xyz="0 0 1"/></joint>
  <joint name="j1" type="revolute"><parent link="l0"/><child link="l1"/><origin xyz="1 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="j2" type="continuous"><parent link="l1"/><child link="l2"/><origin xyz="0.8 0 0"/><axis xyz="0 0 1"/></joint>
  <joint name="tool_fix" type="fixed"><parent link="l2"/><child link="tool"/><origin xyz="0.5 0 0"/></joint>
</robot>"""

Q_STAR = [0.5, 0.8, -0.4]


@pytest.fixture(scope="module")
def arm(tmp_path_factory):
    path = tmp_path_factory.mktemp("reach") / "planar.urdf"
    path.write_text(ARM)
    return q.Robot.from_urdf(str(path))


def column_major(rows):
    return [[rows[r][c] for r in range(4)] for c in range(4)]


def pose_at(robot, qv, frame=None):
    return column_major(robot.fk(qv, frame))


def translation(x, y, z):
    return [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [x, y, z, 1.0]]


def pose_error(robot, qv, target, frame=None):
    rows = robot.fk(qv, frame)
    return max(abs(rows[r][c] - target[c][r]) for r in range(3) for c in range(4))


def test_signatures_and_docstrings():
    assert q.ReachChecker.__text_signature__ == "(robot, ground=None, boxes=None, frame=None, seeds=8)"
    assert q.ReachChecker.__doc__ == "Collision-aware reachability checker (Phase 6)."
    assert q.ReachChecker.status.__text_signature__ == "($self, target)"
    assert q.ReachChecker.status.__doc__.splitlines() == [
        "Reachability of a Cartesian pose \u2014 a 4\u00d74 COLUMN-MAJOR matrix (nested",
        "`target[col][row]` or flat-16, the same convention as `Robot.ik()`) \u2192",
        'dict(status: "reachable"|"blocked"|"unreachable", residual, q).',
        "",
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
        "row-major matrix such as `fk()` returns.",
    ]
    assert q.ReachChecker.reachable.__text_signature__ == "($self, target)"
    assert q.ReachChecker.reachable.__doc__ == (
        "True iff the pose (same convention as `status()`) is reachable.\n\n"
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a\n"
        "row-major matrix such as `fk()` returns.")
    assert [n for n in vars(q.ReachChecker) if not n.startswith("__")] == ["status", "reachable"]


def test_reachable_target(arm):
    target = pose_at(arm, Q_STAR)
    checker = q.ReachChecker(arm)
    res = checker.status(target)
    assert list(res) == ["status", "residual", "q"]
    assert res["status"] == "reachable"
    assert type(res["residual"]) is float and res["residual"] < 1e-9
    assert len(res["q"]) == 3 and all(type(v) is float for v in res["q"])
    assert pose_error(arm, res["q"], target) < 1e-9
    assert checker.reachable(target) is True
    flat = [x for col in target for x in col]
    assert checker.status(flat) == res
    # The all-zero seed already solves it, so one seed gives the same answer.
    assert q.ReachChecker(arm, seeds=0).status(target) == q.ReachChecker(arm, seeds=1).status(target) == res


def tool_box(dx, half):
    """Keyword arguments with one box centred dx beside the tool's position at Q_STAR."""
    return lambda tool: {"boxes": [((tool[0] + dx, tool[1], 0.0), half)]}


@pytest.mark.parametrize("world, status", [
    (tool_box(0.0, (0.2, 0.2, 0.2)), "blocked"),
    (tool_box(0.1, (0.2, 0.2, 0.2)), "blocked"),
    # negative and NaN half extents become 0: a vertical segment 0.1 from the
    # sphere's centre, which it misses
    (tool_box(0.1, (-1.0, float("nan"), 0.2)), "reachable"),
    (tool_box(3.0, (0.2, 0.2, 0.2)), "reachable"),
    (lambda tool: {"ground": 0.5}, "blocked"),
    (lambda tool: {"ground": 0}, "blocked"),  # an int height; the spheres reach down to -0.05
    (lambda tool: {"ground": -0.05}, "blocked"),
    (lambda tool: {"ground": -0.0500001}, "reachable"),
    (lambda tool: {"ground": float("nan")}, "reachable"),
])
def test_world_decides_between_reachable_and_blocked(arm, world, status):
    target = pose_at(arm, Q_STAR)
    rows = arm.fk(Q_STAR)
    kwargs = world((rows[0][3], rows[1][3]))
    res = q.ReachChecker(arm, seeds=3, **kwargs).status(target)
    assert res["status"] == status
    assert (res["q"] is None) == (status != "reachable")
    assert res["residual"] < 1e-9  # the IK solutions themselves are exact
    assert q.ReachChecker(arm, seeds=3, **kwargs).reachable(target) == (status == "reachable")


def test_unreachable_and_seed_counts(arm):
    far = translation(4.0, 1.0, 0.3)
    residuals = {}
    for seeds in (0, 1, 2, 6):
        res = q.ReachChecker(arm, seeds=seeds).status(far)
        assert res["status"] == "unreachable" and res["q"] is None
        assert math.isfinite(res["residual"]) and res["residual"] > 1.0
        residuals[seeds] = res["residual"]
    assert residuals[0] == residuals[1] >= residuals[2] >= residuals[6]
    assert q.ReachChecker(arm, ground=0.5).status(far)["status"] == "unreachable"


def test_repeated_calls_agree(arm):
    checker = q.ReachChecker(arm, ground=0.5, seeds=4)
    for target in (pose_at(arm, Q_STAR), translation(3.0, 3.0, 0.0), pose_at(arm, [0.1, -2.0, 1.0])):
        first = checker.status(target)
        assert checker.status(target) == first
        assert checker.reachable(target) == (first["status"] == "reachable")


def test_frame_by_index_or_name(arm):
    names = arm.frame_names()
    assert names == ["base", "l0", "l1", "l2", "tool"]
    elbow = pose_at(arm, Q_STAR, "l2")
    by_index = q.ReachChecker(arm, frame=3).status(elbow)
    assert by_index["status"] == "reachable"
    assert pose_error(arm, by_index["q"], elbow, "l2") < 1e-9
    assert q.ReachChecker(arm, frame="l2").status(elbow) == by_index
    assert q.ReachChecker(arm, frame=None).status(pose_at(arm, Q_STAR)) == q.ReachChecker(arm).status(
        pose_at(arm, Q_STAR))


@pytest.mark.parametrize("kwargs, exc, text, note", [
    ({"frame": 5}, ValueError, "frame index 5 out of range (5 frames)", None),
    ({"frame": 2 ** 63}, ValueError, "frame index 9223372036854775808 out of range (5 frames)", None),
    ({"frame": "nope"}, ValueError, "unknown frame `nope`", None),
    ({"frame": "Tool"}, ValueError, "unknown frame `Tool`", None),
    ({"frame": ""}, ValueError, "unknown frame ``", None),
    ({"frame": -1}, TypeError, None, "frame"),
    ({"frame": 1.0}, TypeError, None, "frame"),
    ({"seeds": -1}, OverflowError, None, "seeds"),
    ({"seeds": 2 ** 64}, OverflowError, None, "seeds"),
    ({"seeds": 2.0}, TypeError, None, "seeds"),
    ({"ground": "low"}, TypeError, None, "ground"),
    ({"boxes": [[(0, 0, 0), (1, 1, 1)]]}, TypeError, None, "boxes"),
    ({"boxes": "box"}, TypeError, None, "boxes"),
    ({"boxes": [((0, 0), (1, 1, 1))]}, ValueError, None, "boxes"),
    # conversions run in parameter order before the frame is looked up
    ({"frame": "nope", "seeds": -1}, OverflowError, None, "seeds"),
    ({"frame": -1, "boxes": [[(0, 0, 0), (1, 1, 1)]]}, TypeError, None, "boxes"),
])
def test_constructor_refusals(arm, kwargs, exc, text, note):
    with pytest.raises(exc) as e:
        q.ReachChecker(arm, **kwargs)
    if text is not None:
        assert str(e.value) == text
    if note is not None:
        assert e.value.__notes__ == [f"while processing '{note}'"]


SHAPE = "target must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list"


@pytest.mark.parametrize("target, exc, text", [
    ([0.0] * 12, ValueError, SHAPE),
    ([[1.0, 0.0, 0.0, 0.0]] * 3, ValueError, SHAPE),
    ([[1.0, 0.0, 0.0]] * 4, ValueError, SHAPE),
    (translation(float("nan"), 0.0, 0.0), ValueError, "target contains a non-finite value (NaN/Inf)"),
    ([[1.0, 0.0, 0.0, float("inf")]] + translation(0, 0, 0)[1:], ValueError,
     "target contains a non-finite value (NaN/Inf)"),
    ("pose", TypeError, None),
    (None, TypeError, None),
])
def test_target_refusals(arm, target, exc, text):
    checker = q.ReachChecker(arm)
    for method in (checker.status, checker.reachable):
        with pytest.raises(exc) as e:
            method(target)
        if text is not None:
            assert str(e.value) == text
        else:
            assert e.value.__notes__ == ["while processing 'target'"]


def test_bottom_row_ignored_and_rotation_projected(arm):
    target = pose_at(arm, Q_STAR)
    checker = q.ReachChecker(arm)
    odd = [col[:3] + [5.0] for col in target]
    with pytest.warns(UserWarning, match=r"^target: bottom row is not \(0, 0, 0, 1\); poses are read as columns"):
        assert checker.status(odd) == checker.status(target)
    scaled = [[2.0 * v for v in col[:3]] + [col[3]] for col in target[:3]] + [target[3]]
    assert checker.status(scaled)["status"] == "reachable"
