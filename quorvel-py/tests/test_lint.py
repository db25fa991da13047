"""lint_path from Python: argument checks, default limits and finding dicts."""
import pytest

import quorvel._quorvel as m

INF = float("inf")
NAN = float("nan")

# slide: prismatic on [-0.5, 0.5], velocity limit 1; yaw: revolute on [-2, 2],
# velocity limit 2; pitch: revolute on [-1.5, 1.5], velocity limit 2; roll:
# continuous without limits (default velocity 1), its axis through the tool.
# With pitch = 0 the yaw and roll axes coincide (singular).
LINTARM = """<robot name="lintarm">
  <link name="base"/><link name="carriage"/><link name="turret"/><link name="arm"/><link name="tool"/>
  <joint name="slide" type="prismatic"><parent link="base"/><child link="carriage"/><axis xyz="1 0 0"/>
    <limit lower="-0.5" upper="0.5" effort="1" velocity="1"/></joint>
  <joint name="yaw" type="revolute"><parent link="carriage"/><child link="turret"/><axis xyz="0 0 1"/>
    <limit lower="-2" upper="2" effort="1" velocity="2"/></joint>
  <joint name="pitch" type="revolute"><parent link="turret"/><child link="arm"/><axis xyz="0 1 0"/>
    <limit lower="-1.5" upper="1.5" effort="1" velocity="2"/></joint>
  <joint name="roll" type="continuous"><parent link="arm"/><child link="tool"/><origin xyz="0 0 0.5"/>
    <axis xyz="0 0 1"/></joint>
</robot>
"""

SIX = """<robot name="six"><link name="l0"/>""" + "".join(
    f'<link name="l{i + 1}"/><joint name="j{i}" type="revolute"><parent link="l{i}"/><child link="l{i + 1}"/>'
    f'<origin xyz="0 0 0.3"/><axis xyz="{"0 0 1" if i % 2 == 0 else "0 1 0"}"/>'
    '<limit lower="-3" upper="3" effort="1" velocity="2"/></joint>' for i in range(6)) + "</robot>"

# A regular pose of the six-joint chain (smallest singular value about 0.17).
ROW = [0.2, 0.9, -0.4, 1.2, 0.5, -0.8]

KEYS = ["code", "severity", "message", "fix_hint", "joint", "time", "value"]


def load(tmp_path, text, name):
    path = tmp_path / name
    path.write_text(text)
    return m.Robot.from_urdf(str(path))


@pytest.fixture
def lintarm(tmp_path):
    return load(tmp_path, LINTARM, "lintarm.urdf")


@pytest.fixture
def six(tmp_path):
    return load(tmp_path, SIX, "six.urdf")


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info


def resting(n=11, pose=(0.0, 0.2, 0.6, 0.7)):
    """n samples 0.1 s apart at rest, as four parallel lists."""
    return ([0.1 * k for k in range(n)], [list(pose) for _ in range(n)],
            [[0.0] * len(pose) for _ in range(n)], [[0.0] * len(pose) for _ in range(n)])


def test_clean_path_and_finding_dicts(lintarm):
    times, q, qd, qdd = resting(pose=(0.0, 0.2, 0.1, 0.7))
    assert m.lint_path(lintarm, times, q, qd, qdd) == []
    q[7][2] = 0.005  # one sample near the singular pitch
    qd[3][3] = -1.5  # roll has no velocity limit: the default 1 applies
    found = m.lint_path(lintarm, times, q, qd, qdd)
    assert [list(f) for f in found] == [KEYS, KEYS]
    t002, t007 = found
    assert t002 == {
        "code": "T002", "severity": "error",
        "message": "joint 3 `roll`: velocity limit exceeded: max |qd| 1.5000 rad/s vs vmax 1.0000 (150.0% at t=0.300 s)",
        "fix_hint": "re-time the trajectory (retime_waypoints / longer segment time) or raise vmax",
        "joint": 3, "time": times[3], "value": 1.5}
    assert type(t002["joint"]) is int and type(t002["time"]) is float and type(t002["value"]) is float
    assert t007["code"] == "T007" and t007["severity"] == "warning"
    assert t007["message"] == ("singular corridor: \u03c3_min falls to 3.9335e-3 (< 1.0000e-2) between t=0.700 s "
                               "and t=0.700 s (worst at t=0.700 s)")
    assert t007["joint"] is None and t007["time"] == times[7]
    assert t007["value"] == pytest.approx(0.003933480777230028, abs=1e-12)


def test_default_limits_come_from_the_model(lintarm):
    # vel = the model's limit (1 where it has none), accel 5x, jerk 10x that.
    times, q, qd, qdd = resting()
    qd[2] = [0.9, 1.9, 1.9, 0.9]
    qdd[4] = [4.9, 9.9, 9.9, 4.9]
    assert m.lint_path(lintarm, times, q, qd, qdd) == []
    qd[2] = [1.1, 2.1, 2.1, 1.1]
    qdd[4] = [5.1, 10.2, 10.2, 5.1]
    found = m.lint_path(lintarm, times, q, qd, qdd)
    assert [(f["code"], f["joint"]) for f in found] == [("T002", j) for j in range(4)] + [("T003", j) for j in range(4)]
    assert "vs vmax 1.0000 (110.0%" in found[3]["message"]
    assert "vs amax 10.0000 (102.0%" in found[5]["message"]
    assert found == m.lint_path(lintarm, times, q, qd, qdd, limits=m.MotionLimits.from_robot(lintarm))
    # Jerk limits 50, 100, 100, 50: a step of 8 in one 0.1 s sample is 80 > 1.5 x 50.
    times, q, qd, qdd = resting()
    qdd[6][0] = 4.0
    qdd[7][0] = -4.0
    found = m.lint_path(lintarm, times, q, qd, qdd)
    assert [f["code"] for f in found] == ["T006"]
    assert found[0]["message"] == (
        "joint 0 `slide`: jerk spike 80.0000 m/s^3 at t=0.700 s exceeds 1.5 x jmax = 75.0000 m/s^3")


def test_given_limits_replace_the_model_defaults(lintarm):
    times, q, qd, qdd = resting()
    qd[2][3] = 1.5
    roomy = m.MotionLimits([2, 2, 2, 2], [10, 10, 10, 10], [100, 100, 100, 100])
    assert m.lint_path(lintarm, times, q, qd, qdd, limits=roomy) == []
    # Entries beyond ndof are ignored.
    longer = m.MotionLimits([2] * 6, [10] * 6, [100] * 6)
    assert m.lint_path(lintarm, times, q, qd, qdd, limits=longer) == []


@pytest.mark.parametrize("limits, lengths", [
    (([], [], []), "0/0/0"),
    (([1, 1, 1], [1, 1, 1], [1, 1, 1]), "3/3/3"),
])
def test_limits_shorter_than_ndof_are_refused(lintarm, limits, lengths):
    text = f"limits must have at least ndof=4 values per list, got vel/accel/jerk lengths {lengths}"
    short = m.MotionLimits(*limits)
    raises(ValueError, text, m.lint_path, lintarm, *resting(), limits=short)
    raises(ValueError, text, m.lint_path, lintarm, [], [], [], [], limits=short)


def test_empty_path_still_resolves_frame_and_limits(lintarm):
    assert m.lint_path(lintarm, [], [], [], []) == []
    assert m.lint_path(lintarm, [], [], [], [], frame="arm") == []
    raises(ValueError, "unknown frame `nope`", m.lint_path, lintarm, [], [], [], [], frame="nope")
    with pytest.raises(TypeError):
        m.lint_path(lintarm, [], [], [], [], limits="fast")


def test_row_checks(six):
    n = 6
    ok = [[0.0] * n for _ in range(5)]
    times = [0.0, 0.1, 0.2, 0.3, 0.4]

    def rows(bad_index, bad_row):
        r = [list(x) for x in ok]
        r[bad_index] = bad_row
        return r

    cases = [
        ((rows(3, [0.0] * 5), ok, ok), "q[3] has length 5, expected ndof=6"),
        # The first bad row of q is reported even when qd is also wrong.
        ((rows(3, [0.0] * 5), rows(0, [0.0] * 7), ok), "q[3] has length 5, expected ndof=6"),
        ((rows(1, [0.0] * 5 + [NAN]), rows(0, []), ok), "q contains a non-finite value (NaN/Inf)"),
        # A row is measured before its entries are tested; rows in order.
        ((rows(1, [NAN] * 7), ok, ok), "q[1] has length 7, expected ndof=6"),
        ((rows(4, [INF] * 5), rows(0, [NAN] * 6), ok), "q[4] has length 5, expected ndof=6"),
        ((rows(1, [NAN] * 6), rows(0, [0.0] * 5), ok), "q contains a non-finite value (NaN/Inf)"),
        ((ok, rows(2, [0.0] * 8), rows(0, [0.0])), "qd[2] has length 8, expected ndof=6"),
        ((ok, rows(2, [0.0] * 5 + [-INF]), ok), "qd contains a non-finite value (NaN/Inf)"),
        ((ok, ok, rows(0, [])), "qdd[0] has length 0, expected ndof=6"),
        ((ok, ok, rows(4, [NAN] * 6)), "qdd contains a non-finite value (NaN/Inf)"),
    ]
    for (q, qd, qdd), text in cases:
        raises(ValueError, text, m.lint_path, six, times, q, qd, qdd, frame="nope")
    raises(ValueError, "unknown frame `nope`", m.lint_path, six, times, ok, ok, ok, frame="nope")


def test_sample_count_and_times_checks(six):
    row = [0.0] * 6
    cases = [
        (([0.0, 1.0], [row, row], [row], [row, row]), "times/q/qd/qdd must have one row per sample, got lengths 2/2/1/2"),
        (([NAN], [row, row], [row], []), "times/q/qd/qdd must have one row per sample, got lengths 1/2/1/0"),
        (([0.0, NAN], [row, row], [row, row], [row, row]), "times contains a non-finite value (NaN/Inf)"),
        (([0.0, INF], [[NAN], row], [row, row], [row, row]), "times contains a non-finite value (NaN/Inf)"),
        (([0.0, 0.2, 0.1], [[NAN]] * 3, [row] * 3, [row] * 3),
         "times must be non-decreasing (the linter finite-differences on a monotone clock)"),
    ]
    for args, text in cases:
        raises(ValueError, text, m.lint_path, six, *args, frame="nope")
    # Repeated times are accepted.
    zero = [0.0] * 6
    assert m.lint_path(six, [0.0, 0.1, 0.1, 0.2], [ROW] * 4, [zero] * 4, [zero] * 4) == []


def test_argument_types(six, lintarm):
    row = [0.0] * 6
    args = ([0.0], [row], [row], [row])
    with pytest.raises(TypeError):
        m.lint_path("robot", *args)
    with pytest.raises(TypeError):
        m.lint_path(six, *args, limits=[1.0] * 6)
    with pytest.raises(TypeError):
        m.lint_path(six, *args, frame=3)
    with pytest.raises(TypeError):
        m.lint_path(six, "times", [row], [row], [row])
    with pytest.raises(TypeError):
        m.lint_path(six, [0.0], [row], ["abcdef"], [row])
    with pytest.raises(TypeError):
        m.lint_path(six, [0.0], [row], [row])
    assert m.lint_path(robot=six, times=[0.0], q=[ROW], qd=[row], qdd=[row], limits=None, frame=None) == []


def test_docstring():
    doc = m.lint_path.__doc__
    assert m.lint_path.__text_signature__ == "(robot, times, q, qd, qdd, limits=None, frame=None)"
    for word in ("T001", "T007", "sample_uniform", "CollisionModel.query", "errors first"):
        assert word in doc.replace("\n", " ")


def test_sampled_move_lints_clean(six):
    traj = six.move_j(ROW, [0.5, 0.4, 0.3, 0.6, -0.2, 0.4])
    times, q, qd, qdd = traj.sample_uniform(0.01)
    found = m.lint_path(six, times, q, qd, qdd)
    assert [f for f in found if f["severity"] == "error"] == []
