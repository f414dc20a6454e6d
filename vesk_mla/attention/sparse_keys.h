// The keys of one query token in token-sparse attention: its index list, cut in key blocks of
// kBlockN entries. Entry e = kBlockN j + i is row i of key block j; it names position
// p = indices[e] of the token's sequence, which lives at row p % page_size of page
// block_table[b][p / page_size]. An entry is skipped (its key row zeroed, its score masked) when
// e >= topk, p < 0, or p >= key_end (the sequence's length, or with the causal mask the token's
// own position + 1). Duplicate positions are separate keys.
//
// The load warpgroup asks for the cache offset of each row it copies; the softmax warpgroup for
// the visibility of the score columns it holds. Both read the same entries through visible(), so
// a masked score and a zeroed row always go together.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "vesk_mla_params.h"

namespace vesk::sparse {

// Cache offset of a skipped entry.
constexpr std::int64_t kSkipped = -1;

struct TokenKeys {
  const std::int32_t* indices;  // the token's index list
  const std::int32_t* pages;    // the sequence's page-table row
  std::int64_t page_stride;     // cache elements between pages
  std::int64_t row_stride;      // cache elements between rows of a page
  int topk;
  int key_end;  // positions below it are visible
  int page_shift;

  // The token t = b * S + s of the call (params.sparse_seqlen_q = S).
  __device__ __forceinline__ static TokenKeys of(const Vesk_fwd_mla_params& params, int token) {
    const int seqlen_q = params.sparse_seqlen_q;
    const int b = token / seqlen_q;
    const int s = token % seqlen_q;
    const int seqlen_k = arch::ld_global(params.seqlens_k_ptr + b);
    // seqlen_k - (S - 1 - s): positions past the token's own one are hidden.
    const int key_end = params.sparse_causal ? seqlen_k - (seqlen_q - 1 - s) : seqlen_k;
    return TokenKeys{params.indices_ptr + std::int64_t(token) * params.indices_token_stride,
                     params.block_table_ptr + std::int64_t(b) * params.block_table_batch_stride,
                     params.k_batch_stride,
                     params.k_row_stride,
                     params.topk,
                     key_end,
                     params.page_shift};
  }

  // The position of entry e, or -1 when it is skipped.
  __device__ __forceinline__ int position(int entry) const {
    if (entry >= topk) return -1;
    const int p = arch::ld_global(indices + entry);
    return p >= 0 && p < key_end ? p : -1;
  }
  __device__ __forceinline__ bool visible(int entry) const { return position(entry) >= 0; }

  // Cache offset (elements, key head not applied) of row `row` of key block `block`, or kSkipped.
  template <int kBlockN>
  __device__ __forceinline__ std::int64_t row_offset(int block, int row) const {
    const int p = position(kBlockN * block + row);
    if (p < 0) return kSkipped;
    const int page = arch::ld_global(pages + (p >> page_shift));
    const int in_page = p & ((1 << page_shift) - 1);
    return std::int64_t(page) * page_stride + std::int64_t(in_page) * row_stride;
  }
};

// The rows of one key block as the copies ask for them: offset(row) is row_offset of the block.
template <int kBlockN>
struct BlockRows {
  const TokenKeys* keys;
  int block;
  __device__ __forceinline__ std::int64_t operator()(int row) const {
    return keys->template row_offset<kBlockN>(block, row);
  }
};

// The pieces of the token lists: each list of `blocks` key blocks is cut into `splits` pieces of
// `blocks_per_split` blocks (the last may hold fewer, none is empty). The count follows from the
// shapes and the multiprocessor count alone: enough pieces that the blocks of the grid (tokens x
// query tiles x pieces) fill the multiprocessors, but at least kMinBlocksPerSplit key blocks per
// piece (a piece costs a pipeline fill and a float partial result of its rows), and at most
// max_splits (what the combine kernel merges).
constexpr int kMinBlocksPerSplit = 4;

struct Split {
  int splits;
  int blocks_per_split;
};

__host__ __device__ constexpr Split split_lists(std::int64_t tokens, int query_tiles, int blocks,
                                                int sm_count, int max_splits) {
  if (blocks <= 0) return Split{1, 1};
  const std::int64_t grid = tokens * query_tiles;
  std::int64_t want = grid >= sm_count ? 1 : (sm_count + grid - 1) / grid;
  const std::int64_t most = (blocks + kMinBlocksPerSplit - 1) / kMinBlocksPerSplit;
  if (want > most) want = most;
  if (want > max_splits) want = max_splits;
  if (want < 1) want = 1;
  const int per = int((blocks + want - 1) / want);
  return Split{(blocks + per - 1) / per, per};
}

static_assert(split_lists(1, 1, 32, 132, 160).splits == 8, "topk 2048, one token: 8 pieces of 4");
static_assert(split_lists(128, 2, 32, 132, 160).splits == 1, "the grid fills the device");
static_assert(split_lists(1, 1, 1, 132, 160).splits == 1, "one block is one piece");
static_assert(split_lists(2, 1, 30, 132, 160).blocks_per_split == 4 &&
                  split_lists(2, 1, 30, 132, 160).splits == 8,
              "the last piece holds the rest");

}  // namespace vesk::sparse
