"""Table-driven checks of the binding layer, run against the test-only extension
_quorvel_bindtest. pytest runs them through test_binding.py; any other
interpreter runs this file directly: `python bind_cases.py <path of the .so>`."""
import collections
import gc
import glob
import importlib.machinery
import importlib.util
import math
import os
import pathlib
import pickle
import subprocess
import sys
import threading
import weakref


def other_interpreters():
    """CPython 3.8+ executables on this machine other than the running one: every
    pyenv version ($PYENV_ROOT, by default ~/.pyenv) and every python3.N on PATH,
    one entry per distinct executable."""
    candidates = sorted(glob.glob(os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"),
                                               "versions", "*", "bin", "python3")))
    for d in os.environ.get("PATH", "").split(os.pathsep):
        candidates += sorted(glob.glob(os.path.join(d or ".", "python3.*[0-9]")))
    # Launchers (pyenv shims, venv links) are told apart by the interpreter they run.
    seen = {os.path.realpath(sys.executable)}
    found = []
    for exe in candidates:
        try:
            out = subprocess.run([exe, "-c", "import os, platform, sys; print(platform.python_implementation(), "
                                  "sys.version_info >= (3, 8)); print(os.path.realpath(sys.executable))"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True,
                                 timeout=30)
        except (OSError, subprocess.SubprocessError):
            continue
        lines = out.stdout.splitlines()
        if len(lines) == 2 and lines[0].split() == ["CPython", "True"] and lines[1] not in seen:
            seen.add(lines[1])
            found.append(exe)
    return found


def find_extension(build_dir):
    hits = sorted(glob.glob(os.path.join(build_dir, "testext", "_quorvel_bindtest*.so")))
    return hits[0] if hits else None


def load(path):
    loader = importlib.machinery.ExtensionFileLoader("_quorvel_bindtest", path)
    spec = importlib.util.spec_from_file_location("_quorvel_bindtest", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def raises(exc_type, text, fn, *args, **kwargs):
    """Calls fn and returns the exception, which must be exactly exc_type with
    message `text` (any message when text is None)."""
    try:
        fn(*args, **kwargs)
    except BaseException as e:  # noqa: B902 - internal failures derive from BaseException
        assert type(e) is exc_type, "expected %s(%r), got %s(%r)" % (exc_type.__name__, text, type(e).__name__, str(e))
        assert text is None or str(e) == text, "expected %r, got %r" % (text, str(e))
        return e
    raise AssertionError("expected %s(%r), nothing raised" % (exc_type.__name__, text))


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class MyStr(str):
    pass


class MyDict(dict):
    pass


class FsPathOf:
    """An os.PathLike whose __fspath__ gives `value` (or raises it)."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class NotPathLike:
    __fspath__ = None


Feature = collections.namedtuple("Feature", "name h w c")

OK = "ok"
NAN = float("nan")
INF = float("inf")
NOT_INT = "'float' object cannot be interpreted as an integer"
RANGE = "out of range integral type conversion attempted"
NEG = "can't convert negative int to unsigned"
STR_VEC = "Can't extract `str` to `Vec`"

# (kind, value, expected): expected is (OK, result) or (exception type, message or None).
CONVERSIONS = [
    ("f64", 1.5, (OK, 1.5)),
    ("f64", 2, (OK, 2.0)),
    ("f64", Floaty(), (OK, 2.5)),
    ("f64", Indexy(), (OK, 7.0)),
    ("f64", "1.5", (TypeError, "must be real number, not str")),
    ("f64", None, (TypeError, "must be real number, not NoneType")),
    ("f32", 0.1, (OK, 0.10000000149011612)),
    ("f32", 3.4028235677973362e38, (OK, 3.4028234663852886e38)),  # just below the halfway point
    ("f32", 3.4028235677973366e38, (OK, INF)),  # the halfway point to 2**128 rounds up
    ("f32", -1e300, (OK, -INF)),
    ("bool", True, (OK, True)),
    ("bool", False, (OK, False)),
    ("bool", 1, (TypeError, "'int' object is not an instance of 'bool'")),
    ("bool", None, (TypeError, "'NoneType' object is not an instance of 'bool'")),
    ("i8", -128, (OK, -128)),
    ("i8", 128, (OverflowError, RANGE)),
    ("i8", -129, (OverflowError, RANGE)),
    ("i8", 1.0, (TypeError, NOT_INT)),
    ("i16", 32767, (OK, 32767)),
    ("i16", -32769, (OverflowError, RANGE)),
    ("i32", 2**31 - 1, (OK, 2**31 - 1)),
    ("i32", 2**31, (OverflowError, RANGE)),
    ("i64", -(2**63), (OK, -(2**63))),
    ("i64", 2**63, (OverflowError, None)),
    ("i64", "3", (TypeError, "'str' object cannot be interpreted as an integer")),
    ("i64", Indexy(), (OK, 7)),
    ("u8", 255, (OK, 255)),
    ("u8", 256, (OverflowError, RANGE)),
    ("u8", -1, (OverflowError, NEG)),
    ("u16", 65536, (OverflowError, RANGE)),
    ("u32", 2**32 - 1, (OK, 2**32 - 1)),
    ("u32", 2**32, (OverflowError, RANGE)),
    ("u64", 2**64 - 1, (OK, 2**64 - 1)),
    ("u64", 2**64, (OverflowError, None)),
    ("u64", -1, (OverflowError, NEG)),
    ("u64", 2.0, (TypeError, NOT_INT)),
    ("str", "h\u00e9llo \u2603", (OK, "h\u00e9llo \u2603")),
    ("str", "a\x00b", (OK, "a\x00b")),
    ("str", MyStr("sub"), (OK, "sub")),
    ("str", "\ud800", (UnicodeEncodeError, None)),
    ("str", b"abc", (TypeError, "'bytes' object is not an instance of 'str'")),
    ("str", pathlib.PurePosixPath("/a"), (TypeError, "'PurePosixPath' object is not an instance of 'str'")),
    ("path", "d/caf\u00e9", (OK, b"d/caf\xc3\xa9")),
    ("path", MyStr("sub"), (OK, b"sub")),
    ("path", "\udce9", (UnicodeEncodeError, None)),  # a str path is read as any text
    ("path", pathlib.PurePosixPath("/d/caf\u00e9"), (OK, os.fsencode("/d/caf\u00e9"))),
    # A name listed from disk that is not UTF-8 comes back as its own bytes.
    ("path", pathlib.PurePosixPath(os.fsdecode(b"/d/caf\xe9")), (OK, b"/d/caf\xe9")),
    ("path", FsPathOf(b"raw\xff"), (OK, b"raw\xff")),
    ("path", FsPathOf(3), (TypeError, None)),
    ("path", FsPathOf(ZeroDivisionError("no path")), (ZeroDivisionError, "no path")),
    ("path", b"abc", (TypeError, "'bytes' object is not an instance of 'str'")),
    ("path", 7, (TypeError, "'int' object is not an instance of 'str'")),
    ("path", None, (TypeError, "'NoneType' object is not an instance of 'str'")),
    ("path", NotPathLike(), (TypeError, "'NotPathLike' object is not an instance of 'str'")),
    ("vec", [1, 2.5], (OK, [1.0, 2.5])),
    ("vec", (3,), (OK, [3.0])),
    ("vec", range(3), (OK, [0.0, 1.0, 2.0])),
    ("vec", [], (OK, [])),
    ("vec", b"\x01\x02", (OK, [1.0, 2.0])),
    ("vec", "12", (TypeError, STR_VEC)),
    ("vec", MyStr("12"), (TypeError, STR_VEC)),
    ("vec", 5, (TypeError, "'int' object is not an instance of 'Sequence'")),
    ("vec", {1: 2}, (TypeError, "'dict' object is not an instance of 'Sequence'")),
    ("vec", (x for x in [1]), (TypeError, "'generator' object is not an instance of 'Sequence'")),
    ("vec", [1, "x"], (TypeError, "must be real number, not str")),
    ("matrix", [[1, 2], [3]], (OK, [[1.0, 2.0], [3.0]])),
    ("matrix", ["ab"], (TypeError, STR_VEC)),
    ("matrix", [1], (TypeError, "'int' object is not an instance of 'Sequence'")),
    ("strs", ["a", MyStr("b")], (OK, ["a", "b"])),
    ("strs", "ab", (TypeError, STR_VEC)),
    ("strs", [1], (TypeError, "'int' object is not an instance of 'str'")),
    ("vec3", [1, 2, 3], (OK, [1.0, 2.0, 3.0])),
    ("vec3", (1, 2), (ValueError, "expected a sequence of length 3 (got 2)")),
    ("vec3", [1, 2, 3, 4], (ValueError, "expected a sequence of length 3 (got 4)")),
    ("vec3", 7, (TypeError, "'int' object is not an instance of 'Sequence'")),
    ("vec3", [1, None, 3], (TypeError, "must be real number, not NoneType")),
    ("opt_vec", None, (OK, None)),
    ("opt_vec", [1], (OK, [1.0])),
    ("opt_vec", "1", (TypeError, STR_VEC)),
    ("feature", [("cam", 2, 3, 4)], (OK, [("cam", 2, 3, 4)])),
    ("feature", (Feature("cam", 1, 1, 3),), (OK, [("cam", 1, 1, 3)])),
    ("feature", [["cam", 2, 3, 4]], (TypeError, "'list' object is not an instance of 'tuple'")),
    ("feature", [("cam", 2, 3)], (TypeError, "expected a tuple of length 4 (got 3)")),
    ("feature", [("cam", 2, -3, 4)], (OverflowError, NEG)),
    ("feature", "cam", (TypeError, STR_VEC)),
    ("dict", {"b": 1, "a": 2}, (OK, [("b", 1.0), ("a", 2.0)])),
    ("dict", MyDict(x=1), (OK, [("x", 1.0)])),
    ("dict", collections.OrderedDict(y=2), (OK, [("y", 2.0)])),
    ("dict", [("a", 1)], (TypeError, "'list' object is not an instance of 'dict'")),
    ("dict", {1: 2}, (TypeError, "'int' object is not an instance of 'str'")),
    ("images", {"z": b"\x01", "a": bytearray(b"\xff\x00"), "m": [7]}, (OK, [("a", [255, 0]), ("m", [7]), ("z", [1])])),
    ("images", {"a": "png"}, (TypeError, STR_VEC)),
    ("images", {"a": [256]}, (OverflowError, RANGE)),
    ("bytes", b"\x00\xff", (OK, [0, 255])),
    ("bytes", bytearray(b"\x05"), (OK, [5])),
    ("bytes", [1, 2], (OK, [1, 2])),
    ("bytes", "ab", (TypeError, STR_VEC)),
    ("frame", 0, (OK, ("Index", 0))),
    ("frame", 2**64 - 1, (OK, ("Index", 2**64 - 1))),
    ("frame", "tool0", (OK, ("Name", "tool0"))),
    ("frame", "", (OK, ("Name", ""))),
    ("frame", -1, (TypeError, "'int' object is not a valid FrameArg (Index | Name)\n"
                              "- Index: OverflowError: " + NEG + "\n"
                              "- Name: TypeError: 'int' object is not an instance of 'str'")),
    ("frame", 1.0, (TypeError, None)),
    ("frame", ["a"], (TypeError, None)),
]


def check_conversion(t, kind, value, expected):
    what, payload = expected
    if what == OK:
        got = t.convert(kind, value)
        assert got == payload and type(got) is type(payload), "%s(%r) gave %r" % (kind, value, got)
        return
    e = raises(what, payload, t.convert, kind, value)
    assert getattr(e, "__notes__", None) == ["while processing 'value'"], getattr(e, "__notes__", None)


# (callable path, args, kwargs, expected): expected is (OK, result) or (TypeError, message).
MAPPINGS = [
    ("mapping", (1,), {"c": 3}, (OK, (1, 2, 3, None))),
    ("mapping", (1, 5), {"c": 3, "d": 4}, (OK, (1, 5, 3, 4))),
    ("mapping", (), {"a": 1, "c": 3, "d": None}, (OK, (1, 2, 3, None))),
    ("mapping", (1, 2, 3), {}, (TypeError, "mapping() takes from 1 to 2 positional arguments but 3 were given")),
    ("mapping", (1,), {"c": 3, "e": 5}, (TypeError, "mapping() got an unexpected keyword argument 'e'")),
    ("mapping", (1,), {"a": 2, "c": 3}, (TypeError, "mapping() got multiple values for argument 'a'")),
    ("mapping", (1,), {}, (TypeError, "mapping() missing 1 required keyword-only argument: 'c'")),
    ("mapping", (), {"c": 1}, (TypeError, "mapping() missing 1 required positional argument: 'a'")),
    ("positional", (1, 2, 3), {}, (TypeError, "positional() takes 2 positional arguments but 3 were given")),
    ("positional", (), {}, (TypeError, "positional() missing 2 required positional arguments: 'a' and 'b'")),
    ("noargs", (1,), {}, (TypeError, "noargs() takes 0 positional arguments but 1 was given")),
    ("noargs", (), {"x": 1}, (TypeError, "noargs() got an unexpected keyword argument 'x'")),
    ("Counter", (1, 2), {}, (TypeError, "Counter() takes from 0 to 1 positional arguments but 2 were given")),
    ("Counter", (), {"begin": 1}, (TypeError, "Counter() got an unexpected keyword argument 'begin'")),
    ("Counter.make", (), {}, (TypeError, "Counter.make() missing 1 required positional argument: 'n'")),
    ("counter.add", (1, 2), {}, (TypeError, "Counter.add() takes 1 positional arguments but 2 were given")),
    ("counter.add", (), {"j": 1}, (TypeError, "Counter.add() got an unexpected keyword argument 'j'")),
    ("counter.add", (), {"k": 4}, (OK, 4)),
    ("engine", (), {}, (OK, 1.0)),
]


def check_mapping(t, path, args, kwargs, expected):
    head, *rest = path.split(".")
    fn = t.Counter(0) if head == "counter" else getattr(t, head)
    for part in rest:
        fn = getattr(fn, part)
    what, payload = expected
    if what == OK:
        assert fn(*args, **kwargs) == payload
    else:
        e = raises(what, payload, fn, *args, **kwargs)
        assert getattr(e, "__notes__", None) is None  # mapping errors name no parameter


# ---- behaviours -------------------------------------------------------------------


def check_module_order(t):
    names = [n for n in vars(t) if not n.startswith("__")]
    assert names == ["mapping", "positional", "noargs", "convert", "pose", "finite", "matrix", "engine",
                     "call", "boom", "read_counter", "Counter", "Sealed", "Bound"], names


def check_second_module_object_shares_classes(t):
    again = load(t.__file__)
    assert again is not t and again.Counter is t.Counter and again.Bound is t.Bound
    assert again.mapping(1, c=2) == (1, 2, 2, None) and again.mapping.__self__ is again
    assert again.read_counter(t.Counter(6)) == 6


def check_exclusive_call_refuses_reentry(t):
    c = t.Counter(1)
    seen = []

    def reenter():
        seen.append(raises(RuntimeError, "Already mutably borrowed", c.get))
        seen.append(raises(RuntimeError, "Already mutably borrowed", lambda: c.value))
        seen.append(raises(RuntimeError, "Already mutably borrowed", repr, c))
        seen.append(raises(RuntimeError, "Already borrowed", c.add, 1))
        # The borrow is refused before the bad argument would be converted.
        seen.append(raises(RuntimeError, "Already borrowed", c.add, "not a number"))
        # ... but after the arguments are mapped.
        seen.append(raises(TypeError, "Counter.add() takes 1 positional arguments but 2 were given", c.add, 1, 2))
        return "done"

    assert c.visit(reenter) == "done"
    assert len(seen) == 6
    assert c.get() == 2 and c.add(1) == 3  # released after the call


def check_shared_call_allows_readers_only(t):
    c = t.Counter(5)

    def reenter():
        assert c.get() == 5 and c.value == 5 and repr(c) == "Counter(5)"
        raises(RuntimeError, "Already borrowed", c.add, 1)
        raises(RuntimeError, "Already borrowed", lambda: c.ticket)  # an exclusive property
        return c.get()

    assert c.inspect(reenter) == 5


def check_callback_error_propagates_and_releases(t):
    c = t.Counter(0)

    def fail():
        raise KeyError("from callback")

    e = raises(KeyError, None, c.visit, fail)
    assert e.args == ("from callback",)
    assert c.add(2) == 3


class Reentrant:
    """A sequence that calls `action` while it is being converted."""

    def __init__(self, action, items=(1.0, 2.0)):
        self.action, self.items = action, list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        self.action()
        return self.items[i]


def check_sequence_reentering_during_conversion(t):
    c = t.Counter(0)
    e = raises(RuntimeError, "Already mutably borrowed", c.add_all, Reentrant(c.get))
    assert e.__notes__ == ["while processing 'values'"]
    raises(RuntimeError, "Already borrowed", c.count, Reentrant(lambda: c.add(1)))
    assert c.count(Reentrant(c.get)) == 2  # shared borrows overlap
    assert c.add_all([1, 2]) == 3


def check_instance_arguments(t):
    a, b = t.Counter(2), t.Counter(3)
    assert a.absorb(b) == 5 and t.read_counter(b) == 3
    e = raises(RuntimeError, "Already mutably borrowed", a.absorb, a)
    assert e.__notes__ == ["while processing 'other'"]
    e = raises(TypeError, "'int' object is not an instance of 'Counter'", t.read_counter, 5)
    assert e.__notes__ == ["while processing 'counter'"]
    raises(TypeError, "'Sealed' object is not an instance of 'Counter'", t.read_counter, t.Sealed.create("x"))
    seen = []
    b.visit(lambda: seen.append(raises(RuntimeError, "Already mutably borrowed", t.read_counter, b)))
    assert len(seen) == 1 and t.read_counter(b) == 4


def in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: B902
            box["error"] = e

    th = threading.Thread(target=run)
    th.start()
    th.join()
    return box


def check_thread_bound_class(t):
    b = t.Bound(4)
    sent = "_quorvel_bindtest::Bound is unsendable, but sent to another thread"
    for call in (b.get, lambda: b.n):
        err = in_thread(call)["error"]
        assert type(err) is type(in_thread(t.boom)["error"]) and str(err) == sent, repr(err)
    # Mapping comes before the thread check.
    err = in_thread(lambda: b.get(1))["error"]
    assert type(err) is TypeError, repr(err)
    assert b.get() == 4 and b.n == 4
    assert in_thread(t.Counter(1).get)["value"] == 1  # other classes are not bound
    # The thread check comes before the borrow: while the owner holds the object
    # exclusively, a foreign thread still gets the thread error, not a borrow error.
    seen = []
    b.visit(lambda: seen.append(in_thread(b.get)["error"]))
    assert type(seen[0]) is type(in_thread(t.boom)["error"]) and str(seen[0]) == sent, repr(seen[0])


def check_thread_bound_drop_on_foreign_thread(t):
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append((u.exc_type, str(u.exc_value)))
    try:
        holder = [t.Bound(1)]
        in_thread(lambda: holder.pop() and None)  # last reference dies there
        gc.collect()
        dropped = [t.Bound(2)]
        dropped.pop()  # on its own thread: released silently
    finally:
        sys.unraisablehook = old
    assert reports == [(RuntimeError, "_quorvel_bindtest::Bound is unsendable, but is being dropped on another thread")], reports


def check_internal_failure(t):
    e = raises(type(in_thread(t.boom)["error"]), "broken invariant: boom", t.boom)
    assert isinstance(e, BaseException) and not isinstance(e, Exception)
    assert type(e).__name__ == "PanicException"
    assert all(getattr(t, n) is not type(e) for n in dir(t))
    try:
        t.boom()
    except Exception:  # noqa: BLE001 - must not catch it
        raise AssertionError("internal failure caught as Exception")
    except BaseException:  # noqa: B902
        pass
    # An allocation failure is Python's MemoryError; other C++ exceptions,
    # even those of the standard library, stay internal failures.
    raises(MemoryError, "", t.boom, "alloc")
    assert type(raises(type(e), "vector::reserve", t.boom, "length")) is type(e)


def check_engine_errors_and_callables(t):
    assert t.engine(4) == 2.0
    e = raises(ValueError, "negative input `-2.5`", t.engine, -2.5)
    assert getattr(e, "__notes__", None) is None
    # An engine text that is not UTF-8 still arrives as ValueError, its stray bytes replaced.
    raises(ValueError, "no file `caf\ufffd.urdf`", t.engine, -INF)
    assert t.call(lambda x: x + 1, 1) == 2 and t.call(lambda x: x) is None
    raises(TypeError, "'int' object is not callable", t.call, 5)
    raises(ZeroDivisionError, None, t.call, lambda x: 1 / x, 0)


def check_finite_and_matrix(t):
    t.finite([0.0, -1e308, 5e-324])
    for bad in ([1.0, NAN], [INF], [0.0, -INF]):
        e = raises(ValueError, "values contains a non-finite value (NaN/Inf)", t.finite, bad)
        assert getattr(e, "__notes__", None) is None
    assert t.matrix(2, 3) == [[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]]
    assert t.matrix(0, 2) == [] and t.matrix(2, 0) == [[], []]


SHAPE = "target must be a 4x4 column-major matrix (4 columns of length 4) or a flat 16-element column-major list"


def check_pose_extraction(t):
    nested = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.1, 0.2, 0.3, 1]]
    flat = [x for col in nested for x in col]
    assert t.pose(nested) == [float(x) for x in flat] == t.pose(flat)
    assert t.pose(tuple(tuple(c) for c in nested)) == t.pose(nested)
    assert t.pose(nested[:3] + [[0.1, 0.2, 0.3, 5]])[15] == 5.0  # bottom row is not checked for 0,0,0,1
    for bad in (flat[:12], nested[:3], nested[:3] + [[1, 2, 3]], [[1] * 16], []):
        e = raises(ValueError, SHAPE, t.pose, bad)
        assert getattr(e, "__notes__", None) is None
    raises(ValueError, "target contains a non-finite value (NaN/Inf)", t.pose, nested[:3] + [[0, 0, 0, NAN]])
    raises(ValueError, "target contains a non-finite value (NaN/Inf)", t.pose, flat[:15] + [INF])
    for bad in ("0" * 16, 3, [[1, 2], 3]):
        e = raises(TypeError, None, t.pose, bad)
        assert str(e).startswith("'%s' object is not a valid PoseInput (Nested | Flat)" % type(bad).__name__), str(e)
        assert e.__notes__ == ["while processing 'target'"]


def check_classes_are_final_and_closed(t):
    raises(TypeError, "cannot create 'Sealed' instances", t.Sealed)
    for cls in (t.Counter, t.Sealed, t.Bound):
        assert cls.__name__ == cls.__qualname__ and "." not in cls.__name__
        assert cls.__module__ == t.__name__ and repr(cls) == "<class '%s.%s'>" % (t.__name__, cls.__name__)
        assert cls.__bases__ == (object,)
        try:
            type("Sub", (cls,), {})
        except TypeError:
            pass
        else:
            raise AssertionError("%s can be subclassed" % cls.__name__)
    c, s = t.Counter(), t.Sealed.create("x")
    for obj in (c, s, t.Bound(0)):
        raises(AttributeError, None, setattr, obj, "extra", 1)
        assert not hasattr(obj, "__dict__")
        raises(TypeError, None, weakref.ref, obj)
        raises(TypeError, None, len, obj)
        raises(TypeError, None, lambda: obj[0])
    raises(AttributeError, None, setattr, c, "value", 3)
    assert c.value == 0 and s.label == "x"
    assert repr(c) == "Counter(0)" and repr(s).startswith("<%s.Sealed object at 0x" % t.__name__)  # the default
    for obj in (c, s):
        # Instances hold native state that pickle cannot see; the refusal names the class in full.
        raises(TypeError, "cannot pickle '%s.%s' object" % (t.__name__, type(obj).__name__), pickle.dumps, obj)
    assert type(t.Counter.make(9)) is t.Counter and t.Counter.make(9).get() == 9


def check_docstrings(t):
    assert t.mapping.__text_signature__ == "(a, b=2, *, c, d=None)"
    assert t.mapping.__doc__ == "Returns the mapped arguments."
    assert t.noargs.__text_signature__ == "()"
    assert t.mapping.__module__ == "_quorvel_bindtest" and t.mapping.__self__ is t
    assert t.Counter.add.__text_signature__ == "($self, k)" and t.Counter.add.__doc__ == "Adds k."
    assert t.Counter.make.__text_signature__ == "(n)"
    assert t.Counter.__doc__ == "A counter." and t.Sealed.__doc__ == "A class without constructor."
    if sys.version_info >= (3, 10):  # older interpreters drop class text signatures of heap types
        assert t.Counter.__text_signature__ == "(start=0)"
    assert t.Counter.value.__doc__ is None and t.Counter.doubled.__doc__ == "Twice the value."


CHECKS = [v for k, v in sorted(globals().items()) if k.startswith("check_") and k not in
          ("check_conversion", "check_mapping")]


def run_all(t):
    """Runs every case; returns the list of failures as text."""
    failures = []
    cases = [("conversion %s %r" % (c[0], c[1]), check_conversion, c) for c in CONVERSIONS]
    cases += [("mapping %s %r %r" % (c[0], c[1], c[2]), check_mapping, c) for c in MAPPINGS]
    cases += [(f.__name__, f, ()) for f in CHECKS]
    for name, fn, args in cases:
        try:
            fn(t, *args)
        except BaseException as e:  # noqa: B902
            failures.append("%s: %s: %s" % (name, type(e).__name__, e))
    return failures, len(cases)


if __name__ == "__main__":
    failures, count = run_all(load(sys.argv[1]))
    for f in failures:
        print("FAIL", f)
    print("%d of %d binding cases passed on %s" % (count - len(failures), count, sys.version.split()[0]))
    sys.exit(1 if failures else 0)
