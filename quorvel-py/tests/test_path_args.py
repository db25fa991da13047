"""Every parameter that names a file or directory takes an os.PathLike
(pathlib.Path) exactly as it takes a str, and refuses other types as before."""
import os
import pathlib
import shutil

import pytest

import quorvel._quorvel as q

ARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "arm_description", "urdf",
                   "arm6.urdf")
NDOF = 6


def record(rec, episodes=3, frames=4):
    for e in range(episodes):
        rec.start_episode("task %d" % (e % 2))
        for i in range(frames):
            x = [0.01 * (e + i + j) for j in range(NDOF)]
            rec.append(x, x, i / 10)
        rec.finalize_episode()
    return rec.close()


@pytest.fixture(scope="module")
def arm():
    return q.Robot.from_urdf(ARM)


@pytest.fixture(scope="module")
def datasets(arm, tmp_path_factory):
    """A v2.1 and a v3.0 dataset, recorded once and copied for each call."""
    base = tmp_path_factory.mktemp("sources")
    record(q.Recorder(arm, str(base / "v21"), fps=10))
    record(q.RecorderV3(arm, str(base / "v3"), fps=10))
    return base


def reader_v21(r):
    return r.total_episodes, r.read_episode(1)


def reader_v3(r):
    return r.total_episodes, r.episode_tasks(1)


# (name, call): call(P, d, arm) passes every path it names through P; d holds
# fresh copies of the datasets ("v21", "v3") and is the place for new output.
SITES = [
    ("Robot.from_urdf", lambda P, d, arm: repr(q.Robot.from_urdf(P(ARM)))),
    ("doctor", lambda P, d, arm: q.doctor(P(ARM))["findings"]),
    ("doctor.out", lambda P, d, arm: q.doctor(ARM, repair=True, out=P(d / "fixed.urdf"))["repair"]["out"]),
    ("Recorder", lambda P, d, arm: record(q.Recorder(arm, P(d / "new"), fps=10))),
    ("DatasetReader.open", lambda P, d, arm: reader_v21(q.DatasetReader.open(P(d / "v21")))),
    ("RecorderV3", lambda P, d, arm: record(q.RecorderV3(arm, P(d / "new"), fps=10))),
    ("DatasetReaderV3.open", lambda P, d, arm: reader_v3(q.DatasetReaderV3.open(P(d / "v3")))),
    ("dataset_write_tags", lambda P, d, arm: (q.dataset_write_tags(P(d / "v3"), {1: ["x"]}),
                                              q.dataset_read_tags(str(d / "v3")))),
    ("dataset_read_tags", lambda P, d, arm: (q.dataset_write_tags(str(d / "v3"), {2: ["y"]}),
                                             q.dataset_read_tags(P(d / "v3")))),
    ("dataset_split_episode", lambda P, d, arm: (q.dataset_split_episode(P(d / "v3"), 1, 2),
                                                 reader_v3(q.DatasetReaderV3.open(str(d / "v3"))))),
    ("dataset_merge_episodes", lambda P, d, arm: (q.dataset_merge_episodes(P(d / "v3"), 0, 1),
                                                  reader_v3(q.DatasetReaderV3.open(str(d / "v3"))))),
    ("dataset_delete_episodes", lambda P, d, arm: (q.dataset_delete_episodes(P(d / "v3"), [0]),
                                                   reader_v3(q.DatasetReaderV3.open(str(d / "v3"))))),
    ("data_doctor", lambda P, d, arm: q.data_doctor(P(d / "v3"))),
]
IDS = [s[0] for s in SITES]


def fresh(datasets, where):
    shutil.copytree(datasets, where)
    return where


@pytest.mark.parametrize("name, call", SITES, ids=IDS)
def test_path_like_works_as_the_str(arm, datasets, tmp_path, name, call):
    # Each form gets its own copy under the same relative name, so that the
    # results, paths included, compare equal once the copy's root is named.
    got = {}
    for form, P in (("str", str), ("path", pathlib.Path)):
        d = fresh(datasets, tmp_path / form / "d")
        got[form] = repr(call(P, d, arm)).replace(str(d), "<d>")
    assert got["path"] == got["str"]


def test_path_from_disk_that_is_not_utf8(arm, tmp_path):
    # A name listed from disk holds surrogate escapes for its stray bytes;
    # they come back as those bytes, so the file is found.
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.urdf"
    shutil.copyfile(ARM, raw)
    listed = [p for p in tmp_path.iterdir() if p.suffix == ".urdf"]
    assert len(listed) == 1 and "\udce9" in str(listed[0])
    assert repr(q.Robot.from_urdf(listed[0])) == repr(arm)
    # As a str the same text is refused, as for any text argument.
    with pytest.raises(UnicodeEncodeError):
        q.Robot.from_urdf(str(listed[0]))


@pytest.mark.parametrize("name, call", SITES, ids=IDS)
def test_other_types_are_refused_as_before(arm, datasets, tmp_path, name, call):
    d = fresh(datasets, tmp_path / "d")
    with pytest.raises(TypeError) as e:
        call(lambda p: 7, d, arm)
    assert str(e.value) == "'int' object is not an instance of 'str'"
