"""One decode step of a model-shaped batch: plan, attention, check against the float64
reference, timing.

Runs on a Hopper GPU (compute capability 9.0) when one is present, else on the simulated device
with CPU tensors. Prints the shapes, the work plan, the largest errors of the output and the
log-sum-exp with their ratio to the error budget, and the time per call (on a GPU also TFLOPS
and GB/s). Exits with status 1 when the result is outside the budget.

    .venv/bin/python bench/decode_step.py [--seqlens 1000,5000,37,2300] [--device sim]
        [--sim-memory-checks off] [--sim-iters 5]
"""

from __future__ import annotations

import argparse
import math
import sys
import time

import torch

import vesk_mla
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare,
                                        reference_attention, splits_per_sequence)

DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16}
QUERY_TILE = 64
COMBINE_INSTANCES = (32, 64, 96, 128, 160)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seqlens", default="1000,5000,37,2300",
                   help="comma-separated key lengths, one per sequence")
    p.add_argument("--heads", type=int, default=128, help="query heads")
    p.add_argument("--heads-k", type=int, default=1, help="key heads")
    p.add_argument("--seqlen-q", type=int, default=1, help="query rows per sequence")
    p.add_argument("--causal", action="store_true")
    p.add_argument("--dtype", choices=sorted(DTYPES), default="bf16")
    p.add_argument("--device", choices=("auto", "cuda", "sim"), default="auto")
    p.add_argument("--iters", type=int, default=50, help="timed calls on a GPU")
    p.add_argument("--sim-iters", type=int, default=1,
                   help="timed calls on the simulated device (the median is shown)")
    p.add_argument("--sim-memory-checks", choices=("on", "off"), default="on",
                   help="the simulated device's check of every global access")
    p.add_argument("--seed", type=int, default=0)
    return p.parse_args()


def pick_device(choice: str) -> torch.device:
    hopper = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if choice == "cuda" and not hopper:
        sys.exit("no GPU of compute capability 9.0 available")
    if choice == "cuda" or (choice == "auto" and hopper):
        return torch.device("cuda")
    return torch.device("cpu")


def make_batch(seqlens, heads, heads_k, seqlen_q, dtype, seed):
    """Random queries and cache; each sequence's pages are scattered over the cache."""
    gen = torch.Generator().manual_seed(seed)
    pages = [-(-n // PAGE_SIZE) for n in seqlens]
    num_blocks = sum(pages)
    q = torch.randn(len(seqlens), seqlen_q, heads, HEAD_SIZE, generator=gen).to(dtype)
    kcache = torch.randn(num_blocks, PAGE_SIZE, heads_k, HEAD_SIZE, generator=gen).to(dtype)
    order = torch.randperm(num_blocks, generator=gen).to(torch.int32)
    table = torch.full((len(seqlens), max(pages)), -1, dtype=torch.int32)
    start = 0
    for b, n in enumerate(pages):
        table[b, :n] = order[start:start + n]
        start += n
    return q, kcache, torch.tensor(seqlens, dtype=torch.int32), table


def work_counts(seqlens, heads, heads_k, seqlen_q):
    flops = sum(2 * heads * seqlen_q * n * (HEAD_SIZE + HEAD_SIZE_V) for n in seqlens)
    bytes_moved = sum(2 * (n * HEAD_SIZE * heads_k + heads * seqlen_q * (HEAD_SIZE + HEAD_SIZE_V))
                      for n in seqlens)
    return flops, bytes_moved


def time_call(fn, device, iters, sim_iters):
    """Seconds per call: CUDA events over `iters` calls on a GPU (CPU time None), else the
    medians of the wall and the process CPU time (all simulator threads) of `sim_iters` calls."""
    if device.type != "cuda":
        wall, cpu = [], []
        for _ in range(max(1, sim_iters)):
            start, start_cpu = time.perf_counter(), time.process_time()
            fn()
            wall.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
        return sorted(wall)[len(wall) // 2], sorted(cpu)[len(cpu) // 2]
    fn()
    torch.cuda.synchronize()
    begin, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    begin.record()
    for _ in range(iters):
        fn()
    end.record()
    torch.cuda.synchronize()
    return begin.elapsed_time(end) / 1e3 / iters, None


def main() -> int:
    args = parse_args()
    seqlens = [int(x) for x in args.seqlens.split(",")]
    dtype = DTYPES[args.dtype]
    device = pick_device(args.device)
    scale = 1.0 / math.sqrt(HEAD_SIZE)
    group = args.heads // args.heads_k
    rows = args.seqlen_q * group

    q, kcache, seqlens_k, table = make_batch(seqlens, args.heads, args.heads_k, args.seqlen_q,
                                             dtype, args.seed)
    dq, dk, ds, dt = (t.to(device) for t in (q, kcache, seqlens_k, table))
    dv = dk[..., :HEAD_SIZE_V]
    if device.type != "cuda":
        vesk_mla.sim.set_memory_checks(args.sim_memory_checks == "on")
    metadata, num_splits = vesk_mla.get_mla_metadata(ds, rows, args.heads_k)

    def step():
        return vesk_mla.mha_fwd_kvcache_mla(dq, dk, dv, HEAD_SIZE_V, ds, dt, scale, args.causal,
                                            metadata, num_splits)

    out, lse = step()
    if device.type == "cuda":
        torch.cuda.synchronize()
    splits = splits_per_sequence(num_splits)
    ref = reference_attention(q, kcache, table, seqlens_k, scale, args.causal)
    result = compare(out, lse, ref, dtype, splits)
    seconds, cpu_seconds = time_call(step, device, args.iters, args.sim_iters)

    partitions = metadata.shape[0]
    combine = next((n for n in COMBINE_INSTANCES if partitions <= n), None)
    where = (f"GPU ({torch.cuda.get_device_name()})" if device.type == "cuda"
             else f"simulated device ({vesk_mla.sim.sm_count()} SMs, CPU tensors, memory "
                  f"checks {args.sim_memory_checks})")
    rows_out = [
        ("device", where),
        ("q", f"{tuple(q.shape)} {args.dtype}  (batch, seqlen_q, heads, head size)"),
        ("kv cache", f"{tuple(kcache.shape)}  (pages, page size, key heads, head size), "
                     f"value size {HEAD_SIZE_V}"),
        ("key lengths", ", ".join(map(str, seqlens))),
        ("causal", str(args.causal and args.seqlen_q > 1)),
        ("regrouped", f"{rows} query rows x {args.heads_k} key heads, "
                      f"{-(-rows // QUERY_TILE)} query tiles"),
        ("partitions", f"{partitions} (combine instance {combine})"),
        ("pieces per sequence", ", ".join(map(str, splits))),
        ("max |out - ref|", f"{result.max_out_error:.3e}  ({result.worst_out_ratio:.3f} of "
                            "the error budget)"),
        ("max |lse - ref|", f"{result.max_lse_error:.3e}  ({result.worst_lse_ratio:.3f} of "
                            "the error budget)"),
        ("time per call", f"{seconds * 1e6:.1f} us" if device.type == "cuda"
                          else f"{seconds:.2f} s ({cpu_seconds:.2f} s of CPU time)"),
    ]
    if device.type == "cuda":
        flops, bytes_moved = work_counts(seqlens, args.heads, args.heads_k, args.seqlen_q)
        rows_out += [("TFLOPS", f"{flops / seconds / 1e12:.1f}"),
                     ("GB/s", f"{bytes_moved / seconds / 1e9:.0f}")]
    rows_out.append(("check", "passed" if result.ok else f"FAILED: {result.message}"))

    width = max(len(k) for k, _ in rows_out)
    print("decode step, multi-head latent attention over a paged cache")
    for key, value in rows_out:
        print(f"  {key:<{width}}  {value}")
    return 0 if result.ok else 1


if __name__ == "__main__":
    sys.exit(main())
