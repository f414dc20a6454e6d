"""Decode context parallelism (examples/context_parallel_decode.py): the cache's pages dealt out
by position across the ranks of a gloo group (2 and 4 processes started by the test), each rank
attending to its shard with the bf16 and the FP8 operator, all_gather and the merge; every
rank's result is the attention over the whole cache, checked against the float64 reference.
In one process: what the kernel's causal rule does to shards of a sequence, and the recipe that
makes causal rows exact."""

from __future__ import annotations

import math
import sys
import time
from pathlib import Path

import pytest
import torch

from vesk_mla.testing.kv_cache_reference import dequantize_f64
from merge_reference import compare_merged_attention
from vesk_mla.testing.reference import reference_attention

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# Lengths: five pages, one full page, empty, across a page boundary by one key, a single key,
# the last page holding one key (a window of two positions across two ranks).
SEQLENS = [300, 64, 0, 130, 1, 129]
HEADS = 16
CASES = [  # (kv_format, seqlen_q, causal)
    ("bf16", 1, False), ("fp8_576", 1, False), ("fp8_656", 1, False),
    ("bf16", 2, True), ("fp8_576", 2, True), ("fp8_656", 2, True)]
RANKS_TIMEOUT = 240.0  # seconds for a group's whole run, start-up included


@pytest.fixture(scope="module")
def cp():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import context_parallel_decode
        yield context_parallel_decode
    finally:
        sys.path.remove(str(EXAMPLES))
        sys.modules.pop("context_parallel_decode", None)


def reference_of(inputs, kv_format, seqlen_q, causal, seqlens=None):
    seqlens = inputs["seqlens"] if seqlens is None else seqlens
    if kv_format == "bf16":
        cache = inputs["kcache_bf16"]
    else:
        cache = dequantize_f64(inputs[f"kcache_{kv_format}"], kv_format,
                               inputs["k_scales"][kv_format])
    return reference_attention(inputs["queries"][seqlen_q], cache, inputs["block_table"],
                               torch.tensor(seqlens, dtype=torch.int32),
                               inputs["softmax_scale"], causal)


def merged_budget_splits(shard_splits, parts):
    """Split counts for the budget: every shard's own splits plus the merge of the parts."""
    return (torch.stack(list(shard_splits)).sum(dim=0) + parts).tolist()


@pytest.mark.parametrize("world", [2, 4])
def test_ranks_of_a_gloo_group_merge_to_the_whole_cache(world, cp, tmp_path):
    inputs = cp.make_inputs(SEQLENS, [1, 2], HEADS, seed=world)
    start = time.monotonic()
    ranks = cp.launch(world, inputs, CASES, str(tmp_path), timeout=RANKS_TIMEOUT)
    print(f"{world} ranks (gloo, CPU tensors on the simulated device): "
          f"{time.monotonic() - start:.1f} s")
    for case in CASES:
        kv_format, seqlen_q, causal = case
        ref = reference_of(inputs, *case)
        first_out, first_lse, _ = ranks[0][case]
        for rank, results in enumerate(ranks):
            out, lse, splits = results[case]
            result = compare_merged_attention(out, lse, ref, torch.bfloat16,
                                              merged_budget_splits(splits, world), kv_format)
            print(f"  rank {rank} {kv_format:8} seqlen_q {seqlen_q}"
                  f"{' causal' if causal else '       '}: max |out error| "
                  f"{result.max_out_error:.3e} ({result.worst_out_ratio:.2f} of the budget), "
                  f"max |lse error| {result.max_lse_error:.3e} "
                  f"({result.worst_lse_ratio:.2f} of the budget)")
            assert result.ok, f"rank {rank}, {case}: {result.message}"
            # Every rank merges the same gathered parts: the same result, bit for bit.
            assert torch.equal(out.view(torch.int16), first_out.view(torch.int16))
            assert torch.equal(lse.view(torch.int32), first_lse.view(torch.int32))


def in_one_process(cp, inputs, world, kv_format, seqlen_q, shard_call):
    """The shards' parts computed one after the other and merged, no group: shard_call(shard)
    gives a shard's (out, lse, splits)."""
    parts = [shard_call(cp.deal_pages(inputs[f"kcache_{kv_format}"], inputs["block_table"],
                                      inputs["seqlens"], rank, world)) for rank in range(world)]
    out, lse = cp.vesk_mla.merge_attention_partials(torch.stack([p[0] for p in parts]),
                                                    torch.stack([p[1] for p in parts]))
    return out, lse, merged_budget_splits([p[2] for p in parts], world)


def test_shard_lengths_hold_the_positions_dealt_out(cp):
    inputs = cp.make_inputs(SEQLENS, [1], HEADS)
    for world in (2, 3, 4):
        shards = [cp.deal_pages(inputs["kcache_bf16"], inputs["block_table"], SEQLENS, r, world)
                  for r in range(world)]
        assert [sum(int(s.seqlens_k[b]) for s in shards) for b in range(len(SEQLENS))] == SEQLENS
        for shard in shards:
            for b, held in enumerate(shard.pages):
                for local, page in enumerate(held):  # the shard's copy of each page it holds
                    row = shard.kcache[shard.block_table[b, local]]
                    assert torch.equal(row, inputs["kcache_bf16"][inputs["block_table"][b, page]])
        # Row s of S = 3 may see the positions up to L - 3 + s: on each shard a prefix.
        for s in range(3):
            counts = sum(cp.visible_lengths(shard, SEQLENS, 2 - s) for shard in shards)
            assert counts.tolist() == [max(0, n - 2 + s) for n in SEQLENS]


def test_a_count_of_positions_after_the_shard_places_the_limit_unless_a_boundary_is_inside(cp):
    """The prefix row s may see on a shard, against a causal rule shifted by the count of the
    sequence's positions after the shard's last key: equal for S = 2 always, and for S = 3
    except where a shard boundary falls inside the last two positions (length 129: positions
    127 and 128 on two shards)."""
    inputs = cp.make_inputs(SEQLENS, [1], HEADS)
    mismatches = 0
    for world in (2, 3, 4):
        for seqlen_q in (2, 3):
            for rank in range(world):
                shard = cp.deal_pages(inputs["kcache_bf16"], inputs["block_table"], SEQLENS,
                                      rank, world)
                after = cp.positions_after(shard, SEQLENS)
                for s in range(seqlen_q):
                    visible = cp.visible_lengths(shard, SEQLENS, seqlen_q - 1 - s).tolist()
                    for b, n in enumerate(SEQLENS):
                        own = int(shard.seqlens_k[b])
                        shifted = min(own, max(0, own - seqlen_q + 1 + s + after[b]))
                        boundary_inside = seqlen_q == 3 and n % 64 == 1 and n > 64
                        # The shard of the last position, holding earlier keys too: all of them
                        # are visible to row 0, the shifted rule hides the last of them.
                        short = (boundary_inside and rank == (n - 1) // 64 % world and own > 1
                                 and s == 0)
                        assert visible[b] == shifted + short, (world, seqlen_q, rank, s, b)
                        mismatches += short
    assert mismatches > 0


def test_one_causal_call_per_shard_hides_each_shards_last_key(cp):
    """With the shards' own lengths and is_causal, row 0 of S = 2 loses the last key of every
    shard, not only the sequence's last: wrong wherever a sequence spans two shards."""
    inputs = cp.make_inputs(SEQLENS, [2], HEADS)

    def naive(shard):
        out, lse, num_splits = cp.attend(inputs["queries"][2], shard.kcache, shard.seqlens_k,
                                         shard.block_table, "bf16", None,
                                         inputs["softmax_scale"], causal=True)
        return out, lse, num_splits.diff()

    out, lse, splits = in_one_process(cp, inputs, 2, "bf16", 2, naive)
    ref = reference_of(inputs, "bf16", 2, True)
    spanning = [b for b, n in enumerate(SEQLENS) if n > 64]
    for b in range(len(SEQLENS)):
        for s in range(2):
            result = compare_merged_attention(out[b:b + 1, s:s + 1], lse[b:b + 1, :, s:s + 1],
                                              _row_of(ref, b, s), torch.bfloat16, splits[b:b + 1])
            assert result.ok == (s == 1 or b not in spanning), (b, s, result.message)


def _row_of(ref, b, s):
    """The reference restricted to sequence b and query row s."""
    return type(ref)(ref.out[b:b + 1, s:s + 1], ref.lse[b:b + 1, :, s:s + 1],
                     ref.abs_mean_v[b:b + 1, s:s + 1], ref.abs_sum_v[b:b + 1, s:s + 1],
                     ref.visible[b:b + 1, :, s:s + 1], ref.max_abs_logit[b:b + 1, :, s:s + 1],
                     ref.max_abs_products[b:b + 1, :, s:s + 1], ref.seqlens[b:b + 1],
                     ref.softmax_scale)


@pytest.mark.parametrize("seqlen_q, world", [(2, 3), (3, 2), (5, 2)])
def test_one_call_per_row_with_visible_lengths_is_exact_for_causal_rows(cp, seqlen_q, world):
    """Windows of the last S - 1 positions inside one shard and across two (lengths 129, 130,
    300 put the page boundary inside the window for S = 3 and 5)."""
    inputs = cp.make_inputs(SEQLENS, [seqlen_q], HEADS, seed=seqlen_q)
    for kv_format in ("bf16", "fp8_576", "fp8_656"):
        out, lse, splits = in_one_process(
            cp, inputs, world, kv_format, seqlen_q,
            lambda shard: cp.shard_attention(inputs["queries"][seqlen_q], shard, SEQLENS, True,
                                             kv_format, inputs["k_scales"][kv_format],
                                             inputs["softmax_scale"]))
        result = compare_merged_attention(out, lse, reference_of(inputs, kv_format, seqlen_q, True),
                                          torch.bfloat16, splits, kv_format)
        assert result.ok, (kv_format, result.message)
        assert math.isinf(lse[2].max())  # the empty sequence: no shard saw a key
