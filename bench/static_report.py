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
per group of assumptions, with every figure and assumption it uses; the key loop over pages of
64, 16 and 1 rows (the instances for pages smaller than a key block, labelled "row-pages", look
up every row's page); and the modelled time of whole calls (launches, pipeline fills, epilogues,
the slowest partition, the combine kernel) for batch 1 to 128.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import tempfile
from collections import Counter
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import drain  # noqa: E402
import key_loop  # noqa: E402
import mbarriers  # noqa: E402
import perf_model  # noqa: E402
import sass  # noqa: E402

MEMORY_BOUND_TILES = 1
COMPUTE_BOUND_TILES = 4
# The model's corners (perf_model.py). Nominal: the figures as assumed; pessimistic: the slow
# hardware figures with conversions at 16 per clock per SM and the memory barrier waiting for the
# copies in flight; the others move one group of figures each.
CORNERS = perf_model.CORNERS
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
    pipeline: mbarriers.Pipeline | None = None  # its transaction barriers, if any
    problem: str | None = None  # why the model could not run
    features: perf_model.CallFeatures = perf_model.CallFeatures()  # the per-call model's
    analysis_error: str = ""  # why the key-loop analysis found no steady path, if it did not
    # The exit paths of its key loops (drain.drain_paths: staging -> (warpgroup, receives) ->
    # instructions), for the drain replay of a piece's last block; empty without a pipeline.
    exits: dict = field(default_factory=dict)


KEY_BLOCK_ROWS = 64  # cache rows of one key block
# KvCacheFormat values of the FP8 instances, by the layout names of the operator.
CACHE_LAYOUTS = {"1": "fp8_576", "2": "fp8_656"}
# The instances for caches of pages smaller than a key block (gather::PageMode::kRowPages: every
# row's page looked up) carry this word last in their label; their counts hold for every page
# size from 1 to 32, since the look-ups and address arithmetic of a row do not depend on it.
ROW_PAGES_MODE = "1"
PAGED_ROWS_LABEL = "row-pages"
# The warp-specialised instances over an "fp8_576" cache with the query quantised to e4m3 (the
# operator's q_fp8 mode) carry this word last in their label ("bf16 fp8_576 causal q_fp8").
Q_FP8_LABEL = "q_fp8"
LABEL_WIDTH = 34  # the longest label, "bf16 fp8_656 non-causal row-pages", and a space
# The warp-specialised instances launched as clusters of two CTAs along the query tiles, which
# multicast each key block to both, carry this word last in their label. The launcher uses them
# for an even number of query tiles only, so they are modelled with COMPUTE_BOUND_TILES and not
# with one tile.
MULTICAST_LABEL = "multicast"
SPARSE_LABEL = "sparse"
# The token-sparse instances with swapped operands (at most 32 heads, 16 over FP8 caches) end in
# "n<N>": the heads are wgmma's N, padded to N.
SWAPPED_LABEL = "n"


def instance_label(demangled: str) -> str:
    """"bf16 causal", "fp16 non-causal", ...; instances over an FP8 cache name its layout
    ("bf16 fp8_576 causal"), and those for pages smaller than a key block end in
    PAGED_ROWS_LABEL ("bf16 causal row-pages"); the token-sparse instances (no causal flag: the
    causal limit is in their index mask) are "bf16 sparse", "bf16 fp8_656 sparse", ..., and
    those with swapped operands for N (padded) heads "bf16 sparse n16", "bf16 fp8_656 sparse
    n16", ...; the quantised-query
    instances "bf16 fp8_576 causal q_fp8", ...; the warp-specialised ones end in "ws" ("ws
    multicast" for those launched as clusters)."""
    q_fp8 = re.search(r"vesk_fwd_mla_ws_kernel<[^<]*WarpSpecializedFp8Traits<cutlass::(\w+), "
                      r"\(KvCacheFormat\)(\d)>, (true|false)>", demangled)
    if q_fp8:
        element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(q_fp8.group(1), q_fp8.group(1))
        layout = CACHE_LAYOUTS.get(q_fp8.group(2), q_fp8.group(2))
        causal = "causal" if q_fp8.group(3) == "true" else "non-causal"
        return f"{element} {layout} {causal} {Q_FP8_LABEL}"
    # The "fp8_656" ones (bf16 queries; the layout is the traits' own).
    q_fp8 = re.search(r"vesk_fwd_mla_ws_kernel<[^<]*WarpSpecializedFp8GroupedTraits<cutlass::"
                      r"bfloat16_t>, (true|false)>", demangled)
    if q_fp8:
        causal = "causal" if q_fp8.group(1) == "true" else "non-causal"
        return f"bf16 {CACHE_LAYOUTS['2']} {causal} {Q_FP8_LABEL}"
    ws = re.search(r"vesk_fwd_mla_ws_kernel<[^<]*?(Pair)?Traits<cutlass::(\w+)>, (true|false)>",
                   demangled)
    if ws:
        element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(ws.group(2), ws.group(2))
        cluster = f" {MULTICAST_LABEL}" if ws.group(1) else ""
        return f"{element} {'causal' if ws.group(3) == 'true' else 'non-causal'} ws{cluster}"
    swapped = re.search(r"vesk_fwd_sparse_swapped_mla_kernel<Vesk_fwd_kernel_traits_mla_sparse_"
                        r"swapped<(?:Vesk_fwd_kernel_traits_mla_fp8<)?Vesk_fwd_kernel_traits_mla<"
                        r"[^>]*cutlass::(\w+), \d+>(?:, \(KvCacheFormat\)(\d)>)?, (\d+)>",
                        demangled)
    if swapped:
        element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(swapped.group(1), swapped.group(1))
        code = swapped.group(2)
        layout = f" {CACHE_LAYOUTS.get(code, code)}" if code else ""
        return f"{element}{layout} {SPARSE_LABEL} {SWAPPED_LABEL}{swapped.group(3)}"
    sparse = re.search(r"vesk_fwd_sparse_mla_kernel<Vesk_fwd_kernel_traits_mla_sparse<"
                       r"(?:Vesk_fwd_kernel_traits_mla_fp8<)?Vesk_fwd_kernel_traits_mla<"
                       r"[^>]*cutlass::(\w+), \d+>(?:, \(KvCacheFormat\)(\d)>)? >", demangled)
    if sparse:
        element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(sparse.group(1), sparse.group(1))
        code = sparse.group(2)
        layout = f" {CACHE_LAYOUTS.get(code, code)}" if code else ""
        return f"{element}{layout} {SPARSE_LABEL}"
    m = re.search(r"Vesk_fwd_kernel_traits_mla<[^>]*cutlass::(\w+), \d+>"
                  r"(?:, \(KvCacheFormat\)(\d)>)?, (true|false)"
                  r"(?:, \(vesk::gather::PageMode\)(\d))?", demangled)
    if not m:
        return demangled[:60]
    element = {"bfloat16_t": "bf16", "half_t": "fp16"}.get(m.group(1), m.group(1))
    layout = f" {CACHE_LAYOUTS.get(m.group(2), m.group(2))}" if m.group(2) else ""
    pages = f" {PAGED_ROWS_LABEL}" if m.group(4) == ROW_PAGES_MODE else ""
    return f"{element}{layout} {'causal' if m.group(3) == 'true' else 'non-causal'}{pages}"


def call_features(fn: sass.Function, roles: key_loop.Roles, loops: list,
                  combines: list[sass.Function]) -> perf_model.CallFeatures:
    """What the per-call model takes from the SASS besides the key loops: whether the combine
    kernel is a programmatic dependent launch (PREEXIT in the attention kernel, before or after
    its key loops; ACQBULK in every combine kernel beside it), and whether the role issuing the
    copies meets the others only at the ring's transaction barriers (no BAR on its side), so
    that nothing holds its copies at a piece's end."""
    trigger = None
    preexit = [i.addr for i in fn.instrs if i.base == "PREEXIT"]
    if preexit and combines and all(any(i.base == "ACQBULK" for i in c.instrs)
                                    for c in combines) and loops:
        first_loop = min(wl.path.steps[0].ins.addr for wl in loops)
        trigger = "start" if min(preexit) < first_loop else "end"
    prefetch = False
    cfg = roles.cfg
    copying = [s for s in roles.sides if s.key_loop is not None and any(
        i.base in key_loop.COPY_OPS for b in s.key_loop.body for i in cfg.instrs(b))]
    if copying and len(copying) < len([s for s in roles.sides if s.key_loop is not None]):
        side = copying[0]
        mine = [b.index for b in cfg.blocks if b.index in cfg.idom
                and cfg.dominates(side.block, b.index)]
        prefetch = not any(i.base == "BAR" for b in mine for i in cfg.instrs(b))
    return perf_model.CallFeatures(trigger, prefetch)


WRITER_KERNEL = "vesk_write_kv_cache_kernel"


def writer_triggers_at_start(writers: list[sass.Function]) -> bool:
    """Whether every instance of the cache writer lets its dependents launch before its first
    global load (PREEXIT ahead of every LDG), so that the attention kernel launched after it as a
    programmatic dependent overlaps the writer's loads."""
    def early(fn: sass.Function) -> bool:
        preexit = [i.addr for i in fn.instrs if i.base == "PREEXIT"]
        loads = [i.addr for i in fn.instrs if i.base == "LDG"]
        return bool(preexit and loads) and min(preexit) < min(loads)

    return bool(writers) and all(early(fn) for fn in writers)


def is_attention(inst: Instance) -> bool:
    """An attention kernel instance (the per-call table models its calls)."""
    return "kernel_traits_mla" in inst.name or is_warp_specialised(inst)


def is_warp_specialised(inst: Instance) -> bool:
    return "vesk_fwd_mla_ws_kernel" in inst.name


def is_clustered(inst: Instance) -> bool:
    """An instance launched as clusters of several CTAs (its bulk copies' table says so)."""
    return inst.pipeline is not None and inst.pipeline.cluster_ctas > 1


def module_path() -> str:
    import torch  # noqa: F401  (the real module links against libtorch)
    import vesk_mla

    return vesk_mla.cuda_module.__file__


def build_report(path: str, simulate: bool = True) -> list[Instance]:
    out = []
    writers = []
    with tempfile.TemporaryDirectory() as work:
        for cubin in sass.cubins_of(path, work):
            resources = sass.resource_usage(cubin)
            threads = sass.max_threads(cubin)
            functions = sass.parse_listing(sass.disassemble(cubin))
            names = sass.demangle(list(functions))
            writers += [fn for m, fn in functions.items() if WRITER_KERNEL in names[m]]
            for mangled, fn in functions.items():
                if not any(i.is_warpgroup_mma for i in fn.instrs):
                    continue
                try:
                    roles, loops = key_loop.analyse(fn, threads=threads.get(mangled))
                    error = ""
                except ValueError as e:  # reported with the instance, which then has no model
                    roles, loops, error = None, [], str(e)
                model, pipeline, problem = {}, None, None
                if loops and mbarriers.uses_barriers(loops):
                    try:
                        pipeline = mbarriers.read(fn, loops, names[mangled])
                    except ValueError as e:  # the report says why, the model does not run
                        problem = str(e)
                if loops and simulate and problem is None:
                    clustered = pipeline is not None and pipeline.cluster_ctas > 1
                    try:
                        for tiles in ((COMPUTE_BOUND_TILES,) if clustered
                                      else (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES)):
                            for corner, r in perf_model.simulate_corners(loops, tiles,
                                                                         pipeline).items():
                                model[(tiles, corner)] = r
                    except (RuntimeError, ValueError) as e:  # a schedule it cannot follow
                        model, problem = {}, f"the replay of the key loops failed: {e}"
                combines = [f for m, f in functions.items() if "combine" in names[m]]
                exits = {}
                if pipeline is not None and problem is None and pipeline.armed_bytes:
                    try:
                        exits = drain.drain_paths(roles.cfg, loops)
                    except ValueError:  # no exit to follow: the per-call model charges a period
                        exits = {}
                out.append(Instance(
                    names[mangled], instance_label(names[mangled]), cubin.name,
                    resources.get(mangled, {}),
                    sum(i.base in ("LDL", "STL") for i in fn.instrs),
                    str(roles.branch) if roles and roles.branch else None, loops, model, [],
                    pipeline, problem,
                    call_features(fn, roles, loops, combines) if roles
                    else perf_model.CallFeatures(), error, exits))
    out.sort(key=lambda i: i.label)
    # The warp-specialised kernels' copy role takes a partition's last piece's highest block from
    # the plan row (tile_scheduler.h, copy_span); whether the cache writer that precedes the
    # attention kernel in a decode step lets it launch early is read from the writer's SASS.
    trigger = writer_triggers_at_start(writers)
    for inst in out:
        inst.features = replace(inst.features, writer_trigger=trigger,
                                plan_row_fixes_last_piece=is_warp_specialised(inst))
    # The per-call table of the first instance of each attention kernel.
    for kind in (lambda i: is_attention(i) and not is_warp_specialised(i),
                 lambda i: is_warp_specialised(i) and not is_clustered(i)):
        first = next((i for i in out if i.model and kind(i)), None)
        if first is None:
            continue
        try:
            first.calls = call_table(first)
        except ImportError as e:  # the planner runs on the simulated device
            print(f"no per-call table: the work plan needs vesk_mla's simulated device ({e})",
                  file=sys.stderr)
            break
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
               periods: dict | None = None, pipeline=None,
               features: perf_model.CallFeatures = perf_model.CallFeatures(),
               corners=None, exits: dict | None = None) -> perf_model.CallTime:
    """The modelled time of one call; `periods` caches the key-loop model by (tiles, figures,
    SMs sharing HBM). With `corners` (as perf_model.CORNERS, `fig` among them) a replay it lacks
    is made in every corner at once, each no faster than a corner with better figures. With the
    key loops' `exits` (Instance.exits) each piece's last block and epilogue are a drain replay
    (cached in `periods` too, by cut or whole)."""
    periods = {} if periods is None else periods

    def replay(sms: int) -> perf_model.Result:
        key = (shape.tiles, fig, sms)
        if key not in periods:
            if corners:
                by_name = dict(corners)
                for name, r in perf_model.simulate_corners(loops, shape.tiles, pipeline, corners,
                                                           sms).items():
                    periods[(shape.tiles, by_name[name], sms)] = r
            else:
                periods[key] = perf_model.simulate(loops, fig, shape.tiles, pipeline=pipeline,
                                                   streaming_sms=sms)
        return periods[key]

    plan = work_plan(seqlens, shape, fig.sms)
    busy = perf_model.streaming_sms(plan, shape, fig.sms)

    def drained(cut: bool) -> perf_model.Result:
        key = (shape.tiles, fig, busy, "drain", cut)
        if key not in periods:
            paths = perf_model.Drain(exits[not cut])
            if corners:
                by_name = dict(corners)
                for name, r in perf_model.simulate_corners(loops, shape.tiles, pipeline, corners,
                                                           busy, paths).items():
                    periods[(shape.tiles, by_name[name], busy, "drain", cut)] = r
            else:
                periods[key] = perf_model.simulate(loops, fig, shape.tiles, pipeline=pipeline,
                                                   streaming_sms=busy, drain=paths)
        return periods[key]

    return perf_model.call_time(replay(fig.sms), plan, shape, features, replay,
                                drained if exits else None)


def call_table(inst: Instance) -> list[perf_model.CallTime]:
    figures = dict(CORNERS)
    periods = {(tiles, figures[c], figures[c].sms): r for (tiles, c), r in inst.model.items()}
    out = []
    for seqlen_q, heads_q in CALL_SHAPES:
        for batch in CALL_BATCHES:
            shape = perf_model.CallShape(batch, seqlen_q, heads_q, 1)
            for corner in CALL_CORNERS:
                out.append((corner, model_call(inst.loops, shape, [CALL_SEQLEN_K] * batch,
                                               figures[corner], periods, inst.pipeline,
                                               inst.features, CORNERS, inst.exits)))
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
        "tensor_copies": dict(c.tensor_copies),
        "mbarrier_ops": dict(c.mbarrier_ops),
        "chains": c.chains,
        "decisions": [[f"{b.addr:04x}", how] for b, how in wl.path.decisions],
        "paths": wl.path.alternatives,
        "inner_trips": {f"{a:04x}": n for a, n in sorted(wl.path.inner_trips.items())},
        "loop": [f"{wl.path.steps[0].ins.addr:04x}", f"{wl.path.steps[-1].ins.addr:04x}"],
    }


def to_json(instances: list[Instance]) -> dict:
    out = []
    for inst in instances:
        out.append({
            "name": inst.name, "label": inst.label, "cubin": inst.cubin,
            "resources": inst.resources, "local_accesses": inst.local_accesses,
            "role_branch": inst.role_branch, "analysis_error": inst.analysis_error,
            "warpgroups": {str(wl.warpgroup): {**summary(wl), "run_by": list(wl.warpgroups)}
                           for wl in inst.loops},
            "pipeline": _pipeline_json(inst.pipeline), "problem": inst.problem,
            "model": {f"{tiles}/{corner}": _result_json(r)
                      for (tiles, corner), r in inst.model.items()},
            "calls": [_call_json(corner, c) for corner, c in inst.calls],
        })
    return {"instances": out, "figures": {k: asdict(f) for k, f in CORNERS}}


def _pipeline_json(p: mbarriers.Pipeline | None) -> dict | None:
    if p is None:
        return None
    return {"ring_depth": {f"{o:#x}": d for o, d in p.depth.items()},
            "armed_bytes": {f"{a:04x}": b for a, b in p.armed_bytes.items()},
            "boxes": {f"{a:04x}": list(b) for a, b in p.boxes.items()},
            "cluster_ctas": p.cluster_ctas, "notes": p.notes,
            "register_addressed": {f"{a:04x}": {str(w): f"{o:#x}" for w, o in m.items()}
                                   for a, m in p.dynamic.items()}}


def _call_json(corner: str, c: perf_model.CallTime) -> dict:
    out = {"corner": corner, **asdict(c.shape), "tiles": c.shape.tiles}
    out.update({k: v for k, v in asdict(c).items() if k not in ("figures", "shape", "features")})
    out.update(asdict(c.features))
    return out


def key_rows_per_second(r: perf_model.Result) -> float:
    """Cache rows (tokens) all SMs read per second: one key block of KEY_BLOCK_ROWS per SM and
    period."""
    return r.figures.sms * KEY_BLOCK_ROWS / (r.period_us * 1e-6)


def bf16_cache_twin(label: str) -> str | None:
    """The 16-bit-cache instance an FP8 one is compared with (same query type, masking and page
    mode; for a q_fp8 instance the warp-specialised one, the same kernel over a 16-bit cache)."""
    parts = label.split()
    if parts[-1] == Q_FP8_LABEL:
        return f"{parts[0]} {parts[2]} ws"
    pages = parts[3:] == [PAGED_ROWS_LABEL]
    if len(parts) != 3 + pages or parts[1] not in CACHE_LAYOUTS.values():
        return None
    return " ".join([parts[0], parts[2]] + parts[3:])


def _result_json(r: perf_model.Result) -> dict:
    return {"period_clocks": r.period_clocks, "period_us": r.period_us, "gbs": r.gbs,
            "tflops": r.tflops, "tensor_busy": r.tensor_busy,
            "bytes_per_block": r.bytes_per_block, "flops_per_block": r.flops_per_block,
            "smem_bytes_per_block": r.smem_bytes_per_block,
            "l2_bytes_per_block": r.l2_bytes_per_block, "l2_tbs_demand": r.l2_tbs_demand,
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

    def tensor_copies(wl):
        return _fmt_counter(wl.counts.tensor_copies) or "-"

    def mbarrier_ops(wl):
        return _fmt_counter(wl.counts.mbarrier_ops) or "-"

    def depbar(wl):
        c = wl.counts
        waits = ", ".join(f"DEPBAR.LE {sb},{d}" for sb, d in c.depbar)
        return f"{c.ldgdepbar} LDGDEPBAR; waits: {waits or '-'}"

    def decided(wl):
        und = sum(how == "undecided" for _, how in wl.path.decisions)
        text = f"{len(wl.path.decisions)} branches, {und} undecided"
        text += f" (heaviest of {wl.path.alternatives} paths)" if und else ""
        # Inner loops, replayed as many times as their comparisons with constants make them run.
        return text + "".join(f"; inner loop at {a:04x} x{n} (constant trip count)"
                              for a, n in sorted(wl.path.inner_trips.items()))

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
        ("bulk tensor copies", each(tensor_copies)),
        ("transaction barriers", each(mbarrier_ops)),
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
        out.append(f"   role branch: {inst.role_branch}")
        if inst.pipeline:
            p = inst.pipeline
            out.append("   transaction barriers (from the SASS): " + "; ".join(
                f"ring at {o:#x}, {p.depth[o]} stage(s)" for o in sorted(p.depth))
                       + "; armed per stage: " + (", ".join(
                           f"{b} B at {a:04x}" if b is not None else f"? at {a:04x}"
                           for a, b in sorted(p.armed_bytes.items())) or "-"))
            for note in p.notes:
                out.append(f"   ASSUMED {note}")
        if inst.problem:
            out.append(f"   not modelled: {inst.problem}")
        width = 34
        col = 44

        def head(wl):
            wgs = wl.warpgroups
            name = (f"warpgroup {wgs[0]}" if len(wgs) == 1
                    else f"warpgroups {wgs[0]}-{wgs[-1]}")
            copies = wl.counts.ldgsts or wl.counts.tensor_copies
            return name + (" (issues the copies)" if copies else "")

        heads = [head(wl) for wl in inst.loops]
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


SINGLE_CORNERS = perf_model.ONE_GROUP_CORNERS


def _corner_table(instances: list[Instance], tiles: int, unit: str) -> list[str]:
    """One row per instance: the nominal time per block and throughput, the range from the
    pessimistic to the fast corner, and each corner that moves one group of figures."""
    value = (lambda r: r.gbs) if unit == "GB/s" else (lambda r: r.tflops)
    head = (f"   {'instance':<{LABEL_WIDTH}}{'us/block':>9}{unit + ' nominal':>15}"
            f"{'[pessim.-fast]':>15}"
            + "".join(f"{c:>{max(len(c), 6) + 2}}" for c in SINGLE_CORNERS)
            + f"{'tensor busy':>13}{'L2 TB/s':>9}")
    out = [head]
    for inst in instances:
        m = inst.model
        if (tiles, "nominal") not in m:  # none, or not at this tile count (a cluster's instance)
            continue
        nominal = m[(tiles, "nominal")]
        span = f"[{value(m[(tiles, 'pessimistic')]):.0f}-{value(m[(tiles, 'fast')]):.0f}]"
        cells = "".join(f"{value(m[(tiles, c)]):>{max(len(c), 6) + 2}.0f}" for c in SINGLE_CORNERS)
        out.append(f"   {inst.label:<{LABEL_WIDTH}}{nominal.period_us:>9.2f}{value(nominal):>15.0f}"
                   f"{span:>15}{cells}{nominal.tensor_busy:>12.0%}"
                   f"{nominal.l2_tbs_demand:>9.2f}")
    return out


def format_model(instances: list[Instance]) -> list[str]:
    out = ["== MODELLED H800 time per key block (a model of the counts above, not a "
           "measurement)", "",
           "   Corners: nominal = the figures as assumed; pessimistic = slow hardware figures, "
           "conversions at 16 per", "   clock per SM and the memory barrier waiting for the "
           "copies in flight; each of slow, conversion-", "   limited (16 conversions per clock "
           "per SM), fence waits copies (MEMBAR.ALL.CTA waits until the", "   warpgroup's "
           "copies in flight have landed: no copy overlaps the fence, so double buffering", "   "
           "is lost), fixed share (a fixed HBM share per SM) and multicast unicast (a multicast "
           "copy costs", "   L2 bandwidth in every CTA it lands in) moves one group of figures "
           "of the nominal corner. L2 TB/s:", "   all SMs' reads from L2 at the nominal period "
           "(a multicast box once per cluster).", ""]
    out.append(f"   {MEMORY_BOUND_TILES} query tile per key block (bound by HBM), GB/s of key "
               "blocks on all SMs:")
    out += _corner_table(instances, MEMORY_BOUND_TILES, "GB/s")
    out.append("")
    out.append(f"   {COMPUTE_BOUND_TILES} query tiles per key block (bound on chip), TFLOPS of "
               "the HGMMA work on all SMs:")
    out += _corner_table(instances, COMPUTE_BOUND_TILES, "TFLOPS")
    out.append("")
    out += format_cache_layouts(instances)
    out += format_page_sizes(instances)
    out += format_sparse_tokens(instances)
    featured = [i for i in (
        next((i for i in instances if i.model and is_attention(i)
              and not is_warp_specialised(i)), None),
        next((i for i in instances if i.model and is_warp_specialised(i)
              and not is_clustered(i)), None),
        next((i for i in instances if i.model and is_clustered(i)), None),
        next((i for i in instances if i.model and i.label.endswith(Q_FP8_LABEL)), None)) if i]
    featured = featured or [i for i in instances if i.model][:1]
    for first in featured:
        for tiles in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES):
            for corner in ("nominal", "pessimistic"):
                if (tiles, corner) not in first.model:
                    continue
                r = first.model[(tiles, corner)]
                out.append(f"   where one block's time goes, {first.label}, {tiles} tile(s), "
                           f"{corner} (clocks per block; period {r.period_clocks:.0f}):")
                for wg in sorted(r.waits):
                    waits = ", ".join(f"{k} {v:.0f}" for k, v in r.waits[wg].most_common()
                                      if v >= 1)
                    out.append(f"     warpgroup {wg}: issuing {r.issue[wg]:.0f}; waiting: "
                               f"{waits}")
        out.append("")
    for inst in instances:
        out += format_calls(inst)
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
            "reads are L2 hits); the SM's HBM and L2 shares are rates its copies take in turn; "
            "bulk tensor", "     copies land the same way and complete the transaction "
            "barrier their thread armed (boxes as ASSUMED", "     above); a try_wait waits for "
            "its key block's phase, released by its readers' arrivals;", "     barriers release "
            "at the last arrival; MEMBAR.ALL.CTA waits",
            "     for the stores (and, in its corner, the copies in flight). Four tiles: 132 SMs "
            "each run one block", "     of 64 query rows; GB/s counts key-block bytes, TFLOPS "
            "the HGMMA work of both warpgroups, both per", "     key block on all SMs. Per call: "
            "see the per-call table. Not modelled: L2 and shared-memory bank", "     conflicts, "
            "clock changes within a run, the host's time to issue the launches."]
    return out


_SHORT = {"nominal": "nominal", "pessimistic": "pessim.", "fast": "fast", "slow": "slow",
          "conversion-limited": "conv.", "fence waits copies": "fence", "fixed share": "fixed",
          "multicast unicast": "unicast"}


def _short(corner: str) -> str:
    return _SHORT.get(corner, corner[:8])


def _figure(v) -> str:
    if isinstance(v, bool):
        return "yes" if v else "no"
    return f"{v:g}"


def describe_features(f: perf_model.CallFeatures) -> str:
    launch = ("the combine kernel is a plain dependent launch" if f.pdl_trigger is None else
              "the combine kernel is a programmatic dependent launch triggered at the "
              f"{f.pdl_trigger} of the attention kernel's blocks")
    prefetch = ("the copies run across a partition's pieces (the next piece's first blocks "
                "during the previous epilogue)" if f.prefetch_across_pieces else
                "each piece fills its pipeline after the previous piece's epilogue")
    lookups = ("a partition's last piece takes its highest block from the plan row (no key-length "
               "lookup)" if f.plan_row_fixes_last_piece else
               "every piece looks up its key length before its first page")
    writer = ("the cache writer lets the attention kernel launch at its start" if f.writer_trigger
              else "the cache writer lets the attention kernel launch only at its end")
    return f"{launch}; {prefetch}; {lookups}; {writer}"


def describe_drain(calls: list) -> str:
    if calls and all(c.drain_replayed for _, c in calls):
        return ("each piece's last key block and epilogue are replayed from the code after the "
                "key loop (epilog. = from the block stream's end to the last store, and the "
                "stores' bytes)")
    return ("each piece's last key block is charged a whole period and its epilogue the assumed "
            "epilogue work (the code after the key loop is not replayed)")


def format_calls(inst: Instance) -> list[str]:
    """The per-call table: modelled end-to-end time of one call against its key loop alone."""
    if not inst.calls:
        return []
    out = [f"   Per call, {inst.label} (MODELLED end to end: launch, the slowest partition's "
           "pipeline fills, key blocks", "   and epilogues, then the combine kernel as a "
           f"dependent launch); one key head, key length {CALL_SEQLEN_K} for", "   every "
           "sequence, times in us; key loop = all key blocks spread evenly over the SMs at the "
           "modelled period; fills,", "   blocks and epilog(ues) of the slowest partition, "
           "whose lead over the mean partition is the tail (inside kernel). From the SASS: "
           f"{describe_features(inst.features)}; {describe_drain(inst.calls)}.",
           f"   {'corner':<12}{'s_q':>4}{'h_q':>5}{'tiles':>6}{'batch':>6}{'parts':>6}"
           f"{'key loop':>9}{'launch':>7}{'fills':>7}{'blocks':>8}{'epilog.':>8}{'tail':>7}"
           f"{'kernel':>8}{'combine':>8}{'per call':>9}{'x loop':>7}{'GB/s':>6}"
           f"{'after writer':>13}{'GB/s':>6}"]
    for corner, c in inst.calls:
        sh = c.shape
        moved = _field_bytes(sh, [CALL_SEQLEN_K] * sh.batch)
        out.append(f"   {corner:<12}{sh.seqlen_q:>4}{sh.heads_q:>5}{sh.tiles:>6}{sh.batch:>6}"
                   f"{c.partitions:>6}{c.key_loop_us:>9.1f}{c.launch_us:>7.1f}{c.fill_us:>7.1f}"
                   f"{c.loop_us:>8.1f}{c.epilogue_us:>8.1f}{c.tail_us:>7.1f}{c.kernel_us:>8.1f}"
                   f"{c.combine_us:>8.1f}{c.total_us:>9.1f}{c.total_us / c.key_loop_us:>6.2f}x"
                   f"{moved / (c.total_us * 1e-6) / 1e9:>6.0f}{c.after_writer_total_us:>13.1f}"
                   f"{moved / (c.after_writer_total_us * 1e-6) / 1e9:>6.0f}")
    out.append("   (GB/s: the field's bytes of the call, cache and queries, over the modelled "
               "time per call. After writer: the same call in a decode step, right after the")
    out.append("   cache writer in the same stream, counted from the writer's end: its launch is "
               "the writer's dependent launch,")
    out.append("   overlapped by at most the writer's run after its trigger, and no shorter than "
               "the wait's release; a scenario, beside the standalone figure)")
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
           f"   {'instance':<{LABEL_WIDTH}}{'bytes/block':>12}{'issued/block wg0, wg1':>24}"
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
        out.append(f"   {inst.label:<{LABEL_WIDTH}}{r.bytes_per_block:>12}{issued(inst):>24}"
                   f"{''.join(cells)}")
        out.append(f"   {'  (' + twin.label + ')':<{LABEL_WIDTH}}{t.bytes_per_block:>12}"
                   f"{issued(twin):>24}")
    out.append("")
    return out


# Row bytes of the cache layouts, by the first words of an instance's label.
ROW_BYTES = {"bf16": 1152, "fp16": 1152, "fp8_576": 576, "fp8_656": 656}
PAGE_SIZES = (64, 16, 1)  # the page sizes the table below shows


def row_bytes_of(label: str) -> int:
    parts = label.split()
    return ROW_BYTES[parts[1] if parts[1] in CACHE_LAYOUTS.values() else parts[0]]


def page_size_model(inst: Instance, page_size: int, tiles: int,
                    corner: str = "nominal") -> perf_model.Result:
    """The key loop of `inst` over a cache of pages of page_size rows: its own model, with HBM
    moving the whole sectors of each page's rows (perf_model.hbm_bytes_per_block)."""
    rows = row_bytes_of(inst.label)
    overfetch = (perf_model.hbm_bytes_per_block(rows, page_size, KEY_BLOCK_ROWS)
                 / perf_model.hbm_bytes_per_block(rows, KEY_BLOCK_ROWS, KEY_BLOCK_ROWS))
    if overfetch == 1.0:
        return inst.model[(tiles, corner)]
    return perf_model.simulate(inst.loops, dict(CORNERS)[corner], tiles, hbm_overfetch=overfetch)


def format_page_sizes(instances: list[Instance]) -> list[str]:
    """The causal instances over pages of 64 rows (the page-sized instances) and of 16 and 1 rows
    (their row-pages twins): bytes from HBM, the load warpgroup's count and the modelled cache
    rows per second, nominal and pessimistic."""
    by_label = {i.label: i for i in instances if i.model}
    pairs = [(i, by_label[f"{i.label} {PAGED_ROWS_LABEL}"]) for i in instances
             if i.model and i.label.endswith(" causal") and f"{i.label} {PAGED_ROWS_LABEL}"
             in by_label]
    if not pairs:
        return []
    out = ["   Page sizes (MODELLED, rows = cached tokens read, all SMs). Pages of 64 rows: the",
           "   page-sized instance, one page-table read per key block. Pages of 1 to 32 rows: its",
           f"   {PAGED_ROWS_LABEL} twin, whose counts are the same for every page size below 64"
           " (each",
           "   copying warp looks up the block's 64 rows, two per lane, and shuffles each copied",
           "   row's offset). HBM moves whole 32-byte sectors of each page's rows (a contiguous",
           "   cache from a 256-byte aligned start, pages in any order); assumed: the HBM",
           "   efficiency of one-row runs (576-1152 bytes) is that of whole pages (DRAM page",
           "   locality is not modelled).",
           f"   {'instance':<{LABEL_WIDTH}}{'page':>5}{'HBM B/block':>12}{'issued wg1':>11}"
           + "".join(f"{f'{t} tile(s): G rows/s':>21}{'vs 64':>7}{'pessim.':>9}{'vs 64':>7}"
                     for t in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES))]
    for sized, paged in pairs:
        rows = row_bytes_of(sized.label)
        for page in PAGE_SIZES:
            inst = sized if page == KEY_BLOCK_ROWS else paged
            cells = []
            for tiles in (MEMORY_BOUND_TILES, COMPUTE_BOUND_TILES):
                for corner in ("nominal", "pessimistic"):
                    mine = key_rows_per_second(page_size_model(inst, page, tiles, corner))
                    ref = key_rows_per_second(sized.model[(tiles, corner)])
                    width = 21 if corner == "nominal" else 9
                    cells.append(f"{mine / 1e9:>{width}.2f}{mine / ref:>6.2f}x")
            hbm = perf_model.hbm_bytes_per_block(rows, page, KEY_BLOCK_ROWS)
            wg1 = next((wl.counts.issued for wl in inst.loops if wl.warpgroup == 1), 0)
            out.append(f"   {sized.label if page == KEY_BLOCK_ROWS else '':<{LABEL_WIDTH}}{page:>5}"
                       f"{hbm:>12.0f}{wg1:>11}{''.join(cells)}")
    out.append("")
    return out


SPARSE_TOPK = 2048  # entries of a token's list in the token table (published models)
SPARSE_HEADS = (8, 16, 24, 32, 64, 128)
MAX_SWAPPED_HEADS = 32  # attention::kMaxSwappedHeads
SWAPPED_HEAD_STEP = 8  # attention::kSwappedHeadStep


def sparse_instance_for(instances: list[Instance], element: str, layout: str | None,
                        heads: int) -> tuple[Instance | None, int]:
    """The token-sparse instance a token of `heads` heads runs on, and its query tiles: the
    swapped one of N = heads padded to a multiple of 8 (at most 32 heads, 16 over an FP8 cache:
    the instances built), else the 64-row one, one tile per 64 heads."""
    by_label = {i.label: i for i in instances}
    name = f"{element} {layout} {SPARSE_LABEL}" if layout else f"{element} {SPARSE_LABEL}"
    if heads <= MAX_SWAPPED_HEADS:
        n = -(-heads // SWAPPED_HEAD_STEP) * SWAPPED_HEAD_STEP
        swapped = by_label.get(f"{name} {SWAPPED_LABEL}{n}")
        if swapped is not None:
            return swapped, 1
    return by_label.get(name), -(-heads // KEY_BLOCK_ROWS)


def sparse_token_cost(inst: Instance, tiles: int, corner: str = "nominal") -> tuple[float, float]:
    """(us, share of the HBM peak) of one token's key loop over SPARSE_TOPK entries on the whole
    device: its key blocks per query tile at the modelled one-tile period, every SM running other
    tokens' blocks; each query tile gathers the token's rows itself."""
    r = inst.model[(MEMORY_BOUND_TILES, corner)]
    blocks = -(-SPARSE_TOPK // KEY_BLOCK_ROWS) * tiles
    return blocks * r.period_us / r.figures.sms, r.gbs / (r.figures.hbm_tbs * 1e3)


def format_sparse_tokens(instances: list[Instance]) -> list[str]:
    """Token-sparse attention per token (MODELLED): the key loop of one token of 8 to 128 heads
    over SPARSE_TOPK gathered rows, on the instance it runs on, nominal and pessimistic."""
    rows = []
    for element in ("bf16", "fp16"):
        for layout in (None, "fp8_576", "fp8_656"):
            for heads in SPARSE_HEADS:
                inst, tiles = sparse_instance_for(instances, element, layout, heads)
                if inst is None:
                    continue
                if not inst.model:  # the figure is missing, not zero
                    rows.append(f"   {element + ' ' + (layout or '16-bit'):<14}{heads:>6}"
                                f"{inst.label:>24}{tiles:>6}   no model: "
                                f"{inst.analysis_error or inst.problem}")
                    continue
                cells = "".join(f"{us:>12.3f}{share:>7.0%}" for us, share in (
                    sparse_token_cost(inst, tiles, corner) for corner in CALL_CORNERS))
                rows.append(f"   {element + ' ' + (layout or '16-bit'):<14}{heads:>6}"
                            f"{inst.label:>24}{tiles:>6}{cells}")
    if not rows:
        return []
    return ["   Token-sparse attention per token (MODELLED): the key loop of one token over "
            f"{SPARSE_TOPK} gathered rows, all SMs", "   running other tokens' blocks at the "
            "one-tile period: us = key blocks x query tiles x period / SMs; HBM: the gathered",
            "   rows' share of the HBM peak. A token of at most 32 heads (16 over an FP8 cache) "
            "runs the swapped", "   instance of N = its heads padded to a multiple of 8. The "
            "rows are gathered one by one", "   whatever the page size: one instance (one "
            "figure) for page sizes 1 to 64.",
            f"   {'query, cache':<14}{'heads':>6}{'instance':>24}{'tiles':>6}"
            + "".join(f"{'us ' + _short(c):>12}{'HBM':>7}" for c in CALL_CORNERS)] + rows + [""]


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
