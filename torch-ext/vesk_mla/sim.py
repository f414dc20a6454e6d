"""Settings of the simulated device (the CPU twin of an sm_90 GPU that serves CPU tensors)."""
import contextlib

from . import sim_ops


def set_sm_count(n):
    """Sets the simulated multiprocessor count (default 132), which sizes work plans."""
    sim_ops.sim_set_sm_count(int(n))


def sm_count():
    return int(sim_ops.sim_sm_count())


def set_worker_threads(n):
    """Sets how many OS threads run simulated blocks in parallel."""
    sim_ops.sim_set_worker_threads(int(n))


def set_memory_checks(on):
    """Turns the check of every global access of the simulated kernels against the tensors of
    their call on (the default) or off."""
    sim_ops.sim_set_memory_checks(bool(on))


def memory_checks():
    return bool(sim_ops.sim_memory_checks())


@contextlib.contextmanager
def sm_count_set_to(n):
    """Runs the block with the multiprocessor count set to n, restoring the previous count."""
    previous = sm_count()
    set_sm_count(n)
    try:
        yield
    finally:
        set_sm_count(previous)
