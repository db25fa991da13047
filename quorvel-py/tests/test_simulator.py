"""The Simulator class: constructor mapping of dt and substeps, stepping,
rollouts, resets, setters, repr and borrows."""
import math

import pytest

import quorvel._quorvel as q

DIVERGED = "simulation diverged: non-finite state"
NO_INERTIA = "model has no inertial data; dynamics needs <inertial> blocks on every link"


def link(name, mass, com_z):
    if mass is None:
        return f'<link name="{name}"/>'
    return (
        f'<link name="{name}"><inertial><origin xyz="0 0 {com_z}"/><mass value="{mass}"/>'
        '<inertia ixx="0.001" iyy="0.001" izz="0.001" ixy="0" ixz="0" iyz="0"/></inertial></link>'
    )


def joint(name, parent, child, z, axis):
    return (
        f'<joint name="{name}" type="continuous"><parent link="{parent}"/><child link="{child}"/>'
        f'<origin xyz="0 0 {z}"/><axis xyz="{axis}"/></joint>'
    )


def two_link(mass2=0.8):
    return (
        '<robot name="arm">' + link("base", 3.0, 0.0) + link("a", 1.2, -0.3) + link("b", mass2, -0.25)
        + joint("j0", "base", "a", 0.0, "0 1 0") + joint("j1", "a", "b", -0.5, "0 1 0") + "</robot>"
    )


@pytest.fixture
def arm(tmp_path):
    path = tmp_path / "arm.urdf"
    path.write_text(two_link())
    return q.Robot.from_urdf(str(path))


@pytest.fixture
def pendulum(tmp_path):
    path = tmp_path / "pendulum.urdf"
    path.write_text('<robot name="p">' + link("base", 1.0, 0.0) + link("bob", 1.5, -0.8)
                    + joint("swing", "base", "bob", 0.0, "0 1 0") + "</robot>")
    return q.Robot.from_urdf(str(path))


def state(sim):
    return (sim.time, sim.q, sim.qd)


def moving(arm, **kw):
    sim = q.Simulator(arm, **kw)
    sim.reset([0.4, -0.3], [1.0, -0.5])
    sim.set_torque([0.5, -0.2])
    return sim


def test_fresh_simulator(arm):
    sim = q.Simulator(arm)
    assert sim.q == [0.0, 0.0] and sim.qd == [0.0, 0.0] and sim.time == 0.0
    assert repr(sim) == "Simulator(ndof=2, t=0.000s, |qd|max=0.000)"
    # Hanging straight down: the energy is the potential of the bodies' centres.
    assert sim.energy == pytest.approx(9.81 * (-1.2 * 0.3 - 0.8 * 0.75), abs=1e-12)
    sim.set_gravity([0.0, 0.0, 0.0])
    assert sim.energy == 0.0


def test_damping_defaults_to_zero(arm):
    # The constructor replaces the engine's own 0.1 by its damping argument.
    default, zero, engine_like = moving(arm), moving(arm, damping=0.0), moving(arm, damping=0.1)
    for sim in (default, zero, engine_like):
        sim.step_n(20)
    assert state(default) == state(zero) != state(engine_like)


@pytest.mark.parametrize(
    "kw,twin",
    [
        # (constructor arguments, arguments giving the same substeps one step at a time)
        ({}, {"dt": 0.00025, "substeps": 1}),
        ({"dt": 0.01, "substeps": 5}, {"dt": 0.002, "substeps": 1}),
        ({"dt": 0.002, "substeps": 0}, {"dt": 0.002, "substeps": 1}),
    ],
)
def test_dt_and_substeps_mapping(arm, kw, twin):
    sim, ref = moving(arm, **kw), moving(arm, **twin)
    step_dt = kw.get("dt", 1e-3)
    per_step = round(step_dt / twin["dt"])
    sim.step()
    ref.step_n(per_step)
    assert state(sim) == state(ref)
    assert sim.time == pytest.approx(step_dt, abs=1e-15)


@pytest.mark.parametrize("dt", [0.0, -1e-3, math.nan, math.inf])
def test_unusable_dt_steps_by_a_millisecond(arm, dt):
    sim, ref = moving(arm, dt=dt, substeps=2), moving(arm, dt=0.001, substeps=2)
    sim.step()
    ref.step()
    assert state(sim) == state(ref)
    assert sim.time == 0.001


def test_substep_floor(arm):
    # dt 1e-5 over 64 substeps would be 1.5625e-7; the floor of 1e-6 wins.
    count = math.ceil(1e-5 / 1e-6)
    assert count != 64
    sim, ref = moving(arm, dt=1e-5, substeps=64), moving(arm, dt=1e-5, substeps=count)
    sim.step()
    ref.step()
    assert state(sim) == state(ref)


def test_more_than_64_substeps_is_refused(arm):
    sim = moving(arm, substeps=65)
    before = state(sim)
    with pytest.raises(ValueError) as info:
        sim.step()
    assert str(info.value) == DIVERGED
    assert state(sim) == before
    with pytest.raises(ValueError, match="simulation diverged"):
        sim.step_n(3)
    assert state(sim) == before


def test_constructor_checks(tmp_path, arm):
    for bad, text in ((-0.5, "-0.5"), (math.nan, "NaN"), (math.inf, "inf")):
        with pytest.raises(ValueError) as info:
            q.Simulator(arm, damping=bad)
        assert str(info.value) == (
            f"damping must be finite and >= 0 (negative damping injects energy), got {text}"
        )
    q.Simulator(arm, damping=-0.0)
    path = tmp_path / "bare.urdf"
    path.write_text(two_link().replace(link("b", 0.8, -0.25), link("b", None, 0)))
    with pytest.raises(ValueError) as info:
        q.Simulator(q.Robot.from_urdf(str(path)))
    assert str(info.value) == NO_INERTIA
    with pytest.raises(TypeError):
        q.Simulator("arm.urdf")
    with pytest.raises(OverflowError):
        q.Simulator(arm, substeps=-1)


def test_undamped_pendulum_keeps_its_energy(pendulum):
    sim = q.Simulator(pendulum, dt=1e-3, substeps=4)  # 2.5e-4 s substeps, no damping
    sim.reset([1.0])
    e0 = sim.energy
    swing = e0 - (-9.81 * 1.5 * 0.8)  # above hanging at rest
    worst = 0.0
    for _ in range(5000):
        sim.step()
        worst = max(worst, abs(sim.energy - e0))
    assert sim.time == pytest.approx(5.0, abs=1e-9)
    assert worst / swing < 1e-3


def test_rollout(arm):
    sim = moving(arm)
    start = sim.time
    times, qs, qds = sim.rollout(1.0)
    assert len(times) == len(qs) == len(qds) == 1001
    assert times[0] == start and all(len(r) == 2 for r in qs + qds)
    assert all(b - a == pytest.approx(0.001, abs=1e-12) for a, b in zip(times, times[1:]))
    assert (times[-1], qs[-1], qds[-1]) == state(sim)

    times, _, _ = sim.rollout(0.1, sample_dt=0.016)  # 64 substeps per step
    assert len(times) == 8
    before = state(sim)
    with pytest.raises(ValueError) as info:
        sim.rollout(1.0, sample_dt=0.02)  # 80 substeps per step
    assert str(info.value) == DIVERGED
    assert state(sim) == before

    times, _, _ = sim.rollout(1e-9)
    assert len(times) == 2 and times[1] - times[0] == pytest.approx(0.001)
    times, _, _ = sim.rollout(0.001, sample_dt=math.nan)  # the 1e-4 floor
    assert len(times) == 11
    coarse = q.Simulator(arm, dt=1.0, substeps=64)
    times, _, _ = coarse.rollout(600.0)  # exactly 600 s is fine
    assert len(times) == 601 and times[-1] == pytest.approx(600.0)


@pytest.mark.parametrize("horizon", [0.0, -1.0, 600.5, math.inf, math.nan])
def test_rollout_horizon(arm, horizon):
    sim = q.Simulator(arm)
    with pytest.raises(ValueError) as info:
        sim.rollout(horizon)
    assert str(info.value) == "horizon must be finite, > 0, and <= 600 s"


def test_reset_forms(arm):
    sim = q.Simulator(arm)
    sim.set_torque([1.0, 2.0])
    sim.reset(q0=[0.3, 0.2])  # new reset position at rest; the torque stays
    assert state(sim) == (0.0, [0.3, 0.2], [0.0, 0.0])
    sim.step_n(10)
    assert sim.qd != [0.0, 0.0]
    sim.reset()
    assert state(sim) == (0.0, [0.3, 0.2], [0.0, 0.0])
    sim.step()
    assert sim.qd != [0.0, 0.0]
    sim.reset(qd0=[0.5, 0.0])
    assert state(sim) == (0.0, [0.0, 0.0], [0.5, 0.0])

    with pytest.raises(ValueError) as info:
        sim.reset([0.0, math.nan], [0.0])
    assert str(info.value) == "q0 contains a non-finite value (NaN/Inf)"
    with pytest.raises(ValueError) as info:
        sim.reset([0.0, 0.0], [math.inf, 0.0])
    assert str(info.value) == "qd0 contains a non-finite value (NaN/Inf)"
    with pytest.raises(ValueError) as info:
        sim.reset([0.0, 0.0], [0.0])
    assert str(info.value) == "expected 2 dofs, got 1"
    with pytest.raises(ValueError) as info:
        sim.reset([0.0] * 3)
    assert str(info.value) == "expected 2 dofs, got 3"


def test_setters(arm):
    sim = q.Simulator(arm)
    cases = [
        (lambda: sim.set_torque([0.0, math.nan]), "tau contains a non-finite value (NaN/Inf)"),
        (lambda: sim.set_torque([0.0] * 3), "expected 2 dofs, got 3"),
        (lambda: sim.set_damping([0.1, -0.5]),
         "damping must be finite and >= 0 (negative damping injects energy); damping[1] = -0.5"),
        (lambda: sim.set_damping([math.inf, -1.0]),
         "damping must be finite and >= 0 (negative damping injects energy); damping[0] = inf"),
        (lambda: sim.set_damping([0.1]), "expected 2 dofs, got 1"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    sim.set_damping([-0.0, 0.0])
    with pytest.raises(ValueError):
        sim.set_gravity([0.0, 0.0])


def test_repr_and_divergence(arm):
    sim = q.Simulator(arm, dt=0.004)
    sim.reset([0.0, 0.0], [2.5, -3.25])
    assert repr(sim) == "Simulator(ndof=2, t=0.000s, |qd|max=3.250)"
    sim.step()
    assert repr(sim).startswith("Simulator(ndof=2, t=0.004s, |qd|max=")
    # A NaN gravity makes the accelerations non-finite: refused with nothing changed.
    before = state(sim)
    sim.set_gravity([math.nan, 0.0, 0.0])
    with pytest.raises(ValueError) as info:
        sim.step()
    assert str(info.value) == DIVERGED
    assert state(sim) == before
    sim.set_gravity([0.0, 0.0, -9.81])
    sim.step()
    assert sim.time == pytest.approx(0.008)


def test_mutating_methods_take_the_exclusive_borrow(arm):
    sim = q.Simulator(arm)

    class Peek:
        """A torque sequence that reads the simulator while being converted."""

        def __iter__(self):
            sim.time
            return iter([0.0, 0.0])

        def __len__(self):
            return 2

        def __getitem__(self, i):
            return 0.0

    with pytest.raises(RuntimeError) as info:
        sim.set_torque(Peek())
    assert str(info.value) == "Already mutably borrowed"

    class Reenter:
        def __float__(self):
            sim.step()
            return 1.0

    with pytest.raises(RuntimeError) as info:
        sim.rollout(Reenter())
    assert str(info.value) == "Already borrowed"
    assert sim.time == 0.0
