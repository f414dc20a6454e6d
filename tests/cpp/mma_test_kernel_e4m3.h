// A small kernel for the e4m3 x e4m3 multiplies of the architecture layer, built only on
// vesk_mla/arch/arch.h so that it compiles unchanged for sm_90a and for the simulated device.
// One warpgroup per block computes D = A B^T (A: 64 x 256 codes, B: N x 256 codes, both row-major
// in global memory, D: 64 x N fp32) with 8 k32 steps:
//   1. the threads copy A and B with 16-byte cp.async into K-major 128-byte-swizzled tiles (two
//      slabs of 128 codes per row; row r of a slab at r * 128, 16-byte unit u of a row stored at
//      unit u ^ (r % 8)), wait, fence the async proxy and meet at barrier 0;
//   2. SS form: A and B from descriptors; RS form: each thread loads its A fragment of every k
//      step from global memory in the PTX ISA's 8-bit A layout (register i holds row
//      16 w + g + 8 (i % 2), codes 16 (i / 2) + 4 q .. + 3 of the step, the first in the low byte);
//   3. the accumulators are stored as fp32 in the accumulator layout of mma_test_kernel.h.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "mma_test_kernel.h"

namespace vesk_test::e4m3 {

enum class Form { kSS, kRS };

constexpr int kThreads = 128;
constexpr int kRows = 64;                                       // rows of A and of D
constexpr int kCols = 256;                                      // contracted codes
constexpr int kRowBytes = 128;                                  // one slab row: 128 codes
constexpr int kSlabs = kCols / kRowBytes;                       // 2
constexpr int kUnitBytes = 16;
constexpr int kUnitsPerSlabRow = kRowBytes / kUnitBytes;        // 8
constexpr int kUnitsPerRow = kCols / kUnitBytes;                // 16
constexpr int kSwizzleRows = 8;
constexpr int kStepCodes = vesk::arch::kE4m3MmaK;               // 32
constexpr int kSteps = kCols / kStepCodes;                      // 8
constexpr int kStepsPerSlab = kRowBytes / kStepCodes;           // 4
constexpr int kARegs = 4;
constexpr int kCodesPerReg = 4;

constexpr int slab_bytes(int rows) { return rows * kRowBytes; }
constexpr int a_offset() { return 0; }
constexpr int b_offset() { return kSlabs * slab_bytes(kRows); }
constexpr int smem_bytes(int n) { return b_offset() + kSlabs * slab_bytes(n); }

struct Params {
  const std::uint8_t* a;  // 64 x 256
  const std::uint8_t* b;  // N x 256
  float* d;               // 64 x N per block, block i at i * 64 * N
};

// Byte offset in a tile of `rows` rows of the 16-byte unit `unit` (0..15) of row `row`.
__device__ __forceinline__ int tile_unit_offset(int rows, int row, int unit) {
  const int slab = unit / kUnitsPerSlabRow;
  const int stored = (unit % kUnitsPerSlabRow) ^ (row % kSwizzleRows);
  return slab * slab_bytes(rows) + row * kRowBytes + stored * kUnitBytes;
}

template <int N>
__device__ __forceinline__ void copy_tile(std::uint32_t tile, const std::uint8_t* src, int rows) {
  for (int i = static_cast<int>(threadIdx.x); i < rows * kUnitsPerRow; i += kThreads) {
    const int row = i / kUnitsPerRow, unit = i % kUnitsPerRow;
    vesk::arch::cp_async_16(tile + tile_unit_offset(rows, row, unit),
                            src + row * kCols + unit * kUnitBytes);
  }
}

// The A fragment of k step `step` of thread t, from the row-major codes in global memory.
__device__ __forceinline__ void load_a_fragment(const std::uint8_t* a, int t, int step,
                                                std::uint32_t (&regs)[kARegs]) {
  const int w = t / 32, g = (t % 32) / 4, q = t % 4;
  for (int i = 0; i < kARegs; ++i) {
    const int row = 16 * w + g + 8 * (i % 2);
    const int col = step * kStepCodes + 16 * (i / 2) + 4 * q;
    std::uint32_t reg = 0;
    for (int b = 0; b < kCodesPerReg; ++b)
      reg |= static_cast<std::uint32_t>(vesk::arch::ld_global(a + row * kCols + col + b)) << (8 * b);
    regs[i] = reg;
  }
}

// Start of k step `step` in a tile of `rows` rows: its slab, then 32 bytes per step in the row.
__device__ __forceinline__ std::uint32_t step_start(std::uint32_t tile, int rows, int step) {
  return tile + (step / kStepsPerSlab) * slab_bytes(rows) + (step % kStepsPerSlab) * kStepCodes;
}

template <int N, Form kForm>
__global__ void __launch_bounds__(kThreads, 1) mma_e4m3_test_kernel(Params params) {
  using namespace vesk::arch;
  const int t = static_cast<int>(threadIdx.x);
  const std::uint32_t base = smem_addr(dynamic_smem());
  const std::uint32_t a_tile = base + a_offset();
  const std::uint32_t b_tile = base + b_offset();

  if constexpr (kForm == Form::kSS) copy_tile<N>(a_tile, params.a, kRows);
  copy_tile<N>(b_tile, params.b, N);
  cp_async_commit();
  cp_async_wait<0>();
  fence_proxy_async_shared();
  __syncthreads();

  float d[N / 2];
  std::uint32_t a_regs[kSteps][kARegs];
  if constexpr (kForm == Form::kRS)
    for (int s = 0; s < kSteps; ++s) load_a_fragment(params.a, t, s, a_regs[s]);
  wgmma_fence();
  wgmma_fence_operand(d);
  for (int s = 0; s < kSteps; ++s) {
    const GmmaDescriptor desc_b = make_smem_desc_k_sw128(step_start(b_tile, N, s));
    if constexpr (kForm == Form::kSS) {
      const GmmaDescriptor desc_a = make_smem_desc_k_sw128(step_start(a_tile, kRows, s));
      wgmma_m64nNk32_ss_e4m3<N>(desc_a, desc_b, d, s > 0);
    } else {
      wgmma_m64nNk32_rs_e4m3<N>(a_regs[s], desc_b, d, s > 0);
    }
  }
  wgmma_commit();
  wgmma_wait<0>();
  wgmma_fence_operand(d);

  float* out = params.d + static_cast<int>(blockIdx.x) * kRows * N;
  for (int v = 0; v < N / 2; ++v) st_global(out + acc_row(t, v) * N + acc_col(t, v), d[v]);
}

}  // namespace vesk_test::e4m3
