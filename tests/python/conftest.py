"""The devices the behavioural tests run on: the simulated device always, and a Hopper GPU when
one is present. Tests that take the `device` fixture run once per device; without a
compute-capability-9.0 GPU their CUDA variants are reported as skipped, with the reason."""

from __future__ import annotations

import functools

import pytest
import torch

import vesk_mla

HOPPER = (9, 0)


@functools.cache
def cuda_unavailable_reason() -> str | None:
    """Why the real kernels cannot run here, or None when they can."""
    if vesk_mla.cuda_module is None:
        return "the real (sm_90a) module is not part of this build"
    if not torch.cuda.is_available():
        return "no CUDA GPU (torch.cuda.is_available() is False)"
    capability = torch.cuda.get_device_capability()
    if capability != HOPPER:
        return (f"{torch.cuda.get_device_name()} has compute capability "
                f"{capability[0]}.{capability[1]}; the kernels are built for 9.0 only")
    return None


def _cuda_param():
    reason = cuda_unavailable_reason()
    return pytest.param("cuda", id="cuda",
                        marks=pytest.mark.skipif(reason is not None, reason=reason or ""))


DEVICES = [pytest.param("cpu", id="sim"), _cuda_param()]


@pytest.fixture(params=DEVICES)
def device(request) -> str:
    """"cpu" (the simulated device) or "cuda" (a Hopper GPU)."""
    return request.param


@pytest.fixture
def restore_sm_count():
    """Restores the simulated multiprocessor count that a test changes to shape its plans."""
    with vesk_mla.sim.sm_count_set_to(vesk_mla.sim.sm_count()):
        yield


requires_hopper = pytest.mark.skipif(cuda_unavailable_reason() is not None,
                                     reason=cuda_unavailable_reason() or "")
