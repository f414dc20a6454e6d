"""Benchmark of decode attention over the field's shape table, with PyTorch's attention as the
baseline.

    .venv/bin/python bench/benchmark.py [--device auto|cuda|sim] [--out build/bench]

Shapes: batch 128; seqlen_q 1 and 2; 16, 32, 64 and 128 query heads on one key head; key
lengths 4096 and 8192, fixed or varied (normal around the length with half of it as deviation,
clipped to [seqlen_q, twice the length]); causal; bfloat16.

On a Hopper GPU every shape is timed with CUDA events after warm-up, the L2 cache flushed
before each timed call; the kernel's time is that of `mha_fwd_kvcache_mla` (the work plan is
made once per shape), the baseline's that of `torch.nn.functional.scaled_dot_product_attention`
over the same batch with its pages gathered into dense keys and values beforehand. TFLOPS and
GB/s are counted as the field does:

    FLOPs = sum_b 2 h_q s_q s_k (576 + 512)
    bytes = sum_b 2 (s_k 576 h_kv + h_q s_q (576 + 512))

Without a GPU the same table runs on the simulated device at a reduced size (batch 2, key
lengths 256 and 512) to check every result, and the baseline's, against the float64 reference
(on a GPU the reference checks the first two sequences of each batch);
its times are the CPU's and say nothing about a GPU. In both modes each row also carries the
static model's H800 prediction for the full-size shape (MODELLED, not measured; see
bench/static_report.py), when the real module can be read: the key loop alone (every key block
spread evenly over the SMs at the modelled time per block) and the whole call (launches, the
work plan's slowest partition with its pipeline fills and epilogues, the combine kernel).

A second table gives the modelled end-to-end figures of whole calls beside those of their key
loops (one and four query tiles, 4096 keys per sequence, batch 8, 32 and 128, the nominal and
the pessimistic corner of the model).

Writes benchmark.csv, benchmark.png (TFLOPS and GB/s per shape) and, with the model,
modelled_calls.csv into --out.
"""

from __future__ import annotations

import argparse
import csv
import random
import sys
import time
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path

import torch

import vesk_mla
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare,
                                        reference_attention, splits_per_sequence, visible_keys)

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

QUERY_TILE = 64
FULL = {"batch": 128, "lengths": (4096, 8192)}
REDUCED = {"batch": 2, "lengths": (256, 512)}
SEQLENS_Q = (1, 2)
HEADS_Q = (16, 32, 64, 128)
HEADS_KV = 1
SOFTMAX_SCALE = HEAD_SIZE ** -0.5
# On a GPU the float64 reference checks this many sequences of each full-size batch.
CHECKED_SEQUENCES_GPU = 2
# A baseline result is checked against the reference to this fraction of the output's largest
# magnitude: PyTorch's attention is not held to the kernel's error budget.
BASELINE_TOLERANCE = 2e-2


@dataclass(frozen=True)
class Shape:
    batch: int
    seqlen_q: int
    heads_q: int
    heads_kv: int
    seqlen_k: int  # the fixed length, or the mean of varied ones
    varied: bool
    causal: bool = True

    @property
    def name(self) -> str:
        kind = "var" if self.varied else "fix"
        return f"sq{self.seqlen_q} h{self.heads_q} sk{self.seqlen_k}{kind}"

    def seqlens(self, seed: int) -> list[int]:
        if not self.varied:
            return [self.seqlen_k] * self.batch
        rng = random.Random(seed)
        return [int(min(max(rng.normalvariate(self.seqlen_k, self.seqlen_k / 2),
                            self.seqlen_q), 2 * self.seqlen_k)) for _ in range(self.batch)]


def shape_table(size: dict) -> list[Shape]:
    return [Shape(size["batch"], sq, h, HEADS_KV, sk, varied)
            for sq in SEQLENS_Q for h in HEADS_Q for sk in size["lengths"]
            for varied in (False, True)]


def work_counts(seqlens: list[int], heads_q: int, heads_kv: int, seqlen_q: int):
    """The field's FLOPs and bytes of one call."""
    flops = sum(2 * heads_q * seqlen_q * n * (HEAD_SIZE + HEAD_SIZE_V) for n in seqlens)
    moved = sum(2 * (n * HEAD_SIZE * heads_kv + heads_q * seqlen_q * (HEAD_SIZE + HEAD_SIZE_V))
                for n in seqlens)
    return flops, moved


# ---------------------------------------------------------------------------- inputs


@dataclass
class Batch:
    q: torch.Tensor  # (B, S, H, 576)
    kcache: torch.Tensor  # (pages, 64, Hk, 576)
    seqlens_k: torch.Tensor  # (B,) int32
    block_table: torch.Tensor  # (B, max pages) int32
    seqlens: list[int]


def make_batch(shape: Shape, dtype, device, seed: int) -> Batch:
    """Random queries and cache, generated on `device`; each sequence's pages are scattered."""
    seqlens = shape.seqlens(seed)
    pages = [-(-n // PAGE_SIZE) for n in seqlens]
    gen = torch.Generator(device=device).manual_seed(seed)
    q = torch.randn(shape.batch, shape.seqlen_q, shape.heads_q, HEAD_SIZE, generator=gen,
                    device=device, dtype=dtype)
    kcache = torch.randn(sum(pages), PAGE_SIZE, shape.heads_kv, HEAD_SIZE, generator=gen,
                         device=device, dtype=dtype)
    order = torch.randperm(sum(pages), generator=torch.Generator().manual_seed(seed))
    table = torch.zeros(shape.batch, max(pages), dtype=torch.int32)
    start = 0
    for b, n in enumerate(pages):
        table[b, :n] = order[start:start + n].to(torch.int32)
        start += n
    return Batch(q, kcache, torch.tensor(seqlens, dtype=torch.int32, device=device),
                 table.to(device), seqlens)


def gathered(batch: Batch, causal: bool):
    """Dense keys, values and the visibility mask of PyTorch's attention over the batch's pages:
    k (B, Hk, L, 576), v (B, Hk, L, 512), mask (B, 1, S, L) with L the longest sequence."""
    longest = max(batch.seqlens)
    pages = -(-longest // PAGE_SIZE)
    rows = batch.kcache[batch.block_table[:, :pages].long()]  # (B, pages, 64, Hk, D)
    b, _, _, hk, d = rows.shape
    k = rows.reshape(b, pages * PAGE_SIZE, hk, d)[:, :longest].transpose(1, 2)
    s0 = batch.q.shape[1]
    mask = torch.zeros(b, 1, s0, longest, dtype=torch.bool, device=k.device)
    for i, n in enumerate(batch.seqlens):
        mask[i, 0, :, :n] = visible_keys(n, s0, causal).to(k.device)
    return k.contiguous(), k[..., :HEAD_SIZE_V].contiguous(), mask


def baseline_call(batch: Batch, k, v, mask):
    q = batch.q.transpose(1, 2)  # (B, H, S, 576)
    out = torch.nn.functional.scaled_dot_product_attention(
        q, k, v, attn_mask=mask, scale=SOFTMAX_SCALE, enable_gqa=True)
    return out.transpose(1, 2)  # (B, S, H, 512)


# ---------------------------------------------------------------------------- timing


class L2Flush:
    """Overwrites a buffer twice the size of the GPU's L2 cache."""

    def __init__(self, device):
        size = torch.cuda.get_device_properties(device).L2_cache_size
        self.buf = torch.empty(2 * size, dtype=torch.int8, device=device)

    def __call__(self):
        self.buf.zero_()


def time_gpu(fn, flush: L2Flush, warmup: int, iters: int) -> float:
    """Median seconds per call: CUDA events around each call, the L2 flushed before each."""
    for _ in range(warmup):
        fn()
    starts = [torch.cuda.Event(enable_timing=True) for _ in range(iters)]
    ends = [torch.cuda.Event(enable_timing=True) for _ in range(iters)]
    for s, e in zip(starts, ends):
        flush()
        s.record()
        fn()
        e.record()
    torch.cuda.synchronize()
    times = sorted(s.elapsed_time(e) for s, e in zip(starts, ends))
    return times[len(times) // 2] / 1e3


def time_cpu(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# ---------------------------------------------------------------------------- the model


class Model:
    """The static model's H800 time of a full-size shape (MODELLED, nominal corner): the key
    loop alone, every SM computing its share of (query tile, key block) pairs at the modelled
    time per key block for the number of query tiles that share each key block; and the whole
    call from the work plan (`perf_model.call_time`)."""

    def __init__(self, loops, sms: int, pipeline=None, features=None, fig=None, exits=None):
        import perf_model

        self.loops, self.sms, self.pm = loops, sms, perf_model
        self.pipeline, self.features = pipeline, features or perf_model.CallFeatures()
        self.exits = exits or {}  # static_report.Instance.exits: the drain replay's paths
        self.period = {}
        self.fig = replace(fig or perf_model.NOMINAL, sms=sms)

    def in_corner(self, fig) -> "Model":
        return Model(self.loops, self.sms, self.pipeline, self.features, fig, self.exits)

    def _loop(self, tiles: int, streaming_sms: int | None = None, cut: bool | None = None):
        """The key loop in this model's corner, with HBM shared by `streaming_sms` SMs (every
        SM by default); the nominal and pessimistic corners no faster than the corners with
        better figures (perf_model.simulate_corners). With `cut` (True or False) the drain
        replay of a piece of a cut or a whole sequence."""
        key = (tiles, streaming_sms or self.sms, cut)
        if key not in self.period:
            drain = None if cut is None else self.pm.Drain(self.exits[not cut])
            corners = [(n, replace(f, sms=self.sms)) for n, f in self.pm.CORNERS]
            mine = next((n for n, f in corners if f == self.fig), None)
            if mine in ("nominal", "pessimistic"):
                self.period[key] = self.pm.simulate_corners(self.loops, tiles, self.pipeline,
                                                            corners, key[1], drain)[mine]
            else:
                self.period[key] = self.pm.simulate(self.loops, self.fig, tiles,
                                                    pipeline=self.pipeline,
                                                    streaming_sms=key[1], drain=drain)
        return self.period[key]

    def seconds(self, shape: Shape, seqlens: list[int]) -> float:
        tiles = -(-shape.seqlen_q * shape.heads_q // shape.heads_kv // QUERY_TILE)
        blocks = sum(-(-n // PAGE_SIZE) for n in seqlens) * tiles * shape.heads_kv
        return blocks / self.sms * self._loop(tiles).period_us * 1e-6

    def call(self, shape: Shape, seqlens: list[int]):
        """The modelled call (perf_model.CallTime); None when the work plan cannot be made (the
        planner runs on the simulated device)."""
        import static_report

        call = self.pm.CallShape(shape.batch, shape.seqlen_q, shape.heads_q, shape.heads_kv)
        try:
            plan = static_report.work_plan(seqlens, call, self.sms)
        except ImportError:
            return None
        busy = self.pm.streaming_sms(plan, call, self.sms)
        return self.pm.call_time(self._loop(call.tiles), plan, call, self.features,
                                 lambda sms: self._loop(call.tiles, sms),
                                 (lambda cut: self._loop(call.tiles, busy, cut))
                                 if self.exits else None)

    def call_seconds(self, shape: Shape, seqlens: list[int]) -> float | None:
        c = self.call(shape, seqlens)
        return None if c is None else c.total_us * 1e-6


def load_model(dtype_label: str) -> tuple[Model | None, str]:
    try:
        import static_report

        path = static_report.module_path()
        instances = static_report.build_report(path, simulate=False)
    except Exception as e:  # the model is a column of the report, not a condition for it
        return None, f"no model ({type(e).__name__}: {e})"
    # 64-row pages (the table's) run the warp-specialised kernel where the module has one.
    inst = None
    for label in (f"{dtype_label} causal ws", f"{dtype_label} causal"):
        inst = next((i for i in instances if i.label == label and i.loops), None)
        if inst is not None:
            break
    if inst is None:
        return None, f"no model (no key loops found for {label})"
    return (Model(inst.loops, 132, inst.pipeline, inst.features, exits=inst.exits),
            f"model of the {label} instance of {Path(path).name}")


# ---------------------------------------------------------------------------- one shape


@dataclass
class Row:
    shape: str  # the shape run
    full_shape: str  # the full-size shape of the table (the one the modelled columns are for)
    batch: int
    seqlen_q: int
    heads_q: int
    heads_kv: int
    seqlen_k: int
    lengths: str
    causal: bool
    device: str
    kernel_us: float
    kernel_tflops: float | None
    kernel_gbs: float | None
    baseline_us: float
    baseline_tflops: float | None
    baseline_gbs: float | None
    check: str
    error_ratio: float  # largest error over the error budget (out and lse)
    baseline_error: float  # largest |baseline - reference| over max |reference|
    modelled_us: float | None = None  # full-size shape, H800, MODELLED: the key loop alone
    modelled_tflops: float | None = None
    modelled_gbs: float | None = None
    modelled_call_us: float | None = None  # the same, the whole call
    modelled_call_tflops: float | None = None
    modelled_call_gbs: float | None = None
    notes: list = field(default_factory=list)


def run_shape(shape: Shape, full: Shape, dtype, device, model: Model | None, seed: int,
              warmup: int, iters: int, flush) -> Row:
    batch = make_batch(shape, dtype, device, seed)
    rows_per_head = shape.seqlen_q * shape.heads_q // shape.heads_kv
    metadata, num_splits = vesk_mla.get_mla_metadata(batch.seqlens_k, rows_per_head,
                                                     shape.heads_kv)

    def kernel():
        return vesk_mla.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :HEAD_SIZE_V],
                                            HEAD_SIZE_V, batch.seqlens_k, batch.block_table,
                                            SOFTMAX_SCALE, shape.causal, metadata, num_splits)

    k, v, mask = gathered(batch, shape.causal)

    def baseline():
        return baseline_call(batch, k, v, mask)

    out, lse = kernel()
    base_out = baseline()
    gpu = device.type == "cuda"
    if gpu:
        torch.cuda.synchronize()
        kernel_s = time_gpu(kernel, flush, warmup, iters)
        baseline_s = time_gpu(baseline, flush, warmup, iters)
    else:
        kernel_s = time_cpu(kernel)
        baseline_s = time_cpu(baseline)

    n = CHECKED_SEQUENCES_GPU if gpu else shape.batch
    ref = reference_attention(batch.q[:n], batch.kcache, batch.block_table[:n],
                              batch.seqlens_k[:n], SOFTMAX_SCALE, shape.causal)
    result = compare(out[:n], lse[:n], ref, dtype, splits_per_sequence(num_splits)[:n])
    scale = float(ref.out.abs().max())
    base_err = float((base_out[:n].detach().cpu().double() - ref.out).abs().max()) / max(
        scale, 1e-30)
    check = "passed" if result.ok else f"FAILED: {result.message}"
    if base_err > BASELINE_TOLERANCE:
        check += f"; baseline off by {base_err:.2g} of max |ref|"

    flops, moved = work_counts(batch.seqlens, shape.heads_q, shape.heads_kv, shape.seqlen_q)
    row = Row(shape.name, full.name, shape.batch, shape.seqlen_q, shape.heads_q, shape.heads_kv,
              shape.seqlen_k, "varied" if shape.varied else "fixed", shape.causal,
              torch.cuda.get_device_name(device) if gpu else "simulated device (CPU)",
              kernel_s * 1e6, flops / kernel_s / 1e12 if gpu else None,
              moved / kernel_s / 1e9 if gpu else None, baseline_s * 1e6,
              flops / baseline_s / 1e12 if gpu else None,
              moved / baseline_s / 1e9 if gpu else None, check,
              max(result.worst_out_ratio, result.worst_lse_ratio), base_err)
    if model is not None:
        full_lens = full.seqlens(seed)
        seconds = model.seconds(full, full_lens)
        f_flops, f_moved = work_counts(full_lens, full.heads_q, full.heads_kv, full.seqlen_q)
        row.modelled_us = seconds * 1e6
        row.modelled_tflops = f_flops / seconds / 1e12
        row.modelled_gbs = f_moved / seconds / 1e9
        call = model.call_seconds(full, full_lens)
        if call is not None:
            row.modelled_call_us = call * 1e6
            row.modelled_call_tflops = f_flops / call / 1e12
            row.modelled_call_gbs = f_moved / call / 1e9
    return row


# ---------------------------------------------------------------------------- output


def write_csv(rows: list[Row], path: Path):
    with open(path, "w", newline="") as f:
        fields = [k for k in asdict(rows[0]) if k != "notes"]
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in rows:
            d = asdict(r)
            d.pop("notes")
            w.writerow({k: (f"{v:.6g}" if isinstance(v, float) else v) for k, v in d.items()})


def plot(rows: list[Row], path: Path, gpu: bool):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r.full_shape for r in rows]
    x = range(len(rows))
    fig, axes = plt.subplots(2, 1, figsize=(max(10, 0.45 * len(rows)), 8), sharex=True)
    series = []
    if gpu:
        series += [("vesk_mla (measured)", "kernel", "tab:blue"),
                   ("PyTorch SDPA (measured)", "baseline", "tab:gray")]
    if any(r.modelled_us for r in rows):
        series.append(("vesk_mla, H800 MODELLED key loop", "modelled", "tab:orange"))
        series.append(("vesk_mla, H800 MODELLED per call", "modelled_call", "tab:red"))
    width = 0.8 / max(len(series), 1)
    for ax, unit, label in ((axes[0], "tflops", "TFLOPS"), (axes[1], "gbs", "GB/s")):
        for i, (name, key, color) in enumerate(series):
            vals = [getattr(r, f"{key}_{unit}") or 0.0 for r in rows]
            ax.bar([xi + (i - (len(series) - 1) / 2) * width for xi in x], vals, width,
                   label=name, color=color, hatch="//" if key.startswith("modelled") else None,
                   edgecolor="white" if key.startswith("modelled") else None)
        ax.set_ylabel(label)
        ax.grid(axis="y", alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
    where = rows[0].device if gpu else "no GPU: H800 figures MODELLED from the SASS"
    axes[0].set_title(f"MLA decode, batch {FULL['batch']}, 1 key head, causal, bf16 — {where}",
                      fontsize=10)
    axes[1].set_xticks(list(x))
    axes[1].set_xticklabels(names, rotation=70, fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def print_table(rows: list[Row], gpu: bool, model_note: str):
    modelled = (f"{'H800 MODELLED: key loop us':>27}{'TFLOPS':>8}{'GB/s':>7}"
                f"{'per call us':>13}{'TFLOPS':>8}{'GB/s':>7}")
    if gpu:
        head = (f"{'shape':<22}{'kernel us':>11}{'TFLOPS':>8}{'GB/s':>7}{'SDPA us':>11}"
                f"{'TFLOPS':>8}{'GB/s':>7}   {modelled}  check")
    else:
        head = (f"{'shape run (reduced)':<20}{'sim s':>7}{'err/budget':>11}{'SDPA err':>10}   "
                f"{'full-size shape':<21}{modelled}  check")
    print(head)
    for r in rows:
        loop = (f"{r.modelled_us:>27.0f}{r.modelled_tflops:>8.0f}{r.modelled_gbs:>7.0f}"
                if r.modelled_us else f"{'-':>27}{'-':>8}{'-':>7}")
        call = (f"{r.modelled_call_us:>13.0f}{r.modelled_call_tflops:>8.0f}"
                f"{r.modelled_call_gbs:>7.0f}" if r.modelled_call_us else
                f"{'-':>13}{'-':>8}{'-':>7}")
        model = loop + call
        if gpu:
            print(f"{r.shape:<22}{r.kernel_us:>11.1f}{r.kernel_tflops:>8.0f}{r.kernel_gbs:>7.0f}"
                  f"{r.baseline_us:>11.1f}{r.baseline_tflops:>8.0f}{r.baseline_gbs:>7.0f}   "
                  f"{model}  {r.check}")
        else:
            print(f"{r.shape:<20}{r.kernel_us / 1e6:>7.2f}{r.error_ratio:>11.3f}"
                  f"{r.baseline_error:>10.1e}   {r.full_shape:<21}{model}  {r.check}")
    print(f"modelled columns: {model_note}, nominal corner; key loop = the key blocks alone, per "
          "call = launches, the work plan's slowest partition (pipeline fills, key blocks, "
          "epilogues) and the combine kernel; not measurements")


# The modelled end-to-end table: per call, one key head, every sequence CALL_SEQLEN_K keys,
# bf16, in these batches, for one query tile (16 heads, one query row) and four (128 heads, two
# query rows), in the model's nominal and pessimistic corners.
CALL_BATCHES = (8, 32, 128)
CALL_SHAPES = ((1, 16), (2, 128))
CALL_SEQLEN_K = 4096
CALL_CORNERS = ("nominal", "pessimistic")


@dataclass
class CallRow:
    corner: str
    seqlen_q: int
    heads_q: int
    tiles: int
    batch: int
    key_loop_us: float  # the key blocks alone, spread evenly over the SMs
    key_loop_gbs: float
    key_loop_tflops: float
    call_us: float  # the whole call: launch, slowest partition, combine
    call_gbs: float
    call_tflops: float
    kernel_us: float
    combine_us: float
    # The same call right after the cache writer in the same stream (a decode step), counted from
    # the writer's end: a scenario beside the standalone call, not in its place.
    after_writer_us: float = 0.0
    after_writer_gbs: float = 0.0


def modelled_calls(model: Model) -> list[CallRow]:
    """The modelled end-to-end figures of CALL_SHAPES x CALL_BATCHES beside the key loop's."""
    import perf_model

    corners = {"nominal": perf_model.NOMINAL, "pessimistic": perf_model.PESSIMISTIC}
    out = []
    for corner in CALL_CORNERS:
        m = model.in_corner(corners[corner])
        for seqlen_q, heads_q in CALL_SHAPES:
            for batch in CALL_BATCHES:
                shape = Shape(batch, seqlen_q, heads_q, HEADS_KV, CALL_SEQLEN_K, False)
                lens = shape.seqlens(0)
                c = m.call(shape, lens)
                if c is None:
                    return []
                flops, moved = work_counts(lens, heads_q, HEADS_KV, seqlen_q)
                loop_s = m.seconds(shape, lens)
                call_s = c.total_us * 1e-6
                out.append(CallRow(corner, seqlen_q, heads_q, c.shape.tiles, batch,
                                   loop_s * 1e6, moved / loop_s / 1e9, flops / loop_s / 1e12,
                                   c.total_us, moved / call_s / 1e9, flops / call_s / 1e12,
                                   c.kernel_us, c.combine_us, c.after_writer_total_us,
                                   moved / (c.after_writer_total_us * 1e-6) / 1e9))
    return out


def print_calls(rows: list[CallRow], note: str):
    print(f"\nH800 MODELLED per call (not measured; {note}): one key head, {CALL_SEQLEN_K} keys "
          "per sequence, bf16; key loop = its key blocks alone, per call = launch, the work "
          "plan's slowest partition (fills, blocks, epilogues) and the combine kernel; after "
          "writer = the same call right after the cache writer in the same stream (a decode "
          "step), counted from the writer's end, its launch overlapped by at most the writer's "
          "run after its trigger")
    print(f"{'corner':<12}{'s_q':>4}{'h_q':>5}{'tiles':>6}{'batch':>6}"
          f"{'key loop us':>12}{'GB/s':>7}{'TFLOPS':>8}{'per call us':>13}{'GB/s':>7}"
          f"{'TFLOPS':>8}{'kernel us':>10}{'combine us':>11}{'after writer us':>16}{'GB/s':>7}")
    for r in rows:
        print(f"{r.corner:<12}{r.seqlen_q:>4}{r.heads_q:>5}{r.tiles:>6}{r.batch:>6}"
              f"{r.key_loop_us:>12.1f}{r.key_loop_gbs:>7.0f}{r.key_loop_tflops:>8.0f}"
              f"{r.call_us:>13.1f}{r.call_gbs:>7.0f}{r.call_tflops:>8.0f}{r.kernel_us:>10.1f}"
              f"{r.combine_us:>11.1f}{r.after_writer_us:>16.1f}{r.after_writer_gbs:>7.0f}")


def write_calls_csv(rows: list[CallRow], path: Path):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(asdict(rows[0])))
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{v:.6g}" if isinstance(v, float) else v)
                        for k, v in asdict(r).items()})


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--device", choices=("auto", "cuda", "sim"), default="auto")
    p.add_argument("--out", default=str(HERE.parent / "build" / "bench"),
                   help="directory for benchmark.csv and benchmark.png")
    p.add_argument("--warmup", type=int, default=5)
    p.add_argument("--iters", type=int, default=20, help="timed calls per shape on a GPU")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--shapes", help="only these shapes: comma-separated parts of full-size "
                   "shape names, e.g. 'sq2 h128 sk8192fix,sq1 h16'")
    p.add_argument("--no-model", action="store_true", help="skip the modelled columns")
    args = p.parse_args(argv)

    hopper = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if args.device == "cuda" and not hopper:
        print("no GPU of compute capability 9.0 available", file=sys.stderr)
        return 2
    gpu = args.device == "cuda" or (args.device == "auto" and hopper)
    device = torch.device("cuda" if gpu else "cpu")
    dtype = torch.bfloat16
    full = shape_table(FULL)
    run = full if gpu else shape_table(REDUCED)
    wanted = [w.strip() for w in args.shapes.split(",")] if args.shapes else None
    pairs = [(s, f) for s, f in zip(run, full) if not wanted or any(w in f.name for w in wanted)]
    if not pairs:
        print(f"no shape matches {args.shapes!r}", file=sys.stderr)
        return 2
    model, note = (None, "skipped") if args.no_model else load_model("bf16")
    flush = L2Flush(device) if gpu else None

    try:
        from tqdm import tqdm
    except ImportError:  # a plain counter
        def tqdm(it, **kw):
            items = list(it)
            for i, x in enumerate(items):
                print(f"[{i + 1}/{len(items)}]", file=sys.stderr)
                yield x

    rows = []
    for shape, full_shape in tqdm(pairs, desc="shapes", unit="shape", file=sys.stderr):
        rows.append(run_shape(shape, full_shape, dtype, device, model, args.seed, args.warmup,
                              args.iters, flush))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    write_csv(rows, out / "benchmark.csv")
    plot(rows, out / "benchmark.png", gpu)
    print_table(rows, gpu, note)
    written = [out / "benchmark.csv", out / "benchmark.png"]
    calls = modelled_calls(model) if model is not None else []
    if calls:
        print_calls(calls, note)
        write_calls_csv(calls, out / "modelled_calls.csv")
        written.append(out / "modelled_calls.csv")
    print("wrote " + ", ".join(str(p) for p in written))
    return 0 if all(r.check == "passed" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
