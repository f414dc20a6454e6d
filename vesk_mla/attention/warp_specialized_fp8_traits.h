// Geometry and shared memory of the warp-specialised attention kernel over an "fp8_576" cache
// with 64-row pages, the query quantised to e4m3 (the q_fp8 mode). The roles and the block
// parities are those of the 16-bit warp-specialised kernel (warp_specialized_traits.h): a
// producer warp fills a ring of key blocks with bulk tensor copies, math warpgroup m scores the
// key blocks of its parity and runs the value product of output columns 256 m .. 256 m + 255 for
// every block.
//
// What differs: the score product multiplies e4m3 codes on both sides (m64n64k32, the query's
// codes against the cache's codes as they landed), so a key block lands as code slabs: 128 codes
// (128 bytes) x 64 rows, 128-byte swizzled, slab s holding columns 128 s .. 128 s + 127; the rope
// slab (s = 4) holds columns 512..575 in the first half of each row, the other half is the
// tensor map's zero fill past column 575. The value product stays 16-bit: math warpgroup m widens
// its 256 value columns of each block (code slabs 2 m and 2 m + 1) exactly to f16 into a value
// operand of its own (four 16-bit slabs, the layout of the 16-bit kernel's key slabs), which its
// RS value product reads with P in f16 (ValueElement).
//
// Dynamic shared memory, in order:
//   q        the query tile's e4m3 codes (five code slabs, quantised per sequence by both math
//            warpgroups);
//   q scale  one float per query row: row r of the tile is q_scale[r] x its codes;
//   ring     kStages key blocks in flight, each five code slabs;
//   values   the two math warpgroups' widened value operands, warpgroup m's at m x 32768; after a
//            sequence's key loop, the 16-bit output staging of its epilogue;
//   p, stats as in the 16-bit kernel;
//   ring barriers.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/kernel_traits.h"
#include "attention/pipeline.h"
#include "attention/warp_specialized_traits.h"
#include "kv_cache_format.h"

namespace vesk::mainloop {
template <class Traits>
struct TmaFp8;
}  // namespace vesk::mainloop

namespace vesk::attention {

template <class Element_, KvCacheFormat kCacheFormat_>
struct WarpSpecializedFp8Traits : WarpSpecializedTraits<Element_> {
  using Base = WarpSpecializedTraits<Element_>;
  static constexpr KvCacheFormat kCacheFormat = kCacheFormat_;
  static_assert(kCacheFormat == KvCacheFormat::kFp8Flat, "the flat layout: one scale per cache");
  static constexpr vesk::CacheRowFormat kRowFormat = vesk::row_format(kCacheFormat);
  // Flat rows' codes share the cache's one scale, applied to the output once (epilogue) and
  // folded into the scores' scale (host).
  static constexpr bool kScalesOutput = true;
  static constexpr bool kQueryFp8 = true;
  // The value product's type (the widened values and P), whatever the query's: every e4m3 code
  // widens to f16 in one exact conversion per pair (bf16 takes four), and P is internal.
  using ValueElement = cutlass::half_t;
  // The key loop of the warp-specialised kernel over these traits (mainloop_tma_fp8.h).
  template <class Traits>
  using KeyLoop = mainloop::TmaFp8<Traits>;

  // Code slabs: 128 one-byte codes per 128-byte row.
  static constexpr int kCodeBytes = kRowFormat.latent_value_bytes;  // 1
  static constexpr int kCodeSlabCols = Base::kRowBytes / kCodeBytes;            // 128
  static constexpr int kCodeSlabs = (Base::kHeadDimQK + kCodeSlabCols - 1) / kCodeSlabCols;  // 5
  static constexpr int kLatentCodeSlabs = Base::kHeadDimV / kCodeSlabCols;      // 4
  static constexpr int kRopeCodeSlab = kLatentCodeSlabs;
  static constexpr int kRopeCodeCols = Base::kHeadDimQK - kLatentCodeSlabs * kCodeSlabCols;  // 64
  static constexpr int kCodeOperandBytes = kCodeSlabs * Base::kSlabBytes;       // 40960
  // The value columns of one math warpgroup: code slabs, and the 16-bit slabs they widen into.
  static constexpr int kCodeSlabsPerWarpgroupV = Base::kHeadDimVPerWarpgroup / kCodeSlabCols;
  static constexpr int kWideSlabsPerWarpgroupV = Base::kSlabsPerWarpgroupV;     // 4
  static constexpr int kValueOperandBytes = kWideSlabsPerWarpgroupV * Base::kSlabBytes;

  // The e4m3 score product: k32 steps, one 32-byte step of a code slab's rows each.
  static constexpr int kFp8MmaK = arch::kE4m3MmaK;
  static constexpr int kFp8StepsPerSlab = kCodeSlabCols / kFp8MmaK;             // 4
  static constexpr int kRopeFp8Steps = kRopeCodeCols / kFp8MmaK;                // 2
  // The largest e4m3 magnitude: a query row's scale maps its largest |value| onto it.
  static constexpr float kE4m3Max = 448.0f;

  static_assert(kCodeBytes == 1, "one byte per code");
  static_assert(kLatentCodeSlabs * kCodeSlabCols == Base::kHeadDimV &&
                    kRopeCodeCols % kFp8MmaK == 0 && kRopeCodeCols < kCodeSlabCols,
                "the latent columns fill whole code slabs, the rope a whole number of k32 steps "
                "of a fifth one");
  static_assert(kCodeSlabsPerWarpgroupV * kCodeSlabCols == Base::kHeadDimVPerWarpgroup &&
                    kCodeSlabsPerWarpgroupV * Base::kMathWarpgroups == kLatentCodeSlabs,
                "a math warpgroup's value columns are whole code slabs");
  static_assert(kWideSlabsPerWarpgroupV * Base::kSlabCols == Base::kHeadDimVPerWarpgroup);
};

// The ring's parts over code slabs: the same readers as the 16-bit ring (pipeline.h), a value
// part being read by the score product of one math warpgroup and the widening of the other (or
// the same), the rope part by the score product only.
namespace fp8_ring {
__host__ __device__ constexpr pipeline::PartShape part_shape(int part) {
  return part == pipeline::kValueLow    ? pipeline::PartShape{0, 2, 2}
         : part == pipeline::kValueHigh ? pipeline::PartShape{2, 2, 2}
                                        : pipeline::PartShape{4, 1, 1};
}
static_assert(fp8_ring::part_shape(pipeline::kValueLow).reading_warpgroups ==
                      pipeline::part_shape(pipeline::kValueLow).reading_warpgroups &&
                  fp8_ring::part_shape(pipeline::kValueHigh).reading_warpgroups ==
                      pipeline::part_shape(pipeline::kValueHigh).reading_warpgroups &&
                  fp8_ring::part_shape(pipeline::kRope).reading_warpgroups ==
                      pipeline::part_shape(pipeline::kRope).reading_warpgroups,
              "the ring's barriers count the readers pipeline::Ring initialises them with");
}  // namespace fp8_ring

template <class Traits>
struct WarpSpecializedFp8Storage {
  static constexpr int kAlign = 1024;  // the 128-byte swizzle's period
  static constexpr int kMathThreads = Traits::kWarpgroupThreads;
  static constexpr int kPChunks = Traits::kBlockN / 8;  // 8 key columns per chunk
  static constexpr int kPChunkBytes = 8;
  static constexpr int kStatsBytesPerThread = 16;  // float4: two maxima, two sums
  static constexpr int kQScaleBytes = Traits::kBlockM * int(sizeof(float));
  using Ring = pipeline::Ring<Traits::kKeyStages>;

  static constexpr int kQOffset = 0;
  static constexpr int kQScaleOffset = kQOffset + Traits::kCodeOperandBytes;
  static constexpr int kRingOffset = kQScaleOffset + kAlign;  // the scales, padded to the period
  static constexpr int kStageBytes = Traits::kCodeOperandBytes;
  static constexpr int kValuesOffset = kRingOffset + Traits::kKeyStages * kStageBytes;
  static constexpr int kPOffset =
      kValuesOffset + Traits::kMathWarpgroups * Traits::kValueOperandBytes;
  static constexpr int kStatsOffset = kPOffset + kPChunks * kMathThreads * kPChunkBytes;
  static constexpr int kBarrierOffset = kStatsOffset + kMathThreads * kStatsBytesPerThread;
  static constexpr int kBytes = kBarrierOffset + Ring::kBytes;
  // The epilogue's 16-bit output staging lies in the value operands, which only the math
  // warpgroups touch (the producer may fill the ring with the next sequence's blocks meanwhile).
  static constexpr int kOutputStageOffset = kValuesOffset;
  static constexpr int kOutputStageBytes = Traits::kBlockM * Traits::kHeadDimV * 2;

  static_assert(kQScaleBytes <= kAlign);
  static_assert(kQOffset % kAlign == 0 && kRingOffset % kAlign == 0 && kStageBytes % kAlign == 0 &&
                    kValuesOffset % kAlign == 0 && Traits::kValueOperandBytes % kAlign == 0,
                "every slab starts on the swizzle's period");
  static_assert(kOutputStageBytes <= Traits::kMathWarpgroups * Traits::kValueOperandBytes,
                "the output staging fits in the value operands");
  static_assert(kBarrierOffset % pipeline::kBarrierBytes == 0);
  static_assert(kBytes <= 232448, "one block per multiprocessor");
};

namespace ws_fp8_layout {
using Flat = WarpSpecializedFp8Storage<
    WarpSpecializedFp8Traits<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>>;
static_assert(Flat::kQScaleOffset == 40960);
static_assert(Flat::kRingOffset == 41984);
static_assert(Flat::kValuesOffset == 123904);
static_assert(Flat::kPOffset == 189440);
static_assert(Flat::kStatsOffset == 197632);
static_assert(Flat::kBarrierOffset == 199680);
static_assert(Flat::kBytes == 199776);
}  // namespace ws_fp8_layout

}  // namespace vesk::attention
