"""The benchmark suite (bench/benchmark.py) in its reduced simulated mode: two shapes of the
table (one query tile with fixed lengths; two tiles, two query rows, causal, varied lengths) run
on the simulated device, checked against the float64 reference, with the baseline checked too,
the modelled columns filled and the CSV and plot written."""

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
    assert "MODELLED" in done.stdout and "not measurements" in done.stdout


def test_plot_is_written(run):
    _, out = run
    png = (out / "benchmark.png").read_bytes()
    assert png[:8] == PNG_MAGIC and len(png) > 10_000


def test_shape_table_is_the_fields():
    full = benchmark.shape_table(benchmark.FULL)
    assert len(full) == 2 * 4 * 2 * 2
    assert {(s.batch, s.heads_kv, s.causal) for s in full} == {(128, 1, True)}
    assert sorted({s.seqlen_q for s in full}) == [1, 2]
    assert sorted({s.heads_q for s in full}) == [16, 32, 64, 128]
    assert sorted({s.seqlen_k for s in full}) == [4096, 8192]
    reduced = benchmark.shape_table(benchmark.REDUCED)
    assert [(s.seqlen_q, s.heads_q, s.varied) for s in reduced] == \
        [(s.seqlen_q, s.heads_q, s.varied) for s in full]


@pytest.mark.parametrize("seqlen_k", [256, 8192])
def test_varied_lengths_stay_in_range_and_vary(seqlen_k):
    shape = benchmark.Shape(128, 2, 64, 1, seqlen_k, varied=True)
    lengths = shape.seqlens(seed=3)
    assert len(lengths) == 128 and len(set(lengths)) > 64
    assert all(2 <= n <= 2 * seqlen_k for n in lengths)
    assert lengths == shape.seqlens(seed=3)


def test_unknown_shape_filter_is_refused():
    assert benchmark.main(["--device", "sim", "--shapes", "no such shape", "--no-model"]) == 2
