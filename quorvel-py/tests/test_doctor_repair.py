"""doctor(repair=True): the repaired copy, mesh copies, and the inertia oracles.

trimesh (mass properties of closed meshes), MuJoCo (inertials it infers from
primitive colliders) and scipy (capsule quadrature) are test-only oracles; each
test skips when its oracle is absent.
"""
import faulthandler
import math
import os
import pathlib
import random
import stat
import sys

import pytest

import quorvel._quorvel as q

REPO = pathlib.Path(__file__).resolve().parents[2]
BASE = '<link name="base"><inertial><mass value="1"/><inertia ixx="1" iyy="1" izz="1" ixy="0" ixz="0" iyz="0"/></inertial></link>'
FIXABLE = ("A001", "A004", "A007", "A009", "A014")


def robot(*parts):
    return '<robot name="r">' + "".join(parts) + "</robot>"


def child(name, inner, kind="fixed", extra=""):
    return (f'<link name="{name}">{inner}</link><joint name="j_{name}" type="{kind}"><parent link="base"/>'
            f'<child link="{name}"/>{extra}</joint>')


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


def tree_snapshot(root):
    return {str(p): (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(pathlib.Path(root).rglob("*")) if p.is_file()}


def cube_stl(size=1.0):
    """An ASCII STL of an outward-wound axis-aligned cube centred at the origin."""
    h = size / 2
    v = [(x, y, z) for z in (-h, h) for y in (-h, h) for x in (-h, h)]
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    out = ["solid c"]
    for a, b, c, d in faces:
        for t in ((a, b, c), (a, c, d)):
            out.append("facet normal 0 0 0\nouter loop")
            out += ["vertex %r %r %r" % v[i] for i in t]
            out.append("endloop\nendfacet")
    out.append("endsolid c")
    return "\n".join(out) + "\n"


def faulty(tmp_path):
    """A description with one fault of each repairable kind."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "part.stl").write_text(cube_stl(1.0))
    (tmp_path / "b" / "part.stl").write_text(cube_stl(2.0))
    return write(tmp_path / "arm.urdf", robot(
        BASE,
        child("l1", '<collision><geometry><mesh filename="a/part.stl"/></geometry></collision>', "revolute",
              '<axis xyz="0 0 2"/>'),
        child("l2", '<collision><geometry><mesh filename="b/part.stl"/></geometry></collision>', "prismatic",
              '<axis xyz="1 0 0"/><limit lower="0" upper="1" effort="1"/>')))


def test_repair_writes_the_copy_and_reports(tmp_path):
    path = faulty(tmp_path)
    before = tree_snapshot(tmp_path)
    r = q.doctor(path, repair=True)
    assert {f["code"] for f in r["findings"]} >= {"A001", "A004", "A007", "A009", "A014"}
    rep = r["repair"]
    assert list(rep) == ["out", "applied", "skipped", "mesh_copies"]
    out = str(tmp_path / "arm.repaired.urdf")
    assert rep["out"] == out
    assert [(a["code"], a["target"]) for a in rep["applied"]] == [
        ("A009", "j_l1"), ("A007", "j_l1"), ("A014", "j_l2"), ("A001", "l1"), ("A001", "l2"), ("A004", "b/part.stl")]
    assert list(rep["applied"][0]) == ["code", "target", "detail"]
    assert rep["skipped"] == []
    d = os.path.realpath(tmp_path)
    assert rep["mesh_copies"] == [{"from": f"{d}/b/part.stl", "to": f"{d}/b/m2__part.stl"}]
    assert (tmp_path / "b" / "m2__part.stl").read_bytes() == (tmp_path / "b" / "part.stl").read_bytes()
    text = pathlib.Path(out).read_text()
    assert text.startswith('<?xml version="1.0"?>\n<robot name="r">\n')
    # The input and its meshes are untouched; only the copy and the output are new.
    after = tree_snapshot(tmp_path)
    assert {k: v for k, v in after.items() if k in before} == before
    assert sorted(set(after) - set(before)) == sorted([out, str(tmp_path / "b" / "m2__part.stl")])
    # The output is clean of everything repaired, loads, and repairs to nothing more.
    again = q.doctor(out, repair=True, out=str(tmp_path / "again.urdf"))
    assert not {f["code"] for f in again["findings"]} & set(FIXABLE), again["findings"]
    assert again["repair"]["applied"] == [] and again["repair"]["skipped"] == []
    q.Robot.from_urdf(out)


def test_output_names_and_density_errors(tmp_path):
    x = write(tmp_path / "arm.urdf.xacro", '<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro">'
              '<xacro:property name="a" value="1"/>' + BASE + "</robot>")
    assert q.doctor(x, repair=True)["repair"]["out"] == str(tmp_path / "arm.urdf.repaired.urdf")
    assert "xacro" not in (tmp_path / "arm.urdf.repaired.urdf").read_text()
    dot = write(tmp_path / ".hidden", robot(BASE))
    assert q.doctor(dot, repair=True)["repair"]["out"] == str(tmp_path / ".hidden.repaired.urdf")
    for density, shown in [(-1.0, "-1"), (0.0, "0"), (-0.0, "-0"), (float("nan"), "NaN"), (float("inf"), "inf"), (-2.5, "-2.5")]:
        with pytest.raises(ValueError) as e:
            q.doctor(x, repair=True, density=density)
        assert str(e.value) == f"density must be finite and > 0 kg/m^3, got {shown}"
    assert q.doctor(x, repair=True, density=5e-324)["repair"] is not None


def test_write_failures_and_existing_files(tmp_path):
    path = faulty(tmp_path)
    # An output in a missing directory: the error, and no file left behind.
    bad = str(tmp_path / "nowhere" / "out.urdf")
    with pytest.raises(ValueError) as e:
        q.doctor(path, repair=True, out=bad)
    assert str(e.value) == f"failed to write `{bad}`: No such file or directory (os error 2)"
    assert not (tmp_path / "nowhere").exists()
    # An unrelated file where a copy would go is never overwritten.
    (tmp_path / "b" / "m2__part.stl").write_text("mine")
    r = q.doctor(path, repair=True)["repair"]
    assert (tmp_path / "b" / "m2__part.stl").read_text() == "mine"
    assert r["mesh_copies"] == []
    assert [(s["code"], s["target"]) for s in r["skipped"]] == [("A004", "b/part.stl")]
    assert s_detail(r).endswith("already exists with different content — no copy planned (rename or remove it first)")
    # A named output keeps its permission bits.
    (tmp_path / "b" / "m2__part.stl").unlink()
    target = tmp_path / "kept.urdf"
    target.write_text("old")
    os.chmod(target, 0o640)
    q.doctor(path, repair=True, out=str(target))
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_text().startswith("<?xml")
    # Identical bytes already in place count as copied.
    r = q.doctor(path, repair=True)["repair"]
    assert len(r["mesh_copies"]) == 1


def test_output_that_is_a_link_or_the_input_is_refused(tmp_path):
    path = faulty(tmp_path)
    with open(path, "a") as f:
        f.write("<!-- the input's own comment -->\n")
    victim = tmp_path / "home" / "victim.sh"
    write(victim, "#!/bin/sh\necho hi\n")
    default = tmp_path / "arm.repaired.urdf"
    default.symlink_to(victim)
    (tmp_path / "dangling.urdf").symlink_to(tmp_path / "home" / "gone.sh")
    os.link(path, tmp_path / "hard.urdf")
    (tmp_path / "sub").mkdir()
    before = tree_snapshot(tmp_path)
    link_text = "is a symbolic link: the repair of \"{}\" is never written through a link — remove it or choose another out"
    input_text = "resolves to the input description \"{}\": the repair never overwrites its input — choose another out"
    for out, text in [
        (None, link_text),  # the default output
        (str(default), link_text),
        (str(tmp_path / "dangling.urdf"), link_text),
        (path, input_text),
        (str(tmp_path / "sub" / ".." / "arm.urdf"), input_text),
        (str(tmp_path / "hard.urdf"), input_text),
    ]:
        with pytest.raises(ValueError) as e:
            q.doctor(path, repair=True, out=out)
        shown = str(default) if out is None else out
        assert str(e.value) == f'"{shown}" ' + text.format(path)
        # Nothing written: no output, no mesh copy, the victim and the input as they were.
        assert tree_snapshot(tmp_path) == before
        assert not (tmp_path / "b" / "m2__part.stl").exists()
        assert os.path.islink(default) and os.path.islink(tmp_path / "dangling.urdf")
    # With the link gone the default output is written as before, mesh copy included.
    default.unlink()
    r = q.doctor(path, repair=True)["repair"]
    assert r["out"] == str(default) and not default.is_symlink()
    assert len(r["mesh_copies"]) == 1
    assert victim.read_text() == "#!/bin/sh\necho hi\n"


# What each special node is called in the refusal, and how a test makes it.
# The device is a private twin of /dev/null (same numbers) in the test's own
# directory; making it takes root.
NODES = {
    "fifo": ("a named pipe (FIFO)", lambda p: os.mkfifo(p)),
    "socket": ("a socket", lambda p: os.mknod(p, stat.S_IFSOCK | 0o600)),
    "device": ("a character device", lambda p: os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3))),
    "directory": ("a directory", lambda p: (os.mkdir(p), pathlib.Path(p, "keep").write_text("k"))),
}
ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0, reason="making a device node takes root")


def entries(root):
    """Every entry under root, links not followed: its kind, inode and device
    numbers, and a regular file's bytes."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            data = pathlib.Path(p).read_bytes() if stat.S_ISREG(st.st_mode) else None
            out[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev, data)
    return out


@pytest.fixture
def no_hang():
    """Opening a FIFO would block for good: end the run loudly instead."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("node", [
    "fifo", "socket", pytest.param("device", marks=ROOT_ONLY), "directory"])
@pytest.mark.parametrize("where", ["out", "default", "copy"])
def test_repair_never_replaces_a_special_file(tmp_path, no_hang, where, node):
    path = faulty(tmp_path)
    d = os.path.realpath(tmp_path)
    at = {"out": tmp_path / "out.urdf", "default": tmp_path / "arm.repaired.urdf",
          "copy": tmp_path / "b" / "m2__part.stl"}[where]
    what, make = NODES[node]
    make(str(at))
    before = entries(tmp_path)
    with pytest.raises(ValueError) as e:
        q.doctor(path, repair=True, out=str(at) if where == "out" else None)
    if where == "copy":
        assert str(e.value) == (f'"{d}/b/m2__part.stl" is {what}, not a regular file: the mesh copy of '
                                f'"{d}/b/part.stl" is never made over it — move it aside and repair again')
    else:
        assert str(e.value) == (f'"{at}" is {what}, not a regular file: the repair of "{path}" is never written '
                                "over it — choose another out")
    # The node is the same node, and nothing at all was written: no output,
    # no temporary, no mesh copy.
    assert entries(tmp_path) == before
    if where != "default":
        assert not (tmp_path / "arm.repaired.urdf").exists()


def shared_name_xacro(tmp_path):
    """A xacro description whose included file holds two links with different
    meshes of one base name, and a hard link of the first mesh: the repair
    reads the description, the included file and both meshes, and plans a copy
    of the second mesh to b/meshes/m2__base.stl."""
    (tmp_path / "a" / "meshes").mkdir(parents=True)
    (tmp_path / "b" / "meshes").mkdir(parents=True)
    (tmp_path / "a" / "meshes" / "base.stl").write_text(cube_stl(1.0))
    (tmp_path / "b" / "meshes" / "base.stl").write_text(cube_stl(2.0))
    os.link(tmp_path / "a" / "meshes" / "base.stl", tmp_path / "hard.stl")
    mesh = '<collision><geometry><mesh filename="{}/meshes/base.stl"/></geometry></collision>'
    write(tmp_path / "inc" / "links.xacro", '<robot xmlns:xacro="http://www.ros.org/wiki/xacro">' + BASE
          + child("l1", mesh.format("a")) + child("l2", mesh.format("b")) + "</robot>")
    return write(tmp_path / "arm.urdf.xacro", '<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro">'
                 '<xacro:include filename="inc/links.xacro"/></robot>')


MESH = "a mesh that the description references"
COPY_FROM = "the source of a planned mesh copy"
COPY_TO = "the destination of a planned mesh copy"
INCLUDED = "a file that the xacro expansion of the input includes"


@pytest.mark.parametrize("out, other, role", [
    ("a/meshes/base.stl", "a/meshes/base.stl", MESH),
    ("hard.stl", "a/meshes/base.stl", MESH),
    ("b/meshes/base.stl", "b/meshes/base.stl", COPY_FROM),
    ("b/meshes/m2__base.stl", "b/meshes/m2__base.stl", COPY_TO),
    ("a/../b/meshes/m2__base.stl", "b/meshes/m2__base.stl", COPY_TO),
    ("inc/links.xacro", "inc/links.xacro", INCLUDED),
    ("a/../inc/links.xacro", "inc/links.xacro", INCLUDED),
])
def test_repair_never_writes_over_what_it_reads_or_copies(tmp_path, out, other, role):
    path = shared_name_xacro(tmp_path)
    # Meshes and copies are named canonically; included files as opened.
    shown = str(tmp_path / other) if role == INCLUDED else os.path.join(os.path.realpath(tmp_path), other)
    out = str(tmp_path / out)
    before = entries(tmp_path)
    with pytest.raises(ValueError) as e:
        q.doctor(path, repair=True, out=out)
    assert str(e.value) == (f'"{out}" resolves to "{shown}", {role}: the repair of "{path}" never writes its '
                            "output over a file it reads or creates — choose another out")
    # Every name, kind, inode and byte as it was: no output, no copy, no temporary.
    assert entries(tmp_path) == before


def test_repair_of_shared_mesh_names_elsewhere_makes_its_copy(tmp_path):
    path = shared_name_xacro(tmp_path)
    before = entries(tmp_path)
    out = tmp_path / "fixed.urdf"
    r = q.doctor(path, repair=True, out=str(out))["repair"]
    d = os.path.realpath(tmp_path)
    assert r["mesh_copies"] == [{"from": f"{d}/b/meshes/base.stl", "to": f"{d}/b/meshes/m2__base.stl"}]
    copied = tmp_path / "b" / "meshes" / "m2__base.stl"
    assert copied.read_bytes() == (tmp_path / "b" / "meshes" / "base.stl").read_bytes()
    after = entries(tmp_path)
    assert {k: v for k, v in after.items() if k in before} == before
    assert sorted(set(after) - set(before)) == ["b/meshes/m2__base.stl", "fixed.urdf"]
    # The repaired file's references resolve, to different files.
    again = q.doctor(str(out))
    assert not {f["code"] for f in again["findings"]} & {"A003", "A004", "A013"}, again["findings"]


def s_detail(r):
    return r["skipped"][0]["detail"]


# ---- inertia oracles --------------------------------------------------------------

def rpy_matrix(r, p, y):
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    return [[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
            [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
            [-sp, cp * sr, cp * cr]]


def written_inertial(link):
    origin = link.find("inertial/origin")
    inertia = link.find("inertial/inertia").attrib
    c = [float(v) for v in origin.get("xyz").split()]
    m = float(link.find("inertial/mass").get("value"))
    t = [[float(inertia["ixx"]), float(inertia["ixy"]), float(inertia["ixz"])],
         [float(inertia["ixy"]), float(inertia["iyy"]), float(inertia["iyz"])],
         [float(inertia["ixz"]), float(inertia["iyz"]), float(inertia["izz"])]]
    return m, c, t


def close(got, want, rel):
    import numpy as np
    got, want = np.asarray(got, float), np.asarray(want, float)
    scale = np.abs(want).max()
    return np.all(np.abs(got - want) <= np.maximum(rel * np.abs(want), 1e-12 * scale))


def repaired_links(path, **kw):
    import xml.etree.ElementTree as ET
    r = q.doctor(path, repair=True, **kw)
    root = ET.parse(r["repair"]["out"]).getroot()
    return {l.get("name"): l for l in root.findall("link")}, r


def test_mesh_inertials_match_trimesh(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(7)
    meshes = {
        "ico": trimesh.creation.icosphere(2, radius=0.3),
        "cyl": trimesh.creation.cylinder(0.2, 0.7, sections=20),
        "ring": trimesh.creation.annulus(0.1, 0.25, 0.2),
        "lprism": l_prism(trimesh, np),
    }
    for i in range(4):
        meshes[f"hull{i}"] = trimesh.convex.convex_hull(rng.normal(size=(40, 3)))
    links, expected = [], {}
    for i, (name, mesh) in enumerate(sorted(meshes.items())):
        kind = "stl" if i % 2 == 0 else "stl_ascii"
        (tmp_path / f"{name}.stl").write_bytes(stl_bytes(mesh, kind))
        scale = rng.uniform(0.5, 2.0, 3) * np.where(rng.random(3) < 0.3, -1, 1)
        xyz, rpy = rng.uniform(-1, 1, 3), rng.uniform(-math.pi, math.pi, 3)
        for wound in ("", "_in"):
            if wound:
                inv = mesh.copy()
                inv.invert()
                (tmp_path / f"{name}_in.stl").write_bytes(stl_bytes(inv, kind))
            links.append(child(name + wound, f'<collision><origin xyz="{vec(xyz)}" '
                               f'rpy="{vec(rpy)}"/><geometry><mesh filename="{name}{wound}.stl" '
                               f'scale="{vec(scale)}"/></geometry></collision>'))
        # The oracle reads the same file, unprocessed, and is scaled and placed the same way.
        loaded = trimesh.load(str(tmp_path / f"{name}.stl"), process=False)
        tm = trimesh.Trimesh(vertices=loaded.vertices * scale, faces=loaded.faces, process=False)
        if tm.volume < 0:
            tm.invert()
        rot = np.array(rpy_matrix(*rpy))
        props = tm.mass_properties
        expected[name] = (1000 * props["volume"], rot @ props["center_mass"] + xyz,
                          1000 * rot @ (props["inertia"] / props["density"]) @ rot.T)
    # Faulty twins: a removed triangle, a flipped face.
    ico = meshes["ico"]
    open_mesh = trimesh.Trimesh(ico.vertices, ico.faces[1:], process=False)
    flipped = ico.faces.copy()
    flipped[0] = flipped[0][::-1]
    (tmp_path / "open.stl").write_bytes(open_mesh.export(file_type="stl"))
    (tmp_path / "flip.stl").write_bytes(trimesh.Trimesh(ico.vertices, flipped, process=False).export(file_type="stl"))
    links.append(child("open", '<collision><geometry><mesh filename="open.stl"/></geometry></collision>'))
    links.append(child("flip", '<collision><geometry><mesh filename="flip.stl"/></geometry></collision>'))
    path = write(tmp_path / "m.urdf", robot(BASE, *links))
    got, r = repaired_links(path)
    for name, (m, c, t) in expected.items():
        for variant in (name, name + "_in"):
            gm, gc, gt = written_inertial(got[variant])
            assert close(gm, m, 1e-10) and close(gc, c, 1e-10) and close(gt, t, 1e-10), (variant, gm, m, gc, c)
    open_text = ("is open, degenerate, or inconsistently wound (a shared edge without its reverse partner, or a "
                 "signed volume of ~0) — no honest inertial can be derived")
    assert r["repair"]["skipped"] == [
        {"code": "A001", "target": "open", "detail": f"mesh `open.stl` {open_text}"},
        {"code": "A001", "target": "flip", "detail": f"mesh `flip.stl` {open_text}"}]


def vec(values):
    return " ".join(repr(float(v)) for v in values)


def stl_bytes(mesh, kind):
    data = mesh.export(file_type=kind)
    return data.encode() if isinstance(data, str) else data


def l_prism(trimesh, np):
    poly = [(0, 0), (2, 0), (2, 1), (1, 1), (1, 3), (0, 3)]  # reflex corner at index 3
    n = len(poly)
    v = [(x, y, 0.0) for x, y in poly] + [(x, y, 0.5) for x, y in poly]
    faces = []
    for i in range(1, n - 1):  # fans from the reflex corner see the whole L
        a, b = (3 + i) % n, (3 + i + 1) % n
        faces.append((3, b, a))
        faces.append((n + 3, n + a, n + b))
    for i in range(n):
        j = (i + 1) % n
        faces.append((i, j, n + j))
        faces.append((i, n + j, n + i))
    m = trimesh.Trimesh(np.array(v), np.array([f for f in faces if len(set(f)) == 3]), process=False)
    assert m.is_watertight and m.volume > 0
    return m


def test_primitive_inertials_match_trimesh_and_scipy(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    np = pytest.importorskip("numpy")
    integrate = pytest.importorskip("scipy.integrate")
    shapes = {"box": '<box size="0.3 0.5 0.7"/>', "sph": '<sphere radius="0.4"/>',
              "cyl": '<cylinder radius="0.2" length="0.9"/>', "cap": '<capsule radius="0.15" length="0.5"/>'}
    path = write(tmp_path / "p.urdf", robot(BASE, *(child(k, f"<collision><geometry>{g}</geometry></collision>")
                                                    for k, g in shapes.items())))
    got, _ = repaired_links(path)
    box = trimesh.creation.box(extents=(0.3, 0.5, 0.7))
    want = {"box": (1000 * box.volume, 1000 * box.moment_inertia / box.density)}
    r = 0.4
    v = 4 / 3 * math.pi * r ** 3
    want["sph"] = (1000 * v, np.diag([0.4 * 1000 * v * r * r] * 3))
    r, h = 0.2, 0.9
    v = math.pi * r * r * h
    want["cyl"] = (1000 * v, np.diag([1000 * v * (3 * r * r + h * h) / 12] * 2 + [1000 * v * r * r / 2]))
    # Capsule: the solid of revolution about z, radius rho(z), by quadrature.
    r, h = 0.15, 0.5
    def rho(z):
        return r if abs(z) <= h / 2 else math.sqrt(max(r * r - (abs(z) - h / 2) ** 2, 0.0))
    lim = h / 2 + r
    pts = [-h / 2, h / 2]
    vol = integrate.quad(lambda z: math.pi * rho(z) ** 2, -lim, lim, points=pts, epsabs=0, epsrel=1e-13)[0]
    izz = integrate.quad(lambda z: math.pi * rho(z) ** 4 / 2, -lim, lim, points=pts, epsabs=0, epsrel=1e-13)[0]
    ixx = integrate.quad(lambda z: math.pi * rho(z) ** 4 / 4 + math.pi * rho(z) ** 2 * z * z, -lim, lim,
                         points=pts, epsabs=0, epsrel=1e-13)[0]
    want["cap"] = (1000 * vol, 1000 * np.diag([ixx, ixx, izz]))
    for k, (m, t) in want.items():
        gm, gc, gt = written_inertial(got[k])
        assert close(gm, m, 1e-12) and close(gt, t, 1e-12), (k, gm, m, gt, t)
        assert gc == [0.0, 0.0, 0.0]


def test_primitive_inertials_match_mujoco(tmp_path):
    mujoco = pytest.importorskip("mujoco")
    np = pytest.importorskip("numpy")
    rng = random.Random(3)
    shapes = ['<box size="0.3 0.5 0.7"/>', '<sphere radius="0.25"/>', '<cylinder radius="0.2" length="0.6"/>']
    parts = [BASE]
    for i in range(6):
        cols = "".join(
            f'<collision><origin xyz="{rng.uniform(-1, 1)!r} {rng.uniform(-1, 1)!r} {rng.uniform(-1, 1)!r}" '
            f'rpy="{rng.uniform(-3, 3)!r} {rng.uniform(-3, 3)!r} {rng.uniform(-3, 3)!r}"/><geometry>{shapes[(i + k) % 3]}'
            f'</geometry></collision>' for k in range(1 + i % 3))
        parts.append(f'<link name="l{i}">{cols}</link><joint name="j{i}" type="revolute"><parent link="base"/>'
                     f'<child link="l{i}"/><axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint>')
    original = robot(*parts)
    path = write(tmp_path / "prim.urdf", original)
    out = q.doctor(path, repair=True)["repair"]["out"]

    def bodies(text, from_geoms):
        # The original: MuJoCo infers each body's inertial from its collision
        # geoms. The repaired file: MuJoCo takes the written inertials as they are.
        flag = "true" if from_geoms else "false"
        text = text.replace('<robot name="r">', f'<robot name="r"><mujoco><compiler inertiafromgeom="{flag}" '
                            'discardvisual="true" fusestatic="false"/></mujoco>', 1)
        m = mujoco.MjModel.from_xml_string(text)
        d = mujoco.MjData(m)
        mujoco.mj_forward(m, d)
        out = {}
        for i in range(6):
            b = m.body(f"l{i}").id
            out[i] = (m.body_mass[b], d.xipos[b].copy(), np.sort(m.body_inertia[b]))
        return out

    want = bodies(original, True)
    got = bodies(pathlib.Path(out).read_text().replace('<?xml version="1.0"?>\n', ""), False)
    for i in range(6):
        for a, b in zip(got[i], want[i]):
            assert np.allclose(a, b, rtol=1e-9, atol=1e-12), (i, a, b)


# ---- real descriptions --------------------------------------------------------------

def erd_robots():
    candidates = [os.environ.get("EXAMPLE_ROBOT_DATA_DIR", "")]
    candidates += [os.path.join(p, "cmeel.prefix", "share", "example-robot-data", "robots") for p in sys.path]
    return next((pathlib.Path(c) for c in candidates if c and os.path.isdir(c)), None)


def stripped_copy(src, dst, robots):
    """The description with package:// made absolute and every non-root link's
    <inertial> removed; returns the parsed tree's links by name."""
    import xml.etree.ElementTree as ET
    text = src.read_text().replace("package://example-robot-data/robots/", str(robots) + "/")
    root = ET.fromstring(text)
    children = {j.find("child").get("link") for j in root.findall("joint")}
    for link in root.findall("link"):
        if link.get("name") in children:
            for el in link.findall("inertial"):
                link.remove(el)
    dst.write_text(ET.tostring(root, encoding="unicode"))
    return {l.get("name"): l for l in root.findall("link")}


def expected_inertial(link, trimesh, np):
    """Mass, centre and inertia about it of a link's collision shapes at 1000 kg/m^3."""
    parts = []
    for col in link.findall("collision"):
        g = list(col.find("geometry"))[0]
        if g.tag == "mesh":
            loaded = trimesh.load(g.get("filename"), process=False)
            mesh = trimesh.Trimesh(loaded.vertices, loaded.faces, process=False)
        else:
            mesh = trimesh.creation.box(extents=[float(v) for v in g.get("size").split()])
        o = col.find("origin")
        xyz = [float(v) for v in (o.get("xyz", "0 0 0") if o is not None else "0 0 0").split()]
        rpy = [float(v) for v in (o.get("rpy", "0 0 0") if o is not None else "0 0 0").split()]
        rot = np.array(rpy_matrix(*rpy))
        p = mesh.mass_properties
        m = 1000 * p["volume"]
        parts.append((m, rot @ p["center_mass"] + xyz, 1000 * rot @ (p["inertia"] / p["density"]) @ rot.T))
    total = sum(m for m, _, _ in parts)
    c = sum(m * np.asarray(cc) for m, cc, _ in parts) / total
    inertia = np.zeros((3, 3))
    for m, cc, i in parts:
        d = np.asarray(cc) - c
        inertia += i + m * (d @ d * np.eye(3) - np.outer(d, d))
    return total, c, inertia


def test_panda_inertials_recomputed_from_its_collision_geometry(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    np = pytest.importorskip("numpy")
    robots = erd_robots()
    if robots is None or not (robots / "panda_description/urdf/panda.urdf").exists():
        pytest.skip("example-robot-data is not installed")
    src = tmp_path / "panda.urdf"
    links = stripped_copy(robots / "panda_description/urdf/panda.urdf", src, robots)
    out = tmp_path / "panda.out.urdf"
    r = q.doctor(str(src), repair=True, out=str(out))["repair"]
    assert [(s["target"], s["detail"]) for s in r["skipped"]] == [
        (n, "no usable <collision> or <visual> geometry to derive an inertial from")
        for n in ("panda_link8", "panda_hand_tcp")]
    import xml.etree.ElementTree as ET
    written = {l.get("name"): l for l in ET.parse(out).getroot().findall("link")}
    computed = [a["target"] for a in r["applied"] if a["code"] == "A001"]
    assert len(computed) == 10
    for name in computed:
        m, c, t = expected_inertial(links[name], trimesh, np)
        gm, gc, gt = written_inertial(written[name])
        assert close(gm, m, 1e-10) and close(gc, c, 1e-10) and close(gt, t, 1e-9), name
    q.Robot.from_urdf(str(out))
    mujoco = pytest.importorskip("mujoco")
    text = out.read_text().replace('<?xml version="1.0"?>\n', "")
    text = text.replace('<robot name="panda">', '<robot name="panda"><mujoco><compiler discardvisual="true" '
                        'fusestatic="false" strippath="false"/></mujoco>', 1)
    mujoco.MjModel.from_xml_string(text)


def test_ur10_open_forearm_is_skipped(tmp_path):
    robots = erd_robots()
    if robots is None or not (robots / "ur_description/urdf/ur10_robot.urdf").exists():
        pytest.skip("example-robot-data is not installed")
    src = tmp_path / "ur10.urdf"
    stripped_copy(robots / "ur_description/urdf/ur10_robot.urdf", src, robots)
    r = q.doctor(str(src), repair=True, out=str(tmp_path / "ur10.out.urdf"))["repair"]
    forearm = [s for s in r["skipped"] if s["target"] == "forearm_link"]
    assert len(forearm) == 1
    assert forearm[0]["detail"] == (
        f"mesh `{robots}/ur_description/meshes/ur10/collision/forearm.stl` is open, degenerate, or inconsistently "
        "wound (a shared edge without its reverse partner, or a signed volume of ~0) — no honest inertial can be derived")
