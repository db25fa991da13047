"""A recording killed while its video was streamed into fragmented mp4s: the
encoder still held the last frames, so saved episodes lack frames in the
files. Recovery refuses naming every such episode and the first frame each
lacks, and offers finish_without; with exactly that list it keeps their rows
in "<out>.left-out.parquet" and finishes with the other episodes renumbered
from 0 (tags and statistics following). One mp4 written whole per episode
loses nothing wherever the recording is killed."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pyarrow.parquet as pq
import pytest

import quorvel._quorvel as q
from recording_fixtures import tree_files, write_arm3_urdf
import mp4_header

VIDEO = [("cam", 48, 64, 3, "av1", "yuv420p")]
GIVEN = {"min": [0.0, 0.1, 0.2], "max": [0.9, 1.0, 0.8], "mean": [0.5, 0.25, 0.125], "std": [0.2, 0.1, 0.05],
         "count": [7]}

# Records the planned episodes ([frames, mp4 file, first frame in it]) and
# registers each span; with "write_mp4" each episode's mp4 is written whole
# (in two writes) before its registration. The child stops at step "stop"
# (or after the last save), says so, and waits to be killed.
CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[3])
    import mp4_header
    import quorvel._quorvel as q
    plan = json.loads(sys.argv[4])
    steps = 0
    def step(what):
        global steps
        steps += 1
        if steps == plan["stop"]:
            print("stopped", what, flush=True)
            sys.stdin.read()
    robot = q.Robot.from_urdf(sys.argv[1])
    out = sys.argv[2]
    rec = q.RecorderV3(robot, out, fps=30, video_features=[("cam", 48, 64, 3, "av1", "yuv420p")])
    for e, (n, file, start) in enumerate(plan["episodes"]):
        rec.start_episode("task %d" % (e % 2))
        step("started")
        for i in range(n):
            state = [e + 0.25 * i + 0.5 * j for j in range(3)]
            rec.append(state, [-x for x in state], i / 30.0)
            step("appended")
        if plan["write_mp4"]:
            data = mp4_header.mp4_frames(n, 30)
            mp4_header.write_mp4(out, "cam", data[: len(data) // 2], 0, file)
            step("half mp4")
            mp4_header.write_mp4(out, "cam", data, 0, file)
            step("whole mp4")
        rec.register_episode_video("cam", 0, file, start / 30.0, (start + n) / 30.0)
        step("registered")
        rec.finalize_episode()
        print("saved", flush=True)
        step("saved")
    print("stopped at the end", flush=True)
    sys.stdin.read()
    """
)


def states(e, n):
    return [[e + 0.25 * i + 0.5 * j for j in range(3)] for i in range(n)]


def num(x):
    """A number as the engine's messages print it."""
    return str(int(x)) if x == int(x) else repr(x)


@pytest.fixture(scope="module")
def urdf(tmp_path_factory):
    return write_arm3_urdf(tmp_path_factory.mktemp("robot"))


@pytest.fixture
def robot(urdf):
    return q.Robot.from_urdf(urdf)


def record_and_kill(urdf, out, episodes, write_mp4=False, stop=None):
    """Runs the child to its stop and kills it; returns the episodes saved."""
    plan = {"episodes": episodes, "write_mp4": write_mp4, "stop": stop}
    args = [sys.executable, "-c", CHILD, urdf, out, os.path.dirname(os.path.abspath(mp4_header.__file__)),
            json.dumps(plan)]
    child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    saved = 0
    for line in child.stdout:
        if line.startswith("stopped"):
            break
        saved += line == "saved\n"
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert child.returncode == -signal.SIGKILL, child.stderr.read()
    assert not os.path.exists(os.path.join(out, "meta", "info.json"))
    return saved


def stream(out, file, frames, held):
    """The mp4 a streaming muxer leaves when it dies: `frames` frames encoded
    in fragments of two, of which only the first `held` fragments reached
    the file (none: the muxer never created it)."""
    path = os.path.join(out, "videos", "cam", "chunk-000", "file-%03d.mp4" % file)
    if frames is None:
        return "videos/cam/chunk-000/file-%03d.mp4" % file
    mp4_header.encode_mp4(path, frames, 30, "libsvtav1", mp4_header.FRAGMENTED, gop=2)
    moofs = [at for kind, at, _ in mp4_header.boxes(path) if kind == b"moof"]
    with open(path, "r+b") as f:
        f.truncate(moofs[held])
    return "videos/cam/chunk-000/file-%03d.mp4" % file


def recorder(robot, out, **kw):
    return q.RecorderV3(robot, out, fps=30, video_features=VIDEO, video_stats={"cam": GIVEN}, **kw)


def finished(robot, out, **kw):
    with pytest.raises(ValueError) as e:
        recorder(robot, out, **kw)
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out


def no_errors(out):
    assert [f["message"] for f in q.data_doctor(out)["findings"] if f["severity"] == "error"] == []


# Episodes as [frames, mp4 file, first frame in it]; per mp4, the frames
# encoded and the fragments of two that reached the file (None: no file);
# the episodes that lack frames, with the first frame each lacks.
STREAMED = {
    "the last episode's frames still in the encoder": (
        [[3, 0, 0], [4, 0, 3], [5, 0, 7]], {0: (12, 4)}, {2: 1}),
    "two streams, each missing its last episode's tail": (
        [[3, 0, 0], [4, 0, 3], [3, 1, 0], [4, 1, 3]], {0: (7, 2), 1: (7, 3)}, {1: 1, 3: 3}),
    "the last episode's mp4 never created": (
        [[3, 0, 0], [4, 0, 3], [5, 1, 0]], {0: (9, 4), 1: (None, None)}, {2: 0}),
}


@pytest.mark.parametrize("case", sorted(STREAMED))
def test_a_streamed_recording_finishes_without_the_episodes_its_mp4s_lack(robot, urdf, tmp_path, case):
    episodes, files, lacking = STREAMED[case]
    out = str(tmp_path / "ds")
    assert record_and_kill(urdf, out, episodes) == len(episodes)
    rels = {f: stream(out, f, frames, held) for f, (frames, held) in files.items()}
    # Tags written on the crashed recording follow the episodes they name.
    q.dataset_write_tags(out, {e: ["tag %d" % e] for e in range(len(episodes))})
    before = tree_files(out)

    # The refusal names every lacking span and episode and offers finish_without.
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    spans = "; ".join(
        "episode %d references video 'cam' at %s for %s..%ss, but %s" % (
            ep, rels[episodes[ep][1]], num(episodes[ep][2] / 30), num((episodes[ep][2] + episodes[ep][0]) / 30),
            "that mp4 does not exist" if files[episodes[ep][1]][1] is None
            else "that mp4 lasts only %ss" % num(2 * files[episodes[ep][1]][1] / 30))
        for ep in sorted(lacking))
    listed = "[%s]" % ", ".join(str(ep) for ep in sorted(lacking))
    if len(lacking) == 1:
        [(ep, frame)] = lacking.items()
        frames, who = "the mp4 lacks episode %d's frames from frame %d on" % (ep, frame), ("it", "its")
    else:
        frames = "the mp4s lack the frames of episodes " + " and ".join(
            "%d (from frame %d on)" % (ep, frame) for ep, frame in sorted(lacking.items()))
        who = ("them", "their")
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s: %s — %s; RecorderV3(..., video_stats=..., "
        "finish_without=%s) finishes the recording without %s, keeping %s rows in %s.left-out.parquet, or remove "
        "%s/meta/quorvel_staging to discard the whole recording" % (out, spans, frames, listed, who[0], who[1], out, out)
    )
    assert tree_files(out) == before

    # Any other list is refused naming both, and nothing changes.
    for wrong in ([], [0], sorted(lacking) + [len(episodes)], sorted(lacking) * 2, sorted(lacking, reverse=True)):
        if wrong == sorted(lacking):
            continue
        with pytest.raises(ValueError) as e:
            recorder(robot, out, finish_without=wrong)
        assert str(e.value) == (
            "writer state: cannot finish the interrupted recording in %s: finish_without=[%s] is not the list of saved "
            "episodes whose mp4 lacks their frames, %s — nothing was changed; pass finish_without=%s to finish "
            "without them" % (out, ", ".join(map(str, wrong)), listed, listed)
        )
        assert tree_files(out) == before
        assert not os.path.exists(out + ".left-out.parquet")

    finished(robot, out, finish_without=sorted(lacking))
    for leftover in ("/meta/quorvel_staging", ".quorvel-edit-tmp", ".quorvel-edit-old"):
        assert not os.path.exists(out + leftover)

    # The left-out rows, as the data files held them, indices unchanged.
    starts = [sum(n for n, _, _ in episodes[:e]) for e in range(len(episodes))]
    left = pq.read_table(out + ".left-out.parquet")
    data = pq.read_table(os.path.join(out, "data", "chunk-000", "file-000.parquet"))
    assert sorted(left.column_names) == sorted(data.column_names)
    left = left.to_pydict()
    want = {"episode_index": [], "index": [], "frame_index": [], "observation.state": [], "action": []}
    for ep in sorted(lacking):
        n = episodes[ep][0]
        want["episode_index"] += [ep] * n
        want["index"] += list(range(starts[ep], starts[ep] + n))
        want["frame_index"] += list(range(n))
        want["observation.state"] += states(ep, n)
        want["action"] += [[-x for x in s] for s in states(ep, n)]
    assert {k: left[k] for k in want} == want
    assert left["timestamp"] == pytest.approx([i / 30 for ep in sorted(lacking) for i in range(episodes[ep][0])])

    # The kept episodes, renumbered from 0, with their spans, tags and statistics.
    kept = [e for e in range(len(episodes)) if e not in lacking]
    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == len(kept)
    for new, old in enumerate(kept):
        got, actions, ts = r.read_episode(new)
        assert got == states(old, episodes[old][0])
        assert r.episode_tasks(new) == ["task %d" % (old % 2)]
    eps = pq.read_table(os.path.join(out, "meta", "episodes", "chunk-000", "file-000.parquet")).to_pydict()
    lengths = [episodes[e][0] for e in kept]
    assert eps["episode_index"] == list(range(len(kept)))
    assert eps["dataset_from_index"] == [sum(lengths[:k]) for k in range(len(kept))]
    assert eps["videos/cam/file_index"] == [episodes[e][1] for e in kept]
    assert eps["videos/cam/from_timestamp"] == [episodes[e][2] / 30 for e in kept]
    assert eps["videos/cam/to_timestamp"] == [(episodes[e][2] + episodes[e][0]) / 30 for e in kept]
    assert data.column("index").to_pylist() == list(range(sum(lengths)))
    assert data.column("episode_index").to_pylist() == [k for k, n in enumerate(lengths) for _ in range(n)]
    with open(os.path.join(out, "meta", "stats.json")) as f:
        st = json.load(f)
    assert st["episode_index"]["max"] == [len(kept) - 1] and st["index"]["max"] == [sum(lengths) - 1]
    assert st["cam"]["mean"] == [[[x]] for x in GIVEN["mean"]]
    assert st["cam"]["count"] == [sum(lengths)]
    assert q.dataset_read_tags(out) == {k: ["tag %d" % e] for k, e in enumerate(kept)}
    no_errors(out)


def test_finish_without_is_for_recovery_only(robot, tmp_path):
    # A new recording ignores it, as it ignores video_stats; a recovery with
    # nothing to leave out accepts only an empty list.
    out = str(tmp_path / "new")
    rec = recorder(robot, out, finish_without=[3])
    rec.start_episode("t")
    rec.append([0.0] * 3, [0.0] * 3, 0.0)
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(1, 30))
    rec.register_episode_video("cam", 0, 0, 0.0, 1 / 30)
    rec.finalize_episode()
    rec.set_video_stats("cam", **GIVEN)
    assert rec.close() == out
    for bad in ([-1], ["1"], 1):
        with pytest.raises((TypeError, OverflowError)):
            recorder(robot, str(tmp_path / "bad"), finish_without=bad)
    assert not os.path.exists(str(tmp_path / "bad"))


def test_a_recovery_with_whole_mp4s_refuses_a_list_and_accepts_none_or_empty(robot, urdf, tmp_path):
    base = str(tmp_path / "base")
    record_and_kill(urdf, base, [[2, 0, 0], [3, 1, 0]], write_mp4=True)
    before = tree_files(base)
    with pytest.raises(ValueError) as e:
        recorder(robot, base, finish_without=[1])
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s: finish_without=[1] is not the list of saved "
        "episodes whose mp4 lacks their frames, [] — nothing was changed; every episode is whole, so pass no "
        "finish_without" % base
    )
    assert tree_files(base) == before
    finished(robot, base, finish_without=[])
    assert q.DatasetReaderV3.open(base).total_episodes == 2
    assert not os.path.exists(base + ".left-out.parquet")


def test_every_episode_lacking_discards_the_recording_keeping_its_rows(robot, urdf, tmp_path):
    # The only saved episode lacks frames: nothing is left to finish, so
    # finish_without discards the recording, keeping its rows, and the
    # recorder starts a new recording in its place.
    out = str(tmp_path / "all")
    record_and_kill(urdf, out, [[6, 0, 0]])
    rel = stream(out, 0, 8, 2)
    before = tree_files(out)
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s: episode 0 references video 'cam' at %s for "
        "0..0.2s, but that mp4 lasts only 0.13333333333333333s — the mp4 lacks episode 0's frames from frame 4 on, "
        "which leaves no episode to finish it with; RecorderV3(..., video_stats=..., finish_without=[0]) discards the "
        "recording, keeping its rows in %s.left-out.parquet, or remove %s/meta/quorvel_staging to discard it with its "
        "rows" % (out, rel, out, out)
    )
    assert tree_files(out) == before
    rec = recorder(robot, out, finish_without=[0])
    left = pq.read_table(out + ".left-out.parquet").to_pydict()
    assert left["episode_index"] == [0] * 6 and left["index"] == list(range(6))
    assert left["observation.state"] == states(0, 6)
    assert not os.path.exists(os.path.join(out, "data", "chunk-000", "file-000.parquet"))
    # The new recording in its place.
    rec.start_episode("again")
    for i in range(3):
        rec.append([0.0] * 3, [0.0] * 3, i / 30)
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(3, 30), 0, 1)
    rec.register_episode_video("cam", 0, 1, 0.0, 0.1)
    rec.finalize_episode()
    rec.set_video_stats("cam", **GIVEN)
    assert rec.close() == out
    assert q.DatasetReaderV3.open(out).total_episodes == 1
    no_errors(out)


def test_a_left_out_file_of_someone_else_is_kept(robot, urdf, tmp_path):
    out = str(tmp_path / "some")
    record_and_kill(urdf, out, [[3, 0, 0], [3, 0, 3]])
    stream(out, 0, 6, 2)
    before = tree_files(out)
    with open(out + ".left-out.parquet", "wb") as f:
        f.write(b"someone else's")
    with pytest.raises(ValueError) as e:
        recorder(robot, out, finish_without=[1])
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s without episodes [1]: %s.left-out.parquet, where "
        "their rows would be kept, already exists — nothing was changed; move it away first" % (out, out)
    )
    assert tree_files(out) == before
    with open(out + ".left-out.parquet", "rb") as f:
        assert f.read() == b"someone else's"


# Kill points of a recording that writes each episode's mp4 whole before
# registering it: every step of three episodes, and after the last save.
PER_EPISODE = [[2, 0, 0], [3, 1, 0], [2, 2, 0]]
STEPS = sum(n + 5 for n, _, _ in PER_EPISODE)


def test_one_mp4_per_episode_loses_no_saved_episode_wherever_it_is_killed(robot, urdf, tmp_path):
    seen = set()
    for stop in list(range(1, STEPS + 1)) + [None]:
        out = str(tmp_path / ("stop %s" % stop))
        saved = record_and_kill(urdf, out, PER_EPISODE, write_mp4=True, stop=stop)
        seen.add(saved)
        finished(robot, out)
        with open(os.path.join(out, "meta", "info.json")) as f:
            assert json.load(f)["total_episodes"] == saved, stop
        assert not os.path.exists(out + ".left-out.parquet")
        if saved:
            r = q.DatasetReaderV3.open(out)
            for e in range(saved):
                assert r.read_episode(e)[0] == states(e, PER_EPISODE[e][0])
            no_errors(out)
    assert seen == {0, 1, 2, 3}
