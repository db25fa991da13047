"""A RecorderV3 on a crashed recording whose journal is damaged refuses to
finish it: ValueError naming the journal and the byte, and the staging
directory, which holds the only copy of the saved rows, stays as it was."""
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import quorvel._quorvel as q
from recording_fixtures import tree_files, write_arm3_urdf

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
    return write_arm3_urdf(tmp_path)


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

    before = tree_files(out)
    with pytest.raises(ValueError) as exc:
        q.RecorderV3(q.Robot.from_urdf(urdf), out)
    assert str(exc.value) == (
        "journal: cannot finish the interrupted recording in %s: %s is damaged at byte %d: a record whose checksum "
        "does not match, with more bytes after it — nothing was changed; remove %s to discard the recording"
        % (out, journal, episode_at, staging)
    )
    assert tree_files(out) == before
    assert not os.path.exists(os.path.join(out, "meta", "info.json"))
