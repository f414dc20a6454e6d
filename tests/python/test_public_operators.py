"""The stable operators torch.ops.vesk_mla.* as engines use them: their schemas, the dispatch to
the simulated device, fake tensors and opcheck, torch.compile with dynamic shapes, the missing
backward, and a package that has only one of its two builds."""

from __future__ import annotations

import math
import subprocess
import sys
import textwrap

import pytest
import torch

import vesk_mla
from vesk_mla.testing.fixtures import shuffled_page_table
from vesk_mla.testing.reference import (HEAD_SIZE, HEAD_SIZE_V, PAGE_SIZE, compare,
                                        reference_attention, splits_per_sequence)

OPS = torch.ops.vesk_mla
SCALE = float(torch.tensor(1.0 / math.sqrt(HEAD_SIZE), dtype=torch.float32))
PLAN_COLUMNS_WRITTEN = 5  # entries 5-7 of a plan row are reserved and come back as zeros

SCHEMAS = {
    "get_mla_metadata":
        "vesk_mla::get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, "
        "int num_heads_k) -> (Tensor, Tensor)",
    "mha_fwd_kvcache_mla":
        "vesk_mla::mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor? vcache, "
        "int head_size_v, Tensor seqlens_k, Tensor block_table, float softmax_scale, "
        "bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits) -> (Tensor, Tensor)",
}


def make_call(s0, h0, seqlens, causal, dtype=torch.bfloat16, hk=1, seed=0, num_pages=None,
              device="cpu", page_size=PAGE_SIZE):
    """Arguments of one attention call, with the page table of each sequence shuffled and a
    padded slot's row (length 0) all -1; the plan is made on `device` for these lengths."""
    gen = torch.Generator().manual_seed(seed)
    pages = [-(-n // page_size) for n in seqlens]
    num_pages = num_pages or sum(pages) + 2
    width = max(max(pages), 1)
    q = torch.randn(len(seqlens), s0, h0, HEAD_SIZE, generator=gen).to(dtype)
    kcache = torch.randn(num_pages, page_size, hk, HEAD_SIZE, generator=gen).to(dtype)
    block_table = shuffled_page_table(seqlens, num_pages, gen, width=width, page_size=page_size)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    q, kcache, seqlens_k, block_table = (t.to(device) for t in (q, kcache, seqlens_k, block_table))
    plan, num_splits = vesk_mla.get_mla_metadata(seqlens_k, s0 * h0 // hk, hk)
    return (q, kcache, None, HEAD_SIZE_V, seqlens_k, block_table, SCALE, causal, plan, num_splits)


def bits(t: torch.Tensor) -> torch.Tensor:
    return t.view({2: torch.int16, 4: torch.int32}[t.element_size()])


def assert_bitwise_equal(a, b):
    for x, y in zip(a, b, strict=True):
        assert x.shape == y.shape and x.stride() == y.stride() and x.dtype == y.dtype
        assert torch.equal(bits(x), bits(y))


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_schema_is_stable_and_writes_no_argument(name):
    schema = getattr(OPS, name).default._schema
    assert str(schema) == SCHEMAS[name]
    assert not any(arg.alias_info is not None and arg.alias_info.is_write
                   for arg in schema.arguments)


def own_ops(device):
    """The operators of the build that serves `device`."""
    return vesk_mla.sim_ops if device == "cpu" else vesk_mla.cuda_ops


def test_public_operators_match_the_builds_own_operators(device):
    args = make_call(2, 32, (70, 0, 130), causal=True, device=device)
    q, kcache, _, head_size_v, seqlens_k, block_table, scale, causal, plan, num_splits = args
    own_plan = own_ops(device).get_mla_metadata(seqlens_k, 64, 1)
    assert torch.equal(own_plan[0], plan) and torch.equal(own_plan[1], num_splits)
    public = OPS.mha_fwd_kvcache_mla(*args)
    explicit_view = OPS.mha_fwd_kvcache_mla(q, kcache, kcache[..., :HEAD_SIZE_V], *args[3:])
    own = own_ops(device).mha_fwd_kvcache_mla(q, kcache, kcache[..., :HEAD_SIZE_V], *args[3:])
    assert isinstance(public, tuple) and len(public) == 2
    assert_bitwise_equal(public, explicit_view)
    assert_bitwise_equal(public, own)


def test_reserved_plan_entries_are_zero_on_dirty_memory(device):
    seqlens_k = torch.tensor([1000, 5000, 37], dtype=torch.int32, device=device)
    rows = vesk_mla.get_mla_metadata(seqlens_k, 128, 1)[0].shape[0]
    for _ in range(8):
        # Freed memory full of -1 of the plan's size, which the allocator hands out again.
        dirt = torch.full((rows, 8), -1, dtype=torch.int32, device=device)
        del dirt
        plan, _ = vesk_mla.get_mla_metadata(seqlens_k, 128, 1)
        assert torch.equal(plan[:, PLAN_COLUMNS_WRITTEN:], torch.zeros_like(plan[:, 5:]))


OPCHECK_CASES = [
    # (id, s0, h0, seqlens, causal, dtype)
    ("s1-h16", 1, 16, (70, 0, 130), False, torch.bfloat16),
    ("s2-h16-causal", 2, 16, (70, 0, 130), True, torch.float16),
    ("s1-h128", 1, 128, (300, 1, 0), True, torch.float16),
    ("s2-h128-causal", 2, 128, (65, 0, 200), True, torch.bfloat16),
    # Pages smaller than a key block (page_size last).
    ("s2-h16-causal-page16", 2, 16, (70, 0, 130), True, torch.bfloat16, 16),
    ("s1-h16-page1", 1, 16, (70, 0, 130), False, torch.float16, 1),
]


# Every check opcheck has, the static AOT dispatch (not among its defaults) included.
OPCHECK_UTILS = ("test_schema", "test_autograd_registration", "test_faketensor",
                 "test_aot_dispatch_static", "test_aot_dispatch_dynamic")


@pytest.mark.parametrize("case", OPCHECK_CASES, ids=lambda c: c[0])
def test_opcheck(case, device):
    _, s0, h0, seqlens, causal, dtype, *page_size = case
    args = make_call(s0, h0, seqlens, causal, dtype, device=device,
                     page_size=page_size[0] if page_size else PAGE_SIZE)
    seqlens_k = args[4]
    for op, op_args in ((OPS.get_mla_metadata.default, (seqlens_k, s0 * h0, 1)),
                        (OPS.mha_fwd_kvcache_mla.default, args)):
        results = torch.library.opcheck(op, op_args, test_utils=OPCHECK_UTILS)
        assert results == {name: "SUCCESS" for name in OPCHECK_UTILS}


def test_fake_results_have_the_real_strides(device):
    for s0, h0, hk, page_size in [(1, 128, 1, PAGE_SIZE), (2, 128, 1, 16), (2, 32, 2, 1),
                                  (3, 4, 4, PAGE_SIZE)]:
        args = make_call(s0, h0, (70, 5), causal=True, hk=hk, device=device,
                         page_size=page_size)
        real = OPS.mha_fwd_kvcache_mla(*args)
        with torch._subclasses.FakeTensorMode() as mode:
            fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]
            fake = OPS.mha_fwd_kvcache_mla(*fake_args)
        for r, f in zip(real, fake, strict=True):
            assert (f.shape, f.stride(), f.dtype) == (r.shape, r.stride(), r.dtype)


class DecodeStep(torch.nn.Module):
    """One decode step of a small MLA layer as an engine writes it: plan, attention, and the
    value up-projection of the 512-wide result."""

    def __init__(self, heads, out_features=64):
        super().__init__()
        gen = torch.Generator().manual_seed(1)
        self.heads = heads
        self.w_uv = torch.nn.Parameter(
            (torch.randn(heads, HEAD_SIZE_V, out_features, generator=gen) * 0.05).bfloat16(),
            requires_grad=False)

    def forward(self, q, kcache, seqlens_k, block_table):
        s0, h0, hk = q.shape[1], q.shape[2], kcache.shape[2]
        plan, num_splits = vesk_mla.get_mla_metadata(seqlens_k, s0 * h0 // hk, hk)
        out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, None, HEAD_SIZE_V, seqlens_k,
                                                block_table, SCALE, True, plan, num_splits)
        return torch.einsum("bshc,hcd->bshd", out, self.w_uv), lse


def test_compiled_decode_step_is_bitwise_eager_across_batches_and_lengths(device):
    step = DecodeStep(heads=16).to(device)
    compiled = torch.compile(step, fullgraph=True, backend="inductor")
    calls = [(70, 130), (1, 64, 300), (0, 200, 65, 9, 128)]
    with torch._dynamo.config.patch(error_on_recompile=True):
        for seed, seqlens in enumerate(calls):
            # One cache for all steps; batch size, lengths and page-table width change.
            args = make_call(2, 16, seqlens, True, seed=seed, num_pages=16, device=device)
            q, kcache, _, _, seqlens_k, block_table, *_ = args
            for t, dims in ((q, (0,)), (seqlens_k, (0,)), (block_table, (0, 1))):
                for d in dims:
                    torch._dynamo.mark_dynamic(t, d)
            eager = step(q, kcache, seqlens_k, block_table)
            traced = compiled(q, kcache, seqlens_k, block_table)
            assert_bitwise_equal(eager, traced)
            # The attention inside is right, not only repeatable.
            out, lse = vesk_mla.mha_fwd_kvcache_mla(*args)
            ref = reference_attention(*(t.cpu() for t in (q, kcache, block_table, seqlens_k)),
                                      SCALE, True)
            result = compare(out.cpu(), lse.cpu(), ref, torch.bfloat16,
                             splits_per_sequence(args[-1].cpu()))
            assert result.ok, result.message
            assert torch.equal(eager[1], lse)


def test_backward_raises_a_clear_error(device):
    args = list(make_call(1, 16, (70, 3), causal=False, device=device))
    args[0].requires_grad_(True)
    assert torch._C._dispatch_has_kernel_for_dispatch_key("vesk_mla::mha_fwd_kvcache_mla",
                                                          "Autograd")
    # With a query that requires grad, opcheck's autograd check runs (it skips otherwise).
    torch.library.opcheck(OPS.mha_fwd_kvcache_mla.default, tuple(args),
                          test_utils=("test_autograd_registration",))
    out, lse = vesk_mla.mha_fwd_kvcache_mla(*args)
    assert out.requires_grad
    with pytest.raises(RuntimeError, match="mha_fwd_kvcache_mla has no backward"):
        (out.float().sum() + lse.sum()).backward()
    with torch.no_grad():
        assert not vesk_mla.mha_fwd_kvcache_mla(*args)[0].requires_grad


def _run_with_build_info(cuda_module, sim_module, body):
    """Runs `body` in a fresh interpreter whose package sees the given module names."""
    info = vesk_mla._build_info
    cuda = repr(info.CUDA_MODULE if cuda_module else None)
    sim = repr(info.SIM_MODULE if sim_module else None)
    script = textwrap.dedent(f"""
        import sys, types
        import torch
        info = types.ModuleType("vesk_mla._build_info")
        info.CUDA_MODULE, info.SIM_MODULE, info.VERSION = {cuda}, {sim}, {info.VERSION!r}
        sys.modules["vesk_mla._build_info"] = info
        import vesk_mla
    """) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("cuda_module, sim_module, served, refused, reason", [
    (True, False, "('cuda',)", "cpu", "this build has no simulated device"),
    (False, True, "('cpu',)", "cuda", "this build has no sm_90a module"),
])
def test_package_with_one_build_imports_and_names_the_missing_device(cuda_module, sim_module,
                                                                     served, refused, reason):
    body = f"""
        print(vesk_mla.available_devices())
        seqlens_k = torch.zeros(2, dtype=torch.int32)
        if {refused!r} == "cpu":
            try:
                vesk_mla.get_mla_metadata(seqlens_k, 16, 1)
            except RuntimeError as exc:
                print(exc)
        else:
            print(vesk_mla.get_mla_metadata(seqlens_k, 16, 1)[1].tolist())
    """
    result = _run_with_build_info(cuda_module, sim_module, body)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == served
    if refused == "cpu":
        assert lines[1] == f"vesk_mla cannot serve cpu tensors: {reason} (built without " \
                           "Boost.Context, or with VESK_BUILD_SIM=OFF)"
    else:
        assert lines[1] == "[0, 1, 2]"
