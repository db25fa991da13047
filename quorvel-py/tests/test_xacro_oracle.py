"""The in-process xacro expander against the reference xacro implementation.

The C++ test XacroExpand.WritesOracleFixtureExpansions writes our expansions of
quorvel-model/tests/data/xacro/oracle/ into the build's test-out directory; here
the same descriptions go through the `xacro` package and both robots are
compared: same links and joints in the same order, same attributes, numbers
equal to 1e-12.
"""
import math
import os
import xml.etree.ElementTree as ET

import pytest

xacro = pytest.importorskip("xacro")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ORACLE_DIR = os.path.join(ROOT, "quorvel-model", "tests", "data", "xacro", "oracle")
FIXTURES = ["planar3.urdf.xacro", "scara.urdf.xacro", "ur_like/ur_like.urdf.xacro"]
TOL = 1e-12


def ours(rel):
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("run through `make test` to get the C++ test output")
    name = os.path.basename(rel).split(".")[0]
    path = os.path.join(build, "test-out", "xacro_oracle", name + ".urdf")
    if not os.path.exists(path):
        pytest.skip(f"{path} missing: run the C++ tests first")
    return ET.parse(path).getroot()


def reference(rel):
    doc = xacro.process_file(os.path.join(ORACLE_DIR, rel))
    return ET.fromstring(doc.toxml())


def numbers(text):
    try:
        return [float(t) for t in text.split()]
    except ValueError:
        return None


def assert_same_value(a, b, where):
    na, nb = numbers(a), numbers(b)
    if na is None or nb is None or not na:
        assert a == b, where
        return
    assert len(na) == len(nb), where
    for x, y in zip(na, nb):
        assert math.isclose(x, y, rel_tol=0, abs_tol=TOL), f"{where}: {a} != {b}"


def assert_same_tree(a, b, where):
    assert a.tag == b.tag, where
    assert sorted(a.attrib) == sorted(b.attrib), f"{where}/{a.tag}"
    for k in a.attrib:
        assert_same_value(a.attrib[k], b.attrib[k], f"{where}/{a.tag}@{k}")
    assert [c.tag for c in a] == [c.tag for c in b], f"{where}/{a.tag}"
    for i, (ca, cb) in enumerate(zip(a, b)):
        assert_same_tree(ca, cb, f"{where}/{a.tag}[{i}]")


def origin(el):
    o = el.find("origin")
    xyz = numbers(o.get("xyz", "0 0 0")) if o is not None else [0.0] * 3
    rpy = numbers(o.get("rpy", "0 0 0")) if o is not None else [0.0] * 3
    return xyz + rpy


@pytest.mark.parametrize("rel", FIXTURES)
def test_expansion_matches_reference_xacro(rel):
    mine, ref = ours(rel), reference(rel)
    assert mine.tag == ref.tag == "robot"
    assert mine.get("name") == ref.get("name")

    links = [l.get("name") for l in mine.findall("link")]
    assert links and links == [l.get("name") for l in ref.findall("link")]
    joints_mine, joints_ref = mine.findall("joint"), ref.findall("joint")
    assert [j.get("name") for j in joints_mine] == [j.get("name") for j in joints_ref]
    for jm, jr in zip(joints_mine, joints_ref):
        assert (jm.get("type"), jm.find("parent").get("link"), jm.find("child").get("link")) == (
            jr.get("type"), jr.find("parent").get("link"), jr.find("child").get("link"))
        for x, y in zip(origin(jm), origin(jr)):
            assert math.isclose(x, y, rel_tol=0, abs_tol=TOL), jm.get("name")

    # Everything else too: inertias, limits, axes, geometry.
    assert_same_tree(mine, ref, rel)


def _bounded(limit):
    lo, hi = limit if limit is not None else (-math.pi, math.pi)
    return max(lo, -math.pi), min(hi, math.pi)


@pytest.mark.parametrize("rel", FIXTURES)
def test_both_expansions_load_to_the_same_robot(rel, tmp_path):
    """Both URDF texts through the engine's loader: same joints, limits and frames,
    and the same pose of every frame at a few configurations."""
    qv = pytest.importorskip("quorvel._quorvel")
    ours(rel)  # skips without the C++ test output
    name = os.path.basename(rel).split(".")[0]
    mine = qv.Robot.from_urdf(os.path.join(os.environ["QUORVEL_BUILD_DIR"], "test-out", "xacro_oracle", name + ".urdf"))
    ref_path = tmp_path / (name + ".urdf")
    ref_path.write_text(xacro.process_file(os.path.join(ORACLE_DIR, rel)).toxml())
    ref = qv.Robot.from_urdf(str(ref_path))
    assert (mine.name, mine.ndof, mine.joint_names) == (ref.name, ref.ndof, ref.joint_names)
    for la, lb in zip(mine.joint_limits, ref.joint_limits):
        assert (la is None) == (lb is None) and (la is None or all(
            math.isclose(x, y, rel_tol=0, abs_tol=TOL) for x, y in zip(la, lb))), (rel, la, lb)
    assert mine.frame_names() == ref.frame_names() and mine.tip_frame() == ref.tip_frame()
    bounds = [_bounded(lim) for lim in mine.joint_limits]
    for k in range(4):
        q = [lo + (hi - lo) * ((k * 0.37 + 0.13 * i) % 1.0) for i, (lo, hi) in enumerate(bounds)]
        for frame in mine.frame_names():
            a, b = mine.fk(q, frame=frame), ref.fk(q, frame=frame)
            for ra, rb in zip(a, b):
                for x, y in zip(ra, rb):
                    assert math.isclose(x, y, rel_tol=0, abs_tol=TOL), (rel, frame, q)
