"""Memory stability of the binding layer: a million calls through each conversion
and failure path of the test-only extension must leave the process's resident
memory flat.

    QUORVEL_BUILD_DIR=build/py .venv/bin/python bench/binding_memory.py [calls]

Prints the resident-set growth per path (after a warm-up) and exits non-zero
when a path grows by more than 1 MiB.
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
    counter = t.Counter(1)
    bound = t.Bound(2)
    pose = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.1, 0.2, 0.3, 1]]
    convert = t.convert
    return {
        "f64": lambda: convert("f64", 1.5),
        "i64": lambda: convert("i64", -7),
        "u64": lambda: convert("u64", 2**64 - 1),
        "bool": lambda: convert("bool", True),
        "str": lambda: convert("str", "h\u00e9llo"),
        "vec": lambda: convert("vec", [1.0, 2.0, 3.0]),
        "matrix": lambda: convert("matrix", [[1.0, 2.0], [3.0, 4.0]]),
        "vec3": lambda: convert("vec3", (1.0, 2.0, 3.0)),
        "strs": lambda: convert("strs", ["a", "b"]),
        "tuple": lambda: convert("feature", [("cam", 2, 3, 4)]),
        "dict": lambda: convert("dict", {"a": 1.0, "b": 2.0}),
        "bytes-map": lambda: convert("images", {"z": b"\x01\x02", "a": [3]}),
        "bytes": lambda: convert("bytes", b"\x00\x01\x02"),
        "frame-index": lambda: convert("frame", 3),
        "frame-name": lambda: convert("frame", "tool0"),
        "object": lambda: convert("object", convert),
        "optional": lambda: convert("opt_vec", None),
        "pose": lambda: t.pose(pose),
        "instance-arg": lambda: t.read_counter(counter),
        "method+getter": lambda: counter.get() + counter.value,
        "constructor": lambda: t.Counter(5),
        "static-new": lambda: t.Counter.make(5),
        "thread-bound": lambda: bound.get(),
        "err-conversion": lambda: expect_error(convert, "vec", "x"),
        "err-union": lambda: expect_error(convert, "frame", -1),
        "err-unicode": lambda: expect_error(convert, "str", "\ud800"),
        "err-mapping": lambda: expect_error(t.mapping, 1, 2, 3),
        "err-engine": lambda: expect_error(t.engine, -1.0),
        "err-borrow": lambda: counter.visit(lambda: expect_error(counter.add, 1)),
        "err-internal": lambda: expect_error(t.boom),
    }


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    build = os.environ.get("QUORVEL_BUILD_DIR", "build/py")
    path = bind_cases.find_extension(build)
    if path is None:
        sys.exit("no test-only extension under %s/testext (build with QUORVEL_BUILD_TESTS=ON)" % build)
    t = bind_cases.load(path)
    worst = 0
    for name, fn in paths(t).items():
        for _ in range(20_000):  # warm-up: allocator pools, caches
            fn()
        before = rss_kib()
        for _ in range(calls):
            fn()
        grown = rss_kib() - before
        worst = max(worst, grown)
        print("%-16s %9d calls  rss %7d KiB  growth %+6d KiB%s" % (name, calls, rss_kib(), grown,
                                                                  "  LEAK?" if grown > LIMIT_KIB else ""))
    print("worst growth: %d KiB over %d calls per path" % (worst, calls))
    sys.exit(1 if worst > LIMIT_KIB else 0)


if __name__ == "__main__":
    main()
