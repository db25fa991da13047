"""The module frame: version, registration order and the conventions every
registered function and class must keep."""
import copy
import inspect
import os
import pickle
import subprocess
import sys

import pytest

import quorvel._quorvel as m

FUNCTIONS = ["version", "run_graph", "validate_graph", "log6", "exp6", "calibrate_joint_offsets", "model_to_mjcf",
             "dataset_delete_episodes", "dataset_split_episode", "dataset_merge_episodes", "dataset_read_tags",
             "dataset_write_tags", "doctor", "data_doctor", "lint_path"]
CLASSES = ["Robot", "Trajectory", "MotionLimits", "Simulator", "ControlLoop", "Recorder", "DatasetReader",
           "RecorderV3", "DatasetReaderV3", "CollisionModel", "SafetyMonitor", "LeaderFollower", "Planner",
           "ReachChecker"]


ARM6 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "arm_description", "urdf",
                    "arm6.urdf")


def public_names():
    return [n for n in vars(m) if not n.startswith("__")]


def test_version():
    assert m.version() == m.__version__ == "0.2.1"
    assert m.version.__text_signature__ == "()"
    assert m.version.__doc__ == "Engine version string."
    for args, kwargs, text in [((1,), {}, "version() takes 0 positional arguments but 1 was given"),
                               ((), {"x": 1}, "version() got an unexpected keyword argument 'x'")]:
        with pytest.raises(TypeError) as e:
            m.version(*args, **kwargs)
        assert str(e.value) == text


def test_import_is_silent_under_warnings_as_errors():
    out = subprocess.run([sys.executable, "-W", "error", "-c", "import quorvel._quorvel"],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


def test_registration_order_and_nothing_else():
    names = public_names()
    assert names == [n for n in FUNCTIONS + CLASSES if n in names]
    keys = list(vars(m))
    assert keys.index("__version__") < keys.index("version")
    assert m.__doc__ == ""
    assert not [n for n in names if isinstance(getattr(m, n), type) and issubclass(getattr(m, n), BaseException)]


@pytest.mark.parametrize("name", [n for n in FUNCTIONS if hasattr(m, n)])
def test_functions_are_builtins_with_text_signatures(name):
    fn = getattr(m, name)
    assert inspect.isbuiltin(fn) and fn.__self__ is m and fn.__name__ == name
    assert fn.__text_signature__ is not None and not fn.__text_signature__.startswith("($self")


@pytest.mark.parametrize("name", [n for n in CLASSES if hasattr(m, n)])
def test_classes_are_final_and_documented(name):
    cls = getattr(m, name)
    assert cls.__name__ == name and cls.__bases__ == (object,)
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__doc__
    for attr, raw in vars(cls).items():
        if attr.startswith("__") or type(raw).__name__ == "getset_descriptor":
            continue
        sig = getattr(getattr(cls, attr), "__text_signature__", None)
        assert sig is not None, attr
        assert sig.startswith("($self") != isinstance(raw, staticmethod), (attr, sig)


@pytest.mark.parametrize("name", [n for n in CLASSES if hasattr(m, n)])
def test_classes_name_their_module(name):
    cls = getattr(m, name)
    assert (cls.__module__, cls.__qualname__) == ("quorvel._quorvel", name)
    assert repr(cls) == "<class 'quorvel._quorvel.%s'>" % name
    # pickle finds a class by its module and name: the class itself round-trips.
    assert pickle.loads(pickle.dumps(cls)) is cls


def recorded(tmp_path, recorder, reader):
    out = str(tmp_path / recorder.__name__)
    rec = recorder(m.Robot.from_urdf(ARM6), out)
    rec.start_episode("pick")
    rec.append([0.0] * 6, [0.0] * 6, 0.0)
    rec.finalize_episode()
    rec.close()
    return reader.open(out)


INSTANCES = {
    "Robot": lambda arm, tmp: arm,
    "Trajectory": lambda arm, tmp: arm.move_j([0.0] * 6, [0.1] * 6),
    "MotionLimits": lambda arm, tmp: m.MotionLimits([1.0], [1.0], [1.0]),
    "Simulator": lambda arm, tmp: m.Simulator(arm),
    "ControlLoop": lambda arm, tmp: m.ControlLoop(arm),
    "Recorder": lambda arm, tmp: m.Recorder(arm, str(tmp / "v21")),
    "DatasetReader": lambda arm, tmp: recorded(tmp, m.Recorder, m.DatasetReader),
    "RecorderV3": lambda arm, tmp: m.RecorderV3(arm, str(tmp / "v3")),
    "DatasetReaderV3": lambda arm, tmp: recorded(tmp, m.RecorderV3, m.DatasetReaderV3),
    "CollisionModel": lambda arm, tmp: m.CollisionModel(arm),
    "SafetyMonitor": lambda arm, tmp: m.SafetyMonitor(arm, [0.0] * 6),
    "LeaderFollower": lambda arm, tmp: m.LeaderFollower(arm),
    "Planner": lambda arm, tmp: m.Planner(arm),
    "ReachChecker": lambda arm, tmp: m.ReachChecker(arm),
}


def test_instances_name_their_class_in_repr_and_pickle_refusals(tmp_path):
    assert sorted(INSTANCES) == sorted(n for n in CLASSES if hasattr(m, n))
    arm = m.Robot.from_urdf(ARM6)
    for name, make in INSTANCES.items():
        obj = make(arm, tmp_path)
        assert type(obj) is getattr(m, name)
        if "__repr__" not in vars(type(obj)):  # the default repr names the class in full
            assert repr(obj).startswith("<quorvel._quorvel.%s object at 0x" % name), repr(obj)
        for dump in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError) as e:
                dump(obj)
            assert str(e.value) == "cannot pickle 'quorvel._quorvel.%s' object" % name
