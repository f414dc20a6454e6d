"""The real module's operators are safe to capture in a CUDA graph: the host code they reach never
synchronises, never copies or sets memory synchronously, never reads device data on the host and
allocates only through PyTorch's caching allocator.

Checked without a GPU, on the built module: its imported CUDA runtime functions, and the static
call graph of its host code from the operators' entry points (direct calls and tail jumps in the
x86 disassembly), whose reachable imported functions must avoid every synchronising or
synchronously copying call of the CUDA runtime and of PyTorch.
"""

from __future__ import annotations

import functools
import re
import shutil
import subprocess

import pytest

import vesk_mla

# CUDA runtime calls that block the host, copy or set memory synchronously, or allocate outside
# PyTorch's caching allocator. Their asynchronous forms (cudaMemcpyAsync, ...) are not listed.
FORBIDDEN_RUNTIME = re.compile(
    r"^cuda(DeviceSynchronize|StreamSynchronize|EventSynchronize|StreamQuery"
    r"|Memcpy|Memcpy2D|Memcpy3D|MemcpyPeer|MemcpyToSymbol|MemcpyFromSymbol|Memset|Memset2D"
    r"|Memset3D|Malloc|MallocHost|MallocManaged|MallocPitch|Malloc3D|MallocArray|MallocAsync"
    r"|HostAlloc|HostRegister|Free|FreeHost|FreeAsync|DeviceReset|DeviceSetLimit)$")
# PyTorch functions with the same effect: synchronising streams or devices, reading a value back
# (item, nonzero, comparisons returning host booleans) or copying across devices.
FORBIDDEN_TORCH = re.compile(
    r"(synchronize|memcpy_and_sync|_local_scalar_dense|::item\b|Tensor::item|_ops::nonzero"
    r"|_ops::is_nonzero|_ops::equal|_ops::allclose|_ops::_to_copy|_ops::to_|_ops::copy_"
    r"|_ops::cpu|_ops::tolist|raw_alloc|emptyCache)", re.IGNORECASE)
# Every function of the module that names an operator: the host functions, the public wrappers
# (where not inlined), and the boxed and unboxed kernel functors that the dispatcher calls.
ENTRY_POINTS = re.compile(r"get_mla_metadata|mha_fwd_kvcache_mla|write_kv_cache|merge_attention_partials")


def _tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} (binutils) not found")
    return path


@functools.cache
def module_path() -> str:
    if vesk_mla.cuda_module is None:
        pytest.fail("the real module is not built")
    return vesk_mla.cuda_module.__file__


@functools.cache
def imported_functions() -> list[str]:
    out = subprocess.run([_tool("nm"), "-D", "--undefined-only", "-C", module_path()],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(None, 1)[1].split("@")[0] for line in out.splitlines() if " U " in line]


@functools.cache
def call_graph(path: str | None = None) -> tuple[dict[str, set[str]], set[str]]:
    """Direct calls and jumps between the functions of a shared object (the real module by
    default), and the names of its imports (PLT stubs), from objdump's disassembly with demangled
    names."""
    out = subprocess.run([_tool("objdump"), "-d", "-C", "--no-show-raw-insn",
                          path or module_path()],
                         check=True, capture_output=True, text=True).stdout
    graph: dict[str, set[str]] = {}
    imports: set[str] = set()
    current = None
    header = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    branch = re.compile(r"\s(?:call|jmp)\s+[0-9a-f]+ <(.+?)(?:\+0x[0-9a-f]+)?>$")
    for line in out.splitlines():
        m = header.match(line)
        if m:
            current = m.group(1)
            if current.endswith("@plt"):
                imports.add(current[: -len("@plt")])
            graph.setdefault(current, set())
            continue
        m = branch.search(line)
        if m and current is not None and m.group(1) != current:
            graph[current].add(m.group(1))
    return graph, imports


def reachable_imports(roots) -> set[str]:
    graph, imports = call_graph()
    seen, stack = set(), list(roots)
    while stack:
        fn = stack.pop()
        if fn in seen:
            continue
        seen.add(fn)
        stack.extend(graph.get(fn, ()))
    return {fn[: -len("@plt")] for fn in seen if fn.endswith("@plt")}


def _forbidden(names) -> list[str]:
    return sorted(n for n in names
                  if FORBIDDEN_RUNTIME.match(n.split("(")[0]) or FORBIDDEN_TORCH.search(n))


def test_module_keeps_its_symbol_table():
    graph, _ = call_graph()
    hosts = {fn.split(" [clone")[0] for fn in graph
             if re.match(r"(get_mla_metadata|mha_fwd_kvcache_mla|write_kv_cache)\(", fn)}
    assert len(hosts) == 3, f"host operators found: {hosts}"


def test_operators_reach_no_synchronising_call():
    graph, _ = call_graph()
    roots = [fn for fn in graph if ENTRY_POINTS.search(fn)]
    reached = reachable_imports(roots)
    # The CUDA runtime is linked dynamically, so its calls are visible as imports (synchronising
    # ones among them: PyTorch's device-guard implementation has them, unreached).
    assert any(fn.startswith("cuda") for fn in imported_functions())
    # The analysis sees the calls that matter: the launches and the caching allocator's
    # allocation through at::empty.
    assert any("cudaLaunchKernel" in fn for fn in reached), sorted(reached)
    assert any("empty_memory_format" in fn for fn in reached), sorted(reached)
    assert _forbidden(reached) == [], "reachable from the operators"


def test_the_analysis_finds_a_synchronisation_where_there_is_one():
    # PyTorch's device-guard implementation, compiled into the module, has a device synchronise
    # that the operators never call; rooted there, the analysis must find it.
    graph, _ = call_graph()
    roots = [fn for fn in graph if "CUDAGuardImpl::synchronizeDevice" in fn]
    assert roots, "the guard implementation is not in the module"
    assert "cudaDeviceSynchronize" in _forbidden(reachable_imports(roots))


def test_the_merge_operator_is_among_the_roots():
    graph, _ = call_graph()
    hosts = {fn.split(" [clone")[0] for fn in graph
             if re.match(r"merge_attention_partials\(", fn)}
    assert len(hosts) == 1, f"merge host operator found: {hosts}"
    reached = reachable_imports(fn for fn in graph if fn.split(" [clone")[0] in hosts)
    assert any("cudaLaunchKernel" in fn for fn in reached), sorted(reached)
    assert any("empty_memory_format" in fn for fn in reached), sorted(reached)
    assert _forbidden(reached) == [], "reachable from the merge"


def test_the_sparse_operator_is_among_the_roots():
    graph, _ = call_graph()
    # The host function itself (its local lambdas are reached from it).
    hosts = {fn.split(" [clone")[0] for fn in graph
             if re.match(r"mha_fwd_kvcache_mla_sparse\(", fn) and "{lambda" not in fn}
    assert len(hosts) == 1, f"sparse host operator found: {hosts}"
    reached = reachable_imports(fn for fn in graph if fn.split(" [clone")[0] in hosts)
    assert any("cudaLaunchKernel" in fn for fn in reached), sorted(reached)
    assert any("empty_memory_format" in fn for fn in reached), sorted(reached)
    assert _forbidden(reached) == [], "reachable from the sparse operator"
