// The host operators, as the operator registration binds them to their schemas.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

// [tile-scheduler metadata (num_partitions, 8) int32, split offsets (batch_size + 1) int32]
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// [output (batch, seqlen_q, num_heads, head_size_v) in q's dtype,
//  log-sum-exp (batch, num_heads, seqlen_q) float32]
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const at::Tensor& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);
