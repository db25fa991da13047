"""A data_path template in meta/info.json that expands past the longest path
the system opens (4096 bytes) is refused when the dataset is opened, before
anything is expanded: by the reader, the doctor and the edits alike, in a
child process whose peak memory is measured."""
import json
import os
import subprocess
import sys

from v3_layout import simple_dataset

LIMIT = 4096
WIDE = "{chunk_index:60000d}" * 3000  # 180 million bytes once expanded


def dataset(root, template, file_index=0):
    """Two episodes; the second's data file index is file_index."""

    def change_episodes(rows):
        rows[1]["data/file_index"] = file_index

    simple_dataset(root, change_episodes=change_episodes)
    info_path = os.path.join(root, "meta", "info.json")
    with open(info_path) as f:
        info = json.load(f)
    info["data_path"] = template
    with open(info_path, "w") as f:
        json.dump(info, f)


def refusal(length, chunk, file):
    return ("invalid dataset: meta/info.json: data_path expands to %d bytes (chunk_index %d, file_index %d); "
            "no path longer than 4096 bytes can be opened" % (length, chunk, file))


# (template, file index of episode 1, expansion length at the largest indices)
CASES = [
    ("d" * (LIMIT - 4) + "{chunk_index:4d}", 0, LIMIT),
    ("d" * (LIMIT - 4) + "{chunk_index:5d}", 0, LIMIT + 1),  # too long by its width
    ("data/{chunk_index:5000d}.parquet", 0, 5 + 5000 + 8),
    ("{file_index:2d}" * 2049, 0, 2 * 2049),  # too long by its count of placeholders
    (WIDE, 0, 180000000),
    # The largest index of any episode counts with all its digits.
    ("d" * (LIMIT - 10) + "{file_index:3d}", 10**9, LIMIT),
    ("d" * (LIMIT - 10) + "{file_index:3d}", 10**10, LIMIT + 1),
]

CHILD = r"""
import json, resource, sys
import quorvel._quorvel as q

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

warm, roots = sys.argv[1], sys.argv[2:]
# Warm up what the calls load (Parquet, the doctor, an edit) on a readable
# dataset, so that the peak measured below is the refused calls' own. Its
# stand-in images do not decode, so the edit fails when it writes them.
q.DatasetReaderV3.open(warm).read_episode(0)
q.data_doctor(warm)
try:
    q.dataset_split_episode(warm, 1, 2)
except ValueError:
    pass
base = peak_kib()
out = []
for root in roots:
    texts = []
    for call in (lambda: q.DatasetReaderV3.open(root), lambda: q.data_doctor(root),
                 lambda: q.dataset_merge_episodes(root, 0, 1)):
        try:
            call()
            texts.append(None)
        except ValueError as e:
            texts.append(str(e))
    out.append(texts)
print(json.dumps({"grown_kib": peak_kib() - base, "texts": out}))
"""


def test_templates_longer_than_a_path_are_refused_at_open_with_bounded_memory(tmp_path):
    warm = str(tmp_path / "warm")
    simple_dataset(warm)
    roots = []
    for i, (template, file_index, _) in enumerate(CASES):
        root = str(tmp_path / ("ds%d" % i))
        dataset(root, template, file_index)
        roots.append(root)
    run = subprocess.run([sys.executable, "-c", CHILD, warm] + roots, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    for (template, file_index, length), root, texts in zip(CASES, roots, got["texts"]):
        if length <= LIMIT:
            # Accepted: the reader opens it; reads then fail to open the file,
            # as for any data file that is not there.
            assert texts[0] is None, (template[-20:], texts)
            assert texts[1].startswith("invalid dataset: cannot open "), texts[1][:200]
        else:
            assert texts == [refusal(length, 0, file_index)] * 3, (template[-20:], [t and t[:200] for t in texts])
    assert not [n for n in os.listdir(tmp_path) if ".quorvel-edit-" in n]
    # Expanding the wide template even once takes 180 MB.
    assert got["grown_kib"] < 32 * 1024, got["grown_kib"]
