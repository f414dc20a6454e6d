"""Decode attention on the simulated device against a float64 reference, and the operator's
argument checking.

The attention cases run the operator with CPU tensors (the simulated device runs the same
kernels as the GPU) and compare output and log-sum-exp element by element with the bounds that
reference.error_bounds derives from the kernels' arithmetic. Cases whose id contains "big" are
the expensive ones (128 heads, thousands of keys); they are part of the normal run.
"""

from __future__ import annotations

import dataclasses
import math
import re
from dataclasses import dataclass

import pytest
import torch

import vesk_mla
from vesk_mla.testing.fixtures import make_plan, shuffled_page_table
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare, named_generator,
                                        pages_of, reference_attention, splits_per_sequence)

MAX_PARTITIONS = 160
QUERY_TILE = 64  # regrouped query rows of one attention block
# Logits of about unit spread for standard-normal q and k: 1 / sqrt(576), as a float32 value so
# that the kernel's float copy of the scale is exact.
DEFAULT_SCALE = float(torch.tensor(1.0 / math.sqrt(HEAD_SIZE), dtype=torch.float32))
# Extra elements per cache row, or layers around the used one, in the strided-cache layouts.
ROW_PADDING = 64
LAYERS = 3


@dataclass(frozen=True)
class Case:
    id: str
    dtype: torch.dtype
    s0: int
    h0: int
    hk: int
    causal: bool
    seqlens: tuple[int, ...]
    partitions: int | None  # None: the plan of the default device
    split: bool  # whether the plan cuts at least one sequence (checked)
    cache: str = "contiguous"  # "layer_slice": one layer of a bigger cache; "row_pad": padded rows
    pages: str = "shuffled"  # "repeated": pages shared between sequences and within one
    # "nan": the rows past each sequence's length in its highest page hold NaN (real memory that
    # the kernels read with the page; a value row there must weigh nothing, not 0 x NaN)
    past_length: str = "random"
    scale: float = DEFAULT_SCALE
    # A multiprocessor count to plan for, fewer than the call's query tiles x key heads (checked):
    # the plan has one partition and the attention grid runs in waves.
    sm_count: int | None = None
    page_size: int = PAGE_SIZE  # rows per cache page (a key block of 64 spans 64 / page_size)


BF16, FP16 = torch.bfloat16, torch.float16

CASES = [
    # Boundaries of the highest key block, with the default plan of 132 partitions.
    Case("bf16-s1-h16-short", BF16, 1, 16, 1, False, (1, 63, 64, 65), None, True),
    # One partition: every sequence is finished by the attention kernel, none is split.
    Case("fp16-s1-h16-one-partition", FP16, 1, 16, 1, False, (0, 129, 1000, 321), 1, False),
    # Causal, two query positions: position 0 never sees the last key; seqlen 1 leaves it empty.
    Case("bf16-s2-h64-causal-p32", BF16, 2, 64, 1, True, (1, 64, 65, 193), 32, True),
    # 64 regrouped rows, exactly one query tile; the 64-split combine.
    Case("fp16-s4-h16-causal-p50", FP16, 4, 16, 1, True, (5, 63, 130, 1000), 50, True,
         pages="repeated"),
    # Two key heads; one layer of a multi-layer cache (page stride 3x the page size).
    Case("bf16-s4-h32-hk2-p80", BF16, 4, 32, 2, False, (70, 1, 0, 300), 80, True,
         cache="layer_slice"),
    # 32 regrouped rows per key head, padded cache rows and queries; the 128-split combine.
    Case("fp16-s2-h32-hk2-causal-p100", FP16, 2, 32, 2, True, (200, 2, 129), 100, True,
         cache="row_pad"),
    # One query row: the causal flag is ignored; larger logits move the running maximum often.
    Case("fp16-s1-h64-peaky", FP16, 1, 64, 1, True, (1000, 63, 1), None, True, scale=0.25),
    # Logits spread over far more than 126 binary orders: most weights, and some rescale factors
    # of the running output, fall below 2^-126 and are flushed to zero by the exponential.
    Case("bf16-s1-h32-flushed-weights", BF16, 1, 32, 1, False, (700, 130), None, True, scale=2.0),
    # Causal through the no-split path.
    Case("bf16-s2-h16-causal-one-partition", BF16, 2, 16, 1, True, (1, 2, 3, 257), 1, False),
    # Causal with more query positions than 64 + the keys of the highest block (80 > 64 + 1,
    # 64 + 8) except for seqlen 64 (limit 128); 80 regrouped rows, not a multiple of 64.
    Case("bf16-s80-h1-causal-span", BF16, 80, 1, 1, True, (65, 129, 200, 64), None, True),
    # The same with logits near 0 (lse about the log of the visible key count): the pieces of
    # the cut sequences that some causal rows see no key of must add nothing to those rows; an
    # empty piece counted as lse 0 instead of -inf would move their output by its share.
    Case("bf16-s80-h1-causal-flat-logits", BF16, 80, 1, 1, True, (81, 129, 200), None, True,
         scale=2.0**-12),
    # Four query tiles per key head, causal, padded cache rows (default plan: 33 partitions).
    Case("bf16-s4-h64-causal-row-pad", BF16, 4, 64, 1, True, (1000, 3, 193, 0), None, True,
         cache="row_pad"),
    # NaN in the rows past each length inside the highest page, one partition walking sequences
    # of one, two and three key blocks (full and partial) one after the other.
    Case("bf16-s1-h16-nan-past-length-one-partition", BF16, 1, 16, 1, False,
         (1, 65, 130, 200, 63, 190, 128), 1, False, past_length="nan"),
    # The same through the split path and causal masks, with four query tiles of one key head.
    Case("fp16-s2-h128-causal-nan-past-length", FP16, 2, 128, 1, True, (70, 129, 255, 1, 64),
         None, True, past_length="nan"),
    # Two and four query tiles of one key head (clusters of two CTAs sharing each key block), one
    # or few partitions walking many key blocks, so that every stage is refilled many times: a
    # stage may be refilled only once the math warpgroups of both CTAs have released it.
    Case("bf16-s1-h128-pair-one-partition", BF16, 1, 128, 1, False, (700, 65, 0, 130), 1, False),
    Case("fp16-s2-h128-causal-pairs-p4-nan-past-length", FP16, 2, 128, 1, True,
         (300, 129, 1000, 63), 4, True, past_length="nan"),
    # 96 regrouped rows per key head: a pair whose second tile has 32 rows, two key heads.
    Case("bf16-s6-h32-hk2-causal-partial-pair-one-partition", BF16, 6, 32, 2, True, (400, 77, 1),
         1, False),
    # Three query tiles per key head (an odd count: single CTAs), causal, through the split path.
    Case("bf16-s3-h64-causal-odd-tiles-p2", BF16, 3, 64, 1, True, (200, 1000, 5), 2, True),
    # More query tiles x key heads than multiprocessors: a causal chunk of 16 positions of 128
    # heads (32 query tiles) on 8 multiprocessors, the chunk's keys ending at each length.
    Case("bf16-s16-h128-causal-chunk-waves", BF16, 16, 128, 1, True, (16, 77, 200), 1, False,
         sm_count=8),
    # Four key heads of one query tile each on three multiprocessors, padded rows, an empty and
    # a one-key sequence.
    Case("fp16-s2-h32-hk4-waves-row-pad", FP16, 2, 32, 4, False, (70, 1, 0, 300), 1, False,
         cache="row_pad", sm_count=3),
    # A 128-token causal prefill chunk of a 128-head model: 256 query tiles on the default 132
    # multiprocessors.
    Case("bf16-s128-h128-causal-prefill-chunk-big", BF16, 128, 128, 1, True, (128, 300), 1,
         False, sm_count=132),
    # Model-sized: 128 heads on one key head, the default plan (66 partitions, 96-split combine).
    Case("bf16-s1-h128-big", BF16, 1, 128, 1, False, (5000, 1000), None, True),
    # The decode step of a model, float16, in one layer of a multi-layer cache.
    Case("fp16-s1-h128-layer-slice-big", FP16, 1, 128, 1, False, (1000, 5000, 37, 2300), None,
         True, cache="layer_slice"),
    # 128 heads, two causal positions, 160 partitions, shared pages and a padded slot.
    Case("fp16-s2-h128-causal-p160-big", FP16, 2, 128, 1, True, (2561, 64, 0), 160, True,
         pages="repeated"),
]

# The same kernels over caches of smaller pages: each key block's rows come from 64 / page_size
# pages scattered over the cache. Lengths around the page and block boundaries.
SMALL_PAGE_CASES = [
    Case("bf16-s1-h16-short-page16", BF16, 1, 16, 1, False, (1, 15, 16, 17, 64, 65, 130), None,
         True, page_size=16),
    Case("fp16-s4-h16-causal-p50-page16", FP16, 4, 16, 1, True, (5, 63, 130, 1000), 50, True,
         pages="repeated", page_size=16),
    Case("bf16-s4-h32-hk2-p80-layer-slice-page16", BF16, 4, 32, 2, False, (70, 1, 0, 300), 80,
         True, cache="layer_slice", page_size=16),
    Case("fp16-s2-h32-hk2-causal-row-pad-page16", FP16, 2, 32, 2, True, (200, 2, 129), 100, True,
         cache="row_pad", page_size=16),
    Case("bf16-s1-h16-short-page1", BF16, 1, 16, 1, False, (1, 2, 31, 33, 64, 65, 130), None,
         True, page_size=1),
    Case("fp16-s2-h64-causal-layer-slice-page1", FP16, 2, 64, 1, True, (1, 64, 65, 193), 32, True,
         cache="layer_slice", page_size=1),
    Case("bf16-s4-h16-hk2-causal-row-pad-repeated-page1", BF16, 4, 32, 2, True, (300, 3, 129), 1,
         False, cache="row_pad", pages="repeated", page_size=1),
    # The other page sizes, once each.
    *(Case(f"bf16-s2-h16-causal-page{n}", BF16, 2, 16, 1, True, (n - 1, n + 1, 64 + n, 200), None,
           True, page_size=n) for n in (2, 4, 8, 32)),
]


@dataclass
class Inputs:
    q: torch.Tensor
    kcache: torch.Tensor
    vcache: torch.Tensor
    seqlens_k: torch.Tensor
    block_table: torch.Tensor


def make_inputs(case: Case, device: str = "cpu") -> Inputs:
    """Random 16-bit queries and cache, and a shuffled page table whose unused entries are -1,
    on `device` (the same values on every device; strided layouts are views there too)."""
    gen = named_generator(case.id)
    batch = len(case.seqlens)
    pages = [pages_of(n, case.page_size) for n in case.seqlens]
    num_blocks = sum(pages) + 3  # a few pages no sequence uses
    width = HEAD_SIZE + (ROW_PADDING if case.cache == "row_pad" else 0)

    def randn(*shape):
        return torch.randn(*shape, generator=gen).to(case.dtype).to(device)

    if case.cache == "layer_slice":
        kcache = randn(num_blocks, LAYERS, case.page_size, case.hk, HEAD_SIZE)[:, 1]
    else:
        kcache = randn(num_blocks, case.page_size, case.hk, width)[..., :HEAD_SIZE]
    q = randn(batch, case.s0, case.h0, width)[..., :HEAD_SIZE]

    table = shuffled_page_table(case.seqlens, num_blocks, gen, width=max(pages) + 1,
                                page_size=case.page_size)
    if case.pages == "repeated":
        for b in range(1, batch):
            shared = min(pages[0], pages[b]) // 2
            table[b, :shared] = table[0, :shared]
        longest = max(range(batch), key=lambda b: pages[b])
        if pages[longest] >= 2:
            table[longest, pages[longest] - 1] = table[longest, 0]

    if case.past_length == "nan":
        assert case.pages == "shuffled", "a shared page's rows past one length are another's keys"
        for b, n in enumerate(case.seqlens):
            if n % PAGE_SIZE:
                kcache[int(table[b, pages[b] - 1]), n % PAGE_SIZE:] = math.nan

    seqlens_k = torch.tensor(case.seqlens, dtype=torch.int32, device=device)
    return Inputs(q, kcache, kcache[..., :HEAD_SIZE_V], seqlens_k, table.to(device))


def run_attention(case: Case, inputs: Inputs, metadata, num_splits):
    return vesk_mla.mha_fwd_kvcache_mla(inputs.q, inputs.kcache, inputs.vcache, HEAD_SIZE_V,
                                        inputs.seqlens_k, inputs.block_table, case.scale,
                                        case.causal, metadata, num_splits)


def query_tiles(case) -> int:
    """Attention blocks per key head and partition: 64 regrouped query rows each."""
    return -(-case.s0 * (case.h0 // case.hk) // QUERY_TILE)


@pytest.mark.parametrize("case", CASES + SMALL_PAGE_CASES, ids=lambda c: c.id)
def test_matches_float64_reference(case, restore_sm_count, device):
    inputs = make_inputs(case, device)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    if case.partitions is not None:
        assert metadata.shape[0] == case.partitions
    if case.sm_count is not None:
        assert query_tiles(case) * case.hk > case.sm_count
    splits = splits_per_sequence(num_splits)
    assert (max(splits) > 1) == case.split, f"plan pieces per sequence: {splits}"
    q_before, cache_before = inputs.q.clone(), inputs.kcache.clone()

    out, lse = run_attention(case, inputs, metadata, num_splits)

    batch = len(case.seqlens)
    assert out.shape == (batch, case.s0, case.h0, HEAD_SIZE_V) and out.dtype == case.dtype
    assert lse.shape == (batch, case.h0, case.s0) and lse.dtype == torch.float32
    # Bit for bit (the cache may hold NaN past the lengths).
    assert torch.equal(inputs.q, q_before)
    assert torch.equal(inputs.kcache.view(torch.int16), cache_before.view(torch.int16))

    ref = reference_attention(inputs.q, inputs.kcache, inputs.block_table, inputs.seqlens_k,
                              case.scale, case.causal)
    result = compare(out, lse, ref, case.dtype, splits)
    assert result.ok, result.message


def test_repeated_calls_are_bitwise_identical(restore_sm_count, device):
    case = next(c for c in CASES if c.id == "fp16-s4-h16-causal-p50")
    inputs = make_inputs(case, device)
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    first = run_attention(case, inputs, metadata, num_splits)
    again_plan = make_plan(case, inputs.seqlens_k)
    assert torch.equal(again_plan[0][:, :5], metadata[:, :5])
    assert torch.equal(again_plan[1], num_splits)
    second = run_attention(case, inputs, *again_plan)
    for a, b in zip(first, second):
        bits = torch.int16 if a.element_size() == 2 else torch.int32
        assert torch.equal(a.view(bits), b.view(bits))


# ------------------------------------------------------------------------------ argument checks

def _improve(condition: str) -> str:
    return (f"Expected {condition} to be true, but got false.  (Could this error message be "
            "improved?  If so, please report an enhancement request to PyTorch.)")


ARG_CASE = Case("args", BF16, 2, 16, 1, False, (5, 70), None, False)


@pytest.fixture
def valid_args(restore_sm_count, device):
    """Arguments of a small valid call on `device`, as a dict in schema order."""
    inputs = make_inputs(ARG_CASE, device)
    metadata, num_splits = make_plan(ARG_CASE, inputs.seqlens_k)
    return dict(q=inputs.q.contiguous(), kcache=inputs.kcache, vcache_=inputs.vcache,
                head_size_v=HEAD_SIZE_V, seqlens_k=inputs.seqlens_k,
                block_table=inputs.block_table, softmax_scale=DEFAULT_SCALE, is_causal_=False,
                tile_scheduler_metadata=metadata, num_splits=num_splits)


def call(args):
    return vesk_mla.mha_fwd_kvcache_mla(*args.values())


def _last_dim_stride_2(t):
    return torch.cat([t, t], dim=-1)[..., ::2]


def _cache_like(args, dtype=None, **shape):
    """A new cache with some of (num_blocks, page, hk, d) or its element type changed, and its
    value view."""
    k = args["kcache"]
    dims = dict(num_blocks=k.shape[0], page=k.shape[1], hk=k.shape[2], d=k.shape[3])
    dims.update(shape)
    kc = torch.randn(*dims.values()).to(dtype or k.dtype).to(k.device)
    return dict(kcache=kc, vcache_=kc[..., :min(HEAD_SIZE_V, dims["d"])])


def _page_table_of_8(args):
    return torch.arange(8, dtype=torch.int32, device=args["q"].device).view(2, 4)


def _head_size_512(args):
    """q and cache of head size 512, otherwise consistent (the value view is the whole row)."""
    kc = args["kcache"][..., :HEAD_SIZE_V].contiguous()
    return dict(q=args["q"][..., :HEAD_SIZE_V].contiguous(), kcache=kc, vcache_=kc)


def _non_contiguous_1d(t):
    return torch.stack([t, t], dim=1)[:, 0]


# One mutation per check, in the order in which the operator makes its checks; each yields the
# arguments that differ from the valid call, and the exact message.
MESSAGES = [
    ("key-dtype", lambda a: _cache_like(a, dtype=FP16),
     "query and key must have the same dtype"),
    ("q-last-stride", lambda a: dict(q=_last_dim_stride_2(a["q"])),
     "Input tensor must have contiguous last dimension"),
    ("kcache-last-stride",
     lambda a: dict(kcache=_last_dim_stride_2(a["kcache"]),
                    vcache_=_last_dim_stride_2(a["kcache"])[..., :HEAD_SIZE_V]),
     "Input tensor must have contiguous last dimension"),
    ("vcache-last-stride",
     lambda a: dict(vcache_=_last_dim_stride_2(a["kcache"])[..., :HEAD_SIZE_V]),
     "Input tensor must have contiguous last dimension"),
    ("block-table-dtype", lambda a: dict(block_table=a["block_table"].long()),
     "block_table must have dtype torch.int32"),
    ("block-table-last-stride", lambda a: dict(block_table=a["block_table"].t().contiguous().t()),
     "block_table must have contiguous last dimension"),
    ("head-size-multiple-of-8", lambda a: dict(q=a["q"][..., :HEAD_SIZE - 4]),
     "head_size should be a multiple of 8"),
    ("head-size-v-multiple-of-32", lambda a: dict(head_size_v=HEAD_SIZE_V - 12),
     "head_size_v should be a multiple of 32"),
    ("kcache-2d", lambda a: dict(kcache=a["kcache"][:, 0, 0], vcache_=a["vcache_"][:, 0, 0]),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("block-table-1d", lambda a: dict(block_table=a["block_table"][0]),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("empty-batch", lambda a: dict(q=a["q"][:0]), "batch size must be postive"),
    ("heads-not-divisible", lambda a: _cache_like(a, hk=3),
     "Number of heads in key/value must divide number of heads in query"),
    ("kcache-shape", lambda a: _cache_like(a, d=HEAD_SIZE - 8),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("vcache-shape", lambda a: dict(vcache_=a["kcache"][..., :HEAD_SIZE_V - 32]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block-table-shape",
     lambda a: dict(block_table=torch.cat([a["block_table"], a["block_table"][:1]])),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens-dtype", lambda a: dict(seqlens_k=a["seqlens_k"].long()),
     "seqlens_k must have dtype int32"),
    ("seqlens-contiguous", lambda a: dict(seqlens_k=_non_contiguous_1d(a["seqlens_k"])),
     "seqlens_k must be contiguous"),
    ("seqlens-shape", lambda a: dict(seqlens_k=a["seqlens_k"].view(-1, 1)),
     "seqlens_k must have shape (batch_size)"),
    ("metadata-dtype",
     lambda a: dict(tile_scheduler_metadata=a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32"),
    ("plans-swapped", lambda a: dict(tile_scheduler_metadata=a["num_splits"],
                                     num_splits=a["tile_scheduler_metadata"]),
     "tile_scheduler_metadata must have shape (num_partitions, 8)"),
    ("metadata-columns",
     lambda a: dict(tile_scheduler_metadata=a["tile_scheduler_metadata"][:, :7].contiguous()),
     _improve("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize")),
    ("metadata-contiguous",
     lambda a: dict(tile_scheduler_metadata=torch.cat([a["tile_scheduler_metadata"]] * 2,
                                                      dim=1)[:, :8]),
     "tile_scheduler_metadata must be contiguous"),
    ("num-splits-dtype", lambda a: dict(num_splits=a["num_splits"].long()),
     "num_splits must have dtype int32"),
    ("num-splits-contiguous", lambda a: dict(num_splits=_non_contiguous_1d(a["num_splits"])),
     "num_splits must be contiguous"),
    ("head-size-576", _head_size_512, _improve("head_size == 576")),
    ("element-type", lambda a: dict(q=a["q"].float(), **_cache_like(a, dtype=torch.float32)),
     "Unsupported tensor dtype for query"),
]


def _first_line(exc) -> str:
    return str(exc.value).split("\n")[0]


def test_valid_arguments_run(valid_args):
    out, lse = call(valid_args)
    assert out.shape == (2, 2, 16, HEAD_SIZE_V) and lse.shape == (2, 16, 2)


@pytest.mark.parametrize("s0, hk, out_view, lse_view",
                         [(1, 1, True, True), (2, 1, True, True), (1, 2, False, True),
                          (2, 2, False, False)])
def test_results_are_views_of_the_kernel_tensors_where_possible(valid_args, s0, hk, out_view,
                                                                 lse_view):
    """The head regrouping is undone with views where PyTorch can express it (one key head, or
    one query row for the log-sum-exp), so the results are then the kernel's own tensors seen in
    the caller's head layout; otherwise the interleaving of heads takes a copy."""
    args = dict(valid_args, q=valid_args["q"][:, :s0].contiguous(), **_cache_like(valid_args, hk=hk))
    out, lse = call(args)
    assert out.shape == (2, s0, 16, HEAD_SIZE_V) and lse.shape == (2, 16, s0)
    assert (out._is_view(), lse._is_view()) == (out_view, lse_view)


@pytest.mark.parametrize("mutation,message", [(m, msg) for _, m, msg in MESSAGES],
                         ids=[name for name, _, _ in MESSAGES])
def test_argument_error_message(valid_args, mutation, message):
    with pytest.raises(RuntimeError, match=re.escape(message)) as exc:
        call({**valid_args, **mutation(valid_args)})
    assert _first_line(exc) == message


def test_checks_run_in_order(valid_args):
    """Each check together with the next one that concerns other arguments: the earlier one
    reports."""
    checked = 0
    for i, (name, first, message) in enumerate(MESSAGES):
        changed_first = first(valid_args)
        for later_name, later, _ in MESSAGES[i + 1:]:
            changed_later = later(valid_args)
            if set(changed_first) & set(changed_later):
                continue
            with pytest.raises(RuntimeError) as exc:
                call({**valid_args, **changed_later, **changed_first})
            assert _first_line(exc) == message, f"{name} + {later_name}"
            checked += 1
            break
    assert checked >= len(MESSAGES) // 2


def _too_many_partitions(a):
    metadata = torch.zeros(MAX_PARTITIONS + 1, 8, dtype=torch.int32, device=a["q"].device)
    metadata[:, 0] = a["q"].shape[0]  # partitions without work
    return dict(tile_scheduler_metadata=metadata)


def scale_message(scale: float) -> str:
    return ("softmax_scale must be a positive finite number that keeps the kernels' float32 score "
            'scale (softmax_scale x log2(e), x k_scale for "fp8_576") positive and finite, got '
            f"{scale:g}")


# Scales the kernels cannot compute with: the running maximum is taken on the raw scores, which
# is the maximum of the scaled ones only for a positive scale, and the scale enters the kernels
# as float32 values of it and of its product with log2(e), which must neither vanish nor overflow.
REFUSED_SCALES = [0.0, -0.0, -1.0, -1e-3, math.nan, math.inf, -math.inf, 1e39, 1e-46, 3e38]


# Calls the kernels are not built for, which the launchers would answer by ending the process:
# the operator refuses them first (late, after every other check), with its message.
KERNEL_LIMITS = [
    ("head-size-v-256", lambda a: dict(head_size_v=256, vcache_=a["kcache"][..., :256]),
     "head_size_v must be 512, got 256"),
    ("vcache-offset", lambda a: dict(vcache_=a["kcache"][..., HEAD_SIZE - HEAD_SIZE_V:]),
     "vcache must be a view of kcache starting at the same address"),
    ("page-size-48", lambda a: dict(**_cache_like(a, num_blocks=8, page=48),
                                    block_table=_page_table_of_8(a)),
     "page_block_size must be 1, 2, 4, 8, 16, 32 or 64, got 48"),
    ("page-size-128", lambda a: dict(**_cache_like(a, num_blocks=8, page=128),
                                     block_table=_page_table_of_8(a)),
     "page_block_size must be 1, 2, 4, 8, 16, 32 or 64, got 128"),
    ("softmax-scale-zero", lambda a: dict(softmax_scale=0.0), scale_message(0.0)),
    ("161-partitions", _too_many_partitions,
     "tile_scheduler_metadata must have between 1 and 160 rows (work partitions)"),
    ("num-splits-short", lambda a: dict(num_splits=a["num_splits"][:-1].contiguous()),
     "num_splits must have batch_size + 1 entries"),
]

# Unsupported calls, each refused with a message that names the offending argument (for the
# kernel limits, the first word of their message).
REFUSALS = [(name, mutation, message.split()[0]) for name, mutation, message in KERNEL_LIMITS] + [
    ("q-5d", lambda a: dict(q=a["q"].unsqueeze(0)), "q"),
    ("q-3d", lambda a: dict(q=a["q"][0]), "q"),
    ("zero-key-heads", lambda a: _cache_like(a, hk=0), "kcache"),
    ("num-splits-long",
     lambda a: dict(num_splits=torch.cat([a["num_splits"], a["num_splits"][-1:]])),
     "num_splits"),
]


@pytest.mark.parametrize("mutation,argument", [(m, arg) for _, m, arg in REFUSALS],
                         ids=[n for n, _, _ in REFUSALS])
def test_unsupported_call_is_refused(valid_args, mutation, argument):
    with pytest.raises(RuntimeError, match=rf"\b{argument}\b"):
        call({**valid_args, **mutation(valid_args)})


@pytest.mark.parametrize("scale", REFUSED_SCALES, ids=lambda x: f"{x:g}")
def test_scale_that_is_not_a_positive_finite_float32_is_refused(valid_args, scale):
    with pytest.raises(RuntimeError) as exc:
        call(dict(valid_args, softmax_scale=scale))
    assert _first_line(exc) == scale_message(scale)


@pytest.mark.parametrize("scale", [2.0**-140, 1e-30, 40.0], ids=["2^-140", "1e-30", "40"])
def test_extreme_accepted_scales_are_computed(valid_args, scale):
    """The smallest float32 scales (subnormal in float32: near-uniform weights) and a large one
    (one key dominates each row) give the reference's results, and nothing NaN."""
    args = dict(valid_args, softmax_scale=scale)
    out, lse = call(args)
    assert not out.isnan().any() and not lse.isnan().any()
    ref = reference_attention(args["q"], args["kcache"], args["block_table"], args["seqlens_k"],
                              float(torch.tensor(scale, dtype=torch.float32)), False)
    result = compare(out, lse, ref, BF16, splits_per_sequence(args["num_splits"]))
    assert result.ok, result.message


# ------------------------------------------------------------------------------ non-finite keys

NAN_CASE = Case("nan-key", BF16, 2, 16, 1, True, (1000, 200, 70), None, True)


@pytest.mark.parametrize("partitions", [1, 3, 16, None], ids=lambda p: f"p{p or 132}")
def test_nan_in_a_visible_key_gives_nan_out_and_lse_on_every_plan(partitions, restore_sm_count,
                                                                  device):
    """A NaN in key 900 of sequence 0 (seen by both causal rows) and in the last key of sequence
    1 (seen by row 1 only): the rows that see it have NaN output and NaN lse, however the plan
    cuts the sequence (one piece, or the NaN in one of several); the other rows are exact."""
    case = dataclasses.replace(NAN_CASE, partitions=partitions)
    inputs = make_inputs(case, device)
    clean = inputs.kcache.clone()
    table = inputs.block_table.cpu()
    for b, key, column in [(0, 900, 3), (1, 199, HEAD_SIZE - 1)]:
        page = int(table[b, key // PAGE_SIZE])
        inputs.kcache[page, key % PAGE_SIZE, 0, column] = math.nan
    metadata, num_splits = make_plan(case, inputs.seqlens_k)
    splits = splits_per_sequence(num_splits)
    assert (splits[0] > 1) == (partitions != 1), splits
    out, lse = run_attention(case, inputs, metadata, num_splits)

    sees_nan = [(0, 0), (0, 1), (1, 1)]  # (sequence, query position)
    for b, s in sees_nan:
        assert out[b, s].isnan().all(), (b, s)
        assert lse[b, :, s].isnan().all(), (b, s, lse[b, :, s])
    ref = reference_attention(inputs.q, clean, inputs.block_table, inputs.seqlens_k, case.scale,
                              case.causal)
    out, lse = out.cpu().clone(), lse.cpu().clone()
    for b, s in sees_nan:  # checked above; the reference has no NaN to compare them with
        out[b, s] = ref.out[b, s].to(case.dtype)
        lse[b, :, s] = ref.lse[b, :, s].float()
    result = compare(out, lse, ref, case.dtype, splits)
    assert result.ok, result.message


# ------------------------------------------------------------------------------ late refusals

def _padded(t, width, offset=0):
    """t (..., 576) inside rows of `width` elements, starting `offset` elements into each row."""
    buf = torch.zeros(*t.shape[:-1], width, dtype=t.dtype, device=t.device)
    view = buf[..., offset:offset + t.shape[-1]]
    view.copy_(t)
    return view


def _cache_padded(args, width, offset=0):
    kc = _padded(args["kcache"], width, offset)
    return dict(kcache=kc, vcache_=kc[..., :HEAD_SIZE_V])


def _batch_stride_less_4(q):
    return q.as_strided(q.shape, (q.stride(0) - 4, *q.stride()[1:]))


def _plan_misaligned(args):
    plan = args["tile_scheduler_metadata"]
    buf = torch.zeros(plan.numel() + 1, dtype=torch.int32, device=plan.device)
    view = buf[1:].view(plan.shape)
    view.copy_(plan)
    return dict(tile_scheduler_metadata=view)


def _many_key_heads(args):
    """65536 key heads without the memory: q and the cache repeat one head (stride 0)."""
    heads = 65536
    kc = args["kcache"][:, :, :1].expand(-1, -1, heads, -1)
    q = args["q"][:, :, :1].expand(-1, -1, heads, -1)
    return dict(q=q, kcache=kc, vcache_=kc[..., :HEAD_SIZE_V])


def _many_output_rows(args):
    """2^31 output rows (2 sequences, 2^14 positions of 2^16 heads) of one repeated query row."""
    q = args["q"][:, :1, :1].expand(-1, 2**14, 2**16, -1)
    return dict(q=q)


# Checks of what the kernels cannot take, made after every check above (in this order) and before
# anything is allocated or launched; each with its message. On the simulated device every tensor
# is a CPU tensor, so the checks that all tensors are on q's device cannot be reached here.
LATE_CHECKS = KERNEL_LIMITS + [
    ("q-misaligned", lambda a: dict(q=_padded(a["q"], HEAD_SIZE + 8, offset=1)),
     "q must start at a 16-byte aligned address for the kernel's 16-byte copies, its data "
     "pointer is 2 bytes past a 16-byte boundary"),
    ("q-head-stride", lambda a: dict(q=_padded(a["q"], HEAD_SIZE + 4)),
     "q.stride(2) must be a multiple of 8 elements (16 bytes) for the kernel's 16-byte copies, "
     "got 580"),
    ("q-batch-stride", lambda a: dict(q=_batch_stride_less_4(a["q"])),
     "q.stride(0) must be a multiple of 8 elements (16 bytes) for the kernel's 16-byte copies, "
     "got 18428"),
    ("kcache-misaligned", lambda a: _cache_padded(a, HEAD_SIZE + 8, offset=4),
     "kcache must start at a 16-byte aligned address for the kernel's 16-byte copies, its data "
     "pointer is 8 bytes past a 16-byte boundary"),
    ("kcache-row-stride", lambda a: _cache_padded(a, HEAD_SIZE + 12),
     "kcache.stride(1) must be a multiple of 8 elements (16 bytes) for the kernel's 16-byte "
     "copies, got 588"),
    ("plan-misaligned", _plan_misaligned,
     "tile_scheduler_metadata must start at a 16-byte aligned address (its rows are read with "
     "16-byte loads)"),
    ("65536-key-heads", _many_key_heads, "kcache has 65536 key heads, at most 65535 are supported"),
    ("2^31-output-rows", _many_output_rows,
     "the call has 2147483648 output rows, at most 2147483647 are supported"),
]


@pytest.mark.parametrize("mutation,message", [(m, msg) for _, m, msg in LATE_CHECKS],
                         ids=[name for name, _, _ in LATE_CHECKS])
def test_late_check_message(valid_args, mutation, message):
    with pytest.raises(RuntimeError) as exc:
        call({**valid_args, **mutation(valid_args)})
    assert _first_line(exc) == message


def test_late_checks_come_after_every_other_check(valid_args):
    """Every argument check of the operator reports before any of the late checks."""
    checked = 0
    for name, first, message in MESSAGES:
        changed_first = first(valid_args)
        for late_name, late, _ in LATE_CHECKS:
            changed_late = late(valid_args)
            if set(changed_first) & set(changed_late):
                continue
            with pytest.raises(RuntimeError) as exc:
                call({**valid_args, **changed_late, **changed_first})
            assert _first_line(exc) == message, f"{name} + {late_name}"
            checked += 1
    assert checked >= len(MESSAGES) * len(LATE_CHECKS) // 2


def test_late_checks_run_in_order(valid_args):
    checked = 0
    for i, (name, first, message) in enumerate(LATE_CHECKS):
        changed_first = first(valid_args)
        for later_name, later, _ in LATE_CHECKS[i + 1:]:
            changed_later = later(valid_args)
            if set(changed_first) & set(changed_later):
                continue
            with pytest.raises(RuntimeError) as exc:
                call({**valid_args, **changed_later, **changed_first})
            assert _first_line(exc) == message, f"{name} + {later_name}"
            checked += 1
    assert checked >= len(LATE_CHECKS)


@pytest.mark.parametrize("q_layout", ["padded-aligned", "layer-slice", "regroup-copies"])
def test_aligned_strided_layouts_run(valid_args, q_layout):
    """Strides that are multiples of 8 elements, and a misaligned q that the head regrouping
    copies anyway (two query rows of several heads), are accepted and computed correctly."""
    q, base = valid_args["q"], valid_args
    if q_layout == "padded-aligned":
        q = _padded(q, HEAD_SIZE + 8)
    elif q_layout == "layer-slice":
        q = torch.stack([q] * 3, dim=2)[:, :, 1]
    else:  # S0 = 2 rows of G = 8 heads for each of 2 key heads: the regrouped q is a copy
        q = _padded(q, HEAD_SIZE + 8, offset=1)
        base = dict(valid_args, **_cache_like(valid_args, hk=2))
    args = dict(base, q=q, **_cache_padded(base, HEAD_SIZE + 24, offset=8))
    out, lse = call(args)
    ref = reference_attention(q, args["kcache"], args["block_table"], args["seqlens_k"],
                              DEFAULT_SCALE, False)
    result = compare(out, lse, ref, BF16, splits_per_sequence(args["num_splits"]))
    assert result.ok, result.message


@pytest.mark.parametrize("s0, h0", [(0, 16), (2, 0), (0, 0)])
@pytest.mark.parametrize("checks", [False, True])
def test_empty_query_gives_empty_results(valid_args, s0, h0, checks):
    """No query row or no query head: empty results of the usual shapes and types, as PyTorch's
    own operators give for empty inputs, and no kernel runs (a grid without blocks is not a
    valid launch). The other arguments are still checked."""
    args = dict(valid_args, q=valid_args["q"][:, :s0, :h0])
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(checks)
    try:
        out, lse = call(args)
        with pytest.raises(RuntimeError, match="num_splits must have batch_size"):
            call(dict(args, num_splits=args["num_splits"][:-1].contiguous()))
    finally:
        vesk_mla.set_input_checks(previous)
    assert out.shape == (2, s0, h0, HEAD_SIZE_V) and out.dtype == BF16
    assert lse.shape == (2, h0, s0) and lse.dtype == torch.float32
