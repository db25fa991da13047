"""The v2.1 Recorder and DatasetReader classes: messages in call order, the
episode files against pyarrow (and pandas/duckdb where present), files of other
producers, byte-exact metadata against a small Python reference, crash safety
and hostile files."""
import base64
import decimal
import json
import math
import os
import resource
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvel._quorvel as q
from recording_fixtures import tree_files

HERE = os.path.dirname(os.path.abspath(__file__))
ARM = os.path.join(HERE, "..", "..", "examples", "arm_description", "urdf", "arm6.urdf")
NULL_TEXT = "a null has no f32 value and would silently decode as a fabricated 0.0"


@pytest.fixture(scope="module")
def arm():
    return q.Robot.from_urdf(ARM)


def episode_file(root, ep):
    return os.path.join(str(root), "data", f"chunk-{ep // 1000:03d}", f"episode_{ep:06d}.parquet")


def f32(x):
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def expected_schema(ndof):
    item = pa.field("item", pa.float32(), nullable=True)
    vec = pa.list_(item, ndof)
    return pa.schema(
        [
            pa.field("observation.state", vec, nullable=False),
            pa.field("action", vec, nullable=False),
            pa.field("timestamp", pa.float32(), nullable=False),
        ]
        + [pa.field(n, pa.int64(), nullable=False) for n in ("frame_index", "episode_index", "index", "task_index")]
    )


def test_messages_in_call_order(arm, tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("x")
    with pytest.raises(ValueError, match=r"^backend error: Not a directory \(os error 20\)$"):
        q.Recorder(arm, str(plain))
    with pytest.raises(OverflowError):
        q.Recorder(arm, str(tmp_path / "d"), fps=-1)
    rec = q.Recorder(arm, str(tmp_path / "d"))
    nan = float("nan")
    cases = [
        (([nan] * 5, [0.0] * 6, 0.0), "state contains a non-finite value (NaN/Inf)"),
        (([0.0] * 6, [0.0] * 6 + [math.inf], 0.0), "action contains a non-finite value (NaN/Inf)"),
        (([0.0] * 7, [0.0] * 6, 0.0), "expected 6 joints, got 7"),
        (([0.0] * 6, [0.0] * 5, 0.0), "expected 6 joints, got 5"),
        (([0.0] * 6, [0.0] * 6, 0.0), "backend error: no open episode"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            rec.append(*args)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        rec.append("abcdef", [0.0] * 6, 0.0)
    with pytest.raises(ValueError, match="^backend error: no open episode$"):
        rec.finalize_episode()
    rec.start_episode("t")
    with pytest.raises(ValueError, match="^backend error: episode already open$"):
        rec.start_episode("t")
    rec.append([0.0] * 6, [0.0] * 6, nan)  # t is not checked
    assert rec.close() == str(tmp_path / "d")
    assert not os.path.exists(episode_file(tmp_path / "d", 0))  # the open episode is dropped
    for call in (lambda: rec.start_episode("t"), lambda: rec.finalize_episode(),
                 lambda: rec.append([0.0] * 6, [0.0] * 6, 0.0)):
        with pytest.raises(ValueError, match="^recorder is closed$"):
            call()
    # The value check comes before the closed check.
    with pytest.raises(ValueError, match="^action contains a non-finite value"):
        rec.append([0.0] * 6, [nan] * 6, 0.0)
    with pytest.raises(ValueError, match="^recorder already closed$"):
        rec.close()
    with pytest.raises(ValueError, match=r"^backend error: No such file or directory \(os error 2\)$"):
        q.DatasetReader.open(str(tmp_path / "nothing"))
    with pytest.raises(TypeError):
        q.DatasetReader()


def record(arm, root, episodes, fps=30):
    rec = q.Recorder(arm, str(root), fps)
    for task, frames in episodes:
        rec.start_episode(task)
        for s, a, t in frames:
            rec.append(s, a, t)
        rec.finalize_episode()
    return rec.close()


FLT_MAX = float(np.finfo(np.float32).max)
# The float32 rounding boundary: doubles from 2^128 - 2^103 on round to an
# infinity, the double just below it to FLT_MAX.
F32_HALFWAY = float.fromhex("0x1.ffffffp127")
BELOW_HALFWAY = float.fromhex("0x1.fffffefffffffp127")


def test_episode_files_match_pyarrow_and_independent_readers(arm, tmp_path):
    frames = [
        ([0.1, -0.0, 3.4028235e38, -3.4028235e38, 1e-50, 2.5], [1.0] * 6, 0.0),
        ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [0.5, 0.25, 0.125, BELOW_HALFWAY, -1.0, 7.0], 0.1),
    ]
    root = tmp_path / "ds"
    record(arm, root, [("pick", frames), ("pick", [])])
    for ep, n in ((0, 2), (1, 0)):
        path = episode_file(root, ep)
        f = pq.ParquetFile(path)
        assert list(f.metadata.metadata) == [b"ARROW:schema"]
        stored = pa.ipc.read_schema(pa.py_buffer(base64.b64decode(f.metadata.metadata[b"ARROW:schema"])))
        assert stored.equals(expected_schema(6), check_metadata=True), stored
        for rg in range(f.metadata.num_row_groups):
            for c in range(f.metadata.num_columns):
                assert f.metadata.row_group(rg).column(c).compression == "SNAPPY"
        table = pq.read_table(path)
        assert table.num_rows == n
        # Row groups as pyarrow's own writer makes them for the same table.
        ref = tmp_path / f"ref{ep}.parquet"
        pq.write_table(table, ref)
        assert pq.ParquetFile(ref).metadata.num_row_groups == f.metadata.num_row_groups
    t = pq.read_table(episode_file(root, 0)).to_pydict()
    want_s = [[f32(v) for v in s] for s, _, _ in frames]
    assert t["observation.state"] == want_s
    assert t["observation.state"][0][2] == FLT_MAX and t["observation.state"][0][3] == -FLT_MAX
    assert t["action"][1][3] == FLT_MAX
    assert math.copysign(1.0, t["observation.state"][0][1]) == -1.0
    assert t["action"] == [[f32(v) for v in a] for _, a, _ in frames]
    assert t["timestamp"] == [f32(0.0), f32(0.1)]
    assert t["index"] == [0, 1] and t["frame_index"] == [0, 1] and t["episode_index"] == [0, 0]

    states, actions, times = q.DatasetReader.open(str(root)).read_episode(0)
    assert states == want_s and times == [f32(0.0), f32(0.1)]
    assert q.DatasetReader.open(str(root)).read_episode(1) == ([], [], [])

    pd = pytest.importorskip("pandas")
    df = pd.read_parquet(episode_file(root, 0))
    assert df["observation.state"][0].dtype == np.float32 and len(df["observation.state"][0]) == 6
    assert df["timestamp"].dtype == np.float32 and df["index"].dtype == np.int64
    dfa = pd.read_parquet(episode_file(root, 0), dtype_backend="pyarrow")
    assert str(dfa["action"].dtype).startswith("fixed_size_list<")
    duckdb = pytest.importorskip("duckdb")
    rows = duckdb.sql(f"select \"observation.state\", timestamp from '{episode_file(root, 0)}'").fetchall()
    assert [[float(v) for v in r[0]] for r in rows] == want_s
    assert [float(r[1]) for r in rows] == [f32(0.0), f32(0.1)]


def test_values_are_judged_as_their_stored_float32(arm, tmp_path):
    rec = q.Recorder(arm, str(tmp_path / "ds"))
    rec.start_episode("t")
    # value, and whether it is refused in state, in action and as t; numpy's
    # float32 agrees: a finite value is refused exactly when it rounds to inf.
    nan, inf = math.nan, math.inf
    cases = [
        (FLT_MAX, False, False),
        (3.4028235e38, False, False),
        (BELOW_HALFWAY, False, False),
        (F32_HALFWAY, True, True),
        (3.4028236e38, True, True),
        (1e39, True, True),
        (1e300, True, True),
        (1e-50, False, False),
        (nan, True, False),  # a time is stored as given
        (inf, True, False),
    ]
    stored = []
    for value, refused, t_refused in cases:
        for v in (value, -value):
            if math.isfinite(v):
                with np.errstate(over="ignore"):
                    assert refused == bool(np.isinf(np.float32(v))), v
            for field in ("state", "action", "t"):
                frame = {"state": [0.5] * 6, "action": [0.25] * 6, "t": 1.0}
                if field == "t":
                    frame["t"] = v
                else:
                    frame[field] = [0.5] * 5 + [v]
                if refused if field != "t" else t_refused:
                    with pytest.raises(ValueError) as e:
                        rec.append(**frame)
                    assert str(e.value) == f"{field} contains a non-finite value (NaN/Inf)", (field, v)
                else:
                    rec.append(**frame)
                    stored.append(frame)
    # A refused frame is not buffered; the others are stored as numpy rounds them.
    rec.finalize_episode()
    rec.close()
    table = pq.read_table(episode_file(tmp_path / "ds", 0)).to_pydict()
    assert len(table["timestamp"]) == len(stored)
    for k, frame in enumerate(stored):
        assert table["observation.state"][k] == [f32(v) for v in frame["state"]]
        assert table["action"][k] == [f32(v) for v in frame["action"]]
        want_t = f32(frame["t"])
        assert table["timestamp"][k] == want_t or (math.isnan(want_t) and math.isnan(table["timestamp"][k]))
    assert all(math.isfinite(v) for row in table["observation.state"] + table["action"] for v in row)


def write_foreign(path, table, **kw):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pq.write_table(table, path, **kw)


def vec(rows, item=pa.float32()):
    width = len(rows[0])
    return pa.FixedSizeListArray.from_arrays(pa.array([v for r in rows for v in r], item), width)


def test_directories_of_other_producers(tmp_path):
    root = tmp_path / "foreign"
    os.makedirs(root / "meta")
    (root / "meta" / "info.json").write_text(json.dumps({"fps": 50, "total_episodes": 2,
                                                         "features": {"action": {"shape": [3]}}}))
    rows = [[float(i), i + 0.5, -i] for i in range(10)]
    base = {"extra": pa.array(["x"] * 10), "timestamp": pa.array([i / 10 for i in range(10)], pa.float32()),
            "action": vec(rows), "observation.state": vec(rows)}
    for ep, compliant in ((0, True), (999, False), (1000, True)):
        write_foreign(episode_file(root, ep), pa.table(base), row_group_size=3,
                      use_compliant_nested_type=compliant)
    r = q.DatasetReader.open(str(root))
    assert (r.fps, r.total_episodes, r.ndof) == (50, 2, 3)
    for ep in (0, 999, 1000):
        states, actions, times = r.read_episode(ep)
        assert states == [[f32(v) for v in row] for row in rows] and actions == states
        assert times == [f32(i / 10) for i in range(10)]
    cases = [
        (dict(base), {"store_schema": False}, "expected FixedSizeList"),
        ({**base, "action": vec(rows, pa.float64())}, {}, "inner not f32"),
        ({**base, "timestamp": pa.array([0.0] * 10)}, {}, "timestamp not f32"),
        ({"timestamp": base["timestamp"], "act": base["action"]}, {},
         'Schema error: Unable to get field named "observation.state". Valid fields: ["timestamp", "act"]'),
        ({**base, "action": pa.FixedSizeListArray.from_arrays(
            pa.array([1.0, None, 3.0] + [0.0] * 27, pa.float32()), 3)}, {},
         f"column 'action': 1 null rows — {NULL_TEXT}"),
    ]
    for cols, kw, text in cases:
        write_foreign(episode_file(root, 5), pa.table(cols), **kw)
        with pytest.raises(ValueError) as e:
            r.read_episode(5)
        assert str(e.value) == "backend error: " + text


def json_number(x):
    """The number form of the JSON files, from Python's shortest repr."""
    if not math.isfinite(x):
        return "null"
    d = decimal.Decimal(repr(x))
    sign, digits, exp = d.as_tuple()
    digits = "".join(map(str, digits)).rstrip("0") or "0"
    e10 = len("".join(map(str, d.as_tuple()[1]))) + exp - 1 if x != 0 else 0
    s = "-" if sign else ""
    if -5 <= e10 <= 15:
        text = format(abs(d), "f")
        if "." not in text:
            text += ".0"
        return s + text
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{s}{mant}e{'+' if e10 >= 0 else '-'}{abs(e10)}"


def dumps_line(obj):
    """Compact JSON with members in byte order and the file number form."""
    if isinstance(obj, dict):
        items = sorted(obj.items(), key=lambda kv: kv[0].encode())
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dumps_line(v) for k, v in items) + "}"
    if isinstance(obj, list):
        return "[" + ",".join(dumps_line(v) for v in obj) + "]"
    if isinstance(obj, float):
        return json_number(obj)
    return json.dumps(obj, ensure_ascii=False)


def ref_stats(rows, width):
    n = len(rows)
    if n == 0:
        z = [0.0] * width
        return {"count": [0], "max": z, "mean": z, "min": z, "std": z}
    mn, mx, mean, var = [math.inf] * width, [-math.inf] * width, [0.0] * width, [0.0] * width
    for r in rows:
        for j, v in enumerate(r):
            if v < mn[j]:
                mn[j] = v
            if v > mx[j]:
                mx[j] = v
            mean[j] += v / n
    for r in rows:
        for j, v in enumerate(r):
            dv = v - mean[j]
            var[j] += dv * dv / n
    return {"count": [n], "max": mx, "mean": mean, "min": mn, "std": [math.sqrt(v) for v in var]}


def test_metadata_files_byte_exact(arm, tmp_path):
    nan, inf = float("nan"), float("inf")
    # Values are finite for the Python layer; the times carry NaN and inf.
    ep0 = [([0.1, -0.0, 3e38, 1e-6, 2.5e16, -3e38], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], -0.0),
           ([0.2, 0.0, 3e38, 1e-6, 2.5e16, 1.0], [-1.0, 2.0, 3.0, 4.0, 5.0, 6.5], nan),
           ([1e-7, 5.0, 2.0, 3e-6, 3e38, 2.0], [0.0, 0.0, 0.0, 0.0, 0.0, 1e22], 0.5)]
    ep1 = [([1.0] * 6, [2.0] * 6, inf), ([1.0] * 6, [2.0] * 6, 1.0)]
    episodes = [("pick ü", ep0), ("place", []), ("pick ü", ep1)]
    root = record(arm, tmp_path / "ds", episodes, fps=0)
    meta = os.path.join(root, "meta")
    lines, stats, tasks, start = [], [], ["pick ü", "place"], 0
    for ep, (task, frames) in enumerate(episodes):
        n = len(frames)
        lines.append({"episode_index": ep, "length": n, "tasks": [task]})
        cols = {
            "action": (([a for _, a, _ in frames]), 6),
            "observation.state": (([s for s, _, _ in frames]), 6),
            "timestamp": ([[t] for _, _, t in frames], 1),
            "frame_index": ([[float(k)] for k in range(n)], 1),
            "episode_index": ([[float(ep)]] * n, 1),
            "index": ([[float(start + k)] for k in range(n)], 1),
            "task_index": ([[float(tasks.index(task))]] * n, 1),
        }
        stats.append({"episode_index": ep, "stats": {k: ref_stats(*v) for k, v in cols.items()}})
        start += n
    with open(os.path.join(meta, "episodes.jsonl"), encoding="utf-8") as f:
        assert f.read() == "".join(dumps_line(x) + "\n" for x in lines)
    with open(os.path.join(meta, "episodes_stats.jsonl"), encoding="utf-8") as f:
        assert f.read() == "".join(dumps_line(x) + "\n" for x in stats)
    with open(os.path.join(meta, "tasks.jsonl"), encoding="utf-8") as f:
        assert f.read() == "".join(dumps_line({"task": t, "task_index": i}) + "\n" for i, t in enumerate(tasks))
    names = list(arm.joint_names)
    scalar = lambda dt: {"dtype": dt, "names": None, "shape": [1]}
    info = {
        "chunks_size": 1000, "codebase_version": "v2.1",
        "data_path": "data/chunk-{episode_chunk:03d}/episode_{episode_index:06d}.parquet",
        "features": {"action": {"dtype": "float32", "names": names, "shape": [6]},
                     "episode_index": scalar("int64"), "frame_index": scalar("int64"), "index": scalar("int64"),
                     "observation.state": {"dtype": "float32", "names": names, "shape": [6]},
                     "task_index": scalar("int64"), "timestamp": scalar("float32")},
        "fps": 0, "robot_type": arm.name, "splits": {"train": "0:3"}, "total_chunks": 1, "total_episodes": 3,
        "total_frames": 5, "total_tasks": 2, "total_videos": 0, "video_path": None,
    }
    with open(os.path.join(meta, "info.json"), encoding="utf-8") as f:
        assert f.read() == json.dumps(info, indent=2, sort_keys=True, ensure_ascii=False)
    assert q.DatasetReader.open(root).fps == 0


def test_an_earlier_recording_is_never_overwritten(arm, tmp_path):
    frames = [([0.5] * 6, [0.25] * 6, 0.0)] * 2

    def finished(root):
        record(arm, root, [("a", frames), ("b", frames)])

    def discarded(root):
        rec = q.Recorder(arm, str(root))
        for task in ("a", "b"):
            rec.start_episode(task)
            for s, a, t in frames:
                rec.append(s, a, t)
            rec.finalize_episode()
        del rec  # writes nothing more

    def close_killed(root):
        discarded(root)
        (root / "meta" / ".episodes.jsonl.4242.0.tmp").write_text('{"episode_index":0,')

    for make in (finished, discarded, close_killed):
        root = tmp_path / make.__name__
        make(root)
        before = tree_files(root)
        assert "data/chunk-000/episode_000001.parquet" in before
        with pytest.raises(ValueError) as e:
            q.Recorder(arm, str(root))
        assert str(e.value) == f"backend error: refusing to overwrite existing dataset at {root}"
        assert tree_files(root) == before, make.__name__
    # Leftovers of a finalize killed before its rename hold no episode.
    root = tmp_path / "finalize_killed"
    os.makedirs(root / "data" / "chunk-000")
    (root / "data" / "chunk-000" / ".episode_000000.parquet.4242.0.tmp").write_bytes(b"PAR1")
    record(arm, root, [("a", frames)])
    assert q.DatasetReader.open(str(root)).read_episode(0)[2] == [0.0, 0.0]


def test_reader_defaults_from_the_description(tmp_path):
    os.makedirs(tmp_path / "meta")
    for text, want in [
        ("[]", (0, 0, 30)),
        ('{"fps": 29.97, "total_episodes": 12.0}', (0, 0, 30)),
        ('{"fps": 4294967326, "total_episodes": 3, "features": {"action": {"shape": [4]}}}', (3, 4, 30)),
        ('{"codebase_version": "v3.0", "fps": 10, "total_episodes": 1}', (1, 0, 10)),
    ]:
        (tmp_path / "meta" / "info.json").write_text(text)
        r = q.DatasetReader.open(str(tmp_path))
        assert (r.total_episodes, r.ndof, r.fps) == want, text
    with pytest.raises(ValueError, match=r"^backend error: No such file or directory \(os error 2\)$"):
        r.read_episode(0)
    with pytest.raises(OverflowError):
        r.read_episode(-1)


CRASH_CHILD = textwrap.dedent(
    """
    import os, resource, signal, sys
    import quorvel._quorvel as q
    root, arm, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    rec = q.Recorder(q.Robot.from_urdf(arm), root)
    rec.start_episode("small")
    rec.append([0.0] * 6, [0.0] * 6, 0.0)
    rec.finalize_episode()
    rec.start_episode("large")
    for k in range(int(sys.argv[4])):
        rec.append([k * 1e-3] * 6, [k * 2e-3] * 6, k * 1e-2)
    if mode == "fsize":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, hard))
        try:
            rec.finalize_episode()
        except ValueError as e:
            print(e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        rec.start_episode("again")
        rec.append([1.0] * 6, [1.0] * 6, 0.0)
        rec.finalize_episode()
        rec.close()
    else:
        print("ready", flush=True)
        rec.finalize_episode()
        print("done", flush=True)
        sys.stdin.read()
    """
)


def leftovers(root):
    return sorted(n for _, _, files in os.walk(root) for n in files if n.startswith("."))


def test_finalize_beyond_the_file_size_limit_leaves_nothing(tmp_path):
    root = tmp_path / "ds"
    out = subprocess.run([sys.executable, "-c", CRASH_CHILD, str(root), ARM, "fsize", "20000"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "backend error: File too large (os error 27)"
    assert leftovers(root) == []
    r = q.DatasetReader.open(str(root))
    assert r.total_episodes == 2
    assert r.read_episode(0) == ([[0.0] * 6], [[0.0] * 6], [0.0])
    assert r.read_episode(1) == ([[1.0] * 6], [[1.0] * 6], [0.0])  # the failed episode's index, reused
    with open(os.path.join(root, "meta", "tasks.jsonl"), encoding="utf-8") as f:
        assert [json.loads(line)["task"] for line in f] == ["small", "large", "again"]


def test_killed_finalize_leaves_nothing_or_a_whole_file(tmp_path):
    rng = np.random.default_rng(7)
    for attempt in range(5):
        root = tmp_path / f"ds{attempt}"
        p = subprocess.Popen([sys.executable, "-c", CRASH_CHILD, str(root), ARM, "kill", "60000"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        time.sleep(float(rng.uniform(0.0, 0.3)))  # before, during or after the write
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        path = episode_file(root, 1)
        if os.path.exists(path):
            assert pq.read_table(path).num_rows == 60000
        assert pq.read_table(episode_file(root, 0)).num_rows == 1
        for name in leftovers(root):
            assert name.endswith(".tmp") and not name.endswith((".parquet", ".json", ".jsonl"))


def test_close_stops_at_a_directory_in_the_way(arm, tmp_path):
    root = tmp_path / "ds"
    rec = q.Recorder(arm, str(root))
    os.makedirs(root / "meta" / "episodes.jsonl" / "x")
    with pytest.raises(ValueError, match=r"^backend error: Is a directory \(os error 21\)$"):
        rec.close()
    # info.json comes last, so the failed close left no dataset that opens.
    assert sorted(os.listdir(root / "meta")) == ["episodes.jsonl"]
    with pytest.raises(ValueError, match="^recorder already closed$"):
        rec.close()


HUGE_CHILD = textwrap.dedent(
    """
    import resource, sys
    import quorvel._quorvel as q
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    try:
        s, a, t = q.DatasetReader.open(sys.argv[1]).read_episode(0)
        print("rows", len(s), len(a), len(t))
    except ValueError as e:
        print("error", e)
    """
)


def rewrite_footer(path, edit):
    """Rewrites a Parquet file's footer through fastparquet's thrift classes."""
    from fastparquet.cencoding import from_buffer

    data = open(path, "rb").read()
    (footer_len,) = struct.unpack("<i", data[-8:-4])
    fmd = from_buffer(data[-8 - footer_len:-8], "FileMetaData")
    edit(fmd)
    footer = fmd.to_bytes()
    with open(path, "wb") as f:
        f.write(data[:-8 - footer_len] + footer + struct.pack("<i", len(footer)) + b"PAR1")


def test_hostile_footers(arm, tmp_path):
    pytest.importorskip("fastparquet")
    root = tmp_path / "ds"
    record(arm, root, [("t", [([0.5] * 6, [0.25] * 6, 0.0)] * 3)] * 2)
    reader = q.DatasetReader.open(str(root))

    # Row counts of 2^40: a whole-table read would ask for terabytes.
    def huge(fmd):
        fmd.num_rows = 1 << 40
        for rg in fmd.row_groups:
            rg.num_rows = 1 << 40

    rewrite_footer(episode_file(root, 0), huge)
    out = subprocess.run([sys.executable, "-c", HUGE_CHILD, str(root)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("error backend error: ") or out.stdout.strip() == "rows 3 3 3", out.stdout

    # A stored schema whose list width contradicts the data.
    wide = expected_schema(7)

    def lie(fmd):
        for kv in fmd.key_value_metadata:
            if kv.key == b"ARROW:schema":
                kv.value = base64.b64encode(wide.serialize().to_pybytes())

    rewrite_footer(episode_file(root, 1), lie)
    with pytest.raises(ValueError, match="^backend error: ") as e:
        reader.read_episode(1)
    assert "Expected all lists to be of size=7" in str(e.value)
