"""The shipped stub judged by a type checker: mypy --strict on a short user
script passes every call of it that runs and flags every call that fails, and
the script is run against the module to show which is which."""
import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("numpy")
pytest.importorskip("mypy")

TESTS = os.path.dirname(os.path.abspath(__file__))
STUB_PACKAGE = os.path.join(TESTS, os.pardir, "python", "quorvel")
ARM6 = os.path.join(TESTS, os.pardir, os.pardir, "examples", "arm_description", "urdf", "arm6.urdf")

# Calls a numpy user writes, each of which runs.
SCRIPT = '''\
import numpy as np
import quorvel as qv

robot = qv.Robot.from_urdf(%r)
q = np.linspace(-0.5, 0.5, 6)
target = np.array(robot.fk(q, "tool0")).T  # poses are taken as columns
# vectors: arrays of any dtype, numpy scalars in a list, tuples, ranges
robot.fk(np.zeros(6, dtype=np.float32))
robot.fk(np.arange(6) // 10)
robot.fk([np.float32(0.1)] * 6, "tool0")
robot.fk((0, 0, 0, 0, 0, 0))
robot.fk(range(6))
robot.jacobian(q, reference="body")
robot.rnea(q, np.zeros(6), np.zeros(6), np.array([0.0, 0.0, -9.81]))
# matrices and poses: 2-D arrays, flat arrays, lists of arrays, nested lists
robot.ik(target, q)
robot.ik(target.flatten(), list(q))
robot.ik(list(target), q)
qv.log6(np.eye(4))
qv.exp6(np.zeros(6))
qv.lint_path(robot, np.array([0.0, 0.1, 0.2]), np.zeros((3, 6)), [np.zeros(6)] * 3, [[0.0] * 6] * 3)
# numbers and counts as numpy scalars
sim = qv.Simulator(robot, dt=np.float32(1e-3), gravity=np.array([0, 0, -9.81]), substeps=np.uint8(2))
sim.step_n(np.int64(3))
sim.reset(q)
# the damping by keyword (a numpy scalar here) and by position
observations = [(q + 0.1 * k, np.array(robot.fk(q + 0.1 * k, "tool0")).T) for k in range(6)]
fit = qv.calibrate_joint_offsets(robot, observations, "tool0", lambda_=np.float64(1e-6), max_iters=np.int64(20))
assert fit == qv.calibrate_joint_offsets(robot, observations, "tool0", 20, 1e-6)
# the classes that take vectors frame by frame
loop = qv.ControlLoop(robot, start=q)
loop.step_with_target(np.zeros(6))
teleop = qv.LeaderFollower(robot)
teleop.step(np.zeros(6))
rec = qv.RecorderV3(robot, "dataset", fps=30)
rec.start_episode("reach")
rec.append(np.zeros(6), q, np.float64(0.0))


# What a CPU tensor offers the binding: __array__, __len__ and __getitem__,
# but no Python sequence (a dict subclass, as PySequence_Check sees a tensor).
class Tensor(dict[int, float]):
    def __array__(self) -> "np.ndarray[tuple[int], np.dtype[np.float64]]":
        return np.array([self[i] for i in range(len(self))])


tensor = Tensor(enumerate([0.0] * 6))
''' % os.path.abspath(ARM6)

# Calls that fail at run time, one a line, each with what the module raises.
FAILING = [
    ('robot.fk("000000")', "Can't extract `str` to `Vec`"),  # a str is not a vector
    ("robot.fk({0: 0.0})", "Sequence"),  # nor is a dict
    ('robot.fk(["0"] * 6)', "must be real number"),
    ("robot.fk([[0.0] * 6])", "must be real number"),  # a matrix where a vector goes
    ("robot.fk(q, 0)", "str"),  # frame takes a name only
    ("robot.ik([[1.0, 0.0, 0.0, 0.0], 0.0], q)", "PoseInput"),  # neither nested nor flat
    ("qv.log6([0.0] * 16)", "Sequence"),  # a vector where a matrix goes
    ("sim.step_n(1.0)", "integer"),
    ("qv.calibrate_joint_offsets(robot, observations, damping=1e-6)", "unexpected keyword argument 'damping'"),
    ("qv.calibrate_joint_offsets(robot, [[q, target]])", "tuple"),  # observations are tuples
    # array types other than numpy's are no sequences: .tolist() or np.asarray() them first
    ("robot.fk(tensor)", "'Tensor' object is not an instance of 'Sequence'"),
    ("loop.step_with_target(tensor)", "'Tensor' object is not an instance of 'Sequence'"),
    ("teleop.step(tensor)", "'Tensor' object is not an instance of 'Sequence'"),
    ("rec.append(tensor, q, 0.0)", "'Tensor' object is not an instance of 'Sequence'"),
]


def test_mypy_passes_the_calls_that_run_and_flags_the_calls_that_fail(tmp_path, monkeypatch):
    lines = SCRIPT.splitlines() + [code for code, _ in FAILING]
    failing_lines = set(range(len(SCRIPT.splitlines()) + 1, len(lines) + 1))
    user = tmp_path / "user.py"
    user.write_text("\n".join(lines) + "\n", encoding="utf-8")

    # The stub as the source tree has it (test_stub.py keeps the installed copy
    # equal); named on the command line, so mypy reports its own faults too.
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(tmp_path / "mypy-cache"), str(user), os.path.abspath(STUB_PACKAGE)],
        capture_output=True, text=True, cwd=str(tmp_path), timeout=600)
    errors = [line for line in out.stdout.splitlines() if ": error: " in line]
    assert out.stderr == "" and errors, out.stdout + out.stderr
    # Errors in the user script only (none in the stub), on exactly the lines that fail.
    where = [re.match(r"^(.*):(\d+): error: ", e) for e in errors]
    assert {(os.path.basename(w.group(1)) if w else e) for w, e in zip(where, errors)} == {"user.py"}, out.stdout
    assert sorted({int(w.group(2)) for w in where}) == sorted(failing_lines), "\n".join(errors)

    # Every call mypy passed runs; every call it flagged fails as expected.
    monkeypatch.chdir(tmp_path)
    session = {"__name__": "__main__"}
    exec(compile(SCRIPT, str(user), "exec"), session)
    for code, text in FAILING:
        with pytest.raises(TypeError) as e:
            exec(code, dict(session))
        assert text in str(e.value), (code, str(e.value))
