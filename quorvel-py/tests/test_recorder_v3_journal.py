"""A RecorderV3 on a crashed recording whose journal is damaged refuses to
finish it: ValueError naming the journal and the byte, and the staging
directory, which holds the only copy of the saved rows, stays as it was."""
import hashlib
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import quorvel._quorvel as q

CHILD = textwrap.dedent(
    """
    import os, sys
    import quorvel._quorvel as q
    rec = q.RecorderV3(q.Robot.from_urdf(sys.argv[1]), sys.argv[2])
    for e in range(3):
        rec.start_episode("pick")
        for i in range(e + 1):
            rec.append([e, i, 0.5], [0.0, 0.0, 0.0], i / 30.0)
        rec.finalize_episode()
    os._exit(0)  # dies with the recording open: nothing is finalised
    """
)


@pytest.fixture
def urdf(tmp_path):
    links = "".join('<link name="l%d"/>' % i for i in range(4))
    joints = "".join(
        '<joint name="j%d" type="revolute"><parent link="l%d"/><child link="l%d"/><origin xyz="0 0 0.1"/>'
        '<axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="10" velocity="2"/></joint>' % (i, i, i + 1)
        for i in range(3)
    )
    p = tmp_path / "arm3.urdf"
    p.write_text('<robot name="arm3">' + links + joints + "</robot>")
    return str(p)


def tree_digest(root):
    h = hashlib.sha256()
    for d, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        h.update(("D " + os.path.relpath(d, root) + "\n").encode())
        for f in sorted(files):
            with open(os.path.join(d, f), "rb") as fh:
                h.update(("F " + f + " ").encode() + hashlib.sha256(fh.read()).digest())
    return h.hexdigest()


def test_damaged_journal_is_refused_and_staging_kept(urdf, tmp_path):
    out = str(tmp_path / "ds")
    subprocess.run([sys.executable, "-c", CHILD, urdf, out], check=True)
    staging = os.path.join(out, "meta", "quorvel_staging")
    journal = os.path.join(staging, "journal")
    data = bytearray(open(journal, "rb").read())
    # Frames: 4-byte magic, 8-byte payload length, 8-byte checksum, payload.
    # The first is the declaration; flip one bit inside the first episode's.
    (decl_len,) = struct.unpack_from("<Q", data, 4)
    episode_at = 20 + decl_len
    data[episode_at + 25] ^= 0x01
    with open(journal, "wb") as fh:
        fh.write(data)

    before = tree_digest(out)
    with pytest.raises(ValueError) as exc:
        q.RecorderV3(q.Robot.from_urdf(urdf), out)
    assert str(exc.value) == (
        "journal: cannot finish the interrupted recording in %s: %s is damaged at byte %d: a record whose checksum "
        "does not match, with more bytes after it — nothing was changed; remove %s to discard the recording"
        % (out, journal, episode_at, staging)
    )
    assert tree_digest(out) == before
    assert not os.path.exists(os.path.join(out, "meta", "info.json"))
