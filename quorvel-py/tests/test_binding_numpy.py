"""Sequence arguments given as numpy arrays: every input kind converts to the
same bits, and fails with the same exception and text, as the plain Python
value of the same numbers, and as a generic sequence of the array's own items.
Objects that are not plain numpy arrays (subclasses, look-alikes with a
`tolist`, sequences whose length or items misbehave) keep the generic
sequence protocol, so what their methods do or claim never changes a result."""
import math
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quorvel._quorvel as q
from recording_fixtures import tree_files, write_arm3_urdf

NAN = float("nan")
SEQ = "'%s' object is not an instance of 'Sequence'"
SHAPE = "target must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list"
NONFINITE = "%s contains a non-finite value (NaN/Inf)"


def numpy_error(fn):
    """(type, text) of what numpy itself raises for fn(): its texts vary between numpy versions."""
    try:
        fn()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    raise AssertionError("numpy raised nothing")


NOT_0D = numpy_error(lambda: float(np.ones((2, 3))[0]))
NOT_0D_INDEX = numpy_error(lambda: np.ones((2, 3))[0].__index__())


class Items:
    """A sequence that is nothing but its items (no tolist, not an array)."""

    def __init__(self, items, length=None, tolist=None, fail_at=None):
        self.items, self.length, self._tolist, self.fail_at = list(items), length, tolist, fail_at
        self.gets = 0

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        self.gets += 1
        if i == self.fail_at:
            raise ValueError("item %d unreadable" % i)
        return self.items[i]

    def tolist(self):
        if isinstance(self._tolist, BaseException):
            raise self._tolist
        return self._tolist


class LyingArray(np.ndarray):
    def tolist(self):
        return [42.0] * len(self)


class OwnIterArray(np.ndarray):
    def __iter__(self):
        return iter([7.0])


class ReversedList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class Growing:
    """A sequence whose length grows by one each time it is asked."""

    def __init__(self):
        self.n = 1

    def __len__(self):
        self.n += 1
        return self.n

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return float(i)


class Rewrites:
    """An item whose conversion writes the next slot of `target`."""

    def __init__(self, value):
        self.target, self.value = None, value

    def __float__(self):
        self.target[1] = self.value
        return 1.0


def object_array_rewritten_while_read():
    a = np.array([Rewrites(5.0), 2.0], dtype=object)
    a[0].target = a
    return a


F32 = np.array([0.1, 1 / 3, 3.4e38, 1e-45, -0.0], dtype=np.float32)
F32_NAN_PAYLOAD = np.array([0x7FC00123, 0xFF800001], dtype=np.uint32).view(np.float32)
F16 = np.array([0.1, 65504, 6e-8], dtype=np.float16)
I64 = np.array([2**53 + 1, 2**63 - 1, -(2**63), -7], dtype=np.int64)
U64 = np.array([2**64 - 1, 2**63 + 2**10 + 1, 3], dtype=np.uint64)
POSE = np.array([[1.0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.1, 0.2, 0.3, 1]])
BIG = np.arange(24.0).reshape(4, 6) / 7


def same(value):
    return ("same", value)


# Whatever the same items give from a generic sequence (numpy's own texts and
# warnings for them vary between numpy versions).
AS_ITEMS = ("as items",)

# (kind, argument, expected): same(peer) is a success with the bits of the peer
# (the same numbers as plain Python values), (type, text) a failure. Every array
# of one or more dimensions must also give what a generic sequence of its items gives.
CASES = [
    # Real number dtypes, contiguous or not, against the list of the same numbers.
    ("vec", np.array([0.1, -2.5, 1e300, 5e-324, -0.0]), same([0.1, -2.5, 1e300, 5e-324, -0.0])),
    ("vec", F32, same([float(x) for x in F32])),
    ("vec", F32_NAN_PAYLOAD, same([float(x) for x in F32_NAN_PAYLOAD])),
    ("vec", np.array([0x7FF0000000000001, 0xFFF8000000000ABC], dtype=np.uint64).view(np.float64),
     same(struct.unpack("<2d", struct.pack("<2Q", 0x7FF0000000000001, 0xFFF8000000000ABC)))),
    ("vec", F16, same([float(x) for x in F16])),
    ("vec", I64, same([int(x) for x in I64])),
    ("vec", U64, same([int(x) for x in U64])),
    ("vec", np.array([-128, 127], dtype=np.int8), same([-128, 127])),
    ("vec", np.array([True, False]), same([True, False])),
    ("vec", np.array([0, 2, 255], dtype=np.uint8).view(np.bool_), same([False, True, True])),
    ("vec", np.array([-(2**15), 2**15 - 1], dtype=np.int16), same([-(2**15), 2**15 - 1])),
    ("vec", np.array([2**32 - 1, 7], dtype=np.uint32), same([2**32 - 1, 7])),
    ("vec", np.frombuffer(b"\0" + np.array([0.5, -1.25]).tobytes(), offset=1), same([0.5, -1.25])),  # unaligned
    ("vec", np.array([1.5, -2.25], dtype=">f8"), same([1.5, -2.25])),
    ("vec", np.arange(10.0)[::3], same([0.0, 3.0, 6.0, 9.0])),
    ("vec", np.arange(5, dtype=np.float32)[::-2], same([4.0, 2.0, 0.0])),
    ("vec", BIG[:, 2], same([x / 7 for x in (2.0, 8.0, 14.0, 20.0)])),
    ("vec", np.array([]), same([])),
    ("vec", np.zeros((0, 3)), same([])),
    ("vec", np.array([1.0, NAN]), same([1.0, NAN])),  # a plain vector takes NaN
    ("inline", np.array([0.5, 1.5, 2.5]), same([0.5, 1.5, 2.5])),
    ("inline", np.arange(7.0) / 3, same([x / 3 for x in range(7)])),  # past the inline slots
    ("inline", F32[:2], same([float(x) for x in F32[:2]])),
    ("vec3", np.array([0.0, 0.0, -9.81]), same([0.0, 0.0, -9.81])),
    ("vec3", np.array([1, 2, 3], dtype=np.int32), same([1, 2, 3])),
    ("matrix", BIG, same((np.arange(24.0).reshape(4, 6) / 7).tolist())),
    ("matrix", BIG.T, same([[BIG[r][c] for r in range(4)] for c in range(6)])),
    ("matrix", BIG[::-1, ::-2], same([[BIG[r][c] for c in (5, 3, 1)] for r in (3, 2, 1, 0)])),
    ("matrix", BIG[::2, ::3].astype(np.float32), same([[float(np.float32(BIG[r][c])) for c in (0, 3)] for r in (0, 2)])),
    ("matrix", [np.array([1.0, 2.0]), np.array([3], dtype=np.int16)], same([[1.0, 2.0], [3]])),
    ("matrix", (np.array([1.0]), [2.0]), same([[1.0], [2.0]])),
    ("matrix", np.zeros((2, 0)), same([[], []])),
    ("u64s", np.array([0, 2**63 - 1], dtype=np.int64), same([0, 2**63 - 1])),
    ("u64s", U64, same([int(x) for x in U64])),
    # Wrong shapes and items: the errors of the items the array yields one by one.
    ("vec", np.array(1.5), (TypeError, "iteration over a 0-d array")),
    ("inline", np.array(1.5), (TypeError, "iteration over a 0-d array")),
    ("vec3", np.array(1.5), (TypeError, "len() of unsized object")),
    ("vec", np.ones((2, 3)), NOT_0D),
    ("vec", np.ones((3, 1)), AS_ITEMS),
    ("inline", np.ones((2, 2)), NOT_0D),
    ("vec3", np.ones((3, 1)), AS_ITEMS),
    ("vec3", np.ones(4), (ValueError, "expected a sequence of length 3 (got 4)")),
    ("vec3", np.ones((2, 3)), (ValueError, "expected a sequence of length 3 (got 2)")),
    ("matrix", np.ones(3), (TypeError, SEQ % "float64")),
    ("matrix", np.ones(3, dtype=np.float32), (TypeError, SEQ % "float32")),
    ("matrix", np.ones(2, dtype=np.int64), (TypeError, SEQ % "int64")),
    ("matrix", np.ones((2, 2, 2)), NOT_0D),
    ("u64s", np.array([1.0]), (TypeError, "'numpy.float64' object cannot be interpreted as an integer")),
    ("u64s", np.array([-1]), (OverflowError, "can't convert negative int to unsigned")),
    ("u64s", np.ones((2, 2), dtype=np.int64), NOT_0D_INDEX),
    # dtypes whose items are not plain numbers keep their own conversions.
    ("vec", np.array([1.0, "x"], dtype=object), (TypeError, "must be real number, not str")),
    ("vec", np.array([1.0, 10**400], dtype=object), (OverflowError, "int too large to convert to float")),
    ("vec", np.array([0.5, 2], dtype=object), same([0.5, 2])),
    ("vec", object_array_rewritten_while_read(), same([1.0, 5.0])),  # read item by item, as written
    ("vec", np.array(["1", "2"]), (TypeError, "must be real number, not numpy.str_")),
    ("vec", np.array([0.1], dtype=np.longdouble), same([float(np.longdouble(0.1))])),
    ("vec", np.array([3], dtype="m8[ns]"), same([3.0])),
    ("matrix", np.zeros(2, dtype=[("a", "f8")]), same([[0.0], [0.0]])),
    ("matrix", np.array([[1.0, "x"]], dtype=object), (TypeError, "must be real number, not str")),
    # Not plain arrays: their own protocol, whatever their tolist says.
    ("vec", np.array([1.5, 2.5]).view(LyingArray), same([1.5, 2.5])),
    ("vec", np.array([1.5, 2.5]).view(OwnIterArray), same([7.0])),
    ("vec", np.array([[1.0, 2.0]]).view(np.matrix), NOT_0D),
    ("vec", Items([1.0, 2.0], tolist=[9.0, 9.0]), same([1.0, 2.0])),
    ("vec", Items([1.0, 2.0], tolist=ZeroDivisionError("tolist failed")), same([1.0, 2.0])),
    ("vec", Items([1.0, 2.0], tolist="12"), same([1.0, 2.0])),
    ("vec", Items([1.0, 2.0], length=ZeroDivisionError("no length")), same([1.0, 2.0])),
    ("vec", Items([1.0, 2.0], length=5), same([1.0, 2.0])),
    ("vec", Items([1.0, 2.0, 3.0], fail_at=1), (ValueError, "item 1 unreadable")),
    ("vec", Items([1.0, "2"]), (TypeError, "must be real number, not str")),
    ("vec", Items(np.array([1.5, 2.5])), same([1.5, 2.5])),
    ("vec", Growing(), same([0.0, 1.0, 2.0])),
    ("vec3", Items([1.0, 2.0, 3.0], length=ZeroDivisionError("no length")), (ZeroDivisionError, "no length")),
    ("vec3", Items([1.0, 2.0], length=3), (IndexError, "list index out of range")),
    ("vec3", Items([1.0, 2.0, 3.0], length=2), (ValueError, "expected a sequence of length 3 (got 2)")),
    ("vec", ReversedList([1.0, 2.0]), same([2.0, 1.0])),
    ("vec", (1, 2.5), same([1.0, 2.5])),
    ("inline", (1, 2.5, 3, 4, 5), same([1.0, 2.5, 3.0, 4.0, 5.0])),
    ("vec", ("1",), (TypeError, "must be real number, not str")),
    ("vec", range(3), same([0.0, 1.0, 2.0])),
    ("vec", memoryview(np.array([0.25, 0.5])), same([0.25, 0.5])),
]


def bits(value):
    """Floats as their bit patterns, recursively (NaN payloads and -0.0 count)."""
    if isinstance(value, list):
        return [bits(v) for v in value]
    assert type(value) in (float, int), type(value)
    return struct.pack("<d", value).hex() if type(value) is float else value


def outcome(fn, *args):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result = ("ok", bits(fn(*args)))
        except Exception as e:  # noqa: BLE001
            result = (type(e), str(e), getattr(e, "__notes__", None))
    return result, [(w.category, str(w.message)) for w in seen]


def _id(case):
    text = "%s-%r" % (case[0], case[1])
    return text if len(text) < 60 else text[:57] + "..."


@pytest.mark.parametrize("kind,value,expected", CASES, ids=[_id(c) for c in CASES])
def test_sequence_argument(bindtest, kind, value, expected):
    got = outcome(bindtest.convert, kind, value)
    if type(value) is np.ndarray and value.ndim:
        assert got == outcome(bindtest.convert, kind, Items(list(value)))
    if expected == AS_ITEMS:
        assert type(value) is np.ndarray
    elif expected[0] == "same":
        peer = expected[1]
        assert got == outcome(bindtest.convert, kind, peer)
        if kind == "u64s":
            assert got[0] == ("ok", [int(x) for x in peer])
        else:
            want = [[float(x) for x in row] for row in peer] if kind == "matrix" else [float(x) for x in peer]
            assert got[0] == ("ok", bits(want))
    else:
        assert got == ((expected[0], expected[1], ["while processing 'value'"]), [])


def test_items_read_once_each(bindtest):
    # A generic sequence is walked by its iterator: each item is fetched once
    # and the walk ends where the items end, whatever the length claimed.
    s = Items([1.0, 2.0], length=9, tolist=[0.0])
    assert bindtest.convert("vec", s) == [1.0, 2.0] and s.gets == 3


NESTED = POSE.tolist()
FLAT = [x for col in NESTED for x in col]


@pytest.mark.parametrize("value,expected", [
    (POSE, FLAT),
    (POSE.T.copy().T, FLAT),  # a Fortran-ordered copy
    (POSE.ravel(), FLAT),
    (POSE.astype(np.float32), [float(np.float32(x)) for x in FLAT]),
    (np.eye(4, dtype=np.int64), np.eye(4).ravel().tolist()),
    (list(POSE), FLAT),
    (tuple(POSE.ravel()), FLAT),
    (np.pad(POSE, 1)[1:5, 1:5], FLAT),
    (POSE[:3], (ValueError, SHAPE)),
    (POSE.ravel()[:12], (ValueError, SHAPE)),
    (np.ones((2, 2), dtype=object), (ValueError, SHAPE)),
    (np.vstack([POSE[:3], [0, 0, 0, NAN]]), (ValueError, NONFINITE % "target")),
    (np.where(np.arange(16) == 15, np.inf, POSE.ravel()), (ValueError, NONFINITE % "target")),
    (np.array(1.0), (TypeError, "'ndarray' object is not a valid PoseInput (Nested | Flat)\n"
                                "- Nested: TypeError: iteration over a 0-d array\n"
                                "- Flat: TypeError: iteration over a 0-d array")),
    (np.ones((2, 2, 2, 2)), (TypeError, "'ndarray' object is not a valid PoseInput (Nested | Flat)\n"
                                        "- Nested: %s: %s\n- Flat: %s: %s" % (NOT_0D[0].__name__, NOT_0D[1],
                                                                              NOT_0D[0].__name__, NOT_0D[1]))),
])
def test_pose_argument(bindtest, value, expected):
    got = outcome(bindtest.pose, value)
    if isinstance(expected, list):
        assert got == (("ok", bits(expected)), [])
        assert got == outcome(bindtest.pose, np.asarray(value).tolist())
    else:
        notes = ["while processing 'target'"] if expected[0] is TypeError else None
        assert got == ((expected[0], expected[1], notes), [])


def test_broadcast_claiming_more_than_memory(bindtest):
    # A view may claim more items than memory holds: an allocation failure,
    # never an internal one.
    huge = np.broadcast_to(np.float64(1.0), (2**59,))
    for kind, value in (("vec", huge), ("inline", huge), ("matrix", huge.reshape(1, -1))):
        assert outcome(bindtest.convert, kind, value) == ((MemoryError, "", ["while processing 'value'"]), [])


def test_numpy_found_when_loaded_never_imported(bindtest_path):
    code = "\n".join([
        "import sys",
        "sys.path.insert(0, %r)" % os.path.dirname(os.path.abspath(__file__)),
        "import bind_cases",
        "t = bind_cases.load(%r)" % bindtest_path,
        "assert t.convert('vec', range(2)) == [0.0, 1.0] and t.convert('vec3', (1, 2, 3)) == [1.0, 2.0, 3.0]",
        "assert 'numpy' not in sys.modules",
        "import numpy as np",
        "assert t.convert('matrix', np.arange(4.0).reshape(2, 2).T) == [[0.0, 2.0], [1.0, 3.0]]",
        "assert t.convert('vec', np.arange(3, dtype=np.int8)[::-1]) == [2.0, 1.0, 0.0]",
    ])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_non_finite_refused_alike(bindtest):
    for bad in (np.array([0.0, NAN]), np.array([np.inf], dtype=np.float32), np.array([1.0, -np.inf])[::-1]):
        assert outcome(bindtest.finite, bad) == outcome(bindtest.finite, bad.tolist())
        assert outcome(bindtest.finite, bad)[0] == (ValueError, NONFINITE % "values", None)


# ---- through the module ------------------------------------------------------------


@pytest.fixture(scope="module")
def arm():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "arm_description", "urdf", "arm6.urdf")
    return q.Robot.from_urdf(path)


def call_outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e), getattr(e, "__notes__", None))


def test_robot_calls_numpy_as_lists(arm):
    rng = np.random.default_rng(3)
    qs = rng.uniform(-math.pi, math.pi, size=(5, arm.ndof))
    for a in list(qs) + [qs[:, ::-1].copy()[0], qs.astype(np.float32)[1], (qs * 1000).astype(np.int64)[2]]:
        b = a.tolist()
        for name in ("fk", "jacobian", "crba", "gravity_torque"):
            assert call_outcome(getattr(arm, name), a) == call_outcome(getattr(arm, name), b), name
        assert call_outcome(arm.rnea, a, a[::-1], a * 2) == call_outcome(arm.rnea, b, b[::-1], [2 * x for x in b])
        target = np.array(arm.fk(a)).T
        assert call_outcome(arm.ik, target, a) == call_outcome(arm.ik, target.tolist(), b)
    # Refused as the same items would be from a generic sequence.
    for a in (np.ones(arm.ndof + 1), np.ones((arm.ndof, 1)), np.array(["x"] * arm.ndof, dtype=object)):
        got = call_outcome(arm.fk, a)
        assert got[0] in (ValueError, TypeError) and got == call_outcome(arm.fk, Items(list(a)))
    assert call_outcome(arm.fk, np.ones(arm.ndof + 1)) == (
        ValueError, "q has length %d, expected ndof=%d" % (arm.ndof + 1, arm.ndof), None)


def test_recorded_frames_from_numpy_as_from_lists(tmp_path):
    robot = q.Robot.from_urdf(write_arm3_urdf(tmp_path))
    rows = np.random.default_rng(5).uniform(-1, 1, size=(12, 3))
    trees = []
    for kind in ("numpy", "list"):
        out = str(tmp_path / kind)
        rec = q.RecorderV3(robot, out)
        rec.start_episode("reach")
        for i, r in enumerate(rows if kind == "numpy" else rows.tolist()):
            rec.append(r, r[::-1], i / 30.0)
        bad = np.array([0.0, NAN, 1.0])
        for row in (bad, bad.tolist()):
            with pytest.raises(ValueError, match=r"^state contains a non-finite value \(NaN/Inf\)$"):
                rec.append(row, row, 1.0)
        rec.finalize_episode()
        rec.close()
        trees.append(tree_files(out))
    assert trees[0] == trees[1]
