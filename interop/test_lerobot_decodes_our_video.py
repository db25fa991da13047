"""LeRobot decodes the video of a RecorderV3 dataset frame for frame, from a
plain mp4 and from a fragmented one as streaming pipelines write it (an empty
moov, the frames in moof/mdat fragments): two episodes one after another in one
AV1 file, every frame and every history window equal to PyAV's own decode. A
fragmented file whose last fragment a crash cut off decodes as its complete
fragments do, where the recorder accepts it, and fails where it refuses it."""
import os

import numpy as np
import pytest

from interop_data import (
    FPS,
    IMG,
    assert_same_frames,
    assert_stats_close,
    expected_frames,
    frames,
    make_episodes,
    need,
    need_lerobot,
    numpy_stats,
    robot,
)
from quorvel import _quorvel as qv

VH, VW = 48, 64  # the frame size mp4_header.encode_mp4 writes
VIDEO_PLAN = [(6, "pick"), (9, "place the cube")]


def decode_all(path):
    """(seconds, RGB pixels) of every frame PyAV decodes from the file."""
    import av

    with av.open(path) as c:
        return [(float(f.pts * f.time_base), f.to_ndarray(format="rgb24")) for f in c.decode(video=0)]


def need_av1():
    """PyAV with an AV1 encoder, as LeRobot encodes; the recorder too."""
    need("RecorderV3")
    av = pytest.importorskip("av")
    try:
        av.codec.Codec("libsvtav1", "w")
    except Exception as e:
        pytest.skip("this PyAV has no libsvtav1 encoder (%s)" % e)
    return av


def record(root, episodes, plan, want):
    """A RecorderV3 recording of the episodes, their frames registered back to
    back in one AV1 file (written by the caller), its video stats those of
    the frames `want`; returned unclosed."""
    rec = qv.RecorderV3(robot(), str(root), fps=FPS, video_features=[(IMG, VH, VW, 3, "av1", "yuv420p")])
    start = 0
    for ep, (n, _) in zip(episodes, plan):
        rec.start_episode(ep["task"])
        for i in range(n):
            rec.append(ep["state"][i].tolist(), ep["action"][i].tolist(), ep["t"][i])
        rec.register_episode_video(IMG, 0, 0, start / FPS, (start + n) / FPS)
        rec.finalize_episode()
        start += n
    rec.set_video_stats(IMG, **{k: v.reshape(-1).tolist() for k, v in numpy_stats(want)[IMG].items()})
    return rec


@pytest.mark.parametrize("fragmented", [False, True], ids=["plain", "fragmented"])
# LeRobot 0.4 decodes through torchvision's VideoReader, which warns of its own removal.
@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_lerobot_decodes_our_video_frame_for_frame(tmp_path, fragmented):
    LeRobotDataset = need_lerobot()
    need_av1()
    import mp4_header
    import torch

    episodes = make_episodes(plan=VIDEO_PLAN)
    total = sum(n for n, _ in VIDEO_PLAN)
    root = tmp_path / "video"
    path = os.path.join(str(root), "videos", IMG, "chunk-000", "file-000.mp4")
    # A keyframe every 4 frames: LeRobot's PyAV decoder seeks to the keyframe
    # before each query, inside the second fragment and later ones.
    mp4_header.encode_mp4(path, total, FPS, "libsvtav1", mp4_header.FRAGMENTED if fragmented else None, gop=4)
    boxes = mp4_header.top_level_boxes(path)
    assert (b"moof" in boxes) == fragmented, boxes

    # PyAV's decode is the reference: frame k at k / fps from the first, each
    # the flat grey encode_mp4 wrote (7 k) within the codec's loss.
    ref = decode_all(path)
    assert len(ref) == total
    for k, (t, px) in enumerate(ref):
        assert abs(t - k / FPS) < 1e-6, (k, t)
        assert px.shape == (VH, VW, 3)
        assert abs(px.astype(np.float64).mean() - 7 * k) <= 2, (k, px.mean())
    want = expected_frames(episodes)
    for k, f in enumerate(want):
        f[IMG] = ref[k][1]
    assert record(root, episodes, VIDEO_PLAN, want).close() == str(root)

    # PyAV by name: LeRobot's first choice, torchcodec, loads only beside the
    # system's FFmpeg libraries, and lerobot 0.4 picks it whenever installed.
    ds = LeRobotDataset("local/video", root=str(root), video_backend="pyav")
    assert (ds.meta.video_keys, ds.meta.total_episodes, len(ds)) == ([IMG], len(VIDEO_PLAN), total)
    got = frames(ds)
    assert all(f["image_scale_exact"] for f in got)
    assert_same_frames(got, want)
    assert_stats_close(ds.meta.stats, numpy_stats(want))

    # A history window as training reads it: one frame back and one ahead,
    # held to the episode's own frames at its bounds, batched.
    window = LeRobotDataset(
        "local/video", root=str(root), video_backend="pyav", delta_timestamps={IMG: [-1 / FPS, 0, 1 / FPS]}
    )
    batch = next(iter(torch.utils.data.DataLoader(window, batch_size=total, shuffle=False)))
    assert tuple(batch[IMG].shape) == (total, 3, 3, VH, VW)
    pixels = (batch[IMG] * 255).round().byte().permute(0, 1, 3, 4, 2).numpy()
    pads = batch[IMG + "_is_pad"].numpy()
    for k, f in enumerate(want):
        first = k - f["frame_index"]
        last = first + VIDEO_PLAN[f["episode_index"]][0] - 1
        for d in range(3):
            j = k + d - 1
            assert pads[k, d] == (j < first or j > last), (k, d)
            np.testing.assert_array_equal(pixels[k, d], ref[min(max(j, first), last)][1], err_msg="%d %+d" % (k, d - 1))


@pytest.mark.parametrize("cut", ["box header", "half moof", "cut mdat"])
@pytest.mark.filterwarnings("ignore:The video decoding and encoding capabilities of torchvision:UserWarning")
def test_lerobot_decodes_the_complete_fragments_of_a_torn_mp4(tmp_path, cut):
    # The encoder went on into a third episode and was killed in its first
    # fragment (a keyframe every two frames, as lerobot encodes, so a
    # fragment per two frames). Cut in a box header or in the moof, the file
    # closes and LeRobot decodes both episodes frame for frame. Cut inside a
    # sample, the close refuses naming where that sample starts, and LeRobot
    # indeed fails on that file; cut there, it closes and decodes.
    LeRobotDataset = need_lerobot()
    av = need_av1()
    import mp4_header

    plan = [(6, "pick"), (8, "place the cube")]
    episodes = make_episodes(plan=plan)
    total = sum(n for n, _ in plan)
    root = tmp_path / "video"
    path = os.path.join(str(root), "videos", IMG, "chunk-000", "file-000.mp4")
    mp4_header.encode_mp4(path, total + 2, FPS, "libsvtav1", mp4_header.FRAGMENTED, gop=2)
    ref = decode_all(path)[:total]
    _, end = mp4_header.tear(path, cut)
    with open(path, "rb") as f:
        torn = f.read()
    want = expected_frames(episodes)
    for k, f in enumerate(want):
        f[IMG] = ref[k][1]

    rec = record(root, episodes, plan, want)
    if cut == "cut mdat":
        with pytest.raises(ValueError) as e:
            rec.close()
        assert "cut the file at offset %d, where that sample starts" % (end - 3) in str(e.value)
        with open(path, "r+b") as f:
            f.truncate(end - 3)
    assert rec.close() == str(root)

    ds = LeRobotDataset("local/video", root=str(root), video_backend="pyav")
    assert len(ds) == total
    assert_same_frames(frames(ds), want)
    if cut == "cut mdat":
        with open(path, "wb") as f:
            f.write(torn)
        # The decoder reaches the cut sample before it gives out the last
        # episode's last frame.
        ds = LeRobotDataset("local/video", root=str(root), video_backend="pyav")
        with pytest.raises(av.error.InvalidDataError):
            ds[total - 1]
