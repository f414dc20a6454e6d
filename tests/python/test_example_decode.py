"""The GLM-4 MoE Lite example (examples/glm4_moe_lite_decode.py) on each device: a
Hugging Face model prefills and decodes through vesk_mla and matches its own attention, and the
example's check rejects the mistakes an engine's attention path can make."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest
import torch

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "glm4_moe_lite_decode.py"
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


def test_decodes_like_the_model(example, capsys, device):
    report = example.main(device={"cpu": "sim", "cuda": "cuda"}[device])
    printed = capsys.readouterr().out

    assert report.device.startswith("simulated device" if device == "cpu" else "GPU")
    assert [len(tokens) for tokens in report.generated] == \
        [example.NEW_TOKENS] * len(example.PROMPT_LENGTHS)
    assert report.tokens_match, (report.generated, report.check.reference_tokens)
    assert report.check.max_logit_error <= report.tolerance
    assert report.ok
    # Every prompt position and every decode step was compared.
    assert report.check.positions == (sum(example.PROMPT_LENGTHS)
                                      + len(example.PROMPT_LENGTHS) * (example.NEW_TOKENS - 1))
    assert "greedy tokens vs. the model's own attention: identical" in printed
    assert printed.rstrip().endswith("check: passed")


def causal_off(example, monkeypatch):
    plan_step = example.plan_step

    def non_causal(*args, **kwargs):
        step = plan_step(*args, **kwargs)
        step.causal = False
        return step

    monkeypatch.setattr(example, "plan_step", non_causal)


def rows_one_slot_late(example, monkeypatch):
    write_cache = example.write_cache

    def shifted(kcache, slots, latent, k_rope):
        late = (slots + 1) % (kcache.shape[0] * kcache.shape[1])
        write_cache(kcache, torch.where(slots >= 0, late, slots), latent, k_rope)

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


@pytest.mark.parametrize("fault", [causal_off, rows_one_slot_late, key_cached_before_rope,
                                   scale_of_the_cache_row])
def test_check_rejects_a_faulty_attention_path(example, monkeypatch, fault):
    fault(example, monkeypatch)
    report = example.main(device="sim", new_tokens=FAULT_NEW_TOKENS, verbose=False)
    assert not report.ok
    # The tolerance is far below what a wrong attention does to the logits.
    assert report.check.max_logit_error > 10 * report.tolerance
