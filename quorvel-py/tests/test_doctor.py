"""The description doctor: _quorvel.doctor's result, its errors, and oracles.

The project's own loader is the oracle for findings that say a file will not
load; MuJoCo (test-only, skipped when absent) is the oracle for non-physical
inertia tensors.
"""
import math
import os
import pathlib
import random
import sys

import pytest

import quorvel._quorvel as q

REPO = pathlib.Path(__file__).resolve().parents[2]
ARM_URDF = REPO / "examples" / "arm_description" / "urdf" / "arm6.urdf"
ARM_XACRO = REPO / "examples" / "arm_description" / "urdf" / "arm6.urdf.xacro"
WILL_NOT_LOAD = {"A008", "A011", "A012", "A014", "A016"}

# MuJoCo's URDF reader wants all six entries.
INERTIAL = '<inertial><mass value="1"/><inertia ixx="1" iyy="1" izz="1" ixy="0" ixz="0" iyz="0"/></inertial>'
LIMIT = '<limit lower="-1" upper="1" effort="1" velocity="1"/>'


def robot(*parts):
    return '<robot name="r">' + "".join(parts) + "</robot>"


def link(name, inner=INERTIAL):
    return f'<link name="{name}">{inner}</link>'


def joint(name, child, inner="", kind="revolute", parent="base"):
    return (f'<joint name="{name}" type="{kind}"><parent link="{parent}"/><child link="{child}"/>'
            f'<axis xyz="0 0 1"/>{inner}</joint>')


def write(tmp_path, name, text):
    p = tmp_path / name
    p.write_text(text)
    return str(p)


def snapshot(paths):
    return {p: (pathlib.Path(p).read_bytes(), os.stat(p).st_mtime_ns) for p in paths}


def test_clean_report_and_key_orders(tmp_path):
    path = write(tmp_path, "clean.urdf", robot(link("base"), link("l1"), joint("j", "l1", LIMIT)))
    r = q.doctor(path)
    assert list(r) == ["findings", "errors", "warnings", "infos", "clean", "repair"]
    assert r == {"findings": [], "errors": 0, "warnings": 0, "infos": 0, "clean": True, "repair": None}
    # A single info makes the report unclean; a finding without a hint shows None.
    info = write(tmp_path, "info.urdf", robot(link("base", ""), link("l1"), joint("j", "l1", LIMIT)))
    r = q.doctor(info)
    assert (r["clean"], r["infos"], r["findings"][0]["code"]) == (False, 1, "A010")
    assert list(r["findings"][0]) == ["code", "severity", "message", "fix_hint", "auto_fixable"]
    bare = write(tmp_path, "bare.urdf", robot(link("base"), link("l1"), joint("j", "l1", LIMIT + "<mimic/>")))
    f = q.doctor(bare)["findings"]
    assert [(x["code"], x["severity"], x["fix_hint"], x["auto_fixable"]) for x in f] == [("A011", "error", None, False)]


def test_argument_errors(tmp_path):
    path = write(tmp_path, "a.urdf", robot(link("base")))
    with pytest.raises(ValueError, match=r"^out only applies together with repair=True$"):
        q.doctor(path, out=str(tmp_path / "x.urdf"))
    assert not (tmp_path / "x.urdf").exists()
    # Without repair the density is not looked at.
    assert q.doctor(path, density=-1.0)["clean"]
    assert q.doctor(path, False, None, float("nan"))["clean"]
    missing = str(tmp_path / "missing.urdf")
    # The diagnosis fails first, whatever else is wrong.
    with pytest.raises(ValueError) as e:
        q.doctor(missing, out="x")
    assert str(e.value) == f'read "{missing}": No such file or directory (os error 2)'
    with pytest.raises(ValueError, match="file name contained an unexpected NUL byte"):
        q.doctor(path + "\0x")
    assert q.doctor(pathlib.Path(path)) == q.doctor(path)
    for args, kwargs in [((path.encode(),), {}), ((path, 1), {}),
                         ((path,), {"out": 5}), ((path,), {"density": "1"}), ((), {})]:
        with pytest.raises(TypeError):
            q.doctor(*args, **kwargs)
    assert q.doctor.__text_signature__ == "(path, repair=False, out=None, density=1000.0)"


# One fault per fixture, each on its own owner; every one of them makes the file
# unloadable according to the finding, which the loader must confirm.
FAULTS = {
    "A008 four-number axis": ("A008", robot(link("base"), link("l1"),
                                            joint("j", "l1", LIMIT).replace('xyz="0 0 1"', 'xyz="1 0 0 0"'))),
    "A008 zero axis": ("A008", robot(link("base"), link("l1"),
                                     joint("j", "l1", LIMIT).replace('xyz="0 0 1"', 'xyz="0 0 0"'))),
    "A011 unknown": ("A011", robot(link("base"), link("l1"), link("l2"), joint("j", "l1", LIMIT),
                                   joint("k", "l2", LIMIT + '<mimic joint="nope"/>'))),
    "A011 bare mimic": ("A011", robot(link("base"), link("l1"), link("l2"), joint("j", "l1", LIMIT),
                                      joint("k", "l2", LIMIT + "<mimic/>"))),
    "A012 chain": ("A012", robot(link("base"), link("l1"), link("l2"), link("l3"), joint("j", "l1", LIMIT),
                                 joint("k", "l2", LIMIT + '<mimic joint="j"/>'),
                                 joint("m", "l3", LIMIT + '<mimic joint="k"/>'))),
    "A014 no velocity": ("A014", robot(link("base"), link("l1"),
                                       joint("j", "l1", '<limit lower="-1" upper="1" effort="1"/>'))),
    "A016 limit": ("A016", robot(link("base"), link("l1"),
                                 joint("j", "l1", '<limit lower="-1" upper="1" effort="x" velocity="1"/>'))),
    "A016 joint origin": ("A016", robot(link("base"), link("l1"), joint("j", "l1", LIMIT + '<origin xyz="1 0"/>'))),
    "A016 inertial origin": ("A016", robot(link("base"), link(
        "l1", '<inertial><origin rpy="0 0 x"/><mass value="1"/><inertia ixx="1" iyy="1" izz="1"/></inertial>'),
        joint("j", "l1", LIMIT))),
}


@pytest.mark.parametrize("name", sorted(FAULTS))
def test_will_not_load_findings_agree_with_the_loader(tmp_path, name):
    code, text = FAULTS[name]
    path = write(tmp_path, "fault.urdf", text)
    codes = [f["code"] for f in q.doctor(path)["findings"]]
    assert codes == [code]
    with pytest.raises(ValueError):
        q.Robot.from_urdf(path)


def erd_robots():
    candidates = [os.environ.get("EXAMPLE_ROBOT_DATA_DIR", "")]
    candidates += [os.path.join(p, "cmeel.prefix", "share", "example-robot-data", "robots") for p in sys.path]
    return next((pathlib.Path(c) for c in candidates if c and os.path.isdir(c)), None)


ERD_ARMS = ["panda_description/urdf/panda.urdf", "ur_description/urdf/ur5_robot.urdf",
            "ur_description/urdf/ur10_robot.urdf", "z1_description/urdf/z1.urdf"]


def real_descriptions():
    out = [ARM_URDF, ARM_XACRO]
    base = erd_robots()
    if base is not None:
        out += [base / a for a in ERD_ARMS if (base / a).exists()]
    return out


def test_real_arms_load_and_get_no_load_failures():
    env = os.environ.get("QUORVEL_PACKAGE_PATH")
    base = erd_robots()
    if base is not None:
        os.environ["QUORVEL_PACKAGE_PATH"] = str(base)
    try:
        paths = real_descriptions()
        before = snapshot([str(p) for p in paths])
        notes = {}
        for p in paths:
            r = q.doctor(str(p))
            codes = sorted({f["code"] for f in r["findings"]})
            notes[p.name] = codes
            assert not WILL_NOT_LOAD & set(codes), (p, r["findings"])
            q.Robot.from_urdf(str(p))
        assert snapshot([str(p) for p in paths]) == before
        print("doctor findings on real arms:", notes)
    finally:
        if env is None:
            os.environ.pop("QUORVEL_PACKAGE_PATH", None)
        else:
            os.environ["QUORVEL_PACKAGE_PATH"] = env


def test_diagnosis_leaves_description_includes_and_meshes_untouched(tmp_path):
    (tmp_path / "m.stl").write_bytes(ARM_URDF.parent.parent.joinpath("meshes", "base.stl").read_bytes())
    inc = write(tmp_path, "inc.xacro", '<robot xmlns:xacro="http://www.ros.org/wiki/xacro">'
                '<xacro:property name="m" value="1"/></robot>')
    main = write(tmp_path, "arm.xacro", '<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro">'
                 '<xacro:include filename="inc.xacro"/>'
                 '<link name="base"><inertial><mass value="${m}"/><inertia ixx="1" iyy="1" izz="1"/></inertial>'
                 '<collision><geometry><mesh filename="m.stl"/></geometry></collision></link></robot>')
    paths = [main, inc, str(tmp_path / "m.stl")]
    before = snapshot(paths)
    assert q.doctor(main)["clean"]
    assert snapshot(paths) == before
    assert sorted(os.listdir(tmp_path)) == ["arm.xacro", "inc.xacro", "m.stl"]


# ---- MuJoCo as the oracle of non-physical tensors ------------------------------

def random_rotation(rng):
    # A uniformly random unit quaternion.
    u1, u2, u3 = rng.random(), rng.random(), rng.random()
    x = math.sqrt(1 - u1) * math.sin(2 * math.pi * u2)
    y = math.sqrt(1 - u1) * math.cos(2 * math.pi * u2)
    z = math.sqrt(u1) * math.sin(2 * math.pi * u3)
    w = math.sqrt(u1) * math.cos(2 * math.pi * u3)
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


def random_moments(rng):
    """Principal moments with the largest in [0.1, 10], at least 1e-6 relative
    away from the zero and triangle boundaries, valid about half the time."""
    while True:
        c = 10 ** rng.uniform(-1, 1)
        kind = rng.random()
        if kind < 0.5:  # physical
            a = rng.uniform(0, c)
            b = rng.uniform(max(a, c - a), c)
        elif kind < 0.8:  # triangle violated
            a = rng.uniform(0, c / 2)
            b = rng.uniform(a, c - a)
        else:  # a negative moment
            a = -rng.uniform(0, c)
            b = rng.uniform(0, c)
        if min(abs(a), abs(a + b - c)) >= 1e-6 * c:
            return a, b, c


def tensor_entries(moments, r):
    t = [[sum(r[i][k] * moments[k] * r[j][k] for k in range(3)) for j in range(3)] for i in range(3)]
    return {"ixx": t[0][0], "iyy": t[1][1], "izz": t[2][2], "ixy": t[0][1], "ixz": t[0][2], "iyz": t[1][2]}


def test_non_physical_tensors_match_mujoco(tmp_path):
    mujoco = pytest.importorskip("mujoco")
    rng = random.Random(20261212)
    body = []
    for _ in range(2000):
        e = tensor_entries(random_moments(rng), random_rotation(rng))
        body.append(" ".join(f'{k}="{v!r}"' for k, v in e.items()))
    links = "".join(f'<link name="l{i}"><inertial><mass value="1"/><inertia {attrs}/></inertial></link>'
                    for i, attrs in enumerate(body))
    path = write(tmp_path, "many.urdf", robot(link("base"), links))
    flagged = {int(f["message"].split("`")[1][1:]) for f in q.doctor(path)["findings"] if f["code"] == "A002"}
    assert 0 < len(flagged) < len(body)
    for i, attrs in enumerate(body):
        text = robot(link("base"), f'<link name="l"><inertial><mass value="1"/><inertia {attrs}/></inertial></link>',
                     joint("j", "l", LIMIT))
        try:
            mujoco.MjModel.from_xml_string(text)
            refused = False
        except ValueError:
            refused = True
        assert refused == (i in flagged), (attrs, refused)
