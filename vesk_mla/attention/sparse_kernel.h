// The token-sparse attention kernel: the attention kernel's main loops, softmax and epilogue over
// gathered key blocks, and the check of what it can take (can_implement_sparse).
//
// Block (token, query tile, piece) takes the kBlockM heads of one query tile of one query token
// (the token's heads are the rows of its query tile; a token of more than kBlockM heads has two
// tiles) and one piece of the token's index list: key blocks piece * blocks_per_split onwards
// (sparse_keys.h cuts the lists). There is no work plan: every piece holds the same number of key
// blocks, so the grid follows from the shapes. A token whose list is one piece gets its final
// output and log-sum-exp; the pieces of a cut list leave float partial results, which the combine
// kernel merges (num_splits_ptr holds t * pieces).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "arch/arch.h"
#include "attention/epilogue.h"
#include "attention/epilogue_swapped.h"
#include "attention/kernel.h"
#include "attention/kernel_traits.h"
#include "attention/mainloop_swapped_fp8.h"
#include "attention/shared_storage.h"
#include "attention/sparse_keys.h"
#include "attention/tile_scheduler.h"
#include "key_blocks.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

namespace vesk {

namespace attention {


struct SparseArguments {
  std::int64_t head_size_v;
  std::int64_t page_block_size;
};

template <class Kernel_traits>
Status can_implement_sparse(const SparseArguments& args) {
  static_assert(Kernel_traits::kSparse);
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  static_assert(kHeadDimV == 512 && kPageBlockSize == Kernel_traits::kBlockN,
                "the conditions below name these values");
  if (args.head_size_v != kHeadDimV) {
    return {"params.d_v == 512", "head_size_v must be " + std::to_string(kHeadDimV) + ", got " +
                                     std::to_string(args.head_size_v)};
  }
  if (!is_page_size(args.page_block_size)) {
    return {"is_page_size(params.page_block_size)",
            std::string("page_block_size (kcache.size(1)) must be a power of two from 1 to 64 (") +
                kPageSizesText + "), got " + std::to_string(args.page_block_size)};
  }
  return {};
}

}  // namespace attention

// The key blocks of one piece of a token's list, as a sequence of topk keys: the list's blocks
// piece * blocks_per_split onwards, the highest one partial when topk is not a multiple of kBlockN.
template <int kBlockN>
__device__ __forceinline__ scheduler::SequenceRange<kBlockN> piece_range(
    const Vesk_fwd_mla_params& params, int piece) {
  scheduler::SequenceRange<kBlockN> range;
  range.seqlen_k = params.topk;
  const int blocks = key_blocks(params.topk, kBlockN);
  range.block_start = piece * params.sparse_blocks_per_split;
  range.block_end = range.block_start + params.sparse_blocks_per_split < blocks
                        ? range.block_start + params.sparse_blocks_per_split
                        : blocks;
  range.split_idx = piece;
  range.no_split = params.sparse_splits == 1;
  return range;
}

template <typename Kernel_traits, typename Storage>
__global__ void __launch_bounds__(Kernel_traits::kNumThreads, Kernel_traits::kMinBlocksPerSm)
    vesk_fwd_sparse_mla_kernel(__grid_constant__ const Vesk_fwd_mla_params params) {
  static_assert(Kernel_traits::kSparse);
  static_assert(std::is_same_v<Storage, SharedStorage<Kernel_traits>>);
  using Mainloop = attention::MainloopFor<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kWarpgroupThreads = Kernel_traits::kWarpgroupThreads;
  // Lane 0's warpgroup index, so that the compiler knows the role branch is uniform per warp.
  const int warpgroup = __shfl_sync(fragment::kFullMask, int(threadIdx.x) / kWarpgroupThreads, 0);
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int token = blockIdx.x;
  const int q_tile = blockIdx.y;
  const int piece = blockIdx.z;

  char* smem = arch::dynamic_smem();
  if (threadIdx.x == 0) {
    VESK_DEVICE_ASSERT_IN("attention/", arch::smem_addr(smem) % Storage::kAlign == 0);
  }
  float acc_o[mainloop::Geometry<Kernel_traits>::kOutputValues];
  softmax::RowStats stats;

  const scheduler::SequenceRange<kBlockN> range = piece_range<kBlockN>(params, piece);

  // One key head: the token's heads are its query rows.
  const scheduler::SequenceContext<Kernel_traits> ctx{
      params, smem, token, q_tile, 0, 0, range, sparse::TokenKeys::of(params, token)};
  if (warpgroup == Kernel_traits::kWarpgroupLoad) {
    // Gathered rows are looked up row by row, whatever the page size.
    Mainloop::template load<gather::PageMode::kRowPages>(ctx, t, acc_o, stats);
  } else {
    Mainloop::template mma<false>(ctx, t, acc_o, stats);
  }
  epilogue::Epilogue<Kernel_traits>::run(ctx, warpgroup, t, acc_o, stats);
}

// The same blocks for a token of at most kMaxSwappedHeads heads, with the operands of both
// products swapped (mainloop_swapped16.h, mainloop_swapped_fp8.h): one query tile of the token's
// heads.
template <typename Kernel_traits, typename Storage>
__global__ void __launch_bounds__(Kernel_traits::kNumThreads, Kernel_traits::kMinBlocksPerSm)
    vesk_fwd_sparse_swapped_mla_kernel(__grid_constant__ const Vesk_fwd_mla_params params) {
  static_assert(Kernel_traits::kSparse && Kernel_traits::kSwapped);
  static_assert(std::is_same_v<Storage, SwappedSparseStorage<Kernel_traits>>);
  using Mainloop = mainloop::SwappedKeyLoop<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kWarpgroupThreads = Kernel_traits::kWarpgroupThreads;
  const int warpgroup = __shfl_sync(fragment::kFullMask, int(threadIdx.x) / kWarpgroupThreads, 0);
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int token = blockIdx.x;
  const int piece = blockIdx.z;

  char* smem = arch::dynamic_smem();
  if (threadIdx.x == 0) {
    VESK_DEVICE_ASSERT_IN("attention/", arch::smem_addr(smem) % Storage::kAlign == 0);
  }
  typename Mainloop::Output acc_o;
  typename Mainloop::Stats stats;

  const scheduler::SequenceRange<kBlockN> range = piece_range<kBlockN>(params, piece);

  const scheduler::SequenceContext<Kernel_traits> ctx{
      params, smem, token, 0, 0, 0, range, sparse::TokenKeys::of(params, token)};
  if (warpgroup == Kernel_traits::kWarpgroupLoad) {
    Mainloop::load(ctx, t, acc_o);
  } else {
    Mainloop::mma(ctx, t, acc_o, stats);
  }
  epilogue::SwappedEpilogue<Kernel_traits>::run(ctx, warpgroup, t, acc_o, stats);
}

}  // namespace vesk
