"""The package's public names, and the README's Quick start run as a reader
would run it: every ```python block in order, in one session, from the
checkout root, writing only under a temporary directory."""
import importlib.metadata
import os
import re
import tempfile
import warnings

import pytest

import quorvel
from quorvel import _quorvel

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(CHECKOUT, "README.md")


def extension_public_names():
    return sorted(n for n in dir(_quorvel) if not n.startswith("_"))


def test_package_reexports_every_public_name_of_the_extension():
    public = extension_public_names()
    assert "Robot" in public and "RecorderV3" in public
    # A name added to the extension fails here until __init__.py exports it.
    assert sorted(quorvel.__all__) == public
    assert len(set(quorvel.__all__)) == len(quorvel.__all__)
    for name in public:
        assert getattr(quorvel, name) is getattr(_quorvel, name), name
    star = {}
    exec("from quorvel import *", star)
    assert sorted(n for n in star if not n.startswith("__")) == public
    assert quorvel.__version__ == _quorvel.__version__


def test_python_floor_is_the_pinned_pyarrows():
    """pip cannot install quorvel where its pinned pyarrow cannot go: the
    package's requires-python and the README's promise follow pyarrow's own."""
    tomllib = pytest.importorskip("tomllib")
    with open(os.path.join(CHECKOUT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    (pin,) = [d for d in project["dependencies"] if re.match(r"pyarrow\b", d)]
    series = re.fullmatch(r"pyarrow==(\d+\.\d+)\.\*", pin).group(1)
    assert importlib.metadata.version("pyarrow").startswith(series + "."), "the installed pyarrow is not the pinned one"
    floor = importlib.metadata.metadata("pyarrow")["Requires-Python"]
    assert project["requires-python"] == floor
    assert importlib.metadata.metadata("quorvel")["Requires-Python"] == floor, "the installed quorvel is stale"
    with open(README, encoding="utf-8") as f:
        text = re.sub(r"\s+", " ", f.read())
    version = re.fullmatch(r">=(\d+\.\d+)", floor).group(1)
    assert "CPython %s and later" % version in text
    assert not re.search(r"CPython 3\.\d+ and later", text.replace("CPython %s and later" % version, ""))


def fences(text):
    """(language, body) of every fenced block, in order."""
    return re.findall(r"^```([^\n]*)\n(.*?)^```[ \t]*$", text, re.S | re.M)


def tree(path):
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs)


def test_readme_fences_carry_a_language():
    with open(README, encoding="utf-8") as f:
        blocks = fences(f.read())
    assert [lang for lang, _ in blocks if lang not in ("python", "sh", "xml")] == []
    # A shell command in a python block (or the reverse) would mislead a copy-paste.
    for lang, body in blocks:
        if lang == "sh":
            assert not re.search(r"^\s*(import|from)\s", body, re.M), body


def test_readme_quick_start_runs_in_order(tmp_path, monkeypatch):
    with open(README, encoding="utf-8") as f:
        snippets = [body for lang, body in fences(f.read()) if lang == "python"]
    assert snippets, "the README has no python snippets"
    monkeypatch.chdir(CHECKOUT)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    checkout_before = sorted(os.listdir(CHECKOUT))
    examples_before = tree(os.path.join(CHECKOUT, "examples"))
    session = {"__name__": "__main__"}
    with warnings.catch_warnings():
        # A snippet that warns would teach the reader something wrong (a pose
        # built from fk's rows, say); only the MJCF export's documented note
        # about the example arm's mesh colliders is expected.
        warnings.simplefilter("error", UserWarning)
        warnings.filterwarnings("ignore", r"model_to_mjcf: \d+ convex-hull \(mesh\) collider", UserWarning)
        for i, code in enumerate(snippets):
            try:
                exec(compile(code, "README.md python block %d" % (i + 1), "exec"), session)
            except Exception as exc:
                pytest.fail("README python block %d failed: %r\n%s" % (i + 1, exc, code))
    # Outputs went to the temporary directory, the checkout is as it was.
    assert os.path.isdir(os.path.join(session["out"], "reach", "meta"))
    assert os.path.commonpath([session["out"], str(tmp_path)]) == str(tmp_path)
    assert sorted(os.listdir(CHECKOUT)) == checkout_before
    assert tree(os.path.join(CHECKOUT, "examples")) == examples_before
