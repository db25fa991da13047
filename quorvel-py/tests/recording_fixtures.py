"""Shared pieces of the recorder tests: a small robot description and a
byte-exact picture of a directory tree."""
import os


def write_arm3_urdf(directory):
    """A three-joint arm without geometry or inertia, enough to record; returns its path."""
    links = "".join('<link name="l%d"/>' % i for i in range(4))
    joints = "".join(
        '<joint name="j%d" type="revolute"><parent link="l%d"/><child link="l%d"/><origin xyz="0 0 0.1"/>'
        '<axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="10" velocity="2"/></joint>' % (i, i, i + 1)
        for i in range(3)
    )
    path = os.path.join(str(directory), "arm3.urdf")
    with open(path, "w") as f:
        f.write('<robot name="arm3">' + links + joints + "</robot>")
    return path


def tree_files(root):
    """Every directory (as None) and file (as its bytes) under root, by relative
    path: equal pictures mean nothing was created, changed or removed."""
    out = {}
    for d, _, names in os.walk(root):
        out[os.path.relpath(d, root) + "/"] = None
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out
