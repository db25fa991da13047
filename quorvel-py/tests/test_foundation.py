"""Module skeleton, the Parquet link proof and other interpreters."""
import os
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import bind_cases
import quorvel._quorvel as m


def test_version():
    assert m.version() == "0.2.1"
    assert m.__version__ == "0.2.1"


def test_extension_exports_only_init():
    out = subprocess.run(["nm", "-D", "--defined-only", m.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__quorvel"]
    assert m.__file__.endswith("_quorvel.abi3.so")
    needed = subprocess.run(["objdump", "-p", m.__file__], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in needed


def test_parquet_written_by_cpp_reads_in_pyarrow():
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("run through `make test` to get the C++ test output")
    path = os.path.join(build, "test-out", "roundtrip.parquet")
    meta = pq.read_metadata(path)
    assert meta.num_row_groups == 1
    assert meta.row_group(0).column(0).compression == "SNAPPY"
    assert b"ARROW:schema" in meta.metadata
    table = pq.read_table(path)
    assert table.schema.field("observation.state").type == pa.list_(pa.field("item", pa.float32()), 3)
    assert not table.schema.field("observation.state").nullable
    assert table.schema.field("timestamp").type == pa.float32()
    assert table.schema.field("frame_index").type == pa.int64()
    assert table.column("observation.state").to_pylist() == [
        [0.5 * i + k for k in range(3)] for i in range(4)
    ]
    assert table.column("frame_index").to_pylist() == [0, 1, 2, 3]
    assert table.column("timestamp").to_pylist() == [
        float(pa.scalar(i / 30.0, pa.float32()).as_py()) for i in range(4)
    ]


@pytest.mark.parametrize("exe", bind_cases.other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no other CPython 3.8+"))])
def test_same_build_loads_in_other_pythons(exe):
    site = os.path.dirname(os.path.dirname(m.__file__))
    code = f"import sys; sys.path.insert(0, {site!r}); import quorvel._quorvel as m; print(m.version())"
    out = subprocess.run([exe, "-W", "error", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0.2.1"
