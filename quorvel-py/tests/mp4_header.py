"""Tiny mp4 files that hold only a header: ftyp, then moov with mvhd and one
video track (trak/mdia with mdhd and a "vide" hdlr). The recorder's close and
the data doctor read nothing but the declared duration, so these stand in for
the caller's real videos."""
import os
import struct


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def _time_header(kind, timescale, duration, tail):
    return box(kind, b"\0\0\0\0" + struct.pack(">IIII", 1, 2, timescale, duration) + b"\0" * tail)


def mp4_header(timescale, duration):
    """An mp4 whose video track lasts duration / timescale seconds."""
    hdlr = box(b"hdlr", b"\0" * 8 + b"vide" + b"\0" * 12 + b"VideoHandler\0")
    mdia = box(b"mdia", _time_header(b"mdhd", timescale, duration, 4) + hdlr)
    moov = box(b"moov", _time_header(b"mvhd", timescale, duration, 80) + box(b"trak", box(b"tkhd", b"\0" * 84) + mdia))
    return box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2avc1mp41") + moov


def mp4_frames(frames, fps):
    """An mp4 of `frames` frames at `fps`, in ffmpeg's usual timescale."""
    return mp4_header(fps * 512, frames * 512)


def write_mp4(root, key, data, chunk=0, file=0):
    d = os.path.join(root, "videos", key, "chunk-%03d" % chunk)
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, "file-%03d.mp4" % file)
    with open(path, "wb") as f:
        f.write(data)
    return path
