// The host side shared by the attention operators (16-bit and FP8 caches): every argument check,
// the head regrouping, allocation, the parameter record and the launch.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "vesk_mla_params.h"

namespace vesk {

// The layout of kcache's rows and, for KvCacheFormat::kFp8Flat, the scale of its codes.
struct CacheLayout {
  KvCacheFormat format;
  double k_scale;  // value = code x k_scale (kFp8Flat); 1 for a 16-bit cache
  bool q_fp8 = false;  // kFp8Flat: the query quantised to e4m3, scores from codes
};

// mha_fwd_kvcache_mla's checks and work for a cache of the given layout. For an FP8 cache the
// caller has checked kcache's dtype and row width against the layout, and passes the value
// cache as the first head_size_v columns of kcache.
std::vector<at::Tensor> attention_forward(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const CacheLayout& cache);

}  // namespace vesk
