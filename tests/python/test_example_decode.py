"""The GLM-4 MoE Lite example (examples/glm4_moe_lite_decode.py) on each device and cache layout:
a Hugging Face model prefills and decodes through vesk_mla and matches its own attention (over
what an FP8 cache holds, decoded), and the example's check rejects the mistakes an engine's
attention path can make."""

from __future__ import annotations

import contextlib
import importlib.util
import sys
from pathlib import Path

import pytest
import torch

import vesk_mla
from vesk_mla.testing.kv_cache_reference import LATENT_DIM, TILE, decode_rows

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "glm4_moe_lite_decode.py"
KV_FORMATS = ("bf16", "fp8_576", "fp8_656")
# Fewer decode steps for the runs with a fault: the prompts alone show it.
FAULT_NEW_TOKENS = 3


@pytest.fixture(scope="module")
def example():
    location = importlib.util.spec_from_file_location("glm4_moe_lite_decode", EXAMPLE)
    module = importlib.util.module_from_spec(location)
    sys.modules[location.name] = module
    location.loader.exec_module(module)
    yield module
    del sys.modules[location.name]


@pytest.fixture
def recorded(example, monkeypatch):
    """What a run of the example wrote and read: its caches, its sequences, and the latents and
    rope keys that the model's own attention expands in the first layer while it reads an FP8
    cache decoded (one (kv_nope (1, 1, n, 512), k_rot (1, 1, n, 64)) pair per sequence)."""
    record = {"caches": [], "sequences": None, "first_layer": []}
    cache_class = example.PagedLatentCache
    check_against_model = example.check_against_model

    class RecordedCache(cache_class):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            record["caches"].append(self)

    over_decoded_cache = example.attention_over_decoded_cache

    @contextlib.contextmanager
    def recording(model, kv_format, k_scale):
        attn = model.model.layers[0].self_attn
        expand = attn.expand_kv

        def expand_and_record(kv_nope, k_rot):
            record["first_layer"].append((kv_nope.clone(), k_rot.clone()))
            return expand(kv_nope, k_rot)

        with over_decoded_cache(model, kv_format, k_scale):
            attn.expand_kv = expand_and_record
            try:
                yield model
            finally:
                del attn.expand_kv

    def check_and_record(reference_model, sequences, device):
        record["sequences"] = sequences
        return check_against_model(reference_model, sequences, device)

    monkeypatch.setattr(example, "PagedLatentCache", RecordedCache)
    monkeypatch.setattr(example, "check_against_model", check_and_record)
    monkeypatch.setattr(example, "attention_over_decoded_cache", recording)
    return record


def cached_rows(kcache: torch.Tensor, seq) -> torch.Tensor:
    """(n, W): the rows of a sequence's n cached tokens, in order of position."""
    page_size = kcache.shape[1]
    positions = torch.arange(seq.num_cached)
    slots = torch.tensor(seq.pages)[positions // page_size] * page_size + positions % page_size
    return kcache.flatten(0, 1)[slots.to(kcache.device), 0]


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
def test_q_fp8_decodes_like_the_model(example, capsys, device, kv_format):
    """--q-fp8: the kernel quantises the query; the tokens are still the model's over the decoded
    cache and the logits within the mode's wider tolerance."""
    report = example.main(device={"cpu": "sim", "cuda": "cuda"}[device], kv_format=kv_format,
                          q_fp8=True)
    printed = capsys.readouterr().out
    assert report.q_fp8 and report.relative_tolerance == example.Q_FP8_LOGIT_TOLERANCE
    assert report.tokens_match, (report.generated, report.check.reference_tokens)
    assert report.check.max_logit_error <= report.tolerance
    assert "q_fp8: the kernel quantises the query" in printed
    assert printed.rstrip().endswith("check: passed")
    with pytest.raises(ValueError, match="q_fp8 is a mode of the dense attention"):
        example.main(device="sim", kv_format="bf16", q_fp8=True, verbose=False)


@pytest.mark.parametrize("kv_format", KV_FORMATS)
def test_decodes_like_the_model(example, recorded, capsys, device, kv_format):
    report = example.main(device={"cpu": "sim", "cuda": "cuda"}[device], kv_format=kv_format)
    printed = capsys.readouterr().out

    assert report.device.startswith("simulated device" if device == "cpu" else "GPU")
    assert report.kv_format == kv_format
    assert [len(tokens) for tokens in report.generated] == \
        [example.NEW_TOKENS] * len(example.PROMPT_LENGTHS)
    assert report.tokens_match, (report.generated, report.check.reference_tokens)
    assert report.check.max_logit_error <= report.tolerance
    assert report.ok
    # Every prompt position and every decode step was compared.
    assert report.check.positions == (sum(example.PROMPT_LENGTHS)
                                      + len(example.PROMPT_LENGTHS) * (example.NEW_TOKENS - 1))
    reference = "the model's own attention" + (" over the decoded cache"
                                               if kv_format != "bf16" else "")
    assert f"greedy tokens vs. {reference}: identical" in printed
    assert printed.rstrip().endswith("check: passed")

    (cache,) = recorded["caches"]
    dtype, width = example.KV_FORMATS[kv_format]
    assert all(layer.dtype == dtype and layer.shape[-1] == width for layer in cache.layers)
    if kv_format == "bf16":
        assert report.quantization is None and "quantisation" not in printed
        return
    effect = report.quantization
    assert effect.tokens == len(example.PROMPT_LENGTHS) * example.NEW_TOKENS
    assert 0 <= effect.tokens_agreeing <= effect.tokens
    assert f"{effect.tokens_agreeing} of {effect.tokens} generated tokens agree" in printed
    # In the first layer the model computes, from the same tokens, the latents the engine wrote,
    # so its attention expands what the cache holds, decoded; but the two compute float32
    # products in other batch shapes (a decode step computes five tokens at once, and torch's
    # thread count changes the summation too), and where a last-bit difference meets a rounding
    # boundary of bf16 or e4m3 a value is one step apart (one of the 224640 here, with 15
    # threads). Anything else that feeds the attention differs nearly everywhere.
    sequences = recorded["sequences"]
    assert len(recorded["first_layer"]) == len(sequences)
    decoded = torch.cat([decode_rows(cached_rows(cache.layers[0], seq), kv_format,
                                     cache.k_scale).cpu() for seq in sequences])
    kv_nope, k_rot = (torch.cat([seq_values[part][0, 0].cpu()
                                 for seq_values in recorded["first_layer"]]) for part in (0, 1))
    for expanded, stored in ((kv_nope, decoded[:, :LATENT_DIM]), (k_rot, decoded[:, LATENT_DIM:])):
        differing = int((expanded != stored).sum())
        assert differing <= stored.numel() // 1000, (differing, stored.numel())


@pytest.mark.parametrize("kv_format", ["fp8_576", "fp8_656"])
def test_decoded_values_are_what_the_writer_stores(example, kv_format):
    """The values the model's attention is fed in the FP8 check are the writer's rows decoded,
    for float32 inputs (rounded to bf16 on the way), over binades from e4m3's subnormal codes to
    beyond the flat layout's saturation, and with a tile of zeros."""
    gen = torch.Generator().manual_seed(0)
    values = torch.randn(16, LATENT_DIM + 64, generator=gen)
    values *= torch.exp2(torch.randint(-16, 4, values.shape, generator=gen).float())
    values[1, TILE:2 * TILE] = 0.0
    latent, rope = values[:, :LATENT_DIM], values[:, LATENT_DIM:]
    dtype, width = example.KV_FORMATS[kv_format]
    k_scale = example.K_SCALE if kv_format == "fp8_576" else None
    assert (values.abs() > example.E4M3_MAX * example.K_SCALE).any()  # some saturate
    kcache = torch.zeros(1, example.PAGE_SIZE, 1, width, dtype=dtype)
    vesk_mla.write_kv_cache(latent.bfloat16(), rope.bfloat16(), kcache,
                            torch.arange(len(values)), kv_format, k_scale)
    decoded = decode_rows(kcache[0, :len(values), 0], kv_format, k_scale)

    assert torch.equal(example.cached_latent(latent, kv_format, k_scale), decoded[:, :LATENT_DIM])
    assert torch.equal(example.cached_rope(rope, kv_format, k_scale), decoded[:, LATENT_DIM:])


def causal_off(example, monkeypatch):
    plan_step = example.plan_step

    def non_causal(*args, **kwargs):
        step = plan_step(*args, **kwargs)
        step.causal = False
        return step

    monkeypatch.setattr(example, "plan_step", non_causal)


def rows_one_slot_late(example, monkeypatch):
    write_cache = example.write_cache

    def shifted(kcache, slots, latent, k_rope, *layout):
        late = (slots + 1) % (kcache.shape[0] * kcache.shape[1])
        write_cache(kcache, torch.where(slots >= 0, late, slots), latent, k_rope, *layout)

    monkeypatch.setattr(example, "write_cache", shifted)


def key_cached_before_rope(example, monkeypatch):
    rotate = example.apply_rotary_pos_emb_interleave

    def query_only(q, k, cos, sin, unsqueeze_dim=1):
        return rotate(q, k, cos, sin, unsqueeze_dim=unsqueeze_dim)[0], k

    monkeypatch.setattr(example, "apply_rotary_pos_emb_interleave", query_only)


def scale_of_the_cache_row(example, monkeypatch):
    install = example.install_absorbed_attention

    def with_wrong_scale(model, cache):
        install(model, cache)
        for layer in model.model.layers:
            layer.self_attn.softmax_scale = example.CACHE_ROW ** -0.5

    monkeypatch.setattr(example, "install_absorbed_attention", with_wrong_scale)


def read_with_another_k_scale(example, monkeypatch):
    """The attention is handed another calibration's k_scale than the writer's (twice it)."""
    attend_cache = example.attend_cache

    def misread(q, kcache, kv_format, k_scale, *args):
        return attend_cache(q, kcache, kv_format, 2 * k_scale, *args)

    monkeypatch.setattr(example, "attend_cache", misread)


FAULTS = [causal_off, rows_one_slot_late, key_cached_before_rope, scale_of_the_cache_row]


@pytest.mark.parametrize("kv_format, fault",
                         [("bf16", fault) for fault in FAULTS]
                         + [("fp8_576", fault) for fault in FAULTS + [read_with_another_k_scale]])
def test_check_rejects_a_faulty_attention_path(example, monkeypatch, kv_format, fault):
    fault(example, monkeypatch)
    report = example.main(device="sim", new_tokens=FAULT_NEW_TOKENS, verbose=False,
                          kv_format=kv_format)
    assert not report.ok
    # The tolerance is far below what a wrong attention does to the logits.
    assert report.check.max_logit_error > 10 * report.tolerance


# Fewer positions than most tokens see, so that the sparse mode drops keys.
SPARSE_TOPK = 32


@pytest.mark.parametrize("kv_format", ("bf16", "fp8_656"))
def test_sparse_mode_decodes_like_the_masked_model(example, device, kv_format):
    engines = []
    install = example.install_absorbed_attention

    def install_and_keep(model, cache):
        install(model, cache)
        engines.append(model)

    example.install_absorbed_attention = install_and_keep
    try:
        report = example.main(device={"cpu": "sim", "cuda": "cuda"}[device], kv_format=kv_format,
                              sparse_topk=SPARSE_TOPK, verbose=False)
    finally:
        example.install_absorbed_attention = install

    assert report.tokens_match, (report.generated, report.check.reference_tokens)
    assert report.check.max_logit_error <= report.tolerance
    assert report.ok
    assert report.check.positions == (sum(example.PROMPT_LENGTHS)
                                      + len(example.PROMPT_LENGTHS) * (example.NEW_TOKENS - 1))
    # Every token attended to min(its visible positions, topk) distinct visible positions.
    dropped = 0
    for layer in engines[0].model.layers:
        tables = layer.self_attn.picked
        assert len(tables) == len(example.PROMPT_LENGTHS)
        for table in tables.values():
            for pos, seen in table.items():
                seen = seen[seen >= 0]
                assert len(set(seen.tolist())) == len(seen) == min(pos + 1, SPARSE_TOPK)
                assert int(seen.max()) <= pos
                dropped += pos + 1 - len(seen)
    assert dropped > 0
