"""Static performance report of the shipped sm_90a attention kernels, from their SASS.

    .venv/bin/python bench/static_report.py [path-to-.so-or-cubin] [--json out.json]

Without a path it reads the installed real module (`vesk_mla.cuda_module.__file__`). A shared
library's device images are extracted with cuobjdump; a cubin is read as it is. Every function
that issues HGMMA is reported (the attention kernel instances); the counts and the key-loop
model need no C++ build, so they run on any cubin of the kernel (the per-call table takes its
work plans from the installed package's planner on the simulated device).

For every instance: registers, spills and stack (cuobjdump's resource usage, LDL/STL in the
code), then, inside the key loop of each warpgroup, the counts of one steady-state iteration
(one key block): HGMMA and their commit groups and waits, LDGSTS and their width, MUFU by kind,
barrier waits and arrivals with their ids, copy-group commits and waits with their depth, shared
loads and stores, and the sum of the stall cycles the control bits schedule. How the loops, the
roles and the steady path are found: `key_loop.py`; how the control bits are decoded: `sass.py`.

Then a model of the time per key block on an H800 (MODELLED, never measured: `perf_model.py`),
for one query tile (memory-bound: GB/s) and for four query tiles sharing each key block
(compute-bound: TFLOPS), in the nominal corner, the pessimistic one, the fast one and one corner
per group of assumptions, with every figure and assumption it uses; and the modelled time of
whole calls (launches, pipeline fills, epilogues, the slowest partition, the combine kernel) for
batch 1 to 128.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import tempfile
from collections import Counter
from dataclasses import asdict, dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import key_loop  # noqa: E402
import perf_model  # noqa: E402
import sass  # noqa: E402

MEMORY_BOUND_TILES = 1
COMPUTE_BOUND_TILES = 4
# The model's corners (perf_model.py). Nominal: the figures as assumed; pessimistic: the slow
# hardware figures with conversions at 16 per clock per SM and the memory barrier waiting for the
# copies in flight; the others move one group of figures each.
CORNERS = (("nominal", perf_model.NOMINAL), ("pessimistic", perf_model.PESSIMISTIC),
           ("fast", perf_model.FAST), ("slow", perf_model.SLOW),
           ("conversion-limited", perf_model.CONVERSION_LIMITED),
           ("fence waits copies", perf_model.FENCE_WAITS_COPIES),
           ("fixed share", perf_model.FIXED_SHARE))
# The corners of the per-call table.
CALL_CORNERS = ("nominal", "pessimistic")
# The per-call table: batches, and (seqlen_q, query heads) on one key head, at one key length.
CALL_BATCHES = (1, 2, 4, 8, 16, 32, 64, 128)
CALL_SHAPES = ((1, 64), (2, 128))
CALL_SEQLEN_K = 4096


@dataclass
class Instance:
    name: str  # demangled
    label: str
    cubin: str
    resources: dict
    local_accesses: int  # LDL / STL instructions in the function
    role_branch: str | None
    loops: list  # key_loop.WarpgroupLoop
    model: dict  # (tiles, corner) -> perf_model.Result
    calls: list  # (corner, perf_model.CallTime) of the per-call table
    analysis_error: str = ""  # why the key-loop analysis found no steady path, if it did not


KEY_BLOCK_ROWS = 64  # cache rows of one key block
# KvCacheFormat values of the FP8 instances, by the layout names of the operator.
CACHE_LAYOUTS = {"1": "fp8_576", "2": "fp8_656"}


def instance_label(demangled: str) -> str:
    """"bf16 causal", "fp16 non-causal", ...; instances over an FP8 cache name its layout
    ("bf16 fp8_576 causal"); the token-sparse instances (no causal flag: the causal limit is in
    their index mask) are "bf16 sparse", "bf16 fp8_656 sparse", ..."""
    sparse = re.search(r"vesk_fwd_sparse_mla_kernel<Vesk_fwd_kernel_traits_mla_sparse<"
                       r"(?:Vesk_fwd_kernel_traits_mla_fp8<)?Vesk_fwd_kernel_traits_mla<"
                       r"[^>]*cutlass::(\w+), \d+>(?:, \(KvCacheFormat\)(\d)>)? >", demangled)
    if sparse:
        element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(sparse.group(1), sparse.group(1))
        code = sparse.group(2)
        layout = f" {CACHE_LAYOUTS.get(code, code)}" if code else ""
        return f"{element}{layout} sparse"
    m = re.search(r"Vesk_fwd_kernel_traits_mla<[^>]*cutlass::(\w+), \d+>"
                  r"(?:, \(KvCacheFormat\)(\d)>)?, (true|false)", demangled)
    if not m:
        return demangled[:60]
    element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(m.group(1), m.group(1))
    layout = f" {CACHE_LAYOUTS.get(m.group(2), m.group(2))}" if m.group(2) else ""
    return f"{element}{layout} {'causal' if m.group(3) == 'true' else 'non-causal'}"


def module_path() -> str:
    import torch  # noqa: F401  (the real module links against libtorch)
    import vesk_mla

    return vesk_mla.cuda_module.__file__


def build_report(path: str, simulate: bool = True) -> list[Instance]:
    out = []
    with tempfile.TemporaryDirectory() as work:
        for cubin in sass.cubins_of(path, work):
            resources = sass.resource_usage(cubin)
            functions = sass.parse_listing(sass.disassemble(cubin))
            names = sass.demangle(list(functions))
            for mangled, fn in functions.items():
                if not any(i.base == "HGMMA" for i in fn.instrs):
                    continue
                try:
                    roles, loops = key_loop.analyse(fn)
                    error = ""
                except ValueError as e:  # reported with the instance, which then has no model
                    roles, loops, error = None, [], str(e)
                model = {}
                if loops and simulate:
                    for tiles in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES):
                        for corner, fig in CORNERS:
                            model[(tiles, corner)] = perf_model.simulate(loops, fig, tiles)
                out.append(Instance(
                    names[mangled], instance_label(names[mangled]), cubin.name,
                    resources.get(mangled, {}),
                    sum(i.base in ("LDL", "STL") for i in fn.instrs),
                    str(roles.branch) if roles and roles.branch else None, loops, model, [],
                    error))
    out.sort(key=lambda i: i.label)
    first = next((i for i in out if i.model), None)
    if first is not None:
        try:
            first.calls = call_table(first)
        except ImportError as e:  # the planner runs on the simulated device
            print(f"no per-call table: the work plan needs vesk_mla's simulated device ({e})",
                  file=sys.stderr)
    return out


# ---------------------------------------------------------------------------- one call


def work_plan(seqlens: list[int], shape: perf_model.CallShape,
              sms: int) -> list[list[perf_model.Piece]]:
    """The pieces of each partition of the plan `get_mla_metadata` makes for `seqlens` on a
    device of `sms` multiprocessors (computed by the simulated device's planner, the same
    kernel source as the GPU's)."""
    import torch
    import vesk_mla

    with vesk_mla.sim.sm_count_set_to(sms):
        plan, _ = vesk_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32),
                                            shape.rows_per_key_head, shape.heads_kv)
    return perf_model.pieces_of_plan(plan.tolist(), seqlens)


def model_call(loops, shape: perf_model.CallShape, seqlens: list[int], fig: perf_model.Figures,
               periods: dict | None = None) -> perf_model.CallTime:
    """The modelled time of one call; `periods` caches the key-loop model by (tiles, figures)."""
    periods = {} if periods is None else periods
    key = (shape.tiles, fig)
    if key not in periods:
        periods[key] = perf_model.simulate(loops, fig, shape.tiles)
    return perf_model.call_time(periods[key], work_plan(seqlens, shape, fig.sms), shape)


def call_table(inst: Instance) -> list[perf_model.CallTime]:
    figures = dict(CORNERS)
    periods = {(tiles, figures[c]): r for (tiles, c), r in inst.model.items()}
    out = []
    for seqlen_q, heads_q in CALL_SHAPES:
        for batch in CALL_BATCHES:
            shape = perf_model.CallShape(batch, seqlen_q, heads_q, 1)
            for corner in CALL_CORNERS:
                out.append((corner, model_call(inst.loops, shape, [CALL_SEQLEN_K] * batch,
                                               figures[corner], periods)))
    return out


# ---------------------------------------------------------------------------- summaries


def summary(wl: key_loop.WarpgroupLoop) -> dict:
    """The counts of one warpgroup's steady iteration, as plain data."""
    c = wl.counts
    return {
        "issued": c.issued,
        "executed": c.executed,
        "stall_cycles": c.stall_cycles,
        "hgmma": dict(c.hgmma),
        "hgmma_groups": [{"shape": g.shape, "count": g.count, "waits": g.waits,
                          "between": dict(g.between)} for g in c.groups],
        "wgmma_fences": c.wg_arrive,
        "ldgsts": dict(c.ldgsts),
        "ldgsts_bytes_per_thread": c.ldgsts_bytes,
        "copy_commits": c.ldgdepbar,
        "copy_waits": [list(d) for d in c.depbar],
        "mufu_issued": dict(c.mufu_issued),
        "mufu_executed": dict(c.mufu_executed),
        "barriers": [list(b) for b in c.bars],
        "shared": dict(c.shared),
        "chains": c.chains,
        "decisions": [[f"{b.addr:04x}", how] for b, how in wl.path.decisions],
        "paths": wl.path.alternatives,
        "loop": [f"{wl.path.steps[0].ins.addr:04x}", f"{wl.path.steps[-1].ins.addr:04x}"],
    }


def to_json(instances: list[Instance]) -> dict:
    out = []
    for inst in instances:
        out.append({
            "name": inst.name, "label": inst.label, "cubin": inst.cubin,
            "resources": inst.resources, "local_accesses": inst.local_accesses,
            "role_branch": inst.role_branch, "analysis_error": inst.analysis_error,
            "warpgroups": {str(wl.warpgroup): summary(wl) for wl in inst.loops},
            "model": {f"{tiles}/{corner}": _result_json(r)
                      for (tiles, corner), r in inst.model.items()},
            "calls": [_call_json(corner, c) for corner, c in inst.calls],
        })
    return {"instances": out, "figures": {k: asdict(f) for k, f in CORNERS}}


def _call_json(corner: str, c: perf_model.CallTime) -> dict:
    out = {"corner": corner, **asdict(c.shape), "tiles": c.shape.tiles}
    out.update({k: v for k, v in asdict(c).items() if k not in ("figures", "shape")})
    return out


def key_rows_per_second(r: perf_model.Result) -> float:
    """Cache rows (tokens) all SMs read per second: one key block of KEY_BLOCK_ROWS per SM and
    period."""
    return r.figures.sms * KEY_BLOCK_ROWS / (r.period_us * 1e-6)


def bf16_cache_twin(label: str) -> str | None:
    """The 16-bit-cache instance an FP8 one is compared with (same query type and masking)."""
    parts = label.split()
    if len(parts) != 3 or parts[1] not in CACHE_LAYOUTS.values():
        return None
    return f"{parts[0]} {parts[2]}"


def _result_json(r: perf_model.Result) -> dict:
    return {"period_clocks": r.period_clocks, "period_us": r.period_us, "gbs": r.gbs,
            "tflops": r.tflops, "tensor_busy": r.tensor_busy,
            "bytes_per_block": r.bytes_per_block, "flops_per_block": r.flops_per_block,
            "smem_bytes_per_block": r.smem_bytes_per_block,
            "key_rows_per_s": key_rows_per_second(r)}


# ---------------------------------------------------------------------------- text


def _fmt_counter(c: dict, sep=", ") -> str:
    return sep.join(f"{k} {v}" for k, v in sorted(c.items(), key=lambda kv: (-kv[1], kv[0])))


def _fmt_groups(wl) -> str:
    parts = []
    for g in wl.counts.groups:
        waits = "one wait" if len(g.waits) == 1 else f"{len(g.waits)} waits"
        depth = ",".join(str(d) for d in g.waits)
        between = sum(g.between.values())
        uniform = sum(v for k, v in g.between.items() if k.startswith("U"))
        parts.append(f"{g.count} x {g.shape} in one group, {waits} (depth {depth}); "
                     f"{between} other instr. between ({uniform} uniform-datapath)")
    return "; ".join(parts) or "-"


def _fmt_bars(wl) -> str:
    out = Counter()
    for kind, bid, count in wl.counts.bars:
        out[f"BAR.{kind} {bid}" + (f" ({count} thr)" if count else " (all)")] += 1
    return ", ".join(f"{k} x{v}" for k, v in out.items()) or "-"


def _rows(inst: Instance) -> list[tuple[str, list[str]]]:
    wls = inst.loops

    def each(f):
        return [f(wl) for wl in wls]

    def copies(wl):
        c = wl.counts
        if not c.ldgsts:
            return "-"
        kinds = ", ".join(f"{n} x {op.split('.', 1)[1]}" for op, n in c.ldgsts.items())
        return f"{kinds} = {c.ldgsts_bytes} B/thread, {c.ldgsts_bytes * 128} B/block"

    def mufu(wl):
        c = wl.counts
        return ", ".join(f"{k} {c.mufu_issued[k]} ({c.mufu_executed.get(k, 0)} exec.)"
                         for k in sorted(c.mufu_issued)) or "-"

    def depbar(wl):
        c = wl.counts
        waits = ", ".join(f"DEPBAR.LE {sb},{d}" for sb, d in c.depbar)
        return f"{c.ldgdepbar} LDGDEPBAR; waits: {waits or '-'}"

    def decided(wl):
        und = sum(how == "undecided" for _, how in wl.path.decisions)
        text = f"{len(wl.path.decisions)} branches, {und} undecided"
        return text + (f" (heaviest of {wl.path.alternatives} paths)" if und else "")

    return [
        ("key loop (first..last instr.)", each(lambda wl: f"{wl.path.steps[0].ins.addr:04x}.."
                                                         f"{wl.path.steps[-1].ins.addr:04x}")),
        ("steady path", each(decided)),
        ("instructions issued / executed", each(lambda wl: f"{wl.counts.issued} / "
                                                           f"{wl.counts.executed}")),
        ("scheduled stall cycles", each(lambda wl: str(wl.counts.stall_cycles))),
        ("HGMMA", each(lambda wl: _fmt_counter(wl.counts.hgmma) or "-")),
        ("HGMMA groups", each(_fmt_groups)),
        ("wgmma fences (WARPGROUP.ARRIVE)", each(lambda wl: str(wl.counts.wg_arrive))),
        ("LDGSTS", each(copies)),
        ("copy groups", each(depbar)),
        ("MUFU issued (executed)", each(mufu)),
        ("barriers", each(_fmt_bars)),
        ("shared loads / stores", each(lambda wl: _fmt_counter(wl.counts.shared) or "-")),
        ("longest dependent chains", each(lambda wl: _fmt_counter(wl.counts.chains) or "-")),
        ("other executed", each(lambda wl: _fmt_counter(dict(Counter(wl.counts.other)
                                                             .most_common(6))))),
    ]


def format_report(instances: list[Instance], source: str) -> str:
    out = [f"Static performance report: {source}", ""]
    for inst in instances:
        r = inst.resources
        out.append(f"== {inst.label}  [{inst.cubin}]")
        out.append(f"   {inst.name}")
        out.append(f"   registers {r.get('REG', '?')}, spills {inst.local_accesses} LDL/STL "
                   f"(local {r.get('LOCAL', '?')} B), stack {r.get('STACK', '?')} B")
        if not inst.loops:
            out.append("   no role branch on the warpgroup index or no key loop found"
                       + (f" (key-loop analysis: {inst.analysis_error})"
                          if inst.analysis_error else ""))
            out.append("")
            continue
        out.append(f"   role branch on the warpgroup index: {inst.role_branch}")
        width = 34
        col = 44
        heads = [f"warpgroup {wl.warpgroup}" + (" (issues the copies)" if wl.counts.ldgsts
                                                else "") for wl in inst.loops]
        out.append("   " + " " * width + "".join(f"{h:<{col}}" for h in heads))
        for name, vals in _rows(inst):
            lines = [_wrap(v, col - 2) for v in vals]
            n = max(len(x) for x in lines)
            for i in range(n):
                cells = "".join(f"{(x[i] if i < len(x) else ''):<{col}}" for x in lines)
                out.append("   " + f"{(name if i == 0 else ''):<{width}}" + cells.rstrip())
        out.append("")
    out += format_model(instances)
    return "\n".join(out)


def _wrap(text: str, width: int) -> list[str]:
    words, lines, cur = text.split(" "), [], ""
    for w in words:
        if cur and len(cur) + 1 + len(w) > width:
            lines.append(cur)
            cur = w
        else:
            cur = f"{cur} {w}" if cur else w
    return lines + [cur]


SINGLE_CORNERS = ("slow", "conversion-limited", "fence waits copies", "fixed share")


def _corner_table(instances: list[Instance], tiles: int, unit: str) -> list[str]:
    """One row per instance: the nominal time per block and throughput, the range from the
    pessimistic to the fast corner, and each corner that moves one group of figures."""
    value = (lambda r: r.gbs) if unit == "GB/s" else (lambda r: r.tflops)
    head = (f"   {'instance':<24}{'us/block':>9}{unit + ' nominal':>15}{'[pessim.-fast]':>15}"
            + "".join(f"{c:>{max(len(c), 6) + 2}}" for c in SINGLE_CORNERS)
            + f"{'tensor busy':>13}")
    out = [head]
    for inst in instances:
        m = inst.model
        if not m:
            continue
        nominal = m[(tiles, "nominal")]
        span = f"[{value(m[(tiles, 'pessimistic')]):.0f}-{value(m[(tiles, 'fast')]):.0f}]"
        cells = "".join(f"{value(m[(tiles, c)]):>{max(len(c), 6) + 2}.0f}" for c in SINGLE_CORNERS)
        out.append(f"   {inst.label:<24}{nominal.period_us:>9.2f}{value(nominal):>15.0f}"
                   f"{span:>15}{cells}{nominal.tensor_busy:>12.0%}")
    return out


def format_model(instances: list[Instance]) -> list[str]:
    out = ["== MODELLED H800 time per key block (a model of the counts above, not a "
           "measurement)", "",
           "   Corners: nominal = the figures as assumed; pessimistic = slow hardware figures, "
           "conversions at 16 per", "   clock per SM and the memory barrier waiting for the "
           "copies in flight; each of slow, conversion-", "   limited (16 conversions per clock "
           "per SM), fence waits copies (MEMBAR.ALL.CTA waits until the", "   warpgroup's "
           "copies in flight have landed: no copy overlaps the fence, so double buffering", "   "
           "is lost) and fixed share (a fixed HBM share per SM) moves one group of figures of "
           "the nominal corner.", ""]
    out.append(f"   {MEMORY_BOUND_TILES} query tile per key block (bound by HBM), GB/s of key "
               "blocks on all SMs:")
    out += _corner_table(instances, MEMORY_BOUND_TILES, "GB/s")
    out.append("")
    out.append(f"   {COMPUTE_BOUND_TILES} query tiles per key block (bound on chip), TFLOPS of "
               "the HGMMA work on all SMs:")
    out += _corner_table(instances, COMPUTE_BOUND_TILES, "TFLOPS")
    out.append("")
    out += format_cache_layouts(instances)
    first = next((i for i in instances if i.model), None)
    if first:
        for tiles in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES):
            for corner in ("nominal", "pessimistic"):
                r = first.model[(tiles, corner)]
                out.append(f"   where one block's time goes, {first.label}, {tiles} tile(s), "
                           f"{corner} (clocks per block; period {r.period_clocks:.0f}):")
                for wg in sorted(r.waits):
                    waits = ", ".join(f"{k} {v:.0f}" for k, v in r.waits[wg].most_common()
                                      if v >= 1)
                    out.append(f"     warpgroup {wg}: issuing {r.issue[wg]:.0f}; waiting: "
                               f"{waits}")
        out.append("")
        out += format_calls(first)
    names = [c for c, _ in CORNERS]
    width = 9
    out.append("   Model figures by corner (each with its source or assumption):")
    out.append(f"     {'figure':<44}" + "".join(f"{_short(c):>{width}}" for c in names)
               + "   source")
    for key, what, source in perf_model.FIGURE_NOTES:
        vals = "".join(f"{_figure(getattr(f, key)):>{width}}" for _, f in CORNERS)
        out.append(f"     {what:<44}{vals}   {source}")
    out += ["", "   Model rules (perf_model.py): one representative warp per warpgroup replays "
            "its steady path;", "     issue by stall counts, scoreboards and a shared issue "
            "port; MUFU and conversions on their scheduler", "     pipes; HGMMA queue on the "
            "tensor cores in issue order (M*N*K / 2048 clocks), a group's wait", "     released "
            "a drain latency after its last tensor clock; HGMMA operands, shared loads and",
            "     stores and landing copies share the SM's 128 bytes per clock of shared memory; "
            "a copy group", "     lands after the copy latency plus its bytes at the SM ingest "
            "rate, and no sooner than the SM's", "     HBM share after the previous group (HBM "
            "reads a key block once for all query tiles sharing it;", "     with 4 tiles 3 of 4 "
            "reads are L2 hits); barriers release at the last arrival; MEMBAR.ALL.CTA waits",
            "     for the stores (and, in its corner, the copies in flight). Four tiles: 132 SMs "
            "each run one block", "     of 64 query rows; GB/s counts key-block bytes, TFLOPS "
            "the HGMMA work of both warpgroups, both per", "     key block on all SMs. Per call: "
            "see the per-call table. Not modelled: L2 and shared-memory bank", "     conflicts, "
            "clock changes within a run, the host's time to issue the launches."]
    return out


_SHORT = {"nominal": "nominal", "pessimistic": "pessim.", "fast": "fast", "slow": "slow",
          "conversion-limited": "conv.", "fence waits copies": "fence", "fixed share": "fixed"}


def _short(corner: str) -> str:
    return _SHORT.get(corner, corner[:8])


def _figure(v) -> str:
    if isinstance(v, bool):
        return "yes" if v else "no"
    return f"{v:g}"


def format_calls(inst: Instance) -> list[str]:
    """The per-call table: modelled end-to-end time of one call against its key loop alone."""
    if not inst.calls:
        return []
    out = [f"   Per call, {inst.label} (MODELLED end to end: launch, the slowest partition's "
           "pipeline fills, key blocks", "   and epilogues, then the combine kernel as a "
           f"dependent launch); one key head, key length {CALL_SEQLEN_K} for", "   every "
           "sequence, times in us; key loop = all key blocks spread evenly over the SMs at the "
           "modelled period; fills,", "   blocks and epilog(ues) of the slowest partition, "
           "whose lead over the mean partition is the tail (inside kernel):",
           f"   {'corner':<12}{'s_q':>4}{'h_q':>5}{'tiles':>6}{'batch':>6}{'parts':>6}"
           f"{'key loop':>9}{'launch':>7}{'fills':>7}{'blocks':>8}{'epilog.':>8}{'tail':>7}"
           f"{'kernel':>8}{'combine':>8}{'per call':>9}{'x loop':>7}{'GB/s':>6}"]
    for corner, c in inst.calls:
        sh = c.shape
        moved = _field_bytes(sh, [CALL_SEQLEN_K] * sh.batch)
        out.append(f"   {corner:<12}{sh.seqlen_q:>4}{sh.heads_q:>5}{sh.tiles:>6}{sh.batch:>6}"
                   f"{c.partitions:>6}{c.key_loop_us:>9.1f}{c.launch_us:>7.1f}{c.fill_us:>7.1f}"
                   f"{c.loop_us:>8.1f}{c.epilogue_us:>8.1f}{c.tail_us:>7.1f}{c.kernel_us:>8.1f}"
                   f"{c.combine_us:>8.1f}{c.total_us:>9.1f}{c.total_us / c.key_loop_us:>6.2f}x"
                   f"{moved / (c.total_us * 1e-6) / 1e9:>6.0f}")
    out.append("   (GB/s: the field's bytes of the call, cache and queries, over the modelled "
               "time per call)")
    out.append("")
    return out


def _field_bytes(shape: perf_model.CallShape, seqlens: list[int]) -> int:
    """The field's byte count of one call over a 16-bit cache."""
    return sum(2 * (n * shape.head_size * shape.heads_kv
                    + shape.heads_q * shape.seqlen_q * (shape.head_size + shape.head_size_v))
               for n in seqlens)


def format_cache_layouts(instances: list[Instance]) -> list[str]:
    """The FP8-cache instances against their 16-bit-cache twins: bytes and counts per key block,
    and the modelled cache rows per second (nominal corner)."""
    by_label = {i.label: i for i in instances if i.model}
    pairs = [(i, by_label[bf16_cache_twin(i.label)]) for i in instances
             if i.model and bf16_cache_twin(i.label) in by_label]
    if not pairs:
        return []
    ratio_corners = ("conversion-limited", "pessimistic")
    out = ["   FP8 cache against the 16-bit cache (MODELLED, nominal corner; rows = cached "
           "tokens read, all SMs; the", "   ratio to the 16-bit twin also in the "
           "conversion-limited and pessimistic corners, both instances in that corner):",
           f"   {'instance':<24}{'bytes/block':>12}{'issued/block wg0, wg1':>24}"
           + "".join(f"{f'{t} tile(s): G rows/s':>21}{'vs 16-bit':>10}{'conv.':>7}{'pessim.':>8}"
                     for t in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES))]

    def issued(inst):
        return ", ".join(str(wl.counts.issued) for wl in inst.loops)

    def ratio(inst, twin, tiles, corner):
        return (key_rows_per_second(inst.model[(tiles, corner)])
                / key_rows_per_second(twin.model[(tiles, corner)]))

    for inst, twin in pairs:
        cells = []
        for tiles in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES):
            mine = key_rows_per_second(inst.model[(tiles, "nominal")])
            others = "".join(f"{ratio(inst, twin, tiles, c):>{w}.2f}x"
                             for c, w in zip(ratio_corners, (6, 7)))
            cells.append(f"{mine / 1e9:>21.2f}{ratio(inst, twin, tiles, 'nominal'):>9.2f}x"
                         f"{others}")
        r = inst.model[(MEMORY_BOUND_TILES, "nominal")]
        t = twin.model[(MEMORY_BOUND_TILES, "nominal")]
        out.append(f"   {inst.label:<24}{r.bytes_per_block:>12}{issued(inst):>24}{''.join(cells)}")
        out.append(f"   {'  (' + twin.label + ')':<24}{t.bytes_per_block:>12}{issued(twin):>24}")
    out.append("")
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("path", nargs="?", help="shared library or cubin (default: the installed "
                   "real module)")
    p.add_argument("--json", help="also write the counts and model results to this file")
    args = p.parse_args(argv)
    path = args.path or module_path()
    instances = build_report(path)
    print(format_report(instances, path))
    if args.json:
        Path(args.json).write_text(json.dumps(to_json(instances), indent=1))
    if not instances:
        print("no function with HGMMA found", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
