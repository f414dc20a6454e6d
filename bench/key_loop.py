"""The key loop of each warpgroup of an attention kernel, found in its SASS, and what one
steady-state iteration of it executes.

1. The role branch: the warpgroup index is the value that `__shfl_sync` broadcasts from lane 0
   (a SHFL.IDX); the first conditional branch on a comparison of it with a constant splits the
   warpgroups. Each side's loops are the natural loops (back edges found with dominators) whose
   header that side dominates; its key loop is the one with the most HGMMA (then the most
   instructions).
2. The steady-state path through the loop body: the branches inside it are decided by a small
   abstract evaluation of the predicates over one iteration, with these rules:
   - the induction variable is the register the body steps by a constant (in place, or into a
     second register that is moved back at the end of the body, the first one reused for other
     values in between), the loop bound the other operand of the back edge's comparison (with
     the induction variable or its stepped copy);
   - a steady iteration lies far from both ends of a long loop: a comparison of an affine
     function of the induction variable with a constant offset from the bound takes the value
     that continues the loop, equality with anything else is false, and an ordered comparison
     with any other loop-invariant value takes the value the loop reaches after crossing it
     (the loop runs towards its bound);
   - floating-point comparisons with an infinity assume a finite operand (an empty row is the
     rare case);
   - a BRA.DIV (the way to a shuffle's fallback for a diverged warp) is not taken: the kernels
     reach their shuffles with whole warps;
   - any other branch is undecided: both ways are followed and the path with the most
     instructions is kept (the counts are then an upper bound, and the report says so).
   Instructions guarded by an undecided predicate are counted as issued; of a pair guarded by
   the same predicate with opposite senses only one side executes per thread, which gives the
   executed counts.
3. Counts over that path (`PathCounts`).
"""

from __future__ import annotations

import re
from collections import Counter
from dataclasses import dataclass, field

from sass import Cfg, Function, Instr, Loop, build_cfg

# ---------------------------------------------------------------------------- abstract values


@dataclass(frozen=True)
class Lin:
    """c * iv + k + sum(coef * token): an affine function of the induction variable over
    loop-invariant tokens."""

    c: int
    k: int
    base: frozenset = frozenset()

    def __add__(self, o: "Lin") -> "Lin":
        b = dict(self.base)
        for t, v in o.base:
            b[t] = b.get(t, 0) + v
        return Lin(self.c + o.c, self.k + o.k, frozenset((t, v) for t, v in b.items() if v))

    def scale(self, m: int) -> "Lin":
        return Lin(self.c * m, self.k * m, frozenset((t, v * m) for t, v in self.base))

    def neg(self) -> "Lin":
        return self.scale(-1)


_REG = re.compile(r"^(U?R(?:\d+|Z))")
_PRED = re.compile(r"^!?(U?P(?:[0-6]|T))$")
_CONST = re.compile(r"^-?c\[0x[0-9a-f]+\]\[0x[0-9a-f]+\]$")


def reg_name(op: str) -> str | None:
    m = _REG.match(op.lstrip("-|~"))
    return m.group(1) if m else None


def _int(op: str) -> int | None:
    try:
        return int(op, 0)
    except ValueError:
        return None


def _signed32(v: int) -> int:
    """A 32-bit immediate as the signed step it is (0xffffffff is -1)."""
    return v - (1 << 32) if v >= 1 << 31 else v


def _is_pred(op: str) -> bool:
    return bool(_PRED.match(op))


_NO_DEST = {"BRA", "BRX", "JMP", "JMX", "EXIT", "RET", "CALL", "BSSY", "BSYNC", "WARPSYNC", "BAR",
            "DEPBAR", "LDGDEPBAR", "NOP", "MEMBAR", "FENCE", "WARPGROUP", "ERRBAR", "CCTL",
            "YIELD", "BPT", "KILL", "LDGSTS"}


def dest_operands(ins: Instr) -> list[str]:
    """The operands an instruction writes: the first one, a predicate right after it (the second
    result of a comparison, a carry-out); SHFL writes its predicate, then its register."""
    ops = ins.operands
    if not ops or ops[0].startswith("[") or ins.base in _NO_DEST:
        return []
    out = [ops[0]]
    if len(ops) > 1 and (_is_pred(ops[1]) or ins.base == "SHFL"):
        out.append(ops[1])
    return out


def _extra_dest_regs(ins: Instr) -> int:
    """Registers written past the first destination register (64- and 128-bit results)."""
    if "128" in ins.mods:
        return 3
    if "64" in ins.mods or "WIDE" in ins.mods:
        return 1
    return 0


@dataclass
class PredValue:
    value: bool | None
    origin: str  # defining instruction address (hex) or "entry:<name>"


@dataclass
class State:
    regs: dict  # name -> Lin | None; names absent are loop-invariant tokens
    preds: dict  # name -> PredValue

    def copy(self) -> "State":
        return State(dict(self.regs), dict(self.preds))


class Evaluator:
    """One iteration of a loop body, evaluated abstractly."""

    def __init__(self, cfg: Cfg, loop: Loop):
        self.cfg, self.loop = cfg, loop
        self.body_instrs = [ins for b in sorted(loop.body) for ins in cfg.instrs(b)]
        self.defined = set()
        for ins in self.body_instrs:
            for op in dest_operands(ins):
                name = reg_name(op) or (op if _is_pred(op) else None)
                if name:
                    self.defined.add(name.lstrip("!"))
            r = reg_name(ins.operands[0]) if ins.operands else None
            extra = _extra_dest_regs(ins)
            if extra and r and r[-1].isdigit():
                pre = "UR" if r.startswith("UR") else "R"
                n = int(r[len(pre):])
                self.defined.update(f"{pre}{n + i}" for i in range(1, extra + 1))
        self.iv, self.step = self._induction_variable()
        self.bound = self._bound()

    # -- loop structure
    def _latch_compares(self) -> list[Instr]:
        """The integer comparison behind each back edge's guard. The guard may be set outside
        the latch block (the compiler reuses one predicate for a test inside the body and the
        back edge): the definition is the last one before the branch, in address order through
        the body, following single-input predicate copies."""
        out = []
        body = [ins for b in sorted(self.loop.body) for ins in self.cfg.instrs(b)]
        index = {id(ins): i for i, ins in enumerate(body)}
        for lb in self.loop.latches:
            last = self.cfg.instrs(lb)[-1]
            if last.base != "BRA" or not last.guard or id(last) not in index:
                continue
            want = last.guard.lstrip("!")
            for ins in reversed(body[:index[id(last)]]):
                if not ins.operands or ins.operands[0] != want:
                    continue
                if ins.base in ("PLOP3", "UPLOP3"):
                    inputs = [o for o in ins.operands[2:5] if o.lstrip("!") not in ("PT", "UPT")]
                    if len(inputs) == 1:
                        want = inputs[0].lstrip("!")
                        continue
                elif ins.base in ("ISETP", "UISETP"):
                    out.append(ins)
                break
        return out

    def _induction_variable(self) -> tuple[str | None, int]:
        """The register the body steps by a constant: `d = d + k`, written once; or stepped
        through a second register, `n = d + k` (n written once, before any other write of d)
        and later `d = n` (a move), d free for other values in between (the compiler's form
        when it reuses the counter's register as a temporary). The stepped copy n is kept in
        `stepped`: the back edge may compare it, the next value, with the bound."""
        self.stepped: set = set()
        defs = Counter()
        for ins in self.body_instrs:
            if ins.operands:
                r = reg_name(ins.operands[0])
                if r:
                    defs[r] += 1
        candidates = []  # (register, step, its stepped copy or None)
        for i, ins in enumerate(self.body_instrs):
            if ins.opcode in ("IADD3", "UIADD3", "VIADD") and len(ins.operands) >= 3:
                d, a, b = ins.operands[0], ins.operands[1], ins.operands[2]
                rest = ins.operands[3:]
                if not (reg_name(d) == d and reg_name(a) == a and _int(b) is not None
                        and _int(b) != 0 and all(reg_name(o) in ("RZ", "URZ") for o in rest)
                        and defs[d] == 1):
                    continue
                if d == a:
                    candidates.append((d, _signed32(_int(b)), None))
                elif self._moved_back(i, a, d):
                    candidates.append((a, _signed32(_int(b)), d))
        compared = {reg_name(o) for ins in self._latch_compares() for o in ins.operands}
        chosen = next((c for c in candidates
                       if self._copies_of(c[0]) & compared or c[2] in compared),
                      candidates[0] if candidates else (None, 0, None))
        if chosen[2] is not None:
            self.stepped = {chosen[2]}
        return chosen[0], chosen[1]

    def _moved_back(self, i: int, reg: str, copy: str) -> bool:
        """Whether the body reads `reg` at instruction i before writing it, and its last write
        (after i) is a move of `copy` into it."""
        def writes(ins: Instr, r: str) -> bool:
            return bool(ins.operands) and reg_name(ins.operands[0]) == r and bool(dest_operands(ins))

        if any(writes(ins, reg) for ins in self.body_instrs[:i]):
            return False
        last = next((ins for ins in reversed(self.body_instrs[i + 1:]) if writes(ins, reg)), None)
        if last is None:
            return False
        ops = last.operands
        if last.base in ("MOV", "UMOV") and len(ops) == 2:
            return ops[1] == copy
        return (last.base == "IMAD" and "MOV" in last.mods and len(ops) == 4
                and reg_name(ops[1]) in ("RZ", "URZ") and reg_name(ops[2]) in ("RZ", "URZ")
                and ops[3] == copy)

    def _copies_of(self, iv: str) -> set[str]:
        """`iv` and the registers the body sets once to it plus a constant, before it writes
        `iv` (the compiler may test a second copy of the induction variable, such as the block
        index a few blocks ahead, instead of the variable it steps)."""
        defs: dict[str, list[tuple[int, Instr]]] = {}
        for i, ins in enumerate(self.body_instrs):
            r = reg_name(ins.operands[0]) if ins.operands and dest_operands(ins) else None
            if r:
                defs.setdefault(r, []).append((i, ins))
        # A copy is set from the induction variable's value at the top of the body, before the
        # body writes the variable (it may reuse its register in between).
        first_write = min((i for i, _ in defs.get(iv, [])), default=len(self.body_instrs))
        out = {iv}
        for r, ds in defs.items():
            if len(ds) != 1 or r == iv or ds[0][0] > first_write:
                continue
            ins = ds[0][1]
            ops = ins.operands
            if ins.base in ("IADD3", "UIADD3") and not ins.mods and len(ops) == 4:
                terms = ops[1:]
            elif ins.base == "VIADD" and not ins.mods and len(ops) == 3:
                terms = ops[1:]
            elif ins.base in ("MOV", "UMOV") and not ins.mods and len(ops) == 2:
                terms = ops[1:]
            else:
                continue
            regs = [reg_name(o) for o in terms if o == reg_name(o)]
            if (regs.count(iv) == 1 and len(regs) + sum(_int(o) is not None for o in terms)
                    == len(terms) and all(x in (iv, "RZ", "URZ") for x in regs)):
                out.add(r)
        return out

    def _bound(self) -> frozenset | None:
        """Tokens of the back edge comparison's other operand (the one that is not the
        induction variable or a copy of it)."""
        if self.iv is None:
            return None
        copies = self._copies_of(self.iv)
        for ins in self._latch_compares():
            a, b = ins.operands[2], ins.operands[3]
            ivs = copies | self.stepped
            other = b if reg_name(a) in ivs else a if reg_name(b) in ivs else None
            if other is None:
                continue
            r = reg_name(other)
            if r and r not in self.defined:
                return frozenset({(r, 1)})
            if _CONST.match(other):
                return frozenset({(other, 1)})
        return None

    def entry_state(self) -> State:
        regs = {r: None for r in self.defined if not _is_pred(r)}
        preds = {p: PredValue(None, f"entry:{p}") for p in self.defined if _is_pred(p)}
        if self.iv:
            regs[self.iv] = Lin(1, 0)
        return State(regs, preds)

    # -- operand values
    def value(self, st: State, op: str) -> Lin | None:
        neg = op.startswith("-")
        core = op.lstrip("-")
        v: Lin | None
        if _int(core) is not None:
            v = Lin(0, _int(core))
        elif _CONST.match(core):
            v = Lin(0, 0, frozenset({(core, 1)}))
        else:
            r = reg_name(core)
            if r is None or core.startswith(("|", "~")) or core not in (r, r + ".reuse"):
                return None
            if r in ("RZ", "URZ"):
                v = Lin(0, 0)
            elif r in st.regs:
                v = st.regs[r]
            else:
                v = Lin(0, 0, frozenset({(r, 1)}))
        if v is None:
            return None
        return v.neg() if neg else v

    def pred(self, st: State, op: str) -> PredValue:
        neg = op.startswith("!")
        name = op.lstrip("!")
        if name in ("PT", "UPT"):
            pv = PredValue(True, "PT")
        else:
            pv = st.preds.get(name, PredValue(None, f"entry:{name}"))
        if pv.value is None or not neg:
            return pv if not neg else PredValue(None, pv.origin)
        return PredValue(not pv.value, pv.origin)

    # -- comparisons
    def _int_compare(self, cmp: str, a: Lin | None, b: Lin | None) -> bool | None:
        if a is None or b is None:
            return None
        d = a + b.neg()
        if d.c == 0:
            if d.base:
                return None
            sign = (d.k > 0) - (d.k < 0)
        else:
            if cmp in ("EQ", "NE"):
                return cmp == "NE"
            if self.step == 0:
                return None
            toward_bound = -1 if self.step < 0 else 1  # the direction the loop runs
            tokens = {t for t, _ in d.base}
            if self.bound is not None and tokens == {t for t, _ in self.bound}:
                # Mid-loop the induction variable is far on the continuing side of the bound.
                iv_side = -toward_bound
            else:
                # Any other threshold has been crossed already.
                iv_side = toward_bound
            sign = iv_side * (1 if d.c > 0 else -1)
        return {"EQ": sign == 0, "NE": sign != 0, "LT": sign < 0, "LE": sign <= 0,
                "GT": sign > 0, "GE": sign >= 0}.get(cmp)

    @staticmethod
    def _float_compare(cmp: str, b: str) -> bool | None:
        if b not in ("-INF", "+INF", "INF"):
            return None
        sign = 1 if b == "-INF" else -1  # finite x minus the infinity
        base = cmp[:2]  # EQU, NEU, LTU, ...: unordered only with a NaN, assumed absent
        return {"EQ": False, "NE": True, "LT": sign < 0, "LE": sign < 0, "GT": sign > 0,
                "GE": sign > 0}.get(base)

    @classmethod
    def combine_and(cls, *values: bool | None) -> bool | None:
        out: bool | None = True
        for v in values:
            out = cls._combine("AND", out, v)
        return out

    @staticmethod
    def _combine(op: str, x: bool | None, y: bool | None) -> bool | None:
        if op == "AND":
            if x is False or y is False:
                return False
            return None if x is None or y is None else True
        if op == "OR":
            if x is True or y is True:
                return True
            return None if x is None or y is None else False
        if op == "XOR":
            return None if x is None or y is None else x != y
        return None

    # -- one instruction
    def step_instr(self, st: State, ins: Instr) -> bool | None:
        """Applies `ins` to the state; returns whether it executes (None: undecided)."""
        g = self.pred(st, ins.guard) if ins.guard else PredValue(True, "PT")
        executes = g.value
        if executes is False:
            return False
        old = st.copy() if executes is None else None
        self._apply(st, ins)
        if executes is None:
            for k, v in list(st.regs.items()):
                if old.regs.get(k, "absent") != v:
                    st.regs[k] = None
            for k, v in list(st.preds.items()):
                if k not in old.preds or old.preds[k].value != v.value:
                    st.preds[k] = PredValue(None, f"{ins.addr:x}")
        return executes

    def _set_reg(self, st: State, op: str, v: Lin | None):
        r = reg_name(op)
        if r and r not in ("RZ", "URZ"):
            st.regs[r] = v

    def _set_pred(self, st: State, op: str, v: bool | None, ins: Instr):
        name = op.lstrip("!")
        if name not in ("PT", "UPT"):
            st.preds[name] = PredValue(v, f"{ins.addr:x}")

    def _apply(self, st: State, ins: Instr):
        ops, base, mods = ins.operands, ins.base, ins.mods
        if not dest_operands(ins):
            return
        val = lambda o: self.value(st, o)  # noqa: E731
        if base in ("ISETP", "UISETP") and len(ops) >= 5 and "EX" not in mods:
            cmp = next((m for m in mods if m in ("EQ", "NE", "LT", "LE", "GT", "GE")), None)
            comb = next((m for m in mods if m in ("AND", "OR", "XOR")), "AND")
            r = self._combine(comb, self._int_compare(cmp, val(ops[2]), val(ops[3])),
                              self.pred(st, ops[4]).value)
            self._set_pred(st, ops[0], r, ins)
            self._set_pred(st, ops[1], None, ins)
            return
        if base == "SYNCS" and "PHASECHK" in mods:
            # A transaction-barrier wait: the steady path is the one where the phase has
            # completed (the model times the wait at this instruction); its retry loop is not
            # part of the iteration.
            self._set_pred(st, ops[0], True, ins)
            return
        if base == "FSETP" and len(ops) >= 5:
            cmp = next((m for m in mods if m.rstrip("U") in ("EQ", "NE", "LT", "LE", "GT",
                                                            "GE")), None)
            comb = next((m for m in mods if m in ("AND", "OR", "XOR")), "AND")
            c = self._float_compare(cmp, ops[3]) if cmp else None
            self._set_pred(st, ops[0], self._combine(comb, c, self.pred(st, ops[4]).value), ins)
            self._set_pred(st, ops[1], None, ins)
            return
        if base in ("PLOP3", "UPLOP3") and len(ops) >= 6:
            lut = _int(ops[5])
            ins_vals = [self.pred(st, o).value for o in ops[2:5]]
            outs = set()
            unknown = [i for i, v in enumerate(ins_vals) if v is None]
            for mask in range(1 << len(unknown)):
                vals = list(ins_vals)
                for j, i in enumerate(unknown):
                    vals[i] = bool(mask >> j & 1)
                idx = (vals[0] << 2) | (vals[1] << 1) | vals[2]
                outs.add(bool(lut >> idx & 1) if lut is not None else None)
            self._set_pred(st, ops[0], outs.pop() if len(outs) == 1 else None, ins)
            self._set_pred(st, ops[1], None, ins)
            return
        dest = ops[0]
        v: Lin | None = None
        srcs = [o for o in ops[1:] if not _is_pred(o)]
        if base in ("MOV", "UMOV") and "64" not in mods:
            v = val(ops[1])
        elif base in ("IADD3", "UIADD3") and not mods:
            vals = [val(o) for o in srcs]
            v = None if any(x is None for x in vals) else sum(vals[1:], vals[0])
        elif base == "VIADD" and not mods:
            a, b = val(srcs[0]), val(srcs[1])
            v = None if a is None or b is None else a + b
        elif base == "IMAD" and set(mods) <= {"MOV", "U32", "IADD", "SHL"} and len(srcs) == 3:
            a, b, c = (val(o) for o in srcs)
            if a is not None and b is not None and c is not None:
                if a.c == 0 and not a.base:
                    v = b.scale(a.k) + c
                elif b.c == 0 and not b.base:
                    v = a.scale(b.k) + c
        elif base in ("LEA", "ULEA") and not mods and len(srcs) == 3:
            a, b, s = val(srcs[0]), val(srcs[1]), _int(srcs[2])
            if a is not None and b is not None and s is not None:
                v = a.scale(1 << s) + b
        elif base in ("SHF", "USHF") and mods[:2] == ["L", "U32"] and len(srcs) >= 2:
            a, s = val(srcs[0]), _int(srcs[1])
            if a is not None and s is not None:
                v = a.scale(1 << s)
        elif base in ("LDC", "ULDC") and len(ops) == 2 and _CONST.match(ops[1]) and not mods:
            v = Lin(0, 0, frozenset({(ops[1], 1)}))
        if _is_pred(dest):
            self._set_pred(st, dest, None, ins)
        else:
            self._set_reg(st, dest, v)
        r = reg_name(dest)
        extra = _extra_dest_regs(ins)
        if extra and r and r[-1].isdigit():
            pre = "UR" if r.startswith("UR") else "R"
            n = int(r[len(pre):])
            for i in range(1, extra + 1):
                st.regs[f"{pre}{n + i}"] = None
        for o in ops[1:3]:  # carry-out predicates
            if _is_pred(o) and base in ("IADD3", "UIADD3", "LEA", "ULEA", "IMAD", "UIMAD"):
                self._set_pred(st, o, None, ins)


# ---------------------------------------------------------------------------- steady path


@dataclass
class Step:
    ins: Instr
    executes: bool | None  # None: guarded by an undecided predicate
    origin: str | None = None  # the guard's defining instruction
    positive: bool = True  # the guard's sense


@dataclass
class SteadyPath:
    steps: list[Step]
    decisions: list[tuple[Instr, str]]  # branch, "taken" / "not taken" / "both (undecided)"
    alternatives: int  # complete paths considered
    step: int = 0  # the induction variable's step per iteration (0: none found)
    # Inner loops of a constant trip count: header address -> iterations on the path.
    inner_trips: dict = field(default_factory=dict)


# The most iterations an inner loop may make on one path: its trip count comes from comparisons
# of its induction variable with constants, so more means they were not decided.
MAX_INNER_TRIPS = 64


def steady_path(cfg: Cfg, loop: Loop, max_paths: int = 256) -> SteadyPath:
    """The steady path through one iteration of `loop` (see the top of this file). An inner loop
    (`_key_loop` admits those of a constant trip count) is walked like the rest of the body:
    its induction variable starts from the constant the enclosing body sets, so its back edge
    and its tests of the induction variable are decided on each trip, and the path holds its
    body as many times as the SASS makes it run."""
    ev = Evaluator(cfg, loop)
    header = loop.header
    inner_headers = {lp.header for lp in cfg.loops if loop.contains(lp)}
    label_block = {lab: cfg.block_of[cfg.fn.index_of(a)] for lab, a in cfg.fn.labels.items()}
    done: list[tuple[list[Step], list]] = []
    work = [(header, ev.entry_state(), [], [])]
    while work and len(done) < max_paths:
        block, st, steps, decisions = work.pop()
        ins_list = cfg.instrs(block)
        for ins in ins_list:
            guard = ev.pred(st, ins.guard) if ins.guard else None
            executes = ev.step_instr(st, ins)
            steps = steps + [Step(ins, executes, guard.origin if guard else None,
                                  not (ins.guard or "").startswith("!"))]
        last = ins_list[-1]
        succs = cfg.blocks[block].succs
        if last.opcode == "BRA.DIV" and last.target in label_block:
            # The way to a warp collective's fallback for a diverged warp: the kernel reaches its
            # shuffles with whole warps (the simulated device checks it), so it is not taken.
            taken = label_block[last.target]
            options = [(s, "not taken") for s in succs if s != taken][:1]
        elif last.base == "BRA" and last.target in label_block:
            taken = label_block[last.target]
            fall = [s for s in succs if s != taken]
            # `@Pg BRA Pc, target` branches when both the guard and the operand hold.
            exe = ev.combine_and(steps[-1].executes,
                                 *[ev.pred(st, o).value for o in last.operands if _is_pred(o)])
            options = []
            if exe in (True, None):
                options.append((taken, "taken"))
            if exe in (False, None) and fall:
                options.append((fall[0], "not taken"))
            if exe is None and len(options) == 2:
                options = [(b, "undecided") for b, _ in options]
        else:
            options = [(s, None) for s in succs]
        for nxt, how in options:
            dec = decisions + ([(last, how)] if how else [])
            if nxt == header:
                done.append((steps, dec))
            elif nxt in loop.body:
                if nxt in inner_headers and how == "undecided":
                    raise ValueError(f"the inner loop at block {nxt} of the loop at block "
                                     f"{header} has no trip count the SASS decides")
                work.append((nxt, st.copy(), steps, dec))
    if not done:
        raise ValueError(f"no path through the loop at block {header}")
    steps, decisions = max(done, key=lambda d: len(d[0]))
    first = {cfg.fn.instrs[cfg.blocks[h].first].addr: h for h in inner_headers}
    trips = Counter(s.ins.addr for s in steps if s.ins.addr in first)
    if any(n > MAX_INNER_TRIPS for n in trips.values()):
        raise ValueError(f"an inner loop of the loop at block {header} runs more than "
                         f"{MAX_INNER_TRIPS} times on its path")
    return SteadyPath(steps, decisions, len(done), ev.step, dict(trips))


def executed_mask(path: SteadyPath) -> list[bool]:
    """Whether each step executes, deciding undecided guards: of the instructions guarded by
    one predicate definition, the sense with more members executes (a tie: the positive)."""
    votes: Counter = Counter()
    for s in path.steps:
        if s.executes is None:
            votes[(s.origin, s.positive)] += 1
    out = []
    for s in path.steps:
        if s.executes is None:
            mine, other = votes[(s.origin, s.positive)], votes[(s.origin, not s.positive)]
            out.append(mine > other or (mine == other and s.positive))
        else:
            out.append(bool(s.executes))
    return out


# ---------------------------------------------------------------------------- roles


@dataclass
class Side:
    warpgroup: int
    block: int  # first block of this side
    loops: list[Loop]
    key_loop: Loop | None
    warpgroups: tuple = ()  # the warpgroups that run this side (default: `warpgroup` alone)

    def __post_init__(self):
        if not self.warpgroups:
            self.warpgroups = (self.warpgroup,)


@dataclass
class Roles:
    branch: Instr | None
    sides: list[Side]
    cfg: Cfg | None = None


_CMP = {"EQ": lambda a, b: a == b, "NE": lambda a, b: a != b, "LT": lambda a, b: a < b,
        "LE": lambda a, b: a <= b, "GT": lambda a, b: a > b, "GE": lambda a, b: a >= b}


# A retry loop: a wait that polls (a transaction barrier's try_wait, a register reallocation
# that may fail) and branches back to itself; it belongs to the wait, not to the loops of a role.
# The compiler may copy the phase parity from a uniform register inside it (a register move:
# MOV R8, UR30, or its multiply form IMAD.U32 R8, RZ, RZ, UR30).
_RETRY_OPS = ("SYNCS", "USETMAXREG", "BRA", "YIELD", "NOP", "NANOSLEEP", "WARPSYNC", "PLOP3",
              "UPLOP3", "MOV")
_RETRY_MAX_INSTRUCTIONS = 8


def _is_register_move(ins: Instr) -> bool:
    return ins.base == "IMAD" and ins.operands[1:3] == ["RZ", "RZ"]
# Instructions that move data into shared memory for a multiply: a role's key loop is the inner
# loop with the most HGMMA, then the most of these, then the most instructions.
COPY_OPS = ("LDGSTS", "UTMALDG", "UBLKCP")


def is_retry_loop(cfg: Cfg, loop: Loop) -> bool:
    ins = [i for b in loop.body for i in cfg.instrs(b)]
    return (len(ins) <= _RETRY_MAX_INSTRUCTIONS
            and all(i.base in _RETRY_OPS or _is_register_move(i) for i in ins)
            and any(i.base in ("SYNCS", "USETMAXREG") for i in ins))


def constant_trip_compare(cfg: Cfg, loop: Loop) -> Instr | None:
    """The back edge's comparison when it tests the loop's induction variable against an
    immediate (a loop of a compile-time trip count, such as a `#pragma unroll 1` loop over a
    fixed number of groups), else None."""
    ev = Evaluator(cfg, loop)
    if ev.iv is None:
        return None
    for ins in ev._latch_compares():
        a, b = ins.operands[2], ins.operands[3]
        other = b if reg_name(a) == ev.iv else a if reg_name(b) == ev.iv else None
        if other is not None and _int(other) is not None:
            return ins
    return None


def _key_loop(cfg: Cfg, start: int) -> tuple[list[Loop], Loop | None]:
    """A role's loops and its key loop: the inner loop with the most HGMMA (then copies, then
    instructions); an inner loop of a constant trip count is part of one iteration of the loop
    around it, which is then the key loop (the steady path replays the inner loop as its
    comparisons with constants decide)."""
    loops = [lp for lp in cfg.loops if cfg.dominates(start, lp.header)
             and not is_retry_loop(cfg, lp)]
    inner = [lp for lp in loops if not any(lp.contains(o) for o in loops)]

    def weight(lp):
        ins = [i for b in lp.body for i in cfg.instrs(b)]
        return (sum(i.is_warpgroup_mma for i in ins), sum(i.base in COPY_OPS for i in ins),
                len(ins))

    key = max(inner, key=weight) if inner else None
    while key is not None and constant_trip_compare(cfg, key) is not None:
        around = [lp for lp in loops if lp.contains(key)]
        if not around:
            break
        parent = min(around, key=lambda lp: len(lp.body))
        if any(parent.contains(lp) and constant_trip_compare(cfg, lp) is None for lp in loops):
            break  # another loop inside it whose trips the SASS does not fix
        key = parent
    return loops, key


WARPGROUP_THREADS = 128
REGISTERS_PER_SM = 65536


def _thread_values(fn: Function, tid: int, upto: int) -> dict:
    """Registers and predicates of thread `tid` at instruction index `upto`, from the
    straight-line integer code that derives them from SR_TID.X (other values unknown)."""
    regs: dict = {"RZ": 0}
    preds: dict = {"PT": True}

    def val(op):
        if op in regs:
            return regs[op]
        r = reg_name(op)
        if r in regs and op in (r, r + ".reuse"):
            return regs[r]
        return _int(op)

    for ins in fn.instrs[:upto]:
        ops, b, mods = ins.operands, ins.base, ins.mods
        if not ops or ins.guard:
            continue
        d = reg_name(ops[0]) or ops[0]
        v = None
        try:
            if b == "S2R" and ops[1] == "SR_TID.X":
                v = tid
            elif b == "VIADD":
                v = val(ops[1]) + val(ops[2])
            elif b == "IADD3" and not mods:
                v = val(ops[1]) + val(ops[2]) + val(ops[3])
            elif b == "SHF" and mods[:2] in (["R", "U32"], ["R", "S32"]):
                v = val(ops[3]) >> val(ops[2])
            elif b == "IMAD" and mods == ["SHL", "U32"]:
                v = val(ops[1]) * val(ops[2])
            elif b == "LOP3" and ops[-2] == "0xc0" and not _is_pred(ops[0]):
                v = val(ops[1]) & val(ops[2])
            elif b == "ISETP" and len(ops) >= 5 and ops[4] == "PT":
                cmp = next((m for m in mods if m in _CMP), None)
                x, y = val(ops[2]), val(ops[3])
                if cmp and x is not None and y is not None:
                    if "U32" in mods:
                        x, y = x & 0xFFFFFFFF, y & 0xFFFFFFFF
                    preds[ops[0]] = _CMP[cmp](x, y)
                    continue
        except TypeError:  # an unknown operand
            v = None
        if _is_pred(ops[0]):
            preds.pop(ops[0], None)
        elif v is None:
            regs.pop(d, None)
        else:
            regs[d] = v
    return preds


def _register_roles(cfg: Cfg, threads: int | None) -> Roles | None:
    """Roles split by register reallocation: the side of the branch that gives registers back
    (USETMAXREG.DEALLOC) and the side that takes them (USETMAXREG.*ALLOC). Which warpgroups take
    which side: the branch's predicate evaluated for the first thread of each warpgroup when the
    code before it derives it from the thread index; otherwise the producers are the first
    warpgroups and the consumers as many as the register file holds at the counts the SASS
    gives."""
    fn = cfg.fn
    dealloc = [(i, ins) for i, ins in enumerate(fn.instrs)
               if ins.opcode.startswith("USETMAXREG.DEALLOC")]
    alloc = [(i, ins) for i, ins in enumerate(fn.instrs)
             if ins.base == "USETMAXREG" and "ALLOC" in ins.opcode.split(".")[1]
             and not ins.opcode.startswith("USETMAXREG.DEALLOC")]
    if not dealloc or not alloc:
        return None
    db, ab = cfg.block_of[dealloc[0][0]], cfg.block_of[alloc[0][0]]
    label_block = {lab: cfg.block_of[fn.index_of(a)] for lab, a in fn.labels.items()}
    branch = None
    for blk in cfg.blocks:
        last = fn.instrs[blk.last]
        if last.base != "BRA" or not last.guard or last.target not in label_block \
                or len(blk.succs) != 2:
            continue
        taken = label_block[last.target]
        fall = next(x for x in blk.succs if x != taken)
        for producer, consumer in ((taken, fall), (fall, taken)):
            if cfg.dominates(producer, db) and cfg.dominates(consumer, ab) \
                    and not cfg.dominates(producer, ab) and not cfg.dominates(consumer, db):
                branch = (last, blk, producer, consumer, producer == taken)
    if branch is None:
        return None
    last, blk, producer, consumer, producer_taken = branch
    count = lambda ins: _int(ins.operands[-1])  # noqa: E731
    groups = (threads or 0) // WARPGROUP_THREADS
    producers, consumers = [], []
    for w in range(groups):
        preds = _thread_values(fn, w * WARPGROUP_THREADS, blk.last)
        g = last.guard
        value = preds.get(g.lstrip("!"))
        if value is None:
            producers, consumers = [], []
            break
        taken = value != g.startswith("!")
        (producers if taken == producer_taken else consumers).append(w)
    if not producers or not consumers:
        low, high = count(dealloc[0][1]), count(alloc[0][1])
        n = max((c for c in range(1, groups) if low is not None and high is not None
                 and WARPGROUP_THREADS * (low * (groups - c) + high * c) <= REGISTERS_PER_SM),
                default=1)
        producers = list(range(max(groups - n, 1)))
        consumers = list(range(len(producers), len(producers) + n))
    sides = []
    for start, members in ((producer, producers), (consumer, consumers)):
        loops, key = _key_loop(cfg, start)
        sides.append(Side(members[0], start, loops, key, tuple(members)))
    return Roles(last, sides)


def find_roles(cfg: Cfg, num_warpgroups: int = 2, threads: int | None = None) -> Roles:
    """The role branch and each role's key loop: the branch on the warpgroup index that
    `__shfl_sync` broadcasts, else the branch between the sides that give registers back and
    take them (`threads`: the block's threads, which sets how many warpgroups run each side)."""
    if threads:
        num_warpgroups = max(threads // WARPGROUP_THREADS, 1)
    roles = _shfl_roles(cfg, num_warpgroups)
    if roles.branch is None:
        roles = _register_roles(cfg, threads) or roles
    roles.cfg = cfg
    return roles


def _shfl_roles(cfg: Cfg, num_warpgroups: int) -> Roles:
    fn = cfg.fn
    wg_regs: set[str] = set()
    wg_preds: dict[str, tuple] = {}
    branch = None
    for ins in fn.instrs:
        ops = ins.operands
        if ins.base == "SHFL" and "IDX" in ins.mods and ops:
            # SHFL.IDX Pout, Rd, Ra, lane, clamp: the first register operand is the result.
            wg_regs.add(next(reg_name(o) for o in ops if reg_name(o)))
            continue
        if ins.base == "ISETP" and len(ops) >= 5 and reg_name(ops[2]) in wg_regs \
                and ops[4] == "PT":
            imm = 0 if ops[3] in ("RZ",) else _int(ops[3])
            cmp = next((m for m in ins.mods if m in _CMP), None)
            if imm is not None and cmp:
                wg_preds[ops[0]] = (cmp, imm)
                continue
        if ins.base == "BRA" and ins.guard and ins.guard.lstrip("!") in wg_preds:
            branch = ins
            break
        if ops:
            d = reg_name(ops[0])
            if d in wg_regs:
                wg_regs.discard(d)
            if ops[0] in wg_preds:
                del wg_preds[ops[0]]
    if branch is None:
        return Roles(None, [])
    cmp, imm = wg_preds[branch.guard.lstrip("!")]
    bidx = cfg.block_of[fn.index_of(branch.addr)]
    label_block = {lab: cfg.block_of[fn.index_of(a)] for lab, a in fn.labels.items()}
    taken = label_block[branch.target]
    fall = next(s for s in cfg.blocks[bidx].succs if s != taken)
    sides: list[Side] = []
    for wg in range(num_warpgroups):
        cond = _CMP[cmp](wg, imm)
        if branch.guard.startswith("!"):
            cond = not cond
        start = taken if cond else fall
        same = next((s for s in sides if s.block == start), None)
        if same is not None:  # another warpgroup of the same role
            same.warpgroups = same.warpgroups + (wg,)
            continue
        loops, key = _key_loop(cfg, start)
        sides.append(Side(wg, start, loops, key))
    return Roles(branch, sides)


# ---------------------------------------------------------------------------- counts


def access_width(ins: Instr) -> int:
    for m in ins.mods:
        if m in ("128", "64", "32", "U8", "S8", "U16", "S16"):
            return {"128": 16, "64": 8, "32": 4, "U8": 1, "S8": 1, "U16": 2, "S16": 2}[m]
    return 4


def barrier_of(ins: Instr) -> tuple[str, int | None, int | None]:
    """(kind, id, thread count) of a BAR instruction; the count None means all threads."""
    kind = ins.mods[0] if ins.mods else "SYNC"
    vals = [_int(o) for o in ins.operands]
    bid = vals[0] if vals else None
    count = vals[1] if len(vals) > 1 else None
    return kind, bid, count


@dataclass
class MmaGroup:
    shape: str
    count: int
    between: Counter  # non-HGMMA instructions between the first and the last HGMMA
    waits: list[int] = field(default_factory=list)  # depths of the waits that cover it


@dataclass
class PathCounts:
    issued: int = 0
    executed: int = 0
    stall_cycles: int = 0
    hgmma: Counter = field(default_factory=Counter)
    groups: list[MmaGroup] = field(default_factory=list)
    wg_arrive: int = 0
    ldgsts: Counter = field(default_factory=Counter)  # opcode -> count
    ldgsts_bytes: int = 0
    ldgdepbar: int = 0
    depbar: list[tuple[str, int]] = field(default_factory=list)
    mufu_issued: Counter = field(default_factory=Counter)
    mufu_executed: Counter = field(default_factory=Counter)
    bars: list[tuple[str, int | None, int | None]] = field(default_factory=list)
    shared: Counter = field(default_factory=Counter)  # "LDS.64" etc
    tensor_copies: Counter = field(default_factory=Counter)  # UTMALDG opcodes
    mbarrier_ops: Counter = field(default_factory=Counter)  # SYNCS opcodes (waits, arrivals)
    other: Counter = field(default_factory=Counter)
    chains: dict[str, int] = field(default_factory=dict)  # longest dependent chain per opcode


_CHAIN_OPS = ("FMNMX", "FADD", "FMUL", "FFMA")
_SHARED = ("LDS", "STS", "STSM", "LDSM")


def count_path(path: SteadyPath) -> PathCounts:
    pc = PathCounts()
    mask = executed_mask(path)
    open_group: MmaGroup | None = None
    pending: list[MmaGroup] = []
    since_last: Counter = Counter()
    depth: dict[str, tuple[str, int]] = {}
    for s, exe in zip(path.steps, mask):
        ins = s.ins
        pc.issued += 1
        pc.stall_cycles += ins.control.stall
        if ins.base == "MUFU":
            pc.mufu_issued[ins.mods[0] if ins.mods else "?"] += 0 if ins.never else 1
        if not exe:
            continue
        pc.executed += 1
        op = ins.opcode
        if ins.is_warpgroup_mma:
            shape = ins.mods[0]
            pc.hgmma[shape] += 1
            if open_group is None:
                open_group = MmaGroup(shape, 0, Counter())
            else:
                open_group.between.update(since_last)
            since_last = Counter()
            open_group.count += 1
            if any("gsb0" in o for o in ins.operands):
                pending.append(open_group)
                pc.groups.append(open_group)
                open_group = None
            continue
        if open_group is not None:
            since_last[ins.base] += 1
        if op.startswith("WARPGROUP.ARRIVE"):
            pc.wg_arrive += 1
        elif op.startswith("WARPGROUP.DEPBAR"):
            d = _int(ins.operands[-1]) or 0
            for g in pending:
                g.waits.append(d)
            pending = pending[len(pending) - d:] if d else []
        elif ins.base == "LDGSTS":
            pc.ldgsts[op] += 1
            pc.ldgsts_bytes += access_width(ins)
        elif ins.base == "LDGDEPBAR":
            pc.ldgdepbar += 1
        elif ins.base == "DEPBAR":
            pc.depbar.append((ins.operands[0], _int(ins.operands[1]) or 0))
        elif ins.base == "MUFU":
            pc.mufu_executed[ins.mods[0] if ins.mods else "?"] += 1
        elif ins.base == "BAR":
            pc.bars.append(barrier_of(ins))
        elif ins.base == "UTMALDG":
            pc.tensor_copies[op] += 1
        elif ins.base == "SYNCS":
            pc.mbarrier_ops[op] += 1
        elif ins.base in _SHARED:
            pc.shared[op.split(".")[0] + ("." + str(8 * access_width(ins)) if ins.base != "STSM"
                                          else "")] += 1
        else:
            pc.other[ins.base] += 1
        # Longest chain of dependent instructions of one opcode.
        if ins.base in _CHAIN_OPS and ins.operands:
            srcs = [reg_name(o) for o in ins.operands[1:]]
            d = 1 + max([depth[r][1] for r in srcs if r in depth and depth[r][0] == ins.base]
                        or [0])
            pc.chains[ins.base] = max(pc.chains.get(ins.base, 0), d)
            depth[reg_name(ins.operands[0])] = (ins.base, d)
        elif ins.operands:
            r = reg_name(ins.operands[0])
            if r:
                depth.pop(r, None)
    return pc


# ---------------------------------------------------------------------------- one kernel


@dataclass
class WarpgroupLoop:
    warpgroup: int
    loop: Loop
    path: SteadyPath
    counts: PathCounts
    warpgroups: tuple = ()  # every warpgroup that runs this loop (default: `warpgroup`)

    def __post_init__(self):
        if not self.warpgroups:
            self.warpgroups = (self.warpgroup,)


def analyse(fn: Function, num_warpgroups: int = 2,
            threads: int | None = None) -> tuple[Roles, list[WarpgroupLoop]]:
    cfg = build_cfg(fn)
    roles = find_roles(cfg, num_warpgroups, threads)
    out = []
    for side in roles.sides:
        if side.key_loop is None:
            continue
        path = steady_path(cfg, side.key_loop)
        out.append(WarpgroupLoop(side.warpgroup, side.key_loop, path, count_path(path),
                                 side.warpgroups))
    return roles, out
