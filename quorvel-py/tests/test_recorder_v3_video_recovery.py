"""A video recording killed before set_video_stats: the statistics are usually
computed at the end, so the crash leaves none. RecorderV3's video_stats
finishes it; statistics the recording set itself win; without them the
refusal says how to pass them; a bad entry is refused as set_video_stats
refuses it, before anything is written. A new recording never uses them."""
import json
import os
import re
import shutil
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
OWN = {"min": [0.05] * 3, "max": [0.95] * 3, "mean": [0.375] * 3, "std": [0.0625] * 3, "count": [7]}

# Two episodes of 3 and 4 frames, each in its own mp4 (chunk 0, file e),
# then SIGKILL. With a JSON argument the child sets those statistics after
# the first episode, as a recording that computes them early would.
CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[3])
    import mp4_header
    import quorvel._quorvel as q
    robot = q.Robot.from_urdf(sys.argv[1])
    out = sys.argv[2]
    rec = q.RecorderV3(robot, out, fps=30, video_features=[("cam", 48, 64, 3, "av1", "yuv420p")])
    for e in range(2):
        n = 3 + e
        rec.start_episode("task %d" % e)
        for i in range(n):
            rec.append([e + 0.25 * i] * 3, [-e - 0.25 * i] * 3, i / 30.0)
        mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(n, 30), 0, e)
        rec.register_episode_video("cam", 0, e, 0.0, n / 30.0)
        rec.finalize_episode()
        if e == 0 and len(sys.argv) > 4:
            rec.set_video_stats("cam", **json.loads(sys.argv[4]))
    print("saved", flush=True)
    sys.stdin.read()
    """
)


def nested(stats):
    return {k: (v if k == "count" else [[[x]] for x in v]) for k, v in stats.items()}


@pytest.fixture(scope="module")
def urdf(tmp_path_factory):
    return write_arm3_urdf(tmp_path_factory.mktemp("robot"))


@pytest.fixture
def robot(urdf):
    return q.Robot.from_urdf(urdf)


def record_and_kill(urdf, out, stats=None):
    args = [sys.executable, "-c", CHILD, urdf, out, os.path.dirname(os.path.abspath(mp4_header.__file__))]
    if stats is not None:
        args.append(json.dumps(stats))
    child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert line == "saved\n", child.stderr.read()
    assert child.returncode == -signal.SIGKILL
    assert os.path.isdir(os.path.join(out, "meta", "quorvel_staging"))
    assert not os.path.exists(os.path.join(out, "meta", "info.json"))


@pytest.fixture(scope="module")
def crashed(urdf, tmp_path_factory):
    """Copies of the two crashed recordings: without statistics, and with the recording's own."""
    base = tmp_path_factory.mktemp("crashed")
    record_and_kill(urdf, str(base / "without"))
    record_and_kill(urdf, str(base / "own"), OWN)

    def copy(which, dest):
        shutil.copytree(str(base / which), str(dest))
        return str(dest)

    return copy


def recorder(robot, out, **kw):
    return q.RecorderV3(robot, out, fps=30, video_features=VIDEO, **kw)


@pytest.mark.parametrize("which, stats_json", [("without", GIVEN), ("own", OWN)])
def test_crashed_recording_is_finished_with_video_stats(robot, crashed, tmp_path, which, stats_json):
    out = crashed(which, tmp_path / "ds")
    with pytest.raises(ValueError) as e:
        recorder(robot, out, video_stats={"cam": GIVEN})
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out
    assert not os.path.exists(os.path.join(out, "meta", "quorvel_staging"))

    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == 2
    for ep in range(2):
        states, actions, ts = r.read_episode(ep)
        assert states == [[ep + 0.25 * i] * 3 for i in range(3 + ep)]
        assert ts == pytest.approx([i / 30.0 for i in range(3 + ep)])
    with open(os.path.join(out, "meta", "stats.json")) as f:
        assert json.load(f)["cam"] == nested(stats_json)
    eps = pq.read_table(os.path.join(out, "meta", "episodes", "chunk-000", "file-000.parquet")).to_pydict()
    assert eps["videos/cam/file_index"] == [0, 1]
    assert eps["videos/cam/to_timestamp"] == [3 / 30.0, 4 / 30.0]
    # Finished: the next recorder refuses as for any finished dataset.
    with pytest.raises(ValueError) as e:
        recorder(robot, out, video_stats={"cam": GIVEN})
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out


def test_fragmented_mp4s_are_read_in_recovery(robot, crashed, tmp_path):
    # The recording's two files replaced by fragmented ones as a streaming
    # pipeline writes them (an empty moov, a fragment per two frames): as long
    # as their spans, recovery finishes; one a frame short is refused and
    # nothing changes. A crash leaves such a file, so the refusal offers to
    # finish without the episode rather than to write its frames.
    def videos(out, lengths):
        for e, n in enumerate(lengths):
            path = os.path.join(out, "videos", "cam", "chunk-000", "file-%03d.mp4" % e)
            mp4_header.encode_mp4(path, n, 30, "libsvtav1", mp4_header.FRAGMENTED, gop=2)
            assert mp4_header.top_level_boxes(path)[:3] == [b"ftyp", b"moov", b"moof"]
        return out

    out = videos(crashed("own", tmp_path / "ds"), [3, 4])
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out
    assert q.DatasetReaderV3.open(out).total_episodes == 2

    short = videos(crashed("own", tmp_path / "short"), [3, 3])
    before = tree_files(short)
    with pytest.raises(ValueError) as e:
        recorder(robot, short)
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s: episode 1 references video 'cam' at "
        "videos/cam/chunk-000/file-001.mp4 for 0..0.13333333333333333s, but that mp4 lasts only 0.1s — the mp4 "
        "lacks episode 1's frames from frame 3 on; RecorderV3(..., finish_without=[1]) finishes the recording without "
        "it, keeping its rows in %s.left-out.parquet, or remove %s/meta/quorvel_staging to discard the whole "
        "recording" % (short, short, short)
    )
    assert tree_files(short) == before


@pytest.mark.parametrize("cut", mp4_header.TORN_CUTS)
def test_a_torn_last_fragment_does_not_strand_saved_episodes(robot, crashed, tmp_path, cut):
    # The encoder died writing the fragment after episode 1's frames: a
    # fragment per two frames, episode 1's four in the first two, the third
    # cut off. A cut box header or moof leaves the complete fragments playable
    # and recovery finishes; a sample cut in two fails the decoder before it
    # gives out the frames ahead of it, and recovery refuses naming where that
    # sample starts, changing nothing. Cut there, the file recovers.
    out = crashed("own", tmp_path / "ds")
    rel = "videos/cam/chunk-000/file-001.mp4"
    path = os.path.join(out, rel)
    mp4_header.encode_mp4(path, 6, 30, "libsvtav1", mp4_header.FRAGMENTED, gop=2)
    complete, end = mp4_header.tear(path, cut)
    torn = open(path, "rb").read()

    # A live recording closing over the same file reads it as recovery does.
    live = str(tmp_path / "live")
    rec = recorder(robot, live)
    rec.set_video_stats("cam", **OWN)
    rec.start_episode("t")
    for i in range(4):
        rec.append([0.0] * 3, [0.0] * 3, i / 30.0)
    mp4_header.write_mp4(live, "cam", torn)
    rec.register_episode_video("cam", 0, 0, 0.0, 4 / 30.0)
    rec.finalize_episode()

    if cut != "cut mdat":
        with pytest.raises(ValueError) as e:
            recorder(robot, out)
        assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out
        assert q.DatasetReaderV3.open(out).total_episodes == 2
        assert [f for f in q.data_doctor(out)["findings"] if f["code"] == "D017"] == []
        assert rec.close() == live
        return

    inner = "(the file ends at offset %d inside the video sample at offset %d)" % (end, end - 3)
    cut_at = "where a decoder may refuse the file or fail before the frames ahead of the cut"

    def unreadable(episode, f):
        return (
            "episode %d references video 'cam' at videos/cam/chunk-000/file-%03d.mp4 for 0..0.13333333333333333s, but "
            "that mp4 is cut off %s, %s; the caller must cut the file at offset %d, where that sample starts, before "
            "the dataset is closed" % (episode, f, inner, cut_at, end - 3)
        )

    before = tree_files(out)
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s: %s — write what it names, or remove "
        "%s/meta/quorvel_staging to discard it" % (out, unreadable(1, 1), out)
    )
    assert tree_files(out) == before
    with pytest.raises(ValueError) as e:
        rec.close()
    assert str(e.value) == "writer state: " + unreadable(0, 0)

    with open(path, "r+b") as f:
        f.truncate(end - 3)
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out
    assert q.DatasetReaderV3.open(out).total_episodes == 2
    assert [f for f in q.data_doctor(out)["findings"] if f["code"] == "D017"] == []
    # The doctor reads the torn file as close did.
    with open(path, "wb") as f:
        f.write(torn)
    [d017] = [f for f in q.data_doctor(out)["findings"] if f["code"] == "D017"]
    assert d017["message"] == (
        "episode 1 feature 'cam': the span 0..0.13333333333333333s lies in %s, which is cut off %s, %s — cut the file "
        "at offset %d, where that sample starts" % (rel, inner, cut_at, end - 3)
    )


EPISODE_1 = "videos/cam/chunk-000/file-001.mp4"


def finishes(robot, out):
    """Recovery finishes the recording (a second recorder then meets a
    finished dataset), and the doctor finds every span decodable."""
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out
    assert q.DatasetReaderV3.open(out).total_episodes == 2
    assert [f["message"] for f in q.data_doctor(out)["findings"] if f["code"] == "D017"] == []


def refusal(robot, out):
    """Recovery's refusal, having checked that it changed nothing."""
    before = tree_files(out)
    with pytest.raises(ValueError) as e:
        recorder(robot, out)
    assert tree_files(out) == before
    return str(e.value)


# Files put in for episode 1's four frames (0..4/30 s in a 30 fps dataset):
# (encoder, muxer options, gop, fps, encoder options), frames encoded, frames
# dropped, and a text of the refusal, or None where lerobot decodes the span
# and recovery finishes.
LATE_OR_MISSING = {
    "x264 plain, a frame short": (("libx264", None, None, 30, None), 3, (), "that mp4 lasts only 0.1s"),
    "x264 fragmented, first frame late": (
        ("libx264", mp4_header.FRAGMENTED, 2, 30, None), 4, (),
        "its frame 0 at 0s is not one that mp4 presents: the frame it presents nearest that time is its frame 0, at "
        "0.03333333333333333s; the file presents its first frame at 0.03333333333333333s, not at 0"),
    "x264 fragmented without B-frames": (("libx264", mp4_header.FRAGMENTED, 2, 30, mp4_header.NO_B_FRAMES), 4, (),
                                         None),
    "15 fps": (("libsvtav1", None, None, 15, None), 2, (), "it presents 15 frames per second on average"),
    "60 fps": (("libsvtav1", None, None, 60, None), 8, (), None),
    "frames 1 and 2 dropped": (("libx264", None, 10, 30, mp4_header.NO_B_FRAMES), 4, (1, 2),
                               "its frame 1 at 0.03333333333333333s is not one that mp4 presents"),
}


@pytest.mark.parametrize("case", sorted(LATE_OR_MISSING))
def test_recovery_asks_for_the_frames_lerobot_decodes(robot, crashed, tmp_path, case):
    # Recovery reads the file as close does: it finishes where every frame
    # the span needs is presented at its time, and otherwise refuses naming
    # the first that is not, changing nothing; the doctor, over the finished
    # dataset given that file back, names the same.
    (codec, options, gop, fps, codec_options), n, drop, text = LATE_OR_MISSING[case]
    out = crashed("own", tmp_path / "ds")
    path = os.path.join(out, EPISODE_1)
    mp4_header.encode_mp4(path, n, fps, codec, options, gop, drop, codec_options)
    if text is None:
        finishes(robot, out)
        return
    message = refusal(robot, out)
    assert message.startswith(
        "writer state: cannot finish the interrupted recording in %s: episode 1 references video 'cam' at %s for "
        "0..0.13333333333333333s, but " % (out, EPISODE_1)), message
    assert text in message, message
    with open(path, "rb") as f:
        case_file = f.read()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(4, 30), 0, 1)
    finishes(robot, out)
    mp4_header.write_mp4(out, "cam", case_file, 0, 1)
    [d017] = [f["message"] for f in q.data_doctor(out)["findings"] if f["code"] == "D017"]
    assert mp4_header.refused_fault(message) in d017, (message, d017)


def test_a_late_first_frame_remuxed_from_zero_finishes_the_recording(robot, crashed, tmp_path):
    # x264 with B-frames writes fragments without an edit list, so its first
    # frame is presented a frame late and recovery refuses. The README's
    # rescue, a stream copy into a plain mp4 moving every packet back by that
    # time, presents the first frame at 0; the recording then finishes with
    # every frame where lerobot looks for it.
    av = pytest.importorskip("av")
    out = crashed("own", tmp_path / "ds")
    path = os.path.join(out, EPISODE_1)
    mp4_header.encode_mp4(path, 4, 30, "libx264", mp4_header.FRAGMENTED, 2)
    assert "its frame 0 at 0s is not one that mp4 presents" in refusal(robot, out)
    remuxed = str(tmp_path / "remuxed.mp4")
    mp4_header.stream_copy(path, remuxed, from_zero=True)
    os.replace(remuxed, path)
    finishes(robot, out)
    with av.open(path) as c:
        assert [float(f.pts * f.time_base) for f in c.decode(video=0)] == [k / 30 for k in range(4)]


def test_a_torn_fragment_holding_a_saved_span_offers_only_a_cut_that_finishes(robot, crashed, tmp_path):
    # Episode 1's four frames in fragments of three (a keyframe every three
    # frames): its last frame lies in the second fragment, which the crash
    # cut off. Cut at every byte from where the complete fragments end:
    # recovery finishes, or refuses changing nothing. A refusal for a frame
    # the span needs names where the complete fragments end and offers no
    # cut; one that offers a cut is right, cut there the recording finishes.
    out = crashed("own", tmp_path / "base")
    path = os.path.join(out, EPISODE_1)
    mp4_header.encode_mp4(path, 6, 30, "libsvtav1", mp4_header.FRAGMENTED, gop=3)
    with open(path, "rb") as f:
        data = f.read()
    complete, _ = mp4_header.tear(path, "box header")
    verdicts, offered = set(), set()
    for n in range(complete + 1, len(data)):
        with open(path, "wb") as f:
            f.write(data[:n])
        before = tree_files(out)
        with pytest.raises(ValueError) as e:
            recorder(robot, out)
        message = str(e.value)
        if message == "writer state: refusing to overwrite existing dataset at " + out:
            verdicts.add("finished")
            out = crashed("own", tmp_path / ("at %d" % n))
            path = os.path.join(out, EPISODE_1)
            continue
        assert tree_files(out) == before
        cut = re.search(r"the caller must cut the file at offset (\d+)", message)
        if cut:
            verdicts.add("cut")
            offered.add(int(cut.group(1)))
        else:
            verdicts.add("lacks a frame")
            assert "(its complete fragments end at offset %d)" % complete in message, (n, message)
    assert verdicts == {"finished", "cut", "lacks a frame"}
    for at in sorted(offered):
        out = crashed("own", tmp_path / ("cut at %d" % at))
        with open(os.path.join(out, EPISODE_1), "wb") as f:
            f.write(data[:at])
        finishes(robot, out)


@pytest.mark.parametrize("given", [None, {}])
def test_without_video_stats_the_refusal_names_them_and_changes_nothing(robot, crashed, tmp_path, given):
    out = crashed("without", tmp_path / "ds")
    before = tree_files(out)
    with pytest.raises(ValueError) as e:
        recorder(robot, out, video_stats=given)
    assert str(e.value) == (
        "writer state: cannot finish the interrupted recording in %s: video feature 'cam' has no pixel stats; call "
        "set_video_stats('cam', …) before finalize — write what it names, pass video_stats={...} to RecorderV3, or "
        "remove %s/meta/quorvel_staging to discard it" % (out, out)
    )
    assert tree_files(out) == before


def with_(key, **changes):
    kw = dict(GIVEN, **changes)
    return key, {k: v for k, v in kw.items() if v is not None}


BAD = [
    with_("nope"),
    with_("observation.state"),
    with_("cam", min=[0.0, 0.1]),
    with_("cam", std=[0.2, float("nan"), 0.05]),
    with_("cam", mean=[0.5, float("inf"), 0.125]),
    with_("cam", count=[3, 4]),
    with_("cam", count=None),  # missing
    with_("cam", median=[0.5] * 3),
    with_("cam", min="abc"),
    with_("cam", count=[-1]),
]


@pytest.mark.parametrize("key, kwargs", BAD)
def test_bad_video_stats_are_refused_as_set_video_stats_refuses_them(robot, crashed, tmp_path, key, kwargs):
    live = recorder(robot, str(tmp_path / "live"))
    with pytest.raises(Exception) as direct:
        live.set_video_stats(key, **kwargs)
    assert isinstance(direct.value, (ValueError, TypeError, OverflowError))

    out = crashed("without", tmp_path / "ds")
    before = tree_files(out)
    fresh = str(tmp_path / "fresh")
    for root in (out, fresh):
        # A good entry beside the bad one does not let it through.
        with pytest.raises(type(direct.value)) as e:
            recorder(robot, root, video_stats={"cam": GIVEN, key: kwargs} if key != "cam" else {key: kwargs})
        assert str(e.value) == str(direct.value)
    assert tree_files(out) == before
    assert not os.path.exists(fresh)


def test_video_stats_argument_forms(robot, tmp_path):
    assert q.RecorderV3.__text_signature__ == (
        "(robot, out, fps=30, image_features=None, video_features=None, *, video_stats=None, finish_without=None)"
    )
    out = str(tmp_path / "ds")
    with pytest.raises(TypeError):
        q.RecorderV3(robot, out, 30, None, VIDEO, {"cam": GIVEN})  # keyword-only
    for bad in ([("cam", GIVEN)], {"cam": [GIVEN]}, {1: GIVEN}):
        with pytest.raises(TypeError) as e:
            recorder(robot, out, video_stats=bad)
        assert "while processing 'video_stats'" in getattr(e.value, "__notes__", [])
    assert not os.path.exists(out)


def test_a_new_recording_never_uses_video_stats(robot, tmp_path):
    out = str(tmp_path / "ds")
    rec = recorder(robot, out, video_stats={"cam": GIVEN})
    rec.start_episode("t")
    for i in range(3):
        rec.append([0.0] * 3, [0.0] * 3, i / 30.0)
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(3, 30))
    rec.register_episode_video("cam", 0, 0, 0.0, 0.1)
    rec.finalize_episode()
    with pytest.raises(ValueError) as e:
        rec.close()
    assert str(e.value) == (
        "writer state: video feature 'cam' has no pixel stats; call set_video_stats('cam', …) before finalize"
    )
    rec.set_video_stats("cam", **OWN)
    assert rec.close() == out
    with open(os.path.join(out, "meta", "stats.json")) as f:
        assert json.load(f)["cam"] == nested(OWN)
