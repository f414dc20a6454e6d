"""Settings of the simulated device (the CPU twin of an sm_90 GPU that serves CPU tensors)."""
import contextlib

from . import _unavailable, sim_ops

_landing_seed = 0  # the seed of the last set_async_copy_landing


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


def set_memory_checks(on):
    """Turns the check of every global access of the simulated kernels against the tensors of
    their call on (the default) or off."""
    _settings().sim_set_memory_checks(bool(on))


def memory_checks():
    return bool(_settings().sim_memory_checks())


def set_async_copy_landing(mode, seed=0):
    """When the simulated asynchronous copies land: "wait" (at their wait, the default), "issue"
    (at once), or "random" (each at issue, at a random point before its wait, or at its wait,
    drawn from `seed`). The earlier landings expose copies into buffers still being read."""
    global _landing_seed
    _settings().sim_set_async_copy_landing(str(mode), int(seed))
    _landing_seed = int(seed)


def async_copy_landing():
    return str(_settings().sim_async_copy_landing())


@contextlib.contextmanager
def async_copy_landing_set_to(mode, seed=0):
    """Runs the block with the given landing mode, then restores the previous mode (with the seed
    it was set with, for "random")."""
    previous = async_copy_landing(), _landing_seed
    set_async_copy_landing(mode, seed)
    try:
        yield
    finally:
        set_async_copy_landing(*previous)


@contextlib.contextmanager
def sm_count_set_to(n):
    """Runs the block with the multiprocessor count set to n, restoring the previous count."""
    previous = sm_count()
    set_sm_count(n)
    try:
        yield
    finally:
        set_sm_count(previous)
