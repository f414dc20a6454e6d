// The key loop of the warp-specialised kernel over a 16-bit cache (see warp_specialized_traits.h
// for the roles and pipeline.h for the ring).
//
// Producer: one elected thread walks every key block of the plan row, sequence after sequence,
// and copies each part of a block into its stage once the part is free, as bulk tensor copies of
// 64 x 64 boxes from the tensor map of the key cache (dimensions: column, row, key head, page;
// the cache's own strides). It does not wait for the math warpgroups otherwise, so the next
// sequence's first blocks land during the current one's last block and epilogue.
//
// Math warpgroup m, for each key block j of its parity (blocks numbered from 0, highest first):
//   a. waits for its value product of block j - 2 and releases that block's value part;
//   b. issues the score product of block j (rope slab first, then the value parts as they land);
//   c. takes P, the maxima and the sums of block j - 1 from the other warpgroup, rescales its
//      output and issues its value product of block j - 1 behind the score product;
//   d. waits for the scores of block j and releases the block's three parts for the score reads;
//   e. masks and runs the online-softmax step of block j from the statistics of block j - 1 (the
//      row maximum passes from warpgroup to warpgroup: block j's needs block j - 1's) while its
//      value product of block j - 1 is on the tensor cores, and publishes P and the statistics;
//   f. waits for that value product, releases its part, rescales and issues its value product of
//      block j, left in flight until a.
// So one warpgroup's softmax runs while the other's score product or either's value product is on
// the tensor cores. A value part is released before the score product of the block that refills
// its stage is issued: no warpgroup waits for a landing while it holds a part that the landing
// needs.
//
// In a cluster (Traits::kClusterCtas CTAs along the query tiles, walking the same plan row), CTA r
// copies rows r * kBoxRows .. of every slab into the stage of every CTA of the cluster at once;
// each CTA's full barrier expects the whole part, its own copies and its peers' completing it.
// A release goes to the empty barrier of every CTA (one arrival per warp), so no producer refills
// a stage that a math warpgroup of any CTA still reads.
//
// Rows past seqlen_k inside the highest page are real memory: their scores are masked, and math
// warpgroup 0 (which scores block 0) zeroes their value rows before its score product, since a
// masked P of zero times a NaN value is NaN; the other warpgroup reads them only after P of block
// 0 is published behind that warpgroup's fence. In a cluster each CTA zeroes its own copy of the
// rows once its full barriers have completed (every copy into the stage has landed); no peer
// writes the stage again before this CTA has released it.
#pragma once

#include <cuda.h>

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/exchange.h"
#include "attention/fragment.h"
#include "attention/pipeline.h"
#include "attention/products.h"
#include "attention/softmax.h"
#include "attention/softmax_step.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"
#include "attention/warp_specialized_traits.h"

namespace vesk::mainloop {

template <class Traits>
struct Tma16 {
  using Element = typename Traits::Element;
  using G = Geometry<Traits>;
  using Storage = attention::WarpSpecializedStorage<Traits>;
  using Ring = typename Storage::Ring;
  using Context = scheduler::SequenceContext<Traits>;
  using Exchange = MathExchange<Traits, Storage, Element>;
  using PRegisters = typename Exchange::PRegisters;
  static constexpr int kBlockN = Traits::kBlockN;
  static constexpr int kSlabBytes = Traits::kSlabBytes;
  static constexpr int kSlabCols = Traits::kSlabCols;
  static constexpr int kThreads = Traits::kWarpgroupThreads;
  // Tensor-map dimensions of the key cache, dimension 0 first.
  static constexpr int kMapRank = 4;
  enum MapDim : int { kMapColumn = 0, kMapRow = 1, kMapHead = 2, kMapPage = 3 };
  // The cluster: each CTA copies kBoxRows rows of every slab (a box of the tensor map) into the
  // stages of all of them.
  static constexpr int kClusterCtas = Traits::kClusterCtas;
  static constexpr int kBoxRows = kBlockN / kClusterCtas;
  static constexpr int kBoxBytes = kBoxRows * kSlabBytes / kBlockN;
  static constexpr std::uint16_t kClusterMask = (1u << kClusterCtas) - 1u;
  static constexpr int kWarpSize = Traits::kWarpSize;
  static constexpr int kWarpsPerWarpgroup = kThreads / kWarpSize;
  // Arrivals on a part's empty barrier per reading warpgroup: every thread without a cluster;
  // with one, a warp's first lane, for the warpgroup of every CTA.
  static constexpr int kReleasesPerWarpgroup =
      kClusterCtas == 1 ? kThreads : kWarpsPerWarpgroup * kClusterCtas;
  static_assert(kClusterCtas >= 1 && kClusterCtas <= 2 && kBlockN % kClusterCtas == 0,
                "clusters of one or two CTAs split a key block's rows evenly");
  static_assert(kBoxBytes % Storage::kAlign == 0,
                "every CTA's box of a slab starts on the swizzle's period");

  __device__ __forceinline__ static Ring ring(const char* smem) {
    return Ring{arch::smem_addr(smem + Storage::kBarrierOffset)};
  }
  __device__ __forceinline__ static std::uint32_t stage_addr(const char* smem, int it) {
    return arch::smem_addr(smem + Storage::kRingOffset) + Ring::stage(it) * Storage::kStageBytes;
  }

  // ------------------------------------------------------------------------------ producer
  __device__ __forceinline__ static void produce(const Vesk_fwd_mla_params& params,
                                                 const scheduler::PlanRow& plan,
                                                 const CUtensorMap* k_map, char* smem,
                                                 int k_head) {
    const Ring r = ring(smem);
    const int rank = kClusterCtas == 1 ? 0 : int(arch::cluster_ctarank());
    int it = 0;
    for (int batch_idx = plan.first_seq_idx; batch_idx <= plan.last_seq_idx; ++batch_idx) {
      const scheduler::BlockSpan range = scheduler::copy_span<kBlockN>(params, plan, batch_idx);
      const std::int32_t* pages =
          params.block_table_ptr + std::int64_t(batch_idx) * params.block_table_batch_stride;
      for (int block_idx = range.block_end - 1; block_idx >= range.block_start;
           --block_idx, ++it) {
        const int page = arch::ld_global(pages + block_idx);
        const std::uint32_t stage = stage_addr(smem, it);
#pragma unroll
        for (int i = 0; i < pipeline::kParts; ++i) {
          const int part = pipeline::fill_order(i);
          const pipeline::PartShape shape = pipeline::part_shape(part);
          r.wait_empty(it, part);
          // The whole part lands in this CTA: its own boxes and its peers'.
          (void)arch::mbarrier_arrive_expect_tx(r.full(it, part), shape.slabs * kSlabBytes);
          for (int s = shape.first_slab; s < shape.first_slab + shape.slabs; ++s) {
            const int coords[kMapRank] = {s * kSlabCols, rank * kBoxRows, k_head, page};
            const std::uint32_t dst = stage + s * kSlabBytes + rank * kBoxBytes;
            if constexpr (kClusterCtas == 1) {
              arch::bulk_tensor_g2s<kMapRank>(dst, k_map, coords, r.full(it, part));
            } else {
              arch::bulk_tensor_g2s_multicast<kMapRank>(dst, k_map, coords, r.full(it, part),
                                                        kClusterMask);
            }
          }
        }
      }
    }
  }

  // The query tile of a sequence, copied by math warpgroup 0 (the caller's barrier publishes it).
  __device__ __forceinline__ static void load_query(const Context& ctx, int m, int t) {
    if (m != 0) return;
    const swizzle::OperandCopy<Traits> copier(t);
    copier.template copy<false>(
        ctx.smem + Storage::kQOffset,
        ctx.query(copier.first_row, std::int64_t(copier.unit) * swizzle::kUnitElems),
        ctx.params.q_row_stride, ctx.query_rows());
    arch::cp_async_commit();
    arch::cp_async_wait<0>();
    arch::fence_proxy_async_shared();
  }

  // --------------------------------------------------------------------------------- math
  // A math thread's release of a part of iteration it (its warpgroup's multiplies that read it are
  // waited for): to its own CTA's producer, and in a cluster to every CTA's, whose copies write
  // this CTA's stage too.
  __device__ __forceinline__ static void release(const Ring& r, int it, int part, int t) {
    if constexpr (kClusterCtas == 1) {
      r.release(it, part);
    } else if (t % kWarpSize == 0) {
      r.release(it, part);
      const std::uint32_t rank = arch::cluster_ctarank();
#pragma unroll
      for (int other = 1; other < kClusterCtas; ++other) {
        r.release_to(it, part, (rank + other) % kClusterCtas);
      }
    }
  }

  // O[:, 256 m ..] += P V for block `it`, left in flight (committed as one group).
  __device__ __forceinline__ static void issue_value_product(float (&acc_o)[G::kOutputValues],
                                                             PRegisters& p, std::uint32_t stage,
                                                             int m) {
    const std::uint32_t v_addr =
        stage + pipeline::part_shape(pipeline::value_part(m)).first_slab * kSlabBytes;
    issue_rs_value_product<Traits, Element>(acc_o, p, v_addr);
  }

  // S = Q K^T of block `it`, committed as one group: the rope slab first (its part is freed
  // first), then each value part as it lands.
  __device__ __forceinline__ static void issue_scores(float (&acc_s)[softmax::kScoreValues],
                                                      const Ring& r, const char* smem, int it) {
    const arch::GmmaDescriptor desc_q =
        arch::make_smem_desc_k_sw128(arch::smem_addr(smem + Storage::kQOffset));
    const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(stage_addr(smem, it));
    r.wait_full(it, pipeline::fill_order(0));
    score_begin(acc_s);
#pragma unroll
    for (int i = 0; i < pipeline::kParts; ++i) {
      const pipeline::PartShape shape = pipeline::part_shape(pipeline::fill_order(i));
      if (i > 0) {
        r.wait_full(it, pipeline::fill_order(i));
        // The wait's loop sits between multiplies of one accumulator: order them again (as the
        // compiler would otherwise do on its own).
        arch::wgmma_fence();
      }
#pragma unroll
      for (int s = shape.first_slab; s < shape.first_slab + shape.slabs; ++s) {
        score_slab<Traits>(acc_s, desc_q, arch::desc_add_bytes(desc_k, s * kSlabBytes), s,
                           i == 0 && s == shape.first_slab);
      }
    }
    arch::wgmma_commit();
  }

  // Zeroes the value rows valid_rows..63 of block `it` (math warpgroup 0, before it scores the
  // block); fenced for the multiplies and met by the warpgroup's threads.
  __device__ __forceinline__ static void zero_value_rows(const Ring& r, char* smem, int it, int t,
                                                         int valid_rows) {
    r.wait_full(it, pipeline::kValueLow);
    r.wait_full(it, pipeline::kValueHigh);
    char* stage = smem + Storage::kRingOffset + Ring::stage(it) * Storage::kStageBytes;
    const int unit = t % swizzle::kUnitsPerRow;
    const int first_row = t / swizzle::kUnitsPerRow;
    constexpr int kValueSlabs = Traits::kHeadDimV / kSlabCols;
#pragma unroll
    for (int g = 0; g < swizzle::kRowGroups; ++g) {
      const int row = first_row + swizzle::kRowsPerGroup * g;
      if (row < valid_rows) continue;
      const int offset = swizzle::swizzled_unit_offset(row, unit);
#pragma unroll
      for (int s = 0; s < kValueSlabs; ++s) {
        arch::st_shared(reinterpret_cast<uint4*>(stage + s * kSlabBytes + offset),
                        make_uint4(0u, 0u, 0u, 0u));
      }
    }
    arch::fence_proxy_async_shared();
    barrier::sync(barrier::NamedBarrier::kValueRowsZeroed);
  }

  // One sequence's key loop of math warpgroup m. it0: the ring iteration of the sequence's first
  // block. On return acc_o holds the unnormalised output columns of the warpgroup and stats the
  // statistics after the last block (the same in both warpgroups).
  template <bool kIsCausal>
  __device__ __forceinline__ static void math(const Context& ctx, int m, int t, int it0,
                                              float (&acc_o)[G::kOutputValues],
                                              softmax::RowStats& stats) {
    char* smem = ctx.smem;
    const Ring r = ring(smem);
    const auto& range = ctx.range;
    const SoftmaxStep<Traits, kIsCausal> step(ctx, t);
    const int n = range.empty() ? 0 : range.block_end - range.block_start;
    const pipeline::KeyPart own_part = pipeline::value_part(m);
    const float scale_log2 = step.scale_log2;

    zero(acc_o);
    stats = softmax::RowStats{{softmax::kNegInf, softmax::kNegInf}, {0.f, 0.f}};
    // The row maxima this warpgroup published last (the base of the other's next factors).
    float own_max[2] = {softmax::kNegInf, softmax::kNegInf};
    PRegisters p_own;
    PRegisters p_recv;
    int pending_it = -1;  // ring iteration of the value product in flight, if any

    // Waits unconditionally (nothing may be in flight), so that the compiler sees every path
    // to the accumulators' next use covered.
    const auto retire_pending = [&]() {
      wait_rs_value_product<0, Traits>(acc_o, p_own);
#pragma unroll
      for (int s = 0; s < Traits::kValueSteps; ++s) arch::wgmma_fence_operand(p_recv[s]);
      if (pending_it >= 0) release(r, pending_it, own_part, t);
      pending_it = -1;
    };
    // The factors of the other warpgroup's block k from the maxima before and after it.
    const auto factors_of = [&](int k, const softmax::RowStats& after, float (&row_scale)[2]) {
#pragma unroll
      for (int i = 0; i < 2; ++i) {
        row_scale[i] = k == 0 ? 1.f : softmax::rescale_factor(own_max[i], after.row_max[i],
                                                               scale_log2);
      }
    };

    int j = m;
    for (; j < n; j += 2) {
      const int it = it0 + j;
      const int block_idx = step.top - j;
      retire_pending();  // a.
      if (j == 0) {
        const int valid_rows = range.seqlen_k - kBlockN * block_idx;
        if (valid_rows < kBlockN) zero_value_rows(r, smem, it, t, valid_rows);
      }
      float acc_s[softmax::kScoreValues];
      issue_scores(acc_s, r, smem, it);  // b.
      if (j > 0) {  // c.
        softmax::RowStats before;
        Exchange::receive(smem, t, before, p_recv, m);
        float row_scale[2];
        factors_of(j - 1, before, row_scale);
        stats = before;
        rescale_rows(acc_o, row_scale);
        r.wait_full(it - 1, own_part);
        issue_value_product(acc_o, p_recv, stage_addr(smem, it - 1), m);
        pending_it = it - 1;
        arch::wgmma_wait<1>();  // d.
      } else {
        arch::wgmma_wait<0>();
      }
      arch::wgmma_fence_operand(acc_s);
#pragma unroll
      for (int part = 0; part < pipeline::kParts; ++part) release(r, it, part, t);

      // e.
      float row_scale[2];
      step.update(acc_s, stats, row_scale, block_idx);
      own_max[0] = stats.row_max[0];
      own_max[1] = stats.row_max[1];
      Exchange::publish(smem, t, acc_s, stats, p_own, m);

      retire_pending();  // f.
      rescale_rows(acc_o, row_scale);
      issue_value_product(acc_o, p_own, stage_addr(smem, it), m);
      pending_it = it;
    }
    retire_pending();
    // The other warpgroup's block after this one's last.
    const int k = j - 1;
    if (k >= 0 && k < n) {
      const int it = it0 + k;
      softmax::RowStats after;
      Exchange::receive(smem, t, after, p_recv, m);
      float row_scale[2];
      factors_of(k, after, row_scale);
      stats = after;
      rescale_rows(acc_o, row_scale);
      r.wait_full(it, own_part);
      issue_value_product(acc_o, p_recv, stage_addr(smem, it), m);
      pending_it = it;
      retire_pending();
    }
  }
};

}  // namespace vesk::mainloop
