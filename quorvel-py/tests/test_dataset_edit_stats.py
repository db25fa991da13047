"""Per-episode statistics that other producers keep and our writer does not
compute (LeRobot 0.4's quantiles q01 ... q99, or any other), through dataset
edits. The source is written with pyarrow in LeRobot's layout; numpy pools the
result's per-episode values the way LeRobot's aggregate_stats does, as the
oracle for "meta/stats.json"."""
import json
import os

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvel._quorvel as q
from doctor_layout import png
from v3_layout import data_path, episode_row, feature, image_column, write_episodes, write_info, write_table, write_tasks

FPS = 30
# Ten episodes: LeRobot's numpy sums one-value statistics of eight or more
# episodes pairwise, so the results below pool both ways.
LENGTHS = [6, 3, 5, 2, 4, 7, 3, 5, 4, 6]
FEATURES = {
    "observation.state": feature("float32", [3]),
    "action": feature("float32", [2]),
    # Shape [1]: a plain float32 column, as LeRobot stores a gripper.
    "observation.gripper": feature("float32", [1]),
    "cam": feature("image", [2, 2, 3], ["height", "width", "channels"]),
}
QUANTILES = {"q01": 0.01, "q10": 0.10, "q50": 0.50, "q90": 0.90, "q99": 0.99}
COMPUTED = ["min", "max", "mean", "std", "count"]
FLAT = pa.list_(pa.float64())
NESTED = pa.list_(pa.list_(pa.list_(pa.float64())))
EPISODES_FILE = os.path.join("meta", "episodes", "chunk-000", "file-000.parquet")


def episode_stats(values, image=False):
    """LeRobot's statistics of one episode's column (frames x dims), quantiles included."""
    out = {"min": values.min(axis=0), "max": values.max(axis=0), "mean": values.mean(axis=0),
           "std": values.std(axis=0)}
    out.update({k: np.quantile(values, p, axis=0) for k, p in QUANTILES.items()})
    if image:
        out = {k: v.reshape(-1, 1, 1) for k, v in out.items()}
    out["count"] = np.array([len(values)])
    return out


def lerobot_source(root, extras=True):
    """LENGTHS episodes in one data file. With extras, the episodes file holds
    LeRobot's quantile columns for every statistics name (nested for the image),
    a statistic no one pools ("abs_max") and a null quantile (action q90 of
    episode 1), and stats.json holds the quantiles too."""
    rng = np.random.default_rng(11)
    write_info(root, FEATURES, fps=FPS, total_episodes=len(LENGTHS))
    write_tasks(root, [(0, "pick")])
    data = {k: [] for k in ["observation.state", "action", "observation.gripper", "cam", "timestamp", "frame_index", "episode_index", "index",
                            "task_index"]}
    rows, columns, start = [], {}, 0
    for ep, n in enumerate(LENGTHS):
        state = rng.standard_normal((n, 3)).astype(np.float32)
        action = rng.standard_normal((n, 2)).astype(np.float32)
        gripper = rng.standard_normal(n).astype(np.float32)
        pixels = rng.integers(0, 256, (n, 2, 2, 3), dtype=np.uint8)
        ts = (np.arange(n) / FPS).astype(np.float32)
        data["observation.state"] += state.tolist()
        data["action"] += action.tolist()
        data["observation.gripper"] += gripper.tolist()
        data["cam"] += [png(p) for p in pixels]
        data["timestamp"] += ts.tolist()
        data["frame_index"] += list(range(n))
        data["episode_index"] += [ep] * n
        data["index"] += list(range(start, start + n))
        data["task_index"] += [0] * n
        per = {name: np.asarray(data[name][-n:], np.float64).reshape(n, -1)
               for name in ["observation.state", "action", "observation.gripper", "timestamp", "frame_index", "episode_index", "index",
                            "task_index"]}
        per["cam"] = pixels.reshape(-1, 3) / 255.0
        for name, values in per.items():
            for stat, v in episode_stats(values, image=name == "cam").items():
                if stat in COMPUTED or extras:
                    columns.setdefault("stats/%s/%s" % (name, stat), []).append(v.tolist())
        if extras:
            columns.setdefault("stats/action/abs_max", []).append(np.abs(per["action"]).max(axis=0).tolist())
        rows.append(episode_row(ep, 0, 0, start, n, ["pick"]))
        start += n
    if extras:
        columns["stats/action/q90"][1] = None
    typed = {}
    for name, values in columns.items():
        kind = pa.list_(pa.int64()) if name.endswith("/count") else NESTED if name.startswith("stats/cam/") else FLAT
        typed[name] = pa.array(values, kind)
    write_episodes(root, rows, extra=typed)
    write_table(data_path(root, 0, 0), {
        "observation.state": pa.array(data["observation.state"], pa.list_(pa.float32(), 3)),
        "action": pa.array(data["action"], pa.list_(pa.float32(), 2)),
        "observation.gripper": pa.array(data["observation.gripper"], pa.float32()),
        "cam": image_column(data["cam"]),
        "timestamp": pa.array(data["timestamp"], pa.float32()),
        **{k: pa.array(data[k], pa.int64()) for k in ["frame_index", "episode_index", "index", "task_index"]},
    })
    stats = {}
    for name in ["action", "cam", "observation.gripper", "observation.state", "timestamp", "frame_index", "episode_index", "index",
                 "task_index"]:
        stats[name] = {stat: lerobot_pool(columns["stats/%s/%s" % (name, stat)], columns["stats/%s/count" % name])
                       for stat in QUANTILES if extras and stat != "q90"}
    with open(os.path.join(root, "meta", "stats.json"), "w") as f:
        json.dump(stats, f, indent=4)
    return root


def lerobot_pool(rows, counts):
    """lerobot 0.4.4 compute_stats.aggregate_feature_stats on one quantile key."""
    values = np.stack([np.asarray(r, np.float64) for r in rows])
    counts = np.stack([np.asarray(c) for c in counts])
    total = counts.sum(axis=0)
    while counts.ndim < values.ndim:
        counts = np.expand_dims(counts, axis=-1)
    return ((values * counts).sum(axis=0) / total).tolist()


def stat_columns(root):
    """{(name, stat): (arrow type, list of rows)} of the episodes file's statistics columns, and their order."""
    table = pq.read_table(os.path.join(root, EPISODES_FILE))
    cols = {}
    order = []
    for field in table.schema:
        if field.name.startswith("stats/"):
            name, stat = field.name[len("stats/"):].rsplit("/", 1)
            cols[(name, stat)] = (field.type, table.column(field.name).to_pylist())
            order.append((name, stat))
    return cols, order


def merged(rows, lengths):
    """The planned value of an episode joined from parts: their frame-weighted mean, null if a part is."""
    if any(r is None for r in rows):
        return None
    return lerobot_pool(rows, [[n] for n in lengths])


OPS = {
    "delete": (lambda root: q.dataset_delete_episodes(root, [4, 1]),
               [[(k, 0, n)] for k, n in enumerate(LENGTHS) if k not in (1, 4)]),
    "merge": (lambda root: q.dataset_merge_episodes(root, 2, 3),
              [[(k, 0, n)] for k, n in enumerate(LENGTHS[:2])] + [[(2, 0, LENGTHS[2]), (3, 0, LENGTHS[3])]]
              + [[(k, 0, n)] for k, n in enumerate(LENGTHS) if k > 3]),
    "split": (lambda root: q.dataset_split_episode(root, 5, 3),
              [[(k, 0, n)] for k, n in enumerate(LENGTHS[:5])] + [[(5, 0, 3)], [(5, 3, LENGTHS[5])]]
              + [[(k, 0, n)] for k, n in enumerate(LENGTHS) if k > 5]),
}


@pytest.mark.parametrize("op", sorted(OPS))
def test_edits_carry_per_episode_statistics_and_pool_quantiles(tmp_path, op):
    root = lerobot_source(str(tmp_path / "ds"))
    before, _ = stat_columns(root)
    extra = {key: col for key, col in before.items() if key[1] not in COMPUTED}
    assert len(extra) == 9 * 5 + 1
    edit, plan = OPS[op]
    edit(root)
    after, order = stat_columns(root)

    # Every column the source held is still there, in its own type; the
    # columns come by name, then statistic, in byte order.
    assert set(after) == set(before)
    assert order == sorted(order)
    for key, (kind, rows) in extra.items():
        got_kind, got = after[key]
        assert got_kind == kind, key
        # Kept and split episodes carry their source values unchanged; a merged
        # episode the frame-weighted mean of its parts.
        want = [rows[p[0][0]] if len(p) == 1 else merged([rows[s[0]] for s in p], [s[2] - s[1] for s in p])
                for p in plan]
        assert got == want, key

    # stats.json pools every quantile that each episode holds, as LeRobot does,
    # in the nested form for the image; other extra statistics stay per episode.
    with open(os.path.join(root, "meta", "stats.json")) as f:
        stats = json.load(f)
    pooled_action_q90 = op == "delete"  # the episode holding the null is gone
    for name, entry in stats.items():
        counts = after[(name, "count")][1]
        assert counts == [[sum(s[2] - s[1] for s in p)] for p in plan]
        want_keys = COMPUTED + [k for k in QUANTILES if name != "action" or k != "q90" or pooled_action_q90]
        assert list(entry) == want_keys, name
        for stat in want_keys[len(COMPUTED):]:
            assert entry[stat] == lerobot_pool(after[(name, stat)][1], counts), (name, stat)
    assert np.asarray(stats["cam"]["q50"]).shape == (3, 1, 1)
    # The 1-dim feature keeps LeRobot's plain column beside its quantiles.
    assert pq.read_schema(data_path(root, 0, 0)).field("observation.gripper").type == pa.float32()


def test_an_edit_after_an_edit_keeps_them_too(tmp_path):
    root = lerobot_source(str(tmp_path / "ds"))
    source, _ = stat_columns(root)
    q.dataset_split_episode(root, 4, 2)
    q.dataset_merge_episodes(root, 4, 5)
    after, _ = stat_columns(root)
    # Splitting carries the episode's values to both halves; merging them back
    # weights equal values by 2 and 2, which gives the values back exactly.
    for key, (kind, rows) in source.items():
        if key[1] not in COMPUTED:
            assert after[key] == (kind, rows), key


def test_datasets_without_extra_statistics_gain_none(tmp_path):
    root = lerobot_source(str(tmp_path / "ds"), extras=False)
    q.dataset_delete_episodes(root, [0])
    after, _ = stat_columns(root)
    assert {stat for _, stat in after} == set(COMPUTED)
    with open(os.path.join(root, "meta", "stats.json")) as f:
        assert all(list(entry) == COMPUTED for entry in json.load(f).values())


def test_an_unreadable_statistics_column_refuses_the_edit(tmp_path):
    root = lerobot_source(str(tmp_path / "ds"))
    path = os.path.join(root, EPISODES_FILE)
    table = pq.read_table(path)
    i = table.schema.get_field_index("stats/action/q50")
    table = table.set_column(i, "stats/action/q50", pa.array([["x"]] * len(LENGTHS), pa.list_(pa.string())))
    pq.write_table(table, path)
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(ValueError, match=r"^invalid dataset: column 'stats/action/q50': unsupported statistics type"):
        q.dataset_delete_episodes(root, [0])
    with open(path, "rb") as f:
        assert f.read() == before
    assert not os.path.exists(root + ".quorvel-edit-tmp")
