"""Episodes one after another in one mp4, the file cut by a crash: recovery
judges every span on the file together. A refusal that offers to cut the file
offers it only where every span is held before the cut, and cut there the
recording finishes; any other refusal offers no cut and names the first span
that lacks frames. A refused recovery changes nothing."""
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

import mp4_header
import quorvel as q
from recording_fixtures import tree_files, write_arm3_urdf

av = pytest.importorskip("av")

KEY = "cam"
VIDEO = [(KEY, 48, 64, 3, "h264", "yuv420p")]
STATS = {KEY: dict(min=[0] * 3, max=[1] * 3, mean=[0.5] * 3, std=[0.1] * 3, count=[25])}
MP4 = os.path.join("videos", KEY, "chunk-000", "file-000.mp4")

# Episodes of the given lengths saved back to back on one mp4, then SIGKILL.
CHILD = """
import sys
import quorvel._quorvel as q
robot = q.Robot.from_urdf(sys.argv[1])
rec = q.RecorderV3(robot, sys.argv[2], fps=30, video_features=[(%r, 48, 64, 3, "h264", "yuv420p")])
start = 0
for e, n in enumerate(int(x) for x in sys.argv[3].split(",")):
    rec.start_episode("task %%d" %% e)
    for i in range(n):
        rec.append([0.1 * e] * 3, [0.2 * i] * 3, i / 30)
    rec.register_episode_video(%r, 0, 0, start / 30, (start + n) / 30)
    rec.finalize_episode()
    start += n
print("saved", flush=True)
sys.stdin.read()
""" % (KEY, KEY)


@pytest.fixture(scope="module")
def urdf(tmp_path_factory):
    return write_arm3_urdf(tmp_path_factory.mktemp("robot"))


def crashed(urdf, out, lengths):
    child = subprocess.Popen([sys.executable, "-c", CHILD, urdf, out, ",".join(map(str, lengths))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert line == "saved\n", child.stderr.read()
    return out


def recover(urdf, out, **kw):
    """"finished", or the refusal's text (the tree unchanged)."""
    before = tree_files(out)
    try:
        q.RecorderV3(q.Robot.from_urdf(urdf), out, fps=30, video_features=VIDEO, video_stats=STATS, **kw)
    except ValueError as e:
        if str(e) == "writer state: refusing to overwrite existing dataset at " + out:
            return "finished"
        assert tree_files(out) == before, str(e)
        return str(e)
    raise AssertionError("a crashed recording reopened as a new one")


# Episode lengths on the file, frames encoded (25, a keyframe every 5), the
# muxer, and where the cuts fall: every byte of the last fragment, or a stride
# through the last fifth of a plain file's media.
CASES = {
    "two episodes, the torn fragment holds saved frames": ([10, 15], mp4_header.FRAGMENTED, 1),
    "two episodes, the torn fragment holds none": ([10, 10], mp4_header.FRAGMENTED, 1),
    "three episodes, the torn fragment holds saved frames": ([8, 8, 9], mp4_header.FRAGMENTED, 1),
    "three episodes in a faststart file": ([8, 8, 9], {"movflags": "+faststart"}, 7),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_cut_is_offered_only_where_every_span_on_the_file_is_held(urdf, tmp_path, case):
    lengths, options, stride = CASES[case]
    base = crashed(urdf, str(tmp_path / "base"), lengths)
    whole = str(tmp_path / "whole.mp4")
    mp4_header.encode_mp4(whole, 25, 30, "mpeg4", options, gop=5)
    with open(whole, "rb") as f:
        data = f.read()
    if options is mp4_header.FRAGMENTED:
        first = [at for kind, at, _ in mp4_header.boxes(whole) if kind == b"moof"][-1]
    else:
        [(_, at, size)] = [b for b in mp4_header.boxes(whole) if b[0] == b"moov"]
        first = len(data) - (len(data) - at - size) // 5

    def attempt(n, name, **kw):
        out = str(tmp_path / name)
        shutil.copytree(base, out)
        mp4_header.write_mp4(out, KEY, data[:n])
        return out, recover(urdf, out, **kw)

    def clean(out):
        return [f for f in q.data_doctor(out)["findings"] if f["code"] == "D017"] == []

    verdicts, offered, without = set(), set(), {}
    for n in range(first, len(data), stride):
        out, verdict = attempt(n, "at %d" % n)
        shutil.rmtree(out)
        if verdict == "finished":
            verdicts.add("finished")
            continue
        cut = re.search(r"the caller must cut the file at offset (\d+)", verdict)
        if cut:
            verdicts.add("cut")
            offered.add(int(cut.group(1)))
            continue
        # The last episode, whose frames the cut left out, is named with no
        # cut, and finishing without it is offered.
        verdicts.add("lacks")
        last = len(lengths) - 1
        assert verdict.split(": ", 2)[2].startswith("episode %d references video" % last), verdict
        assert "cut the file" not in verdict and "finish_without=[%d]" % last in verdict, verdict
        # One of each kind: past the frames the file presents, or not held.
        without.setdefault("lasts only" in verdict, n)
    torn_holds_saved = sum(lengths) == 25
    assert "lacks" in verdicts if torn_holds_saved else "lacks" not in verdicts, verdicts
    for at in sorted(offered):
        out, verdict = attempt(at, "cut at %d" % at)
        assert verdict == "finished" and clean(out), (at, verdict)
    # Finishing without the last episode: done, or refused for the cut the
    # spans left on the file still need, which finishes it once made.
    for n in sorted(set(without.values()) | {max(without.values(), default=first)}):
        if not without:
            break
        out, verdict = attempt(n, "without at %d" % n, finish_without=[len(lengths) - 1])
        if verdict != "finished":
            at = int(re.search(r"the caller must cut the file at offset (\d+)", verdict).group(1))
            shutil.rmtree(out)
            out, verdict = attempt(at, "without at %d, cut at %d" % (n, at), finish_without=[len(lengths) - 1])
        assert verdict == "finished" and clean(out), (n, verdict)
        assert q.DatasetReaderV3.open(out).total_episodes == len(lengths) - 1
