"""Full collision queries from Python: quorvel against pinocchio + coal.

Usage: python bench/collision_coal_bench.py  (needs `pin`, which brings `coal`)

The 7-dof primitive arm (quorvel-collision/tests/data/arm7_prims.urdf) in its
"clutter10" scene: a ground plane and 10 boxes. Both sides check the same pairs:
every collider pair on frames that are neither both on the base nor on one body
or two bodies joined by one joint, and every collider against the ground and
each box. Cylinders are coal boxes of the same extents (quorvel checks a
cylinder as its box); the ground is coal's half-space z <= ground.

quorvel: one CollisionModel.query(q) call, returning its report dict.
coal: one pinocchio.computeCollisions(model, data, geom_model, geom_data, q,
False) call (forward kinematics, geometry placement, every pair), given q as a
numpy array built inside the call. Both answers are compared on every
configuration before timing. Prints the median time per call and the ratio.
"""
import json
import math
import os
import random
import statistics
import sys
import time
import xml.etree.ElementTree as ET

import numpy as np
import pinocchio as pin
import coal

import quorvel._quorvel as qv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quorvel-collision", "tests", "data")
URDF = os.path.join(DATA, "arm7_prims.urdf")
BATCH = 2000
REPEATS = 15


def colliders(path):
    """(link, origin SE3, kind, numbers) of every collision element, document order."""
    out = []
    for link in ET.parse(path).getroot().iter("link"):
        for col in link.iter("collision"):
            o = col.find("origin")
            xyz = [float(v) for v in (o.get("xyz", "0 0 0") if o is not None else "0 0 0").split()]
            rpy = [float(v) for v in (o.get("rpy", "0 0 0") if o is not None else "0 0 0").split()]
            placement = pin.SE3(pin.rpy.rpyToMatrix(*rpy), np.array(xyz))
            g = list(col.find("geometry"))[0]
            out.append((link.get("name"), placement, g.tag, dict(g.attrib)))
    return out


def coal_shape(kind, attrs):
    if kind == "box":
        return coal.Box(*[float(v) for v in attrs["size"].split()])
    if kind == "sphere":
        return coal.Sphere(float(attrs["radius"]))
    r, length = float(attrs["radius"]), float(attrs["length"])
    if kind == "capsule":
        return coal.Capsule(r, length)
    return coal.Box(2 * r, 2 * r, length)  # cylinder as its box


def build_coal(model, scene):
    """The geometry model and, per collision pair, the quorvel report entry it
    stands for: ("self", link a, link b) or ("world", link)."""
    gm = pin.GeometryModel()
    joint_of = []
    links = [c[0] for c in colliders(URDF)]
    meaning = []
    for k, (link, origin, kind, attrs) in enumerate(colliders(URDF)):
        f = model.frames[model.getFrameId(link)]
        gm.addGeometryObject(pin.GeometryObject("c%d" % k, f.parentJoint, f.placement * origin, coal_shape(kind, attrs)))
        joint_of.append(f.parentJoint)
    n = len(joint_of)
    for i in range(n):
        for j in range(i + 1, n):
            a, b = joint_of[i], joint_of[j]
            if a == b:
                continue  # same body (also covers two base links)
            if a != 0 and b != 0 and (model.parents[a] == b or model.parents[b] == a):
                continue
            gm.addCollisionPair(pin.CollisionPair(i, j))
            meaning.append(("self", links[i], links[j]))
    world = []
    ground = coal.Halfspace(np.array([0.0, 0.0, 1.0]), scene["ground"])
    world.append(gm.addGeometryObject(pin.GeometryObject("ground", 0, pin.SE3.Identity(), ground)))
    for k, (c, h) in enumerate(scene["boxes"]):
        box = coal.Box(*[2 * v for v in h])
        world.append(gm.addGeometryObject(pin.GeometryObject("box%d" % k, 0, pin.SE3(np.eye(3), np.array(c)), box)))
    for i in range(n):
        for w in world:
            gm.addCollisionPair(pin.CollisionPair(i, w))
            meaning.append(("world", links[i]))
    return gm, meaning


def coal_report(gd, meaning, frame_index):
    """quorvel's report (self_pairs, world_hits) rebuilt from coal's pair results."""
    pairs, hits = set(), set()
    for res, m in zip(gd.collisionResults, meaning):
        if res.isCollision():
            if m[0] == "self":
                a, b = frame_index[m[1]], frame_index[m[2]]
                pairs.add((min(a, b), max(a, b)))
            else:
                hits.add(frame_index[m[1]])
    return sorted(pairs), sorted(hits)


def median_per_call(fn, configs):
    samples = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        for c in configs:
            fn(c)
        samples.append((time.perf_counter() - t0) / len(configs))
    return statistics.median(samples)


def main():
    with open(os.path.join(DATA, "arm7_scenes.json")) as f:
        scene = next(s for s in json.load(f)["scenes"] if s["name"] == "clutter10")
    robot = qv.Robot.from_urdf(URDF)
    cm = qv.CollisionModel(robot, ground=scene["ground"], boxes=[(tuple(c), tuple(h)) for c, h in scene["boxes"]])
    model = pin.buildModelFromUrdf(URDF)
    if list(model.names)[1:] != robot.joint_names:
        sys.exit("joint orders differ")
    data = model.createData()
    gm, meaning = build_coal(model, scene)
    gd = pin.GeometryData(gm)
    frame_index = {name: i for i, name in enumerate(robot.frame_names())}
    rng = random.Random(42)
    configs = [[rng.uniform(lo, hi) for lo, hi in robot.joint_limits] for _ in range(BATCH)]

    disagree = colliding = 0
    for c in configs:
        ours = cm.query(c)
        hit = pin.computeCollisions(model, data, gm, gd, np.asarray(c), False)
        disagree += (ours["collision"] != hit or (ours["self_pairs"], ours["world_hits"]) != coal_report(gd, meaning, frame_index))
        colliding += ours["collision"]
    print("pairs checked per query: %d (quorvel and coal)" % len(gm.collisionPairs))
    print("configurations in collision: %d of %d; reports (self pairs, world hits) that differ: %d" % (colliding, BATCH, disagree))

    def coal_query(c):
        return pin.computeCollisions(model, data, gm, gd, np.asarray(c), False)

    t_q = median_per_call(cm.query, configs)
    t_c = median_per_call(coal_query, configs)
    print("quorvel CollisionModel.query       %8.2f us" % (t_q * 1e6))
    print("pinocchio.computeCollisions (coal) %8.2f us" % (t_c * 1e6))
    print("ratio coal / quorvel               %8.2f" % (t_c / t_q))


if __name__ == "__main__":
    main()
