"""The simulated device's checks seen through the operators: every global access of the kernels
is checked against the tensors of the call, and a fault surfaces as the call's error; and the
attention table once more with the asynchronous copies landing early.
"""

from __future__ import annotations

import dataclasses
import zlib

import pytest
import torch

import test_attention
import test_attention_fp8
import vesk_mla
from reference import splits_per_sequence
from test_attention import Case, make_inputs, make_plan, run_attention

BF16 = torch.bfloat16
# Two sequences, one of them cut between partitions, so that both epilogue paths and the combine
# kernel run.
CASE = Case("sim-memcheck", BF16, 1, 16, 1, False, (70, 300), 8, True)


@pytest.fixture
def small_call():
    inputs = make_inputs(CASE)
    metadata, num_splits = make_plan(CASE, inputs.seqlens_k)
    assert splits_per_sequence(num_splits) == [1, 2]
    return inputs, metadata, num_splits


# The spoiled indices point far (gigabytes) past their tensors, so that no other tensor of the
# call can lie there.
def _page_past_the_cache(inputs, metadata, num_splits):
    table = inputs.block_table.clone()
    table[1, 0] = 2**28
    return dataclasses.replace(inputs, block_table=table), metadata, num_splits


def _keys_past_the_page_table(inputs, metadata, num_splits):
    # The last sequence claims more keys than its page-table row holds: the page indices of its
    # highest blocks lie past the end of the table (the unused entries of the table name a valid
    # page, so that the only accesses outside the call's tensors are those reads).
    columns = inputs.block_table.shape[1]
    seqlens_k = inputs.seqlens_k.clone()
    seqlens_k[-1] = (columns + 10**7) * 64
    metadata, num_splits = make_plan(CASE, seqlens_k)
    table = inputs.block_table.clamp(min=0)
    return (dataclasses.replace(inputs, seqlens_k=seqlens_k, block_table=table), metadata,
            num_splits)


def _pieces_past_the_partials(inputs, metadata, num_splits):
    # Split offsets far past the partial-result slots that the operator allocates.
    return inputs, metadata, num_splits + 10**7


FAULTS = [
    ("page-past-the-cache", _page_past_the_cache,
     ["cp.async source read of 16 bytes at", "in vesk_fwd_splitkv_mla_kernel"]),
    ("keys-past-the-page-table", _keys_past_the_page_table,
     ["global load of 4 bytes at", "in vesk_fwd_splitkv_mla_kernel"]),
    ("pieces-past-the-partials", _pieces_past_the_partials,
     ["global store of", "in vesk_fwd_splitkv_mla_kernel"]),
]


@pytest.mark.parametrize("spoil,report", [(f, r) for _, f, r in FAULTS],
                         ids=[name for name, _, _ in FAULTS])
def test_access_outside_the_call_tensors_raises(small_call, spoil, report):
    assert vesk_mla.sim.memory_checks()
    inputs, metadata, num_splits = spoil(*small_call)
    with pytest.raises(RuntimeError) as exc:
        run_attention(CASE, inputs, metadata, num_splits)
    text = str(exc.value)
    assert text.startswith("simulated device: an illegal memory access was encountered\n"), text
    for part in report:
        assert part in text, text
    assert "outside every buffer of the launch; nearest: " in text, text
    # The device is usable again afterwards.
    out, _ = run_attention(CASE, *small_call)
    assert torch.isfinite(out.float()).all()


# ------------------------------------------------------------------- copies landing early

STRESS_CASES = [c for c in test_attention.CASES if "big" not in c.id]


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", STRESS_CASES, ids=lambda c: c.id)
def test_attention_table_with_copies_landing_early(case, landing):
    """Every copy lands at its issue, or each at its issue, at a seeded random point before its
    wait, or at its wait: a copy into a key buffer that is still being read (by the previous
    block's multiplies, or by the other warpgroup) would give a wrong result or a fault."""
    assert vesk_mla.sim.async_copy_landing() == "wait"
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        test_attention.test_matches_float64_reference(case, restore_sm_count=None, device="cpu")
    assert vesk_mla.sim.async_copy_landing() == "wait"


# The FP8 path's own pipeline (raw buffers, one widened tile, barrier 10) under the same timing;
# the 128-head cases are left to the default mode.
FP8_STRESS_CASES = [c for c in test_attention_fp8.CASES if "h128" not in c.id]


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", FP8_STRESS_CASES, ids=lambda c: c.id)
def test_fp8_attention_table_with_copies_landing_early(case, landing):
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        test_attention_fp8.test_matches_float64_reference(case, device="cpu",
                                                          restore_sm_count=None)
    assert vesk_mla.sim.async_copy_landing() == "wait"


def test_unknown_landing_mode_is_refused():
    with pytest.raises(RuntimeError, match='cp.async landing must be "wait", "issue" or "random"'):
        vesk_mla.sim.set_async_copy_landing("late")
    assert vesk_mla.sim.async_copy_landing() == "wait"
