"""Float64 reference of paged MLA decode attention and the error budget of the 16-bit kernels.

The reference gathers every sequence's cache rows through its page table and evaluates
softmax(scale * q k^T) v in float64 directly from the 16-bit inputs (which float64 holds
exactly). Alongside the results it records the per-row magnitudes that bound the kernels'
rounding errors; `error_bounds` turns them into per-element tolerances and `compare` checks a
result against them. Used by the attention tests and by bench/decode_step.py.
"""

from __future__ import annotations

import math
import zlib
from dataclasses import dataclass

import torch

from vesk_mla.testing.kv_cache_reference import E4M3_MAX, divide_f32, e4m3

PAGE_SIZE = 64  # the default page size of the tests' caches (any power of two up to 64 works)
HEAD_SIZE = 576
HEAD_SIZE_V = 512
KEY_BLOCK = 64  # keys per block of the kernel's online softmax

# Unit roundoffs (half an ulp at 1) of round-to-nearest.
U_FP32 = 2.0**-24
U_ELEMENT = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}
# Tensor-core fp32 accumulators may truncate instead of rounding: each addition into them is
# charged a whole ulp.
U_MMA_ACC = 2.0**-23
# FP8 (e4m3 x e4m3) tensor-core sums: NVIDIA does not publish their accumulation precision;
# public reports (DeepSeek-V3's technical report) put it at about 14 mantissa bits for long K.
# Each k32 instruction (its sum and the addition into the fp32 accumulator) is charged this,
# relative to |D| + sum |a b| of the instruction. The simulated device sums exactly (vsim/hopper.h),
# so a budget that must hold on the hardware charges it although the simulator does not need it.
U_FP8_MMA_SUM = 2.0**-13
# ex2.approx: relative error of 2 ulp.
E_EX2 = 2.0**-22
# ex2.approx.ftz flushes results below 2^-126 to zero: an absolute error of up to 2^-126 in a
# weight relative to the row maximum (whose own weight is 1). It reaches a weight either directly
# or through a flushed rescale factor, which drops earlier blocks whose weights are all below
# 2^-126 of the new maximum.
EX2_FLUSH_ABS = 2.0**-126
# lg2.approx: absolute error of the base-2 logarithm (2^-22) plus 2 ulp of its result.
E_LG2_ABS = 2.0**-22
# expf / logf of the combine step: 2 ulp each.
E_LIBM = 2.0**-22
# float16 P below its smallest normal (2^-14) is rounded on the subnormal grid: absolute error
# up to half the subnormal spacing, 2^-25 (P is relative to the row maximum, which gives 1).
FP16_SUBNORMAL_ABS = 2.0**-25
# The query of the q_fp8 mode: e4m3 codes of q / s with one float32 scale s = max |q| / 448 per
# query row (kv_cache_reference's correctly rounded quotient and saturating cast, as the kernel's
# division and cvt.rn.satfinite). Round to nearest with 3 mantissa bits: a relative error of at
# most 2^-4 of a normal code, and half the subnormal spacing (2^-9) absolute below 2^-6, in units
# of s; the quotient's float32 rounding adds U_FP32 before it (double rounding stays within the
# sum of both).
U_E4M3 = 2.0**-4
E4M3_SUBNORMAL_ABS = 2.0**-10
# The q_fp8 mode's score product: k32 steps of e4m3 products (exact in float32) per score.
FP8_SCORE_STEPS = 18
# "fp8_576", q_fp8: the value product multiplies e4m3 codes of P x P_CODE_SCALE (P <= 1, scale
# a power of two, divided out exactly in the output factor) by the value codes, two k32 steps per
# key block; P's rounding is e4m3's: U_E4M3 relative, and below P x 2^8 = 2^-6 half the
# subnormal spacing, E4M3_SUBNORMAL_ABS / P_CODE_SCALE absolute.
P_CODE_SCALE = 2.0**8
P_CODE_SUBNORMAL_ABS = E4M3_SUBNORMAL_ABS / P_CODE_SCALE
FP8_VALUE_STEPS_PER_BLOCK = 2
# "fp8_656": the query's latent part is quantised per scale group of 128 columns (the cache's
# groups); four k32 steps per group, the rope a 16-bit product.
QUERY_GROUPS_656 = 4
FP8_SCORE_STEPS_656 = 16
# "fp8_656": each group's partial score is multiplied by the query row's group scale (one
# float32 rounding) and added times the key row's group scale (one fused rounding of the running
# score): at most 2 U_FP32 of every group's products, and of the sum so far, per group.
FOLD_ROUNDINGS_656 = 2 * QUERY_GROUPS_656
# The budget below is first order; products of two first-order terms (each below 2^-7) are
# covered by this factor.
SECOND_ORDER = 1.0 + 2.0**-6


@dataclass
class Reference:
    """Float64 results plus the magnitudes that enter the error budget.

    Shapes follow the operator: out-like tensors are (B, S0, H0, 512), row tensors (B, H0, S0).
    """

    out: torch.Tensor  # attention output; zeros on rows without a visible key
    lse: torch.Tensor  # natural log-sum-exp of the scaled scores; +inf on rows without a key
    abs_mean_v: torch.Tensor  # sum_j softmax_j |v_jc|
    abs_sum_v: torch.Tensor  # sum_j |v_jc| / sum_j exp(logit_j - max logit)
    visible: torch.Tensor  # number of visible keys (int64)
    max_abs_logit: torch.Tensor  # max_j |scale * s_j| over visible keys
    max_abs_products: torch.Tensor  # max_j scale * sum_d |q_d k_jd| over visible keys
    seqlens: list[int]
    softmax_scale: float
    # With a bound e_d of the query's error (reference_attention's q_error, the q_fp8 mode):
    # max_j scale * sum_d e_d |k_jd| over visible keys; None otherwise.
    max_q_error_products: torch.Tensor | None = None


def named_generator(name: str) -> torch.Generator:
    """A generator seeded from a name (a test case's id), the same on every run."""
    return torch.Generator().manual_seed(zlib.crc32(name.encode()))


def pages_of(seqlen: int, page_size: int = PAGE_SIZE) -> int:
    """Pages (of page_size rows) that hold seqlen keys."""
    return -(-seqlen // page_size)


def gather_keys(kcache: torch.Tensor, pages: torch.Tensor, seqlen: int) -> torch.Tensor:
    """Rows 0..seqlen-1 of one sequence, (seqlen, Hk, 576), following its page-table row:
    position p is row p % page_size of page pages[p // page_size], page_size = kcache.shape[1]."""
    page_size = kcache.shape[1]
    positions = torch.arange(seqlen)
    index = pages[positions // page_size].long()
    return kcache[index, positions % page_size]


def visible_keys(seqlen: int, s0: int, causal: bool) -> torch.Tensor:
    """(S0, seqlen) bool: key j visible to query position s.

    Causal masking is bottom-right aligned and applies only with more than one query row: the
    last query position sees every key, each earlier one a key fewer.
    """
    j = torch.arange(seqlen)
    if not causal or s0 == 1:
        return torch.ones(s0, seqlen, dtype=torch.bool)
    s = torch.arange(s0).unsqueeze(1)
    return j.unsqueeze(0) <= seqlen - s0 + s


def quantized_query(q: torch.Tensor, kv_format: str = "fp8_576") -> tuple[torch.Tensor, torch.Tensor]:
    """The q_fp8 mode's query: (values, error bound), both float64 of q's shape (B, S0, H0, 576).
    Each scale group of a row is scale x e4m3(q / scale) with scale = float32(max |q| / 448) over
    the group (codes 0 for a group of zeros), as the kernel quantises it: for "fp8_576" the group
    is the whole row; for "fp8_656" each 128 latent columns (QUERY_GROUPS_656), the rope
    columns staying exact. The bound is that of any such rounding of q, U_E4M3 |q| +
    (E4M3_SUBNORMAL_ABS + U_FP32 x 448) scale (0 on exact columns), so that the reference of the
    exact q with it covers the quantised one (and a reference of the quantised values needs
    none)."""
    q32 = q.detach().cpu().float()
    if kv_format == "fp8_656":
        latent = q32[..., :HEAD_SIZE_V].reshape(*q32.shape[:-1], QUERY_GROUPS_656, -1)
        values, bound = _quantized_groups(latent)
        rope = q32[..., HEAD_SIZE_V:].double()
        return (torch.cat([values.flatten(-2), rope], dim=-1),
                torch.cat([bound.flatten(-2), torch.zeros_like(rope)], dim=-1))
    assert kv_format == "fp8_576", kv_format
    return _quantized_groups(q32)


def _quantized_groups(q32: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """quantized_query over groups along the last dimension of a float32 tensor."""
    amax = q32.abs().amax(-1, keepdim=True)
    scale = divide_f32(amax, torch.full_like(amax, E4M3_MAX))
    safe = torch.where(scale == 0, torch.ones_like(scale), scale)
    codes = e4m3(divide_f32(q32, safe.expand_as(q32))).view(torch.float8_e4m3fn)
    values = torch.where(scale == 0, torch.zeros_like(q32), codes.float()).double() * scale.double()
    bound = (U_E4M3 * q32.abs().double()
             + (E4M3_SUBNORMAL_ABS + U_FP32 * E4M3_MAX) * scale.double())
    return values, bound


def reference_attention(q, kcache, block_table, seqlens_k, softmax_scale, causal,
                        q_error=None) -> Reference:
    """Attention of q (B, S0, H0, 576) over the paged cache (num_blocks, page_size, Hk, 576).
    q_error (the shape of q): a bound of the query's error in the kernel (the q_fp8 mode), which
    the reference records as max_q_error_products for the error budget."""
    q = q.detach().cpu()
    kcache = kcache.detach().cpu()
    block_table = block_table.detach().cpu()
    seqlens = [int(x) for x in seqlens_k.detach().cpu().tolist()]
    batch, s0, h0, d = q.shape
    hk = kcache.shape[2]
    group = h0 // hk
    f64 = torch.float64

    out = torch.zeros(batch, s0, h0, HEAD_SIZE_V, dtype=f64)
    abs_mean_v = torch.zeros_like(out)
    abs_sum_v = torch.zeros_like(out)
    lse = torch.full((batch, h0, s0), math.inf, dtype=f64)
    visible = torch.zeros(batch, h0, s0, dtype=torch.int64)
    max_abs_logit = torch.zeros(batch, h0, s0, dtype=f64)
    max_abs_products = torch.zeros(batch, h0, s0, dtype=f64)
    max_q_error_products = None if q_error is None else torch.zeros(batch, h0, s0, dtype=f64)

    for b, seqlen in enumerate(seqlens):
        if seqlen == 0:
            continue
        k = gather_keys(kcache, block_table[b], seqlen).to(f64)  # (L, Hk, D)
        v = k[..., :HEAD_SIZE_V]
        qb = q[b].to(f64).reshape(s0, hk, group, d)
        logits = torch.einsum("shgd,jhd->hgsj", qb, k) * softmax_scale
        products = torch.einsum("shgd,jhd->hgsj", qb.abs(), k.abs()) * softmax_scale
        mask = visible_keys(seqlen, s0, causal)  # (S0, L)
        if q_error is not None:
            eb = q_error[b].detach().cpu().to(f64).reshape(s0, hk, group, d)
            q_err = torch.einsum("shgd,jhd->hgsj", eb, k.abs()) * softmax_scale
            max_q_error_products[b] = q_err.masked_fill(~mask, 0.0).amax(dim=-1).reshape(h0, s0)
        logits = logits.masked_fill(~mask, -math.inf)

        row_max = logits.amax(dim=-1, keepdim=True)
        has_key = mask.any(dim=-1)  # (S0,)
        safe_max = torch.where(torch.isfinite(row_max), row_max, torch.zeros_like(row_max))
        weights = torch.exp(logits - safe_max)  # 0 on hidden keys
        total = weights.sum(dim=-1, keepdim=True)
        safe_total = torch.where(total > 0, total, torch.ones_like(total))
        probs = weights / safe_total
        row_lse = (safe_max + torch.log(safe_total)).squeeze(-1)  # (Hk, G, S0)
        row_lse = torch.where(has_key, row_lse, torch.full_like(row_lse, math.inf))

        def per_row(x):  # (Hk, G, S0, ...) -> (S0, H0, ...)
            x = x.movedim(2, 0)
            return x.reshape(s0, h0, *x.shape[3:])

        out[b] = per_row(torch.einsum("hgsj,jhc->hgsc", probs, v))
        abs_mean_v[b] = per_row(torch.einsum("hgsj,jhc->hgsc", probs, v.abs()))
        spread = mask.to(f64) / safe_total  # (Hk, G, S0, L) by broadcasting
        abs_sum_v[b] = per_row(torch.einsum("hgsj,jhc->hgsc", spread, v.abs()))
        lse[b] = per_row(row_lse).transpose(0, 1)
        visible[b] = mask.sum(dim=-1).expand(hk, group, s0).reshape(h0, s0)
        finite_abs = logits.abs().masked_fill(~mask, 0.0)
        max_abs_logit[b] = finite_abs.amax(dim=-1).reshape(h0, s0)
        max_abs_products[b] = products.masked_fill(~mask, 0.0).amax(dim=-1).reshape(h0, s0)

    return Reference(out, lse, abs_mean_v, abs_sum_v, visible, max_abs_logit, max_abs_products,
                     seqlens, float(softmax_scale), max_q_error_products)


def splits_per_sequence(num_splits: torch.Tensor) -> list[int]:
    offsets = num_splits.detach().cpu().tolist()
    return [offsets[b + 1] - offsets[b] for b in range(len(offsets) - 1)]


def error_bounds(ref: Reference, dtype: torch.dtype, splits: list[int],
                 kv_format: str = "bf16", q_fp8: bool = False):
    """Per-element bounds (out_tol (B, S0, H0, 512), lse_tol (B, H0, S0)) of the kernel's error.

    `ref` is computed from the cache's exact values: the 16-bit cache itself, or for an FP8 cache
    its dequantised values (kv_cache_reference.dequantize_f64).

    First-order budget, in natural-log units for logits, with n visible keys per row, nb key
    blocks, Z the largest |scaled score| and M the largest scale * sum_d |q_d k_d|:

    logits   e_s   = 576 * U_MMA_ACC * M                 (fp32 dot products of exact products)
    exponent e_arg = 6 * U_FP32 * Z                      (scale * log2e rounded to float; the
                                                          scaled maximum and the FMA argument)
    P        each p_j carries e_s + e_arg + E_EX2 relative and EX2_FLUSH_ABS absolute; P.V uses
             P rounded to the element type (U_ELEMENT relative; float16 also FP16_SUBNORMAL_ABS
             absolute)
    sums     row sum: at most n fp32 additions (per block a tree of depth 4, then one fused
             rescale per block and the quad sum); P.V: n accumulator additions; nb rescales of both
    out      |err_c| <= A_c (U_ELEMENT + 2 (e_s + e_arg + E_EX2) + n U_MMA_ACC + (n + nb + 3) U_FP32)
                        + (EX2_FLUSH_ABS, float16 also FP16_SUBNORMAL_ABS) * S_c + U_ELEMENT |out_c|
             with A_c = sum_j softmax_j |v_jc| and S_c = sum_j |v_jc| / sum_j exp(logit_j - max);
             a normalised sum with relative errors rho_j in its weights moves by at most
             2 rho A_c, and absolute errors d in its weights relative to the maximum by at most
             d S_c plus n d |out_c| (the row sum is about 1 or more; n d is far below second
             order). A split row adds 2 lse_tol A_c (the combine weights exp(lse_i - lse)).
    lse      e_s + e_arg + E_EX2 + n (U_FP32 + EX2_FLUSH_ABS) + nb (E_EX2 + U_FP32) (rescale
             factors enter the sum but cancel in out) + ln2 (E_LG2_ABS + 2 ulp of log2 total)
             + 2 U_FP32 (|lse| + Z) (ln 2 constant and the final FMA); a split row adds the
             combine's (splits + 2) E_LIBM + 2 U_FP32 (|lse| + Z).

    "fp8_576" (codes c, value c x k_scale): the codes widen exactly to the 16-bit type, so both
    products are those of the 16-bit path on c, and k_scale is folded out of the loop in two
    places, each one more float32 rounding: the scores' scale softmax_scale x k_scale (x log2 e)
    is rounded once to float32, a relative error U_FP32 of every scaled score (e_arg grows by
    U_FP32 Z), and the output's factor 1 / sum x k_scale is one more product (U_FP32 relative
    in out).

    "fp8_656" (latent value c x s_t per tile, rope bf16): the kernel widens each latent value to
    the 16-bit type as round16(fl32(c x s_t)), a relative error of at most u_w = U_ELEMENT +
    U_FP32 (the rope is exact), which the score and the value product then both use: the
    logits move by at most u_w M (M is scale x sum |q k| over the exact keys: e_s grows by u_w
    M), and the output by at most u_w A_c (rel grows by u_w).

    q_fp8, "fp8_576": the scores are q_scale x (query codes . key codes) x k_scale. With E
    the reference's max_q_error_products (scale x sum_d e_d |k_d| for the bound e_d of the
    query's rounding; 0 for a reference of the quantised query itself), the products of the
    quantised query are at most M + E, the query's rounding moves a logit by at most E, and the
    FP8 tensor cores' coarser sums add FP8_SCORE_STEPS U_FP8_MMA_SUM (M + E): e_s = E + (576
    U_MMA_ACC + FP8_SCORE_STEPS U_FP8_MMA_SUM) (M + E). The product by q_scale is one more float32
    rounding of every scaled score (e_arg grows by U_FP32 Z). E is not small, so the weights'
    relative error is taken as expm1(2 e_p) rather than its first order (lse moves by at most
    the largest logit's error either way).
    The value product multiplies e4m3 codes of P x P_CODE_SCALE by the value codes on the FP8
    tensor cores: each weight is rounded to e4m3 (U_E4M3 relative, compounded with the logits'
    spread: (1 + U_E4M3)(1 + spread) - 1, and P_CODE_SUBNORMAL_ABS absolute in place of
    float16's subnormal grid); the row sums add the unrounded weights, so the rounding enters
    out as a relative error of each weight. Each of the 2 nb k32 steps of a row's value product
    sums within U_FP8_MMA_SUM of |D| + sum |a b|, where |D| (the running output) and the step's
    products are each at most the row's sum |P v| (rescale factors are at most 1): at most
    (2 nb + 1) U_FP8_MMA_SUM A_c after the normalisation.

    q_fp8, "fp8_656": the scores are the rope's 16-bit product plus, for each of the four scale
    groups, q_scale_g x k_scale_g x (query codes . key codes) of the group. With E as above (the
    query's rounding per group; the rope is exact), e_s = E + (576 U_MMA_ACC +
    FP8_SCORE_STEPS_656 U_FP8_MMA_SUM + FOLD_ROUNDINGS_656 U_FP32) (M + E): the k32 steps' sums,
    and per group the float32 product by q_scale and the fused addition times k_scale (each
    within U_FP32 of magnitudes at most M + E). The key values of the scores are exact (codes
    times scales in float32, not widened); the values are widened as on the exact "fp8_656"
    path (u_w relative in out), and P is bfloat16 (the q type: no subnormal grid).
    """
    u_el = U_ELEMENT[dtype]
    n = ref.visible.to(torch.float64)  # (B, H0, S0)
    nb = torch.ceil(torch.tensor(ref.seqlens, dtype=torch.float64) / KEY_BLOCK).view(-1, 1, 1)
    z = ref.max_abs_logit
    magnitude = torch.where(torch.isfinite(ref.lse), ref.lse.abs(), torch.zeros_like(z)) + z

    e_s = HEAD_SIZE * U_MMA_ACC * ref.max_abs_products
    e_arg = 6 * U_FP32 * z
    if q_fp8:
        assert kv_format in ("fp8_576", "fp8_656") and ref.max_q_error_products is not None
        e_q = ref.max_q_error_products
        if kv_format == "fp8_576":
            e_s = e_q + (HEAD_SIZE * U_MMA_ACC + FP8_SCORE_STEPS * U_FP8_MMA_SUM) * (
                ref.max_abs_products + e_q)
            e_arg = e_arg + U_FP32 * z
        else:
            e_s = e_q + (HEAD_SIZE * U_MMA_ACC + FP8_SCORE_STEPS_656 * U_FP8_MMA_SUM
                         + FOLD_ROUNDINGS_656 * U_FP32) * (ref.max_abs_products + e_q)
    extra_out = 0.0
    if kv_format == "fp8_576":
        e_arg = e_arg + U_FP32 * z
        extra_out = U_FP32
    elif kv_format == "fp8_656":
        u_widen = u_el + U_FP32
        if not q_fp8:  # the q_fp8 scores multiply the codes by their scales in float32
            e_s = e_s + u_widen * ref.max_abs_products
        extra_out = u_widen
    else:
        assert kv_format == "bf16", kv_format
    e_p = e_s + e_arg + E_EX2
    log2_total = torch.log2(torch.clamp(n, min=1.0))
    lse_tol = (e_p + n * (U_FP32 + EX2_FLUSH_ABS) + nb * (E_EX2 + U_FP32)
               + math.log(2.0) * (E_LG2_ABS + 4 * U_FP32 * torch.clamp(log2_total, min=1.0))
               + 2 * U_FP32 * magnitude)
    split = torch.tensor([s > 1 for s in splits], dtype=torch.bool).view(-1, 1, 1)
    num = torch.tensor(splits, dtype=torch.float64).view(-1, 1, 1)
    lse_tol = lse_tol + torch.where(split, (num + 2) * E_LIBM + 2 * U_FP32 * magnitude,
                                    torch.zeros_like(lse_tol))

    def to_out(row):  # (B, H0, S0) -> (B, S0, H0, 1)
        return row.transpose(1, 2).unsqueeze(-1)

    # Logits that move by at most e_p change each softmax weight by a factor within exp(+-2 e_p):
    # 2 e_p to first order; the q_fp8 budget's e_p is not small (the query's rounding), so it
    # takes the exact expm1(2 e_p).
    # The same for a split row's combine weights exp(lse_i - lse).
    def spread(e):
        return torch.expm1(2 * e) if q_fp8 else 2 * e

    fp8_values = q_fp8 and kv_format == "fp8_576"
    if fp8_values:
        weights = ((1 + U_E4M3) * (1 + spread(e_p)) - 1
                   + (FP8_VALUE_STEPS_PER_BLOCK * nb + 1) * U_FP8_MMA_SUM)
    else:
        weights = u_el + spread(e_p)
    rel = (weights + n * U_MMA_ACC + (n + nb + 3) * U_FP32 + extra_out
           + torch.where(split, spread(lse_tol), torch.zeros_like(lse_tol)))
    out_tol = to_out(rel) * ref.abs_mean_v + u_el * ref.out.abs() + EX2_FLUSH_ABS * ref.abs_sum_v
    if fp8_values:
        out_tol = out_tol + P_CODE_SUBNORMAL_ABS * ref.abs_sum_v
    elif dtype == torch.float16:
        out_tol = out_tol + FP16_SUBNORMAL_ABS * ref.abs_sum_v
    return out_tol * SECOND_ORDER, lse_tol * SECOND_ORDER


@dataclass
class Comparison:
    ok: bool
    max_out_error: float
    max_lse_error: float
    worst_out_ratio: float  # largest |error| / tolerance over the output
    worst_lse_ratio: float
    message: str


def compare(out, lse, ref: Reference, dtype, splits, kv_format: str = "bf16",
            q_fp8: bool = False) -> Comparison:
    """Checks out (B, S0, H0, 512) and lse (B, H0, S0) against the reference and its budget
    (for the cache layout kv_format, and the quantised query of the q_fp8 mode).

    Rows without a visible key must be exactly zero with lse +inf.
    """
    out64 = out.detach().cpu().to(torch.float64)
    lse64 = lse.detach().cpu().to(torch.float64)
    out_tol, lse_tol = error_bounds(ref, dtype, splits, kv_format, q_fp8)
    problems = []

    empty = ref.visible == 0  # (B, H0, S0)
    empty_out = empty.transpose(1, 2)  # (B, S0, H0)
    if empty.any():
        if not torch.all(out64[empty_out] == 0):
            problems.append("rows without a visible key have non-zero output")
        if not torch.all(lse64[empty] == math.inf):
            problems.append("rows without a visible key have lse other than +inf")

    full = ~empty
    full_out = ~empty_out
    out_err = (out64 - ref.out).abs()
    lse_err = torch.where(full, (lse64 - ref.lse).abs(), torch.zeros_like(lse64))
    out_err = out_err.masked_fill(~full_out.unsqueeze(-1), 0.0)
    out_err = torch.nan_to_num(out_err, nan=math.inf)
    lse_err = torch.nan_to_num(lse_err, nan=math.inf)
    out_ratio = out_err / out_tol.clamp(min=1e-300)
    lse_ratio = lse_err / lse_tol.clamp(min=1e-300)
    worst_out = float(out_ratio.max()) if out_ratio.numel() else 0.0
    worst_lse = float(lse_ratio.max()) if lse_ratio.numel() else 0.0

    if worst_out > 1.0:
        idx = [int(i) for i in torch.nonzero(out_ratio == out_ratio.max())[0]]
        b, s, h, c = idx
        problems.append(
            f"out[{b},{s},{h},{c}] = {float(out64[b, s, h, c]):.7g}, reference "
            f"{float(ref.out[b, s, h, c]):.7g}, error {float(out_err[b, s, h, c]):.3g} > "
            f"tolerance {float(out_tol[b, s, h, c]):.3g} (seqlen_k {ref.seqlens[b]}, "
            f"{int((out_ratio > 1).sum())} elements out of bounds)")
    if worst_lse > 1.0:
        b, h, s = [int(i) for i in torch.nonzero(lse_ratio == lse_ratio.max())[0]]
        problems.append(
            f"lse[{b},{h},{s}] = {float(lse64[b, h, s]):.9g}, reference "
            f"{float(ref.lse[b, h, s]):.9g}, error {float(lse_err[b, h, s]):.3g} > "
            f"tolerance {float(lse_tol[b, h, s]):.3g} (seqlen_k {ref.seqlens[b]}, "
            f"{int((lse_ratio > 1).sum())} rows out of bounds)")

    return Comparison(not problems, float(out_err.max()) if out_err.numel() else 0.0,
                      float(lse_err.max()) if lse_err.numel() else 0.0, worst_out, worst_lse,
                      "; ".join(problems))


def sparse_visible(indices: torch.Tensor, seqlens_k: torch.Tensor, causal: bool) -> torch.Tensor:
    """(B, S, topk) bool: the entries of the index lists that are keys. An entry p of token s of
    sequence b is skipped when p < 0, p >= seqlens_k[b], or (causal, S > 1) p > seqlens_k[b] -
    S + s."""
    indices = indices.detach().cpu().to(torch.int64)
    lengths = seqlens_k.detach().cpu().to(torch.int64).view(-1, 1, 1)
    s0 = indices.shape[1]
    limit = lengths.expand(-1, s0, 1)
    if causal and s0 > 1:
        limit = lengths - (s0 - 1 - torch.arange(s0).view(1, -1, 1))
    return (indices >= 0) & (indices < limit)


def reference_sparse_attention(q, values, block_table, seqlens_k, indices, softmax_scale,
                               causal) -> Reference:
    """Token-sparse attention of q (B, S, H, 576) over the paged cache `values`
    (num_pages, page_size, 1, 576) of exact key values (16-bit, or an FP8 cache dequantised):
    token (b, s) attends to the rows its entries indices[b, s] name (position p at row
    p % page_size of page block_table[b, p // page_size]), skipped entries left out, duplicates
    counted as often as listed. The result has the fields and shapes of reference_attention's;
    its `seqlens` are the list length topk of every sequence (the kernel's key blocks)."""
    q = q.detach().cpu()
    values = values.detach().cpu()
    block_table = block_table.detach().cpu().to(torch.int64)
    indices = indices.detach().cpu().to(torch.int64)
    batch, s0, h0, d = q.shape
    topk = indices.shape[2]
    page_size = values.shape[1]
    f64 = torch.float64
    keep = sparse_visible(indices, seqlens_k, causal)

    out = torch.zeros(batch, s0, h0, HEAD_SIZE_V, dtype=f64)
    abs_mean_v = torch.zeros_like(out)
    abs_sum_v = torch.zeros_like(out)
    lse = torch.full((batch, h0, s0), math.inf, dtype=f64)
    visible = torch.zeros(batch, h0, s0, dtype=torch.int64)
    max_abs_logit = torch.zeros(batch, h0, s0, dtype=f64)
    max_abs_products = torch.zeros(batch, h0, s0, dtype=f64)

    for b in range(batch):
        for s in range(s0):
            positions = indices[b, s][keep[b, s]]
            n = positions.numel()
            visible[b, :, s] = n
            if n == 0:
                continue
            pages = block_table[b, positions // page_size]
            k = values[pages, positions % page_size, 0].to(f64)  # (n, 576)
            v = k[:, :HEAD_SIZE_V]
            qs = q[b, s].to(f64)  # (H, 576)
            logits = qs @ k.T * softmax_scale  # (H, n)
            products = qs.abs() @ k.abs().T * softmax_scale
            row_max = logits.amax(dim=-1, keepdim=True)
            weights = torch.exp(logits - row_max)
            total = weights.sum(dim=-1, keepdim=True)
            probs = weights / total
            out[b, s] = probs @ v
            abs_mean_v[b, s] = probs @ v.abs()
            abs_sum_v[b, s] = (torch.ones_like(probs) / total) @ v.abs()
            lse[b, :, s] = (row_max + torch.log(total)).squeeze(-1)
            max_abs_logit[b, :, s] = logits.abs().amax(dim=-1)
            max_abs_products[b, :, s] = products.amax(dim=-1)

    return Reference(out, lse, abs_mean_v, abs_sum_v, visible, max_abs_logit, max_abs_products,
                     [topk] * batch, float(softmax_scale))


def sparse_splits(tokens: int, heads: int, topk: int, sm_count: int) -> int:
    """The pieces each index list is cut into, as the sparse operator cuts them (the error budget
    of a cut list adds the combine's): enough that tokens x query tiles x pieces fill the
    multiprocessors, at least 4 key blocks of 64 entries per piece, at most 160 pieces."""
    min_blocks_per_split, max_splits = 4, 160
    blocks = -(-topk // KEY_BLOCK)
    grid = tokens * -(-heads // 64)
    want = 1 if grid >= sm_count else -(-sm_count // grid)
    want = max(1, min(want, -(-blocks // min_blocks_per_split), max_splits))
    per = -(-blocks // want)
    return -(-blocks // per)
