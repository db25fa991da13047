"""Quickstart: load the example arm (URDF and its xacro form) and compute a pose."""
import math
import os

import quorvel._quorvel as q

HERE = os.path.dirname(os.path.abspath(__file__))
URDF = os.path.join(HERE, "arm_description", "urdf", "arm6.urdf")
XACRO = URDF + ".xacro"

print(f"quorvel engine {q.version()}")

robot = q.Robot.from_urdf(URDF)
print(robot)
for name, limits in zip(robot.joint_names, robot.joint_limits):
    span = "unbounded" if limits is None else f"[{limits[0]:+.3f}, {limits[1]:+.3f}] rad"
    print(f"  {name:<20} {span}")
print(f"frames: {', '.join(robot.frame_names())} (tip: {robot.tip_frame()})")

config = [0.0, -math.pi / 4, math.pi / 2, 0.0, math.pi / 4, 0.0]
pose = robot.fk(config)
print(f"fk at q = {[round(v, 4) for v in config]}:")
for row in pose:
    print("  [" + ", ".join(f"{v:+.6f}" for v in row) + "]")
print("tool position (m):", [round(pose[i][3], 6) for i in range(3)])

from_xacro = q.Robot.from_urdf(XACRO)
same = from_xacro.fk(config) == pose
print(f"xacro form: {from_xacro}, same tool pose: {same}")
