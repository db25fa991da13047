"""The shared collision fixtures stay what the planning tests rely on: the
primitive arm's scenes have free start and goal configurations joined by a
blocked straight segment, and the base never meets the first link."""
import json
import math
import os
import random

import pytest

from quorvel import _quorvel as qv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorvel-collision", "tests", "data")


def load_scenes():
    with open(os.path.join(DATA, "arm7_scenes.json")) as f:
        return json.load(f)


SCENES = load_scenes()


@pytest.fixture(scope="module")
def arm():
    return qv.Robot.from_urdf(os.path.join(DATA, SCENES["robot"]))


def boxes_of(scene):
    return [(tuple(c), tuple(h)) for c, h in scene["boxes"]]


@pytest.mark.parametrize("scene", SCENES["scenes"], ids=lambda s: s["name"])
def test_scene_endpoints_free_and_direct_path_blocked(arm, scene):
    cm = qv.CollisionModel(arm, ground=scene["ground"], boxes=boxes_of(scene), margin=SCENES["margin_for_clearance"])
    assert cm.query(scene["start"])["collision"] is False
    assert cm.query(scene["goal"])["collision"] is False
    bare = qv.CollisionModel(arm, ground=scene["ground"], boxes=boxes_of(scene))
    a, b = scene["start"], scene["goal"]
    n = math.ceil(max(abs(y - x) for x, y in zip(a, b)) / 0.01)
    hits = [bare.query([x + (y - x) * k / n for x, y in zip(a, b)])["collision"] for k in range(n + 1)]
    assert any(hits) is scene["direct_path_blocked"]


def test_arm_base_and_first_link_are_tested_but_never_collide(arm):
    # Frame 0 (base_link) and frame 1 (link1) are a base-fixed and a first moving
    # frame, so the pair is tested; the fixture keeps them apart everywhere.
    cm = qv.CollisionModel(arm)
    rng = random.Random(3)
    lims = arm.joint_limits
    for _ in range(2000):
        q = [rng.uniform(lo, hi) for lo, hi in lims]
        assert (0, 1) not in cm.query(q)["self_pairs"]
    assert cm.num_colliders == 10 and cm.uncovered_frames == 0


def test_slider_boxes_touch_at_one_and_part_just_beyond():
    cm = qv.CollisionModel(qv.Robot.from_urdf(os.path.join(DATA, "prismatic_boxes.urdf")))
    assert cm.query([1.0])["self_pairs"] == [(0, 1)]
    assert cm.query([1.000001])["collision"] is False
