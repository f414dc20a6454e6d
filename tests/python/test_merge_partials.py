"""merge_attention_partials: the merge of partial attention results, against a float64 merge in
PyTorch and its float32 budget; the parts that saw no key, rows no part saw, NaN confined to its
row, lse far apart and beyond float32's exp range, strided parts; the argument checks; opcheck,
fake strides and torch.compile; and the merge of the attention operator's results over a split
of the keys, which must be the attention over all of them."""

from __future__ import annotations

import math

import pytest
import torch

import vesk_mla
from merge_reference import compare_merge, compare_merged_attention, reference_merge
from vesk_mla.testing.reference import HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, named_generator, reference_attention, \
    splits_per_sequence

OPS = torch.ops.vesk_mla
SCALE = float(torch.tensor(1.0 / math.sqrt(HEAD_SIZE), dtype=torch.float32))
SCHEMA = ("vesk_mla::merge_attention_partials(Tensor out_parts, Tensor lse_parts) "
          "-> (Tensor, Tensor)")
OPCHECK_UTILS = ("test_schema", "test_autograd_registration", "test_faketensor",
                 "test_aot_dispatch_static", "test_aot_dispatch_dynamic")


def make_parts(name, parts, batch=2, seqlen_q=2, heads=8, dtype=torch.bfloat16, spread=4.0,
               unseen=0.25, device="cpu"):
    """Random parts: outputs of magnitude about 1, lse drawn around 3 with the given spread, and
    about `unseen` of the (part, row) pairs marked as having seen no key (lse +inf, output 0)."""
    gen = named_generator(name)
    out = torch.randn(parts, batch, seqlen_q, heads, HEAD_SIZE_V, generator=gen).to(dtype)
    lse = 3.0 + spread * torch.randn(parts, batch, heads, seqlen_q, generator=gen)
    empty = torch.rand(parts, batch, heads, seqlen_q, generator=gen) < unseen
    lse = lse.masked_fill(empty, math.inf)
    out = out.masked_fill(empty.transpose(2, 3).unsqueeze(-1), 0.0)
    return out.to(device), lse.to(device)


def merge(out_parts, lse_parts):
    return vesk_mla.merge_attention_partials(out_parts, lse_parts)


def test_schema():
    assert str(OPS.merge_attention_partials.default._schema) == SCHEMA


MERGE_CASES = [
    # (parts, dtype)
    (1, torch.bfloat16), (2, torch.bfloat16), (4, torch.bfloat16), (16, torch.bfloat16),
    (2, torch.float16), (4, torch.float16), (16, torch.float16),
    (2, torch.float32), (16, torch.float32),
]


@pytest.mark.parametrize("parts, dtype", MERGE_CASES, ids=lambda c: str(c).split(".")[-1])
def test_matches_float64_reference(parts, dtype, device):
    out_parts, lse_parts = make_parts(f"merge-{parts}-{dtype}", parts, dtype=dtype,
                                      device=device)
    out, lse = merge(out_parts, lse_parts)
    assert out.shape == out_parts.shape[1:] and out.dtype == dtype and out.is_contiguous()
    assert lse.shape == lse_parts.shape[1:] and lse.dtype == torch.float32
    result = compare_merge(out, lse, reference_merge(out_parts, lse_parts), dtype)
    print(f"P={parts} {dtype}: max |out error| {result.max_out_error:.3e} "
          f"({result.worst_out_ratio:.2f} of the budget), max |lse error| "
          f"{result.max_lse_error:.3e} ({result.worst_lse_ratio:.2f} of the budget)")
    assert result.ok, result.message


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float32],
                         ids=lambda d: str(d).split(".")[-1])
def test_one_part_comes_back_bit_for_bit(dtype, device):
    out_parts, lse_parts = make_parts(f"one-{dtype}", 1, dtype=dtype, device=device)
    out_parts[0, 0, 0, 0, :8] = -0.0  # signed zeros of a part that saw keys stay as they are
    lse_parts[0, 0, 0, 0] = 1.5
    out, lse = merge(out_parts, lse_parts)
    assert torch.equal(out.view(torch.uint8), out_parts[0].contiguous().view(torch.uint8))
    assert torch.equal(lse.view(torch.int32), lse_parts[0].contiguous().view(torch.int32))


def _poison_lse(out_parts, lse_parts):
    lse_parts[1, 0, 3, 1] = math.nan


def _poison_out(out_parts, lse_parts):
    out_parts[2, 1, 0, 5, 100] = math.nan


def _garbage_in_unseen_part(out_parts, lse_parts):
    # A part that saw no key of a row: whatever its output holds is not read.
    lse_parts[0, 0, 2, 0] = math.inf
    out_parts[0, 0, 0, 2] = math.nan


EDGE_CASES = {
    # name: (mutation, rows of (b, s, h) that may differ from the clean merge, what they hold)
    "nan-lse": (_poison_lse, [(0, 1, 3)], "nan-row"),
    "nan-out": (_poison_out, [(1, 0, 5)], "nan-element"),
    "unseen-part": (_garbage_in_unseen_part, [(0, 0, 2)], "clean"),
}


@pytest.mark.parametrize("name", sorted(EDGE_CASES))
def test_poison_stays_in_its_row(name, device):
    mutation, rows, kind = EDGE_CASES[name]
    out_parts, lse_parts = make_parts("edge", 4, unseen=0.0, device=device)
    clean_out, clean_lse = merge(out_parts, lse_parts)
    if kind == "clean":  # the clean merge of that row without the part
        keep = torch.ones(4, dtype=torch.bool)
        keep[0] = False
        b, s, h = rows[0]
        expect_out, expect_lse = merge(out_parts[keep], lse_parts[keep])
        clean_out[b, s, h] = expect_out[b, s, h]
        clean_lse[b, h, s] = expect_lse[b, h, s]
    mutation(out_parts, lse_parts)
    out, lse = merge(out_parts, lse_parts)
    touched = torch.zeros(out.shape[:3], dtype=torch.bool)
    for b, s, h in rows:
        touched[b, s, h] = True
        if kind == "nan-row":
            assert torch.isnan(out[b, s, h]).all() and math.isnan(lse[b, h, s])
        elif kind == "nan-element":
            assert torch.isnan(out[b, s, h, 100]) and not math.isnan(lse[b, h, s])
            others = torch.ones(HEAD_SIZE_V, dtype=torch.bool)
            others[100] = False
            assert torch.equal(out[b, s, h, others], clean_out[b, s, h, others])
            assert lse[b, h, s] == clean_lse[b, h, s]
        else:
            assert torch.equal(out[b, s, h], clean_out[b, s, h])
            assert lse[b, h, s] == clean_lse[b, h, s]
    assert torch.equal(out[~touched], clean_out[~touched])
    assert torch.equal(lse.transpose(1, 2)[~touched], clean_lse.transpose(1, 2)[~touched])


LSE_PATTERNS = {
    # name: lse of four parts for every row (+inf: the part saw no key)
    "no-part-saw-the-row": [math.inf] * 4,
    "one-part-saw-it": [math.inf, 0.7, math.inf, math.inf],
    "beyond-exp-range": [200.0, 201.5, 199.0, math.inf],    # exp(200) overflows float32
    "below-exp-range": [-200.0, -201.5, -199.0, -230.0],    # exp(-200) underflows
    "far-apart": [0.0, -150.0, 40.0, math.inf],             # the small parts' weights vanish
    "equal": [2.0, 2.0, 2.0, 2.0],
}


@pytest.mark.parametrize("name", sorted(LSE_PATTERNS))
def test_lse_patterns(name, device):
    out_parts, _ = make_parts(f"pattern-{name}", 4, unseen=0.0, device=device)
    lse_parts = torch.tensor(LSE_PATTERNS[name]).view(4, 1, 1, 1).expand(4, 2, 8, 2)
    lse_parts = lse_parts.contiguous().to(device)
    out_parts = out_parts.masked_fill(
        torch.isinf(lse_parts).transpose(2, 3).unsqueeze(-1), 0.0)
    out, lse = merge(out_parts, lse_parts)
    ref = reference_merge(out_parts, lse_parts)
    result = compare_merge(out, lse, ref, torch.bfloat16)
    assert result.ok, result.message
    assert torch.isfinite(lse).all() == (name != "no-part-saw-the-row")


def test_strided_parts(device):
    """Parts as views: the rows of a wider buffer and an lse laid out (P, B, S, H)."""
    wide = torch.randn(3, 2, 2, 8, 2 * HEAD_SIZE_V, generator=named_generator("strided"))
    out_parts = wide.to(torch.bfloat16).to(device)[..., HEAD_SIZE_V:]
    lse_parts = (torch.randn(3, 2, 2, 8, generator=named_generator("strided-lse")) * 3)
    lse_parts = lse_parts.to(device).transpose(2, 3)
    assert not out_parts.is_contiguous() and not lse_parts.is_contiguous()
    out, lse = merge(out_parts, lse_parts)
    contiguous = merge(out_parts.contiguous(), lse_parts.contiguous())
    assert torch.equal(out, contiguous[0]) and torch.equal(lse, contiguous[1])
    result = compare_merge(out, lse, reference_merge(out_parts, lse_parts), torch.bfloat16)
    assert result.ok, result.message


def test_empty_rows_give_empty_results(device):
    for shape in [(2, 0, 2, 8), (2, 3, 0, 8), (2, 3, 2, 0)]:
        out_parts = torch.zeros(*shape, HEAD_SIZE_V, dtype=torch.bfloat16, device=device)
        lse_parts = torch.zeros(shape[0], shape[1], shape[3], shape[2], device=device)
        out, lse = merge(out_parts, lse_parts)
        assert out.shape == shape[1:] + (HEAD_SIZE_V,) and lse.shape == lse_parts.shape[1:]


def _valid():
    return make_parts("checks", 2)


REFUSALS = {
    # name: (mutation of (out_parts, lse_parts), message)
    "int-out": (lambda o, l: (o.to(torch.int16), l), "out_parts must have dtype"),
    "double-lse": (lambda o, l: (o, l.double()), "lse_parts must have dtype torch.float32"),
    "out-dims": (lambda o, l: (o[0], l), "out_parts must have shape"),
    "row-width": (lambda o, l: (o[..., :256], l), "out_parts must have rows of 512 values"),
    "no-part": (lambda o, l: (o[:0], l[:0]), "out_parts must hold at least one part"),
    "lse-parts": (lambda o, l: (o, l[:1]), "lse_parts must have shape"),
    "lse-order": (lambda o, l: (o, l.transpose(2, 3)), "lse_parts must have shape"),
    "last-stride": (lambda o, l: (o.transpose(3, 4).contiguous().transpose(3, 4), l),
                    "out_parts must have contiguous last dimension"),
    "misaligned": (lambda o, l: (torch.empty(o.numel() + 1, dtype=o.dtype)[1:].view(o.shape), l),
                   "out_parts must start at a 16-byte aligned address"),
    "head-stride": (lambda o, l: (torch.zeros(2, 2, 2, 8, 516, dtype=o.dtype)[..., :512], l),
                    r"out_parts.stride\(3\) must be a multiple of 8 elements"),
    "meta-lse": (lambda o, l: (o, l.to("meta")), "lse_parts must be on the same device"),
}


@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_refuses_with_message(name):
    mutation, message = REFUSALS[name]
    out_parts, lse_parts = mutation(*_valid())
    with pytest.raises(RuntimeError, match=message):
        merge(out_parts, lse_parts)


@pytest.mark.parametrize("parts", [1, 3])
def test_opcheck(parts, device):
    out_parts, lse_parts = make_parts(f"opcheck-{parts}", parts, device=device)
    results = torch.library.opcheck(OPS.merge_attention_partials.default, (out_parts, lse_parts),
                                    test_utils=OPCHECK_UTILS)
    assert results == {name: "SUCCESS" for name in OPCHECK_UTILS}


def test_fake_results_have_the_real_strides(device):
    out_parts, lse_parts = make_parts("fake", 3, device=device)
    real = merge(out_parts, lse_parts)
    with torch._subclasses.FakeTensorMode() as mode:
        fake = merge(mode.from_tensor(out_parts), mode.from_tensor(lse_parts))
    for r, f in zip(real, fake, strict=True):
        assert (f.shape, f.stride(), f.dtype, f.device) == (r.shape, r.stride(), r.dtype,
                                                            r.device)


def test_no_backward(device):
    out_parts, lse_parts = make_parts("backward", 2, device=device)
    out_parts.requires_grad_(True)
    out, lse = merge(out_parts, lse_parts)
    with pytest.raises(RuntimeError, match="merge_attention_partials has no backward"):
        out.float().sum().backward()


def test_compiled_merge_is_bitwise_eager_across_shapes(device):
    def step(out_parts, lse_parts):
        out, lse = vesk_mla.merge_attention_partials(out_parts, lse_parts)
        return out.float() * 2, lse + 1

    compiled = torch.compile(step, fullgraph=True, backend="inductor")
    with torch._dynamo.config.patch(error_on_recompile=True):
        for parts, batch in [(2, 3), (4, 2), (3, 5)]:  # sizes 0 and 1 are specialised
            out_parts, lse_parts = make_parts(f"compile-{parts}", parts, batch=batch,
                                              device=device)
            for t in (out_parts, lse_parts):
                torch._dynamo.mark_dynamic(t, 0)
                torch._dynamo.mark_dynamic(t, 1)
            eager = step(out_parts, lse_parts)
            traced = compiled(out_parts, lse_parts)
            for e, t in zip(eager, traced, strict=True):
                assert torch.equal(e.view(torch.int32), t.view(torch.int32))


def test_merging_a_split_of_the_keys_is_the_attention_over_all_of_them(device):
    """Every sequence's pages split in two by position (the first half of its pages, then the
    rest), one attention call per half, and the merge: the attention over the whole cache."""
    gen = named_generator("split-keys")
    seqlens = [300, 64, 1, 0]
    heads = 16
    q = torch.randn(len(seqlens), 1, heads, HEAD_SIZE, generator=gen).bfloat16()
    num_pages = sum(-(-n // PAGE_SIZE) for n in seqlens)
    kcache = torch.randn(num_pages, PAGE_SIZE, 1, HEAD_SIZE, generator=gen).bfloat16()
    order = torch.randperm(num_pages, generator=gen).int()
    width = max(-(-n // PAGE_SIZE) for n in seqlens)
    whole = torch.zeros(len(seqlens), width, dtype=torch.int32)
    halves = [torch.zeros_like(whole), torch.zeros_like(whole)]
    lengths = [[], []]
    used = 0
    for b, n in enumerate(seqlens):
        pages = -(-n // PAGE_SIZE)
        whole[b, :pages] = order[used:used + pages]
        first = pages // 2
        halves[0][b, :first] = whole[b, :first]
        halves[1][b, :pages - first] = whole[b, first:pages]
        lengths[0].append(min(n, first * PAGE_SIZE))
        lengths[1].append(n - lengths[0][-1])
        used += pages
    parts, splits = [], []
    for table, lens in zip(halves, lengths):
        seqlens_k = torch.tensor(lens, dtype=torch.int32)
        args = [t.to(device) for t in (q, kcache, seqlens_k, table)]
        plan, num_splits = vesk_mla.get_mla_metadata(args[2], heads, 1)
        parts.append(vesk_mla.mha_fwd_kvcache_mla(args[0], args[1], None, HEAD_SIZE_V, args[2],
                                                  args[3], SCALE, False, plan, num_splits))
        splits.append(splits_per_sequence(num_splits))
    out, lse = merge(torch.stack([p[0] for p in parts]), torch.stack([p[1] for p in parts]))
    ref = reference_attention(q, kcache, whole, torch.tensor(seqlens, dtype=torch.int32), SCALE,
                              False)
    total_splits = [a + b + 2 for a, b in zip(*splits)]
    result = compare_merged_attention(out, lse, ref, torch.bfloat16, total_splits)
    assert result.ok, result.message
