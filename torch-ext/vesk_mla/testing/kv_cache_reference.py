"""PyTorch reference of the latent cache layouts: the rows write_kv_cache must store, and their
decoding back to values.

Independent of the kernels' arithmetic: quotients are taken in float64 and rounded once to
float32 (which is the correctly rounded float32 quotient: float64 holds more than twice
float32's precision), and codes come from torch's own float8_e4m3fn cast. The cache's codes
saturate at +-448 as the narrowing instruction (cvt.rn.satfinite) does; PyTorch's scalar
conversion does not (a magnitude that rounds beyond 448 becomes NaN; e4m3fn has no infinity),
and whether a tensor cast saturates depends on the kernel that serves it (the CPU one here
does). Clamping to [-448, 448] first gives exactly the saturating conversion either way, since
rounding is monotone and 448 is a code. NaN passes the clamp and stays NaN.
"""

from __future__ import annotations

import torch

import vesk_mla

# The row layouts as the extension defines them (the writer, the kernels and the host checks read
# the same definition); the arithmetic below is this module's own.
_FORMATS = vesk_mla.KV_CACHE_FORMATS
_PLAIN = _FORMATS["bf16"]
_GROUP_SCALED = _FORMATS["fp8_656"]

PAGE_SIZE = _PLAIN.page_block_size  # the default page size of the tests' caches
LATENT_DIM = _PLAIN.latent_dim
ROPE_DIM = _PLAIN.rope_dim
ROW_DIM = _PLAIN.row_width                   # latent and rope values
E4M3_MAX = 448.0
TILE = _GROUP_SCALED.scale_group_values      # latent values per scale of "fp8_656"
TILES = _GROUP_SCALED.scale_groups
SCALE_OFFSET = _GROUP_SCALED.scale_offset    # bytes of the float32 scales
ROPE_OFFSET = _GROUP_SCALED.rope_offset      # bytes of the bf16 rope
SCALE_BYTES = ROPE_OFFSET - SCALE_OFFSET
TILE_SCALED_ROW_BYTES = _GROUP_SCALED.row_bytes

# encode_rows lays an "fp8_656" row out as latent codes, scales, rope: the exported offsets must
# say the same.
assert (_GROUP_SCALED.latent_offset, SCALE_OFFSET, _GROUP_SCALED.row_bytes) == \
    (0, LATENT_DIM, ROPE_OFFSET + 2 * ROPE_DIM) and SCALE_BYTES == 4 * TILES, _GROUP_SCALED

# kv_format -> (cache dtype for a given input dtype, row width)
FORMATS = {
    "bf16": (lambda dtype: dtype, _PLAIN.row_width),
    "fp8_576": (lambda dtype: torch.float8_e4m3fn, _FORMATS["fp8_576"].row_width),
    "fp8_656": (lambda dtype: torch.uint8, _GROUP_SCALED.row_width),
}


def cache_dtype(kv_format: str, dtype: torch.dtype) -> torch.dtype:
    return FORMATS[kv_format][0](dtype)


def row_width(kv_format: str) -> int:
    return FORMATS[kv_format][1]


def divide_f32(x: torch.Tensor, y: torch.Tensor) -> torch.Tensor:
    """The correctly rounded float32 quotient x / y of float32 tensors."""
    return (x.double() / y.double()).float()


def e4m3(x: torch.Tensor) -> torch.Tensor:
    """float32 -> e4m3 codes (uint8), round to nearest even, saturated at +-448."""
    return x.clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn).view(torch.uint8)


def tile_scales(latent: torch.Tensor) -> torch.Tensor:
    """(T, 4) float32: max |value| / 448 over each tile of 128 latent values."""
    amax = latent.float().view(-1, TILES, TILE).abs().amax(-1)
    return divide_f32(amax, torch.full_like(amax, E4M3_MAX))


def encode_rows(latent: torch.Tensor, rope: torch.Tensor, kv_format: str,
                k_scale: float | None = None) -> torch.Tensor:
    """(T, W) rows of kv_format's cache dtype for latent (T, 512) and rope (T, 64)."""
    if kv_format == "bf16":
        return torch.cat([latent, rope], dim=1)
    if kv_format == "fp8_576":
        values = torch.cat([latent, rope], dim=1).float()
        scale = torch.full_like(values, k_scale)  # k_scale as float32
        return e4m3(divide_f32(values, scale)).view(torch.float8_e4m3fn)
    scales = tile_scales(latent)
    values = latent.float().view(-1, TILES, TILE)
    divisor = scales.unsqueeze(-1).expand_as(values)
    # A tile of zeros stores scale 0 and codes 0.
    quotient = torch.where(divisor == 0, torch.zeros_like(values), divide_f32(values, divisor))
    codes = e4m3(quotient).reshape(-1, LATENT_DIM)
    scale_bytes = scales.contiguous().view(torch.uint8)  # little-endian float32
    rope_bytes = rope.to(torch.bfloat16).contiguous().view(torch.uint8)
    return torch.cat([codes, scale_bytes, rope_bytes], dim=1)


def write_rows(kcache: torch.Tensor, rows: torch.Tensor, slot_mapping: torch.Tensor) -> None:
    """Stores rows[t] at slot slot_mapping[t] = page * page_size + row of kcache
    (pages, page_size, 1, W); -1 skips."""
    page_size = kcache.shape[1]
    for t, slot in enumerate(slot_mapping.tolist()):
        if slot != -1:
            kcache[slot // page_size, slot % page_size, 0] = rows[t]


def decode_rows(rows: torch.Tensor, kv_format: str, k_scale: float | None = None) -> torch.Tensor:
    """(..., 576) float32 values of stored rows (..., W): code x scale, rope as stored."""
    if kv_format == "bf16":
        return rows.float()
    if kv_format == "fp8_576":
        return rows.float() * torch.tensor(k_scale, dtype=torch.float32)
    raw = rows.contiguous().view(torch.uint8)
    codes = raw[..., :LATENT_DIM].view(torch.float8_e4m3fn).float()
    scales = raw[..., SCALE_OFFSET:ROPE_OFFSET].contiguous().view(torch.float32)
    latent = (codes.unflatten(-1, (TILES, TILE)) * scales.unsqueeze(-1)).flatten(-2)
    rope = raw[..., ROPE_OFFSET:].contiguous().view(torch.bfloat16).float()
    return torch.cat([latent, rope], dim=-1)


def dequantize_f64(kcache: torch.Tensor, kv_format: str,
                   k_scale: float | None = None) -> torch.Tensor:
    """(..., 576) float64 values of a cache (..., W) of kv_format: code x scale formed in float64
    (exact: a code has 4 significant bits, a float32 scale 24), with k_scale taken as the float32
    it is stored as; the rope of "fp8_656" as stored (bf16)."""
    if kv_format == "bf16":
        return kcache.to(torch.float64)
    if kv_format == "fp8_576":
        scale = float(torch.tensor(k_scale, dtype=torch.float32))
        return kcache.view(torch.float8_e4m3fn).to(torch.float64) * scale
    raw = kcache.contiguous().view(torch.uint8)
    codes = raw[..., :LATENT_DIM].view(torch.float8_e4m3fn).to(torch.float64)
    scales = raw[..., SCALE_OFFSET:ROPE_OFFSET].contiguous().view(torch.float32)
    latent = (codes.unflatten(-1, (TILES, TILE)) * scales.double().unsqueeze(-1)).flatten(-2)
    rope = raw[..., ROPE_OFFSET:].contiguous().view(torch.bfloat16).double()
    return torch.cat([latent, rope], dim=-1)


def widened_fp8_656(kcache: torch.Tensor) -> torch.Tensor:
    """(..., 576) bfloat16 keys of a "fp8_656" cache (..., 656) as the attention kernel widens
    them: each latent value rounded once to bf16 from the float32 product code x scale, the
    rope as stored. Torch's float32 multiply and its bf16 cast (round to nearest even) are
    independent of the kernel's instructions."""
    raw = kcache.contiguous().view(torch.uint8)
    codes = raw[..., :LATENT_DIM].view(torch.float8_e4m3fn).float()
    scales = raw[..., SCALE_OFFSET:ROPE_OFFSET].contiguous().view(torch.float32)
    latent = (codes.unflatten(-1, (TILES, TILE)) * scales.unsqueeze(-1)).flatten(-2)
    rope = raw[..., ROPE_OFFSET:].contiguous().view(torch.bfloat16)
    return torch.cat([latent.to(torch.bfloat16), rope], dim=-1)
