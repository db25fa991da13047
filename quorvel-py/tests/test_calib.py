"""calibrate_joint_offsets: argument handling, the fit, and a cross-check of the
fit against scipy's least_squares over pinocchio's forward kinematics."""
import math
import random

import numpy as np
import pytest

import quorvel._quorvel as q

# Six joints with tilted placements and skewed unit axes; j4 is prismatic. A
# fixed "tool" frame hangs off the last link.
_JOINTS = [
    ("revolute", "0 0 0.12", "0.1 -0.2 0.3", (0.0, 0.0, 1.0)),
    ("revolute", "0.02 0.1 0.05", "0.4 0.1 -0.2", (0.0, 0.6, 0.8)),
    ("revolute", "0 -0.05 0.3", "-0.3 0.2 0.1", (0.48, 0.6, 0.64)),
    ("prismatic", "0.05 0 0.2", "0.2 0.3 0.1", (0.0, 0.0, 1.0)),
    ("revolute", "0 0.08 0.1", "-0.1 0.5 0.2", (1.0, 0.0, 0.0)),
    ("revolute", "0.03 0 0.09", "0.3 -0.4 0.2", (0.36, 0.48, 0.8)),
]


def arm_urdf():
    parts = ['<robot name="calib_arm"><link name="base"/>']
    for i, (kind, xyz, rpy, axis) in enumerate(_JOINTS):
        parent = "base" if i == 0 else f"l{i}"
        lim = '<limit lower="-0.5" upper="0.5" effort="10" velocity="1"/>' if kind == "prismatic" else \
            '<limit lower="-3" upper="3" effort="10" velocity="2"/>'
        parts.append(f'<link name="l{i + 1}"/><joint name="j{i + 1}" type="{kind}"><parent link="{parent}"/>'
                     f'<child link="l{i + 1}"/><origin xyz="{xyz}" rpy="{rpy}"/>'
                     f'<axis xyz="{" ".join(map(repr, axis))}"/>{lim}</joint>')
    parts.append('<link name="tool"/><joint name="tool_fix" type="fixed"><parent link="l6"/><child link="tool"/>'
                 '<origin xyz="0.05 0.02 0.12" rpy="0.2 -0.1 0.3"/></joint></robot>')
    return "".join(parts)


@pytest.fixture(scope="module")
def urdf_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("calib") / "arm.urdf"
    path.write_text(arm_urdf())
    return str(path)


@pytest.fixture(scope="module")
def arm(urdf_path):
    return q.Robot.from_urdf(urdf_path)


TRUTH = [0.012, -0.021, 0.017, 0.004, -0.03, 0.025]


def column_major(rows):
    """A row-major 4x4 (as fk returns it) as the nested column-major form."""
    return tuple(tuple(rows[r][c] for r in range(4)) for c in range(4))


def configurations(count, seed=5):
    rng = random.Random(seed)
    return [[rng.uniform(-1.2, 1.2) if i != 3 else rng.uniform(-0.2, 0.2) for i in range(6)] for _ in range(count)]


def observations(robot, truth, count=12, frame=None, noise=0.0, seed=5):
    rng = random.Random(seed + 1)
    out = []
    for qv in configurations(count, seed):
        pose = np.array(robot.fk([a + b for a, b in zip(qv, truth)], frame))
        if noise:
            pose = pose @ np.array(q.exp6([rng.gauss(0.0, noise) for _ in range(6)]))
        out.append((qv, column_major(pose.tolist())))
    return out


def rms_at(robot, obs, offsets, frame=None):
    total = 0.0
    for qv, pose in obs:
        predicted = np.array(robot.fk([a + b for a, b in zip(qv, offsets)], frame))
        measured = np.array(pose).T
        total += sum(x * x for x in q.log6((np.linalg.inv(predicted) @ measured).tolist()))
    return math.sqrt(total / len(obs))


def test_signature_and_docstring():
    fn = q.calibrate_joint_offsets
    assert fn.__text_signature__ == ("(robot, observations, frame=None, max_iters=50, lambda_=1e-9, tol_step=1e-12, "
                                     "tol_residual=1e-12)")
    assert fn.__doc__.splitlines() == [
        "Estimate per-joint zero offsets `\u03b4` so that `FK(q\u2096 + \u03b4) \u2248 T\u2096` for every",
        "observation, by damped Gauss\u2013Newton. `observations` is a list of",
        "`(q, pose)` pairs, where `q` is a length-ndof configuration and `pose` is a",
        "4\u00d74 COLUMN-MAJOR homogeneous matrix (same convention as `Robot.ik()`:",
        "`pose[col][row]`, or flat-16; rotation projected onto SO(3)). `frame` is",
        "the measured frame name (default = tip frame). Returns a dict",
        "`{offsets, rms_residual, iters, converged}`.",
        "",
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
        "row-major matrix such as `fk()` returns.",
        "",
        "`lambda_` is the damping added to the normal matrix's diagonal; the",
        "keyword `lambda` (as `**{\"lambda\": x}`) names it too.",
    ]


def test_recovers_known_offsets(arm):
    obs = observations(arm, TRUTH)
    res = q.calibrate_joint_offsets(arm, obs)
    assert list(res) == ["offsets", "rms_residual", "iters", "converged"]
    assert type(res["iters"]) is int and res["converged"] is True
    assert 2 <= res["iters"] < 50
    assert all(type(x) is float for x in res["offsets"])
    assert np.allclose(res["offsets"], TRUTH, rtol=0, atol=1e-9), res["offsets"]
    assert res["rms_residual"] < 1e-9
    # The default frame is the tip, and the same fit is reached by name.
    assert q.calibrate_joint_offsets(arm, obs, "tool") == res


def test_pose_forms_and_lambda_spellings(arm):
    obs = observations(arm, TRUTH, count=8)
    nested = q.calibrate_joint_offsets(arm, obs, max_iters=3)
    flat = [(qv, [x for col in pose for x in col]) for qv, pose in obs]
    lists = [(list(qv), [list(col) for col in pose]) for qv, pose in obs]
    # The bottom row is ignored whatever it holds.
    bottom = [(qv, tuple(col[:3] + (5.0,) for col in pose)) for qv, pose in obs]
    for other in (flat, lists):
        assert q.calibrate_joint_offsets(arm, other, max_iters=3) == nested
    # One warning for the call, not one per pose.
    with pytest.warns(UserWarning, match=r"^observations: bottom row is not \(0, 0, 0, 1\); poses are read as columns") as seen:
        assert q.calibrate_joint_offsets(arm, bottom, max_iters=3) == nested
    assert len(seen) == 1
    by_keyword = q.calibrate_joint_offsets(arm, obs, max_iters=1, **{"lambda": 2.0})
    by_position = q.calibrate_joint_offsets(arm, obs, None, 1, 2.0)
    by_name = q.calibrate_joint_offsets(arm, obs, max_iters=1, lambda_=2.0)
    undamped = q.calibrate_joint_offsets(arm, obs, max_iters=1, **{"lambda": 0.0})
    assert by_keyword == by_position == by_name != undamped
    # The two spellings are one parameter.
    for args, kwargs in [((), {"lambda_": 2.0, "lambda": 2.0}), ((None, 1, 2.0), {"lambda": 2.0}),
                         ((None, 1, 2.0), {"lambda_": 2.0})]:
        with pytest.raises(TypeError) as e:
            q.calibrate_joint_offsets(arm, obs, *args, **kwargs)
        assert str(e.value) == "calibrate_joint_offsets() got multiple values for argument 'lambda_'"
    with pytest.raises(TypeError, match=r"^calibrate_joint_offsets\(\) got an unexpected keyword argument 'lambda__'$"):
        q.calibrate_joint_offsets(arm, obs, lambda__=2.0)
    assert np.linalg.norm(by_keyword["offsets"]) < np.linalg.norm(undamped["offsets"])


def test_stop_rules(arm):
    obs = observations(arm, TRUTH, count=6)
    zero = q.calibrate_joint_offsets(arm, obs, max_iters=0)
    assert zero == {"offsets": [0.0] * 6, "rms_residual": pytest.approx(rms_at(arm, obs, [0.0] * 6), abs=1e-12),
                    "iters": 0, "converged": False}
    capped = q.calibrate_joint_offsets(arm, obs, max_iters=4, tol_step=0.0, tol_residual=-1.0)
    assert (capped["iters"], capped["converged"]) == (4, False)
    # The residual reported belongs to the offsets returned, after the last step.
    assert capped["rms_residual"] == pytest.approx(rms_at(arm, obs, capped["offsets"]), abs=1e-12)
    exact = observations(arm, [0.0] * 6, count=4)
    first = q.calibrate_joint_offsets(arm, exact, tol_residual=1e-6)
    assert first == {"offsets": [0.0] * 6, "rms_residual": first["rms_residual"], "iters": 1, "converged": True}


def test_joint_that_does_not_move_the_frame(arm):
    # Joints 4 to 6 sit beyond l3, so their Jacobian columns vanish; undamped,
    # the normal matrix is singular and the pseudo-inverse leaves them at zero.
    obs = observations(arm, TRUTH, frame="l3")
    res = q.calibrate_joint_offsets(arm, obs, "l3", **{"lambda": 0.0})
    assert res["converged"] is True
    assert res["offsets"][3:] == [0.0, 0.0, 0.0]
    assert np.allclose(res["offsets"][:3], TRUTH[:3], rtol=0, atol=1e-9)
    assert res["rms_residual"] < 1e-9


GOOD_Q = [0.1] * 6
GOOD_POSE = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0), (0.0, 0.0, 1.0, 0.0), (0.1, 0.2, 0.3, 1.0))
NAN = float("nan")
INF = float("inf")
SHAPE = "must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list"


def obs_with(index, q_value=None, pose=None, count=3):
    out = [(list(GOOD_Q), GOOD_POSE) for _ in range(count)]
    if q_value is not None:
        out[index] = (q_value, out[index][1])
    if pose is not None:
        out[index] = (out[index][0], pose)
    return out


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (([],), {}, ValueError, "no observations provided"),
    (([],), {"frame": "nope", "lambda": -1.0}, ValueError, "unknown frame `nope`"),
    (([],), {"lambda": NAN}, ValueError, "no observations provided"),
    ((obs_with(0),), {"frame": "nope"}, ValueError, "unknown frame `nope`"),
    ((obs_with(0),), {"frame": ""}, ValueError, "unknown frame ``"),
    ((obs_with(0),), {"frame": "L3"}, ValueError, "unknown frame `L3`"),
    ((obs_with(2, q_value=[0.1] * 5 + [NAN]),), {"frame": "nope"}, ValueError, "unknown frame `nope`"),
    ((obs_with(2, q_value=[0.1] * 5 + [NAN]),), {}, ValueError, "observation q contains a non-finite value (NaN/Inf)"),
    ((obs_with(2, q_value=[INF]),), {}, ValueError, "observation q contains a non-finite value (NaN/Inf)"),
    ((obs_with(2, pose=GOOD_POSE[:3] + ((NAN, 0.0, 0.0, 1.0),)),), {}, ValueError,
     "observation 2 pose contains a non-finite value (NaN/Inf)"),
    ((obs_with(1, pose=GOOD_POSE[:3] + ((0.0, 0.0, 0.0, INF),)),), {}, ValueError,
     "observation 1 pose contains a non-finite value (NaN/Inf)"),
    ((obs_with(1, pose=[0.0] * 12),), {}, ValueError, "observation 1 pose " + SHAPE),
    ((obs_with(0, pose=GOOD_POSE[:3]),), {}, ValueError, "observation 0 pose " + SHAPE),
    # observation 0's pose is checked before observation 1's q
    (([(GOOD_Q, [NAN] * 16), ([NAN], GOOD_POSE)],), {}, ValueError,
     "observation 0 pose contains a non-finite value (NaN/Inf)"),
    # lengths are the engine's to check, after every finiteness check
    ((obs_with(1, q_value=[0.1] * 5) + obs_with(0, q_value=[NAN]),), {}, ValueError,
     "observation q contains a non-finite value (NaN/Inf)"),
    ((obs_with(1, q_value=[0.1] * 5),), {}, ValueError, "observation 1: configuration has 5 joints, expected ndof = 6"),
    ((obs_with(2, q_value=[0.1] * 7),), {}, ValueError, "observation 2: configuration has 7 joints, expected ndof = 6"),
    ((obs_with(0),), {"lambda": -1e-300}, ValueError,
     "invalid options: lambda/tolerances must be finite and lambda >= 0"),
    ((obs_with(0),), {"lambda": NAN}, ValueError, "invalid options: lambda/tolerances must be finite and lambda >= 0"),
    ((obs_with(0),), {"tol_step": INF}, ValueError, "invalid options: lambda/tolerances must be finite and lambda >= 0"),
    ((obs_with(0),), {"tol_residual": NAN}, ValueError,
     "invalid options: lambda/tolerances must be finite and lambda >= 0"),
])
def test_value_errors(arm, args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        q.calibrate_joint_offsets(arm, *args, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("args, kwargs, exc, param", [
    (([[GOOD_Q, GOOD_POSE]],), {}, TypeError, "observations"),
    (([(GOOD_Q, GOOD_POSE), [GOOD_Q, GOOD_POSE]],), {}, TypeError, "observations"),
    (([(GOOD_Q, GOOD_POSE, 1)],), {}, TypeError, "observations"),
    (([(GOOD_Q,)],), {}, TypeError, "observations"),
    (("ab",), {}, TypeError, "observations"),
    (([("123456", GOOD_POSE)],), {}, TypeError, "observations"),
    (([(GOOD_Q, "pose")],), {}, TypeError, "observations"),
    (((GOOD_Q, GOOD_POSE),), {}, TypeError, "observations"),
    (([(GOOD_Q, GOOD_POSE)],), {"frame": 0}, TypeError, "frame"),
    (([(GOOD_Q, GOOD_POSE)],), {"max_iters": -1}, OverflowError, "max_iters"),
    (([(GOOD_Q, GOOD_POSE)],), {"max_iters": 2 ** 64}, OverflowError, "max_iters"),
    (([(GOOD_Q, GOOD_POSE)],), {"max_iters": 1.0}, TypeError, "max_iters"),
    (([(GOOD_Q, GOOD_POSE)],), {"lambda": "x"}, TypeError, "lambda_"),
    (([(GOOD_Q, GOOD_POSE)],), {"lambda_": "x"}, TypeError, "lambda_"),
    (([(GOOD_Q, GOOD_POSE)],), {"tol_step": None}, TypeError, "tol_step"),
    (([(GOOD_Q, GOOD_POSE)],), {"tol_residual": [1.0]}, TypeError, "tol_residual"),
])
def test_argument_errors_name_the_parameter(arm, args, kwargs, exc, param):
    with pytest.raises(exc) as e:
        q.calibrate_joint_offsets(arm, *args, **kwargs)
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_robot_argument_and_boundary_options(arm):
    with pytest.raises(TypeError) as e:
        q.calibrate_joint_offsets("arm", [(GOOD_Q, GOOD_POSE)])
    assert e.value.__notes__ == ["while processing 'robot'"]
    obs = observations(arm, TRUTH, count=4)
    for kwargs in ({"lambda": -0.0}, {"tol_step": -1.0}, {"max_iters": 2 ** 64 - 1, "tol_step": 1e-3}):
        assert q.calibrate_joint_offsets(arm, obs, **kwargs)["iters"] >= 1
    never = q.calibrate_joint_offsets(arm, obs, max_iters=3, tol_step=-1.0, tol_residual=0.0)
    assert (never["iters"], never["converged"]) == (3, False)


pin = pytest.importorskip("pinocchio")
least_squares = pytest.importorskip("scipy.optimize").least_squares


def test_matches_scipy_least_squares_over_pinocchio(arm, urdf_path):
    """With measurement noise the optimum is no longer the true offsets; both
    fits must still land on the same least-squares point. (Gauss-Newton steps
    with the body Jacobian stop where sum J^T r = 0, which differs from the true
    minimum only at second order in the residual, far below the tolerance at
    this noise level.)"""
    model = pin.buildModelFromUrdf(urdf_path)
    data = model.createData()
    assert [model.names[i] for i in range(1, model.njoints)] == [f"j{i + 1}" for i in range(6)]
    tool = model.getFrameId("tool")
    obs = observations(arm, TRUTH, count=15, noise=5e-5, seed=11)
    measured = [pin.SE3(np.array(pose).T) for _, pose in obs]

    def residuals(delta):
        out = []
        for (qv, _), meas in zip(obs, measured):
            pin.framesForwardKinematics(model, data, np.array(qv) + delta)
            out.append(pin.log6(data.oMf[tool].actInv(meas)).vector)
        return np.concatenate(out)

    oracle = least_squares(residuals, np.zeros(6), method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15)
    ours = q.calibrate_joint_offsets(arm, obs, "tool")
    assert ours["converged"] is True
    assert np.abs(np.array(ours["offsets"]) - TRUTH).max() > 1e-6  # the noise moved the optimum
    assert np.allclose(ours["offsets"], oracle.x, rtol=0, atol=1e-8), (ours["offsets"], oracle.x)
    oracle_rms = math.sqrt(2.0 * oracle.cost / len(obs))
    assert ours["rms_residual"] == pytest.approx(oracle_rms, rel=1e-9)
    assert ours["rms_residual"] == pytest.approx(np.sqrt(np.mean(residuals(np.array(ours["offsets"])).reshape(-1, 6)
                                                                 .__pow__(2).sum(axis=1))), rel=1e-12)
