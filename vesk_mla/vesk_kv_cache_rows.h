// Host checks of a paged cache's rows for the FP8 layouts, shared by the cache writer and the FP8
// attention operator: the dtype and row width each layout stores (kv_cache_format.h), and its
// scale argument.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>
#include <c10/util/string_view.h>

#include "kv_cache_format.h"
#include "vesk_mla_params.h"

namespace vesk {

constexpr int64_t kFp8FlatRowBytes = row_format(KvCacheFormat::kFp8Flat).row_bytes;
constexpr int64_t kFp8GroupScaledRowBytes = row_format(KvCacheFormat::kFp8GroupScaled).row_bytes;

// kcache (pages, 64, heads, row) for an FP8 layout: its dtype, its row width, and k_scale (a
// positive finite float32 for the flat layout, absent for the group-scaled one).
inline void check_fp8_cache_rows(KvCacheFormat format, const at::Tensor& kcache,
                                 const std::optional<double>& k_scale) {
  if (format == KvCacheFormat::kFp8Flat) {
    TORCH_CHECK(kcache.scalar_type() == at::kFloat8_e4m3fn,
                "kv_format \"fp8_576\" needs a kcache of dtype torch.float8_e4m3fn, got ",
                kcache.scalar_type());
    TORCH_CHECK(kcache.size(3) == kFp8FlatRowBytes, "kv_format \"fp8_576\" has rows of ",
                kFp8FlatRowBytes, " bytes, got ", kcache.size(3));
    TORCH_CHECK(k_scale.has_value(), "kv_format \"fp8_576\" needs k_scale");
    TORCH_CHECK(std::isfinite(static_cast<float>(*k_scale)) && static_cast<float>(*k_scale) > 0,
                "k_scale must be a positive finite float32, got ", *k_scale);
  } else {
    TORCH_CHECK(kcache.scalar_type() == at::kByte,
                "kv_format \"fp8_656\" needs a kcache of dtype torch.uint8, got ",
                kcache.scalar_type());
    TORCH_CHECK(kcache.size(3) == kFp8GroupScaledRowBytes, "kv_format \"fp8_656\" has rows of ",
                kFp8GroupScaledRowBytes, " bytes, got ", kcache.size(3));
    TORCH_CHECK(!k_scale.has_value(),
                "kv_format \"fp8_656\" takes no k_scale (its scales are in the rows)");
  }
}

// The format of a kv_format argument ("bf16", "fp8_576", "fp8_656"), or nullptr.
inline const CacheRowFormat* find_row_format(c10::string_view kv_format) {
  for (const CacheRowFormat& f : cache_row::kAll) {
    if (kv_format == f.name) return &f;
  }
  return nullptr;
}

}  // namespace vesk
