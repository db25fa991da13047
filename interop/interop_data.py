"""Episodes, the two producers (our RecorderV3 and LeRobot's own recorder) and the
comparisons the interoperability checks share.

Every check skips with a message instead of failing when lerobot cannot be
imported, or when the _quorvel names it needs are not built into this branch.
"""
import io
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from quorvel import _quorvel as qv

HERE = os.path.dirname(os.path.abspath(__file__))
# quorvel-py's tests write their mp4 files through PyAV (mp4_header.encode_mp4);
# the video check encodes with the same helper. Appended, so nothing there
# shadows a module of these checks.
sys.path.append(os.path.join(HERE, "..", "quorvel-py", "tests"))
ARM6 = os.path.join(HERE, "..", "examples", "arm_description", "urdf", "arm6.urdf")
# One prismatic joint: vectors of dim 1, which LeRobot declares as plain scalars.
SLIDE_URDF = """<robot name="slide">
  <link name="base"/>
  <link name="carriage"><inertial><mass value="1"/>
    <inertia ixx="0.01" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial></link>
  <joint name="rail" type="prismatic"><parent link="base"/><child link="carriage"/>
    <axis xyz="1 0 0"/><limit lower="0" upper="1" effort="10" velocity="1"/></joint>
</robot>
"""

FPS = 30
IMG = "observation.images.front"
H, W = 8, 12
# Lengths and tasks: a repeated task (one tasks.parquet row for both episodes),
# a task with blanks, and a two-frame episode.
PLAN = [(6, "pick"), (11, "place the cube"), (2, "pick"), (8, "wipe")]
USER_FEATURES = ("observation.state", "action", IMG)


def need_lerobot():
    """LeRobotDataset, or a skip naming why lerobot is unusable here."""
    try:
        from lerobot.datasets.lerobot_dataset import LeRobotDataset
    except Exception as e:  # ImportError, or torch failing to load its libraries
        pytest.skip("lerobot cannot be imported (%s: %s); run the checks with `make interop`" % (type(e).__name__, e))
    return LeRobotDataset


def lerobot_version():
    """The installed lerobot's (major, minor), for checks of behaviour that changed
    between its releases."""
    from importlib.metadata import version

    return tuple(int(part) for part in version("lerobot").split(".")[:2])


def need(*names):
    missing = [n for n in names if not hasattr(qv, n)]
    if missing:
        pytest.skip("_quorvel has no %s on this branch yet" % ", ".join(missing))


def png(pixels):
    from PIL import Image

    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, format="PNG")
    return buf.getvalue()


def decode(data):
    from PIL import Image

    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))


def make_episodes(seed=7, plan=PLAN, ndof=6):
    """Per episode: task, state and action as doubles (n, ndof), timestamps, RGB
    pixels (n, H, W, 3) and their PNG encodings. Pixels span 0..255 in every
    channel so image statistics are not degenerate."""
    rng = np.random.default_rng(seed)
    out = []
    for n, task in plan:
        pixels = rng.integers(0, 256, size=(n, H, W, 3), dtype=np.uint8)
        out.append(
            {
                "task": task,
                "state": rng.normal(0.5, 1.5, size=(n, ndof)),
                "action": rng.normal(-0.25, 0.75, size=(n, ndof)),
                "t": [i / FPS for i in range(n)],
                "pixels": pixels,
                "png": [png(p) for p in pixels],
            }
        )
    return out


def robot(urdf=ARM6):
    return qv.Robot.from_urdf(str(urdf))


def slide_urdf(tmp):
    path = os.path.join(str(tmp), "slide.urdf")
    with open(path, "w") as f:
        f.write(SLIDE_URDF)
    return path


def record_ours(root, episodes, urdf=ARM6):
    rec = qv.RecorderV3(robot(urdf), str(root), fps=FPS, image_features=[(IMG, H, W, 3)])
    for ep in episodes:
        rec.start_episode(ep["task"])
        for i in range(len(ep["t"])):
            rec.append(ep["state"][i].tolist(), ep["action"][i].tolist(), ep["t"][i], images={IMG: ep["png"][i]})
        rec.finalize_episode()
    return rec.close()


def lerobot_features(names):
    return {
        "observation.state": {"dtype": "float32", "shape": (len(names),), "names": list(names)},
        "action": {"dtype": "float32", "shape": (len(names),), "names": list(names)},
        IMG: {"dtype": "image", "shape": (H, W, 3), "names": ["height", "width", "channels"]},
    }


def record_lerobot(root, episodes, repo_id="local/lerobot", names=None):
    """The same episodes through LeRobot's own recorder: PNG images, no video,
    every episode in one data file. LeRobot stamps frame i at i / fps itself (it
    refuses a timestamp in the frame), which is what make_episodes holds."""
    LeRobotDataset = need_lerobot()
    ds = LeRobotDataset.create(
        repo_id,
        FPS,
        lerobot_features(names or robot().joint_names),
        root=str(root),
        robot_type="arm6",
        use_videos=False,
    )
    for ep in episodes:
        for i in range(len(ep["t"])):
            ds.add_frame(
                {
                    "observation.state": ep["state"][i].astype(np.float32),
                    "action": ep["action"][i].astype(np.float32),
                    IMG: ep["pixels"][i],
                    "task": ep["task"],
                }
            )
        ds.save_episode()
    ds.finalize()


def copy_dataset(src, dst):
    shutil.copytree(src, dst)
    return dst


# ---- what LeRobot sees --------------------------------------------------------------


def frames(ds):
    """Every frame of a LeRobotDataset, in index order, as plain numpy values; the
    image back in uint8 HWC (LeRobot hands it over as float CHW in [0, 1])."""
    out = []
    for i in range(len(ds)):
        item = ds[i]
        img = item[IMG]
        out.append(
            {
                # A dim-1 vector comes back as a 0-d tensor (LeRobot's scalars).
                "observation.state": item["observation.state"].numpy().reshape(-1),
                "action": item["action"].numpy().reshape(-1),
                "timestamp": np.float32(item["timestamp"].item()),
                "frame_index": int(item["frame_index"].item()),
                "episode_index": int(item["episode_index"].item()),
                "index": int(item["index"].item()),
                "task": item["task"],
                IMG: (img * 255).round().byte().permute(1, 2, 0).numpy(),
                "image_scale_exact": bool(((img * 255).round() == img * 255).all()),
            }
        )
    return out


def episode_rows(ds):
    """meta/episodes as LeRobot loaded it, one dict per episode."""
    eps = ds.meta.episodes
    return [eps[i] for i in range(len(eps))]


def expected_frames(episodes):
    """The frames the appended episodes should read back as: vectors narrowed to
    float32 (the stored type), indices counted densely."""
    out = []
    index = 0
    for e, ep in enumerate(episodes):
        for i in range(len(ep["t"])):
            out.append(
                {
                    "observation.state": ep["state"][i].astype(np.float32),
                    "action": ep["action"][i].astype(np.float32),
                    "timestamp": np.float32(ep["t"][i]),
                    "frame_index": i,
                    "episode_index": e,
                    "index": index,
                    "task": ep["task"],
                    IMG: ep["pixels"][i],
                }
            )
            index += 1
    return out


def expected_after(episodes, plan):
    """The frames of a dataset after an edit whose new episodes are lists of
    (source episode, from, to) slices: each frame keeps its own task; frame
    indices, and nominally timestamps, restart with every new episode."""
    out = []
    for e, slices in enumerate(plan):
        rows = [(episodes[src], i) for src, lo, hi in slices for i in range(lo, hi)]
        for j, (ep, i) in enumerate(rows):
            out.append(
                {
                    "observation.state": ep["state"][i].astype(np.float32),
                    "action": ep["action"][i].astype(np.float32),
                    "timestamp": np.float32(j / FPS),
                    "frame_index": j,
                    "episode_index": e,
                    "index": len(out),
                    "task": ep["task"],
                    IMG: ep["pixels"][i],
                }
            )
    return out


def assert_same_frames(got, want, ts_atol=0.0):
    """ts_atol: timestamps an edit re-bases or continues need not be the nominal
    frame_index / fps to the bit."""
    assert len(got) == len(want)
    for k, (g, w) in enumerate(zip(got, want)):
        for key in ("frame_index", "episode_index", "index", "task"):
            assert g[key] == w[key], (k, key, g[key], w[key])
        assert abs(float(g["timestamp"]) - float(w["timestamp"])) <= ts_atol, (k, g["timestamp"], w["timestamp"])
        for key in ("observation.state", "action", IMG):
            np.testing.assert_array_equal(g[key], w[key], err_msg="frame %d, %s" % (k, key))


# ---- statistics ----------------------------------------------------------------------


def numpy_stats(rows):
    """Statistics of a list of frames computed here in float64: vectors per
    element, the image per channel on LeRobot's [0, 1] scale with its (3, 1, 1)
    nesting, the population standard deviation, count = the number of frames."""
    out = {}
    for key in ("observation.state", "action"):
        a = np.stack([r[key] for r in rows]).astype(np.float64)
        out[key] = {"min": a.min(0), "max": a.max(0), "mean": a.mean(0), "std": a.std(0), "count": np.array([len(a)])}
    px = np.stack([r[IMG] for r in rows]).astype(np.float64).reshape(-1, 3) / 255.0
    out[IMG] = {
        name: f(px, 0).reshape(3, 1, 1)
        for name, f in (("min", np.min), ("max", np.max), ("mean", np.mean), ("std", np.std))
    }
    out[IMG]["count"] = np.array([len(rows)])
    return out


def assert_stats_close(got, want, rtol=1e-9, names=("min", "max", "mean", "std", "count"), features=USER_FEATURES):
    for key in features:
        for name in names:
            g = np.asarray(got[key][name], dtype=np.float64)
            w = np.asarray(want[key][name], dtype=np.float64)
            assert g.shape == w.shape, (key, name, g.shape, w.shape)
            if name == "count":
                np.testing.assert_array_equal(g, w, err_msg="%s/%s" % (key, name))
            else:
                np.testing.assert_allclose(g, w, rtol=rtol, atol=0, err_msg="%s/%s" % (key, name))


def stats_rows(root):
    """The rows of meta/episodes with their statistics columns, by episode_index
    (LeRobot's loader drops those columns, so they are read here with pyarrow)."""
    import glob

    import pyarrow.parquet as pq

    rows = []
    for path in sorted(glob.glob(os.path.join(str(root), "meta", "episodes", "*", "*.parquet"))):
        rows += pq.read_table(path).to_pylist()
    return sorted(rows, key=lambda r: r["episode_index"])


def episode_stats(row, features=USER_FEATURES):
    """The per-episode statistics columns of one meta/episodes row as nested dicts."""
    out = {}
    for col, value in row.items():
        parts = col.split("/")
        if len(parts) == 3 and parts[0] == "stats" and parts[1] in features:
            out.setdefault(parts[1], {})[parts[2]] = np.asarray(value, dtype=np.float64)
    return out


# ---- a recording killed mid-episode ----------------------------------------------------

CRASH_CHILD = r"""
import os, pickle, signal, sys
sys.path.insert(0, sys.argv[1])
import interop_data as d
episodes = pickle.load(open(sys.argv[3], "rb"))
from quorvel import _quorvel as qv
rec = qv.RecorderV3(d.robot(), sys.argv[2], fps=d.FPS, image_features=[(d.IMG, d.H, d.W, 3)])
for ep in episodes[:-1]:
    rec.start_episode(ep["task"])
    for i in range(len(ep["t"])):
        rec.append(ep["state"][i].tolist(), ep["action"][i].tolist(), ep["t"][i], images={d.IMG: ep["png"][i]})
    rec.finalize_episode()
last = episodes[-1]
rec.start_episode(last["task"])
for i in range(len(last["t"]) // 2):
    rec.append(last["state"][i].tolist(), last["action"][i].tolist(), last["t"][i], images={d.IMG: last["png"][i]})
os.kill(os.getpid(), signal.SIGKILL)
"""


def record_and_kill(root, episodes, tmp):
    """Every episode but the last saved, the last half appended, then SIGKILL."""
    import pickle

    blob = os.path.join(str(tmp), "episodes.pkl")
    with open(blob, "wb") as f:
        pickle.dump(episodes, f)
    p = subprocess.run([sys.executable, "-c", CRASH_CHILD, HERE, str(root), blob], capture_output=True, text=True)
    assert p.returncode == -9, (p.returncode, p.stderr)
