// The register side of the warpgroup products: the accumulator layout of a 64 x N product, quad
// reductions over it, and the packing of floats into 16-bit element pairs.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cutlass/numeric_types.h>

#include <cstdint>
#include <type_traits>

namespace vesk {

namespace convert {

// Two floats as one 32-bit word of two 16-bit elements, round to nearest even; lo in the low half.
template <class Element>
__host__ __device__ __forceinline__ std::uint32_t pack2(float lo, float hi) {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  std::uint32_t bits;
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    const __nv_bfloat162 pair = __floats2bfloat162_rn(lo, hi);
    __builtin_memcpy(&bits, &pair, sizeof(bits));
  } else {
    const __half2 pair = __floats2half2_rn(lo, hi);
    __builtin_memcpy(&bits, &pair, sizeof(bits));
  }
  return bits;
}

}  // namespace convert

// The accumulator layout of a 64 x N warpgroup product: thread t holds rows row0 = 16 w + g and
// row1 = row0 + 8 (w = warp in the warpgroup, g = lane / 4) and, in every 8-column group k,
// columns 8 k + 2 q and 8 k + 2 q + 1 (q = lane % 4). Value v sits in column group v / 4, row
// (v / 2) % 2, column 8 (v / 4) + 2 q + v % 2.
namespace fragment {
constexpr int kRowsPerWarp = 16;
constexpr int kRowHalf = 8;
constexpr int kColsPerGroup = 8;
constexpr int kValuesPerGroup = 4;  // 2 rows x 2 adjacent columns
constexpr int kQuadSize = 4;
constexpr int kWarpSize = 32;
constexpr unsigned kFullMask = 0xffffffffu;

struct Coord {
  int row0;  // first row of the thread
  int col0;  // column of value 0 (2 q)
  int quad_lane;
};

__device__ __forceinline__ Coord coord(int t) {
  const int warp = t / kWarpSize;
  const int lane = t % kWarpSize;
  return Coord{kRowsPerWarp * warp + lane / kQuadSize, 2 * (lane % kQuadSize), lane % kQuadSize};
}

constexpr int value_row(int v) { return (v >> 1) & 1; }  // 0: row0, 1: row1

// Sum and max over the four threads of a quad (distance 2, then 1).
__device__ __forceinline__ float quad_max(float x) {
  x = fmaxf(x, __shfl_xor_sync(kFullMask, x, 2));
  x = fmaxf(x, __shfl_xor_sync(kFullMask, x, 1));
  return x;
}
__device__ __forceinline__ float quad_sum(float x) {
  x = x + __shfl_xor_sync(kFullMask, x, 2);
  x = x + __shfl_xor_sync(kFullMask, x, 1);
  return x;
}
}  // namespace fragment

}  // namespace vesk
