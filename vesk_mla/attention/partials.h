// The float partial results of the pieces of cut sequences: written by the attention epilogue,
// merged by the combine kernel. Slot g = num_splits[b] + piece holds, for every head and
// regrouped query row, one log-sum-exp and one d_v-float output row, in (slot, head, row[, column])
// order. Offsets are formed in 64-bit arithmetic: the buffers may exceed 2^31 elements.
#pragma once

#include <cstdint>

namespace vesk::partials {

// Row of slot `slot`, where `r` = head * seqlen_q + row counts the rows of one slot and
// rows_per_slot = num_heads * seqlen_q.
__device__ __forceinline__ std::int64_t row_index(int slot, int rows_per_slot, std::int64_t r) {
  return std::int64_t(slot) * rows_per_slot + r;
}
__device__ __forceinline__ std::int64_t row_index(int slot, int num_heads, int head, int seqlen_q,
                                                  std::int64_t row) {
  return row_index(slot, num_heads * seqlen_q, std::int64_t(head) * seqlen_q + row);
}
// First element of a row's output in the partial output buffer.
__device__ __forceinline__ std::int64_t output_index(std::int64_t row_index, int d_v) {
  return row_index * d_v;
}

}  // namespace vesk::partials
