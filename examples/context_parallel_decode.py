"""Decode context parallelism with vesk_mla over torch.distributed: each rank of a group holds a
shard of every sequence's paged latent cache, attends the step's queries to its shard, and the
ranks' partial results are gathered and merged into the attention over the whole cache.

Sharding is by whole pages: page i of a sequence (positions 64 i .. 64 i + 63) lives on rank
i % world. Each rank keeps only its own pages, in a cache of its own, with a page table and key
lengths of its own: row b of its table lists its pages of sequence b in order, and its length
of b is the number of positions it holds (0 when it holds none). Every page but a sequence's
last is full, and the last is the last of whichever rank holds it, so a shard's keys are a
contiguous run of local positions 0 .. length - 1, in the order of their absolute positions.

The merge: every rank all_gathers the shards' (out, lse) and calls
vesk_mla.merge_attention_partials, which weights each shard by exp(lse_shard - lse) (a shard
that holds no key of a row has lse +inf and is left out). With one query row per sequence
(plain decoding), or without a causal mask, attention is a sum over the keys in any order, so
this is exact.

Causal rows (seqlen_q = S > 1, e.g. speculative decoding): row s of sequence b sees the absolute
positions up to L_b - S + s, while the kernel's causal rule is relative to the lengths it is
given: with a shard's own length l it shows row s the local positions up to l - S + s. That
hides the shard's own last S - 1 - s keys from row s, which is right only on a shard that holds
all of the last S - 1 positions of the sequence; on every other shard it wrongly drops keys
(with S = 2: row 0 loses each shard's last key, though only the sequence's very last key is
hidden from it). Since a shard's local order is the absolute order, the keys that row s may see
on a shard are always a prefix of its local keys: its positions up to L_b - S + s, whose count
`visible_lengths` gives. So each row is one non-causal call with those lengths (one query row,
a plan of its own); `shard_attention` does that, which costs S reads of the shard instead of
one. A single causal call per shard would need the operator to know where the shard's keys lie
in the sequence: given, per sequence, the count of positions after the shard's last key (row s
then seeing the local positions up to length - S + s + count), it would be exact whenever no
shard boundary falls inside the sequence's last S - 1 positions, so always for S = 2; in
general it needs each local page's absolute position. The operators take neither.

    .venv/bin/python examples/context_parallel_decode.py [--world 2] [--seqlen-q 2]
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import tempfile
from dataclasses import dataclass

import torch
import torch.distributed as dist
import torch.multiprocessing as mp

import vesk_mla

PAGE_SIZE = 64
HEAD_SIZE = 576
HEAD_SIZE_V = 512


@dataclass
class Shard:
    """One rank's part of the cache: its own pages and, per sequence, their page numbers in the
    sequence (page i holds the absolute positions 64 i .. 64 i + 63)."""
    kcache: torch.Tensor        # (local pages, 64, Hk, W)
    block_table: torch.Tensor   # (B, max local pages) int32
    seqlens_k: torch.Tensor     # (B,) int32: positions held
    pages: list[list[int]]      # pages[b]: sequence pages held, in order


def deal_pages(kcache, block_table, seqlens, rank, world) -> Shard:
    """Rank `rank`'s shard of a whole cache: page i of every sequence goes to rank i % world."""
    pages = [[i for i in range(-(-n // PAGE_SIZE)) if i % world == rank] for n in seqlens]
    ids = [int(block_table[b, i]) for b, held in enumerate(pages) for i in held]
    local_cache = kcache[torch.tensor(ids, dtype=torch.long)].clone() if ids else kcache[:1].clone()
    table = torch.zeros(len(seqlens), max(1, max(len(p) for p in pages)), dtype=torch.int32)
    lengths, used = [], 0
    for b, held in enumerate(pages):
        table[b, :len(held)] = torch.arange(used, used + len(held), dtype=torch.int32)
        used += len(held)
        lengths.append(sum(min(PAGE_SIZE, seqlens[b] - PAGE_SIZE * i) for i in held))
    return Shard(local_cache, table, torch.tensor(lengths, dtype=torch.int32), pages)


def positions_after(shard: Shard, seqlens) -> list[int]:
    """Per sequence, how many of its positions lie after the shard's last key (all of them when
    the shard holds none)."""
    return [seqlens[b] - min(seqlens[b], PAGE_SIZE * (held[-1] + 1)) if held else seqlens[b]
            for b, held in enumerate(shard.pages)]


def visible_lengths(shard: Shard, seqlens, limit_from_end: int) -> torch.Tensor:
    """Per sequence, how many of the shard's positions are at most L - 1 - limit_from_end."""
    counts = []
    for b, held in enumerate(shard.pages):
        last = seqlens[b] - 1 - limit_from_end
        counts.append(sum(max(0, min(PAGE_SIZE, seqlens[b] - PAGE_SIZE * i, last + 1 - PAGE_SIZE * i))
                          for i in held))
    return torch.tensor(counts, dtype=torch.int32)


def attend(q, kcache, seqlens_k, block_table, kv_format, k_scale, softmax_scale, causal=False):
    """One attention call over a (local) cache, with its own plan: (out, lse, num_splits)."""
    hk = kcache.shape[2]
    plan, num_splits = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2] // hk, hk)
    if kv_format == "bf16":
        out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, None, HEAD_SIZE_V, seqlens_k,
                                                block_table, softmax_scale, causal, plan,
                                                num_splits)
    else:
        out, lse = vesk_mla.mha_fwd_kvcache_mla_fp8(q, kcache, kv_format, k_scale, HEAD_SIZE_V,
                                                    seqlens_k, block_table, softmax_scale,
                                                    causal, plan, num_splits)
    return out, lse, num_splits


def shard_attention(q, shard: Shard, seqlens, causal, kv_format="bf16", k_scale=None,
                    softmax_scale=HEAD_SIZE ** -0.5):
    """This shard's (out, lse) for the queries q (B, S, H, 576) of sequences of whole lengths
    `seqlens`: one call, or with causal rows one non-causal call per row over the keys it may
    see. Also returns the plans' split counts per sequence (the most over the calls)."""
    seqlen_q = q.shape[1]
    if not causal or seqlen_q == 1:
        calls = [attend(q, shard.kcache, shard.seqlens_k, shard.block_table, kv_format, k_scale,
                        softmax_scale)]
    else:
        calls = [attend(q[:, s:s + 1], shard.kcache,
                        visible_lengths(shard, seqlens, seqlen_q - 1 - s), shard.block_table,
                        kv_format, k_scale, softmax_scale) for s in range(seqlen_q)]
    splits = torch.stack([c[2].diff() for c in calls]).amax(dim=0)
    return (torch.cat([c[0] for c in calls], dim=1), torch.cat([c[1] for c in calls], dim=2),
            splits)


def gather_and_merge(out, lse, group=None):
    """all_gather the ranks' partial results and merge them (every rank gets the result)."""
    world = dist.get_world_size(group)
    out = out.contiguous()
    lse = lse.contiguous()
    outs = [torch.empty_like(out) for _ in range(world)]
    lses = [torch.empty_like(lse) for _ in range(world)]
    dist.all_gather(outs, out, group=group)
    dist.all_gather(lses, lse, group=group)
    return vesk_mla.merge_attention_partials(torch.stack(outs), torch.stack(lses))


def run_rank(rank, world, init_file, inputs, cases, result_dir):
    """One rank: joins the group, takes its shard of each cache, runs each case (kv_format,
    seqlen_q, causal) and saves the merged results, with the shards' split counts, to
    result_dir/rank<r>.pt."""
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")  # the group talks over loopback only
    torch.set_num_threads(1)
    vesk_mla.sim.set_worker_threads(1)
    dist.init_process_group("gloo", init_method=f"file://{init_file}", rank=rank,
                            world_size=world, timeout=datetime.timedelta(seconds=120))
    try:
        results = {}
        for kv_format, seqlen_q, causal in cases:
            shard = deal_pages(inputs[f"kcache_{kv_format}"], inputs["block_table"],
                               inputs["seqlens"], rank, world)
            out, lse, splits = shard_attention(inputs["queries"][seqlen_q], shard,
                                               inputs["seqlens"], causal, kv_format,
                                               inputs["k_scales"][kv_format],
                                               inputs["softmax_scale"])
            all_splits = [torch.empty_like(splits) for _ in range(world)]
            dist.all_gather(all_splits, splits)
            results[(kv_format, seqlen_q, causal)] = (*gather_and_merge(out, lse),
                                                      torch.stack(all_splits))
        torch.save(results, os.path.join(result_dir, f"rank{rank}.pt"))
    finally:
        dist.destroy_process_group()


def launch(world, inputs, cases, result_dir, timeout=240.0):
    """Starts `world` ranks (torch.multiprocessing, spawn), waits at most `timeout` seconds and
    returns each rank's results."""
    init_file = os.path.join(result_dir, "rendezvous")
    context = mp.start_processes(run_rank, args=(world, init_file, inputs, cases, result_dir),
                                 nprocs=world, join=False, start_method="spawn")
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
    while not context.join(timeout=1.0):
        if datetime.datetime.now() > deadline:
            for process in context.processes:
                if process.is_alive():
                    process.terminate()
            raise TimeoutError(f"{world} ranks did not finish within {timeout} s")
    return [torch.load(os.path.join(result_dir, f"rank{r}.pt")) for r in range(world)]


def make_inputs(seqlens, seqlens_q, heads, seed=0):
    """A batch of sequences: queries, a bf16 cache and the same rows written to an "fp8_576" and
    an "fp8_656" cache by vesk_mla.write_kv_cache (on the simulated device), pages in shuffled
    order."""
    gen = torch.Generator().manual_seed(seed)
    num_pages = sum(-(-n // PAGE_SIZE) for n in seqlens)
    rows = torch.randn(num_pages * PAGE_SIZE, HEAD_SIZE, generator=gen).bfloat16()
    k_scale = 2.0 ** -5
    latent, rope = rows[:, :HEAD_SIZE_V].contiguous(), rows[:, HEAD_SIZE_V:].contiguous()
    k_scales = {"bf16": None, "fp8_576": k_scale, "fp8_656": None}
    caches = {"bf16": rows.view(num_pages, PAGE_SIZE, 1, HEAD_SIZE)}
    for kv_format, dtype, width in (("fp8_576", torch.float8_e4m3fn, HEAD_SIZE),
                                    ("fp8_656", torch.uint8, 656)):
        caches[kv_format] = torch.zeros(num_pages, PAGE_SIZE, 1, width, dtype=dtype)
        vesk_mla.write_kv_cache(latent, rope, caches[kv_format], torch.arange(rows.shape[0]),
                                kv_format, k_scales[kv_format])
    order = torch.randperm(num_pages, generator=gen).int()
    table = torch.zeros(len(seqlens), max(1, max(-(-n // PAGE_SIZE) for n in seqlens)),
                        dtype=torch.int32)
    used = 0
    for b, n in enumerate(seqlens):
        pages = -(-n // PAGE_SIZE)
        table[b, :pages] = order[used:used + pages]
        used += pages
    queries = {s: torch.randn(len(seqlens), s, heads, HEAD_SIZE, generator=gen).bfloat16()
               for s in seqlens_q}
    return {"queries": queries,
            **{f"kcache_{kv_format}": cache for kv_format, cache in caches.items()},
            "k_scales": k_scales, "block_table": table,
            "seqlens": list(seqlens), "softmax_scale": HEAD_SIZE ** -0.5}


def whole_cache_attention(inputs, kv_format, seqlen_q, causal):
    """The single-process attention over the whole cache, for comparison."""
    q, table = inputs["queries"][seqlen_q], inputs["block_table"]
    seqlens_k = torch.tensor(inputs["seqlens"], dtype=torch.int32)
    plan, num_splits = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
    if kv_format == "bf16":
        return vesk_mla.mha_fwd_kvcache_mla(q, inputs["kcache_bf16"], None, HEAD_SIZE_V,
                                            seqlens_k, table, inputs["softmax_scale"], causal,
                                            plan, num_splits)
    return vesk_mla.mha_fwd_kvcache_mla_fp8(q, inputs[f"kcache_{kv_format}"], kv_format,
                                            inputs["k_scales"][kv_format], HEAD_SIZE_V,
                                            seqlens_k, table, inputs["softmax_scale"], causal,
                                            plan, num_splits)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--world", type=int, default=2)
    parser.add_argument("--seqlen-q", type=int, default=2)
    args = parser.parse_args(argv)
    # Sequence lengths: across page boundaries, shorter than the group, one empty.
    inputs = make_inputs([200, 64, 0, 130, 1], [args.seqlen_q], heads=16)
    cases = [(kv_format, args.seqlen_q, True) for kv_format in ("bf16", "fp8_576", "fp8_656")]
    with tempfile.TemporaryDirectory() as result_dir:
        ranks = launch(args.world, inputs, cases, result_dir)
    for case in cases:
        whole = whole_cache_attention(inputs, *case)
        for rank, results in enumerate(ranks):
            out, lse, _ = results[case]
            finite = torch.isfinite(whole[1])
            print(f"rank {rank} {case[0]:8} causal, seqlen_q {args.seqlen_q}: max |out - whole "
                  f"cache's| {float((out.float() - whole[0].float()).abs().max()):.3e}, max |lse - "
                  f"whole cache's| {float((lse - whole[1])[finite].abs().max()):.3e}, rows no "
                  f"rank saw agree: {bool(torch.equal(torch.isinf(lse), ~finite))}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
