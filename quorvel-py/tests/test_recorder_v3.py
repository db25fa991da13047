"""RecorderV3: declaration from a robot, argument conversion, the episode
state table and its messages, video registration, best-effort finalisation on
destruction, and the files pyarrow reads back."""
import gc
import io
import json
import math
import os
import struct

import pyarrow.parquet as pq
import pytest

import quorvel._quorvel as q
import mp4_header

JOINTS = ["j%d" % i for i in range(6)]
NAN_T = (
    "writer state: timestamp {} is not a finite f32 — NaN/inf timestamps poison delta-timestamp windowing and every "
    "timestamp stat"
)
IMAGE_HINT = " (use add_frame_with_images for datasets with image features)"


def chain_urdf(n):
    links = "".join('<link name="l%d"/>' % i for i in range(n + 1))
    joints = "".join(
        '<joint name="j%d" type="revolute"><parent link="l%d"/><child link="l%d"/><origin xyz="0 0 0.1"/>'
        '<axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="10" velocity="2"/></joint>' % (i, i, i + 1)
        for i in range(n)
    )
    return '<robot name="arm6">' + links + joints + "</robot>"


@pytest.fixture
def robot(tmp_path):
    p = tmp_path / "arm6.urdf"
    p.write_text(chain_urdf(6))
    return q.Robot.from_urdf(str(p))


@pytest.fixture
def out(tmp_path):
    return str(tmp_path / "ds")


def png(w=8, h=6, mode="RGB", seed=0):
    Image = pytest.importorskip("PIL.Image")
    import numpy as np

    rng = np.random.default_rng(seed)
    c = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    arr = rng.integers(0, 256, size=(h, w, c) if c > 1 else (h, w), dtype=np.uint8)
    buf = io.BytesIO()
    Image.fromarray(arr, mode).save(buf, format="PNG")
    return buf.getvalue(), arr


def frames(rec, n, t0=0.0, **kw):
    for i in range(n):
        rec.append([0.1 * i] * 6, [0.2 * i] * 6, t0 + i / 30.0, **kw)


def test_declaration_and_close(robot, out):
    rec = q.RecorderV3(robot, out)
    assert os.path.isdir(os.path.join(out, "meta")) and os.path.isdir(os.path.join(out, "data"))
    rec.start_episode("pick")
    frames(rec, 3)
    rec.finalize_episode()
    assert rec.close() == out
    info = json.load(open(os.path.join(out, "meta", "info.json")))
    assert info["robot_type"] == "arm6"
    assert info["fps"] == 30 and info["chunks_size"] == 1000 and info["data_files_size_in_mb"] == 100
    for name in ["observation.state", "action"]:
        assert info["features"][name]["shape"] == [6]
        assert info["features"][name]["names"] == JOINTS
    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == 1 and r.tasks == ["pick"]


def test_close_returns_out_unchanged(robot, tmp_path):
    out = str(tmp_path) + "//ds/./"
    rec = q.RecorderV3(robot, out)
    assert rec.close() == out


@pytest.mark.parametrize(
    "kw,exc,text",
    [
        ({"fps": 0}, ValueError, "writer state: fps must be positive"),
        ({"fps": -1}, OverflowError, None),
        ({"fps": 2**32}, OverflowError, None),
        ({"image_features": [("action", 4, 4, 3)]}, ValueError, "writer state: duplicate feature 'action'"),
        ({"image_features": [("a/b", 4, 4, 3)]}, ValueError, "writer state: feature name 'a/b' may not contain '/'"),
        ({"image_features": [("timestamp", 4, 4, 3)]}, ValueError, "writer state: feature name 'timestamp' is reserved"),
        ({"image_features": [("cam", 0, 64, 3)]}, ValueError,
         "writer state: image feature 'cam': height and width must be >= 1, got 0x64"),
        ({"image_features": [("cam", 4, 4, 5)]}, ValueError, "writer state: image feature 'cam': channels must be 1..=4, got 5"),
        ({"video_features": [("v", 4, 4, 1, "av1", "yuv420p")]}, ValueError,
         "writer state: video feature 'v': channels must be 3 (decoded video frames are RGB), got 1"),
        ({"video_features": [("v", 4, 4, 3, "  ", "yuv420p")]}, ValueError,
         "writer state: video feature 'v': codec and pix_fmt must be non-empty (the container facts lerobot reads back from the mp4)"),
        ({"image_features": "cam"}, TypeError, None),
        ({"image_features": [["cam", 4, 4, 3]]}, TypeError, None),
        ({"image_features": {"cam": (4, 4, 3)}}, TypeError, None),
        ({"image_features": (x for x in [("cam", 4, 4, 3)])}, TypeError, None),
        ({"image_features": [("cam", 4, 4)]}, TypeError, None),
        ({"image_features": [("cam", -4, 4, 3)]}, OverflowError, None),
        ({"video_features": [("v", 4, 4, 3, "av1")]}, TypeError, None),
    ],
)
def test_constructor_refusals(robot, out, kw, exc, text):
    with pytest.raises(exc) as e:
        q.RecorderV3(robot, out, **kw)
    if text is not None:
        assert str(e.value) == text
    assert not os.path.exists(out)


def test_robot_without_joints(tmp_path, out):
    p = tmp_path / "rigid.urdf"
    p.write_text('<robot name="rigid"><link name="base"/></robot>')
    with pytest.raises(ValueError, match=r"^writer state: feature 'observation.state' must have dim >= 1$"):
        q.RecorderV3(q.Robot.from_urdf(str(p)), out)


def test_existing_and_live_datasets(robot, out):
    first = q.RecorderV3(robot, out)
    # A second writer on a live recording's directory would clobber its files.
    with pytest.raises(ValueError) as e:
        q.RecorderV3(robot, out)
    assert str(e.value) == "writer state: another writer is recording into %s; close it first" % out
    first.close()
    with pytest.raises(ValueError) as e:
        q.RecorderV3(robot, out)
    assert str(e.value) == "writer state: refusing to overwrite existing dataset at " + out


def test_state_table(robot, out):
    rec = q.RecorderV3(robot, out)
    for call, text in [
        (lambda: rec.append([0.0] * 6, [0.0] * 6, 0.0), "no open episode; call start_episode(task) before append()"),
        (lambda: rec.register_episode_video("v", 0, 0, 0.0, 1.0),
         "no open episode; call start_episode(task) before register_episode_video()"),
        (lambda: rec.finalize_episode(), "no open episode; call start_episode(task) before finalize_episode()"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    with pytest.raises(ValueError) as e:
        rec.append([math.nan], [0.0], 0.0)
    assert str(e.value) == "state contains a non-finite value (NaN/Inf)"
    with pytest.raises(ValueError) as e:
        rec.append([0.0], [math.inf], 0.0)
    assert str(e.value) == "action contains a non-finite value (NaN/Inf)"

    rec.start_episode("")
    with pytest.raises(ValueError, match=r"^episode already open; call finalize_episode\(\) before start_episode\(\)$"):
        rec.start_episode("x")
    with pytest.raises(ValueError) as e:
        rec.finalize_episode()
    assert str(e.value) == "writer state: no frames buffered; call add_frame first"
    with pytest.raises(ValueError, match=r"^episode still open; call finalize_episode\(\) before close\(\)$"):
        rec.close()
    frames(rec, 2)
    rec.finalize_episode()
    path = rec.close()
    assert path == out
    with pytest.raises(ValueError, match="^recorder already closed$"):
        rec.close()
    for call in [lambda: rec.start_episode("t"), lambda: rec.set_video_stats("v", min=[], max=[], mean=[], std=[], count=[])]:
        with pytest.raises(ValueError, match="^recorder is closed$"):
            call()
    # Closed: the episode calls still report the missing episode first.
    for call, text in [
        (lambda: rec.append([0.0] * 6, [0.0] * 6, 0.0), "no open episode; call start_episode(task) before append()"),
        (lambda: rec.register_episode_video("v", 0, 0, 0.0, 1.0),
         "no open episode; call start_episode(task) before register_episode_video()"),
        (lambda: rec.finalize_episode(), "no open episode; call start_episode(task) before finalize_episode()"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    assert q.DatasetReaderV3.open(out).tasks == [""]


def test_frame_refusals(robot, out):
    rec = q.RecorderV3(robot, out)
    rec.start_episode("t")
    cases = [
        (([0.0] * 5, [0.0] * 6, 0.0), {}, "feature 'observation.state': expected 6 values, got 5"),
        (([0.0] * 6, [0.0] * 5, 0.0), {}, "feature 'action': expected 6 values, got 5"),
        (([0.0] * 6, [0.0] * 6, math.nan), {}, NAN_T.format("NaN")),
        (([0.0] * 6, [0.0] * 6, 1e39), {}, NAN_T.format("1" + "0" * 39)),
        (([1e39] + [0.0] * 5, [0.0] * 6, 0.0), {},
         "writer state: feature 'observation.state' dof 0: value " + "1" + "0" * 39
         + " is not a finite f32 — NaN/inf values poison stats and training losses"),
        (([0.0] * 6, [0.0] * 6, 0.0), {"images": {"cam": b"x"}}, "writer state: unknown image feature 'cam'"),
    ]
    for args, kw, text in cases:
        with pytest.raises(ValueError) as e:
            rec.append(*args, **kw)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        rec.append("abcdef", [0.0] * 6, 0.0)
    with pytest.raises(TypeError):
        rec.append([0.0] * 6, [0.0] * 6, 0.0, images={"cam": "text"})
    rec.append([0.0] * 6, [0.0] * 6, 0.0)
    rec.finalize_episode()
    rec.close()
    assert q.DatasetReaderV3.open(out).read_episode(0)[2] == [0.0]


def test_images(robot, out):
    a, arr_a = png(8, 6, "RGB", 1)
    b, arr_b = png(8, 6, "L", 2)
    rec = q.RecorderV3(robot, out, image_features=[("cam.rgb", 6, 8, 3), ("cam.grey", 6, 8, 1)])
    rec.start_episode("look")
    with pytest.raises(ValueError) as e:
        rec.append([0.0] * 6, [0.0] * 6, 0.0)
    assert str(e.value) == "writer state: frame has 0 image features, dataset declares 2" + IMAGE_HINT
    with pytest.raises(ValueError) as e:
        rec.append([0.0] * 6, [0.0] * 6, 0.0, images={"cam.rgb": b, "cam.grey": a})
    assert str(e.value) == (
        "invalid dataset: image feature 'cam.rgb': decoded 6x8x1 (h x w x channels), spec declares 6x8x3"
    )
    # The dict's order does not matter; bytearray and int sequences are bytes too.
    rec.append([0.0] * 6, [0.0] * 6, 0.0, images={"cam.rgb": a, "cam.grey": b})
    rec.append([0.0] * 6, [0.0] * 6, 1 / 30, images={"cam.grey": bytearray(b), "cam.rgb": list(a)})
    rec.finalize_episode()
    rec.close()
    stats = json.load(open(os.path.join(out, "meta", "stats.json")))
    import numpy as np

    v = arr_a.reshape(-1, 3) / 255.0
    assert [c[0][0] for c in stats["cam.rgb"]["min"]] == v.min(axis=0).tolist()
    np.testing.assert_allclose([c[0][0] for c in stats["cam.rgb"]["mean"]], v.mean(axis=0), rtol=0, atol=1e-12)
    np.testing.assert_allclose([c[0][0] for c in stats["cam.rgb"]["std"]], v.std(axis=0), rtol=0, atol=1e-12)
    assert stats["cam.rgb"]["count"] == [2]
    r = q.DatasetReaderV3.open(out)
    assert r.read_episode_images(0)["cam.rgb"] == [a, a]


def test_images_are_stored_in_the_declared_layout(robot, out):
    # A palette PNG is accepted for a 3-channel feature (a 4-channel one with a
    # transparency chunk) and stored as the RGB (RGBA) image it decodes to, so
    # Pillow, and LeRobot through it, reads the declared channels rather than
    # palette indices; a PNG already in that layout is stored as given.
    Image = pytest.importorskip("PIL.Image")
    import numpy as np

    rgb, arr = png(8, 6, "RGB", 3)
    rgba, _ = png(8, 6, "RGBA", 4)

    def palette(src, **save):
        buf = io.BytesIO()
        Image.open(io.BytesIO(src)).convert("RGB").quantize(colors=12).save(buf, format="PNG", **save)
        assert Image.open(io.BytesIO(buf.getvalue())).mode == "P"
        return buf.getvalue()

    pal, pal_trns = palette(rgb), palette(rgba, transparency=3)
    rec = q.RecorderV3(robot, out, image_features=[("cam", 6, 8, 3), ("mask", 6, 8, 4)])
    rec.start_episode("look")
    rec.append([0.0] * 6, [0.0] * 6, 0.0, images={"cam": pal, "mask": pal_trns})
    rec.append([0.0] * 6, [0.0] * 6, 1 / 30, images={"cam": rgb, "mask": rgba})
    rec.finalize_episode()
    rec.close()

    table = pq.read_table(os.path.join(out, "data", "chunk-000", "file-000.parquet"))
    cam = [cell["bytes"] for cell in table.column("cam").to_pylist()]
    mask = [cell["bytes"] for cell in table.column("mask").to_pylist()]
    for stored, original, mode in ((cam[0], pal, "RGB"), (mask[0], pal_trns, "RGBA")):
        img = Image.open(io.BytesIO(stored))
        assert img.mode == mode
        expanded = np.asarray(Image.open(io.BytesIO(original)).convert(mode))
        assert np.array_equal(np.asarray(img), expanded)
    assert np.asarray(Image.open(io.BytesIO(mask[0])))[..., 3].min() == 0, "the transparency chunk became alpha"
    assert (cam[1], mask[1]) == (rgb, rgba)

    # The statistics are those of the expanded pixels.
    stats = json.load(open(os.path.join(out, "meta", "stats.json")))
    v = np.concatenate([np.asarray(Image.open(io.BytesIO(pal)).convert("RGB")).reshape(-1, 3), arr.reshape(-1, 3)])
    v = v / 255.0
    assert [c[0][0] for c in stats["cam"]["min"]] == v.min(axis=0).tolist()
    assert [c[0][0] for c in stats["cam"]["max"]] == v.max(axis=0).tolist()
    np.testing.assert_allclose([c[0][0] for c in stats["cam"]["mean"]], v.mean(axis=0), rtol=0, atol=1e-12)


def with_trailing_zeros(arr, zeros):
    """An RGB PNG of arr whose one zlib stream goes on with `zeros` zero bytes after its rows."""
    import zlib

    h, w, _ = arr.shape
    c = zlib.compressobj(9)
    body = c.compress(b"".join(b"\x00" + arr[r].tobytes() for r in range(h)))
    block = bytes(1 << 20)
    for _ in range(zeros // len(block)):
        body += c.compress(block)
    body += c.flush()

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", body) + chunk(b"IEND", b""))


def test_compressed_data_past_the_image_changes_nothing(robot, tmp_path):
    # A frame whose zlib stream holds 64 MiB of zeros after its rows (64 KB on
    # disk; the decoder stops at the last row) records, diagnoses and splits
    # exactly as the bare image does, and is stored as given.
    Image = pytest.importorskip("PIL.Image")
    import numpy as np

    bare, arr = png(8, 6, "RGB", 5)
    tailed = with_trailing_zeros(arr, 64 << 20)
    assert len(tailed) > 60000
    assert np.array_equal(np.asarray(Image.open(io.BytesIO(tailed))), arr)
    roots = {}
    for label, frame in (("tailed", tailed), ("bare", bare)):
        root = roots[label] = str(tmp_path / label)
        rec = q.RecorderV3(robot, root, image_features=[("cam", 6, 8, 3)])
        rec.start_episode("look")
        rec.append([0.0] * 6, [0.0] * 6, 0.0, images={"cam": frame})
        rec.append([0.1] * 6, [0.1] * 6, 1 / 30, images={"cam": bare})
        rec.finalize_episode()
        rec.close()
    assert q.DatasetReaderV3.open(roots["tailed"]).read_episode_images(0)["cam"] == [tailed, bare]

    def meta(root, name):
        with open(os.path.join(root, "meta", name), "rb") as f:
            return f.read()

    assert meta(roots["tailed"], "stats.json") == meta(roots["bare"], "stats.json")
    assert q.data_doctor(roots["tailed"])["findings"] == q.data_doctor(roots["bare"])["findings"]
    q.dataset_split_episode(roots["tailed"], 0, 1)
    r = q.DatasetReaderV3.open(roots["tailed"])
    assert [r.read_episode_images(e)["cam"] for e in range(2)] == [[tailed], [bare]]


def test_destruction_finalises(robot, out):
    rec = q.RecorderV3(robot, out)
    for task in ["a", "b"]:
        rec.start_episode(task)
        frames(rec, 3)
        rec.finalize_episode()
    rec.start_episode("unsaved")
    frames(rec, 2)
    del rec
    gc.collect()
    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == 2


def video_recorder(robot, out):
    return q.RecorderV3(robot, out, fps=30, video_features=[("cam", 48, 64, 3, "av1", "yuv420p")])


def write_mp4(out, chunk=0, file=0, seconds=2):
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(30 * seconds, 30), chunk, file)


def test_video_close_refused_then_mended(robot, out):
    rec = video_recorder(robot, out)
    rec.set_video_stats("cam", min=[0, 0, 0], max=[1, 1, 1], mean=[0.5] * 3, std=[0.1] * 3, count=[60])  # idle
    rec.start_episode("t")
    frames(rec, 60)
    with pytest.raises(ValueError) as e:
        rec.finalize_episode()
    assert "has no registration for the episode being saved" in str(e.value)
    rec.register_episode_video("cam", 0, 0, 0.0, 2.0)
    rec.finalize_episode()
    with pytest.raises(ValueError) as e:
        rec.close()
    assert str(e.value) == (
        "writer state: episode 0 references video 'cam' at videos/cam/chunk-000/file-000.mp4, which does not exist "
        "under %s — the caller must write the mp4 before the dataset is closed" % out
    )
    assert not os.path.exists(os.path.join(out, "meta", "info.json"))
    write_mp4(out)
    assert rec.close() == out
    eps = pq.read_table(os.path.join(out, "meta", "episodes", "chunk-000", "file-000.parquet")).to_pylist()
    assert eps[0]["videos/cam/to_timestamp"] == 2.0
    stats = json.load(open(os.path.join(out, "meta", "stats.json")))
    assert stats["cam"]["mean"] == [[[0.5]], [[0.5]], [[0.5]]]


# The refusal of a span of 16 frames at 30 fps registered against an mp4 of 15.
SIXTEEN_FRAMES_IN_FIFTEEN = (
    "writer state: episode 0 references video 'cam' at videos/cam/chunk-000/file-000.mp4 for "
    "0..0.5333333333333333s, but that mp4 lasts only 0.5s — lerobot would fail to decode the frames past its "
    "end; the caller must write the whole span into the mp4 before the dataset is closed")


@pytest.mark.parametrize("codec, fragmented", [("libx264", False), ("libsvtav1", False), ("libsvtav1", True)])
def test_close_reads_real_mp4_durations(robot, out, codec, fragmented):
    # A span of all 15 encoded frames closes; one of 16 frames reaches past
    # the last frame ffmpeg decodes, and close names the file's 0.5 s. A
    # streaming pipeline's fragmented mp4 (an empty moov, its durations 0, and
    # the frames in four fragments after it) is read the same.
    for n, ok in ((15, True), (16, False)):
        root = os.path.join(out, "%s_%s_%d" % (codec, fragmented, n))
        rec = q.RecorderV3(robot, root, fps=30, video_features=[("cam", 48, 64, 3, codec, "yuv420p")])
        rec.set_video_stats("cam", min=[0] * 3, max=[1] * 3, mean=[0.5] * 3, std=[0.1] * 3, count=[n])
        rec.start_episode("t")
        frames(rec, n)
        rec.register_episode_video("cam", 0, 0, 0.0, n / 30.0)
        rec.finalize_episode()
        path = os.path.join(root, "videos", "cam", "chunk-000", "file-000.mp4")
        if fragmented:
            pts = mp4_header.encode_mp4(path, 15, 30, codec, mp4_header.FRAGMENTED, gop=4)
            assert mp4_header.top_level_boxes(path) == [b"ftyp", b"moov"] + [b"moof", b"mdat"] * 4 + [b"mfra"]
        else:
            pts = mp4_header.encode_mp4(path, 15, 30, codec)
        assert len(pts) == 15 and abs(pts[-1] - 14 / 30.0) < 1e-4  # what lerobot decodes
        if ok:
            assert rec.close() == root
            continue
        with pytest.raises(ValueError) as e:
            rec.close()
        assert str(e.value) == SIXTEEN_FRAMES_IN_FIFTEEN


def test_destruction_with_a_pending_registration_keeps_saved_episodes(robot, out):
    rec = video_recorder(robot, out)
    rec.set_video_stats("cam", min=[0, 0, 0], max=[1, 1, 1], mean=[0.5] * 3, std=[0.1] * 3, count=[30])
    rec.start_episode("t")
    frames(rec, 30)
    rec.register_episode_video("cam", 0, 0, 0.0, 1.0)
    rec.finalize_episode()
    rec.start_episode("t")
    frames(rec, 30)
    rec.register_episode_video("cam", 0, 0, 1.0, 2.0)
    write_mp4(out)
    del rec
    gc.collect()
    assert q.DatasetReaderV3.open(out).total_episodes == 1


def test_video_registration_and_stats_refusals(robot, out):
    rec = video_recorder(robot, out)
    rec.start_episode("t")
    with pytest.raises(ValueError) as e:
        rec.register_episode_video("observation.state", 0, 0, 0.0, 1.0)
    assert str(e.value) == "writer state: 'observation.state' is not a declared video feature of this dataset"
    with pytest.raises(OverflowError):
        rec.register_episode_video("cam", -1, 0, 0.0, 1.0)
    with pytest.raises(ValueError) as e:
        rec.set_video_stats("cam", min=[0, 0], max=[1, 1, 1], mean=[0.5] * 3, std=[0.1] * 3, count=[1])
    assert str(e.value) == "writer state: video feature 'cam': min has 2 entries, the feature has 3 channels"
    with pytest.raises(TypeError):
        rec.set_video_stats("cam", [0, 0, 0], [1, 1, 1], [0.5] * 3, [0.1] * 3, [1])


def test_destruction_refused_by_a_video_check_keeps_the_rows(robot, out):
    rec = video_recorder(robot, out)
    rec.start_episode("t")
    frames(rec, 30)
    rec.register_episode_video("cam", 0, 0, 0.0, 1.0)
    rec.finalize_episode()
    del rec  # no video statistics, no mp4: no metadata, but the rows stay
    gc.collect()
    assert not os.path.exists(os.path.join(out, "meta", "info.json"))
    path = os.path.join(out, "data", "chunk-000", "file-000.parquet")
    assert pq.read_table(path).num_rows == 30
    assert sorted(os.listdir(os.path.join(out, "data", "chunk-000"))) == ["file-000.parquet"]


def test_one_joint_robot_records_plain_float_columns(tmp_path, out):
    """LeRobot stores a feature of shape [1] as a plain float32 column and
    refuses to cast a list of one element to it: a 1-dof recording writes that
    form, and reads back through our reader."""
    p = tmp_path / "one.urdf"
    p.write_text(chain_urdf(1))
    rec = q.RecorderV3(q.Robot.from_urdf(str(p)), out)
    sent = {}
    for e, n in enumerate([3, 5]):
        rec.start_episode("slide")
        sent[e] = [(0.1 * i + e, -0.3 * i) for i in range(n)]
        for i, (s, a) in enumerate(sent[e]):
            rec.append([s], [a], i / 30.0)
        rec.finalize_episode()
    rec.close()

    schema = pq.read_schema(os.path.join(out, "data", "chunk-000", "file-000.parquet"))
    for name in ["observation.state", "action"]:
        f = schema.field(name)
        assert (str(f.type), f.nullable) == ("float", True)
    info = json.load(open(os.path.join(out, "meta", "info.json")))
    for name in ["observation.state", "action"]:
        assert info["features"][name] == {"dtype": "float32", "shape": [1], "names": ["j0"], "fps": 30}
    # Statistics keep one entry per dof.
    stats = json.load(open(os.path.join(out, "meta", "stats.json")))
    assert stats["action"]["count"] == [8] and len(stats["action"]["mean"]) == 1

    f32 = lambda x: struct.unpack("f", struct.pack("f", x))[0]  # noqa: E731
    r = q.DatasetReaderV3.open(out)
    assert r.ndof == 1
    for e, rows in sent.items():
        states, actions, ts = r.read_episode(e)
        assert states == [[f32(s)] for s, _ in rows] and actions == [[f32(a)] for _, a in rows]
        assert len(ts) == len(rows)


def _lerobot_misses(path, from_s, n, fps):
    """The span's frame numbers for which PyAV presents no frame at
    from_s + k / fps within lerobot's 1e-4 s, or every frame if the file does
    not decode."""
    import av
    try:
        with av.open(path) as c:
            got = [float(f.pts * f.time_base) for f in c.decode(video=0)]
    except av.FFmpegError:
        return list(range(n))
    return [k for k in range(n) if not any(abs(t - (from_s + k / fps)) < 1e-4 for t in got)]


# Files lerobot decodes at other times than their length says: x264 with
# B-frames (its plain mp4 counts the decoder delay in its length; fragmented,
# it has no edit list and presents its first frame late), other frame rates,
# frames the encoder dropped, and a faststart file cut after its header.
# Each: ((encoder, muxer options, gop, fps, encoder options), frames
# encoded, dropped, frames registered at 30 fps, cut to this share of the
# media after the header, a text of the refusal or None).
LEROBOT_TIMES = {
    "x264 plain, every frame": (("libx264", None, None, 30, None), 20, (), 20, None, None),
    "x264 plain, one frame more": (("libx264", None, None, 30, None), 20, (), 21, None,
                                   "that mp4 lasts only 0.6666666666666666s"),
    "x264 faststart, one frame more": (("libx264", {"movflags": "+faststart"}, None, 30, None), 20, (), 21, None,
                                       "that mp4 lasts only 0.6666666666666666s"),
    "x264 fragmented, first frame late": (("libx264", mp4_header.FRAGMENTED, 2, 30, None), 30, (), 30, None,
                                          "its frame 0 at 0s is not one that mp4 presents"),
    "x264 fragmented at gop 10": (("libx264", mp4_header.FRAGMENTED, 10, 30, None), 30, (), 28, None,
                                  "its frame 0 at 0s is not one that mp4 presents"),
    "x264 fragmented without B-frames": (("libx264", mp4_header.FRAGMENTED, 2, 30, mp4_header.NO_B_FRAMES), 30, (), 30,
                                         None, None),
    "15 fps": (("libsvtav1", None, None, 15, None), 15, (), 30, None, "its frame 1 at 0.03333333333333333s is not one"),
    "60 fps": (("libsvtav1", None, None, 60, None), 60, (), 30, None, None),
    "frames 10 and 11 dropped": (("libx264", None, 10, 30, None), 30, (10, 11), 30, None,
                                 "is not one that mp4 presents"),
    "faststart AV1 cut in half": (("libsvtav1", {"movflags": "+faststart"}, 2, 30, None), 30, (), 30, 0.5, None),
    "faststart MPEG-4 cut to 60%": (("mpeg4", {"movflags": "+faststart"}, 10, 30, None), 30, (), 30, 0.6, None),
}


@pytest.mark.parametrize("case", sorted(LEROBOT_TIMES))
def test_close_asks_for_the_frames_lerobot_decodes(robot, out, case):
    # Close accepts a span exactly where PyAV (lerobot's decoder) presents a
    # frame at every time the span needs and the file holds it, and its
    # refusal names the first frame that is missing.
    pytest.importorskip("av")
    args, n, drop, span, cut, refusal = LEROBOT_TIMES[case]
    rec = q.RecorderV3(robot, out, fps=30, video_features=[("cam", 48, 64, 3, "h264", "yuv420p")])
    rec.set_video_stats("cam", min=[0] * 3, max=[1] * 3, mean=[0.5] * 3, std=[0.1] * 3, count=[span])
    rec.start_episode("t")
    frames(rec, span)
    rec.register_episode_video("cam", 0, 0, 0.0, span / 30.0)
    rec.finalize_episode()
    path = os.path.join(out, "videos", "cam", "chunk-000", "file-000.mp4")
    codec, options, gop, fps, codec_options = args
    mp4_header.encode_mp4(path, n, fps, codec, options, gop, drop, codec_options)
    if cut:
        # The header stays whole: the cut falls that far into the media data.
        [(_, at, size)] = [b for b in mp4_header.boxes(path) if b[0] == b"moov"]
        with open(path, "r+b") as f:
            f.truncate(at + size + int((os.path.getsize(path) - at - size) * cut))
    misses = _lerobot_misses(path, 0.0, span, 30)
    if refusal is None and not cut:
        assert misses == []
        assert rec.close() == out
        assert _d017(out) == []
        return
    assert misses, "PyAV decodes every frame of the span"
    with pytest.raises(ValueError) as e:
        rec.close()
    message = str(e.value)
    assert message.startswith("writer state: episode 0 references video 'cam' at videos/cam/chunk-000/file-000.mp4"), message
    assert refusal is None or refusal in message, message
    if cut:
        # A cut file is refused for the first frame it does not hold, or for
        # the sample the cut falls inside.
        assert "whose bytes the file does not hold" in message or "where that sample starts" in message, message
    # The doctor finds in the file what close found: closed over a file that
    # holds the span, then given the case's file back, the dataset gets a D017
    # error naming the same fault.
    with open(path, "rb") as f:
        case_file = f.read()
    mp4_header.write_mp4(out, "cam", mp4_header.mp4_frames(span, 30))
    assert rec.close() == out
    mp4_header.write_mp4(out, "cam", case_file)
    [d017] = _d017(out)
    assert mp4_header.refused_fault(message) in d017, (message, d017)


def _d017(root):
    return [f["message"] for f in q.data_doctor(root)["findings"] if f["code"] == "D017"]
