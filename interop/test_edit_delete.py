"""Deleting episodes: LeRobot's dataset_tools.delete_episodes on one copy,
our dataset_delete_episodes on another, from a dataset of either producer.

LeRobot copies each kept episode's statistics row and pools those; we recompute
from the kept frames. Task indices are compared through their strings: LeRobot
numbers the kept tasks in set order."""
import numpy as np
import pytest

from interop_data import (
    IMG,
    PLAN,
    assert_same_frames,
    assert_stats_close,
    copy_dataset,
    episode_rows,
    episode_stats,
    expected_frames,
    frames,
    lerobot_version,
    make_episodes,
    need,
    need_lerobot,
    numpy_stats,
    record_lerobot,
    record_ours,
    stats_rows,
)
from quorvel import _quorvel as qv

# Deleting the first episode renumbers every survivor; deleting the only
# episode of "place the cube" drops that task.
DELETE = [0, 1]


def kept(episodes):
    return [ep for e, ep in enumerate(episodes) if e not in DELETE]


@pytest.mark.parametrize("producer", ["quorvel", "lerobot"])
def test_delete_episodes_agrees_with_lerobot(tmp_path, producer):
    LeRobotDataset = need_lerobot()
    need("dataset_delete_episodes", "DatasetReaderV3")
    if producer == "quorvel":
        need("RecorderV3")
    from lerobot.datasets.dataset_tools import delete_episodes

    episodes = make_episodes()
    src = tmp_path / "src"
    (record_ours if producer == "quorvel" else record_lerobot)(src, episodes)
    ours = copy_dataset(src, tmp_path / "ours")
    qv.dataset_delete_episodes(str(ours), DELETE)
    theirs = delete_episodes(
        LeRobotDataset("local/src", root=str(src)), DELETE, output_dir=str(tmp_path / "theirs"), repo_id="local/theirs"
    )
    mine = LeRobotDataset("local/ours", root=str(ours))  # loads offline

    want = expected_frames(kept(episodes))
    assert mine.meta.total_episodes == theirs.meta.total_episodes == len(PLAN) - len(DELETE)
    tasks = sorted({ep["task"] for ep in kept(episodes)})
    assert sorted(mine.meta.tasks.index) == sorted(theirs.meta.tasks.index) == tasks
    got_mine, got_theirs = frames(mine), frames(theirs)
    assert_same_frames(got_theirs, want)  # pins the oracle
    assert_same_frames(got_mine, got_theirs)
    assert qv.DatasetReaderV3.open(str(ours)).total_episodes == len(kept(episodes))

    rows = episode_rows(mine), episode_rows(theirs), stats_rows(ours), stats_rows(tmp_path / "theirs")
    assert [len(r) for r in rows] == [len(kept(episodes))] * 4
    for rm, rt, sm, st in zip(*rows):
        for col in ("episode_index", "length", "dataset_from_index", "dataset_to_index"):
            assert rm[col] == rt[col], (rm["episode_index"], col, rm[col], rt[col])
        assert list(rm["tasks"]) == list(rt["tasks"])
        lo, hi = rm["dataset_from_index"], rm["dataset_to_index"]
        assert_stats_close(episode_stats(sm), numpy_stats(want[lo:hi]))
        if producer == "quorvel":
            assert_stats_close(episode_stats(sm), episode_stats(st))

    # Ours are the statistics of the kept frames, whoever recorded the source.
    assert_stats_close(mine.meta.stats, numpy_stats(want))
    if producer == "quorvel":
        assert_stats_close(mine.meta.stats, theirs.meta.stats)
    else:
        # LeRobot pools the rows its recorder wrote: vector means in float32
        # and deviations as sqrt(E[x^2] - E[x]^2) in float32, which loses about
        # 1e-4 relative on a short episode of small spread; before 0.6 its image
        # deviations are 0 (see the next test). Compare to what that leaves.
        assert_stats_close(mine.meta.stats, theirs.meta.stats, names=("min", "max", "count"))
        assert_stats_close(mine.meta.stats, theirs.meta.stats, rtol=1e-6, names=("mean",))
        fixed = ("observation.state", "action") + ((IMG,) if lerobot_version() >= (0, 6) else ())
        assert_stats_close(mine.meta.stats, theirs.meta.stats, rtol=1e-3, names=("std",), features=fixed)


def test_lerobot_delete_episodes_works_on_a_recorder_v3_dataset(tmp_path):
    """LeRobot's own tool reads our episodes metadata and per-episode
    statistics rows, and pools them into the statistics of the kept frames."""
    LeRobotDataset = need_lerobot()
    need("RecorderV3")
    from lerobot.datasets.dataset_tools import delete_episodes

    episodes = make_episodes()
    record_ours(tmp_path / "src", episodes)
    theirs = delete_episodes(
        LeRobotDataset("local/src", root=str(tmp_path / "src")),
        DELETE,
        output_dir=str(tmp_path / "theirs"),
        repo_id="local/theirs",
    )
    want = expected_frames(kept(episodes))
    assert_same_frames(frames(theirs), want)
    assert_stats_close(theirs.meta.stats, numpy_stats(want))


def test_lerobot_image_std_per_episode_against_the_pixels_std(tmp_path):
    """Documents the oracle, not us. lerobot before 0.6 squares the sampled uint8
    pixels in uint8 (RunningQuantileStats.update, batch**2), which wraps, so its
    per-episode image std is 0 (clamped negative variance) instead of the pixels'
    deviation, and its pooled std holds only the spread of episode means. 0.6
    promotes the pixels to float32 first and gets the pixels' deviation (to float32
    accuracy: float32 sums), which the comparison above then holds LeRobot's pooled std to."""
    LeRobotDataset = need_lerobot()
    episodes = make_episodes()
    root = tmp_path / "lerobot"
    record_lerobot(root, episodes)
    ds = LeRobotDataset("local/lerobot", root=str(root))
    want = expected_frames(episodes)
    wraps = lerobot_version() < (0, 6)
    start = 0
    for row, (n, _) in zip(stats_rows(root), PLAN):
        theirs = episode_stats(row)[IMG]["std"]
        truth = numpy_stats(want[start : start + n])[IMG]["std"]
        assert np.all(truth > 0.2)
        if wraps:
            np.testing.assert_array_equal(theirs, np.zeros((3, 1, 1)))
        else:
            np.testing.assert_allclose(theirs, truth, rtol=1e-4, atol=0)
        start += n
    truth = numpy_stats(want)[IMG]["std"]
    assert np.all(truth > 0.2)
    if wraps:
        assert np.all(np.asarray(ds.meta.stats[IMG]["std"]) < 0.05)
    else:
        np.testing.assert_allclose(np.asarray(ds.meta.stats[IMG]["std"], dtype=np.float64), truth, rtol=1e-4, atol=0)
