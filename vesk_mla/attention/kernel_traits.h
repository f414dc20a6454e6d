// Compile-time geometry of the attention kernel, for a 16-bit cache and for an FP8 one.
//
// Words, used in this one sense throughout the kernel:
//   query tile   the kBlockM regrouped query rows of one block (blockIdx.x);
//   key block    kBlockN consecutive keys of a sequence, one or more whole cache pages;
//   slab         64 columns (128 bytes) x 64 rows of a shared operand, 128-byte swizzled;
//   operand      a query tile or a key block in shared memory: kNumSlabs slabs side by side;
//   scale group  the 128 latent values of an "fp8_656" row that share one float32 scale.
#pragma once

#include <cutlass/numeric_types.h>

#include <type_traits>

#include "kv_cache_format.h"

// Element is the query's type and the type of the key operand the multiplies read; kCacheFormat
// the layout the cache rows have in global memory (here Element; see the FP8 traits below).
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_,
          int kHeadDimV_>
struct Vesk_fwd_kernel_traits_mla {
  using Element = Element_;
  static constexpr KvCacheFormat kCacheFormat = KvCacheFormat::kPlain16;
  static constexpr bool kFp8Cache = false;
  // Whether key block j's row i is gathered from the position a token's index list holds at
  // 64 j + i (token-sparse attention) rather than read from page j.
  static constexpr bool kSparse = false;
  // Whether the epilogue multiplies the output by params.kv_scale (values multiplied as codes).
  static constexpr bool kScalesOutput = false;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDimQK = kHeadDim_;  // query / key row length
  static constexpr int kHeadDimV = kHeadDimV_;  // value / output row length
  static constexpr int kBlockM = kBlockM_;      // query rows per query tile
  static constexpr int kBlockN = kBlockN_;      // keys per key block (the largest page size)
  static constexpr int kNumWarps = kNWarps_;
  static constexpr int kWarpSize = 32;
  static constexpr int kNumThreads = kNumWarps * kWarpSize;
  static constexpr int kMinBlocksPerSm = 1;

  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kNumWarpgroups = kNumThreads / kWarpgroupThreads;
  static constexpr int kWarpgroupSoftmax = 0;
  static constexpr int kWarpgroupLoad = 1;
  static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / kNumWarpgroups;

  // Shared operands: 64-column slabs of 128-byte rows, 128-byte swizzled.
  static constexpr int kElementBytes = int(sizeof(Element));
  static constexpr int kRowBytes = 128;
  static constexpr int kSlabCols = kRowBytes / kElementBytes;
  static constexpr int kNumSlabs = kHeadDimQK / kSlabCols;
  static constexpr int kSlabRows = kBlockN;
  static constexpr int kSlabBytes = kSlabRows * kRowBytes;
  static constexpr int kOperandBytes = kNumSlabs * kSlabBytes;
  static constexpr int kSlabsPerWarpgroupV = kHeadDimVPerWarpgroup / kSlabCols;

  // Products: k16 steps of the score product and of the value product.
  static constexpr int kMmaK = 16;
  static constexpr int kScoreSteps = kHeadDimQK / kMmaK;
  static constexpr int kValueSteps = kBlockN / kMmaK;

  // Shared buffers (see SharedStorage): 16-bit key blocks in flight, each all kNumSlabs slabs.
  static constexpr int kKeyStages = 2;
  static constexpr int kKeySlabs = kNumSlabs;
  static constexpr int kRawStages = 0;
  static constexpr int kRawRowBytes = 0;
  static constexpr int kRopeStages = 0;

  static_assert(kHeadDimQK == vesk::kRowDim && kHeadDimV == vesk::kLatentDim,
                "the one head configuration built");
  static_assert(kBlockN == vesk::kPageBlockSize, "a key block spans whole cache pages");
  static_assert(kBlockM == 64 && kBlockN == 64 && kNumWarps == 8,
                "a 64-row query tile, 64-key blocks, 2 warpgroups");
  static_assert(kElementBytes == 2, "16-bit elements");
  static_assert(kBlockM == kSlabRows, "query tiles and key blocks share one slab geometry");
};

// The same kernel over an FP8 cache: key rows of e4m3 codes, widened on chip to Element (the
// query's type), which is also the type of the key operand the multiplies read. kFp8Flat rows are
// 576 codes of one scale; kFp8GroupScaled rows are 512 latent codes, one float32 scale per scale
// group and the 64 rope values in bf16, which bypass the widening (bf16 queries only).
template <class Base_traits, KvCacheFormat kCacheFormat_>
struct Vesk_fwd_kernel_traits_mla_fp8 : Base_traits {
  static constexpr KvCacheFormat kCacheFormat = kCacheFormat_;
  static constexpr bool kFp8Cache = true;
  static constexpr bool kGroupScaled = kCacheFormat == KvCacheFormat::kFp8GroupScaled;
  // Flat rows' codes share the cache's one scale, applied to the output once.
  static constexpr bool kScalesOutput = kCacheFormat == KvCacheFormat::kFp8Flat;
  static_assert(kCacheFormat == KvCacheFormat::kFp8Flat || kGroupScaled, "an FP8 layout");
  static_assert(!kGroupScaled || std::is_same_v<typename Base_traits::Element, cutlass::bfloat16_t>,
                "the group-scaled rope is bf16");
  static constexpr vesk::CacheRowFormat kRowFormat = vesk::row_format(kCacheFormat);

  // Bytes of a cache row that go through the raw buffers: all 576 codes, or the 512 latent codes
  // and their scales (the rope, already 16-bit, is copied straight into its slab).
  static constexpr int kRawRowBytes = kGroupScaled ? kRowFormat.rope_offset : kRowFormat.row_bytes;
  static constexpr int kRopeRowOffset = kRowFormat.rope_offset;  // bytes 528-655 of a row
  static constexpr int kScaleRowOffset = kRowFormat.scale_offset;
  static constexpr int kScaleGroupValues = kRowFormat.scale_group_values;
  // Slabs of the widened key block: all nine, or the eight latent slabs (the rope slab lives
  // apart).
  static constexpr int kWideSlabs =
      kGroupScaled ? Base_traits::kHeadDimV / Base_traits::kSlabCols : Base_traits::kNumSlabs;

  // Shared buffers: one widened key block, two raw blocks of codes in flight, and for the
  // group-scaled rows the rope slabs of two key blocks.
  static constexpr int kKeyStages = 1;
  static constexpr int kKeySlabs = kWideSlabs;
  static constexpr int kRawStages = 2;
  static constexpr int kRopeStages = kGroupScaled ? 2 : 0;

  static_assert(!kGroupScaled || kRowFormat.latent_offset + Base_traits::kHeadDimV ==
                                     kRowFormat.scale_offset,
                "the scales follow the latent codes");
  static_assert(kRowFormat.latent_value_bytes == 1, "one byte per code");
};

// The same kernel over gathered rows: a query tile holds heads of one query token, and its key
// blocks are the token's index list cut in blocks of kBlockN entries (sparse_keys.h).
template <class Base_traits>
struct Vesk_fwd_kernel_traits_mla_sparse : Base_traits {
  static constexpr bool kSparse = true;
  // Whether the products run with swapped operands (the traits below).
  static constexpr bool kSwapped = false;
};

namespace vesk::attention {
// Heads of a token up to which the token-sparse kernel swaps its operands (above 32 heads the
// 64-row query tile wastes at most half of its rows).
constexpr int kMaxSwappedHeads = 32;
// The same over an FP8 cache. Its key loop is bound on chip (by the widening) and the column
// softmax of the swapped products grows with N: the static model puts N = 8 and 16 ahead of the
// 64-row tile or level with it, N = 24 and 32 behind it, so tokens of 17 to 32 heads over an FP8
// cache keep the 64-row tile.
constexpr int kMaxSwappedHeadsFp8 = 16;
constexpr int max_swapped_heads(KvCacheFormat format) {
  return format == KvCacheFormat::kPlain16 ? kMaxSwappedHeads : kMaxSwappedHeadsFp8;
}
// wgmma's N step: the swapped products' N is a token's heads padded to a multiple of it.
constexpr int kSwappedHeadStep = 8;
constexpr int swapped_heads(int heads) {
  return (heads + kSwappedHeadStep - 1) / kSwappedHeadStep * kSwappedHeadStep;
}
}  // namespace vesk::attention

// Token-sparse attention for a token of at most max_swapped_heads(layout) heads, with
// the operands of both products swapped so that no head is padded to wgmma's 64 rows: the 64
// keys of a key block are M and the token's heads, padded to kHeads (a multiple of 8), are N.
// Scores S^T = K Q^T (A: the key block, K-major; B: the kHeads query rows, K-major), the softmax
// down each head's column, and O^T = V^T P^T (A: 64 value columns of the key block read
// MN-major; B: P^T, kHeads rows of 64 keys, K-major), kValueBlocks such products per key block,
// half of them per warpgroup.
template <class Base_traits, int kHeads_>
struct Vesk_fwd_kernel_traits_mla_sparse_swapped : Vesk_fwd_kernel_traits_mla_sparse<Base_traits> {
  static constexpr bool kSwapped = true;
  static constexpr int kHeads = kHeads_;  // wgmma N of both products
  static_assert(kHeads % vesk::attention::kSwappedHeadStep == 0 && kHeads > 0 &&
                    kHeads <= vesk::attention::max_swapped_heads(Base_traits::kCacheFormat),
                "a multiple of 8 up to the layout's max_swapped_heads");
  // (Over an FP8 cache both products' A operand is the widened key block and, for the
  // group-scaled rows, the rope slab copied straight.)

  // The query tile: kHeads rows of 576, kNumSlabs slabs of kHeads 128-byte rows.
  static constexpr int kQuerySlabBytes = kHeads * Base_traits::kRowBytes;
  static constexpr int kQueryBytes = Base_traits::kNumSlabs * kQuerySlabBytes;
  // P^T of one key block: kHeads rows of kBlockN 16-bit values (one 128-byte row each).
  static constexpr int kPBytes = kHeads * Base_traits::kRowBytes;
  // The value products: one per 64 value columns (a slab of the key block).
  static constexpr int kValueBlocks = Base_traits::kHeadDimV / Base_traits::kSlabCols;
  static constexpr int kValueBlocksPerWarpgroup = kValueBlocks / Base_traits::kNumWarpgroups;
  static constexpr int kKeySteps = Base_traits::kBlockN / Base_traits::kMmaK;  // k16 steps of keys
  static_assert(Base_traits::kBlockN * Base_traits::kElementBytes == Base_traits::kRowBytes,
                "a row of P^T is one 128-byte swizzle row");
  static_assert(kQuerySlabBytes % 1024 == 0, "query slabs start on the swizzle period");
};

namespace vesk::attention {
// The instance built for a 16-bit cache of Element (the FP8 instances derive from it and share its
// head configuration and page size).
template <class Element>
using Plain16Traits = Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
template <class Element, KvCacheFormat kFormat>
using Fp8Traits = Vesk_fwd_kernel_traits_mla_fp8<Plain16Traits<Element>, kFormat>;
template <class Traits>
using SparseTraits = Vesk_fwd_kernel_traits_mla_sparse<Traits>;
template <class Element, int kHeads, KvCacheFormat kFormat = KvCacheFormat::kPlain16>
using SwappedSparseTraits = Vesk_fwd_kernel_traits_mla_sparse_swapped<
    std::conditional_t<kFormat == KvCacheFormat::kPlain16, Plain16Traits<Element>,
                       Fp8Traits<Element, kFormat>>,
    kHeads>;
}  // namespace vesk::attention
