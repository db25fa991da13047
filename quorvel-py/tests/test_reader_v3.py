"""DatasetReaderV3 over v3.0 datasets written directly with pyarrow (v3_layout),
in the forms other producers use, and with faulty or hostile columns."""
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from quorvel import _quorvel as qv
from v3_layout import (
    I64_MAX,
    I64_MIN,
    data_columns,
    data_path,
    episode_row,
    feature,
    frames,
    image_column,
    simple_dataset,
    write_episodes,
    write_info,
    write_table,
    write_tasks,
)


def f32(x):
    """x rounded to the nearest float32, as a Python float (inf beyond the range)."""
    if math.isnan(x) or math.isinf(x):
        return x
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def same_rows(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert len(g) == len(w) and all(same(x, y) for x, y in zip(g, w)), (g, w)


# ---- a dataset as another producer writes it --------------------------------------

SPECIAL = [1e300, -1e300, float("nan"), 1e-50, 0.1]


def other_producer(root):
    """Four episodes: 0 (index 100, 30 frames) and 1 (index 130, 20 frames) in
    data file 0 of three row groups, 2 (index 500, 10 frames) and an empty 3
    (index 510) in data file 1. Rows of episodes 0 and 1 sit in episodes
    file-001, those of 2 and 3 in file-000. Vectors as list<double> and plain
    float32, float64 timestamps, extra columns and features, tasks in a
    large_string column of another name with unsorted task_index."""
    write_info(
        root,
        {
            "observation.state": feature("float32", [3]),
            "action": feature("float32", [1]),
            "cam": feature("image", [1, 1, 3]),
            "extra.count": feature("int64", [1]),
            "observation.images.top": feature("video", [4, 4, 3]),
        },
        total_episodes=7,
        custom_key={"kept": True},
    )
    write_table(
        os.path.join(root, "meta", "tasks.parquet"),
        {
            "weight": pa.array([1.0, 2.0, 3.0]),
            "description": pa.array(["wipe", "pick", "place"], pa.large_string()),
            "task_index": pa.array([2, 0, 1], pa.int64()),
        },
    )
    eps = {0: (0, 100, 30, ["pick"]), 1: (0, 130, 20, ["place", "wipe"]), 2: (1, 500, 10, ["wipe"]), 3: (1, 510, 0, [])}
    rows = {e: episode_row(e, 0, f, s, n, t) for e, (f, s, n, t) in eps.items()}
    stats = {"stats/action/mean": pa.array([[0.0], [1.0]], pa.list_(pa.float64()))}
    write_episodes(root, [rows[0], rows[1]], file=1, extra=stats)
    write_episodes(root, [rows[2], rows[3]], file=0, tasks_type=pa.large_list(pa.large_string()))
    # Files the listing must pass over.
    with open(os.path.join(root, "meta", "episodes", "stray.parquet"), "wb") as f:
        f.write(b"not parquet")
    with open(os.path.join(root, "meta", "episodes", "chunk-000", ".parquet"), "wb") as f:
        f.write(b"not parquet")
    with open(os.path.join(root, "meta", "episodes", "chunk-000", "file-002.parquet.bak"), "wb") as f:
        f.write(b"not parquet")

    want = {}
    for f, members in ((0, (0, 1)), (1, (2, 3))):
        cols = {k: [] for k in ("state", "action", "ts", "frame", "ep", "index", "task", "cam")}
        for e in members:
            _, start, n, _ = eps[e]
            for i in range(n):
                state = [e + 0.1 * i, SPECIAL[(e + i) % len(SPECIAL)], -1.0 / (i + 3)]
                cols["state"].append(state)
                cols["action"].append(e * 100.0 + i + 1 / 3)
                cols["ts"].append(i / 3.0 + 1e-9)
                cols["frame"].append(i)
                cols["ep"].append(e)
                cols["index"].append(start + i)
                cols["task"].append(e % 3)
                cols["cam"].append(bytes([e, i]) * (i + 1))
            want[e] = {k: v[-n:] if n else [] for k, v in cols.items()}
        n_rows = len(cols["ts"])
        write_table(
            data_path(root, 0, f),
            {
                "junk": pa.array(["x"] * n_rows),
                "task_index": pa.array(cols["task"], pa.int64()),
                "observation.state": pa.array(cols["state"], pa.list_(pa.float64())),
                "action": pa.array([f32(a) for a in cols["action"]], pa.float32()),
                "cam": image_column(cols["cam"]),
                "timestamp": pa.array(cols["ts"], pa.float64()),
                "frame_index": pa.array(cols["frame"], pa.int64()),
                "episode_index": pa.array(cols["ep"], pa.int64()),
                "index": pa.array(cols["index"], pa.int64()),
                "extra.count": pa.array([7] * n_rows, pa.int64()),
            },
            row_group_size=20,
        )
    return want


def test_other_producer_dataset_reads_back_what_was_written(tmp_path):
    root = str(tmp_path / "ds")
    want = other_producer(root)
    r = qv.DatasetReaderV3.open(root)
    assert r.total_episodes == 4  # the rows of meta/episodes, not info.json's 7
    assert r.fps == 30
    assert r.ndof == 1  # "action" first
    assert r.tasks == ["pick", "place", "wipe"]
    assert r.image_features == ["cam"]
    assert [r.episode_tasks(e) for e in range(4)] == [["pick"], ["place", "wipe"], ["wipe"], []]
    for e in range(4):
        states, actions, ts = r.read_episode(e)
        w = want[e]
        same_rows(states, [[f32(x) for x in row] for row in w["state"]])
        assert actions == [[f32(a)] for a in w["action"]]
        assert ts == w["ts"]  # float64 timestamps as stored
        assert r.read_episode_images(e) == {"cam": w["cam"]}
    states, _, _ = r.read_episode(0)
    assert states[0][1] == math.inf and states[1][1] == -math.inf and math.isnan(states[2][1])
    assert states[3][1] == 0.0 and states[4][1] == f32(0.1)


def test_our_layout_widens_float32_exactly(tmp_path):
    root = str(tmp_path / "ds")
    fr = simple_dataset(root, lengths=(3,))
    states, actions, ts = qv.DatasetReaderV3.open(root).read_episode(0)
    assert ts[1] == f32(1 / 30.0) and ts[1] != 1 / 30.0
    same_rows(states, [[f32(x) for x in row] for row in fr["state"]])
    same_rows(actions, [[f32(x) for x in row] for row in fr["action"]])


# ---- open ---------------------------------------------------------------------


def info_text(version, **drop):
    return json.dumps({"codebase_version": version, "fps": 30})


@pytest.mark.parametrize(
    "version, message",
    [
        ("v2.1", "invalid dataset: codebase_version 'v2.1' is not v3.0 (convert v2.x datasets with lerobot's converter first)"),
        ("v3", "invalid dataset: codebase_version 'v3' is not v3.0 (convert v2.x datasets with lerobot's converter first)"),
        ("3.0", "invalid dataset: codebase_version '3.0' is not v3.0 (convert v2.x datasets with lerobot's converter first)"),
        ("v3.1", None),
        ("v3.0", None),
    ],
)
def test_version_check(tmp_path, version, message):
    root = str(tmp_path / "ds")
    simple_dataset(root)
    info_path = os.path.join(root, "meta", "info.json")
    info = json.load(open(info_path))
    info["codebase_version"] = version
    json.dump(info, open(info_path, "w"))
    if message is None:
        assert qv.DatasetReaderV3.open(root).total_episodes == 2
        return
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == message
    # Whatever else the file holds: a v2.x file without the v3.0 keys gets the same message.
    json.dump({"codebase_version": version, "fps": "thirty"}, open(info_path, "w"))
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == message


def test_open_failures(tmp_path):
    root = str(tmp_path / "ds")
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == "invalid dataset: cannot read %s/meta/info.json: No such file or directory (os error 2)" % root

    simple_dataset(root)
    os.remove(os.path.join(root, "meta", "tasks.parquet"))
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == "invalid dataset: cannot open %s/meta/tasks.parquet: No such file or directory (os error 2)" % root

    write_tasks(root, [(0, "pick")])
    info_path = os.path.join(root, "meta", "info.json")
    info = json.load(open(info_path))
    del info["fps"]
    json.dump(info, open(info_path, "w"))
    with pytest.raises(ValueError, match=r"^json: .*`fps`"):
        qv.DatasetReaderV3.open(root)

    # Text that is not UTF-8 cannot be read at all: refused before any version or JSON test.
    with open(info_path, "wb") as f:
        f.write(b'{"codebase_version": "v2.1", "fps": 30, "x": "\xff"}')
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == "invalid dataset: cannot read %s: stream did not contain valid UTF-8" % info_path


def test_no_episodes_directory_means_no_episodes(tmp_path):
    root = str(tmp_path / "ds")
    simple_dataset(root)
    import shutil

    shutil.rmtree(os.path.join(root, "meta", "episodes"))
    r = qv.DatasetReaderV3.open(root)
    assert r.total_episodes == 0
    with pytest.raises(ValueError) as e:
        r.read_episode(0)
    assert str(e.value) == "invalid dataset: episode 0 of 0"


def test_tasks_file_faults(tmp_path):
    root = str(tmp_path / "ds")
    simple_dataset(root)
    tasks = os.path.join(root, "meta", "tasks.parquet")
    cases = [
        ({"task": pa.array(["a"]), "idx": pa.array([0])}, "invalid dataset: tasks.parquet missing 'task_index'"),
        ({"n": pa.array([1]), "task_index": pa.array([0])}, "invalid dataset: tasks.parquet has no task string column"),
        ({"task": pa.array(["a"]), "task_index": pa.array([0], pa.int32())},
         "invalid dataset: column 'task_index': expected int64, got int32"),
        ({"task": pa.array(["a", None]), "task_index": pa.array([0, 1])},
         "invalid dataset: column 'task': 1 null rows — a null has no task string and would silently decode as a fabricated empty string"),
        ({"task": pa.array(["a", "b"]), "task_index": pa.array([0, None])},
         "invalid dataset: column 'task_index': 1 null rows — a null has no int64 value and would silently decode as a fabricated 0"),
    ]
    for columns, message in cases:
        write_table(tasks, columns)
        with pytest.raises(ValueError) as e:
            qv.DatasetReaderV3.open(root)
        assert str(e.value) == message
    write_table(tasks, {"task": pa.array([], pa.string()), "task_index": pa.array([], pa.int64())})
    assert qv.DatasetReaderV3.open(root).tasks == []


# ---- the Python surface -----------------------------------------------------------


def test_python_surface(tmp_path):
    root = str(tmp_path / "ds")
    simple_dataset(root, lengths=(3, 4))
    r = qv.DatasetReaderV3.open(root)
    assert (r.total_episodes, r.ndof, r.tasks) == (2, 2, ["pick", "place"])
    assert r.episode_tasks(1) == ["place"]
    with pytest.raises(ValueError) as e:
        r.read_episode(2)
    assert str(e.value) == "invalid dataset: episode 2 of 2"
    with pytest.raises(ValueError) as e:
        r.read_episode_images(2)
    assert str(e.value) == "invalid dataset: episode 2 of 2"
    with pytest.raises(ValueError) as e:
        r.episode_tasks(2)
    assert str(e.value) == "episode 2 of 2"
    for call in (r.read_episode, r.episode_tasks, r.read_episode_images):
        with pytest.raises(OverflowError):
            call(-1)
        with pytest.raises(TypeError):
            call("0")
    assert r.read_episode(episode=1)[2] == [f32(i / 30.0) for i in range(4)]
    with pytest.raises(TypeError):
        qv.DatasetReaderV3()
    with pytest.raises(TypeError):
        qv.DatasetReaderV3.open(b"x")
    assert qv.DatasetReaderV3.tasks.__doc__ == "Task strings ordered by task_index."
    assert qv.DatasetReaderV3.image_features.__doc__
    assert qv.DatasetReaderV3.fps.__doc__ is None
    assert qv.DatasetReaderV3.open.__text_signature__ == "(path)"
    for name in ("episode_tasks", "read_episode", "read_episode_images"):
        assert getattr(qv.DatasetReaderV3, name).__text_signature__ == "($self, episode)"
    assert qv.DatasetReaderV3.episode_tasks.__doc__ == "Task strings of one episode."
    assert qv.DatasetReaderV3.open.__doc__ is None  # the text signature alone
    names = {n for n in vars(qv.DatasetReaderV3) if not n.startswith("__")}
    assert names == {"open", "total_episodes", "ndof", "fps", "tasks", "episode_tasks", "read_episode",
                     "image_features", "read_episode_images"}


def test_missing_vector_features_and_ndof(tmp_path):
    root = str(tmp_path / "ds")
    write_info(root, {"obs": feature("float32", [2]), "act": feature("float32", [2]), 'a"b': feature("float32", [1])})
    write_tasks(root, [(0, "t")])
    write_episodes(root, [episode_row(0, 0, 0, 0, 1, ["t"])])
    fr = frames(0, 0, 1)
    write_table(data_path(root, 0, 0), {
        "obs": pa.array(fr["state"], pa.list_(pa.float32(), 2)), "act": pa.array(fr["action"], pa.list_(pa.float32(), 2)),
        'a"b': pa.array([1.5], pa.float32()),
        "timestamp": pa.array([0.0], pa.float32()), "frame_index": [0], "episode_index": [0], "index": [0], "task_index": [0]})
    r = qv.DatasetReaderV3.open(root)
    assert r.ndof == 0
    with pytest.raises(ValueError) as e:
        r.read_episode(0)
    assert str(e.value) == "dataset has no 'observation.state' feature (found: [\"a\\\"b\", \"act\", \"obs\"])"
    assert r.read_episode_images(0) == {}
    assert r.image_features == []

    write_info(root, {"action": feature("float32", []), "observation.state": feature("float32", [7])})
    assert qv.DatasetReaderV3.open(root).ndof == 0
    write_info(root, {"observation.state": feature("float32", [7])})
    assert qv.DatasetReaderV3.open(root).ndof == 7


def test_image_features_come_back_in_name_order(tmp_path):
    root = str(tmp_path / "ds")
    fr = simple_dataset(
        root, lengths=(2, 3),
        features={"wrist": feature("image", [1, 1, 3]), "front": feature("image", [1, 1, 3]), "top": feature("video", [1, 1, 3])},
        change=lambda c: c.update(wrist=image_column([b"w%d" % i for i in range(5)]),
                                  front=image_column([b"f%d" % i for i in range(5)], ["p"] * 5)),
    )
    r = qv.DatasetReaderV3.open(root)
    assert r.image_features == ["cam", "front", "wrist"]
    imgs = r.read_episode_images(1)
    assert list(imgs) == ["cam", "front", "wrist"]
    assert imgs["front"] == [b"f2", b"f3", b"f4"] and imgs["wrist"] == [b"w2", b"w3", b"w4"]
    assert imgs["cam"] == fr["cam"][2:]


# ---- faults in the data file -----------------------------------------------------

NULL_TEXT = "invalid dataset: column '{}': {} null {} — a null has no {} and would silently decode as a fabricated {}"


def with_null(name, at, typ=pa.int64()):
    def change(c):
        values = c[name].to_pylist()
        for i in at:
            values[i] = None
        c[name] = pa.array(values, c[name].type if typ is None else typ)
    return change


def set_col(name, array):
    return lambda c: c.__setitem__(name, array)


def state_elements_null(c):
    rows = c["observation.state"].to_pylist()
    rows[4] = [None, 1.0]
    rows[5] = [None, None]
    c["observation.state"] = pa.array(rows, pa.list_(pa.float64()))


def image_null_bytes(c):
    blobs = c["cam"].field("bytes").to_pylist()
    blobs[3] = None
    c["cam"] = image_column(blobs)


# Episode 0 holds rows 0-2, episode 1 rows 3-6; every fault below lies in
# episode 1's rows, so episode 0 still reads.
DATA_FAULTS = [
    (with_null("frame_index", [3, 6]), NULL_TEXT.format("frame_index", 2, "rows", "int64 value", "0")),
    (with_null("index", [4]), NULL_TEXT.format("index", 1, "rows", "int64 value", "0")),
    (with_null("task_index", [4]), NULL_TEXT.format("task_index", 1, "rows", "int64 value", "0")),
    (with_null("episode_index", [4]), NULL_TEXT.format("episode_index", 1, "rows", "int64 value", "0")),
    (with_null("timestamp", [5], pa.float32()), NULL_TEXT.format("timestamp", 1, "rows", "float value", "0.0")),
    (with_null("action", [3], None), NULL_TEXT.format("action", 1, "rows", "f32 value", "0.0")),
    (state_elements_null, NULL_TEXT.format("observation.state", 1, "elements", "f32 value", "0.0")),
    (with_null("cam", [6], None), NULL_TEXT.format("cam", 1, "rows", "image bytes", "empty image")),
    (image_null_bytes, NULL_TEXT.format("cam", 1, "rows", "image bytes", "empty image")),
    (set_col("episode_index", pa.array([0, 0, 0, 1, 0, 1, 1])),
     "invalid dataset: rows resolved for episode 1 carry a different episode_index — meta/episodes offsets disagree with the data file"),
    (set_col("frame_index", pa.array([0, 1, 2, 0, 2, 1, 3])),
     "invalid dataset: rows resolved for episode 1 carry frame_index 2 at frame 1 — meta/episodes offsets disagree with the data file"),
    (set_col("frame_index", pa.array([0, 1, 2, 1, 2, 3, 4])),
     "invalid dataset: rows resolved for episode 1 carry frame_index 1 at frame 0 — meta/episodes offsets disagree with the data file"),
]


def wrong_type(name, array, message):
    return (set_col(name, array), message)


SEVEN = 7
TYPE_FAULTS = [
    wrong_type("timestamp", pa.array(range(SEVEN), pa.int64()), "invalid dataset: column 'timestamp': expected float, got int64"),
    wrong_type("frame_index", pa.array(range(SEVEN), pa.int32()), "invalid dataset: column 'frame_index': expected int64, got int32"),
    wrong_type("action", pa.array([[1, 2]] * SEVEN, pa.list_(pa.int32())), "invalid dataset: column 'action': unsupported list element type"),
    wrong_type("action", pa.array(["a"] * SEVEN), "invalid dataset: column 'action': expected a float32 list column, got string"),
    wrong_type("action", pa.array([1.0] * SEVEN, pa.float64()), "invalid dataset: column 'action': expected a float32 list column, got double"),
    wrong_type("cam", pa.array([b"x"] * SEVEN), "invalid dataset: column 'cam': expected a struct<bytes, path> image column, got binary"),
    wrong_type("cam", pa.StructArray.from_arrays([pa.array(["p"] * SEVEN)], ["path"]),
               "invalid dataset: column 'cam': image struct has no 'bytes' field"),
    wrong_type("cam", pa.StructArray.from_arrays([pa.array(["x"] * SEVEN)], ["bytes"]),
               "invalid dataset: column 'cam': image 'bytes' field is string, expected binary"),
    wrong_type("index", None, "invalid dataset: data file missing column 'index'"),
]


@pytest.mark.parametrize("change, message", DATA_FAULTS + TYPE_FAULTS)
def test_data_file_faults(tmp_path, change, message):
    root = str(tmp_path / "ds")

    def apply(c):
        change(c)
        for k in [k for k, v in c.items() if v is None]:
            del c[k]

    simple_dataset(root, lengths=(3, 4), change=apply)
    r = qv.DatasetReaderV3.open(root)
    if "null" in message or "rows resolved" in message:
        r.read_episode(0)  # the faulty rows are episode 1's
    with pytest.raises(ValueError) as e:
        r.read_episode(1)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        r.read_episode_images(1)
    assert str(e.value) == message


def test_tolerated_column_types(tmp_path):
    """Large lists, float64 elements in fixed-size lists, large binary images."""
    root = str(tmp_path / "ds")

    def change(c):
        c["observation.state"] = pa.array(c["observation.state"].to_pylist(), pa.large_list(pa.float64()))
        c["action"] = pa.array(c["action"].to_pylist(), pa.list_(pa.float64(), 2))
        c["cam"] = pa.StructArray.from_arrays(
            [pa.array(["p"] * 7), pa.array(c["cam"].field("bytes").to_pylist(), pa.large_binary())], ["path", "bytes"])

    fr = simple_dataset(root, lengths=(3, 4), change=change)
    r = qv.DatasetReaderV3.open(root)
    states, actions, _ = r.read_episode(1)
    same_rows(states, [[f32(x) for x in row] for row in fr["state"][3:]])
    same_rows(actions, [[f32(x) for x in row] for row in fr["action"][3:]])
    assert r.read_episode_images(1) == {"cam": fr["cam"][3:]}


def fixed_state(width):
    def change(c):
        c["observation.state"] = pa.FixedSizeListArray.from_arrays(pa.array(np.arange(7 * width, dtype=np.float32)),
                                                                   width)
    return change


def ragged_state(widths, typ):
    def change(c):
        c["observation.state"] = pa.array([[i + 0.5] * n for i, n in enumerate(widths)], typ)
    return change


WIDTH_TEXT = "invalid dataset: column 'observation.state': "
# Rows of another width than info.json's shape [6]; episode 0 holds rows 0-2,
# episode 1 rows 3-6. `ok` lists the episodes that still read.
WIDTH_FAULTS = [
    (fixed_state(5), (), WIDTH_TEXT + "a fixed-size list column holds 5 values per frame, info.json declares shape [6]",
     "episode 0: feature 'observation.state' row has 5 values, info.json declares 6"),
    (fixed_state(7), (), WIDTH_TEXT + "a fixed-size list column holds 7 values per frame, info.json declares shape [6]",
     "episode 0: feature 'observation.state' row has 7 values, info.json declares 6"),
    (ragged_state([6, 6, 6, 6, 5, 7, 6], pa.list_(pa.float32())), (0,),
     WIDTH_TEXT + "frame 1 holds 5 values, info.json declares shape [6]",
     "episode 1: feature 'observation.state' row has 5 values, info.json declares 6"),
    (ragged_state([6, 6, 7, 6, 6, 6, 6], pa.large_list(pa.float64())), (1,),
     WIDTH_TEXT + "frame 2 holds 7 values, info.json declares shape [6]",
     "episode 0: feature 'observation.state' row has 7 values, info.json declares 6"),
]


@pytest.mark.parametrize("change, ok, message, doctor", WIDTH_FAULTS)
def test_rows_of_another_width_than_declared_are_refused(tmp_path, change, ok, message, doctor):
    """The reader refuses what the doctor refuses in its own words."""
    root = str(tmp_path / "ds")
    simple_dataset(root, lengths=(3, 4), change=change, features={"observation.state": feature("float32", [6])})
    r = qv.DatasetReaderV3.open(root)
    for e in range(2):
        if e in ok:
            states, _, _ = r.read_episode(e)
            assert [len(s) for s in states] == [6] * len(states)
            continue
        for read in (r.read_episode, r.read_episode_images):
            with pytest.raises(ValueError) as err:
                read(e)
            assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        qv.data_doctor(root)
    assert str(err.value) == "invalid dataset: " + doctor


# ---- faults in meta/episodes ------------------------------------------------------


def meta_null(key):
    def change(rows):
        rows[1][key] = None
    return change


def meta_set(**values):
    def change(rows):
        for k, v in values.items():
            rows[1][k] = v
    return change


META_FAULTS = [(meta_null(k), NULL_TEXT.format(k, 1, "rows", "int64 value", "0")) for k in
               ("episode_index", "data/chunk_index", "data/file_index", "dataset_from_index", "dataset_to_index", "length")]
META_FAULTS += [
    (meta_null("tasks"), NULL_TEXT.format("tasks", 1, "rows", "task list", "empty list")),
    (meta_set(tasks=["a", None]), NULL_TEXT.format("tasks", 1, "elements", "task string", "empty string")),
    (meta_set(length=-1), "invalid dataset: negative episode length"),
    (meta_set(**{"data/chunk_index": -1}), "invalid dataset: negative chunk index"),
    (meta_set(**{"data/file_index": -2}), "invalid dataset: negative file index"),
]


@pytest.mark.parametrize("change, message", META_FAULTS)
def test_episode_meta_faults(tmp_path, change, message):
    root = str(tmp_path / "ds")
    simple_dataset(root, change_episodes=change)
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"tasks": pa.array([1, 2])}, "invalid dataset: 'tasks': unsupported type int64"),
        ({"tasks": pa.array([[1], [2]])}, "invalid dataset: 'tasks' list has non-string elements"),
        ({"tasks": pa.array(["pick", None])}, NULL_TEXT.format("tasks", 1, "rows", "task string", "empty string")),
        ({"tasks": None}, "invalid dataset: meta/episodes missing column 'tasks'"),
        ({"length": None, "tasks": None}, "invalid dataset: meta/episodes missing column 'length'"),
        ({"data/file_index": pa.array([0.0, 0.0])}, "invalid dataset: column 'data/file_index': expected int64, got double"),
    ],
)
def test_episode_meta_column_types(tmp_path, columns, message):
    root = str(tmp_path / "ds")
    simple_dataset(root)
    import pyarrow.parquet as pq

    path = os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet")
    table = pq.read_table(path)
    for k, v in columns.items():
        i = table.schema.get_field_index(k)
        table = table.remove_column(i) if v is None else table.set_column(i, k, v)
    pq.write_table(table, path)
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root)
    assert str(e.value) == message
    

# ---- hostile offsets ---------------------------------------------------------------

DIFFERENT = ("invalid dataset: rows resolved for episode 1 carry a different episode_index — "
             "meta/episodes offsets disagree with the data file")
FRAMES = ("invalid dataset: rows resolved for episode 1 carry frame_index {} at frame {} — "
          "meta/episodes offsets disagree with the data file")
MISMATCH = "invalid dataset: episode 1: expected {} frames from offsets, data file yielded {}"


@pytest.mark.parametrize(
    "change, message",
    [
        (meta_set(dataset_from_index=I64_MAX, dataset_to_index=I64_MAX), MISMATCH.format(4, 0)),
        # The file's base becomes INT64_MIN: the window starts at row 0 and
        # ends, saturated, past the file, so episode 0's rows come first.
        (meta_set(dataset_from_index=I64_MIN), DIFFERENT),
        (meta_set(dataset_from_index=I64_MIN, dataset_to_index=I64_MAX), DIFFERENT),
        (meta_set(dataset_to_index=I64_MIN), "invalid dataset: negative episode offset"),
        (meta_set(dataset_from_index=3, dataset_to_index=I64_MAX, length=2**62), MISMATCH.format(2**62, 4)),
        (meta_set(length=2**62), MISMATCH.format(2**62, 4)),
        (meta_set(length=I64_MAX), MISMATCH.format(I64_MAX, 4)),
        (meta_set(length=0, dataset_to_index=3), None),  # an empty episode
        (meta_set(dataset_to_index=2), "invalid dataset: episode 1: expected 4 frames from offsets, data file yielded 0"),
        # A window one row late: episode 1's own rows, but from its frame 1.
        (meta_set(dataset_from_index=4, dataset_to_index=7, length=3), FRAMES.format(1, 0)),
        (meta_set(**{"data/chunk_index": I64_MAX}),
         "invalid dataset: cannot open {root}/data/chunk-9223372036854775807/file-000.parquet: No such file or directory (os error 2)"),
    ],
)
def test_hostile_offsets(tmp_path, change, message):
    root = str(tmp_path / "ds")
    simple_dataset(root, change_episodes=change)
    r = qv.DatasetReaderV3.open(root)
    if message is None:
        assert r.read_episode(1) == ([], [], [])
        assert r.read_episode_images(1) == {"cam": []}
        return
    with pytest.raises(ValueError) as e:
        r.read_episode(1)
    assert str(e.value) == message.format(root=root)


def test_hostile_offsets_of_episode_zero(tmp_path):
    """Episode 0 at INT64_MIN makes the file's base INT64_MIN: episode 1's
    offsets overflow 64 bits and must still read as lying past the file."""
    root = str(tmp_path / "ds")
    simple_dataset(root, change_episodes=lambda rows: rows[0].update(dataset_from_index=I64_MIN, dataset_to_index=I64_MIN + 3))
    r = qv.DatasetReaderV3.open(root)
    assert len(r.read_episode(0)[2]) == 3
    with pytest.raises(ValueError) as e:
        r.read_episode(1)
    assert str(e.value) == MISMATCH.format(4, 0)


def test_a_rewritten_data_file_is_read_afresh(tmp_path):
    """The reader keeps parsed footers between reads; a data file replaced or
    rewritten in place after open must still be read as it now is."""
    root = str(tmp_path / "ds")
    simple_dataset(root, lengths=(3, 4))
    r = qv.DatasetReaderV3.open(root)
    assert r.read_episode(1)[2] == [f32(i / 30.0) for i in range(4)]
    path = data_path(root, 0, 0)

    def shifted(c):
        c["timestamp"] = pa.array([t + 1.0 for t in c["timestamp"].to_pylist()], pa.float32())

    simple_dataset(str(tmp_path / "other"), lengths=(3, 4), change=shifted)
    with open(data_path(str(tmp_path / "other"), 0, 0), "rb") as f:
        blob = f.read()
    with open(path, "r+b") as f:  # the same inode, rewritten in place
        f.truncate(0)
        f.write(blob)
    assert r.read_episode(1)[2] == [f32(f32(i / 30.0) + 1.0) for i in range(4)]
    os.replace(data_path(str(tmp_path / "other"), 0, 0), path)  # another file under the same name
    assert r.read_episode(0)[2] == [f32(f32(i / 30.0) + 1.0) for i in range(3)]
    os.remove(path)
    with pytest.raises(ValueError, match="^invalid dataset: cannot open .*No such file or directory"):
        r.read_episode(0)


# ---- many episodes in one row group ---------------------------------------------

MANY_FEATURES = {"observation.state": feature("float32", [2]), "action": feature("float32", [1]),
                 "cam": feature("image", [1, 1, 3])}


def many_values(first_row, n, shift=0.0):
    """Values of n data-file rows from row first_row: each tells its row
    apart, `shift` one version of the file from another."""
    r = np.arange(first_row, first_row + n, dtype=np.float64)
    return {
        "observation.state": np.stack([r + shift, -0.5 * r], axis=1).astype(np.float32),
        "action": (r / 7 + shift).astype(np.float32).reshape(-1, 1),
        "cam": [b"%d:%g" % (i, shift) for i in range(first_row, first_row + n)],
        "timestamp": (r / 30).astype(np.float32),
    }


def many_columns(first_row, n, shift=0.0):
    v = many_values(first_row, n, shift)
    return {
        "observation.state": pa.FixedSizeListArray.from_arrays(pa.array(v["observation.state"].ravel()), 2),
        "action": pa.FixedSizeListArray.from_arrays(pa.array(v["action"].ravel()), 1),
        "cam": image_column(v["cam"]),
        "timestamp": pa.array(v["timestamp"]),
    }


def many_dataset(root, files):
    """files: per data file, (episode lengths, row group size). Episodes are
    numbered across files; global indices run on from file to file. Returns,
    per episode, its data file and its first row in it."""
    write_info(root, MANY_FEATURES, total_episodes=sum(len(lengths) for lengths, _ in files))
    write_tasks(root, [(0, "t")])
    rows, where, ep, index = [], [], 0, 0
    for f, (lengths, group) in enumerate(files):
        cols = many_columns(0, sum(lengths))
        fi, epi, idx, row = [], [], [], 0
        for n in lengths:
            rows.append(episode_row(ep, 0, f, index, n, ["t"]))
            where.append((f, row))
            fi += range(n)
            epi += [ep] * n
            idx += range(index, index + n)
            ep, index, row = ep + 1, index + n, row + n
        cols.update(frame_index=pa.array(fi, pa.int64()), episode_index=pa.array(epi, pa.int64()),
                    index=pa.array(idx, pa.int64()), task_index=pa.array([0] * row, pa.int64()))
        write_table(data_path(root, 0, f), cols, row_group_size=group)
        assert pq.ParquetFile(data_path(root, 0, f)).metadata.num_row_groups == -(-row // group)
    write_episodes(root, rows)
    return [(f, row, n) for (f, row), n in zip(where, [n for lengths, _ in files for n in lengths])]


def expect_episode(r, e, first_row, n, shift=0.0):
    want = many_values(first_row, n, shift)
    states, actions, ts = r.read_episode(e)
    assert states == want["observation.state"].astype(np.float64).tolist(), e
    assert actions == want["action"].astype(np.float64).tolist(), e
    assert ts == want["timestamp"].astype(np.float64).tolist(), e
    assert r.read_episode_images(e) == {"cam": want["cam"]}, e


def test_episodes_sharing_a_row_group_read_back_in_any_order(tmp_path):
    """The reader keeps its place in the row group it decoded last; whatever
    the order of reads, each episode must come back exactly as written. Data
    file 0 is one row group of 75010 rows, decoded in two record batches of
    which episode 1 spans both; episode 2 is empty. Data file 1 has row
    groups of 6 rows: episode 7 spans two and ends with the second."""
    root = str(tmp_path / "ds")
    eps = many_dataset(root, [([30000, 40000, 0, 5000, 10], 1 << 20), ([5, 7, 4], 6)])
    r = qv.DatasetReaderV3.open(root)
    orders = [range(8), reversed(range(8)), [3, 3, 1, 0, 4, 2, 2, 1], [5, 0, 6, 1, 7, 3, 6, 5, 7]]
    for order in orders:
        for e in order:
            _, first_row, n = eps[e]
            expect_episode(r, e, first_row, n)


def rewrite_in_place(path, blob):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(blob)


def test_a_data_file_rewritten_during_a_scan_is_read_afresh(tmp_path):
    """Between two reads inside one row group the data file changes: same
    inode and size, rewritten in place with another size, replaced under its
    name. The next read must see the new contents, not continue in the old."""
    root = str(tmp_path / "ds")
    many_dataset(root, [([50, 50, 50, 50], 1 << 20)])
    path = data_path(root, 0, 0)
    r = qv.DatasetReaderV3.open(root)
    expect_episode(r, 0, 0, 50)

    def version(shift, **extra):
        """The data file with its vectors and images shifted, and extra
        columns, uncompressed so that equal shapes give equal sizes."""
        table = pq.read_table(path)
        for name, col in many_columns(0, 200, shift).items():
            table = table.set_column(table.schema.get_field_index(name), name, col)
        for name, col in extra.items():
            table = table.append_column(name, col)
        out = str(tmp_path / ("v%g.parquet" % shift))
        pq.write_table(table, out, compression="none", use_dictionary=False, write_statistics=False)
        with open(out, "rb") as f:
            return out, f.read()

    _, blob = version(0.0)
    rewrite_in_place(path, blob)
    expect_episode(r, 1, 50, 50)  # the same values, from the file as it now is
    # Same inode, same size: only the modification time tells. It is set, as
    # two writes within one tick of the file system's clock may share one.
    _, blob = version(1.0)
    st = os.stat(path)
    assert len(blob) == st.st_size
    rewrite_in_place(path, blob)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert (os.stat(path).st_ino, os.stat(path).st_size) == (st.st_ino, st.st_size)
    expect_episode(r, 2, 100, 50, shift=1.0)

    _, blob = version(2.0, note=pa.array(["x"] * 200))  # in place, another size
    rewrite_in_place(path, blob)
    expect_episode(r, 3, 150, 50, shift=2.0)

    out, _ = version(3.0)
    r.read_episode(0)
    os.replace(out, path)  # another file under the same name
    expect_episode(r, 1, 50, 50, shift=3.0)


def test_feature_named_like_a_fixed_column(tmp_path):
    """A float32 feature called "index" is read both ways: as the int64 index
    and as a vector, which an int64 column is not."""
    root = str(tmp_path / "ds")
    simple_dataset(root, features={"index": feature("float32", [1])})
    with pytest.raises(ValueError) as e:
        qv.DatasetReaderV3.open(root).read_episode(0)
    assert str(e.value) == "invalid dataset: column 'index': expected a float32 list column, got int64"


# ---- a dataset replaced under an open reader ------------------------------------

CHANGED = "invalid dataset: dataset at {} changed since it was opened; open it again"
# Episodes 2 and 3 have one length: after deleting 2, the rows at its old
# offsets are those of old episode 3, numbered 2 and from frame 0, so only
# the dataset's identity tells them apart.
CURATED_LENGTHS = [5, 7, 3, 3, 6, 4, 8, 5]
CURATED_FEATURES = {"observation.state": feature("float32", [2]), "action": feature("float32", [2])}


def curated_dataset(root):
    """Image-less episodes that the edits accept, in two data files (0-3 and
    4-7); every frame's values name its episode and frame."""
    write_info(root, CURATED_FEATURES, total_episodes=len(CURATED_LENGTHS))
    write_tasks(root, [(0, "pick"), (1, "place")])
    rows, start = [], 0
    for f, eps in enumerate([range(0, 4), range(4, 8)]):
        merged = None
        for ep in eps:
            n = CURATED_LENGTHS[ep]
            fr = frames(ep, start, n, task=ep % 2)
            rows.append(episode_row(ep, 0, f, start, n, [["pick", "place"][ep % 2]]))
            merged = fr if merged is None else {k: merged[k] + fr[k] for k in fr}
            start += n
        columns = data_columns(merged)
        del columns["cam"]
        write_table(data_path(root, 0, f), columns, row_group_size=9)
    write_episodes(root, rows)


def read_all(r):
    return [(r.read_episode(e), r.read_episode_images(e)) for e in range(r.total_episodes)]


EDITS = {
    "delete": lambda root: qv.dataset_delete_episodes(root, [2]),
    "merge": lambda root: qv.dataset_merge_episodes(root, 4, 5),
    "split": lambda root: qv.dataset_split_episode(root, 1, 3),
}


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("edit", sorted(EDITS))
def test_a_reader_opened_before_an_edit_never_returns_other_frames(tmp_path, edit, warm):
    """An edit swaps a rebuilt dataset in under the root; a reader opened
    before it must refuse every read rather than apply its episode rows to
    the new files. Warm: the reader has read (and cached) every episode
    before the edit; cold: none, so it meets the new files first."""
    root = str(tmp_path / "ds")
    curated_dataset(root)
    before = read_all(qv.DatasetReaderV3.open(root))
    stale = qv.DatasetReaderV3.open(root)
    if warm:
        assert read_all(stale) == before
    EDITS[edit](root)
    fresh = qv.DatasetReaderV3.open(root)
    after = read_all(fresh)
    assert after != before
    for e in range(len(before)):
        for read in (stale.read_episode, stale.read_episode_images):
            with pytest.raises(ValueError) as exc:
                read(e)
            assert str(exc.value) == CHANGED.format(root), (e, read)
    # Past the end of the old metadata the position check still comes first.
    with pytest.raises(ValueError, match="^invalid dataset: episode 8 of 8$"):
        stale.read_episode(8)


def rewrite_info(root):
    """The same info.json, rewritten in place: same inode, new modification time."""
    path = os.path.join(root, "meta", "info.json")
    st = os.stat(path)
    with open(path, "r+") as f:
        text = f.read()
        f.seek(0)
        f.write(text)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


def replace_info(root):
    path = os.path.join(root, "meta", "info.json")
    shutil.copy2(path, path + ".new")
    os.replace(path + ".new", path)


def swap_root(root):
    """A copy of the dataset moved in under the root by two renames."""
    shutil.copytree(root, root + ".new")
    os.rename(root, root + ".old")
    os.rename(root + ".new", root)


REPLACEMENTS = {
    "info rewritten in place": rewrite_info,
    "info replaced": replace_info,
    "root swapped for a copy": swap_root,
    "root removed": shutil.rmtree,
}


@pytest.mark.parametrize("replace", sorted(REPLACEMENTS))
def test_a_replaced_dataset_is_refused(tmp_path, replace):
    """Whatever replaced the dataset, even with the same contents, the reader
    refuses: its episode rows describe the files it opened, no others."""
    root = str(tmp_path / "ds")
    curated_dataset(root)
    r = qv.DatasetReaderV3.open(root)
    r.read_episode(0)  # the first data file is now cached, the second not
    REPLACEMENTS[replace](root)
    for e in (0, 1, 5):
        with pytest.raises(ValueError) as exc:
            r.read_episode(e)
        assert str(exc.value) == CHANGED.format(root)


def test_a_reader_of_an_unchanged_dataset_keeps_reading(tmp_path):
    """Writing tags, adding a file beside the data, touching the root and
    reading the data files with another reader change nothing a read uses."""
    root = str(tmp_path / "ds")
    curated_dataset(root)
    r = qv.DatasetReaderV3.open(root)
    want = read_all(r)
    orders = [range(8), reversed(range(8)), [3, 3, 1, 0, 4, 2, 2, 1, 7, 5, 6, 6]]
    for k, order in enumerate(orders * 4):
        if k == 2:
            qv.dataset_write_tags(root, {0: ["good"], 3: ["short"]})
        if k == 5:
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# notes\n")
        if k == 7:
            os.utime(root)
            pq.read_table(data_path(root, 0, 1))
        for e in order:
            assert (r.read_episode(e), r.read_episode_images(e)) == want[e], (k, e)


EDITOR = """
import sys
import quorvel._quorvel as qv
root, cycles = sys.argv[1], int(sys.argv[2])
for _ in range(cycles):
    qv.dataset_split_episode(root, 1, 3)
    qv.dataset_merge_episodes(root, 1, 2)
"""


def test_readers_racing_edits_of_another_process_never_return_other_frames(tmp_path):
    """Another process splits episode 1 at frame 3 and merges it back, over
    and over, while readers open and read. Every reader sees one of the two
    versions (8 or 9 episodes); each read must give that version's frames of
    the position asked for, or be refused as stale. States name their
    episode and frame and survive the edits exactly (timestamps of the
    rejoined halves may not)."""
    root = str(tmp_path / "ds")
    curated_dataset(root)
    original = [r[0][0] for r in read_all(qv.DatasetReaderV3.open(root))]
    versions = {8: original, 9: original[:1] + [original[1][:3], original[1][3:]] + original[2:]}
    rng = random.Random(5)
    editor = subprocess.Popen([sys.executable, "-c", EDITOR, root, "15"])
    try:
        while True:
            # After the editor's end one more reader, on a dataset at rest.
            done = editor.poll() is not None
            try:
                r = qv.DatasetReaderV3.open(root)
            except ValueError:
                if done:
                    raise
                continue  # opened in the middle of a swap
            want = versions[r.total_episodes]
            for _ in range(300):
                e = rng.randrange(len(want))
                try:
                    states, _, ts = r.read_episode(e)
                except ValueError as exc:
                    assert str(exc) == CHANGED.format(root)
                    break
                assert states == want[e] and len(ts) == len(want[e]), (r.total_episodes, e)
            if done:
                break
    finally:
        assert editor.wait(timeout=120) == 0
