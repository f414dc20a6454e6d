"""The transaction-barrier pipeline of a kernel, read from its SASS: rings of mbarriers, who
arrives on them and who waits, the bytes each bulk tensor copy lands.

What the SASS says, and how it is read:

- a barrier is named by the constant offset in its shared-memory address (`[R7+URZ+0x12018]`,
  `[UR13+0x12000]`); an address held in a register (`[UR6]`, a peer's barrier through `mapa`)
  is traced back through the additions that formed it;
- `SYNCS.EXCH.64 [a], v` initialises the barrier at a; a ring is the run of barriers
  initialised at a, a + 8, ... up to the next barrier the code names otherwise (its depth, the
  number of stages; one stage when the code initialises barriers elsewhere, in a loop);
- `SYNCS.ARRIVE.TRANS64 RZ, [a], Rtx` arrives and adds the bytes in Rtx (traced to the constant
  that set it) to the phase's transaction count (expect_tx); `.A1T0 ... RZ` arrives without
  bytes; `.RED` arrives on another CTA's barrier of the cluster (the peer's own arrival on this
  CTA's barrier is the same instruction in the peer: every CTA of a cluster is modelled
  running the same schedule);
- `SYNCS.PHASECHK.TRANS64.TRYWAIT P, [a], parity` waits for a phase (its retry loop is the
  wait);
- `UTMALDG` is a bulk tensor copy; it completes the transactions of the barrier its thread
  armed last (the copy's barrier operand is a register pair the SASS does not name). A tensor
  copy's box lives in the tensor map, a kernel parameter, so its bytes are not in the SASS:
  they come from BOX_TABLE below, per instance, and the report prints them as an assumption;
  where the armed count is a constant, the boxes must add up to it (own copies plus every
  CTA's multicast copies into this CTA).
- `.MULTICAST` copies land in every CTA of the cluster (the cluster size is not in the SASS
  either: BOX_TABLE gives it) and are read from L2 once per cluster.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from key_loop import WarpgroupLoop, reg_name
from sass import Function, Instr

BARRIER_BYTES = 8  # one mbarrier object


@dataclass(frozen=True)
class Box:
    """One bulk tensor copy's box: rows x elements of the given width."""

    rows: int
    elements: int
    element_bytes: int

    @property
    def bytes(self) -> int:
        return self.rows * self.elements * self.element_bytes


@dataclass(frozen=True)
class BoxEntry:
    """The tensor maps of an instance: the boxes of the producer loop's bulk tensor copies in
    the order the loop issues them, the cluster's CTAs, and where the figures come from."""

    pattern: str  # regular expression on the demangled name
    boxes: tuple
    cluster_ctas: int
    source: str


BOX_TABLE = (
    # tests/cpp/bulk_pipeline_test_kernel.h: per stage, A (128 rows of 64 bf16, this CTA's) and
    # B (32 rows of 64 bf16, multicast to the cluster of two); both tensor maps 128-byte swizzled.
    BoxEntry(r"bulk_pipeline_kernel", (Box(128, 64, 2), Box(32, 64, 2)), 2,
             "bulk_pipeline_test_kernel.h: kTileM x kBlockK and kBoxBRows x kBlockK, bf16"),
    # vesk_mla/attention/mainloop_tma16.h with WarpSpecializedPairTraits: clusters of two CTAs,
    # each copying 32 of the 64 rows of every slab (nine per key block) to both CTAs at once.
    BoxEntry(r"vesk_fwd_mla_ws_kernel<vesk::attention::WarpSpecializedPairTraits<",
             (Box(32, 64, 2),) * 9, 2,
             "attention/mainloop_tma16.h: kBoxRows (64 / 2) x 64 per slab and CTA, 16-bit"),
    # vesk_mla/attention/mainloop_tma16.h: one 64 x 64 box of 16-bit elements per slab, nine
    # slabs per key block (rope, then the two value parts), no cluster.
    # vesk_mla/attention/mainloop_tma_fp8.h: one 64-row x 128-code box of e4m3 codes per code
    # slab, five per key block (the rope slab, whose box reads 64 codes past the row as zeros,
    # then the two value parts), no cluster. Before the 16-bit entry, whose pattern it matches.
    BoxEntry(r"vesk_fwd_mla_ws_kernel<vesk::attention::WarpSpecializedFp8Traits",
             (Box(64, 128, 1),) * 5, 1, "attention/mainloop_tma_fp8.h: 64 x 128 code slabs, e4m3"),
    # vesk_mla/attention/mainloop_tma_fp8_grouped.h: per key block the rope slab (a 64-row x
    # 128-byte box of the code map: 64 bf16 per row), then each value part's two 64 x 128 code
    # boxes and its copy of the block's scales (a 64-row x 16-byte box of the scale map).
    BoxEntry(r"vesk_fwd_mla_ws_kernel<vesk::attention::WarpSpecializedFp8GroupedTraits",
             (Box(64, 128, 1),) + (Box(64, 128, 1), Box(64, 128, 1), Box(64, 16, 1)) * 2, 1,
             "attention/mainloop_tma_fp8_grouped.h: rope, 2 code slabs + scales per value part"),
    BoxEntry(r"vesk_fwd_mla_ws_kernel<vesk::attention::WarpSpecializedTraits<",
             (Box(64, 64, 2),) * 9, 1,
             "attention/mainloop_tma16.h: 64 x 64 slabs, 16-bit"),
)


def box_entry(name: str) -> BoxEntry | None:
    return next((e for e in BOX_TABLE if re.search(e.pattern, name)), None)


@dataclass(frozen=True)
class RoleEntry:
    """What the SASS computes from the warpgroup index at run time, per instance: the part of a
    stage whose barriers a warpgroup addresses through a register (its own value part), and
    whether named barriers with a register id pair each warpgroup's wait with the other's
    arrival (a publish/receive exchange between two warpgroups running the same loop), and
    whether a BAR.SYNC whose id and thread count are one register is a warpgroup's sync of its
    own threads (a barrier per warpgroup, chosen by its index)."""

    pattern: str
    own_parts: dict  # warpgroup -> the part index of its register-addressed barriers
    exchange_barriers: bool
    source: str
    own_barriers: bool = False


ROLE_TABLE = (
    # vesk_mla/attention/mainloop_tma_fp8.h: as below, and math warpgroup m meets its own threads
    # on barriers.h values_widened_by(m) (128 threads) once it has widened its value columns.
    # Before the 16-bit entry, whose pattern it matches.
    RoleEntry(r"vesk_fwd_mla_ws_kernel<vesk::attention::WarpSpecializedFp8GroupedTraits",
              {1: 0, 2: 1}, True, "attention/pipeline.h value_part(m), barriers.h published_by(m) "
              "and values_widened_by(m)", own_barriers=True),
    RoleEntry(r"vesk_fwd_mla_ws_kernel<vesk::attention::WarpSpecializedFp8Traits", {1: 0, 2: 1},
              True, "attention/pipeline.h value_part(m), barriers.h published_by(m) and "
              "values_widened_by(m)", own_barriers=True),
    # vesk_mla/attention/pipeline.h (value_part: math warpgroup m reads value part m) and
    # barriers.h (published_by(m): warpgroup m arrives on its own, waits on the other's).
    RoleEntry(r"vesk_fwd_mla_ws_kernel", {1: 0, 2: 1}, True,
              "attention/pipeline.h value_part(m), barriers.h published_by(m)"),
)


def role_entry(name: str) -> RoleEntry | None:
    return next((e for e in ROLE_TABLE if re.search(e.pattern, name)), None)


_ADDRESS = re.compile(r"^\[(.*)\]$")


def _address_offset(op: str) -> tuple[str | None, int]:
    """(register, constant) of a shared-memory address operand `[R7+URZ+0x12018]`."""
    m = _ADDRESS.match(op)
    if not m:
        return None, 0
    reg, offset = None, 0
    for part in m.group(1).split("+"):
        part = part.strip()
        if re.fullmatch(r"-?0x[0-9a-f]+|-?\d+", part):
            offset += int(part, 0)
        elif reg_name(part) not in ("RZ", "URZ") and reg is None:
            reg = reg_name(part)
    return reg, offset


def _defining(fn: Function, index: int, reg: str) -> Instr | None:
    """The last instruction before `index` (in address order) that writes `reg`."""
    for ins in reversed(fn.instrs[:index]):
        if ins.operands and reg_name(ins.operands[0]) == reg and not ins.operands[0].startswith("["):
            return ins
    return None


# The byte permute that maps a shared address to a peer CTA's copy of it (`mapa`: the CTA's rank
# put above the offset), in the uniform datapath or per thread (a release made by some lanes).
PEER_MAPPING = ("UPRMT", "PRMT")


def barrier_of(fn: Function, ins: Instr) -> int | None:
    """The barrier offset an mbarrier instruction names; None when it cannot be traced."""
    index = fn.index_of(ins.addr)
    reg, offset = _address_offset(ins.operands[1] if ins.operands else "")
    for _ in range(8):
        if offset:
            return offset
        if reg is None:
            return None
        d = _defining(fn, index, reg)
        if d is None:
            return None
        index = fn.index_of(d.addr)
        ops = d.operands
        if d.base in ("UIADD3", "IADD3", "VIADD") and len(ops) >= 3:
            consts = [int(o, 0) for o in ops[1:] if re.fullmatch(r"-?0x[0-9a-f]+|-?\d+", o)]
            regs = [reg_name(o) for o in ops[1:] if reg_name(o) not in (None, "RZ", "URZ")]
            offset += sum(consts)
            reg = regs[0] if regs else None
        elif d.base in PEER_MAPPING and len(ops) >= 4:
            reg = reg_name(ops[3])  # the peer's address keeps this CTA's offset
        elif d.base in ("UMOV", "MOV", "R2UR") and len(ops) >= 2:
            reg = reg_name(ops[1])
        else:
            return None
    return offset or None


def _constant(fn: Function, index: int, reg: str) -> int | None:
    """The constant a register holds at `index`, when a move of an immediate set it."""
    for _ in range(4):
        d = _defining(fn, index, reg)
        if d is None:
            return None
        ops = d.operands
        if d.opcode in ("MOV", "UMOV") and len(ops) == 2:
            try:
                return int(ops[1], 0)
            except ValueError:
                reg, index = reg_name(ops[1]), fn.index_of(d.addr)
                continue
        if d.opcode == "IMAD.MOV.U32" and len(ops) == 4 and ops[1] == "RZ" and ops[2] == "RZ":
            try:
                return int(ops[3], 0)
            except ValueError:
                return None
        return None
    return None


@dataclass
class Pipeline:
    """What the model needs of a kernel's transaction barriers."""

    depth: dict  # barrier offset -> stages of its ring
    depth_source: dict  # offset -> "SASS" or a note
    armed_bytes: dict  # arrive instruction address -> expect_tx bytes (None: not a constant)
    barrier: dict  # mbarrier instruction address -> barrier offset
    boxes: dict  # UTMALDG address -> (bytes, multicast)
    cluster_ctas: int
    notes: list = field(default_factory=list)  # assumptions the report prints
    dynamic: dict = field(default_factory=dict)  # addr -> {warpgroup: offset} (register part)
    exchange_barriers: bool = False  # named barriers with a register id pair two warpgroups
    own_barriers: bool = False  # ... or, id and count in one register, sync one warpgroup

    def offset_of(self, addr: int, warpgroup: int) -> int | None:
        if addr in self.dynamic:
            return self.dynamic[addr].get(warpgroup)
        return self.barrier.get(addr)

    def landed_bytes(self, addr: int) -> int:
        """The bytes a copy lands in this CTA: its box, or with multicast every CTA's box."""
        nbytes, multicast = self.boxes[addr]
        return nbytes * (self.cluster_ctas if multicast else 1)


def is_arrive(ins: Instr) -> bool:
    return ins.base == "SYNCS" and ins.mods[:1] == ["ARRIVE"]


def is_wait(ins: Instr) -> bool:
    return ins.base == "SYNCS" and ins.mods[:1] == ["PHASECHK"]


def is_tensor_copy(ins: Instr) -> bool:
    return ins.base == "UTMALDG"


def uses_barriers(loops: list[WarpgroupLoop]) -> bool:
    return any(is_wait(s.ins) or is_tensor_copy(s.ins) for wl in loops for s in wl.path.steps)


def read(fn: Function, loops: list[WarpgroupLoop], name: str) -> Pipeline:
    """The pipeline of the key loops `loops` of `fn` (demangled `name` selects BOX_TABLE's
    entry). Raises ValueError when a copy's box is unknown or the boxes disagree with the bytes
    the SASS arms."""
    inits = sorted(off for ins in fn.instrs if ins.opcode.startswith("SYNCS.EXCH")
                   for off in [barrier_of(fn, ins)] if off is not None)
    named = {barrier_of(fn, ins) for ins in fn.instrs if is_arrive(ins) or is_wait(ins)}
    barrier, armed = {}, {}
    copies: list[Instr] = []
    for wl in loops:
        for s in wl.path.steps:
            ins = s.ins
            if is_arrive(ins) or is_wait(ins):
                barrier[ins.addr] = barrier_of(fn, ins)
            if is_arrive(ins) and len(ins.operands) >= 3 and reg_name(ins.operands[2]) not in (
                    None, "RZ", "URZ"):
                armed[ins.addr] = _constant(fn, fn.index_of(ins.addr), reg_name(ins.operands[2]))
            if is_tensor_copy(ins) and ins.addr not in [c.addr for c in copies]:
                copies.append(ins)
    depth, depth_source = {}, {}
    for off in {o for o in barrier.values() if o is not None}:
        n, stride = ring_of(off, set(inits), named)
        depth[off] = n
        depth_source[off] = ("SASS: barriers initialised at " + ", ".join(
            f"{off + i * stride:#x}" for i in range(n)) if off in inits
                             else "no initialisation found: one stage")
    notes = []
    boxes: dict = {}
    cluster = 1
    if copies:
        entry = box_entry(name)
        if entry is None:
            raise ValueError(f"no box sizes for the bulk tensor copies of {name[:80]} "
                             "(mbarriers.BOX_TABLE)")
        if len(entry.boxes) != len(copies):
            raise ValueError(f"BOX_TABLE gives {len(entry.boxes)} boxes for {name[:60]}, its "
                             f"loop issues {len(copies)} bulk tensor copies")
        cluster = entry.cluster_ctas
        for ins, box in zip(copies, entry.boxes):
            boxes[ins.addr] = (box.bytes, "MULTICAST" in ins.mods)
        notes.append("bulk tensor copy boxes (the tensor maps are kernel parameters): "
                     + ", ".join(f"{ins.opcode} {b.rows}x{b.elements}x{b.element_bytes} B = "
                                 f"{b.bytes} B" for ins, b in zip(copies, entry.boxes))
                     + f"; cluster of {cluster} CTAs ({entry.source})")
    dynamic = _register_addressed(loops, barrier, armed, notes, name)
    exchange = any(s.ins.base == "BAR" and s.ins.operands and reg_name(s.ins.operands[0])
                   for wl in loops for s in wl.path.steps)
    if exchange:
        entry = role_entry(name)
        if entry is None or not entry.exchange_barriers:
            raise ValueError(f"named barriers with a register id in {name[:60]} "
                             "(mbarriers.ROLE_TABLE)")
        notes.append("named barriers with a register id: each warpgroup waits on the one the "
                     f"other arrives on ({entry.source})"
                     + ("; those whose id and thread count are one register sync the "
                        "warpgroup's own threads" if entry.own_barriers else ""))
    pipe = Pipeline(depth, depth_source, armed, barrier, boxes, cluster, notes, dynamic,
                    exchange, exchange and role_entry(name).own_barriers)
    _check_armed_bytes(pipe, loops)
    return pipe


def _register_addressed(loops: list[WarpgroupLoop], barrier: dict, armed: dict, notes: list,
                        name: str) -> dict:
    """The mbarrier accesses whose stage part the code picks at run time: an address
    `[URx+constant]` whose register value no other barrier access of the loop shares (the
    accesses of a fixed part share the stage's base register, one definition of it; a register
    the loop redefines before each access holds a new address each time). A remote arrival on
    the peer CTA's copy of such a barrier (its address mapped from the same value) is picked
    with it. A wait of a consumer is on that part's full barrier, an arrival on its empty
    barrier; the part comes from ROLE_TABLE."""
    full = sorted({barrier[a] for a in armed if barrier.get(a) is not None})
    arming = [wl for wl in loops if any(s.ins.addr in armed for s in wl.path.steps)]
    empty = sorted({barrier[s.ins.addr] for wl in arming for s in wl.path.steps
                    if is_wait(s.ins) and barrier.get(s.ins.addr) is not None})
    out = {}
    for wl in loops:
        if wl in arming:
            continue
        steps = wl.path.steps
        bases: dict = {}
        remote: dict = {}
        for i, s in enumerate(steps):
            if not (is_wait(s.ins) or is_arrive(s.ins)):
                continue
            reg, offset = _address_offset(s.ins.operands[1])
            if reg is None:
                continue
            root = _address_root(steps, i, reg)
            if "RED" in s.ins.mods:
                remote.setdefault(root, []).append(s.ins)
            elif offset:
                bases.setdefault(root, []).append(s.ins)
        single = [(root, v[0]) for root, v in bases.items() if len(v) == 1]
        if not single:
            continue
        entry = role_entry(name)
        if entry is None:
            raise ValueError(f"the barrier of {single[0][1]} is picked at run time "
                             "(mbarriers.ROLE_TABLE)")
        for root, ins in single:
            ring = full if is_wait(ins) else empty
            parts = {wg: ring[0] + entry.own_parts[wg] * BARRIER_BYTES
                     for wg in wl.warpgroups if wg in entry.own_parts
                     and entry.own_parts[wg] < len(ring)}
            for picked in [ins] + remote.get(root, []):
                out[picked.addr] = parts
                barrier[picked.addr] = None
    if out:
        notes.append("barriers addressed through a register: warpgroup -> part "
                     + ", ".join(f"{w} -> {p}" for w, p in role_entry(name).own_parts.items())
                     + f" ({role_entry(name).source})")
    return out


def _path_definition(steps: list, index: int, reg: str) -> int | None:
    """The index of the last step before `index` on the loop's path that writes `reg` (None:
    the loop does not write it before there, the value is the one it entered with)."""
    for k in range(index - 1, -1, -1):
        ops = steps[k].ins.operands
        if ops and not ops[0].startswith("[") and reg_name(ops[0]) == reg:
            return k
    return None


def _address_root(steps: list, index: int, reg: str) -> tuple:
    """(register, defining step) of the value an address register at step `index` is formed
    from: traced back on the loop's path through additions of constants, moves and the peer
    mapping (PEER_MAPPING, which keeps this CTA's offset), as barrier_of traces the offset."""
    for _ in range(8):
        k = _path_definition(steps, index, reg)
        if k is None:
            return reg, None
        d = steps[k].ins
        ops = d.operands
        regs = [reg_name(o) for o in ops[1:] if reg_name(o) not in (None, "RZ", "URZ")]
        if d.base in PEER_MAPPING and len(ops) >= 4:
            nxt = reg_name(ops[3])
        elif d.base in ("UIADD3", "IADD3", "VIADD") and len(regs) == 1:
            nxt = regs[0]
        elif d.base in ("UMOV", "MOV", "R2UR") and len(ops) == 2 and regs:
            nxt = regs[0]
        else:
            return reg, steps[k].ins.addr
        reg, index = nxt, k
    return reg, None


def ring_of(off: int, inits: set, named: set) -> tuple[int, int]:
    """(stages, stride in bytes) of the ring whose first stage's barrier is at `off`. The
    barriers the code names at consecutive 8-byte offsets around `off` are one stage's (a stage
    may have several, one per part of it); the ring's later stages are the initialised barriers
    that follow at that stride, which the code reaches through a stage index, not by name."""
    if off not in inits:
        return 1, BARRIER_BYTES
    first = off
    while first - BARRIER_BYTES in named and first - BARRIER_BYTES in inits:
        first -= BARRIER_BYTES
    last = off
    while last + BARRIER_BYTES in named and last + BARRIER_BYTES in inits:
        last += BARRIER_BYTES
    stride = last - first + BARRIER_BYTES
    n = 1
    while all(o + n * stride in inits and o + n * stride not in named
              for o in range(first, last + BARRIER_BYTES, BARRIER_BYTES)):
        n += 1
    return n, stride


def _check_armed_bytes(pipe: Pipeline, loops: list[WarpgroupLoop]):
    """Where an arrive arms a constant, the copies the same thread issues before it arms a
    barrier again must land exactly that many bytes."""
    for wl in loops:
        steps = [s.ins for s in wl.path.steps]
        for i, ins in enumerate(steps):
            if ins.addr not in pipe.armed_bytes or pipe.armed_bytes[ins.addr] is None:
                continue
            landed = 0
            for later in steps[i + 1:] + steps[:i]:
                if later.addr in pipe.armed_bytes:
                    break
                if later.addr in pipe.boxes:
                    landed += pipe.landed_bytes(later.addr)
            if landed != pipe.armed_bytes[ins.addr]:
                raise ValueError(f"the arrive at {ins.addr:04x} arms "
                                 f"{pipe.armed_bytes[ins.addr]} bytes, the copies after it land "
                                 f"{landed} (BOX_TABLE)")
