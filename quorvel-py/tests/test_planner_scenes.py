"""Planner paths on the primitive arm among cluttered boxes, checked three ways:
every waypoint is free by our collision model, the share that passes `verify`
(twice the planner's edge resolution), and the share that an independent
check finds free at four times the planner's resolution: pinocchio places the
URDF's collision geometry and coal tests it (test-only oracles; the coal part
skips when either is absent). Sampled edge checks may step over thin obstacles,
so both shares are reported rather than required to be 100%."""
import json
import math
import os
import random
import xml.etree.ElementTree as ET

import pytest

from quorvel import _quorvel as qv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorvel-collision", "tests", "data")
with open(os.path.join(DATA, "arm7_scenes.json")) as f:
    SCENES = json.load(f)
ARM = os.path.join(DATA, SCENES["robot"])
EDGE_RESOLUTION = 0.05  # the Planner class's setting
SEEDS = (1, 2, 3, 4)
EXTRA_PAIRS = 1


def boxes_of(scene):
    return [(tuple(c), tuple(h)) for c, h in scene["boxes"]]


def lerp(a, b, t):
    return [x + t * (y - x) for x, y in zip(a, b)]


def dist(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def densify(path, spacing):
    out = [path[0]]
    for a, b in zip(path, path[1:]):
        n = max(1, math.ceil(dist(a, b) / spacing))
        out.extend(lerp(a, b, k / n) for k in range(1, n + 1))
    return out


def pairs(arm, scene):
    """The scene's own pair, then free pairs (with clearance) whose straight edge is blocked."""
    clear = qv.CollisionModel(arm, ground=scene["ground"], boxes=boxes_of(scene),
                              margin=SCENES["margin_for_clearance"])
    bare = qv.CollisionModel(arm, ground=scene["ground"], boxes=boxes_of(scene))
    limits = arm.joint_limits
    rng = random.Random(scene["name"])
    out = [(scene["start"], scene["goal"])]
    while len(out) < 1 + EXTRA_PAIRS:
        a, b = ([rng.uniform(lo, hi) for lo, hi in limits] for _ in range(2))
        if clear.query(a)["collision"] or clear.query(b)["collision"]:
            continue
        if any(bare.query(q)["collision"] for q in densify([a, b], EDGE_RESOLUTION)):
            out.append((a, b))
    return out


@pytest.fixture(scope="module")
def arm():
    return qv.Robot.from_urdf(ARM)


@pytest.fixture(scope="module")
def runs(arm):
    """(scene, seed, path) for every scene, pair and seed."""
    out = []
    for scene in SCENES["scenes"]:
        for i, (start, goal) in enumerate(pairs(arm, scene)):
            for seed in SEEDS if i == 0 else SEEDS[:1]:
                p = qv.Planner(arm, ground=scene["ground"], boxes=boxes_of(scene), seed=seed)
                out.append((scene, p, p.plan(start, goal), start, goal))
    return out


def test_waypoints_free_and_verify_share(arm, runs):
    passed = 0
    for scene, planner, path, start, goal in runs:
        assert path[0] == start and path[-1] == goal
        cm = qv.CollisionModel(arm, ground=scene["ground"], boxes=boxes_of(scene))
        for w in path:
            assert cm.query(w)["collision"] is False, scene["name"]
        passed += planner.verify(path)
    print("\nverify: %d of %d paths pass (%.1f%%)" % (passed, len(runs), 100.0 * passed / len(runs)))
    assert passed * 10 >= len(runs) * 8


# ---- the independent check ------------------------------------------------------------


def floats(text, default):
    return [float(x) for x in text.split()] if text else default


def rpy_matrix(np, r, p, y):
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    return np.array([[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
                     [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
                     [-sp, cp * sr, cp * cr]])


class CoalArm:
    """The arm's collision geometry read from the URDF, placed by pinocchio."""

    def __init__(self, np, coal, pin, urdf):
        self.np, self.coal, self.pin = np, coal, pin
        self.model = pin.buildModelFromUrdf(urdf)
        self.data = self.model.createData()
        root = ET.parse(urdf).getroot()
        # Body of each link: the movable joint that carries it (None on the base).
        joint_of = {}
        parent_link = {}
        for j in root.findall("joint"):
            parent_link[j.find("child").get("link")] = (j.find("parent").get("link"), j.get("type"), j.get("name"))
        def body(link):
            while link in parent_link:
                parent, kind, name = parent_link[link]
                if kind != "fixed":
                    return name
                link = parent
            return None
        parent_body = {}
        for j in root.findall("joint"):
            if j.get("type") != "fixed":
                parent_body[j.get("name")] = body(j.find("parent").get("link"))
        self.colliders = []  # (link, body, geometry, local transform, bounding radius)
        for link in root.findall("link"):
            name = link.get("name")
            for c in link.findall("collision"):
                o = c.find("origin")
                xyz = floats(o.get("xyz") if o is not None else None, [0.0, 0.0, 0.0])
                rpy = floats(o.get("rpy") if o is not None else None, [0.0, 0.0, 0.0])
                g = list(c.find("geometry"))[0]
                if g.tag == "box":
                    size = floats(g.get("size"), None)
                    geom, radius = coal.Box(*size), 0.5 * math.sqrt(sum(s * s for s in size))
                elif g.tag == "sphere":
                    r = float(g.get("radius"))
                    geom, radius = coal.Sphere(r), r
                elif g.tag in ("cylinder", "capsule"):
                    r, length = float(g.get("radius")), float(g.get("length"))
                    geom = (coal.Cylinder if g.tag == "cylinder" else coal.Capsule)(r, length)
                    radius = math.hypot(r, length / 2) + (r if g.tag == "capsule" else 0.0)
                else:
                    raise AssertionError("unexpected geometry " + g.tag)
                local = pin.SE3(rpy_matrix(np, *rpy), np.array(xyz))
                self.colliders.append((name, body(name), geom, local, radius))
        # Pairs tested for self-collision: different links whose bodies are neither
        # the same nor joined by one joint (two base-fixed links are skipped too).
        self.pairs = []
        for i, (la, ba, *_) in enumerate(self.colliders):
            for j in range(i + 1, len(self.colliders)):
                lb, bb = self.colliders[j][0], self.colliders[j][1]
                if la == lb or ba == bb:
                    continue
                if ba is not None and bb is not None and (parent_body.get(ba) == bb or parent_body.get(bb) == ba):
                    continue
                self.pairs.append((i, j))
        self.frame_ids = [self.model.getFrameId(c[0]) for c in self.colliders]

    def placed(self, q):
        pin, np = self.pin, self.np
        pin.framesForwardKinematics(self.model, self.data, np.array(q))
        out = []
        for (_, _, _, local, _), fid in zip(self.colliders, self.frame_ids):
            m = self.data.oMf[fid] * local
            t = self.coal.Transform3s()
            t.setRotation(m.rotation)
            t.setTranslation(m.translation)
            out.append((t, m.translation))
        return out

    def collides(self, q, world):
        coal = self.coal
        placed = self.placed(q)
        req = coal.CollisionRequest()

        def hit(ga, ta, gb, tb):
            res = coal.CollisionResult()
            return coal.collide(ga, ta, gb, tb, req, res) > 0

        for (i, j) in self.pairs:
            (ta, ca), (tb, cb) = placed[i], placed[j]
            if self.np.linalg.norm(ca - cb) > self.colliders[i][4] + self.colliders[j][4]:
                continue
            if hit(self.colliders[i][2], ta, self.colliders[j][2], tb):
                return True
        for k, (t, c) in enumerate(placed):
            geom, radius = self.colliders[k][2], self.colliders[k][4]
            if world["ground"] is not None and c[2] - radius <= world["ground"]:
                if hit(geom, t, world["ground_geom"], coal.Transform3s()):
                    return True
            for box, bt, centre, half in world["boxes"]:
                if all(abs(c[a] - centre[a]) <= half[a] + radius for a in range(3)) and hit(geom, t, box, bt):
                    return True
        return False


def coal_world(np, coal, scene):
    boxes = []
    for c, h in scene["boxes"]:
        t = coal.Transform3s()
        t.setTranslation(np.array(c, dtype=float))
        boxes.append((coal.Box(*(2.0 * x for x in h)), t, c, h))
    ground = scene["ground"]
    return {"ground": ground, "boxes": boxes,
            "ground_geom": coal.Halfspace(np.array([0.0, 0.0, 1.0]), ground) if ground is not None else None}


def test_independent_check_share(runs):
    np = pytest.importorskip("numpy")
    coal = pytest.importorskip("coal")
    pin = pytest.importorskip("pinocchio")
    checker = CoalArm(np, coal, pin, ARM)
    free = both = 0
    for scene, planner, path, start, goal in runs:
        world = coal_world(np, coal, scene)
        # The oracle sees the endpoints free and the straight segment blocked.
        assert not checker.collides(start, world) and not checker.collides(goal, world)
        assert any(checker.collides(q, world) for q in densify([start, goal], EDGE_RESOLUTION / 4)), scene["name"]
        ok = not any(checker.collides(q, world) for q in densify(path, EDGE_RESOLUTION / 4))
        free += ok
        both += ok and planner.verify(path)
    print("\ncoal at resolution %.4f: %d of %d paths free (%.1f%%), %d free by both coal and verify"
          % (EDGE_RESOLUTION / 4, free, len(runs), 100.0 * free / len(runs), both))
    assert free * 10 >= len(runs) * 8
