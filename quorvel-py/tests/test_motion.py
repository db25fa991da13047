"""Joint moves, time-optimal retiming, Trajectory and MotionLimits from Python."""
import math
import random

import pytest

import quorvel._quorvel as m

INF = float("inf")
NAN = float("nan")

# Joint "a": revolute, velocity limit 2; "b": continuous without limits;
# "c": prismatic on [0, 0.5] with velocity limit 0.5.
ARM = """<?xml version="1.0"?>
<robot name="motion_arm">
  <link name="base"/>
  <link name="l1"/>
  <link name="l2"/>
  <link name="l3"/>
  <joint name="a" type="revolute">
    <parent link="base"/><child link="l1"/><axis xyz="0 0 1"/>
    <limit lower="-1.5" upper="1.5" effort="10" velocity="2.0"/>
  </joint>
  <joint name="b" type="continuous">
    <parent link="l1"/><child link="l2"/><origin xyz="0 0 0.3"/><axis xyz="0 1 0"/>
  </joint>
  <joint name="c" type="prismatic">
    <parent link="l2"/><child link="l3"/><origin xyz="0.2 0 0"/><axis xyz="1 0 0"/>
    <limit lower="0" upper="0.5" effort="10" velocity="0.5"/>
  </joint>
</robot>
"""

# One continuous joint: single-axis moves of any size.
WHEEL = """<?xml version="1.0"?>
<robot name="wheel">
  <link name="base"/><link name="w"/>
  <joint name="spin" type="continuous">
    <parent link="base"/><child link="w"/><axis xyz="0 0 1"/>
  </joint>
</robot>
"""


def load(tmp_path, text, name):
    path = tmp_path / name
    path.write_text(text)
    return m.Robot.from_urdf(str(path))


@pytest.fixture
def arm(tmp_path):
    return load(tmp_path, ARM, "arm.urdf")


@pytest.fixture
def wheel(tmp_path):
    return load(tmp_path, WHEEL, "wheel.urdf")


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info


# ---- MotionLimits -------------------------------------------------------------------


@pytest.mark.parametrize("args, text", [
    (([1, 2], [1, 2], [1]), "vel/accel/jerk must all have one value per joint, got lengths 2/2/1"),
    (([1], [], [1, 2, 3]), "vel/accel/jerk must all have one value per joint, got lengths 1/0/3"),
    (([1], [0], [1]), "accel must be finite and > 0"),
    (([1], [1], [INF]), "jerk must be finite and > 0"),
    (([NAN], [-1], [1]), "vel must be finite and > 0"),
    (([1, -2], [1, 1], [0, 1]), "vel must be finite and > 0"),
])
def test_motion_limits_rejects(args, text):
    raises(ValueError, text, m.MotionLimits, *args)


def test_motion_limits_values_and_docs():
    lim = m.MotionLimits([1, 2.5], accel=[3, 4], jerk=[5, 6])
    assert (lim.vel, lim.accel, lim.jerk) == ([1.0, 2.5], [3.0, 4.0], [5.0, 6.0])
    # Every read is a fresh list.
    lim.vel.append(9.0)
    assert lim.vel == [1.0, 2.5]
    assert lim.vel is not lim.vel
    assert m.MotionLimits([], [], []).vel == []
    assert m.MotionLimits.__doc__ == (
        "Per-joint motion limits (vel/accel/jerk) \u2014 MATLAB-friendly override.")
    assert m.MotionLimits.from_robot.__text_signature__ == (
        "(robot, accel_ratio=5.0, jerk_ratio=10.0, vel_scale=1.0, default_vel=1.0)")
    with pytest.raises(TypeError):
        m.MotionLimits([1], [1], "x")
    with pytest.raises(TypeError):
        m.MotionLimits.from_robot(lim)


def test_motion_limits_from_robot(arm):
    lim = m.MotionLimits.from_robot(arm)
    assert lim.vel == [2.0, 1.0, 0.5]
    assert lim.accel == [10.0, 5.0, 2.5]
    assert lim.jerk == [100.0, 50.0, 25.0]
    lim = m.MotionLimits.from_robot(arm, accel_ratio=2.0, jerk_ratio=3.0, vel_scale=0.5, default_vel=4.0)
    assert (lim.vel, lim.accel, lim.jerk) == ([1.0, 2.0, 0.25], [2.0, 4.0, 0.5], [6.0, 12.0, 1.5])
    nonpos = "non-positive motion limit (v/a/jerk must be > 0) at dof {}"
    raises(ValueError, nonpos.format(0), m.MotionLimits.from_robot, arm, accel_ratio=0.0)
    raises(ValueError, nonpos.format(0), m.MotionLimits.from_robot, arm, vel_scale=-1.0)
    raises(ValueError, nonpos.format(1), m.MotionLimits.from_robot, arm, default_vel=0.0)


# ---- move_j -------------------------------------------------------------------------


def test_move_j_check_order(arm):
    length = "q_start/q_goal must have length ndof=3"
    cases = [
        (([0, 0, 0], [0, 0]), {}, length),
        # Lengths before finiteness.
        (([NAN, 0, 0], [0, 0]), {}, length),
        (([0, 0, 0, 0], [0, 0, 0]), {}, length),
        (([0, INF, 0], [NAN, 0, 0]), {}, "q_start contains a non-finite value (NaN/Inf)"),
        (([0, 0, 0], [0, NAN, 0]), {}, "q_goal contains a non-finite value (NaN/Inf)"),
        (([0, 0, 0.6], [0, 0, 0.1]), {}, "configuration outside joint position limits at dof 2"),
        (([0, 0, 0], [-1.5 - 2e-9, 0, 0]), {}, "configuration outside joint position limits at dof 0"),
        (([0, 0, 0], [1, 0, 0]), {"limits": m.MotionLimits([1, 1], [1, 1], [1, 1])},
         "dimension mismatch (q/limits vs ndof)"),
        (([0, 0, 0], [0, 1, 0]), {"limits": m.MotionLimits([1e308] * 3, [1e308] * 3, [1e308] * 3)},
         "motion profile out of numeric range for dof 1 (limits too large or too small for the distance)"),
    ]
    for args, kwargs, text in cases:
        raises(ValueError, text, arm.move_j, *args, **kwargs)
    with pytest.raises(TypeError):
        arm.move_j([0, 0, 0], [0, 0, 0], limits=[1, 1, 1])
    assert arm.move_j.__doc__ == "Rest-to-rest jerk-limited time-synchronized joint move."
    assert arm.move_j.__text_signature__ == "($self, q_start, q_goal, limits=None)"


def test_move_j_trajectory(arm):
    q0, q1 = [-1.0, 3.0, 0.1], [1.0, 2.0, 0.45]
    tr = arm.move_j(q0, q1)
    assert tr.ndof == 3 and tr.completed is True and tr.reached == 1.0
    assert tr.vel_limit == [2.0, 1.0, 0.5] and tr.jerk_limit == [100.0, 50.0, 25.0]
    assert repr(tr) == "Trajectory(ndof=3, duration={:.3f}s, completed=true)".format(tr.duration)
    assert tr.sample(-1) == (q0, [0.0] * 3, [0.0] * 3)
    q, qd, qdd = tr.sample(tr.duration + 1)
    assert q == pytest.approx(q1, abs=1e-12) and qd == pytest.approx([0.0] * 3, abs=1e-12)
    assert tr.q_at(tr.duration / 2) == tr.sample(tr.duration / 2)[0]
    with pytest.raises(TypeError):
        tr.sample("soon")
    with pytest.raises(TypeError):
        m.Trajectory()
    assert m.Trajectory.__doc__ == "A planned trajectory you can sample (MATLAB-style for plotting)."
    assert m.Trajectory.sample.__doc__ == "(q, qd, qdd) at time t (clamped to [0,duration])."
    assert m.Trajectory.sample_uniform.__doc__ == (
        "(times, q[N][ndof], qd[N][ndof], qdd[N][ndof]); times[0]=0, last=duration.")
    assert m.Trajectory.q_at.__text_signature__ == "($self, t)"
    # Zero move.
    still = arm.move_j(q0, q0)
    assert still.duration == 0.0
    assert repr(still) == "Trajectory(ndof=3, duration=0.000s, completed=true)"
    assert still.sample(5.0) == (q0, [0.0] * 3, [0.0] * 3)


def single_axis_cases(count, seed=5):
    rng = random.Random(seed)

    def log_uniform(lo, hi):
        return math.exp(rng.uniform(math.log(lo), math.log(hi)))

    return [(log_uniform(1e-6, 1e3) * rng.choice((-1, 1)), log_uniform(1e-2, 1e3),
             log_uniform(1e-2, 1e3), log_uniform(1e-1, 1e4)) for _ in range(count)]


def ruckig_duration(ruckig, q0, q1, vel, acc, jerk):
    n = len(q0)
    inp = ruckig.InputParameter(n)
    inp.current_position, inp.target_position = list(q0), list(q1)
    inp.max_velocity, inp.max_acceleration, inp.max_jerk = list(vel), list(acc), list(jerk)
    traj = ruckig.Trajectory(n)
    assert ruckig.Ruckig(n).calculate(inp, traj) == ruckig.Result.Working
    return traj.duration


def test_move_j_matches_ruckig_and_keeps_limits(wheel):
    ruckig = pytest.importorskip("ruckig")
    for d, v, a, j in single_axis_cases(1000):
        start = random.Random(d).uniform(-10, 10)
        tr = wheel.move_j([start], [start + d], limits=m.MotionLimits([v], [a], [j]))
        expected = ruckig_duration(ruckig, [0.0], [d], [v], [a], [j])
        assert tr.duration == pytest.approx(expected, rel=1e-8), (d, v, a, j)
        times, q, qd, qdd = tr.sample_uniform(max(tr.duration / 200, 1.0001e-4))
        assert max(abs(x[0]) for x in qd) <= v * (1 + 1e-12)
        assert max(abs(x[0]) for x in qdd) <= a * (1 + 1e-12)
        assert q[-1][0] == pytest.approx(start + d, abs=1e-12 * max(1, abs(d), abs(start)))
        assert qd[-1][0] == pytest.approx(0.0, abs=1e-9 * v)


def test_move_j_synchronises_joints(arm):
    ruckig = pytest.importorskip("ruckig")
    lim = m.MotionLimits([1.0, 2.0, 0.3], [5.0, 3.0, 4.0], [50.0, 10.0, 7.0])
    q0, q1 = [-0.5, 3.0, 0.05], [0.5, 2.9, 0.5]
    tr = arm.move_j(q0, q1, limits=lim)
    singles = [ruckig_duration(ruckig, [q0[i]], [q1[i]], [lim.vel[i]], [lim.accel[i]], [lim.jerk[i]])
               for i in range(3)]
    assert tr.duration == pytest.approx(max(singles), rel=1e-8)
    times, q, qd, qdd = tr.sample_uniform(0.001)
    assert times[-1] == tr.duration
    assert q[-1] == pytest.approx(q1, abs=1e-12) and qd[-1] == pytest.approx([0, 0, 0], abs=1e-12)
    # Every joint is still moving shortly before the end: they stop together.
    _, qd_late, _ = tr.sample(tr.duration - 0.01)
    assert all(abs(x) > 0 for x in qd_late)
    for row in qd:
        assert all(abs(row[i]) <= lim.vel[i] * (1 + 1e-12) for i in range(3))


# ---- sample_uniform -----------------------------------------------------------------


def test_sample_uniform_steps(wheel):
    tr = wheel.move_j([0.0], [1.0], limits=m.MotionLimits([1.0], [5.0], [50.0]))
    for dt, step in [(0.0, 0.01), (1e-5, 0.01), (1e-4, 0.01), (NAN, 0.01), (INF, 0.01), (-3.0, 0.01),
                     (0.05, 0.05), (100.0, 10.0)]:
        times, q, qd, qdd = tr.sample_uniform(dt)
        n = max(1, math.ceil(tr.duration / step))
        assert times == [min(step * k, tr.duration) for k in range(n + 1)], dt
        assert len(q) == len(qd) == len(qdd) == n + 1
        assert all(len(row) == 1 for row in q)
    still = wheel.move_j([0.5], [0.5])
    assert still.sample_uniform(0.01) == ([0.0, 0.0], [[0.5], [0.5]], [[0.0], [0.0]], [[0.0], [0.0]])
    with pytest.raises(TypeError):
        tr.sample_uniform(None)


def test_sample_uniform_of_a_knot_trajectory(arm):
    # A retimed 0.025 s trajectory: times 0, 0.01, 0.02, 0.025.
    tr = arm.retime_time_optimal([[0, 0, 0], [1e-4, 0, 0]], vmax=[1, 1, 1], amax=[0.64, 1, 1], dt=0.0125)
    assert tr.duration == 0.025
    times, q, _, _ = tr.sample_uniform(0.01)
    assert times == [0.0, 0.01, 0.02, 0.025]
    assert q[-1] == [1e-4, 0.0, 0.0]


def test_huge_samplings_are_refused(wheel):
    tr = wheel.move_j([0.0], [1e12])  # plans fine: a long move on a continuous joint
    assert tr.duration == pytest.approx(1e12, rel=1e-6)
    assert tr.q_at(tr.duration) == pytest.approx([1e12])
    with pytest.raises(ValueError, match="^too many samples: 1.000e12 s at a step of 1.000e-2 s needs"):
        tr.sample_uniform(0.01)
    with pytest.raises(ValueError, match="^too many samples: "):
        wheel.retime_time_optimal([[0.0], [1.0]], dt=5e-324)
    slow = wheel.move_j([0.0], [1.0], limits=m.MotionLimits([1e-10], [1e-10], [1e-10]))
    assert slow.duration == pytest.approx(1e10, rel=1e-6)
    with pytest.raises(ValueError, match="^too many samples: "):
        slow.sample_uniform(10.0)
    # Slower still, the jerk phases vanish next to the duration and the move
    # would end at speed: refused when planned.
    raises(ValueError, "motion profile out of numeric range for dof 0 (limits too large or too small for the distance)",
           wheel.move_j, [0.0], [1.0], limits=m.MotionLimits([1e-300], [1e-300], [1e-300]))


def test_sample_uniform_rows_lint_clean(arm):
    lim = m.MotionLimits.from_robot(arm)
    roomy = m.MotionLimits([1.5 * v for v in lim.vel], [1.5 * a for a in lim.accel], [1.5 * j for j in lim.jerk])
    for tr in (arm.move_j([-1.0, 3.0, 0.1], [1.0, 2.0, 0.45], limits=lim),
               arm.retime_time_optimal([[-1.0, 3.0, 0.1], [0.0, 2.0, 0.2], [1.0, 2.5, 0.45]], dt=0.001)):
        times, q, qd, qdd = tr.sample_uniform(0.01)
        # The rows go in exactly as returned; a move planned within the limits
        # (linted against looser ones) raises nothing and has no errors.
        findings = m.lint_path(arm, times, q, qd, qdd, limits=roomy)
        assert [f["code"] for f in findings if f["severity"] == "error"] == []


# ---- retime_time_optimal ------------------------------------------------------------


def test_retime_check_order(arm):
    ok = [[0, 0, 0], [1, 1, 0.1]]
    cases = [
        (([[0, 0, 0], [0, 0, 0, 0]],), {}, "waypoint 1 has length 4, expected ndof=3"),
        # Each waypoint's length before its entries, waypoints in order.
        (([[0, 0, NAN], [0, 0]],), {}, "waypoints contains a non-finite value (NaN/Inf)"),
        (([[0, 0], [0, 0, NAN]],), {}, "waypoint 0 has length 2, expected ndof=3"),
        ((ok,), {"dt": 0.0}, "dt must be a finite number of seconds > 0, got 0"),
        ((ok,), {"dt": -0.5}, "dt must be a finite number of seconds > 0, got -0.5"),
        ((ok,), {"dt": NAN}, "dt must be a finite number of seconds > 0, got NaN"),
        ((ok,), {"dt": INF}, "dt must be a finite number of seconds > 0, got inf"),
        ((ok,), {"dt": 1e-30, "vmax": [1, 1, 1]},
         "pass both vmax and amax, or neither (got only vmax); the pair replaces the model limits together"),
        ((ok,), {"amax": [1, 1, 1]},
         "pass both vmax and amax, or neither (got only amax); the pair replaces the model limits together"),
        ((ok,), {"vmax": [1, 1], "amax": [1]}, "vmax has length 2, expected ndof=3"),
        ((ok,), {"vmax": [1, 0, 1], "amax": [1]}, "vmax must be finite and > 0"),
        ((ok,), {"vmax": [1, 1, 1], "amax": [1]}, "amax has length 1, expected ndof=3"),
        ((ok,), {"vmax": [1, 1, 1], "amax": [1, INF, 1]}, "amax must be finite and > 0"),
        (([],), {}, "dimension mismatch (q/limits vs ndof)"),
    ]
    for args, kwargs, text in cases:
        raises(ValueError, text, arm.retime_time_optimal, *args, **kwargs)
    assert arm.retime_time_optimal.__doc__ == (
        "Time-optimal (acceleration-limited, corner-stop bang-bang TOPP) retiming\n"
        "of a waypoint path (each row length = ndof). `vmax`/`amax` are per-joint\n"
        "bounds (pass both or neither; default = model limits). Jerk is NOT\n"
        "limited \u2014 bang-bang has step accelerations, so `jerk_limit` reports inf.")
    assert arm.retime_time_optimal.__text_signature__ == "($self, waypoints, vmax=None, amax=None, dt=1e-3)"


@pytest.mark.parametrize("vel, T, duration, peak", [
    (1.0, 1.25, 1.3, 1.0),  # trapezoid: sqrt(4) = 2 > 1
    (3.0, 1.0, 1.0, 2.0),   # triangle
])
def test_retime_closed_forms(wheel, vel, T, duration, peak):
    tr = wheel.retime_time_optimal([[0.0], [1.0]], vmax=[vel], amax=[4.0], dt=0.1)
    assert tr.duration == pytest.approx(duration, abs=1e-12)
    assert tr.jerk_limit == [INF] and tr.vel_limit == [vel] and tr.accel_limit == [4.0]
    assert repr(tr) == "Trajectory(ndof=1, duration={:.3f}s, completed=true)".format(duration)
    times, q, qd, qdd = tr.sample_uniform(0.001)
    assert max(r[0] for r in qd) == pytest.approx(peak, abs=4e-3)
    assert q[-1] == [1.0] and qd[-1] == [0.0]
    # Model limits when neither is given: velocity limit 1 (none in the URDF), accel 5.
    default = wheel.retime_time_optimal([[0.0], [1.0]])
    assert default.vel_limit == [1.0] and default.accel_limit == [5.0] and default.jerk_limit == [INF]
    # Trapezoid: t_acc = 1/5, cruise 1 - 2 s_acc at speed 1; T = 2 t_acc + cruise (1.2 s up to
    # rounding, here just above it), then rounded up to whole 1 ms steps.
    t_acc = 1.0 / 5.0
    T = 2.0 * t_acc + (1.0 - 2.0 * (t_acc * (0.5 * 5.0 * t_acc))) / 1.0
    assert default.duration == 0.001 * math.ceil(T / 0.001)


def test_retime_matches_toppra_on_one_segment(arm):
    np = pytest.importorskip("numpy")
    ta = pytest.importorskip("toppra")
    import toppra.algorithm as algo
    import toppra.constraint as constraint
    rng = random.Random(3)
    for _ in range(10):
        a = [rng.uniform(-1.4, 1.4), rng.uniform(-3, 3), rng.uniform(0, 0.5)]
        b = [rng.uniform(-1.4, 1.4), rng.uniform(-3, 3), rng.uniform(0, 0.5)]
        vel = [rng.uniform(0.3, 3) for _ in range(3)]
        acc = [rng.uniform(0.5, 10) for _ in range(3)]
        dt = 1e-3
        tr = arm.retime_time_optimal([a, b], vmax=vel, amax=acc, dt=dt)
        path = ta.SplineInterpolator([0.0, 1.0], np.array([a, b]))
        inst = algo.TOPPRA([constraint.JointVelocityConstraint(np.array([[-v, v] for v in vel])),
                            constraint.JointAccelerationConstraint(np.array([[-x, x] for x in acc]))],
                           path, gridpoints=np.linspace(0, 1, 1001), parametrizer="ParametrizeConstAccel")
        expected = inst.compute_trajectory(0.0, 0.0).duration
        # dt rounding of ours plus toppra's grid error.
        assert abs(tr.duration - expected) < dt + 1e-3 * expected


def test_retime_corner_and_single_knot(arm):
    tr = arm.retime_time_optimal([[0, 0, 0], [1, 0, 0], [1, -2, 0]], vmax=[1, 1, 1], amax=[4, 4, 4], dt=0.125)
    assert tr.duration == 3.5
    q, qd, qdd = tr.sample(1.25)
    assert q == [1.0, 0.0, 0.0] and qd == [0.0, 0.0, 0.0]
    one = arm.retime_time_optimal([[0.5, 0.1, 0.2]], dt=0.01)
    assert one.duration == 0.0 and one.ndof == 3
    assert one.sample_uniform(0.01)[1] == [[0.5, 0.1, 0.2]] * 2
    same = arm.retime_time_optimal([[0.5, 0.1, 0.2], [0.5, 0.1, 0.2 + 5e-10]])
    assert same.duration == 0.0
    # Knot form: a NaN time is sampled at the end.
    assert tr.sample(NAN)[0] == [1.0, -2.0, 0.0]
