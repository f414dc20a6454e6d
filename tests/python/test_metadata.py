"""The work plan on each device: worked examples, partition counts, an independent model of the
walk over random batches, and every message of get_mla_metadata.

On the simulated device a plan of P partitions is made by setting the simulated multiprocessor
count; on a GPU, whose count is fixed, by choosing key heads and query rows that give P (and the
case is skipped where the GPU's count cannot)."""
import random
import re

import pytest
import torch

import vesk_mla

BLOCK = 64
OVERHEAD = 5
QUERY_TILE = 64
ENHANCE = ("  (Could this error message be improved?  If so, please report an enhancement request "
           "to PyTorch.)")


def plan_for(seqlens, heads_per_key_head=128, key_heads=1, device="cpu"):
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32, device=device)
    plan, num_splits = vesk_mla.get_mla_metadata(seqlens_k, heads_per_key_head, key_heads)
    assert plan.device == num_splits.device == seqlens_k.device
    return plan.cpu(), num_splits.cpu()


def gpu_sm_count():
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count


def gpu_heads_for(partitions):
    """(query rows per key head, key heads) that give `partitions` on the current GPU, or None."""
    sms = gpu_sm_count()
    for key_heads in range(1, sms + 1):
        for tiles in range(1, sms // key_heads + 1):
            if sms // key_heads // tiles == partitions:
                return QUERY_TILE * tiles, key_heads
    return None


def plan_with_partitions(seqlens, partitions, device):
    """The plan of `partitions` partitions for these lengths, made on `device`."""
    if device == "cpu":
        with vesk_mla.sim.sm_count_set_to(partitions):
            return plan_for(seqlens, heads_per_key_head=QUERY_TILE)
    heads = gpu_heads_for(partitions)
    if heads is None:
        pytest.skip(f"this GPU's multiprocessor count cannot give {partitions} partitions")
    plan, num_splits = plan_for(seqlens, *heads, device=device)
    assert plan.shape[0] == partitions
    return plan, num_splits


def rows(plan):
    return [row[:5] for row in plan.tolist()]


def model_plan(seqlens, num_partitions):
    """The walk, restated from its description: cost of a sequence = ceil(L / 64) + 5; every
    partition takes up to ceil(total / P) + 5 units; a sequence that does not fit is cut at a
    block boundary when more than the overhead is left. A length of zero or below spans no
    block; Python's integers do not overflow."""
    blocks = [max(0, -(-n // BLOCK)) for n in seqlens]
    total = sum(b + OVERHEAD for b in blocks)
    payload = -(-total // num_partitions) + OVERHEAD
    out, splits = [], [0]
    idx, placed, piece = 0, 0, 0
    for _ in range(num_partitions):
        start = (idx, placed * BLOCK, piece)
        left = payload
        while idx < len(seqlens):
            cost = blocks[idx] + OVERHEAD - placed
            if left >= cost:
                splits.append(splits[-1] + piece + 1)
                left -= cost
                idx, placed, piece = idx + 1, 0, 0
                continue
            if left - OVERHEAD > 0:
                placed += left - OVERHEAD
                piece += 1
            break
        if placed > 0:
            end = (idx, placed * BLOCK)
        else:
            end = (idx - 1, seqlens[idx - 1] if idx > 0 else 0)
        out.append([start[0], start[1], end[0], end[1], start[2]])
    return out, splits


def check_invariants(seqlens, plan_rows, splits):
    """Properties the attention and combine kernels rely on, independent of how the walk runs."""
    batch = len(seqlens)
    assert splits[0] == 0
    pieces = [0] * batch
    position = (0, 0)  # (sequence, key) where the next partition with work must start
    for first, start, last, end, split in plan_rows:
        if first >= batch or first > last:
            assert first == batch
            continue
        assert (first, start) == position, "partitions join without gap or overlap"
        assert start % BLOCK == 0 and split == pieces[first]
        for b in range(first, last + 1):
            pieces[b] += 1
        if end < seqlens[last]:
            assert end % BLOCK == 0 and end > (start if first == last else 0), "cut on a block"
            position = (last, end)
        else:
            assert end == seqlens[last]
            position = (last + 1, 0)
    assert position == (batch, 0), "every key is placed"
    assert [splits[b + 1] - splits[b] for b in range(batch)] == pieces


@pytest.mark.parametrize("seqlens, partitions, expected_rows, expected_splits", [
    ([640], 4, [[0, 0, 0, 256, 0], [0, 256, 0, 512, 1], [0, 512, 0, 640, 2], [1, 0, 0, 640, 0]],
     [0, 3]),
    ([100, 3000, 64, 0, 5000], 3,
     [[0, 0, 1, 2880, 0], [1, 2880, 4, 2176, 1], [4, 2176, 4, 5000, 1]], [0, 1, 3, 4, 5, 7]),
    ([777], 1, [[0, 0, 0, 777, 0]], [0, 1]),
    ([], 3, [[0, 0, -1, 0, 0]] * 3, [0]),
])
def test_worked_examples(seqlens, partitions, expected_rows, expected_splits, device):
    plan, num_splits = plan_with_partitions(seqlens, partitions, device)
    assert plan.shape == (partitions, 8) and plan.dtype == torch.int32
    assert rows(plan) == expected_rows
    assert num_splits.tolist() == expected_splits


def test_overview_example(device):
    if device == "cuda" and gpu_sm_count() != 132:
        pytest.skip("the example is for 132 multiprocessors")
    plan, num_splits = plan_for([1000, 5000], device=device)
    assert plan.shape[0] == 66
    assert num_splits.tolist() == [0, 8, 48]
    plan_rows = rows(plan)
    assert plan_rows[7] == [0, 896, 0, 1000, 7]
    assert all(row[0] == 2 for row in plan_rows[48:])
    check_invariants([1000, 5000], plan_rows, num_splits.tolist())


@pytest.mark.parametrize("heads, expected", [(1, 132), (64, 132), (65, 66), (128, 66), (129, 44),
                                             (192, 44), (193, 33)])
def test_partition_count(heads, expected):
    plan, _ = plan_for([100], heads_per_key_head=heads)
    assert plan.shape[0] == expected


@pytest.mark.parametrize("sms, heads, key_heads, seqlens", [
    (132, 128, 200, [5, 6]),        # 400 blocks of 2 query tiles on 200 key heads
    (132, 128 * 128, 1, [1000, 0, 64 * 300 + 1, 7]),  # a 128-token chunk of 128 heads: 256 tiles
    (132, 64 * 133, 1, [64 * 5000]),  # one tile more than multiprocessors
    (5, 192, 2, [1, 2**31 - 1, 129]),  # 3 tiles on 2 key heads, a length near 2^31
    (1, 65, 1, [300] * 4095),       # 2 tiles on one multiprocessor, the largest batch
])
def test_more_query_tiles_than_multiprocessors_make_one_partition(sms, heads, key_heads, seqlens):
    """With more query tiles x key heads than multiprocessors the plan has one partition holding
    every sequence whole (no sequence is cut, so no combine is needed), in the format of every
    other plan; the attention grid then runs in waves. The fake agrees on the shape."""
    tiles = -(-heads // QUERY_TILE)
    assert tiles * key_heads > sms
    with vesk_mla.sim.sm_count_set_to(sms):
        plan, num_splits = plan_for(seqlens, heads_per_key_head=heads, key_heads=key_heads)
        fake_plan, fake_splits = torch.ops.vesk_mla.get_mla_metadata(
            torch.tensor(seqlens, dtype=torch.int32).to("meta"), heads, key_heads)
    assert plan.shape == fake_plan.shape == (1, 8) and plan.dtype == torch.int32
    assert num_splits.shape == fake_splits.shape == (len(seqlens) + 1,)
    expected_rows, expected_splits = model_plan(seqlens, 1)
    assert rows(plan) == expected_rows == [[0, 0, len(seqlens) - 1, seqlens[-1], 0]]
    assert plan[0, 5:].tolist() == [0, 0, 0]
    assert num_splits.tolist() == expected_splits == list(range(len(seqlens) + 1))
    check_invariants(seqlens, rows(plan), num_splits.tolist())


def test_more_query_tiles_than_multiprocessors_on_the_gpu(device):
    """The same on the device itself: one key head more than the multiprocessors, and 256 query
    tiles of one key head."""
    sms = gpu_sm_count() if device == "cuda" else vesk_mla.sim.sm_count()
    for heads, key_heads in [(64, sms + 1), (128 * 128, 1)]:
        plan, num_splits = plan_for([100, 4000], heads, key_heads, device=device)
        assert rows(plan) == [[0, 0, 1, 4000, 0]]
        assert num_splits.tolist() == [0, 1, 2]


def test_partition_count_other_parts_and_key_heads():
    for sms, key_heads, heads, expected in [(78, 1, 128, 39), (114, 2, 64, 57), (160, 3, 16, 53)]:
        with vesk_mla.sim.sm_count_set_to(sms):
            plan, _ = plan_for([10], heads_per_key_head=heads, key_heads=key_heads)
        assert plan.shape[0] == expected


@pytest.mark.parametrize("seqlens, partitions", [
    ([0], 4),                      # a zero-length sequence costs the overhead and ends at key 0
    ([64 * 10, 64 * 5], 3),        # remaining payload equal to the rest of a sequence: a tie fits
    ([64, 64, 64, 64, 64, 64], 5),  # little payload left when a new sequence comes: no empty piece
    ([1, 2, 3], 50),               # more partitions than work
    ([65, 129, 6399], 7),          # lengths off the block grid
    # Lengths near 2^31: a ceiling of L + 63 would overflow 32 bits and lose the sequence.
    ([2**31 - 1], 132),
    ([2**31 - 64, 2**31 - 63, 100, 2**31 - 1], 5),
    # Costs summing beyond 32 bits: 200 sequences of 2^25 blocks each.
    ([2**31 - 1] * 100 + [2**31 - 65] * 100, 132),
    ([2**31 - 1] * 4095, 160),
    # Negative lengths span no block (the checking mode refuses them), so the walk still places
    # every sequence instead of failing its consistency check.
    ([-5, 100, -(2**31), 64, -1000000], 3),
    ([-(2**31)] * 64 + [640], 4),
])
def test_edge_cases_against_model(seqlens, partitions, device):
    plan, num_splits = plan_with_partitions(seqlens, partitions, device)
    expected_rows, expected_splits = model_plan(seqlens, partitions)
    assert rows(plan) == expected_rows
    assert num_splits.tolist() == expected_splits
    check_invariants(seqlens, rows(plan), num_splits.tolist())


def test_random_batches_against_model(device):
    rng = random.Random(20261220)
    cases = [(4095, 132)] + [(rng.randint(1, 300), rng.randint(1, 170)) for _ in range(40)]
    if device == "cuda":  # the partition counts this GPU can give
        cases = [(b, p) for b, p in cases if gpu_heads_for(p) is not None]
    for batch, partitions in cases:
        long_tail = rng.random() < 0.3
        seqlens = [rng.choice([0, rng.randint(1, 70000) if long_tail else rng.randint(1, 3000)])
                   for _ in range(batch)]
        plan, num_splits = plan_with_partitions(seqlens, partitions, device)
        expected_rows, expected_splits = model_plan(seqlens, partitions)
        assert rows(plan) == expected_rows, (batch, partitions)
        assert num_splits.tolist() == expected_splits, (batch, partitions)
        check_invariants(seqlens, rows(plan), num_splits.tolist())


def test_largest_batch_fills_every_split_offset(device):
    seqlens = [64] * 4095
    plan, num_splits = plan_for(seqlens, heads_per_key_head=16, device=device)
    assert num_splits.shape == (4096,)
    check_invariants(seqlens, rows(plan), num_splits.tolist())


@pytest.mark.parametrize("make_seqlens, heads, key_heads, message", [
    (lambda d: torch.tensor([5, 6], dtype=torch.int64, device=d), 128, 1,
     "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + ENHANCE),
    (lambda d: torch.tensor([5, 6, 7, 8], dtype=torch.int32, device=d)[::2], 128, 1,
     "Expected seqlens_k.is_contiguous() to be true, but got false." + ENHANCE),
    (lambda d: torch.tensor([5, 6, 7, 8], dtype=torch.int64, device=d)[::2], 128, 1,
     "Expected seqlens_k.is_contiguous() to be true, but got false." + ENHANCE),
    (lambda d: torch.zeros(4096, dtype=torch.int32, device=d), 128, 1,
     "get_mla_metadata supports batches of at most 4095 sequences, got 4096"),
    (lambda d: torch.ones(2, dtype=torch.int32, device=d),
     128, 0, "num_heads_k must be positive, got 0"),
    (lambda d: torch.ones(2, dtype=torch.int32, device=d),
     128, -3, "num_heads_k must be positive, got -3"),
    (lambda d: torch.ones(2, dtype=torch.int32, device=d),
     0, 1, "num_heads_per_head_k must be positive, got 0"),
    (lambda d: torch.ones(2, dtype=torch.int32, device=d), -64, 1,
     "num_heads_per_head_k must be positive, got -64"),
])
def test_argument_errors(make_seqlens, heads, key_heads, message, device):
    ops = vesk_mla.sim_ops if device == "cpu" else vesk_mla.cuda_ops
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        ops.get_mla_metadata(make_seqlens(device), heads, key_heads)


@pytest.mark.parametrize("shape", [(2, 1), (3, 0), (), (4096, 1)])
def test_lengths_of_another_rank_are_refused(shape):
    """The kernel reads batch_size lengths; a tensor of shape (B, 0) holds none of them. The rank
    is checked before any size is read."""
    seqlens = torch.ones(shape, dtype=torch.int32)
    with pytest.raises(RuntimeError) as exc:
        vesk_mla.sim_ops.get_mla_metadata(seqlens, 128, 1)
    sizes = ", ".join(str(n) for n in shape)
    assert str(exc.value).splitlines()[0] == f"seqlens_k must have shape (batch_size), got [{sizes}]"


def test_a_plan_larger_than_the_kernels_take_is_refused_up_front():
    """200 simulated multiprocessors would make a plan of 200 partitions for one key head, more
    than the attention kernels merge: get_mla_metadata refuses it (its fake too, so that tracing
    agrees) instead of returning a plan that every attention call refuses. With two key heads the
    same device makes 100."""
    seqlens = torch.ones(3, dtype=torch.int32)
    message = ("200 multiprocessors for 1 key heads of 1 query tiles each make 200 work "
               "partitions, more than the 160 the attention kernels take")
    with vesk_mla.sim.sm_count_set_to(200):
        with pytest.raises(RuntimeError) as exc:
            vesk_mla.get_mla_metadata(seqlens, 16, 1)
        assert str(exc.value).splitlines()[0] == message
        with pytest.raises(RuntimeError, match=re.escape(message)):
            torch.ops.vesk_mla.get_mla_metadata(seqlens.to("meta"), 16, 1)
        plan, _ = vesk_mla.get_mla_metadata(seqlens, 16, 2)
        assert plan.shape == (100, 8)


def test_cpu_tensor_on_the_real_operator_is_turned_away_by_the_dispatcher():
    with pytest.raises(NotImplementedError, match="CPU"):
        vesk_mla.cuda_ops.get_mla_metadata(torch.ones(2, dtype=torch.int32), 128, 1)
