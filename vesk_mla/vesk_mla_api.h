// The host operators, as the operator registration binds them to their schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/string_view.h>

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

// mha_fwd_kvcache_mla over an FP8 cache: kv_format "fp8_576" (float8_e4m3fn rows of 576 codes,
// value = code x k_scale) or "fp8_656" (uint8 rows of 656 bytes, one scale per group of 128
// latent values; kv_cache_format.h). The value cache is the first head_size_v columns of kcache.
// Results as mha_fwd_kvcache_mla's.
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    at::Tensor& q, const at::Tensor& kcache, c10::string_view kv_format,
    std::optional<double> k_scale, const int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, const double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, bool q_fp8);

// Token-sparse attention: query token (b, s) attends to the positions indices[b][s][:] of its
// sequence (entries that are negative, at or past seqlens_k[b], or with is_causal past
// seqlens_k[b] - S + s are skipped; duplicates count as listed) over a one-key-head cache of
// kv_format ("bf16", "fp8_576" with k_scale, "fp8_656") with pages of 1 to 64 rows (a power of
// two). Returns (out (B, S, H, 512) in q's dtype, lse (B, H, S) float32; a token without a key
// gets zeros and +inf).
std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_sparse(
    const at::Tensor& q, const at::Tensor& kcache, c10::string_view kv_format,
    std::optional<double> k_scale, int64_t head_size_v, const at::Tensor& indices,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal);

// Stores new latent rows (latent (T, 512), rope (T, 64)) into kcache at slots page * 64 + row
// (slot_mapping int64 (T), -1 skips a token) in the layout kv_format names ("bf16", "fp8_576",
// "fp8_656"); k_scale is the scale of "fp8_576" only.
void write_kv_cache(const at::Tensor& latent, const at::Tensor& rope, at::Tensor& kcache,
                    const at::Tensor& slot_mapping, c10::string_view kv_format,
                    std::optional<double> k_scale);

// The attention over the union of P parts' keys, from their results: out_parts
// (P, B, S, H, 512) bf16, fp16 or float32, lse_parts (P, B, H, S) float32 (+inf: the part saw no
// key of the row). Returns (out (B, S, H, 512) in out_parts' dtype, lse (B, H, S) float32).
std::tuple<at::Tensor, at::Tensor> merge_attention_partials(const at::Tensor& out_parts,
                                                            const at::Tensor& lse_parts);
