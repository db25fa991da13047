"""RecorderV3 after a refused finalize_episode: the refusal changes nothing
on disk and leaves the episode open, a refused span registration is
withdrawn so the right one can be registered, and discard_buffered drops the
episode to be recorded again. In a video dataset finalize refuses frame
timestamps at which lerobot would decode another frame than the span's own."""
import struct

import pytest

import quorvel._quorvel as q
from recording_fixtures import tree_files, write_arm3_urdf
import mp4_header

FPS = 30
VIDEO = [("cam", 48, 64, 3, "av1", "yuv420p")]
STATS = {"min": [0.0] * 3, "max": [1.0] * 3, "mean": [0.5] * 3, "std": [0.1] * 3}
STAMP_REFUSAL = (
    "writer state: frame {k} of the episode has timestamp {ts}s, but its video frame is at {k}/30 = {at}s — lerobot "
    "decodes frame k at from_timestamp + timestamp and would take another frame; pass t = k/fps from the episode's "
    "start (discard_buffered() and record the episode again)")
NO_EPISODE = "no open episode; call start_episode(task) before discard_buffered()"


@pytest.fixture
def robot(tmp_path):
    return q.Robot.from_urdf(write_arm3_urdf(tmp_path))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def video_recorder(robot, out, frames_total):
    rec = q.RecorderV3(robot, out, fps=FPS, video_features=VIDEO)
    rec.set_video_stats("cam", count=[frames_total], **STATS)
    return rec


def record(rec, times, task="t"):
    rec.start_episode(task)
    for k, t in enumerate(times):
        rec.append([0.1 * k] * 3, [-0.1 * k] * 3, t)


def still_open(rec):
    with pytest.raises(ValueError, match=r"^episode already open"):
        rec.start_episode("other")
    with pytest.raises(ValueError, match=r"^episode still open"):
        rec.close()


def lerobot_frame(query):
    """The file frame lerobot's pyav backend returns for a query time, in a
    file presenting frame j at j / FPS: the nearest one, or None where it is
    farther than lerobot's tolerance of 1e-4 s (lerobot then raises)."""
    j = max(0, round(query * FPS))
    return j if abs(j / FPS - query) < 1e-4 else None


def accumulated(n):
    t, out = 0.0, []
    for _ in range(n):
        out.append(t)
        t += 1 / FPS
    return out


# Frame times of a 10-frame episode and, where finalize refuses them, the
# frame it names with that frame's stored timestamp and k/fps as the refusal
# writes them. The episode follows one of 10 frames in the same mp4: the wall
# clock's half second would make lerobot take file frame 25 for its row 0.
TIMES = {
    "k/fps": ([k / FPS for k in range(10)], None),
    "summed steps of 1/fps": (accumulated(10), None),
    "5e-5 s late at frame 3": ([k / FPS + (5e-5 if k == 3 else 0) for k in range(10)], None),
    "wall clock from 0.5 s": ([0.5 + k / FPS for k in range(10)], (0, "0.5", "0")),
    "2e-4 s late at frame 3": ([k / FPS + (2e-4 if k == 3 else 0) for k in range(10)], (3, "0.1002", "0.1")),
    "15 fps": ([k / 15 for k in range(10)], (1, "0.06666667", "0.03333333333333333")),
    "one frame early": ([(k - 1) / FPS for k in range(10)], (0, "-0.033333335", "0")),
}


@pytest.mark.parametrize("case", sorted(TIMES))
def test_video_timestamps_are_the_frames_lerobot_decodes(robot, tmp_path, case):
    times, refused = TIMES[case]
    n = len(times)
    # The oracle: lerobot looks row k up at from_s + float32(t_k).
    wrong = [k for k, t in enumerate(times) if lerobot_frame(n / FPS + f32(t)) != n + k]
    assert (wrong[0] if wrong else None) == (refused and refused[0])

    out = str(tmp_path / "video")
    rec = video_recorder(robot, out, 2 * n)
    record(rec, [k / FPS for k in range(n)])
    rec.register_episode_video("cam", 0, 0, 0.0, n / FPS)
    rec.finalize_episode()
    record(rec, times)
    rec.register_episode_video("cam", 0, 0, n / FPS, 2 * n / FPS)
    if refused:
        before = tree_files(out)
        with pytest.raises(ValueError) as e:
            rec.finalize_episode()
        k, ts, at = refused
        assert str(e.value) == STAMP_REFUSAL.format(k=k, ts=ts, at=at)
        assert tree_files(out) == before
        still_open(rec)
        rec.discard_buffered()
        assert tree_files(out) == before
        times = [k / FPS for k in range(n)]
        record(rec, times)
        rec.register_episode_video("cam", 0, 0, n / FPS, 2 * n / FPS)
    rec.finalize_episode()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(2 * n, FPS))
    assert rec.close() == out
    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == 2
    assert r.read_episode(1)[2] == [f32(t) for t in times]

    # Without video features nothing decodes at these times: they are kept as given.
    plain_out = str(tmp_path / "plain")
    rec = q.RecorderV3(robot, plain_out, fps=FPS)
    record(rec, TIMES[case][0])
    rec.finalize_episode()
    assert rec.close() == plain_out
    assert q.DatasetReaderV3.open(plain_out).read_episode(0)[2] == [f32(t) for t in TIMES[case][0]]


def test_long_episode_keeps_lerobots_own_float32_timestamps(robot, tmp_path):
    # Past 2048 s a float32 cannot hold k/fps within lerobot's 1e-4 s; the
    # timestamps lerobot itself writes there, float32(k/fps), are accepted.
    n = next(k for k in range(61440, 70000) if abs(f32(k / FPS) - k / FPS) >= 1e-4) + 1
    out = str(tmp_path / "ds")
    rec = video_recorder(robot, out, n)
    record(rec, [k / FPS for k in range(n)])
    rec.register_episode_video("cam", 0, 0, 0.0, n / FPS)
    rec.finalize_episode()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(n, FPS))
    assert rec.close() == out


# The registered span of a 10-frame episode that is either the first in the
# file or follows one of 10 frames, and the refusal's span text.
SPANS = {
    "first episode, 0.5 s": (0, (0.0, 0.5), "0..0.5s covers 15.000 frames"),
    "second episode, 5 frames": (1, (10 / FPS, 0.5), "0.3333333333333333..0.5s covers 5.000 frames"),
}


@pytest.mark.parametrize("case", sorted(SPANS))
def test_refused_span_is_withdrawn_and_registered_again(robot, tmp_path, case):
    before_episodes, (from_s, to_s), text = SPANS[case]
    out = str(tmp_path / "ds")
    rec = video_recorder(robot, out, 10 * (before_episodes + 1))
    for e in range(before_episodes):
        record(rec, [k / FPS for k in range(10)])
        rec.register_episode_video("cam", 0, 0, 10 * e / FPS, 10 * (e + 1) / FPS)
        rec.finalize_episode()
    record(rec, [k / FPS for k in range(10)])
    rec.register_episode_video("cam", 0, 0, from_s, to_s)
    before = tree_files(out)
    with pytest.raises(ValueError) as e:
        rec.finalize_episode()
    assert str(e.value) == (
        "writer state: video feature 'cam': the registered span %s at 30 fps, but the episode holds 10 — the video "
        "would desync from the frame data; that registration is withdrawn: register the span again with "
        "register_episode_video('cam', chunk, file, from_ts, from_ts + 10/30)" % text)
    assert tree_files(out) == before
    still_open(rec)
    start = 10 * before_episodes / FPS
    rec.register_episode_video("cam", 0, 0, start, start + 10 / FPS)
    rec.finalize_episode()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(10 * (before_episodes + 1), FPS))
    assert rec.close() == out
    assert q.DatasetReaderV3.open(out).total_episodes == before_episodes + 1


def test_discard_buffered_drops_the_open_episode(robot, tmp_path):
    out = str(tmp_path / "ds")
    rec = video_recorder(robot, out, 13)
    with pytest.raises(ValueError) as e:
        rec.discard_buffered()
    assert str(e.value) == NO_EPISODE
    record(rec, [k / FPS for k in range(3)], task="kept")
    rec.register_episode_video("cam", 0, 0, 0.0, 3 / FPS)
    rec.finalize_episode()
    # An episode refused for its timestamps and one refused for holding no
    # frames keep their registrations; discarding drops them with the
    # frames, without a trace on disk or in the tasks.
    before = tree_files(out)
    for times in ([0.5 + k / FPS for k in range(10)], []):
        record(rec, times, task="dropped")
        rec.register_episode_video("cam", 0, 0, 3 / FPS, 13 / FPS)
        with pytest.raises(ValueError):
            rec.finalize_episode()
        rec.discard_buffered()
        assert tree_files(out) == before
        with pytest.raises(ValueError) as e:
            rec.discard_buffered()
        assert str(e.value) == NO_EPISODE
    # The registration went with the frames: the same span is taken again.
    record(rec, [k / FPS for k in range(10)], task="again")
    rec.register_episode_video("cam", 0, 0, 3 / FPS, 13 / FPS)
    rec.finalize_episode()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(13, FPS))
    assert rec.close() == out
    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == 2 and r.tasks == ["kept", "again"]
    assert r.read_episode(1)[2] == [f32(k / FPS) for k in range(10)]
    with pytest.raises(ValueError) as e:
        rec.discard_buffered()
    assert str(e.value) == NO_EPISODE


def test_discarded_registration_does_not_block_close(robot, tmp_path):
    # A registration of an episode that is never saved refuses close; once
    # the episode is discarded, close finishes the saved ones.
    out = str(tmp_path / "ds")
    rec = video_recorder(robot, out, 3)
    record(rec, [k / FPS for k in range(3)])
    rec.register_episode_video("cam", 0, 0, 0.0, 3 / FPS)
    rec.finalize_episode()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(3, FPS))
    record(rec, [k / FPS for k in range(3)])
    rec.register_episode_video("cam", 0, 1, 0.0, 3 / FPS)
    rec.discard_buffered()
    assert rec.close() == out
    assert q.DatasetReaderV3.open(out).total_episodes == 1
