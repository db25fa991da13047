"""What FFmpeg (lerobot's decoder, through PyAV) reads from an mp4's header,
as close reads it too: a plain file whose moov, written last, lost bytes
off its end plays every frame while the cut falls in the tags after the
track, and fails once it reaches the track; and the frame rate comes from
the header only where stts is one run (and a last frame), so a first frame
of its own length leaves it to FFmpeg's estimate. PyAV is the oracle."""
import fractions
import os

import pytest

import mp4_header
import quorvel._quorvel as q
from recording_fixtures import video_recording, write_arm3_urdf

av = pytest.importorskip("av")

FRAMES = 30
T90K = fractions.Fraction(1, 90000)
# x264 with B-frames (its decoder delay taken off by an edit list), without
# them, and with a first frame stamped 10 ms early, which the muxer's edit
# list leaves out: 29 frames, and stts [(1, 3900), (29, 3000)].
SOURCES = {
    "B-frames": (dict(pts=range(FRAMES)), FRAMES),
    "no B-frames": (dict(pts=range(FRAMES), codec_options=mp4_header.NO_B_FRAMES), FRAMES),
    "first frame early": (dict(pts=[-900] + [3000 * k for k in range(1, FRAMES)], time_base=T90K,
                               codec_options=mp4_header.NO_B_FRAMES), FRAMES - 1),
}


def decoded(path):
    """How many frames PyAV decodes, or None where it fails."""
    try:
        with av.open(path) as c:
            return sum(1 for _ in c.decode(video=0))
    except (av.FFmpegError, EOFError):
        return None


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("sources")
    out = {}
    for name, (args, _) in SOURCES.items():
        path = str(d / "src.mp4")
        mp4_header.encode_stamped(path, **args)
        assert mp4_header.top_level_boxes(path)[-1] == b"moov"
        with open(path, "rb") as f:
            out[name] = f.read()
    return out


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_a_moov_cut_in_its_tags_plays_as_ffmpeg_plays_it(tmp_path, sources, name):
    """Cut at every byte of its last 150: close accepts the file exactly
    where PyAV opens it and decodes every frame (cuts up to the udta's 98
    bytes); past that, into the track's tables, both fail."""
    data, frames = sources[name], SOURCES[name][1]
    robot = q.Robot.from_urdf(write_arm3_urdf(tmp_path))
    verdicts = {}
    for cut in range(1, 151):
        root = str(tmp_path / ("ds%d" % cut))
        rec = video_recording(robot, root, [frames])
        path = mp4_header.write_mp4(root, "cam", data[:-cut])
        plays = decoded(path) == frames
        try:
            closed = rec.close() == root
        except ValueError:
            closed = False
        verdicts[cut] = (plays, closed)
    assert {cut for cut, (plays, closed) in verdicts.items() if plays != closed} == set()
    # Both outcomes are reached: the tags are lost, then the track.
    assert verdicts[4] == verdicts[60] == (True, True)
    assert verdicts[150] == (False, False)


def test_the_header_rate_needs_one_run_of_durations(tmp_path, sources):
    """stts [(1, 3900), (29, 3000)] gives no header rate: FFmpeg estimates
    30 fps, torchcodec finds frame k at k/30 s, and close accepts; a uniform
    stts gives 30 fps from the header."""
    robot = q.Robot.from_urdf(write_arm3_urdf(tmp_path))
    for name in ("first frame early", "no B-frames"):
        root = str(tmp_path / name.replace(" ", "_"))
        frames = SOURCES[name][1]
        rec = video_recording(robot, root, [frames])
        path = mp4_header.write_mp4(root, "cam", sources[name])
        with av.open(path) as c:
            assert c.streams.video[0].base_rate == 30
        assert decoded(path) == frames
        assert rec.close() == root
