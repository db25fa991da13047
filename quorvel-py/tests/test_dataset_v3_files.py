"""Datasets written by quorvel-dataset/tests/files_test.cpp into the build's
test-out directory, read back with pyarrow (and pandas, when installed)."""
import base64
import json
import math
import os

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PNG_DIR = os.path.join(HERE, "..", "..", "quorvel-dataset", "tests", "data", "png")


def dataset(name):
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("run through `make test` to get the C++ test output")
    root = os.path.join(build, "test-out", "dataset_v3", name)
    if not os.path.exists(os.path.join(root, "meta", "info.json")):
        pytest.skip("dataset %s not written (run the dataset C++ tests first)" % name)
    return root


def item(t, n=None):
    f = pa.field("item", t)
    return pa.list_(f, n) if n is not None else pa.list_(f)


def fixed_columns():
    return [
        pa.field("timestamp", pa.float32()),
        pa.field("frame_index", pa.int64()),
        pa.field("episode_index", pa.int64()),
        pa.field("index", pa.int64()),
        pa.field("task_index", pa.int64()),
    ]


def kv_keys_in_file_order(path):
    """The footer's key-value keys in stored order (pyarrow's dict of them is
    not in file order): each key is a Thrift binary field 1 of its entry."""
    data = open(path, "rb").read()
    keys = pq.read_metadata(path).metadata.keys()
    return sorted(keys, key=lambda k: data.rfind(b"\x18" + bytes([len(k)]) + k))


def check_file_properties(path, kv_keys):
    md = pq.read_metadata(path)
    assert kv_keys_in_file_order(path) == kv_keys
    for g in range(md.num_row_groups):
        for c in range(md.num_columns):
            assert md.row_group(g).column(c).compression == "SNAPPY"
    return md


def test_basic_data_file():
    root = dataset("basic")
    path = os.path.join(root, "data", "chunk-000", "file-000.parquet")
    md = check_file_properties(path, [b"ARROW:schema"])
    assert [md.row_group(g).num_rows for g in range(md.num_row_groups)] == [4, 1, 3]
    expected = pa.schema(
        [
            pa.field("observation.state", item(pa.float32(), 3)),
            pa.field("action", item(pa.float32(), 2)),
            pa.field("observation.images.cam", pa.struct([pa.field("bytes", pa.binary()), pa.field("path", pa.string())])),
        ]
        + fixed_columns()
    )
    stored = pa.ipc.read_schema(pa.py_buffer(base64.b64decode(md.metadata[b"ARROW:schema"])))
    assert stored.equals(expected, check_metadata=True), stored
    assert stored.metadata is None
    t = pq.read_table(path)
    rows = t.to_pylist()
    assert [r["frame_index"] for r in rows] == [0, 1, 2, 3, 0, 0, 1, 2]
    assert [r["episode_index"] for r in rows] == [0, 0, 0, 0, 1, 2, 2, 2]
    assert [r["index"] for r in rows] == list(range(8))
    assert [r["task_index"] for r in rows] == [0, 0, 0, 0, 1, 0, 0, 0]
    ts = [i / 30.0 + (1.0 / 3.0 if i == 2 else 0.0) for i in [0, 1, 2, 3, 0, 0, 1, 2]]
    assert t.column("timestamp").to_numpy().tolist() == np.array(ts, dtype=np.float32).tolist()
    rgb = open(os.path.join(PNG_DIR, "rgb.png"), "rb").read()
    pal = open(os.path.join(PNG_DIR, "palette.png"), "rb").read()
    # The palette frames are stored as the 8-bit RGB PNG they decode to (IHDR
    # bit depth 8, colour type 2), the same bytes every time; RGB frames as given.
    stored_pal = rows[1]["observation.images.cam"]["bytes"]
    assert stored_pal[24:26] == b"\x08\x02"
    for frame, r in enumerate(rows):
        assert r["observation.images.cam"]["bytes"] == (stored_pal if frame % 2 else rgb)
        assert r["observation.images.cam"]["path"] == "frame-%06d.png" % r["frame_index"]
        assert r["observation.state"] == np.array([0.1 * frame, -0.2 * frame, 1.0 / 3.0], np.float32).tolist()
        assert r["action"] == np.array([frame, 1.0 / (frame + 1)], np.float32).tolist()
    try:
        from PIL import Image
    except ImportError:
        return
    import io

    got = Image.open(io.BytesIO(stored_pal))
    assert got.mode == "RGB"
    assert np.array_equal(np.asarray(got), np.asarray(Image.open(io.BytesIO(pal)).convert("RGB")))


def episodes_schema(vectors, images, videos, stat_names):
    fields = [pa.field(n, pa.int64()) for n in ["episode_index", "data/chunk_index", "data/file_index", "dataset_from_index", "dataset_to_index", "length"]]
    fields.append(pa.field("tasks", item(pa.string())))
    for name in stat_names:
        fields.append(pa.field("stats/%s/count" % name, item(pa.int64())))
        kind = item(item(item(pa.float64()))) if name in images else item(pa.float64())
        for s in ["max", "mean", "min", "std"]:
            fields.append(pa.field("stats/%s/%s" % (name, s), kind))
    fields += [pa.field("meta/episodes/chunk_index", pa.int64()), pa.field("meta/episodes/file_index", pa.int64())]
    for v in videos:
        fields += [
            pa.field("videos/%s/chunk_index" % v, pa.int64()),
            pa.field("videos/%s/file_index" % v, pa.int64()),
            pa.field("videos/%s/from_timestamp" % v, pa.float64()),
            pa.field("videos/%s/to_timestamp" % v, pa.float64()),
        ]
    return pa.schema(fields)


def population(values):
    a = np.asarray(values, dtype=np.float64).reshape(len(values), -1)
    return a.min(axis=0), a.max(axis=0), a.mean(axis=0), a.std(axis=0, ddof=0)


def test_basic_episode_statistics_equal_numpy():
    root = dataset("basic")
    data = pq.read_table(os.path.join(root, "data", "chunk-000", "file-000.parquet")).to_pylist()
    eps = pq.read_table(os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet"))
    names = ["action", "episode_index", "frame_index", "index", "observation.images.cam", "observation.state", "task_index", "timestamp"]
    assert eps.schema.equals(episodes_schema(["observation.state", "action"], ["observation.images.cam"], [], names))
    assert eps.column("tasks").to_pylist() == [["pick"], ["place the cube"], ["pick"]]
    assert eps.column("dataset_from_index").to_pylist() == [0, 4, 5]
    assert eps.column("meta/episodes/chunk_index").to_pylist() == [0, 0, 0]
    for e, row in enumerate(eps.to_pylist()):
        frames = [r for r in data if r["episode_index"] == e]
        for name in ["action", "observation.state", "timestamp", "frame_index", "index", "task_index", "episode_index"]:
            vals = [r[name] if isinstance(r[name], list) else [r[name]] for r in frames]
            mn, mx, mean, std = population(vals)
            assert row["stats/%s/count" % name] == [len(frames)]
            assert row["stats/%s/min" % name] == mn.tolist()
            assert row["stats/%s/max" % name] == mx.tolist()
            np.testing.assert_allclose(row["stats/%s/mean" % name], mean, rtol=0, atol=1e-12)
            np.testing.assert_allclose(row["stats/%s/std" % name], std, rtol=0, atol=1e-12)
        assert row["stats/observation.images.cam/count"] == [len(frames)]
        assert len(row["stats/observation.images.cam/mean"]) == 3
        assert all(len(c) == 1 and len(c[0]) == 1 for c in row["stats/observation.images.cam/mean"])


def aggregate(parts):
    """The pooling of the writer, term by term in episode order."""
    total = sum(n for n, _ in parts)
    d = float(max(total, 1))
    k = len(parts[0][1]["mean"])
    mean = [0.0] * k
    for n, s in parts:
        for j in range(k):
            mean[j] += (n * s["mean"][j]) / d
    var = [0.0] * k
    for n, s in parts:
        for j in range(k):
            dm = s["mean"][j] - mean[j]
            var[j] += (n * (dm * dm + s["std"][j] * s["std"][j])) / d
    return {
        "min": [min(s["min"][j] for _, s in parts) for j in range(k)],
        "max": [max(s["max"][j] for _, s in parts) for j in range(k)],
        "mean": mean,
        "std": [math.sqrt(v) for v in var],
        "count": [total],
    }


def test_stats_json_is_the_pooled_episode_statistics_bit_for_bit():
    root = dataset("basic")
    eps = pq.read_table(os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet")).to_pylist()
    stats = json.load(open(os.path.join(root, "meta", "stats.json")))
    assert list(stats) == sorted(stats)
    for name, got in stats.items():
        nested = name == "observation.images.cam"
        flat = (lambda v: [c[0][0] for c in v]) if nested else (lambda v: v)
        parts = [(e["length"], {s: flat(e["stats/%s/%s" % (name, s)]) for s in ["min", "max", "mean", "std"]}) for e in eps]
        want = aggregate(parts)
        assert list(got) == ["min", "max", "mean", "std", "count"]
        for s in ["min", "max", "mean", "std"]:
            assert flat(got[s]) == want[s], (name, s)
        assert got["count"] == want["count"]


def test_golden_dataset_files():
    root = dataset("golden")
    eps = pq.read_table(os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet"))
    names = ["action", "episode_index", "frame_index", "index", "observation.images.cam", "observation.state", "task_index", "timestamp"]
    assert eps.schema.equals(
        episodes_schema(["action", "observation.state"], ["observation.images.cam"], ["observation.images.wrist"], names)
    )
    assert eps.column("videos/observation.images.wrist/from_timestamp").to_pylist() == [0.0, 2 / 30.0]
    info = json.load(open(os.path.join(root, "meta", "info.json")))
    assert info["splits"] == {"train": "0:2"}
    assert info["features"]["observation.state"]["names"] is None
    stats = json.load(open(os.path.join(root, "meta", "stats.json")))
    assert stats["observation.images.wrist"]["mean"] == [[[0.5]], [[0.25]], [[0.125]]]
    # The data file holds no column for the video feature.
    assert "observation.images.wrist" not in pq.read_schema(os.path.join(root, "data", "chunk-000", "file-000.parquet")).names


def test_tasks_file():
    root = dataset("basic")
    path = os.path.join(root, "meta", "tasks.parquet")
    check_file_properties(path, [b"pandas", b"ARROW:schema"])
    t = pq.read_table(path)
    assert t.schema.field("task_index").type == pa.int64()
    assert t.schema.field("__index_level_0__").type == pa.large_string()
    assert t.column("task_index").to_pylist() == [0, 1]
    assert t.column("__index_level_0__").to_pylist() == ["pick", "place the cube"]
    assert t.schema.metadata[b"pandas"] == (
        b'{"attributes":{},"column_indexes":[{"field_name":null,"metadata":{"encoding":"UTF-8"},"name":null,'
        b'"numpy_type":"str","pandas_type":"unicode"}],"columns":[{"field_name":"task_index","metadata":null,'
        b'"name":"task_index","numpy_type":"int64","pandas_type":"int64"},{"field_name":"__index_level_0__",'
        b'"metadata":null,"name":null,"numpy_type":"str","pandas_type":"object"}],"creator":{"library":'
        b'"quorvel-dataset","version":"0.2.1"},"index_columns":["__index_level_0__"],"pandas_version":"2.0.0"}'
    )


@pytest.mark.parametrize("name,tasks", [("basic", ["pick", "place the cube"]), ("empty", [])])
def test_tasks_file_reads_in_pandas(name, tasks):
    pd = pytest.importorskip("pandas")
    df = pd.read_parquet(os.path.join(dataset(name), "meta", "tasks.parquet"))
    assert list(df.columns) == ["task_index"]
    assert list(df.index) == tasks
    assert list(df["task_index"]) == list(range(len(tasks)))


def test_rolls_five_files_in_three_chunks():
    root = dataset("rolls")
    files = sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(os.path.join(root, "data")) for f in fs
    )
    assert files == [
        "data/chunk-000/file-000.parquet",
        "data/chunk-000/file-001.parquet",
        "data/chunk-001/file-000.parquet",
        "data/chunk-001/file-001.parquet",
        "data/chunk-002/file-000.parquet",
    ]
    eps = pq.read_table(os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet"))
    assert eps.column("data/chunk_index").to_pylist() == [0, 0, 1, 1, 2]
    assert eps.column("data/file_index").to_pylist() == [0, 1, 0, 1, 0]
    for f in files:
        assert pq.read_table(os.path.join(root, f)).num_rows == 3


def test_big_episode_splits_into_two_row_groups():
    path = os.path.join(dataset("big"), "data", "chunk-000", "file-000.parquet")
    md = pq.read_metadata(path)
    assert [md.row_group(g).num_rows for g in range(md.num_row_groups)] == [1048576, 1]
    t = pq.read_table(path, columns=["timestamp", "index"])
    n = 1048577
    assert t.column("index").to_numpy().tolist()[-3:] == [n - 3, n - 2, n - 1]
    np.testing.assert_array_equal(t.column("timestamp").to_numpy(), (np.arange(n) / 30.0).astype(np.float32))


def test_video_only_dataset_has_the_fixed_columns():
    root = dataset("video_only")
    t = pq.read_table(os.path.join(root, "data", "chunk-000", "file-000.parquet"))
    assert t.schema.equals(pa.schema(fixed_columns()))
    assert t.num_rows == 5


def test_every_file_of_every_dataset_opens():
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("run through `make test`")
    base = os.path.join(build, "test-out", "dataset_v3")
    for d, _, fs in os.walk(base):
        for f in fs:
            p = os.path.join(d, f)
            if f.endswith(".parquet"):
                pq.read_table(p)
            elif f.endswith(".json"):
                json.load(open(p))
