"""Frame and pose argument helpers (resolve_frame, resolve_frame_arg,
se3_from_pose) called from Python.

No registered function exposes them one by one yet, so this test compiles a
small probe extension over the same helper source and binding layer, linked
against the static libraries of the build tree in QUORVEL_BUILD_DIR.
"""
import importlib.machinery
import importlib.util
import math
import os
import shutil
import subprocess
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PROBE = r'''
#include "robot.hpp"

namespace quorvel::py {
namespace {

model::Model load(const Args& a) { return or_raise(model::Model::from_urdf(a.get<std::string>("path"))); }

std::size_t frame_arg(const Args& a) {
  const model::Model m = load(a);
  return resolve_frame_arg(m, a.get<std::optional<FrameArg>>("frame"));
}

std::size_t frame_name(const Args& a) {
  const model::Model m = load(a);
  return resolve_frame(m, a.get<std::optional<std::string>>("frame"));
}

std::vector<double> pose(const Args& a) {
  const spatial::Se3 x = se3_from_pose("target", a.get<PoseInput>("target"));
  return {x.rotation.x, x.rotation.y, x.rotation.z, x.rotation.w,
          x.translation.x(), x.translation.y(), x.translation.z()};
}

const bool r1 = register_function<&frame_arg>("frame_arg(path, frame=None)\n--\n\nprobe");
const bool r2 = register_function<&frame_name>("frame_name(path, frame=None)\n--\n\nprobe");
const bool r3 = register_function<&pose>("pose(target)\n--\n\nprobe");

constexpr const char* kFunctions[] = {"frame_arg", "frame_name", "pose"};

int exec_module(PyObject* module) { return add_registered(module, kFunctions, {}); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_robot_probe", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorvel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__robot_probe() {
  return PyModuleDef_Init(&quorvel::py::kModule);
}
'''

LIBS = [
    "quorvel-py/libquorvel_pybind.a",
    "quorvel-kinematics/libquorvel_kinematics.a",
    "quorvel-model/libquorvel_model.a",
    "quorvel-spatial/libquorvel_spatial.a",
    "quorvel-base/libquorvel_base.a",
]


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("QUORVEL_BUILD_DIR is not set; the probe links the build tree's libraries")
    libs = [os.path.join(build, lib) for lib in LIBS]
    missing = [lib for lib in libs if not os.path.exists(lib)]
    if missing:
        pytest.skip(f"not built: {missing}")
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("probe")
    src = out / "probe.cpp"
    src.write_text(PROBE)
    so = out / "_robot_probe.so"
    includes = [os.path.join(ROOT, "quorvel-py", "src"), "/usr/include/eigen3", sysconfig.get_paths()["include"]]
    includes += [os.path.join(ROOT, d, "include") for d in ("quorvel-base", "quorvel-spatial", "quorvel-model",
                                                             "quorvel-kinematics")]
    cmd = [cxx, "-std=c++20", "-O1", "-fPIC", "-shared", "-ffp-contract=off", "-DPy_LIMITED_API=0x03080000",
           str(src), os.path.join(ROOT, "quorvel-py", "src", "robot_conventions.cpp"), "-o", str(so)]
    cmd += [f"-I{i}" for i in includes] + libs + ["-lpugixml", "-lfmt", "-lpthread"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-4000:]
    loader = importlib.machinery.ExtensionFileLoader("_robot_probe", str(so))
    spec = importlib.util.spec_from_file_location("_robot_probe", str(so), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def robot_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("robots") / "branch.urdf"
    path.write_text('<robot name="b"><link name="R"/><link name="A"/><link name="B"/>'
                    '<joint name="ja" type="revolute"><parent link="R"/><child link="A"/></joint>'
                    '<joint name="jb" type="fixed"><parent link="R"/><child link="B"/></joint></robot>')
    return str(path)


def test_frame_by_name(probe, robot_path):
    assert probe.frame_name(robot_path) == 2
    assert probe.frame_name(robot_path, None) == 2
    assert probe.frame_name(robot_path, "A") == 1
    for bad in ("", "a", "ja"):
        with pytest.raises(ValueError) as e:
            probe.frame_name(robot_path, bad)
        assert str(e.value) == f"unknown frame `{bad}`"


def test_frame_by_index_or_name(probe, robot_path):
    assert probe.frame_arg(robot_path) == 2
    assert probe.frame_arg(robot_path, None) == 2
    assert probe.frame_arg(robot_path, 0) == 0
    assert probe.frame_arg(robot_path, 2) == 2
    assert probe.frame_arg(robot_path, "B") == 2
    with pytest.raises(ValueError) as e:
        probe.frame_arg(robot_path, 3)
    assert str(e.value) == "frame index 3 out of range (3 frames)"
    with pytest.raises(ValueError) as e:
        probe.frame_arg(robot_path, "nope")
    assert str(e.value) == "unknown frame `nope`"
    for bad in (-1, 1.0, [0]):
        with pytest.raises(TypeError):
            probe.frame_arg(robot_path, bad)


COLUMNS = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.1, 0.2, 0.3, 1]]


def test_pose_is_column_major(probe):
    expected = [0.0, 0.0, 0.0, 1.0, 0.1, 0.2, 0.3]
    assert probe.pose(COLUMNS) == expected
    assert probe.pose([v for col in COLUMNS for v in col]) == expected
    # The row-major form of the same transform is read as its transpose: the
    # translation lands in the ignored bottom row.
    rows = [list(r) for r in zip(*COLUMNS)]
    with pytest.warns(UserWarning, match=r"^target: bottom row is not \(0, 0, 0, 1\)"):
        assert probe.pose(rows)[4:] == [0.0, 0.0, 0.0]
    # A bottom row of 5s is ignored, with the same warning; a NaN there is refused.
    with pytest.warns(UserWarning, match=r"^target: bottom row is not \(0, 0, 0, 1\)"):
        assert probe.pose([c[:3] + [5] for c in COLUMNS]) == expected


def test_pose_rotation_is_projected(probe):
    c, s = math.cos(0.7), math.sin(0.7)
    cols = [[c, s, 0, 0], [-s, c, 0, 0], [0, 0, 1, 0], [1, 2, 3, 1]]
    exact = probe.pose(cols)
    assert abs(exact[2] - math.sin(0.35)) < 1e-15 and abs(exact[3] - math.cos(0.35)) < 1e-15
    scaled = probe.pose([[2 * v for v in col[:3]] + [col[3]] for col in cols[:3]] + [cols[3]])
    assert max(abs(a - b) for a, b in zip(scaled, exact)) < 1e-15


@pytest.mark.parametrize(
    "target, exc, text",
    [
        ([0.0] * 12, ValueError, "target must be a 4x4 column-major matrix (4 columns of length 4) "
                                 "or a flat 16-element column-major list"),
        (COLUMNS[:3], ValueError, "target must be a 4x4 column-major matrix (4 columns of length 4) "
                                  "or a flat 16-element column-major list"),
        ([c[:3] + [math.nan] for c in COLUMNS], ValueError, "target contains a non-finite value (NaN/Inf)"),
        ([math.inf] + [0.0] * 15, ValueError, "target contains a non-finite value (NaN/Inf)"),
        ("0" * 16, TypeError, None),
        (7, TypeError, None),
    ],
)
def test_pose_refusals(probe, target, exc, text):
    with pytest.raises(exc) as e:
        probe.pose(target)
    if text is not None:
        assert str(e.value) == text
