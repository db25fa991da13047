"""A RecorderV3 on a crashed recording whose journal is damaged refuses to
finish it: ValueError naming the journal and the byte, and the staging
directory, which holds the only copy of the saved rows, stays as it was."""
import os
import shutil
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
    for e in range(int(sys.argv[3]) if len(sys.argv) > 3 else 3):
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


# A crash cuts the journal's last record short or leaves its unwritten end
# reading as zeros; it loses no record whose save returned. Four episodes were
# saved (episode e has e + 1 frames) into the one data file, which is still
# open: its row log holds a copy of every episode.
SAVED = 4


def frames(data):
    """Where each frame of a framed file starts, and where the file ends."""
    out = []
    at = 0
    while at + 20 <= len(data):
        out.append(at)
        (n,) = struct.unpack_from("<Q", data, at + 4)
        at += 20 + n
    return out + [len(data)]


@pytest.fixture(scope="module")
def crashed(tmp_path_factory):
    base = tmp_path_factory.mktemp("journal_cuts")
    urdf = write_arm3_urdf(base)
    out = str(base / "crashed")
    subprocess.run([sys.executable, "-c", CHILD, urdf, out, str(SAVED)], check=True)
    return urdf, out


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def attempt(crashed, tmp_path, name, journal_bytes):
    """Opens a RecorderV3 on a copy of the crash whose journal holds
    journal_bytes. Returns the copy, its text, and whether the tree was
    left as it was."""
    urdf, src = crashed
    out = str(tmp_path / name)
    shutil.copytree(src, out)
    with open(os.path.join(out, "meta", "quorvel_staging", "journal"), "wb") as fh:
        fh.write(journal_bytes)
    before = tree_files(out)
    with pytest.raises(ValueError) as exc:
        q.RecorderV3(q.Robot.from_urdf(urdf), out)
    return out, str(exc.value), tree_files(out) == before


def damaged(out, rel, byte, what):
    staging = os.path.join(out, "meta", "quorvel_staging")
    return (
        "journal: cannot finish the interrupted recording in %s: %s is damaged at byte %d: %s — nothing was "
        "changed; remove %s to discard the recording" % (out, os.path.join(out, rel), byte, what, staging)
    )


def expect_recovered(out, text, episodes):
    assert text == "writer state: refusing to overwrite existing dataset at " + out
    assert not os.path.exists(os.path.join(out, "meta", "quorvel_staging"))
    r = q.DatasetReaderV3.open(out)
    assert r.total_episodes == episodes
    for e in range(episodes):
        states, actions, ts = r.read_episode(e)
        assert states == [[f32(e), f32(i), 0.5] for i in range(e + 1)]
        assert ts == [f32(i / 30.0) for i in range(e + 1)]


def test_every_cut_of_the_journal_keeps_the_saved_episodes_or_is_refused(crashed, tmp_path):
    journal = open(os.path.join(crashed[1], "meta", "quorvel_staging", "journal"), "rb").read()
    rows = open(os.path.join(crashed[1], "meta", "quorvel_staging", "rows-000-000"), "rb").read()
    j, r = frames(journal), frames(rows)
    assert len(j) == 2 + SAVED and len(r) == 1 + SAVED  # the declaration, then one record a save
    cuts = {len(journal)}
    for k in range(len(j) - 1):
        n = j[k + 1] - j[k]
        cuts |= {j[k] + d for d in (0, 1, 7, 19, 20, 20 + (n - 20) // 2, n - 1)}
    outcomes = []
    for at in sorted(cuts):
        out, text, unchanged = attempt(crashed, tmp_path, "cut%d" % at, journal[:at])
        # Whole episode records left; -1: the declaration itself is cut.
        kept = max(k for k in range(len(j)) if j[k] <= at) - 1
        if kept >= SAVED - 1:
            expect_recovered(out, text, kept)
            outcomes.append("recovered")
            continue
        assert unchanged, at
        assert not os.path.exists(os.path.join(out, "meta", "info.json"))
        if kept < 0:
            assert text == damaged(
                out,
                "meta/quorvel_staging/journal",
                0,
                "it commits no declaration, but the staging directory holds rows-000-000",
            )
        else:
            # The copies of the episodes past the one whose save may have been cut short.
            assert text == damaged(
                out, "meta/quorvel_staging/rows-000-000", r[kept], "a row copy that no saved episode owns"
            )
        outcomes.append("refused")
    assert outcomes.count("recovered") > 5 and outcomes.count("refused") > 15


def test_only_a_cut_or_zero_filled_last_record_is_torn(crashed, tmp_path):
    journal = open(os.path.join(crashed[1], "meta", "quorvel_staging", "journal"), "rb").read()
    last = frames(journal)[-2]
    # A record without videos ends in zeros of its own (its video count).
    assert journal.endswith(bytes(8))
    torn = {
        "cut in the payload": journal[: last + 40],
        "zeros from the record's start": journal[:last] + bytes(len(journal) - last),
        "zeros after the magic": journal[: last + 4] + bytes(len(journal) - last - 4),
        "zeros from the payload's start": journal[: last + 20] + bytes(len(journal) - last - 20),
        "zeros from the payload's middle": journal[: last + 60] + bytes(len(journal) - last - 60),
    }
    for name, data in torn.items():
        out, text, _ = attempt(crashed, tmp_path, name.replace(" ", "_").replace("'", ""), data)
        expect_recovered(out, text, SAVED - 1)

    # Any other changed byte of the checksum (bytes 12 to 19) or the payload:
    # refused, with nothing changed. A changed byte is never zero here.
    urdf, src = crashed
    out = str(tmp_path / "changed")
    shutil.copytree(src, out)
    path = os.path.join(out, "meta", "quorvel_staging", "journal")
    before = tree_files(out)
    for at in range(last + 12, len(journal)):
        data = bytearray(journal)
        data[at] ^= 0x5A if data[at] != 0x5A else 0xA5
        with open(path, "wb") as fh:
            fh.write(data)
        with pytest.raises(ValueError) as exc:
            q.RecorderV3(q.Robot.from_urdf(urdf), out)
        assert str(exc.value) == damaged(
            out, "meta/quorvel_staging/journal", last, "a record of full length whose checksum does not match"
        ), at
        after = tree_files(out)
        assert after.pop("meta/quorvel_staging/journal") == bytes(data)
        assert after == {k: v for k, v in before.items() if k != "meta/quorvel_staging/journal"}, at
