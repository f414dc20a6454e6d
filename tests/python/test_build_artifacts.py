"""The built GPU module: what device code it carries, its kernels' resources, and its dispatcher
registration. None of this needs a GPU: the module's device code is inspected with cuobjdump and
its operators through the dispatcher."""

from __future__ import annotations

import functools
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
import torch

import vesk_mla
from test_capture_safety import call_graph

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import sass  # noqa: E402

ARCH = "sm_90a"
REGISTERS_PER_SM = 65536
ATTENTION_THREADS = 256
COMBINE_THREADS = 128
METADATA_THREADS = 32
WRITER_THREADS = 128
ATTENTION = "vesk::vesk_fwd_splitkv_mla_kernel<"
# The warp-specialised kernel of 16-bit caches with 64-row pages: a producer warpgroup and two
# math warpgroups; its instances over "fp8_576" caches with the query quantised (q_fp8).
WS_ATTENTION = "vesk::vesk_fwd_mla_ws_kernel<"
WS_TRAITS = ("vesk::attention::WarpSpecializedTraits<{e}>",
             "vesk::attention::WarpSpecializedPairTraits<{e}>",
             "vesk::attention::WarpSpecializedFp8Traits<{e}, (KvCacheFormat)1>")
# ... and over "fp8_656" caches (bf16 queries), whose producer copies from two tensor maps.
WS_GROUPED = "vesk::attention::WarpSpecializedFp8GroupedTraits<cutlass::bfloat16_t>"
WS_ATTENTION_THREADS = 384
SPARSE = "vesk::vesk_fwd_sparse_mla_kernel<"
# The token-sparse kernel with swapped operands: a token of at most 32 heads (16-bit caches) or 16
# heads (FP8 caches) padded to N, a multiple of 8.
SWAPPED = "vesk::vesk_fwd_sparse_swapped_mla_kernel<"
SWAPPED_HEADS = (8, 16, 24, 32)
SWAPPED_FP8_HEADS = (8, 16)  # over FP8 caches: at most 16 heads (attention::kMaxSwappedHeadsFp8)
COMBINE = "vesk::vesk_fwd_splitkv_mla_combine_kernel<"
METADATA = "get_mla_metadata_kernel("
WRITER = "vesk::vesk_write_kv_cache_kernel<"
WRITER_FORMATS = 3  # KvCacheFormat: plain 16-bit, FP8 flat, FP8 group-scaled
MERGE = "vesk::vesk_merge_attention_partials_kernel<"
MERGE_THREADS = 128
MERGE_TYPES = ("cutlass::bfloat16_t", "cutlass::half_t", "float")
ELEMENT_TYPES = ("cutlass::bfloat16_t", "cutlass::half_t")
COMBINE_SPLITS = (32, 64, 96, 128, 160)
# Attention instances: (element type, cache layout) x causal flag x page mode; "16-bit" caches
# hold the query's type, "fp8_576" ones e4m3 codes (KvCacheFormat::kFp8Flat = 1) widened to it,
# "fp8_656" ones (kFp8GroupScaled = 2) group-scaled codes and a bf16 rope (bf16 queries only).
ATTENTION_LAYOUTS = (tuple((e, "16-bit") for e in ELEMENT_TYPES)
                     + tuple((e, "fp8_576") for e in ELEMENT_TYPES)
                     + (("cutlass::bfloat16_t", "fp8_656"),))
FP8_LAYOUTS = {"1": "fp8_576", "2": "fp8_656"}  # KvCacheFormat value -> layout
# gather::PageMode value -> how a key block finds its rows: one page, or a page per row
PAGE_MODES = {"0": "page of 64 rows", "1": "smaller pages"}
SOURCE_UNITS = ("vesk_mla_api", "vesk_fwd_mla_bf16_sm90", "vesk_fwd_mla_fp16_sm90",
                "vesk_fwd_mla_fp8_sm90", "vesk_mla_fp8_api", "vesk_fwd_mla_sparse16_sm90",
                "vesk_fwd_mla_sparse_fp8_sm90", "vesk_mla_sparse_api", "vesk_fwd_mla_metadata",
                "vesk_kv_cache_api", "vesk_write_kv_cache", "vesk_merge_partials_api",
                "vesk_merge_attention_partials")
OPERATORS = {
    "get_mla_metadata": ["seqlens_k", "num_heads_per_head_k", "num_heads_k"],
    "mha_fwd_kvcache_mla": ["q", "kcache", "vcache_", "head_size_v", "seqlens_k", "block_table",
                            "softmax_scale", "is_causal_", "tile_scheduler_metadata",
                            "num_splits"],
}


def _find_tool(name: str) -> str:
    """The CUDA binary utility `name` (PATH, the toolkit, or NVIDIA's pinned wheels)."""
    try:
        return sass.find_tool(name)
    except FileNotFoundError as exc:
        pytest.fail(str(exc))


@functools.cache
def _cuobjdump(*options: str) -> str:
    module = vesk_mla.cuda_module.__file__
    done = subprocess.run([_find_tool("cuobjdump"), *options, module], capture_output=True,
                          text=True, check=True)
    return done.stdout


@functools.cache
def _demangle(names: tuple[str, ...]) -> dict[str, str]:
    done = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                          check=True)
    return dict(zip(names, done.stdout.splitlines()))


@functools.cache
def kernel_resources() -> dict[str, dict[str, int]]:
    """Demangled kernel name -> {"REG": .., "STACK": .., "SHARED": .., "LOCAL": ..}."""
    text = _cuobjdump("--dump-resource-usage")
    found = re.findall(r"Function (\S+):\s*\n\s*(.*)", text)
    names = _demangle(tuple(name for name, _ in found))
    return {names[name]: {k: int(v) for k, v in re.findall(r"(\w+(?:\[\d+\])?):(\d+)", usage)}
            for name, usage in found}


@functools.cache
def max_threads() -> dict[str, tuple[int, ...]]:
    """Demangled kernel name -> its EIATTR_MAX_THREADS (x, y, z), where the ELF records one."""
    text = _cuobjdump("--dump-elf")
    found = {}
    for section in re.split(r"\n(?=\.nv\.info\.)", text):
        head = re.match(r"\.nv\.info\.(\S+)", section)
        attr = re.search(r"EIATTR_MAX_THREADS\s*\n\s*Format:.*\n\s*Value:\s*([0-9a-fx ]+)",
                         section)
        if head and attr:
            found[head.group(1)] = tuple(int(v, 16) for v in attr.group(1).split())
    names = _demangle(tuple(found))
    return {names[k]: v for k, v in found.items()}


@functools.cache
def kernel_units() -> set[str]:
    """The source units whose device image holds at least one kernel."""
    text = _cuobjdump("--dump-resource-usage")
    units = set()
    for section in text.split("Fatbin elf code:")[1:]:
        identifier = re.search(r"^identifier = (\S+)$", section, re.M)
        assert identifier, section
        if re.search(r"^\s*Function \S+:", section, re.M):
            units.add(Path(identifier.group(1)).stem)
    return units


def _kernels(prefix: str) -> list[str]:
    return sorted(name for name in kernel_resources() if prefix in name)


def _require_attention_kernels():
    assert _kernels(ATTENTION), "the module carries no attention kernel"
    assert _kernels(COMBINE), "the module carries no combine kernel"


# ------------------------------------------------------------------------------ device code

def test_device_code_is_sm90a_sass_only():
    elves = _cuobjdump("--list-elf", "--all-fatbin").split("\n")
    elves = [line for line in elves if line.strip()]
    assert elves, "the module carries no device code"
    for line in elves:
        assert line.endswith(f".{ARCH}.cubin"), line
    assert _cuobjdump("--list-ptx", "--all-fatbin").strip() == ""


def test_metadata_kernel_present():
    assert _kernels(METADATA) == ["get_mla_metadata_kernel(Mla_metadata_params)"]


def test_merge_kernels_present():
    assert set(_kernels(MERGE)) == {f"void {MERGE}{e}>(Vesk_merge_partials_params)"
                                    for e in MERGE_TYPES}


def test_cache_writer_kernels_present():
    assert set(_kernels(WRITER)) == {
        f"void {WRITER}{e}, (KvCacheFormat){f}>(Vesk_write_kv_cache_params)"
        for e in ELEMENT_TYPES for f in range(WRITER_FORMATS)}


PLAIN_TRAITS = r"Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, ([\w:]+), 512>"


def _traits_layout(traits: str, name: str) -> tuple[str, str]:
    """(element type, cache layout) of a dense kernel's traits."""
    found = re.fullmatch(PLAIN_TRAITS, traits)
    if found:
        return found.group(1), "16-bit"
    found = re.fullmatch(r"Vesk_fwd_kernel_traits_mla_fp8<" + PLAIN_TRAITS
                         + r", \(KvCacheFormat\)(\d)>", traits)
    assert found, name
    return found.group(1), FP8_LAYOUTS[found.group(2)]


def _sparse_instance(name: str) -> tuple[str, str]:
    """(element type, cache layout) of a token-sparse kernel's demangled name; its shared storage
    is that of its traits."""
    found = re.fullmatch(r"void " + re.escape(SPARSE)
                         + r"Vesk_fwd_kernel_traits_mla_sparse<(.+) >, "
                         r"vesk::SharedStorage<Vesk_fwd_kernel_traits_mla_sparse<(.+) > > >"
                         r"\(Vesk_fwd_mla_params\)", name)
    assert found, name
    traits, storage_traits = found.groups()
    assert storage_traits == traits, name
    return _traits_layout(traits, name)


def _swapped_instance(name: str) -> tuple[str, str, int]:
    """(element type, cache layout, N) of a swapped token-sparse kernel's demangled name; its
    shared storage is that of its traits."""
    found = re.fullmatch(r"void " + re.escape(SWAPPED)
                         + r"Vesk_fwd_kernel_traits_mla_sparse_swapped<(.+), (\d+)>, "
                         r"vesk::SwappedSparseStorage<"
                         r"Vesk_fwd_kernel_traits_mla_sparse_swapped<(.+), (\d+)> > >"
                         r"\(Vesk_fwd_mla_params\)", name)
    assert found, name
    traits, n, storage_traits, storage_n = found.groups()
    assert (storage_traits, storage_n) == (traits, n), name
    return (*_traits_layout(traits, name), int(n))


def _attention_instance(name: str) -> tuple[str, str, str, str]:
    """(element type, cache layout, causal flag, page mode) of an attention kernel's demangled
    name; the shared storage must be the one of the kernel's traits (whose stage counts size its
    buffers)."""
    found = re.fullmatch(r"void " + re.escape(ATTENTION) + r"(.+), (true|false), "
                         r"\(vesk::gather::PageMode\)(\d), "
                         r"vesk::SharedStorage<(.+) > >\(Vesk_fwd_mla_params\)", name)
    assert found, name
    traits, flag, page_mode, storage_traits = found.groups()
    assert storage_traits == traits, name
    return (*_traits_layout(traits, name), flag, PAGE_MODES[page_mode])


def test_all_kernels_present():
    _require_attention_kernels()
    attention = [_attention_instance(name) for name in _kernels(ATTENTION)]
    assert sorted(attention) == sorted((e, layout, flag, pages) for e, layout in ATTENTION_LAYOUTS
                                       for flag in ("false", "true")
                                       for pages in PAGE_MODES.values())
    # The warp-specialised kernel: single CTAs, clusters of two along the query tiles, and the
    # quantised-query key loops over "fp8_576" and "fp8_656" caches.
    assert set(_kernels(WS_ATTENTION)) == {
        f"void {WS_ATTENTION}{traits.format(e=e)}, {flag}>(Vesk_fwd_mla_params, CUtensorMap_st)"
        for traits in WS_TRAITS for e in ELEMENT_TYPES for flag in ("false", "true")} | {
        f"void {WS_ATTENTION}{WS_GROUPED}, {flag}>(Vesk_fwd_mla_params, CUtensorMap_st, "
        "CUtensorMap_st)" for flag in ("false", "true")}
    # The token-sparse kernel: one instance per layout (the causal limit is in its index mask).
    sparse = [_sparse_instance(name) for name in _kernels(SPARSE)]
    assert sorted(sparse) == sorted(ATTENTION_LAYOUTS)
    swapped = [_swapped_instance(name) for name in _kernels(SWAPPED)]
    assert sorted(swapped) == sorted((e, layout, n) for e, layout in ATTENTION_LAYOUTS
                                     for n in (SWAPPED_HEADS if layout == "16-bit"
                                               else SWAPPED_FP8_HEADS))
    assert set(_kernels(COMBINE)) == {
        f"void {COMBINE}{e}, float, long, 512, {n}>(Vesk_fwd_mla_params)"
        for e in ELEMENT_TYPES for n in COMBINE_SPLITS}
    assert len(kernel_resources()) == ((2 * len(PAGE_MODES) + 1 + len(SWAPPED_FP8_HEADS))
                                       * len(ATTENTION_LAYOUTS)
                                       + len(ELEMENT_TYPES) *
                                       (2 * len(WS_TRAITS) + len(COMBINE_SPLITS)
                                        + WRITER_FORMATS
                                        + len(SWAPPED_HEADS) - len(SWAPPED_FP8_HEADS)) + 1
                                       + len(MERGE_TYPES) + 2), \
        sorted(kernel_resources())
    # One device image per source unit, the operator units' without kernels.
    images = re.findall(r"ELF file\s+\d+: (\S+)\." + ARCH + r"\.cubin",
                        _cuobjdump("--list-elf"))
    assert sorted(images) == sorted(SOURCE_UNITS)


def test_every_kernel_unit_has_its_ptxas_check():
    """CTest compiles each source unit that holds kernels by itself and fails on a ptxas warning,
    a stack frame, spills or serialised warpgroup multiplies: the units it checks are the units
    whose device image holds a kernel, no fewer."""
    build = ROOT / "build" / "pip"
    if not (build / "CTestTestfile.cmake").exists():
        pytest.fail(f"no CTest configuration in {build}: scripts/setup builds it with the tests")
    ctest = Path(sys.executable).with_name("ctest")
    ctest = str(ctest) if ctest.exists() else shutil.which("ctest")
    assert ctest, "ctest not found"
    listing = subprocess.run([ctest, "--test-dir", str(build), "-N"], capture_output=True,
                             text=True, check=True).stdout
    checked = set(re.findall(r"Test\s+#\d+: (\w+)_ptxas$", listing, re.M))
    assert kernel_units() >= {"vesk_fwd_mla_bf16_sm90", "vesk_write_kv_cache"}
    assert checked == kernel_units()


def test_no_stack_or_local_memory():
    usage = kernel_resources()
    assert usage
    for name, resources in usage.items():
        assert resources["STACK"] == 0 and resources["LOCAL"] == 0, (name, resources)


@pytest.mark.parametrize("prefix,threads", [(ATTENTION, ATTENTION_THREADS),
                                            (WS_ATTENTION, WS_ATTENTION_THREADS),
                                            (SPARSE, ATTENTION_THREADS),
                                            (SWAPPED, ATTENTION_THREADS),
                                            (COMBINE, COMBINE_THREADS),
                                            (METADATA, METADATA_THREADS),
                                            (WRITER, WRITER_THREADS),
                                            (MERGE, MERGE_THREADS)],
                         ids=["attention", "ws-attention", "sparse", "swapped", "combine", "metadata",
                              "writer", "merge"])
def test_block_size_and_registers_fit(prefix, threads):
    if prefix in (ATTENTION, WS_ATTENTION, SPARSE, SWAPPED, COMBINE):
        _require_attention_kernels()
        assert _kernels(prefix), f"the module carries no {prefix} kernel"
    bounds = max_threads()
    for name in _kernels(prefix):
        registers = kernel_resources()[name]["REG"]
        assert registers * threads <= REGISTERS_PER_SM, (name, registers)
        if prefix in (ATTENTION, WS_ATTENTION, SPARSE):
            # Declared launch bounds: the register allocation is made for the block's threads.
            assert name in bounds, f"{name} declares no maximum block size"
        if name in bounds:
            x, y, z = bounds[name]
            assert x * y * z >= threads, (name, bounds[name])
            if prefix in (ATTENTION, WS_ATTENTION, SPARSE):
                assert x * y * z <= threads, (name, bounds[name])


# ------------------------------------------------------------------------------ dependent launches

GRIDDEP_WAIT = "ACQBULK"             # griddepcontrol.wait
GRIDDEP_LAUNCH_DEPENDENTS = "PREEXIT"  # griddepcontrol.launch_dependents
# Instructions that access global memory (loads, stores, atomics, asynchronous and bulk copies).
# A tensor-map prefetch (UTMACCTL.PF) is not one: the maps are kernel parameters.
GLOBAL_ACCESSES = {"LDG", "STG", "LD", "ST", "ATOMG", "ATOM", "RED", "LDGSTS", "UTMALDG",
                   "UBLKCP"}
# Instructions that may leave the code before a kernel's first wait for somewhere else than a
# later instruction of that code (a BRA may, and is followed to its target).
ESCAPES = {"BRX", "JMP", "JMX", "EXIT", "RET", "CALL", "BREAK"}


@functools.cache
def kernel_functions() -> dict[str, sass.Function]:
    """Demangled kernel name -> its SASS."""
    functions = {}
    with tempfile.TemporaryDirectory() as workdir:
        for cubin in sass.cubins_of(vesk_mla.cuda_module.__file__, workdir):
            functions.update(sass.parse_listing(sass.disassemble(cubin)))
    names = _demangle(tuple(functions))
    return {names[name]: fn for name, fn in functions.items()}


def kernel_sass() -> dict[str, list[str]]:
    """Demangled kernel name -> the base opcodes of its SASS, in address order."""
    return {name: [ins.base for ins in fn.instrs] for name, fn in kernel_functions().items()}


# The kernels launched as programmatic dependents of the grid before them.
DEPENDENT_KERNELS = {"attention": ATTENTION, "warp-specialised attention": WS_ATTENTION,
                     "combine": COMBINE}


@pytest.mark.parametrize("prefix", DEPENDENT_KERNELS.values(), ids=DEPENDENT_KERNELS.keys())
def test_dependent_kernels_wait_before_any_global_access(prefix):
    """The attention and combine kernels are programmatic dependent launches, which may run while
    the grid before them does: on every path from its entry each instance waits for it
    (griddepcontrol.wait) before any instruction that touches global memory, and lets its own
    dependents launch. The code before the first wait (in address order) touches no global
    memory, and every path through it reaches the wait: its branches go only to addresses up
    to the wait's, and nothing in it exits, calls or jumps elsewhere."""
    _require_attention_kernels()
    for name in _kernels(prefix):
        fn = kernel_functions()[name]
        ops = [ins.base for ins in fn.instrs]
        assert GRIDDEP_WAIT in ops, f"{name} never executes griddepcontrol.wait"
        wait = ops.index(GRIDDEP_WAIT)
        before = fn.instrs[:wait]
        early = [ins.base for ins in before if ins.base in GLOBAL_ACCESSES | ESCAPES]
        assert not early, f"{name}: {early} before griddepcontrol.wait"
        past = [str(ins) for ins in before if ins.base == "BRA" and not ins.never
                and fn.labels.get(ins.target, fn.instrs[wait].addr + 1) > fn.instrs[wait].addr]
        assert not past, f"{name}: branches past griddepcontrol.wait: {past}"
        assert GRIDDEP_LAUNCH_DEPENDENTS in ops, name


def test_cache_writer_lets_its_dependents_launch_before_its_loads():
    """In a decode step the attention kernel follows the cache writer as its programmatic
    dependent: every writer instance lets it launch (griddepcontrol.launch_dependents) before its
    first global load, so that its launch overlaps the writer's run; the writer itself is an
    ordinary launch."""
    names = _kernels(WRITER)
    assert len(names) == WRITER_FORMATS * len(ELEMENT_TYPES), names
    for name in names:
        ops = kernel_sass()[name]
        assert GRIDDEP_LAUNCH_DEPENDENTS in ops and "LDG" in ops, name
        assert ops.index(GRIDDEP_LAUNCH_DEPENDENTS) < ops.index("LDG"), name
        assert GRIDDEP_WAIT not in ops, name


def test_metadata_kernel_lets_its_dependents_launch():
    """The attention kernel that follows a work plan made on the stream may launch while the plan
    is being made; the plan's kernel itself is an ordinary launch."""
    (name,) = _kernels(METADATA)
    ops = kernel_sass()[name]
    assert GRIDDEP_LAUNCH_DEPENDENTS in ops
    assert GRIDDEP_WAIT not in ops


# ------------------------------------------------------------------------------ registration

def test_real_module_imports_without_a_gpu():
    module = vesk_mla.cuda_module
    from vesk_mla import _build_info

    assert module.__name__.rsplit(".", 1)[-1] == _build_info.CUDA_MODULE
    assert re.fullmatch(r"_vesk_mla_[a-z0-9]{13}", _build_info.CUDA_MODULE)
    assert [name for name in dir(module) if not name.startswith("__")] == []


@pytest.mark.parametrize("name", sorted(OPERATORS))
def test_operators_registered_for_cuda_only(name):
    namespace = vesk_mla.cuda_module.__name__.rsplit(".", 1)[-1]
    qualified = f"{namespace}::{name}"
    assert qualified in torch._C._dispatch_get_all_op_names()
    assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CUDA")
    assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CPU")
    schema = getattr(vesk_mla.cuda_ops, name).default._schema
    assert [arg.name for arg in schema.arguments] == OPERATORS[name]
    assert [str(ret.type) for ret in schema.returns] == ["List[Tensor]"]


def test_cpu_tensors_are_turned_away_by_the_real_module():
    seqlens = torch.tensor([5, 70], dtype=torch.int32)
    with pytest.raises((NotImplementedError, RuntimeError), match="'CPU' backend"):
        vesk_mla.cuda_ops.get_mla_metadata(seqlens, 16, 1)
    metadata, num_splits = vesk_mla.sim_ops.get_mla_metadata(seqlens, 16, 1)
    assert metadata.device.type == "cpu" and num_splits.shape == (3,)

    q = torch.zeros(2, 1, 16, 576, dtype=torch.bfloat16)
    kcache = torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16)
    args = (q, kcache, kcache[..., :512], 512, seqlens, torch.zeros(2, 2, dtype=torch.int32),
            0.1, False, metadata, num_splits)
    with pytest.raises((NotImplementedError, RuntimeError), match="'CPU' backend"):
        vesk_mla.cuda_ops.mha_fwd_kvcache_mla(*args)
    out, lse = vesk_mla.sim_ops.mha_fwd_kvcache_mla(*args)
    assert out.shape == (2, 1, 16, 512) and lse.shape == (2, 16, 1)


# ------------------------------------------------------------------------ no host synchronisation

# Calls that make the host wait for the device or read device memory back. The real module's
# operators must make none, so that engines can capture them in CUDA graphs: the checking mode,
# which does read values back, lives in the Python package (vesk_mla.checks).
SYNCHRONISING_RUNTIME = re.compile(
    r"^(cudaStreamSynchronize|cudaDeviceSynchronize|cudaEventSynchronize|cudaStreamQuery|"
    r"cudaMemcpy|cudaMemcpy2D|cudaMemcpy3D|cudaMemcpyPeer|cudaMemcpyFromSymbol|cudaMemcpyToSymbol|"
    r"cudaMemset|cudaMalloc|cudaFree|cudaMallocHost|cudaHostAlloc)(@|$)")
SYNCHRONISING_TORCH = re.compile(
    r"at::_ops::(_local_scalar_dense|item|_to_copy|to_\w+|copy_|cpu|nonzero|equal|is_nonzero|"
    r"allclose|any|all|max|min)::|c10::cuda::CUDAStream::synchronize|c10::cuda::device_synchronize|"
    r"at::TensorBase::item|c10::Scalar::to")
# PyTorch's CUDA device guard (c10/cuda/impl/CUDAGuardImpl.h) defines the device-guard interface's
# synchronize functions inline; the operators' device guard instantiates them, so the module
# imports cudaDeviceSynchronize, cudaEventSynchronize and CUDAStream::synchronize. An import is
# accepted only when every function of the module that calls it belongs to that implementation.
DEVICE_GUARD_IMPLEMENTATION = "c10::cuda::impl::CUDAGuardImpl::"


def _imported_symbols(module_path: str) -> list[str]:
    done = subprocess.run(["nm", "-D", "-C", "--undefined-only", module_path],
                          capture_output=True, text=True, check=True)
    return [line.split(maxsplit=1)[1] for line in done.stdout.splitlines() if line.strip()]


def synchronising_imports(module_path: str) -> dict[str, set[str]]:
    """Imported functions of a shared object that synchronise or read device memory back, each
    with the functions of the object that call it, except those called from PyTorch's device
    guard implementation only."""
    graph, _ = call_graph(module_path)
    found = {}
    for symbol in _imported_symbols(module_path):
        if not (SYNCHRONISING_RUNTIME.search(symbol) or SYNCHRONISING_TORCH.search(symbol)):
            continue
        stub = symbol.split("@")[0] + "@plt"
        callers = {fn for fn, callees in graph.items() if stub in callees}
        if not callers or any(not fn.startswith(DEVICE_GUARD_IMPLEMENTATION) for fn in callers):
            found[symbol.split("@")[0]] = callers
    return found


def test_real_module_imports_nothing_that_synchronises():
    imported = _imported_symbols(vesk_mla.cuda_module.__file__)
    assert any(s.startswith("__cudaLaunchKernel") for s in imported)  # the listing is complete
    assert synchronising_imports(vesk_mla.cuda_module.__file__) == {}


# A shared object with a device guard's synchronize and, in the second variant, an operator that
# synchronises: the analysis must accept the first and name the operator in the second.
SYNCHRONISING_SOURCE = r"""
extern "C" int cudaDeviceSynchronize();
namespace c10::cuda::impl {
struct CUDAGuardImpl { void synchronizeDevice(signed char) const; };
void CUDAGuardImpl::synchronizeDevice(signed char) const { cudaDeviceSynchronize(); }
}  // namespace c10::cuda::impl
#ifdef OPERATOR_SYNCHRONISES
int mha_fwd_kvcache_mla(int x) { return cudaDeviceSynchronize() + x; }
#endif
"""


@pytest.mark.parametrize("operator_synchronises", [False, True])
def test_a_synchronising_call_in_a_module_is_found(tmp_path, operator_synchronises):
    compiler = shutil.which("g++") or shutil.which("c++")
    assert compiler, "no C++ compiler"
    source = tmp_path / "module.cpp"
    source.write_text(SYNCHRONISING_SOURCE)
    library = tmp_path / "module.so"
    defines = ["-DOPERATOR_SYNCHRONISES"] if operator_synchronises else []
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", *defines, "-o", str(library),
                    str(source)], check=True)
    found = synchronising_imports(str(library))
    if operator_synchronises:
        assert found == {"cudaDeviceSynchronize": {
            "c10::cuda::impl::CUDAGuardImpl::synchronizeDevice(signed char) const",
            "mha_fwd_kvcache_mla(int)"}}, found
    else:
        assert found == {}, found
