// The attention kernel's tile scheduler: block (query tile, key head, partition) reads its row of
// the work plan and walks the partition's sequences, each with the range of key blocks the
// partition holds of it. No block depends on another running at the same time: with more query
// tiles x key heads than multiprocessors the plan has one partition and the grid runs in waves.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arch/arch.h"
#include "attention/row_gather.h"
#include "attention/shared_storage.h"
#include "attention/sparse_keys.h"
#include "key_blocks.h"
#include "vesk_mla_params.h"

namespace vesk::scheduler {

struct PlanRow {
  int first_seq_idx;
  int first_seq_key_start;
  int last_seq_idx;
  int last_seq_key_end;
  int first_seq_split_idx;

  __device__ __forceinline__ bool has_work(int batch_size) const {
    return first_seq_idx < batch_size && first_seq_idx <= last_seq_idx;
  }
};

__device__ __forceinline__ PlanRow read_plan_row(const Vesk_fwd_mla_params& params, int partition) {
  const int* row =
      params.tile_scheduler_metadata_ptr + std::int64_t(partition) * TileSchedulerMetaDataSize;
  const int4 head = arch::ld_global(reinterpret_cast<const int4*>(row));  // entries 0..3
  static_assert(kPlanFirstSeqIdx == 0 && kPlanFirstSeqKeyStart == 1 && kPlanLastSeqIdx == 2 &&
                kPlanLastSeqKeyEnd == 3);
  return PlanRow{head.x, head.y, head.z, head.w, arch::ld_global(row + kPlanFirstSeqSplitIdx)};
}

// The partition's key-block range of one sequence.
template <int kBlockN>
struct SequenceRange {
  int seqlen_k;
  int block_start;  // lowest key block (inclusive)
  int block_end;    // highest key block + 1
  int split_idx;    // piece number within the sequence
  bool no_split;    // the partition holds every key block of the sequence

  __device__ __forceinline__ bool empty() const { return block_end <= block_start; }
};

// Blocks of keys, counted as the work plan counts them (no 32-bit overflow near 2^31 keys).
template <int kBlockN>
__device__ __forceinline__ int ceil_blocks(int keys) { return key_blocks(keys, kBlockN); }

// The partition's key blocks of one sequence, [block_start, block_end). The plan row fixes both
// ends of its last sequence (last_seq_key_end is a cut on a block boundary or that sequence's
// whole key length), so key_length() (the sequence's seqlen_k) is called only for a sequence
// before the last: the copy role looks up the last sequence's highest page straight after the
// plan row, without waiting for its key length.
struct BlockSpan {
  int block_start;
  int block_end;
};

template <int kBlockN, class KeyLength>
__device__ __forceinline__ BlockSpan block_span(const PlanRow& plan, int batch_idx,
                                                KeyLength&& key_length) {
  BlockSpan span;
  span.block_start = batch_idx == plan.first_seq_idx ? plan.first_seq_key_start / kBlockN : 0;
  span.block_end = batch_idx == plan.last_seq_idx ? ceil_blocks<kBlockN>(plan.last_seq_key_end)
                                                  : ceil_blocks<kBlockN>(key_length());
  return span;
}

// The span of the copy role, which needs no key length otherwise.
template <int kBlockN>
__device__ __forceinline__ BlockSpan copy_span(const Vesk_fwd_mla_params& params,
                                               const PlanRow& plan, int batch_idx) {
  return block_span<kBlockN>(plan, batch_idx,
                             [&] { return arch::ld_global(params.seqlens_k_ptr + batch_idx); });
}

template <int kBlockN>
__device__ __forceinline__ SequenceRange<kBlockN> sequence_range(const Vesk_fwd_mla_params& params,
                                                                 const PlanRow& plan,
                                                                 int batch_idx) {
  SequenceRange<kBlockN> r;
  r.seqlen_k = arch::ld_global(params.seqlens_k_ptr + batch_idx);
  const int seq_blocks = ceil_blocks<kBlockN>(r.seqlen_k);
  const BlockSpan span = block_span<kBlockN>(plan, batch_idx, [&] { return r.seqlen_k; });
  r.block_start = span.block_start;
  r.block_end = span.block_end;
  r.no_split = r.block_start == 0 && r.block_end == seq_blocks;
  r.split_idx = batch_idx == plan.first_seq_idx ? plan.first_seq_split_idx : 0;
  return r;
}

// The keys of a dense sequence are its pages: nothing to carry.
struct PagedKeys {};

// One sequence of the block's plan row (or, in token-sparse attention, the one query token of the
// block, whose index list is `keys`): what both warpgroups and the epilogue work on.
template <class Kernel_traits>
struct SequenceContext {
  const Vesk_fwd_mla_params& params;
  char* smem;
  int batch_idx;
  int q_tile;  // query tile: regrouped rows q_tile * kBlockM ..
  int head;
  int k_head;
  SequenceRange<Kernel_traits::kBlockN> range;
  std::conditional_t<Kernel_traits::kSparse, sparse::TokenKeys, PagedKeys> keys{};

  __device__ __forceinline__ SharedStorage<Kernel_traits>& storage() const {
    return *reinterpret_cast<SharedStorage<Kernel_traits>*>(smem);
  }
  // Query rows of the tile that exist (the last tile of a sequence may be partial).
  __device__ __forceinline__ int query_rows() const {
    return params.seqlen_q - q_tile * Kernel_traits::kBlockM;
  }
  // Element `col` of row `row` of the query tile in global memory.
  __device__ __forceinline__ const typename Kernel_traits::Element* query(int row,
                                                                          std::int64_t col) const {
    return static_cast<const typename Kernel_traits::Element*>(params.q_ptr) +
           std::int64_t(batch_idx) * params.q_batch_stride +
           (std::int64_t(q_tile) * Kernel_traits::kBlockM + row) * params.q_row_stride +
           std::int64_t(head) * params.q_head_stride + col;
  }
  // The key head's cache rows of the sequence, by position (T: the cache tensor's element).
  template <class T>
  __device__ __forceinline__ gather::PagedRows<T> key_rows() const {
    return gather::PagedRows<T>{
        static_cast<const T*>(params.k_ptr) + std::int64_t(k_head) * params.k_head_stride,
        params.block_table_ptr + std::int64_t(batch_idx) * params.block_table_batch_stride,
        params.k_batch_stride,
        params.k_row_stride,
        params.page_size_log2,
        range.seqlen_k};
  }
  // The cache page of key block block_idx (pages of a whole key block; gathered key blocks have
  // none: each of their rows finds its own, sparse_keys.h).
  __device__ __forceinline__ int page(int block_idx) const {
    static_assert(!Kernel_traits::kSparse);
    return arch::ld_global(params.block_table_ptr +
                           std::int64_t(batch_idx) * params.block_table_batch_stride + block_idx);
  }
};

// The walk of a block over the sequences of its plan row, in order: body(ctx) for each, ctx
// holding the partition's key-block range of the sequence.
template <class Kernel_traits, class Body>
__device__ __forceinline__ void for_each_sequence(const Vesk_fwd_mla_params& params, char* smem,
                                                  const PlanRow& plan, int q_tile, int head,
                                                  Body&& body) {
  for (int batch_idx = plan.first_seq_idx; batch_idx <= plan.last_seq_idx; ++batch_idx) {
    const SequenceContext<Kernel_traits> ctx{
        params,
        smem,
        batch_idx,
        q_tile,
        head,
        head / params.num_heads_ratio,
        sequence_range<Kernel_traits::kBlockN>(params, plan, batch_idx)};
    body(ctx);
  }
}

// The load warpgroup's lookups of the rows of a sequence's key blocks, asked for in descending
// block order from the highest: through the page table (kPageMode, row_gather.h), or for a
// gathered sequence the rows of the positions its list holds, one block ahead (sparse_keys.h).
template <class Kernel_traits, class T, gather::PageMode kPageMode>
struct KeyBlockFinder {
  using BlockRows = gather::KeyBlockRows<T, kPageMode>;
  // What fetch() gives the copies of a block.
  using Found = std::conditional_t<Kernel_traits::kSparse, gather::BlockRowOffsets, BlockRows>;
  using Lookahead = std::conditional_t<Kernel_traits::kSparse,
                                       sparse::Lookahead<T, Kernel_traits::kBlockN>, PagedKeys>;

  const gather::PagedRows<T>& rows;
  Lookahead lookahead;
  int lane;

  __device__ __forceinline__ KeyBlockFinder(const SequenceContext<Kernel_traits>& ctx,
                                            const gather::PagedRows<T>& rows_, int lane_)
      : rows(rows_), lookahead(make_lookahead(ctx, rows_, lane_)), lane(lane_) {}

  __device__ __forceinline__ Found fetch(int block_idx) {
    if constexpr (Kernel_traits::kSparse) {
      return lookahead.offsets(block_idx);
    } else {
      BlockRows block_rows;
      block_rows.fetch(rows, block_idx, lane);
      return block_rows;
    }
  }

 private:
  __device__ __forceinline__ static Lookahead make_lookahead(
      const SequenceContext<Kernel_traits>& ctx, const gather::PagedRows<T>& rows, int lane) {
    if constexpr (Kernel_traits::kSparse) {
      return Lookahead::of(ctx.keys, ctx.params, rows.rows, lane, ctx.range.block_start,
                           ctx.range.block_end - 1);
    } else {
      return PagedKeys{};
    }
  }
};

}  // namespace vesk::scheduler
