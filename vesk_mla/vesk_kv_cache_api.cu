// The cache-writer operator: argument checks, the writer's parameter record and the hand-off to
// its launcher (vesk_write_kv_cache.cu). The device is reached only through the platform layer,
// so this file is the same in the real and the simulated build.
#include <cstdint>
#include <limits>
#include <optional>

#include <ATen/core/Tensor.h>
#include <c10/util/string_view.h>
#include <cutlass/numeric_types.h>

#include "platform/torch_device.h"
#include "vesk_kv_cache_rows.h"
#include "vesk_mla_api.h"
#include "vesk_mla_params.h"
#include "vesk_tensor_checks.h"

namespace {

constexpr int64_t kLatentDim = vesk::kLatentDim;
constexpr int64_t kRopeDim = vesk::kRopeDim;
constexpr int64_t kPlainRowWidth = vesk::row_format(KvCacheFormat::kPlain16).row_width;  // 576
constexpr int64_t kRowAlignment = 16;         // bytes: the writer moves 16-byte vectors

KvCacheFormat parse_format(c10::string_view kv_format) {
  const vesk::CacheRowFormat* format = vesk::find_row_format(kv_format);
  if (format != nullptr) return format->format;
  TORCH_CHECK(false, "kv_format must be \"bf16\", \"fp8_576\" or \"fp8_656\", got \"",
              kv_format, "\"");
}

bool aligned(const at::Tensor& t, int64_t stride) {
  return reinterpret_cast<std::uintptr_t>(t.data_ptr()) % kRowAlignment == 0 &&
         (stride * static_cast<int64_t>(t.element_size())) % kRowAlignment == 0;
}

template <class Element>
void launch_for_format(KvCacheFormat format, Vesk_write_kv_cache_params& params,
                       cudaStream_t stream) {
  switch (format) {
    case KvCacheFormat::kPlain16:
      run_write_kv_cache<Element, KvCacheFormat::kPlain16>(params, stream);
      break;
    case KvCacheFormat::kFp8Flat:
      run_write_kv_cache<Element, KvCacheFormat::kFp8Flat>(params, stream);
      break;
    case KvCacheFormat::kFp8GroupScaled:
      run_write_kv_cache<Element, KvCacheFormat::kFp8GroupScaled>(params, stream);
      break;
  }
}

}  // namespace

void write_kv_cache(const at::Tensor& latent, const at::Tensor& rope, at::Tensor& kcache,
                    const at::Tensor& slot_mapping, c10::string_view kv_format,
                    std::optional<double> k_scale) {
  const KvCacheFormat format = parse_format(kv_format);

  TORCH_CHECK(vesk::platform::is_device_tensor(latent), "latent must be on CUDA");
  TORCH_CHECK(rope.device() == latent.device(), "rope must be on latent's device");
  TORCH_CHECK(kcache.device() == latent.device(), "kcache must be on latent's device");
  TORCH_CHECK(slot_mapping.device() == latent.device(), "slot_mapping must be on latent's device");

  const auto dtype = latent.scalar_type();
  TORCH_CHECK(dtype == at::kBFloat16 || dtype == at::kHalf,
              "latent must have dtype torch.bfloat16 or torch.float16, got ", dtype);
  TORCH_CHECK(rope.scalar_type() == dtype, "rope must have latent's dtype ", dtype, ", got ",
              rope.scalar_type());
  TORCH_CHECK(latent.dim() == 2 && latent.size(1) == kLatentDim,
              "latent must have shape (num_tokens, ", kLatentDim, "), got ", latent.sizes());
  const int64_t num_tokens = latent.size(0);
  TORCH_CHECK(rope.dim() == 2 && rope.size(0) == num_tokens && rope.size(1) == kRopeDim,
              "rope must have shape (num_tokens, ", kRopeDim, ") = (", num_tokens, ", ", kRopeDim,
              "), got ", rope.sizes());
  TORCH_CHECK(latent.stride(1) == 1, "latent must have contiguous last dimension");
  TORCH_CHECK(rope.stride(1) == 1, "rope must have contiguous last dimension");
  TORCH_CHECK(aligned(latent, latent.stride(0)), "latent rows must start at 16-byte boundaries");
  TORCH_CHECK(aligned(rope, rope.stride(0)), "rope rows must start at 16-byte boundaries");
  TORCH_CHECK(num_tokens <= std::numeric_limits<int32_t>::max(),
              "write_kv_cache takes at most 2^31 - 1 tokens, got ", num_tokens);

  TORCH_CHECK(slot_mapping.scalar_type() == at::kLong, "slot_mapping must have dtype torch.int64");
  TORCH_CHECK(slot_mapping.dim() == 1 && slot_mapping.size(0) == num_tokens,
              "slot_mapping must have shape (num_tokens) = (", num_tokens, "), got ",
              slot_mapping.sizes());
  TORCH_CHECK(slot_mapping.is_contiguous(), "slot_mapping must be contiguous");

  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, row_width)");
  TORCH_CHECK(vesk::is_page_size(kcache.size(1)), "page_block_size must be ",
              vesk::kPageSizesText, ", got ", kcache.size(1));
  TORCH_CHECK(kcache.size(2) == 1, "write_kv_cache writes caches of one key head, got ",
              kcache.size(2));
  switch (format) {
    case KvCacheFormat::kPlain16:
      TORCH_CHECK(kcache.scalar_type() == dtype, "kv_format \"bf16\" stores latent's dtype ",
                  dtype, ": kcache must have it, got ", kcache.scalar_type());
      TORCH_CHECK(kcache.size(3) == kPlainRowWidth, "kv_format \"bf16\" has rows of ",
                  kPlainRowWidth, " elements, got ", kcache.size(3));
      TORCH_CHECK(!k_scale.has_value(), "kv_format \"bf16\" takes no k_scale");
      break;
    case KvCacheFormat::kFp8Flat:
    case KvCacheFormat::kFp8GroupScaled:
      vesk::check_fp8_cache_rows(format, kcache, k_scale);
      break;
  }
  TORCH_CHECK(kcache.stride(3) == 1, "kcache must have contiguous last dimension");
  TORCH_CHECK(aligned(kcache, kcache.stride(0)) && aligned(kcache, kcache.stride(1)),
              "kcache rows must start at 16-byte boundaries");

  if (num_tokens == 0) return;

  vesk::platform::DeviceGuard device_guard{latent};
  Vesk_write_kv_cache_params params = {};
  params.latent_ptr = latent.data_ptr();
  params.rope_ptr = rope.data_ptr();
  params.kcache_ptr = kcache.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr<int64_t>();
  params.latent_row_stride = latent.stride(0);
  params.rope_row_stride = rope.stride(0);
  vesk::copy_strides(kcache, params.kcache_page_stride, params.kcache_row_stride);
  const int page_size = static_cast<int>(kcache.size(1));
  params.num_slots = kcache.size(0) * page_size;
  params.num_tokens = static_cast<int32_t>(num_tokens);
  params.page_block_size = page_size;
  params.page_size_log2 = vesk::page_size_log2(page_size);
  params.k_scale = k_scale.has_value() ? static_cast<float>(*k_scale) : 0.0f;

  cudaStream_t stream = vesk::platform::current_stream();
  // The buffers the kernel may touch, for the simulated device's memory checker.
  const vesk::platform::DeviceBuffers buffers{{"latent", latent}, {"rope", rope},
                                              {"kcache", kcache}, {"slot_mapping", slot_mapping}};
  if (dtype == at::kBFloat16) {
    launch_for_format<cutlass::bfloat16_t>(format, params, stream);
  } else {
    launch_for_format<cutlass::half_t>(format, params, stream);
  }
  vesk::platform::finish_call();
}
