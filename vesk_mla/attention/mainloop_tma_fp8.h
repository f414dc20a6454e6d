// The key loop of the warp-specialised kernel over an "fp8_576" cache with the query quantised
// to e4m3 (layouts and roles: warp_specialized_fp8_traits.h; the ring: pipeline.h, its parts over
// code slabs: fp8_ring::part_shape).
//
// Query: when a sequence's query tile is loaded, both math warpgroups quantise it, one scale per
// query row: q_scale = max |q| / 448 (0 for a row of zeros), codes e4m3(q / q_scale) (a correctly
// rounded division, round to nearest even, saturating), stored in the code slabs' swizzled layout.
// Scores are then s = q_scale x (codes . codes) x k_scale: the product of codes runs on the FP8
// tensor cores, q_scale multiplies the accumulators of the thread's two rows, k_scale is folded
// into the scores' scale on the host (as in the exact path).
//
// Producer: one elected thread walks every key block of the plan row and copies each part of a
// block into its stage once the part is free: bulk tensor copies of 128-code x 64-row boxes of the
// cache's codes (dimensions: code, row, key head, page; the fifth box of a row reads past column
// 575, which lands as zeros).
//
// Math warpgroup m, for each key block j of its parity (blocks numbered from 0, highest first):
//   a. waits for its value product of block j - 2 (its value operand is free);
//   b. issues the score product of block j (rope slab first, then the value parts as they land);
//   c. widens its value columns of block j - 1 into its value operand and releases that part;
//      takes P, the maxima and the sums of block j - 1 from the other warpgroup, rescales its
//      output and issues its value product of block j - 1 behind the score product;
//   d. waits for the scores of block j and releases the block's parts for the score reads;
//   e. scales the scores by the rows' q_scale, masks and runs the online-softmax step of block j
//      while its value product of block j - 1 is on the tensor cores, and publishes P and the
//      statistics;
//   f. waits for that value product, widens its value columns of block j, rescales and issues
//      its value product of block j, left in flight until a.
// A value part's readers are the score product of its block's warpgroup and the widening of the
// part's warpgroup; both release it once done, before any wait for a landing that needs it.
//
// Rows past seqlen_k inside the highest page are real memory: their scores are masked, and the
// widening writes zeros for their values (a masked P of zero times a NaN value is NaN).
#pragma once

#include <cuda.h>

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/exchange.h"
#include "attention/fp8_staging.h"
#include "attention/fragment.h"
#include "attention/pipeline.h"
#include "attention/products.h"
#include "attention/softmax.h"
#include "attention/softmax_step.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"
#include "attention/warp_specialized_fp8_traits.h"
#include "attention/warp_specialized_kernel.h"
#include "platform/tensor_map.h"
#include "vesk_mla_params.h"

namespace vesk::mainloop {

template <class Traits>
struct TmaFp8 {
  using Element = typename Traits::Element;
  using ValueElement = typename Traits::ValueElement;
  using G = Geometry<Traits>;
  using Storage = attention::WarpSpecializedFp8Storage<Traits>;
  using Ring = typename Storage::Ring;
  using Context = scheduler::SequenceContext<Traits>;
  // Arrivals on a part's empty barrier per reading warpgroup: every thread (no cluster).
  static_assert(Traits::kClusterCtas == 1, "the quantised-query key loop runs single CTAs");
  static constexpr int kReleasesPerWarpgroup = Traits::kWarpgroupThreads;
  using Exchange = MathExchange<Traits, Storage, ValueElement>;
  using PRegisters = typename Exchange::PRegisters;
  static constexpr int kBlockM = Traits::kBlockM;
  static constexpr int kBlockN = Traits::kBlockN;
  static constexpr int kSlabBytes = Traits::kSlabBytes;
  static constexpr int kCodeSlabCols = Traits::kCodeSlabCols;
  static constexpr int kThreads = Traits::kWarpgroupThreads;
  static constexpr int kMathThreads = Traits::kMathWarpgroups * kThreads;
  // Tensor-map dimensions of the code cache, dimension 0 first.
  static constexpr int kMapRank = 4;
  enum MapDim : int { kMapColumn = 0, kMapRow = 1, kMapHead = 2, kMapPage = 3 };

  // Query quantisation: the math threads of a query row, and the 16-code units each one takes
  // (units c = lane + kRowThreads i of the row's 36).
  static constexpr int kRowThreads = kMathThreads / kBlockM;  // 4
  static constexpr int kCodesPerUnit = swizzle::kUnitBytes;   // 16 codes, 16 bytes
  static constexpr int kRowUnits = Traits::kHeadDimQK / kCodesPerUnit;  // 36
  static constexpr int kUnitsPerThread = kRowUnits / kRowThreads;       // 9
  static constexpr int kUnitsPerCodeRow = kCodeSlabCols / kCodesPerUnit;  // 8
  static_assert(kRowThreads * kBlockM == kMathThreads && kUnitsPerThread * kRowThreads == kRowUnits);
  static_assert(kRowThreads == 4, "a row's threads are the lanes of one quad");
  static_assert(kUnitsPerCodeRow == swizzle::kUnitsPerRow);

  // Widening: thread t of a math warpgroup converts code unit t % 8 of rows t / 8 + 16 k of the
  // warpgroup's code slabs, one 16-byte load into two 16-byte units of the value operand.
  static constexpr int kWidenGroups = kThreads / kUnitsPerCodeRow;  // 16
  static constexpr int kWidenRowSteps = kBlockN / kWidenGroups;      // 4
  static constexpr int kWidenBatch = 2;  // row steps whose codes are loaded together
  static_assert(kWidenRowSteps % kWidenBatch == 0);
  static constexpr int kWideUnitsPerCodeUnit = kCodesPerUnit / swizzle::kUnitElems;     // 2
  static constexpr int kCodeUnitsPerWideSlab = Traits::kSlabCols / kCodesPerUnit;      // 4
  static_assert(kWidenGroups % swizzle::kSwizzleRows == 0, "the swizzle key is the same in every step");

  __device__ __forceinline__ static Ring ring(const char* smem) {
    return Ring{arch::smem_addr(smem + Storage::kBarrierOffset)};
  }
  __device__ __forceinline__ static std::uint32_t stage_addr(const char* smem, int it) {
    return arch::smem_addr(smem + Storage::kRingOffset) + Ring::stage(it) * Storage::kStageBytes;
  }
  __device__ __forceinline__ static char* value_operand(char* smem, int m) {
    return smem + Storage::kValuesOffset + m * Traits::kValueOperandBytes;
  }

  // ------------------------------------------------------------------------------ producer
  __device__ __forceinline__ static void produce(const Vesk_fwd_mla_params& params,
                                                 const scheduler::PlanRow& plan,
                                                 const CUtensorMap* k_map, char* smem,
                                                 int k_head) {
    const Ring r = ring(smem);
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
          const pipeline::PartShape shape = attention::fp8_ring::part_shape(part);
          r.wait_empty(it, part);
          (void)arch::mbarrier_arrive_expect_tx(r.full(it, part), shape.slabs * kSlabBytes);
          for (int s = shape.first_slab; s < shape.first_slab + shape.slabs; ++s) {
            const int coords[kMapRank] = {s * kCodeSlabCols, 0, k_head, page};
            arch::bulk_tensor_g2s<kMapRank>(stage + s * kSlabBytes, k_map, coords,
                                            r.full(it, part));
          }
        }
      }
    }
  }

  // The tensor map of the code cache: dimensions (code, row, key head, page) with the cache's
  // strides in bytes, boxes of one code slab (128 codes) x one page of rows, 128-byte swizzled.
  // The page and key-head dimensions as for the 16-bit cache (warp_specialized_kernel.h).
  static CUresult encode_map(CUtensorMap* map, const Vesk_fwd_mla_params& params,
                             std::uint64_t map_pages) {
    const int num_heads_k = params.num_heads / params.num_heads_ratio;
    const std::uint64_t row_stride = std::uint64_t(params.k_row_stride) * Traits::kCodeBytes;
    const std::uint64_t head_stride =
        num_heads_k > 1 ? std::uint64_t(params.k_head_stride) * Traits::kCodeBytes : row_stride;
    const std::uint64_t page_stride = params.num_pages == 1
                                          ? row_stride * kBlockN
                                          : std::uint64_t(params.k_batch_stride) * Traits::kCodeBytes;
    const cuuint64_t dims[kMapRank] = {cuuint64_t(Traits::kHeadDimQK), cuuint64_t(kBlockN),
                                       cuuint64_t(num_heads_k), cuuint64_t(map_pages)};
    const cuuint64_t strides[kMapRank - 1] = {row_stride, head_stride, page_stride};
    const cuuint32_t box[kMapRank] = {cuuint32_t(kCodeSlabCols), cuuint32_t(kBlockN), 1, 1};
    const cuuint32_t element_strides[kMapRank] = {1, 1, 1, 1};
    return platform::encode_tensor_map_tiled(map, CU_TENSOR_MAP_DATA_TYPE_UINT8, kMapRank,
                                             params.k_ptr, dims, strides, box, element_strides,
                                             CU_TENSOR_MAP_INTERLEAVE_NONE,
                                             CU_TENSOR_MAP_SWIZZLE_128B,
                                             CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                                             CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  }

  // ------------------------------------------------------------------------ query quantisation
  __device__ __forceinline__ static float widen_element(std::uint32_t word, int half) {
    return static_cast<float>(Element::bitcast(static_cast<std::uint16_t>(word >> (16 * half))));
  }

  // Both math warpgroups (thread T = 128 m + t): the four lanes of a quad take one query row,
  // read it twice (its largest magnitude, then its codes) and store its scale and codes. Rows
  // past seqlen_q get codes 0 and scale 0. Ends with the fence for the score products' reads; the
  // caller's barrier publishes the tile.
  __device__ __forceinline__ static void load_query(const Context& ctx, int m, int t) {
    char* smem = ctx.smem;
    const int thread = m * kThreads + t;
    const int row = thread / kRowThreads;
    const int lane = thread % kRowThreads;
    const bool valid = row < ctx.query_rows();
    const uint4* src = reinterpret_cast<const uint4*>(ctx.query(row, 0));
    // A 16-code unit is two 16-byte vectors of the row's elements.
    const auto load_unit = [&](int i, uint4& lo, uint4& hi) {
      const int c = lane + kRowThreads * i;
      lo = arch::ld_global(src + 2 * c);
      hi = arch::ld_global(src + 2 * c + 1);
    };
    float amax = 0.f;
    if (valid) {
#pragma unroll
      for (int i = 0; i < kUnitsPerThread; ++i) {
        uint4 v[2];
        load_unit(i, v[0], v[1]);
        const std::uint32_t words[8] = {v[0].x, v[0].y, v[0].z, v[0].w,
                                        v[1].x, v[1].y, v[1].z, v[1].w};
#pragma unroll
        for (int e = 0; e < 16; ++e) amax = fmaxf(amax, fabsf(widen_element(words[e / 2], e % 2)));
      }
    }
#pragma unroll
    for (int d = 1; d < kRowThreads; d *= 2) {
      amax = fmaxf(amax, __shfl_xor_sync(fragment::kFullMask, amax, d));
    }
    const float scale = amax / Traits::kE4m3Max;
    if (lane == 0) {
      reinterpret_cast<float*>(smem + Storage::kQScaleOffset)[row] = scale;
    }
#pragma unroll
    for (int i = 0; i < kUnitsPerThread; ++i) {
      const int c = lane + kRowThreads * i;
      std::uint32_t codes[4] = {0u, 0u, 0u, 0u};
      if (valid && scale != 0.f) {
        uint4 v[2];
        load_unit(i, v[0], v[1]);
        const std::uint32_t words[8] = {v[0].x, v[0].y, v[0].z, v[0].w,
                                        v[1].x, v[1].y, v[1].z, v[1].w};
#pragma unroll
        for (int w = 0; w < 4; ++w) {
          const std::uint32_t lo_pair = arch::cvt_f32x2_to_e4m3x2(
              widen_element(words[2 * w], 1) / scale, widen_element(words[2 * w], 0) / scale);
          const std::uint32_t hi_pair = arch::cvt_f32x2_to_e4m3x2(
              widen_element(words[2 * w + 1], 1) / scale,
              widen_element(words[2 * w + 1], 0) / scale);
          codes[w] = lo_pair | (hi_pair << 16);
        }
      }
      const int slab = c / kUnitsPerCodeRow;
      arch::st_shared(reinterpret_cast<uint4*>(
                          smem + Storage::kQOffset + slab * kSlabBytes +
                          swizzle::swizzled_unit_offset(row, c % kUnitsPerCodeRow)),
                      make_uint4(codes[0], codes[1], codes[2], codes[3]));
    }
    arch::fence_proxy_async_shared();
  }

  // --------------------------------------------------------------------------------- math
  // Math warpgroup m widens its value columns of block `it` (code slabs 2 m, 2 m + 1) into its
  // value operand, rows past valid_rows as zeros, releases the code part and meets its own
  // threads, so that the value product may read the operand. kWaitLanding: the part's landing is
  // still to be waited for (a block the other warpgroup scored); the warpgroup's own blocks have
  // landed for its score product.
  template <bool kWaitLanding>
  __device__ __forceinline__ static void widen_values(const Ring& r, char* smem, int it, int m,
                                                      int t, int valid_rows) {
    const pipeline::KeyPart part = pipeline::value_part(m);
    if constexpr (kWaitLanding) r.wait_full(it, part);
    const char* codes = smem + Storage::kRingOffset + Ring::stage(it) * Storage::kStageBytes +
                        attention::fp8_ring::part_shape(part).first_slab * kSlabBytes;
    char* wide = value_operand(smem, m);
    const int u = t % kUnitsPerCodeRow;
    const int g = t / kUnitsPerCodeRow;
    const int code_offset = swizzle::swizzled_unit_offset(g, u);
    const int wide_slab = u / kCodeUnitsPerWideSlab;
    const int wide_unit = kWideUnitsPerCodeUnit * (u % kCodeUnitsPerWideSlab);
    const int wide_offset0 = wide_slab * kSlabBytes + swizzle::swizzled_unit_offset(g, wide_unit);
    const int wide_offset1 =
        wide_slab * kSlabBytes + swizzle::swizzled_unit_offset(g, wide_unit + 1);
    constexpr int kWideSlabsPerCodeSlab = Traits::kCodeSlabCols / Traits::kSlabCols;  // 2
    // kWidenBatch row steps at a time (loaded, then converted), so that few codes are live beside
    // the accumulators (and the score product's, in flight); rows g + 16 k share g % 8, so each
    // step's addresses are the row group's plus 16 k rows. The part is released once the last
    // codes are loaded.
    constexpr int kBatches = Traits::kCodeSlabsPerWarpgroupV * kWidenRowSteps / kWidenBatch;
#pragma unroll
    for (int batch = 0; batch < kBatches; ++batch) {
      const int code_slab = batch * kWidenBatch / kWidenRowSteps;
      uint4 raw[kWidenBatch];
#pragma unroll
      for (int b = 0; b < kWidenBatch; ++b) {
        const int k = (batch * kWidenBatch + b) % kWidenRowSteps;
        raw[b] = *reinterpret_cast<const uint4*>(codes + code_slab * kSlabBytes +
                                                 kWidenGroups * k * swizzle::kRowBytes +
                                                 code_offset);
      }
      if (batch + 1 == kBatches) r.release(it, part);
#pragma unroll
      for (int b = 0; b < kWidenBatch; ++b) {
        const int k = (batch * kWidenBatch + b) % kWidenRowSteps;
        const int rows = kWidenGroups * k;
        const bool zero = g + rows >= valid_rows;
        const std::uint32_t words[4] = {raw[b].x, raw[b].y, raw[b].z, raw[b].w};
        std::uint32_t wide_words[8];
#pragma unroll
        for (int w = 0; w < 8; ++w) {
          wide_words[w] = zero ? 0u
                               : fp8::widen_pair<ValueElement>(
                                     static_cast<std::uint16_t>(words[w / 2] >> (16 * (w % 2))));
        }
        char* dst = wide + code_slab * kWideSlabsPerCodeSlab * kSlabBytes +
                    rows * swizzle::kRowBytes;
        arch::st_shared(reinterpret_cast<uint4*>(dst + wide_offset0),
                        make_uint4(wide_words[0], wide_words[1], wide_words[2], wide_words[3]));
        arch::st_shared(reinterpret_cast<uint4*>(dst + wide_offset1),
                        make_uint4(wide_words[4], wide_words[5], wide_words[6], wide_words[7]));
      }
    }
    arch::fence_proxy_async_shared();
    barrier::sync(barrier::values_widened_by(m));
  }

  // O[:, 256 m ..] += P V for the warpgroup's value operand, left in flight (one group).
  __device__ __forceinline__ static void issue_value_product(float (&acc_o)[G::kOutputValues],
                                                             PRegisters& p, char* smem, int m) {
    issue_rs_value_product<Traits, ValueElement>(acc_o, p,
                                                 arch::smem_addr(value_operand(smem, m)));
  }

  // S = Qcodes Kcodes^T of block `it`, committed as one group: the rope slab first (its part is
  // freed first), then each value part as it lands; k32 steps of e4m3 codes.
  __device__ __forceinline__ static void issue_scores(float (&acc_s)[softmax::kScoreValues],
                                                      const Ring& r, const char* smem, int it) {
    const arch::GmmaDescriptor desc_q =
        arch::make_smem_desc_k_sw128(arch::smem_addr(smem + Storage::kQOffset));
    const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(stage_addr(smem, it));
    constexpr int kStepBytes = Traits::kFp8MmaK * Traits::kCodeBytes;
    r.wait_full(it, pipeline::fill_order(0));
    score_begin(acc_s);
#pragma unroll
    for (int i = 0; i < pipeline::kParts; ++i) {
      const pipeline::PartShape shape = attention::fp8_ring::part_shape(pipeline::fill_order(i));
      if (i > 0) {
        r.wait_full(it, pipeline::fill_order(i));
        arch::wgmma_fence();
      }
#pragma unroll
      for (int s = shape.first_slab; s < shape.first_slab + shape.slabs; ++s) {
        const int steps =
            s == Traits::kRopeCodeSlab ? Traits::kRopeFp8Steps : Traits::kFp8StepsPerSlab;
#pragma unroll
        for (int k = 0; k < steps; ++k) {
          const std::uint32_t offset = s * kSlabBytes + k * kStepBytes;
          arch::wgmma_m64nNk32_ss_e4m3<kBlockN>(arch::desc_add_bytes(desc_q, offset),
                                                arch::desc_add_bytes(desc_k, offset), acc_s,
                                                !(i == 0 && s == shape.first_slab && k == 0));
        }
      }
    }
    arch::wgmma_commit();
  }

  // One sequence's key loop of math warpgroup m (see the top of this file). it0: the ring
  // iteration of the sequence's first block. On return acc_o holds the unnormalised output
  // columns of the warpgroup and stats the statistics after the last block.
  template <bool kIsCausal>
  __device__ __forceinline__ static void math(const Context& ctx, int m, int t, int it0,
                                              float (&acc_o)[G::kOutputValues],
                                              softmax::RowStats& stats) {
    char* smem = ctx.smem;
    const Ring r = ring(smem);
    const auto& range = ctx.range;
    const SoftmaxStep<Traits, kIsCausal> step(ctx, t);
    const int n = range.empty() ? 0 : range.block_end - range.block_start;
    const float scale_log2 = step.scale_log2;
    // The query scales of the thread's two rows (loaded where they are used: registers are short).
    const float* q_scales =
        reinterpret_cast<const float*>(smem + Storage::kQScaleOffset) + step.coord.row0;
    // Valid rows of the block walked j-th: only the highest one (j = 0) may be partial.
    const auto valid_rows_of = [&](int j) {
      return j == 0 ? range.seqlen_k - kBlockN * step.top : kBlockN;
    };

    zero(acc_o);
    stats = softmax::RowStats{{softmax::kNegInf, softmax::kNegInf}, {0.f, 0.f}};
    float own_max[2] = {softmax::kNegInf, softmax::kNegInf};
    PRegisters p_own;
    PRegisters p_recv;

    const auto retire_pending = [&]() {
      wait_rs_value_product<0, Traits>(acc_o, p_own);
#pragma unroll
      for (int s = 0; s < Traits::kValueSteps; ++s) arch::wgmma_fence_operand(p_recv[s]);
    };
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
      float acc_s[softmax::kScoreValues];
      issue_scores(acc_s, r, smem, it);  // b.
      if (j > 0) {  // c.
        widen_values<true>(r, smem, it - 1, m, t, valid_rows_of(j - 1));
        softmax::RowStats before;
        Exchange::receive(smem, t, before, p_recv, m);
        float row_scale[2];
        factors_of(j - 1, before, row_scale);
        stats = before;
        rescale_rows(acc_o, row_scale);
        issue_value_product(acc_o, p_recv, smem, m);
        arch::wgmma_wait<1>();  // d.
      } else {
        arch::wgmma_wait<0>();
      }
      arch::wgmma_fence_operand(acc_s);
#pragma unroll
      for (int part = 0; part < pipeline::kParts; ++part) r.release(it, part);

      // e.
      const float q_scale[2] = {q_scales[0], q_scales[fragment::kRowHalf]};
#pragma unroll
      for (int v = 0; v < softmax::kScoreValues; ++v) acc_s[v] *= q_scale[fragment::value_row(v)];
      float row_scale[2];
      step.update(acc_s, stats, row_scale, block_idx);
      own_max[0] = stats.row_max[0];
      own_max[1] = stats.row_max[1];
      Exchange::publish(smem, t, acc_s, stats, p_own, m);

      retire_pending();  // f.
      widen_values<false>(r, smem, it, m, t, valid_rows_of(j));
      rescale_rows(acc_o, row_scale);
      issue_value_product(acc_o, p_own, smem, m);
    }
    retire_pending();
    // The other warpgroup's block after this one's last.
    const int k = j - 1;
    if (k >= 0 && k < n) {
      const int it = it0 + k;
      widen_values<true>(r, smem, it, m, t, valid_rows_of(k));
      softmax::RowStats after;
      Exchange::receive(smem, t, after, p_recv, m);
      float row_scale[2];
      factors_of(k, after, row_scale);
      stats = after;
      rescale_rows(acc_o, row_scale);
      issue_value_product(acc_o, p_recv, smem, m);
      retire_pending();
    }
  }
};

}  // namespace vesk::mainloop

namespace vesk::attention {

// The tensor map the producer of the FP8 key loop copies from (TmaFp8::encode_map), its page
// dimension spanning every page id as the 16-bit cache's does.
template <class Traits>
CUresult encode_key_cache_map(CUtensorMap* map, const Vesk_fwd_mla_params& params,
                              const mainloop::TmaFp8<Traits>*) {
  return mainloop::TmaFp8<Traits>::encode_map(map, params, kMapPages);
}

}  // namespace vesk::attention
