// Force-included (-include vsim/cuda_sim.h) first in every translation unit of the simulated
// build. It pulls in the CUDA headers for their types (dim3, cudaError_t, cudaStream_t, the
// 16-bit float types) and then gives the CUDA C++ language words their simulated meaning, so
// kernel sources compile unchanged with the host compiler. Nothing of the real runtime library is
// linked: a call of a real runtime function is a link error in this build.
#pragma once

#ifdef __CUDA_ARCH__
#error "the simulated build must not define __CUDA_ARCH__"
#endif

#include <cuda_runtime.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdio>

#include "vsim/runtime.h"

#define VESK_SIMULATED_DEVICE 1

// Execution-space words carry no meaning on the host.
#undef __global__
#define __global__
#undef __device__
#define __device__
#undef __host__
#define __host__
#undef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#undef __launch_bounds__
#define __launch_bounds__(...)
#undef __grid_constant__
#define __grid_constant__
// A compile-time cluster shape cannot reach the simulated launch from a kernel declaration:
// cluster kernels take their shape from the launch attribute (vesk::platform::launch_ex) or the
// kernel attribute cudaFuncAttributeRequiredClusterWidth/Height/Depth, in both builds.
#undef __cluster_dims__
#define __cluster_dims__(...) \
  _Pragma("GCC error \"__cluster_dims__ has no simulated meaning: give the cluster shape as a launch attribute\"")

// Static shared memory is per block: every fiber of a block runs on the same worker OS thread,
// and a worker runs one block at a time, so thread-local storage of the worker is exactly the
// storage of the block it is running.
#undef __shared__
#define __shared__ static thread_local

// Built-in variables.
#define threadIdx (::vsim::this_thread().thread_idx)
#define blockIdx (::vsim::this_thread().block_idx)
#define blockDim (::vsim::this_thread().block_dim)
#define gridDim (::vsim::this_thread().grid_dim)

// Warp-collective and aligned instructions are told apart by their call site in kernel code (see
// vsim/runtime.h), so these wrappers are always inlined into it.
__forceinline__ void __syncthreads() { ::vsim::syncthreads(); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::vsim::syncwarp(mask); }
template <class T>
__forceinline__ T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = 32) {
  return ::vsim::shfl_xor_sync(mask, value, lane_mask, width);
}
__forceinline__ int __shfl_sync(unsigned mask, int value, int source_lane, int width = 32) {
  return static_cast<int>(::vsim::shfl_sync_b32(mask, static_cast<std::uint32_t>(value),
                                                source_lane, width));
}
__forceinline__ int __all_sync(unsigned mask, int predicate) {
  return ::vsim::vote_all_sync(mask, predicate != 0) ? 1 : 0;
}
__forceinline__ int __any_sync(unsigned mask, int predicate) {
  return ::vsim::vote_any_sync(mask, predicate != 0) ? 1 : 0;
}
__forceinline__ unsigned __ballot_sync(unsigned mask, int predicate) {
  return ::vsim::vote_ballot_sync(mask, predicate != 0);
}
[[noreturn]] inline void __trap() { ::vsim::trap(); }

// CuTe converts generic to shared addresses through this intrinsic once it is told that it is
// available; the simulated one returns the offset inside the running block's dynamic window.
namespace vsim {
std::uint32_t cvta_generic_to_shared(const void* p);
}
inline std::size_t __cvta_generic_to_shared(const void* p) {
  return ::vsim::cvta_generic_to_shared(p);
}
#ifndef CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1
#endif
