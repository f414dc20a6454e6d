"""The benchmark suite (bench/benchmark.py) in its reduced simulated mode: two shapes of the
table (one query tile with fixed lengths; two tiles, two query rows, causal, varied lengths) run
on the simulated device, checked against the float64 reference, with the baseline checked too,
the modelled columns (key loop and whole call) filled and the CSV and plot written; the
modelled end-to-end table of whole calls beside their key loops."""

from __future__ import annotations

import csv
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import benchmark  # noqa: E402

SHAPES = ["sq1 h16 sk4096fix", "sq2 h64 sk4096var"]
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "benchmark.py"), "--device", "sim",
                           "--out", str(out), "--shapes", ",".join(SHAPES)],
                          capture_output=True, text=True, timeout=600)
    return done, out


def test_reduced_simulated_run_checks_every_result(run):
    done, out = run
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    with open(out / "benchmark.csv") as f:
        rows = list(csv.DictReader(f))
    assert [r["full_shape"] for r in rows] == SHAPES
    for r in rows:
        assert r["check"] == "passed", r
        assert int(r["batch"]) == benchmark.REDUCED["batch"]
        assert r["device"] == "simulated device (CPU)"
        assert 0 <= float(r["error_ratio"]) <= 1
        assert float(r["baseline_error"]) <= benchmark.BASELINE_TOLERANCE
        # No GPU: nothing is claimed as measured throughput; the H800 figures are modelled.
        assert r["kernel_tflops"] == "" and r["kernel_gbs"] == ""
        assert float(r["modelled_tflops"]) > 0 and float(r["modelled_gbs"]) > 0
        assert float(r["modelled_call_tflops"]) > 0 and float(r["modelled_call_gbs"]) > 0
    assert "MODELLED" in done.stdout and "not measurements" in done.stdout


def test_plot_is_written(run):
    _, out = run
    png = (out / "benchmark.png").read_bytes()
    assert png[:8] == PNG_MAGIC and len(png) > 10_000


def test_field_counts_of_a_hand_worked_call():
    """The field's accounting, worked by hand for lengths 100 and 300, two query rows of 16 heads
    on one key head: FLOPs = sum 2 h_q s_q s_k (576 + 512) = 2 * 16 * 2 * 400 * 1088, bytes =
    sum 2 (s_k 576 h_kv + h_q s_q (576 + 512)) = 2 * 400 * 576 + 2 * 2 * 32 * 1088."""
    assert benchmark.work_counts([100, 300], 16, 1, 2) == (27_852_800, 600_064)
    # Two key heads read the cache rows twice as wide; the queries' bytes do not change.
    assert benchmark.work_counts([100, 300], 16, 2, 2) == (27_852_800, 600_064 + 2 * 400 * 576)


def _field_counts(shape, seqlens):
    flops = sum(2 * shape.heads_q * shape.seqlen_q * n * (576 + 512) for n in seqlens)
    moved = sum(2 * (n * 576 * shape.heads_kv + shape.heads_q * shape.seqlen_q * (576 + 512))
                for n in seqlens)
    return flops, moved


def test_modelled_columns_are_the_full_size_shapes(run):
    """Each row runs a reduced shape of the same query rows, heads and kind of lengths as the
    full-size shape it is listed under, and its modelled throughput is that full-size shape's
    work over the modelled time (the key loop, and the whole call, which takes longer)."""
    done, out = run
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    with open(out / "benchmark.csv") as f:
        rows = list(csv.DictReader(f))
    full = {s.name: s for s in benchmark.shape_table(benchmark.FULL)}
    for r in rows:
        shape = full[r["full_shape"]]
        ran = r["shape"].split()
        assert ran[:2] == [f"sq{shape.seqlen_q}", f"h{shape.heads_q}"], r
        assert ran[2].endswith("var" if shape.varied else "fix"), r
        assert int(r["seqlen_q"]) == shape.seqlen_q and int(r["heads_q"]) == shape.heads_q
        flops, moved = _field_counts(shape, shape.seqlens(0))
        for us, tflops, gbs in (("modelled_us", "modelled_tflops", "modelled_gbs"),
                                ("modelled_call_us", "modelled_call_tflops",
                                 "modelled_call_gbs")):
            seconds = float(r[us]) * 1e-6
            assert float(r[tflops]) == pytest.approx(flops / seconds / 1e12, rel=1e-4), (r, us)
            assert float(r[gbs]) == pytest.approx(moved / seconds / 1e9, rel=1e-4), (r, us)
        assert float(r["modelled_call_us"]) > float(r["modelled_us"]), r


def test_modelled_calls_beside_their_key_loops(run):
    """The modelled end-to-end table: one and four query tiles at batch 8, 32 and 128 in both
    corners; each call's figures are the field's work over its modelled time, which is longer
    than its key loop's (launch, fills, epilogues, tail, combine), the more so at small
    batches; the pessimistic corner is slower than the nominal one."""
    done, out = run
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "H800 MODELLED per call" in done.stdout
    with open(out / "modelled_calls.csv") as f:
        rows = list(csv.DictReader(f))
    keys = [(r["corner"], int(r["seqlen_q"]), int(r["heads_q"]), int(r["batch"])) for r in rows]
    assert keys == [(c, sq, h, b) for c in benchmark.CALL_CORNERS
                    for sq, h in benchmark.CALL_SHAPES for b in benchmark.CALL_BATCHES]
    assert {(int(r["heads_q"]), int(r["tiles"])) for r in rows} == {(16, 1), (128, 4)}
    by = {k: r for k, r in zip(keys, rows)}
    for (corner, sq, h, b), r in by.items():
        lens = [benchmark.CALL_SEQLEN_K] * b
        flops, moved = benchmark.work_counts(lens, h, 1, sq)
        for us, gbs, tflops in (("key_loop_us", "key_loop_gbs", "key_loop_tflops"),
                                ("call_us", "call_gbs", "call_tflops")):
            seconds = float(r[us]) * 1e-6
            assert float(r[gbs]) == pytest.approx(moved / seconds / 1e9, rel=1e-4)
            assert float(r[tflops]) == pytest.approx(flops / seconds / 1e12, rel=1e-4)
        assert float(r["call_us"]) == pytest.approx(float(r["kernel_us"]) + float(r["combine_us"]),
                                                    rel=1e-4)
        assert float(r["call_us"]) > float(r["key_loop_us"])
        assert float(r["call_us"]) > float(by[("nominal", sq, h, b)]["call_us"]) or \
            corner == "nominal"
    for corner in benchmark.CALL_CORNERS:
        for sq, h in benchmark.CALL_SHAPES:
            share = [float(by[(corner, sq, h, b)]["key_loop_us"]) / float(by[(corner, sq, h, b)][
                "call_us"]) for b in benchmark.CALL_BATCHES]
            assert share == sorted(share), (corner, h)


@pytest.mark.parametrize("seqlen_k", [256, 8192])
def test_varied_lengths_stay_in_range_and_vary(seqlen_k):
    shape = benchmark.Shape(128, 2, 64, 1, seqlen_k, varied=True)
    lengths = shape.seqlens(seed=3)
    assert len(lengths) == 128 and len(set(lengths)) > 64
    assert all(2 <= n <= 2 * seqlen_k for n in lengths)
    assert lengths == shape.seqlens(seed=3)


def test_unknown_shape_filter_is_refused():
    assert benchmark.main(["--device", "sim", "--shapes", "no such shape", "--no-model"]) == 2
