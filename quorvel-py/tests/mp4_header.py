"""Tiny mp4 files: ftyp, then moov with mvhd and one video track
(trak/mdia with mdhd, a "vide" hdlr and the sample tables in minf/stbl,
an avc1 sample description among them),
then the mdat holding the samples, a byte each. The recorder's close and the
data doctor read only where the samples lie and when they are presented, so
these stand in for the caller's real videos. encode_mp4 writes real ones
through PyAV, plain or fragmented as streaming pipelines write them."""
import os
import struct


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def _full_box(kind, payload):
    return box(kind, b"\0\0\0\0" + payload)


def _time_header(kind, timescale, duration, tail):
    return box(kind, b"\0\0\0\0" + struct.pack(">IIII", 1, 2, timescale, duration) + b"\0" * tail)


def stsd(width=64, height=48):
    """A sample description table of one avc1 entry as ffmpeg's muxer writes
    it: the visual sample entry (data reference 1, size, 72 dpi, one frame
    per sample, 24-bit depth), then an avcC with no parameter sets, as the
    samples here are not H.264; without a known codec FFmpeg finds nothing
    to decode a track with."""
    entry = (b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 16 + struct.pack(">HHIIIH", width, height, 0x480000, 0x480000, 0, 1) +
             b"\0" * 32 + struct.pack(">Hh", 0x18, -1) + box(b"avcC", bytes([1, 0x64, 0, 0x1E, 0xFF, 0xE0, 0])))
    return _full_box(b"stsd", struct.pack(">I", 1) + box(b"avc1", entry))


def mp4_frames(frames, fps):
    """A plain mp4 of `frames` frames presented at k / fps, in ffmpeg's usual
    timescale, its moov before its mdat."""
    timescale, duration = fps * 512, frames * 512

    def head(at):
        stbl = box(b"stbl", stsd() + _full_box(b"stts", struct.pack(">III", 1, frames, 512)) +
                   _full_box(b"stsz", struct.pack(">II", 1, frames)) +
                   _full_box(b"stsc", struct.pack(">IIII", 1, 1, frames, 1)) +
                   _full_box(b"stco", struct.pack(">II", 1, at)))
        hdlr = box(b"hdlr", b"\0" * 8 + b"vide" + b"\0" * 12 + b"VideoHandler\0")
        mdia = box(b"mdia", _time_header(b"mdhd", timescale, duration, 4) + hdlr + box(b"minf", stbl))
        moov = box(b"moov", _time_header(b"mvhd", timescale, duration, 80) +
                   box(b"trak", box(b"tkhd", b"\0" * 84) + mdia))
        return box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2avc1mp41") + moov

    return head(len(head(0)) + 8) + box(b"mdat", b"\0" * frames)


def refused_fault(message):
    """What a close or recovery refusal says is wrong with an mp4 (the
    file's length, the frame it lacks, or where it is cut off), as the
    doctor's D017 names it too."""
    import re
    found = re.search(r"but (?:that mp4 lasts only |that mp4 is cut off )?(.*?)(?: — |, where a decoder)", message)
    assert found, message
    return found.group(1)


def write_mp4(root, key, data, chunk=0, file=0):
    d = os.path.join(root, "videos", key, "chunk-%03d" % chunk)
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, "file-%03d.mp4" % file)
    with open(path, "wb") as f:
        f.write(data)
    return path


FRAGMENTED = {"movflags": "frag_keyframe+empty_moov"}


NO_B_FRAMES = {"x264-params": "bframes=0"}


def encode_stamped(path, pts, time_base=None, codec="libx264", options=None, gop=None, codec_options=None, rate=30,
                   shades=None):
    """Flat 64x48 frames encoded by ffmpeg (through PyAV) as a caller's
    pipeline stamps them: frame i at pts[i] in `time_base` (the encoder's own
    1/rate when None), of grey level 7 * shades[i] (i by default). options go
    to the muxer, codec_options to the encoder."""
    import pytest
    av = pytest.importorskip("av")
    np = pytest.importorskip("numpy")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with av.open(path, "w", options=options or {}) as c:
        s = c.add_stream(codec, rate=rate, options=codec_options or {})
        s.width, s.height, s.pix_fmt = 64, 48, "yuv420p"
        if gop:
            s.codec_context.gop_size = gop
        if time_base is not None:
            s.time_base = s.codec_context.time_base = time_base
        for i, p in enumerate(pts):
            shade = (7 * (i if shades is None else shades[i])) % 256
            frame = av.VideoFrame.from_ndarray(np.full((48, 64, 3), shade, dtype=np.uint8), format="rgb24")
            frame.pts = p
            if time_base is not None:
                frame.time_base = time_base
            for packet in s.encode(frame):
                c.mux(packet)
        for packet in s.encode():
            c.mux(packet)


def encode_mp4(path, n, fps, codec, options=None, gop=None, drop=(), codec_options=None):
    """n frames at fps encoded by ffmpeg (through PyAV), as a caller would;
    options go to the muxer (FRAGMENTED: an empty moov and one fragment per
    keyframe, every `gop` frames), codec_options to the encoder
    (NO_B_FRAMES); the frames numbered in `drop` are left out, leaving a gap
    in time. Returns the timestamps a decoder gives."""
    import pytest
    av = pytest.importorskip("av")
    kept = [i for i in range(n) if i not in drop]
    encode_stamped(path, kept, None, codec, options, gop, codec_options, rate=fps, shades=kept)
    with av.open(path) as c:
        pts = [float(f.pts * f.time_base) for f in c.decode(video=0)]
    return pts


def boxes(path):
    """(type, offset, size) of a file's top-level boxes, in order."""
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        out.append((kind, pos, size))
        if size < 8:
            break
        pos += size
    return out


def top_level_boxes(path):
    """The types of a file's top-level boxes, in order."""
    return [kind for kind, _, _ in boxes(path)]


# Where an encoder killed in the last fragment of a fragmented mp4 may have
# cut it: in the header of its moof, in the middle of the moof, or a few
# bytes into the first sample of its mdat.
TORN_CUTS = ("box header", "half moof", "cut mdat")


def tear(path, cut):
    """Cuts a fragmented mp4 (see encode_mp4) inside its last fragment as a
    crash leaves it, without the fragment index written at its close.
    Returns the offset of the last fragment's moof, where the complete
    fragments end, and the offset the file now ends at."""
    found = boxes(path)
    moofs = [(at, size) for kind, at, size in found if kind == b"moof"]
    at, size = moofs[-1]
    end = {"box header": at + 5, "half moof": at + size // 2, "cut mdat": at + size + 8 + 3}[cut]
    with open(path, "r+b") as f:
        f.truncate(end)
    return at, end


def stream_copy(src, dst, options=None, from_zero=False):
    """src's video packets copied unchanged into a plain mp4 at dst, its
    muxer given options. from_zero moves every packet's pts and dts back by
    the first presentation time, as the README rescues a file whose first
    frame is presented late: the muxer's edit list then presents that frame
    at 0."""
    import pytest
    av = pytest.importorskip("av")
    with av.open(src) as i, av.open(dst, "w", options=options or {}) as o:
        s = i.streams.video[0]
        t = o.add_stream_from_template(s, opaque=True)
        packets = [p for p in i.demux(s) if p.dts is not None]
        start = min(p.pts for p in packets) if from_zero else 0
        for p in packets:
            p.pts -= start
            p.dts -= start
            p.stream = t
            o.mux(p)
