// The merge operator: argument checks, the merge's parameter record and the hand-off to its
// launcher (vesk_merge_attention_partials.cu). The device is reached only through the platform
// layer, so this file is the same in the real and the simulated build.
#include <cstdint>
#include <limits>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <cutlass/numeric_types.h>

#include "platform/torch_device.h"
#include "vesk_merge_partials.h"
#include "vesk_mla_api.h"
#include "vesk_tensor_checks.h"

namespace {

constexpr int64_t kMaxGridX = 2147483647;             // most blocks along a grid's x dimension
constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();

}  // namespace

std::tuple<at::Tensor, at::Tensor> merge_attention_partials(const at::Tensor& out_parts,
                                                            const at::Tensor& lse_parts) {
  TORCH_CHECK(vesk::platform::is_device_tensor(out_parts), "out_parts must be on CUDA");
  TORCH_CHECK(lse_parts.device() == out_parts.device(),
              "lse_parts must be on the same device as out_parts (", out_parts.device(),
              "), got ", lse_parts.device());
  const auto dtype = out_parts.scalar_type();
  TORCH_CHECK(dtype == at::kBFloat16 || dtype == at::kHalf || dtype == at::kFloat,
              "out_parts must have dtype torch.bfloat16, torch.float16 or torch.float32, got ",
              dtype);
  TORCH_CHECK(lse_parts.scalar_type() == at::kFloat, "lse_parts must have dtype torch.float32, got ",
              lse_parts.scalar_type());
  TORCH_CHECK(out_parts.dim() == 5,
              "out_parts must have shape (num_parts, batch_size, seqlen_q, num_heads, ",
              vesk::merge::kHeadDimV, "), got ", out_parts.sizes());
  TORCH_CHECK(out_parts.size(4) == vesk::merge::kHeadDimV, "out_parts must have rows of ",
              vesk::merge::kHeadDimV, " values, got ", out_parts.size(4));
  const int64_t num_parts = out_parts.size(0);
  const int64_t batch_size = out_parts.size(1);
  const int64_t seqlen_q = out_parts.size(2);
  const int64_t num_heads = out_parts.size(3);
  TORCH_CHECK(num_parts >= 1, "out_parts must hold at least one part, got none");
  TORCH_CHECK(lse_parts.dim() == 4 && lse_parts.size(0) == num_parts &&
                  lse_parts.size(1) == batch_size && lse_parts.size(2) == num_heads &&
                  lse_parts.size(3) == seqlen_q,
              "lse_parts must have shape (num_parts, batch_size, num_heads, seqlen_q) = (",
              num_parts, ", ", batch_size, ", ", num_heads, ", ", seqlen_q, "), got ",
              lse_parts.sizes());
  TORCH_CHECK(out_parts.stride(4) == 1, "out_parts must have contiguous last dimension");
  // The 16-byte loads of out_parts apply the strides of its dimensions 0 to 3.
  vesk::check_vector_alignment(out_parts, "out_parts", 4, "loads");
  const int64_t num_rows = batch_size * seqlen_q * num_heads;
  TORCH_CHECK(num_rows <= kMaxRows, "merge_attention_partials takes at most 2^31 - 1 rows "
              "(batch_size * seqlen_q * num_heads), got ", num_rows);

  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, vesk::merge::kHeadDimV},
                             out_parts.options());
  at::Tensor lse = at::empty({batch_size, num_heads, seqlen_q}, lse_parts.options());
  if (num_rows == 0) return {out, lse};

  vesk::platform::DeviceGuard device_guard{out_parts};
  Vesk_merge_partials_params params = {};
  params.out_parts_ptr = out_parts.data_ptr();
  params.lse_parts_ptr = lse_parts.data_ptr<float>();
  params.out_ptr = out.data_ptr();
  params.lse_ptr = lse.data_ptr<float>();
  vesk::copy_strides(out_parts, params.out_part_stride, params.out_batch_stride,
                     params.out_seq_stride, params.out_head_stride);
  vesk::copy_strides(lse_parts, params.lse_part_stride, params.lse_batch_stride,
                     params.lse_head_stride, params.lse_seq_stride);
  params.num_parts = num_parts;
  params.num_rows = num_rows;
  params.seqlen_q = seqlen_q;
  params.num_heads = num_heads;
  static_assert(kMaxRows / vesk::merge::kRowsPerBlock < kMaxGridX,
                "every row count taken fits the grid");

  cudaStream_t stream = vesk::platform::current_stream();
  // The buffers the kernel may touch, for the simulated device's memory checker.
  const vesk::platform::DeviceBuffers buffers{{"out_parts", out_parts}, {"lse_parts", lse_parts},
                                              {"out", out}, {"lse", lse}};
  if (dtype == at::kBFloat16) {
    run_merge_attention_partials<cutlass::bfloat16_t>(params, stream);
  } else if (dtype == at::kHalf) {
    run_merge_attention_partials<cutlass::half_t>(params, stream);
  } else {
    run_merge_attention_partials<float>(params, stream);
  }
  vesk::platform::finish_call();
  return {out, lse};
}
