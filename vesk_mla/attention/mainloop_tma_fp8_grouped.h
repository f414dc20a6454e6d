// The key loop of the warp-specialised kernel over an "fp8_656" cache with the query quantised
// to e4m3 (layouts and roles: WarpSpecializedFp8GroupedTraits in warp_specialized_fp8_traits.h;
// the ring: pipeline.h).
//
// Query: when a sequence's query tile is loaded, both math warpgroups quantise its latent part,
// one scale per query row and scale group (128 columns): q_scale = max |q| / 448 over the group
// (0 for a group of zeros), codes e4m3(q / q_scale) (a correctly rounded division, round to
// nearest even, saturating), stored in the code slabs' swizzled layout. The rope part stays bf16
// and is copied into a 16-bit slab.
//
// Scores: s = Qrope Krope^T + sum over groups g of q_scale_g x k_scale_g x (codes_g . codes_g).
// The products of codes run per scale group and quarter of the key block (16 units of four
// e4m3 m64n16k32 steps); the rope product (bf16, four k16 steps) and the first unit run as one
// commit group into the score accumulator and a group accumulator; each later unit is issued
// into the other of two group accumulators (8 registers each) before the one before it is
// waited for and folded into its scores (times the query row's and the key row's scale of the
// group), so that the tensor cores have a unit queued while the warpgroup folds.
//
// Producer: one elected thread walks every key block of the plan row and copies each part of a
// block into its stage once the part is free: the rope part as one box of the code map (128
// bytes x 64 rows from byte 528: the bf16 rope lands as a 16-bit slab), value part m as the
// boxes of code slabs 2 m and 2 m + 1 and one box of the scale map (the block's 64 x 16 bytes of
// scales, unswizzled; each value part carries its own copy for its readers).
//
// Math warpgroup m, for each key block j of its parity (blocks numbered from 0, highest first):
//   a. waits for its value product of block j - 2 (its value operand is free);
//   b. widens its value columns of block j - 1 into its value operand and releases that part;
//   c. issues the rope product and the first unit's product of block j;
//   d. issues each later unit and folds the one before it, folds the last, and releases the
//      block's parts for the score reads; takes P, the maxima and the sums of block j - 1 from
//      the other warpgroup, rescales its output and issues its value product of block j - 1;
//   e. masks and runs the online-softmax step of block j while that value product is on the
//      tensor cores, and publishes P and the statistics;
//   f. waits for that value product, widens its value columns of block j, rescales and issues
//      its value product of block j, left in flight until a.
// Rows past seqlen_k inside the highest page are real memory: their scores are masked, and the
// widening writes zeros for their values (their scales are never read).
#pragma once

#include <cuda.h>

#include <cstdint>
#include <type_traits>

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
struct TmaFp8Grouped {
  using Element = typename Traits::Element;
  using ValueElement = typename Traits::ValueElement;
  using G = Geometry<Traits>;
  using Storage = attention::WarpSpecializedFp8GroupedStorage<Traits>;
  using Ring = typename Storage::Ring;
  using Context = scheduler::SequenceContext<Traits>;
  static_assert(Traits::kClusterCtas == 1, "the quantised-query key loop runs single CTAs");
  static constexpr int kReleasesPerWarpgroup = Traits::kWarpgroupThreads;
  using Exchange = MathExchange<Traits, Storage, ValueElement>;
  using PRegisters = typename Exchange::PRegisters;
  static constexpr int kBlockM = Traits::kBlockM;
  static constexpr int kBlockN = Traits::kBlockN;
  static constexpr int kSlabBytes = Traits::kSlabBytes;
  static constexpr int kCodeSlabCols = Traits::kCodeSlabCols;
  static constexpr int kScaleGroups = Traits::kScaleGroups;
  static constexpr int kThreads = Traits::kWarpgroupThreads;
  static constexpr int kMathThreads = Traits::kMathWarpgroups * kThreads;
  // Tensor-map dimensions of the cache's bytes, dimension 0 first.
  static constexpr int kMapRank = 4;
  enum MapDim : int { kMapColumn = 0, kMapRow = 1, kMapHead = 2, kMapPage = 3 };
  // The producer's two tensor maps (kernel parameters): 128-byte boxes of codes or rope
  // (swizzled), 16-byte boxes of scales.
  struct KeyMaps {
    const CUtensorMap* codes;
    const CUtensorMap* scales;
    __device__ __forceinline__ void prefetch() const {
      arch::prefetch_tensormap(codes);
      arch::prefetch_tensormap(scales);
    }
  };
  enum MapIndex : int { kCodeMap = 0, kScaleMap = 1 };

  // Query quantisation: the math threads of a query row, and the 16-element units each one
  // takes (units c = lane + kRowThreads i of the row's 36: 32 latent units, then 4 rope units).
  static constexpr int kRowThreads = kMathThreads / kBlockM;  // 4
  static constexpr int kCodesPerUnit = swizzle::kUnitBytes;   // 16 codes, 16 bytes
  static constexpr int kLatentUnits = Traits::kHeadDimV / kCodesPerUnit;                // 32
  static constexpr int kLatentUnitsPerThread = kLatentUnits / kRowThreads;              // 8
  static constexpr int kUnitsPerGroupPerThread = kLatentUnitsPerThread / kScaleGroups;  // 2
  static constexpr int kUnitsPerCodeRow = kCodeSlabCols / kCodesPerUnit;                // 8
  static constexpr int kRopeUnits = Traits::kRopeCols / kCodesPerUnit;                  // 4
  static_assert(kRowThreads * kBlockM == kMathThreads && kRowThreads == 4,
                "a row's threads are the lanes of one quad");
  static_assert(kLatentUnitsPerThread * kRowThreads == kLatentUnits &&
                    kUnitsPerGroupPerThread * kRowThreads == kUnitsPerCodeRow,
                "unit c = lane + 4 i lies in scale group i / 2");
  static_assert(kRopeUnits == kRowThreads, "one rope unit per lane");
  static_assert(kUnitsPerCodeRow == swizzle::kUnitsPerRow);
  static_assert(kScaleGroups <= kRowThreads, "lane g stores the row's scale of group g");

  // Widening: thread t of a math warpgroup converts code unit t % 8 of rows t / 8 + 16 k of the
  // warpgroup's code slabs, one 16-byte load into two 16-byte units of the value operand.
  static constexpr int kWidenGroups = kThreads / kUnitsPerCodeRow;  // 16
  static constexpr int kWidenRowSteps = kBlockN / kWidenGroups;      // 4
  // Row steps whose codes are loaded together: all four of a code slab, so that their loads
  // are in flight at once (they fit beside the output: no spills).
  static constexpr int kWidenBatch = 4;
  static_assert(kWidenRowSteps % kWidenBatch == 0);
  static constexpr int kWideUnitsPerCodeUnit = kCodesPerUnit / swizzle::kUnitElems;  // 2
  static constexpr int kCodeUnitsPerWideSlab = Traits::kSlabCols / kCodesPerUnit;   // 4
  static_assert(kWidenGroups % swizzle::kSwizzleRows == 0, "the swizzle key is the same in every step");

  // The products of codes run per scale group and quarter of the block's keys (units (g, h)),
  // each into one group accumulator of 64 x 16 floats (8 registers), so that it fits beside the
  // scores and the output without the tensor-core operations being serialised.
  static constexpr int kKeyParts = 4;  // key parts per block
  static constexpr int kPartKeys = kBlockN / kKeyParts;                              // 16
  static constexpr int kGroupValues = softmax::kScoreValues / kKeyParts;             // 8
  static_assert(kPartKeys % swizzle::kSwizzleRows == 0, "a key part starts on a swizzle atom");
  static_assert(kGroupValues % fragment::kValuesPerGroup == 0);
  static constexpr int kUnits = kScaleGroups * kKeyParts;  // 16
  // Group accumulators: one unit's product in flight while the previous one is folded.
  static constexpr int kUnitBuffers = 2;

  // The bf16 rope product: k16 steps over one 16-bit slab.
  static constexpr int kRopeSteps = Traits::kSlabCols / Traits::kMmaK;  // 4
  static_assert(kRopeSteps * Traits::kMmaK == Traits::kRopeCols);

  __device__ __forceinline__ static Ring ring(const char* smem) {
    return Ring{arch::smem_addr(smem + Storage::kBarrierOffset)};
  }
  __device__ __forceinline__ static std::uint32_t stage_addr(const char* smem, int it) {
    return arch::smem_addr(smem + Storage::kRingOffset) + Ring::stage(it) * Storage::kStageBytes;
  }
  __device__ __forceinline__ static const char* stage_ptr(const char* smem, int it) {
    return smem + Storage::kRingOffset + Ring::stage(it) * Storage::kStageBytes;
  }
  __device__ __forceinline__ static char* value_operand(char* smem, int m) {
    return smem + Storage::kValuesOffset + m * Traits::kValueOperandBytes;
  }
  // The scales of value part m of a stage: row r's four floats at 16 r.
  __device__ __forceinline__ static const float* part_scales(const char* stage, int m) {
    return reinterpret_cast<const float*>(stage + Traits::kStageScalesOffset +
                                          m * Traits::kScaleBoxBytes);
  }

  // ------------------------------------------------------------------------------ producer
  __device__ __forceinline__ static void produce(const Vesk_fwd_mla_params& params,
                                                 const scheduler::PlanRow& plan,
                                                 const KeyMaps& maps, char* smem, int k_head) {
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
          r.wait_empty(it, part);
          if (part == pipeline::kRope) {
            (void)arch::mbarrier_arrive_expect_tx(r.full(it, part), kSlabBytes);
            const int coords[kMapRank] = {Traits::kRopeOffset, 0, k_head, page};
            arch::bulk_tensor_g2s<kMapRank>(stage + Traits::kRopeSlabOffset, maps.codes, coords,
                                            r.full(it, part));
          } else {
            (void)arch::mbarrier_arrive_expect_tx(
                r.full(it, part),
                Traits::kCodeSlabsPerWarpgroupV * kSlabBytes + Traits::kScaleBoxBytes);
#pragma unroll
            for (int k = 0; k < Traits::kCodeSlabsPerWarpgroupV; ++k) {
              const int s = part * Traits::kCodeSlabsPerWarpgroupV + k;
              const int coords[kMapRank] = {s * kCodeSlabCols, 0, k_head, page};
              arch::bulk_tensor_g2s<kMapRank>(stage + s * kSlabBytes, maps.codes, coords,
                                              r.full(it, part));
            }
            const int coords[kMapRank] = {Traits::kScaleOffset, 0, k_head, page};
            arch::bulk_tensor_g2s<kMapRank>(
                stage + Traits::kStageScalesOffset + part * Traits::kScaleBoxBytes, maps.scales,
                coords, r.full(it, part));
          }
        }
      }
    }
  }

  // The tensor maps of the cache's bytes: dimensions (byte, row, key head, page) with the
  // cache's strides, boxes of 128 bytes x one page of rows (128-byte swizzled) for codes and rope,
  // of 16 bytes x one page of rows (unswizzled) for the scales. The page and key-head dimensions
  // as for the 16-bit cache (warp_specialized_kernel.h).
  static CUresult encode_maps(CUtensorMap (&maps)[2], const Vesk_fwd_mla_params& params,
                              std::uint64_t map_pages) {
    const int num_heads_k = params.num_heads / params.num_heads_ratio;
    const std::uint64_t row_stride = std::uint64_t(params.k_row_stride) * Traits::kCodeBytes;
    const std::uint64_t head_stride =
        num_heads_k > 1 ? std::uint64_t(params.k_head_stride) * Traits::kCodeBytes : row_stride;
    const std::uint64_t page_stride = params.num_pages == 1
                                          ? row_stride * kBlockN
                                          : std::uint64_t(params.k_batch_stride) * Traits::kCodeBytes;
    const cuuint64_t dims[kMapRank] = {cuuint64_t(Traits::kRowFormat.row_bytes),
                                       cuuint64_t(kBlockN), cuuint64_t(num_heads_k),
                                       cuuint64_t(map_pages)};
    const cuuint64_t strides[kMapRank - 1] = {row_stride, head_stride, page_stride};
    const cuuint32_t element_strides[kMapRank] = {1, 1, 1, 1};
    const auto encode = [&](CUtensorMap* map, int box_bytes, CUtensorMapSwizzle swizzle) {
      const cuuint32_t box[kMapRank] = {cuuint32_t(box_bytes), cuuint32_t(kBlockN), 1, 1};
      return platform::encode_tensor_map_tiled(map, CU_TENSOR_MAP_DATA_TYPE_UINT8, kMapRank,
                                               params.k_ptr, dims, strides, box, element_strides,
                                               CU_TENSOR_MAP_INTERLEAVE_NONE, swizzle,
                                               CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                                               CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
    };
    const CUresult codes = encode(&maps[kCodeMap], kCodeSlabCols, CU_TENSOR_MAP_SWIZZLE_128B);
    if (codes != CUDA_SUCCESS) return codes;
    return encode(&maps[kScaleMap], Traits::kScaleRowBytes, CU_TENSOR_MAP_SWIZZLE_NONE);
  }

  // ------------------------------------------------------------------------ query quantisation
  __device__ __forceinline__ static float widen_element(std::uint32_t word, int half) {
    return static_cast<float>(Element::bitcast(static_cast<std::uint16_t>(word >> (16 * half))));
  }

  // Both math warpgroups (thread T = 128 m + t): the four lanes of a quad take one query row,
  // read its latent part twice (each group's largest magnitude, then the codes), store the
  // group scales and codes, and copy the rope. Rows past seqlen_q get codes, scales and rope 0.
  // Ends with the fence for the score products' reads; the caller's barrier publishes the tile.
  __device__ __forceinline__ static void load_query(const Context& ctx, int m, int t) {
    char* smem = ctx.smem;
    const int thread = m * kThreads + t;
    const int row = thread / kRowThreads;
    const int lane = thread % kRowThreads;
    const bool valid = row < ctx.query_rows();
    const uint4* src = reinterpret_cast<const uint4*>(ctx.query(row, 0));
    // A 16-element unit is two 16-byte vectors of the row's elements.
    const auto load_unit = [&](int c, uint4& lo, uint4& hi) {
      lo = arch::ld_global(src + 2 * c);
      hi = arch::ld_global(src + 2 * c + 1);
    };
    float amax[kScaleGroups] = {};
    if (valid) {
#pragma unroll
      for (int i = 0; i < kLatentUnitsPerThread; ++i) {
        uint4 v[2];
        load_unit(lane + kRowThreads * i, v[0], v[1]);
        const std::uint32_t words[8] = {v[0].x, v[0].y, v[0].z, v[0].w,
                                        v[1].x, v[1].y, v[1].z, v[1].w};
        float& a = amax[i / kUnitsPerGroupPerThread];
#pragma unroll
        for (int e = 0; e < 16; ++e) a = fmaxf(a, fabsf(widen_element(words[e / 2], e % 2)));
      }
    }
    float scale[kScaleGroups];
#pragma unroll
    for (int g = 0; g < kScaleGroups; ++g) {
#pragma unroll
      for (int d = 1; d < kRowThreads; d *= 2) {
        amax[g] = fmaxf(amax[g], __shfl_xor_sync(fragment::kFullMask, amax[g], d));
      }
      scale[g] = amax[g] / Traits::kE4m3Max;
      if (lane == g) {
        reinterpret_cast<float*>(smem + Storage::kQScaleOffset)[g * kBlockM + row] = scale[g];
      }
    }
#pragma unroll
    for (int i = 0; i < kLatentUnitsPerThread; ++i) {
      const int c = lane + kRowThreads * i;
      const float s = scale[i / kUnitsPerGroupPerThread];
      std::uint32_t codes[4] = {0u, 0u, 0u, 0u};
      if (valid && s != 0.f) {
        uint4 v[2];
        load_unit(c, v[0], v[1]);
        const std::uint32_t words[8] = {v[0].x, v[0].y, v[0].z, v[0].w,
                                        v[1].x, v[1].y, v[1].z, v[1].w};
#pragma unroll
        for (int w = 0; w < 4; ++w) {
          const std::uint32_t lo_pair = arch::cvt_f32x2_to_e4m3x2(
              widen_element(words[2 * w], 1) / s, widen_element(words[2 * w], 0) / s);
          const std::uint32_t hi_pair = arch::cvt_f32x2_to_e4m3x2(
              widen_element(words[2 * w + 1], 1) / s, widen_element(words[2 * w + 1], 0) / s);
          codes[w] = lo_pair | (hi_pair << 16);
        }
      }
      // Unit c is unit lane + 4 (i % 2) of slab i / 2's row (c = lane + 4 i, lane < 4): two
      // swizzled offsets per thread, the slab a constant offset from them.
      const int slab = i / kUnitsPerGroupPerThread;
      const int unit = lane + kRowThreads * (i % kUnitsPerGroupPerThread);
      arch::st_shared(reinterpret_cast<uint4*>(smem + Storage::kQOffset + slab * kSlabBytes +
                                               swizzle::swizzled_unit_offset(row, unit)),
                      make_uint4(codes[0], codes[1], codes[2], codes[3]));
    }
    // The rope: lane's 16 values are units 2 lane, 2 lane + 1 of the rope slab's row.
    uint4 rope[2] = {make_uint4(0u, 0u, 0u, 0u), make_uint4(0u, 0u, 0u, 0u)};
    if (valid) load_unit(kLatentUnits + lane, rope[0], rope[1]);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      arch::st_shared(reinterpret_cast<uint4*>(
                          smem + Storage::kQRopeOffset +
                          swizzle::swizzled_unit_offset(row, kWideUnitsPerCodeUnit * lane + h)),
                      rope[h]);
    }
    arch::fence_proxy_async_shared();
  }

  // --------------------------------------------------------------------------------- math
  // Math warpgroup m widens its value columns of block `it` (code slabs 2 m, 2 m + 1, scale
  // groups 2 m, 2 m + 1) into its value operand as bf16(code x scale), rows past valid_rows as
  // zeros, releases the part and meets its own threads, so that the value product may read the
  // operand. kWaitLanding: the part's landing is still to be waited for (a block the other
  // warpgroup scored).
  template <bool kWaitLanding>
  __device__ __forceinline__ static void widen_values(const Ring& r, char* smem, int it, int m,
                                                      int t, int valid_rows) {
    const pipeline::KeyPart part = pipeline::value_part(m);
    if constexpr (kWaitLanding) r.wait_full(it, part);
    const char* stage = stage_ptr(smem, it);
    const char* codes = stage + part * Traits::kCodeSlabsPerWarpgroupV * kSlabBytes;
    const float* scales = part_scales(stage, part);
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
    constexpr int kScalesPerRow = Traits::kScaleRowBytes / Traits::kScaleBytes;       // 4
    // kWidenBatch row steps at a time (codes and scales loaded, then converted); the part is
    // released once the last codes and scales are loaded.
    constexpr int kBatches = Traits::kCodeSlabsPerWarpgroupV * kWidenRowSteps / kWidenBatch;
#pragma unroll
    for (int batch = 0; batch < kBatches; ++batch) {
      const int code_slab = batch * kWidenBatch / kWidenRowSteps;
      const int group = part * Traits::kCodeSlabsPerWarpgroupV + code_slab;
      uint4 raw[kWidenBatch];
      float scale[kWidenBatch];
#pragma unroll
      for (int b = 0; b < kWidenBatch; ++b) {
        const int k = (batch * kWidenBatch + b) % kWidenRowSteps;
        raw[b] = *reinterpret_cast<const uint4*>(codes + code_slab * kSlabBytes +
                                                 kWidenGroups * k * swizzle::kRowBytes +
                                                 code_offset);
        scale[b] = scales[(g + kWidenGroups * k) * kScalesPerRow + group];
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
                               : fp8::widen_pair_scaled_converting<ValueElement>(
                                     static_cast<std::uint16_t>(words[w / 2] >> (16 * (w % 2))),
                                     scale[b]);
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

  // Group g's product of codes of block `it` for key columns 16 h .. 16 h + 15 into acc_g
  // (cleared by its first step): m64n16k32 steps over rows 16 h .. of the key's code slab g.
  __device__ __forceinline__ static void group_steps(float (&acc_g)[kGroupValues],
                                                     const char* smem, int it, int g, int h) {
    const arch::GmmaDescriptor desc_q =
        arch::make_smem_desc_k_sw128(arch::smem_addr(smem + Storage::kQOffset));
    const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(
        stage_addr(smem, it) + h * kPartKeys * swizzle::kRowBytes);
    constexpr int kStepBytes = Traits::kFp8MmaK * Traits::kCodeBytes;
#pragma unroll
    for (int k = 0; k < Traits::kFp8StepsPerSlab; ++k) {
      const std::uint32_t offset = g * kSlabBytes + k * kStepBytes;
      arch::wgmma_m64nNk32_ss_e4m3<kPartKeys>(arch::desc_add_bytes(desc_q, offset),
                                              arch::desc_add_bytes(desc_k, offset), acc_g, k > 0);
    }
  }

  // The rope product of block `it` into acc_s and the first unit's product into acc_g, one
  // commit group, once the rope part and the low value part have landed.
  __device__ __forceinline__ static void issue_rope_and_first_unit(
      float (&acc_s)[softmax::kScoreValues], float (&acc_g)[kGroupValues], const Ring& r,
      const char* smem, int it) {
    const arch::GmmaDescriptor desc_q =
        arch::make_smem_desc_k_sw128(arch::smem_addr(smem + Storage::kQRopeOffset));
    const arch::GmmaDescriptor desc_k =
        arch::make_smem_desc_k_sw128(stage_addr(smem, it) + Traits::kRopeSlabOffset);
    r.wait_full(it, pipeline::kRope);
    r.wait_full(it, pipeline::kValueLow);
    arch::wgmma_fence_operand(acc_g);
    score_begin(acc_s);
#pragma unroll
    for (int i = 0; i < kRopeSteps; ++i) {
      const std::uint32_t offset = i * G::kScoreStepBytes;
      arch::wgmma_m64n64k16_ss<Element>(arch::desc_add_bytes(desc_q, offset),
                                        arch::desc_add_bytes(desc_k, offset), acc_s, i > 0);
    }
    group_steps(acc_g, smem, it, 0, 0);
    arch::wgmma_commit();
  }

  __device__ __forceinline__ static void issue_unit(float (&acc_g)[kGroupValues],
                                                    const char* smem, int it, int g, int h) {
    arch::wgmma_fence_operand(acc_g);
    arch::wgmma_fence();
    group_steps(acc_g, smem, it, g, h);
    arch::wgmma_commit();
  }

  // A unit's fold, acc_s += q_scale_g (row) x k_scale_g (column) x acc_g: acc_g's value v is
  // acc_s's value 8 h + v (the same rows, columns 16 h further), of row v / 2 % 2 and column
  // kColsPerGroup (v / 4) + v % 2 of the unit's part.
  static constexpr int kUnitColGroups = kGroupValues / fragment::kValuesPerGroup;  // 2
  static constexpr int kUnitCols = 2 * kUnitColGroups;  // the thread's key columns of a unit
  static constexpr int kScalesPerRow = Traits::kScaleRowBytes / Traits::kScaleBytes;  // 4

  // The query scales of group g for the thread's two rows.
  __device__ __forceinline__ static void load_query_scales(float (&q_scale)[2], const char* smem,
                                                           int g, const fragment::Coord& coord) {
    const float* q_scales =
        reinterpret_cast<const float*>(smem + Storage::kQScaleOffset) + g * kBlockM + coord.row0;
    q_scale[0] = q_scales[0];
    q_scale[1] = q_scales[fragment::kRowHalf];
  }

  // The key scales of group g for the thread's columns of key part h (from the copy of the
  // scales that the group's value part carries).
  __device__ __forceinline__ static void load_key_scales(float (&k_scale)[kUnitCols],
                                                         const char* smem, int it, int g, int h,
                                                         const fragment::Coord& coord) {
    const float* k_scales = part_scales(stage_ptr(smem, it), g / Traits::kCodeSlabsPerWarpgroupV) +
                            (h * kPartKeys + coord.col0) * kScalesPerRow + g;
#pragma unroll
    for (int k = 0; k < kUnitColGroups; ++k) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        k_scale[2 * k + e] = k_scales[(fragment::kColsPerGroup * k + e) * kScalesPerRow];
      }
    }
  }

  __device__ __forceinline__ static void fold_unit(float (&acc_s)[softmax::kScoreValues],
                                                   const float (&acc_g)[kGroupValues],
                                                   const float (&q_scale)[2],
                                                   const float (&k_scale)[kUnitCols], int h) {
#pragma unroll
    for (int k = 0; k < kUnitColGroups; ++k) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
#pragma unroll
        for (int row = 0; row < 2; ++row) {
          const int v = fragment::kValuesPerGroup * k + 2 * row + e;
          acc_s[h * kGroupValues + v] =
              fmaf(acc_g[v] * q_scale[row], k_scale[2 * k + e], acc_s[h * kGroupValues + v]);
        }
      }
    }
  }

  // The score product of block `it`, complete in acc_s on return (steps c and d of the top of
  // this file), after `between` (the widening of step b: inside the window of the first commit
  // group it would not fit the registers). The units run in order u = 4 g + h through two group
  // accumulators: unit u is issued before unit u - 1 is waited for and folded, so that the
  // tensor cores have the next unit while the warpgroup folds; the key scales of unit u - 1 are
  // read while both are in flight.
  template <class Between>
  __device__ __forceinline__ static void scores(float (&acc_s)[softmax::kScoreValues],
                                                const Ring& r, const char* smem, int it,
                                                const fragment::Coord& coord, Between&& between) {
    between();
    float acc_g[kUnitBuffers][kGroupValues];
    float q_scale[2];
    float k_scale[kUnitCols];
    issue_rope_and_first_unit(acc_s, acc_g[0], r, smem, it);
#pragma unroll
    for (int u = 1; u <= kUnits; ++u) {
      const int done = u - 1;  // the unit folded in this step
      if (u < kUnits) {
        // Groups 2 and 3 read the high value part's codes and its copy of the scales.
        if (u == Traits::kCodeSlabsPerWarpgroupV * kKeyParts) {
          r.wait_full(it, pipeline::kValueHigh);
        }
        issue_unit(acc_g[u % kUnitBuffers], smem, it, u / kKeyParts, u % kKeyParts);
      }
      if (done % kKeyParts == 0) load_query_scales(q_scale, smem, done / kKeyParts, coord);
      load_key_scales(k_scale, smem, it, done / kKeyParts, done % kKeyParts, coord);
      if (u < kUnits) {
        arch::wgmma_wait<1>();  // unit u - 1 (with unit 0 the rope product)
      } else {
        arch::wgmma_wait<0>();
      }
      if (done == 0) arch::wgmma_fence_operand(acc_s);
      arch::wgmma_fence_operand(acc_g[done % kUnitBuffers]);
      fold_unit(acc_s, acc_g[done % kUnitBuffers], q_scale, k_scale, done % kKeyParts);
    }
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
    // The other warpgroup's block k: P and the statistics received, the output rescaled, the
    // value product issued.
    const auto value_product_of_other = [&](int k) {
      softmax::RowStats before;
      Exchange::receive(smem, t, before, p_recv, m);
      float row_scale[2];
      factors_of(k, before, row_scale);
      stats = before;
      rescale_rows(acc_o, row_scale);
      issue_value_product(acc_o, p_recv, smem, m);
    };

    int j = m;
    for (; j < n; j += 2) {
      const int it = it0 + j;
      const int block_idx = step.top - j;
      retire_pending();  // a.
      float acc_s[softmax::kScoreValues];
      scores(acc_s, r, smem, it, step.coord, [&]() {  // b. - d.
        if (j > 0) widen_values<true>(r, smem, it - 1, m, t, valid_rows_of(j - 1));  // b.
      });
#pragma unroll
      for (int part = 0; part < pipeline::kParts; ++part) r.release(it, part);
      if (j > 0) value_product_of_other(j - 1);

      // e.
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
      widen_values<true>(r, smem, it0 + k, m, t, valid_rows_of(k));
      value_product_of_other(k);
      retire_pending();
    }
  }
};

}  // namespace vesk::mainloop

namespace vesk::attention {

// The tensor maps the producer of the grouped FP8 key loop copies from, their page dimension
// spanning every page id as the 16-bit cache's does.
template <class Traits>
CUresult encode_key_cache_map(CUtensorMap (&maps)[2], const Vesk_fwd_mla_params& params,
                              const mainloop::TmaFp8Grouped<Traits>*) {
  return mainloop::TmaFp8Grouped<Traits>::encode_maps(maps, params, kMapPages);
}

}  // namespace vesk::attention
