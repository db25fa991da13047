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

__version__ = _quorvel.__version__
