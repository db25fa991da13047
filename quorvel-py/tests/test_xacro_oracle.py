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


# Properties are computed when defined here and when used by xacro; macros
# defined inside a macro body stay defined here and are local to the call in
# xacro. Patterns where that would change the robot are refused; the patterns
# around them load to the same robot as xacro's expansion.
HEAD = '<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro"><link name="base"/>'
SEG = (
    '<xacro:macro name="seg" params="n parent x"><link name="l${n}"/>'
    '<joint name="j${n}" type="revolute"><parent link="${parent}"/><child link="l${n}"/>'
    '<origin xyz="${x} 0 0"/><axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/>'
    "</joint></xacro:macro>"
)


def prop(name, value):
    return f'<xacro:property name="{name}" value="{value}"/>'


def macro(name, body, params=""):
    return f'<xacro:macro name="{name}" params="{params}">{body}</xacro:macro>'


def seg(n, parent, x):
    return f'<xacro:seg n="{n}" parent="{parent}" x="{x}"/>'


def if_true(body):
    return f'<xacro:if value="1">{body}</xacro:if>'


def write_robot(tmp_path, body):
    path = tmp_path / "r.urdf.xacro"
    path.write_text(HEAD + SEG + body + "</robot>")
    return str(path)


def reference_robot(qv, path, tmp_path):
    ref_path = tmp_path / "ref.urdf"
    ref_path.write_text(xacro.process_file(path).toxml())
    return qv.Robot.from_urdf(str(ref_path))


def tip_x(robot):
    return robot.fk([0.0] * robot.ndof, frame=robot.tip_frame())[0][3]


STILL_EXPANDS = {
    "redefined before use": prop("a", "1") + prop("a", "5") + prop("b", "${a*2}") + seg(1, "base", "${b}"),
    "used in output, then redefined":
        prop("a", "1") + seg(1, "base", "${a}") + prop("a", "5") + seg(2, "l1", "${a}"),
    "conditional override": prop("a", "1") + if_true(prop("a", "2")) + prop("b", "${a*2}") + seg(1, "base", "${b}"),
    "dependent redefined first":
        prop("a", "1") + prop("b", "${a*2}") + prop("b", "3") + prop("a", "5")
        + seg(1, "base", "${b}") + seg(2, "l1", "${a}"),
    "another name redefined":
        prop("a", "1") + prop("c", "2") + prop("b", "${a*2}") + prop("c", "7")
        + seg(1, "base", "${b}") + seg(2, "l1", "${c}"),
    "body binds a top-level name":
        prop("a", "1") + prop("b", "${a*2}")
        + macro("m", prop("a", "5") + seg(1, "base", "${b}") + seg(2, "l1", "${a}")) + "<xacro:m/>",
    "parameter redefined": macro("m", prop("x", "3") + seg(1, "base", "${x}"), "x") + '<xacro:m x="1"/>',
    "call's property, then top-level redefinition":
        prop("a", "1") + macro("m", prop("c", "${a*2}") + seg("${n}", "${p}", "${c}"), "n p")
        + '<xacro:m n="1" p="base"/>' + prop("a", "5") + '<xacro:m n="2" p="l1"/>',
    "new macro defined and called in a body, twice":
        macro("outer", macro("inner", seg("${n}", "${p}", "${v}")) + "<xacro:inner/>", "n p v")
        + '<xacro:outer n="1" p="base" v="0.2"/><xacro:outer n="2" p="l1" v="0.3"/>',
    "the same macro defined again in a body":
        macro("k", seg(1, "base", "0.1")) + macro("outer", macro("k", seg(1, "base", "0.1")) + "<xacro:k/>")
        + "<xacro:outer/>",
    "top-level macro redefinition":
        macro("k", seg(1, "base", "0.1")) + "<xacro:k/>" + macro("k", seg(2, "l1", "0.2")) + "<xacro:k/>",
    "a constant defined again with the same value, as included files do":
        prop("M_PI", "3.1415926535897931") + prop("h", "${M_PI/2}") + prop("M_PI", "3.1415926535897931")
        + seg(1, "base", "${h}"),
    "conditional macro redefinition at the top level":
        macro("k", seg(1, "base", "0.1")) + if_true(macro("k", seg(1, "base", "0.2"))) + "<xacro:k/>",
}


@pytest.mark.parametrize("case", sorted(STILL_EXPANDS))
def test_nearby_patterns_load_as_in_reference_xacro(case, tmp_path):
    qv = pytest.importorskip("quorvel._quorvel")
    path = write_robot(tmp_path, STILL_EXPANDS[case])
    mine, ref = qv.Robot.from_urdf(path), reference_robot(qv, path, tmp_path)
    assert mine.joint_names == ref.joint_names and mine.frame_names() == ref.frame_names()
    for frame in mine.frame_names():
        for ra, rb in zip(mine.fk([0.3] * mine.ndof, frame=frame), ref.fk([0.3] * ref.ndof, frame=frame)):
            for x, y in zip(ra, rb):
                assert math.isclose(x, y, rel_tol=0, abs_tol=TOL), (case, frame)


REBOUND = (
    "xacro: unsupported xacro construct `<xacro:property>`: property `a` is redefined after another property "
    "was computed from it; xacro evaluates properties lazily, so that property would take the new value"
)
SHADOWS = (
    "xacro: unsupported xacro construct `<xacro:macro>`: macro `inner` defined inside macro `outer` shadows a "
    "macro of the same name; xacro keeps a nested definition local to its call"
)
# body, our text, the tip's x in xacro's expansion, and what reading it here
# without the check gave.
REFUSED = [
    (prop("a", "1") + prop("b", "${a*2}") + prop("a", "5") + seg(1, "base", "${b}"), REBOUND, 10.0, 2.0),
    (prop("a", "1") + prop("b", "${a*2}") + if_true(prop("a", "2")) + seg(1, "base", "${b}"), REBOUND, 4.0, 2.0),
    (prop("a", "1") + macro("m", prop("b", "${a*2}") + prop("a", "5") + seg(1, "base", "${b}")) + "<xacro:m/>",
     REBOUND, 10.0, 2.0),
    (macro("inner", seg("${n}", "${p}", "0.1"), "n p")
     + macro("outer", macro("inner", seg("${n}", "${p}", "0.2"), "n p") + '<xacro:inner n="1" p="base"/>')
     + '<xacro:outer/><xacro:inner n="2" p="l1"/>', SHADOWS, 0.3, 0.4),
]


@pytest.mark.parametrize("body,text,ref_x,eager_x", REFUSED)
def test_patterns_reference_xacro_reads_differently_are_refused(body, text, ref_x, eager_x, tmp_path):
    qv = pytest.importorskip("quorvel._quorvel")
    path = write_robot(tmp_path, body)
    with pytest.raises(ValueError) as e:
        qv.Robot.from_urdf(path)
    assert str(e.value) == text
    x = tip_x(reference_robot(qv, path, tmp_path))
    assert math.isclose(x, ref_x, abs_tol=TOL) and not math.isclose(x, eager_x, abs_tol=TOL)
