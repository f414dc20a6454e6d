// The records that cross from host to device, and the work-plan format. One declaration, shared
// by the host operators, the launchers and the kernels. Records are plain structures of fixed
// width fields; they own nothing and kernels receive them by value and never write them.
#pragma once

#include <cstdint>

#include "kv_cache_format.h"

#if defined(VESK_SIMULATED_DEVICE)
#include "vsim/runtime.h"
#else
#include <cuda_runtime.h>
#endif

// Work-plan row: int32 entries per partition.
constexpr int TileSchedulerMetaDataSize = 8;
// Entries of a work-plan row.
constexpr int kPlanFirstSeqIdx = 0;       // first_seq_idx
constexpr int kPlanFirstSeqKeyStart = 1;  // first_seq_key_start
constexpr int kPlanLastSeqIdx = 2;        // last_seq_idx
constexpr int kPlanLastSeqKeyEnd = 3;     // last_seq_key_end
constexpr int kPlanFirstSeqSplitIdx = 4;  // first_seq_split_idx

// The metadata kernel stages one entry per sequence (and one more) in shared memory.
constexpr int MaxBatchSize = 4096;

struct Vesk_fwd_mla_params {
  int32_t batch_size;
  int32_t seqlen_q;
  int32_t d;
  int32_t d_v;
  int32_t num_heads;
  int32_t num_heads_ratio;
  int32_t q_heads_per_k_head;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  int32_t* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ o_ptr;
  float* __restrict__ softmax_lse_ptr;

  int64_t q_batch_stride;
  int64_t k_batch_stride;
  int64_t v_batch_stride;
  int64_t o_batch_stride;
  int64_t q_row_stride;
  int64_t k_row_stride;
  int64_t v_row_stride;
  int64_t o_row_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t v_head_stride;
  int64_t o_head_stride;

  int32_t* __restrict__ block_table_ptr;
  int64_t block_table_batch_stride;
  int32_t page_block_size;  // rows of a cache page: a power of two from 1 to 64
  int32_t page_size_log2;   // its base-2 logarithm
  int32_t num_pages;        // pages of the cache (its first dimension)

  int32_t* __restrict__ tile_scheduler_metadata_ptr;
  int32_t num_partitions;
  int32_t* __restrict__ num_splits_ptr;

  float* __restrict__ softmax_lse_accum_ptr;
  float* __restrict__ o_accum_ptr;

  // FP8 flat cache: value = code x kv_scale (multiplied into the output; the scores' scale is
  // already folded into softmax_scale). Unused by the 16-bit kernels.
  float kv_scale;
  // FP8 flat cache: the query is quantised to e4m3 (one scale per query row) and the scores are
  // products of codes (the warp-specialised FP8 key loop). Unused by the other kernels.
  bool q_fp8;

  // Token-sparse attention (the kernels of sparse_kernel.h; unused by the others). "Batch" entry
  // t of the kernels is query token t = b * sparse_seqlen_q + s, and its query rows are the
  // heads of that token. Key block j of the token holds the positions indices[t][64 j ..], each
  // at row p % page_block_size of page block_table[b][p / page_block_size].
  const int32_t* __restrict__ indices_ptr;
  int64_t indices_token_stride;  // entries between the index lists of consecutive tokens
  int32_t topk;                  // entries of one token's list
  int32_t sparse_seqlen_q;       // S: query tokens per sequence
  int32_t sparse_splits;         // pieces each token's list is cut into (one per block)
  int32_t sparse_blocks_per_split;  // key blocks of a piece (the last one may hold fewer)
  bool sparse_causal;            // token s sees positions up to seqlens_k[b] - S + s
};

struct Mla_metadata_params {
  int32_t* __restrict__ seqlens_k_ptr;
  int32_t* __restrict__ tile_scheduler_metadata_ptr;
  int32_t* __restrict__ num_splits_ptr;
  int32_t batch_size;
  int32_t block_size_n;
  int32_t fixed_overhead_blocks;
  int32_t num_partitions;
};

// Launchers, defined in the source units of the kernels.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream);

// ---------------------------------------------------------------- latent cache writer
// Slot value of a token that is not written (engines pad their batches with it).
constexpr int64_t kPaddingSlot = -1;

struct Vesk_write_kv_cache_params {
  const void* __restrict__ latent_ptr;  // (num_tokens, 512), the input element type
  const void* __restrict__ rope_ptr;    // (num_tokens, 64), the same type
  void* __restrict__ kcache_ptr;        // row 0 of page 0, key head 0
  const int64_t* __restrict__ slot_mapping_ptr;  // (num_tokens): page * page_block_size + row,
                                                 // or -1

  int64_t latent_row_stride;   // in input elements
  int64_t rope_row_stride;     // in input elements
  int64_t kcache_page_stride;  // in cache elements (bytes for both FP8 layouts)
  int64_t kcache_row_stride;   // in cache elements

  int64_t num_slots;  // pages * page_block_size: slots must be below it
  int32_t num_tokens;
  int32_t page_block_size;  // rows of a cache page: a power of two from 1 to 64
  int32_t page_size_log2;   // its base-2 logarithm
  float k_scale;  // kFp8Flat only
};

// Launcher, defined in vesk_write_kv_cache.cu; Element is the input (and kPlain16 cache) type.
template <typename Element, KvCacheFormat Format>
void run_write_kv_cache(Vesk_write_kv_cache_params& params, cudaStream_t stream);

// Attention over an FP8 cache (Format: KvCacheFormat::kFp8Flat, or kFp8GroupScaled with a bf16
// Element), defined in vesk_fwd_mla_fp8_sm90.cu; Element is the query's type.
template <typename Element, KvCacheFormat Format>
void run_mha_fwd_splitkv_mla_fp8(Vesk_fwd_mla_params& params, cudaStream_t stream);

// Token-sparse attention over a cache of Format (kPlain16 of Element, kFp8Flat, or
// kFp8GroupScaled with a bf16 Element), defined in vesk_fwd_mla_sparse16_sm90.cu and
// vesk_fwd_mla_sparse_fp8_sm90.cu; Element is the query's type. params.num_splits_ptr holds
// t * sparse_splits for t = 0 .. tokens.
template <typename Element, KvCacheFormat Format>
void run_mha_fwd_sparse_mla(Vesk_fwd_mla_params& params, cudaStream_t stream);
