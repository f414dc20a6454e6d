// A small kernel that exercises the architecture layer the way the attention kernel does, built
// only on vesk_mla/arch/arch.h so that it compiles unchanged for sm_90a and for the simulated
// device. One block of 256 threads (two warpgroups):
//   1. all threads copy Q and K (64 x 576 each) with 16-byte cp.async into the 128-byte
//      swizzled tile layout (9 slabs of 64 columns, 8192 bytes each; row r at r * 128; 16-byte
//      unit u of a row stored at unit u ^ (r % 8)), wait, and meet at barrier 0;
//   2. warpgroup 0 computes S = Q K^T with 36 SS 64x64x16 steps, converts S to 16-bit P in
//      registers (the register-A fragment: S values 8 kb .. 8 kb + 7 of the thread, packed in
//      pairs, even value in the low half), publishes P in shared memory and arrives on named
//      barrier 7;
//   3. each warpgroup w computes O[:, 256 w .. 256 w + 255] = P V with 4 RS 64x256x16 steps,
//      V being the first 512 columns of K's rows read MN-major from the same tile (warpgroup 1
//      waits on barrier 7 and reads P from shared memory); both store O as fp32.
// Every block computes the same product into its own output tile (several blocks let the
// simulated device visit the threads in both of its scheduling orders). Each MmaFault variant
// breaks one step the way a real bug would.
#pragma once

#include <cstdint>

#include <cutlass/numeric_types.h>

#include "arch/arch.h"

namespace vesk_test {

enum class MmaFault {
  kNone,
  kSboOffByOne,           // the score descriptors' SBO one 16-byte unit too large
  kUnswizzledWrite,       // copies land at the unswizzled position
  kMissingCpAsyncWait,    // no cp.async wait before barrier 0
  kWrongBarrierCount,     // warpgroup 1 waits on barrier 7 for 128 threads instead of 256
  kEarlyAccumulatorRead,  // P converted from the score accumulators before the wgmma wait
  kMissingProxyFence,     // no fence.proxy.async between the copies and the multiplies
  kRefillWhileRead,       // warpgroup 1 refills K while warpgroup 0's value product may read it
};

constexpr int kMmaThreads = 256;
constexpr int kWarpgroupThreads = 128;
constexpr int kRows = 64;          // query rows = key rows
constexpr int kHeadDim = 576;      // contracted columns of S
constexpr int kValueDim = 512;     // columns of O
constexpr int kHalfValueDim = 256; // columns of O per warpgroup
constexpr int kSlabCols = 64;
constexpr int kSlabBytes = 8192;
constexpr int kRowBytes = 128;
constexpr int kUnitBytes = 16;
constexpr int kUnitElements = 8;
constexpr int kUnitsPerSlabRow = kRowBytes / kUnitBytes;     // 8
constexpr int kUnitsPerRow = kHeadDim / kUnitElements;       // 72
constexpr int kUnitsPerTile = kRows * kUnitsPerRow;          // 4608
constexpr int kTileBytes = kHeadDim / kSlabCols * kSlabBytes;  // 73728
constexpr int kSwizzleRows = 8;
constexpr int kQOffset = 0;
constexpr int kKOffset = kTileBytes;
constexpr int kPOffset = 2 * kTileBytes;
constexpr int kPChunkBytes = 1024;  // chunk c holds P columns 8c .. 8c + 7 of every thread
constexpr int kPChunks = 8;
constexpr int kMmaSmemBytes = kPOffset + kPChunks * kPChunkBytes;
constexpr int kScoreSteps = kHeadDim / 16;       // 36
constexpr int kValueSteps = kRows / 16;          // 4
constexpr int kScoreStepsPerSlab = kSlabCols / 16;
constexpr int kStepBytesInRow = 16 * 2;          // one k16 step inside a 128-byte row
constexpr int kValueStepBytes = 16 * kRowBytes;  // 16 key rows of a slab
constexpr int kSlabsPerValueHalf = kHalfValueDim / kSlabCols;
constexpr int kBarrierPReady = 7;
constexpr int kScoreValues = 32;
constexpr int kOutputValues = 128;
constexpr int kARegs = 4;

template <class Element>
struct MmaTestParams {
  const Element* q;  // 64 x 576, row-major
  const Element* k;  // 64 x 576, row-major
  float* o;          // 64 x 512 per block, row-major, block b at b * 64 * 512
};

template <class Element>
__device__ __forceinline__ std::uint32_t pack_pair(float lo, float hi) {
  return static_cast<std::uint32_t>(Element(lo).raw()) |
         (static_cast<std::uint32_t>(Element(hi).raw()) << 16);
}

template <MmaFault kFault>
__device__ __forceinline__ int tile_byte_offset(int row, int unit_in_row) {
  const int slab = unit_in_row / kUnitsPerSlabRow;
  const int unit = unit_in_row % kUnitsPerSlabRow;
  const int stored = kFault == MmaFault::kUnswizzledWrite ? unit : unit ^ (row % kSwizzleRows);
  return slab * kSlabBytes + row * kRowBytes + stored * kUnitBytes;
}

// Accumulator value v of thread t (in its warpgroup) is D(row, col).
__device__ __forceinline__ int acc_row(int t, int v) {
  return 16 * (t / 32) + (t % 32) / 4 + 8 * ((v >> 1) & 1);
}
__device__ __forceinline__ int acc_col(int t, int v) { return 8 * (v >> 2) + 2 * (t % 4) + (v & 1); }

template <class Element>
__device__ __forceinline__ void value_product(const std::uint32_t (&p)[kValueSteps][kARegs],
                                              std::uint32_t k_tile, int half,
                                              float (&o)[kOutputValues]) {
  using namespace vesk::arch;
  wgmma_fence();
  wgmma_fence_operand(o);
  for (int s = 0; s < kValueSteps; ++s) {
    const std::uint32_t start = k_tile + half * kSlabsPerValueHalf * kSlabBytes + s * kValueStepBytes;
    wgmma_m64n256k16_rs<Element>(p[s], make_smem_desc_mn_sw128(start, kSlabBytes, kSwizzleRows * kRowBytes),
                                 o, s > 0);
  }
  wgmma_commit();
  wgmma_wait<0>();
  wgmma_fence_operand(o);
}

template <class Element, MmaFault kFault>
__global__ void __launch_bounds__(kMmaThreads, 1) mma_test_kernel(MmaTestParams<Element> params) {
  using namespace vesk::arch;
  const int tid = static_cast<int>(threadIdx.x);
  const int wg = tid / kWarpgroupThreads;
  const int t = tid % kWarpgroupThreads;
  char* smem = dynamic_smem();
  const std::uint32_t smem_base = smem_addr(smem);
  const std::uint32_t q_tile = smem_base + kQOffset;
  const std::uint32_t k_tile = smem_base + kKOffset;

  // 1. Q and K into the swizzled tiles.
  for (int i = tid; i < kUnitsPerTile; i += kMmaThreads) {
    const int row = i / kUnitsPerRow, unit = i % kUnitsPerRow;
    const int dst = tile_byte_offset<kFault>(row, unit);
    cp_async_16(q_tile + dst, params.q + row * kHeadDim + unit * kUnitElements);
    cp_async_16(k_tile + dst, params.k + row * kHeadDim + unit * kUnitElements);
  }
  cp_async_commit();
  if constexpr (kFault != MmaFault::kMissingCpAsyncWait) cp_async_wait<0>();
  // The copies are this thread's generic-proxy writes; the multiplies read through the async
  // proxy.
  if constexpr (kFault != MmaFault::kMissingProxyFence) fence_proxy_async_shared();
  __syncthreads();

  std::uint32_t p[kValueSteps][kARegs];
  if (wg == 0) {
    // 2. S = Q K^T, K-major operands, 36 k-steps.
    float s[kScoreValues];
    wgmma_fence();
    wgmma_fence_operand(s);
    for (int kb = 0; kb < kScoreSteps; ++kb) {
      const std::uint32_t step = (kb / kScoreStepsPerSlab) * kSlabBytes +
                                 (kb % kScoreStepsPerSlab) * kStepBytesInRow;
      GmmaDescriptor desc_q = desc_add_bytes(make_smem_desc_k_sw128(q_tile), step);
      const GmmaDescriptor desc_k = desc_add_bytes(make_smem_desc_k_sw128(k_tile), step);
      if constexpr (kFault == MmaFault::kSboOffByOne)
        desc_q += GmmaDescriptor{1} << kDescSboShift;
      wgmma_m64n64k16_ss<Element>(desc_q, desc_k, s, kb > 0);
    }
    wgmma_commit();
    if constexpr (kFault != MmaFault::kEarlyAccumulatorRead) {
      wgmma_wait<0>();
      wgmma_fence_operand(s);
    }
    for (int kb = 0; kb < kValueSteps; ++kb)
      for (int r = 0; r < kARegs; ++r)
        p[kb][r] = pack_pair<Element>(s[2 * kARegs * kb + 2 * r], s[2 * kARegs * kb + 2 * r + 1]);
    if constexpr (kFault == MmaFault::kEarlyAccumulatorRead) wgmma_wait<0>();

    // Publish P: chunk c at c * 1024 + t * 8 holds the thread's P values 4c .. 4c + 3.
    for (int c = 0; c < kPChunks; ++c) {
      auto* slot = reinterpret_cast<std::uint32_t*>(smem + kPOffset + c * kPChunkBytes + t * 8);
      slot[0] = p[c / 2][2 * (c % 2)];
      slot[1] = p[c / 2][2 * (c % 2) + 1];
    }
    named_barrier_arrive(kBarrierPReady, kMmaThreads);
  } else {
    named_barrier_sync(kBarrierPReady,
                       kFault == MmaFault::kWrongBarrierCount ? kWarpgroupThreads : kMmaThreads);
    for (int c = 0; c < kPChunks; ++c) {
      const auto* slot =
          reinterpret_cast<const std::uint32_t*>(smem + kPOffset + c * kPChunkBytes + t * 8);
      p[c / 2][2 * (c % 2)] = slot[0];
      p[c / 2][2 * (c % 2) + 1] = slot[1];
    }
  }

  // 3. O half = P V half.
  float o[kOutputValues];
  value_product<Element>(p, k_tile, wg, o);
  if constexpr (kFault == MmaFault::kRefillWhileRead) {
    // A next tile into K with no barrier after the other warpgroup's last read of it.
    if (wg == 1) {
      for (int i = t; i < kUnitsPerTile; i += kWarpgroupThreads) {
        const int row = i / kUnitsPerRow, unit = i % kUnitsPerRow;
        cp_async_16(k_tile + tile_byte_offset<kFault>(row, unit),
                    params.q + row * kHeadDim + unit * kUnitElements);
      }
      cp_async_commit();
      cp_async_wait<0>();
    }
  }
  float* out = params.o + static_cast<int>(blockIdx.x) * kRows * kValueDim;
  for (int v = 0; v < kOutputValues; ++v)
    st_global(out + acc_row(t, v) * kValueDim + wg * kHalfValueDim + acc_col(t, v), o[v]);
}

}  // namespace vesk_test
