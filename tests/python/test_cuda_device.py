"""What can only be checked on a Hopper GPU: a decode step captured in a CUDA graph and
replayed, and the real kernels (attention and the cache writer) against the simulated device
(torch.compile on CUDA is the CUDA variant of the compile test of the public operators). Skipped,
with the reason, where no compute-capability-9.0 GPU is present."""

from __future__ import annotations

import pytest
import torch

import vesk_mla
from conftest import requires_hopper
from vesk_mla.testing.reference import (HEAD_SIZE_V, compare, reference_attention,
                                        splits_per_sequence)
from test_public_operators import assert_bitwise_equal, make_call

pytestmark = requires_hopper

# Lengths of the four slots of each replayed step: at most 5 pages each, one padded slot.
GRAPH_STEPS = [(1, 300, 64, 0), (65, 130, 1, 250), (320, 0, 200, 5)]
GRAPH_PAGES, GRAPH_TABLE_WIDTH = 24, 5


def _attention(args):
    return vesk_mla.mha_fwd_kvcache_mla(*args)


def _graph_step_inputs(seed, seqlens):
    """A step's arguments with the shapes the graph was captured with: a cache of 24 pages and a
    page table of 5 distinct random pages per slot."""
    args = list(make_call(2, 64, seqlens, True, seed=seed, num_pages=GRAPH_PAGES, device="cuda"))
    gen = torch.Generator().manual_seed(seed)
    pages = torch.randperm(GRAPH_PAGES, generator=gen)[:len(seqlens) * GRAPH_TABLE_WIDTH]
    args[5] = pages.view(len(seqlens), GRAPH_TABLE_WIDTH).to(torch.int32).cuda()
    return args


def test_cuda_graph_replays_match_eager_calls():
    """Plan outside the graph, attention inside: each replay with new query and cache contents
    and new lengths (same batch size and page-table width) is bitwise an eager call."""
    static = _graph_step_inputs(0, GRAPH_STEPS[0])
    _attention(static)  # warm-up outside the capture
    torch.cuda.synchronize()
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        captured = _attention(static)
    for seed, seqlens in enumerate(GRAPH_STEPS, start=1):
        new = _graph_step_inputs(seed, seqlens)
        for index in (0, 1, 4, 5, 8, 9):  # q, kcache, seqlens_k, block_table and the new plan
            static[index].copy_(new[index])
        graph.replay()
        eager = _attention(new)
        torch.cuda.synchronize()
        assert_bitwise_equal(captured, eager)
        ref = reference_attention(new[0].cpu(), new[1].cpu(), new[5].cpu(), new[4].cpu(),
                                  new[6], True)
        result = compare(captured[0].cpu(), captured[1].cpu(), ref, torch.bfloat16,
                         splits_per_sequence(new[9].cpu()))
        assert result.ok, result.message


def test_real_kernels_against_the_simulated_device():
    """The plan is integer arithmetic: bitwise the simulated device's for the GPU's multiprocessor
    count. Attention is not: the tensor cores' accumulation order and rounding and the hardware
    ex2/lg2 differ from their host models, so both results are held to the float64 budget and to
    each other within the sum of their budgets."""
    sms = torch.cuda.get_device_properties(0).multi_processor_count
    for seqlens, s0, h0 in [((1000, 5000, 37, 0), 1, 128), ((65, 129, 1), 2, 64)]:
        real = make_call(s0, h0, seqlens, True, seed=7, device="cuda")
        with vesk_mla.sim.sm_count_set_to(sms):
            sim = make_call(s0, h0, seqlens, True, seed=7, device="cpu")
        assert torch.equal(real[8].cpu(), sim[8]) and torch.equal(real[9].cpu(), sim[9])
        ref = reference_attention(sim[0], sim[1], sim[5], sim[4], sim[6], True)
        splits = splits_per_sequence(sim[9])
        real_out, real_lse = (t.cpu() for t in _attention(real))
        sim_out, sim_lse = _attention(sim)
        for out, lse in ((real_out, real_lse), (sim_out, sim_lse)):
            result = compare(out, lse, ref, torch.bfloat16, splits)
            assert result.ok, result.message
        assert real_out.shape == sim_out.shape == (len(seqlens), s0, h0, HEAD_SIZE_V)


def test_cache_writer_on_the_gpu_is_bitwise_the_simulated_device():
    """The writer's arithmetic (widening, true division, saturating narrowing) is exact, so the
    GPU's rows are the simulated device's bit for bit, in every layout and input type."""
    from test_write_kv_cache import FORMATS, as_bytes, dirty_cache, make_inputs, make_slots

    for kv_format in FORMATS:
        for dtype in (torch.bfloat16, torch.float16):
            latent, rope = make_inputs(45, dtype, seed=11)
            slots = make_slots(45, 3 * 64, seed=12)
            k_scale = 0.0137 if kv_format == "fp8_576" else None
            sim = dirty_cache(3, kv_format, dtype)
            real = sim.cuda()
            vesk_mla.write_kv_cache(latent, rope, sim, slots, kv_format, k_scale)
            vesk_mla.write_kv_cache(latent.cuda(), rope.cuda(), real, slots.cuda(), kv_format,
                                    k_scale)
            assert torch.equal(as_bytes(real.cpu()), as_bytes(sim)), (kv_format, dtype)


def test_cache_writer_refuses_tensors_on_two_devices():
    latent = torch.zeros(2, 512, dtype=torch.bfloat16, device="cuda")
    rope = torch.zeros(2, 64, dtype=torch.bfloat16, device="cuda")
    kcache = torch.zeros(1, 64, 1, 656, dtype=torch.uint8)
    with pytest.raises(RuntimeError, match="kcache must be on latent's device"):
        vesk_mla.write_kv_cache(latent, rope, kcache, torch.arange(2, device="cuda"), "fp8_656")
