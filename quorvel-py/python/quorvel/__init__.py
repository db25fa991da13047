"""quorvel: a native engine for serial-chain robot arms."""
try:
    from . import _quorvel
except ImportError as exc:  # libarrow/libparquet come from the pyarrow wheel
    if "libarrow" in str(exc) or "libparquet" in str(exc):
        raise ImportError(
            "quorvel needs the pyarrow package (26.0.x) installed beside it: "
            "pip install 'pyarrow==26.0.*'"
        ) from exc
    raise

# The public names of the extension, spelt out so that type checkers and
# editors see them; the tests keep this list equal to the extension's.
from ._quorvel import (
    CollisionModel,
    ControlLoop,
    DatasetReader,
    DatasetReaderV3,
    LeaderFollower,
    MotionLimits,
    Planner,
    ReachChecker,
    Recorder,
    RecorderV3,
    Robot,
    SafetyMonitor,
    Simulator,
    Trajectory,
    calibrate_joint_offsets,
    data_doctor,
    dataset_delete_episodes,
    dataset_merge_episodes,
    dataset_read_tags,
    dataset_split_episode,
    dataset_write_tags,
    doctor,
    exp6,
    lint_path,
    log6,
    model_to_mjcf,
    run_graph,
    validate_graph,
    version,
)

__version__ = _quorvel.__version__

__all__ = [
    "CollisionModel",
    "ControlLoop",
    "DatasetReader",
    "DatasetReaderV3",
    "LeaderFollower",
    "MotionLimits",
    "Planner",
    "ReachChecker",
    "Recorder",
    "RecorderV3",
    "Robot",
    "SafetyMonitor",
    "Simulator",
    "Trajectory",
    "calibrate_joint_offsets",
    "data_doctor",
    "dataset_delete_episodes",
    "dataset_merge_episodes",
    "dataset_read_tags",
    "dataset_split_episode",
    "dataset_write_tags",
    "doctor",
    "exp6",
    "lint_path",
    "log6",
    "model_to_mjcf",
    "run_graph",
    "validate_graph",
    "version",
]
