"""Token-sparse decode attention (mha_fwd_kvcache_mla_sparse) against a float64 reference over
the rows its index lists name, in every cache layout and page size; the merge of calls over
disjoint index sets; the operator's argument checks, the checking mode, fake tensors, opcheck and
torch.compile.

Every index list mixes entries that are keys (positions below the token's limit, some of them
listed twice) with entries the operator must skip: holes (negative), positions at or past the
sequence's length and, with the causal mask, positions past the token's own. Cache rows that no
key names hold NaN (16-bit) or NaN codes (FP8), and page-table entries that no key reaches hold
page ids far outside the cache, so that a skipped entry that is read anyway shows.
"""

from __future__ import annotations

import math
import zlib
from dataclasses import dataclass

import pytest
import torch

import vesk_mla
from merge_reference import compare_merged_attention
from vesk_mla import _ops
from vesk_mla.testing.kv_cache_reference import (dequantize_f64, encode_rows, row_width,
                                                 widened_fp8_656)
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, compare, named_generator,
                                        reference_sparse_attention, sparse_splits,
                                        sparse_visible)

OPS = torch.ops.vesk_mla
SCALE = float(torch.tensor(1.0 / math.sqrt(HEAD_SIZE), dtype=torch.float32))
K_SCALE = float(torch.tensor(5.0 / 448.0, dtype=torch.float32))
BF16, FP16 = torch.bfloat16, torch.float16
FAR_PAGE = 1 << 28  # a page id far outside every cache of these tests
SCHEMA = ("vesk_mla::mha_fwd_kvcache_mla_sparse(Tensor q, Tensor kcache, str kv_format, "
          "float? k_scale, int head_size_v, Tensor indices, Tensor seqlens_k, "
          "Tensor block_table, float softmax_scale, bool is_causal) -> (Tensor, Tensor)")


@dataclass(frozen=True)
class Case:
    id: str
    kv_format: str
    dtype: torch.dtype
    s0: int
    h0: int
    topk: int
    page_size: int
    causal: bool
    seqlens: tuple[int, ...]
    sm_count: int | None = None  # None: the default simulated device (132 SMs)

    @property
    def k_scale(self) -> float | None:
        return K_SCALE if self.kv_format == "fp8_576" else None


CASES = [
    # 16-bit caches: page sizes 64, 16 and 1; S 1, 2 and 4; H 8, 16, 64 and 128; topk 1, 100
    # and 2048 (32 key blocks cut into pieces, merged by the combine kernel).
    Case("bf16-h16-s1-k100-p64", "bf16", BF16, 1, 16, 100, 64, False, (300, 70, 1)),
    Case("fp16-h8-s2-k100-p16-causal", "bf16", FP16, 2, 8, 100, 16, True, (150, 2)),
    Case("bf16-h64-s4-k1-p1-causal", "bf16", BF16, 4, 64, 1, 1, True, (40, 5, 0)),
    Case("bf16-h128-s1-k2048-p64", "bf16", BF16, 1, 128, 2048, 64, False, (3000,)),
    # One piece per list: the whole list in one block's key loop, the final results direct.
    Case("fp16-h16-s2-k300-p16-causal-one-piece", "bf16", FP16, 2, 16, 300, 16, True, (400,),
         sm_count=1),
    # At most 32 heads the 16-bit cache's products swap their operands (the heads are wgmma's
    # N, padded to a multiple of 8): 8, 12, 16, 24 and 32 heads, whole lists and cut ones.
    Case("bf16-h32-s1-k2048-p64", "bf16", BF16, 1, 32, 2048, 64, False, (2200,)),
    Case("fp16-h24-s2-k300-p1-causal", "bf16", FP16, 2, 24, 300, 1, True, (350, 9)),
    Case("bf16-h12-s2-k170-p64-causal-one-piece", "bf16", BF16, 2, 12, 170, 64, True, (260, 80),
         sm_count=1),
    Case("bf16-h8-s1-k2048-p16", "bf16", BF16, 1, 8, 2048, 16, False, (2500, 40)),
    Case("fp16-h32-s1-k64-p16-one-piece", "bf16", FP16, 1, 32, 64, 16, False, (90,), sm_count=4),
    Case("bf16-h5-s2-k100-p1", "bf16", BF16, 2, 5, 100, 1, False, (120, 33)),
    # FP8 caches at most 16 heads: the swapped products over the widened key blocks (N = 8 or
    # 16; more rows below), whole lists and cut ones; 24 and 32 heads keep the 64-row tile.
    Case("576-fp16-h12-s2-k300-p64-causal", "fp8_576", FP16, 2, 12, 300, 64, True, (380, 7)),
    Case("576-bf16-h8-s1-k130-p1-one-piece", "fp8_576", BF16, 1, 8, 130, 1, False, (150,),
         sm_count=1),
    Case("656-bf16-h16-s1-k2048-p16", "fp8_656", BF16, 1, 16, 2048, 16, False, (2300,)),
    Case("656-bf16-h12-s2-k170-p1-causal", "fp8_656", BF16, 2, 12, 170, 1, True, (200, 66)),
    Case("576-bf16-h24-s1-k200-p16", "fp8_576", BF16, 1, 24, 200, 16, False, (260, 31)),
    # Flat FP8.
    Case("576-bf16-h16-s2-k100-p1-causal", "fp8_576", BF16, 2, 16, 100, 1, True, (130, 64)),
    Case("576-fp16-h128-s1-k100-p16", "fp8_576", FP16, 1, 128, 100, 16, False, (200, 90)),
    Case("576-bf16-h64-s1-k2048-p64", "fp8_576", BF16, 1, 64, 2048, 64, False, (2100,)),
    # Tile-scaled FP8 (bf16 queries).
    Case("656-bf16-h64-s1-k2048-p64", "fp8_656", BF16, 1, 64, 2048, 64, False, (2500,)),
    Case("656-bf16-h8-s4-k100-p16-causal", "fp8_656", BF16, 4, 8, 100, 16, True, (120, 3)),
    Case("656-bf16-h128-s2-k1-p1-causal", "fp8_656", BF16, 2, 128, 1, 1, True, (10, 1)),
    Case("656-bf16-h16-s1-k200-p64-one-piece", "fp8_656", BF16, 1, 16, 200, 64, False, (500, 70),
         sm_count=2),
    # A long list in one piece over pages of one row: the row lookups of eleven blocks in turn,
    # each block's rows from page-table entries read one block ahead.
    Case("656-bf16-h64-s2-k700-p1-causal-one-piece", "fp8_656", BF16, 2, 64, 700, 1, True,
         (900, 250), sm_count=1),
]


@dataclass
class Inputs:
    q: torch.Tensor
    kcache: torch.Tensor
    indices: torch.Tensor
    seqlens_k: torch.Tensor
    block_table: torch.Tensor

    def on(self, device: str) -> "Inputs":
        return Inputs(*(t.to(device) for t in (self.q, self.kcache, self.indices,
                                               self.seqlens_k, self.block_table)))


def poisoned_cache(num_pages: int, page_size: int, kv_format: str, dtype) -> torch.Tensor:
    """A cache of kv_format whose every row is NaN (16-bit) or 0x7F bytes (NaN codes, huge
    scales)."""
    shape = (num_pages, page_size, 1, row_width(kv_format))
    if kv_format == "bf16":
        return torch.full(shape, math.nan, dtype=dtype)
    cache = torch.full(shape, 0x7F, dtype=torch.uint8)
    return cache.view(torch.float8_e4m3fn) if kv_format == "fp8_576" else cache


def index_lists(gen, seqlens, s0, topk, causal) -> torch.Tensor:
    """(B, S, topk) int32 lists: about 55 % keys (uniform below the token's limit), 10 % repeats of
    earlier entries (duplicates, keys when their original is), and the rest split between holes
    (-1 and other negatives), positions at or past the length and, causal, past the token's own
    position."""
    lists = torch.empty(len(seqlens), s0, topk, dtype=torch.int64)
    for b, length in enumerate(seqlens):
        for s in range(s0):
            limit = length - (s0 - 1 - s) if causal and s0 > 1 else length
            kind = torch.rand(topk, generator=gen)
            keys = torch.randint(0, max(limit, 1), (topk,), generator=gen)
            holes = -torch.randint(1, 3, (topk,), generator=gen) ** 3
            past_length = length + torch.randint(0, 100, (topk,), generator=gen)
            low = max(limit, 0)
            past_own = (torch.randint(low, length, (topk,), generator=gen) if length > low
                        else past_length)
            row = torch.where(kind < 0.55, keys if limit > 0 else holes,
                              torch.where(kind < 0.75, holes,
                                          torch.where(kind < 0.87, past_length, past_own)))
            repeat = (torch.rand(topk, generator=gen) < 0.1) & (torch.arange(topk) > 0)
            source = (torch.rand(topk, generator=gen) * torch.arange(topk)).long()
            row = torch.where(repeat, row[source], row)
            lists[b, s] = row
    return lists.to(torch.int32)


def make_inputs(case: Case) -> Inputs:
    gen = named_generator(case.id)
    pages = [-(-n // case.page_size) for n in case.seqlens]
    num_pages = sum(pages) + 3
    kcache = poisoned_cache(num_pages, case.page_size, case.kv_format, case.dtype)
    order = torch.randperm(num_pages, generator=gen)
    width = max(pages) + 2
    block_table = torch.full((len(case.seqlens), width), FAR_PAGE, dtype=torch.int32)
    start = 0
    for b, (n, p) in enumerate(zip(case.seqlens, pages)):
        block_table[b, :p] = order[start:start + p].to(torch.int32)
        start += p
        # The rows of the sequence's positions; the rest of its last page stays poisoned.
        latent = torch.randn(n, HEAD_SIZE_V, generator=gen).to(case.dtype)
        rope = torch.randn(n, HEAD_SIZE - HEAD_SIZE_V, generator=gen).to(case.dtype)
        rows = encode_rows(latent, rope, case.kv_format, case.k_scale)
        positions = torch.arange(n)
        page_ids = block_table[b, positions // case.page_size].long()
        cache_bytes = kcache.view(torch.uint8)
        cache_bytes[page_ids, positions % case.page_size, 0] = \
            rows.view(torch.uint8).reshape(n, cache_bytes.shape[-1])
    q = torch.randn(len(case.seqlens), case.s0, case.h0, HEAD_SIZE, generator=gen).to(case.dtype)
    indices = index_lists(gen, case.seqlens, case.s0, case.topk, case.causal)
    return Inputs(q, kcache, indices, torch.tensor(case.seqlens, dtype=torch.int32), block_table)


def run(inputs: Inputs, case: Case, is_causal: bool | None = None):
    return vesk_mla.mha_fwd_kvcache_mla_sparse(
        inputs.q, inputs.kcache, case.kv_format, case.k_scale, HEAD_SIZE_V, inputs.indices,
        inputs.seqlens_k, inputs.block_table, SCALE,
        case.causal if is_causal is None else is_causal)


def exact_values(inputs: Inputs, case: Case) -> torch.Tensor:
    return dequantize_f64(inputs.kcache, case.kv_format, case.k_scale)


def budget_splits(case: Case, device: str, tokens: int | None = None) -> list[int]:
    """The pieces of every token's list, per sequence, as the error budget takes them."""
    sms = _ops.multiprocessor_count(torch.device(device))
    tokens = len(case.seqlens) * case.s0 if tokens is None else tokens
    return [sparse_splits(tokens, case.h0, case.topk, sms)] * len(case.seqlens)


@pytest.fixture
def sm_count_of(restore_sm_count):
    def set_for(case: Case):
        if case.sm_count is not None:
            vesk_mla.sim.set_sm_count(case.sm_count)
    return set_for


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_matches_float64_reference(case, device, sm_count_of):
    if device == "cpu":
        sm_count_of(case)
    host = make_inputs(case)
    keys = sparse_visible(host.indices, host.seqlens_k, case.causal)
    # The lists hold every kind of entry (topk 1: at least some keys and some skipped ones).
    assert keys.any() and (~keys).any()
    inputs = host.on(device)
    read_only = (inputs.kcache, inputs.indices, inputs.block_table)
    before = [t.view(torch.uint8).clone() for t in read_only]  # bits: the cache holds NaN
    out, lse = run(inputs, case)
    for t, b in zip(read_only, before, strict=True):
        assert torch.equal(t.view(torch.uint8), b)
    batch = len(case.seqlens)
    assert out.shape == (batch, case.s0, case.h0, HEAD_SIZE_V) and out.dtype == case.dtype
    assert lse.shape == (batch, case.h0, case.s0) and lse.dtype == torch.float32

    ref = reference_sparse_attention(host.q, exact_values(host, case), host.block_table,
                                     host.seqlens_k, host.indices, SCALE, case.causal)
    assert not torch.isnan(ref.out).any()
    splits = budget_splits(case, device)
    result = compare(out, lse, ref, case.dtype, splits, case.kv_format)
    assert result.ok, result.message
    if case.kv_format == "fp8_656":
        # Against the keys as the kernel widens them, the 16-bit budget (exact keys) holds.
        exact = reference_sparse_attention(host.q, widened_fp8_656(host.kcache), host.block_table,
                                           host.seqlens_k, host.indices, SCALE, case.causal)
        tight = compare(out, lse, exact, case.dtype, splits, "bf16")
        assert tight.ok, tight.message


@pytest.mark.parametrize("landing", ["issue", "random"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_matches_with_copies_landing_early(case, landing, sm_count_of):
    """The same table with every copy landing at its issue, or each at a seeded random point up
    to its wait: a gathered row copied into a buffer that is still being read shows."""
    with vesk_mla.sim.async_copy_landing_set_to(landing, seed=zlib.crc32(case.id.encode())):
        test_matches_float64_reference(case, "cpu", sm_count_of)
    assert vesk_mla.sim.async_copy_landing() == "wait"


def test_causal_mask_and_duplicates_change_the_result(restore_sm_count):
    """The reference's own semantics are what the kernel computes, not a near miss: without the
    causal mask, or with duplicates counted once, the same call's result is out of budget."""
    case = CASES[1]
    inputs = make_inputs(case)
    out, lse = run(inputs, case)
    splits = budget_splits(case, "cpu")
    values = exact_values(inputs, case)
    ok = compare(out, lse, reference_sparse_attention(
        inputs.q, values, inputs.block_table, inputs.seqlens_k, inputs.indices, SCALE, True),
        case.dtype, splits)
    assert ok.ok, ok.message
    not_causal = reference_sparse_attention(inputs.q, values, inputs.block_table,
                                            inputs.seqlens_k, inputs.indices, SCALE, False)
    assert not compare(out, lse, not_causal, case.dtype, splits).ok
    deduplicated = inputs.indices.clone()
    for b in range(deduplicated.shape[0]):
        for s in range(deduplicated.shape[1]):
            row = deduplicated[b, s]
            seen = set()
            for j, p in enumerate(row.tolist()):
                if p in seen:
                    row[j] = -1
                seen.add(p)
    once = reference_sparse_attention(inputs.q, values, inputs.block_table, inputs.seqlens_k,
                                      deduplicated, SCALE, True)
    assert not compare(out, lse, once, case.dtype, splits).ok


def test_token_without_keys_gets_zeros_and_infinite_lse(device):
    """Lists that are all holes, all past the length, or of an empty sequence: zeros and +inf,
    next to a token that has keys."""
    case = Case("empty-rows", "bf16", BF16, 2, 16, 70, 16, True, (50, 0))
    inputs = make_inputs(case)
    inputs.indices[0, 0] = -1
    inputs.indices[0, 1, :] = 10
    inputs.indices[0, 1, 5:] = 50  # past the length
    out, lse = run(inputs.on(device), case)
    assert torch.all(out[0, 0] == 0) and torch.all(lse[0, :, 0] == math.inf)
    assert torch.all(out[1] == 0) and torch.all(lse[1] == math.inf)
    ref = reference_sparse_attention(inputs.q, exact_values(inputs, case), inputs.block_table,
                                     inputs.seqlens_k, inputs.indices, SCALE, True)
    result = compare(out, lse, ref, case.dtype, budget_splits(case, device))
    assert result.ok, result.message
    assert torch.isfinite(lse[0, :, 1]).all()


@pytest.mark.parametrize("kv_format", ["bf16", "fp8_656"])
def test_merge_of_disjoint_index_sets_is_the_call_over_their_union(kv_format, device):
    """Each list split at random into two disjoint sets (the other's entries replaced by holes),
    one call per set, merged by merge_attention_partials: the attention over the whole list. A
    token whose keys all fall in one set has an empty part (+inf), which the merge leaves out."""
    case = Case(f"merge-{kv_format}", kv_format, BF16, 2, 16, 150, 16, True, (300, 40))
    inputs = make_inputs(case)
    gen = named_generator(case.id + "-split")
    first = torch.rand(inputs.indices.shape, generator=gen) < 0.5
    first[1, 0] = True  # one token entirely in the first set
    parts = []
    for mask in (first, ~first):
        part = Inputs(inputs.q, inputs.kcache, torch.where(mask, inputs.indices, -1),
                      inputs.seqlens_k, inputs.block_table)
        parts.append(run(part.on(device), case))
    assert torch.all(parts[1][1][1, :, 0] == math.inf)
    out, lse = vesk_mla.merge_attention_partials(torch.stack([p[0] for p in parts]),
                                                 torch.stack([p[1] for p in parts]))
    ref = reference_sparse_attention(inputs.q, exact_values(inputs, case), inputs.block_table,
                                     inputs.seqlens_k, inputs.indices, SCALE, True)
    splits = [2 * s + 2 for s in budget_splits(case, device)]
    result = compare_merged_attention(out, lse, ref, BF16, splits, kv_format)
    assert result.ok, result.message


# ---------------------------------------------------------------- argument checks

@pytest.fixture
def valid_args():
    case = Case("checks", "bf16", BF16, 2, 16, 70, 16, False, (50, 20))
    inputs = make_inputs(case)
    return dict(q=inputs.q, kcache=inputs.kcache, kv_format="bf16", k_scale=None,
                head_size_v=HEAD_SIZE_V, indices=inputs.indices, seqlens_k=inputs.seqlens_k,
                block_table=inputs.block_table, softmax_scale=SCALE, is_causal=False)


def _fp8(args, kv_format, **changes):
    rows = row_width(kv_format)
    cache = torch.zeros(*args["kcache"].shape[:3], rows, dtype=torch.uint8)
    if kv_format == "fp8_576":
        cache = cache.view(torch.float8_e4m3fn)
    return dict(args, kcache=cache, kv_format=kv_format,
                k_scale=K_SCALE if kv_format == "fp8_576" else None, **changes)


REFUSALS = [
    ("kv_format", lambda a: dict(a, kv_format="fp8"),
     r'kv_format must be "bf16", "fp8_576" or "fp8_656", got "fp8"'),
    ("q-dtype", lambda a: dict(a, q=a["q"].float()), r"q must have dtype torch.bfloat16 or"),
    ("q-heads", lambda a: dict(a, q=a["q"].repeat(1, 1, 9, 1)[:, :, :129]),
     r"q must have 1 to 128 heads, got 129"),
    ("q-row", lambda a: dict(a, q=a["q"][..., :512]), r"q must have rows of 576 values"),
    ("kcache-heads", lambda a: dict(a, kcache=a["kcache"].repeat(1, 1, 2, 1)),
     r"kcache must have one key head, got 2"),
    ("kcache-dtype", lambda a: dict(a, kcache=a["kcache"].half()),
     r'kv_format "bf16" needs a kcache of q\'s dtype'),
    ("bf16-k-scale", lambda a: dict(a, k_scale=1.0), r'kv_format "bf16" takes no k_scale'),
    ("656-fp16", lambda a: _fp8(a, "fp8_656", q=a["q"].half()),
     r'kv_format "fp8_656" stores the rope part in bf16: q must have dtype torch.bfloat16'),
    ("576-no-scale", lambda a: dict(_fp8(a, "fp8_576"), k_scale=None),
     r'kv_format "fp8_576" needs k_scale'),
    ("page-size-48", lambda a: dict(a, kcache=a["kcache"].repeat(1, 3, 1, 1)),
     r"page_block_size \(kcache.size\(1\)\) must be a power of two from 1 to 64 .*got 48"),
    ("page-size-128", lambda a: dict(a, kcache=a["kcache"].repeat(1, 8, 1, 1)),
     r"page_block_size \(kcache.size\(1\)\) must be a power of two from 1 to 64 .*got 128"),
    ("head-size-v", lambda a: dict(a, head_size_v=256), r"head_size_v must be 512, got 256"),
    ("indices-dtype", lambda a: dict(a, indices=a["indices"].long()),
     r"indices must have dtype torch.int32"),
    ("indices-shape", lambda a: dict(a, indices=a["indices"][:, :1]),
     r"indices must have shape \(batch_size, seqlen_q, topk\) = \(2, 2, topk\)"),
    ("indices-empty", lambda a: dict(a, indices=a["indices"][..., :0]),
     r"indices must hold at least one entry per token"),
    ("indices-strided", lambda a: dict(a, indices=a["indices"].repeat(1, 1, 2)[..., ::2]),
     r"indices must have a contiguous last dimension"),
    ("seqlens-shape", lambda a: dict(a, seqlens_k=a["seqlens_k"][:1]),
     r"seqlens_k must have shape \(batch_size\)"),
    ("seqlens-dtype", lambda a: dict(a, seqlens_k=a["seqlens_k"].long()),
     r"seqlens_k must have dtype torch.int32"),
    ("block-table-dtype", lambda a: dict(a, block_table=a["block_table"].long()),
     r"block_table must have dtype torch.int32"),
    ("block-table-shape", lambda a: dict(a, block_table=a["block_table"][:1]),
     r"block_table must have shape \(batch_size, max_pages_per_seq\)"),
    ("scale", lambda a: dict(a, softmax_scale=0.0), r"softmax_scale must be a positive finite"),
    ("batch", lambda a: dict(a, q=a["q"][:0], indices=a["indices"][:0],
                             seqlens_k=a["seqlens_k"][:0], block_table=a["block_table"][:0]),
     r"q must have a batch size of at least 1"),
]


@pytest.mark.parametrize("mutation, message", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refuses_with_message(valid_args, mutation, message):
    with pytest.raises(RuntimeError, match=message):
        vesk_mla.mha_fwd_kvcache_mla_sparse(**mutation(valid_args))


def test_valid_call_of_the_check_table(valid_args):
    out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(**valid_args)
    assert torch.isfinite(out).all() and torch.isfinite(lse).all()


def test_empty_query_gives_empty_results(valid_args):
    args = dict(valid_args, q=valid_args["q"][:, :0], indices=valid_args["indices"][:, :0])
    out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(**args)
    assert out.shape == (2, 0, 16, HEAD_SIZE_V) and lse.shape == (2, 16, 0)


# ---------------------------------------------------------------- checking mode

@pytest.fixture
def checks_on():
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(True)
    yield
    vesk_mla.set_input_checks(previous)


def test_checking_mode_names_the_entry_that_reads_outside(valid_args, checks_on):
    # The valid call (skipped entries reach page-table entries of far pages) passes.
    out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(**valid_args)
    indices, table = valid_args["indices"], valid_args["block_table"]
    # A length beyond the table row: entry (1, 0, 3) is a key in page 9, past the 6 entries
    # (the other entries of sequence 1 are keys of its first page).
    beyond = dict(valid_args, seqlens_k=torch.tensor([50, 200], dtype=torch.int32),
                  indices=indices.clone())
    beyond["indices"][1] = 5
    beyond["indices"][1, 0, 3] = 150
    with pytest.raises(RuntimeError, match=r"sequence 1, token 0: indices\[1, 0, 3\] = 150 .* "
                                           r"past the 6 entries of its block_table row"):
        vesk_mla.mha_fwd_kvcache_mla_sparse(**beyond)
    # A page id outside the cache for a page that a key uses.
    key = int(torch.nonzero(sparse_visible(indices, valid_args["seqlens_k"], False))[0][2])
    position = int(indices[0, 0, key])
    outside = dict(valid_args, block_table=table.clone())
    outside["block_table"][0, position // 16] = -5
    with pytest.raises(RuntimeError, match=rf"sequence 0, token 0: indices\[0, 0, {key}\] = "
                                           rf"{position} is in block_table\[0, {position // 16}\]"
                                           r" = -5, which is not a page of the cache"):
        vesk_mla.mha_fwd_kvcache_mla_sparse(**outside)


def test_checking_mode_takes_the_causal_limit(valid_args, checks_on):
    """An entry past the token's own position is skipped under the causal mask, so its page need
    not exist; without the mask it is a key and is refused."""
    args = dict(valid_args, seqlens_k=torch.tensor([50, 97], dtype=torch.int32),
                indices=valid_args["indices"].clone())
    args["indices"][1] = 3
    args["indices"][1, 0, 0] = 96  # page 6 of 16 rows: past the row's 6 entries
    vesk_mla.mha_fwd_kvcache_mla_sparse(**dict(args, is_causal=True))
    with pytest.raises(RuntimeError, match=r"indices\[1, 0, 0\] = 96"):
        vesk_mla.mha_fwd_kvcache_mla_sparse(**args)


# ---------------------------------------------------------------- operator registration

def test_schema():
    schema = OPS.mha_fwd_kvcache_mla_sparse.default._schema
    assert str(schema) == SCHEMA
    assert not any(a.alias_info is not None and a.alias_info.is_write for a in schema.arguments)


OPCHECK_UTILS = ("test_schema", "test_autograd_registration", "test_faketensor",
                 "test_aot_dispatch_static", "test_aot_dispatch_dynamic")


# (The flat FP8 cache's float8 tensors lack the arithmetic of opcheck's schema check.)
@pytest.mark.parametrize("kv_format", ["bf16", "fp8_656"])
def test_opcheck(valid_args, kv_format, device):
    args = valid_args if kv_format == "bf16" else _fp8(valid_args, kv_format)
    args = {k: v.to(device) if isinstance(v, torch.Tensor) else v for k, v in args.items()}
    results = torch.library.opcheck(OPS.mha_fwd_kvcache_mla_sparse.default, tuple(args.values()),
                                    test_utils=OPCHECK_UTILS)
    assert results == {name: "SUCCESS" for name in OPCHECK_UTILS}


@pytest.mark.parametrize("s0, h0", [(1, 16), (2, 16), (3, 128), (1, 1)])
def test_fake_results_have_the_real_strides(valid_args, s0, h0):
    args = dict(valid_args, q=torch.randn(2, s0, h0, HEAD_SIZE).bfloat16(),
                indices=valid_args["indices"][:, :1].repeat(1, s0, 1))
    real = vesk_mla.mha_fwd_kvcache_mla_sparse(**args)
    with torch._subclasses.FakeTensorMode() as mode:
        fake_args = {k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v
                     for k, v in args.items()}
        fake = OPS.mha_fwd_kvcache_mla_sparse(*fake_args.values())
    for r, f in zip(real, fake, strict=True):
        assert (f.shape, f.stride(), f.dtype) == (r.shape, r.stride(), r.dtype)


def test_no_backward(valid_args):
    args = dict(valid_args, q=valid_args["q"].clone().requires_grad_(True))
    out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(**args)
    with pytest.raises(RuntimeError, match="mha_fwd_kvcache_mla_sparse has no backward"):
        (out.float().sum() + lse.sum()).backward()


def test_compiled_step_is_bitwise_eager_across_batches_and_topk(device):
    """torch.compile(fullgraph) with the batch and the list length dynamic: new batch sizes and
    list lengths run without recompiling and give the eager results bit for bit."""
    def step(q, kcache, indices, seqlens_k, block_table):
        out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(q, kcache, "bf16", None, HEAD_SIZE_V,
                                                       indices, seqlens_k, block_table, SCALE,
                                                       True)
        return out * 2, lse

    compiled = torch.compile(step, fullgraph=True, backend="inductor")
    shapes = [((70, 130), 70), ((1, 64, 300), 130), ((200, 9, 65, 5), 33)]
    with torch._dynamo.config.patch(error_on_recompile=True):
        for seqlens, topk in shapes:
            case = Case(f"compile-{len(seqlens)}-{topk}", "bf16", BF16, 2, 16, topk, 16, True,
                        seqlens)
            inputs = make_inputs(case).on(device)
            args = [inputs.q, inputs.kcache, inputs.indices, inputs.seqlens_k, inputs.block_table]
            for t, dims in ((inputs.q, (0,)), (inputs.indices, (0, 2)),
                            (inputs.seqlens_k, (0,)), (inputs.block_table, (0, 1)),
                            (inputs.kcache, (0,))):
                for d in dims:
                    torch._dynamo.mark_dynamic(t, d)
            eager = step(*args)
            traced = compiled(*args)
            for e, t in zip(eager, traced, strict=True):
                assert e.shape == t.shape and e.stride() == t.stride()
                assert torch.equal(e.view(torch.int16) if e.element_size() == 2
                                   else e.view(torch.int32),
                                   t.view(torch.int16) if t.element_size() == 2
                                   else t.view(torch.int32))
