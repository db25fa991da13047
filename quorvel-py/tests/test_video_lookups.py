"""Close judges a span as lerobot's two backends look its frames up: pyav's
backward keyframe seek (a frame decoded after the keyframe the seek lands on,
but presented before it, never comes out), torchcodec's frame number at the
stream's frame rate as FFmpeg sets it (the first frame presented at or after
that number's tick, counted from the stream's start), and lerobot's 1e-4 s
on either side of a frame's time, in float32. PyAV, lerobot's decoder, is the
oracle: each file is looked up frame by frame exactly as lerobot's pyav
backend does, and as torchcodec does from FFmpeg's r_frame_rate (PyAV's
base_rate), start time and frame count."""
import fractions
import os

import pytest

import mp4_header
import quorvel as q
from recording_fixtures import video_recording
from test_recorder_v3 import chain_urdf

av = pytest.importorskip("av")

MP4 = os.path.join("videos", "cam", "chunk-000", "file-000.mp4")
np = pytest.importorskip("numpy")


@pytest.fixture
def robot(tmp_path):
    p = tmp_path / "arm6.urdf"
    p.write_text(chain_urdf(6))
    return q.Robot.from_urdf(str(p))


def pyav_misses(path, n, fps=30):
    """The frames lerobot's pyav backend does not find at k / fps: it seeks
    backward to a keyframe at round(t / time_base) - 1, decodes forward to t
    and takes the nearest decoded frame, held to t within 1e-4 s."""
    misses = []
    with av.open(path) as c:
        s = c.streams.video[0]
        for k in range(n):
            t = k / fps
            c.seek(round(t / s.time_base) - 1, backward=True, any_frame=False, stream=s)
            best = None
            for f in c.decode(s):
                ts = float(f.pts * f.time_base)
                if best is None or abs(ts - t) < abs(best - t):
                    best = ts
                if ts >= t:
                    break
            if best is None or abs(best - t) >= 1e-4:
                misses.append(k)
    return misses


def torchcodec_misses(path, n, fps=30):
    """The frames lerobot's torchcodec backend (approximate mode) does not
    find at k / fps: frame number j = round(t * R) below the frame count,
    then, looked up on its own as a shuffled loader does, the first frame
    decoded at or after tick = round((start + j / R) / time_base) after a
    backward keyframe seek there, or, looked up in order right after frame
    number j - 1, the frame presented next; held to t within 1e-4 s in
    float32."""
    with av.open(path) as c:
        s = c.streams.video[0]
        rate, tb, start, count = float(s.base_rate), s.time_base, s.start_time, s.frames
        count = count or int(rate * float(s.duration * tb))  # fragments: R times the stream's duration
        pts = sorted(f.pts for f in c.decode(s))

    def alone(c, s, tick):
        c.seek(tick, backward=True, any_frame=False, stream=s)
        return next((f.pts for f in c.decode(s) if f.pts >= tick), None)

    def held(t, p):
        return p is not None and np.float32(abs(np.float32(t) - np.float32(p * tb))) < np.float32(1e-4)

    misses, before = [], None
    with av.open(path) as c:
        s = c.streams.video[0]
        for k in range(n):
            t = k / fps
            j = round(t * rate)
            got = alone(c, s, round((float(start * tb) + j / rate) * tb.denominator)) if j < count else None
            read_on = pts[pts.index(before[1]) + 1] if before and before[0] == j - 1 and before[1] != pts[-1] else got
            if not (held(t, got) and held(t, read_on)):
                misses.append(k)
            before = (j, got) if got is not None else None
    return misses


T90K = fractions.Fraction(1, 90000)
NO_B = {"x264-params": "bframes=0"}


def at_90k(n, moved=None):
    """n frames at k/30 s in 90 kHz ticks, frame k moved by moved[k] ticks."""
    return [k * 3000 + (moved or {}).get(k, 0) for k in range(n)]


# (frames encoded, encoding arguments, frames registered, a text of the refusal or None)
CASES = {
    "MPEG-4 with two B-frames": (30, dict(pts=range(30), time_base=None, codec="mpeg4", gop=8,
                                          codec_options={"bf": "2"}), 30, "a seek to that time starts decoding at the keyframe it presents at"),
    "x265 with open GOPs": (30, dict(pts=range(30), time_base=None, codec="libx265", codec_options={
        "x265-params": "open-gop=1:bframes=3:b-adapt=0:keyint=8:log-level=none"}), 30,
        "a seek to that time starts decoding at the keyframe it presents at"),
    # Its open-GOP keyframes are decoded a tick after the time pyav's seek
    # to the frames before them asks for, and at the time torchcodec's asks
    # for: pyav starts at the keyframe before, torchcodec at that one.
    "x264 with open GOPs": (30, dict(pts=range(30), time_base=None, codec_options={
        "x264-params": "open-gop=1:keyint=10"}), 30, "lerobot's torchcodec backend does not find"),
    "x264 with B-frames and an edit list": (30, dict(pts=range(30), time_base=None, gop=10), 30, None),
    "a frame 50 us late": (30, dict(pts=at_90k(30, {7: 4}), time_base=T90K, codec_options=NO_B), 30, None),
    # torchcodec's tick for frame 7 is 7/30 s, and it takes the first frame
    # at or after it: frame 8 (found only when frame 6 was looked up last).
    "a frame 50 us early": (30, dict(pts=at_90k(30, {7: -4}), time_base=T90K, codec_options=NO_B), 30,
                            "torchcodec passes over a frame presented even a little before that"),
    # Muxed without empty_moov, the moov lists the first fragment's frames,
    # and torchcodec counts those.
    "a moov listing the first fragment": (30, dict(pts=range(30), time_base=None, gop=10, codec_options=NO_B,
                                                   options={"movflags": "frag_keyframe"}), 30,
                                          "past the 10 frames it counts — lerobot would fail to decode that frame or give "
                                          "another in its place; the caller must mux the mp4 with a moov that lists every "
                                          "sample"),
    "a frame 300 us late": (30, dict(pts=at_90k(30, {7: 27}), time_base=T90K, codec_options=NO_B), 30,
                            "its time base, 1/90000, holds those times"),
    # lerobot compares in float32: 100 us late is past its tolerance for
    # frame 7, within it for frame 20.
    "frame 7 100 us late": (30, dict(pts=at_90k(30, {7: 9}), time_base=T90K, codec_options=NO_B), 30,
                            "its frame 7 at"),
    "frame 20 100 us late": (30, dict(pts=at_90k(30, {20: 9}), time_base=T90K, codec_options=NO_B), 30, None),
    "a last frame outside the span 10 ms late": (41, dict(pts=at_90k(41, {40: 900}), time_base=T90K,
                                                          codec_options=NO_B), 40,
                                                 "at the stream's frame rate of 300 fps"),
    # Fragments give no frame count: torchcodec counts 30 fps times the
    # stream's 0.99996 s, 29 frames.
    "a fragmented file whose last frame is 44 us early": (30, dict(pts=at_90k(30, {29: -4}), time_base=T90K, gop=5,
                                                                   codec_options=NO_B,
                                                                   options=mp4_header.FRAGMENTED), 30,
                                                          "past the 29 frames it counts"),
    "a last frame outside the span 0.5 s late": (41, dict(pts=at_90k(41, {40: 45000}), time_base=T90K,
                                                          codec_options=NO_B), 40, None),
    "a first frame 0.5 s late": (30, dict(pts=[p + 45000 for p in at_90k(30)], time_base=T90K, codec_options=NO_B),
                                 30, "setts=pts=PTS-STARTPTS:dts=DTS-STARTPTS"),
    "frames stamped in milliseconds": (30, dict(pts=[round(k * 1000 / 30) for k in range(30)],
                                                time_base=fractions.Fraction(1, 1000), codec_options=NO_B), 30,
                                       "does not hold k/30 s — "),
    "B-frames stamped in milliseconds": (30, dict(pts=[round(k * 1000 / 30) for k in range(30)],
                                                  time_base=fractions.Fraction(1, 1000), gop=10), 30,
                                         "(1/30, or 1/90000)"),
    # The header gives no rate (its first sample lasts longer), and FFmpeg's
    # estimate from the decode times is 30 fps.
    "a first sample that lasts longer": (31, dict(pts=[-900] + at_90k(31)[1:], time_base=T90K,
                                                  codec_options=NO_B), 30, None),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_close_looks_frames_up_as_both_backends_do(robot, tmp_path, case):
    n, args, span, refusal = CASES[case]
    out = str(tmp_path / "ds")
    rec = video_recording(robot, out, [span])
    path = os.path.join(out, MP4)
    mp4_header.encode_stamped(path, **args)
    misses = pyav_misses(path, span) + torchcodec_misses(path, span)
    if refusal is None:
        assert misses == []
        assert rec.close() == out
        return
    assert misses, "lerobot finds every frame"
    with pytest.raises(ValueError) as e:
        rec.close()
    assert refusal in str(e.value), str(e.value)


# Episodes on one faststart x264 file, and the bytes cut off its end (or a
# share of them), with or without B-frames: FFmpeg's H.264 decoder conceals
# the cut sample and gives every frame before it.
CUTS = {
    "two, 40 bytes": ([20, 20], 40, NO_B),
    "three, 10%": ([10, 15, 15], "10%", NO_B),
    "three with B-frames, 10%": ([10, 15, 15], "10%", {}),
}


@pytest.mark.parametrize("case", sorted(CUTS))
def test_spans_sharing_a_cut_file_are_judged_together(robot, tmp_path, case):
    episodes, cut, codec_options = CUTS[case]
    # A plain file of several episodes cut inside a sample of the last: the
    # doctor reports the last episode only, whose frames lie past the cut,
    # and close offers no cut (cutting there would strand that episode).
    out = str(tmp_path / "ds")
    rec = video_recording(robot, out, episodes)
    path = os.path.join(out, MP4)
    mp4_header.encode_stamped(path, range(sum(episodes)), gop=5, codec_options=codec_options,
                              options={"movflags": "+faststart"})
    assert mp4_header.top_level_boxes(path)[-1] == b"mdat"
    with open(path, "rb") as f:
        whole = f.read()
    keep = len(whole) - (cut if isinstance(cut, int) else len(whole) * int(cut[:-1]) // 100)
    with open(path, "r+b") as f:
        f.truncate(keep)
    last = len(episodes) - 1
    with pytest.raises(ValueError) as e:
        rec.close()
    message = str(e.value)
    assert message.startswith("writer state: episode %d references video 'cam'" % last), message
    assert "cut the file at offset" not in message, message
    # Closed over the whole file, then given the cut one back: only the last fails.
    with open(path, "wb") as f:
        f.write(whole)
    assert rec.close() == out
    with open(path, "r+b") as f:
        f.truncate(keep)
    d017 = [x for x in q.data_doctor(out)["findings"] if x["code"] == "D017"]
    assert [x["episode"] for x in d017] == [last], d017


def test_close_and_the_doctor_look_frames_up_at_their_stored_timestamps(robot, tmp_path):
    # Frame 7 stored 80 us late (within what finalize allows) in a file that
    # presents it 44 us early: lerobot asks for 7/30 + 80 us and finds no
    # frame within 1e-4 s of it. Close and the doctor blame the timestamp.
    out = str(tmp_path / "ds")
    stamps = [k / 30 + (8e-5 if k == 7 else 0) for k in range(30)]
    rec = video_recording(robot, out, [30], stamps=stamps.__getitem__)
    path = os.path.join(out, MP4)
    mp4_header.encode_stamped(path, pts=at_90k(30, {7: -4}), time_base=T90K, codec_options=NO_B)
    with pytest.raises(ValueError) as e:
        rec.close()
    stored = float(np.float32(stamps[7]))
    lookup = "lerobot looks its frame 7 up at %rs (its timestamp %ss after the span's start) and finds no frame" % (
        stored, np.float32(stamps[7]))
    assert lookup in str(e.value), str(e.value)
    assert "store each frame's timestamp as k/30 from the episode's start" in str(e.value)
    # Closed over a file that presents frame 7 at that time, then given the
    # case's file back: the doctor names the same frame.
    with open(path, "rb") as f:
        case_file = f.read()
    mp4_header.encode_stamped(path, pts=at_90k(30, {7: 7}), time_base=T90K, codec_options=NO_B)
    assert rec.close() == out
    with open(path, "wb") as f:
        f.write(case_file)
    [d017] = [x["message"] for x in q.data_doctor(out)["findings"] if x["code"] == "D017"]
    assert lookup in d017, d017


# One episode of 10 frames, frame 2 stored 80 us late, then SIGKILL.
CHILD = """
import sys
import quorvel._quorvel as q
robot = q.Robot.from_urdf(sys.argv[1])
rec = q.RecorderV3(robot, sys.argv[2], fps=30, video_features=[("cam", 48, 64, 3, "h264", "yuv420p")])
rec.start_episode("t")
for k in range(10):
    rec.append([0.0] * 6, [0.0] * 6, k / 30 + (8e-5 if k == 2 else 0))
rec.register_episode_video("cam", 0, 0, 0.0, 10 / 30)
rec.finalize_episode()
print("saved", flush=True)
sys.stdin.read()
"""


def test_recovery_looks_frames_up_at_their_stored_timestamps(robot, tmp_path):
    import signal
    import subprocess
    import sys
    urdf = tmp_path / "arm6.urdf"
    urdf.write_text(chain_urdf(6))
    out = str(tmp_path / "ds")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(urdf), out], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert line == "saved\n", child.stderr.read()
    path = os.path.join(out, MP4)
    stats = {"cam": dict(min=[0] * 3, max=[1] * 3, mean=[0.5] * 3, std=[0.1] * 3, count=[10])}
    video = [("cam", 48, 64, 3, "h264", "yuv420p")]
    # Presented 44 us early, frame 2 lies 124 us from where lerobot asks.
    mp4_header.encode_stamped(path, pts=at_90k(10, {2: -4}), time_base=T90K, codec_options=NO_B)
    with pytest.raises(ValueError) as e:
        q.RecorderV3(robot, out, fps=30, video_features=video, video_stats=stats)
    stored = float(np.float32(2 / 30 + 8e-5))
    assert "lerobot looks its frame 2 up at %rs" % stored in str(e.value), str(e.value)
    # Presented 78 us late, it lies 2 us from there: recovery finishes.
    mp4_header.encode_stamped(path, pts=at_90k(10, {2: 7}), time_base=T90K, codec_options=NO_B)
    with pytest.raises(ValueError, match="refusing to overwrite existing dataset"):
        q.RecorderV3(robot, out, fps=30, video_features=video, video_stats=stats)
    assert os.path.exists(os.path.join(out, "meta", "info.json"))


# Timestamps another tool stored for every episode, the frame lerobot looks
# frame 0 of each episode up at, and what it finds there.
OFFSETS = {
    # Episode 0's frame 0 lands on its own frame 15, episode 1's on 35.
    "from 0.5 s": (lambda k: 0.5 + k / 30, ["gets that mp4's frame 15", "gets that mp4's frame 35"]),
    # Off by more than lerobot's tolerance and less than half a frame: the
    # file presents the frames right, the timestamps miss them.
    "200 us late": (lambda k: k / 30 + 2e-4, ["finds no frame within its 0.0001s"] * 2),
}


@pytest.mark.parametrize("case", sorted(OFFSETS))
def test_the_doctor_names_the_frame_lerobot_takes_for_offset_timestamps(robot, tmp_path, case):
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    stamp, finds = OFFSETS[case]
    out = str(tmp_path / "ds")
    rec = video_recording(robot, out, [20, 20])
    mp4_header.encode_stamped(os.path.join(out, MP4), range(40), codec_options=NO_B)
    assert rec.close() == out
    path = os.path.join(out, "data", "chunk-000", "file-000.parquet")
    table = pq.read_table(path)
    ts = [stamp(k) for k in range(20)] * 2
    at = table.schema.get_field_index("timestamp")
    pq.write_table(table.set_column(at, table.schema.field(at), pa.array(ts, pa.float32())), path)
    d017 = [(x["episode"], x["message"]) for x in q.data_doctor(out)["findings"] if x["code"] == "D017"]
    assert [e for e, _ in d017] == [0, 1], d017
    for (e, message), found in zip(d017, finds):
        assert "lerobot looks its frame 0 up at %rs" % (e * 20 / 30 + float(np.float32(stamp(0)))) in message, message
        assert found in message, message
        assert "store each frame's timestamp as k/30 from the episode's start" in message, message
