// Geometry and shared memory of the warp-specialised attention kernel over a 16-bit cache with
// 64-row pages. Three warpgroups: the producer (warpgroup 0, one thread of which issues every
// key-block copy as bulk tensor copies) and two math warpgroups. Math warpgroup m computes the
// scores, softmax and P of the key blocks of its parity (the blocks are walked highest first and
// numbered from 0 in that order) and owns output columns 256 m .. 256 m + 255, whose value
// product it runs for every block; P, the running row maxima and the row sums of each block go to
// the other math warpgroup through shared memory.
//
// Dynamic shared memory, in order:
//   q       the query tile (nine slabs, loaded by math warpgroup 0 with cp.async per sequence);
//           after a sequence's key loop, the 16-bit output staging of its epilogue;
//   ring    kStages key blocks in flight (pipeline.h), each nine slabs;
//   p       P of the latest block, chunk k of math thread t at k * 128 + t (8 bytes each);
//   stats   the row maxima and partial row sums after the latest block, thread t's at t;
//   ring barriers.
// Everything but the ring is touched by the math warpgroups only, so the producer may fill the
// ring with the next sequence's blocks during a sequence's epilogue.
//
// WarpSpecializedPairTraits: the same kernel launched as clusters of two CTAs along the query
// tiles (two query tiles of one key head, one plan row). Each CTA's producer copies half of every
// slab's rows into the stage of both CTAs at once (multicast), so each key block is read from L2
// once per cluster; a stage is refilled once the math warpgroups of both CTAs have released it.
#pragma once

#include <cstdint>

#include "attention/kernel_traits.h"
#include "attention/pipeline.h"

namespace vesk::attention {

// The SM's register file: 65536 32-bit registers (compute capability 9.0).
inline constexpr int kRegisterFileRegisters = 65536;

// Whether the registers setmaxnreg gives each thread of the producer warpgroup (producer) and of
// every math warpgroup (math) fit the register file.
constexpr bool reallocated_registers_fit(int producer, int math, int warpgroup_threads,
                                         int math_warpgroups) {
  return producer * warpgroup_threads + math * warpgroup_threads * math_warpgroups <=
         kRegisterFileRegisters;
}

template <class Element_>
struct WarpSpecializedTraits : Plain16Traits<Element_> {
  using Base = Plain16Traits<Element_>;
  static constexpr int kNumWarps = 12;
  static constexpr int kNumThreads = kNumWarps * Base::kWarpSize;
  static constexpr int kNumWarpgroups = 3;
  static constexpr int kWarpgroupProducer = 0;
  static constexpr int kFirstMathWarpgroup = 1;
  static constexpr int kMathWarpgroups = 2;
  // Output columns per math warpgroup (the base's kHeadDimVPerWarpgroup, which the products and
  // the epilogue's staging read).
  static_assert(Base::kHeadDimVPerWarpgroup * kMathWarpgroups == Base::kHeadDimV);
  static_assert(kNumWarpgroups * Base::kWarpgroupThreads == kNumThreads);

  // Register reallocation: the launch gives 65536 / 384 = 168 per thread (rounded to 8).
  static constexpr int kLaunchRegisters = 168;
  static constexpr int kProducerRegisters = 40;
  static constexpr int kMathRegisters = 232;
  static_assert(reallocated_registers_fit(kProducerRegisters, kMathRegisters,
                                          Base::kWarpgroupThreads, kMathWarpgroups),
                "the reallocated registers fit the register file");

  static constexpr int kKeyStages = 2;
  // CTAs of a cluster, along the query tiles; they share every key block.
  static constexpr int kClusterCtas = 1;
  // A value part's slabs are the value columns of one math warpgroup.
  static_assert(pipeline::part_shape(pipeline::kValueLow).slabs == Base::kSlabsPerWarpgroupV &&
                pipeline::part_shape(pipeline::kValueHigh).first_slab ==
                    Base::kSlabsPerWarpgroupV &&
                pipeline::part_shape(pipeline::kRope).first_slab + 1 == Base::kNumSlabs);
};

template <class Element_>
struct WarpSpecializedPairTraits : WarpSpecializedTraits<Element_> {
  static constexpr int kClusterCtas = 2;
};

// The dynamic shared memory of every warp-specialised kernel, in order: what the math
// warpgroups' query takes (kQueryBytes from 0), the ring of kKeyStages stages of kStageBytes from
// the next swizzle period, kValuesBytes of the math warpgroups' widened value operands (none over
// a 16-bit cache), P of the latest block, the stats and the ring barriers. Each kernel's storage
// adds the offsets inside its query and where its epilogue stages the output.
template <class Traits, int kQueryBytes, int kStageBytes_, int kValuesBytes>
struct WarpSpecializedLayout {
  static constexpr int kAlign = 1024;  // the 128-byte swizzle's period
  static constexpr int kMathThreads = Traits::kWarpgroupThreads;
  static constexpr int kPChunks = Traits::kBlockN / 8;  // 8 key columns per chunk
  static constexpr int kPChunkBytes = 8;
  static constexpr int kStatsBytesPerThread = 16;  // float4: two maxima, two sums
  using Ring = pipeline::Ring<Traits::kKeyStages>;

  static constexpr int align(int bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

  static constexpr int kQOffset = 0;
  static constexpr int kRingOffset = align(kQOffset + kQueryBytes);
  static constexpr int kStageBytes = kStageBytes_;
  static constexpr int kValuesOffset = kRingOffset + Traits::kKeyStages * kStageBytes;
  static constexpr int kPOffset = kValuesOffset + kValuesBytes;
  static constexpr int kStatsOffset = kPOffset + kPChunks * kMathThreads * kPChunkBytes;
  static constexpr int kBarrierOffset = kStatsOffset + kMathThreads * kStatsBytesPerThread;
  static constexpr int kBytes = kBarrierOffset + Ring::kBytes;
  static constexpr int kOutputStageBytes = Traits::kBlockM * Traits::kHeadDimV * 2;

  static_assert(kRingOffset % kAlign == 0 && kStageBytes % kAlign == 0,
                "every slab of the ring starts on the swizzle's period");
  static_assert(kBarrierOffset % pipeline::kBarrierBytes == 0);
  static_assert(kBytes <= 232448, "one block per multiprocessor");
};

template <class Traits>
struct WarpSpecializedStorage
    : WarpSpecializedLayout<Traits, Traits::kOperandBytes, Traits::kOperandBytes, 0> {
  using Layout = WarpSpecializedLayout<Traits, Traits::kOperandBytes, Traits::kOperandBytes, 0>;
  static constexpr int kOutputStageOffset = Layout::kQOffset;

  static_assert(Layout::kOutputStageBytes <= Traits::kOperandBytes, "the output staging fits in q");
};

namespace ws_layout {
using BF16 = WarpSpecializedStorage<WarpSpecializedTraits<cutlass::bfloat16_t>>;
static_assert(BF16::kRingOffset == 73728);
static_assert(BF16::kPOffset == 221184);
static_assert(BF16::kStatsOffset == 229376);
static_assert(BF16::kBarrierOffset == 231424);
static_assert(BF16::kBytes == 231520);
}  // namespace ws_layout

}  // namespace vesk::attention
