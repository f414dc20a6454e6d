"""The simulated device's checks seen through the operators: every global access of the kernels
is checked against the tensors of the call, and a fault surfaces as the call's error; and the
attention table once more with the asynchronous copies landing early; and a decode step, the
cache writer then the attention kernel as its programmatic dependent.
"""

from __future__ import annotations

import dataclasses
import zlib

import pytest
import torch

import test_attention
import test_attention_fp8
import vesk_mla
from test_attention import Case, make_inputs, run_attention
from vesk_mla.testing.fixtures import make_plan
from vesk_mla.testing.reference import (HEAD_SIZE_V, compare, reference_attention,
                                        splits_per_sequence)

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
     ["cp.async.bulk source read of 128 bytes at", "in vesk_fwd_mla_ws_kernel"]),
    ("keys-past-the-page-table", _keys_past_the_page_table,
     ["global load of 4 bytes at", "in vesk_fwd_mla_ws_kernel"]),
    ("pieces-past-the-partials", _pieces_past_the_partials,
     ["global store of", "in vesk_fwd_mla_ws_kernel"]),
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

STRESS_CASES = [c for c in test_attention.CASES if "big" not in c.id] + [
    c for c in test_attention.SMALL_PAGE_CASES if c.page_size in (1, 16)]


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


# Even query-tile counts as clusters of two CTAs sharing each key block (asked for through the
# environment): a stage may be refilled only once the math warpgroups of both CTAs released it,
# which copies landing early would show.
PAIR_CASES = [c for c in test_attention.CASES
              if test_attention.query_tiles(c) % 2 == 0 and c.page_size == 64 and "big" not in c.id]


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", PAIR_CASES, ids=lambda c: c.id)
def test_cluster_pairs_with_copies_landing_early(case, landing, monkeypatch):
    monkeypatch.setenv(vesk_mla.CLUSTER_PAIRS_VARIABLE, "1")
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        test_attention.test_matches_float64_reference(case, restore_sm_count=None, device="cpu")


# The FP8 path's own pipeline (raw buffers, one widened tile, barrier 10) under the same timing;
# the 128-head cases are left to the default mode.
FP8_STRESS_CASES = [c for c in test_attention_fp8.CASES + test_attention_fp8.SMALL_PAGE_CASES
                    if "h128" not in c.id]


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", FP8_STRESS_CASES, ids=lambda c: c.id)
def test_fp8_attention_table_with_copies_landing_early(case, landing):
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        test_attention_fp8.test_matches_float64_reference(case, device="cpu",
                                                          restore_sm_count=None)
    assert vesk_mla.sim.async_copy_landing() == "wait"


# The quantised-query mode's pipeline (the producer warp's ring of code blocks, the value
# columns widened by the math warpgroups) under the same timing.
Q_FP8_STRESS_CASES = [c for c in test_attention_fp8.Q_FP8_CASES if "h128" not in c.id]


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", Q_FP8_STRESS_CASES, ids=lambda c: c.id)
def test_q_fp8_attention_table_with_copies_landing_early(case, landing):
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        test_attention_fp8.test_q_fp8_matches_float64_reference(case, device="cpu",
                                                                restore_sm_count=None)
    assert vesk_mla.sim.async_copy_landing() == "wait"


def test_unknown_landing_mode_is_refused():
    with pytest.raises(RuntimeError, match='cp.async landing must be "wait", "issue" or "random"'):
        vesk_mla.sim.set_async_copy_landing("late")
    assert vesk_mla.sim.async_copy_landing() == "wait"


def test_landing_mode_is_restored_after_the_block():
    """async_copy_landing_set_to restores the mode that was set before it, not the default."""
    vesk_mla.sim.set_async_copy_landing("issue")
    try:
        with vesk_mla.sim.async_copy_landing_set_to("random", seed=5):
            assert vesk_mla.sim.async_copy_landing() == "random"
            with vesk_mla.sim.async_copy_landing_set_to("wait"):
                assert vesk_mla.sim.async_copy_landing() == "wait"
            assert vesk_mla.sim.async_copy_landing() == "random"
        assert vesk_mla.sim.async_copy_landing() == "issue"
    finally:
        vesk_mla.sim.set_async_copy_landing("wait")


# Every setting of vesk_mla.sim, with arguments; the context managers are entered.
SETTINGS = [("set_sm_count", (8,)), ("sm_count", ()), ("set_worker_threads", (2,)),
            ("set_memory_checks", (True,)), ("memory_checks", ()),
            ("set_async_copy_landing", ("wait",)), ("async_copy_landing", ()),
            ("async_copy_landing_set_to", ("issue",)), ("sm_count_set_to", (8,))]


@pytest.mark.parametrize("name, args", SETTINGS, ids=[name for name, _ in SETTINGS])
def test_settings_without_the_simulated_device_say_why(monkeypatch, name, args):
    """In an installation without the simulated module every setting raises the reason, as the
    operators do for CPU tensors."""
    reason = "this build has no simulated device (built without Boost.Context)"
    monkeypatch.setattr(vesk_mla.sim, "sim_ops", None)
    monkeypatch.setitem(vesk_mla._unavailable, "cpu", reason)
    setting = getattr(vesk_mla.sim, name)
    with pytest.raises(RuntimeError) as exc:
        if name.endswith("_set_to"):
            with setting(*args):
                pass
        else:
            setting(*args)
    assert str(exc.value) == f"vesk_mla has no simulated device: {reason}"


# ------------------------------------------------------------------- a decode step

# One key head, contiguous 16-bit caches of 64-row pages: a plan that cuts sequences, one that
# does not, and a causal one of two query rows.
STEP_CASES = [c for c in test_attention.CASES
              if c.id in ("bf16-s1-h16-short", "fp16-s1-h16-one-partition",
                          "bf16-s2-h64-causal-p32")]


def _decode_step(case):
    """The cache writer stores each sequence's newest key row (position seqlen_k - 1, in the
    highest key block: the first block its partition copies), then the attention kernel reads
    the cache. The attention kernel is the writer's programmatic dependent, and the writer lets
    it launch at its start: before its griddepcontrol.wait the attention kernel must not read what
    the writer stores. Returns the results, the cache as written and the expected cache."""
    inputs = make_inputs(case)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    gen = torch.Generator().manual_seed(zlib.crc32(case.id.encode()))
    newest = [(b, n - 1) for b, n in enumerate(case.seqlens) if n > 0]
    rows = torch.randn(len(newest), test_attention.HEAD_SIZE, generator=gen).to(case.dtype)
    page = case.page_size
    slots = torch.tensor([int(inputs.block_table[b, k // page]) * page + k % page
                          for b, k in newest], dtype=torch.int64)
    expected = inputs.kcache.clone()
    expected.view(-1, test_attention.HEAD_SIZE)[slots] = rows
    vesk_mla.write_kv_cache(rows[:, :HEAD_SIZE_V].contiguous(), rows[:, HEAD_SIZE_V:].contiguous(),
                            inputs.kcache, slots, "bf16")
    return run_attention(case, inputs, metadata, num_splits), inputs, expected, num_splits


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", STEP_CASES, ids=lambda c: c.id)
def test_cache_writer_then_attention(case, landing):
    """A decode step, the writer then attention, gives the same results bit for bit with the
    copies landing at their wait and landing early, and matches the float64 reference over the
    cache the writer updated. In the random mode the simulated device records the writer's stores
    and reports any access of the attention kernel to them before its wait."""
    (out, lse), inputs, expected, num_splits = _decode_step(case)
    assert torch.equal(inputs.kcache.view(torch.int16), expected.view(torch.int16))
    ref = reference_attention(inputs.q, expected, inputs.block_table, inputs.seqlens_k,
                              case.scale, case.causal)
    result = compare(out, lse, ref, case.dtype, splits_per_sequence(num_splits))
    assert result.ok, result.message
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        (stressed_out, stressed_lse), _, _, _ = _decode_step(case)
    assert torch.equal(stressed_out.view(torch.int16), out.view(torch.int16))
    assert torch.equal(stressed_lse.view(torch.int32), lse.view(torch.int32))
