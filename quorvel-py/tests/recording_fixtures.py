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


def video_recording(robot, out, lengths, stamps=None, key="cam"):
    """A RecorderV3 at 30 fps with one video feature, `key`, and episodes of
    the given lengths saved back to back on its file 0: frame k at k/30 s
    (or stamps(k)), each span registered, the statistics set; unclosed."""
    import quorvel as q

    rec = q.RecorderV3(robot, out, fps=30, video_features=[(key, 48, 64, 3, "h264", "yuv420p")])
    rec.set_video_stats(key, min=[0] * 3, max=[1] * 3, mean=[0.5] * 3, std=[0.1] * 3, count=[sum(lengths)])
    start = 0
    for n in lengths:
        rec.start_episode("t")
        for k in range(n):
            rec.append([0.0] * robot.ndof, [0.0] * robot.ndof, stamps(k) if stamps else k / 30)
        rec.register_episode_video(key, 0, 0, start / 30, (start + n) / 30)
        rec.finalize_episode()
        start += n
    return rec
