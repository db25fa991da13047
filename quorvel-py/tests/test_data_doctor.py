"""data_doctor over v3.0 datasets written directly with pyarrow (doctor_layout):
one small fixture per finding code with the whole finding dict, the report's
order and summaries against numpy, camera checks against Pillow, errors, and
determinism across processes."""
import copy
import json
import math
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from quorvel import _quorvel as qv
from doctor_layout import header_bomb, healthy_episodes, png, stats_of, write_dataset
from mp4_header import FRAGMENTED, encode_mp4, mp4_frames, tear, top_level_boxes, write_mp4

STATE, ACTION = "observation.state", "action"
KEYS = ["code", "severity", "feature", "episode", "dof", "frame", "message", "fix_hint"]

HINTS = {
    "D001": "verify the recording pipeline actually drives/reads this dof, or drop it from the feature",
    "D002_missing": "regenerate the stats (rewrite the dataset through the quorvel edit ops or lerobot's compute_stats)",
    "D002": "regenerate meta/stats.json from the data",
    "D002_stale": "regenerate meta/stats.json (rewrite through the quorvel edit ops or lerobot's compute_stats) — "
    "stale stats usually mean the data was edited without recomputing them",
    "D003": "check teleop gain and command clipping; re-record with the dof actually exercised through its range",
    "D004": "if this is position control at high fps, train on delta actions or targets shifted by one step instead "
    "of the raw echo",
    "D005": "check action units/scaling against the state (e.g. rad vs deg, normalized vs raw) before training",
    "D006": "review the two demonstrations and delete the wrong one, or condition the policy on the missing context "
    "(task/goal) that distinguishes them",
    "D007": "collect demonstrations passing through the unvisited region, or accept that the policy is undefined "
    "there (if this dof is intentionally discrete, ignore this)",
    "D008": "vary the demonstrations (different starts, goals, speeds) so the dofs decorrelate and the policy sees "
    "the workspace, not one line through it",
    "D009": "review the episode; split or delete it via the edit ops if it is not one clean demonstration",
    "D010": "re-record with a steady clock, or rewrite timestamps to frame_index/fps if the frames really are evenly "
    "spaced",
    "D011": "trim the frozen tail (split the episode at the last moving frame and delete the remainder via the edit "
    "ops)",
    "D012_error": "re-encode or delete the affected episode; check the camera pipeline that produced the bytes",
    "D012_warning": "check camera power/exposure/connection for this take and delete the episode if the whole stream "
    "is dead",
    "D013": "check the camera's true frame rate against the dataset fps; consider recording at the rate the camera "
    "actually sustains",
    "D014": "lock camera exposure/white balance and keep lighting constant during recording",
    "D015": "delete one of the copies via the edit ops",
    "D016_ts": "the recording pipeline wrote invalid timestamps; re-record the episode or rewrite its timestamps to "
    "frame_index/fps",
    "D016": "find the affected episodes and re-record or delete them; non-finite values usually mean a sensor dropout "
    "or a math error in the recording pipeline",
    "D017": "re-encode the mp4 so it holds every frame of the span, or correct the episode's video timestamps in "
    "meta/episodes to the frames the file really holds",
    "D017_span": "encode the episode's frames into the feature's mp4 and write its span (chunk_index, file_index, "
    "from_timestamp, to_timestamp) in meta/episodes, or drop the feature from meta/info.json if its video is lost",
}


def F(code, severity, message, hint=None, feature=None, episode=None, dof=None, frame=None):
    return {"code": code, "severity": severity, "feature": feature, "episode": episode, "dof": dof, "frame": frame,
            "message": message, "fix_hint": HINTS[hint or code]}


def sci2(x):
    """{:.2e} in the doctor's layout: 3.00e-3, 1.50e0."""
    m, e = ("%.2e" % x).split("e")
    return "%se%d" % (m, int(e))


def f32col(eps, name, dof):
    return np.array([r[dof] for ep in eps for r in ep[name]], dtype=np.float32).astype(np.float64)


def doctor(tmp_path, eps, **kw):
    root = str(tmp_path / "ds")
    write_dataset(root, eps, **kw)
    return qv.data_doctor(root)


def check(report, expected):
    for f in report["findings"]:
        assert list(f) == KEYS
    assert report["findings"] == expected
    assert report["clean"] is (expected == [])


def noise_frames(n, seed):
    rng = np.random.default_rng(seed)
    return [png(rng.integers(0, 256, (4, 4, 3))) for _ in range(n)]


# ---- healthy dataset, report shape, numpy oracles ------------------------------------------------


def test_healthy_dataset_is_clean_and_summaries_match_numpy(tmp_path):
    eps = healthy_episodes()
    for e, ep in enumerate(eps):
        ep["cam"] = noise_frames(30, e)
    root = str(tmp_path / "ds") + "/"
    write_dataset(root, eps, images=["cam"])
    r = qv.data_doctor(root)
    assert list(r) == ["root", "total_episodes", "total_frames", "fps", "features", "findings", "clean"]
    assert (r["root"], r["total_episodes"], r["total_frames"], r["fps"]) == (root, 4, 120, 10)
    assert r["findings"] == [] and r["clean"] is True
    assert list(r["features"]) == [ACTION, STATE]
    for name, s in r["features"].items():
        assert list(s) == ["dim", "mean", "std", "min", "max", "bin_occupancy"]
        assert s["dim"] == 2
        for j in range(2):
            x = f32col(eps, name, j)
            np.testing.assert_allclose([s["mean"][j], s["std"][j]], [x.mean(), x.std()], rtol=1e-9)
            assert (s["min"][j], s["max"][j]) == (x.min(), x.max())
            b = np.clip(np.trunc(20 * (x - x.min()) / (x.max() - x.min())), 0, 19)
            assert s["bin_occupancy"][j] == len(np.unique(b)) / 20


def test_summaries_of_non_finite_values_and_bins_match_numpy(tmp_path):
    eps = healthy_episodes(n_eps=1, n=60, dim=3)
    col = [r[2] for r in eps[0][STATE]]
    for i, v in [(3, math.nan), (7, math.inf), (11, -math.inf)]:
        eps[0][STATE][i][2] = v
        col[i] = v
    r = qv.data_doctor(write_dataset(str(tmp_path / "ds"), eps))
    s = r["features"][STATE]
    x = np.array(col, dtype=np.float32).astype(np.float64)
    fin = x[np.isfinite(x)]
    np.testing.assert_allclose([s["mean"][2], s["std"][2]], [fin.mean(), fin.std()], rtol=1e-9)
    assert (s["min"][2], s["max"][2]) == (fin.min(), fin.max())
    # NaN and -inf land in the first bin and +inf in the last, which already hold min and max.
    with np.errstate(invalid="ignore"):
        v = 20 * (x - fin.min()) / (fin.max() - fin.min())
    b = np.where(np.isnan(v) | (v < 0), 0, np.where(v >= 20, 19, np.trunc(np.nan_to_num(v, posinf=19))))
    assert s["bin_occupancy"][2] == len(np.unique(b)) / 20
    assert [f["code"] for f in r["findings"]] == ["D016"]


def test_empty_episode_list_and_zero_frames(tmp_path):
    root = str(tmp_path / "ds")
    write_dataset(root, [], dims={STATE: 2, ACTION: 2})
    r = qv.data_doctor(root)
    assert (r["total_episodes"], r["total_frames"], r["findings"], r["clean"]) == (0, 0, [], True)
    assert r["features"][STATE] == {"dim": 2, "mean": [0.0, 0.0], "std": [0.0, 0.0], "min": [0.0, 0.0],
                                    "max": [0.0, 0.0], "bin_occupancy": []}


# ---- one fixture per code -----------------------------------------------------------------------


def test_d001_constant_dof_with_dof_labels(tmp_path):
    eps = healthy_episodes(dim=3)
    for ep in eps:
        for r in ep[STATE]:
            r[2] = 0.25
        ep[ACTION] = [r[:2] for r in ep[ACTION]]
    r = doctor(tmp_path, eps, names={STATE: ["x", "y", ""]})
    check(r, [F("D001", "warning", "feature 'observation.state' dof 2: constant at 0.250000 across all 120 frames — "
                "this joint never moves; the policy will learn to ignore it, and std-based normalization divides by "
                "~zero", feature=STATE, dof=2)])
    assert r["features"][STATE]["bin_occupancy"][2] == 1.0


def stale_case(eps, good, key, stored):
    """meta/stats.json with `stored` as the state's `key` list, and the finding expected for its worst dof."""
    st = copy.deepcopy(good)
    x = np.array([r for ep in eps for r in ep[STATE]], dtype=np.float32).astype(np.float64)
    actual = list(x.mean(axis=0) if key == "mean" else x.std(axis=0))
    excess = [abs(s - a) - (1e-6 + 1e-4 * max(abs(s), abs(a))) for s, a in zip(stored, actual)]
    j = max(range(len(excess)), key=lambda k: (excess[k], k))
    st[STATE][key] = stored
    msg = ("feature 'observation.state' dof %d: meta/stats.json %s = %.6f but the data's actual %s is %.6f — every "
           "input is normalized with the wrong %s, silently mis-scaling training" % (j, key, stored[j], key, actual[j],
                                                                                   key))
    return st, [F("D002", "error", msg, "D002_stale", feature=STATE, dof=j)]


def d002_cases():
    eps = healthy_episodes(n_eps=1, n=10, dim=3)
    good = {n: stats_of(eps, n) for n in (STATE, ACTION)}
    no_entry = "feature '{}' has no entry in meta/stats.json — normalization will fail or silently pass raw values through"
    not_flat = "feature 'observation.state': meta/stats.json '{}' is missing or not a flat number list — normalization cannot use it"

    def patched(key, value, feature=STATE):
        st = copy.deepcopy(good)
        if value is None:
            del st[feature][key]
        else:
            st[feature][key] = value
        return st

    near = copy.deepcopy(good)
    near[STATE]["mean"] = [m + 1e-7 for m in near[STATE]["mean"]]
    only_action = {ACTION: good[ACTION]}
    return eps, [
        ("missing file", None, [F("D002", "error", "meta/stats.json is missing — lerobot normalizes with these values; "
                                  "without them training cannot even start", "D002_missing")]),
        ("empty object", {}, [F("D002", "error", no_entry.format(ACTION), feature=ACTION),
                              F("D002", "error", no_entry.format(STATE), feature=STATE)]),
        ("array", "[1, 2]", [F("D002", "error", no_entry.format(ACTION), feature=ACTION),
                             F("D002", "error", no_entry.format(STATE), feature=STATE)]),
        ("no entry", only_action, [F("D002", "error", no_entry.format(STATE), feature=STATE)]),
        ("short mean", patched("mean", [0.0, 0.0]), [F("D002", "error", "feature 'observation.state': meta/stats.json "
                                                      "'mean' has 2 entries but the feature has 3 dofs — stats belong "
                                                      "to a different schema", feature=STATE)]),
        ("nested std", patched("std", [[1.0], [1.0], [1.0]]), [F("D002", "error", not_flat.format("std"), feature=STATE)]),
        ("string std", patched("std", "abc"), [F("D002", "error", not_flat.format("std"), feature=STATE)]),
        ("missing std", patched("std", None), [F("D002", "error", not_flat.format("std"), feature=STATE)]),
        ("both keys", patched("std", None) | {STATE: {"min": [0, 0, 0]}},
         [F("D002", "error", not_flat.format("mean"), feature=STATE),
          F("D002", "error", not_flat.format("std"), feature=STATE)]),
        # the sample std of 10 frames is about 5 % above the population one
        ("stale std", *stale_case(eps, good, "std", list(np.array(
            [r for ep in eps for r in ep[STATE]], dtype=np.float32).astype(np.float64).std(axis=0, ddof=1)))),
        ("integer list", *stale_case(eps, good, "mean", [1, 0, 0])),
        ("mean off by 1e-7", near, []),
    ]


def test_d002_names_the_last_dof_on_equal_excess(tmp_path):
    eps = healthy_episodes(n_eps=1, n=10, dim=3)
    for r in eps[0][STATE]:
        r[2] = r[0]
    good = {n: stats_of(eps, n) for n in (STATE, ACTION)}
    stored = [5.0, good[STATE]["mean"][1], 5.0]
    stats, expected = stale_case(eps, good, "mean", stored)
    assert expected[0]["dof"] == 2
    root = write_dataset(str(tmp_path / "ds"), eps, stats=stats)
    assert [f for f in qv.data_doctor(root)["findings"] if f["code"] == "D002"] == expected


def test_d002_stats_file_variants(tmp_path):
    eps, cases = d002_cases()
    for k, (label, stats, expected) in enumerate(cases):
        root = str(tmp_path / ("ds%d" % k))
        write_dataset(root, eps, stats=stats)
        got = [f for f in qv.data_doctor(root)["findings"] if f["code"] == "D002"]
        assert got == expected, label


def test_d002_needs_vector_features_and_frames(tmp_path):
    root = str(tmp_path / "ds")
    write_dataset(root, [{STATE: [], ACTION: []}], dims={STATE: 2, ACTION: 2}, stats=None)
    assert qv.data_doctor(root)["findings"] == []


def bimodal_action(eps, high_share):
    """Action dof 0 at +1 on the high_share of frames with the largest state dof 0, else at -1."""
    x = np.array([r[0] for ep in eps for r in ep[STATE]])
    thr = np.sort(x)[int(round(len(x) * (1 - high_share)))]
    for ep in eps:
        for s, a in zip(ep[STATE], ep[ACTION]):
            a[0] = 1.0 if s[0] >= thr else -1.0


def test_d003_saturated_actions(tmp_path):
    coverage = ("feature 'action' dof 0: only 2 of 20 bins between min (-1.0000) and max (1.0000) are ever visited — "
                "coverage holes; the policy has no data for most of this dof's span and will extrapolate there")
    tail = " — saturated/clipped commands; the policy mostly sees one label and will slam that value at deployment"

    half = healthy_episodes()
    bimodal_action(half, 0.5)
    check(doctor(tmp_path / "half", half), [
        F("D003", "warning", "feature 'action' dof 0: 50% of frames sit exactly at the maximum (1.0000)" + tail,
          feature=ACTION, dof=0),
        F("D007", "info", coverage, feature=ACTION, dof=0)])

    forty = healthy_episodes()
    bimodal_action(forty, 0.4)
    check(doctor(tmp_path / "forty", forty), [
        F("D003", "warning", "feature 'action' dof 0: 60% of frames sit exactly at the minimum (-1.0000)" + tail,
          feature=ACTION, dof=0),
        F("D007", "info", coverage, feature=ACTION, dof=0)])

    # A plateau inside the range: continuous in the state, 60% of frames on one value.
    plateau = healthy_episodes()
    x = np.sort([r[1] for ep in plateau for r in ep[STATE]])
    lo, hi = x[24], x[95]
    for ep in plateau:
        for s, a in zip(ep[STATE], ep[ACTION]):
            a[1] = s[1] if s[1] < lo else (lo if s[1] <= hi else s[1] - (hi - lo))
    col = f32col(plateau, ACTION, 1)
    rng = col.max() - col.min()
    bins = np.clip(np.trunc(20 * (col - col.min()) / rng), 0, 19).astype(int)
    counts = np.bincount(bins, minlength=20)
    b = int(np.argmax(counts))
    near = col.min() + (b + 0.5) * rng / 20
    check(doctor(tmp_path / "plateau", plateau), [
        F("D003", "warning", "feature 'action' dof 1: %.0f%% of frames collapse to a single value near %.4f" %
          (100 * counts[b] / 120, near) + tail, feature=ACTION, dof=1)])


def test_d004_actions_echo_states(tmp_path):
    eps = healthy_episodes()
    for ep in eps:
        ep[ACTION] = copy.deepcopy(ep[STATE])
    spread = math.sqrt(np.mean([f32col(eps, STATE, j).std() ** 2 for j in range(2)]))
    check(doctor(tmp_path, eps), [F("D004", "warning", "'action' is nearly identical to 'observation.state' (rms "
                                    "difference 0.000000 vs state spread %.4f) — echo/lag labels; the policy can "
                                    "minimize loss by copying its input and will never move the robot on its own"
                                    % spread, feature=ACTION)])


def test_d005_tiny_actions(tmp_path):
    eps = healthy_episodes()
    for ep in eps:
        for s, a in zip(ep[STATE], ep[ACTION]):
            a[1] = 0.001 * s[1]
    r_act = np.ptp(f32col(eps, ACTION, 1))
    typical = max(np.ptp(f32col(eps, STATE, j)) for j in range(2))  # the upper middle of two ranges
    check(doctor(tmp_path, eps), [F("D005", "warning", "feature 'action' dof 1: range %s vs a typical state range of "
                                    "%s — actions are numerically tiny; after normalization, sensor noise dominates "
                                    "the learning signal" % (sci2(r_act), sci2(typical)), feature=ACTION, dof=1)])


def contradiction(eps, spots):
    """Each (state, gap) puts one frame in episode 0 and its twin state in episode 1, whose action is off by gap."""
    pairs = []
    for k, (s, gap) in enumerate(spots):
        f0, f1 = 2 + 3 * k, 4 + 3 * k
        eps[0][STATE][f0] = list(s)
        eps[0][ACTION][f0] = [0.5 * v + 0.3 for v in s]
        eps[1][STATE][f1] = list(s)
        eps[1][ACTION][f1] = [0.5 * v + 0.3 + gap for v in s]
        pairs.append((f0, f1))
    sig = [f32col(eps, ACTION, j).std() for j in range(2)]
    out = []
    for (f0, f1), (s, gap) in zip(pairs, spots):
        a0 = np.array(eps[0][ACTION][f0], dtype=np.float32).astype(float)
        a1 = np.array(eps[1][ACTION][f1], dtype=np.float32).astype(float)
        da = math.sqrt(np.mean([((a0[j] - a1[j]) / sig[j]) ** 2 for j in range(2)]))
        out.append((da, f0, f1))
    return out


def d006(da, f0, f1):
    return F("D006", "warning", "episode 0 frame %d vs episode 1 frame %d: states are nearly identical (normalized "
             "distance 0.000) but the actions diverge (normalized distance %.2f) — contradictory supervision; behavior "
             "cloning averages these into an action nobody demonstrated" % (f0, f1, da),
             feature=ACTION, episode=0, frame=f0)


def test_d006_contradictions_largest_three_in_order(tmp_path):
    # States outside the healthy [-1, 1] square, far from every other frame.
    one = healthy_episodes()
    [(da, f0, f1)] = contradiction(one, [((1.4, 1.4), 1.0)])
    check(doctor(tmp_path / "one", one), [d006(da, f0, f1)])

    five = healthy_episodes()
    spots = [((1.4, 1.4), 0.8), ((1.4, -1.4), 1.6), ((-1.4, 1.4), 1.0), ((-1.4, -1.4), 1.4), ((2.0, 0.0), 1.2)]
    cands = sorted(contradiction(five, spots), key=lambda c: -c[0])
    assert all(c[0] > 1.5 for c in cands)
    check(doctor(tmp_path / "five", five), [d006(*c) for c in cands[:3]])


def test_d007_coverage_holes_and_d008_corridor(tmp_path):
    eps = healthy_episodes()
    rng = np.random.default_rng(5)
    for ep in eps:
        n = len(ep[STATE])
        ep["observation.extra"] = [[float(i % 2)] for i in range(n)]
        t = rng.uniform(-1, 1, n)
        ep["observation.corridor"] = [[v, 2 * v + 1, 3 - v, 0.5 * v - 2] for v in t]
    check(doctor(tmp_path / "a", eps), [
        F("D007", "info", "feature 'observation.extra' dof 0: only 2 of 20 bins between min (0.0000) and max (1.0000) "
          "are ever visited — coverage holes; the policy has no data for most of this dof's span and will extrapolate "
          "there", feature="observation.extra", dof=0),
        F("D008", "info", "feature 'observation.corridor': mean |pairwise correlation| across its 4 dofs is 1.00 — "
          "corridor-shaped data (the dofs move in lockstep along one path); any state off that corridor is "
          "out-of-distribution", feature="observation.corridor")])

    # 33 dofs keep no pair sums; fewer than 2 x 20 frames skip the coverage check.
    wide = healthy_episodes()
    for ep in wide:
        ep["observation.corridor"] = [[(k + 1) * s[0] for k in range(33)] for s in ep[STATE]]
    check(doctor(tmp_path / "b", wide), [])
    few = healthy_episodes(n_eps=1, n=39)
    for ep in few:
        ep["observation.extra"] = [[float(i % 2)] for i in range(39)]
    check(doctor(tmp_path / "c", few), [])


@pytest.mark.parametrize("lengths,outlier", [((100, 100, 100, 1000), (3, 1000, 100, 900.0)),
                                             ((100, 101, 102, 103), None),
                                             # the upper middle of an even count: median 30, MAD 20
                                             ((10, 20, 30, 200), (3, 200, 30, 170 / (1.4826 * 20))),
                                             ((30, 30, 30), None),
                                             ((30, 30, 0, 0), None)])
def test_d009_episode_lengths(tmp_path, lengths, outlier):
    eps = [healthy_episodes(n_eps=1, n=n, seed=k)[0] if n else {STATE: [], ACTION: []} for k, n in enumerate(lengths)]
    got = [f for f in doctor(tmp_path, eps, dims={STATE: 2, ACTION: 2})["findings"] if f["code"] == "D009"]
    if outlier is None:
        assert got == []
    else:
        e, n, m, z = outlier
        assert got == [F("D009", "info", "episode %d: length %d frames vs a median of %d (robust z = %.1f) — likely a "
                         "stuck recording, a concatenated take, or an aborted demo; it will dominate (or starve) the "
                         "sampling of its task" % (e, n, m, z), episode=e)]


def d010(t, frame, fps):
    """The finding for the worst interval ending at `frame`, dt taken from the stored float32 timestamps."""
    t32 = np.array(t, dtype=np.float32).astype(float)
    return F("D010", "warning", "episode 1: timestamps are irregular — worst at frame %d, dt = %.6fs where fps %d "
             "implies %.6fs; delta-timestamp windowing and action chunking will pair misaligned frames"
             % (frame, t32[frame] - t32[frame - 1], fps, 1 / fps), episode=1, frame=frame)


REPEAT = [i / 10 for i in range(2)] + [i / 10 - 0.1 for i in range(2, 30)]      # 0, .1, .1, .2: dt 0 at frame 2
JITTER = [i / 10 for i in range(5)] + [i / 10 + 0.004 for i in range(5, 30)]    # one interval of 0.104
EQUAL = [0.0, 0.25, 0.375] + [i / 8 + 0.25 for i in range(3, 30)]               # 0.25, 0.125, 0.25 at fps 8
BACK = [i / 10 for i in range(3)] + [i / 10 - 0.15 for i in range(3, 30)]        # one negative interval
NAN = [i / 10 for i in range(7)] + [math.nan] + [i / 10 for i in range(8, 30)]


@pytest.mark.parametrize("fps,t,frame", [(10, REPEAT, 2), (10, JITTER, None), (8, EQUAL, 1), (10, BACK, 3),
                                         (10, NAN, "D016")])
def test_d010_timestamps(tmp_path, fps, t, frame):
    eps = healthy_episodes()
    for k, ep in enumerate(eps):
        ep["timestamp"] = t if k == 1 else [i / fps for i in range(30)]
    got = [f for f in doctor(tmp_path, eps, fps=fps)["findings"] if f["code"] in ("D010", "D016")]
    if frame is None:
        assert got == []
    elif frame == "D016":
        assert got == [F("D016", "error", "episode 1: 1 of 30 timestamps are non-finite (NaN/inf) — delta-timestamp "
                         "windowing pairs garbage frames, and the timestamp regularity check (D010) is blind until "
                         "this is fixed", "D016_ts", episode=1)]
    else:
        assert got == [d010(t, frame, fps)]


@pytest.mark.parametrize("n,k,frozen", [(30, 5, 25), (30, 4, None), (5, 5, 0), (4, 4, None)])
def test_d011_frozen_tail(tmp_path, n, k, frozen):
    """The last k frames of episode 0 made equal; 5 make a frozen tail."""
    eps = healthy_episodes(n=n)
    for name in (STATE, ACTION):
        eps[0][name][n - k:] = [list(eps[0][name][n - 1])] * k
    got = [f for f in doctor(tmp_path, eps)["findings"] if f["code"] == "D011"]
    if frozen is None:
        assert got == []
    else:
        assert got == [F("D011", "warning", "episode 0: the last 5 frames are bit-identical across every vector "
                         "feature — the robot froze before the recording stopped; the policy will learn to stall at "
                         "the end of the task", episode=0, frame=frozen)]


# ---- camera checks ------------------------------------------------------------------------------

def camera_doctor(tmp_path, frames_of_ep0, n=None):
    n = n or len(frames_of_ep0)
    eps = healthy_episodes(n=n)
    for e, ep in enumerate(eps):
        ep["cam"] = frames_of_ep0 if e == 0 else noise_frames(n, 100 + e)
    r = doctor(tmp_path, eps, images=["cam"])
    return [f for f in r["findings"] if f["feature"] == "cam"]


def d012_error(k, n, text):
    return F("D012", "error", "episode 0 feature 'cam': %d of %d frames cannot be decoded (%s) — the dataloader will "
             "crash or silently drop these frames" % (k, n, text), "D012_error", feature="cam", episode=0)


GOOD = noise_frames(1, 42)[0]
BAD_FRAMES = [
    ("garbage", b"not a png at all", "not a decodable PNG: invalid PNG signature"),
    ("truncated header", GOOD[:40], "not a decodable PNG: unexpected end of data"),
    ("truncated data", GOOD[:-20], "PNG decode failed: unexpected end of data"),
    ("16-bit", png(np.full((4, 4, 3), 40000), 16), "unsupported bit depth 16-bit"),
    ("header bomb", header_bomb(), "PNG decode failed: the decoded image needs 10800000000 bytes, above the limit of "
     "67108864 bytes"),
]


@pytest.mark.parametrize("label,bad,text", BAD_FRAMES, ids=[b[0] for b in BAD_FRAMES])
def test_d012_undecodable_frames(tmp_path, label, bad, text):
    frames = noise_frames(10, 7)
    frames[3] = bad
    frames[6] = b""
    # the first failure's text is reported; an empty frame fails the signature test
    assert camera_doctor(tmp_path, frames) == [d012_error(2, 10, text)]


def test_d012_dead_frames_and_d013_duplicates(tmp_path):
    frames = noise_frames(10, 8)
    black, grey = png(np.zeros((4, 4, 3))), png(np.full((4, 4), 128))
    white_rgba = png(np.dstack([np.full((4, 4, 3), 255), np.arange(16).reshape(4, 4)]))  # alpha is not colour
    frames[1] = frames[4] = frames[8] = black
    frames[6] = grey
    assert camera_doctor(tmp_path / "a", frames) == [
        F("D012", "warning", "episode 0 feature 'cam': 3 all-black, 1 single-color frames out of 10 — the camera fed "
          "no usable signal; a vision policy trained on this input is blind here", "D012_warning", feature="cam",
          episode=0)]
    frames[6] = white_rgba
    assert camera_doctor(tmp_path / "b", frames)[0]["message"].startswith(
        "episode 0 feature 'cam': 3 all-black, 1 all-white frames out of 10")

    a, b, c = noise_frames(3, 9)
    d013 = F("D013", "info", "episode 0 feature 'cam': 33% of consecutive frames are exact duplicates — the camera "
             "delivered fewer real frames than the recorded fps claims, so visual dynamics are slower than labeled",
             feature="cam", episode=0)
    assert camera_doctor(tmp_path / "c", [a, a, b, c]) == [d013]
    # a failed frame breaks the chain
    assert camera_doctor(tmp_path / "d", [a, b"broken", a, b]) == [
        d012_error(1, 4, "not a decodable PNG: invalid PNG signature")]
    # 1 of 4 consecutive pairs is 25%: not above the share
    assert camera_doctor(tmp_path / "e", [a, a, b, c, noise_frames(1, 10)[0]]) == []


@pytest.mark.parametrize("levels,drift", [((50, 80, 110, 140), "0.35"), ((140, 110, 80, 50), "-0.35"),
                                          ((100, 120, 100, 120), None)])
def test_d014_brightness_drift(tmp_path, levels, drift):
    frames = [png(np.array([[v - 10, v + 10]])) for v in levels]
    got = camera_doctor(tmp_path, frames)
    if drift is None:
        assert got == []
    else:
        assert got == [F("D014", "info", "episode 0 feature 'cam': mean brightness drifts by %s (on the 0–1 scale) "
                         "from start to end — auto-exposure or lighting changed mid-take; the policy may key on "
                         "brightness instead of the scene" % drift, feature="cam", episode=0)]


def test_camera_checks_agree_with_pillow(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    import io

    def encode(img):
        buf = io.BytesIO()
        img.save(buf, format="PNG")
        return buf.getvalue()

    def palette_copy(rgb, transparent=False):
        """The same pixels as a palette image (exact: one entry per distinct colour)."""
        colours, idx = np.unique(rgb.reshape(-1, 3), axis=0, return_inverse=True)
        im = Image.fromarray(idx.reshape(rgb.shape[:2]).astype(np.uint8), "P")
        im.putpalette(colours.astype(np.uint8).flatten().tolist())
        buf = io.BytesIO()
        im.save(buf, format="PNG", **({"transparency": 0} if transparent else {}))
        return buf.getvalue()

    rng = np.random.default_rng(11)
    frames = []
    for k in range(24):
        rgb = np.clip(rng.integers(-30, 30, (6, 5, 3)) + 40 + 6 * k, 0, 255).astype(np.uint8)
        mode = k % 6
        if mode == 0:
            frames.append(encode(Image.fromarray(rgb, "RGB")))
            last_rgb = rgb
        elif mode == 1:  # a palette copy of the previous frame: a duplicate once expanded
            frames.append(palette_copy(last_rgb))
        elif mode == 2:
            frames.append(encode(Image.fromarray(np.dstack([rgb, rng.integers(0, 256, (6, 5))]).astype(np.uint8))))
        elif mode == 3:
            frames.append(encode(Image.fromarray(rgb[:, :, 0], "L")))
        elif mode == 4:
            frames.append(palette_copy(rgb, transparent=True))
        else:
            frames.append(frames[-1])

    def pillow_view(data):
        im = Image.open(io.BytesIO(data))
        if im.mode == "P":
            im = im.convert("RGBA" if "transparency" in im.info else "RGB")
        a = np.asarray(im)
        colour = a if a.ndim == 2 else (a[:, :, :1] if a.shape[2] == 2 else a[:, :, :3])
        return colour.astype(np.float64).sum() / colour.size / 255, a.tobytes()

    views = [pillow_view(f) for f in frames]
    b = np.array([v[0] for v in views])
    dups = sum(views[i][1] == views[i - 1][1] for i in range(1, len(views)))
    m = len(b)
    k = np.arange(m) - (m - 1) / 2
    drift = (k * (b - b.mean())).sum() / (k * k).sum() * (m - 1)
    assert dups == 8 and drift > 0.25
    got = camera_doctor(tmp_path, frames)
    assert [f["code"] for f in got] == ["D013", "D014"]
    assert "': %.0f%% of consecutive" % (100 * dups / (m - 1)) in got[0]["message"]
    assert "drifts by %.2f " % drift in got[1]["message"]


# ---- duplicates and non-finite values -------------------------------------------------------------


def test_d015_duplicate_episodes(tmp_path):
    same = "identical state sequences and identical actions — an accidental double-record that silently double-weights this demonstration"
    differ = "identical state sequences but different actions — the same trajectory was labeled twice with conflicting commands"

    eps = healthy_episodes()
    eps[1] = copy.deepcopy(eps[3])
    eps[2] = copy.deepcopy(eps[3])
    check(doctor(tmp_path / "a", eps), [F("D015", "warning", "episode 1 and episode 2: " + same, episode=1),
                                        F("D015", "warning", "episode 1 and episode 3: " + same, episode=1)])

    eps = healthy_episodes()
    eps[2][STATE] = copy.deepcopy(eps[0][STATE])
    got = doctor(tmp_path / "b", eps)["findings"]
    assert [f for f in got if f["code"] == "D015"] == [F("D015", "warning", "episode 0 and episode 2: " + differ,
                                                         episode=0)]
    assert {f["code"] for f in got} == {"D006", "D015"}  # the same states with other actions also contradict

    eps = healthy_episodes(n_eps=2) + [{STATE: [], ACTION: []}, {STATE: [], ACTION: []}]
    got = [f for f in doctor(tmp_path / "c", eps)["findings"] if f["code"] == "D015"]
    assert got == [F("D015", "warning", "episode 2 and episode 3: " + same, episode=2)]

    # At most 8 findings: ten copies give the first eight partners.
    eps = [copy.deepcopy(healthy_episodes(n_eps=1, n=5)[0]) for _ in range(10)]
    got = [f for f in doctor(tmp_path / "e", eps)["findings"] if f["code"] == "D015"]
    assert [f["message"] for f in got] == ["episode 0 and episode %d: %s" % (k, same) for k in range(1, 9)]

    # Without observation.state every vector feature is fingerprinted: equal actions alone are no duplicate.
    eps = healthy_episodes()
    for ep in eps:
        ep["observation.x"] = ep.pop(STATE)
    eps[2][ACTION] = copy.deepcopy(eps[0][ACTION])
    assert [f for f in doctor(tmp_path / "d", eps)["findings"] if f["code"] == "D015"] == []


def test_d016_non_finite_values(tmp_path):
    eps = healthy_episodes()
    eps[1][STATE][4][0] = math.nan
    eps[2][STATE][9][0] = math.inf
    eps[3][ACTION][0][1] = -math.inf
    check(doctor(tmp_path, eps, names={STATE: ["x", "y"], ACTION: ["ax"]}), [
        F("D016", "error", "feature 'action' dof 1: 1 of 120 frames hold a non-finite value (NaN/inf) — every loss "
          "touching them turns NaN and training silently diverges; all other stats for this dof exclude them",
          feature=ACTION, dof=1),
        F("D016", "error", "feature 'observation.state' dof 0 ('x'): 2 of 120 frames hold a non-finite value (NaN/inf) "
          "— every loss touching them turns NaN and training silently diverges; all other stats for this dof exclude "
          "them", feature=STATE, dof=0)])


def test_d017_video_spans_past_their_mp4_or_unreadable(tmp_path):
    # Five 3 s episodes at 10 fps. file-000 holds episodes 0 and 1; file-001
    # ends a frame short, file-002 is missing, file-003 is no mp4. The wrist
    # camera's one file covers everything.
    eps = healthy_episodes(n_eps=5)
    spans = [(0, 0, 0.0, 3.0), (0, 0, 3.0, 6.0), (0, 1, 0.0, 3.0), (0, 2, 0.0, 3.0), (0, 3, 0.0, 3.0)]
    wrist = [(0, 0, 3.0 * e, 3.0 * e + 3.0) for e in range(5)]
    root = write_dataset(str(tmp_path / "ds"), eps, videos={"cam": spans, "wrist": wrist})
    write_mp4(root, "cam", mp4_frames(60, 10), file=0)
    write_mp4(root, "cam", mp4_frames(29, 10), file=1)
    write_mp4(root, "cam", b"junk", file=3)
    write_mp4(root, "wrist", mp4_frames(150, 10))
    rel = "videos/cam/chunk-000/file-%03d.mp4"
    check(qv.data_doctor(root), [
        F("D017", "error", "episode 2 feature 'cam': the span 0..3s reaches past the end of %s, which lasts 2.9s — "
          "lerobot fails with a frame timestamp error when training reaches the missing frames" % (rel % 1),
          feature="cam", episode=2),
        F("D017", "error", "episode 3 feature 'cam': the span 0..3s lies in %s, whose mp4 header cannot be read (No "
          "such file or directory (os error 2)) — lerobot cannot decode these frames either" % (rel % 2),
          feature="cam", episode=3),
        F("D017", "error", "episode 4 feature 'cam': the span 0..3s lies in %s, whose mp4 header cannot be read (a "
          "box header at offset 0 is cut off after 4 bytes) — lerobot cannot decode these frames either" % (rel % 3),
          feature="cam", episode=4)])

    # Mended files make the dataset clean again.
    for f in (1, 2, 3):
        write_mp4(root, "cam", mp4_frames(30, 10), file=f)
    check(qv.data_doctor(root), [])


def test_d017_reads_fragmented_mp4s(tmp_path):
    # Two 3 s episodes at 10 fps, each in its own mp4 written as a streaming
    # pipeline writes it (an empty moov, a fragment per ten frames). The
    # second file holds a frame fewer than its span.
    eps = healthy_episodes(n_eps=2)
    root = write_dataset(str(tmp_path / "ds"), eps, videos={"cam": [(0, 0, 0.0, 3.0), (0, 1, 0.0, 3.0)]})
    rel = "videos/cam/chunk-000/file-%03d.mp4"
    for f, n in ((0, 30), (1, 29)):
        encode_mp4(os.path.join(root, rel % f), n, 10, "libsvtav1", FRAGMENTED, gop=10)
        assert top_level_boxes(os.path.join(root, rel % f))[:4] == [b"ftyp", b"moov", b"moof", b"mdat"]
    check(qv.data_doctor(root), [
        F("D017", "error", "episode 1 feature 'cam': the span 0..3s reaches past the end of %s, which lasts 2.9s — "
          "lerobot fails with a frame timestamp error when training reaches the missing frames" % (rel % 1),
          feature="cam", episode=1)])
    encode_mp4(os.path.join(root, rel % 1), 30, 10, "libsvtav1", FRAGMENTED, gop=10)
    check(qv.data_doctor(root), [])


def test_d017_reads_torn_fragmented_mp4s(tmp_path):
    # Two 3 s episodes at 10 fps in fragmented mp4s of 40 frames (a fragment
    # per ten) whose encoder died in their fourth fragment, the first cut in
    # a box header, the second in its moof: 3 s play. The first episode's span
    # fits; the second's, at 1..4 s, reaches into the torn fragment.
    eps = healthy_episodes(n_eps=2)
    root = write_dataset(str(tmp_path / "ds"), eps, videos={"cam": [(0, 0, 0.0, 3.0), (0, 1, 1.0, 4.0)]})
    rel = "videos/cam/chunk-000/file-%03d.mp4"
    complete = {}
    for f, cut in ((0, "box header"), (1, "half moof")):
        encode_mp4(os.path.join(root, rel % f), 40, 10, "libsvtav1", FRAGMENTED, gop=10)
        complete[f], _ = tear(os.path.join(root, rel % f), cut)
    check(qv.data_doctor(root), [
        F("D017", "error", "episode 1 feature 'cam': the span 1..4s reaches past the end of %s, which lasts 3s (its "
          "complete fragments end at offset %d) — lerobot fails with a frame timestamp error when training reaches "
          "the missing frames" % (rel % 1, complete[1]), feature="cam", episode=1)])


@pytest.mark.parametrize("codec", ["libsvtav1", "libx264"])
def test_d017_forgives_a_torn_fragment_only_where_pyav_plays_the_rest(tmp_path, codec):
    # Two 3 s episodes at 10 fps in one mp4 as lerobot encodes it (a keyframe
    # every two frames, so a fragment per two), the encoder killed in the
    # fragment after them: cut at every byte of that fragment. Wherever the
    # doctor finds the spans readable, PyAV (lerobot's decoder) presents a
    # frame at every time they need; a finding either names a time PyAV
    # presents no frame at, or the offset to cut the file at, and cut there
    # the file reads clean. x264's fragments carry no edit list, so its
    # B-frames present every frame late: every cut is refused.
    av = pytest.importorskip("av")
    eps = healthy_episodes(n_eps=2)
    root = write_dataset(str(tmp_path / "ds"), eps, videos={"cam": [(0, 0, 0.0, 3.0), (0, 0, 3.0, 6.0)]})
    path = os.path.join(root, "videos/cam/chunk-000/file-000.mp4")
    encode_mp4(path, 62, 10, codec, FRAGMENTED, gop=2)
    with open(path, "rb") as f:
        data = f.read()
    last, _ = tear(path, "box header")

    def misses():
        try:
            with av.open(path) as c:
                got = [float(f.pts * f.time_base) for f in c.decode(video=0)]
        except av.FFmpegError:
            return True
        return any(not any(abs(t - k / 10) < 1e-4 for t in got) for k in range(60))

    def d017():
        return [f["message"] for f in qv.data_doctor(root)["findings"] if f["code"] == "D017"]

    verdicts, remedies = set(), set()
    for n in range(last, len(data)):
        with open(path, "wb") as f:
            f.write(data[:n])
        found = d017()
        verdicts.add(bool(found))
        if not found:
            assert not misses(), n
        for m in found:
            remedy = re.search(r"cut the file at offset (\d+)", m)
            if remedy:
                remedies.add(int(remedy.group(1)))
            else:
                # A file FFmpeg refuses fails every span on it; a cut is
                # offered only where it keeps every span whole.
                named = ("is not one that mp4 presents", "write the whole mp4", "lerobot's pyav backend cannot reach",
                         "lerobot's torchcodec backend does not find")
                assert any(x in m for x in named) and misses(), (n, m)
    assert verdicts == ({True, False} if codec == "libsvtav1" else {True})
    assert (remedies != set()) == (codec == "libsvtav1")
    for at in sorted(remedies):
        with open(path, "wb") as f:
            f.write(data[:at])
        assert d017() == [] and not misses(), at


SPAN_COLUMNS = ("chunk_index", "file_index", "from_timestamp", "to_timestamp")
MISSING = "the videos/%s/... columns are missing"
NULL = "its videos/%s/... values hold a null or a non-finite timestamp"
NEGATIVE = "its videos/%s/chunk_index or file_index is negative"


def spanless(episode, key, cause):
    return F("D017", "error", "episode %d feature '%s': no video span in meta/episodes (%s) — lerobot cannot load the "
             "dataset" % (episode, key, cause % key), hint="D017_span", feature=key, episode=episode)


def two_camera_dataset(root):
    """Four 3 s episodes at 10 fps, each camera's in one sound mp4; returns
    the path of the episodes file."""
    spans = [(0, 0, 3.0 * e, 3.0 * e + 3.0) for e in range(4)]
    write_dataset(root, healthy_episodes(n_eps=4), videos={"cam": spans, "wrist": spans})
    for key in ("cam", "wrist"):
        write_mp4(root, key, mp4_frames(120, 10))
    return os.path.join(root, "meta", "episodes", "chunk-000", "file-000.parquet")


def drop(*columns):
    """Drops whole columns, "cam" standing for all four of its span columns."""
    names = [n for c in columns for n in (["videos/%s/%s" % (c, k) for k in SPAN_COLUMNS] if "/" not in c else [c])]
    return lambda root, t: [t.drop_columns(names)]


def put(column, episode, value):
    def edit(root, t):
        i = t.schema.get_field_index(column)
        values = t.column(i).to_pylist()
        values[episode] = value
        return [t.set_column(i, column, pa.array(values, t.schema.field(i).type))]
    return edit


def crashed_batch_encode(root, t):
    # What a batch encode dying before it wrote anything leaves: no span
    # columns and no mp4s, while info.json still declares both cameras.
    shutil.rmtree(os.path.join(root, "videos"))
    return drop("cam", "wrist")(root, t)


def split_without_wrist(root, t):
    # Episodes 2 and 3 in a second episodes file written without the wrist
    # camera's columns.
    return [t.slice(0, 2), t.slice(2).drop_columns(["videos/wrist/%s" % k for k in SPAN_COLUMNS])]


@pytest.mark.parametrize("edit, expected", [
    (drop("cam"), [(e, "cam", MISSING) for e in range(4)]),
    (drop("videos/cam/to_timestamp"), [(e, "cam", MISSING) for e in range(4)]),
    (crashed_batch_encode, [(e, k, MISSING) for k in ("cam", "wrist") for e in range(4)]),
    (split_without_wrist, [(2, "wrist", MISSING), (3, "wrist", MISSING)]),
    (put("videos/cam/chunk_index", 2, None), [(2, "cam", NULL)]),
    (put("videos/wrist/from_timestamp", 1, None), [(1, "wrist", NULL)]),
    (lambda root, t: [t.set_column(t.schema.get_field_index("videos/wrist/chunk_index"), "videos/wrist/chunk_index",
                                   pa.nulls(4))], [(e, "wrist", NULL) for e in range(4)]),
    (put("videos/cam/to_timestamp", 3, math.nan), [(3, "cam", NULL)]),
    (put("videos/wrist/from_timestamp", 0, -math.inf), [(0, "wrist", NULL)]),
    (put("videos/cam/chunk_index", 1, -1), [(1, "cam", NEGATIVE)]),
    (put("videos/wrist/file_index", 3, -2), [(3, "wrist", NEGATIVE)]),
], ids=["feature's columns dropped", "one column dropped", "crashed batch encode", "one file of two lacks them",
        "null index", "null timestamp", "column of null type", "NaN timestamp", "infinite timestamp", "negative chunk", "negative file"])
def test_d017_episodes_without_a_video_span(tmp_path, edit, expected):
    root = str(tmp_path / "ds")
    path = two_camera_dataset(root)
    check(qv.data_doctor(root), [])
    tables = edit(root, pq.read_table(path))
    os.remove(path)
    for f, t in enumerate(tables):
        pq.write_table(t, os.path.join(os.path.dirname(path), "file-%03d.parquet" % f))
    check(qv.data_doctor(root), [spanless(*x) for x in sorted(expected, key=lambda x: (x[1], x[0]))])


def test_d017_spans_are_checked_beside_episodes_without_one(tmp_path):
    # The cam columns are gone and the wrist mp4 ends a frame short: both
    # are reported, the wrist span once.
    root = str(tmp_path / "ds")
    path = two_camera_dataset(root)
    pq.write_table(drop("cam")(root, pq.read_table(path))[0], path)
    write_mp4(root, "wrist", mp4_frames(119, 10))
    check(qv.data_doctor(root), [spanless(e, "cam", MISSING) for e in range(4)] + [
        F("D017", "error", "episode 3 feature 'wrist': the span 9..12s reaches past the end of "
          "videos/wrist/chunk-000/file-000.mp4, which lasts 11.9s — lerobot fails with a frame timestamp error when "
          "training reaches the missing frames", feature="wrist", episode=3)])


# ---- order, errors, determinism, robustness ------------------------------------------------------


def test_findings_are_sorted_by_severity_code_and_anchors(tmp_path):
    eps = healthy_episodes(n_eps=5)
    eps[4] = copy.deepcopy(eps[0])                      # D015
    eps[1]["timestamp"] = [0.0] * 30                    # D010 (warning)
    eps[2]["timestamp"] = [math.nan] + [0.1 * i for i in range(1, 30)]  # D016 error with an episode
    eps[3][STATE][2][1] = math.nan                      # D016 error with a feature
    for ep in eps:
        ep["observation.extra"] = [[float(i % 2)] for i in range(30)]   # D007 (info)
    for ep in eps[:3]:
        ep["cam"] = [png(np.zeros((2, 2)))] * 30       # D012 warning, D013 info
    for ep in eps[3:]:
        ep["cam"] = noise_frames(30, 3)
    [(da, f0, f1)] = contradiction(eps, [((1.4, 1.4), 1.0)])
    eps[4] = copy.deepcopy(eps[0])
    root = str(tmp_path / "ds")
    write_dataset(root, eps, images=["cam"], stats=None)   # D002 without anchors
    found = qv.data_doctor(root)["findings"]
    rank = {"error": 0, "warning": 1, "info": 2}

    def key(f):
        return (rank[f["severity"]], f["code"], f["feature"] is not None, f["feature"] or "",
                f["episode"] is not None, f["episode"] or 0, f["dof"] is not None, f["dof"] or 0)

    assert [key(f) for f in found] == sorted(key(f) for f in found)
    codes = [(f["code"], f["feature"], f["episode"]) for f in found]
    assert codes[:3] == [("D002", None, None), ("D016", None, 2), ("D016", STATE, None)]
    assert {"D006", "D007", "D010", "D012", "D013", "D015"} <= {c for c, _, _ in codes}


def write_raw_info(root, text):
    os.makedirs(os.path.join(root, "meta"), exist_ok=True)
    with open(os.path.join(root, "meta", "info.json"), "w") as f:
        f.write(text)


def error_cases(tmp_path):
    base = healthy_episodes(n_eps=1, n=5)
    missing = str(tmp_path / "missing")
    os.makedirs(missing)
    cases = [
        ("missing info", missing, "invalid dataset: cannot read %s/meta/info.json: No such file or directory (os error 2)" % missing),
    ]
    v21 = str(tmp_path / "v21")
    write_raw_info(v21, json.dumps({"codebase_version": "v2.1", "fps": 30}))
    cases.append(("v2.1", v21, "invalid dataset: codebase_version 'v2.1' is not v3.0 (convert v2.x datasets with "
                               "lerobot's converter first)"))
    nonjson = str(tmp_path / "nonjson")
    write_raw_info(nonjson, "{not json")
    cases.append(("info not json", nonjson, "json: key must be a string at line 1 column 2"))
    for label, shape, text in [
        ("shape [0]", [0], "invalid dataset: feature 'x': empty shape"),
        ("shape [2, 0, 3]", [2, 0, 3], "invalid dataset: feature 'x': empty shape"),
        ("shape [1000000000]", [1000000000], "invalid dataset: feature 'x': shape [1000000000] declares too many "
         "values (the doctor takes at most 262144 values per frame over all vector features)"),
        ("wrapping shape", [4294967296, 4294967296], "invalid dataset: feature 'x': shape [4294967296, 4294967296] "
         "declares too many values (the doctor takes at most 262144 values per frame over all vector features)"),
        ("total above the bound", [262141], "invalid dataset: feature 'x': shape [262141] declares too many values "
         "(the doctor takes at most 262144 values per frame over all vector features)"),
    ]:
        root = str(tmp_path / label.replace(" ", "_"))
        write_dataset(root, base, shapes={"x": shape})
        cases.append((label, root, text))
    wrong = str(tmp_path / "wrong_row")
    write_dataset(wrong, base, shapes={STATE: [3]})
    cases.append(("row length", wrong, "invalid dataset: episode 0: feature 'observation.state' row has 2 values, "
                                       "info.json declares 3"))
    stats = str(tmp_path / "stats")
    write_dataset(stats, base, stats="{oops")
    cases.append(("stats not json", stats, "json: key must be a string at line 1 column 2"))
    video = str(tmp_path / "long_video_path")
    write_dataset(video, base, videos={"cam": [(0, 1, 0.0, 0.5)]})
    with open(os.path.join(video, "meta", "info.json")) as f:
        info = json.load(f)
    info["video_path"] = "videos/{video_key}/" + "{file_index:3000d}" * 2
    write_raw_info(video, json.dumps(info))
    cases.append(("video_path past a path's length", video, "invalid dataset: meta/info.json: video_path expands to "
                  "6011 bytes (chunk_index 0, file_index 1, video_key 'cam'); no path longer than 4096 bytes can be "
                  "opened"))
    return cases


def test_errors_are_value_errors_with_exact_texts(tmp_path):
    for label, root, text in error_cases(tmp_path):
        with pytest.raises(ValueError) as e:
            qv.data_doctor(root)
        assert str(e.value) == text, label
    with pytest.raises(TypeError):
        qv.data_doctor(b"/tmp")
    assert qv.data_doctor.__text_signature__ == "(root)"


def test_declared_shapes_give_the_dimension(tmp_path):
    eps = healthy_episodes()
    rng = np.random.default_rng(9)
    for ep in eps:
        ep["obs.grid"] = rng.uniform(-1, 1, (30, 6)).tolist()
        ep["obs.scalar"] = rng.uniform(-1, 1, (30, 1)).tolist()
        ep["timestamp"] = [i / 10 for i in range(30)]
    r = doctor(tmp_path, eps, shapes={"obs.grid": [2, 3], "obs.scalar": []}, fps=0)
    assert (r["features"]["obs.grid"]["dim"], r["features"]["obs.scalar"]["dim"]) == (6, 1)
    # fps 0 declares no frame period: only non-positive intervals could be irregular
    assert r["findings"] == [] and r["fps"] == 0


def test_largest_accepted_shape_and_v3x_version(tmp_path):
    root = str(tmp_path / "ds")
    eps = healthy_episodes(n_eps=1, n=3)
    write_dataset(root, eps, shapes={"x": [2, 131070]})
    info_path = os.path.join(root, "meta", "info.json")
    info = json.load(open(info_path))
    info["codebase_version"] = "v3.1"
    json.dump(info, open(info_path, "w"))
    # 4 state and action values plus 262140 declared: exactly the bound, so the data is read (and lacks "x")
    with pytest.raises(ValueError, match="data file missing column 'x'"):
        qv.data_doctor(root)


RUN = textwrap.dedent("""
    import json, sys
    from quorvel import _quorvel as qv
    try:
        out = repr(qv.data_doctor(sys.argv[1]))
    except ValueError as e:
        out = "ValueError: " + str(e)
    # VmHWM, not ru_maxrss: after fork and exec, ru_maxrss still carries the parent's peak.
    hwm = int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1])
    print(json.dumps({"out": out, "rss_kb": hwm}))
""")


def run_child(root):
    p = subprocess.run([sys.executable, "-c", RUN, root], capture_output=True, text=True, check=True)
    return json.loads(p.stdout)


def test_two_processes_give_equal_reports_with_sampled_contradictions(tmp_path):
    rng = np.random.default_rng(3)
    eps = []
    for _ in range(4):
        s = rng.uniform(-1, 1, (100, 2))
        eps.append({STATE: s.tolist(), ACTION: rng.uniform(-1, 1, (100, 2)).tolist()})
    root = write_dataset(str(tmp_path / "ds"), eps)
    a, b = run_child(root), run_child(root)
    assert a["out"] == b["out"]
    report = qv.data_doctor(root)
    assert repr(report) == a["out"]
    assert [f["code"] for f in report["findings"]].count("D006") == 3


def test_hostile_frames_and_shapes_stay_within_bounded_memory(tmp_path):
    eps = healthy_episodes(n_eps=1, n=4)
    eps[0]["cam"] = [header_bomb(), GOOD[:-20], png(np.full((64, 64, 3), 1000), 16), GOOD]
    hostile = write_dataset(str(tmp_path / "frames"), eps, images=["cam"])
    plain = healthy_episodes(n_eps=1, n=4)
    plain[0]["cam"] = [GOOD] * 4
    baseline = run_child(write_dataset(str(tmp_path / "plain"), plain, images=["cam"]))
    got = run_child(hostile)
    assert "3 of 4 frames cannot be decoded (PNG decode failed: the decoded image needs" in got["out"]
    assert got["rss_kb"] - baseline["rss_kb"] < 64 * 1024
    shape = write_dataset(str(tmp_path / "shape"), healthy_episodes(n_eps=1, n=4), shapes={"x": [1000000000]})
    got = run_child(shape)
    assert got["out"].startswith("ValueError: invalid dataset: feature 'x': shape [1000000000] declares too many")
    assert got["rss_kb"] - baseline["rss_kb"] < 64 * 1024


def test_datasets_of_our_recorder_are_clean(tmp_path):
    urdf = tmp_path / "arm.urdf"
    urdf.write_text('<robot name="arm">' + "".join('<link name="l%d"/>' % i for i in range(4)) + "".join(
        '<joint name="j%d" type="revolute"><parent link="l%d"/><child link="l%d"/><axis xyz="0 0 1"/>'
        '<limit lower="-3" upper="3" effort="10" velocity="2"/></joint>' % (i, i, i + 1) for i in range(3))
        + "</robot>")
    root = str(tmp_path / "ds")
    rec = qv.RecorderV3(qv.Robot.from_urdf(str(urdf)), root, image_features=[("cam", 4, 4, 3)])
    rng = np.random.default_rng(4)
    for e in range(4):
        rec.start_episode("reach")
        frames = noise_frames(30, 200 + e)
        for i in range(30):
            s = rng.uniform(-1, 1, 3)
            rec.append(s.tolist(), (0.5 * s + 0.3).tolist(), i / 30.0, images={"cam": frames[i]})
        rec.finalize_episode()
    rec.close()
    r = qv.data_doctor(root)
    assert (r["total_frames"], r["findings"], r["clean"]) == (120, [], True)


def test_a_one_value_feature_reads_alike_in_either_column_form(tmp_path):
    """LeRobot stores a feature of shape [1] as a plain float32 column, older
    recordings as a list of one element: the doctor sees the same data in
    both and finds nothing wrong with either."""
    eps = healthy_episodes()
    rng = np.random.default_rng(9)
    for ep in eps:
        ep["observation.gripper"] = rng.uniform(0.0, 1.0, (30, 1)).astype(np.float32).tolist()
    reports = []
    for plain in [(), ("observation.gripper",)]:
        r = qv.data_doctor(write_dataset(str(tmp_path / ("plain" if plain else "list")), eps, plain=plain))
        del r["root"]
        reports.append(r)
    assert reports[0] == reports[1]
    assert reports[0]["findings"] == [] and reports[0]["features"]["observation.gripper"]["dim"] == 1
