"""Settings of the simulated device (the CPU twin of an sm_90 GPU that serves CPU tensors)."""
import contextlib

from . import _unavailable, sim_ops


def _settings():
    if sim_ops is None:
        raise RuntimeError(f"vesk_mla has no simulated device: {_unavailable['cpu']}")
    return sim_ops


def set_sm_count(n):
    """Sets the simulated multiprocessor count (default 132), which sizes work plans."""
    _settings().sim_set_sm_count(int(n))


def sm_count():
    return int(_settings().sim_sm_count())


def set_worker_threads(n):
    """Sets how many OS threads run simulated blocks in parallel."""
    _settings().sim_set_worker_threads(int(n))


@contextlib.contextmanager
def sm_count_set_to(n):
    """Runs the block with the multiprocessor count set to n, restoring the previous count."""
    previous = sm_count()
    set_sm_count(n)
    try:
        yield
    finally:
        set_sm_count(previous)
