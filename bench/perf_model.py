"""Analytic model of one key block of the attention kernel on an H800 (modelled, not measured).

The model replays the steady-state iteration of each warpgroup's key loop, instruction by
instruction as the SASS has it, for one representative warp per warpgroup (the four warps of
a warpgroup run the same code on the four schedulers; the softmax warp and the load warp of one
scheduler share its issue port). It follows only what the instructions say:

- issue: each instruction issues after the previous one's stall count (control bits), after the
  scoreboards it waits for, and in a clock of the scheduler's issue port that no other warp's
  instruction takes (one per clock; a warp waiting for a scoreboard or a pipe takes none);
- variable-latency results (MUFU, LDS, SHFL, LDG, ...) release their scoreboard after an assumed
  latency; MUFU instructions that execute occupy the scheduler's MUFU pipe for 32 / 4 clocks,
  conversions (F2FP, HADD2.F32, F2F, I2F, ...) the scheduler's conversion pipe, which both
  representative warps share, for 32 / (conversion results per clock per scheduler) clocks;
- HGMMA (and QGMMA, the e4m3 multiplies) queue on the SM's tensor cores in issue order, each
  taking M*N*K / (FMA per clock per SM) clocks, at twice that rate for 8-bit inputs;
  `WARPGROUP.DEPBAR.LE gsb0, N` waits until at most N committed groups are pending, a group
  counting as pending until its last tensor clock plus the drain latency;
- shared memory: the SM moves 128 bytes per clock. HGMMA operands read from shared memory (A and
  B, or B alone when A is in registers), shared loads and stores (the representative warp's
  bytes times the warpgroup's four warps) and the bytes landing from copies draw on it in the
  order the model meets them; an HGMMA that finds the port busy runs longer, a load's result comes
  later, and `FENCE.VIEW.ASYNC` waits until the warpgroup's stores are through;
- copies: the LDGSTS bytes a warpgroup issues (per thread x 128 threads) form a group at its
  LDGDEPBAR; a group lands after the DRAM round trip plus its transfer at the SM's ingest rate,
  and no sooner than the SM's share of HBM bandwidth allows after the previous group (HBM reads
  a key block once for all the query tiles that share it; the latency then overlaps other SMs'
  transfers). `DEPBAR.LE SB0, N` waits until at most N groups are in flight;
- barriers: BAR.SYNC waits until the barrier's thread count has arrived (each warpgroup counts
  128 threads; no count means every thread of the block), BAR.ARV arrives without waiting;
  a barrier whose id is a register pairs two warpgroups of one loop (each waits where the other
  arrives), as the instance's table in mbarriers.py says;
- transaction barriers and bulk copies (mbarriers.py reads them from the SASS): a copy issuer's
  `arrive.expect_tx` arms a ring's phase, its bulk tensor copies land like copy groups (their
  boxes from the instance's table, a multicast box read from L2 once per cluster) and complete
  it; a `try_wait` waits for its key block's phase; a ring's phase is released by as many
  arrivals as its readers make per key block; the issuer waits for the release of the stage it
  refills, one ring earlier. A loop that steps B times as far as the issuer's covers B key
  blocks per iteration.
- memory barriers: `MEMBAR.ALL.CTA` waits until the warpgroup's shared stores are through the
  port and then a fixed latency; in the corner where it also orders the asynchronous copies, it
  waits until every copy group the warpgroup has committed has landed (with a copy of the next
  block in flight at the fence, double buffering is gone).

`call_time` adds what lies outside the loop: launches, each piece's pipeline fill and epilogue,
the slowest partition and the combine kernel. A drain replay (`Drain`) runs a piece to its end:
the copy issuer stops after its last block and every other warpgroup runs the code after its
loop (drain.py's exit paths), so that the last block's products and the epilogue are the SASS's.

Which phases overlap and who waits for whom is therefore what the kernel's barriers and waits
make of these resources; nothing about the kernel's design is assumed beyond its SASS.
"""

from __future__ import annotations

import bisect
import re
from collections import Counter, defaultdict
from dataclasses import dataclass, field, replace
from typing import Callable

import mbarriers
from key_loop import WarpgroupLoop, access_width, barrier_of, executed_mask, reg_name
from sass import NO_SCOREBOARD, Instr

WARPGROUP_THREADS = 128
WARP = 32


@dataclass(frozen=True)
class Figures:
    """Hardware figures (H100/H800 SXM5) and the model's own assumptions."""

    sms: int = 132
    clock_ghz: float = 1.7  # boost ~1.83 GHz, ~1.6-1.7 GHz under sustained tensor load
    fma_per_clock_sm: int = 2048  # dense bf16/fp16: 989 TFLOPS = 2048 FMA/clock/SM; fp8 twice
    mufu_per_clock_scheduler: int = 4  # 16 per clock per SM
    # Type conversions (CONVERSION_OPS): NVIDIA's table for compute capability 9.0 gives 16
    # results per clock per SM for most conversions (4 per scheduler); which SASS conversions
    # run at that rate is not published, so the nominal corner lets them issue at one warp
    # instruction per clock per scheduler (32 results) and the conversion-limited corner at 4.
    conversions_per_clock_scheduler: int = 32
    hbm_tbs: float = 3.35  # HBM3 peak (H800 the same)
    hbm_efficiency: float = 0.9  # reachable by a streaming kernel; 0.88-0.93 across the corners
    l2_tbs: float = 6.25  # L2 aggregate, roughly 5.5-7 TB/s
    l2_mbytes: int = 50  # L2 capacity
    smem_bytes_per_clock: int = 128  # shared memory, per SM
    dram_latency_us: float = 0.65  # unloaded DRAM round trip, roughly 0.5-0.8 us
    # Assumed latencies in clocks (not from the fact sheet; typical microbenchmark magnitudes).
    l2_hit_clocks: int = 300
    mufu_clocks: int = 18
    lds_clocks: int = 30
    shfl_clocks: int = 26
    default_var_clocks: int = 24  # other variable-latency results (S2R, LDC, fences, ...)
    read_clocks: int = 6  # source registers read (read scoreboards)
    barrier_clocks: int = 20  # from the last arrival to the waiters' release
    # From the tensor cores' last clock of a committed HGMMA group to the release of a
    # `WARPGROUP.DEPBAR` waiting for it (accumulators written back to the registers).
    hgmma_drain_clocks: int = 32
    # MEMBAR.ALL.CTA: it waits for the warp's shared-memory stores and then this long; when
    # `membar_waits_for_copies`, it also waits until every copy group the warpgroup has in
    # flight has landed (a fence that orders the asynchronous copies as well).
    membar_clocks: int = 30
    membar_waits_for_copies: bool = False
    # HBM bandwidth share per SM: the latency of one SM's copies overlaps other SMs' transfers
    # (True), or each SM gets a fixed share and pays its latency on top (False).
    latency_overlaps_other_sms: bool = True
    # A multicast bulk copy is read from L2 once per cluster and delivered to every CTA of its
    # mask (True); or each CTA's share of it costs L2 bandwidth as a unicast copy would (False:
    # the SM's receive path, not L2, is the limit; its figure is not published).
    multicast_saves_l2: bool = True
    # Outside the key loop (the per-call model, `call_time`); assumed magnitudes.
    launch_us: float = 2.5  # from the call's start on the stream to the first block running
    dependent_launch_us: float = 1.0  # from the last block of a kernel to the next kernel's first
    # A programmatic dependent launch: from the primary grid's completion to the release of
    # `griddepcontrol.wait` in dependent blocks already launched (their launch overlapped the
    # primary's tail once every primary block had triggered or exited).
    pdl_release_us: float = 0.5
    epilogue_clocks: int = 600  # normalise, stage the output through shared memory, store
    block_start_clocks: int = 200  # a block slot's start and exit (the combine kernel's blocks)

    def clocks(self, us: float) -> float:
        return us * 1e3 * self.clock_ghz

    def bytes_per_clock(self, tbs: float) -> float:
        return tbs * 1e12 / (self.clock_ghz * 1e9)


FIGURE_NOTES = [
    ("sms", "SMs", "fact sheet: 132 SMs"),
    ("clock_ghz", "clock, GHz", "fact sheet: boost ~1.83, ~1.6-1.7 under sustained tensor load"),
    ("fma_per_clock_sm", "tensor FMA / clock / SM", "fact sheet: 989 TFLOPS dense bf16"),
    ("mufu_per_clock_scheduler", "MUFU results / clock / scheduler", "fact sheet: 16 per SM"),
    ("conversions_per_clock_scheduler", "conversion results / clock / scheduler",
     "NVIDIA cc 9.0 table: 16 per SM; SASS mapping unpublished: 32 = one instr./clock"),
    ("hbm_tbs", "HBM TB/s", "fact sheet: 3.35 peak"),
    ("hbm_efficiency", "HBM efficiency", "fact sheet: ~90 % reachable; 0.88-0.93 assumed range"),
    ("l2_tbs", "L2 TB/s (aggregate; /132 = SM ingest)", "fact sheet: 5.5-7"),
    ("l2_mbytes", "L2 capacity, MB", "fact sheet: 50"),
    ("smem_bytes_per_clock", "shared memory, bytes / clock / SM", "fact sheet: 128"),
    ("dram_latency_us", "DRAM round trip, us", "fact sheet: 0.5-0.8 unloaded"),
    ("l2_hit_clocks", "L2 hit latency, clocks", "assumed"),
    ("mufu_clocks", "MUFU latency, clocks", "assumed"),
    ("lds_clocks", "LDS latency, clocks", "assumed"),
    ("shfl_clocks", "SHFL latency, clocks", "assumed"),
    ("default_var_clocks", "other variable latency, clocks", "assumed"),
    ("read_clocks", "register read (read scoreboard), clocks", "assumed"),
    ("barrier_clocks", "barrier release, clocks", "assumed"),
    ("hgmma_drain_clocks", "HGMMA group drain to its wait, clocks", "assumed"),
    ("membar_clocks", "MEMBAR.ALL.CTA after the stores, clocks", "assumed"),
    ("membar_waits_for_copies", "MEMBAR.ALL.CTA waits for copies in flight",
     "assumed corner; True = no copy overlaps a fence"),
    ("latency_overlaps_other_sms", "DRAM latency hidden by other SMs' transfers",
     "assumed; False = fixed bandwidth share per SM"),
    ("multicast_saves_l2", "multicast read from L2 once per cluster",
     "assumed; False = every CTA's landed bytes cost L2 bandwidth"),
    ("launch_us", "launch to first block, us", "assumed (per call)"),
    ("dependent_launch_us", "kernel to dependent kernel, us", "assumed (per call)"),
    ("pdl_release_us", "primary's end to griddepcontrol.wait, us",
     "assumed (per call, programmatic launch)"),
    ("epilogue_clocks", "epilogue work before its stores, clocks", "assumed (per call)"),
    ("block_start_clocks", "block start and exit, clocks", "assumed (per call)"),
]

# The corners. Nominal: the figures above. Slow and fast move the hardware figures within the
# fact sheet's ranges, and the assumed latencies and per-call costs with them; conversion-limited
# and fence-waits-copies change one assumption each of the nominal corner; pessimistic is the
# slow corner with both of them. No corner but fast assumes better than the nominal one.
NOMINAL = Figures()
SLOW = replace(NOMINAL, clock_ghz=1.6, dram_latency_us=0.8, l2_tbs=5.5, hbm_efficiency=0.88,
               latency_overlaps_other_sms=False, l2_hit_clocks=400, hgmma_drain_clocks=64,
               membar_clocks=60, launch_us=4.0, dependent_launch_us=2.0, pdl_release_us=2.0,
               epilogue_clocks=900)
FAST = replace(NOMINAL, clock_ghz=1.83, dram_latency_us=0.5, l2_tbs=7.0, hbm_efficiency=0.93,
               l2_hit_clocks=250, hgmma_drain_clocks=16, launch_us=1.5, dependent_launch_us=0.5,
               pdl_release_us=0.3)
FIXED_SHARE = replace(NOMINAL, latency_overlaps_other_sms=False)
CONVERSION_LIMITED = replace(NOMINAL, conversions_per_clock_scheduler=4)
FENCE_WAITS_COPIES = replace(NOMINAL, membar_waits_for_copies=True)
MULTICAST_UNICAST = replace(NOMINAL, multicast_saves_l2=False)
PESSIMISTIC = replace(SLOW, conversions_per_clock_scheduler=4, membar_waits_for_copies=True,
                      multicast_saves_l2=False)


# ---------------------------------------------------------------------------- resources


def mma_shape(ins: Instr) -> tuple[int, int, int]:
    m, n, k = (int(x) for x in re.match(r"(\d+)x(\d+)x(\d+)", ins.mods[0]).groups())
    return m, n, k


def mma_clocks(ins: Instr, fig: Figures) -> float:
    """Tensor-core clocks of a warpgroup multiply: M*N*K at the dense rate, which is twice the
    16-bit rate for FP8 inputs (hopper-facts.md, section 12), so m64nNk32 e4m3 takes as long as
    m64nNk16 bf16 (N / 2 clocks)."""
    m, n, k = mma_shape(ins)
    rate = fig.fma_per_clock_sm * (2 if any(t in ins.mods for t in ("E4M3", "E5M2")) else 1)
    return m * n * k / rate


def mma_smem_bytes(ins: Instr) -> int:
    """Operand bytes a warpgroup multiply reads from shared memory: A and B, or B alone (A in
    registers); one byte per FP8 element (m64nNk32 e4m3: A 64 x 32 bytes, B N x 32 bytes)."""
    m, n, k = mma_shape(ins)
    element = 1 if any(t in ins.mods for t in ("E4M3", "E5M2")) else 2
    a_in_registers = len(ins.operands) > 1 and not ins.operands[1].startswith("gdesc")
    return (n * k + (0 if a_in_registers else m * k)) * element


SHARED_OPS = ("LDS", "STS", "LDSM", "STSM")

# Type conversions (the rate of NVIDIA's arithmetic-instruction throughput table): the F2F/F2I/
# I2F families, the packing and unpacking F2FP, and HADD2.F32 (a half pair widened to float).
CONVERSION_OPS = ("F2F", "F2I", "I2F", "F2FP", "I2FP", "F2IP", "I2I", "FRND")


def is_conversion(ins: Instr) -> bool:
    return ins.base in CONVERSION_OPS or ins.opcode.startswith("HADD2.F32")


class SharedPort:
    """The SM's shared-memory bandwidth as buckets of clocks, filled first come, first served;
    within a bucket a transfer runs at the rate the bucket has left."""

    BUCKET = 8  # clocks

    def __init__(self, bytes_per_clock: float):
        self.rate = bytes_per_clock
        self.used: dict[int, float] = defaultdict(float)

    def place(self, t: float, nbytes: float, rate: float | None = None) -> float:
        """Moves nbytes from time t on, at most `rate` bytes per clock; returns the end."""
        rate = min(rate or self.rate, self.rate)
        left, cursor = float(nbytes), t
        while left > 1e-9:
            b = int(cursor // self.BUCKET)
            span = (b + 1) * self.BUCKET - cursor
            room = min(self.rate * self.BUCKET - self.used[b], rate * span)
            take = min(room, left)
            if take > 0:
                self.used[b] += take
                left -= take
                if left <= 1e-9:
                    # Spread over the bucket at the rate it had left.
                    return cursor + span * take / room
            cursor = (b + 1) * self.BUCKET
        return cursor


class IssuePort:
    """The issue port of the scheduler the representative warps share: one instruction per
    clock. The replay meets the warps out of time order (one whose next instruction waits for a
    scoreboard is placed at its issue clock before another's earlier instruction), so the port
    keeps the clocks it has given out rather than the latest one."""

    def __init__(self):
        self.taken: list[float] = []  # issue times, sorted; each holds [t, t + 1)

    def free_from(self, t: float) -> float:
        """The first time from t on at which an instruction can issue."""
        i = bisect.bisect_right(self.taken, t - 1)
        while i < len(self.taken) and self.taken[i] < t + 1:
            t = max(t, self.taken[i] + 1)
            i += 1
        return t

    def take(self, t: float):
        bisect.insort(self.taken, t)


@dataclass
class Memory:
    fig: Figures
    tiles: int  # query tiles that share each key block (HBM reads it once for them)
    latency: float  # clocks
    # SMs reading key blocks at once (every SM by default; a call whose plan leaves SMs without
    # work shares HBM among fewer): the SM's share of HBM bandwidth is 1 / streaming_sms of it
    # per query tile that shares the block.
    streaming_sms: int | None = None
    last: float = 0.0
    l2_last: float = 0.0  # the end of this SM's last transfer out of L2
    # Bytes HBM moves per byte copied (whole sectors of rows that do not fill them), >= 1.
    hbm_overfetch: float = 1.0

    def commit(self, t: float, nbytes: float, l2_bytes: float | None = None) -> float:
        """Lands `nbytes` in this SM's shared memory; `l2_bytes` of them are read from L2 for
        this SM (fewer for a multicast copy, read once for its cluster). The SM's share of L2
        bandwidth is a rate its groups share one after the other, as HBM's is."""
        l2_bytes = nbytes if l2_bytes is None else l2_bytes
        ingest = self.fig.bytes_per_clock(self.fig.l2_tbs) / self.fig.sms
        share = (self.fig.bytes_per_clock(self.fig.hbm_tbs) * self.fig.hbm_efficiency
                 * self.tiles / (self.streaming_sms or self.fig.sms))
        hbm_bytes = nbytes * self.hbm_overfetch
        if self.fig.latency_overlaps_other_sms:
            landed = max(t + self.latency, self.l2_last) + l2_bytes / ingest
            landed = max(landed, self.last + hbm_bytes / share)
        else:
            landed = max(t + self.latency, self.last) + max(l2_bytes / ingest, hbm_bytes / share)
        self.last = self.l2_last = landed
        return landed


@dataclass
class Barrier:
    arrived: int = 0
    last: float = 0.0
    waiters: list = field(default_factory=list)


@dataclass
class Agent:
    warpgroup: int
    program: list[tuple[Instr, bool]]
    pc: int = 0
    t: float = 0.0
    iteration: int = 0
    blocked: bool = False
    sb: list = field(default_factory=lambda: [0.0] * 6)
    sb_kind: dict = field(default_factory=dict)  # scoreboard -> opcode of its last producer
    open_mma: float = 0.0  # end of the uncommitted HGMMA of the open group
    mufu_free: float = 0.0
    stores_done: float = 0.0  # shared stores through the port
    mma_groups: list = field(default_factory=list)  # committed groups: end + drain
    copy_groups: list = field(default_factory=list)  # landing times
    copy_bytes: int = 0
    ring_waits: Counter = field(default_factory=Counter)  # barrier offset -> waits so far
    ring_arrivals: Counter = field(default_factory=Counter)  # offset -> local arrivals so far
    armed: tuple | None = None  # (offset, phase) the agent's copies complete
    blocks: int = 1  # key blocks per iteration
    starts: list = field(default_factory=list)  # iteration start times
    waits: list = field(default_factory=list)  # (iteration, cause, clocks)
    # A drain replay (simulate's `drain`): the iterations the agent runs, the program it runs
    # after them (its exit path), whether it runs that program now, and whether it has finished.
    limit: int | None = None
    exit_program: list | None = None
    draining: bool = False
    done: bool = False


@dataclass
class Result:
    figures: Figures
    tiles: int
    period_clocks: float
    period_us: float
    bytes_per_block: int
    flops_per_block: int
    smem_bytes_per_block: int  # through the shared-memory port: operands, loads, stores, copies
    tensor_busy: float  # fraction of the period
    gbs: float  # modelled GB/s of key-block traffic, all SMs
    tflops: float
    waits: dict  # warpgroup -> Counter(cause -> clocks per block)
    issue: dict  # warpgroup -> clocks per block spent issuing (stall counts)
    copy_latency_clocks: float
    l2_bytes_per_block: int = 0  # read from L2 for this SM (a multicast copy once per cluster)
    l2_tbs_demand: float = 0.0  # all SMs' L2 reads at the modelled period, TB/s
    streaming_sms: int = 0  # the SMs that shared HBM in the replay (figures.sms unless given)
    notes: list = field(default_factory=list)  # pipeline assumptions (box sizes, cluster)
    # A drain replay's end (simulate's `drain`): from the end of the block stream (the last
    # block's landing, or the first's and a period per block after it, whichever is later) to
    # the last exit path's last instruction.
    drain_clocks: float | None = None


def _latency(ins: Instr, fig: Figures) -> float:
    b = ins.base
    if b == "MUFU":
        return fig.mufu_clocks
    if b in ("LDS", "LDSM"):
        return fig.lds_clocks
    if b == "SHFL":
        return fig.shfl_clocks
    if b in ("LDG", "LD"):
        return fig.l2_hit_clocks
    return fig.default_var_clocks


class _Op:
    """One instruction of a replayed path with what the model needs of it."""

    def __init__(self, ins: Instr, exe: bool, fig: Figures,
                 pipeline: "mbarriers.Pipeline | None" = None):
        c = ins.control
        self.exe = exe
        self.addr = ins.addr
        self.base = ins.base
        self.stall = max(c.stall, 1)
        self.waits = tuple(c.waits())
        self.write_sb, self.read_sb = c.write_sb, c.read_sb
        self.latency = _latency(ins, fig)
        self.kind = ins.base
        self.depth = 0
        self.smem_bytes = 0
        self.own_sync = False
        if ins.is_warpgroup_mma:
            self.kind = "HGMMA"
            self.mma_clocks = mma_clocks(ins, fig)
            self.smem_bytes = mma_smem_bytes(ins)
            self.commits = any("gsb0" in o for o in ins.operands)
        elif ins.base in SHARED_OPS:
            self.smem_bytes = access_width(ins) * WARPGROUP_THREADS
        elif ins.opcode.startswith("FENCE.VIEW.ASYNC"):
            self.kind = "FENCE.ASYNC"
        elif ins.base == "MEMBAR":
            self.kind = "MEMBAR"
        elif is_conversion(ins):
            self.kind = "CONVERT"
        elif ins.opcode.startswith("WARPGROUP.DEPBAR"):
            self.kind, self.depth = "WGWAIT", int(ins.operands[-1], 0)
        elif ins.base == "DEPBAR":
            self.depth = int(ins.operands[1], 0)
        elif ins.base == "LDGSTS":
            self.bytes = access_width(ins) * WARPGROUP_THREADS
        elif ins.base == "BAR":
            kind, self.barrier, self.count = barrier_of(ins)
            # Id and thread count in one register: a barrier per warpgroup (mbarriers.RoleEntry).
            self.own_sync = (len(ins.operands) == 2 and reg_name(ins.operands[0]) is not None
                             and reg_name(ins.operands[0]) == reg_name(ins.operands[1]))
            self.kind = "BAR.SYNC" if kind == "SYNC" else "BAR.ARV" if kind in ("ARV", "RED") \
                else "BAR"
        elif mbarriers.is_wait(ins):
            self.kind = "MBAR.WAIT"
            self.offset = None  # per warpgroup (Pipeline.offset_of)
        elif mbarriers.is_arrive(ins):
            # A remote arrival (.RED) lands on a peer CTA's barrier: the peer's own copy of
            # this instruction arrives on this CTA's, at the same time (symmetric CTAs).
            self.kind = "MBAR.REMOTE" if "RED" in ins.mods else "MBAR.ARRIVE"
            self.offset = None
            self.arms = ins.addr in pipeline.armed_bytes
        elif mbarriers.is_tensor_copy(ins):
            self.kind = "TMA"
            self.bytes = pipeline.landed_bytes(ins.addr)
            self.l2_bytes = _tma_l2_bytes(pipeline, ins.addr, fig)


def _tma_l2_bytes(pipeline: "mbarriers.Pipeline", addr: int, fig: Figures) -> float:
    """The L2 bytes one CTA's copy costs: its box; a multicast box is read once for the cluster
    and lands in each CTA, so each CTA's share of the cluster's reads is its own box (or, when
    multicast saves nothing, every box it receives)."""
    nbytes, multicast = pipeline.boxes[addr]
    if multicast and not fig.multicast_saves_l2:
        return pipeline.landed_bytes(addr)
    return nbytes


PIPELINE_ITERATIONS = 36


@dataclass
class Phase:
    """The transactions of one armed phase of a transaction barrier."""

    landed: float = 0.0  # the last copy completing its transactions
    sealed: bool = False  # its copies are all issued (the arming thread moved on)


SECTOR_BYTES = 32  # the unit in which L2 and HBM move data (CUDA C++ Best Practices Guide)
PAGE_BASE_ALIGNMENT = 256  # bytes: a cache tensor's start (PyTorch's caching allocator)


def hbm_bytes_per_block(row_bytes: int, page_size: int, rows: int = 64) -> float:
    """Bytes HBM moves for one key block of `rows` cache rows in pages of page_size rows: whole
    sectors of each page's run of rows. Assumes a contiguous cache from an aligned start, its
    pages taken in any order: a page's run starts where its index puts it, and the sectors are
    the mean over those starts (a run that straddles one sector more pays for it)."""
    run = row_bytes * page_size
    starts = [(i * run) % SECTOR_BYTES for i in range(PAGE_BASE_ALIGNMENT)]
    sectors = sum(-(-(a + run) // SECTOR_BYTES) for a in starts) / len(starts)
    return rows // page_size * sectors * SECTOR_BYTES


# Key blocks of a drain replay: enough for the steady window before the last block.
DRAIN_BLOCKS = PIPELINE_ITERATIONS


@dataclass(frozen=True)
class Drain:
    """A piece of `blocks` key blocks replayed to its end: the copy issuer copies them and stops;
    every other warpgroup runs its iterations of them (those of its turns, when warpgroups take
    turns at the blocks) and then its exit path, `paths[(warpgroup, receives)]` (drain.py), where
    `receives` says whether the warpgroup multiplies the other's block after its own last one (it
    does when it does not hold the piece's last block). On the exit path, a wait on a transaction
    barrier waits for the last block's landing, an arrival releases a stage nobody refills, and
    an instruction under a predicate executes (no predicate is decided outside the loop; the
    instruction costs its issue either way)."""

    paths: dict  # (warpgroup, receives) -> instructions
    blocks: int = DRAIN_BLOCKS


def simulate(loops: list[WarpgroupLoop], fig: Figures = NOMINAL, tiles: int = 1,
             iterations: int = 18, pipeline: "mbarriers.Pipeline | None" = None,
             hbm_overfetch: float = 1.0, streaming_sms: int | None = None,
             drain: Drain | None = None) -> Result:
    """The steady state of the key loops. A kernel whose loops meet at transaction barriers
    needs its `pipeline` (mbarriers.read); a loop run by several warpgroups is replayed once
    for each. hbm_overfetch: bytes HBM moves per byte the copies bring (1 when the rows fill
    whole sectors; see hbm_bytes_per_block). streaming_sms: the SMs that read key blocks at
    the same time (all of them by default; a call's plan may leave some without work, and the
    others then share HBM among fewer). The L2 rate of an SM stays its 1 / fig.sms share.
    With `drain` the replay ends with the piece's last block and its exit paths, and the result's
    drain_clocks say how long the exit lasts beyond the block stream (Result.drain_clocks)."""
    streaming_sms = streaming_sms or fig.sms
    if not 1 <= streaming_sms <= fig.sms:
        raise ValueError(f"{streaming_sms} streaming SMs of {fig.sms}")
    if pipeline is None and mbarriers.uses_barriers(loops):
        raise ValueError("the key loops use transaction barriers: simulate needs their "
                         "pipeline (mbarriers.read)")
    if pipeline is not None:
        # The copy issuer runs a ring ahead of the others: the window needs more iterations to
        # see the steady state.
        iterations = max(iterations, PIPELINE_ITERATIONS)
    if drain is not None:
        if pipeline is None or not pipeline.armed_bytes:
            raise ValueError("a drain replay follows a copy issuer's transaction barriers")
        if drain.blocks < PIPELINE_ITERATIONS:
            raise ValueError(f"a drain replay of {drain.blocks} blocks has no steady window")
        iterations = drain.blocks
    agents = []
    depth = 0
    bytes_per_block = 0
    l2_bytes_per_block = 0
    loop_flops: dict = {}  # per iteration of one warpgroup running the loop
    for wl in loops:
        mask = executed_mask(wl.path)
        prog = [(s.ins, exe) for s, exe in zip(wl.path.steps, mask)]
        for wg in wl.warpgroups:
            agents.append(Agent(wg, list(prog)))
        for ins, exe in prog:
            if not exe:
                continue
            if ins.base == "DEPBAR":
                depth = max(depth, int(ins.operands[1], 0))
            if ins.base == "LDGSTS":
                bytes_per_block += access_width(ins) * WARPGROUP_THREADS * len(wl.warpgroups)
                l2_bytes_per_block += access_width(ins) * WARPGROUP_THREADS * len(wl.warpgroups)
            if mbarriers.is_tensor_copy(ins):
                # One thread issues it (the rest of the warpgroup idles or exits).
                bytes_per_block += pipeline.landed_bytes(ins.addr)
                l2_bytes_per_block += _tma_l2_bytes(pipeline, ins.addr, fig)
            if ins.is_warpgroup_mma:
                m, n, k = mma_shape(ins)
                loop_flops[id(wl)] = loop_flops.get(id(wl), 0) + 2 * m * n * k
    dram = fig.clocks(fig.dram_latency_us)
    copy_latency = dram if tiles == 1 else (dram + (tiles - 1) * fig.l2_hit_clocks) / tiles
    mem = Memory(fig, tiles, copy_latency, streaming_sms, hbm_overfetch=hbm_overfetch)
    smem = SharedPort(fig.smem_bytes_per_clock)
    ingest = fig.bytes_per_clock(fig.l2_tbs) / fig.sms

    def land(t: float, nbytes: float, l2_bytes: float | None = None) -> float:
        """Commits a copy group; its bytes reach shared memory at the ingest rate before it lands."""
        landed = mem.commit(t, nbytes, l2_bytes)
        smem.place(landed - nbytes / ingest, nbytes, ingest)
        return landed

    # Before the loop the kernel has committed the first block(s): as many groups as the loop's
    # copy wait leaves in flight, plus one.
    for a in agents:
        if any(ins.base == "LDGSTS" for ins, _ in a.program):
            a.copy_groups = [land(0.0, bytes_per_block) for _ in range(depth + 1)]
    all_threads = WARPGROUP_THREADS * len(agents)
    barriers: dict[int, Barrier] = defaultdict(Barrier)
    issue_port = IssuePort()
    # The conversion pipe of the scheduler the two representative warps share.
    convert_free = 0.0
    tensor_free = 0.0
    tensor_busy: list[tuple[float, float]] = []
    issue_clocks: dict[int, Counter] = defaultdict(Counter)

    def wait(a: Agent, cause: str, until: float, now: float) -> float:
        if until > now:
            a.waits.append((a.iteration, cause, until - now))
            return until
        return now

    def arrive(a: Agent, bid: int, count: int | None, t: float) -> bool:
        bar = barriers[bid]
        bar.arrived += WARPGROUP_THREADS
        bar.last = max(bar.last, t)
        if bar.arrived >= (count or all_threads):
            release = bar.last + fig.barrier_clocks
            for w in bar.waiters:
                w.waits.append((w.iteration, f"BAR.SYNC {bid}", release - w.t))
                w.t = release
                w.blocked = False
            barriers[bid] = Barrier()
            return True
        return False

    # Per-instruction facts, computed once.
    for a in agents:
        a.program = [_Op(ins, exe, fig, pipeline) for ins, exe in a.program]

    # Transaction barriers. A ring's phase n belongs to key block n: the copy issuer's n-th
    # arming of it (one per iteration), or the n-th round of its releases. An agent whose
    # iteration covers B key blocks (its loop steps B times as far as the issuer's) and waits
    # c times per iteration on a ring waits, the k-th time, for phase floor(k B / c); agents that
    # each take every (B / c)-th phase of a ring take them in warpgroup order. The issuer waits
    # for the release of the phase one ring earlier (the first round passes at once, a fresh
    # barrier's preceding phase counting as complete). A ring's phase is released by as many
    # arrivals as all agents make on it per key block, counted in the order they happen, and an
    # armed phase completes once its copies have landed too. A wait whose part the code picks
    # at run time re-checks the latest phase its agent has waited for on that ring: the phase of
    # the agent's own key block, where the code may wait for an earlier block of that part (the
    # other warpgroup's, whose copies the issuer made, and which land, before); so the replay
    # never waits less than the hardware.
    issuer_step = next((abs(wl.path.step) for wl in loops if any(
        mbarriers.is_tensor_copy(s.ins) for s in wl.path.steps)), 0)
    step_of = {wg: abs(wl.path.step) for wl in loops for wg in wl.warpgroups}
    for a in agents:
        for op in a.program:
            if op.kind in ("MBAR.WAIT", "MBAR.ARRIVE", "MBAR.REMOTE"):
                op.offset = pipeline.offset_of(op.addr, a.warpgroup)
                op.dynamic = op.addr in pipeline.dynamic
                if op.offset is None:
                    raise ValueError(f"no barrier for the access at {op.addr:04x} of "
                                     f"warpgroup {a.warpgroup}")

    # Named barriers whose id the code computes per warpgroup: in a pair of warpgroups running
    # the same loop, each waits on the barrier the other arrives on.
    group_of = {}
    exchange_pairs: set = set()
    index = 0
    for wl in loops:
        members = list(range(index, index + len(wl.warpgroups)))
        for m in members:
            group_of[m] = members
        index += len(wl.warpgroups)

    def named_barrier(i: int, op: _Op):
        if op.kind in ("BAR.SYNC", "BAR.ARV") and op.barrier is None:
            if op.kind == "BAR.SYNC" and op.own_sync and pipeline is not None \
                    and pipeline.own_barriers:
                # One warpgroup's threads meet: the agent is the whole warpgroup.
                op.barrier, op.count = ("own", i), WARPGROUP_THREADS
                return
            if pipeline is None or not pipeline.exchange_barriers or len(group_of[i]) != 2:
                raise ValueError(f"a named barrier with a register id at {op.addr:04x}")
            partner = next(m for m in group_of[i] if m != i)
            op.barrier = ("exchange", i if op.kind == "BAR.SYNC" else partner)
            exchange_pairs.add(tuple(group_of[i]))

    for i, a in enumerate(agents):
        for op in a.program:
            named_barrier(i, op)

    # The steady iteration waits for the other warpgroup's publication before making its own:
    # the pair's first warpgroup takes the first block of the pair, its first wait met by the
    # other's publication of the block before (made before the loop).
    for first, second in exchange_pairs:
        barriers[("exchange", first)].arrived += WARPGROUP_THREADS

    def blocks_per_iteration(a: Agent) -> int:
        step = step_of.get(a.warpgroup, 0)
        if issuer_step and step and step % issuer_step == 0:
            return step // issuer_step
        return 1

    agent_flops = [loop_flops.get(id(wl), 0) for wl in loops for _ in wl.warpgroups]
    flops = sum(f / blocks_per_iteration(a) for f, a in zip(agent_flops, agents))
    smem_bytes = sum(sum(op.smem_bytes for op in a.program if op.exe) / blocks_per_iteration(a)
                     for a in agents)
    per_iteration_waits: dict = defaultdict(Counter)  # agent index -> offset -> static waits
    per_block_arrivals: Counter = Counter()
    armed_rings = set()
    for i, a in enumerate(agents):
        b = blocks_per_iteration(a)
        a.blocks = b
        for op in a.program:
            if not op.exe:
                continue
            if op.kind == "MBAR.WAIT" and not op.dynamic:
                per_iteration_waits[i][op.offset] += 1
            elif op.kind == "MBAR.ARRIVE":
                per_block_arrivals[op.offset] += 1 / b
                if op.arms:
                    armed_rings.add(op.offset)
    arrivals_per_phase = {o: max(round(n), 1) for o, n in per_block_arrivals.items()}
    take_turns: dict = defaultdict(list)  # offset -> agents taking every few phases
    for i, a in enumerate(agents):
        for off, c in per_iteration_waits[i].items():
            if a.blocks > c:
                take_turns[off].append(i)
    # A drain replay: each agent's iterations and exit path; the exit's waits are for the
    # last block, on the ring the issuer arms last for it (its copies land after the others').
    last_ring = None
    if drain is not None:
        issuer = next(a for a in agents if any(op.kind == "TMA" for op in a.program))
        last_ring = [op.offset for op in issuer.program if op.exe and op.kind == "MBAR.ARRIVE"
                     and op.arms][-1]
        for i, a in enumerate(agents):
            turn = group_of[i].index(i) if a.blocks > 1 else 0
            a.limit = -(-(drain.blocks - turn) // a.blocks)
            if a is issuer:
                continue
            receives = (drain.blocks - 1) % a.blocks != turn
            path = drain.paths.get((a.warpgroup, receives))
            if path is None:
                raise ValueError(f"no exit path for warpgroup {a.warpgroup} "
                                 f"({'receiving' if receives else 'holding'} the last block)")
            a.exit_program = []
            for ins in path:
                op = _Op(ins, not ins.never, fig, pipeline)
                if op.kind in ("MBAR.ARRIVE", "MBAR.REMOTE"):
                    op.kind = "EXIT.RELEASE"
                elif op.kind == "MBAR.WAIT":
                    op.kind = "EXIT.WAIT"
                elif op.kind == "TMA":
                    raise ValueError(f"a bulk copy on the exit path at {op.addr:04x}")
                named_barrier(i, op)
                a.exit_program.append(op)
    refills = {i for i, a in enumerate(agents) for op in a.program
               if op.exe and op.kind == "MBAR.ARRIVE" and op.arms}
    arrival_times: dict = defaultdict(list)  # offset -> times of its arrivals
    phases: dict[tuple[int, int], Phase] = defaultdict(Phase)
    ring_waiters: dict = defaultdict(list)  # offset -> [(phase, agent)]
    last_awaited: dict = {}  # (agent index, offset) -> phase

    def phase_of_wait(i: int, a: Agent, op, k: int) -> int | None:
        if op.dynamic:
            return last_awaited.get((i, op.offset))
        c = per_iteration_waits[i][op.offset]
        n = k * a.blocks // c
        if i in take_turns[op.offset]:
            stride = a.blocks // c
            n += take_turns[op.offset].index(i) % stride
        if op.offset not in armed_rings and i in refills:
            n -= pipeline.depth.get(op.offset, 1)
        return n

    def phase_done(key) -> float | None:
        """The completion of a phase, once every arrival and copy of it is known."""
        off, n = key
        need = arrivals_per_phase.get(off, 1) * (n + 1)
        times = arrival_times[off]
        if len(times) < need:
            return None
        done = sorted(times)[need - 1]
        if off in armed_rings:
            ph = phases[key]
            if not ph.sealed:
                return None
            done = max(done, ph.landed)
        return done

    def release(off: int):
        still = []
        for n, w in ring_waiters[off]:
            done = phase_done((off, n))
            if done is None:
                still.append((n, w))
                continue
            until = done + fig.barrier_clocks
            if until > w.t:
                w.waits.append((w.iteration, f"mbarrier {off:#x}", until - w.t))
                w.t = until
            w.blocked = False
            advance(w)
        ring_waiters[off] = still

    def advance(a: Agent, sealing: bool = False):
        """The agent's next instruction: at the end of an iteration, the next one, or (in a
        drain replay, after its last) its exit path; at the end of that, nothing."""
        a.pc += 1
        if a.pc < len(a.program):
            return
        a.pc = 0
        if a.draining:
            a.done = a.blocked = True
            return
        a.iteration += 1
        if sealing:
            seal(a)
        if a.limit is not None and a.iteration >= a.limit:
            if a.exit_program:
                a.program, a.draining = a.exit_program, True
            else:
                a.done = a.blocked = True

    def seal(a: Agent):
        if a.armed is not None:
            phases[a.armed].sealed = True
            off, a.armed = a.armed[0], None
            release(off)

    # The key block's period is that of the agent issuing the copies of a transaction-barrier
    # ring (its iteration fills one stage), else of the first warpgroup.
    ref = next((a for a in agents if any(op.kind == "TMA" for op in a.program)), agents[0])
    while (ref.iteration < iterations if drain is None else not all(x.done for x in agents)):
        a = None
        for x in agents:
            if not x.blocked and not x.done and (a is None or x.t < a.t):
                a = x
        if a is None:
            where = "; ".join(f"warpgroup {x.warpgroup} iteration {x.iteration} at "
                              f"{x.program[x.pc].addr:04x}" for x in agents)
            raise RuntimeError("the modelled warpgroups deadlock: every one waits on a barrier "
                               f"({where})")
        if a.pc == 0 and not a.draining:
            a.starts.append(a.t)
        op = a.program[a.pc]
        t = a.t
        for b in op.waits:
            t = wait(a, f"scoreboard ({a.sb_kind.get(b, '?')})", a.sb[b], t)
        if op.exe and op.kind == "MUFU":
            t = wait(a, "MUFU pipe", a.mufu_free, t)
            a.mufu_free = t + WARP / fig.mufu_per_clock_scheduler
        if op.exe and op.kind == "CONVERT":
            t = wait(a, "conversion pipe", convert_free, t)
            convert_free = t + WARP / fig.conversions_per_clock_scheduler
        t = wait(a, "issue port (other warpgroup)", issue_port.free_from(t), t)
        issue_port.take(t)
        nxt = t + op.stall
        issue_clocks[a.warpgroup][a.iteration] += op.stall
        block_here = False
        if op.exe:
            kind = op.kind
            ready = t + op.latency
            if kind in SHARED_OPS:
                # A load's data (a store's bytes) go through the port; uncontended that takes
                # bytes / rate clocks, which the latency already covers.
                through = smem.place(t, op.smem_bytes)
                delay = through - (t + op.smem_bytes / fig.smem_bytes_per_clock)
                ready += delay
                if kind in ("STS", "STSM"):
                    a.stores_done = max(a.stores_done, through)
            elif kind == "FENCE.ASYNC":
                nxt = wait(a, "shared-memory port (stores)", a.stores_done, nxt)
            elif kind == "MEMBAR":
                nxt = wait(a, "memory barrier (stores)", max(a.stores_done, t) + fig.membar_clocks,
                           nxt)
                if fig.membar_waits_for_copies and a.copy_groups:
                    nxt = wait(a, "memory barrier (copies in flight)", max(a.copy_groups), nxt)
            if op.write_sb != NO_SCOREBOARD and kind != "LDGDEPBAR":
                a.sb[op.write_sb] = max(a.sb[op.write_sb], ready)
                a.sb_kind[op.write_sb] = op.base
            if op.read_sb != NO_SCOREBOARD:
                a.sb[op.read_sb] = max(a.sb[op.read_sb], t + fig.read_clocks)
            if kind == "HGMMA":
                start = max(t, tensor_free)
                # As long as its tensor-core time, or longer when the port is short of bytes.
                end = max(start + op.mma_clocks,
                          smem.place(start, op.smem_bytes, op.smem_bytes / op.mma_clocks))
                tensor_free = end
                tensor_busy.append((start, end))
                a.open_mma = max(a.open_mma, end)
                if op.commits:
                    # Its wait sees the group once the accumulators have drained.
                    a.mma_groups.append(a.open_mma + fig.hgmma_drain_clocks)
                    a.open_mma = 0.0
            elif kind == "WGWAIT":
                pending = sorted(e for e in a.mma_groups if e > t)
                if len(pending) > op.depth:
                    nxt = wait(a, "tensor cores (HGMMA group)",
                               pending[len(pending) - op.depth - 1], nxt)
                a.mma_groups = pending
            elif kind == "LDGSTS":
                a.copy_bytes += op.bytes
            elif kind == "LDGDEPBAR":
                a.copy_groups.append(land(t, a.copy_bytes))
                a.copy_bytes = 0
            elif kind == "DEPBAR":
                pending = sorted(x for x in a.copy_groups if x > t)
                if len(pending) > op.depth:
                    nxt = wait(a, "copies landing (DEPBAR)", pending[len(pending) - op.depth - 1],
                               nxt)
                a.copy_groups = pending
            elif kind == "BAR.SYNC":
                a.t = t
                if not arrive(a, op.barrier, op.count, t):
                    barriers[op.barrier].waiters.append(a)
                    a.blocked = True
                    block_here = True
                else:
                    nxt = max(nxt, t + fig.barrier_clocks)
            elif kind == "BAR.ARV":
                arrive(a, op.barrier, op.count, t)
            elif kind == "MBAR.ARRIVE":
                n = a.ring_arrivals[op.offset]
                a.ring_arrivals[op.offset] += 1
                if op.arms:
                    seal(a)
                    a.armed = (op.offset, n)
                arrival_times[op.offset].append(t)
                release(op.offset)
            elif kind == "TMA":
                if a.armed is None:
                    raise RuntimeError(f"a bulk tensor copy at {op.addr:04x} without an armed "
                                       "barrier")
                ph = phases[a.armed]
                ph.landed = max(ph.landed, land(t, op.bytes, op.l2_bytes))
            elif kind == "MBAR.WAIT":
                i = agents.index(a)
                k = a.ring_waits[op.offset]
                if not op.dynamic:
                    a.ring_waits[op.offset] += 1
                n = phase_of_wait(i, a, op, k)
                if n is not None and n >= 0:
                    if not op.dynamic:
                        last_awaited[(i, op.offset)] = n
                    done = phase_done((op.offset, n))
                    if done is None:
                        a.t = t
                        ring_waiters[op.offset].append((n, a))
                        a.blocked = True
                        continue
                    nxt = wait(a, f"mbarrier {op.offset:#x}", done + fig.barrier_clocks, nxt)
            elif kind == "EXIT.WAIT":
                n = drain.blocks - 1
                done = phase_done((last_ring, n))
                if done is None:
                    a.t = t
                    ring_waiters[last_ring].append((n, a))
                    a.blocked = True
                    continue
                nxt = wait(a, "mbarrier (last block)", done + fig.barrier_clocks, nxt)
        finished = a.draining and a.pc == len(a.program) - 1
        advance(a, sealing=True)
        if block_here:
            a.t = t
        else:
            a.t = max(a.t, nxt) if (a.blocked is False or finished) else a.t

    lo, hi = iterations // 3, iterations - iterations // 6
    period = (ref.starts[hi] - ref.starts[lo]) / (hi - lo)
    # The SM's copies come out of L2, and out of HBM, one after the other at its shares
    # (Memory.commit), so no steady period is shorter than a block's bytes at those shares; the
    # window of iteration starts may still hold a landing made before it.
    hbm_share = (fig.bytes_per_clock(fig.hbm_tbs) * fig.hbm_efficiency * tiles
                 / (streaming_sms or fig.sms))
    period = max(period, l2_bytes_per_block / ingest,
                 bytes_per_block * hbm_overfetch / hbm_share)
    drain_clocks = None
    if drain is not None:
        # From the later of the last block's landing and the steady stream's end (the first
        # block's landing and a period per block after it: the blocks land a ring ahead of a
        # loop bound by its multiplies) to the end of the last exit path.
        first, last = phase_done((last_ring, 0)), phase_done((last_ring, drain.blocks - 1))
        stream_end = max(last, first + (drain.blocks - 1) * period)
        drain_clocks = max(x.t for x in agents if x.draining) - stream_end
    window = (ref.starts[lo], ref.starts[hi])
    busy = sum(max(0.0, min(e, window[1]) - max(s, window[0])) for s, e in tensor_busy)
    waits = {}
    issue = {}
    for ag in agents:
        cnt = Counter()
        for it, cause, clocks in ag.waits:
            if lo <= it < hi:
                cnt[cause] += clocks / (hi - lo) / ag.blocks
        waits[ag.warpgroup] = cnt
        issue[ag.warpgroup] = (sum(issue_clocks[ag.warpgroup][i] for i in range(lo, hi))
                               / (hi - lo) / ag.blocks)
    seconds = period / (fig.clock_ghz * 1e9)
    return Result(fig, tiles, period, seconds * 1e6, bytes_per_block, int(round(flops)),
                  int(round(smem_bytes)) + bytes_per_block,
                  busy / (window[1] - window[0]),
                  streaming_sms * bytes_per_block / seconds / 1e9,
                  streaming_sms * flops / seconds / 1e12, waits, issue, copy_latency,
                  l2_bytes_per_block, streaming_sms * l2_bytes_per_block / seconds / 1e12,
                  streaming_sms, list(pipeline.notes) if pipeline else [], drain_clocks)


def at_least(r: Result, slower: Result) -> Result:
    """`r` with the time per block of `slower` when that is longer: the replay is a list schedule
    and may come out slower with better figures (copies landing while a product that needs the
    whole shared-memory port runs, say); a corner is never reported faster than one with better
    figures. A drain replay's drain is raised the same way."""
    if r.drain_clocks is not None and slower.drain_clocks is not None:
        drain_us = max(r.drain_clocks / r.figures.clocks(1.0),
                       slower.drain_clocks / slower.figures.clocks(1.0))
        r = replace(r, drain_clocks=drain_us * r.figures.clocks(1.0))
    if slower.period_us <= r.period_us:
        return r
    scale = slower.period_us / r.period_us
    return replace(r, period_clocks=r.period_clocks * scale, period_us=slower.period_us,
                   gbs=r.gbs / scale, tflops=r.tflops / scale,
                   tensor_busy=r.tensor_busy / scale, l2_tbs_demand=r.l2_tbs_demand / scale,
                   notes=r.notes + [f"time per block raised to {slower.period_us:.3f} us: a "
                                    "corner with better figures replays that slow"])


# The corners by name, and those whose figures are at least as good as each one's.
CORNERS = (("nominal", NOMINAL), ("pessimistic", PESSIMISTIC), ("fast", FAST), ("slow", SLOW),
           ("conversion-limited", CONVERSION_LIMITED), ("fence waits copies", FENCE_WAITS_COPIES),
           ("fixed share", FIXED_SHARE), ("multicast unicast", MULTICAST_UNICAST))
ONE_GROUP_CORNERS = ("slow", "conversion-limited", "fence waits copies", "fixed share",
                     "multicast unicast")


def simulate_corners(loops: list[WarpgroupLoop], tiles: int,
                     pipeline: "mbarriers.Pipeline | None" = None,
                     corners=CORNERS, streaming_sms: int | None = None,
                     drain: Drain | None = None) -> dict:
    """Corner name -> Result, each corner no faster than a corner with better figures (fast,
    then nominal, then the corners that move one group of figures, then pessimistic), in its
    time per block and in its drain."""
    out = {name: simulate(loops, fig, tiles, pipeline=pipeline, streaming_sms=streaming_sms,
                          drain=drain)
           for name, fig in corners}
    if "fast" in out and "nominal" in out:
        out["nominal"] = at_least(out["nominal"], out["fast"])
    for name in ONE_GROUP_CORNERS:
        if name in out and "nominal" in out:
            out[name] = at_least(out[name], out["nominal"])
    if "pessimistic" in out:
        for name in out:
            out["pessimistic"] = at_least(out["pessimistic"], out[name])
    return out


# ---------------------------------------------------------------------------- one call
#
# A call is the attention kernel (one wave: every block of the grid, one query tile of one key
# head of one partition of the work plan, runs on its own SM) followed by the combine kernel,
# launched after it on the same stream. A block walks its partition's pieces of sequences; each
# piece costs its pipeline's fill (the lookups of its first key block's page, then the query tile
# and that block landing from DRAM), its key blocks at the modelled period, and its epilogue
# (the normalised output in q's type
# for a whole sequence, float partial results and their log-sum-exp for a cut one, written at
# the SM's L2 rate). The kernel ends with its slowest partition (the tail); the combine kernel
# then merges the partial results, one block of 128 threads per output row.

QUERY_TILE_ROWS = 64  # query rows of one block (the kernels' kBlockM)
KEY_BLOCK_ROWS = 64  # cache rows of one key block (the kernels' kBlockN, the largest page size)
ACCUM_BYTES = 4  # float partial results and log-sum-exp values
COMBINE_THREADS = 128  # threads of one combine block
THREADS_PER_SM = 2048  # resident threads per SM (sm_90): combine blocks resident at once
# Dependent loads before a piece's first key-block copy can be issued: its key length (which
# fixes its highest block; in L2, the plan's kernel read it), then that block's page index (from
# DRAM: nothing read the page table before in the call); a partition's first piece reads its
# plan row (in L2, the plan's kernel wrote it) before both.
LOOKUP_L2_TRIPS_PIECE = 1
LOOKUP_L2_TRIPS_PARTITION = 1
LOOKUP_DRAM_TRIPS_PIECE = 1
# With CallFeatures.plan_row_fixes_last_piece the plan row gives the highest block of a
# partition's last piece: that piece's fill skips the key length (LOOKUP_L2_TRIPS_PIECE).
# The scenario "after the cache writer in the same stream": the writer's run after it lets the
# attention kernel launch (CallFeatures.writer_trigger: at its start, before its loads) is at
# least its two dependent loads (the token's slot, then the token's rows, which the padding check
# of the slot guards), each taken as an L2 hit, the shortest they can be, so that the launch it
# overlaps is never over-counted.
WRITER_L2_TRIPS_AFTER_TRIGGER = 2
# Partial outputs a combine thread loads at once (the combine kernel's kSplitsInFlight).
COMBINE_SPLITS_IN_FLIGHT = 16
COMBINE_ROUND_TRIPS_WHOLE = 1


def combine_round_trips(splits: int) -> int:
    """Dependent L2 round trips of one combine block of a row of `splits` pieces: the split
    offsets; then the partial log-sum-exp values, with the first COMBINE_SPLITS_IN_FLIGHT partial
    outputs loaded beside them; then one per further group of partial outputs. A row of one
    piece reads the offsets and returns."""
    if splits <= 1:
        return COMBINE_ROUND_TRIPS_WHOLE
    return 1 + -(-splits // COMBINE_SPLITS_IN_FLIGHT)


@dataclass(frozen=True)
class CallShape:
    batch: int
    seqlen_q: int
    heads_q: int
    heads_kv: int
    element_bytes: int = 2  # q and out
    head_size: int = 576
    head_size_v: int = 512

    @property
    def rows_per_key_head(self) -> int:
        return self.seqlen_q * self.heads_q // self.heads_kv

    @property
    def tiles(self) -> int:
        """Query tiles per key head: the blocks that share each key block."""
        return -(-self.rows_per_key_head // QUERY_TILE_ROWS)


@dataclass(frozen=True)
class Piece:
    """A partition's stretch of one sequence."""

    seq: int
    blocks: int
    cut: bool  # the sequence has other pieces: float partials, merged by the combine kernel


@dataclass(frozen=True)
class CallFeatures:
    """What the SASS says about a call beyond the key loop (static_report.call_features)."""

    # Where the attention kernel lets the combine kernel launch (griddepcontrol.launch_dependents,
    # SASS PREEXIT, with griddepcontrol.wait, ACQBULK, in the combine kernel): "start" (before
    # the key loop), "end" (after it), None (a plain dependent launch).
    pdl_trigger: str | None = None
    # The copy-issuing role meets the others only at the ring's barriers (no named or block
    # barrier on its side): it copies the next piece's first blocks during the previous piece's
    # epilogue.
    prefetch_across_pieces: bool = False
    # The copy role looks up a partition's last piece's first page straight after the plan row,
    # which fixes that piece's highest block, without waiting for the piece's key length.
    plan_row_fixes_last_piece: bool = False
    # The cache writer lets its dependents launch at its start (PREEXIT before its first load),
    # so the attention kernel launched after it as a programmatic dependent overlaps its run.
    writer_trigger: bool = False


@dataclass
class CallTime:
    figures: Figures
    shape: CallShape
    partitions: int
    key_loop_us: float  # the key loop alone: all key blocks spread evenly over the SMs
    launch_us: float
    fill_us: float  # the slowest partition's pipeline fills (one per piece)
    loop_us: float  # its key blocks
    epilogue_us: float  # its epilogues
    tail_us: float  # the slowest partition against the mean
    kernel_us: float  # launch + the slowest partition
    combine_us: float  # dependent launch (or its release) + the combine kernel
    total_us: float
    features: CallFeatures = field(default_factory=CallFeatures)
    first_block_us: float = 0.0  # the first key block's transfer, part of every fill
    # The scenario "after the cache writer in the same stream" (a decode step): the attention
    # kernel is the writer's programmatic dependent, so its launch is a dependent launch
    # (dependent_launch_us) from the writer's trigger, overlapped by at most the writer's run
    # after the trigger, and its blocks start no sooner than the wait's release after the
    # writer's end. after_writer_launch_us replaces launch_us, counted from the writer's end.
    after_writer_launch_us: float = 0.0
    after_writer_total_us: float = 0.0
    # The last key block of each piece and its epilogue come from a drain replay (the epilogues
    # then hold those last blocks, from the block stream's end to the last store's issue and the
    # stores' bytes), not a whole period and epilogue_clocks.
    drain_replayed: bool = False


def pieces_of_plan(rows: list[list[int]], seqlens: list[int]) -> list[list[Piece]]:
    """The pieces of each partition of a work plan (rows of `get_mla_metadata`'s first result:
    first sequence, its first key, last sequence, its key end), as the kernel walks them."""
    batch = len(seqlens)
    parts = []
    for first, key_start, last, key_end, *_ in rows:
        pieces = []
        if first < batch and first <= last:
            for b in range(first, last + 1):
                blocks = -(-max(seqlens[b], 0) // KEY_BLOCK_ROWS)
                start = key_start // KEY_BLOCK_ROWS if b == first else 0
                end = -(-key_end // KEY_BLOCK_ROWS) if b == last else blocks
                pieces.append((b, max(end - start, 0), start == 0 and end == blocks))
        parts.append(pieces)
    cut = Counter(b for pieces in parts for b, _, whole in pieces if not whole)
    return [[Piece(b, n, b in cut) for b, n, _ in pieces] for pieces in parts]


def streaming_sms(plan: list[list[Piece]], shape: CallShape, sms: int) -> int:
    """The SMs of `sms` a call's plan gives work (one per query tile, key head and partition
    with pieces, at most every SM at once): they read the key blocks, and share HBM, at the same
    time."""
    blocks = sum(1 for pieces in plan if pieces) * shape.tiles * shape.heads_kv
    return min(max(blocks, 1), sms)


def call_time(loop: Result, plan: list[list[Piece]], shape: CallShape,
              features: CallFeatures = CallFeatures(),
              shared: "Callable[[int], Result] | None" = None,
              drain: "Callable[[bool], Result] | None" = None) -> CallTime:
    """Modelled time of one call from its work plan and the key loop's modelled period for the
    call's query tiles (`loop.tiles` must be `shape.tiles`). `loop` is replayed with every SM
    reading HBM (the key loop's own figure); `shared(n)`, when given, is the same loop replayed
    with HBM shared by n SMs. The partitions stream their key blocks side by side, HBM shared
    by the SMs still streaming (`streaming_sms` of the plan at the start): a partition that has
    finished its blocks leaves its share to the others, which then take the period of fewer
    SMs sharing. Without `shared` every block takes `loop`'s period, which is never shorter.

    `drain(cut)`, when given, is the key loop replayed to a piece's end (simulate's `drain`) with
    the epilogue of a cut sequence (float partials) or of a whole one: each piece's last block is
    then charged from the block stream's end to its exit paths' end (Result.drain_clocks), in
    place of a whole period and the assumed epilogue_clocks; the stores' bytes still follow at
    the SM's L2 share. Without it the last block takes a period and the epilogue its assumed
    work.

    A block reads only the query rows its tile has (the last or only tile of a key head may hold
    fewer than QUERY_TILE_ROWS), and its epilogue writes only those rows. A piece's fill starts
    with the dependent lookups before its first copy (LOOKUP_*; a partition's first piece reads
    its plan row before them; with `features.plan_row_fixes_last_piece` a partition's last piece
    skips its key length).

    With `features.prefetch_across_pieces` the first key block of a piece after a partition's
    first lands during the previous piece's epilogue, as far as that epilogue lasts (the query
    tile and the round trip are still paid), and its lookups run during the previous piece's last
    block, as far as that block's multiplies last. With a programmatic
    dependent launch the combine kernel's launch overlaps the attention kernel once every block
    has triggered it (at its start, or at its end: the slowest partition's end), and its blocks
    wait for the attention kernel's completion: they start at the later of the completion plus
    the release of `griddepcontrol.wait` and the trigger plus the dependent launch.

    Beside the standalone call (from the launch on an idle stream), the scenario after the cache
    writer in the same stream (CallTime.after_writer_*): the attention kernel's blocks start the
    dependent launch after the writer's trigger (its end without `features.writer_trigger`), at
    the earliest the wait's release after the writer's end."""
    if loop.tiles != shape.tiles:
        raise ValueError(f"the key loop was modelled for {loop.tiles} query tiles, the call has "
                         f"{shape.tiles}")
    fig = loop.figures
    busy_sms = streaming_sms(plan, shape, fig.sms)

    def period_with(sms: int) -> float:
        """Clocks per key block with HBM shared by `sms` SMs."""
        if shared is None:
            return loop.period_clocks
        r = shared(sms)
        if r.figures != fig or r.tiles != shape.tiles:
            raise ValueError("the partitions' key loop was replayed in other figures or for "
                             "other query tiles")
        if r.streaming_sms < sms:
            raise ValueError(f"the partitions' key loop was replayed with {r.streaming_sms} SMs "
                             f"sharing HBM; the call has {sms} streaming")
        return r.period_clocks

    per_us = fig.clocks(1.0)
    ingest = fig.bytes_per_clock(fig.l2_tbs) / fig.sms  # an SM's share of L2, bytes per clock
    # A fill reads from HBM, shared by the SMs that have work (every block of the grid starts at
    # once); its key block once for all the query tiles that read it.
    hbm_share = fig.bytes_per_clock(fig.hbm_tbs) * fig.hbm_efficiency / busy_sms
    # The slowest block is one of a full tile where a key head has one; its rows are real.
    tile_rows = min(QUERY_TILE_ROWS, shape.rows_per_key_head)
    q_tile_bytes = tile_rows * shape.head_size * shape.element_bytes
    first_block = loop.bytes_per_block / min(ingest, hbm_share * shape.tiles)
    key_length = LOOKUP_L2_TRIPS_PIECE * fig.l2_hit_clocks
    page_index = LOOKUP_DRAM_TRIPS_PIECE * fig.clocks(fig.dram_latency_us)
    fill = (key_length + page_index + fig.clocks(fig.dram_latency_us)
            + q_tile_bytes / min(ingest, hbm_share) + first_block)
    # No key block takes less than its multiplies on the tensor cores.
    block_floor = loop.flops_per_block / 2 / fig.fma_per_clock_sm
    plan_row = LOOKUP_L2_TRIPS_PARTITION * fig.l2_hit_clocks

    drains = {}
    for cut in (False, True):
        if drain is None:
            break
        r = drain(cut)
        if r.figures != fig or r.tiles != shape.tiles or r.drain_clocks is None:
            raise ValueError("the drain was replayed in other figures, for other query tiles, "
                             "or without its exit paths")
        drains[cut] = r.drain_clocks

    def epilogue(cut: bool) -> float:
        value = ACCUM_BYTES if cut else shape.element_bytes
        out_bytes = tile_rows * (shape.head_size_v * value + ACCUM_BYTES)
        return drains.get(cut, fig.epilogue_clocks) + out_bytes / ingest

    parts = []
    for pieces in plan:
        fills = plan_row if pieces else 0.0
        for i, p in enumerate(pieces):
            # The query tile still loads after the previous epilogue (its buffer stages the
            # output); only the first key block's transfer can hide behind it.
            hidden = (min(first_block, epilogue(pieces[i - 1].cut))
                      if i and features.prefetch_across_pieces else 0.0)
            skipped = (key_length if i == len(pieces) - 1
                       and features.plan_row_fixes_last_piece else 0.0)
            # The copy role makes a later piece's lookups once it has issued the previous
            # piece's last block, which the math roles have still to multiply: they hide behind
            # that block's multiplies, as far as those last.
            if i and features.prefetch_across_pieces and pieces[i - 1].blocks:
                hidden += min(key_length + page_index - skipped, block_floor)
            fills += fill - hidden - skipped
        # With a drain replay a piece's last block is part of its epilogue.
        last_blocks = sum(1 for p in pieces if p.blocks) if drains else 0
        parts.append((fills, sum(p.blocks for p in pieces), sum(epilogue(p.cut) for p in pieces),
                      last_blocks))
    # Processor sharing of HBM: the partitions with the fewest blocks finish first. A partition
    # streams its pieces' last blocks too (its share of HBM counts while it does); with a drain
    # replay they are charged in its epilogues instead, each taken off its block stream at the
    # shortest period of the stream (the least that block can have taken).
    streaming_time = {0: 0.0}
    shortest = None
    done, t = 0, 0.0
    for n in sorted({b for _, b, _, _ in parts if b}):
        streaming = sum(1 for _, b, _, _ in parts if b >= n) * shape.tiles * shape.heads_kv
        period = period_with(min(streaming, fig.sms))
        shortest = period if shortest is None else min(shortest, period)
        t += (n - done) * period
        done = n
        streaming_time[n] = t
    parts = [(f, streaming_time[b] - last * (shortest or 0.0), e) for f, b, e, last in parts]
    totals = [sum(x) for x in parts]
    slowest = max(range(len(parts)), key=lambda i: totals[i])
    fills, blocks, epilogues = parts[slowest]
    tail = totals[slowest] - sum(totals) / len(totals)
    launch = fig.launch_us
    kernel = launch + totals[slowest] / per_us

    # The combine kernel: every output row is a block; those of cut sequences wait for their
    # dependent L2 round trips (combine_round_trips) and read every piece's partial row.
    rows = shape.seqlen_q * shape.heads_q  # output rows of one sequence
    pieces_of = Counter(p.seq for pieces in plan for p in pieces if p.cut)
    cut_rows = rows * len(pieces_of)
    whole_rows = rows * shape.batch - cut_rows
    cut_clocks = [fig.block_start_clocks + combine_round_trips(k) * fig.l2_hit_clocks
                  for k in pieces_of.values()]
    whole_clocks = fig.block_start_clocks + combine_round_trips(1) * fig.l2_hit_clocks
    resident = fig.sms * (THREADS_PER_SM // COMBINE_THREADS)
    slots = max((rows * sum(cut_clocks) + whole_rows * whole_clocks) / resident,
                max(cut_clocks, default=whole_clocks))
    partial_bytes = sum(pieces_of.values()) * rows * (shape.head_size_v + 1) * ACCUM_BYTES
    in_l2 = min(partial_bytes, fig.l2_mbytes * 1e6)
    hbm = fig.bytes_per_clock(fig.hbm_tbs) * fig.hbm_efficiency
    moved = (in_l2 / fig.bytes_per_clock(fig.l2_tbs) + (partial_bytes - in_l2) / hbm
             + cut_rows * shape.head_size_v * shape.element_bytes / fig.bytes_per_clock(fig.l2_tbs))
    if features.pdl_trigger is None:
        start = fig.dependent_launch_us
    else:
        trigger = (launch + fig.block_start_clocks / per_us if features.pdl_trigger == "start"
                   else kernel)
        start = max(fig.pdl_release_us, trigger + fig.dependent_launch_us - kernel)
    combine = start + max(slots, moved) / per_us

    if features.writer_trigger:
        writer_run = WRITER_L2_TRIPS_AFTER_TRIGGER * fig.l2_hit_clocks / per_us
        after_writer = max(fig.pdl_release_us, fig.dependent_launch_us - writer_run)
    else:  # launched once the writer's blocks have exited
        after_writer = fig.dependent_launch_us
    total = kernel + combine

    all_blocks = sum(p.blocks for pieces in plan for p in pieces)
    key_loop = all_blocks * shape.tiles * shape.heads_kv / fig.sms * loop.period_us
    return CallTime(fig, shape, len(plan), key_loop, launch, fills / per_us, blocks / per_us,
                    epilogues / per_us, tail / per_us, kernel, combine, total,
                    features, first_block / per_us, after_writer,
                    total - launch + after_writer, bool(drains))
