// The attention operator over an FP8 latent cache: the checks of the layout (format, dtype, row
// width, scale), then the checks and work it shares with the 16-bit operator.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/string_view.h>

#include "vesk_kv_cache_rows.h"
#include "vesk_mla_api.h"
#include "vesk_mla_attention_host.h"
#include "vesk_mla_params.h"

namespace {

constexpr int64_t kCacheDims = 4;             // (pages, page_block_size, num_heads_k, row)

KvCacheFormat parse_fp8_format(c10::string_view kv_format) {
  const vesk::CacheRowFormat* format = vesk::find_row_format(kv_format);
  if (format != nullptr && format->format != KvCacheFormat::kPlain16) return format->format;
  TORCH_CHECK(false, "kv_format must be \"fp8_576\" or \"fp8_656\", got \"", kv_format, "\"");
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    at::Tensor& q, const at::Tensor& kcache, c10::string_view kv_format,
    std::optional<double> k_scale, const int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, const double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, bool q_fp8) {
  const KvCacheFormat format = parse_fp8_format(kv_format);
  const auto q_dtype = q.scalar_type();
  TORCH_CHECK(q_dtype == at::kBFloat16 || q_dtype == at::kHalf,
              "q must have dtype torch.bfloat16 or torch.float16, got ", q_dtype);
  TORCH_CHECK(kcache.dim() == kCacheDims,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, row_width)");
  vesk::check_fp8_cache_rows(format, kcache, k_scale);
  if (format == KvCacheFormat::kFp8GroupScaled) {
    TORCH_CHECK(q_dtype == at::kBFloat16,
                "kv_format \"fp8_656\" stores the rope part in bf16: q must have dtype "
                "torch.bfloat16, got ", q_dtype);
  }
  // The quantised query's key loops read whole 64-row pages (bulk tensor copies of a key
  // block's page).
  TORCH_CHECK(!q_fp8 || kcache.size(1) == vesk::kPageBlockSize, "q_fp8=True takes pages of ",
              vesk::kPageBlockSize, " rows, got page_block_size ", kcache.size(1));
  // The kernels read the values from the key rows: the value cache is their first columns (a
  // width outside the row leaves a view whose shape the shared checks refuse).
  const at::Tensor vcache =
      kcache.narrow(-1, 0, std::clamp<int64_t>(head_size_v, 0, kcache.size(-1)));
  // The flat layout's scale is its float32 rounding, as the writer stores codes by it; the
  // group-scaled rows carry their own.
  const double scale =
      format == KvCacheFormat::kFp8Flat ? static_cast<double>(static_cast<float>(*k_scale)) : 1.0;
  const vesk::CacheLayout layout{format, scale, q_fp8};
  return vesk::attention_forward(q, kcache, vcache, head_size_v, seqlens_k, block_table,
                                 softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                 layout);
}
