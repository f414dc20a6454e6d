// The keys of one query token in token-sparse attention: its index list, cut in key blocks of
// kBlockN entries. Entry e = kBlockN j + i is row i of key block j; it names position
// p = indices[e] of the token's sequence, whose row the page table finds (gather::PagedRows: row
// p % page_size of page block_table[b][p / page_size]). An entry is skipped (its key row zeroed,
// its score masked) when e >= topk, p < 0, or p >= key_end (the sequence's length, or with the
// causal mask the token's own position + 1). Duplicate positions are separate keys.
//
// The load warpgroup looks up the rows of each key block it copies (Lookahead); the softmax
// warpgroup the visibility of the score columns it holds. Both judge the same entries by
// visible_position() (gather::PagedRows::has with key_end positions), so a masked score and a
// zeroed row always go together.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/fragment.h"
#include "attention/row_gather.h"
#include "vesk_mla_params.h"

namespace vesk::sparse {

struct TokenKeys {
  const std::int32_t* indices;  // the token's index list
  const std::int32_t* pages;    // the sequence's page-table row
  int topk;
  int key_end;  // positions below it are visible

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
                     params.topk, key_end};
  }

  // The value listed at entry e (-1 past the list).
  __device__ __forceinline__ int listed(int entry) const {
    return entry < topk ? arch::ld_global(indices + entry) : -1;
  }
  // Whether a listed value is a key.
  __device__ __forceinline__ bool visible_position(int p) const { return p >= 0 && p < key_end; }
};

// The load warpgroup's lookups of the rows of the token's key blocks, asked for one by one in
// descending block order from top (the main loops' order): each lane of a copying warp holds
// the rows of entries lane and lane + 32 of a block (gather::BlockRowOffsets, shared by
// shuffles). The reads run two steps ahead of the copies: when a block is looked up, its rows
// come from page-table entries read at the lookup before, the page-table entries of the next
// block are read (and not waited for), and the listed positions of the block after it are
// loaded; so no lookup waits for a global read issued in the same step. The lowest block is
// read once more instead of a block below it (no branch).
template <class T, int kBlockN>
struct Lookahead {
  static_assert(kBlockN == gather::BlockRowOffsets::kRows);
  static constexpr int kHalf = fragment::kWarpSize;
  static constexpr int kPerLane = gather::BlockRowOffsets::kPerLane;  // 2

  gather::PagedRows<T> rows;  // the sequence's rows; positions from key_end on are not held
  TokenKeys keys;
  int lane;
  int first_block;  // the lowest block that is asked for
  // The next block asked for: its listed positions and their page-table entries (in flight).
  int position[kPerLane];
  int page[kPerLane];
  // The listed positions of the block after it.
  int ahead[kPerLane];

  // row0: row 0 of page 0 of the cache's key head; top: the first block asked for.
  __device__ __forceinline__ static Lookahead of(const TokenKeys& keys,
                                                 const Vesk_fwd_mla_params& params,
                                                 const T* row0, int lane, int first_block,
                                                 int top) {
    const gather::PagedRows<T> rows{row0,           keys.pages,        params.k_batch_stride,
                                    params.k_row_stride, params.page_size_log2, keys.key_end};
    Lookahead lookahead{rows, keys, lane, first_block, {-1, -1}, {0, 0}, {-1, -1}};
    const int first = top > first_block ? top : first_block;
    lookahead.load_positions(first);
    lookahead.advance(first - 1);
    return lookahead;
  }

  __device__ __forceinline__ void load_positions(int block) {
    ahead[0] = keys.listed(kBlockN * block + lane);
    ahead[1] = keys.listed(kBlockN * block + lane + kHalf);
  }

  // The loaded positions become the next block's: their page-table entries go in flight, and
  // the positions of `block` are loaded.
  __device__ __forceinline__ void advance(int block) {
#pragma unroll
    for (int i = 0; i < kPerLane; ++i) {
      position[i] = ahead[i];
      page[i] = rows.has(position[i]) ? rows.page_of(position[i]) : 0;
    }
    load_positions(block > first_block ? block : first_block);
  }

  // The rows of key block `block`, the one after the last block asked for.
  __device__ __forceinline__ gather::BlockRowOffsets offsets(int block) {
    gather::BlockRowOffsets found;
#pragma unroll
    for (int i = 0; i < kPerLane; ++i) {
      found.offset[i] = rows.has(position[i]) ? rows.offset_in_page(page[i], position[i])
                                              : gather::PagedRows<T>::kNoRow;
    }
    advance(block - 2);
    return found;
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
