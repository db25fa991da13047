"""Every function and class of the robot, motion and planning interface is
registered, in the module's fixed order, with its binding text signature."""
import quorvel._quorvel as m

# In registration order; functions first, then classes. None: no constructor.
FUNCTIONS = [
    ("version", "()"),
    ("log6", "(m)"),
    ("exp6", "(twist)"),
    ("calibrate_joint_offsets",
     "(robot, observations, frame=None, max_iters=50, lambda=1e-9, tol_step=1e-12, tol_residual=1e-12)"),
    ("lint_path", "(robot, times, q, qd, qdd, limits=None, frame=None)"),
]
CLASSES = [
    ("Robot", None),
    ("Trajectory", None),
    ("MotionLimits", "(vel, accel, jerk)"),
    ("Simulator", "(robot, dt=1e-3, gravity=None, damping=0.0, substeps=4)"),
    ("CollisionModel", "(robot, ground=None, boxes=None, margin=0.0)"),
    ("Planner", "(robot, ground=None, boxes=None, seed=27183, step=0.3, margin=0.0)"),
    ("ReachChecker", "(robot, ground=None, boxes=None, frame=None, seeds=8)"),
]


def test_all_registered_in_order():
    keys = list(vars(m))
    expected = [name for name, _ in FUNCTIONS + CLASSES]
    missing = [n for n in expected if n not in keys]
    assert missing == []
    positions = [keys.index(n) for n in expected]
    assert positions == sorted(positions), [keys[i] for i in sorted(positions)]
    assert keys.index("__version__") < positions[0]
    # Functions all come before classes.
    last_function = max(i for i, k in enumerate(keys) if callable(vars(m)[k]) and not isinstance(vars(m)[k], type))
    first_class = min(i for i, k in enumerate(keys) if isinstance(vars(m)[k], type))
    assert last_function < first_class


def test_text_signatures():
    for name, sig in FUNCTIONS + CLASSES:
        assert getattr(m, name).__text_signature__ == sig, name
