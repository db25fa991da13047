"""v3.0 datasets for the dataset doctor, written directly with pyarrow (our
writer refuses non-finite values and timestamps and undecodable images, which
the doctor must diagnose), plus a small PNG encoder that needs no imaging
library.

An episode is a dict: vector feature name -> list of rows, image feature name
-> list of encoded bytes, and optionally "timestamp" -> list of seconds
(frame_index / fps when absent).
"""
import json
import os
import struct
import zlib

import numpy as np
import pyarrow as pa

from v3_layout import data_path, episode_row, feature, write_episodes, write_info, write_table, write_tasks


def png(pixels, bit_depth=8):
    """PNG bytes of an array of shape (h, w) (grey) or (h, w, c) with c in 1..4."""
    a = np.asarray(pixels)
    if a.ndim == 2:
        a = a[:, :, None]
    h, w, c = a.shape
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[c]
    dtype = ">u2" if bit_depth == 16 else "u1"
    raw = b"".join(b"\x00" + a[r].astype(dtype).tobytes() for r in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, bit_depth, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def header_bomb(width=60000, height=60000):
    """A valid header promising width x height RGB pixels, followed by a few bytes of data."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00" * 64))
            + chunk(b"IEND", b""))


def vector_names(episodes):
    names = set()
    for ep in episodes:
        names.update(k for k, v in ep.items() if k != "timestamp" and v and not isinstance(v[0], bytes))
    return names


def stats_of(episodes, name):
    rows = [r for ep in episodes for r in ep.get(name, [])]
    x = np.asarray(rows, dtype=np.float32).astype(np.float64)
    out = {}
    for key, fn in (("min", np.min), ("max", np.max), ("mean", np.mean), ("std", np.std)):
        out[key] = [float(fn(col[np.isfinite(col)])) if np.isfinite(col).any() else 0.0 for col in x.T]
    out["count"] = [len(rows)]
    return out


def ep_len(ep, dims):
    if "timestamp" in ep:
        return len(ep["timestamp"])
    return len(next((ep[k] for k in dims if k in ep), []))


VIDEO_PATH = "videos/{video_key}/chunk-{chunk_index:03d}/file-{file_index:03d}.mp4"


def write_dataset(
    root, episodes, fps=10, dims=None, names=None, images=(), stats=True, shapes=None, videos=None, plain=()
):
    """Writes a v3.0 directory with every episode in one data file.

    dims: vector feature -> dim, for features whose rows do not tell (no frames).
    names: vector feature -> "names" value of info.json.
    images: names of image features.
    stats: True writes meta/stats.json computed with numpy over the finite
    values (population std), a dict is written as given, a str as raw text,
    None writes no file.
    shapes: feature -> declared shape, overriding the one taken from the rows.
    videos: video feature -> one (chunk, file, from_timestamp, to_timestamp)
    per episode for its "videos/..." columns; the mp4 files are the caller's.
    plain: vector features stored as plain float32 columns (one value per
    row), as LeRobot stores a feature of shape [1], instead of lists.
    """
    dims = dict(dims or {})
    for ep in episodes:
        for k in vector_names([ep]):
            dims.setdefault(k, len(ep[k][0]))
    features = {}
    for name, dim in dims.items():
        features[name] = feature("float32", (shapes or {}).get(name, [dim]), (names or {}).get(name))
    for name in images:
        features[name] = feature("image", [1, 1, 3], ["height", "width", "channels"])
    for name, shape in (shapes or {}).items():
        features.setdefault(name, feature("float32", shape))
    videos = dict(videos or {})
    for name in videos:
        features[name] = feature("video", [48, 64, 3], ["height", "width", "channels"])
    total = sum(ep_len(ep, dims) for ep in episodes)
    write_info(root, features, fps=fps, total_episodes=len(episodes), total_frames=total,
               **({"video_path": VIDEO_PATH} if videos else {}))
    write_tasks(root, [(0, "task")])

    cols = {n: [] for n in dims}
    cams = {n: [] for n in images}
    ts, fi, epi, idx, rows = [], [], [], [], []
    start = 0
    for e, ep in enumerate(episodes):
        n = ep_len(ep, dims)
        for name in dims:
            cols[name] += [list(map(float, r)) for r in ep.get(name, [])]
        for name in images:
            cams[name] += list(ep[name])
        ts += list(ep["timestamp"]) if "timestamp" in ep else [i / fps for i in range(n)]
        fi += list(range(n))
        epi += [e] * n
        idx += list(range(start, start + n))
        rows.append(episode_row(e, 0, 0, start, n, ["task"]))
        start += n

    columns = {}
    for name in sorted(dims):
        width = len(cols[name][0]) if cols[name] else dims[name]
        if name in plain:
            columns[name] = pa.array([r[0] for r in cols[name]], pa.float32())
        else:
            columns[name] = pa.array(cols[name], pa.list_(pa.float32(), width))
    for name in images:
        columns[name] = pa.StructArray.from_arrays(
            [pa.array(cams[name], pa.binary()), pa.array(["f.png"] * len(cams[name]), pa.string())], ["bytes", "path"])
    columns["timestamp"] = pa.array(ts, pa.float32())
    columns["frame_index"] = pa.array(fi, pa.int64())
    columns["episode_index"] = pa.array(epi, pa.int64())
    columns["index"] = pa.array(idx, pa.int64())
    columns["task_index"] = pa.array([0] * len(ts), pa.int64())
    extra = {}
    for name, spans in videos.items():
        for k, (key, typ) in enumerate((("chunk_index", pa.int64()), ("file_index", pa.int64()),
                                         ("from_timestamp", pa.float64()), ("to_timestamp", pa.float64()))):
            extra["videos/%s/%s" % (name, key)] = pa.array([s[k] for s in spans], typ)
    write_episodes(root, rows, extra=extra)
    write_table(data_path(root, 0, 0), columns)

    path = os.path.join(root, "meta", "stats.json")
    if stats is True:
        stats = {name: stats_of(episodes, name) for name in dims}
    if isinstance(stats, dict):
        with open(path, "w") as f:
            json.dump(stats, f, indent=2)
    elif isinstance(stats, str):
        with open(path, "w") as f:
            f.write(stats)
    return root


def healthy_episodes(n_eps=4, n=30, seed=1, dim=2):
    """Episodes that the doctor finds nothing wrong with: decorrelated state
    dofs spread over their range, actions a smooth function of the state
    (close states, close actions) well apart from an echo."""
    rng = np.random.default_rng(seed)
    eps = []
    for _ in range(n_eps):
        state = rng.uniform(-1.0, 1.0, size=(n, dim)).astype(np.float32)
        action = (0.5 * state + 0.3).astype(np.float32)
        eps.append({"observation.state": state.tolist(), "action": action.tolist()})
    return eps
