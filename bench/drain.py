"""The code a role runs after its key loop, up to the end of the piece (its drain): the value
products still owed to the last key block, the epilogue and its stores, read from the SASS.

The path starts at the loop's exit (the successor of a latch outside the loop) and follows the
control flow forward until the role leaves the piece: a branch back to a loop that holds the key
loop (the walk over the plan row's sequences), an EXIT, or a block with no way on. No predicate is
decided outside the loop, so of the ways a branch offers the path takes the one with the most
instructions to the end (the heavier work), within the variant asked for:
- `staging`: the output goes through shared memory (STS, STSM), the epilogue of a sequence the
  partition holds whole; without it, the float partial results go straight from the registers
  (a cut sequence);
- `receives`: the role syncs on a named barrier whose id is a register (the exchange between
  the math warpgroups): it multiplies the other warpgroup's block after its own last one, which
  it does when the other warpgroup holds the piece's last block.
Never taken: a branch into a retry loop (the wait it polls for is the wait instruction itself),
a branch back into the path, a warp-divergence fallback (BRA.DIV), and a block that calls a
subroutine (the reciprocal's slow path for a denormal or huge row sum; a row sum is at least one,
its maximum's term).
"""

from __future__ import annotations

from dataclasses import dataclass

from key_loop import is_retry_loop, reg_name
from sass import Cfg, Instr, Loop

STAGING = 1
RECEIVES = 2


def _flags(instrs: list[Instr]) -> int:
    f = 0
    for ins in instrs:
        if ins.base in ("STS", "STSM"):
            f |= STAGING
        if ins.base == "BAR" and "SYNC" in ins.mods and ins.operands \
                and reg_name(ins.operands[0]) is not None:
            f |= RECEIVES
    return f


@dataclass(frozen=True)
class ExitPath:
    instrs: tuple  # Instr, in order
    flags: int

    @property
    def staging(self) -> bool:
        return bool(self.flags & STAGING)

    @property
    def receives(self) -> bool:
        return bool(self.flags & RECEIVES)


def exit_paths(cfg: Cfg, loop: Loop) -> dict[int, ExitPath]:
    """flags -> the heaviest exit path of `loop` with exactly those flags (STAGING, RECEIVES)."""
    fn = cfg.fn
    label_block = {lab: cfg.block_of[fn.index_of(a)] for lab, a in fn.labels.items()}
    outer = [lp for lp in cfg.loops if loop.body < lp.body]
    outer_headers = {lp.header for lp in outer}
    retry = set()
    for lp in cfg.loops:
        if is_retry_loop(cfg, lp):
            retry |= lp.body
    exits = [(b, s) for b in loop.latches for s in cfg.blocks[b].succs if s not in loop.body]
    if not exits:
        exits = [(b, s) for b in sorted(loop.body) for s in cfg.blocks[b].succs
                 if s not in loop.body]
    if not exits:
        raise ValueError(f"the loop at block {loop.header} has no exit")
    start = exits[0][1]

    def ways(block: int) -> list[int]:
        ins = cfg.instrs(block)
        last = ins[-1]
        if last.base == "EXIT" and not last.guard:
            return []
        succs = cfg.blocks[block].succs
        if last.opcode == "BRA.DIV" and last.target in label_block:
            succs = [s for s in succs if s != label_block[last.target]][:1]
        out = []
        for s in succs:
            if s in outer_headers or s in loop.body or s in retry:
                continue
            if cfg.dominates(s, block):  # a back edge
                continue
            if any(i.base == "CALL" for i in cfg.instrs(s)):
                continue
            out.append(s)
        return out

    memo: dict = {}

    def best(block: int, on_path: frozenset) -> dict[int, tuple[int, tuple]]:
        """final flags -> (instructions, blocks) of the heaviest way from `block` to the end."""
        key = block
        if key in memo:
            return memo[key]
        mine = _flags(cfg.instrs(block))
        n = len(cfg.instrs(block))
        nxt = [s for s in ways(block) if s not in on_path]
        out: dict[int, tuple[int, tuple]] = {}
        if not nxt:
            out[mine] = (n, (block,))
        for s in nxt:
            for f, (m, blocks) in best(s, on_path | {block}).items():
                f |= mine
                if f not in out or m + n > out[f][0]:
                    out[f] = (m + n, (block,) + blocks)
        memo[key] = out
        return out

    paths = {}
    for f, (_, blocks) in best(start, frozenset()).items():
        instrs = tuple(i for b in blocks for i in cfg.instrs(b))
        paths[f] = ExitPath(instrs, f)
    return paths


def drain_paths(cfg: Cfg, loops: list) -> dict[bool, dict]:
    """staging -> {(warpgroup, receives): instructions}: the exit paths of every warpgroup of the
    key loops `loops` (key_loop.WarpgroupLoop) for a whole sequence's epilogue (staging) and a
    cut one's, as perf_model.Drain takes them. A loop with only one variant (a copy issuer's, which
    neither stages nor receives) gives it for every one asked."""
    out: dict[bool, dict] = {True: {}, False: {}}
    for wl in loops:
        paths = exit_paths(cfg, wl.loop)
        for staging in (True, False):
            for receives in (True, False):
                want = (STAGING if staging else 0) | (RECEIVES if receives else 0)
                path = paths.get(want) or (paths.get(0) if len(paths) == 1 else None)
                if path is None:
                    continue
                for wg in wl.warpgroups:
                    out[staging][(wg, receives)] = path.instrs
    return out
