"""The binding layer over the test-only extension: the case tables live in
bind_cases.py so that other interpreters can run them without pytest."""
import subprocess

import pytest

import bind_cases as cases


def _id(value):
    text = repr(value)
    return text if len(text) < 40 else text[:37] + "..."


@pytest.mark.parametrize("kind,value,expected", cases.CONVERSIONS,
                         ids=["%s-%s" % (c[0], _id(c[1])) for c in cases.CONVERSIONS])
def test_conversion(bindtest, kind, value, expected):
    cases.check_conversion(bindtest, kind, value, expected)


@pytest.mark.parametrize("path,args,kwargs,expected", cases.MAPPINGS,
                         ids=["%s-%s-%s" % (c[0], _id(c[1]), _id(c[2])) for c in cases.MAPPINGS])
def test_argument_mapping(bindtest, path, args, kwargs, expected):
    cases.check_mapping(bindtest, path, args, kwargs, expected)


@pytest.mark.parametrize("check", cases.CHECKS, ids=[f.__name__[len("check_"):] for f in cases.CHECKS])
def test_behaviour(bindtest, check):
    check(bindtest)


@pytest.mark.parametrize("exe", cases.other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no other CPython 3.8+"))])
def test_same_extension_under_other_interpreters(bindtest_path, exe):
    out = subprocess.run([exe, "-W", "error", cases.__file__, bindtest_path], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert " binding cases passed" in out.stdout
