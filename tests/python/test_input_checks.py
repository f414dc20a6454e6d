"""The checking mode (vesk_mla.checks) on the simulated device: what it refuses, naming the first
offending sequence; what it accepts and computes correctly; that it is off by default, follows
VESK_MLA_CHECK_INPUTS at import and set_input_checks at run time; and what the operators do with
the same values when it is off."""
from __future__ import annotations

import math
import os
import re
import subprocess
import sys

import pytest
import torch

import vesk_mla
from vesk_mla.testing.fixtures import shuffled_page_table
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare, named_generator,
                                        pages_of, reference_attention, splits_per_sequence)

SCALE = float(torch.tensor(1.0 / math.sqrt(HEAD_SIZE), dtype=torch.float32))
SEQLENS = (100, 3000, 640, 0, 65)
HEADS = 16
TABLE_WIDTH = 50  # page-table entries per sequence: 47 are used by the longest one


@pytest.fixture
def checks_on():
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(True)
    yield
    vesk_mla.set_input_checks(previous)


def _plan(seqlens_k, heads=HEADS):
    return vesk_mla.get_mla_metadata(seqlens_k, heads, 1)


def make_call(seqlens=SEQLENS, dtype=torch.bfloat16, seed="checks", page_size=PAGE_SIZE,
              table_width=TABLE_WIDTH):
    """Arguments of a valid call: shuffled pages, every unused page-table entry holds garbage
    (negative or far beyond the cache), as engines leave them."""
    gen = named_generator(seed)
    pages = [pages_of(n, page_size) for n in seqlens]
    num_blocks = sum(pages) + 2
    kcache = torch.randn(num_blocks, page_size, 1, HEAD_SIZE, generator=gen).to(dtype)
    q = torch.randn(len(seqlens), 1, HEADS, HEAD_SIZE, generator=gen).to(dtype)
    table = shuffled_page_table(
        seqlens, num_blocks, gen, width=table_width,
        unused=lambda shape: torch.randint(-2**31, 2**31 - 1, shape, generator=gen,
                                           dtype=torch.int64),
        page_size=page_size)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    plan, num_splits = _plan(seqlens_k)
    return dict(q=q, kcache=kcache, vcache=kcache[..., :HEAD_SIZE_V], head_size_v=HEAD_SIZE_V,
                seqlens_k=seqlens_k, block_table=table, softmax_scale=SCALE, is_causal=False,
                tile_scheduler_metadata=plan, num_splits=num_splits)


def run(args):
    return vesk_mla.mha_fwd_kvcache_mla(**args)


def check_against_reference(args, out, lse):
    ref = reference_attention(args["q"], args["kcache"], args["block_table"], args["seqlens_k"],
                              args["softmax_scale"], args["is_causal"])
    result = compare(out, lse, ref, args["q"].dtype, splits_per_sequence(args["num_splits"]))
    assert result.ok, result.message


def _with_lengths(args, lengths):
    return dict(args, seqlens_k=torch.tensor(lengths, dtype=torch.int32))


def _with_page(args, b, j, page):
    table = args["block_table"].clone()
    table[b, j] = page
    return dict(args, block_table=table)


def _other_plan(args, lengths):
    """The plan of other lengths, with the call's own lengths."""
    plan, num_splits = _plan(torch.tensor(lengths, dtype=torch.int32))
    return dict(args, tile_scheduler_metadata=plan, num_splits=num_splits)


def _grown_past_a_page(args):
    """Sequence 2 grows from 640 to 641 keys: a new page (one the cache has spare)."""
    return dict(_with_page(args, 2, 10, 62),
                seqlens_k=torch.tensor([100, 3000, 641, 0, 65], dtype=torch.int32))


def _plan_of_100_partitions(args):
    with vesk_mla.sim.sm_count_set_to(100):
        plan, num_splits = _plan(args["seqlens_k"])
    return dict(args, tile_scheduler_metadata=plan, num_splits=num_splits)


def _splits_shifted(args):
    num_splits = args["num_splits"].clone()
    num_splits[3:] += 1
    return dict(args, num_splits=num_splits)


def _split_index_changed(args):
    """Partition 20, inside sequence 1, claims to hold another of its pieces: only the split
    index differs, the entry that tells the kernels which partial-result slot to write."""
    plan = args["tile_scheduler_metadata"].clone()
    assert plan[20, :5].tolist() == [1, 1152, 1, 1216, 18]
    plan[20, vesk_mla.checks.FIRST_SEQ_SPLIT_IDX] += 1
    return dict(args, tile_scheduler_metadata=plan)


# Refused in the checking mode, each with the message that names the first offending sequence.
REFUSED = [
    ("negative-length", lambda a: _with_lengths(a, [100, 3000, -3, 0, 65]),
     "sequence 2: seqlens_k[2] = -3 is negative"),
    ("first-of-two-negative", lambda a: _with_lengths(a, [100, -2**31, -1, 0, 65]),
     "sequence 1: seqlens_k[1] = -2147483648 is negative"),
    ("beyond-the-page-table-row", lambda a: _with_lengths(a, [100, 3000, 640, 0, 50 * 64 + 1]),
     "sequence 4: seqlens_k[4] = 3201 keys span 51 pages of 64, but block_table rows hold 50"),
    ("page-beyond-the-cache", lambda a: _with_page(a, 2, 9, 63),
     "sequence 2: block_table[2, 9] = 63 is not a page of the cache (kcache has 63 pages)"),
    ("negative-page", lambda a: _with_page(a, 0, 1, -1),
     "sequence 0: block_table[0, 1] = -1 is not a page of the cache (kcache has 63 pages)"),
    ("grew-past-a-page-boundary", lambda a: _other_plan(_grown_past_a_page(a), SEQLENS),
     "sequence 2: the work plan does not match seqlens_k (first in partition 59); "
     "tile_scheduler_metadata and num_splits must come from get_mla_metadata for these lengths "
     "(a sequence that grew past a page boundary needs a new plan)"),
    ("split-offsets-of-another-plan", _splits_shifted,
     "sequence 2: the work plan does not match seqlens_k; tile_scheduler_metadata and num_splits "
     "must come from get_mla_metadata for these lengths (a sequence that grew past a page "
     "boundary needs a new plan)"),
    ("split-index-of-another-piece", _split_index_changed,
     "sequence 1: the work plan does not match seqlens_k (first in partition 20); "
     "tile_scheduler_metadata and num_splits must come from get_mla_metadata for these lengths "
     "(a sequence that grew past a page boundary needs a new plan)"),
    ("plan-of-another-device", _plan_of_100_partitions,
     "tile_scheduler_metadata has 100 partitions, a count that get_mla_metadata does not make on "
     "this device (132 multiprocessors): the plan was not made here"),
]


@pytest.mark.parametrize("mutation, message", [(m, msg) for _, m, msg in REFUSED],
                         ids=[name for name, _, _ in REFUSED])
def test_refused_with_the_first_offending_sequence(checks_on, mutation, message):
    args = mutation(make_call())
    with pytest.raises(RuntimeError) as exc:
        run(args)
    assert str(exc.value) == "vesk_mla input check: " + message


def test_checks_run_in_order(checks_on):
    """A negative length, then a length beyond the page-table row, then a page outside the cache,
    then the plan: with all four wrong, each fix reveals the next."""
    args = make_call()
    grown = _grown_past_a_page(args)
    plan_args = _other_plan(grown, SEQLENS)
    bad = dict(plan_args, seqlens_k=torch.tensor([100, 3000, 640, -1, 50 * 64 + 1],
                                                 dtype=torch.int32),
               block_table=_with_page(grown, 1, 0, 10**6)["block_table"])
    expected = ["is negative", "keys span", "is not a page of the cache", "work plan does not"]
    for step, fragment in enumerate(expected):
        with pytest.raises(RuntimeError, match=fragment):
            run(bad)
        if step == 0:
            bad["seqlens_k"] = torch.tensor([100, 3000, 640, 0, 50 * 64 + 1], dtype=torch.int32)
        elif step == 1:
            bad["seqlens_k"] = grown["seqlens_k"]
        elif step == 2:
            bad["block_table"] = grown["block_table"]
    plan, num_splits = _plan(grown["seqlens_k"])
    bad.update(tile_scheduler_metadata=plan, num_splits=num_splits)
    check_against_reference(bad, *run(bad))


def test_metadata_refuses_negative_lengths(checks_on):
    with pytest.raises(RuntimeError, match="^vesk_mla input check: sequence 3: seqlens_k\\[3\\] = "
                                           "-64 is negative$"):
        vesk_mla.get_mla_metadata(torch.tensor([1, 2, 3, -64, -1], dtype=torch.int32), 16, 1)


def _grew_inside_its_last_page(args):
    return dict(args, seqlens_k=torch.tensor([127, 3000, 600, 0, 65], dtype=torch.int32))


def _plan_for_128_heads(args):
    plan, num_splits = _plan(args["seqlens_k"], heads=128)  # 66 partitions
    return dict(args, tile_scheduler_metadata=plan, num_splits=num_splits)


def _plan_for_more_query_tiles_than_multiprocessors(args):
    heads = 64 * (vesk_mla.sim.sm_count() + 1)
    plan, num_splits = _plan(args["seqlens_k"], heads=heads)  # one partition
    assert plan.shape[0] == 1
    return dict(args, tile_scheduler_metadata=plan, num_splits=num_splits)


def _padded_rows_of_garbage(args):
    table = args["block_table"].clone()
    table[3] = torch.tensor([-7, 10**9] * (TABLE_WIDTH // 2), dtype=torch.int32)
    return dict(args, block_table=table)


# Accepted in the checking mode and computed correctly.
ACCEPTED = [
    ("as-made", lambda a: a),
    # The plan counts keys in blocks: lengths that move inside their last page keep it valid.
    ("grew-inside-its-last-page", _grew_inside_its_last_page),
    # A plan of another size that get_mla_metadata makes on this device is as valid.
    ("plan-for-other-heads", _plan_for_128_heads),
    # So is the one-partition plan of a call with more query tiles than multiprocessors.
    ("plan-for-more-query-tiles-than-multiprocessors",
     _plan_for_more_query_tiles_than_multiprocessors),
    # Rows of length 0 and entries past a sequence's pages may hold anything.
    ("padded-rows-of-garbage", _padded_rows_of_garbage),
]


@pytest.mark.parametrize("mutation", [m for _, m in ACCEPTED], ids=[n for n, _ in ACCEPTED])
def test_accepted_and_correct(checks_on, mutation):
    args = mutation(make_call())
    check_against_reference(args, *run(args))


# Pages of 16 rows: the page table is read in pages of the cache, the plan in key blocks of 64.
SMALL_PAGE = 16
SMALL_PAGE_SEQLENS = (100, 300, 0, 17)  # 7, 19, 0 and 2 pages of 16
SMALL_PAGE_TABLE_WIDTH = 20


def small_page_call():
    return make_call(SMALL_PAGE_SEQLENS, seed="checks-page16", page_size=SMALL_PAGE,
                     table_width=SMALL_PAGE_TABLE_WIDTH)


def _grew_into_a_new_page_of_16(args):
    """Sequence 0 grows from 100 to 120 keys: into its 8th page of 16 (one the cache has spare),
    inside its second key block of 64, so that the plan stays valid."""
    spare = args["kcache"].shape[0] - 1
    return dict(_with_page(args, 0, 7, spare),
                seqlens_k=torch.tensor([120, 300, 0, 17], dtype=torch.int32))


SMALL_PAGE_CHECKS = [
    ("as-made", lambda a: a, None),
    ("grew-into-a-new-page", _grew_into_a_new_page_of_16, None),
    ("beyond-the-page-table-row", lambda a: _with_lengths(a, [100, 321, 0, 17]),
     "sequence 1: seqlens_k[1] = 321 keys span 21 pages of 16, but block_table rows hold 20"),
    # 120 keys use entry 7 of row 0, which holds garbage.
    ("grew-onto-an-unused-entry", lambda a: _with_lengths(a, [120, 300, 0, 17]),
     "sequence 0: block_table[0, 7] = "),
    ("page-beyond-the-cache", lambda a: _with_page(a, 3, 1, 30),
     "sequence 3: block_table[3, 1] = 30 is not a page of the cache (kcache has 30 pages)"),
]


@pytest.mark.parametrize("mutation, message", [(m, msg) for _, m, msg in SMALL_PAGE_CHECKS],
                         ids=[name for name, _, _ in SMALL_PAGE_CHECKS])
def test_pages_of_16(checks_on, mutation, message):
    args = mutation(small_page_call())
    if message is None:
        check_against_reference(args, *run(args))
        return
    with pytest.raises(RuntimeError) as exc:
        run(args)
    assert str(exc.value).startswith("vesk_mla input check: " + message)


def test_arguments_the_operator_refuses_keep_its_messages(checks_on):
    """Values of the wrong type, rank or device are not inspected: the operator's argument
    checks report them, with their own messages."""
    args = make_call()
    cases = [
        (dict(seqlens_k=args["seqlens_k"].long()), "seqlens_k must have dtype int32"),
        (dict(block_table=args["block_table"].long()), "block_table must have dtype torch.int32"),
        (dict(num_splits=args["num_splits"][:-1].contiguous()),
         re.escape("num_splits must have batch_size + 1 entries")),
        (dict(tile_scheduler_metadata=args["tile_scheduler_metadata"][:, :7].contiguous()),
         re.escape("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize")),
        (dict(seqlens_k=args["seqlens_k"].to("meta")), "meta|Meta"),
    ]
    for change, message in cases:
        with pytest.raises((RuntimeError, NotImplementedError), match=message):
            run(dict(args, **change))


def test_results_do_not_depend_on_the_mode(checks_on):
    args = make_call(dtype=torch.float16)
    checked = run(args)
    vesk_mla.set_input_checks(False)
    unchecked = run(args)
    for a, b in zip(checked, unchecked):
        assert torch.equal(a.view(torch.int16) if a.element_size() == 2 else a.view(torch.int32),
                           b.view(torch.int16) if b.element_size() == 2 else b.view(torch.int32))


def test_off_the_package_functions_do_not_look(monkeypatch):
    """Off, the package functions reach the operators without calling the checks."""
    def refuse(*args, **kwargs):
        raise AssertionError("checks called while off")

    monkeypatch.setattr(vesk_mla.checks, "check_attention_inputs", refuse)
    monkeypatch.setattr(vesk_mla.checks, "check_metadata_inputs", refuse)
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(False)
    try:
        args = make_call()
        vesk_mla.get_mla_metadata(args["seqlens_k"], HEADS, 1)
        run(args)
    finally:
        vesk_mla.set_input_checks(previous)


def test_off_negative_lengths_read_as_empty_sequences():
    """Without the checking mode the kernels take a negative length for an empty sequence: its
    rows come back as zeros with lse +inf (no error can be raised without reading it back)."""
    previous = vesk_mla.input_checks_enabled()
    vesk_mla.set_input_checks(False)
    try:
        args = make_call()
        args = dict(args, seqlens_k=torch.tensor([100, 3000, -640, 0, 65], dtype=torch.int32))
        plan, num_splits = _plan(args["seqlens_k"])
        out, lse = run(dict(args, tile_scheduler_metadata=plan, num_splits=num_splits))
    finally:
        vesk_mla.set_input_checks(previous)
    assert torch.all(out[2] == 0) and torch.all(lse[2] == math.inf)
    assert torch.all(torch.isfinite(lse[[0, 1, 4]]))


@pytest.mark.parametrize("value, expected", [("1", True), (None, False)])
def test_environment_variable_read_at_import(value, expected):
    env = {k: v for k, v in os.environ.items() if k != "VESK_MLA_CHECK_INPUTS"}
    if value is not None:
        env["VESK_MLA_CHECK_INPUTS"] = value
    code = ("import torch, vesk_mla; print(vesk_mla.input_checks_enabled()); "
            "vesk_mla.set_input_checks(not vesk_mla.input_checks_enabled()); "
            "print(vesk_mla.input_checks_enabled())")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True)
    assert done.stdout.split() == [str(expected), str(not expected)]
