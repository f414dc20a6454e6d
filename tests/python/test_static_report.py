"""The static performance report (bench/static_report.py): the control-bit decoder, the key-loop
analysis on a small hand-written listing, the model's use of the wait structure, its corners
(conversion rate, HGMMA drain, a fence that waits for the copies, HBM efficiency) and its
per-call model, and the shipped kernels' counts held to budgets (a metric the report lacks
breaks its budget row).

The budgets are one table (BUDGETS, with FP8_BUDGETS for the rows where the FP8-cache instances
differ); re-set them when the kernel's pipeline changes on purpose.
"""

from __future__ import annotations

import dataclasses
import json
import re
import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import key_loop  # noqa: E402
import mbarriers  # noqa: E402
import perf_model  # noqa: E402
import sass  # noqa: E402

# ------------------------------------------------------------------------------ budgets

# Per attention instance: (scope, metric, relation, bound). Scope "kernel" or a warpgroup index
# (0 computes the softmax, 1 issues the copies); metrics are those of `metrics()` below, counted
# over one steady iteration of the warpgroup's key loop.
BUDGETS = [
    ("kernel", "registers", "<=", 232),
    ("kernel", "spill instructions (LDL/STL)", "==", 0),
    ("kernel", "local bytes", "==", 0),
    ("kernel", "stack bytes", "==", 0),
    # Undecided: the warp vote that skips the rescale; the counts are those of the heaviest path.
    (0, "undecided branches", "<=", 3),
    (0, "issued instructions", "<=", 495),
    (0, "scheduled stall cycles", "<=", 1250),
    (0, "HGMMA 64x64x16", "==", 36),
    (0, "HGMMA 64x256x16", "==", 4),
    (0, "HGMMA groups", "==", 2),
    (0, "waits per HGMMA group", "==", 1),
    (0, "MUFU issued", "<=", 34),  # one exponential per score, plus the rescale factors
    (0, "MUFU executed", "<=", 34),
    (0, "BAR.SYNC", "<=", 1),
    (0, "BAR.ARV", "<=", 2),
    (0, "shared loads", "<=", 0),
    (0, "shared stores", "<=", 9),
    (0, "LDGSTS", "==", 0),
    (1, "undecided branches", "<=", 1),
    (1, "issued instructions", "<=", 272),
    # 612 since the overflow-free block count of the scheduler (592 before).
    (1, "scheduled stall cycles", "<=", 625),
    (1, "HGMMA 64x256x16", "==", 4),
    (1, "HGMMA groups", "==", 1),
    (1, "waits per HGMMA group", "==", 1),
    (1, "LDGSTS", "<=", 36),
    (1, "LDGSTS bytes per thread", "==", 576),  # one 64 x 576 key block per iteration
    (1, "narrowest LDGSTS bytes", ">=", 16),
    (1, "copy-group waits", "<=", 1),
    (1, "copy-group wait depth", ">=", 1),  # two key blocks in flight
    (1, "BAR.SYNC", "<=", 3),
    (1, "BAR.ARV", "<=", 0),
    (1, "shared loads", "<=", 9),
    (1, "MUFU issued", "<=", 0),
]

# The instances over a flat FP8 cache: the same two multiplies and softmax, plus the widening of
# the next raw key block, each warpgroup into the slabs it has finished reading (softmax
# warpgroup: its four value slabs and the rope slab, 20 8-byte shared loads and 16-byte stores per
# thread; load warpgroup: its four value slabs, 16), for a bf16 query by exact bit arithmetic (12
# instructions per four codes, no conversion: 4 more than the 8 conversions it replaces, off the
# conversion pipe), for fp16 one conversion per pair; half the copy bytes; barrier 11 (arrived at by the load warpgroup once the next raw
# block has landed), barriers 12 and 13 (each warpgroup's own, after the raw block landed and
# after the softmax warpgroup's slabs are widened) in place of barrier 9; the softmax warpgroup
# meets barrier 10 inside its score product.
# The tile-scaled ones widen four latent slabs per warpgroup (16 slab rows per thread, one 4-byte
# scale load more each, and a multiply per value; the float32 values from the bf16 bit arithmetic,
# 22 instructions per four codes, 2 of them conversions, against 12 with 8), copy 16 latent units, one scale unit (half the
# threads) and 4 rope units per thread, and commit two copy groups per iteration (the raw refill
# and the rope slab of the same block), so the wait for a raw block leaves two pending.
FP8_BUDGETS = {
    "fp8_576": {
        ("kernel", "registers"): ("<=", 233),
        (0, "issued instructions"): ("<=", 1015),  # bf16 query 1008, fp16 648
        (0, "scheduled stall cycles"): ("<=", 1930),  # bf16 query 1919
        (0, "BAR.SYNC"): ("<=", 3),
        (0, "BAR.ARV"): ("<=", 1),
        (0, "shared loads"): ("<=", 20),
        (0, "shared stores"): ("<=", 29),
        (1, "issued instructions"): ("<=", 705),  # bf16 query 698, fp16 410
        (1, "scheduled stall cycles"): ("<=", 1125),  # bf16 query 1101-1113
        (1, "LDGSTS"): ("<=", 18),
        (1, "LDGSTS bytes per thread"): ("==", 288),  # one 64 x 576 block of codes
        (1, "BAR.ARV"): ("<=", 1),
        (1, "shared loads"): ("<=", 25),
        (1, "shared stores"): ("<=", 16),
    },
    "fp8_656": {
        ("kernel", "registers"): ("<=", 233),
        (0, "issued instructions"): ("<=", 1255),  # 1241-1246
        (0, "scheduled stall cycles"): ("<=", 2180),  # 2152-2170
        (0, "BAR.SYNC"): ("<=", 3),
        (0, "BAR.ARV"): ("<=", 1),
        (0, "shared loads"): ("<=", 32),
        (0, "shared stores"): ("<=", 25),
        (1, "issued instructions"): ("<=", 1060),  # 1051
        (1, "scheduled stall cycles"): ("<=", 1505),  # 1493
        (1, "LDGSTS"): ("<=", 21),
        (1, "LDGSTS bytes per thread"): ("==", 336),  # 16 x 16 codes, 16 scales, 4 x 16 rope
        (1, "copy-group wait depth"): (">=", 2),  # the refill and the rope of the next block
        (1, "BAR.ARV"): ("<=", 1),
        (1, "shared loads"): ("<=", 41),
        (1, "shared stores"): ("<=", 16),
    },
}


# The warp-specialised instances ("... ws"): warpgroup 0 is the producer (one thread issues a key
# block's nine 64 x 64 bulk tensor copies, arming each part's full barrier after waiting for its
# empty one); warpgroup 1 stands for both math warpgroups, whose iteration covers two key blocks
# (the score product of its own block, the value products of both).
WS_BUDGETS = [
    ("kernel", "registers", "<=", 168),  # the launch's 168; setmaxnreg moves them
    ("kernel", "spill instructions (LDL/STL)", "==", 0),
    ("kernel", "local bytes", "==", 0),
    ("kernel", "stack bytes", "==", 0),
    (0, "undecided branches", "==", 0),
    (0, "issued instructions", "<=", 100),
    (0, "scheduled stall cycles", "<=", 170),
    (0, "HGMMA groups", "==", 0),
    (0, "bulk tensor copies", "==", 9),
    (0, "transaction-barrier waits", "==", 3),
    (0, "transaction-barrier arrivals", "==", 3),
    (0, "BAR.SYNC", "==", 0),
    (0, "shared loads", "==", 0),
    (0, "shared stores", "==", 0),
    # Undecided: the masking and causal-boundary branches; the counts are the heaviest path's.
    (1, "undecided branches", "<=", 8),
    (1, "issued instructions", "<=", 860),  # causal 854, non-causal 719
    (1, "scheduled stall cycles", "<=", 2070),
    (1, "HGMMA 64x64x16", "==", 36),  # the score product of one block
    (1, "HGMMA 64x256x16", "==", 8),  # the value products of two blocks
    (1, "HGMMA groups", "==", 5),
    (1, "MUFU issued", "<=", 37),
    (1, "BAR.SYNC", "<=", 1),
    (1, "BAR.ARV", "<=", 1),
    (1, "shared loads", "<=", 9),
    (1, "shared stores", "<=", 9),
    (1, "LDGSTS", "==", 0),
    (1, "bulk tensor copies", "==", 0),
    (1, "transaction-barrier waits", "==", 4),
    (1, "transaction-barrier arrivals", "==", 5),
]

# The warp-specialised instances launched as clusters of two CTAs ("... ws multicast"): the same
# loops, with each of the producer's nine copies a multicast box of half a slab's rows, and each
# release of a math warpgroup made by one lane per warp to its own CTA's empty barrier and, as
# a remote arrival (not counted among the arrivals), to the peer's, behind a lane test (two more
# undecided branches). Modelled at four tiles only: the launcher clusters even tile counts.
WS_MULTICAST_BUDGETS = [
    (scope, name, *{
        (0, "issued instructions"): ("<=", 105),  # 100
        (0, "scheduled stall cycles"): ("<=", 190),
        (1, "undecided branches"): ("<=", 10),
        (1, "issued instructions"): ("<=", 930),
        (1, "scheduled stall cycles"): ("<=", 2250),
    }.get((scope, name), (rel, bound)))
    for scope, name, rel, bound in WS_BUDGETS]


# The warp-specialised instances over an "fp8_576" cache with the query quantised ("... q_fp8"):
# the producer issues a key block's five 128-code bulk tensor copies; per iteration a math
# warpgroup runs the e4m3 score product of its own block (18 k32 steps) and the transposed e4m3
# value products of two blocks (8 k32 steps each), each after loading its value columns of that
# block into the A registers (8 ldmatrix .trans per block; 16 two-byte stores of P^T codes).
Q_FP8_BUDGETS = [
    ("kernel", "registers", "<=", 168),  # the launch's 168; setmaxnreg moves them
    ("kernel", "spill instructions (LDL/STL)", "==", 0),
    ("kernel", "local bytes", "==", 0),
    ("kernel", "stack bytes", "==", 0),
    (0, "undecided branches", "==", 0),
    (0, "issued instructions", "<=", 70),
    (0, "scheduled stall cycles", "<=", 140),
    (0, "HGMMA groups", "==", 0),
    (0, "bulk tensor copies", "==", 5),
    (0, "transaction-barrier waits", "==", 3),
    (0, "transaction-barrier arrivals", "==", 3),
    (0, "BAR.SYNC", "==", 0),
    (0, "shared loads", "==", 0),
    (0, "shared stores", "==", 0),
    (1, "undecided branches", "<=", 20),  # the highest block's masks of the value codes
    (1, "issued instructions", "<=", 1420),  # 1407-1411
    (1, "scheduled stall cycles", "<=", 2780),
    (1, "HGMMA 64x64x32", "==", 34),  # the score product of one block, value products of two
    (1, "HGMMA groups", "==", 5),
    (1, "MUFU issued", "<=", 37),
    (1, "BAR.SYNC", "<=", 3),
    (1, "BAR.ARV", "<=", 1),
    (1, "shared loads", "<=", 35),
    (1, "shared stores", "<=", 19),
    (1, "LDGSTS", "==", 0),
    (1, "bulk tensor copies", "==", 0),
    (1, "transaction-barrier waits", "<=", 4),
    (1, "transaction-barrier arrivals", "<=", 5),
]


# The quantised-query instances over an "fp8_656" cache ("bf16 fp8_656 ... q_fp8"): the producer
# issues a key block's seven bulk tensor copies (four code slabs, the rope, the scales once per
# value part); per iteration a math warpgroup runs the score product of its own block (the bf16
# rope product and 16 units of four e4m3 m64n16k32 steps, each unit folded after the next one is
# issued) and the value products of two blocks.
Q_FP8_656_BUDGETS = [
    ("kernel", "registers", "<=", 168),  # the launch's 168; setmaxnreg moves them
    ("kernel", "spill instructions (LDL/STL)", "==", 0),
    ("kernel", "local bytes", "==", 0),
    ("kernel", "stack bytes", "==", 0),
    (0, "undecided branches", "==", 0),
    (0, "issued instructions", "<=", 90),  # 82
    (0, "scheduled stall cycles", "<=", 165),  # 153
    (0, "HGMMA groups", "==", 0),
    (0, "bulk tensor copies", "==", 7),
    (0, "transaction-barrier waits", "==", 3),
    (0, "transaction-barrier arrivals", "==", 3),
    (0, "BAR.SYNC", "==", 0),
    (0, "shared loads", "==", 0),
    (0, "shared stores", "==", 0),
    (1, "undecided branches", "<=", 7),
    (1, "issued instructions", "<=", 2370),  # 2214-2351
    (1, "scheduled stall cycles", "<=", 3830),  # 3483-3787
    (1, "HGMMA 64x64x16", "==", 4),  # the rope product
    (1, "HGMMA 64x16x32", "==", 64),  # 16 units of four e4m3 steps
    (1, "HGMMA 64x256x16", "==", 8),  # the value products of two blocks
    (1, "HGMMA groups", "==", 18),
    (1, "MUFU issued", "<=", 37),
    (1, "BAR.SYNC", "<=", 3),
    (1, "BAR.ARV", "<=", 1),
    (1, "shared loads", "<=", 113),
    (1, "shared stores", "<=", 41),
    (1, "LDGSTS", "==", 0),
    (1, "bulk tensor copies", "==", 0),
    (1, "transaction-barrier waits", "<=", 4),
    (1, "transaction-barrier arrivals", "<=", 5),
]


# The instances for pages smaller than a key block ("row-pages"): the load warpgroup looks up
# every row of the next key block (two page-table reads and address computations per lane, one
# block ahead) and takes each copied row's address from the lane that holds it (two shuffles per
# row and copy step), so its loop issues more (10 more per block for a 16-bit cache, 36 and 68 for
# the FP8 layouts, whose copy steps are one row each) and holds more registers; the copies and
# everything else are those of the page-sized instances.
ROW_PAGES_BUDGETS = {
    "bf16": {
        ("kernel", "registers"): ("<=", 237),
        (0, "scheduled stall cycles"): ("<=", 1250),
        (1, "issued instructions"): ("<=", 280),  # 278
        (1, "scheduled stall cycles"): ("<=", 655),
    },
    "fp8_576": {
        ("kernel", "registers"): ("<=", 254),
        (0, "scheduled stall cycles"): ("<=", 1945),  # bf16 query 1936
        (1, "issued instructions"): ("<=", 740),  # bf16 query 734, fp16 446
        (1, "scheduled stall cycles"): ("<=", 1270),
    },
    "fp8_656": {
        ("kernel", "registers"): ("<=", 255),
        # The scale unit, copied by half the threads, is a branch around its shuffles (the
        # page-sized instances predicate it).
        (1, "undecided branches"): ("<=", 2),
        (1, "issued instructions"): ("<=", 1125),  # 1119
        (1, "scheduled stall cycles"): ("<=", 1840),  # 1818-1827
    },
}
ROW_PAGES = "row-pages"  # the last word of their labels


# The token-sparse instances: the same pipelines over gathered key blocks. Per key block the
# softmax warpgroup loads the index entries of its 16 columns (ahead of the block's wait and
# scores) and masks by them; the load warpgroup looks up the block's rows (each lane two listed
# positions and two page-table reads, two blocks ahead of the copies: when a block's rows are
# taken, the page-table entries of the next block and the positions of the one after it are
# read), takes each row's offset by two shuffles, and every copy is a zero-filling one (a skipped row copies
# no bytes). Its branches on the last blocks of the range stay undecided.
SPARSE_BUDGETS = {
    "bf16": {
        (0, "issued instructions"): ("<=", 620),  # 613
        (0, "scheduled stall cycles"): ("<=", 1450),
        (1, "undecided branches"): ("<=", 3),
        (1, "issued instructions"): ("<=", 390),  # 381
        (1, "scheduled stall cycles"): ("<=", 870),
    },
    "fp8_576": {
        (0, "issued instructions"): ("<=", 1140),  # bf16 query 1135, fp16 774
        (0, "scheduled stall cycles"): ("<=", 2185),  # bf16 query 2172
        (1, "undecided branches"): ("<=", 3),
        (1, "issued instructions"): ("<=", 930),  # bf16 query 922, fp16 635
        (1, "scheduled stall cycles"): ("<=", 1570),  # bf16 query 1558
    },
    "fp8_656": {
        ("kernel", "registers"): ("<=", 236),
        (0, "issued instructions"): ("<=", 1375),  # 1367
        (0, "scheduled stall cycles"): ("<=", 2380),  # 2366
        (1, "undecided branches"): ("<=", 6),
        (1, "issued instructions"): ("<=", 1325),  # 1318
        (1, "scheduled stall cycles"): ("<=", 2090),  # 2076
    },
}
# The token-sparse instances with swapped operands (at most 32 heads, 16-bit cache; labels end in
# n<N>, N the heads padded to a multiple of 8). Per key block the softmax warpgroup issues the
# score product S^T = K Q^T (36 multiplies of 64 x N) and its half of O^T = V^T P^T (4 blocks of
# 64 value columns x 4 key steps), one exponential per score and one rescale factor per head
# column (3 N / 4 MUFU), loads the column maxima of the four warps (N) and stores its maxima,
# factors and P^T (N); the load warpgroup's loop is the 16-bit sparse one with the other half of
# the value products and the factors of its heads (N / 8 LDS.64).
def swapped_budgets(n: int) -> list:
    varying = {  # registers, (0) undecided, issued, stalls, (1) issued, stalls
        8: (66, 4, 340, 965, 320, 795),  # 64, 3, 331, 940, 309, 754
        16: (88, 6, 445, 1190, 425, 905),  # 85, 5, 437, 1163, 415, 892
        24: (122, 8, 555, 1400, 445, 955),  # 113, 7, 545, 1387, 436, 946
        32: (156, 10, 660, 1630, 470, 990),  # 147, 9, 650, 1602, 459, 984
    }[n]
    shape = f"HGMMA 64x{n}x16"
    return [
        ("kernel", "registers", "<=", varying[0]),
        ("kernel", "spill instructions (LDL/STL)", "==", 0),
        ("kernel", "local bytes", "==", 0),
        ("kernel", "stack bytes", "==", 0),
        (0, "undecided branches", "<=", varying[1]),
        (0, "issued instructions", "<=", varying[2]),
        (0, "scheduled stall cycles", "<=", varying[3]),
        (0, shape, "==", 36 + 16),
        (0, "HGMMA groups", "==", 2),
        (0, "waits per HGMMA group", "==", 1),
        (0, "MUFU issued", "<=", 3 * n // 4),
        (0, "MUFU executed", "<=", 3 * n // 4),
        (0, "BAR.SYNC", "<=", 3),  # block, column maxima, P ready
        (0, "BAR.ARV", "<=", 1),
        (0, "shared loads", "<=", n),
        (0, "shared stores", "<=", n),
        (0, "LDGSTS", "==", 0),
        (1, "undecided branches", "<=", 3),
        (1, "issued instructions", "<=", varying[4]),
        (1, "scheduled stall cycles", "<=", varying[5]),
        (1, shape, "==", 16),
        (1, "HGMMA groups", "==", 1),
        (1, "waits per HGMMA group", "==", 1),
        (1, "LDGSTS", "<=", 36),
        (1, "LDGSTS bytes per thread", "==", 576),
        (1, "narrowest LDGSTS bytes", ">=", 16),
        (1, "copy-group waits", "<=", 1),
        (1, "copy-group wait depth", ">=", 1),
        (1, "BAR.SYNC", "<=", 3),
        (1, "BAR.ARV", "<=", 0),
        (1, "shared loads", "<=", n // 8),
        (1, "MUFU issued", "<=", 0),
    ]


# The token-sparse instances over FP8 caches with swapped operands (labels "... fp8_576 sparse
# n<N>", at most 16 heads): the FP8 pipeline's copies and widening (each warpgroup widens its four
# value slabs of every block, the softmax warpgroup also the flat rows' rope slab) around the
# swapped products and column softmax above. Barriers per block: the softmax warpgroup syncs on
# its slabs, the widened block, the column maxima, P ready and the landed raw block (the block
# barrier only before the first block); the load warpgroup syncs on the widened block, P ready and
# its own landed raw block, and arrives on the landed one for the softmax warpgroup.
def swapped_fp8_budgets(label: str, n: int) -> list:
    element, layout = label.split()[:2]
    varying = {  # registers, (0) issued, stalls, (1) undecided, issued, stalls
        ("bf16", "fp8_576", 8): (116, 910, 1630, 3, 855, 1465),  # 113, 902, 1617, 3, 847, 1451
        ("bf16", "fp8_576", 16): (129, 1015, 1815, 3, 870, 1465),  # 128, 1009, 1801, 3, 861, 1450
        ("fp16", "fp8_576", 8): (125, 550, 1265, 3, 565, 1175),  # 122, 542, 1252, 3, 558, 1165
        ("fp16", "fp8_576", 16): (130, 656, 1465, 3, 580, 1195),  # 127, 649, 1453, 3, 573, 1182
        ("bf16", "fp8_656", 8): (126, 1135, 1825, 6, 1250, 1960),  # 123, 1126, 1812, 6, 1242, 1947
        ("bf16", "fp8_656", 16): (147, 1240, 2015, 6, 1265, 1970),  # 144, 1233, 2004, 6, 1256, 1956
    }[(element, layout, n)]
    flat = layout == "fp8_576"
    shape = f"HGMMA 64x{n}x16"
    return [
        ("kernel", "registers", "<=", varying[0]),
        ("kernel", "spill instructions (LDL/STL)", "==", 0),
        ("kernel", "local bytes", "==", 0),
        ("kernel", "stack bytes", "==", 0),
        (0, "undecided branches", "<=", 5),
        (0, "issued instructions", "<=", varying[1]),
        (0, "scheduled stall cycles", "<=", varying[2]),
        (0, shape, "==", 36 + 16),
        (0, "HGMMA groups", "==", 2),
        (0, "waits per HGMMA group", "==", 1),
        (0, "MUFU issued", "<=", 3 * n // 4),
        (0, "BAR.SYNC", "<=", 5),
        (0, "BAR.ARV", "<=", 0),
        # Widening: 16 (flat) or 16 and 16 scales (656) loads, 16 stores; the column maxima.
        (0, "shared loads", "<=", (20 if flat else 32) + n),
        (0, "shared stores", "<=", (20 if flat else 16) + n),
        (0, "LDGSTS", "==", 0),
        (1, "undecided branches", "<=", varying[3]),
        (1, "issued instructions", "<=", varying[4]),
        (1, "scheduled stall cycles", "<=", varying[5]),
        (1, shape, "==", 16),
        (1, "HGMMA groups", "==", 1),
        (1, "waits per HGMMA group", "==", 1),
        (1, "LDGSTS", "==", 18 if flat else 21),
        (1, "LDGSTS bytes per thread", "==", 288 if flat else 336),
        (1, "copy-group waits", "<=", 1),
        (1, "copy-group wait depth", "==", 1 if flat else 2),
        (1, "BAR.SYNC", "<=", 3),
        (1, "BAR.ARV", "<=", 1),
        (1, "shared loads", "<=", (16 if flat else 32) + n // 8),
        (1, "shared stores", "<=", 16),
        (1, "MUFU issued", "<=", 0),
    ]


SWAPPED_HEADS = (8, 16, 24, 32)
SWAPPED_FP8_HEADS = (8, 16)  # attention::kMaxSwappedHeadsFp8
# Instances whose key loop the analysis does not find a steady path through (reported without a
# model): none.
UNANALYSED: set[str] = set()


def budgets_for(label: str) -> list:
    """BUDGETS, with the FP8 rows in place of the 16-bit ones for the FP8-cache instances, the
    row-pages rows in place of both for the instances for small pages, and the sparse rows on top
    for the token-sparse ones; WS_BUDGETS for the warp-specialised ones."""
    if label.endswith(" ws"):
        return WS_BUDGETS
    if label.endswith(" ws multicast"):
        return WS_MULTICAST_BUDGETS
    if label.endswith(f" {Q_FP8}"):
        return Q_FP8_656_BUDGETS if "fp8_656" in label else Q_FP8_BUDGETS
    words = label.split()
    if len(words) == 3 and words[1] == SPARSE and words[2].startswith("n"):
        return swapped_budgets(int(words[2][1:]))
    if len(words) == 4 and words[2] == SPARSE and words[3].startswith("n"):
        return swapped_fp8_budgets(label, int(words[3][1:]))
    layout = next((f for f in FP8_BUDGETS if f in label), None)
    rows = BUDGETS
    if layout is not None:
        rows = [(scope, name, *FP8_BUDGETS[layout].get((scope, name), (rel, bound)))
                for scope, name, rel, bound in rows]
    extra = (ROW_PAGES_BUDGETS if label.split()[-1] == ROW_PAGES
             else SPARSE_BUDGETS if label.split()[-1] == SPARSE else None)
    if extra is not None:
        rows = [(scope, name, *extra[layout or "bf16"].get((scope, name), (rel, bound)))
                for scope, name, rel, bound in rows]
    return rows


PAGE_SIZED_LABELS = ["bf16 causal", "bf16 fp8_576 causal", "bf16 fp8_576 non-causal",
                     "bf16 fp8_656 causal", "bf16 fp8_656 non-causal",
                     "bf16 non-causal", "fp16 causal", "fp16 fp8_576 causal",
                     "fp16 fp8_576 non-causal", "fp16 non-causal"]
WS_LABELS = ["bf16 causal ws", "bf16 non-causal ws", "fp16 causal ws", "fp16 non-causal ws"]
WS_MULTICAST_LABELS = [f"{label} multicast" for label in WS_LABELS]
Q_FP8 = "q_fp8"  # the last word of the quantised-query instances' labels
Q_FP8_LABELS = [f"{e} fp8_576 {masking} {Q_FP8}" for e in ("bf16", "fp16")
                for masking in ("causal", "non-causal")]
Q_FP8_656_LABELS = [f"bf16 fp8_656 {masking} {Q_FP8}" for masking in ("causal", "non-causal")]
SPARSE = "sparse"  # the last word of the token-sparse instances' labels
SPARSE_LABELS = ["bf16 fp8_576 sparse", "bf16 fp8_656 sparse", "bf16 sparse",
                 "fp16 fp8_576 sparse", "fp16 sparse"]
SWAPPED_LABELS = ([f"{element} {SPARSE} n{n}" for element in ("bf16", "fp16")
                   for n in SWAPPED_HEADS if f"{element} {SPARSE} n{n}" not in UNANALYSED]
                  + [f"{layout} {SPARSE} n{n}" for layout in ("bf16 fp8_576", "fp16 fp8_576",
                                                              "bf16 fp8_656")
                     for n in SWAPPED_FP8_HEADS])
ATTENTION_LABELS = sorted(PAGE_SIZED_LABELS + WS_LABELS + WS_MULTICAST_LABELS + Q_FP8_LABELS
                          + Q_FP8_656_LABELS
                          + SPARSE_LABELS
                          + SWAPPED_LABELS
                          + [f"{label} {ROW_PAGES}" for label in PAGE_SIZED_LABELS])


def metrics(instance: dict) -> dict:
    """(scope, metric) -> value for one instance of the report's JSON."""
    out = {
        ("kernel", "registers"): instance["resources"]["REG"],
        ("kernel", "spill instructions (LDL/STL)"): instance["local_accesses"],
        ("kernel", "local bytes"): instance["resources"]["LOCAL"],
        ("kernel", "stack bytes"): instance["resources"]["STACK"],
    }
    for wg, s in instance["warpgroups"].items():
        w = int(wg)
        groups = s["hgmma_groups"]
        bars = [b[0] for b in s["barriers"]]
        shared = s["shared"]
        widths = [int(op.rsplit(".", 1)[1]) // 8 for op in s["ldgsts"]]
        out.update({
            (w, "undecided branches"): sum(how == "undecided" for _, how in s["decisions"]),
            (w, "issued instructions"): s["issued"],
            (w, "scheduled stall cycles"): s["stall_cycles"],
            (w, "HGMMA groups"): len(groups),
            (w, "waits per HGMMA group"): max((len(g["waits"]) for g in groups), default=1),
            (w, "MUFU issued"): sum(s["mufu_issued"].values()),
            (w, "MUFU executed"): sum(s["mufu_executed"].values()),
            (w, "BAR.SYNC"): bars.count("SYNC"),
            (w, "BAR.ARV"): bars.count("ARV"),
            (w, "shared loads"): sum(v for k, v in shared.items() if k.startswith("LD")),
            (w, "shared stores"): sum(v for k, v in shared.items() if k.startswith("ST")),
            (w, "LDGSTS"): sum(s["ldgsts"].values()),
            (w, "LDGSTS bytes per thread"): s["ldgsts_bytes_per_thread"],
            (w, "narrowest LDGSTS bytes"): min(widths, default=16),
            (w, "copy-group waits"): len(s["copy_waits"]),
            (w, "copy-group wait depth"): min((d for _, d in s["copy_waits"]), default=None),
            (w, "bulk tensor copies"): sum(s["tensor_copies"].values()),
            (w, "transaction-barrier waits"): sum(n for op, n in s["mbarrier_ops"].items()
                                                  if op.startswith("SYNCS.PHASECHK")),
            (w, "transaction-barrier arrivals"): sum(n for op, n in s["mbarrier_ops"].items()
                                                     if op.startswith("SYNCS.ARRIVE")
                                                     and ".RED" not in op),
        })
        for shape, n in s["hgmma"].items():
            out[(w, f"HGMMA {shape}")] = n
    return out


def budget_violations(instance: dict, budgets: list | None = None) -> list[str]:
    """The budget rows the instance breaks. A metric the report does not give (a misspelled
    budget name, a warpgroup the analysis did not find, an HGMMA shape the loop lacks) breaks
    its row whatever the relation: a count is never read as 0."""
    m = metrics(instance)
    ops = {"<=": lambda a, b: a <= b, "==": lambda a, b: a == b, ">=": lambda a, b: a >= b}
    out = []
    for scope, name, rel, bound in budgets_for(instance["label"]) if budgets is None else budgets:
        value = m.get((scope, name))
        if value is None:
            out.append(f"{instance['label']}: {scope} {name} = missing, budget {rel} {bound}")
        elif not ops[rel](value, bound):
            out.append(f"{instance['label']}: {scope} {name} = {value}, budget {rel} {bound}")
    return out


# ------------------------------------------------------------------------------ control bits

# High words of instructions of the shipped bf16 attention kernel, decoded by hand against the
# data flow (see bench/sass.py): (text, high word, stall, write SB, read SB, waited SBs).
HAND_DECODED = [
    ("S2R R3, SR_CTAID.Z", 0x000E6E0000002700, 7, 1, 7, []),
    ("LDC.64 R4, c[0x0][0x2e0]", 0x000E620000000A00, 1, 1, 7, []),
    ("IMAD.WIDE R4, R3, 0x20, R4", 0x002FCA00078E0204, 5, 7, 7, [1]),
    ("LDG.E.128 R20, desc[UR32][R4.64]", 0x000EA2000C1E1D00, 1, 2, 7, []),
    ("ISETP.GE.AND P0, PT, R20, UR4, PT", 0x004FC8000BF06270, 4, 7, 7, [2]),
    # The copy-group commit counts on SB0, which the copy wait then drains.
    ("LDGDEPBAR", 0x000E220000000000, 1, 0, 7, []),
    ("DEPBAR.LE SB0, 0x0", 0x000FC80000000000, 4, 7, 7, []),
]


@pytest.mark.parametrize("text,word,stall,write,read,waits", HAND_DECODED,
                         ids=[h[0].split()[0] for h in HAND_DECODED])
def test_control_bits_decode_as_checked_by_hand(text, word, stall, write, read, waits):
    c = sass.decode_control(word)
    assert (c.stall, c.write_sb, c.read_sb, c.waits()) == (stall, write, read, waits), text


# ------------------------------------------------------------------------------ a small listing


def _high(stall=1, write=7, read=7, wait=()):
    mask = sum(1 << b for b in wait)
    return (stall | 1 << 4 | write << 5 | read << 8 | mask << 11) << 41


def _control(spec: str) -> dict:
    """'write=1 wait=1,2' -> keyword arguments of _high."""
    out = {}
    for item in spec.split():
        key, value = item.split("=")
        out[key] = tuple(int(v) for v in value.split(",")) if key == "wait" else int(value)
    return out


def listing(lines: list[str]) -> str:
    """An `nvdisasm -c -hex` style listing of one function from lines 'TEXT [| controls]'."""
    out = [".text.synthetic_kernel:"]
    addr = 0
    for line in lines:
        if line.endswith(":"):
            out.append(line)
            continue
        text, _, ctl = line.partition("|")
        out.append(f"        /*{addr:04x}*/                   {text.strip()} ;   "
                   f"/* 0x0000000000000000 */")
        out.append(f"                                          /* 0x{_high(**_control(ctl)):016x} */")
        addr += 16
    return "\n".join(out) + "\n"


def addr_of(lines: list[str], text: str) -> int:
    code = [x for x in lines if not x.endswith(":")]
    return 16 * next(i for i, x in enumerate(code) if x.startswith(text))


def synthetic(copy_wait_depth: int = 0) -> list[str]:
    """Two warpgroups: warpgroup 0 scores, softmax and arrives on 7; warpgroup 1 waits for its
    copies, copies the next block, waits on 7 and multiplies. Both loops count down to UR61."""
    return [
        "S2R R0, SR_TID.X | write=1",
        "SHF.R.S32.HI R2, RZ, 0x7, R0 | wait=1",
        "SHFL.IDX PT, R2, R2, RZ, 0x1f | write=2",
        "ISETP.NE.AND P0, PT, R2, 0x1, PT | wait=2",
        "UMOV UR8, UR56",
        "UMOV UR53, UR56",
        "@!P0 BRA `(.L_load)",
        ".L_softmax:",
        "BAR.SYNC.DEFER_BLOCKING 0x0",
        "UISETP.NE.AND UP2, UPT, UR8, UR56, UPT",
        "PLOP3.LUT P1, PT, PT, PT, UP2, 0x80, 0x0",
        "WARPGROUP.ARRIVE",
        "HGMMA.64x64x16.F32.BF16 R152, gdesc[UR4], RZ, !UPT",
        "UIADD3.64 UR12, UR4, 0x2, URZ",
        "HGMMA.64x64x16.F32.BF16 R152, gdesc[UR12], R152, gsb0",
        "WARPGROUP.DEPBAR.LE gsb0, 0x0",
        "@P1 BRA `(.L_later)",
        "FSEL R152, R152, -INF, P3",  # the mask: first block only
        "MUFU.EX2 R10, R10 | write=3",
        ".L_later:",
        "@P5 BRA `(.L_tail)",  # loop-invariant, unknown: both ways, heaviest kept
        "FMUL R20, R20, R21",
        ".L_tail:",
        "FSETP.NEU.AND P6, PT, R30, -INF, PT",
        "@!P6 BRA `(.L_noscale)",  # an empty row is the rare case
        "FADD R31, R31, R30",
        ".L_noscale:",
        "FSETP.GEU.AND P4, PT, R11, -126, PT",
        "@P4 MUFU.EX2 R12, R11 | write=3",
        "@!P4 MUFU.EX2 R13, R14 | write=3",
        "STS.64 [R23+0x36000], R12 | wait=3",
        "BAR.ARV 0x7, 0x100",
        "UISETP.GT.AND UP2, UPT, UR8, UR61, UPT",
        "UIADD3 UR8, UR8, -0x1, URZ",
        "PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0",
        "@P0 BRA `(.L_softmax)",
        "EXIT",
        ".L_load:",
        f"DEPBAR.LE SB0, {hex(copy_wait_depth)}",
        "BAR.SYNC.DEFER_BLOCKING 0x0",
        "UISETP.GT.AND UP2, UPT, UR53, UR61, UPT",
        "PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0",
        "@!P0 BRA `(.L_nocopy)",
        "LDGSTS.E.BYPASS.128 [R161], desc[UR32][R152.64]",
        "LDGSTS.E.BYPASS.128 [R161+0x2000], desc[UR32][R152.64+0x80]",
        "LDGDEPBAR | write=0",
        ".L_nocopy:",
        "BAR.SYNC.DEFER_BLOCKING 0x7, 0x100",
        "LDS.64 R152, [R23+0x36000] | write=4",
        "WARPGROUP.ARRIVE | wait=4",
        "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR8].tnspB, R24, gsb0",
        "WARPGROUP.DEPBAR.LE gsb0, 0x0",
        "UISETP.GT.AND UP2, UPT, UR53, UR61, UPT",
        "UIADD3 UR53, UR53, -0x1, URZ",
        "PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0",
        "@P0 BRA `(.L_load)",
        "EXIT",
    ]


def _analyse(lines):
    fn = sass.parse_listing(listing(lines))["synthetic_kernel"]
    return key_loop.analyse(fn)


def test_roles_and_steady_paths_of_a_small_listing():
    roles, loops = _analyse(synthetic())
    lines = synthetic()
    assert roles.branch is not None and roles.branch.addr == addr_of(lines, "@!P0 BRA")
    by_wg = {wl.warpgroup: wl for wl in loops}
    assert sorted(by_wg) == [0, 1]
    sm, ld = by_wg[0], by_wg[1]
    decisions = [(b.addr, how) for b, how in sm.path.decisions]
    assert decisions == [
        (addr_of(lines, "@P1 BRA"), "taken"),  # not the first block: the mask is skipped
        (addr_of(lines, "@P5 BRA"), "undecided"),  # loop-invariant predicate: heaviest path
        (addr_of(lines, "@!P6 BRA"), "not taken"),  # finite row maximum: the rescale runs
        (addr_of(lines, "@P0 BRA `(.L_softmax)"), "taken")]  # mid-loop: the loop goes on
    c = sm.counts
    assert dict(c.hgmma) == {"64x64x16": 2}
    assert [(g.count, g.waits, dict(g.between)) for g in c.groups] == [(2, [0], {"UIADD3": 1})]
    assert dict(c.mufu_issued) == {"EX2": 2} and dict(c.mufu_executed) == {"EX2": 1}
    assert c.other["FMUL"] == 1 and c.other["FADD"] == 1 and "FSEL" not in c.other
    assert c.bars == [("SYNC", 0, None), ("ARV", 7, 256)]
    assert c.issued == len(sm.path.steps) and c.stall_cycles == c.issued

    assert [how for _, how in ld.path.decisions] == ["not taken", "taken"]  # copies mid-loop
    c = ld.counts
    assert sum(c.ldgsts.values()) == 2 and c.ldgsts_bytes == 32 and c.ldgdepbar == 1
    assert c.depbar == [("SB0", 0)]
    assert c.bars == [("SYNC", 0, None), ("SYNC", 7, 256)]
    assert dict(c.shared) == {"LDS.64": 1}


def test_back_edge_guard_set_before_the_latch_block():
    """The compiler may test the loop condition once, inside the body, and branch on it both
    around work and back to the header: the back edge's guard is then set in an earlier block."""
    lines = synthetic()
    latch = lines.index("@P0 BRA `(.L_load)")
    del lines[latch - 3]  # the latch's own UISETP ...
    del lines[latch - 2]  # ... and PLOP3: P0 is the copy test's
    assert lines[latch - 4:latch - 1] == [
        "WARPGROUP.DEPBAR.LE gsb0, 0x0", "UIADD3 UR53, UR53, -0x1, URZ", "@P0 BRA `(.L_load)"]
    _, loops = _analyse(lines)
    ld = next(wl for wl in loops if wl.warpgroup == 1)
    assert [how for _, how in ld.path.decisions] == ["not taken", "taken"]


def test_back_edge_on_a_copy_of_the_induction_variable():
    """The compiler may test, at the back edge, a second copy of the induction variable (the
    block index a few blocks ahead, set once per iteration from it) against the bound: that
    copy is the induction variable's side of the test, so mid-loop the loop goes on."""
    lines = synthetic()
    latch = lines.index("@P0 BRA `(.L_load)")
    assert lines[latch - 3] == "UISETP.GT.AND UP2, UPT, UR53, UR61, UPT"
    lines[latch - 3] = "UISETP.GT.AND UP2, UPT, UR54, UR61, UPT"
    lines.insert(lines.index(".L_load:") + 1, "UIADD3 UR54, UR53, 0x4, URZ")
    _, loops = _analyse(lines)
    ld = next(wl for wl in loops if wl.warpgroup == 1)
    assert [how for _, how in ld.path.decisions] == ["not taken", "taken"]
    assert ld.path.step == -1


def nested_group_loop(trips_bound: str = "0x4") -> list[str]:
    """synthetic() with an inner loop of three trips (groups 1 .. 3) after the softmax
    warpgroup's score product: one m64n16k16 product and its fold per trip, a barrier wait only
    in group 2."""
    lines = synthetic()
    at = lines.index("WARPGROUP.DEPBAR.LE gsb0, 0x0") + 1
    lines[at:at] = [
        "UMOV UR9, 0x1",
        ".L_group:",
        "UISETP.NE.AND UP3, UPT, UR9, 0x2, UPT",
        "PLOP3.LUT P2, PT, PT, PT, UP3, 0x80, 0x0",
        "@P2 BRA `(.L_unit)",
        "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100",
        ".L_unit:",
        "WARPGROUP.ARRIVE",
        "HGMMA.64x16x16.F32.BF16 R200, gdesc[UR12], RZ, !UPT, gsb0",
        "WARPGROUP.DEPBAR.LE gsb0, 0x0",
        "FFMA R152, R200, R201, R152",
        "UIADD3 UR9, UR9, 0x1, URZ",
        f"UISETP.GE.U32.AND UP3, UPT, UR9, {trips_bound}, UPT",
        "PLOP3.LUT P2, PT, PT, PT, UP3, 0x80, 0x0",
        "@!P2 BRA `(.L_group)",
    ]
    return lines


def test_inner_loop_of_a_constant_trip_count_is_replayed():
    """An inner loop whose back edge compares its induction variable with a constant belongs to
    one iteration of the key loop around it: the path holds its body once per trip, the trips
    and its tests of the induction variable decided by the constants."""
    lines = nested_group_loop()
    roles, loops = _analyse(lines)
    sm = next(wl for wl in loops if wl.warpgroup == 0)
    assert sm.loop.header == roles.sides[0].key_loop.header
    assert sm.path.steps[0].ins.addr == addr_of(lines, "BAR.SYNC.DEFER_BLOCKING 0x0")
    assert sm.path.inner_trips == {addr_of(lines, "UISETP.NE.AND UP3"): 3}
    c = sm.counts
    assert dict(c.hgmma) == {"64x64x16": 2, "64x16x16": 3}
    assert c.other["FFMA"] == 3
    assert c.bars == [("SYNC", 0, None), ("SYNC", 1, 256), ("ARV", 7, 256)]  # group 2 only
    inner = [(b.addr, how) for b, how in sm.path.decisions if how and b.addr in (
        addr_of(lines, "@P2 BRA"), addr_of(lines, "@!P2 BRA"))]
    assert [how for _, how in inner] == ["taken", "taken", "not taken", "taken", "taken",
                                         "not taken"]


def test_counter_stepped_into_a_second_register():
    """The compiler may step the loop counter into another register at the top of the body,
    reuse the counter's register for a temporary and move the new value back before the back
    edge (which then compares the new value): the counter and the bound are still found, and
    the copy test and the back edge are decided as mid-loop."""
    lines = synthetic()
    start = lines.index(".L_load:")
    latch = lines.index("@P0 BRA `(.L_load)")
    assert lines[latch - 3:latch] == ["UISETP.GT.AND UP2, UPT, UR53, UR61, UPT",
                                      "UIADD3 UR53, UR53, -0x1, URZ",
                                      "PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0"]
    lines[latch - 3:latch - 1] = ["UISETP.GT.AND UP2, UPT, UR54, UR61, UPT",
                                  "UMOV UR53, UR54"]
    nocopy = lines.index(".L_nocopy:")
    lines.insert(nocopy + 1, "UIADD3 UR53, UR32, 0x2000, URZ")  # the register, reused
    lines.insert(start + 1, "UIADD3 UR54, UR53, -0x1, URZ")
    _, loops = _analyse(lines)
    ld = next(wl for wl in loops if wl.warpgroup == 1)
    assert ld.path.step == -1
    assert [how for _, how in ld.path.decisions] == ["not taken", "taken"]


@pytest.mark.parametrize("lines", [
    ["UIADD3 UR9, UR8, 0x38838, URZ", "UPRMT UR9, UR14, 0x654, UR9",
     "SYNCS.ARRIVE.TRANS64.RED.A1T0 RZ, [UR9], RZ"],
    # Per thread, as a release made by each warp's first lane is.
    ["IADD3 R9, R8, 0x38838, RZ", "PRMT R9, R14, 0x654, R9",
     "SYNCS.ARRIVE.TRANS64.RED.A1T0 RZ, [R9+URZ], RZ"],
], ids=["uniform", "per-thread"])
def test_remote_release_is_traced_through_the_peer_mapping(lines):
    """A release to the peer CTA's copy of a barrier addresses this CTA's offset with the peer's
    rank permuted in above it (mapa): the barrier is the local offset's."""
    fn = sass.parse_listing(listing(lines + ["EXIT"]))["synthetic_kernel"]
    arrive = next(i for i in fn.instrs if i.base == "SYNCS")
    assert mbarriers.barrier_of(fn, arrive) == 0x38838


def test_a_listing_without_the_warpgroup_role_branch_has_no_key_loops():
    lines = [x.replace("SHFL.IDX PT, R2, R2, RZ, 0x1f", "MOV R2, R0") for x in synthetic()]
    roles, loops = _analyse(lines)
    assert roles.branch is None and loops == []


def test_model_follows_the_copy_wait_depth():
    """With the copies' latency exposed (short compute, four tiles sharing each block), letting
    two copy groups stay in flight shortens the modelled block: the overlap comes from the
    waits the code has, not from the model."""
    _, one = _analyse(synthetic(copy_wait_depth=0))
    _, two = _analyse(synthetic(copy_wait_depth=1))
    fig = perf_model.NOMINAL
    serial = perf_model.simulate(one, fig, tiles=4)
    overlapped = perf_model.simulate(two, fig, tiles=4)
    assert serial.period_clocks > serial.copy_latency_clocks
    assert overlapped.period_clocks < 0.75 * serial.period_clocks
    # Without a shared barrier the warpgroups would not wait for each other at all: every wait
    # on barrier 0 and 7 is what the listing's barriers impose.
    assert serial.waits[0]["BAR.SYNC 0"] > 0


def test_shared_memory_port_is_shared():
    ss = sass.parse_listing(listing(["HGMMA.64x64x16.F32.BF16 R152, gdesc[UR4], RZ, !UPT",
                                     "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR8].tnspB, R24"]))
    first, second = ss["synthetic_kernel"].instrs
    assert perf_model.mma_smem_bytes(first) == (64 + 64) * 16 * 2  # A and B from shared memory
    assert perf_model.mma_smem_bytes(second) == 256 * 16 * 2  # A from registers
    port = perf_model.SharedPort(128)
    assert port.place(0, 4096) == 32  # alone: 128 bytes per clock
    assert port.place(0, 2048) == 48  # queued behind the first
    port = perf_model.SharedPort(128)
    assert port.place(0, 8192, 64) == 128  # an RS operand stream leaves half of the port
    assert port.place(0, 2048) == 32  # to a store issued beside it


def test_issue_port_gives_out_clocks_not_a_horizon():
    """One instruction per clock per scheduler: a warp whose instruction waits for a scoreboard
    until clock 1000 takes that clock only, and the other warp still issues before it."""
    port = perf_model.IssuePort()
    port.take(port.free_from(1000))
    assert port.free_from(10) == 10
    port.take(10)
    assert port.free_from(10) == 11  # the same clock twice: the second waits one
    assert port.free_from(999.5) == 1001  # [999.5, 1000.5) meets the clock taken at 1000
    assert port.free_from(998.5) == 998.5


# FP8 warpgroup multiplies as nvcc spells them for sm_90a (the architecture layer's test kernel,
# tests/cpp/mma_test_kernel_e4m3.h), each beside the 16-bit multiply of the same N: m64nNk32
# e4m3 takes the tensor cores as long as m64nNk16 bf16 (the dense FP8 rate is twice the 16-bit
# rate), with twice the FLOPs; its shared-memory operands are 64 x 32 bytes of A (SS only) and
# N x 32 bytes of B.
FP8_MMA_CASES = [
    ("QGMMA.64x64x32.F32.E4M3.E4M3 R24, gdesc[UR8], RZ, !UPT",
     "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR8], RZ, !UPT", 64 * 32 + 64 * 32),
    ("QGMMA.64x16x32.F32.E4M3.E4M3 R24, gdesc[UR8], R24, gsb0",
     "HGMMA.64x16x16.F32.BF16 R24, gdesc[UR8], R24, gsb0", 64 * 32 + 16 * 32),
    ("QGMMA.64x256x32.F32.E4M3.E4M3 R24, gdesc[UR4], R24",
     "HGMMA.64x256x16.F32.BF16 R24, gdesc[UR4], R24", 64 * 32 + 256 * 32),
    ("QGMMA.64x256x32.F32.E4M3.E4M3 R24, R180, gdesc[UR12], R24, gsb0",
     "HGMMA.64x256x16.F32.BF16 R24, R180, gdesc[UR12].tnspB, R24, gsb0", 256 * 32),
    ("QGMMA.64x64x32.F32.E4M3.E4M3 R24, R60, gdesc[UR12], RZ, !UPT",
     "HGMMA.64x64x16.F32.BF16 R24, R60, gdesc[UR12].tnspB, RZ, !UPT", 64 * 32),
]


@pytest.mark.parametrize("fp8, bf16, operand_bytes", FP8_MMA_CASES)
def test_fp8_multiplies_are_recognised_with_their_tensor_clocks_and_operand_bytes(
        fp8, bf16, operand_bytes):
    q, h = sass.parse_listing(listing([fp8, bf16]))["synthetic_kernel"].instrs
    assert q.is_warpgroup_mma and h.is_warpgroup_mma
    n = perf_model.mma_shape(q)[1]
    fig = perf_model.NOMINAL
    assert perf_model.mma_clocks(q, fig) == perf_model.mma_clocks(h, fig) == n / 2
    assert perf_model.mma_smem_bytes(q) == operand_bytes


def _as_fp8(lines: list[str]) -> list[str]:
    """The listing with every bf16 multiply replaced by the e4m3 multiply of the same N."""
    def fp8(line):
        if not line.startswith("HGMMA."):
            return line
        shape = line.split()[0].split(".")[1]
        m, n, _ = shape.split("x")
        return line.replace(line.split()[0], f"QGMMA.{m}x{n}x32.F32.E4M3.E4M3").replace(
            ".tnspB", "")
    return [fp8(x) for x in lines]


def test_key_loop_replay_counts_fp8_multiplies():
    """The small listing with e4m3 multiplies: the key loops are the same, their multiplies are
    counted and grouped, and a block keeps the tensor cores as long, with twice the FLOPs and
    the same operand bytes through the shared-memory port."""
    lines = _steady_two_blocks(synthetic())
    _, bf16 = _analyse(lines)
    _, fp8 = _analyse(_as_fp8(lines))
    by_wg = {wl.warpgroup: wl for wl in fp8}
    assert sorted(by_wg) == [0, 1]
    assert dict(by_wg[0].counts.hgmma) == {"64x64x32": 2}
    assert [(g.count, g.waits) for g in by_wg[0].counts.groups] == [(2, [0])]
    assert dict(by_wg[1].counts.hgmma) == {"64x256x32": 1}
    fig = perf_model.NOMINAL
    r16 = perf_model.simulate(bf16, fig, tiles=4)
    r8 = perf_model.simulate(fp8, fig, tiles=4)
    tensor_clocks = 2 * 32 + 128  # two m64n64 and one m64n256 per block
    assert r8.tensor_busy * r8.period_clocks == pytest.approx(tensor_clocks)
    assert r16.tensor_busy * r16.period_clocks == pytest.approx(tensor_clocks)
    assert r8.flops_per_block == 2 * r16.flops_per_block
    # 32 codes of a row are the bytes of 16 bf16 elements: the same bytes per instruction.
    assert r8.smem_bytes_per_block == r16.smem_bytes_per_block


def test_model_deadlock_is_reported():
    lines = [x for x in synthetic() if not x.startswith("BAR.ARV")]  # nobody arrives on 7
    _, loops = _analyse(lines)
    with pytest.raises(RuntimeError, match="deadlock"):
        perf_model.simulate(loops, perf_model.NOMINAL, tiles=1)


def _steady_two_blocks(lines: list[str]) -> list[str]:
    """The listing with two copy groups in flight (the copies' latency hidden): a loop bound on
    chip, where what the warpgroups issue and wait for sets the period."""
    return [x.replace("DEPBAR.LE SB0, 0x0", "DEPBAR.LE SB0, 0x1") for x in lines]


def _with_conversions(n: int) -> list[str]:
    """The small listing with n conversions in the softmax warpgroup's loop (before it arrives
    on barrier 7): half F2FP packs, half HADD2.F32 widenings."""
    lines = synthetic()
    at = lines.index("BAR.ARV 0x7, 0x100")
    return (lines[:at] + ["F2FP.BF16.F32.PACK_AB R40, R41, R42"] * (n // 2)
            + ["HADD2.F32 R44, -RZ, R45.H0_H0"] * (n - n // 2) + lines[at:])


CONVERSION_CASES = [
    ("F2FP.BF16.F32.PACK_AB R40, R41, R42", True),
    ("F2FP.F16.E4M3.UNPACK_B R40, R41", True),
    ("HADD2.F32 R44, -RZ, R45.H0_H0", True),
    ("I2F.RP R3, R2", True),
    ("F2I.FTZ.U32.TRUNC.NTZ R4, R3", True),
    ("HADD2 R44, R45, R46", False),  # half-pair arithmetic, not a conversion
    ("FADD R20, R20, R21", False),
    ("PRMT R40, R41, 0x7604, R42", False),  # integer byte permute: the exact widening's tool
]


def test_conversions_are_the_published_conversion_ops():
    fn = sass.parse_listing(listing([text for text, _ in CONVERSION_CASES]))["synthetic_kernel"]
    assert [perf_model.is_conversion(i) for i in fn.instrs] == [c for _, c in CONVERSION_CASES]


def test_conversion_bound_loop_is_slower_in_the_conversion_limited_corner():
    """At one conversion per clock per scheduler 64 conversions cost their issue slots; at 16
    per clock per SM each holds the scheduler's conversion pipe for 8 clocks, which the loop
    then waits for. A loop without conversions is the same in both corners."""
    _, none = _analyse(_steady_two_blocks(_with_conversions(0)))
    _, many = _analyse(_steady_two_blocks(_with_conversions(64)))
    tiles = 4
    nominal, limited = perf_model.NOMINAL, perf_model.CONVERSION_LIMITED
    assert (perf_model.simulate(none, nominal, tiles).period_clocks
            == perf_model.simulate(none, limited, tiles).period_clocks)
    fast = perf_model.simulate(many, nominal, tiles)
    slow = perf_model.simulate(many, limited, tiles)
    per_conversion = perf_model.WARP / limited.conversions_per_clock_scheduler
    assert slow.period_clocks >= fast.period_clocks + 0.9 * 64 * (per_conversion - 1)
    assert slow.waits[0]["conversion pipe"] > 0 and "conversion pipe" not in fast.waits[0]
    assert perf_model.simulate(many, perf_model.PESSIMISTIC, tiles).period_clocks \
        > perf_model.simulate(many, perf_model.SLOW, tiles).period_clocks


@pytest.mark.parametrize("drain", [64, 200])
def test_hgmma_drain_delays_the_group_wait(drain):
    """A warpgroup that waits for its multiplies right after committing them sees the results a
    drain latency after the tensor cores' last clock: each block at least that much longer."""
    _, loops = _analyse(_steady_two_blocks(synthetic()))
    instant = perf_model.simulate(loops, replace(perf_model.NOMINAL, hgmma_drain_clocks=0), 4)
    drained = perf_model.simulate(loops, replace(perf_model.NOMINAL, hgmma_drain_clocks=drain), 4)
    assert drained.period_clocks >= instant.period_clocks + drain
    wait = "tensor cores (HGMMA group)"
    assert drained.waits[0][wait] >= instant.waits[0][wait] + drain


def test_fence_that_waits_for_the_copies_loses_double_buffering():
    """The load warpgroup fences (MEMBAR.ALL.CTA) after its copy wait, with the next block's copy
    still in flight. If the fence waits for that copy, two groups in flight are no better than
    one: the block takes about as long as with a copy wait of depth 0."""
    def with_fence(depth):
        lines = synthetic(copy_wait_depth=depth)
        at = lines.index("BAR.SYNC.DEFER_BLOCKING 0x0", lines.index(".L_load:"))
        return lines[:at] + ["MEMBAR.ALL.CTA", "FENCE.VIEW.ASYNC.S"] + lines[at:]

    _, serial = _analyse(with_fence(0))
    _, double = _analyse(with_fence(1))
    tiles = 4
    one_in_flight = perf_model.simulate(serial, perf_model.NOMINAL, tiles).period_clocks
    nominal = perf_model.simulate(double, perf_model.NOMINAL, tiles)
    fenced = perf_model.simulate(double, perf_model.FENCE_WAITS_COPIES, tiles)
    assert nominal.period_clocks < 0.75 * one_in_flight
    assert fenced.period_clocks > 0.9 * one_in_flight
    assert fenced.waits[1]["memory barrier (copies in flight)"] > 0
    assert "memory barrier (copies in flight)" not in nominal.waits[1]


def _hbm_bound_loops():
    """The synthetic loop copying whole 64 x 576 bf16 key blocks (36 x 16 bytes per thread)."""
    lines = _steady_two_blocks(synthetic())
    copy = lines.index("LDGSTS.E.BYPASS.128 [R161], desc[UR32][R152.64]")
    lines[copy:copy + 1] = [lines[copy]] * 35
    return _analyse(lines)[1]


def test_hbm_efficiency_across_the_corners():
    """0.88 in the slow and pessimistic corners, 0.9 nominal, 0.93 fast; a loop bound by HBM
    (one tile, whole key blocks, the copies' latency hidden) streams at its corner's share."""
    effs = [f.hbm_efficiency for f in (perf_model.PESSIMISTIC, perf_model.SLOW,
                                         perf_model.NOMINAL, perf_model.FAST)]
    assert effs == [0.88, 0.88, 0.9, 0.93]
    loops = _hbm_bound_loops()
    corners = [replace(perf_model.NOMINAL, hbm_efficiency=e) for e in (0.88, 0.9, 0.93)]
    results = [perf_model.simulate(loops, f, 1) for f in corners]
    assert results[0].bytes_per_block == 64 * 576 * 2
    for f, r in zip(corners, results):
        assert r.gbs == pytest.approx(f.hbm_tbs * f.hbm_efficiency * 1e3, rel=1e-3)


def test_rows_of_small_pages_move_whole_sectors():
    """HBM moves 32-byte sectors: a 656-byte "fp8_656" row alone on its page (half of them
    starting 16 bytes into a sector) takes 21, 2.4 % more than its bytes; pages of two or more
    such rows, and the 576- and 1152-byte rows at any page size, fill whole sectors. The model
    streams an HBM-bound loop that much slower."""
    assert perf_model.hbm_bytes_per_block(656, 1) == 64 * 21 * 32
    for page in (2, 4, 8, 16, 32, 64):
        assert perf_model.hbm_bytes_per_block(656, page) == 64 * 656
    for row_bytes in (576, 1152):
        for page in (1, 2, 4, 8, 16, 32, 64):
            assert perf_model.hbm_bytes_per_block(row_bytes, page) == 64 * row_bytes
    lines = _steady_two_blocks(synthetic())
    copy = lines.index("LDGSTS.E.BYPASS.128 [R161], desc[UR32][R152.64]")
    lines[copy:copy + 1] = [lines[copy]] * 35
    _, loops = _analyse(lines)
    whole = perf_model.simulate(loops, perf_model.NOMINAL, 1)
    overfetch = 64 * 21 * 32 / (64 * 656)
    sectors = perf_model.simulate(loops, perf_model.NOMINAL, 1, hbm_overfetch=overfetch)
    assert sectors.period_clocks == pytest.approx(whole.period_clocks * overfetch, rel=1e-3)


def test_corners_are_ordered_around_the_nominal_one():
    """The pessimistic corner never assumes better than the nominal one, nor the nominal one
    better than the fast one, figure by figure (numbers where smaller is better and larger is
    better; the corner switches)."""
    smaller_better = ["dram_latency_us", "l2_hit_clocks", "mufu_clocks", "lds_clocks",
                      "shfl_clocks", "default_var_clocks", "read_clocks", "barrier_clocks",
                      "hgmma_drain_clocks", "membar_clocks", "launch_us", "dependent_launch_us",
                      "epilogue_clocks", "block_start_clocks", "membar_waits_for_copies",
                      "pdl_release_us"]
    larger_better = ["sms", "clock_ghz", "fma_per_clock_sm", "mufu_per_clock_scheduler",
                     "conversions_per_clock_scheduler", "hbm_tbs", "hbm_efficiency", "l2_tbs",
                     "l2_mbytes", "smem_bytes_per_clock", "latency_overlaps_other_sms",
                     "multicast_saves_l2"]
    fields = {f.name for f in dataclasses.fields(perf_model.Figures)}
    assert sorted(smaller_better + larger_better) == sorted(fields)
    order = [perf_model.PESSIMISTIC, perf_model.NOMINAL, perf_model.FAST]
    for lo, hi in zip(order, order[1:]):
        for name in smaller_better:
            assert getattr(lo, name) >= getattr(hi, name), name
        for name in larger_better:
            assert getattr(lo, name) <= getattr(hi, name), name


# ------------------------------------------------------------------------------ one call

# Rows of a work plan (first sequence, its first key, last sequence, its key end, first split)
# over lengths 100, 300 and 64: partition 0 holds sequence 0 and the first two blocks of 1,
# partition 1 the other three blocks of 1 and sequence 2.
HAND_PLAN = [[0, 0, 1, 128, 0], [1, 128, 2, 64, 1]]
HAND_SEQLENS = [100, 300, 64]


def test_pieces_of_a_hand_made_plan():
    P = perf_model.Piece
    assert perf_model.pieces_of_plan(HAND_PLAN, HAND_SEQLENS) == [
        [P(0, 2, False), P(1, 2, True)], [P(1, 3, True), P(2, 1, False)]]
    # A row past the batch (a partition without work) has no pieces.
    assert perf_model.pieces_of_plan(HAND_PLAN + [[3, 0, 2, 64, 0]], HAND_SEQLENS)[2] == []


def _call(loops, plan, shape, fig=perf_model.NOMINAL):
    return perf_model.call_time(perf_model.simulate(loops, fig, shape.tiles), plan, shape)


def test_call_time_adds_what_lies_outside_the_loop():
    """From a hand-made plan: the kernel's time is the launch plus its slowest partition (fills,
    blocks, epilogues), the tail that partition against the mean; a cut sequence costs float
    partials and the combine kernel's reads; every call costs more than its key loop alone."""
    _, loops = _analyse(_steady_two_blocks(synthetic()))
    shape = perf_model.CallShape(3, 1, 64, 1)
    P = perf_model.Piece
    plan = perf_model.pieces_of_plan(HAND_PLAN, HAND_SEQLENS)
    c = _call(loops, plan, shape)
    fig = perf_model.NOMINAL
    assert c.kernel_us == pytest.approx(c.launch_us + c.fill_us + c.loop_us + c.epilogue_us)
    assert c.launch_us == fig.launch_us and c.combine_us > fig.dependent_launch_us
    assert c.total_us == pytest.approx(c.kernel_us + c.combine_us)
    assert c.total_us > c.key_loop_us > 0
    period = perf_model.simulate(loops, fig, 1).period_us
    assert c.loop_us == pytest.approx(4 * period)  # both partitions hold 4 blocks
    # Uneven partitions: the slower one sets the kernel's time, half the difference is the tail.
    uneven = _call(loops, [[P(0, 6, False)], [P(1, 2, False)]], shape)
    assert uneven.loop_us == pytest.approx(6 * period)
    assert uneven.tail_us == pytest.approx(2 * period)
    # Every piece refills the pipeline and has its own epilogue: two sequences in a partition
    # pay twice what one sequence of their blocks pays, but for the lookup of the partition's
    # plan row, made once.
    one = _call(loops, [[P(0, 4, False)], []], shape)
    two = _call(loops, [[P(0, 2, False), P(1, 2, False)], []], shape)
    assert two.loop_us == pytest.approx(one.loop_us)
    plan_row_us = perf_model.LOOKUP_L2_TRIPS_PARTITION * fig.l2_hit_clocks / fig.clocks(1.0)
    assert two.fill_us == pytest.approx(2 * one.fill_us - plan_row_us)
    assert two.epilogue_us == pytest.approx(2 * one.epilogue_us)
    # The same blocks uncut: no partial results, a cheaper epilogue and combine.
    whole = _call(loops, [[P(0, 4, False)], [P(1, 4, False)]], shape)
    assert whole.epilogue_us < c.epilogue_us and whole.combine_us < c.combine_us
    # A call modelled with the key loop of another tile count is refused.
    with pytest.raises(ValueError, match="query tiles"):
        perf_model.call_time(perf_model.simulate(loops, fig, 4), plan, shape)


def test_a_drain_replay_charges_each_pieces_last_block_and_epilogue():
    """With a drain replay (here a made-up drain of 1000 clocks for a cut piece, 700 for a whole
    one) every piece's last block leaves the block stream, at its shortest period, and its
    epilogue takes the drain and the stores' bytes in place of the assumed epilogue work; a piece
    of one block streams none. A drain replayed in other figures is refused."""
    _, loops = _analyse(_steady_two_blocks(synthetic()))
    fig = perf_model.NOMINAL
    shape = perf_model.CallShape(2, 1, 64, 1)
    P = perf_model.Piece
    loop = perf_model.simulate(loops, fig, 1)
    drains = {True: replace(loop, drain_clocks=1000.0), False: replace(loop, drain_clocks=700.0)}
    per_us = fig.clocks(1.0)
    for plan, n_pieces, cut in (([[P(0, 4, True), P(1, 3, True)], [P(0, 2, True)]], 2, True),
                                ([[P(0, 4, False)], [P(1, 1, False)]], 1, False)):
        plain = perf_model.call_time(loop, plan, shape)
        drained = perf_model.call_time(loop, plan, shape, drain=drains.__getitem__)
        assert drained.drain_replayed and not plain.drain_replayed
        assert drained.loop_us == pytest.approx(plain.loop_us - n_pieces * loop.period_us)
        assert drained.epilogue_us == pytest.approx(
            plain.epilogue_us + n_pieces * (drains[cut].drain_clocks - fig.epilogue_clocks)
            / per_us)
        assert drained.fill_us == pytest.approx(plain.fill_us)
    with pytest.raises(ValueError, match="drain"):
        perf_model.call_time(loop, plan, shape,
                             drain=lambda cut: perf_model.simulate(loops, perf_model.SLOW, 1))


def test_partitions_share_hbm_among_the_sms_still_streaming():
    """A plan that gives 88 of the 132 SMs work: their key blocks stream at a third more of HBM
    each than with every SM reading (the loop replayed with 88 SMs sharing it), the key loop
    alone still at every SM's share. When half of them have finished their blocks, the other
    half take the period of 44 SMs sharing HBM. A replay with fewer SMs sharing than stream is
    refused, and without replays every block takes the all-SM period."""
    loops = _hbm_bound_loops()
    fig = perf_model.NOMINAL
    P = perf_model.Piece

    def replay(sms):
        return perf_model.simulate(loops, fig, 1, streaming_sms=sms)

    every = replay(fig.sms)
    shape = perf_model.CallShape(88, 1, 64, 1)
    even = [[P(b, 4, False)] for b in range(88)] + [[] for _ in range(44)]
    assert perf_model.streaming_sms(even, shape, fig.sms) == 88
    assert replay(88).period_us == pytest.approx(every.period_us * 88 / 132, rel=2e-2)
    c = perf_model.call_time(every, even, shape, shared=replay)
    assert c.loop_us == pytest.approx(4 * replay(88).period_us)
    plain = perf_model.call_time(every, even, shape)
    assert plain.loop_us == pytest.approx(4 * every.period_us)
    assert c.key_loop_us == plain.key_loop_us
    uneven = [[P(b, 2 if b % 2 else 6, False)] for b in range(88)] + [[] for _ in range(44)]
    assert replay(44).period_us < replay(88).period_us
    c = perf_model.call_time(every, uneven, shape, shared=replay)
    assert c.loop_us == pytest.approx(2 * replay(88).period_us + 4 * replay(44).period_us)
    with pytest.raises(ValueError, match="sharing HBM"):
        perf_model.call_time(every, even, shape, shared=lambda sms: replay(40))


def test_a_tile_of_fewer_rows_reads_and_writes_only_them():
    """16 or 32 query rows per key head fill part of a tile: a fill reads, and an epilogue
    (whole or cut) writes, bytes in proportion to the rows the tile holds."""
    loops = _hbm_bound_loops()
    loop = perf_model.simulate(loops, perf_model.NOMINAL, 1)
    P = perf_model.Piece
    for cut in (False, True):
        plan = [[P(0, 4, cut)], [P(1, 4, cut)]]
        c = {h: perf_model.call_time(loop, plan, perf_model.CallShape(2, 1, h, 1))
             for h in (16, 32, 64)}
        for part in ("fill_us", "epilogue_us"):
            t = {h: getattr(c[h], part) for h in c}
            assert t[32] - t[16] > 0
            assert t[64] - t[32] == pytest.approx(2 * (t[32] - t[16])), part


def test_a_cut_row_waits_for_the_combines_round_trips():
    """A combine thread loads the partial outputs of up to the kernel's kSplitsInFlight pieces at
    once, the first group beside the partial log-sum-exp values: a row of 2 to 16 pieces waits
    for two L2 round trips after the split offsets' one, each further 16 pieces for one more, so
    a sequence cut into 17 pieces costs the combine one round trip more than one of 16."""
    header = (ROOT / "vesk_mla" / "attention" / "combine.h").read_text()
    in_flight = re.search(r"constexpr int kSplitsInFlight = (\d+);", header)
    assert int(in_flight.group(1)) == perf_model.COMBINE_SPLITS_IN_FLIGHT
    assert [perf_model.combine_round_trips(k) for k in (1, 2, 16, 17, 32, 33)] == [
        1, 2, 2, 3, 3, 4]
    fig = perf_model.NOMINAL
    loop = perf_model.simulate(_hbm_bound_loops(), fig, 1)
    shape = perf_model.CallShape(1, 1, 64, 1)

    def combine_us(pieces):
        plan = [[perf_model.Piece(0, 2, True)] for _ in range(pieces)]
        return perf_model.call_time(loop, plan, shape).combine_us

    assert combine_us(17) - combine_us(16) == pytest.approx(fig.l2_hit_clocks / fig.clocks(1.0))


def test_programmatic_combine_and_prefetch_shorten_only_what_they_overlap():
    """A programmatic combine triggered at the blocks' start hides its launch behind the
    attention kernel and costs only the wait's release after it; triggered at the end it hides
    nothing; in the slow corner the release costs a whole launch. Copies that run across a
    partition's pieces hide a later piece's first key block (not its query tile) behind the
    previous piece's epilogue and its lookups behind the previous piece's last multiplies, and a
    partition of one piece has nothing to hide."""
    _, loops = _analyse(_steady_two_blocks(synthetic()))
    shape = perf_model.CallShape(3, 1, 64, 1)
    P, F = perf_model.Piece, perf_model.CallFeatures
    plan = perf_model.pieces_of_plan(HAND_PLAN, HAND_SEQLENS)
    fig = perf_model.NOMINAL
    loop = perf_model.simulate(loops, fig, 1)
    plain = perf_model.call_time(loop, plan, shape)
    start = perf_model.call_time(loop, plan, shape, F("start"))
    end = perf_model.call_time(loop, plan, shape, F("end"))
    assert start.kernel_us == plain.kernel_us == end.kernel_us
    assert start.combine_us == pytest.approx(plain.combine_us - fig.dependent_launch_us
                                             + fig.pdl_release_us)
    assert end.combine_us == pytest.approx(plain.combine_us)
    slow = perf_model.simulate(loops, perf_model.SLOW, 1)
    assert perf_model.call_time(slow, plan, shape, F("start")).total_us == pytest.approx(
        perf_model.call_time(slow, plan, shape).total_us)

    two = [[P(0, 2, False), P(1, 2, False)], []]
    before = perf_model.call_time(loop, two, shape)
    after = perf_model.call_time(loop, two, shape, F(None, True))
    block, epilogue = before.first_block_us, before.epilogue_us / 2
    assert 0 < block < before.fill_us / 2
    lookups = ((perf_model.LOOKUP_L2_TRIPS_PIECE * fig.l2_hit_clocks
                + perf_model.LOOKUP_DRAM_TRIPS_PIECE * fig.clocks(fig.dram_latency_us))
               / fig.clocks(1.0))
    multiplies = loop.flops_per_block / 2 / fig.fma_per_clock_sm / fig.clocks(1.0)
    assert multiplies > 0
    assert after.fill_us == pytest.approx(before.fill_us - min(block, epilogue)
                                          - min(lookups, multiplies))
    assert after.loop_us == before.loop_us and after.epilogue_us == before.epilogue_us
    one = [[P(0, 4, False)], []]
    assert perf_model.call_time(loop, one, shape, F(None, True)).fill_us == pytest.approx(
        perf_model.call_time(loop, one, shape).fill_us)


def test_plan_row_and_cache_writer_shorten_only_what_they_overlap():
    """When the plan row gives a partition's last piece its highest block, that piece's fill
    skips the key length's L2 round trip, the partition's other fills do not. After the cache
    writer in the same stream the attention kernel's launch is the writer's dependent launch:
    all of it after the writer's end while the writer lets it launch only at its end; with the
    writer's trigger at its start, less the writer's two L2 round trips after it, never below the
    wait's release (the slow corner's release is as long as its dependent launch). The
    standalone call is the same either way."""
    _, loops = _analyse(_steady_two_blocks(synthetic()))
    shape = perf_model.CallShape(3, 1, 64, 1)
    P, F = perf_model.Piece, perf_model.CallFeatures
    for fig in (perf_model.NOMINAL, perf_model.SLOW):
        loop = perf_model.simulate(loops, fig, 1)
        l2_us = fig.l2_hit_clocks / fig.clocks(1.0)
        for plan in ([[P(0, 4, False)], []], [[P(0, 2, False), P(1, 2, False)], []]):
            plain = perf_model.call_time(loop, plan, shape)
            fixed = perf_model.call_time(loop, plan, shape, F(plan_row_fixes_last_piece=True))
            assert fixed.fill_us == pytest.approx(plain.fill_us - l2_us)
            assert plain.after_writer_launch_us == fig.dependent_launch_us
            assert plain.after_writer_total_us == pytest.approx(
                plain.total_us - plain.launch_us + fig.dependent_launch_us)
            early = perf_model.call_time(loop, plan, shape, F(writer_trigger=True))
            assert early.total_us == plain.total_us
            writer_run = perf_model.WRITER_L2_TRIPS_AFTER_TRIGGER * l2_us
            assert early.after_writer_launch_us == pytest.approx(
                max(fig.pdl_release_us, fig.dependent_launch_us - writer_run))
            assert early.after_writer_total_us == pytest.approx(
                plain.after_writer_total_us - plain.after_writer_launch_us
                + early.after_writer_launch_us)
    nominal = perf_model.NOMINAL
    assert (nominal.dependent_launch_us - perf_model.WRITER_L2_TRIPS_AFTER_TRIGGER
            * nominal.l2_hit_clocks / nominal.clocks(1.0) > nominal.pdl_release_us)
    assert perf_model.SLOW.pdl_release_us == perf_model.SLOW.dependent_launch_us


# ------------------------------------------------------------------------------ shipped kernels


def _real_module() -> str:
    try:
        import torch  # noqa: F401

        import vesk_mla
    except ModuleNotFoundError as e:
        if (e.name or "").startswith("vesk_mla"):
            pytest.skip(f"the real module is absent ({e.name})")
        raise
    path = Path(vesk_mla.cuda_module.__file__)
    if not path.is_file():
        pytest.skip("the real module is absent")
    return str(path)


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    path = _real_module()
    out = tmp_path_factory.mktemp("static_report") / "report.json"
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "static_report.py"), path,
                           "--json", str(out)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout, json.loads(out.read_text())


def test_report_covers_every_attention_instance(report):
    text, data = report
    labels = sorted(i["label"] for i in data["instances"] if i["label"] not in UNANALYSED)
    assert labels == ATTENTION_LABELS
    unanalysed = [i for i in data["instances"] if i["label"] in UNANALYSED]
    assert sorted(i["label"] for i in unanalysed) == sorted(UNANALYSED)
    for inst in unanalysed:
        assert inst["analysis_error"] and not inst["warpgroups"], inst["label"]
    for inst in data["instances"]:
        if inst["label"] in UNANALYSED:
            continue
        assert inst["role_branch"], inst["label"]
        assert sorted(inst["warpgroups"]) == ["0", "1"], inst["label"]
    assert "MODELLED" in text and "not a measurement" in text


def test_fp8_instances_against_their_16_bit_twins(report):
    """Each flat FP8 instance copies half the bytes per key block of its 16-bit twin, each
    tile-scaled one 656-byte rows (its static count takes the scale copy, made by half the
    threads, for all), and the report compares their modelled cache rows per second."""
    text, data = report
    by_label = {i["label"]: i for i in data["instances"]}
    fp8 = [label for label in by_label if "fp8_" in label and label not in UNANALYSED
           and not label.endswith(f" {Q_FP8}") and label not in SWAPPED_LABELS]
    # 6 dense instances and their row-pages twins, 3 token-sparse ones (twins: the 16-bit sparse;
    # the swapped FP8 ones are in the per-token table)
    assert len(fp8) == 15
    # The quantised-query instances against the warp-specialised 16-bit ones: five boxes of
    # 128 codes x 64 rows per block (the rope box's second half is the tensor map's zero fill,
    # which the model charges as read), against nine of 64 x 64 16-bit values.
    for label in Q_FP8_LABELS:
        element, _, masking, _ = label.split()
        twin = by_label[f"{element} {masking} ws"]
        for key, r in by_label[label]["model"].items():
            assert r["bytes_per_block"] == 5 * 64 * 128, key
            assert twin["model"][key]["bytes_per_block"] == 9 * 64 * 64 * 2, key
            assert r["key_rows_per_s"] > 0
    for label in fp8:
        element, layout, masking, *pages = label.split()
        twin = by_label[" ".join([element, masking, *pages])]
        for key, r in by_label[label]["model"].items():
            twin_bytes = twin["model"][key]["bytes_per_block"]
            if layout == "fp8_576":
                assert 2 * r["bytes_per_block"] == twin_bytes, key
            else:
                assert r["bytes_per_block"] == 64 * 656 + 64 * 16 < twin_bytes, key
            assert r["key_rows_per_s"] > 0
    assert "FP8 cache against the 16-bit cache (MODELLED" in text
    for label in fp8 + Q_FP8_LABELS:
        assert f"   {label} " in text.split("FP8 cache against the 16-bit cache")[1]


def test_page_size_table(report):
    """Every causal instance at pages of 64, 16 and 1 rows: its own counts at 64, its row-pages
    twin's below, and the modelled rows per second against the page-sized instance."""
    text, data = report
    assert "Page sizes (MODELLED" in text
    table = text.split("Page sizes (MODELLED")[1].split("\n\n")[0].splitlines()
    by_label = {i["label"]: i for i in data["instances"]}
    causal = [label for label in PAGE_SIZED_LABELS if label.endswith(" causal")]
    for label in causal:
        first = next(n for n, line in enumerate(table) if line.startswith(f"   {label} "))
        rows = [line.split() for line in table[first:first + 3]]
        pages = [int(row[len(label.split())]) if n == 0 else int(row[0])
                 for n, row in enumerate(rows)]
        assert pages == [64, 16, 1], rows
        issued = [int(row[len(label.split()) + 2]) if n == 0 else int(row[2])
                  for n, row in enumerate(rows)]
        assert issued == [by_label[label]["warpgroups"]["1"]["issued"]] + \
            [by_label[f"{label} {ROW_PAGES}"]["warpgroups"]["1"]["issued"]] * 2, rows


@pytest.mark.parametrize("label", ATTENTION_LABELS)
def test_counts_within_budgets(report, label):
    _, data = report
    inst = next(i for i in data["instances"] if i["label"] == label)
    assert budget_violations(inst) == []


def test_budget_check_fires_on_a_regression(report):
    _, data = report
    inst = json.loads(json.dumps(data["instances"][0]))
    s = inst["warpgroups"]["1"]
    s["copy_waits"].append(["SB0", 0])
    s["barriers"].append(["SYNC", 9, 256])
    inst["warpgroups"]["0"]["hgmma"]["64x64x16"] += 1
    found = " ".join(budget_violations(inst))
    for name in ("1 copy-group waits", "1 copy-group wait depth", "1 BAR.SYNC",
                 "0 HGMMA 64x64x16"):
        assert name in found, found


def test_budget_check_fires_on_a_missing_metric(report):
    """A budget row whose metric the report lacks is a violation, for `<=` rows too: a
    misspelled budget name, and every row of a warpgroup the analysis failed to find."""
    _, data = report
    inst = json.loads(json.dumps(next(i for i in data["instances"]
                                      if i["label"] == "bf16 causal")))
    misspelled = [(0, "HGMMA 64x64x61", "<=", 36), (1, "shared laods", "<=", 9)]
    found = budget_violations(inst, budgets_for(inst["label"]) + misspelled)
    assert [v.split(": ", 1)[1] for v in found] == [
        "0 HGMMA 64x64x61 = missing, budget <= 36", "1 shared laods = missing, budget <= 9"]
    del inst["warpgroups"]["1"]
    found = budget_violations(inst)
    rows = [(name, rel) for scope, name, rel, _ in budgets_for(inst["label"]) if scope == 1]
    assert len(found) == len(rows)
    for (name, rel), text in zip(rows, found):
        assert f": 1 {name} = missing, budget {rel}" in text


def test_model_respects_the_hardware_bounds(report):
    _, data = report
    for inst in data["instances"]:
        for key, r in inst["model"].items():
            tiles, corner = key.split("/")
            fig = data["figures"][corner]
            clock = fig["clock_ghz"] * 1e9
            peak_tflops = 2 * fig["fma_per_clock_sm"] * fig["sms"] * clock / 1e12
            assert 0 < r["tflops"] <= peak_tflops, (inst["label"], key)
            # Key-block bytes: at most the HBM's share once per sharing tile, and the SMs' ingest
            # (all SMs' reads from L2, which read a multicast box once per cluster where the
            # corner says so: then the bytes landed may exceed them).
            hbm = fig["hbm_tbs"] * fig["hbm_efficiency"] * int(tiles) * 1e3
            assert r["gbs"] <= hbm * 1.001, (inst["label"], key)
            assert r["l2_tbs_demand"] <= fig["l2_tbs"] * 1.001, (inst["label"], key)
            pipe = inst["pipeline"]
            if not (fig["multicast_saves_l2"] and pipe and pipe["cluster_ctas"] > 1):
                assert r["gbs"] <= fig["l2_tbs"] * 1e3 * 1.001, (inst["label"], key)
            # The tensor cores are one resource: a block takes at least all of its HGMMA.
            mma_clocks = r["flops_per_block"] / 2 / fig["fma_per_clock_sm"]
            assert r["period_clocks"] >= mma_clocks, (inst["label"], key)
            # So is the shared-memory port: operands, loads, stores and landing copies.
            smem_clocks = r["smem_bytes_per_block"] / fig["smem_bytes_per_clock"]
            assert r["period_clocks"] >= smem_clocks, (inst["label"], key)




def test_corners_bracket_the_nominal_figures(report):
    """On every instance the pessimistic corner is the slowest and the fast one at least as fast
    as the nominal one; each corner that moves one group of figures lies between (to within
    the replay's own jitter: events that fall a few clocks apart order differently)."""
    _, data = report
    between = ("slow", "conversion-limited", "fence waits copies", "fixed share")
    jitter = 1e-3
    for inst in data["instances"]:
        if inst["label"] in UNANALYSED:
            continue
        # Every instance at four tiles, and at one tile but those that run as clusters.
        modelled = ("4",) if inst["label"].endswith(" multicast") else ("1", "4")
        assert sorted({key.split("/")[0] for key in inst["model"]}) == sorted(modelled)
        for tiles in modelled:
            us = {c: inst["model"][f"{tiles}/{c}"]["period_us"]
                  for c in ("pessimistic", "nominal", "fast", *between)}
            assert us["fast"] <= us["nominal"], (inst["label"], tiles, us)
            for c in between:
                assert us["nominal"] * (1 - jitter) <= us[c] <= us["pessimistic"], \
                    (inst["label"], tiles, c, us)


def test_warp_specialised_instances_follow_their_ring(report):
    """The warp-specialised instances: a ring of two stages of three parts (rope, two value
    parts) read from the SASS, nine 8 KiB boxes a block, the math warpgroups' own value part
    resolved per warpgroup; one tile is bound by the SM's HBM share, four by its L2 share, and
    the producer waits only at the ring's empty barriers."""
    _, data = report
    ws = [i for i in data["instances"] if i["label"].endswith(" ws")]
    assert len(ws) == 4
    for inst in ws:
        pipe = inst["pipeline"]
        assert len(pipe["ring_depth"]) == 6 and set(pipe["ring_depth"].values()) == {2}
        assert sorted(pipe["armed_bytes"].values()) == [8192, 32768, 32768]
        assert inst["warpgroups"]["1"]["run_by"] == [1, 2]
        fig = data["figures"]["nominal"]
        one = inst["model"]["1/nominal"]
        hbm_share = fig["hbm_tbs"] * fig["hbm_efficiency"] * 1e12 / fig["sms"]
        assert one["bytes_per_block"] == 73728
        assert one["period_us"] * 1e-6 == pytest.approx(73728 / hbm_share, rel=0.02)
        four = inst["model"]["4/nominal"]
        assert four["l2_tbs_demand"] <= fig["l2_tbs"] * 1.001
        assert four["period_us"] < one["period_us"]


def test_multicast_instances_read_each_key_block_once_per_cluster(report):
    """The clustered warp-specialised instances: the same ring and armed bytes as their
    single-CTA twins (each CTA's full barrier expects the whole part), nine multicast boxes of
    half a slab (4 KiB) a block issued per CTA, so that a key block lands whole in each CTA and
    is read from L2 once per cluster: half the L2 bytes per block, and all of them in the corner
    where a multicast saves none. Modelled at four tiles only."""
    _, data = report
    by_label = {i["label"]: i for i in data["instances"]}
    for label in WS_MULTICAST_LABELS:
        inst, twin = by_label[label], by_label[label.removesuffix(" multicast")]
        pipe = inst["pipeline"]
        assert pipe["cluster_ctas"] == 2
        assert pipe["ring_depth"] == twin["pipeline"]["ring_depth"]
        assert sorted(pipe["armed_bytes"].values()) == [8192, 32768, 32768]
        assert [b for b in pipe["boxes"].values()] == [[4096, True]] * 9
        # The math warpgroups' own value part, picked through a register as in the twin (one
        # wait on its full barrier, two releases), each release also made on the peer's barrier.
        mine, theirs = (sorted(sorted(m.items()) for m in p["register_addressed"].values())
                        for p in (pipe, twin["pipeline"]))
        releases = theirs[1:]  # the wait is on the full barriers, below the empty ones
        assert len(theirs) == 3 and mine == sorted(theirs + releases)
        assert sorted(inst["model"]) == sorted(f"4/{c}" for c in data["figures"])
        four = inst["model"]["4/nominal"]
        assert four["bytes_per_block"] == 73728 and four["l2_bytes_per_block"] == 36864
        assert inst["model"]["4/multicast unicast"]["l2_bytes_per_block"] == 73728
        assert twin["model"]["4/nominal"]["l2_bytes_per_block"] == 73728


# The quantised-query instances against their 16-bit twins ("... ws"): (tiles, corner) -> the
# least ratio of modelled cache rows per second (both instances in that corner). One tile: the
# HBM share of five 8 KiB boxes against nine (the rope box's zero fill charged as read caps it at
# 1.8x); four: bound on chip (the shared-memory port), a little below the twin.
Q_FP8_RATIO_FLOORS = {
    (1, "nominal"): 1.78,  # 1.80
    (1, "conversion-limited"): 1.65,  # 1.68-1.70
    (1, "pessimistic"): 1.54,  # 1.57-1.58
    (4, "nominal"): 0.90,  # 0.92-0.93
    (4, "conversion-limited"): 0.79,  # 0.81-0.82
    (4, "pessimistic"): 0.84,  # 0.86-0.88
}


def test_quantised_query_instances_follow_their_ring(report):
    """The quantised-query instances: a ring of two stages of three parts (rope, two value parts)
    armed for their code slabs; each math warpgroup picks its own value part through a register
    where it waits for the other warpgroup's block before widening it (that part's full barrier)
    and where it releases the part once widened, for either block (its empty barrier). So the
    replay follows the schedule in every corner: one tile bound by the SM's HBM share of the
    block's five boxes, and the cache rows per second against the 16-bit twin at least the
    floors above."""
    _, data = report
    by_label = {i["label"]: i for i in data["instances"]}
    fig = data["figures"]["nominal"]
    hbm_share = fig["hbm_tbs"] * fig["hbm_efficiency"] * 1e12 / fig["sms"]
    for label in Q_FP8_LABELS:
        inst = by_label[label]
        pipe = inst["pipeline"]
        assert set(pipe["ring_depth"].values()) == {2}
        assert sorted(pipe["armed_bytes"].values()) == [8192, 16384, 16384]
        offsets = sorted(int(o, 16) for o in pipe["ring_depth"])
        full, empty = offsets[:3], offsets[3:]

        def own(ring):  # math warpgroup m -> value part m of the ring
            return [("1", f"{ring[0]:#x}"), ("2", f"{ring[1]:#x}")]

        picked = sorted(sorted(m.items()) for m in pipe["register_addressed"].values())
        assert picked == sorted([own(full)] + [own(empty)] * 2), label
        assert sorted(inst["model"]) == sorted(f"{t}/{c}" for t in (1, 4)
                                               for c in data["figures"])
        one = inst["model"]["1/nominal"]
        assert one["period_us"] * 1e-6 == pytest.approx(5 * 8192 / hbm_share, rel=0.02)
        element, _, masking, _ = label.split()
        twin = by_label[f"{element} {masking} ws"]
        for (tiles, corner), floor in Q_FP8_RATIO_FLOORS.items():
            key = f"{tiles}/{corner}"
            ratio = inst["model"][key]["key_rows_per_s"] / twin["model"][key]["key_rows_per_s"]
            assert ratio >= floor, (label, key, ratio)


# The "fp8_656" quantised-query instances against their 16-bit twins ("... ws"): (tiles, corner)
# -> the least ratio of modelled cache rows per second (both instances in that corner).
Q_FP8_656_RATIO_FLOORS = {
    (1, "nominal"): 1.28,  # 1.31-1.32
    (1, "conversion-limited"): 0.89,  # 0.91-0.95
    (1, "pessimistic"): 0.86,  # 0.88-0.92
    (4, "nominal"): 0.62,  # 0.64-0.65
    (4, "conversion-limited"): 0.43,  # 0.45
    (4, "pessimistic"): 0.46,  # 0.48-0.49
}


def test_quantised_query_fp8_656_instances_follow_their_ring(report):
    """The "fp8_656" quantised-query instances: a ring of two stages of three parts armed for the
    rope box and, per value part, two code slabs and a copy of the block's scales; both math
    warpgroups run one key loop; the replay follows the schedule in every corner, at least the
    floors above against the 16-bit twin, and the FP8 table lists both instances."""
    text, data = report
    by_label = {i["label"]: i for i in data["instances"]}
    fp8_table = text.split("FP8 cache against the 16-bit cache")[1].split("\n\n")[0]
    for label in Q_FP8_656_LABELS:
        inst = by_label[label]
        pipe = inst["pipeline"]
        assert set(pipe["ring_depth"].values()) == {2}
        assert sorted(pipe["armed_bytes"].values()) == [8192, 2 * 8192 + 1024, 2 * 8192 + 1024]
        assert sorted(b for b, _ in pipe["boxes"].values()) == [1024] * 2 + [8192] * 5
        assert inst["warpgroups"]["1"]["run_by"] == [1, 2]
        assert sorted(inst["model"]) == sorted(f"{t}/{c}" for t in (1, 4)
                                               for c in data["figures"])
        _, _, masking, _ = label.split()
        twin = by_label[f"bf16 {masking} ws"]
        for (tiles, corner), floor in Q_FP8_656_RATIO_FLOORS.items():
            key = f"{tiles}/{corner}"
            r = inst["model"][key]
            assert r["bytes_per_block"] == 64 * 656 + 64 * 16, key
            ratio = r["key_rows_per_s"] / twin["model"][key]["key_rows_per_s"]
            assert ratio >= floor, (label, key, ratio)
        assert f"   {label} " in fp8_table


def test_per_call_table(report):
    """The report models whole calls for batch 1 to 128 in the nominal and the pessimistic
    corner: each call costs more than its key loop, the kernel is its launch plus its slowest
    partition, the combine kernel follows as a dependent launch, and a larger batch takes longer."""
    text, data = report
    calls = data["instances"][0]["calls"]
    ws = "vesk_fwd_mla_ws_kernel" in data["instances"][0]["name"]
    figures = data["figures"]
    series = {}
    for c in calls:
        series.setdefault((c["corner"], c["seqlen_q"], c["heads_q"]), []).append(c)
    assert sorted({k[0] for k in series}) == ["nominal", "pessimistic"]
    assert {k[1:] for k in series} == {(1, 64), (2, 128)}
    for (corner, _, _), rows in series.items():
        fig = figures[corner]
        assert [r["batch"] for r in rows] == [1, 2, 4, 8, 16, 32, 64, 128]
        for r in rows:
            assert r["total_us"] > r["key_loop_us"] > 0, r
            assert r["kernel_us"] == pytest.approx(
                r["launch_us"] + r["fill_us"] + r["loop_us"] + r["epilogue_us"]), r
            assert r["launch_us"] == fig["launch_us"]
            assert r["combine_us"] > fig["dependent_launch_us"]
            assert r["total_us"] == pytest.approx(r["kernel_us"] + r["combine_us"])
            assert r["fill_us"] > fig["dram_latency_us"] and r["tail_us"] >= 0
            # The decode-step scenario: the cache writer lets the attention kernel launch at
            # its start, so its launch after the writer's end is shorter than a dependent one.
            assert r["writer_trigger"] and r["plan_row_fixes_last_piece"] == ws
            assert (fig["pdl_release_us"] <= r["after_writer_launch_us"]
                    <= fig["dependent_launch_us"])
            assert r["after_writer_total_us"] == pytest.approx(
                r["total_us"] - r["launch_us"] + r["after_writer_launch_us"])
        totals = [r["total_us"] for r in rows]
        assert totals == sorted(totals) and len(set(totals)) == len(totals), totals
    nominal = {(c["seqlen_q"], c["heads_q"], c["batch"]): c["total_us"] for c in calls
               if c["corner"] == "nominal"}
    for c in calls:
        if c["corner"] == "pessimistic":
            assert c["total_us"] > nominal[(c["seqlen_q"], c["heads_q"], c["batch"])]
    assert "Per call, bf16 causal (MODELLED end to end" in text
