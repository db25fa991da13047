"""Every function and class of the robot, motion and planning interface is
registered in the module's fixed order, and each callable carries its binding
text signature and docstring text byte for byte."""
import pytest

import quorvel._quorvel as m

# Descriptive text left to the implementation: only its presence is checked.
FREE = object()

# Module functions in registration order: (name, text signature, docstring
# lines after the signature; None for none).
FUNCTIONS = [
    ("version", "()", ["Engine version string."]),
    ("log6", "(m)", [
        "SE(3) log map. `m` is a 4\u00d74 ROW-MAJOR homogeneous transform (same layout as",
        "`Robot.fk()` returns): outer Vec = 4 rows, each length 4; `m[row][col]`. The",
        "3\u00d73 rotation block is projected onto SO(3) (like the `ik()` path), so a",
        "slightly non-orthonormal basis is tolerated. Returns the 6-vector twist",
        "`[v; \u03c9]` (linear first, angular last) matching the engine / Pinocchio",
        "`log6` convention, so the result is an element-wise comparison against",
        "`pinocchio.log6(SE3(...)).vector`.",
    ]),
    ("exp6", "(twist)", [
        "SE(3) exp map (inverse of [`log6`]). `twist` is the length-6 screw `[v; \u03c9]`",
        "(linear first, angular last). Returns the 4\u00d74 ROW-MAJOR homogeneous transform",
        "(same layout as `Robot.fk()`). Round-trips with `log6` away from \u03b8=\u03c0.",
    ]),
    ("calibrate_joint_offsets",
     "(robot, observations, frame=None, max_iters=50, lambda_=1e-9, tol_step=1e-12, tol_residual=1e-12)", [
        "Estimate per-joint zero offsets `\u03b4` so that `FK(q\u2096 + \u03b4) \u2248 T\u2096` for every",
        "observation, by damped Gauss\u2013Newton. `observations` is a list of",
        "`(q, pose)` pairs, where `q` is a length-ndof configuration and `pose` is a",
        "4\u00d74 COLUMN-MAJOR homogeneous matrix (same convention as `Robot.ik()`:",
        "`pose[col][row]`, or flat-16; rotation projected onto SO(3)). `frame` is",
        "the measured frame name (default = tip frame). Returns a dict",
        "`{offsets, rms_residual, iters, converged}`.",
        "",
        "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
        "row-major matrix such as `fk()` returns.",
        "",
        "`lambda_` is the damping added to the normal matrix's diagonal; the",
        "keyword `lambda` (as `**{\"lambda\": x}`) names it too.",
    ]),
    ("lint_path", "(robot, times, q, qd, qdd, limits=None, frame=None)", FREE),
]


# Classes in registration order: (name, constructor text signature or None,
# class docstring lines, own __repr__, members). Members in their documented
# order: (name, kind, text signature, docstring lines or None). Within a type
# the interpreter lists methods before properties, so each kind keeps the
# documented order on its own.
CLASSES = [
    ("Robot", None, ["A robot model loaded from URDF."], True, [
        ("from_urdf", "static", "(path)", ["Load a robot from a URDF file."]),
        ("name", "property", None, None),
        ("ndof", "property", None, None),
        ("joint_names", "property", None, None),
        ("joint_limits", "property", None, [
            "Per-joint position limits as `(lo, hi)` tuples; `None` for an unbounded",
            "(continuous) joint. Length = ndof.",
        ]),
        ("has_inertia", "property", None,
         ["True iff the URDF carried `<inertial>` on every link (dynamics available)."]),
        ("total_mass", "property", None, [
            "Total mass of the movable mechanism (kg); fixed base excluded, matching",
            "the sum of Pinocchio's movable-body masses.",
        ]),
        ("tip_frame", "method", "($self)", ["Name of the default tip frame (the last-registered link frame)."]),
        ("frame_names", "method", "($self)", ["Names of every queryable link frame, in registration order."]),
        ("fk", "method", "($self, q, frame=None)", [
            "Forward kinematics: world pose of `frame` (default = tip frame) at `q`,",
            "returned as a 4\u00d74 row-major homogeneous matrix.",
            "",
            "Pose arguments are read as columns: pass the transpose of this matrix to",
            "`ik()` and the other pose-taking calls.",
        ]),
        ("jacobian", "method", "($self, q, frame=None, reference=None)", [
            "Geometric Jacobian (6\u00d7ndof, rows `[v; \u03c9]`) of `frame` (default = tip) at",
            '`q`. `reference` is `"world"` (default, LOCAL_WORLD_ALIGNED) or `"body"`',
            "(LOCAL). Returned as a 6\u00d7N row-major matrix.",
        ]),
        ("ik", "method", "($self, target, seed, frame=None)", [
            "Inverse kinematics. `target` is a 4\u00d74 COLUMN-MAJOR homogeneous matrix",
            "(outer Vec = 4 columns, each length 4; `target[col][row]`) or the flat",
            "16-element column-major equivalent \u2014 the ONE pose convention shared by",
            "every pose-accepting method. NOTE fk() returns ROW-MAJOR \u2014 to feed fk()",
            "into ik() you must transpose. Returns a dict {success, q, residual,",
            "iters, restarts_used}. residual is the SE(3) log6 norm (mixed",
            "linear+angular), not metres.",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
        ("analytic_ik", "method", "($self, target, seed=None, frame=None)", [
            "Closed-form (analytic) inverse kinematics for a canonical spherical-wrist",
            "6R arm. `target` is a 4\u00d74 COLUMN-MAJOR homogeneous matrix or flat-16",
            "(same convention as `ik()`: `target[col][row]`; the rotation block is",
            "projected onto SO(3)).",
            "`seed` (optional, length ndof) places the branch nearest the seed first.",
            "Returns `None` when the model is NOT a recognised spherical-wrist 6R (fall",
            "back to the numeric `ik()`); otherwise the list of branch configs (each",
            "length ndof, seed-nearest first), or `[]` when recognised-but-unreachable.",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
        ("resolved_rate", "method", "($self, q, v, frame=None)", [
            "Resolved-rate (operational-space) control: joint velocities `qd` realizing",
            "the desired end-effector spatial velocity `v` (length-6 `[v; \u03c9]`, world-",
            "aligned) at `q`, via the manipulability-gated damped pseudo-inverse.",
        ]),
        ("nullspace_step", "method", "($self, q, v, z, frame=None)", [
            "Resolved-rate with a null-space secondary objective:",
            "`qd = J\u207a\u00b7v + (I \u2212 J\u207aJ)\u00b7z`. `z` (length ndof) is a desired joint velocity",
            "for a secondary goal; only its component inside ker(J) is applied, so the",
            "secondary motion leaves the end-effector velocity unchanged.",
        ]),
        ("analyze", "method", "($self, q, frame=None)", FREE),
        ("manipulability", "method", "($self, q, frame=None)",
         ["Yoshikawa manipulability (\u220f\u03c3) at `q` (World frame)."]),
        ("ellipsoid", "method", "($self, q, frame=None)", FREE),
        ("rnea", "method", "($self, q, qd, qdd, gravity=None)",
         ["Inverse dynamics (RNEA): tau = ID(q,qd,qdd) incl. gravity + Coriolis (ndof)."]),
        ("crba", "method", "($self, q)",
         ["Joint-space mass matrix M(q) (CRBA): ndof\u00d7ndof symmetric PD, row-major."]),
        ("forward_dynamics", "method", "($self, q, qd, tau, gravity=None)",
         ["Forward dynamics: qdd = M(q)\u207b\u00b9 (tau \u2212 C(q,qd)qd \u2212 g(q)) (ndof)."]),
        ("gravity_torque", "method", "($self, q, gravity=None)",
         ["Gravity torque only: g(q) = rnea(q,0,0,gravity) (ndof)."]),
        ("center_of_mass", "method", "($self, q)", [
            "Mass-weighted world center of mass `[x,y,z]` at `q` (metres). Sums the",
            "movable links (fixed base excluded), matching Pinocchio's `centerOfMass`.",
        ]),
        ("move_j", "method", "($self, q_start, q_goal, limits=None)",
         ["Rest-to-rest jerk-limited time-synchronized joint move."]),
        ("move_l", "method", "($self, q_start, target, frame=None, limits=None)", [
            "Cartesian straight line (MOVE_L) from q_start to a 4\u00d74 COLUMN-MAJOR",
            "target (same convention as ik(): target[col][row], or flat-16).",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
        ("move_c", "method", "($self, q_start, via, target, frame=None, limits=None)", [
            "Cartesian circular arc (MOVE_C) from q_start THROUGH the `via` point",
            "([x, y, z], meters) to a 4\u00d74 COLUMN-MAJOR end pose (same convention as",
            "move_l(): target[col][row], or flat-16). The arc is the unique circle",
            "through the start/via/end tip positions, swept the short way so it",
            "passes the via en route to the end; orientation slerps start\u2192end.",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
        ("retime_time_optimal", "method", "($self, waypoints, vmax=None, amax=None, dt=1e-3)", [
            "Time-optimal (acceleration-limited, corner-stop bang-bang TOPP) retiming",
            "of a waypoint path (each row length = ndof). `vmax`/`amax` are per-joint",
            "bounds (pass both or neither; default = model limits). Jerk is NOT",
            "limited \u2014 bang-bang has step accelerations, so `jerk_limit` reports inf.",
        ]),
    ]),
    ("Trajectory", None, ["A planned trajectory you can sample (MATLAB-style for plotting)."], True, [
        ("sample", "method", "($self, t)", ["(q, qd, qdd) at time t (clamped to [0,duration])."]),
        ("q_at", "method", "($self, t)", None),
        ("sample_uniform", "method", "($self, dt)",
         ["(times, q[N][ndof], qd[N][ndof], qdd[N][ndof]); times[0]=0, last=duration."]),
        ("ndof", "property", None, None),
        ("duration", "property", None, None),
        ("reached", "property", None, None),
        ("completed", "property", None, None),
        ("vel_limit", "property", None, None),
        ("accel_limit", "property", None, None),
        ("jerk_limit", "property", None, None),
    ]),
    ("MotionLimits", "(vel, accel, jerk)",
     ["Per-joint motion limits (vel/accel/jerk) \u2014 MATLAB-friendly override."], False, [
        ("from_robot", "static", "(robot, accel_ratio=5.0, jerk_ratio=10.0, vel_scale=1.0, default_vel=1.0)", None),
        ("vel", "property", None, None),
        ("accel", "property", None, None),
        ("jerk", "property", None, None),
    ]),
    ("Simulator", "(robot, dt=1e-3, gravity=None, damping=0.0, substeps=4)",
     ["A torque-driven gravity simulator (fixed-base, no contact)."], True, [
        ("step", "method", "($self)", None),
        ("step_n", "method", "($self, n)", None),
        ("reset", "method", "($self, q0=None, qd0=None)", None),
        ("rollout", "method", "($self, horizon, sample_dt=None)",
         ["Bake a rollout: (times[N], q[N][ndof], qd[N][ndof]) over `horizon`."]),
        ("set_torque", "method", "($self, tau)", None),
        ("set_damping", "method", "($self, d)", None),
        ("set_gravity", "method", "($self, g)", None),
        ("q", "property", None, None),
        ("qd", "property", None, None),
        ("time", "property", None, None),
        ("energy", "property", None, None),
    ]),
    ("CollisionModel", "(robot, ground=None, boxes=None, margin=0.0)",
     ["Configuration-space collision checker (self + world)."], False, [
        ("query", "method", "($self, q)",
         ["Query at `q` \u2192 dict(collision, self_pairs, world_hits, colliding_frames)."]),
        ("contacts", "method", "($self, q)", [
            "Penetration contacts (EPA) for every self-colliding link pair at `q`.",
            "Returns a list of `(frame_a, frame_b, {normal: [3], depth: float,",
            "witness: [3]})` with `frame_a < frame_b` (indices, as in `query()`'s",
            "`self_pairs`); translate A by `-depth * normal` to separate the pair.",
            "World geometry (ground/boxes) is not included \u2014 see `query()`.",
        ]),
        ("num_colliders", "property", None, None),
        ("uncovered_frames", "property", None, None),
    ]),
    ("Planner", "(robot, ground=None, boxes=None, seed=27183, step=0.3, margin=0.0)",
     ["Collision-aware RRT-Connect motion planner (Phase 6)."], False, [
        ("plan", "method", "($self, start, goal)", ["Plan a collision-free waypoint path to a joint goal."]),
        ("plan_optimal", "method", "($self, start, goal, iters)", [
            "Plan an asymptotically-optimal (RRT*) collision-free, shortcut-smoothed",
            "joint-space waypoint path from `start` to `goal` within `iters` samples.",
            "Like `plan()` but converges toward shorter paths with more iterations;",
            "deterministic for a given seed/iters.",
        ]),
        ("plan_prm", "method", "($self, start, goal, samples, k)", [
            "Plan a collision-free, smoothed path with a PRM (Probabilistic RoadMap):",
            "rejection-samples `samples` free milestones, wires each to its `k` nearest",
            "free neighbours, then returns the shortest roadmap path (Dijkstra),",
            "shortcut-smoothed. Deterministic for a given seed/samples/k; raises",
            "ValueError if the roadmap fails to connect (try more samples / larger k).",
        ]),
        ("plan_to_pose", "method", "($self, start, target, frame=None)", [
            "Plan to a Cartesian goal pose \u2014 a 4\u00d74 COLUMN-MAJOR matrix (nested",
            "`target[col][row]` or flat-16, the same convention as `Robot.ik()`).",
            "The LEGACY flat 12-element row-major form (9 R then tx,ty,tz) is still",
            "accepted for back-compat. `frame` is a frame name (or a raw index,",
            "back-compat), defaulting to the tip.",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
        ("plan_trajectory", "method", "($self, start, goal, dt=0.02)",
         ["Plan + retime \u2192 (times, q[N][ndof], qd[N][ndof])."]),
        ("verify", "method", "($self, path)", ["Independently re-verify a path is collision-free (finer resolution)."]),
        ("uncovered_frames", "property", None, None),
    ]),
    ("ReachChecker", "(robot, ground=None, boxes=None, frame=None, seeds=8)",
     ["Collision-aware reachability checker (Phase 6)."], False, [
        ("status", "method", "($self, target)", [
            "Reachability of a Cartesian pose \u2014 a 4\u00d74 COLUMN-MAJOR matrix (nested",
            "`target[col][row]` or flat-16, the same convention as `Robot.ik()`) \u2192",
            'dict(status: "reachable"|"blocked"|"unreachable", residual, q).',
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
        ("reachable", "method", "($self, target)", [
            "True iff the pose (same convention as `status()`) is reachable.",
            "",
            "Poses are read as columns: pass `pose[col][row]`, or the transpose of a",
            "row-major matrix such as `fk()` returns.",
        ]),
    ]),
]


def test_all_registered_in_order():
    keys = list(vars(m))
    expected = [name for name, *_ in FUNCTIONS + CLASSES]
    missing = [n for n in expected if n not in keys]
    assert missing == []
    positions = [keys.index(n) for n in expected]
    assert positions == sorted(positions), [keys[i] for i in sorted(positions)]
    assert keys.index("__version__") < positions[0]
    # Functions all come before classes.
    last_function = max(i for i, k in enumerate(keys) if callable(vars(m)[k]) and not isinstance(vars(m)[k], type))
    first_class = min(i for i, k in enumerate(keys) if isinstance(vars(m)[k], type))
    assert last_function < first_class


def check_doc(doc, expected, where):
    if expected is FREE:
        assert doc, where
    elif expected is None:
        assert doc is None, where
    else:
        assert doc is not None and doc.split("\n") == expected, where


@pytest.mark.parametrize("name, sig, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_signature_and_docstring(name, sig, doc):
    fn = getattr(m, name)
    assert fn.__text_signature__ == sig
    check_doc(fn.__doc__, doc, name)


KINDS = {"static": "staticmethod", "method": "method_descriptor", "property": "getset_descriptor"}


@pytest.mark.parametrize("name, ctor, text, has_repr, members", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_members_signatures_and_docstrings(name, ctor, text, has_repr, members):
    cls = getattr(m, name)
    assert cls.__text_signature__ == ctor
    check_doc(cls.__doc__, text, name)
    assert ("__repr__" in vars(cls)) == has_repr
    present = [n for n in vars(cls) if not n.startswith("__")]
    for kind in KINDS:
        documented = [n for n, k, *_ in members if k == kind]
        assert [n for n in present if type(vars(cls)[n]).__name__ == KINDS[kind]] == documented, (name, kind)
    assert sorted(present) == sorted(n for n, *_ in members)
    for member, kind, sig, doc in members:
        raw = vars(cls)[member]
        where = f"{name}.{member}"
        if kind == "property":
            check_doc(raw.__doc__, doc, where)
        else:
            bound = getattr(cls, member)
            assert bound.__text_signature__ == sig, where
            check_doc(bound.__doc__, doc, where)
