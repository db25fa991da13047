"""Compute graphs from Python: the reader's messages through validate_graph,
the diagnostics dict, argument conversion, and random graphs against
networkx's cycle detection."""
import json
import math
import os
import random

import pytest

import quorvel._quorvel as q

# Two revolute joints; frames base, link1, tool. The inertial data is optional
# so that both kinds of model can be made.
TWO_JOINTS = """<robot name="two">
  <link name="base"/>
  <link name="link1">{inertial}</link>
  <link name="tool">{inertial}</link>
  <joint name="j0" type="revolute"><parent link="base"/><child link="link1"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="10" velocity="1"/></joint>
  <joint name="j1" type="revolute"><parent link="link1"/><child link="tool"/><origin xyz="0.5 0 0"/>
    <axis xyz="0 1 0"/><limit lower="-3" upper="3" effort="10" velocity="1"/></joint>
</robot>"""
INERTIAL = '<inertial><mass value="1"/><inertia ixx="0.01" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial>'


@pytest.fixture(scope="module")
def robots(tmp_path_factory):
    d = tmp_path_factory.mktemp("graph")
    out = {}
    for name, inertial in (("inertial", INERTIAL), ("bare", "")):
        path = d / (name + ".urdf")
        path.write_text(TWO_JOINTS.format(inertial=inertial))
        out[name] = q.Robot.from_urdf(str(path))
    return out


def kind_doc(kind):
    return '{"nodes":[{"id":"a","kind":%s}],"edges":[]}' % kind


ALL_TAGS = ("`startConfig`, `goalPose`, `namedConfig`, `ik`, `moveJ`, `moveL`, `planRrt`, `control`, "
            "`gravityDrop`, `collisionCheck`, `view`, `scope`")

READER_CASES = [
    ('{"edges":[]}', "missing field `nodes` at line 1 column 12"),
    ('{"nodes":[],"edges":[],"nodes":[]}', "duplicate field `nodes` at line 1 column 30"),
    ('{"nodes":[],"edges":[],"metadata":null}', "invalid type: null, expected struct GraphMeta at line 1 column 38"),
    ("[[]]", "invalid length 1, expected struct GraphDoc with 3 elements at line 1 column 4"),
    ("[[],[],{},5]", "trailing characters at line 1 column 11"),
    ("5", "invalid type: integer `5`, expected struct GraphDoc at line 1 column 1"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  ", "EOF while parsing a value at line 1 column 2"),
    (kind_doc('{"q":[0]}'), "missing field `type` at line 1 column 36"),
    (kind_doc('{"type":"StartConfig","q":[0]}'),
     "unknown variant `StartConfig`, expected one of " + ALL_TAGS + " at line 1 column 48"),
    (kind_doc('{"type":"planRrt","seed":-1}'), "invalid value: integer `-1`, expected u64 at line 1 column 56"),
    (kind_doc('{"type":"planRrt","seed":1.0}'),
     "invalid type: floating point `1.0`, expected u64 at line 1 column 57"),
    (kind_doc('{"type":"planRrt","seed":1e3}'),
     "invalid type: floating point `1000.0`, expected u64 at line 1 column 57"),
    (kind_doc('{"type":"goalPose","m":[%s]}' % ",".join(["0"] * 15)),
     "invalid length 15, expected an array of length 16 at line 1 column 83"),
    (kind_doc('{"type":"goalPose","m":[%s]}' % ",".join(["0"] * 17)),
     "invalid length 17, expected 16 elements in sequence at line 1 column 87"),
    (kind_doc('["ik"]'), "invalid length 0, expected struct variant NodeKind::Ik with 2 elements at line 1 column 34"),
    ('{"nodes":[],"edges":[{"from":"a","to":"b","fromPort":1e400}]}', "number out of range at line 1 column 58"),
    (kind_doc('{"type":"view","note":%s}' % ("[" * 124 + "]" * 124)),
     "recursion limit exceeded at line 1 column 173"),
]
ACCEPTED = [
    "[[],[]]",
    "[[],[],{}]",
    '{"junk":%s,"nodes":[],"edges":[]}' % ("[" * 1000 + "]" * 1000),
    kind_doc('["ik",null,null]'),
    kind_doc('{"type":"view","note":%s}' % ("[" * 123 + "]" * 123)),
]


def test_reader_messages(robots):
    robot = robots["inertial"]
    for text, message in READER_CASES:
        with pytest.raises(ValueError) as e:
            q.validate_graph(robot, text)
        assert str(e.value) == "invalid graph JSON: " + message, text
    for port in ("1.5", "-1", "null", "true", "{}"):
        text = '{"nodes":[],"edges":[{"from":"a","to":"b","toPort":%s}]}' % port
        with pytest.raises(ValueError, match="^invalid graph JSON: data did not match any variant of untagged "
                                             "enum PortRef at line 1 column"):
            q.validate_graph(robot, text)
    for text in ACCEPTED:
        d = q.validate_graph(robot, text)
        assert d["edge_errors"] == [], text


def test_diagnostics_dict(robots):
    robot = robots["bare"]
    pose = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    doc = {
        "nodes": [
            {"id": "s", "kind": {"type": "startConfig", "q": [0, 0]}},
            {"id": "s", "kind": {"type": "startConfig", "q": [0]}},
            {"id": "p", "kind": {"type": "goalPose", "m": pose}},
            {"id": "j", "kind": {"type": "moveJ"}},
            {"id": "c", "kind": {"type": "control", "kp": 1, "kd": -1}},
            {"id": "v", "kind": {"type": "view"}},
            {"id": "x", "kind": {"type": "scope", "signal": "energy"}},
        ],
        "edges": [
            {"from": "s", "to": "j"},
            {"from": "p", "to": "j", "toPort": "goal"},
            {"from": "nope", "to": "c"},
            {"from": "j", "to": "v"},
            {"from": "v", "to": "x"},
            {"from": "s", "to": "j", "toPort": 0},
        ],
    }
    d = q.validate_graph(robot, json.dumps(doc))
    assert list(d) == ["ok", "topo_order", "cycle", "node_errors", "edge_errors"]
    assert d == {
        "ok": False,
        "topo_order": ["s", "s", "p", "c", "j", "v", "x"],
        "cycle": [],
        "node_errors": [
            {"node_id": "s", "message": "duplicate node id `s`"},
            {"node_id": "s", "message": "config length 1 != model.ndof 2"},
            {"node_id": "c", "message": "kp/kd must be finite and non-negative"},
            {"node_id": "c", "message": "Control requires a model with <inertial> data (has_inertia)"},
            {"node_id": "x", "message": "scope signal `energy` requires has_inertia"},
            {"node_id": "j", "message": "required input port `goal` is not connected"},
            {"node_id": "c", "message": "required input port `start` is not connected"},
            {"node_id": "c", "message": "required input port `goal` is not connected"},
            {"node_id": "x", "message": "required input port `clip` is not connected"},
        ],
        "edge_errors": [
            {"edge_index": 1, "message": "type mismatch: `p.pose` is Pose but `j.goal` expects [Config]"},
            {"edge_index": 2, "message": "edge `from` references unknown node `nope`"},
            {"edge_index": 4, "message": "`from` port Index(0) not found on node `v` (out ports: [])"},
            {"edge_index": 5, "message": "input port `j.start` already fed by edge #0"},
        ],
    }
    assert list(d["node_errors"][0]) == ["node_id", "message"]
    assert list(d["edge_errors"][0]) == ["edge_index", "message"]

    cyc = q.validate_graph(robot, json.dumps({
        "nodes": [{"id": i, "kind": {"type": "view"}} for i in "abcd"],
        "edges": [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}, {"from": "b", "to": "c"}]}))
    assert cyc["ok"] is False and cyc["topo_order"] == [] and cyc["cycle"] == ["a", "b", "c"]
    assert cyc["node_errors"][-1] == {"node_id": "a", "message": 'graph has a cycle through nodes ["a", "b", "c"]'}

    ok = q.validate_graph(robot=robots["inertial"], graph_json='{"nodes":[],"edges":[],"extra":1}')
    assert ok == {"ok": True, "topo_order": [], "cycle": [], "node_errors": [], "edge_errors": []}


def test_arguments(robots):
    # Both functions: the robot is converted first, then the text, which must be a str.
    for fn in (q.validate_graph, q.run_graph):
        assert fn.__text_signature__ == "(robot, graph_json)"
        with pytest.raises(TypeError) as e:
            fn(robots["inertial"], b'{"nodes":[],"edges":[]}')
        assert getattr(e.value, "__notes__", None) == ["while processing 'graph_json'"]
        with pytest.raises(TypeError) as e:
            fn("robot", b"not even converted")
        assert getattr(e.value, "__notes__", None) == ["while processing 'robot'"]
        with pytest.raises(ValueError) as e:
            fn(graph_json="", robot=robots["bare"])
        assert str(e.value) == "invalid graph JSON: EOF while parsing a value at line 1 column 0"


# ---- random graphs against networkx ----------------------------------------

KINDS = [
    {"type": "startConfig", "q": [0, 0]},
    {"type": "goalPose", "m": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]},
    {"type": "ik"},
    {"type": "moveJ"},
    {"type": "planRrt", "seed": 3},
    {"type": "collisionCheck"},
    {"type": "view"},
    {"type": "scope", "signal": "t"},
]
PORTS = [None, 0, 1, 2, "config", "pose", "clip", "goal", "start", "seed"]


def random_graph(rng):
    n = rng.randint(0, 40)
    pool = ["n%d" % i for i in range(max(1, n))]
    ids = [rng.choice(pool) if rng.random() < 0.15 else "n%d" % i for i in range(n)]
    nodes = [{"id": i, "kind": rng.choice(KINDS)} for i in ids]
    edges = []
    for _ in range(rng.randint(0, 80)):
        e = {"from": rng.choice(ids) if ids and rng.random() < 0.9 else "ghost",
             "to": rng.choice(ids) if ids and rng.random() < 0.9 else "ghost"}
        for key in ("fromPort", "toPort"):
            p = rng.choice(PORTS)
            if p is not None:
                e[key] = p
        edges.append(e)
    return ids, {"nodes": nodes, "edges": edges}


def test_random_graphs_against_networkx(robots):
    nx = pytest.importorskip("networkx")
    rng = random.Random(20261212)
    robot = robots["inertial"]
    cyclic = 0
    for _ in range(300):
        ids, doc = random_graph(rng)
        d = q.validate_graph(robot, json.dumps(doc))
        first = {}
        for i, name in enumerate(ids):
            first.setdefault(name, i)
        g = nx.MultiDiGraph()
        g.add_nodes_from(range(len(ids)))
        for e in doc["edges"]:
            if e["from"] in first and e["to"] in first:
                g.add_edge(first[e["from"]], first[e["to"]])
        if nx.is_directed_acyclic_graph(g):
            assert d["cycle"] == []
            assert sorted(d["topo_order"]) == sorted(ids)
            pos = {}
            for k, name in enumerate(d["topo_order"]):
                pos.setdefault(name, []).append(k)
            for a, b in g.edges():
                # An id may be borne by several nodes; only the first has edges.
                assert min(pos[ids[a]]) < max(pos[ids[b]])
                if len(pos[ids[a]]) == 1 and len(pos[ids[b]]) == 1:
                    assert pos[ids[a]][0] < pos[ids[b]][0]
        else:
            cyclic += 1
            assert d["topo_order"] == []
            seeds = set()
            for comp in nx.strongly_connected_components(g):
                if len(comp) > 1:
                    seeds |= comp
            seeds |= {u for u, v in g.edges() if u == v}
            stuck = set(seeds)
            for s in seeds:
                stuck |= nx.descendants(g, s)
            assert d["cycle"] == [ids[i] for i in range(len(ids)) if i in stuck]
            assert d["ok"] is False
            assert d["node_errors"][-1]["node_id"] == d["cycle"][0]
    assert 30 < cyclic < 270


# ---- run_graph ---------------------------------------------------------------

ARM6 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "arm_description", "urdf",
                    "arm6.urdf")
Q0 = [0.0, -0.5, 0.5, 0.0, 0.5, 0.0]
Q_TARGET = [0.4, -0.8, 1.0, -0.3, 0.6, 0.2]
KP, KD = 400.0, 40.0
SIGNALS = ["q0", "q1", "q2", "q3", "q4", "q5", "qd0", "tip_z"]


@pytest.fixture(scope="module")
def arm6():
    return q.Robot.from_urdf(ARM6)


def column_major(rows):
    return [rows[r][c] for c in range(4) for r in range(4)]


def chain(pose, with_control=True, plan_seed=None):
    nodes = [
        {"id": "s", "kind": {"type": "startConfig", "q": Q0}},
        {"id": "p", "kind": {"type": "goalPose", "m": pose}},
        {"id": "k", "kind": {"type": "ik"}},
        {"id": "j", "kind": {"type": "moveJ"}},
        {"id": "cc", "kind": {"type": "collisionCheck", "ground": -0.5, "boxes": [[[2, 2, 2], [0.2, 0.2, 0.2]]]}},
    ]
    edges = [
        {"from": "p", "to": "k"},
        {"from": "s", "to": "j"},
        {"from": "k", "to": "j", "toPort": "goal"},
        {"from": "k", "to": "cc"},
    ]
    for sig in SIGNALS:
        nodes.append({"id": "sc_" + sig, "kind": {"type": "scope", "signal": sig}})
        edges.append({"from": "j", "to": "sc_" + sig})
    if with_control:
        nodes += [{"id": "ctl", "kind": {"type": "control", "kp": KP, "kd": KD}},
                  {"id": "v", "kind": {"type": "view"}},
                  {"id": "en", "kind": {"type": "scope", "signal": "energy"}}]
        edges += [{"from": "s", "to": "ctl"}, {"from": "k", "to": "ctl", "toPort": 1},
                  {"from": "ctl", "to": "v"}, {"from": "ctl", "to": "en"}]
    if plan_seed is not None:
        nodes.append({"id": "r", "kind": {"type": "planRrt", "seed": plan_seed}})
        edges += [{"from": "s", "to": "r"}, {"from": "p", "to": "r", "toPort": "goal"}]
    return json.dumps({"nodes": nodes, "edges": edges})


def joint_limits_of(path):
    """(velocity, effort) limit per movable joint, in document order."""
    import xml.etree.ElementTree as ET
    vel, eff = [], []
    for j in ET.parse(path).getroot().iter("joint"):
        if j.get("type") == "fixed":
            continue
        lim = j.find("limit")
        vel.append(float(lim.get("velocity")) if lim is not None and lim.get("velocity") else None)
        eff.append(float(lim.get("effort")) if lim is not None and lim.get("effort") else None)
    return vel, eff


def control_replica(robot, traj, q0, ticks):
    """The control loop step by step: the trajectory's target, the safety gate,
    computed torque summed column by column, the effort clamp, one 1 ms
    simulator step with damping 0.1."""
    n = robot.ndof
    ranges = robot.joint_limits
    vel, eff = joint_limits_of(ARM6)
    sim = q.Simulator(robot, dt=0.001, damping=0.1, substeps=1)
    sim.reset(q0, [0.0] * n)
    last = [min(max(x, r[0]), r[1]) if r else x for x, r in zip(q0, ranges)]
    frames = []
    dur = traj.duration
    for k in range(ticks):
        qk, qdk = list(sim.q), list(sim.qd)
        t = 0.001 * k
        ref_q, ref_qd, ref_qdd = traj.sample(min(t, dur))
        c = []
        for i in range(n):
            v = ref_q[i]
            if ranges[i]:
                v = min(max(v, ranges[i][0]), ranges[i][1])
            if vel[i] is not None:
                m = 0.001 * abs(vel[i])
                delta = v - last[i]
                if abs(delta) > m:
                    v = last[i] + (m if delta > 0 else -m)
            c.append(v)
        last = c
        a = [(ref_qdd[i] + KP * (c[i] - qk[i])) + KD * (ref_qd[i] - qdk[i]) for i in range(n)]
        mm = robot.crba(qk)
        b = robot.rnea(qk, qdk, [0.0] * n, [0.0, 0.0, -9.81])
        tau = [0.0] * n
        for j in range(n):
            for i in range(n):
                p = mm[i][j] * a[j]
                tau[i] = p if j == 0 else tau[i] + p
        tau = [tau[i] + b[i] for i in range(n)]
        tau = [min(max(x, -abs(e)), abs(e)) for x, e in zip(tau, eff)]
        frames.append((t, qk, qdk))
        sim.set_torque(tau)
        sim.step()
    return frames


def test_chain_against_direct_calls(arm6):
    pose = column_major(arm6.fk(Q_TARGET))
    out = q.run_graph(arm6, chain(pose))
    assert list(out) == ["terminal_clip", "scopes", "diagnostics"]
    assert out["diagnostics"]["ok"] is True

    ik = arm6.ik(pose, [0.0] * 6)
    assert ik["success"]
    traj = arm6.move_j(Q0, ik["q"])
    assert traj.duration > 0
    times, qs, qds, _ = traj.sample_uniform(0.01)
    by_signal = {s["signal"]: s for s in out["scopes"]}
    assert [s["node_id"] for s in out["scopes"]][:-1] == ["sc_" + s for s in SIGNALS]
    for i in range(6):
        assert by_signal["q%d" % i]["t"] == times
        assert by_signal["q%d" % i]["y"] == [row[i] for row in qs]
    assert by_signal["qd0"]["y"] == [row[0] for row in qds]
    assert by_signal["tip_z"]["y"] == [arm6.fk(row)[2][3] for row in qs]

    ticks = math.ceil(traj.duration / 0.001) + 2000
    stride = max(ticks // 2000, 1)
    frames = control_replica(arm6, traj, Q0, ticks)
    kept = [f for i, f in enumerate(frames) if i % stride == 0 or i == ticks - 1]
    clip = out["terminal_clip"]
    assert list(clip) == ["times", "qs", "qds"]
    assert clip["times"] == [f[0] for f in kept]
    assert clip["qs"] == [f[1] for f in kept]
    assert clip["qds"] == [f[2] for f in kept]
    assert by_signal["energy"]["t"] == clip["times"]

    report = q.CollisionModel(arm6, ground=-0.5, boxes=[((2, 2, 2), (0.2, 0.2, 0.2))]).query(ik["q"])
    assert report["collision"] is False


def test_energy_against_pinocchio(arm6):
    pin = pytest.importorskip("pinocchio")
    import numpy as np
    pose = column_major(arm6.fk(Q_TARGET))
    out = q.run_graph(arm6, chain(pose))
    energy = next(s for s in out["scopes"] if s["signal"] == "energy")
    model = pin.buildModelFromUrdf(ARM6)
    model.gravity.linear = np.array([0.0, 0.0, -9.81])
    data = model.createData()
    clip = out["terminal_clip"]
    assert len(energy["y"]) == len(clip["qs"])
    for y, qk, vk in zip(energy["y"][::50], clip["qs"][::50], clip["qds"][::50]):
        qp, vp = np.array(qk), np.array(vk)
        want = pin.computeKineticEnergy(model, data, qp, vp) + pin.computePotentialEnergy(model, data, qp)
        assert abs(y - want) < 1e-9


def test_runs_repeat_exactly(arm6):
    pose = column_major(arm6.fk(Q_TARGET))
    text = chain(pose, with_control=True, plan_seed=7)
    first = q.run_graph(arm6, text)
    assert first == q.run_graph(arm6, text)
    assert first["terminal_clip"]["times"][0] == 0.0


def test_run_failures(arm6, tmp_path):
    doc = {"nodes": [{"id": "a", "kind": {"type": "startConfig", "q": [0, 0]}},
                     {"id": "a", "kind": {"type": "view"}},
                     {"id": "b", "kind": {"type": "view"}},
                     {"id": "c", "kind": {"type": "view"}}],
           "edges": [{"from": "x", "to": "b"}, {"from": "b", "to": "c"}, {"from": "c", "to": "b"}]}
    with pytest.raises(ValueError) as e:
        q.run_graph(arm6, json.dumps(doc))
    assert str(e.value) == (
        "graph validation failed: a: duplicate node id `a`; a: config length 2 != model.ndof 6; "
        "a: required input port `clip` is not connected; b: required input port `clip` is not connected; "
        "c: required input port `clip` is not connected; b: graph has a cycle through nodes [\"b\", \"c\"]; "
        "edge 0: edge `from` references unknown node `x`; "
        "edge 1: `from` port Index(0) not found on node `b` (out ports: []); "
        "edge 2: `from` port Index(0) not found on node `c` (out ports: []); cycle: b -> c")

    far = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1]
    text = json.dumps({"nodes": [{"id": "p", "kind": {"type": "goalPose", "m": far}},
                                 {"id": "k", "kind": {"type": "ik"}}],
                       "edges": [{"from": "p", "to": "k"}]})
    with pytest.raises(ValueError, match=r"^node `k` failed: IK did not converge \(residual \d\.\d{3}e-?\d+\)$"):
        q.run_graph(arm6, text)
    with pytest.raises(ValueError, match="^invalid graph JSON: trailing characters"):
        q.run_graph(arm6, '{"nodes":[],"edges":[]} {}')
    with pytest.raises(TypeError) as e:
        q.run_graph(arm6, b"{}")
    assert getattr(e.value, "__notes__", None) == ["while processing 'graph_json'"]
    assert q.run_graph(arm6, '{"nodes":[],"edges":[]}') == {
        "terminal_clip": None, "scopes": [],
        "diagnostics": {"ok": True, "topo_order": [], "cycle": [], "node_errors": [], "edge_errors": []}}


SPINNER = """<robot name="spinner">
  <link name="base">{i}</link><link name="rotor">{i}</link><link name="arm">{i}</link>
  <joint name="spin" type="continuous"><parent link="base"/><child link="rotor"/><axis xyz="0 0 1"/>{lim}</joint>
  <joint name="lift" type="revolute"><parent link="rotor"/><child link="arm"/><origin xyz="0.2 0 0"/>
    <axis xyz="0 1 0"/><limit lower="-2" upper="2" effort="50" velocity="1"/></joint>
</robot>"""


def test_caps_and_missing_effort(tmp_path):
    inertial = ('<inertial><origin xyz="0.1 0 0"/><mass value="1"/>'
                '<inertia ixx="0.01" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial>')
    paths = {}
    for name, lim in (("capped", '<limit effort="50" velocity="1"/>'), ("loose", "")):
        p = tmp_path / (name + ".urdf")
        p.write_text(SPINNER.format(i=inertial, lim=lim))
        paths[name] = q.Robot.from_urdf(str(p))

    def move(kind, goal):
        return json.dumps({"nodes": [{"id": "s", "kind": {"type": "startConfig", "q": [0, 0]}},
                                     {"id": "g", "kind": {"type": "startConfig", "q": [goal, 0]}},
                                     {"id": kind[0], "kind": kind[1]}],
                           "edges": [{"from": "s", "to": kind[0]}, {"from": "g", "to": kind[0], "toPort": "goal"}]})

    with pytest.raises(ValueError, match=r"^node `m` failed: too many samples: "):
        q.run_graph(paths["capped"], move(("m", {"type": "moveJ"}), 1e9))
    with pytest.raises(ValueError, match=r"^node `c` failed: control run implies \d+ ticks \(> 5000000 cap\); "
                                         r"shorten the move$"):
        q.run_graph(paths["capped"], move(("c", {"type": "control", "kp": 1, "kd": 1}), 1e9))
    with pytest.raises(ValueError) as e:
        q.run_graph(paths["loose"], move(("c", {"type": "control", "kp": 1, "kd": 1}), 0.1))
    assert str(e.value) == "node `c` failed: backend error: no effort limit for joint 0; refusing unbounded command"
    drop = json.dumps({"nodes": [{"id": "s", "kind": {"type": "startConfig", "q": [0, 0]}},
                                 {"id": "g", "kind": {"type": "gravityDrop", "duration": 1, "dt": 5e-324}}],
                       "edges": [{"from": "s", "to": "g"}]})
    with pytest.raises(ValueError) as e:
        q.run_graph(paths["capped"], drop)
    assert str(e.value) == ("graph validation failed: g: duration/dt implies inf sim steps (> 5000000 cap); "
                            "coarsen dt or shorten duration")
    drop = drop.replace("5e-324", "0.1")
    with pytest.raises(ValueError) as e:
        q.run_graph(paths["capped"], drop)
    assert str(e.value) == "node `g` failed: simulation diverged: non-finite state"


def test_gravity_drop_substeps_count_against_the_cap(robots):
    # Each step of dt runs ceil(dt / 0.001) simulator substeps; the whole
    # drop's substeps are held to the step cap. Graphs over it are refused by
    # the validator, so run_graph evaluates no node of them.
    robot = robots["inertial"]

    def drop(duration, dt):
        return json.dumps({"nodes": [{"id": "s", "kind": {"type": "startConfig", "q": [0, 0]}},
                                     {"id": "g", "kind": {"type": "gravityDrop", "duration": duration, "dt": dt}}],
                           "edges": [{"from": "s", "to": "g"}]})

    over = "duration/dt implies {} simulator substeps (> 5000000 cap); shorten duration"
    for duration, dt, message in ((320000, 0.064, over.format(320000000)),
                                  (5000.002, 0.002, over.format(5000002)),
                                  (5000, 0.002, None),
                                  (100000, 0.1, None)):
        d = q.validate_graph(robot, drop(duration, dt))
        assert d["ok"] is (message is None), (duration, dt)
        assert d["node_errors"] == ([] if message is None else [{"node_id": "g", "message": message}])
        if message is not None:
            with pytest.raises(ValueError) as e:
                q.run_graph(robot, drop(duration, dt))
            assert str(e.value) == "graph validation failed: g: " + message
    # A dt the simulator cannot split runs no substeps: its first step fails.
    with pytest.raises(ValueError) as e:
        q.run_graph(robot, drop(100000, 0.1))
    assert str(e.value) == "node `g` failed: simulation diverged: non-finite state"
