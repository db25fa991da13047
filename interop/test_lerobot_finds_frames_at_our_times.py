"""LeRobot looks up frame k of an episode at from_s + k / fps: its pyav backend
takes the frame presented at that time, torchcodec takes frame number
round(t x the file's average frame rate) and checks its time. Where the
recorder's close accepts a file, both backends decode the span frame for frame;
each kind of file it refuses (B-frame x264, another frame rate, dropped
frames, a faststart file cut after its header) makes LeRobot fail or hand over
another frame, and the doctor reports it as D017. Datasets LeRobot records
with its own encoder read clean, and one whose mp4 was cut does not."""
import os

import numpy as np
import pytest

from interop_data import FPS, IMG, expected_frames, lerobot_version, make_episodes, need_lerobot, numpy_stats
from test_lerobot_decodes_our_video import VH, VW, need_av1, record
from quorvel import _quorvel as qv

BACKENDS = ("pyav", "torchcodec")


def need_backend(backend):
    if backend == "torchcodec":
        try:
            from torchcodec.decoders import VideoDecoder  # noqa: F401
        except Exception as e:  # torchcodec loads only beside FFmpeg's shared libraries
            pytest.skip("torchcodec does not load here (%s: %s)" % (type(e).__name__, str(e).splitlines()[0]))


def grey(i):
    """The flat grey level mp4_header.encode_mp4 gives frame i."""
    return (7 * i) % 256


def lerobot_gives(root, backend, n):
    """For each of the episode's n frames, the grey level of the frame
    LeRobot hands over, or the exception it raised: looked up in order (a
    cached torchcodec decoder then reads on without seeking) and in reverse
    order (every lookup seeks, as in a shuffled loader); where the two
    differ, the failure or the second answer."""
    LeRobotDataset = need_lerobot()
    ds = LeRobotDataset("local/video", root=str(root), video_backend=backend)

    def gives(k):
        try:
            return float((ds[k][IMG] * 255).mean())
        except Exception as e:  # FrameTimestampError, an assertion, an invalid index, a decoder error
            return e

    forward = [gives(k) for k in range(n)]
    backward = [gives(k) for k in reversed(range(n))][::-1]
    return [f if isinstance(f, Exception) else b for f, b in zip(forward, backward)]


def misses(got, want):
    """The frames LeRobot failed on or gave another frame for."""
    return [k for k, (g, w) in enumerate(zip(got, want)) if isinstance(g, Exception) or abs(g - w) > 3]


def d017(root):
    return [f["message"] for f in qv.data_doctor(str(root))["findings"] if f["code"] == "D017"]


# (encoder, muxer options, gop, fps, encoder options), frames encoded, dropped,
# frames registered at 30 fps, share of the media kept after the header (a
# cut), remuxed from zero, and whether close accepts it.
CASES = {
    "x264 plain, every frame": (("libx264", None, None, 30, None), 20, (), 20, None, False, True),
    "x264 plain, one frame more": (("libx264", None, None, 30, None), 20, (), 21, None, False, False),
    "x264 faststart, one frame more": (("libx264", {"movflags": "+faststart"}, None, 30, None), 20, (), 21, None,
                                       False, False),
    "x264 fragmented, B-frames": (("libx264", "fragmented", 2, 30, None), 30, (), 30, None, False, False),
    "x264 fragmented at gop 10, B-frames": (("libx264", "fragmented", 10, 30, None), 30, (), 30, None, False, False),
    "x264 fragmented, no B-frames": (("libx264", "fragmented", 2, 30, "no B-frames"), 30, (), 30, None, False, True),
    "x264 fragmented at gop 10, remuxed from zero": (("libx264", "fragmented", 10, 30, None), 30, (), 30, None, True,
                                                     True),
    "15 fps": (("libsvtav1", None, None, 15, None), 15, (), 30, None, False, False),
    "60 fps": (("libsvtav1", None, None, 60, None), 60, (), 30, None, False, True),
    "frames 10 and 11 dropped": (("libx264", None, 10, 30, "no B-frames"), 30, (10, 11), 30, None, False, False),
    "faststart MPEG-4 cut to 60%": (("mpeg4", {"movflags": "+faststart"}, 10, 30, None), 30, (), 30, 0.6, False,
                                    False),
}


def encode_case(path, case, tmp_path):
    import mp4_header

    (codec, options, gop, fps, codec_options), n, drop, _, cut, remux, _ = CASES[case]
    options = mp4_header.FRAGMENTED if options == "fragmented" else options
    codec_options = mp4_header.NO_B_FRAMES if codec_options == "no B-frames" else codec_options
    mp4_header.encode_mp4(path, n, fps, codec, options, gop, drop, codec_options)
    if remux:
        plain = str(tmp_path / "remuxed.mp4")
        mp4_header.stream_copy(path, plain, from_zero=True)
        os.replace(plain, path)
    if cut:
        [(_, at, size)] = [b for b in mp4_header.boxes(path) if b[0] == b"moov"]
        with open(path, "r+b") as f:
            f.truncate(at + size + int((os.path.getsize(path) - at - size) * cut))
    return fps


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_lerobot_decodes_what_close_accepts_and_fails_on_what_it_refuses(tmp_path, case, backend):
    need_lerobot()
    need_backend(backend)
    need_av1()
    import mp4_header

    span, accepted = CASES[case][3], CASES[case][6]
    plan = [(span, "pick")]
    episodes = make_episodes(plan=plan)
    want = expected_frames(episodes)
    for k, f in enumerate(want):
        f[IMG] = np.full((VH, VW, 3), grey(k), dtype=np.uint8)
    root = tmp_path / "video"
    path = os.path.join(str(root), "videos", IMG, "chunk-000", "file-000.mp4")
    fps = encode_case(path, case, tmp_path)
    # The grey of the frame a decoder should give for query k: the file's frame
    # presented at k / 30 s.
    greys = [grey(k * fps // FPS) for k in range(span)]
    rec = record(root, episodes, plan, want)
    if accepted:
        assert rec.close() == str(root)
        assert d017(root) == []
        assert misses(lerobot_gives(root, backend, span), greys) == []
        return
    with pytest.raises(ValueError):
        rec.close()
    # Closed over a file that holds the span, then given the case's file back:
    # the doctor reports it, and LeRobot fails or misplaces frames.
    with open(path, "rb") as f:
        case_file = f.read()
    mp4_header.encode_mp4(path, span, FPS, "libsvtav1")
    assert rec.close() == str(root)
    assert d017(root) == []
    with open(path, "wb") as f:
        f.write(case_file)
    assert len(d017(root)) == 1
    assert misses(lerobot_gives(root, backend, span), greys) != []


def record_with_lerobot(root, n, vcodec):
    """One episode of n flat grey frames, LeRobot's own recorder encoding it
    (lerobot 0.6 with the given codec; 0.4 encodes AV1 only)."""
    LeRobotDataset = need_lerobot()
    features = {
        "observation.state": {"dtype": "float32", "shape": (2,), "names": ["a", "b"]},
        IMG: {"dtype": "video", "shape": (VH, VW, 3), "names": ["height", "width", "channels"]},
    }
    kw = {}
    if lerobot_version() >= (0, 6):
        from lerobot.configs.video import RGBEncoderConfig

        kw["rgb_encoder"] = RGBEncoderConfig(vcodec=vcodec)
    elif vcodec != "libsvtav1":
        pytest.skip("lerobot %d.%d encodes AV1 only" % lerobot_version())
    ds = LeRobotDataset.create("local/video", FPS, features, root=str(root), use_videos=True, **kw)
    for i in range(n):
        ds.add_frame({"observation.state": np.zeros(2, np.float32),
                      IMG: np.full((VH, VW, 3), grey(i), dtype=np.uint8), "task": "pick"})
    ds.save_episode()
    ds.finalize()
    [path] = [os.path.join(d, name) for d, _, names in os.walk(os.path.join(str(root), "videos")) for name in names]
    return path


@pytest.mark.parametrize("vcodec", ["libsvtav1", "h264", "hevc"])
@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_a_dataset_lerobot_records_reads_clean_until_its_mp4_is_cut(tmp_path, vcodec):
    need_av1()
    import mp4_header

    n = 30
    root = tmp_path / "lerobot"
    path = record_with_lerobot(root, n, vcodec)
    found = d017(root)
    greys = [grey(k) for k in range(n)]
    missed = {}
    for backend in BACKENDS:
        try:
            need_backend(backend)
        except pytest.skip.Exception:
            continue
        missed[backend] = misses(lerobot_gives(root, backend, n), greys)
    if vcodec == "hevc":
        # x265's keyframe every two frames is decoded before the B-frame
        # presented ahead of it: torchcodec's seek to that frame starts at
        # the keyframe, and the frame never comes out (pyav seeks a tick
        # earlier, to the keyframe before). Looked up in order, it is read on.
        assert len(found) == 1 and "lerobot's torchcodec backend does not find" in found[0], found
        assert missed.get("pyav") == [] and missed.get("torchcodec", [1]) != [], missed
        return
    assert found == []
    assert all(m == [] for m in missed.values()), missed
    # Its header moved to the front (LeRobot's concatenated files have it
    # there; a stream copy keeps every packet's times), then a copy that
    # stopped halfway through the media: the header still declares every
    # frame.
    mp4_header.stream_copy(path, str(tmp_path / "faststart.mp4"), {"movflags": "+faststart"})
    os.replace(str(tmp_path / "faststart.mp4"), path)
    assert d017(root) == []
    assert misses(lerobot_gives(root, "pyav", n), greys) == []
    [(_, at, size)] = [b for b in mp4_header.boxes(path) if b[0] == b"moov"]
    assert at < [b[1] for b in mp4_header.boxes(path) if b[0] == b"mdat"][0]
    with open(path, "r+b") as f:
        f.truncate(at + size + (os.path.getsize(path) - at - size) // 2)
    [found] = d017(root)
    assert "whose bytes the file does not hold" in found or "where that sample starts" in found, found
    assert misses(lerobot_gives(root, "pyav", n), greys) != []
