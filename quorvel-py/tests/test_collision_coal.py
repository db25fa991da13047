"""Cross-check of the collision model against coal (test-only oracle, skips when absent).

Each pair puts collider A on the fixed base and collider B on a frame carried by
three prismatic and three revolute joints, so q places B anywhere; base-fixed
and moving frames are always tested against each other. Cylinders are compared
as coal boxes of the same extents (the model checks a cylinder as its box)."""
import math
import os

import pytest

np = pytest.importorskip("numpy")
coal = pytest.importorskip("coal")
from quorvel import _quorvel as qv  # noqa: E402

KINDS = ("box", "sphere", "capsule", "cylinder", "hull")
POLYTOPES = {"box", "cylinder", "hull"}
ROBOTS_PER_COMBO = 8
POSES_PER_ROBOT = 50  # 25 combos x 8 x 50 = 10,000 pairs
NEAR_ZERO = 1e-6


def random_shape(rng, kind):
    if kind == "box":
        return {"kind": kind, "half": rng.uniform(0.05, 0.4, 3)}
    if kind == "sphere":
        return {"kind": kind, "r": rng.uniform(0.05, 0.35)}
    if kind in ("capsule", "cylinder"):
        return {"kind": kind, "r": rng.uniform(0.04, 0.25), "len": rng.uniform(0.0, 0.6)}
    # Points on a random ellipsoid: every one is a hull vertex.
    n = int(rng.integers(8, 40))
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    return {"kind": kind, "points": d * rng.uniform(0.08, 0.4, 3) + rng.uniform(-0.05, 0.05, 3)}


def write_stl(path, points):
    pts = list(points)
    while len(pts) % 3:
        pts.append(pts[0])
    with open(path, "w") as f:
        f.write("solid hull\n")
        for i in range(0, len(pts), 3):
            f.write(" facet normal 0 0 0\n  outer loop\n")
            for p in pts[i:i + 3]:
                f.write("   vertex %r %r %r\n" % tuple(float(x) for x in p))
            f.write("  endloop\n endfacet\n")
        f.write("endsolid hull\n")


def geometry_xml(shape, stl):
    k = shape["kind"]
    if k == "box":
        return '<box size="%r %r %r"/>' % tuple(float(2 * h) for h in shape["half"])
    if k == "sphere":
        return '<sphere radius="%r"/>' % float(shape["r"])
    if k in ("capsule", "cylinder"):
        return '<%s radius="%r" length="%r"/>' % (k, float(shape["r"]), float(shape["len"]))
    return '<mesh filename="%s"/>' % stl


def pair_urdf(directory, tag, a, b):
    """Base link with A; B on `carrier`, placed by x, y, z slides and z, y, x turns."""
    geoms = []
    for name, shape in (("a", a), ("b", b)):
        stl = "%s_%s.stl" % (tag, name)
        if shape["kind"] == "hull":
            write_stl(os.path.join(directory, stl), shape["points"])
        geoms.append(geometry_xml(shape, stl))
    joints = [("px", "prismatic", "1 0 0"), ("py", "prismatic", "0 1 0"), ("pz", "prismatic", "0 0 1"),
              ("rz", "revolute", "0 0 1"), ("ry", "revolute", "0 1 0"), ("rx", "revolute", "1 0 0")]
    links = ["l_px", "l_py", "l_pz", "l_rz", "l_ry", "carrier"]
    xml = ['<robot name="pair">', '<link name="base"><collision>%s</collision></link>'
           % ("<geometry>%s</geometry>" % geoms[0])]
    parent = "base"
    for (jn, kind, axis), child in zip(joints, links):
        xml.append('<joint name="%s" type="%s"><parent link="%s"/><child link="%s"/><axis xyz="%s"/>'
                   '<limit lower="-10" upper="10" effort="1" velocity="1"/></joint>' % (jn, kind, parent, child, axis))
        body = "<collision><geometry>%s</geometry></collision>" % geoms[1] if child == "carrier" else ""
        xml.append('<link name="%s">%s</link>' % (child, body))
        parent = child
    xml.append("</robot>")
    path = os.path.join(directory, tag + ".urdf")
    with open(path, "w") as f:
        f.write("\n".join(xml))
    return path


def coal_geometry(shape):
    k = shape["kind"]
    if k == "box":
        return coal.Box(*(2 * shape["half"]))
    if k == "sphere":
        return coal.Sphere(shape["r"])
    if k == "capsule":
        return coal.Capsule(shape["r"], shape["len"])
    if k == "cylinder":
        return coal.Box(2 * shape["r"], 2 * shape["r"], shape["len"])
    v = coal.StdVec_Vec3s()
    for p in shape["points"]:
        v.append(np.array(p, dtype=float))
    return coal.Convex.convexHull(v, False, None)


def transform(m):
    t = coal.Transform3s()
    t.setRotation(np.array(m)[:3, :3])
    t.setTranslation(np.array(m)[:3, 3])
    return t


def coal_signed_distance(ga, ta, gb, tb):
    """(overlap, signed distance, normal A->B or None) from coal with tight tolerances."""
    req = coal.CollisionRequest()
    req.enable_contact = True
    req.security_margin = 0.0
    req.gjk_tolerance = 1e-10
    req.epa_tolerance = 1e-10
    req.epa_max_iterations = 1000
    res = coal.CollisionResult()
    if coal.collide(ga, ta, gb, tb, req, res):
        c = res.getContact(0)
        return True, c.penetration_depth, np.array(c.normal)
    dreq = coal.DistanceRequest()
    dreq.gjk_tolerance = 1e-10
    dres = coal.DistanceResult()
    coal.distance(ga, ta, gb, tb, dreq, dres)
    return False, dres.min_distance, None


def box_box_depth(ha, hb, rb, tb):
    """Exact penetration depth of box A (identity pose) and box B: the smallest
    overlap over the 15 separating-axis candidates."""
    axes = [np.eye(3)[i] for i in range(3)] + [rb[:, j] for j in range(3)]
    for i in range(3):
        for j in range(3):
            c = np.cross(np.eye(3)[i], rb[:, j])
            if np.linalg.norm(c) > 1e-9:
                axes.append(c / np.linalg.norm(c))
    best = math.inf
    for ax in axes:
        ra = sum(ha[k] * abs(ax[k]) for k in range(3))
        rbb = sum(hb[k] * abs(ax @ rb[:, k]) for k in range(3))
        best = min(best, ra + rbb - abs(ax @ tb))
    return best


def half_extents(shape):
    if shape["kind"] == "box":
        return np.array(shape["half"])
    return np.array([shape["r"], shape["r"], shape["len"] / 2])


def test_agrees_with_coal_on_random_pairs(tmp_path):
    rng = np.random.default_rng(20240613)
    stats = {"pairs": 0, "near_zero": 0, "overlap": 0, "mismatch": [], "contacts": 0, "contact_bad": [],
             "box_ref": 0, "box_ref_bad": [], "no_contact": 0}
    combo = 0
    for ka in KINDS:
        for kb in KINDS:
            for r in range(ROBOTS_PER_COMBO):
                a, b = random_shape(rng, ka), random_shape(rng, kb)
                tag = "p%d_%d" % (combo, r)
                robot = qv.Robot.from_urdf(pair_urdf(str(tmp_path), tag, a, b))
                cm = qv.CollisionModel(robot)
                assert cm.num_colliders == 2
                ga, gb = coal_geometry(a), coal_geometry(b)
                ta = coal.Transform3s()
                for _ in range(POSES_PER_ROBOT):
                    q = list(rng.uniform(-0.6, 0.6, 3)) + list(rng.uniform(-math.pi, math.pi, 3))
                    pose = robot.fk(q, "carrier")
                    tb = transform(pose)
                    hit, dist, normal = coal_signed_distance(ga, ta, gb, tb)
                    stats["pairs"] += 1
                    if abs(dist) <= NEAR_ZERO:
                        stats["near_zero"] += 1
                        continue
                    ours = qv.CollisionModel.query(cm, q)["collision"]
                    stats["overlap"] += hit
                    if ours != hit:
                        stats["mismatch"].append((ka, kb, q, dist))
                        continue
                    if not hit or ka not in POLYTOPES or kb not in POLYTOPES:
                        continue
                    contacts = cm.contacts(q)
                    if not contacts:
                        stats["no_contact"] += 1
                        continue
                    assert len(contacts) == 1 and contacts[0][:2] == (0, 6)
                    c = contacts[0][2]
                    stats["contacts"] += 1
                    if abs(c["depth"] + dist) > 1e-5 or np.linalg.norm(np.array(c["normal"]) - normal) > 1e-5:
                        stats["contact_bad"].append((ka, kb, q, c["depth"], -dist, c["normal"], normal))
                    if ka != "hull" and kb != "hull":
                        rm = np.array(pose)[:3, :3]
                        ref = box_box_depth(half_extents(a), half_extents(b), rm, np.array(pose)[:3, 3])
                        stats["box_ref"] += 1
                        if abs(c["depth"] - ref) > 1e-9:
                            stats["box_ref_bad"].append((ka, kb, q, c["depth"], ref))
            combo += 1
    print("coal cross-check:", {k: (len(v) if isinstance(v, list) else v) for k, v in stats.items()})
    assert stats["pairs"] == 10000
    assert stats["near_zero"] < 50
    assert 2000 < stats["overlap"] < 8000
    assert stats["mismatch"] == []
    assert stats["contacts"] > 500 and stats["no_contact"] <= stats["contacts"] // 100
    assert stats["contact_bad"] == []
    assert stats["box_ref"] > 100 and stats["box_ref_bad"] == []
