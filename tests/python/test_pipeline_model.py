"""The static model on a warp-specialised kernel: the bulk-copy pipeline test kernel
(tests/cpp/bulk_pipeline_test_kernel.h) compiled for sm_90a. One producer warpgroup gives its
registers back and issues two bulk tensor copies (one multicast) per stage into a ring of three
stages with full and empty transaction barriers; two consumer warpgroups take the registers,
wait for a stage and multiply it. The roles, the rings, the armed bytes and the copies are read
from the SASS; the boxes come from the model's table; the modelled period follows the ring."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import drain  # noqa: E402
import key_loop  # noqa: E402
import mbarriers  # noqa: E402
import perf_model  # noqa: E402
import sass  # noqa: E402

KERNEL = "bulk_pipeline_kernel"
SOURCE = ROOT / "tests" / "cpp" / "bulk_pipeline_test_kernel_sm90.cu"
FULL_RING, EMPTY_RING = 0x12000, 0x12018  # kFullBarriers, kEmptyBarriers
STAGES = 3
STAGE_BYTES = 128 * 128 + 64 * 128  # this CTA's A, the cluster's B (kStageTxBytes)
L2_BYTES = 128 * 128 + 32 * 128  # A and this CTA's half of B, multicast once per cluster
CONSUMERS = 2
FLOPS_PER_STAGE = CONSUMERS * 4 * 2 * 64 * 64 * 16  # four m64n64k16 per consumer
ACCUMULATORS = 32  # kAccumulators: the stores of a consumer thread after its loop


def _nvcc() -> str:
    nvcc = os.environ.get("CUDACXX") or shutil.which("nvcc")
    assert nvcc, "nvcc (CUDA toolkit 13) is required to compile the pipeline test kernel"
    return nvcc


def _cutlass_include() -> str:
    import cutlass_library

    return str(Path(cutlass_library.__file__).parent / "source" / "include")


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    cubin = tmp_path_factory.mktemp("pipeline") / "pipeline.cubin"
    subprocess.run([_nvcc(), "-std=c++20", "-gencode=arch=compute_90a,code=sm_90a", "-cubin",
                    "--expt-relaxed-constexpr", f"-I{ROOT / 'vesk_mla'}", "-isystem",
                    _cutlass_include(), "-o", str(cubin), str(SOURCE)], check=True,
                   capture_output=True, timeout=600)
    functions = sass.parse_listing(sass.disassemble(cubin))
    mangled = next(n for n in functions if KERNEL in n)
    fn = functions[mangled]
    threads = sass.max_threads(cubin)[mangled]
    roles, loops = key_loop.analyse(fn, threads=threads)
    name = sass.demangle([mangled])[mangled]
    return fn, name, threads, roles, loops, cubin


def _pipeline(kernel):
    fn, name, _, _, loops, _ = kernel
    return mbarriers.read(fn, loops, name)


def test_roles_and_loops_from_the_register_reallocation(kernel):
    """384 threads; the branch to the side that gives registers back is taken by warpgroup 0
    only; the producer's loop issues the copies, the consumers' loop the multiplies, and neither
    is a try_wait retry loop."""
    _, _, threads, roles, loops, _ = kernel
    assert threads == 384
    assert roles.branch is not None
    assert [s.warpgroups for s in roles.sides] == [(0,), (1, 2)]
    producer, consumer = loops
    assert producer.counts.tensor_copies == {"UTMALDG.2D": 1, "UTMALDG.2D.MULTICAST": 1}
    assert producer.counts.hgmma == {}
    assert consumer.counts.hgmma == {"64x64x16": 4}
    assert consumer.counts.tensor_copies == {}
    for wl in loops:
        ops = [s.ins.base for s in wl.path.steps]
        assert ops.count("SYNCS") >= 2 and "YIELD" not in ops
        # The wait's success is the steady path: its retry branch is decided, not undecided.
        waits = [s.ins.addr for s in wl.path.steps if mbarriers.is_wait(s.ins)]
        assert len(waits) == 1


def test_max_threads_of_an_info_section():
    text = """.nv.info._Z1fv
	<0x1>
	Attribute:	EIATTR_MAX_THREADS
	Format:	EIFMT_SVAL
	Value:	0x80 0x2 0x1 
.nv.info._Z1gv
	Attribute:	EIATTR_NUM_MBARRIERS
	Value:	0x7
"""
    assert sass.parse_max_threads(text) == {"_Z1fv": 256}


def test_pipeline_read_from_the_sass(kernel):
    """Both rings have the three stages the kernel initialises; the producer arms each full
    barrier with the stage's bytes; every wait and arrival, the remote one too, names its ring."""
    pipe = _pipeline(kernel)
    assert pipe.depth == {FULL_RING: STAGES, EMPTY_RING: STAGES}
    assert list(pipe.armed_bytes.values()) == [STAGE_BYTES]
    assert sorted(set(pipe.barrier.values())) == [FULL_RING, EMPTY_RING]
    assert pipe.cluster_ctas == 2
    assert sorted(pipe.boxes.values()) == [(32 * 128, True), (128 * 128, False)]
    assert sum(pipe.landed_bytes(a) for a in pipe.boxes) == STAGE_BYTES
    assert len(pipe.notes) == 1 and "4096 B" in pipe.notes[0] and "cluster of 2" in pipe.notes[0]


@pytest.mark.parametrize("boxes,cluster,message", [
    ((mbarriers.Box(128, 64, 2), mbarriers.Box(64, 64, 2)), 2, "arms 24576 bytes"),
    ((mbarriers.Box(128, 64, 2), mbarriers.Box(32, 64, 2)), 1, "arms 24576 bytes"),
    ((mbarriers.Box(128, 64, 2),), 2, "issues 2 bulk tensor copies"),
    (None, 2, "no box sizes"),
])
def test_box_table_is_checked_against_the_sass(kernel, monkeypatch, boxes, cluster, message):
    """A wrong box, a wrong cluster size, a missing box or a missing entry is refused rather
    than modelled."""
    table = () if boxes is None else (mbarriers.BoxEntry(KERNEL, boxes, cluster, "test"),)
    monkeypatch.setattr(mbarriers, "BOX_TABLE", table)
    with pytest.raises(ValueError, match=message):
        _pipeline(kernel)


def test_model_without_the_pipeline_is_refused(kernel):
    with pytest.raises(ValueError, match="transaction barriers"):
        perf_model.simulate(kernel[4])


def _hbm_clocks(fig, nbytes, tiles):
    return nbytes / (fig.bytes_per_clock(fig.hbm_tbs) * fig.hbm_efficiency * tiles / fig.sms)


def test_one_tile_is_bound_by_the_sms_hbm_share(kernel):
    """Three stages in flight hide the DRAM round trip: one stage per HBM share of its bytes,
    every stage's multiplies counted for both consumers; the consumers wait at the full ring,
    the producer at the empty one."""
    pipe = _pipeline(kernel)
    fig = perf_model.NOMINAL
    r = perf_model.simulate(kernel[4], fig, 1, pipeline=pipe)
    assert r.bytes_per_block == STAGE_BYTES and r.l2_bytes_per_block == L2_BYTES
    assert r.flops_per_block == FLOPS_PER_STAGE
    assert r.period_clocks == pytest.approx(_hbm_clocks(fig, STAGE_BYTES, 1), rel=0.02)
    assert r.waits[0][f"mbarrier {EMPTY_RING:#x}"] > 0.5 * r.period_clocks
    for wg in (1, 2):
        assert r.waits[wg][f"mbarrier {FULL_RING:#x}"] > 0.5 * r.period_clocks


def test_a_single_stage_ring_exposes_the_round_trip(kernel):
    """With one stage the producer refills only after both consumers released it: each stage
    pays the DRAM round trip and its transfer one after the other, then its multiplies."""
    pipe = _pipeline(kernel)
    fig = perf_model.NOMINAL
    single = replace(pipe, depth={o: 1 for o in pipe.depth})
    r3 = perf_model.simulate(kernel[4], fig, 1, pipeline=pipe)
    r1 = perf_model.simulate(kernel[4], fig, 1, pipeline=single)
    transfer = L2_BYTES / (fig.bytes_per_clock(fig.l2_tbs) / fig.sms)
    assert r1.period_clocks > fig.clocks(fig.dram_latency_us) + transfer
    assert r3.period_clocks < 0.75 * r1.period_clocks


def test_several_tiles_are_bound_by_l2_and_multicast_halves_its_share(kernel):
    """Four tiles sharing each stage: HBM is no longer the limit; all SMs' L2 reads stay within
    L2's bandwidth, the multicast box counted once per cluster; in the corner where a multicast
    saves no L2 bandwidth, every landed byte costs it and the period is longer."""
    pipe = _pipeline(kernel)
    fig = perf_model.NOMINAL
    r = perf_model.simulate(kernel[4], fig, 4, pipeline=pipe)
    unicast = perf_model.simulate(kernel[4], perf_model.MULTICAST_UNICAST, 4, pipeline=pipe)
    assert r.l2_tbs_demand <= fig.l2_tbs * 1.001
    assert unicast.l2_tbs_demand <= fig.l2_tbs * 1.001
    assert unicast.l2_bytes_per_block == STAGE_BYTES
    l2_clocks = L2_BYTES / (fig.bytes_per_clock(fig.l2_tbs) / fig.sms)
    assert r.period_clocks >= l2_clocks * 0.999
    assert unicast.period_clocks > r.period_clocks * 1.1
    assert r.period_clocks < _hbm_clocks(fig, STAGE_BYTES, 1)


def test_every_corner_is_no_faster_than_nominal_but_fast(kernel):
    pipe = _pipeline(kernel)
    for tiles in (1, 4):
        nominal = perf_model.simulate(kernel[4], perf_model.NOMINAL, tiles, pipeline=pipe)
        for fig in (perf_model.PESSIMISTIC, perf_model.SLOW, perf_model.MULTICAST_UNICAST,
                    perf_model.FIXED_SHARE):
            r = perf_model.simulate(kernel[4], fig, tiles, pipeline=pipe)
            assert r.period_us >= nominal.period_us * 0.999, (tiles, fig)
        fast = perf_model.simulate(kernel[4], perf_model.FAST, tiles, pipeline=pipe)
        assert fast.period_us <= nominal.period_us


def test_report_prints_the_pipeline_and_its_assumptions(kernel):
    """The static report on the cubin: roles, rings and the assumed boxes are printed, every
    corner is modelled."""
    cubin = kernel[5]
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "static_report.py"), str(cubin)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    assert "warpgroups 1-2" in out and "warpgroup 0 (issues the copies)" in out
    assert re.search(r"ring at 0x12000, 3 stage\(s\); ring at 0x12018, 3 stage\(s\)", out)
    assert "ASSUMED bulk tensor copy boxes" in out and "32x64x2 B = 4096 B" in out
    assert "multicast unicast" in out


def test_a_replay_that_deadlocks_is_reported_not_modelled(kernel, monkeypatch):
    """A schedule the replay cannot follow (here every stage released one ring too late, so the
    producer and the consumers wait for each other) leaves the instance without figures and
    says why, instead of failing the report."""
    import static_report

    monkeypatch.setattr(mbarriers, "ring_of", lambda off, inits, named: (0, 8))
    inst = next(i for i in static_report.build_report(str(kernel[5])) if KERNEL in i.name)
    assert inst.model == {} and "deadlock" in inst.problem


def test_the_code_after_the_loop_is_replayed_to_its_stores(kernel):
    """After its loop a consumer waits for the scales' barrier and stores its 32 values of D: its
    exit path (drain.py) holds that wait and those stores and no multiply; the producer's none.
    Replayed after the last of N stages (the producer stops there), the drain lasts at least the
    last stage's multiplies of both consumers (on the tensor cores one after the other, then
    their drain) and the exit path's issue, and less than a period of the HBM-bound stream; it
    does not depend on N."""
    _, _, _, roles, loops, _ = kernel
    pipe = _pipeline(kernel)
    paths = drain.drain_paths(roles.cfg, loops)[False]
    consumer = paths[(1, False)]
    assert sum(i.base == "STG" for i in consumer) == ACCUMULATORS
    assert any(mbarriers.is_wait(i) for i in consumer)
    assert not any(i.is_warpgroup_mma for i in consumer)
    assert not any(i.base == "STG" or i.is_warpgroup_mma for i in paths[(0, False)])
    fig = perf_model.NOMINAL
    multiplies = FLOPS_PER_STAGE / 2 / fig.fma_per_clock_sm + fig.hgmma_drain_clocks
    issue = sum(max(i.control.stall, 1) for i in consumer)
    drains = []
    for blocks in (perf_model.DRAIN_BLOCKS, perf_model.DRAIN_BLOCKS + 5):
        r = perf_model.simulate(loops, fig, 1, pipeline=pipe,
                                drain=perf_model.Drain(paths, blocks))
        assert multiplies + issue <= r.drain_clocks < r.period_clocks
        drains.append(r.drain_clocks)
    assert drains[1] == pytest.approx(drains[0], abs=fig.barrier_clocks)
    # The steady replay is the same with or without a drain after it.
    assert r.period_clocks == perf_model.simulate(loops, fig, 1, pipeline=pipe).period_clocks
    with pytest.raises(ValueError, match="steady window"):
        perf_model.simulate(loops, fig, 1, pipeline=pipe, drain=perf_model.Drain(paths, 4))
