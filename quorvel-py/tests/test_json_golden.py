"""JSON written by the C++ writer (quorvel-base json_test) read back by Python's json module."""
import json
import math
import os
import sys

import pytest

EXPECTED = {
    "floats": [0.1, -0.0, 1e15, 1e16, 1e-5, 1e-6, 1e23, 5e-324, sys.float_info.max, 2.0**53, 0.0123, 2.5e16, 1.0],
    "ints": [0, 1, -1, 2**64 - 1, -(2**63)],
    "nested": {"deep": [[{"k": None}]], "empty_list": [], "empty_map": {}, "flags": [True, False]},
    "nonfinite": [None, None, None],
    "strings": ["", 'quote" backslash\\ slash/', "\t\n\r\b\f\x01\x1f", "\u00e9\u20ac", "\U0001F600", "\x7f"],
}


def _out_dir():
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("run through `make test` to get the C++ test output")
    return os.path.join(build, "test-out")


def _read(name):
    with open(os.path.join(_out_dir(), name), "rb") as f:
        return f.read().decode("utf-8")


def _same(a, b):
    """Equal values with equal types; floats compared bit for bit (sign of zero included)."""
    if isinstance(b, float):
        return isinstance(a, float) and a.hex() == b.hex()
    if isinstance(b, dict):
        return isinstance(a, dict) and list(a) == sorted(b) and all(_same(a[k], b[k]) for k in b)
    if isinstance(b, list):
        return isinstance(a, list) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("name", ["json_golden_pretty.json", "json_golden_compact.json"])
def test_documents_read_back_equal(name):
    text = _read(name)
    assert _same(json.loads(text), EXPECTED)
    assert text.endswith("}")
    assert math.copysign(1.0, json.loads(text)["floats"][1]) == -1.0


def _python_text(value, **kw):
    # Python writes the same layout; only its exponent text differs ("1e-05" where we write 0.00001).
    return json.dumps(value, ensure_ascii=False, **kw).replace("1e-05", "0.00001").replace("1e-06", "1e-6")


def test_pretty_layout_and_compact_text_match_python():
    pretty = _read("json_golden_pretty.json")
    assert _python_text(json.loads(pretty), indent=2) == pretty
    compact = _read("json_golden_compact.json")
    assert _python_text(json.loads(compact), separators=(",", ":")) == compact


def test_json_lines():
    text = _read("json_golden.jsonl")
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) == 4
    rows = [json.loads(line) for line in lines[:-1]]
    assert _same(rows[0], EXPECTED)
    assert rows[1:] == [{"a": 1}, {}]
    assert lines[1] == '{"a":1}'
