"""Decode-time multi-head latent attention over a paged latent KV cache, for Hopper GPUs.

Two extension modules carry the same operators: the real one (sm_90a kernels, CUDA tensors) and
the simulated device (the same kernel sources run on the CPU, CPU tensors). The functions below
route by the device of their main tensor. The operators refuse every argument the kernels cannot
take with a RuntimeError; the values that live on the device (lengths, page ids, the work plan)
are validated only in the checking mode (see vesk_mla.checks, off by default).
"""
import importlib

import torch

from . import _build_info

cuda_module = importlib.import_module(f"{__name__}.{_build_info.CUDA_MODULE}")
sim_module = importlib.import_module(f"{__name__}.{_build_info.SIM_MODULE}")
cuda_ops = getattr(torch.ops, _build_info.CUDA_MODULE)
sim_ops = getattr(torch.ops, _build_info.SIM_MODULE)

from . import checks, sim  # noqa: E402
from .checks import input_checks_enabled, set_input_checks  # noqa: E402


def _ops_for(tensor):
    return sim_ops if tensor.device.type == "cpu" else cuda_ops


def get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
    """Work plan for one batch: [tile_scheduler_metadata (P, 8) int32, num_splits (B + 1) int32]."""
    if checks.enabled:
        checks.check_metadata_inputs(seqlens_k)
    return _ops_for(seqlens_k).get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                        is_causal, tile_scheduler_metadata, num_splits):
    """Decode attention: [out (B, S, H, head_size_v) in q's dtype, lse (B, H, S) float32].

    An empty query (S = 0 or H = 0) gives empty results of these shapes and runs no kernel."""
    if checks.enabled:
        checks.check_attention_inputs(_ops_for(q), q, kcache, seqlens_k, block_table,
                                      tile_scheduler_metadata, num_splits)
    return _ops_for(q).mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, seqlens_k, block_table,
                                           softmax_scale, is_causal, tile_scheduler_metadata,
                                           num_splits)


__all__ = ["get_mla_metadata", "mha_fwd_kvcache_mla", "cuda_module", "sim_module", "cuda_ops",
           "sim_ops", "sim", "checks", "set_input_checks", "input_checks_enabled"]
