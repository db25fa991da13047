import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
pytest.register_assert_rewrite("bind_cases")

import bind_cases  # noqa: E402


@pytest.fixture(scope="session")
def bindtest_path():
    """The test-only extension in the build tree named by QUORVEL_BUILD_DIR."""
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build:
        pytest.skip("QUORVEL_BUILD_DIR is not set; the test-only extension lives in the build tree")
    path = bind_cases.find_extension(build)
    if path is None:
        pytest.fail("no testext/_quorvel_bindtest*.so under %s (configure with QUORVEL_BUILD_TESTS=ON)" % build)
    return path


@pytest.fixture(scope="session")
def bindtest(bindtest_path):
    return bind_cases.load(bindtest_path)
