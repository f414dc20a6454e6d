// The epilogue of the token-sparse kernel with swapped operands (mainloop_swapped16.h and
// mainloop_swapped_fp8.h): the accumulators hold O^T (value columns x heads), so the output is
// staged head by head in key buffer 0 (row h: head h's 512 values, as 16-bit values or, for a
// piece of a cut list, floats) and written from there in 16-byte vectors of consecutive columns. A token whose list is one
// piece gets out and lse; a piece of a cut list its float partial rows (partials.h) and their
// log-sum-exp, -inf for a head that saw no key.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/epilogue.h"
#include "attention/fragment.h"
#include "attention/mainloop_swapped_fp8.h"
#include "attention/partials.h"
#include "attention/shared_storage.h"
#include "attention/softmax.h"
#include "attention/tile_scheduler.h"

namespace vesk::epilogue {

template <class Kernel_traits>
struct SwappedEpilogue {
  using Element = typename Kernel_traits::Element;
  using Loop = mainloop::SwappedKeyLoop<Kernel_traits>;
  using G = typename Loop::G;
  using Storage = typename Loop::Storage;
  static constexpr int kHeads = G::kHeads;
  static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  static constexpr int kThreads = Kernel_traits::kNumThreads;
  static constexpr int kVecBytes = 16;

  // Both warpgroups, after their key loops; stats is the softmax warpgroup's.
  __device__ __forceinline__ static void run(const scheduler::SequenceContext<Kernel_traits>& ctx,
                                             int warpgroup, int t, typename Loop::Output& acc_o,
                                             const typename Loop::Stats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    Storage& st = Loop::storage(ctx);
    const fragment::Coord coord = fragment::coord(t);
    const int warp = t / fragment::kWarpSize;
    const bool no_split = ctx.range.no_split;
    const int heads = ctx.query_rows();

    // Each head's maximum, and its sum per softmax warp (the warp's eight lanes of the head).
    if (warpgroup == Kernel_traits::kWarpgroupSoftmax) {
#pragma unroll
      for (int c = 0; c < G::kColumns; ++c) {
        const float sum = mainloop::column_lanes_sum(stats.col_sum[c]);
        const int head = mainloop::swapped_head(coord, c);
        if (coord.row0 % fragment::kRowsPerWarp == 0) {
          arch::st_shared(st.final_sum() + warp * kHeads + head, sum);
          if (coord.row0 == 0) arch::st_shared(st.final_max() + head, stats.col_max[c]);
        }
      }
    }
    // Both key loops are done: the statistics are published and key buffer 0 is free.
    barrier::block_sync();

    float inverse[G::kColumns];
    float lse[G::kColumns];
#pragma unroll
    for (int c = 0; c < G::kColumns; ++c) {
      const int head = mainloop::swapped_head(coord, c);
      float total = 0.f;
#pragma unroll
      for (int w = 0; w < G::kSoftmaxWarps; ++w) total += st.final_sum()[w * kHeads + head];
      normalise_total(total, st.final_max()[head], params.softmax_scale,
                      no_split ? softmax::kPosInf : softmax::kNegInf, inverse[c], lse[c]);
      // Flat FP8 rows' values are their codes: the cache's one scale multiplies the output.
      if constexpr (Kernel_traits::kScalesOutput) inverse[c] *= params.kv_scale;
    }

    // Value v of block j: value column 256 warpgroup + 64 j + row0 + 8 r of head 8 k + 2 q + e.
    const int col0 = warpgroup * G::kBlocks * Kernel_traits::kSlabCols + coord.row0;
    const auto stage = [&](auto* rows) {
#pragma unroll
      for (int j = 0; j < G::kBlocks; ++j) {
#pragma unroll
        for (int v = 0; v < G::kAccValues; ++v) {
          const int k = v / fragment::kValuesPerGroup;
          const int r = fragment::value_row(v);
          const int c = 2 * k + v % 2;
          const int col = col0 + j * Kernel_traits::kSlabCols + fragment::kRowHalf * r;
          using Out = std::remove_pointer_t<decltype(rows)>;
          arch::st_shared(rows + mainloop::swapped_head(coord, c) * kHeadDimV + col,
                          Out(acc_o[j][v] * inverse[c]));
        }
      }
    };
    // The softmax warpgroup's warp 0, lanes 0-3, hold every head once.
    const bool writes_lse = warpgroup == Kernel_traits::kWarpgroupSoftmax && coord.row0 == 0;

    if (no_split) {
      Element* rows = reinterpret_cast<Element*>(st.output_stage());
      stage(rows);
      barrier::block_sync();
      const std::int64_t lse_row0 = std::int64_t(ctx.batch_idx) * params.seqlen_q;
      if (writes_lse) {
#pragma unroll
        for (int c = 0; c < G::kColumns; ++c) {
          const int head = mainloop::swapped_head(coord, c);
          if (head < heads) arch::st_global(params.softmax_lse_ptr + lse_row0 + head, lse[c]);
        }
      }
      constexpr int kVecElems = kVecBytes / int(sizeof(Element));
      constexpr int kRowVecs = kHeadDimV / kVecElems;
      Element* o_token =
          static_cast<Element*>(params.o_ptr) + std::int64_t(ctx.batch_idx) * params.o_batch_stride;
#pragma unroll
      for (int i = int(threadIdx.x); i < kHeads * kRowVecs; i += kThreads) {
        const int head = i / kRowVecs;
        const int col = kVecElems * (i % kRowVecs);
        if (head >= heads) continue;
        const uint4 vec = *reinterpret_cast<const uint4*>(rows + head * kHeadDimV + col);
        arch::st_global(reinterpret_cast<uint4*>(o_token + std::int64_t(head) * params.o_row_stride +
                                                 col),
                        vec);
      }
    } else {
      float* rows = reinterpret_cast<float*>(st.output_stage());
      stage(rows);
      barrier::block_sync();
      const int slot =
          arch::ld_global(params.num_splits_ptr + ctx.batch_idx) + ctx.range.split_idx;
      // Partial rows are indexed (slot, head, row): one key head, the token's heads as rows.
      const std::int64_t row0 = partials::row_index(slot, params.num_heads, ctx.head,
                                                    params.seqlen_q, 0);
      if (writes_lse) {
#pragma unroll
        for (int c = 0; c < G::kColumns; ++c) {
          const int head = mainloop::swapped_head(coord, c);
          if (head < heads) arch::st_global(params.softmax_lse_accum_ptr + row0 + head, lse[c]);
        }
      }
      constexpr int kVecElems = kVecBytes / int(sizeof(float));
      constexpr int kRowVecs = kHeadDimV / kVecElems;
#pragma unroll
      for (int i = int(threadIdx.x); i < kHeads * kRowVecs; i += kThreads) {
        const int head = i / kRowVecs;
        const int col = kVecElems * (i % kRowVecs);
        if (head >= heads) continue;
        const float4 vec = *reinterpret_cast<const float4*>(rows + head * kHeadDimV + col);
        arch::st_global(reinterpret_cast<float4*>(params.o_accum_ptr +
                                                  partials::output_index(row0 + head, params.d_v) +
                                                  col),
                        vec);
      }
    }
  }
};

}  // namespace vesk::epilogue
