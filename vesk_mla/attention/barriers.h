// The attention kernel's hardware barriers. Barrier 0 is the block barrier (__syncthreads); the
// named ones are listed once, each with the number of threads that meet on it. On the 256-thread
// ones one warpgroup only arrives and the other only waits, except kKeyBlockWidened, which both
// warpgroups sync on, and kPReady in the token-sparse kernel with swapped operands (P is read by
// both warpgroups' multiplies there).
#pragma once

#include "arch/arch.h"

namespace vesk::barrier {

enum class NamedBarrier : int {
  // Warp-specialised kernel: both math warpgroups meet (query tile loaded, epilogue staging).
  kMathWarpgroups = 1,
  // Warp-specialised kernel: P and the statistics of a key block are published by math warpgroup
  // 0 (resp. 1) for the other one.
  kPublishedBy0 = 2,
  kPublishedBy1 = 3,
  // Warp-specialised kernel: math warpgroup 0's threads have zeroed the value rows past seqlen_k.
  kValueRowsZeroed = 4,
  // Warp-specialised kernel, FP8 cache: math warpgroup 0's (resp. 1's) threads have written an
  // operand of a key block that its own multiplies read (its widened value columns, or P).
  kValuesWidenedBy0 = 5,
  kValuesWidenedBy1 = 6,
  // P and the rescale factors of a key block are published (softmax -> load warpgroup).
  kPReady = 7,
  // The final row statistics are published (softmax -> load warpgroup).
  kFinalStats = 8,
  // 16-bit cache: both value products of a key block are done, its buffer is free.
  kKeyBufferFree = 9,
  // FP8 cache: both warpgroups have widened their slabs of a key block.
  kKeyBlockWidened = 10,
  // FP8 cache: the raw block to widen next has landed (load -> softmax warpgroup).
  kRawLanded = 11,
  // FP8 cache: the same, among the load warpgroup's own threads.
  kRawLandedLoad = 12,
  // FP8 cache: the softmax warpgroup's threads have widened their slabs.
  kSoftmaxSlabs = 13,
  // Token-sparse kernel, swapped operands: the softmax warps have published their maxima of a
  // key block's score columns.
  kColumnMax = 14,
};

constexpr int kHardwareBarriers = 16;
constexpr int kBlockThreads = 256;      // both (math) warpgroups
constexpr int kWarpgroupThreads = 128;  // one warpgroup

constexpr NamedBarrier kNamedBarriers[] = {
    NamedBarrier::kMathWarpgroups, NamedBarrier::kPublishedBy0, NamedBarrier::kPublishedBy1,
    NamedBarrier::kValueRowsZeroed, NamedBarrier::kValuesWidenedBy0, NamedBarrier::kValuesWidenedBy1,
    NamedBarrier::kPReady,         NamedBarrier::kFinalStats, NamedBarrier::kKeyBufferFree,
    NamedBarrier::kKeyBlockWidened, NamedBarrier::kRawLanded,  NamedBarrier::kRawLandedLoad,
    NamedBarrier::kSoftmaxSlabs,   NamedBarrier::kColumnMax};

constexpr int id(NamedBarrier b) { return static_cast<int>(b); }

// The threads that meet on each barrier.
constexpr int thread_count(NamedBarrier b) {
  return b == NamedBarrier::kRawLandedLoad || b == NamedBarrier::kSoftmaxSlabs ||
                 b == NamedBarrier::kValueRowsZeroed || b == NamedBarrier::kColumnMax ||
                 b == NamedBarrier::kValuesWidenedBy0 || b == NamedBarrier::kValuesWidenedBy1
             ? kWarpgroupThreads
             : kBlockThreads;
}

// The barrier on which math warpgroup m publishes for the other one.
constexpr NamedBarrier published_by(int m) {
  return m == 0 ? NamedBarrier::kPublishedBy0 : NamedBarrier::kPublishedBy1;
}

// The barrier on which math warpgroup m's threads meet once they have written an operand of its
// own multiplies (widened value columns, or P).
constexpr NamedBarrier values_widened_by(int m) {
  return m == 0 ? NamedBarrier::kValuesWidenedBy0 : NamedBarrier::kValuesWidenedBy1;
}

constexpr bool ids_distinct_and_in_range() {
  for (int i = 0; i < int(sizeof(kNamedBarriers) / sizeof(kNamedBarriers[0])); ++i) {
    const int a = id(kNamedBarriers[i]);
    if (a <= 0 || a >= kHardwareBarriers) return false;  // 0 is the block barrier
    for (int j = 0; j < i; ++j) {
      if (id(kNamedBarriers[j]) == a) return false;
    }
  }
  return true;
}
static_assert(ids_distinct_and_in_range(),
              "named barrier ids are distinct, above the block barrier and below 16");

__device__ __forceinline__ void block_sync() { __syncthreads(); }
__device__ __forceinline__ void arrive(NamedBarrier b) {
  arch::named_barrier_arrive(id(b), thread_count(b));
}
__device__ __forceinline__ void sync(NamedBarrier b) {
  arch::named_barrier_sync(id(b), thread_count(b));
}

}  // namespace vesk::barrier
