"""Fixtures that build the arguments of attention calls: a shuffled page table, and the work
plan of a given partition count made on the simulated device."""

from __future__ import annotations

from typing import Callable, Sequence, Union

import torch

import vesk_mla

from .reference import PAGE_SIZE, pages_of

DEFAULT_SM_COUNT = 132  # the simulated device's multiprocessor count, an H800's
QUERY_TILE = 64         # regrouped query rows of one attention block


def shuffled_page_table(seqlens: Sequence[int], num_blocks: int, generator: torch.Generator,
                        width: int | None = None,
                        unused: Union[int, Callable[[tuple[int, int]], torch.Tensor]] = -1,
                        page_size: int = PAGE_SIZE) -> torch.Tensor:
    """An int32 page table (B, width) whose rows hold the sequences' pages in the order of one
    random permutation of the cache's `num_blocks` pages, as an engine's free list hands them
    out: no page is used twice, and a sequence's pages are scattered over the cache.

    `width` defaults to the longest sequence's pages (of `page_size` rows). The entries past a
    sequence's pages hold `unused`: a value, or a function of the table's shape that draws them
    (after the permutation, from whatever generator it uses)."""
    pages = [pages_of(n, page_size) for n in seqlens]
    assert sum(pages) <= num_blocks, (pages, num_blocks)
    order = torch.randperm(num_blocks, generator=generator).to(torch.int32)
    shape = (len(pages), max(pages, default=0) if width is None else width)
    table = (torch.full(shape, unused, dtype=torch.int32) if isinstance(unused, int)
             else unused(shape).to(torch.int32))
    start = 0
    for b, n in enumerate(pages):
        table[b, :n] = order[start:start + n]
        start += n
    return table


def sm_count_for(partitions: int | None, rows_per_key_head: int, num_heads_k: int) -> int:
    """The multiprocessor count for which get_mla_metadata makes `partitions` partitions (None:
    the default count)."""
    if partitions is None:
        return DEFAULT_SM_COUNT
    return partitions * num_heads_k * (-(-rows_per_key_head // QUERY_TILE))


def make_plan(case, seqlens_k: torch.Tensor):
    """The work plan of a test case (anything with the fields s0, h0, hk and partitions: query
    rows, query heads, key heads, and the partition count or None for the default simulated
    device; and optionally sm_count, a multiprocessor count to plan for instead), made on the
    simulated device through its multiprocessor count and handed to seqlens_k's device. The plan
    is integer arithmetic, the same on every device, so each device runs the case's own plan (a
    GPU's plan for its own multiprocessor count is checked in the plan tests)."""
    rows = case.s0 * (case.h0 // case.hk)
    sms = getattr(case, "sm_count", None) or sm_count_for(case.partitions, rows, case.hk)
    with vesk_mla.sim.sm_count_set_to(sms):
        plan, num_splits = vesk_mla.get_mla_metadata(seqlens_k.cpu(), rows, case.hk)
    expected = max(1, sms // case.hk // (-(-rows // QUERY_TILE)))
    assert plan.shape == (expected, 8) and plan.dtype == torch.int32
    assert num_splits.shape == (seqlens_k.shape[0] + 1,) and num_splits.dtype == torch.int32
    return plan.to(seqlens_k.device), num_splits.to(seqlens_k.device)
