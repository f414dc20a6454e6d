"""The stable operators ``torch.ops.vesk_mla.*``: schemas, fake implementations and autograd.

The kernels are registered by the extension modules (CUDA by the real build, CPU by the simulated
device). Everything here runs on metadata only: the fake implementations give the real results'
sizes, dtypes and strides without touching data, so the operators trace under ``torch.compile``.
"""
import torch

NAMESPACE = "vesk_mla"
PLAN_ROW_ENTRIES = 8        # int32 entries of one work-plan row
QUERY_ROWS_PER_TILE = 64    # regrouped query rows of one attention block
MAX_PARTITIONS = 160        # largest plan the attention kernels take (the combine kernel merges)

_lib = torch.library.Library(NAMESPACE, "DEF")
_lib.define("get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) "
            "-> (Tensor, Tensor)")
_lib.define("mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor? vcache, int head_size_v, "
            "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal, "
            "Tensor tile_scheduler_metadata, Tensor num_splits) -> (Tensor, Tensor)")
_lib.define("write_kv_cache(Tensor latent, Tensor rope, Tensor(a!) kcache, Tensor slot_mapping, "
            "str kv_format, float? k_scale) -> ()")
_lib.define("mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, str kv_format, float? k_scale, "
            "int head_size_v, Tensor seqlens_k, Tensor block_table, float softmax_scale, "
            "bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits, "
            "bool q_fp8=False) -> (Tensor, Tensor)")
_lib.define("merge_attention_partials(Tensor out_parts, Tensor lse_parts) -> (Tensor, Tensor)")
_lib.define("mha_fwd_kvcache_mla_sparse(Tensor q, Tensor kcache, str kv_format, float? k_scale, "
            "int head_size_v, Tensor indices, Tensor seqlens_k, Tensor block_table, "
            "float softmax_scale, bool is_causal) -> (Tensor, Tensor)")
OPERATORS = ("get_mla_metadata", "mha_fwd_kvcache_mla", "write_kv_cache",
             "mha_fwd_kvcache_mla_fp8",
             "merge_attention_partials", "mha_fwd_kvcache_mla_sparse")
KV_FORMATS = ("bf16", "fp8_576", "fp8_656")
MERGE_HEAD_SIZE_V = 512     # values per row of the parts that merge_attention_partials merges


def refuse_device(device_type, reason):
    """Makes calls with tensors of a device this installation cannot serve raise a clear error
    (instead of the dispatcher's list of missing kernels)."""
    key = {"cuda": "CUDA", "cpu": "CPU"}[device_type]

    def refuse(*args, **kwargs):
        raise RuntimeError(f"vesk_mla cannot serve {device_type} tensors: {reason}")

    for name in OPERATORS:
        _lib.impl(name, refuse, key)


def multiprocessor_count(device):
    """The multiprocessor count a plan for tensors on ``device`` is sized by."""
    if device.type == "cuda":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    from . import sim
    return sim.sm_count()


def num_partitions(device, num_heads_per_head_k, num_heads_k):
    """Rows of the work plan: floor(floor(SMs / key heads) / ceil(query rows per key head / 64)),
    and 1 where that is 0 (more query tiles x key heads than SMs: the grid runs in waves)."""
    query_tiles = (num_heads_per_head_k + QUERY_ROWS_PER_TILE - 1) // QUERY_ROWS_PER_TILE
    torch._check(num_heads_k > 0, lambda: f"num_heads_k must be positive, got {num_heads_k}")
    torch._check(query_tiles > 0,
                 lambda: f"num_heads_per_head_k must be positive, got {num_heads_per_head_k}")
    sms = multiprocessor_count(device)
    partitions = max(1, sms // num_heads_k // query_tiles)
    torch._check(partitions <= MAX_PARTITIONS,
                 lambda: f"{sms} multiprocessors for {num_heads_k} key heads of {query_tiles} query "
                         f"tiles each make {partitions} work partitions, more than the "
                         f"{MAX_PARTITIONS} the attention kernels take")
    return partitions


@torch.library.register_fake(f"{NAMESPACE}::get_mla_metadata")
def _get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k):
    partitions = num_partitions(seqlens_k.device, num_heads_per_head_k, num_heads_k)
    plan = seqlens_k.new_empty((partitions, PLAN_ROW_ENTRIES), dtype=torch.int32)
    num_splits = seqlens_k.new_empty((seqlens_k.shape[0] + 1,), dtype=torch.int32)
    return plan, num_splits


def regrouped_results(q, num_heads_k, head_size_v):
    """Results laid out as the operator returns them: written in the regrouped layout (query heads
    that share a key head as rows of one head), then viewed or copied back to q's head layout by
    the same view, transpose and reshape, so that their strides are the real results' strides."""
    batch, seqlen_q, num_heads, _ = q.shape
    group = num_heads // num_heads_k
    out = q.new_empty((batch, seqlen_q * group, num_heads_k, head_size_v))
    lse = q.new_empty((batch, num_heads_k, seqlen_q * group), dtype=torch.float32)
    out = (out.view(batch, seqlen_q, group, num_heads_k, head_size_v).transpose(2, 3)
           .reshape(batch, seqlen_q, num_heads, head_size_v))
    lse = (lse.view(batch, num_heads_k, seqlen_q, group).transpose(2, 3)
           .reshape(batch, num_heads, seqlen_q))
    return out, lse


def _refuse_other_devices(q, **others):
    # The real operators refuse tensors on another device than q; so does tracing (a mix of
    # devices would otherwise reach the fake implementations through the Meta key).
    _refuse_devices_other_than("q", q, others)


def _refuse_devices_other_than(reference_name, reference, others):
    for name, t in others.items():
        if t is not None and t.device != reference.device:
            raise RuntimeError(f"{name} must be on the same device as {reference_name} "
                               f"({reference.device}), got {t.device}")


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla")
def _mha_fwd_kvcache_mla_fake(q, kcache, vcache, head_size_v, seqlens_k, block_table,
                              softmax_scale, is_causal, tile_scheduler_metadata, num_splits):
    _refuse_other_devices(q, kcache=kcache, vcache=vcache, seqlens_k=seqlens_k,
                          block_table=block_table,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    torch._check(q.dim() == 4,
                 lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    torch._check(kcache.dim() == 4 and kcache.shape[2] > 0,
                 lambda: "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    num_heads_k = kcache.shape[2]
    torch._check(q.shape[2] % num_heads_k == 0,
                 lambda: "Number of heads in key/value must divide number of heads in query")
    return regrouped_results(q, num_heads_k, head_size_v)


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_fp8")
def _mha_fwd_kvcache_mla_fp8_fake(q, kcache, kv_format, k_scale, head_size_v, seqlens_k,
                                  block_table, softmax_scale, is_causal, tile_scheduler_metadata,
                                  num_splits, q_fp8=False):
    _refuse_other_devices(q, kcache=kcache, seqlens_k=seqlens_k, block_table=block_table,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    torch._check(kv_format in ("fp8_576", "fp8_656"),
                 lambda: f'kv_format must be "fp8_576" or "fp8_656", got "{kv_format}"')
    torch._check(q.dim() == 4,
                 lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    torch._check(kcache.dim() == 4 and kcache.shape[2] > 0,
                 lambda: "kcache must have shape "
                         "(num_blocks, page_block_size, num_heads_k, row_width)")
    num_heads_k = kcache.shape[2]
    torch._check(q.shape[2] % num_heads_k == 0,
                 lambda: "Number of heads in key/value must divide number of heads in query")
    return regrouped_results(q, num_heads_k, head_size_v)


@torch.library.register_fake(f"{NAMESPACE}::write_kv_cache")
def _write_kv_cache_fake(latent, rope, kcache, slot_mapping, kv_format, k_scale):
    """Writes into kcache only: nothing to compute on metadata. A mix of devices reaches this
    function through the Meta key, where it must be refused rather than write nothing."""
    _refuse_devices_other_than("latent", latent,
                               dict(rope=rope, kcache=kcache, slot_mapping=slot_mapping))
    return None


@torch.library.register_fake(f"{NAMESPACE}::merge_attention_partials")
def _merge_attention_partials_fake(out_parts, lse_parts):
    if lse_parts.device != out_parts.device:
        raise RuntimeError(f"lse_parts must be on the same device as out_parts "
                           f"({out_parts.device}), got {lse_parts.device}")
    torch._check(out_parts.dim() == 5,
                 lambda: "out_parts must have shape (num_parts, batch_size, seqlen_q, num_heads, "
                         f"{MERGE_HEAD_SIZE_V})")
    torch._check(lse_parts.dim() == 4,
                 lambda: "lse_parts must have shape (num_parts, batch_size, num_heads, seqlen_q)")
    torch._check(out_parts.shape[4] == MERGE_HEAD_SIZE_V,
                 lambda: f"out_parts must have rows of {MERGE_HEAD_SIZE_V} values")
    _, batch, seqlen_q, num_heads, head_size_v = out_parts.shape
    return (out_parts.new_empty((batch, seqlen_q, num_heads, head_size_v)),
            lse_parts.new_empty((batch, num_heads, seqlen_q)))


@torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_sparse")
def _mha_fwd_kvcache_mla_sparse_fake(q, kcache, kv_format, k_scale, head_size_v, indices,
                                     seqlens_k, block_table, softmax_scale, is_causal):
    _refuse_other_devices(q, kcache=kcache, indices=indices, seqlens_k=seqlens_k,
                          block_table=block_table)
    torch._check(kv_format in KV_FORMATS,
                 lambda: f'kv_format must be "bf16", "fp8_576" or "fp8_656", got "{kv_format}"')
    torch._check(q.dim() == 4,
                 lambda: "q must have shape (batch_size, seqlen_q, num_heads, 576)")
    torch._check(indices.dim() == 3,
                 lambda: "indices must have shape (batch_size, seqlen_q, topk)")
    batch, seqlen_q, num_heads, _ = q.shape
    out = q.new_empty((batch, seqlen_q, num_heads, head_size_v))
    # Written token-major, returned as (batch, heads, seqlen_q) by the same transpose and copy.
    lse = q.new_empty((batch, seqlen_q, num_heads), dtype=torch.float32).transpose(1, 2)
    return out, lse.contiguous()


def _no_backward_setup(ctx, inputs, output):
    pass


def _no_backward_of(name):
    def no_backward(ctx, grad_out, grad_lse):
        raise RuntimeError(
            f"vesk_mla.{name} has no backward: it is a decode-time inference kernel. "
            "Run it under torch.no_grad() / torch.inference_mode(), or use a differentiable "
            "attention for training.")
    return no_backward


for _name in ("mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla_fp8",
              "merge_attention_partials", "mha_fwd_kvcache_mla_sparse"):
    torch.library.register_autograd(f"{NAMESPACE}::{_name}", _no_backward_of(_name),
                                    setup_context=_no_backward_setup)
