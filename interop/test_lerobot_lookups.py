"""LeRobot's two lookups as it calls them: pyav seeks back to a keyframe and
takes the decoded frame nearest t; torchcodec (approximate mode) takes frame
number round(t x R), R the stream's rate as FFmpeg sets it. Files that only
one backend fails on (B-frames decoded after a keyframe presented later, a
late last frame that makes FFmpeg estimate another rate, a frame a little
early that torchcodec passes over when it seeks to it), frames within
LeRobot's float32 tolerance of their time, a late first frame and
millisecond stamps: where close accepts a file, both backends give every
frame; where it refuses, at least one fails or gives another frame, and the
doctor reports it. Headers close reads as unreadable (no decoder
configuration, metadata that is not UTF-8) LeRobot cannot open in at least
one backend. One mp4 per episode, and a crashed recording finished without an
episode whose frames never reached its mp4, read frame for frame."""
import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

from interop_data import FPS, IMG, expected_frames, lerobot_version, make_episodes, need_lerobot
from test_lerobot_decodes_our_video import VH, VW, record
from test_lerobot_finds_frames_at_our_times import BACKENDS, d017, grey, lerobot_gives, misses, need_backend
from quorvel import _quorvel as qv

from mp4_header import encode_stamped as encode  # quorvel-py/tests
from test_video_lookups import NO_B, T90K, at_90k


def opengop(codec, params):
    return dict(pts=range(30), time_base=None, codec=codec, codec_options={params[0]: params[1]})


# frames encoded, encode() arguments, frames registered, whether close accepts it
CASES = {
    "MPEG-4 with two B-frames": (30, dict(pts=range(30), time_base=None, codec="mpeg4", gop=8,
                                          codec_options={"bf": "2"}), 30, False),
    "x265 with open GOPs": (30, opengop("libx265", ("x265-params",
                                                    "open-gop=1:bframes=3:b-adapt=0:keyint=8:log-level=none")),
                            30, False),
    "x264 with open GOPs": (30, opengop("libx264", ("x264-params", "open-gop=1:keyint=10")), 30, False),
    "x264 with B-frames and an edit list": (30, dict(pts=range(30), time_base=None, gop=10), 30, True),
    "a frame 50 us late": (30, dict(pts=at_90k(30, {7: 4}), time_base=T90K, codec_options=NO_B), 30, True),
    # torchcodec passes over it when it looks frame 7 up on its own.
    "a frame 50 us early": (30, dict(pts=at_90k(30, {7: -4}), time_base=T90K, codec_options=NO_B), 30, False),
    # lerobot compares in float32: 100 us is past its tolerance at 7/30 s, within it at 20/30 s.
    "frame 7 100 us late": (30, dict(pts=at_90k(30, {7: 9}), time_base=T90K, codec_options=NO_B), 30, False),
    "frame 20 100 us late": (30, dict(pts=at_90k(30, {20: 9}), time_base=T90K, codec_options=NO_B), 30, True),
    "a frame 300 us late": (30, dict(pts=at_90k(30, {7: 27}), time_base=T90K, codec_options=NO_B), 30, False),
    "a last frame outside the span 10 ms late": (41, dict(pts=at_90k(41, {40: 900}), time_base=T90K,
                                                          codec_options=NO_B), 40, False),
    "a last frame outside the span 0.5 s late": (41, dict(pts=at_90k(41, {40: 45000}), time_base=T90K,
                                                          codec_options=NO_B), 40, True),
    "a first frame 0.5 s late": (30, dict(pts=[p + 45000 for p in at_90k(30)], time_base=T90K, codec_options=NO_B),
                                 30, False),
    "frames stamped in milliseconds": (30, dict(pts=[round(k * 1000 / 30) for k in range(30)],
                                                time_base=__import__("fractions").Fraction(1, 1000),
                                                codec_options=NO_B), 30, False),
    "B-frames stamped in milliseconds": (30, dict(pts=[round(k * 1000 / 30) for k in range(30)],
                                                  time_base=__import__("fractions").Fraction(1, 1000), gop=10),
                                         30, False),
}


def recorded(root, span):
    plan = [(span, "pick")]
    episodes = make_episodes(plan=plan)
    want = expected_frames(episodes)
    for k, f in enumerate(want):
        f[IMG] = np.full((VH, VW, 3), grey(k), dtype=np.uint8)
    return record(root, episodes, plan, want)


def need_both_backends():
    need_lerobot()
    for backend in BACKENDS:
        need_backend(backend)


def lerobot_misses(root, span):
    """Per backend, the frames of the span LeRobot fails on or misplaces."""
    greys = [grey(k) for k in range(span)]
    return {backend: misses(lerobot_gives(root, backend, span), greys) for backend in BACKENDS}


def closes_and_reads_whole(rec, root, span):
    assert rec.close() == str(root)
    assert d017(root) == []
    assert lerobot_misses(root, span) == {backend: [] for backend in BACKENDS}


def lerobot_fails_on_refused(rec, root, path, span, write_whole):
    """Closed over a file that holds the span (write_whole writes it), then
    given the refused file back: the doctor reports it; whether at least one
    backend fails or misplaces frames."""
    with open(path, "rb") as f:
        case_file = f.read()
    write_whole()
    assert rec.close() == str(root)
    assert d017(root) == []
    with open(path, "wb") as f:
        f.write(case_file)
    assert len(d017(root)) == 1
    return any(lerobot_misses(root, span).values())


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_lerobot_decodes_what_close_accepts_with_both_backends(tmp_path, case):
    need_both_backends()
    n, args, span, accepted = CASES[case]
    root = tmp_path / "video"
    rec = recorded(root, span)
    path = os.path.join(str(root), "videos", IMG, "chunk-000", "file-000.mp4")
    encode(path, **args)
    if accepted:
        closes_and_reads_whole(rec, root, span)
        return
    with pytest.raises(ValueError):
        rec.close()
    assert lerobot_fails_on_refused(
        rec, root, path, span, lambda: encode(path, pts=range(span), time_base=None, codec_options=NO_B))


# Headers LeRobot cannot open: x264 without B-frames, one part of its header
# changed in place (same length, so every offset holds); whether close
# accepts it, and the first LeRobot that fails on it. (LeRobot 0.4 reads
# through torchvision, which opens a file ignoring metadata it cannot decode.)
HEADERS = {
    "no avcC": ((b"avcC", b"free"), False, (0, 4)),
    "a handler name that is not UTF-8": ((b"VideoHandler", b"Video\xffandler"), False, (0, 6)),
    "an encoder tag that is not UTF-8": ((b"Lavf", b"Lav\xe9"), False, (0, 6)),
    "a handler name in two-byte UTF-8": ((b"VideoHandler", "Vidéo".encode() + b"Handle"), True, None),
}


@pytest.mark.parametrize("case", sorted(HEADERS))
@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_lerobot_cannot_open_what_close_reads_as_unreadable(tmp_path, case):
    need_both_backends()
    (old, new), accepted, fails_from = HEADERS[case]
    span = 30
    root = tmp_path / "video"
    rec = recorded(root, span)
    path = os.path.join(str(root), "videos", IMG, "chunk-000", "file-000.mp4")
    encode(path, pts=range(span), time_base=None, codec_options=NO_B)
    with open(path, "rb") as f:
        whole = f.read()
    assert whole.count(old) == 1
    with open(path, "wb") as f:
        f.write(whole.replace(old, new))
    if accepted:
        closes_and_reads_whole(rec, root, span)
        return
    with pytest.raises(ValueError, match="header cannot be read"):
        rec.close()

    def write_whole():
        with open(path, "wb") as f:
            f.write(whole)
    assert lerobot_fails_on_refused(rec, root, path, span, write_whole) == (lerobot_version() >= fails_from)


# Episodes of 12, 9 and 15 frames, each in its own mp4 (file index =
# episode), written whole before finalize_episode; SIGKILL after the second
# is saved, while the third's mp4 holds only 4 of its frames.
CHILD = """
import sys
sys.path.insert(0, sys.argv[3])
from mp4_header import encode_stamped as encode
from test_video_lookups import NO_B
import quorvel._quorvel as q
robot = q.Robot.from_urdf(sys.argv[1])
out = sys.argv[2]
rec = q.RecorderV3(robot, out, fps=30, video_features=[(%r, 48, 64, 3, "h264", "yuv420p")])
for e, n in enumerate([12, 9, 15]):
    rec.start_episode("task %%d" %% e)
    for i in range(n):
        rec.append([0.1 * e] * 6, [0.2 * i] * 6, i / 30)
    path = "%%s/videos/%%s/chunk-000/file-%%03d.mp4" %% (out, %r, e)
    encode(path, pts=range(n if e < 2 else 4), time_base=None, codec_options=NO_B)
    rec.register_episode_video(%r, 0, e, 0.0, n / 30)
    rec.finalize_episode()
print("saved", flush=True)
sys.stdin.read()
""" % (IMG, IMG, IMG)


@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_one_mp4_per_episode_and_a_recording_finished_without_one(tmp_path):
    need_lerobot()
    from interop_data import ARM6

    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quorvel-py", "tests")
    urdf = ARM6
    out = str(tmp_path / "ds")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(urdf), out, tests], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert line == "saved\n", child.stderr.read()
    r = qv.Robot.from_urdf(str(urdf))
    video = [(IMG, VH, VW, 3, "h264", "yuv420p")]
    stats = {IMG: dict(min=[0] * 3, max=[1] * 3, mean=[0.5] * 3, std=[0.1] * 3, count=[36])}
    with pytest.raises(ValueError, match=r"finish_without=\[2\]"):
        qv.RecorderV3(r, out, fps=FPS, video_features=video, video_stats=stats)
    with pytest.raises(ValueError, match="refusing to overwrite existing dataset"):
        qv.RecorderV3(r, out, fps=FPS, video_features=video, video_stats=stats, finish_without=[2])
    assert d017(out) == []
    # Episodes 0 and 1 kept, each decoded frame for frame from its own mp4.
    for backend in BACKENDS:
        need_backend(backend)
        got = lerobot_gives(out, backend, 21)
        assert misses(got, [grey(k) for k in range(12)] + [grey(k) for k in range(9)]) == [], backend
    shutil.rmtree(out)
