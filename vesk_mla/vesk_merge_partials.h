// Merging partial attention results: the record the merge operator hands to its kernel, the
// width of a value row, and the launcher (vesk_merge_attention_partials.cu).
//
// P parts of one attention, each over its own subset of the keys (a shard of the cache, a
// split of the key range), are given as out_parts (P, B, S, H, 512) and lse_parts (P, B, H, S)
// with the natural-log lse of the attention operators. The merge of row (b, s, h) over the
// parts p with finite lse_p is, in float32 with the largest lse m subtracted:
//   lse = m + log(sum_p exp(lse_p - m)),   out = sum_p exp(lse_p - lse) * out_p.
// A part with an infinite lse saw no key of the row and contributes nothing (its output is not
// read); a row that no part saw gets zeros and lse +inf. A NaN lse makes its row's output and
// lse NaN; a NaN in a contributing part's output reaches that element of its row only.
#pragma once

#include <cstdint>

#if defined(VESK_SIMULATED_DEVICE)
#include "vsim/runtime.h"
#else
#include <cuda_runtime.h>
#endif

namespace vesk::merge {

constexpr int kHeadDimV = 512;  // values per output row
constexpr int kThreads = 128;   // the kernel's block: one warp per output row
constexpr int kWarpSize = 32;
constexpr int kRowsPerBlock = kThreads / kWarpSize;

}  // namespace vesk::merge

struct Vesk_merge_partials_params {
  const void* __restrict__ out_parts_ptr;   // (P, B, S, H, 512), the element type
  const float* __restrict__ lse_parts_ptr;  // (P, B, H, S)
  void* __restrict__ out_ptr;               // (B, S, H, 512) contiguous, the element type
  float* __restrict__ lse_ptr;              // (B, H, S) contiguous

  // Strides of out_parts in elements (the last dimension is contiguous), and of lse_parts.
  int64_t out_part_stride;
  int64_t out_batch_stride;
  int64_t out_seq_stride;
  int64_t out_head_stride;
  int64_t lse_part_stride;
  int64_t lse_batch_stride;
  int64_t lse_head_stride;
  int64_t lse_seq_stride;

  int64_t num_parts;  // P >= 1
  int64_t num_rows;   // B * S * H
  int64_t seqlen_q;   // S
  int64_t num_heads;  // H
};

// Element: cutlass::bfloat16_t, cutlass::half_t or float, the parts' and the output's type.
template <typename Element>
void run_merge_attention_partials(Vesk_merge_partials_params& params, cudaStream_t stream);
