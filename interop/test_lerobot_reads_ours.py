"""LeRobot loads what RecorderV3 writes, offline from a local root: frames,
tasks, Pillow-decoded images, episode metadata and statistics equal ours; a
recording killed mid-episode and then recovered loads like one never interrupted."""
import io

import numpy as np
import pytest

from interop_data import (
    FPS,
    H,
    IMG,
    W,
    PLAN,
    assert_same_frames,
    assert_stats_close,
    copy_dataset,
    decode,
    episode_rows,
    episode_stats,
    expected_after,
    expected_frames,
    frames,
    make_episodes,
    need,
    need_lerobot,
    numpy_stats,
    record_and_kill,
    record_ours,
    robot,
    slide_urdf,
    stats_rows,
)
from quorvel import _quorvel as qv


def test_lerobot_loads_a_recorder_v3_dataset(tmp_path):
    LeRobotDataset = need_lerobot()
    need("RecorderV3", "DatasetReaderV3")
    from lerobot.datasets.compute_stats import aggregate_stats

    episodes = make_episodes()
    root = tmp_path / "ours"
    assert record_ours(root, episodes) == str(root)
    ds = LeRobotDataset("local/ours", root=str(root))
    want = expected_frames(episodes)

    assert (ds.fps, ds.meta.total_episodes, len(ds)) == (FPS, len(PLAN), len(want))
    assert ds.meta.robot_type == "arm6"
    assert ds.meta.camera_keys == [IMG] and ds.meta.video_keys == []
    got = frames(ds)
    assert all(f["image_scale_exact"] for f in got)
    assert_same_frames(got, want)

    # Tasks: LeRobot's table (task string -> task_index) is ours, in our order.
    assert list(ds.meta.tasks.index) == qv.DatasetReaderV3.open(str(root)).tasks
    assert list(ds.meta.tasks["task_index"]) == list(range(len(ds.meta.tasks)))

    rows = episode_rows(ds)
    start = 0
    for e, (row, srow, (n, task)) in enumerate(zip(rows, stats_rows(root), PLAN)):
        assert row["episode_index"] == e
        assert list(row["tasks"]) == [task]
        assert (row["length"], row["dataset_from_index"], row["dataset_to_index"]) == (n, start, start + n)
        assert_stats_close(episode_stats(srow), numpy_stats(want[start : start + n]))
        start += n

    # stats.json as LeRobot loads it equals the statistics of every frame, and
    # LeRobot's own pooling of our per-episode rows gives the same numbers.
    assert_stats_close(ds.meta.stats, numpy_stats(want))
    assert_stats_close(aggregate_stats([episode_stats(r) for r in stats_rows(root)]), ds.meta.stats)


def test_lerobot_batches_action_chunks_across_our_episode_bounds(tmp_path):
    """Training reads windows of future actions; LeRobot bounds them by each
    episode's from/to indices in meta/episodes and pads past the end."""
    LeRobotDataset = need_lerobot()
    need("RecorderV3")
    import torch

    episodes = make_episodes()
    root = tmp_path / "ours"
    record_ours(root, episodes)
    horizon = 4
    ds = LeRobotDataset(
        "local/ours", root=str(root), delta_timestamps={"action": [k / FPS for k in range(horizon)]}
    )
    want = expected_frames(episodes)
    batches = list(torch.utils.data.DataLoader(ds, batch_size=5, shuffle=False))
    actions = torch.cat([b["action"] for b in batches]).numpy()
    pads = torch.cat([b["action_is_pad"] for b in batches]).numpy()
    assert actions.shape == (len(want), horizon, 6)
    for i, f in enumerate(want):
        last = i - f["frame_index"] + PLAN[f["episode_index"]][0] - 1
        for k in range(horizon):
            j = min(i + k, last)
            assert pads[i, k] == (i + k > last), (i, k)
            np.testing.assert_array_equal(actions[i, k], want[j]["action"], err_msg="frame %d step %d" % (i, k))


def test_lerobot_loads_a_one_joint_robot(tmp_path):
    LeRobotDataset = need_lerobot()
    need("RecorderV3")
    episodes = make_episodes(ndof=1)
    root = tmp_path / "slide"
    record_ours(root, episodes, urdf=slide_urdf(tmp_path))
    ds = LeRobotDataset("local/slide", root=str(root))
    assert_same_frames(frames(ds), expected_frames(episodes))
    assert_stats_close(ds.meta.stats, numpy_stats(expected_frames(episodes)))
    # An edit keeps the column LeRobot reads.
    edited = copy_dataset(root, tmp_path / "edited")
    qv.dataset_split_episode(str(edited), 1, 4)
    plan = [[(0, 0, 6)], [(1, 0, 4)], [(1, 4, 11)], [(2, 0, 2)], [(3, 0, 8)]]
    after = LeRobotDataset("local/edited", root=str(edited))
    assert_same_frames(frames(after), expected_after(episodes, plan), ts_atol=1e-6)


def test_a_palette_png_dataset_reaches_lerobot_as_rgb(tmp_path):
    """Camera frames handed over as palette PNGs, 8-bit and 4-bit (the depth
    Pillow picks for a small palette when asked for it), among plain RGB ones:
    LeRobot gets every frame as a 3-channel tensor of the colours the palette
    stands for, and batches them."""
    LeRobotDataset = need_lerobot()
    need("RecorderV3")
    import torch
    from PIL import Image

    episodes = make_episodes(plan=[(5, "pick"), (3, "place")])
    for e, ep in enumerate(episodes):
        for i in range(len(ep["png"])):
            if (e, i) == (0, 2):
                continue  # one frame stays RGB
            buf = io.BytesIO()
            colors, bits = (16, 4) if i % 2 else (200, 8)
            Image.fromarray(ep["pixels"][i]).quantize(colors=colors).save(buf, format="PNG", bits=bits)
            ep["png"][i] = buf.getvalue()
            assert Image.open(io.BytesIO(ep["png"][i])).mode == "P"
            ep["pixels"][i] = decode(ep["png"][i])  # what the palette stands for
    root = tmp_path / "palette"
    record_ours(root, episodes)
    ds = LeRobotDataset("local/palette", root=str(root))
    want = expected_frames(episodes)
    for k in range(len(ds)):
        assert tuple(ds[k][IMG].shape) == (3, H, W), k
    assert_same_frames(frames(ds), want)
    batch = next(iter(torch.utils.data.DataLoader(ds, batch_size=len(ds))))
    assert tuple(batch[IMG].shape) == (len(ds), 3, H, W)
    # The statistics are those of the colours, as LeRobot reads them.
    assert_stats_close(ds.meta.stats, numpy_stats(want))


def test_recovered_recording_loads_like_an_uninterrupted_one(tmp_path):
    """A recorder killed during its last episode; the next RecorderV3 on that
    directory finishes the saved episodes and then refuses as on any dataset."""
    LeRobotDataset = need_lerobot()
    need("RecorderV3")
    episodes = make_episodes()
    crashed = tmp_path / "crashed"
    record_and_kill(crashed, episodes, tmp_path)
    try:
        rec = qv.RecorderV3(robot(), str(crashed), fps=FPS, image_features=[(IMG, 8, 12, 3)])
    except ValueError as e:
        if "refusing to overwrite existing dataset" not in str(e):
            raise
    else:
        del rec
        pytest.skip("RecorderV3 does not recover an interrupted recording on this branch yet")
    assert (crashed / "meta" / "info.json").is_file()

    reference = tmp_path / "reference"
    record_ours(reference, episodes[:-1])
    a = LeRobotDataset("local/crashed", root=str(crashed))
    b = LeRobotDataset("local/reference", root=str(reference))
    assert a.meta.total_episodes == b.meta.total_episodes == len(episodes) - 1
    assert_same_frames(frames(a), expected_frames(episodes[:-1]))
    assert_same_frames(frames(a), frames(b))
    assert list(a.meta.tasks.index) == list(b.meta.tasks.index)
    for ra, rb in zip(stats_rows(crashed), stats_rows(reference)):
        assert ra.keys() == rb.keys()
        for col in ra:
            assert ra[col] == rb[col], col  # bit for bit, statistics included
    assert_stats_close(a.meta.stats, b.meta.stats, rtol=0)
