"""Float64 reference of the merge of partial attention results, and the error budget of the
float32 merge.

The reference normalises the parts' weights in float64 directly (w_p / sum w), the kernel forms
exp(lse_p - lse) in float32; both are the attention over the union of the parts' keys.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import torch

from vesk_mla.testing.reference import E_LIBM, SECOND_ORDER, U_ELEMENT, U_FP32, Reference, error_bounds

U_OUT = {**U_ELEMENT, torch.float32: U_FP32}


@dataclass
class MergeReference:
    out: torch.Tensor       # (B, S, H, 512) float64; zeros on rows no part saw
    lse: torch.Tensor       # (B, H, S) float64; +inf on rows no part saw
    abs_mean: torch.Tensor  # (B, S, H, 512): sum_p weight_p |out_p|
    spread: torch.Tensor    # (B, H, S): max_p |lse_p - lse| over the contributing parts
    parts: torch.Tensor     # (B, H, S): number of contributing parts
    seen: torch.Tensor      # (B, H, S) bool: some part saw the row


def reference_merge(out_parts: torch.Tensor, lse_parts: torch.Tensor) -> MergeReference:
    """out_parts (P, B, S, H, 512), lse_parts (P, B, H, S); parts with an infinite lse are left
    out."""
    lse = lse_parts.detach().cpu().to(torch.float64)  # (P, B, H, S)
    out = out_parts.detach().cpu().to(torch.float64).permute(0, 1, 3, 2, 4)  # (P, B, H, S, 512)
    finite = torch.isfinite(lse)
    seen = finite.any(dim=0)
    row_max = torch.where(finite, lse, -math.inf).amax(dim=0)
    row_max = torch.where(seen, row_max, torch.zeros_like(row_max))
    weights = torch.where(finite, torch.exp(lse - row_max), torch.zeros_like(lse))
    total = weights.sum(dim=0)
    safe_total = torch.where(seen, total, torch.ones_like(total))
    normalised = (weights / safe_total).unsqueeze(-1)
    kept = torch.where(finite.unsqueeze(-1), out, torch.zeros_like(out))
    merged = (normalised * kept).sum(dim=0)
    abs_mean = (normalised * kept.abs()).sum(dim=0)
    merged_lse = torch.where(seen, row_max + torch.log(safe_total), math.inf)
    spread = torch.where(finite, (lse - merged_lse).abs(), torch.zeros_like(lse)).amax(dim=0)
    return MergeReference(merged.permute(0, 2, 1, 3), merged_lse, abs_mean.permute(0, 2, 1, 3),
                          spread, finite.sum(dim=0), seen)


def merge_error_bounds(ref: MergeReference, dtype: torch.dtype):
    """Per-element bounds (out_tol (B, S, H, 512), lse_tol (B, H, S)) of the float32 merge.

    First order, with P contributing parts, D the largest |lse_p - lse| and A_c = sum_p w_p
    |out_pc|:

    lse  each term exp(lse_p - m) carries U_FP32 (D + log P) (the rounded difference; m is within
         log P of lse) + E_LIBM relative, the P - 1 additions (P - 1) U_FP32, the logarithm
         E_LIBM relative of log(sum) <= log P plus the sum's relative error, and m + log(sum)
         U_FP32 |lse|:
         lse_tol = U_FP32 (D + log P + P - 1 + |lse|) + E_LIBM (1 + log P)
    out  each weight exp(lse_p - lse) carries lse_tol + U_FP32 (D + lse_tol) + E_LIBM relative;
         the P fused multiply-adds U_FP32 A_c each; the result is rounded once to its dtype:
         out_tol = (rho_w + P U_FP32) A_c + U_OUT |out_c|
    """
    parts = ref.parts.to(torch.float64)
    log_parts = torch.log(parts.clamp(min=1.0))
    magnitude = torch.where(ref.seen, ref.lse.abs(), torch.zeros_like(ref.spread))
    lse_tol = (U_FP32 * (ref.spread + log_parts + parts - 1 + magnitude)
               + E_LIBM * (1 + log_parts))
    rho_w = lse_tol + U_FP32 * (ref.spread + lse_tol) + E_LIBM
    rel = (rho_w + parts * U_FP32).transpose(1, 2).unsqueeze(-1)  # (B, S, H, 1)
    out_tol = rel * ref.abs_mean + U_OUT[dtype] * ref.out.abs()
    return out_tol * SECOND_ORDER, lse_tol * SECOND_ORDER


@dataclass
class MergeComparison:
    ok: bool
    max_out_error: float
    max_lse_error: float
    worst_out_ratio: float
    worst_lse_ratio: float
    message: str


def _check(out, lse, ref_out, ref_lse, seen, out_tol, lse_tol) -> MergeComparison:
    """out (B, S, H, 512) and lse (B, H, S) against float64 results and per-element bounds; a
    row that is not `seen` must be exactly +0 with lse +inf."""
    out64 = out.detach().cpu().to(torch.float64)
    lse64 = lse.detach().cpu().to(torch.float64)
    problems = []
    unseen = ~seen
    unseen_out = unseen.transpose(1, 2)
    if unseen.any():
        raw = out.detach().cpu()[unseen_out]
        if not torch.all(raw == 0) or torch.any(torch.signbit(raw)):
            problems.append("rows that saw no key are not +0")
        if not torch.all(lse64[unseen] == math.inf):
            problems.append("rows that saw no key have lse other than +inf")
    out_err = torch.nan_to_num((out64 - ref_out).abs(), nan=math.inf)
    out_err = out_err.masked_fill(unseen_out.unsqueeze(-1), 0.0)
    lse_err = torch.where(seen, torch.nan_to_num((lse64 - ref_lse).abs(), nan=math.inf),
                          torch.zeros_like(lse64))
    out_ratio = out_err / out_tol.clamp(min=1e-300)
    lse_ratio = lse_err / lse_tol.clamp(min=1e-300)
    worst_out = float(out_ratio.max()) if out_ratio.numel() else 0.0
    worst_lse = float(lse_ratio.max()) if lse_ratio.numel() else 0.0
    if worst_out > 1.0:
        b, s, h, c = [int(i) for i in torch.nonzero(out_ratio == out_ratio.max())[0]]
        problems.append(f"out[{b},{s},{h},{c}] = {float(out64[b, s, h, c]):.7g}, reference "
                        f"{float(ref_out[b, s, h, c]):.7g}, error {float(out_err[b, s, h, c]):.3g}"
                        f" > tolerance {float(out_tol[b, s, h, c]):.3g} "
                        f"({int((out_ratio > 1).sum())} elements out of bounds)")
    if worst_lse > 1.0:
        b, h, s = [int(i) for i in torch.nonzero(lse_ratio == lse_ratio.max())[0]]
        problems.append(f"lse[{b},{h},{s}] = {float(lse64[b, h, s]):.9g}, reference "
                        f"{float(ref_lse[b, h, s]):.9g}, error {float(lse_err[b, h, s]):.3g} > "
                        f"tolerance {float(lse_tol[b, h, s]):.3g} "
                        f"({int((lse_ratio > 1).sum())} rows out of bounds)")
    return MergeComparison(not problems, float(out_err.max()) if out_err.numel() else 0.0,
                           float(lse_err.max()) if lse_err.numel() else 0.0, worst_out,
                           worst_lse, "; ".join(problems))


def compare_merge(out, lse, ref: MergeReference, dtype) -> MergeComparison:
    """Checks a merge's (out, lse) against the reference merge and its budget."""
    out_tol, lse_tol = merge_error_bounds(ref, dtype)
    return _check(out, lse, ref.out, ref.lse, ref.seen, out_tol, lse_tol)


def compare_merged_attention(out, lse, ref: Reference, dtype, splits: list[int],
                             kv_format: str = "bf16") -> MergeComparison:
    """Checks the merge of attention results over a split of the keys against the float64
    attention over all of them (reference.reference_attention).

    The budget is the attention kernel's for a row split `splits[b]` ways (give every part's
    own splits plus the number of parts: the merge is one more combine, and its float32 terms
    are those of the kernel's combine), plus one roundoff of the output's type of A_c = sum_j
    softmax_j |v_jc| for the parts' outputs, which are rounded to that type before the merge
    (sum_p w_p |out_pc| <= A_c).
    """
    out_tol, lse_tol = error_bounds(ref, dtype, splits, kv_format)
    out_tol = out_tol + U_ELEMENT[dtype] * ref.abs_mean_v * SECOND_ORDER
    return _check(out, lse, ref.out, ref.lse, ref.visible > 0, out_tol, lse_tol)
