"""model_to_mjcf: argument conversion, the contact material argument, props
through the JSON conversion, the golden document, the collider warning, names
that collide after sanitizing, refusals of non-finite robot numbers and of
what MuJoCo cannot load. Every document made here is also loaded by MuJoCo
when the `mujoco` package is installed (test-only)."""
import math
import os
import shutil
import warnings
import xml.etree.ElementTree as ET

import pytest

import quorvel._quorvel as q

try:
    import mujoco
except ImportError:  # the documents are still checked as text
    mujoco = None

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_ARM = os.path.join(HERE, "..", "..", "examples", "arm_description", "urdf", "arm6.urdf")
PRESET_MSG = ("unknown material preset `{}` — expected one of rigid, rubber, foam, steel, wood, "
              "or a custom dict {{solref, solimp, friction}}")
KEY_MSG = "unknown material key `{}` — a custom material takes exactly solref, solimp, friction"
NONFINITE_MSG = ("non-finite number {} in a prop spec — positions, dimensions, masses and colors "
                 "must all be finite")
PROPS_LIST_MSG = ('props must be a list of prop dicts, e.g. [{"name": "cube", "kind": "box", '
                  '"halfExtents": [.025, .025, .025], "pos": [0.3, 0, 0.025]}]')
DEPTH_MSG = "a prop spec nests deeper than 127 levels"


def export(robot, **kw):
    """model_to_mjcf, and the text must load in MuJoCo where it is installed."""
    xml = q.model_to_mjcf(robot, **kw)
    if mujoco is not None:
        mujoco.MjModel.from_xml_string(xml)
    return xml


def inertial(mass, z=0.0, ixx="0.01"):
    return (f'<inertial><origin xyz="0 0 {z}"/><mass value="{mass}"/>'
            f'<inertia ixx="{ixx}" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.005"/></inertial>')


def two_joint_urdf(origin="0 0 0.1", ixx="0.01", axis="0 0 1", radius="0.05"):
    return (
        '<robot name="test arm">'
        '<link name="base_link"><collision><origin xyz="0 0 0.05"/>'
        '<geometry><box size="0.2 0.2 0.1"/></geometry></collision></link>'
        '<link name="upper arm">' + inertial(2, 0.1, ixx) +
        '<collision><origin xyz="0 0 0.1"/><geometry><cylinder radius="0.04" length="0.2"/></geometry></collision>'
        '</link>'
        '<link name="forearm">' + inertial(1, 0.05) +
        f'<collision><geometry><sphere radius="{radius}"/></geometry></collision></link>'
        '<joint name="shoulder pan" type="revolute"><parent link="base_link"/><child link="upper arm"/>'
        f'<origin xyz="{origin}"/><axis xyz="{axis}"/><limit lower="-3" upper="3" effort="10" velocity="1"/></joint>'
        '<joint name="elbow" type="continuous"><parent link="upper arm"/><child link="forearm"/>'
        '<origin xyz="0 0 0.2" rpy="0 1.5707963267948966 0"/><axis xyz="0 1 0"/></joint>'
        '</robot>')


def load(tmp_path, text, name="robot.urdf"):
    path = tmp_path / name
    path.write_text(text)
    return q.Robot.from_urdf(str(path))


@pytest.fixture
def arm(tmp_path):
    robot = load(tmp_path, two_joint_urdf())
    assert robot.has_inertia
    return robot


CUBE = {"name": "cube", "kind": "box", "halfExtents": [0.025, 0.025, 0.025], "pos": [0.3, 0, 0.025],
        "rgba": [0.1, 0.2, 0.3, 1]}

GOLDEN = """\
<mujoco model="test_arm">
  <compiler angle="radian" autolimits="true"/>
  <option timestep="0.001" gravity="0.0 0.0 -9.81"/>
  <worldbody>
    <geom name="quorvel_ground" type="plane" pos="0 0 0.0" size="5 5 0.1" solref="0.002 1.0" solimp="0.95 0.99 0.001" friction="0.4 0.005 0.0001"/>
    <geom name="col0_base_link" type="box" size="0.1 0.1 0.05" solref="0.002 1.0" solimp="0.95 0.99 0.001" friction="0.4 0.005 0.0001" pos="0.0 0.0 0.05" quat="1.0 0.0 0.0 0.0"/>
    <body name="b_shoulder_pan" pos="0.0 0.0 0.1" quat="1.0 0.0 0.0 0.0">
      <joint name="shoulder_pan" type="hinge" axis="0.0 0.0 1.0" range="-3.0 3.0"/>
      <inertial pos="0.0 0.0 0.1" mass="2.0" fullinertia="0.010000000000000002 0.010000000000000002 0.005 0.0 0.0 0.0"/>
      <geom name="col1_upper_arm" type="cylinder" size="0.04 0.1" solref="0.002 1.0" solimp="0.95 0.99 0.001" friction="0.4 0.005 0.0001" pos="0.0 0.0 0.1" quat="1.0 0.0 0.0 0.0"/>
      <body name="b_elbow" pos="0.0 0.0 0.2" quat="0.7071067811865476 0.0 0.7071067811865475 0.0">
        <joint name="elbow" type="hinge" axis="0.0 1.0 0.0"/>
        <inertial pos="0.0 0.0 0.05" mass="1.0" fullinertia="0.01 0.01 0.005 0.0 0.0 0.0"/>
        <geom name="col2_forearm" type="sphere" size="0.05" solref="0.002 1.0" solimp="0.95 0.99 0.001" friction="0.4 0.005 0.0001" pos="0.0 0.0 0.0" quat="1.0 0.0 0.0 0.0"/>
      </body>
    </body>
    <body name="prop_cube" pos="0.3 0.0 0.025">
      <freejoint name="prop_cube_free"/>
      <inertial pos="0 0 0" mass="0.1" diaginertia="4.166666666666667e-5 4.166666666666667e-5 4.166666666666667e-5"/>
      <geom name="prop_cube_geom" type="box" size="0.025 0.025 0.025" solref="0.002 1.0" solimp="0.95 0.99 0.001" friction="0.4 0.005 0.0001" rgba="0.1 0.2 0.3 1.0"/>
    </body>
  </worldbody>
  <actuator>
    <position name="pos_shoulder_pan" joint="shoulder_pan" kp="100.0" kv="0.0"/>
    <position name="pos_elbow" joint="elbow" kp="100.0" kv="0.0"/>
  </actuator>
</mujoco>
"""


def test_golden_document(arm):
    xml = export(arm, ground=0, material="STEEL", actuators=True, kv=0, props=[CUBE])
    assert xml == GOLDEN




def test_defaults_ground_and_damping(arm):
    assert q.model_to_mjcf.__text_signature__ == (
        "(robot, ground=None, extra_xml=None, timestep=1e-3, joint_damping=0.0, material=None, actuators=False, "
        "kp=100.0, kv=10.0, props=None)")
    plain = export(arm)
    assert "quorvel_ground" not in plain and "<actuator>" not in plain and "damping" not in plain
    assert "solref" not in plain and "<equality>" not in plain
    assert export(arm, ground=None) == plain
    assert 'pos="0 0 -0.25" size="5 5 0.1"/>' in export(arm, ground=-0.25)
    damped = export(arm, joint_damping=0.5, timestep=0.002)
    assert damped.count(' damping="0.5"/>') == 2 and 'timestep="0.002"' in damped
    extra = export(arm, extra_xml='<site name="s" pos="0 0 1"/>   \r\n')
    assert '    <site name="s" pos="0 0 1"/>\n    <body name="b_shoulder_pan"' in extra


@pytest.mark.parametrize("kw, message", [
    (dict(timestep=0.0), "mjcf generation: timestep must be finite and > 0, got 0"),
    (dict(timestep=1e-7, joint_damping=-1), "mjcf generation: joint_damping must be finite and >= 0, got -1"),
    (dict(actuators=True, kp=0), "mjcf generation: position servo gains must be finite with kp > 0, got kp=0 kv=10"),
    (dict(ground=math.inf), "non-finite value in ground_plane"),
])
def test_generator_failures(arm, kw, message):
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(arm, **kw)
    assert str(e.value) == message


@pytest.mark.parametrize("name, value", [
    ("timestep", None), ("kp", "1"), ("actuators", 1), ("extra_xml", b"x"), ("material", 5),
    ("material", {"solref": "ab"}), ("material", {1: [1, 2]}), ("robot", None),
])
def test_wrong_types_name_the_parameter(arm, name, value):
    kw = {"robot": arm, name: value}
    with pytest.raises(TypeError) as e:
        q.model_to_mjcf(**kw)
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])


MATERIALS = [
    ("RUBBER", None),
    ("Plastic", PRESET_MSG.format("plastic")),
    ("ST\u00c9EL", PRESET_MSG.format("st\u00c9el")),  # only ASCII letters fold
    ({"Solref": [0.02, 1], "solimp": [0.9, 0.95, 0.001], "friction": [1, 0, 0]}, KEY_MSG.format("Solref")),
    ({"Zeta": [1], "alpha": [1]}, KEY_MSG.format("Zeta")),
    ({"solimp": [0.9, 0.95, 0.001], "friction": [1, 0, 0]}, "custom material is missing `solref`"),
    ({"solref": [0.02], "solimp": [0.9, 0.95, 0.001], "friction": [1, 0, 0]}, "material solref needs 2 values, got 1"),
    ({}, "custom material is missing `solref`"),
    ({"solref": (0.02, 1), "solimp": [0.9, 0.95, 0.001], "friction": [1, 0, True]}, None),
    # Ranges are the generator's, after the props.
    ({"solref": [0, 1], "solimp": [0.9, 0.95, 0.001], "friction": [1, 0, 0]},
     "mjcf generation: material on MjcfOptions::default_material: solref (timeconst, dampratio) must be finite "
     "and > 0, got (0, 1)"),
]


@pytest.mark.parametrize("material, message", MATERIALS)
def test_material_argument(arm, material, message):
    if message is None:
        xml = export(arm, material=material)
        assert xml.count(" solref=") == 3
        if material == "RUBBER":
            assert ' solref="0.01 1.0" solimp="0.9 0.95 0.001" friction="1.2 0.01 0.0002"' in xml
        else:
            assert ' solref="0.02 1.0" solimp="0.9 0.95 0.001" friction="1.0 0.0 1.0"' in xml
        return
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(arm, material=material)
    assert str(e.value) == message


def test_failures_come_in_argument_order(arm):
    bad_range = {"solref": [0, 1], "solimp": [0.9, 0.95, 0.001], "friction": [1, 0, 0]}
    with pytest.raises(ValueError, match="^unknown material preset `plastic`"):
        q.model_to_mjcf(arm, material="plastic", props={"not": "a list"})
    # A custom material's ranges are tested by the generator, after the props.
    with pytest.raises(ValueError, match=r"^props\[0\]: missing field `kind`"):
        q.model_to_mjcf(arm, material=bad_range, props=[{"name": "x"}])
    with pytest.raises(ValueError, match="^props must be a list"):
        q.model_to_mjcf(arm, props={"name": "x"}, timestep=-1)


def sphere(name="ball", **extra):
    prop = dict(name=name, kind="sphere", radius=0.04, pos=[0, 0, 0.5])
    prop.update(extra)
    return prop


class Floaty:
    def __float__(self):
        return 0.25


class Boom:
    def __iter__(self):
        yield sphere()
        raise KeyError("boom")


PROPS = [
    ((sphere(), sphere("b")), None),
    ((sphere() for _ in range(1)), None),
    ([sphere(mass=Floaty())], None),
    ([dict(sphere(), radius=True)], "props[0]: invalid type: boolean `true`, expected f64"),
    (sphere(), PROPS_LIST_MSG),
    ("cube", PROPS_LIST_MSG),
    (5, PROPS_LIST_MSG),
    (object(), "a prop spec takes dicts, lists, numbers, strings and None only"),
    ([sphere(pos=[0, math.nan, 0])], NONFINITE_MSG.format("NaN")),
    ([sphere(), sphere(mass=-math.inf)], NONFINITE_MSG.format("-inf")),
    ([{"name": "x", 1: 2}], "prop spec keys must be strings"),
    ([sphere(), sphere("b"), sphere("c", radius=None)], "props[2]: prop `c`: sphere needs radius"),
    ([b"ab"], "props[0]: invalid type: integer `97`, expected a string"),
    ([sphere(extra=object())], "a prop spec takes dicts, lists, numbers, strings and None only"),
    ([sphere(pos=[0, 0, 2 ** 70])], None),
    ([sphere(mass=-(2 ** 63))], "props[0]: mjcf generation: prop `ball`: mass must be finite and > 0, got "
                                "-9223372036854776000"),
    ([sphere("my box"), sphere("my_box")], "mjcf generation: duplicate prop name `my_box` (after sanitizing)"),
    ([dict(sphere(), material={"solref": [0.02, 1], "solimp": [0.9, 0.95, 0.001], "friction": [-1, 0, 0]})],
     "props[0]: mjcf generation: material on prop `ball`: friction (slide, torsion, roll) must be finite and >= 0, "
     "got (-1, 0, 0)"),
]


@pytest.mark.parametrize("props, message", PROPS)
def test_props_argument(arm, props, message):
    if message is None:
        export(arm, props=props)
        return
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(arm, props=props)
    assert str(e.value) == message


def test_iteration_errors_pass_through(arm):
    with pytest.raises(KeyError):
        q.model_to_mjcf(arm, props=Boom())


def test_nesting_is_bounded(arm):
    looped = [sphere()]
    looped.append(looped)
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(arm, props=looped)
    assert str(e.value) == DEPTH_MSG

    def nested(levels):  # `levels` containers in all, the props list included
        v = []
        for _ in range(levels - 1):
            v = [v]
        return v

    with pytest.raises(ValueError, match=r"^props\[0\]: invalid type: sequence, expected a string$"):
        q.model_to_mjcf(arm, props=nested(127))
    for levels in (128, 100_000):
        with pytest.raises(ValueError) as e:
            q.model_to_mjcf(arm, props=nested(levels))
        assert str(e.value) == DEPTH_MSG
    deep_dict = {"name": "x"}
    for _ in range(130):
        deep_dict = {"k": deep_dict}
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(arm, props=[deep_dict])
    assert str(e.value) == DEPTH_MSG


class Mutator:
    """A number whose conversion empties the dict that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner.clear()
        return 0.5


def test_dict_changed_during_conversion(arm):
    prop = sphere()
    prop["mass"] = Mutator(prop)
    xml = export(arm, props=[prop])
    assert 'mass="0.5"' in xml


def test_hull_colliders_warn():
    robot = q.Robot.from_urdf(EXAMPLE_ARM)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        xml = export(robot)
    assert [w.category for w in caught] == [UserWarning]
    text = str(caught[0].message)
    n = xml.count("type=\"mesh\"")
    assert n == 0
    assert text.startswith("model_to_mjcf: 7 convex-hull (mesh) collider(s) were NOT exported")
    assert text.endswith(" — the MuJoCo model has less collision coverage than quorvel on the same robot")
    assert caught[0].filename == __file__  # stack level 1: the caller's line
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^model_to_mjcf: 7 "):
            q.model_to_mjcf(robot)


HULL_MSG = ("{} convex-hull (mesh) collider(s) were NOT exported — the MuJoCo model has less collision "
            "coverage than quorvel on the same robot")
DROPPED_MSG = ("{} mesh collider(s) dropped at load (not STL, missing or unreadable) were NOT exported — the "
               "MuJoCo model has no collision geometry there")


def mesh_collider_urdf(meshes):
    """A two-joint arm whose upper arm carries one collision mesh per entry."""
    collisions = "".join(f'<collision><geometry><mesh filename="{m}"/></geometry></collision>' for m in meshes)
    return two_joint_urdf().replace('<link name="upper arm">', '<link name="upper arm">' + collisions)


@pytest.mark.parametrize("meshes, message", [
    ([], None),
    (["meshes/wrist.stl"], HULL_MSG.format(1)),
    # Loaded meshes are STL only: the others are dropped without being read.
    (["meshes/shell.dae", "meshes/shell.obj", "meshes/shell.dae", "meshes/gone.stl"], DROPPED_MSG.format(4)),
    (["meshes/shell.dae", "meshes/wrist.stl", "meshes/wrist.stl"], HULL_MSG.format(2) + "; " + DROPPED_MSG.format(1)),
])
def test_collider_warning_counts_dropped_meshes(tmp_path, meshes, message):
    (tmp_path / "meshes").mkdir()
    shutil.copy(os.path.join(os.path.dirname(EXAMPLE_ARM), "..", "meshes", "wrist.stl"), tmp_path / "meshes")
    (tmp_path / "meshes" / "shell.dae").write_text("not COLLADA")
    (tmp_path / "meshes" / "shell.obj").write_text("not OBJ")
    robot = load(tmp_path, mesh_collider_urdf(meshes))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        xml = export(robot)
    assert [str(w.message) for w in caught] == ([] if message is None else ["model_to_mjcf: " + message])
    assert xml.count("<geom ") == 3  # the primitives alone


def test_solo_warns_of_its_obj_colliders():
    pinocchio_check = pytest.importorskip("test_dynamics_pinocchio")  # locates example-robot-data
    root = pinocchio_check.robots_dir()
    path = os.path.join(root or "", "solo_description", "robots", "solo.urdf")
    if not os.path.exists(path):
        pytest.skip("solo.urdf is not installed")
    robot = q.Robot.from_urdf(path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        export(robot)
    assert [str(w.message) for w in caught] == ["model_to_mjcf: " + DROPPED_MSG.format(13)]


def named_urdf(robot="named", joints=("j1", "j2"), links=("a", "b")):
    """Base and two links in a chain; names are attribute text as written."""
    ball = '<collision><geometry><sphere radius="0.02"/></geometry></collision>'
    return (f'<robot name="{robot}"><link name="base"/>'
            f'<link name="{links[0]}">{inertial(1, 0.05)}{ball}</link>'
            f'<link name="{links[1]}">{inertial(1, 0.05)}{ball}</link>'
            f'<joint name="{joints[0]}" type="revolute"><parent link="base"/><child link="{links[0]}"/>'
            '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>'
            f'<joint name="{joints[1]}" type="revolute"><parent link="{links[0]}"/><child link="{links[1]}"/>'
            '<origin xyz="0 0 0.1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>')


DUP_JOINT = "mjcf generation: duplicate joint name `j_x` (after sanitizing `j x` and `j_x`)"


@pytest.mark.parametrize("names, kw, message", [
    (dict(joints=("j x", "j_x")), dict(actuators=True), DUP_JOINT),
    (dict(joints=("j x", "j_x")), {}, DUP_JOINT),
    (dict(joints=("j&#1;x", "j&#9;x")), {},
     "mjcf generation: duplicate joint name `j_x` (after sanitizing `j\x01x` and `j\tx`)"),
    (dict(links=("upper arm", "upper_arm")), {},
     "mjcf generation: duplicate link name `upper_arm` (after sanitizing `upper arm` and `upper_arm`)"),
    (dict(joints=("prop_cube_free", "j2")), dict(props=[CUBE]),
     "mjcf generation: duplicate joint name `prop_cube_free` (after sanitizing joint `prop_cube_free` and prop "
     "`cube`)"),
    # Kinds of element keep apart: a link, a joint and a prop may share a name.
    (dict(joints=("cube", "j2"), links=("cube", "prop_cube")), dict(props=[CUBE], actuators=True), None),
])
def test_names_that_collide_after_sanitizing(tmp_path, names, kw, message):
    robot = load(tmp_path, named_urdf(**names))
    if message is None:
        export(robot, **kw)
        return
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(robot, **kw)
    assert str(e.value) == message


def test_control_characters_leave_well_formed_xml(tmp_path):
    robot = load(tmp_path, named_urdf(robot="r&#27;", joints=("j&#1;x", "j&#x1f;y"), links=("a&#8;", "b")))
    xml = export(robot, actuators=True, props=[dict(CUBE, name="c\x02ube")])
    root = ET.fromstring(xml)  # XML 1.0 has no C0 controls but tab, LF, CR
    assert root.get("model") == "r_"
    assert [j.get("name") for j in root.iter("joint")] == ["j_x", "j_y"]
    assert [a.get("name") for a in root.iter("position")] == ["pos_j_x", "pos_j_y"]
    assert [b.get("name") for b in root.iter("body")] == ["b_j_x", "b_j_y", "prop_c_ube"]
    assert [g.get("name") for g in root.iter("geom")] == ["col0_a_", "col1_b", "prop_c_ube_geom"]


@pytest.mark.parametrize("kw, message", [
    (dict(ixx="nan"), "non-finite value in body inertia"),
    (dict(origin="inf 0 0"), "non-finite value in body pose"),
    (dict(axis="0 inf 1"), "non-finite value in joint axis"),
    (dict(radius="inf"), "non-finite value in geom size"),
])
def test_non_finite_robot_numbers(tmp_path, kw, message):
    robot = load(tmp_path, two_joint_urdf(**kw))
    assert robot.has_inertia
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(robot)
    assert str(e.value) == message


def chain_urdf(n):
    parts = ['<robot name="chain"><link name="l0"/>']
    for i in range(1, n + 1):
        parts.append(f'<link name="l{i}">{inertial(0.1, 0.01)}</link>'
                     f'<joint name="j{i}" type="revolute"><parent link="l{i - 1}"/><child link="l{i}"/>'
                     f'<origin xyz="0 0 0.02"/><axis xyz="0 1 0"/>'
                     '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>')
    parts.append("</robot>")
    return "".join(parts)


def test_chain_depth_mujoco_reads(tmp_path):
    deepest = load(tmp_path, chain_urdf(496), "deepest.urdf")
    xml = export(deepest, actuators=True)  # the deepest nesting MuJoCo's XML reader takes
    assert xml.count("<body ") == 496
    for n in (497, 20_000):  # far deeper: refused at once, whatever the length
        robot = load(tmp_path, chain_urdf(n), f"chain{n}.urdf")
        assert robot.ndof == n
        with pytest.raises(ValueError) as e:
            q.model_to_mjcf(robot)
        assert str(e.value) == (
            "mjcf generation: link `l497` sits 497 movable joints deep (joint `j497`): MuJoCo's XML reader takes at "
            "most 496 nested bodies (XML_ELEMENT_DEPTH_EXCEEDED)")


def one_joint_urdf(joint="shoulder", link="upper", mass="1", moments=("1", "1", "1"), rpy="0 0 0", xyz="0 0 0",
                   geometry='<sphere radius="0.05"/>', second_joint=None):
    """A base and one moving link; every value is attribute text as written."""
    ixx, iyy, izz = moments
    second = ""
    if second_joint is not None:
        second = (f'<link name="lower"><inertial><mass value="1"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" '
                  f'iyz="0" izz="0.1"/></inertial></link><joint name="{second_joint}" type="revolute">'
                  f'<parent link="{link}"/><child link="lower"/><axis xyz="0 1 0"/>'
                  '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>')
    return (f'<robot name="one"><link name="base"/><link name="{link}"><inertial><origin xyz="{xyz}" rpy="{rpy}"/>'
            f'<mass value="{mass}"/><inertia ixx="{ixx}" ixy="0" ixz="0" iyy="{iyy}" iyz="0" izz="{izz}"/>'
            f'</inertial><collision><geometry>{geometry}</geometry></collision></link>'
            f'<joint name="{joint}" type="revolute"><parent link="base"/><child link="{link}"/><axis xyz="0 0 1"/>'
            '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>' + second + '</robot>')


TRIANGLE_MSG = ("mjcf generation: link `upper` <inertia> violates the rigid-body triangle inequality: principal "
                "moments ({0}, {1}, {2}) need {0} + {1} ≥ {2}. No real mass distribution does this; MuJoCo refuses "
                "such bodies")
SMALL_MSG = ("mjcf generation: link `upper` <inertia> has a principal moment ({}) too close to zero: MuJoCo needs at "
             "least 1e-14 about every principal axis of a moving body")


# Each input MuJoCo would refuse is refused with its text; the others, the
# boundaries included, export a document that MuJoCo loads (with servos, which
# name their joints).
@pytest.mark.parametrize("kw, message", [
    (dict(joint=""), "mjcf generation: the joint that moves link `upper` has an empty name: MuJoCo refers to joints "
                     "by name (a position servo names its joint)"),
    (dict(link=""), None),  # a link's name only ends geom names
    (dict(second_joint="shoulder"), "mjcf generation: duplicate joint name `shoulder`: MuJoCo needs each joint name "
                                    "once"),
    (dict(moments=("1", "1", "2")), None),  # A + B = C exactly
    (dict(moments=("1", "1", "2.0000000000000004")), TRIANGLE_MSG.format("1.0000e0", "1.0000e0", "2.0000e0")),
    (dict(moments=("0.3", "0.1", "0.1")), TRIANGLE_MSG.format("1.0000e-1", "1.0000e-1", "3.0000e-1")),
    (dict(moments=("1", "1", "2"), rpy="0.3 -0.4 1.1"),
     "mjcf generation: link `upper` <inertia> is on the edge of the rigid-body triangle inequality: principal moments "
     "(1.0000e0, 1.0000e0, 2.0000e0) meet 1.0000e0 + 1.0000e0 ≥ 2.0000e0 only within rounding, where MuJoCo's own "
     "diagonalisation of the written tensor may refuse the body"),
    (dict(moments=("1", "1", "1.99"), rpy="0.3 -0.4 1.1", xyz="0.1 0.2 0.3"), None),
    (dict(moments=("2e-14", "3e-14", "4e-14"), rpy="0.3 -0.4 1.1"), None),
    (dict(moments=("1e-14", "1", "1")), None),  # MuJoCo's least principal moment
    (dict(moments=("9.999999999999999e-15", "1", "1")), SMALL_MSG.format("1.0000e-14")),
    (dict(moments=("1", "1", "0")), SMALL_MSG.format("0.0000e0")),  # a rod, which the doctor lets pass
    (dict(moments=("-1", "2", "2")),
     "mjcf generation: link `upper` <inertia> has a negative principal moment (-1.0000e0): no rigid body can produce "
     "it — simulation on this model is meaningless"),
    (dict(mass="1e-15"), None),
    (dict(mass="1e-16"), "mjcf generation: joint `shoulder` carries mass 0.0000000000000001, below the 1e-15 MuJoCo "
                         "needs for a moving body"),
])
def test_exports_load_in_mujoco_or_are_refused(tmp_path, kw, message):
    robot = load(tmp_path, one_joint_urdf(**kw))
    assert robot.has_inertia
    if message is None:
        export(robot, actuators=True)
        return
    with pytest.raises(ValueError) as e:
        q.model_to_mjcf(robot, actuators=True)
    assert str(e.value) == message


EMPTY_MSG = ("{} primitive collider(s) with a size of zero or less were NOT exported — MuJoCo refuses them; they "
             "enclose nothing")


@pytest.mark.parametrize("geometry, count", [
    ('<box size="0.1 0 0.1"/>', 1),
    ('<sphere radius="0"/>', 1),
    ('<cylinder radius="0.1" length="0"/>', 1),
    ('<capsule radius="0.1" length="0"/>', 1),  # a capsule of no length is still refused
    ('<box size="0.1 -0.2 0.1"/>', 1),
    ('<sphere radius="1e-300"/>', 0),
])
def test_zero_size_colliders_are_left_out(tmp_path, geometry, count):
    robot = load(tmp_path, one_joint_urdf(geometry=geometry))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        xml = export(robot, actuators=True)
    assert [str(w.message) for w in caught] == (["model_to_mjcf: " + EMPTY_MSG.format(count)] if count else [])
    assert xml.count("<geom ") == 1 - count


def test_collider_warning_joins_every_reason(tmp_path):
    (tmp_path / "meshes").mkdir()
    shutil.copy(os.path.join(os.path.dirname(EXAMPLE_ARM), "..", "meshes", "wrist.stl"), tmp_path / "meshes")
    meshes = '<collision><geometry><mesh filename="meshes/wrist.stl"/></geometry></collision>' \
             '<collision><geometry><mesh filename="meshes/gone.dae"/></geometry></collision>'
    text = two_joint_urdf(radius="0").replace('<link name="upper arm">', '<link name="upper arm">' + meshes)
    robot = load(tmp_path, text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        export(robot)
    assert [str(w.message) for w in caught] == [
        "model_to_mjcf: " + "; ".join([HULL_MSG.format(1), DROPPED_MSG.format(1), EMPTY_MSG.format(1)])]
