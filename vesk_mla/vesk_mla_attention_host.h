// The host side shared by the attention operators (16-bit and FP8 caches): every argument check,
// the head regrouping, allocation, the parameter record and the launch.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "vesk_mla_params.h"
#include "vesk_tensor_checks.h"

namespace vesk {

// The layout of kcache's rows and, for KvCacheFormat::kFp8Flat, the scale of its codes.
struct CacheLayout {
  KvCacheFormat format;
  double k_scale;  // value = code x k_scale (kFp8Flat); 1 for a 16-bit cache
  bool q_fp8 = false;  // kFp8Flat: the query quantised to e4m3, scores from codes
};

// The paged cache in the parameter record: kcache (pages, page rows, key heads, row) and vcache (a
// view of it at its address: the kernels read the values from the key rows), their strides in
// elements, and the page table (sequences x pages) with its pages of page_block_size rows.
inline void set_paged_cache(Vesk_fwd_mla_params& params, const at::Tensor& kcache,
                            const at::Tensor& vcache, const at::Tensor& block_table,
                            int page_block_size) {
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  copy_strides(kcache, params.k_batch_stride, params.k_row_stride, params.k_head_stride);
  copy_strides(vcache, params.v_batch_stride, params.v_row_stride, params.v_head_stride);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;
  params.page_size_log2 = page_size_log2(page_block_size);
}

// mha_fwd_kvcache_mla's checks and work for a cache of the given layout. For an FP8 cache the
// caller has checked kcache's dtype and row width against the layout, and passes the value
// cache as the first head_size_v columns of kcache.
std::vector<at::Tensor> attention_forward(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const CacheLayout& cache);

}  // namespace vesk
