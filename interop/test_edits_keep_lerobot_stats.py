"""Our edits on a dataset LeRobot recorded itself, with a 1-dim state and action
(LeRobot stores them as plain float32 columns) and LeRobot's quantile statistics
(q01 ... q99) beside min/max/mean/std/count. After each edit LeRobot still loads
the dataset with the edited frames, every statistic LeRobot wrote is still in
stats.json and in the episodes' rows, and stats.json's quantiles are what
LeRobot's own aggregate_stats makes of those rows."""
import numpy as np
import pytest

from interop_data import (
    USER_FEATURES,
    assert_same_frames,
    copy_dataset,
    episode_stats,
    expected_after,
    frames,
    make_episodes,
    need,
    need_lerobot,
    record_lerobot,
    stats_rows,
)
from quorvel import _quorvel as qv

QUANTILES = ("q01", "q10", "q50", "q90", "q99")
# PLAN's lengths are 6, 11, 2 and 8. Each edit with the new episodes it should
# give, as (source episode, from, to) slices: deleting renumbers the survivors
# and drops the task only the deleted episode had; merging joins two episodes of
# different tasks; splitting makes two episodes of one.
EDITS = {
    "delete": (
        lambda root: qv.dataset_delete_episodes(root, [1]),
        [[(0, 0, 6)], [(2, 0, 2)], [(3, 0, 8)]],
    ),
    "merge": (
        lambda root: qv.dataset_merge_episodes(root, 1, 2),
        [[(0, 0, 6)], [(1, 0, 11), (2, 0, 2)], [(3, 0, 8)]],
    ),
    "split": (
        lambda root: qv.dataset_split_episode(root, 1, 4),
        [[(0, 0, 6)], [(1, 0, 4)], [(1, 4, 11)], [(2, 0, 2)], [(3, 0, 8)]],
    ),
}


def assert_quantile_normalisation(ds):
    import torch
    from lerobot.configs.types import FeatureType, NormalizationMode, PolicyFeature
    from lerobot.processor import NormalizerProcessorStep, TransitionKey, create_transition

    state, action = "observation.state", "action"
    norm = NormalizerProcessorStep(
        features={
            state: PolicyFeature(type=FeatureType.STATE, shape=(1,)),
            action: PolicyFeature(type=FeatureType.ACTION, shape=(1,)),
        },
        norm_map={FeatureType.STATE: NormalizationMode.QUANTILES, FeatureType.ACTION: NormalizationMode.QUANTILES},
        stats=ds.meta.stats,
    )
    batch = next(iter(torch.utils.data.DataLoader(ds, batch_size=len(ds))))
    out = norm(create_transition(observation={state: batch[state]}, action=batch[action]))
    for key, got in ((state, out[TransitionKey.OBSERVATION][state]), (action, out[TransitionKey.ACTION])):
        q01, q99 = (torch.as_tensor(ds.meta.stats[key][q], dtype=torch.float32) for q in ("q01", "q99"))
        torch.testing.assert_close(got, 2 * (batch[key] - q01) / (q99 - q01) - 1, msg=key)


def stat_keys(stats):
    return {feature: sorted(v) for feature, v in stats.items()}


def stat_columns(rows):
    return sorted(c for c in rows[0] if c.startswith("stats/"))


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.filterwarnings("ignore:Conversion of an array with ndim > 0:DeprecationWarning")  # LeRobot's own
def test_lerobot_loads_its_dataset_after_our_edit_with_every_statistic(tmp_path, edit):
    LeRobotDataset = need_lerobot()
    need("dataset_delete_episodes", "dataset_merge_episodes", "dataset_split_episode")
    from lerobot.datasets.compute_stats import aggregate_stats

    apply, plan = EDITS[edit]
    episodes = make_episodes(ndof=1)
    src = tmp_path / "src"
    record_lerobot(src, episodes, names=["rail"])
    before = LeRobotDataset("local/src", root=str(src))
    src_rows = stats_rows(src)
    # What this check is about, as LeRobot wrote it (pins the oracle, not us).
    assert before.meta.features["observation.state"]["shape"] in ([1], (1,))
    assert all(set(QUANTILES) <= set(v) for v in before.meta.stats.values()), stat_keys(before.meta.stats)
    columns = stat_columns(src_rows)
    assert all("stats/%s/%s" % (f, q) in columns for f in USER_FEATURES for q in QUANTILES)

    ours = copy_dataset(src, tmp_path / "ours")
    apply(str(ours))
    after = LeRobotDataset("local/ours", root=str(ours))
    assert after.meta.total_episodes == len(plan)
    assert_same_frames(frames(after), expected_after(episodes, plan), ts_atol=1e-6)
    # A 1-dim feature is still a plain float32 column: a 0-d tensor per frame.
    assert tuple(after[0]["observation.state"].shape) == ()

    # Every statistic LeRobot wrote is still there, in stats.json and per episode.
    assert stat_keys(after.meta.stats) == stat_keys(before.meta.stats)
    rows = stats_rows(ours)
    assert len(rows) == len(plan)
    assert stat_columns(rows) == columns
    assert all(r[c] is not None for r in rows for c in columns if c.rsplit("/", 1)[1] in QUANTILES)

    # An episode the edit leaves whole keeps the quantiles LeRobot computed for it.
    for e, slices in enumerate(plan):
        (s, lo, hi), whole = slices[0], len(slices) == 1
        if whole and (lo, hi) == (0, len(episodes[s]["t"])):
            for c in columns:
                if c.split("/")[1] in USER_FEATURES and c.rsplit("/", 1)[1] in QUANTILES:
                    assert rows[e][c] == src_rows[s][c], (edit, e, c)

    # What training does with them: LeRobot's quantile normaliser (the default of
    # pi0.5 and others) maps [q01, q99] onto [-1, 1], and refuses stats without them.
    assert_quantile_normalisation(after)

    # stats.json pools the rows as LeRobot pools them: count-weighted quantiles,
    # to the bit (the same products and sums in the same order).
    features = sorted(before.meta.stats)
    pooled = aggregate_stats([episode_stats(r, features=features) for r in rows])
    for f in features:
        for name in QUANTILES + ("count",):
            np.testing.assert_array_equal(
                np.asarray(after.meta.stats[f][name], dtype=np.float64),
                np.asarray(pooled[f][name], dtype=np.float64),
                err_msg="%s: %s/%s" % (edit, f, name),
            )
