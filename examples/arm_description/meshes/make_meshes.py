"""Writes the example arm's binary STL meshes (closed cylinders and a box).

Run from this directory: python make_meshes.py
"""
import math
import struct

SEGMENTS = 24


def cylinder(radius, z0, z1):
    tris = []
    ring = [(radius * math.cos(2 * math.pi * k / SEGMENTS), radius * math.sin(2 * math.pi * k / SEGMENTS))
            for k in range(SEGMENTS)]
    for k in range(SEGMENTS):
        (xa, ya), (xb, yb) = ring[k], ring[(k + 1) % SEGMENTS]
        tris.append(((0, 0, z0), (xb, yb, z0), (xa, ya, z0)))
        tris.append(((0, 0, z1), (xa, ya, z1), (xb, yb, z1)))
        tris.append(((xa, ya, z0), (xb, yb, z0), (xb, yb, z1)))
        tris.append(((xa, ya, z0), (xb, yb, z1), (xa, ya, z1)))
    return tris


def box(hx, hy, hz, z0):
    corners = [(sx * hx, sy * hy, z0 + hz + sz * hz) for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = []
    for a, b, c, d in quads:
        tris.append((corners[a], corners[b], corners[c]))
        tris.append((corners[a], corners[c], corners[d]))
    return tris


def normal(t):
    (ax, ay, az), (bx, by, bz), (cx, cy, cz) = t
    ux, uy, uz = bx - ax, by - ay, bz - az
    vx, vy, vz = cx - ax, cy - ay, cz - az
    n = (uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx)
    length = math.sqrt(sum(c * c for c in n)) or 1.0
    return tuple(c / length for c in n)


def write(name, tris):
    with open(name, "wb") as f:
        f.write(b"quorvel example arm".ljust(80, b"\0"))
        f.write(struct.pack("<I", len(tris)))
        for t in tris:
            f.write(struct.pack("<3f", *normal(t)))
            for v in t:
                f.write(struct.pack("<3f", *v))
            f.write(b"\0\0")


write("base.stl", box(0.09, 0.09, 0.045, 0.0))  # 1 cm below the shoulder: no contact at rest
write("shoulder.stl", cylinder(0.06, 0.0, 0.15))
write("upper_arm.stl", cylinder(0.05, 0.0, 0.35))
write("forearm.stl", cylinder(0.04, 0.0, 0.30))
write("wrist.stl", cylinder(0.035, 0.0, 0.10))
write("flange.stl", cylinder(0.03, 0.0, 0.08))
