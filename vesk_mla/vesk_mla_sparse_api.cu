// The token-sparse attention operator: argument checks, the cut of the index lists across the
// multiprocessors (from the shapes and the device alone: no work plan), allocation, the parameter
// record and the hand-off to the launchers. Like the other operators it reaches the device only
// through the platform layer, so it is the same in the real and the simulated build.
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <c10/util/string_view.h>
#include <cutlass/numeric_types.h>

#include "attention/combine.h"
#include "attention/kernel_traits.h"
#include "attention/sparse_kernel.h"
#include "attention/sparse_keys.h"
#include "key_blocks.h"
#include "platform/torch_device.h"
#include "vesk_kv_cache_rows.h"
#include "vesk_mla_api.h"
#include "vesk_mla_attention_host.h"
#include "vesk_mla_params.h"
#include "vesk_tensor_checks.h"

namespace {

constexpr int64_t kHeadSizeQK = vesk::kRowDim;         // 576
constexpr int64_t kMaxQueryHeads = 128;                // two query tiles
constexpr int64_t kQueryTileRows = 64;                 // heads of one query tile
constexpr int kKeyBlock = vesk::kPageBlockSize;        // entries of one key block
constexpr double kLog2e = 1.4426950408889634;
constexpr int64_t kMaxInt32 = 2147483647;              // tokens, output rows: grid x, int32

#define CHECK_ON_DEVICE(x) \
  TORCH_CHECK(vesk::platform::is_device_tensor(x), #x " must be on CUDA, got ", x.device())
#define CHECK_SAME_DEVICE(x, ref)                                                           \
  TORCH_CHECK(x.device() == ref.device(), #x " must be on the same device as " #ref " (", \
              ref.device(), "), got ", x.device())

const vesk::CacheRowFormat& parse_format(c10::string_view kv_format) {
  const vesk::CacheRowFormat* format = vesk::find_row_format(kv_format);
  TORCH_CHECK(format != nullptr, "kv_format must be \"bf16\", \"fp8_576\" or \"fp8_656\", got \"",
              kv_format, "\"");
  return *format;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_sparse(
    const at::Tensor& q, const at::Tensor& kcache, c10::string_view kv_format,
    std::optional<double> k_scale, int64_t head_size_v, const at::Tensor& indices,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal) {
  const auto props = vesk::platform::current_device_properties();
  TORCH_CHECK(props.major == 9 && props.minor == 0,
              "mha_fwd_kvcache_mla_sparse needs a compute capability 9.0 device, got ",
              props.major, ".", props.minor);
  const vesk::CacheRowFormat& format = parse_format(kv_format);
  const bool plain_cache = format.format == KvCacheFormat::kPlain16;

  CHECK_ON_DEVICE(q);
  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, 576), got ",
              q.sizes());
  const auto q_dtype = q.scalar_type();
  TORCH_CHECK(q_dtype == at::kBFloat16 || q_dtype == at::kHalf,
              "q must have dtype torch.bfloat16 or torch.float16, got ", q_dtype);
  TORCH_CHECK(q.size(3) == kHeadSizeQK, "q must have rows of ", kHeadSizeQK, " values, got ",
              q.size(3));
  TORCH_CHECK(q.stride(3) == 1, "q must have a contiguous last dimension");
  const int64_t batch_size = q.size(0);
  const int64_t seqlen_q = q.size(1);
  const int64_t num_heads = q.size(2);
  TORCH_CHECK(batch_size > 0, "q must have a batch size of at least 1, got ", batch_size);
  TORCH_CHECK(num_heads >= 1 && num_heads <= kMaxQueryHeads, "q must have 1 to ", kMaxQueryHeads,
              " heads, got ", num_heads);

  CHECK_ON_DEVICE(kcache);
  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have shape (num_pages, page_block_size, 1, row_width), got ",
              kcache.sizes());
  TORCH_CHECK(kcache.size(2) == 1, "kcache must have one key head, got ", kcache.size(2));
  TORCH_CHECK(kcache.stride(3) == 1, "kcache must have a contiguous last dimension");
  if (plain_cache) {
    TORCH_CHECK(kcache.scalar_type() == q_dtype, "kv_format \"bf16\" needs a kcache of q's dtype (",
                q_dtype, "), got ", kcache.scalar_type());
    TORCH_CHECK(kcache.size(3) == kHeadSizeQK, "kv_format \"bf16\" has rows of ", kHeadSizeQK,
                " values, got ", kcache.size(3));
    TORCH_CHECK(!k_scale.has_value(), "kv_format \"bf16\" takes no k_scale");
  } else {
    vesk::check_fp8_cache_rows(format.format, kcache, k_scale);
    if (format.format == KvCacheFormat::kFp8GroupScaled) {
      TORCH_CHECK(q_dtype == at::kBFloat16,
                  "kv_format \"fp8_656\" stores the rope part in bf16: q must have dtype "
                  "torch.bfloat16, got ", q_dtype);
    }
  }
  const int64_t page_block_size = kcache.size(1);

  CHECK_ON_DEVICE(indices);
  TORCH_CHECK(indices.scalar_type() == at::kInt, "indices must have dtype torch.int32, got ",
              indices.scalar_type());
  TORCH_CHECK(indices.dim() == 3, "indices must have shape (batch_size, seqlen_q, topk), got ",
              indices.sizes());
  TORCH_CHECK(indices.size(0) == batch_size && indices.size(1) == seqlen_q,
              "indices must have shape (batch_size, seqlen_q, topk) = (", batch_size, ", ",
              seqlen_q, ", topk), got ", indices.sizes());
  const int64_t topk = indices.size(2);
  TORCH_CHECK(topk >= 1 && topk <= kMaxInt32, "indices must hold at least one entry per token "
              "(topk >= 1) and at most ", kMaxInt32, ", got ", topk);
  TORCH_CHECK(indices.stride(2) == 1, "indices must have a contiguous last dimension");

  CHECK_ON_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.scalar_type() == at::kInt, "seqlens_k must have dtype torch.int32, got ",
              seqlens_k.scalar_type());
  TORCH_CHECK(seqlens_k.dim() == 1 && seqlens_k.size(0) == batch_size,
              "seqlens_k must have shape (batch_size) = (", batch_size, "), got ",
              seqlens_k.sizes());
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");

  CHECK_ON_DEVICE(block_table);
  TORCH_CHECK(block_table.scalar_type() == at::kInt,
              "block_table must have dtype torch.int32, got ", block_table.scalar_type());
  TORCH_CHECK(block_table.dim() == 2 && block_table.size(0) == batch_size,
              "block_table must have shape (batch_size, max_pages_per_seq) with batch_size = ",
              batch_size, ", got ", block_table.sizes());
  TORCH_CHECK(block_table.stride(1) == 1 || block_table.size(1) <= 1,
              "block_table must have a contiguous last dimension");

  // The kernels' own requirements (head size of the values, page sizes).
  using CheckedTraits = vesk::attention::SparseTraits<
      vesk::attention::Plain16Traits<cutlass::bfloat16_t>>;
  const vesk::attention::Status status = vesk::attention::can_implement_sparse<CheckedTraits>(
      vesk::attention::SparseArguments{head_size_v, page_block_size});
  TORCH_CHECK(status.ok(), status.message);

  // As in the dense operators: the kernels scale the raw scores by float32 values of the score
  // scale and of its product with log2(e) (a flat FP8 cache's scale folded in).
  const double cache_scale =
      format.format == KvCacheFormat::kFp8Flat ? double(static_cast<float>(*k_scale)) : 1.0;
  const double score_scale = softmax_scale * cache_scale;
  const float score_scale_f32 = static_cast<float>(score_scale);
  const float score_scale_log2_f32 = static_cast<float>(score_scale * kLog2e);
  TORCH_CHECK(score_scale_f32 > 0.0f && std::isfinite(score_scale_log2_f32),
              "softmax_scale must be a positive finite number that keeps the kernels' float32 "
              "score scale (softmax_scale x log2(e), x k_scale for \"fp8_576\") positive and "
              "finite, got ", softmax_scale);

  CHECK_SAME_DEVICE(kcache, q);
  CHECK_SAME_DEVICE(indices, q);
  CHECK_SAME_DEVICE(seqlens_k, q);
  CHECK_SAME_DEVICE(block_table, q);

  const auto opts = q.options();
  const int64_t tokens = batch_size * seqlen_q;
  // lse is written token-major, (batch, seqlen_q, heads), and returned as (batch, heads,
  // seqlen_q).
  const auto lse_result = [](const at::Tensor& lse_tokens) {
    return lse_tokens.transpose(1, 2).contiguous();
  };
  if (tokens == 0) {
    return {at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts),
            lse_result(at::empty({batch_size, seqlen_q, num_heads}, opts.dtype(at::kFloat)))};
  }
  TORCH_CHECK(tokens <= kMaxInt32, "q has ", tokens, " query tokens, at most ", kMaxInt32,
              " are supported");
  TORCH_CHECK(tokens * num_heads <= kMaxInt32, "the call has ", tokens * num_heads,
              " output rows, at most ", kMaxInt32, " are supported");

  // The kernels see the tokens as one dimension, their heads as query rows.
  const at::Tensor q_tokens = q.reshape({tokens, num_heads, kHeadSizeQK});
  const at::Tensor index_lists = indices.reshape({tokens, topk});
  if (q_tokens.is_alias_of(q)) vesk::check_vector_alignment(q, "q", 3, "copies");
  vesk::check_vector_alignment(kcache, "kcache", 3, "copies");

  vesk::platform::DeviceGuard device_guard{q};
  const int query_tiles = static_cast<int>((num_heads + kQueryTileRows - 1) / kQueryTileRows);
  const int blocks = key_blocks(static_cast<int>(topk), kKeyBlock);
  const vesk::sparse::Split split = vesk::sparse::split_lists(
      tokens, query_tiles, blocks, vesk::platform::current_device_properties().multiprocessor_count,
      vesk::combine::kMaxPartitions);

  // Results in the kernels' token-major layout.
  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor lse_tokens = at::empty({batch_size, seqlen_q, num_heads}, opts.dtype(at::kFloat));
  // Piece offsets of the combine kernel: token t's pieces are slots t * splits ..
  at::Tensor num_splits =
      at::arange(0, (tokens + 1) * split.splits, split.splits, opts.dtype(at::kInt));
  const int64_t slots = split.splits > 1 ? tokens * split.splits : 0;
  at::Tensor lse_accum = at::empty({slots, 1, num_heads}, opts.dtype(at::kFloat));
  at::Tensor out_accum = at::empty({slots, 1, num_heads, head_size_v}, opts.dtype(at::kFloat));

  Vesk_fwd_mla_params params = {};
  params.batch_size = static_cast<int32_t>(tokens);
  params.seqlen_q = static_cast<int32_t>(num_heads);
  params.d = static_cast<int32_t>(kHeadSizeQK);
  params.d_v = static_cast<int32_t>(head_size_v);
  params.num_heads = 1;
  params.num_heads_ratio = 1;
  params.q_heads_per_k_head = 1;
  params.is_causal = false;
  params.softmax_scale = score_scale_f32;
  params.softmax_scale_log2 = score_scale_log2_f32;
  params.kv_scale = static_cast<float>(cache_scale);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q_tokens.data_ptr();
  vesk::set_paged_cache(params, kcache, kcache, block_table,
                        static_cast<int>(page_block_size));
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = lse_tokens.data_ptr<float>();
  params.q_batch_stride = q_tokens.stride(0);
  params.q_row_stride = q_tokens.stride(1);
  params.q_head_stride = 0;
  params.o_batch_stride = out.stride(1);
  params.o_row_stride = out.stride(2);
  params.o_head_stride = 0;
  params.tile_scheduler_metadata_ptr = nullptr;
  params.num_partitions = split.splits;
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.softmax_lse_accum_ptr = lse_accum.data_ptr<float>();
  params.o_accum_ptr = out_accum.data_ptr<float>();
  params.indices_ptr = index_lists.data_ptr<int>();
  params.indices_token_stride = index_lists.stride(0);
  params.topk = static_cast<int32_t>(topk);
  params.sparse_seqlen_q = static_cast<int32_t>(seqlen_q);
  params.sparse_splits = split.splits;
  params.sparse_blocks_per_split = split.blocks_per_split;
  params.sparse_causal = is_causal && seqlen_q > 1;

  cudaStream_t stream = vesk::platform::current_stream();
  const vesk::platform::DeviceBuffers buffers{
      {"q", q_tokens}, {"kcache", kcache}, {"indices", index_lists},
      {"seqlens_k", seqlens_k}, {"block_table", block_table}, {"num_splits", num_splits},
      {"out", out}, {"softmax_lse", lse_tokens}, {"softmax_lse_accum", lse_accum},
      {"out_accum", out_accum}};
  if (format.format == KvCacheFormat::kPlain16) {
    if (q_dtype == at::kBFloat16) {
      run_mha_fwd_sparse_mla<cutlass::bfloat16_t, KvCacheFormat::kPlain16>(params, stream);
    } else {
      run_mha_fwd_sparse_mla<cutlass::half_t, KvCacheFormat::kPlain16>(params, stream);
    }
  } else if (format.format == KvCacheFormat::kFp8Flat) {
    if (q_dtype == at::kBFloat16) {
      run_mha_fwd_sparse_mla<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>(params, stream);
    } else {
      run_mha_fwd_sparse_mla<cutlass::half_t, KvCacheFormat::kFp8Flat>(params, stream);
    }
  } else {
    TORCH_INTERNAL_ASSERT(q_dtype == at::kBFloat16);
    run_mha_fwd_sparse_mla<cutlass::bfloat16_t, KvCacheFormat::kFp8GroupScaled>(params, stream);
  }
  vesk::platform::finish_call();

  return {out, lse_result(lse_tokens)};
}
