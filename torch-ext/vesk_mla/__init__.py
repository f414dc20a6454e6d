"""Decode-time multi-head latent attention over a paged latent KV cache, for Hopper GPUs.

Two extension modules carry the same kernels: the real one (sm_90a, serving CUDA tensors) and the
simulated device (the same kernel sources run on the CPU, serving CPU tensors). Each registers its
dispatch key of the stable operators ``torch.ops.vesk_mla.get_mla_metadata`` and
``torch.ops.vesk_mla.mha_fwd_kvcache_mla`` (and of the cache writer
``torch.ops.vesk_mla.write_kv_cache``), which this package defines together with their fake
implementations, so that they work under ``torch.compile`` and inside CUDA graphs. The functions
below call those operators; the dispatcher routes each call by the device of its tensors.

Each module also keeps the operators of its own build under ``torch.ops.<module name>``.

The operators refuse every argument the kernels cannot take with a RuntimeError; the values that
live on the device (lengths, page ids, the work plan, the writer's slots) are validated only in
the checking mode (see vesk_mla.checks, off by default).
"""
import importlib

import torch

from . import _build_info
from . import _ops

__version__ = _build_info.VERSION

_modules = {}
_unavailable = {}


def _load(device, module_name, reason_if_absent):
    if module_name is None:
        _unavailable[device] = reason_if_absent
        return None
    try:
        module = importlib.import_module(f"{__name__}.{module_name}")
    except ImportError as exc:
        _unavailable[device] = f"its extension module {module_name} failed to load: {exc}"
        return None
    _modules[device] = module
    return module


cuda_module = _load("cuda", _build_info.CUDA_MODULE, "this build has no sm_90a module")
sim_module = _load("cpu", _build_info.SIM_MODULE,
                   "this build has no simulated device (built without Boost.Context, or with "
                   "VESK_BUILD_SIM=OFF)")
cuda_ops = getattr(torch.ops, _build_info.CUDA_MODULE) if cuda_module is not None else None
sim_ops = getattr(torch.ops, _build_info.SIM_MODULE) if sim_module is not None else None
for _device, _reason in _unavailable.items():
    _ops.refuse_device(_device, _reason)

from . import kv_cache_formats  # noqa: E402

#: The cache row formats by ``kv_format`` name (``"bf16"``, ``"fp8_576"``, ``"fp8_656"``), as the
#: extension defines them (widths, byte offsets, scale groups): see
#: :class:`vesk_mla.kv_cache_formats.CacheRowFormat`.
KV_CACHE_FORMATS = kv_cache_formats.load(cuda_ops, sim_ops)
#: The page sizes (``kcache.size(1)``, rows per cache page) that the attention operators and
#: :func:`write_kv_cache` take: the powers of two from 1 to 64. The work plan counts keys in
#: blocks of 64 whatever the page size.
KV_CACHE_PAGE_SIZES = kv_cache_formats.load_page_sizes(cuda_ops, sim_ops)
# VESK_MLA_CLUSTER_PAIRS=1 runs an even number of query tiles per key head (a 16-bit cache of
# 64-row pages) as clusters of two CTAs sharing each key block; off by default (see the README).
CLUSTER_PAIRS_VARIABLE = next(
    (str(ops.cluster_pairs_variable()) for ops in (cuda_ops, sim_ops) if ops is not None), None)

from . import checks, sim  # noqa: E402
from .checks import input_checks_enabled, set_input_checks  # noqa: E402


def available_devices():
    """The device types this installation serves: ``"cuda"`` (Hopper GPUs) and/or ``"cpu"``
    (the simulated device)."""
    return tuple(device for device in ("cuda", "cpu") if device in _modules)


def get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
    r"""get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k) -> (Tensor, Tensor)

    Work plan of one batch for :func:`mha_fwd_kvcache_mla`: cuts the batch's key work (blocks of
    64 keys plus a fixed cost per sequence) into as many contiguous stretches as the attention
    grid has work partitions.

    Args:
        seqlens_k: int32 tensor of shape :math:`(B)`, contiguous, on the device that will run the
            attention: the key length of every sequence. At most 4095 sequences.
        num_heads_per_head_k: query rows per key head of the attention call, that is
            ``seqlen_q * num_heads_q // num_heads_k``.
        num_heads_k: number of key heads.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 tensors of shapes :math:`(P, 8)` and
        :math:`(B + 1)` on ``seqlens_k``'s device, where the number of partitions
        :math:`P = \max(1, \lfloor\lfloor \text{SMs} / \text{num\_heads\_k}\rfloor /
        \lceil \text{num\_heads\_per\_head\_k} / 64\rceil\rfloor)` follows the multiprocessor
        count of the current CUDA device (or the simulated count,
        :func:`vesk_mla.sim.set_sm_count`). With more query tiles (64 rows each) times key heads
        than multiprocessors, as for a long prefill chunk of a many-head model, the plan has one
        partition, which keeps every sequence whole, and the attention grid runs in waves.

    The plan depends on the device's multiprocessor count, the head configuration and the key
    lengths; it must be recomputed whenever any key length changes (a plan made for other
    lengths leaves output rows unwritten). Its sizes depend only on the batch size, the head
    arguments and the device, so a CUDA graph can keep the plan buffers and refill them.
    """
    if checks.enabled:
        checks.check_metadata_inputs(seqlens_k)
    return torch.ops.vesk_mla.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                        is_causal, tile_scheduler_metadata, num_splits):
    r"""mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
    is_causal, tile_scheduler_metadata, num_splits) -> (Tensor, Tensor)

    Decode attention of one step's queries over a paged latent cache, whose rows of 576 elements
    are the keys and whose first 512 elements are the values.

    Args:
        q: :math:`(B, S, H_q, 576)`, bfloat16 or float16, last dimension contiguous: the queries,
            ``S`` rows per sequence (one per decode step, or the prompt length in prefill).
        kcache: :math:`(\text{num\_pages}, \text{page\_size}, H_k, 576)`, q's dtype, last
            dimension contiguous (a strided view of one layer of a bigger cache is accepted);
            ``page_size`` is one of :data:`KV_CACHE_PAGE_SIZES` (1, 2, 4, ..., 64).
        vcache: ``None`` (the first ``head_size_v`` columns of ``kcache``) or a view of
            ``kcache`` starting at its address,
            :math:`(\text{num\_pages}, \text{page\_size}, H_k, 512)`.
        head_size_v: 512.
        seqlens_k: int32 :math:`(B)`: the number of valid cached keys of each sequence.
        block_table: int32 :math:`(B, \text{max\_pages})`, last dimension contiguous: row ``b``
            lists the pages holding sequence ``b``'s keys in order, key ``p`` being row
            ``p % page_size`` of page ``block_table[b, p // page_size]`` (entries past the
            sequence's pages are not read).
        softmax_scale: scale of the raw scores, typically ``576 ** -0.5`` or the model's own:
            a positive finite number whose float32 value, and that of its product with
            ``log2(e)``, are positive and finite (anything else is refused).
        is_causal: with ``S > 1``, query row ``s`` sees the keys up to position
            ``seqlens_k - S + s`` (the last ``S`` keys are the step's own); ignored when ``S = 1``.
        tile_scheduler_metadata, num_splits: the plan of :func:`get_mla_metadata` for these
            ``seqlens_k`` and ``num_heads_per_head_k = S * H_q // H_k``.

    ``H_q`` must be a multiple of ``H_k``; query head ``h`` attends to key head
    ``h // (H_q // H_k)``.

    Returns:
        ``(out, lse)``: ``out`` of shape :math:`(B, S, H_q, 512)` in q's dtype, and ``lse`` of
        shape :math:`(B, H_q, S)`, float32: the natural logarithm of
        :math:`\sum_j \exp(\text{softmax\_scale} \cdot q \cdot k_j)` over the keys a row sees,
        ``+inf`` for rows that see no key (whose output is zero). A NaN in a key (or value) a row
        sees makes that row's output and lse NaN, whatever the plan; a NaN in a key no row sees
        (past the length, or hidden by the causal mask) changes nothing.

    An empty query (S = 0 or H_q = 0) gives empty results of these shapes and runs no kernel.
    Attention has no backward: differentiating through it raises an error.
    """
    if checks.enabled:
        checks.check_attention_inputs(q, kcache, seqlens_k, block_table, tile_scheduler_metadata,
                                      num_splits)
    return torch.ops.vesk_mla.mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, seqlens_k,
                                                  block_table, softmax_scale, is_causal,
                                                  tile_scheduler_metadata, num_splits)


def mha_fwd_kvcache_mla_fp8(q, kcache, kv_format, k_scale, head_size_v, seqlens_k, block_table,
                            softmax_scale, is_causal, tile_scheduler_metadata, num_splits, *,
                            q_fp8=False):
    r"""mha_fwd_kvcache_mla_fp8(q, kcache, kv_format, k_scale, head_size_v, seqlens_k,
    block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits, *, q_fp8=False)
    -> (Tensor, Tensor)

    :func:`mha_fwd_kvcache_mla` over a paged latent cache of FP8 (e4m3) codes, as
    :func:`write_kv_cache` stores them. The key blocks are read as codes (half the bytes of a
    16-bit cache) and widened on chip to q's dtype; the values are the first 512 columns of the
    key rows (there is no separate value cache).

    Args:
        q: :math:`(B, S, H_q, 576)`, bfloat16 or float16 (bfloat16 only for ``"fp8_656"``,
            whose rope is bf16), last dimension contiguous.
        kcache: :math:`(\text{num\_pages}, \text{page\_size}, H_k, W)` (``page_size`` as for
            :func:`mha_fwd_kvcache_mla`), last dimension contiguous, rows at 16-byte boundaries
            (a strided view of one layer of a bigger cache is accepted):
            for ``kv_format="fp8_576"`` of dtype ``torch.float8_e4m3fn`` with ``W = 576``
            (value = code x ``k_scale``), for ``"fp8_656"`` of dtype ``torch.uint8`` with
            ``W = 656`` (512 latent codes, 4 float32 scales of 128 codes each, 64 bf16 rope
            values).
        kv_format: ``"fp8_576"`` or ``"fp8_656"``, as :func:`write_kv_cache` writes them.
        k_scale: the scale of ``"fp8_576"`` (a positive finite float32), required there and
            refused by ``"fp8_656"``; its product with ``softmax_scale`` must be a positive
            finite float32 too.
        head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
            num_splits: as for :func:`mha_fwd_kvcache_mla` (the same work plan of
            :func:`get_mla_metadata`).
        q_fp8: ``False`` (the default): the exact path below. ``True`` (pages of 64 rows
            only): the query is quantised to e4m3 once per call and the scores are products of
            codes on FP8 tensor cores; faster, but the query's rounding (up to 2^-4 of each
            element) enters the scores. ``"fp8_576"``: one query scale per row
            (``max |q| / 448``); the values are exact as in the default path. ``"fp8_656"``: one
            query scale per row and 128-column latent group, each group's partial score scaled
            by the query's and the key row's group scale; the rope part stays a bf16 product and
            the values are widened as in the default path.

    Returns:
        ``(out, lse)`` as :func:`mha_fwd_kvcache_mla`: ``out`` in q's dtype, ``lse`` float32,
        the natural log-sum-exp of ``softmax_scale * q . k`` with ``k`` the dequantised keys
        (a NaN code or scale in a row's visible keys makes its output and lse NaN).

    ``"fp8_576"``: the scale is folded out of the key loop: scores are formed from the codes
    and scaled by ``softmax_scale * k_scale``, and the output is multiplied by ``k_scale`` once;
    the keys and values are exact. ``"fp8_656"``: each latent value is widened to
    ``bf16(float32(code * scale))`` (one rounding to bf16), the rope is used as stored.
    """
    if checks.enabled:
        checks.check_attention_inputs(q, kcache, seqlens_k, block_table, tile_scheduler_metadata,
                                      num_splits)
    return torch.ops.vesk_mla.mha_fwd_kvcache_mla_fp8(q, kcache, kv_format, k_scale, head_size_v,
                                                      seqlens_k, block_table, softmax_scale,
                                                      is_causal, tile_scheduler_metadata,
                                                      num_splits, q_fp8)


def write_kv_cache(latent, rope, kcache, slot_mapping, kv_format, k_scale=None):
    r"""write_kv_cache(latent, rope, kcache, slot_mapping, kv_format, k_scale=None) -> None

    Stores one step's new latent rows into the paged latent cache, in place, in one of three
    row layouts.

    Args:
        latent: :math:`(T, 512)`, bfloat16 or float16, last dimension contiguous: the new
            latent vectors, one per token.
        rope: :math:`(T, 64)`, latent's dtype, last dimension contiguous: their rope parts.
        kcache: :math:`(\text{num\_pages}, \text{page\_size}, 1, W)`, last dimension
            contiguous, rows starting at 16-byte boundaries (a strided view of one layer of a
            bigger cache is accepted); one key head; ``page_size`` one of
            :data:`KV_CACHE_PAGE_SIZES`. Its dtype and row width ``W`` follow ``kv_format``.
        slot_mapping: int64 :math:`(T)`, contiguous: token ``t`` goes to row
            ``slot % page_size`` of page ``slot // page_size``; ``-1`` skips the token
            (padding). Slots must be below ``num_pages * page_size``: any other slot is a device-side assertion (on a GPU it fails
            the launch and the CUDA context; on the simulated device it raises with the
            assertion's rule). The checking mode (:func:`set_input_checks`) refuses such slots
            before the writer runs.
        kv_format: the row layout:

            - ``"bf16"``: ``W = 576`` values of latent's dtype (the cache has that dtype),
              latent then rope, copied;
            - ``"fp8_576"``: ``kcache`` of dtype ``torch.float8_e4m3fn``, ``W = 576`` codes of
              latent then rope, ``code = e4m3(value / k_scale)``, so that
              ``value ~ code * k_scale``;
            - ``"fp8_656"``: ``kcache`` of dtype ``torch.uint8``, ``W = 656`` bytes: the 512
              latent codes, then 4 little-endian float32 scales at bytes 512-527 (one per tile
              of 128 latent values, ``scale = max |value| / 448`` over the tile), then the 64
              rope values as bfloat16 at bytes 528-655 (float16 inputs rounded to nearest
              even); ``code = e4m3(value / scale)``. A tile of zeros stores scale 0 and codes 0
              (which decode to zeros).
        k_scale: the scale of ``"fp8_576"`` (a positive finite float32), required there and
            refused by the other layouts.

    All arithmetic is float32: the inputs widen exactly, the division is a correctly rounded
    float32 division (no reciprocal), and ``e4m3`` rounds to nearest even and saturates at
    +-448 (values beyond become +-448, not NaN as a plain ``torch.float8_e4m3fn`` cast would
    make them; NaN stays NaN).
    """
    if checks.enabled:
        checks.check_write_inputs(kcache, slot_mapping)
    torch.ops.vesk_mla.write_kv_cache(latent, rope, kcache, slot_mapping, kv_format, k_scale)


def merge_attention_partials(out_parts, lse_parts):
    r"""merge_attention_partials(out_parts, lse_parts) -> (Tensor, Tensor)

    The attention over the union of several parts' keys, from each part's own result: the merge
    of decode context parallelism (each GPU of a group attends to its shard of the cache, the
    results are gathered, and every GPU merges them), or of any split of the keys.

    Args:
        out_parts: :math:`(P, B, S, H, 512)`, bfloat16, float16 or float32, last dimension
            contiguous, data pointer and applied strides multiples of 16 bytes (a
            ``torch.stack`` of the parts' ``out`` is): part ``p``'s output, as
            :func:`mha_fwd_kvcache_mla` (or the FP8 operator) returns it for its keys.
        lse_parts: :math:`(P, B, H, S)`, float32: the parts' natural-log ``lse``, ``+inf``
            where the part saw no key of the row.

    Returns:
        ``(out, lse)``: ``out`` :math:`(B, S, H, 512)` in ``out_parts``' dtype and ``lse``
        :math:`(B, H, S)` float32, both contiguous: with :math:`m` the largest finite
        ``lse_p`` of a row, ``lse = m + log(sum_p exp(lse_p - m))`` and
        ``out = sum_p exp(lse_p - lse) out_p`` over the parts with a finite ``lse_p``, in
        float32, the output rounded once to its dtype. It is the attention over all the parts'
        keys up to that rounding; one part (P = 1) comes back unchanged.

    A part with an infinite ``lse`` contributes nothing (its output is not read); a row that no
    part saw gets zeros and ``lse = +inf``, as the attention operators give it. A NaN ``lse``
    makes its row's output and ``lse`` NaN, and a NaN in a contributing part's output makes
    that element of the row NaN; other rows are not touched. ``P`` must be at least 1; empty
    ``B``, ``S`` or ``H`` give empty results. Capture-safe like the attention operators; no
    backward.
    """
    return torch.ops.vesk_mla.merge_attention_partials(out_parts, lse_parts)


def mha_fwd_kvcache_mla_sparse(q, kcache, kv_format, k_scale, head_size_v, indices, seqlens_k,
                               block_table, softmax_scale, is_causal):
    r"""mha_fwd_kvcache_mla_sparse(q, kcache, kv_format, k_scale, head_size_v, indices, seqlens_k,
    block_table, softmax_scale, is_causal) -> (Tensor, Tensor)

    Token-sparse decode attention: each query token attends only to the cache positions its own
    index list names (the top-k positions an indexer picked for it), over a paged latent cache of
    one key head.

    Args:
        q: :math:`(B, S, H, 576)`, bfloat16 or float16, last dimension contiguous, any ``H``
            from 1 to 128: the queries, ``S`` tokens per sequence.
        kcache: :math:`(\text{num\_pages}, \text{page\_size}, 1, W)`, last dimension
            contiguous (a strided view of one layer of a bigger cache is accepted), with pages
            of 1, 2, 4, 8, 16, 32 or 64 rows, in the layout ``kv_format`` names (as
            :func:`write_kv_cache` writes it):

            - ``"bf16"``: ``W = 576`` values of q's dtype (``k_scale=None``);
            - ``"fp8_576"``: ``torch.float8_e4m3fn`` codes, ``W = 576``, value = code x
              ``k_scale`` (a positive finite float32);
            - ``"fp8_656"``: ``torch.uint8`` rows of ``W = 656`` bytes (latent codes, one
              float32 scale per 128 latent values, bf16 rope), bfloat16 queries only
              (``k_scale=None``).
        k_scale: the scale of ``"fp8_576"``; ``None`` for the other layouts.
        head_size_v: 512 (the values are the first 512 columns of the rows).
        indices: int32 :math:`(B, S, \text{topk})`, last dimension contiguous, any
            ``topk >= 1``: for query token ``(b, s)`` positions of sequence ``b``, in any order.
            Position ``p`` lives at row ``p % page_size`` of page
            ``block_table[b, p // page_size]``.
        seqlens_k: int32 :math:`(B)`, contiguous: each sequence's cached length.
        block_table: int32 :math:`(B, \text{max\_pages})`, last dimension contiguous.
        softmax_scale: scale of the raw scores (a positive finite number, as for
            :func:`mha_fwd_kvcache_mla`).
        is_causal: token ``s`` of ``S`` sees only positions up to ``seqlens_k[b] - S + s``.

    An entry is skipped when it is negative, at or past ``seqlens_k[b]``, or (with
    ``is_causal``) past the token's own position. Every other entry is one key, **duplicates
    included**: a position listed twice weighs twice in the softmax.

    Returns:
        ``(out, lse)``: ``out`` :math:`(B, S, H, 512)` in q's dtype, ``lse`` :math:`(B, H, S)`
        float32, the natural-log log-sum-exp of the scaled scores of the token's keys. A token
        with no remaining entry gets zeros and ``lse = +inf`` (so that
        :func:`merge_attention_partials` of calls over disjoint index sets is the call over
        their union).

    There is no work plan: the operator cuts each index list into pieces of whole blocks of 64
    entries from the shapes and the device's multiprocessor count alone, merges the pieces on
    the device, and reads no device data on the host, so it is capture-safe like the others.
    No backward. The checking mode (:func:`set_input_checks`) validates, for every entry that is
    not skipped, that its page-table entry exists and names a page of the cache.
    """
    if checks.enabled:
        checks.check_sparse_inputs(kcache, indices, seqlens_k, block_table, q, is_causal)
    return torch.ops.vesk_mla.mha_fwd_kvcache_mla_sparse(q, kcache, kv_format, k_scale,
                                                         head_size_v, indices, seqlens_k,
                                                         block_table, softmax_scale, is_causal)


__all__ = ["get_mla_metadata", "mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla_fp8", "write_kv_cache",
           "merge_attention_partials", "mha_fwd_kvcache_mla_sparse",
           "available_devices", "cuda_module", "sim_module", "cuda_ops", "sim_ops", "sim", "checks", "set_input_checks",
           "input_checks_enabled"]
