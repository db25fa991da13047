"""PNG frames whose compressed image data runs on past the image: a 6x4 RGB
PNG whose one zlib stream holds the image's rows followed by --trailing-mib
MiB of zeros (1 GiB by default, about 1 MB on disk), in a 4x6 RGB image
feature; and a 4000x4000 grey PNG offered to a 4x6 grey feature.

    python bench/png_trailing_bench.py [--trailing-mib 1024] [--repeat 3]

Prints the best of --repeat runs of: RecorderV3.append of one such frame;
data_doctor and dataset_split_episode on a dataset of one episode holding two
of them; and append of the 4000x4000 frame (refused for its size). A decoder
that stops at the image's last row takes about as long as for the bare 6x4
image, whatever the trailing length.
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile
import time
import zlib

import numpy as np

import quorvel._quorvel as q

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recorder_v3_bench import arm  # noqa: E402

H, W = 4, 6


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(rows, width, height, colour, trailing=0):
    """A PNG of filtered `rows` whose zlib stream goes on with `trailing` zero bytes after them."""
    c = zlib.compressobj(9)
    body = c.compress(rows)
    block = bytes(1 << 20)
    for _ in range(trailing // len(block)):
        body += c.compress(block)
    body += c.compress(bytes(trailing % len(block))) + c.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", body) + chunk(b"IEND", b"")


def rgb_rows():
    px = (np.arange(H * W * 3, dtype=np.uint32) * 37 % 251).astype(np.uint8).reshape(H, W * 3)
    return b"".join(b"\x00" + px[r].tobytes() for r in range(H))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best(fn, repeat):
    return min(fn() for _ in range(repeat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trailing-mib", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    frame = png(rgb_rows(), W, H, 2, args.trailing_mib << 20)
    bare = png(rgb_rows(), W, H, 2)
    grey = png(b"".join(b"\x00" + bytes(4000) for _ in range(4000)), 4000, 4000, 0)
    print("6x4 RGB PNG with %d MiB of trailing zeros: %d bytes; 4000x4000 grey PNG: %d bytes"
          % (args.trailing_mib, len(frame), len(grey)))
    tmp = tempfile.mkdtemp(prefix="qv_png_trailing_")
    try:
        robot = arm(tmp, 6)
        runs = [0]

        def recorder(feature):
            runs[0] += 1
            rec = q.RecorderV3(robot, os.path.join(tmp, "rec%d" % runs[0]), image_features=[feature])
            rec.start_episode("pick")
            return rec

        def append(blob, feature=("cam", H, W, 3)):
            rec = recorder(feature)
            return timed(lambda: rec.append([0.0] * 6, [0.0] * 6, 0.0, images={feature[0]: blob}))

        def refused_append():
            rec = recorder(("cam", H, W, 1))
            t0 = time.perf_counter()
            try:
                rec.append([0.0] * 6, [0.0] * 6, 0.0, images={"cam": grey})
            except ValueError:
                return time.perf_counter() - t0
            raise AssertionError("the 4000x4000 frame was accepted in a 4x6 feature")

        root = os.path.join(tmp, "ds")
        rec = q.RecorderV3(robot, root, image_features=[("cam", H, W, 3)])
        rec.start_episode("pick")
        for i in range(2):
            rec.append([0.1 * i] * 6, [0.2 * i] * 6, i / 30, images={"cam": frame})
        rec.finalize_episode()
        rec.close()

        def split():
            copy = os.path.join(tmp, "split")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(root, copy)
            return timed(lambda: q.dataset_split_episode(copy, 0, 1))

        rows = [
            ("append, 6x4 RGB PNG without trailing data", best(lambda: append(bare), args.repeat)),
            ("append, 6x4 RGB PNG with trailing zeros", best(lambda: append(frame), args.repeat)),
            ("data_doctor, 2 such frames", best(lambda: timed(lambda: q.data_doctor(root)), args.repeat)),
            ("dataset_split_episode, 2 such frames", best(split, args.repeat)),
            ("append, 4000x4000 grey PNG in a 4x6 feature (refused)", best(refused_append, args.repeat)),
        ]
        for label, s in rows:
            print("  %-56s %10.3f ms" % (label, s * 1e3))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
