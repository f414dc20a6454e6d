"""The cache writer vesk_mla.write_kv_cache: rows stored bit for bit as the PyTorch reference of
the three layouts encodes them (vesk_mla.testing.kv_cache_reference), padded and unwritten slots
untouched, strided caches and inputs, tiles of zeros and non-finite values, slots outside the
cache, the argument checks, and the operator's schema, opcheck and torch.compile."""

from __future__ import annotations

import re

import pytest
import torch

import vesk_mla
from vesk_mla.testing.kv_cache_reference import (E4M3_MAX, LATENT_DIM, PAGE_SIZE, ROPE_DIM, TILE,
                                                 TILES, cache_dtype, decode_rows, encode_rows,
                                                 row_width, write_rows)

OPS = torch.ops.vesk_mla
FORMATS = ("bf16", "fp8_576", "fp8_656")
# Row widths of the layouts, as the extension defines them.
ROW_16, ROW_576, ROW_656 = (row_width(f) for f in FORMATS)
DTYPES = (torch.bfloat16, torch.float16)
SCHEMA = ("vesk_mla::write_kv_cache(Tensor latent, Tensor rope, Tensor(a!) kcache, "
          "Tensor slot_mapping, str kv_format, float? k_scale) -> ()")
# k_scale of "fp8_576": a power of two makes every quotient exact, so that the 16-bit inputs'
# extra mantissa bits put many values exactly on rounding ties; the other is arbitrary.
K_SCALES = (0.125, 0.0137)
ALL_OPCHECK_UTILS = ("test_schema", "test_autograd_registration", "test_faketensor",
                     "test_aot_dispatch_dynamic")
E4M3_EXPONENT_MASK = 0x78
E4M3_MAGNITUDE_MASK = 0x7F


def make_inputs(num_tokens, dtype, seed=0):
    """latent (T, 512) and rope (T, 64): random signs and mantissas over 31 binades (so that
    quotients fall to zero, onto subnormal codes, onto normal codes and beyond 448), 5 % zeros of
    both signs, token 0's latent all zeros and token 1's second tile all zeros."""
    gen = torch.Generator().manual_seed(seed)
    x = torch.randn(num_tokens, LATENT_DIM + ROPE_DIM, generator=gen)
    x *= torch.exp2(torch.randint(-20, 11, x.shape, generator=gen).float())
    zeros = torch.rand(x.shape, generator=gen) < 0.05
    x[zeros] = torch.where(torch.rand(x.shape, generator=gen) < 0.5, 0.0, -0.0)[zeros]
    x[0, :LATENT_DIM] = 0.0
    x[1, TILE:2 * TILE] = -0.0
    x = x.to(dtype)
    return x[:, :LATENT_DIM].contiguous(), x[:, LATENT_DIM:].contiguous()


def make_slots(num_tokens, num_slots, seed=0):
    """Distinct slots in random order, every fifth token padded (-1)."""
    gen = torch.Generator().manual_seed(seed)
    slots = torch.randperm(num_slots, generator=gen)[:num_tokens]
    slots[::5] = -1
    return slots


def dirty_cache(num_pages, kv_format, dtype, seed=1, page_size=PAGE_SIZE):
    """A cache (num_pages, page_size, 1, W) full of random bytes, so that a row written where it
    should not be shows."""
    gen = torch.Generator().manual_seed(seed)
    dtype = cache_dtype(kv_format, dtype)
    width = row_width(kv_format)
    size = num_pages * page_size * width * dtype.itemsize
    raw = torch.randint(0, 256, (size,), dtype=torch.uint8, generator=gen)
    if dtype.is_floating_point and dtype.itemsize == 2:
        # No NaN patterns in 16-bit caches, so that comparisons by value would work as well.
        raw.view(torch.int16).bitwise_and_(0x3FFF)
    return raw.view(dtype).view(num_pages, page_size, 1, width)


def as_bytes(t):
    return t.contiguous().view(torch.uint8)


def expected_cache(kcache, latent, rope, slots, kv_format, k_scale):
    expected = kcache.cpu().clone()
    write_rows(expected, encode_rows(latent.cpu(), rope.cpu(), kv_format, k_scale), slots.cpu())
    return expected


def assert_same_bytes(got, want):
    got, want = as_bytes(got.cpu()), as_bytes(want)
    differ = (got != want).nonzero()
    assert differ.numel() == 0, f"{differ.shape[0]} bytes differ, first at {differ[:4].tolist()}"


def format_cases():
    for kv_format in FORMATS:
        for dtype in DTYPES:
            scales = K_SCALES if kv_format == "fp8_576" else (None,)
            for k_scale in scales:
                name = f"{kv_format}-{str(dtype).split('.')[-1]}"
                name += f"-{k_scale}" if k_scale else ""
                yield pytest.param(kv_format, dtype, k_scale, id=name)


# Rows per cache page of the writer's tests: slot s is row s % page_size of page s // page_size.
PAGE_SIZES = (1, 16, PAGE_SIZE)


@pytest.mark.parametrize("page_size", PAGE_SIZES, ids=lambda n: f"page{n}")
@pytest.mark.parametrize("kv_format, dtype, k_scale", list(format_cases()))
def test_rows_are_stored_bit_exactly(kv_format, dtype, k_scale, page_size, device):
    num_tokens, num_slots = 37, 3 * PAGE_SIZE  # 37 tokens: the last block of four is partly empty
    num_pages = num_slots // page_size
    latent, rope = make_inputs(num_tokens, dtype)
    slots = make_slots(num_tokens, num_slots)
    kcache = dirty_cache(num_pages, kv_format, dtype, page_size=page_size)
    want = expected_cache(kcache, latent, rope, slots, kv_format, k_scale)
    kcache = kcache.to(device)
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), kcache, slots.to(device),
                            kv_format, k_scale)
    assert_same_bytes(kcache, want)
    if kv_format != "bf16":
        # The inputs reach every kind of code: zeros, subnormal codes, saturation.
        written = as_bytes(want)[slots[slots >= 0] // page_size, slots[slots >= 0] % page_size,
                                 0, :LATENT_DIM]
        magnitude = written & E4M3_MAGNITUDE_MASK
        assert (magnitude == 0).any()
        assert ((magnitude & E4M3_EXPONENT_MASK == 0) & (magnitude != 0)).any()
        assert (magnitude == 0x7E).any()


@pytest.mark.parametrize("page_size", PAGE_SIZES, ids=lambda n: f"page{n}")
@pytest.mark.parametrize("kv_format", FORMATS)
def test_strided_cache_and_inputs(kv_format, page_size, device):
    """One layer of a cache of several layers, with padded rows, written from views of one
    (T, 576) tensor of latent and rope values."""
    num_tokens, layers, layer, pad = 21, 3, 1, 16
    num_pages = 2 * PAGE_SIZE // page_size
    dtype = torch.bfloat16
    latent, rope = make_inputs(num_tokens, dtype, seed=3)
    kv = torch.cat([latent, rope], dim=1)
    latent, rope = kv[:, :LATENT_DIM], kv[:, LATENT_DIM:]
    width = row_width(kv_format)
    whole = dirty_cache(num_pages * layers, kv_format, dtype, seed=4, page_size=page_size)
    padded = torch.cat([whole.view(-1, width)[: num_pages * layers * page_size],
                        whole.view(-1, width)[: num_pages * layers * page_size, :pad]], dim=1)
    kcache = padded.view(num_pages, layers, page_size, 1, width + pad)[:, layer, ..., :width]
    assert kcache.stride(0) == layers * page_size * (width + pad) and not kcache.is_contiguous()
    k_scale = 0.02 if kv_format == "fp8_576" else None
    slots = make_slots(num_tokens, num_pages * page_size, seed=5)
    want_padded = padded.clone()
    want = want_padded.view(num_pages, layers, page_size, 1, width + pad)[:, layer, ..., :width]
    write_rows(want, encode_rows(latent, rope, kv_format, k_scale), slots)
    padded = padded.to(device)
    kcache = padded.view(num_pages, layers, page_size, 1, width + pad)[:, layer, ..., :width]
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), kcache, slots.to(device),
                            kv_format, k_scale)
    # Nothing outside the layer's rows changed either.
    assert_same_bytes(padded, want_padded)


def e4m3_ties():
    """The midpoints between adjacent positive e4m3 codes, 0 .. 448, as float32."""
    codes = torch.arange(0x7F, dtype=torch.uint8).view(torch.float8_e4m3fn).float()
    return (codes[:-1] + codes[1:]) / 2


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
def test_quotients_are_true_divisions(kv_format, device):
    """Every e4m3 rounding tie, of both signs, times a scale of 61 (float16 holds the products
    exactly): the true quotient is the tie itself (and goes to the even code), while multiplying
    by the rounded reciprocal of 61 lands beside half of them. Each tile's largest value is
    448 x 61, so the tile scale is 61."""
    ties = e4m3_ties()
    scale = 61.0
    values = torch.cat([ties, -ties]) * scale
    latent = torch.full((1, LATENT_DIM), E4M3_MAX * scale)
    for t in range(TILES):
        chunk = values[t * (TILE - 1):(t + 1) * (TILE - 1)]
        latent[0, t * TILE + 1:t * TILE + 1 + chunk.numel()] = chunk
    rope = values[:ROPE_DIM].view(1, ROPE_DIM)
    latent, rope = latent.half(), rope.half()
    assert torch.equal(latent.float()[0, 1:TILE], values[:TILE - 1])  # exact in float16
    k_scale = scale if kv_format == "fp8_576" else None
    kcache = torch.zeros(1, PAGE_SIZE, 1, row_width(kv_format),
                         dtype=cache_dtype(kv_format, torch.float16), device=device)
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), kcache,
                            torch.tensor([0], device=device), kv_format, k_scale)
    want = encode_rows(latent, rope, kv_format, k_scale)
    assert_same_bytes(kcache[0, :1, 0], want)
    # The ties discriminate: a reciprocal's codes differ from the stored ones at many of them.
    reciprocal = torch.tensor(1 / scale, dtype=torch.float32)
    by_reciprocal = (latent.float() * reciprocal).to(torch.float8_e4m3fn).view(torch.uint8)
    assert (by_reciprocal != as_bytes(want)[:, :LATENT_DIM]).sum() > 100


def test_tiles_of_zeros_store_scale_zero_and_codes_zero(device):
    latent = torch.randn(2, LATENT_DIM).bfloat16()
    latent[0] = 0.0
    latent[1, :2 * TILE] = 0.0
    latent[1, TILE:2 * TILE:2] = -0.0  # zeros of both signs
    rope = torch.randn(2, ROPE_DIM).bfloat16()
    kcache = torch.full((1, PAGE_SIZE, 1, ROW_656), 0xAB, dtype=torch.uint8, device=device)
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), kcache,
                            torch.tensor([0, 1], device=device), "fp8_656")
    rows = kcache[0, :2, 0].cpu()
    scales = rows[:, LATENT_DIM:LATENT_DIM + 4 * TILES].contiguous().view(torch.float32)
    assert scales[0].tolist() == [0.0] * TILES
    assert scales[1, :2].tolist() == [0.0, 0.0] and (scales[1, 2:] > 0).all()
    assert (rows[0, :LATENT_DIM] == 0).all() and (rows[1, :2 * TILE] == 0).all()
    assert torch.equal(decode_rows(rows, "fp8_656")[:, :2 * TILE], torch.zeros(2, 2 * TILE))


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
def test_decoded_rows_are_the_values_to_half_an_e4m3_step(kv_format, device):
    """What an engine relies on: code x scale is the value to within half a step of e4m3 (2^-4
    relative, or half the smallest subnormal step, 2^-10 x scale), or +-448 x scale where the
    value lies beyond it; rope values of the tile-scaled layout are bf16."""
    latent, rope = make_inputs(40, torch.float16, seed=6)
    k_scale = 0.0137 if kv_format == "fp8_576" else None
    kcache = torch.zeros(1, PAGE_SIZE, 1, row_width(kv_format),
                         dtype=cache_dtype(kv_format, torch.float16), device=device)
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), kcache,
                            torch.arange(40, device=device), kv_format, k_scale)
    decoded = decode_rows(kcache[0, :40, 0].cpu(), kv_format, k_scale).double()
    values = torch.cat([latent, rope], dim=1).double()
    if kv_format == "fp8_576":
        scale = torch.full_like(values, float(torch.tensor(k_scale, dtype=torch.float32)))
    else:
        tiles = values[:, :LATENT_DIM].view(-1, TILES, TILE).abs().amax(-1) / E4M3_MAX
        scale = torch.cat([tiles.repeat_interleave(TILE, 1), torch.zeros_like(rope).double()], 1)
        assert torch.equal(decoded[:, LATENT_DIM:], rope.bfloat16().double())
    within = values.abs() <= E4M3_MAX * scale * (1 + 2**-20)
    bound = 2**-4 * values.abs() + 2**-10 * scale
    latent_cols = slice(0, LATENT_DIM if kv_format == "fp8_656" else None)
    err = (decoded - values).abs()[:, latent_cols]
    assert (err <= bound[:, latent_cols])[within[:, latent_cols]].all()
    saturated = ~within[:, latent_cols]
    assert saturated.any() == (kv_format == "fp8_576")
    saturated_values = (values.sign() * E4M3_MAX).float() * scale.float()  # code x scale
    assert torch.equal(decoded[:, latent_cols][saturated],
                       saturated_values.double()[:, latent_cols][saturated])


def test_non_finite_values(device):
    """Flat layout: +-inf saturate to +-448, NaN gives the NaN code. Tile-scaled layout: a NaN
    makes its tile's scale and codes NaN; an infinity makes the scale infinite, the finite values'
    codes zeros of their sign and its own code NaN."""
    inf, nan = float("inf"), float("nan")
    latent = torch.ones(2, LATENT_DIM)
    latent[:, 0], latent[:, 1], latent[:, 2] = inf, -inf, -1.0
    latent[1, TILE] = nan
    latent = latent.bfloat16()
    rope = torch.ones(2, ROPE_DIM).bfloat16()
    rope[0, 0] = nan
    slots = torch.tensor([0, 1], device=device)

    flat = torch.zeros(1, PAGE_SIZE, 1, ROW_576, dtype=torch.float8_e4m3fn, device=device)
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), flat, slots, "fp8_576", 1.0)
    codes = as_bytes(flat[0, :2, 0].cpu())
    assert codes[:, :3].tolist() == [[0x7E, 0xFE, 0xB8]] * 2
    assert codes[1, TILE] == 0x7F and codes[0, LATENT_DIM] == 0x7F

    tiled = torch.zeros(1, PAGE_SIZE, 1, ROW_656, dtype=torch.uint8, device=device)
    vesk_mla.write_kv_cache(latent.to(device), rope.to(device), tiled, slots, "fp8_656")
    rows = tiled[0, :2, 0].cpu()
    scales = rows[:, LATENT_DIM:LATENT_DIM + 4 * TILES].contiguous().view(torch.float32)
    assert scales[:, 0].tolist() == [inf, inf] and scales[1, 1].isnan()
    assert rows[0, :4].tolist() == [0x7F, 0x7F, 0x80, 0x00]
    assert (rows[1, TILE:2 * TILE] & E4M3_MAGNITUDE_MASK == 0x7F).all()


def test_no_tokens_writes_nothing(device):
    kcache = torch.full((1, PAGE_SIZE, 1, ROW_656), 7, dtype=torch.uint8, device=device)
    empty = torch.zeros(0, LATENT_DIM, dtype=torch.bfloat16, device=device)
    vesk_mla.write_kv_cache(empty, empty[:, :ROPE_DIM], kcache,
                            torch.zeros(0, dtype=torch.int64, device=device), "fp8_656")
    assert (kcache == 7).all()


def test_each_position_of_a_tile_can_hold_its_largest_magnitude(device):
    """Token i has the largest magnitude of each of its tiles at position (i + 37 t) % 128 of
    tile t (so at every position of every tile over the 128 tokens), four times any other of the
    tile: a tile maximum that missed a position would give that tile another scale."""
    gen = torch.Generator().manual_seed(12)
    for dtype in DTYPES:
        latent = torch.rand(TILE, LATENT_DIM, generator=gen) * 2 - 1
        rope = torch.randn(TILE, ROPE_DIM, generator=gen)
        for i in range(TILE):
            for t in range(TILES):
                latent[i, t * TILE + (i + 37 * t) % TILE] = -4.0 if (i + t) % 2 else 4.0
        latent, rope = latent.to(dtype), rope.to(dtype)
        kcache = torch.zeros(2, PAGE_SIZE, 1, ROW_656, dtype=torch.uint8, device=device)
        slots = torch.arange(TILE, device=device)
        vesk_mla.write_kv_cache(latent.to(device), rope.to(device), kcache, slots, "fp8_656")
        rows = kcache.view(TILE, ROW_656).cpu()
        scales = rows[:, LATENT_DIM:LATENT_DIM + 4 * TILES].contiguous().view(torch.float32)
        assert torch.equal(scales, torch.full((TILE, TILES), 4.0 / E4M3_MAX))
        assert_same_bytes(rows, encode_rows(latent, rope, "fp8_656"))


@pytest.mark.parametrize("slot", [PAGE_SIZE * 2, -2, 2**40],
                         ids=["one-past-the-cache", "negative", "2^40"])
def test_slots_outside_the_cache_are_a_device_assertion(slot, capfd):
    # Simulated device only: on a GPU the assertion's trap ends the CUDA context.
    latent, rope = make_inputs(3, torch.bfloat16)
    kcache = torch.zeros(2, PAGE_SIZE, 1, ROW_16, dtype=torch.bfloat16)
    with pytest.raises(RuntimeError) as exc:
        vesk_mla.write_kv_cache(latent, rope, kcache, torch.tensor([0, slot, 5]), "bf16")
    report = ("Assertion failed (vesk_mla/vesk_write_kv_cache.cu:{line}): "
              "slot >= 0 && slot < params.num_slots")
    first, second = str(exc.value).split("\n")[:2]
    assert first == "simulated device: unspecified launch failure"
    assert re.fullmatch(re.escape(report).replace(r"\{line\}", r"\d+"), second), second
    # The rule reaches the exception: stdout has it too, as the device printf would print it.
    assert second in capfd.readouterr().out


@pytest.mark.parametrize("page_size", PAGE_SIZES, ids=lambda n: f"page{n}")
@pytest.mark.parametrize("slot", [PAGE_SIZE * 2, -2, 2**40, -2**63],
                         ids=["one-past-the-cache", "negative", "2^40", "most-negative"])
def test_checking_mode_refuses_slots_outside_the_cache(slot, page_size, capfd):
    """The checking mode reads the slots' extremes back (one min/max) and refuses a slot outside
    the cache (of 128 rows in pages of page_size) before the writer runs: no device assertion,
    the cache untouched."""
    latent, rope = make_inputs(3, torch.bfloat16)
    num_pages = 2 * PAGE_SIZE // page_size
    kcache = torch.zeros(num_pages, page_size, 1, ROW_16, dtype=torch.bfloat16)
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(True)
    try:
        with pytest.raises(RuntimeError) as exc:
            vesk_mla.write_kv_cache(latent, rope, kcache, torch.tensor([0, slot, -1]), "bf16")
        vesk_mla.write_kv_cache(latent, rope, kcache, torch.tensor([127, -1, 0]), "bf16")
    finally:
        vesk_mla.set_input_checks(previous)
    assert str(exc.value) == (
        f"vesk_mla input check: slot_mapping holds slot {slot}, outside the cache: kcache has "
        f"{num_pages} pages of {page_size} rows, slots 0 to 127 (-1 skips a token)")
    assert "Assertion failed" not in capfd.readouterr().out
    rows = kcache.view(-1, ROW_16)
    assert torch.equal(rows[127], torch.cat([latent[0], rope[0]]))
    assert torch.equal(rows[0], torch.cat([latent[2], rope[2]]))
    assert (rows[1:127] == 0).all()


@pytest.mark.parametrize("on_meta", ["latent", "rope", "kcache", "slot_mapping"])
def test_a_tensor_on_another_device_is_refused(on_meta):
    """A tensor on the meta device among CPU ones sends the call to the fake implementation,
    which refuses it as the attention operators' fakes do (instead of writing nothing)."""
    args = _arguments("fp8_656")
    kcache = args["kcache"]
    args[on_meta] = args[on_meta].to("meta")
    first_other = "rope" if on_meta == "latent" else on_meta
    device, other = ("meta", "cpu") if on_meta == "latent" else ("cpu", "meta")
    with pytest.raises(RuntimeError) as exc:
        vesk_mla.write_kv_cache(**args)
    assert str(exc.value) == (f"{first_other} must be on the same device as latent ({device}), "
                              f"got {other}")
    assert (kcache == 0).all()


def _arguments(kv_format="fp8_576", dtype=torch.bfloat16, num_tokens=3, page_size=PAGE_SIZE):
    latent, rope = make_inputs(num_tokens, dtype)
    kcache = torch.zeros(2 * PAGE_SIZE // page_size, page_size, 1, row_width(kv_format),
                         dtype=cache_dtype(kv_format, dtype))
    k_scale = 0.5 if kv_format == "fp8_576" else None
    return dict(latent=latent, rope=rope, kcache=kcache, slot_mapping=torch.arange(num_tokens),
                kv_format=kv_format, k_scale=k_scale)


def _misaligned(t):
    """t's values one element further into a fresh buffer: rows start off 16-byte boundaries."""
    buffer = torch.zeros(t.numel() + 1, dtype=t.dtype)
    view = buffer[1:].view(t.shape)
    view.copy_(t)
    return view


REFUSALS = [
    # (id, kv_format, change of the arguments, message)
    ("unknown-format", "fp8_576", dict(kv_format="fp8"),
     'kv_format must be "bf16", "fp8_576" or "fp8_656", got "fp8"'),
    ("latent-dtype", "bf16", lambda a: dict(latent=a["latent"].float()),
     "latent must have dtype torch.bfloat16 or torch.float16"),
    ("rope-dtype", "bf16", lambda a: dict(rope=a["rope"].half()), "rope must have latent's dtype"),
    ("latent-shape", "bf16", lambda a: dict(latent=a["latent"][:, :256]),
     r"latent must have shape \(num_tokens, 512\)"),
    ("rope-tokens", "bf16", lambda a: dict(rope=a["rope"][:2]),
     r"rope must have shape \(num_tokens, 64\) = \(3, 64\)"),
    ("latent-strided", "bf16",
     lambda a: dict(latent=torch.cat([a["latent"]] * 2, 1).view(3, LATENT_DIM, 2)[..., 0]),
     "latent must have contiguous last dimension"),
    ("latent-misaligned", "bf16", lambda a: dict(latent=_misaligned(a["latent"])),
     "latent rows must start at 16-byte boundaries"),
    ("rope-misaligned", "bf16", lambda a: dict(rope=_misaligned(a["rope"])),
     "rope rows must start at 16-byte boundaries"),
    ("slot-dtype", "bf16", lambda a: dict(slot_mapping=a["slot_mapping"].int()),
     "slot_mapping must have dtype torch.int64"),
    ("slot-shape", "bf16", lambda a: dict(slot_mapping=a["slot_mapping"][:, None]),
     r"slot_mapping must have shape \(num_tokens\) = \(3\)"),
    ("slot-strided", "bf16", lambda a: dict(slot_mapping=torch.arange(6)[::2]),
     "slot_mapping must be contiguous"),
    ("cache-rank", "bf16", lambda a: dict(kcache=a["kcache"][:, :, 0]),
     r"kcache must have shape \(num_blocks, page_block_size, num_heads_k, row_width\)"),
    ("page-size-48", "bf16", lambda a: dict(kcache=a["kcache"][:, :48]),
     "page_block_size must be 1, 2, 4, 8, 16, 32 or 64, got 48"),
    ("page-size-0", "fp8_656", lambda a: dict(kcache=a["kcache"][:, :0]),
     "page_block_size must be 1, 2, 4, 8, 16, 32 or 64, got 0"),
    ("page-size-128", "fp8_576",
     lambda a: dict(kcache=torch.cat([a["kcache"], a["kcache"]], 1)),
     "page_block_size must be 1, 2, 4, 8, 16, 32 or 64, got 128"),
    ("two-key-heads", "bf16", lambda a: dict(kcache=a["kcache"].expand(2, PAGE_SIZE, 2, ROW_16)),
     "write_kv_cache writes caches of one key head, got 2"),
    ("bf16-cache-dtype", "bf16", lambda a: dict(kcache=a["kcache"].half()),
     'kv_format "bf16" stores latent\'s dtype BFloat16: kcache must have it, got Half'),
    ("bf16-width", "bf16", lambda a: dict(kcache=a["kcache"][..., :512]),
     'kv_format "bf16" has rows of 576 elements, got 512'),
    ("bf16-k-scale", "bf16", dict(k_scale=1.0), 'kv_format "bf16" takes no k_scale'),
    ("flat-cache-dtype", "fp8_576", lambda a: dict(kcache=a["kcache"].view(torch.uint8)),
     'kv_format "fp8_576" needs a kcache of dtype torch.float8_e4m3fn, got Byte'),
    ("flat-width", "fp8_576",
     lambda a: dict(kcache=torch.zeros(2, PAGE_SIZE, 1, ROW_656, dtype=torch.float8_e4m3fn)),
     'kv_format "fp8_576" has rows of 576 bytes, got 656'),
    ("flat-no-k-scale", "fp8_576", dict(k_scale=None), 'kv_format "fp8_576" needs k_scale'),
    ("flat-zero-k-scale", "fp8_576", dict(k_scale=0.0),
     "k_scale must be a positive finite float32"),
    ("flat-negative-k-scale", "fp8_576", dict(k_scale=-1.0),
     "k_scale must be a positive finite float32"),
    ("flat-nan-k-scale", "fp8_576", dict(k_scale=float("nan")),
     "k_scale must be a positive finite float32"),
    ("flat-k-scale-beyond-float32", "fp8_576", dict(k_scale=1e39),
     "k_scale must be a positive finite float32"),
    ("tiled-cache-dtype", "fp8_656", lambda a: dict(kcache=a["kcache"].view(torch.float8_e4m3fn)),
     'kv_format "fp8_656" needs a kcache of dtype torch.uint8, got Float8_e4m3fn'),
    ("tiled-width", "fp8_656", lambda a: dict(kcache=a["kcache"][..., :576]),
     'kv_format "fp8_656" has rows of 656 bytes, got 576'),
    ("tiled-k-scale", "fp8_656", dict(k_scale=1.0), 'kv_format "fp8_656" takes no k_scale'),
    ("cache-last-dim-strided", "fp8_656",
     lambda a: dict(kcache=torch.zeros(2, PAGE_SIZE, 1, ROW_656, 2, dtype=torch.uint8)[..., 0]),
     "kcache must have contiguous last dimension"),
    ("cache-rows-misaligned", "bf16",
     lambda a: dict(kcache=torch.zeros(2, PAGE_SIZE, 1, 580, dtype=torch.bfloat16)[..., :576]),
     "kcache rows must start at 16-byte boundaries"),
]


@pytest.mark.parametrize("kv_format, change, message", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_argument_errors(kv_format, change, message):
    args = _arguments(kv_format)
    args.update(change(args) if callable(change) else change)
    before = args["kcache"].clone()
    with pytest.raises(RuntimeError, match=message):
        vesk_mla.write_kv_cache(**args)
    assert torch.equal(as_bytes(args["kcache"]), as_bytes(before))


@pytest.mark.parametrize("kv_format", FORMATS)
def test_exported_row_format_is_the_one_the_writer_takes(kv_format):
    """vesk_mla.KV_CACHE_FORMATS (which the reference reads) against the operator: rows of the
    exported width are written as the reference encodes them, rows one 16-byte unit wider are
    refused naming that width, and every built module exports the same formats."""
    formats = vesk_mla.KV_CACHE_FORMATS
    assert tuple(formats) == FORMATS
    for ops in (vesk_mla.cuda_ops, vesk_mla.sim_ops):
        if ops is not None:
            assert vesk_mla.kv_cache_formats.read_formats(ops) == formats
    fmt = formats[kv_format]
    args = _arguments(kv_format)
    vesk_mla.write_kv_cache(**args)
    rows = encode_rows(args["latent"], args["rope"], kv_format, args["k_scale"])
    assert rows.shape[1] == fmt.row_width
    assert torch.equal(as_bytes(args["kcache"][0, :3, 0]), as_bytes(rows))
    unit = 16 // args["kcache"].element_size()
    wider = torch.zeros(2, PAGE_SIZE, 1, fmt.row_width + unit, dtype=args["kcache"].dtype)
    with pytest.raises(RuntimeError, match=f"has rows of {fmt.row_width} "):
        vesk_mla.write_kv_cache(**{**args, "kcache": wider})


def test_exported_page_sizes_are_the_ones_the_writer_takes():
    """vesk_mla.KV_CACHE_PAGE_SIZES against the operator: every page size from 0 to 130 is
    taken exactly when it is exported (the powers of two up to 64), the others refused with the
    message that names the exported ones; every built module exports the same."""
    sizes = vesk_mla.KV_CACHE_PAGE_SIZES
    assert sizes == (1, 2, 4, 8, 16, 32, 64)
    for ops in (vesk_mla.cuda_ops, vesk_mla.sim_ops):
        if ops is not None:
            assert tuple(ops.kv_cache_page_sizes()) == sizes
    named = ", ".join(str(n) for n in sizes[:-1]) + f" or {sizes[-1]}"
    latent, rope = (t[:1] for t in make_inputs(2, torch.bfloat16))
    for page_size in range(131):
        kcache = torch.zeros(1, page_size, 1, ROW_16, dtype=torch.bfloat16)
        slot = torch.tensor([page_size - 1 if page_size else -1])
        if page_size in sizes:
            vesk_mla.write_kv_cache(latent, rope, kcache, slot, "bf16")
            assert torch.equal(kcache[0, -1, 0], torch.cat([latent[0], rope[0]]))
        else:
            with pytest.raises(RuntimeError) as exc:
                vesk_mla.write_kv_cache(latent, rope, kcache, slot, "bf16")
            assert str(exc.value).splitlines()[0] == (
                f"page_block_size must be {named}, got {page_size}")


def test_schema_marks_only_kcache_as_written():
    schema = OPS.write_kv_cache.default._schema
    assert str(schema) == SCHEMA
    written = [arg.name for arg in schema.arguments
               if arg.alias_info is not None and arg.alias_info.is_write]
    assert written == ["kcache"]


@pytest.mark.parametrize("page_size", (1, PAGE_SIZE), ids=lambda n: f"page{n}")
@pytest.mark.parametrize("kv_format", FORMATS)
def test_opcheck(kv_format, page_size, device):
    args = _arguments(kv_format, num_tokens=6, page_size=page_size)
    args["slot_mapping"][2] = -1
    args = {k: v.to(device) if isinstance(v, torch.Tensor) else v for k, v in args.items()}
    # The schema check compares mutated tensors with arithmetic that float8 tensors lack; the
    # other two layouts run it on the same kernel path and schema.
    utils = [u for u in ALL_OPCHECK_UTILS if kv_format != "fp8_576" or u != "test_schema"]
    torch.library.opcheck(OPS.write_kv_cache.default, tuple(args.values()), test_utils=utils)


def test_compiled_write_then_read_matches_eager(device):
    """A step as an engine compiles it: write the new rows, then read the cache."""

    def step(latent, rope, kcache, slots):
        vesk_mla.write_kv_cache(latent, rope, kcache, slots, "fp8_656")
        return kcache[..., :LATENT_DIM].sum(dtype=torch.int64)

    args = _arguments("fp8_656", num_tokens=5)
    eager_cache = args["kcache"].to(device)
    compiled_cache = eager_cache.clone()
    inputs = [args[k].to(device) for k in ("latent", "rope")]
    slots = args["slot_mapping"].to(device)
    eager = step(*inputs, eager_cache, slots)
    compiled = torch.compile(step, fullgraph=True)(*inputs, compiled_cache, slots)
    assert torch.equal(eager, compiled) and eager > 0
    assert torch.equal(eager_cache, compiled_cache)
