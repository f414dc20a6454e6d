// The softmax warpgroup's work on one key block once its scores are in registers, the same in
// every cache pipeline: the mask, the online-softmax update, P and the factors handed to the load
// warpgroup, and the lower half of the value product.
#pragma once

#include <cstdint>
#include <type_traits>

#include "attention/exchange.h"
#include "attention/fragment.h"
#include "attention/products.h"
#include "attention/softmax.h"
#include "attention/sparse_keys.h"
#include "attention/tile_scheduler.h"

namespace vesk::mainloop {

// The columns of a dense key block are masked by position: no mask to carry.
struct PositionMasked {};

template <class Kernel_traits, bool kIsCausal>
struct SoftmaxStep {
  using G = Geometry<Kernel_traits>;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr bool kSparse = Kernel_traits::kSparse;
  static_assert(!(kSparse && kIsCausal), "gathered keys carry the causal limit in their mask");
  // Gathered keys: the entries listed for the thread's columns (softmax::column_bit order),
  // loaded ahead of the block's scores.
  struct ColumnEntries {
    int listed[softmax::kGroups * 2];
  };
  using ColumnMask = std::conditional_t<kSparse, ColumnEntries, PositionMasked>;

  const Vesk_fwd_mla_params& params;
  fragment::Coord coord;
  int q_row0;
  int seqlen_k;
  int top;  // the highest key block, the first one walked
  float scale_log2;
  // The causal boundary crosses every key block whose last key lies past the last key visible
  // to the tile's first row (the row of the earliest query position); those blocks are masked,
  // and the highest block of the range is masked for the length bound.
  int first_row_last_key;
  std::conditional_t<kSparse, sparse::TokenKeys, scheduler::PagedKeys> keys;

  __device__ __forceinline__ SoftmaxStep(const scheduler::SequenceContext<Kernel_traits>& ctx,
                                         int t)
      : params(ctx.params),
        coord(fragment::coord(t)),
        q_row0(ctx.q_tile * Kernel_traits::kBlockM),
        seqlen_k(ctx.range.seqlen_k),
        top(ctx.range.block_end - 1),
        scale_log2(ctx.params.softmax_scale_log2),
        first_row_last_key(ctx.range.seqlen_k - 1 -
                           (ctx.params.seqlen_q - 1 - ctx.q_tile * Kernel_traits::kBlockM) /
                               ctx.params.q_heads_per_k_head),
        keys(ctx.keys) {}

  // The entries of the thread's columns of key block block_idx, loaded before the block's
  // score product (and the wait for its keys) so that the loads overlap them.
  __device__ __forceinline__ ColumnMask visible_columns(int block_idx) const {
    if constexpr (kSparse) {
      ColumnEntries entries;
#pragma unroll
      for (int k = 0; k < softmax::kGroups; ++k) {
#pragma unroll
        for (int e = 0; e < 2; ++e) {
          const int entry = kBlockN * block_idx + coord.col0 + fragment::kColsPerGroup * k + e;
          entries.listed[softmax::column_bit(k, e)] = keys.listed(entry);
        }
      }
      return entries;
    } else {
      return {};
    }
  }

  // The mask of key block block_idx (acc_s holds its raw scores) and the online-softmax update
  // of the row statistics; row_scale receives the factors the output rows are rescaled by.
  __device__ __forceinline__ void update(float (&acc_s)[softmax::kScoreValues],
                                         softmax::RowStats& stats, float (&row_scale)[2],
                                         int block_idx, ColumnMask visible = {}) const {
    const bool first = block_idx == top;
    if constexpr (kSparse) {
      unsigned mask = 0;
#pragma unroll
      for (int c = 0; c < softmax::kGroups * 2; ++c) {
        if (keys.visible_position(visible.listed[c])) mask |= 1u << c;
      }
      softmax::apply_column_mask(acc_s, mask);
    } else {
      const bool crosses_causal_boundary =
          kIsCausal && kBlockN * block_idx + (kBlockN - 1) > first_row_last_key;
      if (first || crosses_causal_boundary) {
        softmax::apply_mask<kIsCausal, kBlockN>(acc_s, coord, q_row0, params.seqlen_q,
                                                params.q_heads_per_k_head, seqlen_k, block_idx);
      }
    }
    if (first) {
      softmax::update<true>(acc_s, stats, row_scale, scale_log2);
    } else {
      softmax::update<false>(acc_s, stats, row_scale, scale_log2);
    }
  }

  // acc_s holds the raw scores of key block block_idx; key_operand is the block's 16-bit operand.
  __device__ __forceinline__ void operator()(SharedStorage<Kernel_traits>& storage, int t,
                                             float (&acc_s)[softmax::kScoreValues],
                                             float (&acc_o)[G::kOutputValues],
                                             softmax::RowStats& stats, const char* key_operand,
                                             int block_idx, ColumnMask visible = {}) const {
    float row_scale[2];
    update(acc_s, stats, row_scale, block_idx, visible);

    std::uint32_t p[Kernel_traits::kValueSteps][4];
    Exchange<Kernel_traits>::publish_p(storage, t, acc_s, row_scale, p);

    rescale_rows(acc_o, row_scale);
    value_product<Kernel_traits>(acc_o, p, key_operand, Kernel_traits::kWarpgroupSoftmax);
  }
};

}  // namespace vesk::mainloop
