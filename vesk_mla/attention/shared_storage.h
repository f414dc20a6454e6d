// The attention kernel's dynamic shared memory: one template for every cache pipeline, whose
// stage counts (Kernel_traits::kKeyStages, kRawStages, kRopeStages) size its buffers. In order,
// each buffer starting on the 1024-byte period of the 128-byte swizzle:
//   q         the query tile (kNumSlabs slabs of Element);
//   key       kKeyStages key operands of kKeySlabs slabs (16-bit blocks in flight, or the one
//             widened FP8 block);
//   rope      kRopeStages rope slabs (the group-scaled rows' bf16 rope, copied straight);
//   raw       kRawStages raw key blocks of kRawRowBytes-byte rows (FP8 codes in flight);
//   p         P of one key block, chunk k of thread t at k * 128 + t (8 bytes each);
//   row_scale the rescale factors of one key block, thread t's two at 2t, 2t + 1.
// After the key loop of a sequence the front of q is reused: the final row statistics take its
// first 2048 bytes and the output staging starts right behind them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "attention/kernel_traits.h"

namespace vesk {

// What both layouts begin with, each buffer starting on the 1024-byte period of the 128-byte
// swizzle: the query tile (kQueryBytes), kKeyStages key operands of kKeySlabs slabs, kRopeStages
// rope slabs and kRawStages raw key blocks; the layout's own buffers follow from kPOffset. Layout
// (CRTP) holds the bytes; the stage buffers are indexed as arrays of their stages, so that a
// stage's address is formed as an array element's.
template <class Layout, class Kernel_traits, int kQueryBytes>
struct StagedBuffers {
  static constexpr int kAlign = 1024;

  static constexpr int align(int bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

  static constexpr int kKeyBufferBytes = Kernel_traits::kKeySlabs * Kernel_traits::kSlabBytes;
  static constexpr int kRawBlockBytes = Kernel_traits::kBlockN * Kernel_traits::kRawRowBytes;

  static constexpr int kQOffset = 0;
  static constexpr int kKeyOffset = align(kQOffset + kQueryBytes);
  static constexpr int kRopeOffset =
      align(kKeyOffset + Kernel_traits::kKeyStages * kKeyBufferBytes);
  static constexpr int kRawOffset =
      align(kRopeOffset + Kernel_traits::kRopeStages * Kernel_traits::kSlabBytes);
  static constexpr int kPOffset = align(kRawOffset + Kernel_traits::kRawStages * kRawBlockBytes);

  __device__ __forceinline__ char* q() { return base() + kQOffset; }
  __device__ __forceinline__ char* key(int stage) {
    using Buffer = char[kKeyBufferBytes];
    return reinterpret_cast<Buffer*>(base() + kKeyOffset)[stage];
  }
  __device__ __forceinline__ char* rope(int stage) {
    static_assert(Kernel_traits::kRopeStages > 0, "no rope slabs in this layout");
    using Slab = char[Kernel_traits::kSlabBytes];
    return reinterpret_cast<Slab*>(base() + kRopeOffset)[stage];
  }
  __device__ __forceinline__ std::uint8_t* raw(int stage) {
    static_assert(Kernel_traits::kRawStages > 0, "no raw blocks in this layout");
    using Block = std::uint8_t[kRawBlockBytes];
    return reinterpret_cast<Block*>(base() + kRawOffset)[stage];
  }

 protected:
  __device__ __forceinline__ char* base() { return static_cast<Layout*>(this)->bytes; }
};

template <class Kernel_traits>
struct SharedStorage : StagedBuffers<SharedStorage<Kernel_traits>, Kernel_traits,
                                     Kernel_traits::kOperandBytes> {
  using Buffers =
      StagedBuffers<SharedStorage<Kernel_traits>, Kernel_traits, Kernel_traits::kOperandBytes>;
  using Element = typename Kernel_traits::Element;
  using Buffers::align;
  using Buffers::kAlign;
  using Buffers::kPOffset;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kColsPerPChunk = 8;
  static constexpr int kPChunks = Kernel_traits::kBlockN / kColsPerPChunk;
  static constexpr int kPChunkBytes = 8;
  static constexpr int kRowScaleBytes = 2 * int(sizeof(float));

  static constexpr int kRowScaleOffset = align(kPOffset + kPChunks * kThreads * kPChunkBytes);
  static constexpr int kBytes = align(kRowScaleOffset + kThreads * kRowScaleBytes);

  // Overlays of q (after the key loop).
  static constexpr int kFinalStatsMaxOffset = 0;     // thread t's two row maxima at t * 8
  static constexpr int kFinalStatsSumOffset = 1024;  // thread t's two partial row sums at t * 8
  static constexpr int kOutputStageOffset = 2048;    // output staging

  alignas(kAlign) char bytes[kBytes];

  __device__ __forceinline__ uint2* p() { return reinterpret_cast<uint2*>(bytes + kPOffset); }
  __device__ __forceinline__ float2* row_scale() {
    return reinterpret_cast<float2*>(bytes + kRowScaleOffset);
  }
};

// The token-sparse kernel with swapped operands (Vesk_fwd_kernel_traits_mla_sparse_swapped), in
// order, each buffer starting on the 1024-byte period of the 128-byte swizzle:
//   q           the query tile: kNumSlabs slabs of kHeads rows;
//   key         kKeyStages key operands of kKeySlabs slabs (two 16-bit key blocks in flight, or
//               the one widened FP8 block);
//   rope        kRopeStages rope slabs (the group-scaled rows' bf16 rope, copied straight);
//   raw         kRawStages raw key blocks of kRawRowBytes-byte rows (FP8 codes in flight);
//   p           P^T of one key block, kHeads rows of 64 keys (the value products' B operand);
//   head_scale  the rescale factors of one key block, one per head;
//   column_max  each softmax warp's maxima of one key block's score columns, kHeads per warp;
//   final_max, final_sum  after the key loop: each head's maximum, and each softmax warp's sums.
// After the key loop the output is staged in key buffer 0 (kHeads rows of 512 floats at most).
template <class Kernel_traits>
struct SwappedSparseStorage : StagedBuffers<SwappedSparseStorage<Kernel_traits>, Kernel_traits,
                                            Kernel_traits::kQueryBytes> {
  using Buffers = StagedBuffers<SwappedSparseStorage<Kernel_traits>, Kernel_traits,
                                Kernel_traits::kQueryBytes>;
  using Buffers::align;
  using Buffers::kAlign;
  using Buffers::kKeyBufferBytes;
  using Buffers::kKeyOffset;
  using Buffers::kPOffset;
  static constexpr int kHeads = Kernel_traits::kHeads;
  static constexpr int kSoftmaxWarps = Kernel_traits::kWarpgroupThreads / Kernel_traits::kWarpSize;
  static constexpr int kHeadFloats = kHeads * int(sizeof(float));

  static constexpr int kHeadScaleOffset = align(kPOffset + Kernel_traits::kPBytes);
  static constexpr int kColumnMaxOffset = kHeadScaleOffset + kHeadFloats;
  static constexpr int kFinalMaxOffset = kColumnMaxOffset + kSoftmaxWarps * kHeadFloats;
  static constexpr int kFinalSumOffset = kFinalMaxOffset + kHeadFloats;
  static constexpr int kBytes = align(kFinalSumOffset + kSoftmaxWarps * kHeadFloats);
  static constexpr int kOutputStageOffset = kKeyOffset;

  static_assert(Kernel_traits::kFp8Cache ? Kernel_traits::kKeyStages == 1
                                         : Kernel_traits::kKeyStages == 2,
                "16-bit: one block computed while the next lands; FP8: one widened block");
  static_assert(kHeads * Kernel_traits::kHeadDimV * int(sizeof(float)) <= kKeyBufferBytes,
                "the float output staging fits in key buffer 0");

  alignas(kAlign) char bytes[kBytes];

  __device__ __forceinline__ char* p() { return bytes + kPOffset; }
  __device__ __forceinline__ float* head_scale() {
    return reinterpret_cast<float*>(bytes + kHeadScaleOffset);
  }
  // Warp w's maxima at column_max() + w * kHeads.
  __device__ __forceinline__ float* column_max() {
    return reinterpret_cast<float*>(bytes + kColumnMaxOffset);
  }
  __device__ __forceinline__ float* final_max() {
    return reinterpret_cast<float*>(bytes + kFinalMaxOffset);
  }
  // Warp w's sums at final_sum() + w * kHeads.
  __device__ __forceinline__ float* final_sum() {
    return reinterpret_cast<float*>(bytes + kFinalSumOffset);
  }
  __device__ __forceinline__ char* output_stage() { return bytes + kOutputStageOffset; }
};

// The offsets the copies, descriptors and exchanges rely on, per cache pipeline.
namespace shared_layout {
using BF16 = SharedStorage<attention::Plain16Traits<cutlass::bfloat16_t>>;
static_assert(BF16::kQOffset == 0);
static_assert(BF16::kKeyOffset == 73728);
static_assert(BF16::kKeyOffset + BF16::kKeyBufferBytes == 147456);
static_assert(BF16::kPOffset == 221184);
static_assert(BF16::kRowScaleOffset - BF16::kPOffset == 8192);
static_assert(BF16::kRowScaleOffset == 229376);
static_assert(BF16::kBytes - BF16::kRowScaleOffset == 1024);
static_assert(sizeof(BF16) == 230400);

using BF16Flat = SharedStorage<attention::Fp8Traits<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>>;
static_assert(BF16Flat::kQOffset == 0);
static_assert(BF16Flat::kKeyOffset == 73728);
static_assert(BF16Flat::kRawOffset == 147456);
static_assert(BF16Flat::kRawBlockBytes == 36864);
static_assert(BF16Flat::kPOffset == 221184);
static_assert(BF16Flat::kRowScaleOffset == 229376);
static_assert(sizeof(BF16Flat) == 230400);
static_assert(sizeof(BF16Flat) <= 232448, "one block per multiprocessor");

using BF16GroupScaled =
    SharedStorage<attention::Fp8Traits<cutlass::bfloat16_t, KvCacheFormat::kFp8GroupScaled>>;
static_assert(BF16GroupScaled::kKeyOffset == 73728);
static_assert(BF16GroupScaled::kRopeOffset == 139264);
static_assert(BF16GroupScaled::kRawOffset == 155648);
static_assert(BF16GroupScaled::kRawBlockBytes == 33792);
static_assert(BF16GroupScaled::kPOffset == 223232);
static_assert(BF16GroupScaled::kRowScaleOffset == 231424);
static_assert(sizeof(BF16GroupScaled) == 232448, "exactly the per-block maximum");
// The epilogue's float staging (2048 + 64 x 512 x 4 bytes) stays below the rope slabs.
static_assert(BF16GroupScaled::kOutputStageOffset + 64 * 512 * 4 <= BF16GroupScaled::kRopeOffset);

using BF16Swapped16 = SwappedSparseStorage<attention::SwappedSparseTraits<cutlass::bfloat16_t, 16>>;
static_assert(BF16Swapped16::kKeyOffset == 18432);
static_assert(BF16Swapped16::kPOffset == 165888);
static_assert(BF16Swapped16::kHeadScaleOffset == 167936);
static_assert(sizeof(BF16Swapped16) == 168960);
using BF16Swapped32 = SwappedSparseStorage<attention::SwappedSparseTraits<cutlass::bfloat16_t, 32>>;
static_assert(BF16Swapped32::kKeyOffset == 36864);
static_assert(BF16Swapped32::kPOffset == 184320);
static_assert(sizeof(BF16Swapped32) <= 232448, "one block per multiprocessor");
using BF16FlatSwapped16 = SwappedSparseStorage<
    attention::SwappedSparseTraits<cutlass::bfloat16_t, 16, KvCacheFormat::kFp8Flat>>;
static_assert(BF16FlatSwapped16::kKeyOffset == 18432);
static_assert(BF16FlatSwapped16::kRawOffset == 92160);
static_assert(BF16FlatSwapped16::kPOffset == 165888);
static_assert(sizeof(BF16FlatSwapped16) <= 232448, "one block per multiprocessor");
using BF16GroupScaledSwapped16 = SwappedSparseStorage<
    attention::SwappedSparseTraits<cutlass::bfloat16_t, 16, KvCacheFormat::kFp8GroupScaled>>;
static_assert(BF16GroupScaledSwapped16::kKeyOffset == 18432);
static_assert(BF16GroupScaledSwapped16::kRopeOffset == 83968);
static_assert(BF16GroupScaledSwapped16::kRawOffset == 100352);
static_assert(BF16GroupScaledSwapped16::kPOffset == 167936);
static_assert(sizeof(BF16GroupScaledSwapped16) <= 232448, "one block per multiprocessor");
}  // namespace shared_layout

}  // namespace vesk
