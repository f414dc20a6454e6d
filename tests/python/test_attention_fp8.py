"""Decode attention over an FP8 latent cache (mha_fwd_kvcache_mla_fp8, both layouts) against a
float64 reference computed from the dequantised cache, and the operator's argument checks.

The caches are filled by the cache writer (one key head) or, for several key heads, by the
PyTorch encoder of kv_cache_reference; either way the reference sees exactly the codes (and
tile scales) the kernel reads, dequantised in float64, and reference.error_bounds(kv_format=...)
gives the tolerance of the kernel's arithmetic on them.
"""

from __future__ import annotations

import math
import dataclasses
from dataclasses import dataclass

import pytest
import torch

import vesk_mla
from test_attention import query_tiles, scale_message
from vesk_mla.testing.fixtures import make_plan, shuffled_page_table
from vesk_mla.testing.kv_cache_reference import (dequantize_f64, encode_rows, row_width,
                                                 widened_fp8_656)
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare, named_generator,
                                        pages_of, quantized_query, reference_attention,
                                        splits_per_sequence)

OPS = torch.ops.vesk_mla
OPCHECK_UTILS = ("test_schema", "test_autograd_registration", "test_faketensor",
                 "test_aot_dispatch_dynamic")
SCALE = float(torch.tensor(1.0 / math.sqrt(HEAD_SIZE), dtype=torch.float32))
# Values of about unit spread: codes up to 448 cover 5 standard deviations.
K_SCALE = float(torch.tensor(5.0 / 448.0, dtype=torch.float32))
ROW_PADDING = 64  # extra bytes per cache row in the "row_pad" layout
LAYERS = 3        # layers around the used one in the "layer_slice" layout
BF16, FP16 = torch.bfloat16, torch.float16


@dataclass(frozen=True)
class Case:
    id: str
    dtype: torch.dtype
    s0: int
    h0: int
    hk: int
    causal: bool
    seqlens: tuple[int, ...]
    partitions: int | None  # None: the plan of the default device (132 SMs)
    cache: str = "contiguous"  # "layer_slice": one layer of a bigger cache; "row_pad": padded rows
    k_scale: float = K_SCALE   # "fp8_576" only
    kv_format: str = "fp8_576"
    # A multiprocessor count to plan for, fewer than the call's query tiles x key heads (checked):
    # the plan has one partition and the attention grid runs in waves.
    sm_count: int | None = None
    page_size: int = PAGE_SIZE  # rows per cache page

    @property
    def scale_arg(self) -> float | None:
        return self.k_scale if self.kv_format == "fp8_576" else None


CASES = [
    # Boundaries of the highest key block (lengths 1, 63, 64, 65), the default plan, cut pieces.
    Case("bf16-s1-h16-short", BF16, 1, 16, 1, False, (1, 63, 64, 65), None),
    # One partition: every sequence in one piece, an empty one among them.
    Case("fp16-s1-h16-one-partition", FP16, 1, 16, 1, False, (0, 129, 700, 321), 1),
    # Causal, two positions, one layer of a multi-layer cache; 32 partitions.
    Case("bf16-s2-h64-causal-layer-slice-p32", BF16, 2, 64, 1, True, (1, 64, 65, 193), 32,
         cache="layer_slice"),
    # Two key heads, padded rows, causal, a large scale (logits far from 0), 100 partitions.
    Case("fp16-s2-h32-hk2-causal-row-pad-p100", FP16, 2, 32, 2, True, (200, 2, 129), 100,
         cache="row_pad", k_scale=float(torch.tensor(0.05, dtype=torch.float32))),
    # 128 heads on one key head (two query tiles), the largest plan and the 160-split combine.
    Case("bf16-s1-h128-p160", BF16, 1, 128, 1, False, (1100, 64, 0), 160),
    # 128 heads, two causal positions (four query tiles), the default plan.
    Case("fp16-s2-h128-causal", FP16, 2, 128, 1, True, (300, 1, 130), None),
    # Causal with three query positions on one partition, every sequence in one piece of
    # several blocks: the earliest row's last key (L - 3) lies in the block below the highest for
    # L = 65 and 129, which must then be masked too, and at the end of that block for 130.
    Case("bf16-s3-h16-causal-one-partition", BF16, 3, 16, 1, True, (65, 129, 130), 1),
    # The 16-bit table's causal span: more query positions than 64 + the keys of the highest
    # block, 80 regrouped rows.
    Case("fp16-s80-h1-causal-span", FP16, 80, 1, 1, True, (65, 129, 200, 64), None),
    # More query tiles x key heads than multiprocessors: three causal positions of 48 heads
    # (three query tiles, the last one partial) on two multiprocessors.
    Case("bf16-s3-h48-causal-waves", BF16, 3, 48, 1, True, (300, 1, 130), 1, sm_count=2),
    # The tile-scaled layout (bf16 queries only): block boundaries, the default plan.
    Case("656-bf16-s1-h16-short", BF16, 1, 16, 1, False, (1, 63, 64, 65), None,
         kv_format="fp8_656"),
    # One partition: long sequences through the rope slabs' alternation, an empty one.
    Case("656-bf16-s1-h16-one-partition", BF16, 1, 16, 1, False, (0, 700, 129), 1,
         kv_format="fp8_656"),
    # Causal, one layer of a multi-layer cache, 32 partitions.
    Case("656-bf16-s2-h64-causal-layer-slice-p32", BF16, 2, 64, 1, True, (1, 64, 65, 193), 32,
         cache="layer_slice", kv_format="fp8_656"),
    # Two key heads (the PyTorch encoder), padded rows, causal, 100 partitions.
    Case("656-bf16-s2-h32-hk2-causal-row-pad-p100", BF16, 2, 32, 2, True, (200, 2, 129), 100,
         cache="row_pad", kv_format="fp8_656"),
    # 128 heads, the largest plan.
    Case("656-bf16-s1-h128-p160", BF16, 1, 128, 1, False, (1100, 64, 0), 160,
         kv_format="fp8_656"),
    Case("656-bf16-s3-h16-causal-one-partition", BF16, 3, 16, 1, True, (65, 129, 130), 1,
         kv_format="fp8_656"),
    Case("656-bf16-s80-h1-causal-span", BF16, 80, 1, 1, True, (65, 129, 200, 64), None,
         kv_format="fp8_656"),
    # Two key heads of one query tile each (the PyTorch encoder) on one multiprocessor.
    Case("656-bf16-s2-h64-hk2-causal-waves", BF16, 2, 64, 2, True, (65, 129, 130), 1,
         kv_format="fp8_656", sm_count=1),
]

# Caches of smaller pages: each key block's rows (and the tile-scaled layout's scales and rope)
# come from 64 / page_size pages scattered over the cache.
SMALL_PAGE_CASES = [
    Case("bf16-s1-h16-short-page16", BF16, 1, 16, 1, False, (1, 15, 16, 17, 64, 65, 130), None,
         page_size=16),
    Case("fp16-s2-h32-hk2-causal-row-pad-p100-page16", FP16, 2, 32, 2, True, (200, 2, 129), 100,
         cache="row_pad", page_size=16),
    Case("bf16-s2-h64-causal-layer-slice-p32-page1", BF16, 2, 64, 1, True, (1, 64, 65, 193), 32,
         cache="layer_slice", page_size=1),
    Case("fp16-s3-h16-causal-one-partition-page1", FP16, 3, 16, 1, True, (65, 129, 130), 1,
         page_size=1),
    Case("656-bf16-s1-h16-short-page16", BF16, 1, 16, 1, False, (1, 15, 16, 17, 64, 65, 130),
         None, kv_format="fp8_656", page_size=16),
    Case("656-bf16-s2-h64-causal-layer-slice-p32-page16", BF16, 2, 64, 1, True, (1, 64, 65, 193),
         32, cache="layer_slice", kv_format="fp8_656", page_size=16),
    Case("656-bf16-s1-h16-one-partition-page1", BF16, 1, 16, 1, False, (0, 700, 129), 1,
         kv_format="fp8_656", page_size=1),
    Case("656-bf16-s2-h32-hk2-causal-row-pad-p100-page1", BF16, 2, 32, 2, True, (200, 2, 129), 100,
         cache="row_pad", kv_format="fp8_656", page_size=1),
]


@dataclass
class Inputs:
    q: torch.Tensor
    kcache: torch.Tensor  # float8_e4m3fn (pages, 64, hk, 576), possibly a strided view
    seqlens_k: torch.Tensor
    block_table: torch.Tensor


def empty_fp8_cache(num_blocks: int, hk: int, layout: str, kv_format: str,
                    page_size: int = PAGE_SIZE) -> torch.Tensor:
    """An FP8 cache (num_blocks, page_size, hk, W) of kv_format and the given memory layout,
    filled with 0x7F bytes (NaN codes, huge scales and rope) so that a row the kernel reads
    without it being written shows."""
    width = row_width(kv_format)
    shape = {"layer_slice": (num_blocks, LAYERS, page_size, hk, width),
             "row_pad": (num_blocks, page_size, hk, width + ROW_PADDING),
             "contiguous": (num_blocks, page_size, hk, width)}[layout]
    storage = torch.full(shape, 0x7F, dtype=torch.uint8)
    if kv_format == "fp8_576":
        storage = storage.view(torch.float8_e4m3fn)
    if layout == "layer_slice":
        return storage[:, 1]
    return storage[..., :width]


def fill_cache(kcache: torch.Tensor, latent: torch.Tensor, rope: torch.Tensor, kv_format: str,
               k_scale: float | None, gen: torch.Generator) -> None:
    """Stores token t's rows (latent (T, hk, 512), rope (T, hk, 64)) at slot t. One key head goes
    through the cache writer, with padding tokens (slot -1, NaN values) interleaved that must not
    land; several key heads are encoded by the PyTorch reference encoder."""
    tokens, hk = latent.shape[:2]
    if hk == 1:
        padding = torch.rand(tokens, generator=gen) < 0.25
        slots = torch.arange(tokens, dtype=torch.int64)
        nan_latent = torch.full_like(latent[:, 0], math.nan)
        nan_rope = torch.full_like(rope[:, 0], math.nan)
        all_latent = torch.stack([latent[:, 0], nan_latent], 1).reshape(2 * tokens, -1)
        all_rope = torch.stack([rope[:, 0], nan_rope], 1).reshape(2 * tokens, -1)
        all_slots = torch.stack([slots, torch.full_like(slots, -1)], 1).reshape(-1)
        keep = torch.stack([torch.ones_like(padding), padding], 1).reshape(-1)
        vesk_mla.write_kv_cache(all_latent[keep], all_rope[keep], kcache, all_slots[keep],
                                kv_format, k_scale)
        return
    for h in range(hk):
        rows = encode_rows(latent[:, h], rope[:, h], kv_format, k_scale)
        kcache[:, :, h].view(torch.uint8).copy_(
            rows.view(torch.uint8).view(kcache.shape[0], kcache.shape[1], kcache.shape[-1]))


def make_inputs(case: Case) -> Inputs:
    """Random 16-bit queries and cache values, quantised into the cache, and a shuffled page
    table whose unused entries are -1."""
    gen = named_generator(case.id)
    batch = len(case.seqlens)
    pages = [pages_of(n, case.page_size) for n in case.seqlens]
    num_blocks = sum(pages) + 3  # a few pages no sequence uses
    kcache = empty_fp8_cache(num_blocks, case.hk, case.cache, case.kv_format, case.page_size)
    tokens = num_blocks * case.page_size
    latent = torch.randn(tokens, case.hk, HEAD_SIZE_V, generator=gen).to(case.dtype)
    rope = torch.randn(tokens, case.hk, HEAD_SIZE - HEAD_SIZE_V, generator=gen).to(case.dtype)
    fill_cache(kcache, latent, rope, case.kv_format, case.scale_arg, gen)
    q = torch.randn(batch, case.s0, case.h0, HEAD_SIZE, generator=gen).to(case.dtype)

    table = shuffled_page_table(case.seqlens, num_blocks, gen, width=max(pages) + 1,
                                page_size=case.page_size)
    return Inputs(q, kcache, torch.tensor(case.seqlens, dtype=torch.int32), table)


def on(device: str, inputs: Inputs) -> Inputs:
    return Inputs(*(t.to(device) for t in (inputs.q, inputs.kcache, inputs.seqlens_k,
                                           inputs.block_table)))


@pytest.mark.parametrize("case", CASES + SMALL_PAGE_CASES, ids=lambda c: c.id)
def test_matches_float64_reference(case, device, restore_sm_count):
    host = make_inputs(case)
    metadata, num_splits = make_plan(case, host.seqlens_k)
    if case.partitions is not None:
        assert metadata.shape[0] == case.partitions
    if case.sm_count is not None:
        assert query_tiles(case) * case.hk > case.sm_count
    inputs = on(device, host)
    cache_before = inputs.kcache.view(torch.uint8).clone()

    out, lse = vesk_mla.mha_fwd_kvcache_mla_fp8(
        inputs.q, inputs.kcache, case.kv_format, case.scale_arg, HEAD_SIZE_V, inputs.seqlens_k,
        inputs.block_table, SCALE, case.causal, metadata.to(device), num_splits.to(device))

    batch = len(case.seqlens)
    assert out.shape == (batch, case.s0, case.h0, HEAD_SIZE_V) and out.dtype == case.dtype
    assert lse.shape == (batch, case.h0, case.s0) and lse.dtype == torch.float32
    assert torch.equal(inputs.kcache.view(torch.uint8), cache_before)

    values = dequantize_f64(host.kcache, case.kv_format, case.scale_arg)
    # The rows the sequences read were all written: no NaN code survives there.
    ref = reference_attention(host.q, values, host.block_table, host.seqlens_k, SCALE,
                              case.causal)
    assert not torch.isnan(ref.out).any()
    splits = splits_per_sequence(num_splits)
    result = compare(out, lse, ref, case.dtype, splits, case.kv_format)
    assert result.ok, result.message
    if case.kv_format == "fp8_656":
        # The budget above charges the widening's rounding of every latent value as a worst
        # case (u M, in lse about 0.07 here). The keys the kernel multiplies are known exactly:
        # against their reference the 16-bit path's budget (exact keys) holds, which is ~50x
        # tighter and sees faults the first cannot, such as a stale rope slab.
        exact = reference_attention(host.q, widened_fp8_656(host.kcache), host.block_table,
                                    host.seqlens_k, SCALE, case.causal)
        tight = compare(out, lse, exact, case.dtype, splits, "bf16")
        assert tight.ok, tight.message


# The quantised-query mode (q_fp8=True) takes pages of 64 rows: the table's cases of both
# layouts at that page size.
Q_FP8_CASES = [c for c in CASES if c.page_size == PAGE_SIZE]


def run_q_fp8(case: Case, inputs: Inputs, metadata, num_splits):
    return vesk_mla.mha_fwd_kvcache_mla_fp8(
        inputs.q, inputs.kcache, case.kv_format, case.scale_arg, HEAD_SIZE_V, inputs.seqlens_k,
        inputs.block_table, SCALE, case.causal, metadata, num_splits, q_fp8=True)


def q_fp8_references(host: Inputs, case: Case, values: torch.Tensor):
    """The float64 references of the q_fp8 mode: of the exact query, whose budget charges the
    query's rounding as a worst case (with its bound), and of the query quantised as the kernel
    quantises it, whose budget has no rounding term left (far tighter)."""
    q_hat, q_bound = quantized_query(host.q, case.kv_format)
    exact = reference_attention(host.q, values, host.block_table, host.seqlens_k, SCALE,
                                case.causal, q_error=q_bound)
    quantized = reference_attention(q_hat, values, host.block_table, host.seqlens_k, SCALE,
                                    case.causal, q_error=torch.zeros_like(q_hat))
    return exact, quantized


@pytest.mark.parametrize("case", Q_FP8_CASES, ids=lambda c: c.id)
def test_q_fp8_matches_float64_reference(case, device, restore_sm_count):
    host = make_inputs(case)
    metadata, num_splits = make_plan(case, host.seqlens_k)
    inputs = on(device, host)
    out, lse = run_q_fp8(case, inputs, metadata.to(device), num_splits.to(device))
    batch = len(case.seqlens)
    assert out.shape == (batch, case.s0, case.h0, HEAD_SIZE_V) and out.dtype == case.dtype
    assert lse.shape == (batch, case.h0, case.s0) and lse.dtype == torch.float32

    values = dequantize_f64(host.kcache, case.kv_format, case.k_scale)
    splits = splits_per_sequence(num_splits)
    for ref in q_fp8_references(host, case, values):
        result = compare(out, lse, ref, case.dtype, splits, case.kv_format, q_fp8=True)
        assert result.ok, result.message


def _with_group_scale(kcache: torch.Tensor, group: int, factor: float) -> torch.Tensor:
    """An "fp8_656" cache whose rows' scale of one latent group is multiplied by factor."""
    wrong = kcache.clone()
    offset = HEAD_SIZE_V + 4 * group
    scales = wrong[..., offset:offset + 4].contiguous().view(torch.float32) * factor
    wrong[..., offset:offset + 4] = scales.view(torch.uint8)
    return wrong


@pytest.mark.parametrize("layout", ["fp8_576", "fp8_656"])
def test_q_fp8_budget_rejects_a_wrong_scale(layout, restore_sm_count):
    """Both q_fp8 budgets see a query scale off by 2^-3 (the reference of q x 2^-3 fails), and
    the tight one a query off by 2^-4 of every element: the size of the query's own rounding,
    which the first budget allows as a bound (its allowance for the FP8 tensor cores' coarser
    sums, 16-18 x 2^-13 of the products' magnitudes, keeps it from seeing 2^-6). For "fp8_656",
    also a reference whose keys take one group's scale off by 2^-3; for "fp8_576", whose value
    product rounds P to e4m3 (2^-4 of each weight), a reference whose output (as a wrong P or
    output scale would make it) is off by 2^-2."""
    case = next(c for c in Q_FP8_CASES if c.kv_format == layout)
    host = make_inputs(case)
    metadata, num_splits = make_plan(case, host.seqlens_k)
    out, lse = run_q_fp8(case, host, metadata, num_splits)
    values = dequantize_f64(host.kcache, layout, case.k_scale)
    splits = splits_per_sequence(num_splits)
    q_hat, q_bound = quantized_query(host.q, layout)
    wrong = [(host.q.double() * 2.0**-3, q_bound, values),
             (q_hat * 2.0**-3, torch.zeros_like(q_hat), values),
             (q_hat * (1 + 2.0**-4), torch.zeros_like(q_hat), values)]
    if layout == "fp8_656":
        for group in (0, 3):
            wrong_keys = dequantize_f64(_with_group_scale(host.kcache, group, 1 + 2.0**-3), layout)
            wrong.append((q_hat, torch.zeros_like(q_hat), wrong_keys))
    for q, bound, keys in wrong:
        ref = reference_attention(q, keys, host.block_table, host.seqlens_k, SCALE, case.causal,
                                  q_error=bound)
        assert not compare(out, lse, ref, case.dtype, splits, layout, q_fp8=True).ok
    if layout == "fp8_576":
        ref = reference_attention(q_hat, values, host.block_table, host.seqlens_k, SCALE,
                                  case.causal, q_error=torch.zeros_like(q_hat))
        assert compare(out, lse, ref, case.dtype, splits, layout, q_fp8=True).ok
        wrong_out = dataclasses.replace(ref, out=ref.out * (1 + 2.0**-2))
        assert not compare(out, lse, wrong_out, case.dtype, splits, layout, q_fp8=True).ok


def test_q_fp8_is_refused_outside_its_page_size(restore_sm_count):
    """q_fp8=True takes pages of 64 rows in both layouts; other page sizes are refused, naming
    what it takes."""
    for kv_format in ("fp8_576", "fp8_656"):
        case = Case("q-fp8-page16", BF16, 1, 16, 1, False, (70,), None, page_size=16,
                    kv_format=kv_format)
        inputs = make_inputs(case)
        metadata, num_splits = make_plan(case, inputs.seqlens_k)
        with pytest.raises(RuntimeError) as exc:
            run_q_fp8(case, inputs, metadata, num_splits)
        assert (str(exc.value).splitlines()[0] ==
                "q_fp8=True takes pages of 64 rows, got page_block_size 16")


def test_scale_is_applied_to_scores_and_values(restore_sm_count):
    """The same codes under two scales: doubling k_scale doubles every key (so the logits) and
    every value; the float64 reference of each scale holds, and the outputs differ."""
    case = CASES[0]
    inputs = make_inputs(case)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    results = []
    for k_scale in (case.k_scale, 2 * case.k_scale):
        out, lse = vesk_mla.mha_fwd_kvcache_mla_fp8(
            inputs.q, inputs.kcache, "fp8_576", k_scale, HEAD_SIZE_V, inputs.seqlens_k,
            inputs.block_table, SCALE, False, metadata, num_splits)
        ref = reference_attention(inputs.q, dequantize_f64(inputs.kcache, "fp8_576", k_scale),
                                  inputs.block_table, inputs.seqlens_k, SCALE, False)
        result = compare(out, lse, ref, case.dtype, splits_per_sequence(num_splits), "fp8_576")
        assert result.ok, result.message
        results.append((out, lse))
    assert not torch.equal(results[0][1], results[1][1])


def _codes_only(kcache: torch.Tensor, kv_format: str) -> torch.Tensor:
    """The latent codes' values without their scales (the rope as it is)."""
    if kv_format == "fp8_576":
        return dequantize_f64(kcache, kv_format, 1.0)
    values = dequantize_f64(kcache, kv_format)
    values[..., :HEAD_SIZE_V] = kcache[..., :HEAD_SIZE_V].view(torch.float8_e4m3fn).double()
    return values


@pytest.mark.parametrize("case", [CASES[0], CASES[6]], ids=lambda c: c.kv_format)
def test_budget_rejects_a_wrong_dequantisation(case, restore_sm_count):
    """The tolerance is tight enough to see a wrong dequantisation: the reference of the codes
    without their scales fails, and so does one with every value 2^-6 off (for the tile-scaled
    layout against the tight budget of the widened keys: its first budget, charging the
    widening's rounding as a worst case, is too loose for that)."""
    inputs = make_inputs(case)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    out, lse = vesk_mla.mha_fwd_kvcache_mla_fp8(
        inputs.q, inputs.kcache, case.kv_format, case.scale_arg, HEAD_SIZE_V, inputs.seqlens_k,
        inputs.block_table, SCALE, False, metadata, num_splits)
    splits = splits_per_sequence(num_splits)
    values = dequantize_f64(inputs.kcache, case.kv_format, case.scale_arg)
    assert compare(out, lse, reference_attention(inputs.q, values, inputs.block_table,
                                                 inputs.seqlens_k, SCALE, False),
                   case.dtype, splits, case.kv_format).ok
    off, off_budget = values * (1 + 2.0**-6), case.kv_format
    if case.kv_format == "fp8_656":
        off, off_budget = widened_fp8_656(inputs.kcache).double() * (1 + 2.0**-6), "bf16"
    for wrong, budget in ((_codes_only(inputs.kcache, case.kv_format), case.kv_format),
                          (off, off_budget)):
        ref = reference_attention(inputs.q, wrong, inputs.block_table, inputs.seqlens_k, SCALE,
                                  False)
        assert not compare(out, lse, ref, case.dtype, splits, budget).ok


def test_matches_the_bf16_path_on_exact_values(restore_sm_count):
    """Codes whose values are exact in bf16 (k_scale a power of two): the FP8 path and the bf16
    path over the dequantised cache agree within their two budgets."""
    case = CASES[1]
    k_scale = 2.0**-5
    inputs = make_inputs(Case(case.id, case.dtype, case.s0, case.h0, case.hk, case.causal,
                              case.seqlens, case.partitions, k_scale=k_scale))
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    fp8 = vesk_mla.mha_fwd_kvcache_mla_fp8(
        inputs.q, inputs.kcache, "fp8_576", k_scale, HEAD_SIZE_V, inputs.seqlens_k,
        inputs.block_table, SCALE, False, metadata, num_splits)
    wide = dequantize_f64(inputs.kcache, "fp8_576", k_scale).to(case.dtype)
    plain = vesk_mla.mha_fwd_kvcache_mla(inputs.q, wide, None, HEAD_SIZE_V, inputs.seqlens_k,
                                         inputs.block_table, SCALE, False, metadata, num_splits)
    # Scores are exact products in both: only the summation order and the scale's roundings
    # differ, far inside the output's 16-bit rounding.
    torch.testing.assert_close(fp8[1], plain[1], rtol=0, atol=1e-5)
    torch.testing.assert_close(fp8[0].float(), plain[0].float(), rtol=2.0**-7, atol=2.0**-10)


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
@pytest.mark.parametrize("partitions", [1, None], ids=["p1", "p132"])
def test_nan_code_in_a_visible_key_gives_nan_out_and_lse(kv_format, partitions, device,
                                                         restore_sm_count):
    """A NaN code in key 900 of sequence 0: its rows have NaN output and NaN lse whether the
    sequence is one piece or several; sequence 1 is exact."""
    case = Case(f"nan-code-{kv_format}", BF16, 1, 16, 1, False, (1000, 70), partitions,
                kv_format=kv_format)
    host = make_inputs(case)
    values = dequantize_f64(host.kcache, kv_format, case.scale_arg)
    page = int(host.block_table[0, 900 // PAGE_SIZE])
    host.kcache.view(torch.uint8)[page, 900 % PAGE_SIZE, 0, 7] = 0x7F  # e4m3 NaN
    metadata, num_splits = make_plan(case, host.seqlens_k)
    splits = splits_per_sequence(num_splits)
    assert (splits[0] > 1) == (partitions is None), splits
    inputs = on(device, host)
    out, lse = vesk_mla.mha_fwd_kvcache_mla_fp8(
        inputs.q, inputs.kcache, kv_format, case.scale_arg, HEAD_SIZE_V, inputs.seqlens_k,
        inputs.block_table, SCALE, False, metadata.to(device), num_splits.to(device))
    assert out[0].isnan().all() and lse[0].isnan().all(), lse[0]
    ref = reference_attention(host.q, values, host.block_table, host.seqlens_k, SCALE, False)
    out, lse = out.cpu().clone(), lse.cpu().clone()
    out[0], lse[0] = ref.out[0].to(case.dtype), ref.lse[0].float()
    result = compare(out, lse, ref, case.dtype, splits, kv_format)
    assert result.ok, result.message


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
def test_checking_mode_validates_the_fp8_operator(valid_args, kv_format):
    """The checking mode covers the FP8 operator as it covers the 16-bit one: a page outside the
    cache is refused, naming the sequence, before any kernel runs."""
    args = _with_key_heads(valid_args, ARG_CASE.s0, 1, kv_format)
    table = args["block_table"].clone()
    table[1, 1] = args["kcache"].shape[0]
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(True)
    try:
        out, _ = vesk_mla.mha_fwd_kvcache_mla_fp8(*args.values())
        with pytest.raises(RuntimeError) as exc:
            vesk_mla.mha_fwd_kvcache_mla_fp8(*dict(args, block_table=table).values())
    finally:
        vesk_mla.set_input_checks(previous)
    assert out.shape == (2, ARG_CASE.s0, ARG_CASE.h0, HEAD_SIZE_V)
    pages = args["kcache"].shape[0]
    assert str(exc.value) == (f"vesk_mla input check: sequence 1: block_table[1, 1] = {pages} is "
                              f"not a page of the cache (kcache has {pages} pages)")


# ------------------------------------------------------------------------------ argument checks

ARG_CASE = Case("args", BF16, 2, 16, 1, False, (5, 70), None)


@pytest.fixture
def valid_args(restore_sm_count):
    """Arguments of a small valid call, as a dict in schema order."""
    inputs = make_inputs(ARG_CASE)
    metadata, num_splits = make_plan(ARG_CASE, inputs.seqlens_k)
    return dict(q=inputs.q, kcache=inputs.kcache, kv_format="fp8_576", k_scale=K_SCALE,
                head_size_v=HEAD_SIZE_V, seqlens_k=inputs.seqlens_k,
                block_table=inputs.block_table, softmax_scale=SCALE, is_causal=False,
                tile_scheduler_metadata=metadata, num_splits=num_splits)


def _tile_scaled(args, dtype=BF16):
    """A uint8 cache of 656-byte rows and q of the given dtype."""
    k = args["kcache"]
    return dict(q=args["q"].to(dtype), kv_format="fp8_656", k_scale=None,
                kcache=torch.zeros(*k.shape[:3], row_width("fp8_656"), dtype=torch.uint8))


def _misaligned_cache(args):
    """The same cache 8 bytes further into a bigger buffer."""
    k = args["kcache"]
    buf = torch.zeros(k.numel() + 8, dtype=torch.uint8)
    return dict(kcache=buf[8:].view(torch.float8_e4m3fn).view(k.shape))


def _page_stride_not_16(args):
    """Pages 8 bytes apart more than their size (a stride of 36872 bytes)."""
    k = args["kcache"]
    pages = torch.zeros(k.shape[0], PAGE_SIZE * HEAD_SIZE + 8, dtype=torch.uint8)
    view = pages[:, :PAGE_SIZE * HEAD_SIZE].view(torch.float8_e4m3fn)
    return dict(kcache=view.view(k.shape[0], PAGE_SIZE, 1, HEAD_SIZE))


# One mutation per check, in the order in which the operator makes its checks (the layout's own
# checks first, then a few of those it shares with mha_fwd_kvcache_mla); each yields the
# arguments that differ from the valid call, and the exact message.
MESSAGES = [
    ("format-bf16", lambda a: dict(kv_format="bf16"),
     'kv_format must be "fp8_576" or "fp8_656", got "bf16"'),
    ("q-float32", lambda a: dict(q=a["q"].float()),
     "q must have dtype torch.bfloat16 or torch.float16, got Float"),
    ("cache-rank", lambda a: dict(kcache=a["kcache"][0]),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, row_width)"),
    ("576-dtype", lambda a: dict(kcache=a["kcache"].view(torch.uint8)),
     'kv_format "fp8_576" needs a kcache of dtype torch.float8_e4m3fn, got Byte'),
    ("576-bf16-cache", lambda a: dict(kcache=a["kcache"].to(BF16)),
     'kv_format "fp8_576" needs a kcache of dtype torch.float8_e4m3fn, got BFloat16'),
    ("576-row-width",
     lambda a: dict(kcache=torch.zeros(*a["kcache"].shape[:3], 640, dtype=torch.float8_e4m3fn)),
     'kv_format "fp8_576" has rows of 576 bytes, got 640'),
    ("576-no-scale", lambda a: dict(k_scale=None), 'kv_format "fp8_576" needs k_scale'),
    ("576-zero-scale", lambda a: dict(k_scale=0.0),
     "k_scale must be a positive finite float32, got 0"),
    ("576-negative-scale", lambda a: dict(k_scale=-1.0),
     "k_scale must be a positive finite float32, got -1"),
    ("576-scale-overflows-float32", lambda a: dict(k_scale=1e39),
     "k_scale must be a positive finite float32, got 1e+39"),
    ("656-dtype", lambda a: dict(kv_format="fp8_656", k_scale=None),
     'kv_format "fp8_656" needs a kcache of dtype torch.uint8, got Float8_e4m3fn'),
    ("656-row-width",
     lambda a: dict(kv_format="fp8_656", k_scale=None, kcache=a["kcache"].view(torch.uint8)),
     'kv_format "fp8_656" has rows of 656 bytes, got 576'),
    ("656-scale-given", lambda a: {**_tile_scaled(a), "k_scale": 1.0},
     'kv_format "fp8_656" takes no k_scale (its scales are in the rows)'),
    ("656-fp16-query", lambda a: _tile_scaled(a, FP16),
     'kv_format "fp8_656" stores the rope part in bf16: q must have dtype torch.bfloat16, got '
     "Half"),
    # The checks shared with the 16-bit operator.
    ("block-table-dtype", lambda a: dict(block_table=a["block_table"].long()),
     "block_table must have dtype torch.int32"),
    ("value-width", lambda a: dict(head_size_v=256), "head_size_v must be 512, got 256"),
    ("page-size",
     lambda a: dict(kcache=a["kcache"][:, :48]),
     "page_block_size must be 1, 2, 4, 8, 16, 32 or 64, got 48"),
    ("cache-misaligned", _misaligned_cache,
     "kcache must start at a 16-byte aligned address for the kernel's 16-byte copies, its data "
     "pointer is 8 bytes past a 16-byte boundary"),
    ("page-stride", _page_stride_not_16,
     "kcache.stride(0) must be a multiple of 16 elements (16 bytes) for the kernel's 16-byte "
     "copies, got 36872"),
    ("softmax-scale-zero", lambda a: dict(softmax_scale=0.0), scale_message(0.0)),
    ("softmax-scale-nan", lambda a: dict(softmax_scale=math.nan), scale_message(math.nan)),
    ("softmax-scale-negative", lambda a: dict(softmax_scale=-SCALE), scale_message(-SCALE)),
    # Each is a float32, their product is not: the codes' scores would all be scaled to 0.
    ("score-scale-underflows", lambda a: dict(softmax_scale=1e-30, k_scale=1e-20),
     scale_message(1e-30)),
    ("cache-on-meta", lambda a: dict(kcache=a["kcache"].to("meta")),
     "kcache must be on the same device as q (cpu), got meta"),
]


@pytest.mark.parametrize("mutation,message", [m[1:] for m in MESSAGES],
                         ids=[m[0] for m in MESSAGES])
def test_refuses_with_message(valid_args, mutation, message):
    args = {**valid_args, **mutation(valid_args)}
    with pytest.raises(RuntimeError) as info:
        vesk_mla.mha_fwd_kvcache_mla_fp8(*args.values())
    assert str(info.value).splitlines()[0] == message


@pytest.mark.parametrize("layout", ["fp8_576", "fp8_656"])
def test_valid_call_of_the_check_table(valid_args, layout):
    args = valid_args if layout == "fp8_576" else {**valid_args, **_tile_scaled(valid_args)}
    out, lse = vesk_mla.mha_fwd_kvcache_mla_fp8(*args.values())
    assert out.shape == (2, ARG_CASE.s0, ARG_CASE.h0, HEAD_SIZE_V)
    assert torch.isfinite(lse).all()


# ------------------------------------------------------------------------------ the operator

def test_schema():
    schema = str(OPS.mha_fwd_kvcache_mla_fp8.default._schema)
    assert schema == (
        "vesk_mla::mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, str kv_format, float? k_scale, "
        "int head_size_v, Tensor seqlens_k, Tensor block_table, float softmax_scale, "
        "bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits, bool q_fp8=False) "
        "-> (Tensor, Tensor)")


@pytest.mark.parametrize("page_size", (16, PAGE_SIZE), ids=lambda n: f"page{n}")
def test_opcheck(valid_args, page_size, device):
    if page_size != PAGE_SIZE:
        valid_args = _with_page_size(valid_args, page_size)
    args = tuple(v.to(device) if isinstance(v, torch.Tensor) else v
                 for v in valid_args.values())
    # The schema check compares the inputs before and after with arithmetic that float8 tensors
    # lack; that no input is written is checked by test_matches_float64_reference.
    utils = [u for u in OPCHECK_UTILS if u != "test_schema"]
    torch.library.opcheck(OPS.mha_fwd_kvcache_mla_fp8.default, args, test_utils=utils)


@pytest.mark.parametrize("layout", ["fp8_576", "fp8_656"])
def test_opcheck_q_fp8(valid_args, layout, device):
    call = valid_args if layout == "fp8_576" else {**valid_args, **_tile_scaled(valid_args)}
    args = tuple(v.to(device) if isinstance(v, torch.Tensor) else v
                 for v in call.values()) + (True,)
    utils = [u for u in OPCHECK_UTILS if u != "test_schema"]
    torch.library.opcheck(OPS.mha_fwd_kvcache_mla_fp8.default, args, test_utils=utils)


def _with_page_size(args, page_size):
    """The valid call over a cache of pages of page_size rows (the tile-scaled layout)."""
    case = dataclasses.replace(ARG_CASE, id=f"args-page{page_size}", kv_format="fp8_656",
                               page_size=page_size)
    inputs = make_inputs(case)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    return dict(args, q=inputs.q, kcache=inputs.kcache, kv_format=case.kv_format,
                k_scale=case.scale_arg, seqlens_k=inputs.seqlens_k, block_table=inputs.block_table,
                tile_scheduler_metadata=metadata, num_splits=num_splits)


def _with_key_heads(args, s0, hk, kv_format):
    """The valid call with s0 query rows and hk key heads (16 query heads) in kv_format."""
    case = Case(f"args-s{s0}-hk{hk}-{kv_format}", BF16, s0, ARG_CASE.h0, hk, False,
                ARG_CASE.seqlens, None, kv_format=kv_format)
    inputs = make_inputs(case)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    return dict(args, q=inputs.q, kcache=inputs.kcache, kv_format=kv_format,
                k_scale=case.scale_arg, seqlens_k=inputs.seqlens_k, block_table=inputs.block_table,
                tile_scheduler_metadata=metadata, num_splits=num_splits)


# (query rows, key heads): the results are views of the regrouped ones, or copies of them with
# strides that depend on both.
HEAD_LAYOUTS = [(2, 1), (1, 2), (2, 2), (3, 4)]


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
@pytest.mark.parametrize("s0, hk", HEAD_LAYOUTS, ids=[f"s{s}-hk{h}" for s, h in HEAD_LAYOUTS])
def test_fake_results_have_the_real_strides(valid_args, s0, hk, kv_format):
    args = _with_key_heads(valid_args, s0, hk, kv_format)
    real = OPS.mha_fwd_kvcache_mla_fp8(*args.values())
    with torch._subclasses.FakeTensorMode() as mode:
        fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a
                     for a in args.values()]
        fake = OPS.mha_fwd_kvcache_mla_fp8(*fake_args)
    for r, f in zip(real, fake, strict=True):
        assert (f.shape, f.stride(), f.dtype) == (r.shape, r.stride(), r.dtype)


def test_opcheck_with_several_key_heads(valid_args):
    args = _with_key_heads(valid_args, 2, 2, "fp8_656")
    torch.library.opcheck(OPS.mha_fwd_kvcache_mla_fp8.default, tuple(args.values()),
                          test_utils=[u for u in OPCHECK_UTILS if u != "test_schema"])


def test_no_backward(valid_args):
    q = valid_args["q"].float().requires_grad_()
    args = {**valid_args, "q": q.to(BF16)}
    out, _ = vesk_mla.mha_fwd_kvcache_mla_fp8(*args.values())
    with pytest.raises(RuntimeError, match="mha_fwd_kvcache_mla_fp8 has no backward"):
        out.float().sum().backward()
