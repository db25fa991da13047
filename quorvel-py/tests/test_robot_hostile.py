"""Hostile robot descriptions: each is refused (or its mesh left unresolved) at
once and in bounded memory, in a fresh interpreter so the peak RSS is the
load's own."""
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOOD_MESH = ROOT / "examples" / "arm_description" / "meshes" / "wrist.stl"
XACRO = 'xmlns:xacro="http://www.ros.org/wiki/xacro"'
BUDGET = "xacro: expansion exceeds its budget of 67108864 bytes (64 MiB) of text and elements"
NOT_REGULAR = "urdf parse: cannot read {}: not a regular file"  # filled with the path


def property_chain(d):
    # Nine properties, each ten copies of the one before: 10^10 bytes.
    props = ['<xacro:property name="p0" value="xxxxxxxxxx"/>']
    props += [f'<xacro:property name="p{k}" value="{("${p%d}" % (k - 1)) * 10}"/>' for k in range(1, 10)]
    (d / "r.urdf.xacro").write_text(f'<robot name="r" {XACRO}>{"".join(props)}<link name="${{p9}}"/></robot>')
    return d / "r.urdf.xacro"


def macro_fanout(d):
    # Seven levels of macros calling the one below ten times: 10^7 links.
    macros = ['<xacro:macro name="m0" params="i"><link name="l${i}"/></xacro:macro>']
    macros += [
        f'<xacro:macro name="m{k}" params="i">'
        + "".join(f'<xacro:m{k - 1} i="${{i}}{j}"/>' for j in range(10))
        + "</xacro:macro>"
        for k in range(1, 8)
    ]
    (d / "r.urdf.xacro").write_text(f'<robot name="r" {XACRO}>{"".join(macros)}<xacro:m7 i=""/></robot>')
    return d / "r.urdf.xacro"


def include_doubling(d):
    # Forty files, each including the next twice: 2^40 includes.
    for k in range(40):
        inc = f'<xacro:include filename="f{k + 1}.xacro"/>'
        (d / f"f{k}.xacro").write_text(f'<robot name="r" {XACRO}>{inc}{inc}</robot>')
    (d / "f40.xacro").write_text('<robot><link name="a"/></robot>')
    return d / "f0.xacro"


def fifo(d):
    os.mkfifo(d / "pipe.urdf")
    return d / "pipe.urdf"


def mesh_robot(d, reference):
    (d / "meshes").mkdir()
    (d / "meshes" / "good.stl").write_bytes(GOOD_MESH.read_bytes())
    os.mkfifo(d / "meshes" / "pipe.stl")
    os.symlink("/dev/zero", d / "meshes" / "zero.stl")
    (d / "r.urdf").write_text(
        '<robot name="r"><link name="a"><collision><geometry>'
        f'<mesh filename="{reference}"/></geometry></collision></link></robot>'
    )
    return d / "r.urdf"


# (id, builder, expected): an error text, or "unhulled"/"hulled" for a
# description that loads, telling whether its collision mesh was used.
CASES = [
    ("property-chain", property_chain, BUDGET),
    ("macro-fanout", macro_fanout, BUDGET),
    ("include-doubling", include_doubling, BUDGET),
    ("dev-zero", lambda d: pathlib.Path("/dev/zero"), NOT_REGULAR),
    ("fifo", fifo, NOT_REGULAR),
    ("mesh-good", lambda d: mesh_robot(d, "meshes/good.stl"), "hulled"),
    ("mesh-nul-reference", lambda d: mesh_robot(d, "meshes/good.stl&#0;x"), "unhulled"),
    ("mesh-nul-hex-reference", lambda d: mesh_robot(d, "meshes/good.stl&#x0;"), "unhulled"),
    ("mesh-fifo", lambda d: mesh_robot(d, "meshes/pipe.stl"), "unhulled"),
    ("mesh-device", lambda d: mesh_robot(d, "meshes/zero.stl"), "unhulled"),
]

CHILD = r"""
import json, sys, time
import quorvel._quorvel as q

def peak_mib():
    # This process's own high-water mark: ru_maxrss would carry over the
    # parent's peak from before the exec (a large pytest process).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
out = []
for path in sys.argv[1:]:
    t0 = time.perf_counter()
    try:
        r = q.Robot.from_urdf(path)
        # A ground plane far above: every hulled body touches it.
        hits = q.CollisionModel(r, ground=100.0).query([0.0] * r.ndof)["world_hits"]
        outcome = "hulled" if hits else "unhulled"
    except ValueError as e:
        outcome = str(e)
    seconds = time.perf_counter() - t0
    out.append([outcome, seconds, peak_mib()])
print(json.dumps(out))
"""


def test_hostile_descriptions_fail_fast_in_bounded_memory(tmp_path):
    paths = []
    for name, build, _ in CASES:
        d = tmp_path / name
        d.mkdir()
        paths.append(str(build(d)))
    # A FIFO that blocked would hang the child: the timeout turns that into a failure.
    run = subprocess.run([sys.executable, "-c", CHILD, *paths], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    results = json.loads(run.stdout)
    for (name, _, expected), path, (outcome, seconds, peak_mib) in zip(CASES, paths, results):
        assert outcome == expected.replace("{}", path), name
        # A guard against runaway work, loose enough for a loaded CI machine;
        # the time itself belongs to benchmarks.
        assert seconds < 10.0, (name, seconds)
        # The high-water mark so far: this case and those before it.
        assert peak_mib < 200.0, (name, peak_mib)

