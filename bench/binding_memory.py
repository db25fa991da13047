"""Memory stability of the binding layer: a million calls through each conversion
and failure path of the test-only extension must leave the process's resident
memory flat.

    QUORVEL_BUILD_DIR=build/py .venv/bin/python bench/binding_memory.py [calls]

Prints the resident-set growth per path (after a warm-up) and exits non-zero
when a path grows by more than 1 MiB. A reference leaked on an argument keeps
the argument alive without costing new memory, so the reference counts of every
argument a path passes are checked as well: they must be the same after the
calls as before them.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quorvel-py", "tests"))
import bind_cases  # noqa: E402

LIMIT_KIB = 1024


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def expect_error(fn, *args):
    try:
        fn(*args)
    except BaseException:  # noqa: B902 - internal failures derive from BaseException
        return
    raise AssertionError("no error from %r" % (fn,))


def paths(t):
    """name -> (call, the argument objects whose reference counts must not move)."""
    counter = t.Counter(1)
    bound = t.Bound(2)
    convert = t.convert
    pose = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.1, 0.2, 0.3, 1]]
    text = "h\u00e9llo"
    vec = [1.0, 2.0, 3.0]
    rows = [[1.0, 2.0], [3.0, 4.0]]
    vec3 = (1.0, 2.0, 3.0)
    strs = ["a", "b"]
    features = [("cam", 2, 3, 4)]
    mapping = {"a": 1.0, "b": 2.0}
    images = {"z": b"\x01\x02", "a": [3]}
    raw = b"\x00\x01\x02"
    big = 2**64 - 1
    name = "tool0"
    bad_vec = "x"
    lone = "\ud800"
    reenter = lambda: expect_error(counter.add, 1)  # noqa: E731
    return {
        "f64": (lambda: convert("f64", 1.5), []),
        "f32": (lambda: convert("f32", 0.1), []),
        "i64": (lambda: convert("i64", -7), []),
        "u64": (lambda: convert("u64", big), [big]),
        "bool": (lambda: convert("bool", True), []),
        "str": (lambda: convert("str", text), [text]),
        "vec": (lambda: convert("vec", vec), [vec] + vec),
        "matrix": (lambda: convert("matrix", rows), [rows] + rows),
        "vec3": (lambda: convert("vec3", vec3), [vec3]),
        "strs": (lambda: convert("strs", strs), [strs]),
        "tuple": (lambda: convert("feature", features), [features, features[0]]),
        "dict": (lambda: convert("dict", mapping), [mapping]),
        "bytes-map": (lambda: convert("images", images), [images, images["z"], images["a"]]),
        "bytes": (lambda: convert("bytes", raw), [raw]),
        "frame-index": (lambda: convert("frame", 3), []),
        "frame-name": (lambda: convert("frame", name), [name]),
        "object": (lambda: convert("object", convert), [convert]),
        "optional": (lambda: convert("opt_vec", None), []),
        "pose": (lambda: t.pose(pose), [pose] + pose),
        "instance-arg": (lambda: t.read_counter(counter), [counter]),
        "method+getter": (lambda: counter.get() + counter.value, [counter]),
        "constructor": (lambda: t.Counter(5), [t.Counter]),
        "static-new": (lambda: t.Counter.make(5), [t.Counter]),
        "thread-bound": (lambda: bound.get(), [bound]),
        "err-conversion": (lambda: expect_error(convert, "vec", bad_vec), [bad_vec]),
        "err-union": (lambda: expect_error(convert, "frame", -1), []),
        "err-unicode": (lambda: expect_error(convert, "str", lone), [lone]),
        "err-mapping": (lambda: expect_error(t.mapping, 1, 2, 3), []),
        "err-engine": (lambda: expect_error(t.engine, -1.0), []),
        "err-borrow": (lambda: counter.visit(reenter), [counter, reenter]),
        "err-internal": (lambda: expect_error(t.boom), []),
    }


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    build = os.environ.get("QUORVEL_BUILD_DIR", "build/py")
    path = bind_cases.find_extension(build)
    if path is None:
        sys.exit("no test-only extension under %s/testext (build with QUORVEL_BUILD_TESTS=ON)" % build)
    t = bind_cases.load(path)
    worst = 0
    ref_leaks = 0
    for name, (fn, held) in paths(t).items():
        for _ in range(20_000):  # warm-up: allocator pools, caches
            fn()
        refs = [sys.getrefcount(o) for o in held]
        before = rss_kib()
        for _ in range(calls):
            fn()
        grown = rss_kib() - before
        moved = [after - r for after, r in zip([sys.getrefcount(o) for o in held], refs)]
        worst = max(worst, grown)
        ref_leaks += any(moved)
        print("%-16s %9d calls  rss %7d KiB  growth %+6d KiB  refs %s%s%s" % (
            name, calls, rss_kib(), grown, "moved %r" % moved if any(moved) else "steady",
            "  LEAK?" if grown > LIMIT_KIB else "", "  REF LEAK?" if any(moved) else ""))
    print("worst growth: %d KiB over %d calls per path; paths with moved reference counts: %d" % (
        worst, calls, ref_leaks))
    sys.exit(1 if worst > LIMIT_KIB or ref_leaks else 0)


if __name__ == "__main__":
    main()
