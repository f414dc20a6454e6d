"""Checking mode: validation of the values that the operators cannot check on the host.

Key lengths, page tables and work plans live on the device. The kernels trust them: a negative
length reads as an empty sequence, a length beyond what the page-table row holds or a page id
outside the cache makes the kernel read outside the cache, and a plan made for other lengths
leaves output rows unwritten. Checking them means reading something back from the device, a
synchronisation that engines can afford only when debugging, so the mode is off by default:
VESK_MLA_CHECK_INPUTS=1 in the environment turns it on at import, and set_input_checks(flag)
at run time.

When on, vesk_mla.get_mla_metadata, vesk_mla.mha_fwd_kvcache_mla and
vesk_mla.mha_fwd_kvcache_mla_fp8 validate these values before they run any kernel and raise a
RuntimeError that names the first offending sequence; vesk_mla.mha_fwd_kvcache_mla_sparse
validates the page-table entries its index lists reach (naming the first offending token and
entry); vesk_mla.write_kv_cache validates its slots
(a slot outside the cache is a device-side assertion of the writer, which on a GPU loses the CUDA
context).
The validation is made of PyTorch tensor operations on the tensors' own device; only its verdict,
a handful of integers, is read back. Arguments of the wrong type, rank or device are left to the
operators, which refuse them with their own messages. The mode cannot run while a CUDA graph is
being captured (it synchronises); it raises instead of letting the capture fail.

Off, the package functions pay one bool test.
"""
from __future__ import annotations

import os

import torch

from ._ops import MAX_PARTITIONS, QUERY_ROWS_PER_TILE, multiprocessor_count

KEY_BLOCK = 64  # keys per block of the work plan (whatever the cache's page size)
PADDING_SLOT = -1  # a writer's token that is not stored
PLAN_ENTRIES = 5  # work-plan entries the kernels read (of 8 per row)
FIRST_SEQ_IDX, FIRST_SEQ_KEY_START, LAST_SEQ_IDX, LAST_SEQ_KEY_END, FIRST_SEQ_SPLIT_IDX = range(5)

enabled = os.environ.get("VESK_MLA_CHECK_INPUTS", "").strip().lower() in ("1", "true", "yes", "on")


def set_input_checks(flag: bool) -> None:
    """Turns the checking mode on or off for every later call (all threads)."""
    global enabled
    enabled = bool(flag)


def input_checks_enabled() -> bool:
    return enabled


def _fail(message: str):
    raise RuntimeError(f"vesk_mla input check: {message}")


def _refuse_during_capture(tensor: torch.Tensor) -> None:
    if tensor.is_cuda and torch.cuda.is_current_stream_capturing():
        _fail("the checking mode reads values back from the device and cannot run during CUDA "
              "graph capture; turn it off with vesk_mla.set_input_checks(False) to capture")


def _is_int32(t, dim: int) -> bool:
    return isinstance(t, torch.Tensor) and t.dtype == torch.int32 and t.dim() == dim


def _pages_for(lengths: torch.Tensor, page_size: int) -> torch.Tensor:
    """Pages of page_size rows (or key blocks, page_size = KEY_BLOCK) that each length spans,
    int64; a length of zero or below spans none."""
    return (lengths.clamp(min=0) + (page_size - 1)) // page_size


def _accepted_page_size(page_size: int) -> bool:
    from . import KV_CACHE_PAGE_SIZES
    return page_size in KV_CACHE_PAGE_SIZES


def _first(mask: torch.Tensor):
    """(any, flat index of the first True) of a non-empty bool tensor, on its device."""
    flat = mask.reshape(-1)
    return flat.any(), torch.argmax(flat.to(torch.int32))


def _negative_lengths(seqlens_k: torch.Tensor):
    lengths = seqlens_k.to(torch.int64)
    found, b = _first(lengths < 0)
    return [found, b, lengths[b]]


def _report_negative(b: int, value: int):
    _fail(f"sequence {b}: seqlens_k[{b}] = {value} is negative")


def check_metadata_inputs(seqlens_k) -> None:
    """Validates the key lengths of get_mla_metadata: none may be negative."""
    if not _is_int32(seqlens_k, 1) or seqlens_k.numel() == 0:
        return  # the operator refuses it, or there is nothing to check
    _refuse_during_capture(seqlens_k)
    found, b, value = torch.stack(_negative_lengths(seqlens_k)).tolist()
    if found:
        _report_negative(b, value)


def check_write_inputs(kcache, slot_mapping) -> None:
    """Validates the slots of write_kv_cache: each is -1 (padding) or a row of the cache. One
    min/max is read back; the slot named is the smallest one when it is too small, else the
    largest."""
    if (not isinstance(kcache, torch.Tensor) or kcache.dim() != 4
            or not isinstance(slot_mapping, torch.Tensor) or slot_mapping.dtype != torch.int64
            or slot_mapping.dim() != 1 or slot_mapping.numel() == 0
            or slot_mapping.device != kcache.device):
        return  # the operator refuses it, or there is nothing to check
    num_pages, page_size = kcache.shape[0], kcache.shape[1]
    if not _accepted_page_size(page_size):
        return  # the operator refuses it
    _refuse_during_capture(slot_mapping)
    num_slots = num_pages * page_size
    low, high = torch.stack(torch.aminmax(slot_mapping)).tolist()
    if low < PADDING_SLOT or high >= num_slots:
        slot = low if low < PADDING_SLOT else high
        _fail(f"slot_mapping holds slot {slot}, outside the cache: kcache has {num_pages} "
              f"pages of {page_size} rows, slots 0 to {num_slots - 1} ({PADDING_SLOT} skips a "
              "token)")


def _recompute_plan(seqlens_k: torch.Tensor, partitions: int):
    """The plan get_mla_metadata makes for these lengths with this many partitions, or None when
    it makes no plan of that size on this device. The partition count is
    max(1, sm_count // ceil(heads / 64)) with one key head, so heads = 64 * (sm_count //
    partitions) reproduces it whenever any head count does."""
    sm_count = multiprocessor_count(seqlens_k.device)
    tiles = sm_count // partitions if partitions <= sm_count else 0
    if tiles == 0 or sm_count // tiles != partitions:
        return None
    if seqlens_k.is_cuda:
        with torch.cuda.device(seqlens_k.device):
            return torch.ops.vesk_mla.get_mla_metadata(seqlens_k, QUERY_ROWS_PER_TILE * tiles, 1)
    return torch.ops.vesk_mla.get_mla_metadata(seqlens_k, QUERY_ROWS_PER_TILE * tiles, 1)


def _plan_mismatch(plan, num_splits, expected_plan, expected_splits, batch: int):
    """[differs, first partition that differs, first sequence placed differently], on the device.

    The plans are compared as the kernels read them: partitions without work only as such, and
    the end of a partition's last sequence in key blocks (a plan stays valid while a sequence
    grows inside its last key block of 64). Partitions up to the first difference agree, so both plans
    start that partition at the same place and differ in where they end it: the sequence named
    is the first one that the two plans end differently.
    """
    given = plan[:, :PLAN_ENTRIES].to(torch.int64)
    expected = expected_plan[:, :PLAN_ENTRIES].to(torch.int64)

    def has_work(rows):
        return (rows[:, FIRST_SEQ_IDX] < batch) & (rows[:, FIRST_SEQ_IDX] <= rows[:, LAST_SEQ_IDX])

    def in_blocks(rows):
        rows = rows.clone()
        rows[:, LAST_SEQ_KEY_END] = _pages_for(rows[:, LAST_SEQ_KEY_END], KEY_BLOCK)
        return rows

    work_given, work_expected = has_work(given), has_work(expected)
    same_rows = (in_blocks(given) == in_blocks(expected)).all(dim=1)
    row_ok = (work_given == work_expected) & (~work_expected | same_rows)
    row_differs, p = _first(~row_ok)
    no_sequence = torch.full_like(given[:, LAST_SEQ_IDX], batch)
    ends = torch.minimum(torch.where(work_given, given[:, LAST_SEQ_IDX], no_sequence),
                         torch.where(work_expected, expected[:, LAST_SEQ_IDX], no_sequence))
    row_seq = torch.where(row_differs, ends[p], torch.full_like(ends[p], batch))

    splits_differ, i = _first(num_splits.to(torch.int64) != expected_splits.to(torch.int64))
    split_seq = torch.where(splits_differ, (i - 1).clamp(min=0), torch.full_like(i, batch))
    seq = torch.minimum(row_seq, split_seq).clamp(max=batch - 1)
    return [row_differs | splits_differ, torch.where(row_differs, p, torch.full_like(p, -1)), seq]


def check_attention_inputs(q, kcache, seqlens_k, block_table, tile_scheduler_metadata,
                           num_splits) -> None:
    """Validates, in this order: no negative key length; no length beyond the pages that its
    page-table row holds; every page id that a sequence uses inside the cache (entries past a
    sequence's pages, and rows of length 0, may hold anything); and a work plan equal, as the
    kernels read it, to the one get_mla_metadata makes for these lengths."""
    tensors = (q, kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits)
    if not all(isinstance(t, torch.Tensor) for t in tensors) or q.dim() != 4:
        return
    batch = q.shape[0]
    if (batch == 0 or any(t.device != q.device for t in tensors) or kcache.dim() != 4
            or not _is_int32(seqlens_k, 1) or seqlens_k.shape[0] != batch
            or not _is_int32(block_table, 2) or block_table.shape[0] != batch
            or not _is_int32(tile_scheduler_metadata, 2) or tile_scheduler_metadata.shape[1] != 8
            or not 1 <= tile_scheduler_metadata.shape[0] <= MAX_PARTITIONS
            or not _is_int32(num_splits, 1) or num_splits.shape[0] != batch + 1):
        return  # the operator refuses these arguments with its own messages
    _refuse_during_capture(q)
    num_blocks, page_size, pages_per_row = kcache.shape[0], kcache.shape[1], block_table.shape[1]
    partitions = tile_scheduler_metadata.shape[0]
    if not _accepted_page_size(page_size):
        return  # the operator refuses it

    lengths = seqlens_k.to(torch.int64)
    pages = _pages_for(lengths, page_size)
    verdict = _negative_lengths(seqlens_k)

    beyond, b_cap = _first(pages > pages_per_row)
    verdict += [beyond, b_cap, lengths[b_cap]]

    if pages_per_row > 0:
        used = (torch.arange(pages_per_row, device=q.device).unsqueeze(0)
                < pages.clamp(max=pages_per_row).unsqueeze(1))
        page_ids = block_table.to(torch.int64)
        outside, flat = _first(used & ((page_ids < 0) | (page_ids >= num_blocks)))
        verdict += [outside, flat // pages_per_row, flat % pages_per_row,
                    page_ids.reshape(-1)[flat]]
    else:
        zero = torch.zeros((), dtype=torch.int64, device=q.device)
        verdict += [zero, zero, zero, zero]

    recomputed = _recompute_plan(seqlens_k, partitions)
    if recomputed is not None:
        verdict += _plan_mismatch(tile_scheduler_metadata, num_splits, *recomputed, batch)

    values = torch.stack([v.to(torch.int64) for v in verdict]).tolist()  # the one read-back
    negative, b, value, beyond, b_cap, length_cap, outside, b_page, j_page, page = values[:10]
    if negative:
        _report_negative(b, value)
    if beyond:
        _fail(f"sequence {b_cap}: seqlens_k[{b_cap}] = {length_cap} keys span "
              f"{-(-length_cap // page_size)} pages of {page_size}, but block_table rows hold "
              f"{pages_per_row}")
    if outside:
        _fail(f"sequence {b_page}: block_table[{b_page}, {j_page}] = {page} is not a page of the "
              f"cache (kcache has {num_blocks} pages)")
    if recomputed is None:
        _fail(f"tile_scheduler_metadata has {partitions} partitions, a count that "
              f"get_mla_metadata does not make on this device "
              f"({multiprocessor_count(q.device)} multiprocessors): the plan was not made here")
    plan_differs, partition, b_plan = values[10:]
    if plan_differs:
        where = f" (first in partition {partition})" if partition >= 0 else ""
        _fail(f"sequence {b_plan}: the work plan does not match seqlens_k{where}; "
              "tile_scheduler_metadata and num_splits must come from get_mla_metadata for these "
              "lengths (a sequence that grew past a page boundary needs a new plan)")


def check_sparse_inputs(kcache, indices, seqlens_k, block_table, q, is_causal) -> None:
    """Validates what the sparse attention reads through each index entry that is not skipped
    (an entry p is skipped when p < 0, p >= seqlens_k[b], or with is_causal p is past its token's
    position): its page-table entry block_table[b, p // page_size] must exist and name a page of
    the cache. The first offending token (b, s) and entry j are named."""
    tensors = (kcache, indices, seqlens_k, block_table, q)
    if not all(isinstance(t, torch.Tensor) for t in tensors):
        return
    if (q.dim() != 4 or kcache.dim() != 4 or not _is_int32(indices, 3)
            or not _is_int32(seqlens_k, 1) or not _is_int32(block_table, 2)
            or any(t.device != q.device for t in tensors)
            or indices.shape[:2] != q.shape[:2] or seqlens_k.shape[0] != q.shape[0]
            or block_table.shape[0] != q.shape[0] or indices.numel() == 0):
        return  # the operator refuses these arguments with its own messages
    _refuse_during_capture(q)
    batch, seqlen_q, topk = indices.shape
    page_size = kcache.shape[1]
    num_pages, width = kcache.shape[0], block_table.shape[1]
    if page_size <= 0:
        return
    positions = indices.to(torch.int64)
    lengths = seqlens_k.to(torch.int64).view(batch, 1, 1)
    limit = lengths.expand(batch, seqlen_q, 1)
    if is_causal and seqlen_q > 1:
        limit = lengths - (seqlen_q - 1 - torch.arange(seqlen_q, device=q.device).view(1, -1, 1))
    used = (positions >= 0) & (positions < limit)
    page_index = torch.div(positions.clamp(min=0), page_size, rounding_mode="floor")
    beyond = used & (page_index >= width)
    table = block_table.to(torch.int64)
    if width > 0:
        rows = table.unsqueeze(1).expand(batch, seqlen_q, width)
        page = torch.gather(rows, 2, page_index.clamp(max=width - 1))
    else:
        page = torch.zeros_like(positions)
    outside = used & ~beyond & ((page < 0) | (page >= num_pages))
    found_beyond, flat_beyond = _first(beyond)
    found_outside, flat_outside = _first(outside)
    values = torch.stack([found_beyond.to(torch.int64), flat_beyond.to(torch.int64),
                          found_outside.to(torch.int64), flat_outside.to(torch.int64),
                          positions.reshape(-1)[flat_beyond], positions.reshape(-1)[flat_outside],
                          page.reshape(-1)[flat_outside]]).tolist()  # the one read-back
    any_beyond, i_beyond, any_outside, i_outside, p_beyond, p_outside, bad_page = values

    def where(flat):
        b, rest = divmod(flat, seqlen_q * topk)
        s, j = divmod(rest, topk)
        return b, s, j

    if any_beyond:
        b, s, j = where(i_beyond)
        _fail(f"sequence {b}, token {s}: indices[{b}, {s}, {j}] = {p_beyond} is below "
              f"seqlens_k[{b}] but lies in page {p_beyond // page_size} of the sequence, past "
              f"the {width} entries of its block_table row (pages of {page_size} rows)")
    if any_outside:
        b, s, j = where(i_outside)
        _fail(f"sequence {b}, token {s}: indices[{b}, {s}, {j}] = {p_outside} is in "
              f"block_table[{b}, {p_outside // page_size}] = {bad_page}, which is not a page of "
              f"the cache (kcache has {num_pages} pages)")
