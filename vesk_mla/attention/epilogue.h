// The epilogue of one sequence: normalises both warpgroups' outputs and writes either the final
// output and log-sum-exp (a sequence the partition holds whole) or one float partial result per
// piece (see partials.h), through shared-memory staging so that the global stores are whole
// 16-byte vectors of consecutive columns.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/fragment.h"
#include "attention/partials.h"
#include "attention/products.h"
#include "attention/shared_storage.h"
#include "attention/softmax.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"

namespace vesk {

namespace epilogue {

constexpr int kStageColBlock = 64;
constexpr int kStageTileRows = 64;
constexpr int kF32SlabElems = 512;    // 8 rows x 64 floats
constexpr int kB16ChunkElems = 1024;  // 16 rows x 64 elements
constexpr int kB16HalfElems = 512;    // 8 rows x 64 elements
constexpr int kStageRowElems = 64;
constexpr int kRowsPerF32Slab = 8;
constexpr int kRowsPerB16Chunk = 16;
constexpr int kF32VecElems = 4;  // one 16-byte vector of floats
constexpr int kB16VecElems = 8;  // one 16-byte vector of 16-bit elements

// Staging positions (in elements) of query-tile element (R, C): 64-column blocks of 4096
// elements, and inside a block the 8-element groups of a row permuted by XOR with R % 8:
//   fp32:   512 (8 (C / 64) + R / 8) + 64 (R % 8) + 8 (((C % 64) / 8) ^ (R % 8)) + C % 8
//   16-bit: 1024 (4 (C / 64) + R / 16) + 512 ((R % 16) / 8) + 64 (R % 8)
//           + 8 (((C % 64) / 8) ^ (R % 8)) + C % 8
// Each is the sum of a row part, a column-block part and the swizzled group; the stores below
// form a per-thread base once and add compile-time offsets, so that no address is kept per store.
constexpr int kColBlockElems = kStageTileRows * kStageColBlock;  // 4096
constexpr int kGroupsPerColBlock = kStageColBlock / swizzle::kUnitElems;

__device__ __forceinline__ int stage_row_f32(int R) {
  return kF32SlabElems * (R / kRowsPerF32Slab) + kStageRowElems * (R % swizzle::kSwizzleRows);
}
__device__ __forceinline__ int stage_row_b16(int R) {
  return kB16ChunkElems * (R / kRowsPerB16Chunk) +
         kB16HalfElems * ((R % kRowsPerB16Chunk) / swizzle::kSwizzleRows) +
         kStageRowElems * (R % swizzle::kSwizzleRows);
}
// Column part: column block and swizzled group of column C in row R.
__device__ __forceinline__ int stage_col(int R, int C) {
  return kColBlockElems * (C / kStageColBlock) +
         swizzle::kUnitElems *
             (((C % kStageColBlock) / swizzle::kUnitElems) ^ (R % swizzle::kSwizzleRows)) +
         C % swizzle::kUnitElems;
}

struct RowResult {
  float inverse[2];
  float lse[2];
};

// The normalisation of one row of total `total` (of the exponentials relative to the raw-score
// maximum row_max): its inverse and log-sum-exp, as normalise() below gives them.
__device__ __forceinline__ void normalise_total(float total, float row_max, float softmax_scale,
                                                float empty_lse, float& inverse, float& lse) {
  if (total == 0.f) {
    inverse = 1.f;
    lse = empty_lse;
  } else {
    inverse = 1.f / total;
    lse = fmaf(row_max, softmax_scale, softmax::log_of_sum(total));
  }
}

// The log-sum-exp and the normalisation of both rows of a thread: quad total, correctly rounded
// inverse, lse = max x softmax_scale + ln(total) of the scaled scores. Rows without any
// contribution keep their accumulator and get empty_lse (+inf for a final row, -inf for a
// partial one, which then weighs nothing in the combine); a NaN total (a NaN score) gives a NaN lse.
__device__ __forceinline__ RowResult normalise(const softmax::RowStats& stats, float softmax_scale,
                                               float empty_lse) {
  RowResult res;
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    normalise_total(fragment::quad_sum(stats.row_sum[r]), stats.row_max[r], softmax_scale,
                    empty_lse, res.inverse[r], res.lse[r]);
  }
  return res;
}

template <class Kernel_traits>
struct Epilogue {
  using Element = typename Kernel_traits::Element;
  using Storage = SharedStorage<Kernel_traits>;
  static constexpr int kOutputValues = mainloop::Geometry<Kernel_traits>::kOutputValues;
  static constexpr int kGroups = kOutputValues / fragment::kValuesPerGroup;  // 32 column groups
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;

  __device__ __forceinline__ static void run(const scheduler::SequenceContext<Kernel_traits>& ctx,
                                             int warpgroup, int t, float (&acc_o)[kOutputValues],
                                             const softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    const bool no_split = ctx.range.no_split;
    const RowResult res = normalise_output(params, no_split, stats, acc_o);

    const fragment::Coord coord = fragment::coord(t);
    const int valid_rows = params.seqlen_q - ctx.q_tile * kBlockM;
    const int col_base = warpgroup * Kernel_traits::kHeadDimVPerWarpgroup + coord.col0;
    char* stage = ctx.smem + Storage::kOutputStageOffset;

    if (no_split) {
      barrier::block_sync();
      stage_b16(stage, t, warpgroup, acc_o);
      barrier::block_sync();
      if (warpgroup != Kernel_traits::kWarpgroupSoftmax) return;
      const std::int64_t lse_row0 = final_lse_row0(ctx);
      if (coord.quad_lane == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          const int row = coord.row0 + fragment::kRowHalf * r;
          if (row < valid_rows) {
            arch::st_global(params.softmax_lse_ptr + lse_row0 + row, res.lse[r]);
          }
        }
      }
      Element* o_tile = output_tile(ctx);
      constexpr int kThreadsPerRow = kStageRowElems / kB16VecElems;  // 8
      constexpr int kRowSteps = kBlockM / (kThreads / kThreadsPerRow);
      constexpr int kColSteps = kHeadDimV / kStageColBlock;
      constexpr int kRowsPerStep = kThreads / kThreadsPerRow;  // 16: one 16-bit chunk of rows
      static_assert(kRowsPerStep == kRowsPerB16Chunk);
      // Thread t reads rows t / 8 + 16 a, columns 8 (t % 8) + 64 b: row a adds one chunk, column
      // block b one column block.
      const int R0 = t / kThreadsPerRow;
      const int C0 = kB16VecElems * (t % kThreadsPerRow);
      const Element* stage_e =
          reinterpret_cast<const Element*>(stage) + stage_row_b16(R0) + stage_col(R0, C0);
      Element* o_row = o_tile + std::int64_t(R0) * params.o_row_stride + C0;
#pragma unroll
      for (int a = 0; a < kRowSteps; ++a) {
        if (R0 + kRowsPerStep * a >= valid_rows) continue;
#pragma unroll
        for (int b = 0; b < kColSteps; ++b) {
          const uint4 vec =
              *reinterpret_cast<const uint4*>(stage_e + kB16ChunkElems * a + kColBlockElems * b);
          Element* o = o_row + std::int64_t(kRowsPerStep * a) * params.o_row_stride +
                       kStageColBlock * b;
          arch::st_global(reinterpret_cast<uint4*>(o), vec);
        }
      }
    } else {
      const int slot =
          arch::ld_global(params.num_splits_ptr + ctx.batch_idx) + ctx.range.split_idx;
      // Partial rows are indexed (slot, head, row) with 64-bit offsets.
      const std::int64_t hr_row0 = partials::row_index(
          slot, params.num_heads, ctx.head, params.seqlen_q, std::int64_t(ctx.q_tile) * kBlockM);
      barrier::block_sync();
      float* stage_f = reinterpret_cast<float*>(stage);
      {
        // Rows row0 and row1 = row0 + 8 share R % 8 and lie one 8-row slab apart; column group k
        // of the thread is in column block k / 8, group k % 8 (col_base is 2 q inside the block).
        static_assert(fragment::kRowHalf == kRowsPerF32Slab);
        float* base = stage_f + stage_row_f32(coord.row0) + stage_col(coord.row0, col_base);
        const int swz = swizzle::kUnitElems * (coord.row0 % swizzle::kSwizzleRows);
#pragma unroll
        for (int k = 0; k < kGroups; ++k) {
          const int group = k % kGroupsPerColBlock;
          // stage_col(row0, col_base + 8 k) - stage_col(row0, col_base)
          const int col = kColBlockElems * (k / kGroupsPerColBlock) +
                          ((swizzle::kUnitElems * group) ^ swz) - swz;
#pragma unroll
          for (int r = 0; r < 2; ++r) {
            const int v = fragment::kValuesPerGroup * k + 2 * r;
            arch::st_shared(reinterpret_cast<float2*>(base + kF32SlabElems * r + col),
                            make_float2(acc_o[v], acc_o[v + 1]));
          }
        }
      }
      barrier::block_sync();
      if (warpgroup != Kernel_traits::kWarpgroupSoftmax) return;
      if (coord.quad_lane == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          const int row = coord.row0 + fragment::kRowHalf * r;
          if (row < valid_rows) {
            arch::st_global(params.softmax_lse_accum_ptr + hr_row0 + row, res.lse[r]);
          }
        }
      }
      constexpr int kThreadsPerRow = kStageColBlock / kF32VecElems;  // 16
      constexpr int kRowSteps = kBlockM / (kThreads / kThreadsPerRow);
      constexpr int kColSteps = kHeadDimV / kStageColBlock;
      float* o_accum = params.o_accum_ptr;
      constexpr int kRowsPerStep = kThreads / kThreadsPerRow;  // 8: one fp32 slab of rows
      static_assert(kRowsPerStep == kRowsPerF32Slab);
      // Thread t reads rows t / 16 + 8 a, columns 4 (t % 16) + 64 b: row a adds one slab, column
      // block b one column block.
      const int R0 = t / kThreadsPerRow;
      const int C0 = kF32VecElems * (t % kThreadsPerRow);
      const float* src = stage_f + stage_row_f32(R0) + stage_col(R0, C0);
      float* dst = o_accum + partials::output_index(hr_row0 + R0, params.d_v) + C0;
      const std::int64_t row_step = std::int64_t(kRowsPerStep) * params.d_v;
#pragma unroll
      for (int a = 0; a < kRowSteps; ++a) {
        if (R0 + kRowsPerStep * a >= valid_rows) continue;
#pragma unroll
        for (int b = 0; b < kColSteps; ++b) {
          const float4 vec =
              *reinterpret_cast<const float4*>(src + kF32SlabElems * a + kColBlockElems * b);
          arch::st_global(reinterpret_cast<float4*>(dst + a * row_step + kStageColBlock * b), vec);
        }
      }
    }
  }

  // The sequence's accumulators normalised (and, where the values were multiplied as codes,
  // scaled by the cache's scale) and the rows' log-sum-exp: a final row's where the partition
  // holds the whole sequence (no_split), a partial one's otherwise.
  __device__ __forceinline__ static RowResult normalise_output(const Vesk_fwd_mla_params& params,
                                                               bool no_split,
                                                               const softmax::RowStats& stats,
                                                               float (&acc_o)[kOutputValues]) {
    RowResult res =
        normalise(stats, params.softmax_scale, no_split ? softmax::kPosInf : softmax::kNegInf);
    if constexpr (Kernel_traits::kScalesOutput) {
      // The values were multiplied as codes: the cache's scale is applied once, here.
#pragma unroll
      for (int r = 0; r < 2; ++r) res.inverse[r] *= params.kv_scale;
    }
#pragma unroll
    for (int v = 0; v < kOutputValues; ++v) acc_o[v] *= res.inverse[fragment::value_row(v)];
    return res;
  }

  // The final log-sum-exp of the query tile's first row, and its first output element.
  __device__ __forceinline__ static std::int64_t final_lse_row0(
      const scheduler::SequenceContext<Kernel_traits>& ctx) {
    const Vesk_fwd_mla_params& params = ctx.params;
    return (std::int64_t(ctx.batch_idx) * params.num_heads + ctx.head) * params.seqlen_q +
           std::int64_t(ctx.q_tile) * kBlockM;
  }
  __device__ __forceinline__ static Element* output_tile(
      const scheduler::SequenceContext<Kernel_traits>& ctx) {
    const Vesk_fwd_mla_params& params = ctx.params;
    return static_cast<Element*>(params.o_ptr) +
           std::int64_t(ctx.batch_idx) * params.o_batch_stride +
           std::int64_t(ctx.q_tile) * kBlockM * params.o_row_stride +
           std::int64_t(ctx.head) * params.o_head_stride;
  }

  // The warp's 16 rows x 256 columns in the 16-bit staging layout, with 8x8 matrix stores: store n
  // covers column groups 2n and 2n + 1, matrices (rows 0-7 | 8-15) x (group 2n | 2n + 1).
  __device__ __forceinline__ static void stage_b16(char* stage, int t, int warpgroup,
                                                   const float (&acc_o)[kOutputValues]) {
    constexpr int kMatrices = 4;
    constexpr int kMatrixRows = 8;
    constexpr int kWordsPerStore = kMatrices;
    constexpr int kStores = kOutputValues / (2 * kWordsPerStore);  // 16
    const int warp = t / fragment::kWarpSize;
    const int lane = t % fragment::kWarpSize;
    const int matrix = lane / kMatrixRows;
    const int half = matrix % 2;       // rows 0-7 or 8-15 of the warp
    const int group_odd = matrix / 2;  // column group 2n or 2n + 1
    const int R = fragment::kRowsPerWarp * warp + kMatrixRows * half + lane % kMatrixRows;
    // Column group 2n + group_odd lies in column block n / 4 at group 2 (n % 4) + group_odd; the
    // odd bit is folded into the swizzle key.
    const int C0 = warpgroup * Kernel_traits::kHeadDimVPerWarpgroup;
    const int swz = swizzle::kUnitElems * ((R % swizzle::kSwizzleRows) ^ group_odd);
    const std::uint32_t base =
        arch::smem_addr(stage) +
        Kernel_traits::kElementBytes * (stage_row_b16(R) + kColBlockElems * (C0 / kStageColBlock));
    constexpr int kStoresPerColBlock = kGroupsPerColBlock / 2;
#pragma unroll
    for (int n = 0; n < kStores; ++n) {
      const int col = kColBlockElems * (n / kStoresPerColBlock) +
                      ((swizzle::kUnitElems * 2 * (n % kStoresPerColBlock)) ^ swz);
      std::uint32_t w[kWordsPerStore];
#pragma unroll
      for (int i = 0; i < kWordsPerStore; ++i) {
        const int v = 2 * (kWordsPerStore * n + i);
        w[i] = convert::pack2<Element>(acc_o[v], acc_o[v + 1]);
      }
      arch::stmatrix_x4(base + Kernel_traits::kElementBytes * col, w[0], w[1], w[2], w[3]);
    }
  }
};

}  // namespace epilogue

}  // namespace vesk
