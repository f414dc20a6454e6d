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
// tensor map's zero fill past column 575. The value product runs on the FP8 tensor cores too, in
// transposed form: O^T (the warpgroup's 256 value columns x 64 query rows) += V^T P^T as four
// m64n64k32 e4m3 slices of 64 value columns, A = V^T from registers (the landed codes, loaded
// transposed by ldmatrix and regrouped with one byte permute per register), B = P^T from shared
// memory (e4m3 codes of P x kPCodeScale, K-major: one 128-byte row per query row). The
// accumulator's rows are value columns, so the online softmax's per-row rescale becomes a
// per-column one, and the key loop writes the output itself (TmaFp8::epilogue).
//
// Value columns of the transposed accumulator: thread t of math warpgroup m (w = t / 32,
// g = (t % 32) / 4) holds rows 16 w + g + 8 h of slice s for value column
// 256 m + kValueChunkCols (kValueSlices w + s) + 2 g + h: warp w's rows of slice s are one
// 16-column chunk (16 bytes of a key row's codes, one ldmatrix row), thread t's two columns of
// it one 16-bit element of that row.
//
// Dynamic shared memory, in order:
//   q        the query tile's e4m3 codes (five code slabs, quantised per sequence by both math
//            warpgroups);
//   q scale  one float per query row: row r of the tile is q_scale[r] x its codes;
//   ring     kStages key blocks in flight, each five code slabs;
//   p        P^T of the latest key blocks: math warpgroup m's two 64-row x 128-byte regions, in
//            whose two 64-byte halves its blocks j = m, m + 2 (mod 4) alternate (query row n's
//            64 key codes in row n, 128-byte swizzled);
//   factors  per P buffer, the 64 rows' rescale factors of its block;
//   row scale after a sequence's key loop, the 64 rows' output factors (1 / row sum x scales);
//   stats    the running row maxima and sums after the latest block, thread t's at t;
//   ring barriers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arch/arch.h"
#include "attention/kernel_traits.h"
#include "attention/pipeline.h"
#include "attention/warp_specialized_traits.h"
#include "kv_cache_format.h"

namespace vesk::mainloop {
template <class Traits>
struct TmaFp8;
template <class Traits>
struct TmaFp8Grouped;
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
  // Registers: the math warpgroups hold the value product's A registers (32) beside the output
  // and, apart from them, the scores; the producer thread's loop needs few.
  static constexpr int kProducerRegisters = 24;
  static constexpr int kMathRegisters = 240;
  static_assert(reallocated_registers_fit(kProducerRegisters, kMathRegisters,
                                          Base::kWarpgroupThreads, Base::kMathWarpgroups),
                "the reallocated registers fit the register file");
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
  // The value columns of one math warpgroup: code slabs, and the 16-bit slabs they would widen
  // into (the widened value operand of the "fp8_656" loop, which takes these from here).
  static constexpr int kCodeSlabsPerWarpgroupV = Base::kHeadDimVPerWarpgroup / kCodeSlabCols;
  static constexpr int kWideSlabsPerWarpgroupV = Base::kSlabsPerWarpgroupV;     // 4
  static constexpr int kValueOperandBytes = kWideSlabsPerWarpgroupV * Base::kSlabBytes;
  // The query: its code slabs, then one float per query row; a stage: one key block's code slabs.
  static constexpr int kQBytes = kCodeOperandBytes;
  static constexpr int kQScaleBytes = Base::kBlockM * int(sizeof(float));
  static constexpr int kStageBytes = kCodeOperandBytes;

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

  // The transposed value product: per math warpgroup kValueSlices m64n64k32 slices of 64 value
  // columns, each kValueFp8Steps k32 steps over the block's keys.
  static constexpr int kValueSliceCols = arch::kMmaM;                                // 64
  static constexpr int kValueSlices = Base::kHeadDimVPerWarpgroup / kValueSliceCols;  // 4
  static constexpr int kValueFp8Steps = Base::kBlockN / kFp8MmaK;                    // 2
  static constexpr int kValueSliceValues = kValueSliceCols * Base::kBlockM / Base::kWarpgroupThreads;
  // One ldmatrix row: 16 codes of a key row, 8 16-bit elements of two value columns each.
  static constexpr int kValueChunkCols = 16;
  // P's codes: e4m3(P x kPCodeScale). P <= 1 (the row maximum's weight is 1), so P x 2^8 stays
  // below 448 and a power of two keeps the scale exact; the output factor divides it out.
  static constexpr float kPCodeScale = 256.0f;
  static_assert(kValueSlices * kValueSliceCols == Base::kHeadDimVPerWarpgroup &&
                    kValueFp8Steps * kFp8MmaK == Base::kBlockN,
                "the value product's slices and steps cover the warpgroup's columns and the keys");
  static_assert(kValueSlices * kValueSliceValues == Base::kHeadDimVPerWarpgroup * Base::kBlockM /
                                                        Base::kWarpgroupThreads,
                "the slices' accumulators are the warpgroup's output registers");
  static constexpr int kWarpsPerWarpgroup = Base::kWarpgroupThreads / Base::kWarpSize;
  static_assert(kValueChunkCols * kValueSlices * kWarpsPerWarpgroup ==
                    Base::kHeadDimVPerWarpgroup &&
                    kValueChunkCols * kWarpsPerWarpgroup == kValueSliceCols,
                "a warp's slices are distinct chunks covering the warpgroup's 256 value columns, "
                "a slice's four warps' chunks its 64 rows");
  static_assert(kPCodeScale <= kE4m3Max, "P x kPCodeScale is finite in e4m3");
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

// The shared memory of an FP8 layout whose values are widened on chip ("fp8_656"): the query's
// operand (Traits::kQBytes) and its scales (kQScaleBytes), then the common layout with the two
// math warpgroups' value operands.
template <class Traits>
struct WarpSpecializedFp8Layout
    : WarpSpecializedLayout<Traits, Traits::kQBytes + Traits::kQScaleBytes, Traits::kStageBytes,
                            Traits::kMathWarpgroups * Traits::kValueOperandBytes> {
  using Layout = WarpSpecializedLayout<Traits, Traits::kQBytes + Traits::kQScaleBytes,
                                       Traits::kStageBytes,
                                       Traits::kMathWarpgroups * Traits::kValueOperandBytes>;
  static constexpr int kQScaleBytes = Traits::kQScaleBytes;
  static constexpr int kQScaleOffset = Layout::kQOffset + Traits::kQBytes;
  // The epilogue's 16-bit output staging lies in the value operands, which only the math
  // warpgroups touch (the producer may fill the ring with the next sequence's blocks meanwhile).
  static constexpr int kOutputStageOffset = Layout::kValuesOffset;

  static_assert(Layout::kQOffset % Layout::kAlign == 0 &&
                    Layout::kValuesOffset % Layout::kAlign == 0 &&
                    Traits::kValueOperandBytes % Layout::kAlign == 0,
                "every slab starts on the swizzle's period");
  static_assert(Layout::kOutputStageBytes <= Traits::kMathWarpgroups * Traits::kValueOperandBytes,
                "the output staging fits in the value operands");
};

template <class Traits>
struct WarpSpecializedFp8Storage {
  static constexpr int kAlign = 1024;  // the 128-byte swizzle's period
  static constexpr int kMathThreads = Traits::kWarpgroupThreads;
  static constexpr int kStatsBytesPerThread = 16;  // float4: two maxima, two sums
  static constexpr int kRowFloatsBytes = Traits::kBlockM * int(sizeof(float));  // 256
  static constexpr int kQScaleBytes = Traits::kQScaleBytes;  // one float per query row
  using Ring = pipeline::Ring<Traits::kKeyStages>;
  // P buffers: block j's P^T in buffer j % kPBuffers, written by math warpgroup j % 2; buffer b
  // is the 64-byte half b / 2 of region b % 2 (64 rows of 128 bytes). Four buffers let a
  // warpgroup write block j + 4 once the other has published block j + 3, by which time both
  // value products that read block j are retired.
  static constexpr int kPBuffers = 4;
  static constexpr int kPRowBytes = Traits::kBlockN * Traits::kCodeBytes;  // 64 key codes
  static constexpr int kPRegionBytes = Traits::kBlockM * swizzle::kRowBytes;  // 8192
  static constexpr int kPRegions = kPBuffers * kPRowBytes / swizzle::kRowBytes;  // 2

  static constexpr int kQOffset = 0;
  static constexpr int kQScaleOffset = kQOffset + Traits::kQBytes;
  static constexpr int kRingOffset = kQScaleOffset + kAlign;  // the scales, padded to the period
  static constexpr int kStageBytes = Traits::kStageBytes;
  static constexpr int kPOffset = kRingOffset + Traits::kKeyStages * kStageBytes;
  static constexpr int kFactorOffset = kPOffset + kPRegions * kPRegionBytes;
  static constexpr int kRowScaleOffset = kFactorOffset + kPBuffers * kRowFloatsBytes;
  static constexpr int kStatsOffset = kRowScaleOffset + kRowFloatsBytes;
  static constexpr int kBarrierOffset = kStatsOffset + kMathThreads * kStatsBytesPerThread;
  static constexpr int kBytes = kBarrierOffset + Ring::kBytes;

  // Byte offset of P buffer b's half-row of query row n (its first key).
  __host__ __device__ static constexpr int p_buffer_offset(int b) {
    return kPOffset + (b % kPRegions) * kPRegionBytes + (b / kPRegions) * kPRowBytes;
  }

  static_assert(kQScaleBytes <= kAlign);
  static_assert(kPRegions * swizzle::kRowBytes == kPBuffers * kPRowBytes &&
                    kPRowBytes % (Traits::kFp8MmaK * Traits::kCodeBytes) == 0,
                "P buffers fill the regions' rows in whole k32 steps");
  static_assert(kQOffset % kAlign == 0 && kRingOffset % kAlign == 0 && kStageBytes % kAlign == 0 &&
                    kPOffset % kAlign == 0 && kPRegionBytes % kAlign == 0,
                "every slab and P region starts on the swizzle's period");
  static_assert(kBarrierOffset % pipeline::kBarrierBytes == 0);
  static_assert(kBytes <= 232448, "one block per multiprocessor");
};

namespace ws_fp8_layout {
using Flat = WarpSpecializedFp8Storage<
    WarpSpecializedFp8Traits<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>>;
static_assert(Flat::kQScaleOffset == 40960);
static_assert(Flat::kRingOffset == 41984);
static_assert(Flat::kPOffset == 123904);
static_assert(Flat::kFactorOffset == 140288);
static_assert(Flat::kRowScaleOffset == 141312);
static_assert(Flat::kStatsOffset == 141568);
static_assert(Flat::kBarrierOffset == 143616);
static_assert(Flat::kBytes == 143712);
}  // namespace ws_fp8_layout


// The same kernel over an "fp8_656" cache (bf16 queries, 64-row pages). A row is 512 e4m3 codes,
// four float32 scales (scale group g: latent columns 128 g .. 128 g + 127) and 64 bf16 rope
// values. The score product runs per scale group: group g's codes (code slab g) against the
// query's codes of that group (quantised with a scale per query row and group), each partial
// product scaled by the query row's and the key row's group scale before it is summed into the
// scores; the rope is a bf16 product (the query's rope as it is, the cache's as it landed). The
// value product is 16-bit: math warpgroup m widens its value columns (code slabs 2 m, 2 m + 1,
// scale groups 2 m, 2 m + 1) to bf16(code x scale), as the exact path does, and P is bf16.
//
// A key block lands as four code slabs (one box each of the code map), the rope slab (a box of
// the code map at byte 528: 128 bytes of bf16 per row, so it lands as a 16-bit slab) and, with
// each value part, a copy of the block's scales (a box of the scale map: 16 bytes x 64 rows,
// unswizzled), so that each value part carries what its readers need.
//
// Dynamic shared memory, in order:
//   q        the query's codes (four code slabs) and its rope (one bf16 slab);
//   q scale  one float per query row and scale group, group g's rows at 256 g bytes;
//   ring     kStages key blocks in flight: four code slabs, the rope slab, two scale copies;
//   values   the two math warpgroups' widened value operands; after a sequence, the output
//            staging of its epilogue;
//   p, stats, ring barriers as in the flat layout's storage.
template <class Element_>
struct WarpSpecializedFp8GroupedTraits : WarpSpecializedTraits<Element_> {
  using Base = WarpSpecializedTraits<Element_>;
  using Flat = WarpSpecializedFp8Traits<Element_, KvCacheFormat::kFp8Flat>;
  static constexpr KvCacheFormat kCacheFormat = KvCacheFormat::kFp8GroupScaled;
  static constexpr vesk::CacheRowFormat kRowFormat = vesk::row_format(kCacheFormat);
  static_assert(std::is_same_v<Element_, cutlass::bfloat16_t>, "the rope is bf16: bf16 queries");
  static constexpr bool kScalesOutput = false;  // the scales are applied per key row and group
  // Registers: the math warpgroups hold a group accumulator beside the flat layout's; the
  // producer thread's loop needs few.
  static constexpr int kProducerRegisters = 24;
  static constexpr int kMathRegisters = 240;
  static_assert(reallocated_registers_fit(kProducerRegisters, kMathRegisters,
                                          Base::kWarpgroupThreads, Base::kMathWarpgroups),
                "the reallocated registers fit the register file");
  static constexpr bool kQueryFp8 = true;
  // Widened values bf16(code x scale) and P: the exact path's widening (no f16 range limit).
  using ValueElement = cutlass::bfloat16_t;
  template <class Traits>
  using KeyLoop = mainloop::TmaFp8Grouped<Traits>;

  static constexpr int kCodeBytes = Flat::kCodeBytes;
  static constexpr int kCodeSlabCols = Flat::kCodeSlabCols;  // 128
  static constexpr int kLatentCodeSlabs = Flat::kLatentCodeSlabs;  // 4
  static constexpr int kScaleGroups = Base::kHeadDimV / kRowFormat.scale_group_values;  // 4
  static constexpr int kScaleBytes = int(sizeof(float));
  static constexpr int kScaleRowBytes = kScaleGroups * kScaleBytes;  // 16
  static constexpr int kScaleOffset = kRowFormat.scale_offset;       // 512
  static constexpr int kRopeOffset = kRowFormat.rope_offset;         // 528
  static constexpr int kRopeCols = Base::kHeadDimQK - Base::kHeadDimV;  // 64
  static constexpr int kCodeSlabsPerWarpgroupV = Flat::kCodeSlabsPerWarpgroupV;  // 2
  static constexpr int kValueOperandBytes = Flat::kValueOperandBytes;
  static constexpr int kFp8MmaK = Flat::kFp8MmaK;
  static constexpr int kFp8StepsPerSlab = Flat::kFp8StepsPerSlab;  // 4
  static constexpr float kE4m3Max = Flat::kE4m3Max;

  // Stage: code slabs 0-3, the rope slab, the scales of the low and of the high value part.
  static constexpr int kRopeSlabOffset = kLatentCodeSlabs * Base::kSlabBytes;             // 32768
  static constexpr int kStageScalesOffset = kRopeSlabOffset + Base::kSlabBytes;            // 40960
  static constexpr int kScaleBoxBytes = Base::kBlockN * kScaleRowBytes;                   // 1024
  static constexpr int kStageBytes = kStageScalesOffset + Base::kMathWarpgroups * kScaleBoxBytes;
  // Query: four code slabs, then the bf16 rope slab.
  static constexpr int kQRopeOffset = kLatentCodeSlabs * Base::kSlabBytes;
  static constexpr int kQBytes = kQRopeOffset + Base::kSlabBytes;  // 40960
  // The query's scales: one float per query row and scale group.
  static constexpr int kQScaleBytes = kScaleGroups * Base::kBlockM * int(sizeof(float));

  static_assert(kCodeBytes == 1 && kScaleGroups == kLatentCodeSlabs,
                "one scale group per code slab of 128 one-byte codes");
  static_assert(kRopeCols * int(sizeof(Element_)) == Base::kRowBytes &&
                    kRopeOffset + Base::kRowBytes == kRowFormat.row_bytes,
                "the rope is one 128-byte row of a 16-bit slab, at the end of the cache row");
  static_assert(kScaleOffset + kScaleRowBytes == kRopeOffset, "the scales precede the rope");
  static_assert(kScaleRowBytes % 16 == 0 && kRopeOffset % 16 == 0,
                "bulk tensor copies move 16-byte units");
  static_assert(kCodeSlabsPerWarpgroupV * Base::kMathWarpgroups == kLatentCodeSlabs);
};

template <class Traits>
struct WarpSpecializedFp8GroupedStorage : WarpSpecializedFp8Layout<Traits> {
  using Layout = WarpSpecializedFp8Layout<Traits>;
  static constexpr int kQRopeOffset = Layout::kQOffset + Traits::kQRopeOffset;

  static_assert(Traits::kQScaleBytes % Layout::kAlign == 0);
  static_assert(kQRopeOffset % Layout::kAlign == 0 && Traits::kRopeSlabOffset % Layout::kAlign == 0,
                "every slab starts on the swizzle's period");
  static_assert(Traits::kStageScalesOffset % 16 == 0 && Traits::kScaleBoxBytes % 16 == 0,
                "the scale boxes land on 16-byte boundaries");
};

namespace ws_fp8_layout {
using Grouped = WarpSpecializedFp8GroupedStorage<WarpSpecializedFp8GroupedTraits<cutlass::bfloat16_t>>;
static_assert(Grouped::kQRopeOffset == 32768);
static_assert(Grouped::kQScaleOffset == 40960);
static_assert(Grouped::kRingOffset == 41984);
static_assert(Grouped::kStageBytes == 43008);
static_assert(Grouped::kValuesOffset == 128000);
static_assert(Grouped::kPOffset == 193536);
static_assert(Grouped::kStatsOffset == 201728);
static_assert(Grouped::kBarrierOffset == 203776);
static_assert(Grouped::kBytes == 203872);
}  // namespace ws_fp8_layout

}  // namespace vesk::attention
