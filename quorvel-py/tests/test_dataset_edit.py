"""Dataset edits and tags from Python. Source datasets are written with pyarrow
(v3_layout); results are checked with pyarrow, numpy and Pillow as oracles."""
import hashlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvel._quorvel as q
from v3_layout import (data_path, episode_row, feature, image_column, write_episodes, write_info, write_table,
                       write_tasks)

PIL = pytest.importorskip("PIL.Image")

FPS = 30
LENGTHS = [10, 4, 6, 3, 5]
TASKS = ["pick", "place", "push"]
H, W, C = 4, 5, 3
FEATURES = {
    "observation.state": feature("float32", [3], ["a", "b", "c"]),
    "action": feature("float32", [2]),
    "cam": feature("image", [H, W, C], ["height", "width", "channels"]),
}


def png(arr):
    buf = io.BytesIO()
    PIL.fromarray(arr).save(buf, format="PNG")
    return buf.getvalue()


def frame_task(ep, i):
    return [0, 1, (0, 2)[i % 2], 2, 0][ep]


GRIPPER = "observation.gripper"


def make_source(root, lengths=LENGTHS, seed=7, features=None, gripper=None):
    """Episodes of irregular float32 timestamps, random float32 vectors and
    random RGB PNGs in one data file; a tag sidecar and a README. gripper: the
    column type of an extra feature of shape [1], a plain float32 as LeRobot
    writes it or a list of one element; none without."""
    rng = np.random.default_rng(seed)
    if gripper is not None:
        features = dict(features or {}, **{GRIPPER: feature("float32", [1], ["grip"])})
    write_info(root, dict(FEATURES, **(features or {})), fps=FPS, total_episodes=len(lengths),
               robot_type="so100", zz_custom={"k": 1}, aa_note="kept")
    write_tasks(root, list(enumerate(TASKS)))
    cols = {k: [] for k in ["observation.state", "action", "cam", "timestamp", "frame_index", "episode_index", "index",
                            "task_index"]}
    rows, start = [], 0
    for ep, n in enumerate(lengths):
        for i in range(n):
            cols["observation.state"].append(rng.standard_normal(3).astype(np.float32).tolist())
            cols["action"].append(rng.standard_normal(2).astype(np.float32).tolist())
            cols["cam"].append(png(rng.integers(0, 256, (H, W, C), dtype=np.uint8)))
            cols["timestamp"].append(float(np.float32(0.25 * ep + i / FPS + 0.003 * (i % 3))))
            cols["frame_index"].append(i)
            cols["episode_index"].append(ep)
            cols["index"].append(start + i)
            cols["task_index"].append(frame_task(ep, i))
        used = sorted({frame_task(ep, i) for i in range(n)}, key=lambda t: [frame_task(ep, i) for i in range(n)].index(t))
        rows.append(episode_row(ep, 0, 0, start, n, [TASKS[t] for t in used]))
        start += n
    write_episodes(root, rows)
    extra = {}
    if gripper is not None:
        g = np.random.default_rng(seed + 1).uniform(0.0, 1.0, len(cols["timestamp"])).astype(np.float32).tolist()
        extra[GRIPPER] = pa.array(g if gripper == pa.float32() else [[v] for v in g], gripper)
    write_table(data_path(root, 0, 0), {
        "observation.state": pa.array(cols["observation.state"], pa.list_(pa.float32(), 3)),
        "action": pa.array(cols["action"], pa.list_(pa.float32(), 2)),
        **extra,
        "cam": image_column(cols["cam"]),
        "timestamp": pa.array(cols["timestamp"], pa.float32()),
        **{k: pa.array(cols[k], pa.int64()) for k in ["frame_index", "episode_index", "index", "task_index"]},
    })
    q.dataset_write_tags(root, {0: ["good"], 2: ["long", "good"], 3: ["short"], 4: ["good"]})
    with open(os.path.join(root, "README.md"), "w") as f:
        f.write("# source\n")
    return root


def task_strings(root):
    """task_index -> text of meta/tasks.parquet."""
    t = pq.read_table(os.path.join(root, "meta", "tasks.parquet"))
    text = [f.name for f in t.schema if pa.types.is_string(f.type) or pa.types.is_large_string(f.type)][0]
    return dict(zip(t.column("task_index").to_pylist(), t.column(text).to_pylist()))


def source_frames(root):
    """Per source episode, its frames as dicts (with their task text), read with pyarrow."""
    rows = pq.read_table(data_path(root, 0, 0)).to_pylist()
    tasks = task_strings(root)
    eps = {}
    for r in rows:
        r["task"] = tasks[r["task_index"]]
        eps.setdefault(r["episode_index"], []).append(r)
    return [eps[e] for e in sorted(eps)]


def expected(src, plan):
    """The oracle's result of a plan: new episodes as lists of (frame, timestamp)."""
    out = []
    for slices in plan:
        frames, last = [], None
        for k, (ep, a, b) in enumerate(slices):
            t = [float(f["timestamp"]) for f in src[ep]]
            offset = (0.0 if a == 0 else -t[a]) if k == 0 else (last + 1.0 / FPS) - t[a]
            for i in range(a, b):
                last = t[i] + offset
                frames.append((src[ep][i], last))
        out.append(frames)
    return out


def tree_hash(root):
    """Every file's bytes and every directory's name below root."""
    if not os.path.isdir(root):
        return None
    h = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            h[os.path.relpath(os.path.join(d, n), root)] = "<dir>"
        for n in files:
            p = os.path.join(d, n)
            h[os.path.relpath(p, root)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return h


def image_stats(pngs):
    px = np.stack([np.asarray(PIL.open(io.BytesIO(b)).convert("RGB"), dtype=np.float64) / 255.0 for b in pngs])
    px = px.reshape(-1, C)
    return px.min(0), px.max(0), px.mean(0), px.std(0)


def vec_stats(rows):
    a = np.asarray(rows, dtype=np.float64)
    return a.min(0), a.max(0), a.mean(0), a.std(0)


def check_result(root, want, tags):
    # Every parquet file opens with pyarrow.
    for d, _, files in os.walk(root):
        for n in files:
            if n.endswith(".parquet"):
                pq.read_table(os.path.join(d, n))
    data = []
    for d, _, files in sorted(os.walk(os.path.join(root, "data"))):
        for n in sorted(files):
            data += pq.read_table(os.path.join(d, n)).to_pylist()
    task_of = task_strings(root)
    assert sorted(task_of) == list(range(len(task_of)))
    used = {f["task"] for ep in want for f, _ in ep}
    assert set(task_of.values()) == used

    assert [r["index"] for r in data] == list(range(len(data)))
    got_eps = {}
    for r in data:
        got_eps.setdefault(r["episode_index"], []).append(r)
    assert sorted(got_eps) == list(range(len(want)))
    for e, frames in enumerate(want):
        got = got_eps[e]
        assert len(got) == len(frames)
        for i, (g, (f, t)) in enumerate(zip(got, frames)):
            assert g["frame_index"] == i
            assert g["observation.state"] == f["observation.state"] and g["action"] == f["action"]
            assert g.get(GRIPPER) == f.get(GRIPPER)
            assert g["cam"]["bytes"] == f["cam"]["bytes"]
            assert task_of[g["task_index"]] == f["task"]
            assert g["timestamp"] == float(np.float32(t)), (e, i)

    eps = pq.read_table(os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet")).to_pylist()
    stats = json.load(open(os.path.join(root, "meta", "stats.json")))
    for name in ["observation.state", "action", "cam"] + ([GRIPPER] if GRIPPER in data[0] else []):
        for e, row in enumerate(eps):
            frames = got_eps[e]
            if name == "cam":
                mn, mx, mean, std = image_stats([g["cam"]["bytes"] for g in frames])
                flat = lambda v: [c[0][0] for c in v]  # noqa: E731
            else:
                mn, mx, mean, std = vec_stats([g[name] for g in frames])
                flat = lambda v: v  # noqa: E731
            assert row["stats/%s/count" % name] == [len(frames)]
            for s, w in zip(["min", "max", "mean", "std"], [mn, mx, mean, std]):
                np.testing.assert_allclose(flat(row["stats/%s/%s" % (name, s)]), w, rtol=1e-9, atol=1e-12)
        if name == "cam":
            mn, mx, mean, std = image_stats([r["cam"]["bytes"] for r in data])
            flat = lambda v: [c[0][0] for c in v]  # noqa: E731
        else:
            mn, mx, mean, std = vec_stats([r[name] for r in data])
            flat = lambda v: v  # noqa: E731
        assert stats[name]["count"] == [len(data)]
        for s, w in zip(["min", "max", "mean", "std"], [mn, mx, mean, std]):
            np.testing.assert_allclose(flat(stats[name][s]), w, rtol=1e-9, atol=1e-12)

    info_text = open(os.path.join(root, "meta", "info.json")).read()
    info = json.loads(info_text)
    assert list(info) == sorted(info)
    assert info["robot_type"] == "so100" and info["zz_custom"] == {"k": 1} and info["aa_note"] == "kept"
    assert info["total_episodes"] == len(want) and info["total_frames"] == len(data)
    assert open(os.path.join(root, "README.md")).read() == "# source\n"
    assert q.dataset_read_tags(root) == tags
    parent, name = os.path.split(root)
    assert not [n for n in os.listdir(parent) if n.startswith(name + ".quorvel-edit")]


@pytest.fixture
def src(tmp_path):
    return make_source(str(tmp_path / "ds"))


# ---- tags --------------------------------------------------------------------------

def test_tags(tmp_path):
    root = str(tmp_path / "t")
    assert q.dataset_read_tags(root) == {}
    os.makedirs(os.path.join(root, "meta"))
    sidecar = os.path.join(root, "meta", "quorvel_tags.json")
    q.dataset_write_tags(root, {2: ["b"], 10: ["a", "é"], 0: [], True: ["one"]})
    assert open(sidecar, encoding="utf-8").read() == (
        '{\n  "1": [\n    "one"\n  ],\n  "10": [\n    "a",\n    "é"\n  ],\n  "2": [\n    "b"\n  ]\n}')
    assert q.dataset_read_tags(root) == {1: ["one"], 2: ["b"], 10: ["a", "é"]}
    q.dataset_write_tags(root, {3: []})
    assert open(sidecar).read() == "{}"
    for text, want in [('{"5": ["a"], "05": ["b"], "+5": ["c"]}', {5: ["a"]}), ('{"4": []}', {4: []})]:
        open(sidecar, "w").write(text)
        assert q.dataset_read_tags(root) == want
    for key in ["-1", " 1", "1a", ""]:
        open(sidecar, "w").write(json.dumps({key: []}))
        with pytest.raises(ValueError) as e:
            q.dataset_read_tags(root)
        assert str(e.value) == "invalid dataset: meta/quorvel_tags.json: non-integer episode key '%s'" % key
    open(sidecar, "w").write('{"1": "a"}')
    with pytest.raises(ValueError, match="^json: "):
        q.dataset_read_tags(root)
    with pytest.raises(ValueError) as e:
        q.dataset_write_tags(str(tmp_path), {1: ["x"]})
    assert str(e.value) == "invalid dataset: %s is not a dataset (no meta/ directory)" % tmp_path
    assert not os.path.exists(tmp_path / "meta")
    for tags, exc in [({1: "ab"}, TypeError), ({1: [1]}, TypeError), ({-1: []}, OverflowError), ({1.0: []}, TypeError),
                      ([(1, ["a"])], TypeError), ({2**64: []}, OverflowError)]:
        with pytest.raises(exc):
            q.dataset_write_tags(root, tags)
    assert open(sidecar).read() == '{"1": "a"}'


def test_tags_over_a_link_leave_its_target(tmp_path):
    root = tmp_path / "t"
    (root / "meta").mkdir(parents=True)
    target = tmp_path / "outside.json"
    target.write_text("keep")
    os.symlink(target, root / "meta" / "quorvel_tags.json")
    q.dataset_write_tags(str(root), {1: ["x"]})
    assert target.read_text() == "keep"
    assert q.dataset_read_tags(str(root)) == {1: ["x"]}


ONE_JOINT = ('<robot name="one"><link name="a"/><link name="b"/><joint name="j" type="revolute"><parent link="a"/>'
             '<child link="b"/><axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>')


def test_tags_refused_on_a_live_recording(tmp_path):
    urdf = tmp_path / "one.urdf"
    urdf.write_text(ONE_JOINT)
    out = str(tmp_path / "rec")
    rec = q.RecorderV3(q.Robot.from_urdf(str(urdf)), out)
    meta = os.path.join(out, "meta")
    sidecar = os.path.join(meta, "quorvel_tags.json")
    with open(sidecar, "w") as f:
        f.write('{\n  "0": [\n    "kept"\n  ]\n}')
    before = sorted(os.listdir(meta))
    with pytest.raises(ValueError) as e:
        q.dataset_write_tags(out, {0: ["x"], 1: ["y"]})
    assert str(e.value) == "writer state: another writer is recording into %s; close it first" % out
    assert sorted(os.listdir(meta)) == before
    assert q.dataset_read_tags(out) == {0: ["kept"]}
    rec.close()
    q.dataset_write_tags(out, {0: ["x"]})
    assert q.dataset_read_tags(out) == {0: ["x"]}


def test_a_tag_write_removes_temporaries_of_dead_tag_writers(tmp_path):
    meta = tmp_path / "t" / "meta"
    meta.mkdir(parents=True)
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()  # its pid now runs no process
    dead = ".quorvel_tags.json.%d.0.tmp" % gone.pid
    live = ".quorvel_tags.json.%d.3.tmp" % os.getpid()
    other = ".quorvel_tags.json.%d.tmp" % gone.pid  # not a temporary's name
    for name in (dead, live, other):
        (meta / name).write_text('{"0": ["half')
    q.dataset_write_tags(str(tmp_path / "t"), {1: ["x"]})
    assert sorted(os.listdir(meta)) == sorted([live, other, "quorvel_tags.json"])
    assert q.dataset_read_tags(str(tmp_path / "t")) == {1: ["x"]}


# ---- edits: results against the oracles ---------------------------------------------

def split_merge_delete(src, check=lambda: None):
    """Split, merge and delete in turn, each result checked against the
    oracle and then by check()."""
    s = source_frames(src)
    whole = lambda e: [(e, 0, LENGTHS[e])]  # noqa: E731

    q.dataset_split_episode(src, 0, 4)
    plan = [[(0, 0, 4)], [(0, 4, 10)]] + [whole(e) for e in range(1, 5)]
    check_result(src, expected(s, plan), {0: ["good"], 1: ["good"], 3: ["long", "good"], 4: ["short"], 5: ["good"]})
    check()
    s, lengths = source_frames(src), [4, 6, 4, 6, 3, 5]

    q.dataset_merge_episodes(src, 3, 4)  # 6 + 3 frames, tasks pick/push then push
    plan = [[(e, 0, lengths[e])] for e in range(3)] + [[(3, 0, 6), (4, 0, 3)], [(5, 0, 5)]]
    check_result(src, expected(s, plan), {0: ["good"], 1: ["good"], 3: ["long", "good", "short"], 4: ["good"]})
    assert q.DatasetReaderV3.open(src).episode_tasks(3) == ["pick", "push"]
    check()
    s, lengths = source_frames(src), [4, 6, 4, 9, 5]

    q.dataset_delete_episodes(src, (2, 0, 2))  # "place" was used only by episode 2
    plan = [[(e, 0, lengths[e])] for e in [1, 3, 4]]
    check_result(src, expected(s, plan), {0: ["good"], 1: ["long", "good", "short"], 2: ["good"]})
    assert q.DatasetReaderV3.open(src).tasks == ["pick", "push"]
    check()


def test_split_merge_delete_results(src):
    split_merge_delete(src)


@pytest.mark.parametrize("form", [pa.float32(), pa.list_(pa.float32(), 1)], ids=["plain", "list_of_one"])
def test_a_one_value_feature_keeps_its_column_form(tmp_path, form):
    """A feature of shape [1] stays a plain float32 column (LeRobot's form,
    which it loads) or a list of one element (older recordings) through every
    edit, with its values, statistics and info.json entry."""
    src = make_source(str(tmp_path / "ds"), gripper=form)

    def same_form():
        for d, _, files in os.walk(os.path.join(src, "data")):
            for n in files:
                f = pq.read_schema(os.path.join(d, n)).field(GRIPPER)
                assert (f.type, f.nullable) == (form, True)
        info = json.load(open(os.path.join(src, "meta", "info.json")))
        assert info["features"][GRIPPER] == {"dtype": "float32", "shape": [1], "names": ["grip"], "fps": FPS}

    split_merge_delete(src, same_form)


# ---- refusals -------------------------------------------------------------------------

REFUSALS = [
    (lambda r: q.dataset_split_episode(r, 0, 10), "edit: split frame must be in (0, 10), got 10"),
    (lambda r: q.dataset_split_episode(r, 0, 0), "edit: split frame must be in (0, 10), got 0"),
    (lambda r: q.dataset_split_episode(r, 5, 1), "edit: episode 5 of 5"),
    (lambda r: q.dataset_merge_episodes(r, 4, 5), "edit: episode 5 of 5"),
    (lambda r: q.dataset_merge_episodes(r, 7, 1), "edit: episode 7 of 5"),
    (lambda r: q.dataset_merge_episodes(r, 3, 3), "edit: episodes 3 and 3 are not adjacent (need second == first + 1)"),
    (lambda r: q.dataset_merge_episodes(r, 2, 4), "edit: episodes 2 and 4 are not adjacent (need second == first + 1)"),
    (lambda r: q.dataset_delete_episodes(r, []), "edit: no episodes to delete"),
    (lambda r: q.dataset_delete_episodes(r, [7, 2, 2]), "edit: episode 7 of 5"),
    (lambda r: q.dataset_delete_episodes(r, range(5)),
     "edit: refusing to delete every episode (the result would not be loadable)"),
]


def test_refusals_leave_the_dataset_untouched(src):
    before = tree_hash(src)
    for run, message in REFUSALS:
        with pytest.raises(ValueError) as e:
            run(src)
        assert str(e.value) == message
        assert tree_hash(src) == before
    # Wrong types and ranges fail before the dataset is looked at.
    for run, exc in [
        (lambda: q.dataset_split_episode(src, 1.0, 1), TypeError),
        (lambda: q.dataset_split_episode(src, -1, 1), OverflowError),
        (lambda: q.dataset_split_episode(src, 0, 2**64), OverflowError),
        (lambda: q.dataset_split_episode(os.fsencode(src), 0, 1), TypeError),
        (lambda: q.dataset_merge_episodes(src, 0, "1"), TypeError),
        (lambda: q.dataset_delete_episodes(src, "0"), TypeError),
        (lambda: q.dataset_delete_episodes(src, 0), TypeError),
        (lambda: q.dataset_delete_episodes(src, [0, 1.5]), TypeError),
        (lambda: q.dataset_delete_episodes(src, [0, -2]), OverflowError),
        (lambda: q.dataset_delete_episodes("/no/such/root", []), ValueError),
    ]:
        with pytest.raises(exc):
            run()
        assert tree_hash(src) == before
    with pytest.raises(ValueError) as e:
        q.dataset_delete_episodes("/no/such/root", [])
    assert str(e.value) == "invalid dataset: cannot resolve /no/such/root: No such file or directory (os error 2)"
    readme = os.path.join(src, "README.md")
    with pytest.raises(ValueError) as e:
        q.dataset_merge_episodes(os.path.join(src, ".", "README.md"), 0, 1)
    assert str(e.value) == "invalid dataset: %s is not a directory" % readme


def test_leftovers_links_and_sidecars_refuse(src):
    before = tree_hash(src)
    tmp, old = src + ".quorvel-edit-tmp", src + ".quorvel-edit-old"
    os.mkdir(tmp)
    with pytest.raises(ValueError) as e:
        q.dataset_delete_episodes(src, [0])
    assert str(e.value) == ("edit: cannot claim %s — leftover of a crashed edit, or another edit is running right now; "
                            "inspect/remove it first (File exists (os error 17))" % tmp)
    os.rmdir(tmp)
    os.mkdir(old)
    with pytest.raises(ValueError) as e:
        q.dataset_delete_episodes(src, [0])
    assert str(e.value) == "edit: %s exists — leftover of a crashed edit; inspect/remove it first" % old
    assert not os.path.exists(tmp)
    os.rmdir(old)
    assert tree_hash(src) == before

    os.symlink("/etc/passwd", os.path.join(src, "link"))
    with pytest.raises(ValueError) as e:
        q.dataset_delete_episodes(src, [0])
    assert str(e.value) == ("edit: refusing to edit: %s/link is neither a plain file nor a directory — the rewrite "
                            "cannot preserve it, and the swap would destroy it" % src)
    assert not os.path.exists(tmp)
    os.unlink(os.path.join(src, "link"))
    assert tree_hash(src) == before

    sidecar = os.path.join(src, "meta", "quorvel_tags.json")
    open(sidecar, "w").write('{"-1": ["x"]}')
    with pytest.raises(ValueError) as e:
        q.dataset_split_episode(src, 0, 1)
    assert str(e.value) == "invalid dataset: meta/quorvel_tags.json: non-integer episode key '-1'"


def test_unsupported_features(tmp_path):
    for name, f, message in [
        ("x", feature("float32", [2, 3]), "edit: feature 'x' is dtype 'float32' shape [2, 3] — edit ops only support "
         "flat float32 vector and image features (video datasets are not editable)"),
        ("v", feature("video", [4, 5, 3]), "edit: feature 'v' is dtype 'video' shape [4, 5, 3] — edit ops only "
         "support flat float32 vector and image features (video datasets are not editable)"),
        ("i", feature("image", [4, 5]), "edit: image feature 'i' has shape [4, 5] — expected (height, width, channels)"),
    ]:
        root = make_source(str(tmp_path / name), features={name: f})
        before = tree_hash(root)
        with pytest.raises(ValueError) as e:
            q.dataset_delete_episodes(root, [1])
        assert str(e.value) == message
        assert tree_hash(root) == before and not os.path.exists(root + ".quorvel-edit-tmp")


def test_empty_episodes_and_sparse_tasks(tmp_path):
    root = make_source(str(tmp_path / "e"), lengths=[3, 0, 2])
    before = tree_hash(root)
    for run in [lambda: q.dataset_merge_episodes(root, 0, 1), lambda: q.dataset_delete_episodes(root, [0])]:
        with pytest.raises(ValueError) as e:
            run()
        assert str(e.value) == "edit: episode 1 has no frames — an edit cannot rebuild an empty episode; delete it first"
        assert tree_hash(root) == before
    q.dataset_delete_episodes(root, [1])
    assert q.DatasetReaderV3.open(root).total_episodes == 2

    # Task indices 0, 2, 5: frames would be labelled by position, so the edit refuses.
    root = make_source(str(tmp_path / "s"))
    write_tasks(root, [(0, "pick"), (2, "place"), (5, "push")])
    before = tree_hash(root)
    with pytest.raises(ValueError) as e:
        q.dataset_delete_episodes(root, [0])
    assert str(e.value) == ("invalid dataset: tasks.parquet task_index values are not dense from 0 (3 rows) — an edit "
                            "would relabel frames")
    assert tree_hash(root) == before


# ---- interruption and concurrency -----------------------------------------------------

CHILD = r"""
import sys
import quorvel._quorvel as q
root, op = sys.argv[1], sys.argv[2]
sys.stdout.write("ready\n"); sys.stdout.flush()
sys.stdin.readline()
try:
    if op == "delete":
        q.dataset_delete_episodes(root, [0])
    else:
        q.dataset_split_episode(root, 0, 2)
    print("ok")
except ValueError as e:
    print("error:", e)
"""


def child(root, op):
    p = subprocess.Popen([sys.executable, "-c", CHILD, root, op], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    assert p.stdout.readline() == "ready\n"
    return p


def watch(root, procs, until=None):
    """Polls while the children run (or until the deadline): the dataset path
    holds a finished dataset at every look."""
    looks = 0
    while any(p.poll() is None for p in procs) and (until is None or time.monotonic() < until):
        assert os.path.isfile(os.path.join(root, "meta", "info.json"))
        looks += 1
        time.sleep(0.002)
    return looks


def leftovers(root):
    parent, name = os.path.split(root)
    return sorted(n for n in os.listdir(parent) if n.startswith(name + "."))


def test_sigkill_at_seeded_moments(tmp_path):
    base = make_source(str(tmp_path / "base"))
    original = tree_hash(base)
    ref = str(tmp_path / "ref")
    shutil.copytree(base, ref, symlinks=True)
    p = child(ref, "delete")
    t0 = time.monotonic()
    p.stdin.write("go\n")
    p.stdin.flush()
    assert p.communicate(timeout=60)[0] == "ok\n"
    duration = time.monotonic() - t0
    result = tree_hash(ref)
    for seed in range(5):
        root = str(tmp_path / ("k%d" % seed))
        shutil.copytree(base, root, symlinks=True)
        p = child(root, "delete")
        p.stdin.write("go\n")
        p.stdin.flush()
        watch(root, [p], time.monotonic() + random.Random(seed).uniform(0, duration))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        assert tree_hash(root) in (original, result), seed
        left = leftovers(root)
        assert set(left) <= {"k%d.quorvel-edit-tmp" % seed, "k%d.quorvel-edit-old" % seed}, seed
        if left:
            with pytest.raises(ValueError, match="leftover of a crashed edit"):
                q.dataset_delete_episodes(root, [0])


def test_ctrl_c_stops_an_edit_and_leaves_the_dataset(tmp_path):
    root = make_source(str(tmp_path / "big"), lengths=[1000] * 5)
    before = tree_hash(root)
    shutil.copytree(root, str(tmp_path / "ref"), symlinks=True)
    t0 = time.monotonic()
    q.dataset_delete_episodes(str(tmp_path / "ref"), [0])
    duration = time.monotonic() - t0
    code = CHILD.replace("except ValueError", "except KeyboardInterrupt:\n    print('interrupted')\nexcept ValueError")
    # A run started in the background by a shell ignores SIGINT, and so would the
    # child: give it the default disposition, which Python turns into Ctrl-C.
    p = subprocess.Popen([sys.executable, "-c", code, root, "delete"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert p.stdout.readline() == "ready\n"
    p.stdin.write("go\n")
    p.stdin.flush()
    # A quarter into the edit: well inside the frame loop, unless the edit is
    # too quick to aim at.
    time.sleep(duration / 4)
    p.send_signal(signal.SIGINT)
    out = p.communicate(timeout=60)[0]
    if duration < 0.08 and tree_hash(root) != before:
        pytest.skip("the edit was done before the interrupt arrived")
    assert out == "interrupted\n"
    assert tree_hash(root) == before and leftovers(root) == []


def test_two_concurrent_edits(tmp_path):
    base = make_source(str(tmp_path / "base"))
    states = {"none": tree_hash(base)}
    for name, ops in [("a", ["delete"]), ("b", ["split"]), ("ab", ["delete", "split"]), ("ba", ["split", "delete"])]:
        root = str(tmp_path / name)
        shutil.copytree(base, root, symlinks=True)
        for op in ops:
            p = child(root, op)
            p.stdin.write("go\n")
            p.stdin.flush()
            assert p.communicate(timeout=60)[0] == "ok\n"
        states[name] = tree_hash(root)
    for round in range(3):
        root = str(tmp_path / ("c%d" % round))
        shutil.copytree(base, root, symlinks=True)
        kids = [child(root, "delete"), child(root, "split")]
        for p in kids:
            p.stdin.write("go\n")
            p.stdin.flush()
        watch(root, kids)
        outs = [p.communicate(timeout=60)[0] for p in kids]
        for out in outs:
            assert out == "ok\n" or out.startswith("error: "), out
        got = tree_hash(root)
        assert got in states.values()
        assert leftovers(root) == []
