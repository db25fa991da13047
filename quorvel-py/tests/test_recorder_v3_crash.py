"""RecorderV3 in a child process killed with SIGKILL at seeded moments: a
RecorderV3 on the same directory then finishes the recording and refuses as
for any finished dataset, and pyarrow and DatasetReaderV3 read back every
episode the child reported saved, frame for frame. Ten moments keep the test
fast; the engine's own test kills at every file-system operation."""
import os
import random
import signal
import subprocess
import sys
import textwrap

import pyarrow.parquet as pq
import pytest

import quorvel._quorvel as q
from recording_fixtures import write_arm3_urdf

MOMENTS = 10
EPISODES = 12

CHILD = textwrap.dedent(
    """
    import sys
    import quorvel._quorvel as q
    robot = q.Robot.from_urdf(sys.argv[1])
    rec = q.RecorderV3(robot, sys.argv[2])
    for e in range({episodes}):
        rec.start_episode("task %d" % (e % 3))
        for i in range(3 + e % 5):
            v = [e + 0.125 * i + 0.5 * j for j in range(3)]
            rec.append(v, [-x for x in v], i / 30.0)
            print("a", flush=True)
        rec.finalize_episode()
        print("saved", e, flush=True)
    rec.close()
    print("closed", flush=True)
    """
).format(episodes=EPISODES)


def expected(e):
    n = 3 + e % 5
    states = [[e + 0.125 * i + 0.5 * j for j in range(3)] for i in range(n)]
    return states, [[-x for x in v] for v in states], [i / 30.0 for i in range(n)]


@pytest.fixture
def urdf(tmp_path):
    return write_arm3_urdf(tmp_path)


def f32(x):
    import struct

    return struct.unpack("<f", struct.pack("<f", x))[0]


def run_and_kill(urdf, out, kill_after):
    """Runs the child, SIGKILLs it once it has printed kill_after lines, and
    returns the episodes it reported saved."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, urdf, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    lines = []
    for line in child.stdout:
        lines.append(line.split())
        if len(lines) == kill_after:
            child.send_signal(signal.SIGKILL)
    # What the child printed before the signal landed is still in the pipe.
    lines += [line.split() for line in child.stdout.read().splitlines()]
    child.wait()
    saved = [int(w[1]) for w in lines if w and w[0] == "saved"]
    closed = any(w == ["closed"] for w in lines)
    if not closed:
        assert child.returncode == -signal.SIGKILL, child.stderr.read()
    return saved, closed


def test_killed_recording_is_finished_by_the_next_recorder(urdf, tmp_path):
    robot = q.Robot.from_urdf(urdf)
    tokens = sum(3 + e % 5 for e in range(EPISODES)) + EPISODES
    rng = random.Random(20261212)
    moments = sorted(rng.sample(range(1, tokens), MOMENTS))
    for m in moments:
        out = str(tmp_path / ("ds%d" % m))
        saved, closed = run_and_kill(urdf, out, m)
        assert saved == list(range(len(saved)))
        with pytest.raises(ValueError) as exc:
            q.RecorderV3(robot, out)
        assert str(exc.value) == "writer state: refusing to overwrite existing dataset at " + out
        assert not os.path.exists(os.path.join(out, "meta", "quorvel_staging"))

        r = q.DatasetReaderV3.open(out)
        # Every episode reported saved, and at most the one whose save was cut short.
        assert len(saved) <= r.total_episodes <= len(saved) + (0 if closed else 1), m
        rows = 0
        for e in range(r.total_episodes):
            states, actions, ts = r.read_episode(e)
            want_s, want_a, want_t = expected(e)
            assert states == [[f32(x) for x in v] for v in want_s]
            assert actions == [[f32(x) for x in v] for v in want_a]
            assert ts == [f32(t) for t in want_t]
            rows += len(states)

        # pyarrow reads the same rows from the data files.
        data = os.path.join(out, "data")
        tables = [
            pq.read_table(os.path.join(d, f))
            for d, _, files in sorted(os.walk(data))
            for f in sorted(files)
            if f.endswith(".parquet")
        ]
        assert sum(t.num_rows for t in tables) == rows
        if r.total_episodes:
            episodes = pq.read_table(os.path.join(out, "meta", "episodes", "chunk-000", "file-000.parquet"))
            assert episodes.column("tasks").to_pylist() == [["task %d" % (e % 3)] for e in range(r.total_episodes)]
