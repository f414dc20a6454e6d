"""Property tests of both operators on the simulated device: random valid and invalid calls, and
calls from several threads at once.

Every call either raises an exception with a message or returns results that match the float64
reference, and nothing outside the results is written: each input lives inside a larger buffer
whose guard zones, row padding, unused cache pages and key rows past each sequence's length hold
canaries (NaN for the 16-bit tensors, so that a stray read shows up in the results; random bits
for the int32 tensors), and every buffer is compared bit for bit after the call. Calls whose
values the kernels would read out of bounds run in the checking mode, which refuses them.

The cases are drawn from a seeded generator: VESK_FUZZ_SEED and VESK_FUZZ_CASES choose another
or a longer run; a failure names its case, which reproduces alone with the same seed.
"""
from __future__ import annotations

import math
import os
import random
import threading
from dataclasses import dataclass, field

import pytest
import torch

import vesk_mla
from vesk_mla.testing.fixtures import shuffled_page_table
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare,
                                        reference_attention, splits_per_sequence)
from test_metadata import check_invariants, model_plan

SEED = int(os.environ.get("VESK_FUZZ_SEED", "20261221"))
ATTENTION_CASES = int(os.environ.get("VESK_FUZZ_CASES", "160"))
METADATA_CASES = 4 * ATTENTION_CASES
GUARD = 64  # canary elements before and after every input
QUERY_TILE = 64
MAX_ROWS = 128  # regrouped query rows per key head, to keep a case cheap
LENGTHS = [0, 1, 63, 64, 65, 127, 128, 129, 1000]
BF16, FP16 = torch.bfloat16, torch.float16


def _canaries(numel: int, dtype: torch.dtype, gen: torch.Generator) -> torch.Tensor:
    if dtype.is_floating_point:
        return torch.full((numel,), math.nan, dtype=dtype)
    return torch.randint(-2**31, 2**31 - 1, (numel,), generator=gen, dtype=torch.int64).to(dtype)


def _strides(shape, row_width):
    """Contiguous strides of `shape` whose last dimension is laid out in rows of row_width."""
    strides, step = [], 1
    for i in reversed(range(len(shape))):
        strides.append(step)
        step *= row_width if i == len(shape) - 1 else shape[i]
    return tuple(reversed(strides))


@dataclass
class Placed:
    buffer: torch.Tensor  # the backing storage, canaries included
    view: torch.Tensor


def place(values: torch.Tensor, gen, row_width=None, lead=GUARD, outer_factor=1,
          strides=None) -> Placed:
    """values copied into a canary-filled buffer: rows of row_width elements, the first
    `lead` elements a guard, dimension 0 `outer_factor` times further apart (layers)."""
    shape = tuple(values.shape)
    row_width = row_width or (shape[-1] if shape else 1)
    if strides is None:
        strides = list(_strides(shape, row_width)) if shape else []
        if shape:
            strides[0] *= outer_factor
    span = 1 + sum((n - 1) * s for n, s in zip(shape, strides)) if all(shape) else 0
    buffer = _canaries(lead + span + row_width + GUARD, values.dtype, gen)
    view = buffer.as_strided(shape, tuple(strides), lead)
    view.copy_(values)
    return Placed(buffer, view)


def _bits(t: torch.Tensor) -> torch.Tensor:
    return t.view({1: torch.int8, 2: torch.int16, 4: torch.int32, 8: torch.int64}[t.element_size()])


@dataclass
class AttentionCall:
    name: str
    args: dict
    expect: str = "valid"  # "valid": must match the reference; "invalid": must raise; "either"
    checks: bool = False
    sm_count: int = 132
    placed: list = field(default_factory=list)
    lengths: list = field(default_factory=list)
    pages: list = field(default_factory=list)
    num_blocks: int = 0


def build_valid(rng: random.Random, name: str) -> AttentionCall:
    gen = torch.Generator().manual_seed(rng.getrandbits(32))
    dtype = rng.choice([BF16, FP16])
    hk = rng.choice([1, 1, 1, 2])
    s0 = rng.choice([1, 1, 2, 3])
    group = rng.choice([1, 2, 8, 16, 32, 64, 128])
    while s0 * group > MAX_ROWS:
        group //= 2
    batch = rng.randint(1, 5)
    lengths = [rng.choice(LENGTHS + [rng.randint(1, 1500)]) for _ in range(batch)]
    # With more query tiles x key heads than multiprocessors the plan has one partition.
    sm_count = rng.choice([132, 132, 66, 20, 7, 1])

    pages = [-(-n // PAGE_SIZE) for n in lengths]
    width = max(pages) + rng.randint(0, 2) or 1
    num_blocks = sum(pages) + rng.randint(0, 2) or 1
    table = shuffled_page_table(
        lengths, num_blocks, gen, width=width,
        unused=lambda shape: _canaries(shape[0] * shape[1], torch.int32, gen).view(shape))
    keys = torch.randn(num_blocks, PAGE_SIZE, hk, HEAD_SIZE, generator=gen).to(dtype)
    used = torch.zeros(num_blocks, PAGE_SIZE, dtype=torch.bool)
    for b, n in enumerate(pages):
        for j in range(n):
            used[int(table[b, j]), :min(PAGE_SIZE, lengths[b] - j * PAGE_SIZE)] = True
    keys[~used] = math.nan  # unused pages and the rows past each sequence's length

    cache_layout = rng.choice(["contiguous", "row-padded", "layer-slice"])
    kcache = place(keys, gen, row_width=HEAD_SIZE + (8 * rng.randint(1, 4)
                                                     if cache_layout == "row-padded" else 0),
                   lead=GUARD, outer_factor=3 if cache_layout == "layer-slice" else 1)
    q_values = torch.randn(batch, s0, hk * group, HEAD_SIZE, generator=gen).to(dtype)
    q = place(q_values, gen, row_width=HEAD_SIZE + 8 * rng.randint(0, 2))
    seqlens = place(torch.tensor(lengths, dtype=torch.int32), gen)
    block_table = place(table, gen)

    with vesk_mla.sim.sm_count_set_to(sm_count):
        plan_values, splits_values = vesk_mla.sim_ops.get_mla_metadata(seqlens.view, s0 * group,
                                                                        hk)
    plan = place(plan_values, gen)
    num_splits = place(splits_values, gen)
    args = dict(q=q.view, kcache=kcache.view, vcache=kcache.view[..., :HEAD_SIZE_V],
                head_size_v=HEAD_SIZE_V, seqlens_k=seqlens.view, block_table=block_table.view,
                softmax_scale=rng.choice([HEAD_SIZE ** -0.5, 0.25, 0.01]),
                is_causal=rng.random() < 0.5, tile_scheduler_metadata=plan.view,
                num_splits=num_splits.view)
    return AttentionCall(name, args, checks=rng.random() < 0.5, sm_count=sm_count,
                         placed=[q, kcache, seqlens, block_table, plan, num_splits],
                         lengths=lengths, pages=pages, num_blocks=num_blocks)


# ---------------------------------------------------------------- mutations

def _replace(call, gen, **values):
    """New arguments; tensors are placed among canaries like the others."""
    for key, value in values.items():
        if isinstance(value, torch.Tensor) and value.device.type == "cpu":
            placed = place(value.contiguous(), gen)
            call.placed.append(placed)
            value = placed.view
        call.args[key] = value
    return call


def m_negative_length(call, rng, gen):
    values = call.args["seqlens_k"].clone()
    values[rng.randrange(len(values))] = -rng.randint(1, 2**31)
    call.expect, call.checks = "invalid", True
    return _replace(call, gen, seqlens_k=values)


def m_beyond_the_table(call, rng, gen):
    values = call.args["seqlens_k"].clone()
    width = call.args["block_table"].shape[1]
    values[rng.randrange(len(values))] = min(2**31 - 1, width * PAGE_SIZE + rng.randint(1, 10**6))
    call.expect, call.checks = "invalid", True
    return _replace(call, gen, seqlens_k=values)


def m_page_outside(call, rng, gen):
    candidates = [b for b, n in enumerate(call.pages) if n > 0]
    if not candidates:
        return m_negative_length(call, rng, gen)
    b = rng.choice(candidates)
    table = call.args["block_table"].clone()
    table[b, rng.randrange(call.pages[b])] = rng.choice([-1, call.num_blocks, 2**31 - 1, -2**31])
    call.expect, call.checks = "invalid", True
    return _replace(call, gen, block_table=table)


def m_grown_after_planning(call, rng, gen):
    """A sequence grows after planning, maybe past its last page (the plan may then be stale)."""
    b = rng.randrange(len(call.lengths))
    width = call.args["block_table"].shape[1]
    grown = call.lengths[b] + rng.randint(1, 70)
    if -(-grown // PAGE_SIZE) > width:
        return m_negative_length(call, rng, gen)
    table = call.args["block_table"].clone()
    kcache = call.args["kcache"]
    if -(-grown // PAGE_SIZE) > call.pages[b]:
        table[b, call.pages[b]] = rng.randrange(call.num_blocks)  # a page of real keys or NaN
        kcache.copy_(torch.nan_to_num(kcache, nan=0.5))  # every row may now be read
    values = call.args["seqlens_k"].clone()
    values[b] = grown
    call.expect, call.checks = "either", True
    return _replace(call, gen, seqlens_k=values, block_table=table)


def m_plan_of_another_device(call, rng, gen):
    q = call.args["q"]
    rows = q.shape[1] * q.shape[2] // call.args["kcache"].shape[2]
    with vesk_mla.sim.sm_count_set_to(rng.choice([100, 40, 132, 3])):
        plan, num_splits = vesk_mla.sim_ops.get_mla_metadata(
            call.args["seqlens_k"], rows, call.args["kcache"].shape[2])
    if not 1 <= plan.shape[0] <= 160:
        return m_negative_length(call, rng, gen)
    call.expect, call.checks = "either", True
    return _replace(call, gen, tile_scheduler_metadata=plan, num_splits=num_splits)


def _invalid(name, **change):
    """A mutation that the operator's argument checks refuse."""
    def mutate(call, rng, gen):
        call.expect = "invalid"
        return _replace(call, gen, **{k: v(call.args) if callable(v) else v
                                      for k, v in change.items()})
    mutate.__name__ = name
    return mutate


def m_q_misaligned(call, rng, gen):
    """q 2 to 14 bytes off a 16-byte boundary, or rows not a multiple of 8 elements apart: refused
    unless the head regrouping copies q anyway."""
    q = call.args["q"]
    if rng.random() < 0.5:
        moved = place(q.contiguous(), gen, lead=GUARD + rng.randint(1, 7))
    else:
        moved = place(q.contiguous(), gen, row_width=HEAD_SIZE + rng.choice([1, 2, 4, 6]))
    call.placed.append(moved)
    call.args["q"] = moved.view
    call.expect = "either"
    return call


def m_kcache_misaligned(call, rng, gen):
    k = call.args["kcache"]
    if rng.random() < 0.5:
        moved = place(k.contiguous(), gen, lead=GUARD + rng.randint(1, 7))
    else:
        moved = place(k.contiguous(), gen, row_width=HEAD_SIZE + rng.choice([2, 4, 6]))
    call.placed.append(moved)
    call.args.update(kcache=moved.view, vcache=moved.view[..., :HEAD_SIZE_V])
    call.expect = "invalid"
    return call


def m_plan_misaligned(call, rng, gen):
    moved = place(call.args["tile_scheduler_metadata"].clone(), gen, lead=GUARD + rng.randint(1, 3))
    call.placed.append(moved)
    call.args["tile_scheduler_metadata"] = moved.view
    call.expect = "invalid"
    return call


def m_on_meta(call, rng, gen):
    key = rng.choice(["kcache", "seqlens_k", "block_table", "tile_scheduler_metadata",
                      "num_splits"])
    call.args[key] = call.args[key].to("meta")
    if key == "kcache":
        call.args["vcache"] = call.args["kcache"][..., :HEAD_SIZE_V]
    call.expect = "invalid"
    return call


def m_empty_query(call, rng, gen):
    q = call.args["q"]
    call.args["q"] = q[:, :0] if rng.random() < 0.5 else q[:, :, :0]
    call.expect = "empty"
    return call


MUTATIONS = [
    m_negative_length, m_beyond_the_table, m_page_outside, m_grown_after_planning,
    m_plan_of_another_device, m_q_misaligned, m_kcache_misaligned, m_plan_misaligned, m_on_meta,
    m_empty_query,
    _invalid("lengths-int64", seqlens_k=lambda a: a["seqlens_k"].long()),
    _invalid("page-table-int64", block_table=lambda a: a["block_table"].long()),
    _invalid("split-offsets-short", num_splits=lambda a: a["num_splits"][:-1].clone()),
    _invalid("plan-7-columns",
             tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"][:, :7].contiguous()),
    _invalid("value-size-256", head_size_v=256, vcache=lambda a: a["kcache"][..., :256]),
    _invalid("value-view-offset", vcache=lambda a: a["kcache"][..., HEAD_SIZE - HEAD_SIZE_V:]),
    _invalid("cache-float32", kcache=lambda a: a["kcache"].float(),
             vcache=lambda a: a["vcache"].float()),
    _invalid("all-float32", q=lambda a: a["q"].float(), kcache=lambda a: a["kcache"].float(),
             vcache=lambda a: a["vcache"].float()),
    _invalid("q-3d", q=lambda a: a["q"][0]),
    _invalid("empty-batch", q=lambda a: a["q"][:0], seqlens_k=lambda a: a["seqlens_k"][:0].clone(),
             block_table=lambda a: a["block_table"][:0].clone(),
             num_splits=lambda a: a["num_splits"][:1].clone()),
]


def draw_call(index: int) -> AttentionCall:
    rng = random.Random(f"{SEED}-attention-{index}")
    call = build_valid(rng, f"attention case {index} (seed {SEED})")
    if rng.random() < 0.55:
        gen = torch.Generator().manual_seed(rng.getrandbits(32))
        mutation = rng.choice(MUTATIONS)
        call.name += f", {getattr(mutation, '__name__', 'mutation')}"
        call = mutation(call, rng, gen)
    return call


def _snapshot(call):
    return [_bits(p.buffer).clone() for p in call.placed]


def run_call(call: AttentionCall):
    """(results, None) or (None, exception) of one call in its mode and device setting."""
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(call.checks)
    try:
        with vesk_mla.sim.sm_count_set_to(call.sm_count):
            return vesk_mla.mha_fwd_kvcache_mla(**call.args), None
    except Exception as exc:  # noqa: BLE001 - every refusal is a Python exception
        return None, exc
    finally:
        vesk_mla.set_input_checks(previous)


def check_results(call, out, lse):
    a = call.args
    q = a["q"]
    assert out.shape == (*q.shape[:3], HEAD_SIZE_V) and out.dtype == q.dtype
    assert lse.shape == (q.shape[0], q.shape[2], q.shape[1]) and lse.dtype == torch.float32
    if call.expect == "empty":
        return
    ref = reference_attention(q, a["kcache"], a["block_table"], a["seqlens_k"],
                              a["softmax_scale"], a["is_causal"])
    result = compare(out, lse, ref, q.dtype, splits_per_sequence(a["num_splits"]))
    assert result.ok, result.message


@pytest.mark.parametrize("block", range(4))
def test_attention_calls_raise_or_match_the_reference(block):
    """A quarter of the attention cases per test, so that a failure points at a short range."""
    for index in range(block, ATTENTION_CASES, 4):
        call = draw_call(index)
        before = _snapshot(call)
        results, error = run_call(call)
        expect = call.expect
        if error is not None:
            assert expect in ("invalid", "either"), f"{call.name}: raised {error!r}"
            assert str(error).strip(), f"{call.name}: {type(error).__name__} without a message"
        else:
            assert expect != "invalid", f"{call.name}: accepted"
            try:
                check_results(call, *results)
            except AssertionError as exc:
                raise AssertionError(f"{call.name}: {exc}") from None
        after = _snapshot(call)
        for i, (b, a) in enumerate(zip(before, after)):
            assert torch.equal(b, a), f"{call.name}: input buffer {i} was written"


def _query_tiles(heads) -> int:
    """Query tiles per key head as get_mla_metadata counts them."""
    low = (heads + 2**31) % 2**32 - 2**31  # the low 32 bits, signed, as the operator reads them
    return int((low + QUERY_TILE - 1) / QUERY_TILE)  # truncating division


def _metadata_refused(seqlens, lengths, heads, key_heads, checks) -> bool:
    """Whether get_mla_metadata must refuse the call (every other call must succeed)."""
    return (seqlens.dim() != 1 or len(lengths) >= 4096 or key_heads <= 0
            or _query_tiles(heads) <= 0 or (checks and min(lengths, default=0) < 0))


def _partitions(heads, key_heads, sm_count) -> int:
    """Rows of the plan of an accepted call: one where no partition fits."""
    return max(1, sm_count // key_heads // _query_tiles(heads))


def test_metadata_calls_raise_or_give_a_valid_plan():
    """Random lengths (negative, empty, near 2^31), head counts (zero, negative, beyond the
    multiprocessors, beyond 32 bits) and ranks: a refusal with a message exactly when the call
    cannot be planned, else the plan of the model walk, which for non-negative lengths holds the
    invariants the kernels rely on."""
    rng = random.Random(f"{SEED}-metadata")
    for index in range(METADATA_CASES):
        batch = rng.choice([0, 1, 2, 7, 100, rng.randint(1, 4200)])
        lengths = [rng.choice([0, rng.randint(1, 3000), rng.randint(1, 2**31 - 1),
                               -rng.randint(1, 2**31), 2**31 - 1]) for _ in range(batch)]
        heads = rng.choice([1, 16, 64, 65, 128, 0, -5, 2**40 + 64])
        key_heads = rng.choice([1, 1, 2, 3, 0, 200])
        sm_count = rng.choice([132, 78, 1, 160])
        seqlens = torch.tensor(lengths, dtype=torch.int32)
        if rng.random() < 0.1:
            seqlens = seqlens.view(-1, 1) if batch else seqlens.view(0, 3)
        checks = rng.random() < 0.3
        name = f"metadata case {index} (seed {SEED})"
        refused = _metadata_refused(seqlens, lengths, heads, key_heads, checks)
        previous = vesk_mla.input_checks_enabled()
        vesk_mla.set_input_checks(checks)
        try:
            with vesk_mla.sim.sm_count_set_to(sm_count):
                plan, num_splits = vesk_mla.get_mla_metadata(seqlens, heads, key_heads)
        except RuntimeError as exc:
            assert refused and str(exc).strip(), f"{name}: refused with {exc}"
            continue
        finally:
            vesk_mla.set_input_checks(previous)
        assert not refused, f"{name}: accepted"
        assert plan.shape == (_partitions(heads, key_heads, sm_count), 8), name
        rows = [r[:5] for r in plan.tolist()]
        expected_rows, expected_splits = model_plan(lengths, plan.shape[0])
        assert rows == expected_rows and num_splits.tolist() == expected_splits, name
        if min(lengths, default=0) >= 0:
            check_invariants(lengths, rows, num_splits.tolist())


# ---------------------------------------------------------------- concurrency

THREADS = 4


def test_concurrent_calls_match_single_calls():
    """Several Python threads call both simulated operators at once; every result is bitwise the
    one the same call gives alone."""
    calls = []
    for index in range(40):
        call = draw_call(index)
        if call.expect == "valid" and not call.checks:
            calls.append(call)
        if len(calls) == 2 * THREADS:
            break
    alone = [run_call(call)[0] for call in calls]
    plans_alone = [vesk_mla.get_mla_metadata(c.args["seqlens_k"], 64, 1) for c in calls]
    together = [None] * len(calls)
    plans = [None] * len(calls)
    barrier = threading.Barrier(THREADS)
    errors = []

    def worker(t):
        try:
            barrier.wait()
            for _ in range(2):
                for i in range(t, len(calls), THREADS):
                    together[i] = vesk_mla.mha_fwd_kvcache_mla(**calls[i].args)
                    plans[i] = vesk_mla.get_mla_metadata(calls[i].args["seqlens_k"], 64, 1)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    for i, call in enumerate(calls):
        for a, b in zip(alone[i], together[i]):
            assert torch.equal(_bits(a), _bits(b)), call.name
        assert torch.equal(plans_alone[i][0][:, :5], plans[i][0][:, :5]), call.name
        assert torch.equal(plans_alone[i][1], plans[i][1]), call.name
