// The two host operators: argument checks, head regrouping, allocation, the parameter records
// and the hand-off to the launchers. The device is reached only through the platform layer, so
// this file is the same in the real and the simulated build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <cutlass/numeric_types.h>

#include "attention/combine.h"
#include "attention/kernel.h"
#include "platform/torch_device.h"
#include "vesk_kv_cache_rows.h"
#include "vesk_mla_api.h"
#include "vesk_tensor_checks.h"
#include "vesk_mla_attention_host.h"
#include "vesk_mla_params.h"

// The dtype names of the C++ frontend, without its heavy header.
namespace torch {
constexpr auto kInt32 = at::kInt;
constexpr auto kBFloat16 = at::kBFloat16;
constexpr auto kHalf = at::kHalf;
}  // namespace torch

namespace {

constexpr int kBlockSizeN = vesk::kPageBlockSize;  // keys per block of the cost model, per page
constexpr int kFixedOverheadBlocks = 5;   // cost charged per sequence piece, in blocks
constexpr int kQueryRowsPerTile = 64;     // query rows of one attention block
constexpr int kHeadSizeQK = vesk::kRowDim;
constexpr double kLog2e = 1.4426950408889634;
constexpr int kCopyBytes = 16;                 // bytes of one global->shared copy
constexpr int64_t kMaxGridX = 2147483647;      // most blocks along a grid's x dimension
constexpr int64_t kMaxGridY = 65535;           // most blocks along a grid's y dimension

#define CHECK_DEVICE(x) TORCH_CHECK(vesk::platform::is_device_tensor(x), #x " must be on CUDA")
// Tensors the kernels read must be on the device that runs them (q's), not merely on a GPU.
#define CHECK_SAME_DEVICE(x, ref)                                                           \
  TORCH_CHECK(x.device() == ref.device(), #x " must be on the same device as " #ref " (", \
              ref.device(), "), got ", x.device())
// The 16-byte copies of q and the cache rows apply the strides of dimensions 0 to 2.
void check_copy_alignment(const at::Tensor& t, const char* name) {
  vesk::check_vector_alignment(t, name, 3, "copies");
}

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(vesk::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  // The kernel reads batch_size lengths: a tensor of another rank may hold fewer.
  TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size), got ",
              seqlens_k.sizes());

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  TORCH_CHECK(batch_size < MaxBatchSize, "get_mla_metadata supports batches of at most ",
              MaxBatchSize - 1, " sequences, got ", batch_size);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const auto props = vesk::platform::current_device_properties();
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  // The ceiling is taken of the low 32 bits, as the work plan's formula prescribes.
  const int32_t heads_low = static_cast<int32_t>(static_cast<uint32_t>(num_heads_per_head_k));
  const int32_t query_tiles =
      static_cast<int32_t>(static_cast<uint32_t>(heads_low) + (kQueryRowsPerTile - 1)) /
      kQueryRowsPerTile;
  TORCH_CHECK(query_tiles > 0, "num_heads_per_head_k must be positive, got ", num_heads_per_head_k);
  // One partition per multiprocessor and (query tile, key head). With more query tiles x key
  // heads than multiprocessors the plan has one partition, which holds every sequence whole, and
  // the attention grid runs in waves of blocks.
  const int num_partitions = static_cast<int>(std::max<int64_t>(
      1, static_cast<int64_t>(props.multiprocessor_count) / num_heads_k / int64_t{query_tiles}));
  // A larger plan would be refused by every attention call.
  TORCH_CHECK(num_partitions <= vesk::combine::kMaxPartitions, props.multiprocessor_count, " multiprocessors for ",
              num_heads_k, " key heads of ", query_tiles, " query tiles each make ",
              num_partitions, " work partitions, more than the ", vesk::combine::kMaxPartitions,
              " the attention kernels take");

  at::Tensor tile_scheduler_metadata =
      at::empty({num_partitions, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);
  int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int* num_splits_ptr = num_splits.data_ptr<int>();

  vesk::platform::DeviceGuard device_guard{seqlens_k};
  cudaStream_t stream = vesk::platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.block_size_n = kBlockSizeN;
  params.fixed_overhead_blocks = kFixedOverheadBlocks;
  params.num_partitions = num_partitions;
  const vesk::platform::DeviceBuffers buffers{
      {"seqlens_k", seqlens_k}, {"tile_scheduler_metadata", tile_scheduler_metadata},
      {"num_splits", num_splits}};
  get_mla_metadata_func(params, stream);
  vesk::platform::finish_call();

  return {tile_scheduler_metadata, num_splits};
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const at::Tensor& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return vesk::attention_forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                 softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                 vesk::CacheLayout{KvCacheFormat::kPlain16, 1.0});
}

std::vector<at::Tensor> vesk::attention_forward(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const CacheLayout& cache) {
  const auto props = vesk::platform::current_device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  const auto q_dtype = q.dtype();
  const bool plain_cache = cache.format == KvCacheFormat::kPlain16;
  // An FP8 cache's dtype was checked against its layout by the caller.
  TORCH_CHECK(!plain_cache || kcache.dtype() == q_dtype, "query and key must have the same dtype");

  CHECK_DEVICE(q);
  CHECK_DEVICE(kcache);
  TORCH_CHECK(vesk::platform::is_device_tensor(vcache_), "vcache must be on CUDA");

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache_.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  CHECK_DEVICE(block_table);
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  const auto sizes = q.sizes();
  const int batch_size = static_cast<int>(sizes[0]);
  const int seqlen_q_ori = static_cast<int>(sizes[1]);
  const int num_heads_ori = static_cast<int>(sizes[2]);
  const int head_size = static_cast<int>(sizes[3]);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  // The ranks first, so that the sizes read below exist.
  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(block_table.dim() == 2,
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one key head");
  TORCH_CHECK(num_heads_ori % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  const bool is_causal = seqlen_q_ori == 1 ? false : is_causal_;

  // The query heads that share one key head become rows of one head: row s * G + g holds query
  // position s of head hk * G + g.
  const int q_heads_per_k_head = num_heads_ori / num_heads_k;
  const int seqlen_q = seqlen_q_ori * q_heads_per_k_head;
  const int num_heads = num_heads_k;
  const at::Tensor q_caller = q;
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, q_heads_per_k_head, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});

  TORCH_CHECK(q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  // Rows of the group-scaled FP8 layout are its row bytes; the others hold head_size elements.
  const int64_t row_width =
      cache.format == KvCacheFormat::kFp8GroupScaled ? vesk::kFp8GroupScaledRowBytes : head_size;
  TORCH_CHECK(kcache.sizes() ==
                  at::IntArrayRef({num_blocks, page_block_size, num_heads_k, row_width}),
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(vcache_.sizes() ==
                  at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  TORCH_CHECK(block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.sizes() == at::IntArrayRef({batch_size}),
              "seqlens_k must have shape (batch_size)");

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2, "tile_scheduler_metadata must have shape "
              "(num_partitions, ", TileSchedulerMetaDataSize, ")");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");

  TORCH_CHECK(head_size == 576);
  TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf,
              "Unsupported tensor dtype for query");

  // What the kernels cannot take, refused here rather than by the launchers (which would end the
  // process) or by the device (which would fault or return garbage). Nothing has been allocated
  // or enqueued yet.
  // The requirements are the kernels' own (can_implement); every attention instance has the
  // same.
  const vesk::attention::Status kernel_status =
      vesk::attention::can_implement<vesk::attention::Plain16Traits<cutlass::bfloat16_t>>(
          vesk::attention::Arguments{head_size_v, vcache_.data_ptr() == kcache.data_ptr(),
                                     page_block_size, vesk::page_size_log2(page_block_size)});
  TORCH_CHECK(kernel_status.ok(), kernel_status.message);
  // The running maximum is taken on the raw scores, which is the maximum of the scaled ones only
  // for a positive scale, and the kernels scale by float32 values of the score scale and of its
  // product with log2(e) (an FP8 flat cache's scale folded in): both must be positive and finite.
  const double score_scale = plain_cache ? softmax_scale : softmax_scale * cache.k_scale;
  const float score_scale_f32 = static_cast<float>(score_scale);
  const float score_scale_log2_f32 = static_cast<float>(score_scale * kLog2e);
  TORCH_CHECK(score_scale_f32 > 0.0f && std::isfinite(score_scale_log2_f32),
              "softmax_scale must be a positive finite number that keeps the kernels' float32 "
              "score scale (softmax_scale x log2(e), x k_scale for \"fp8_576\") positive and "
              "finite, got ", softmax_scale);
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2 &&
                  vesk::combine::can_implement({tile_scheduler_metadata.size(0)}),
              "tile_scheduler_metadata must have between 1 and ", vesk::combine::kMaxPartitions,
              " rows (work partitions)");
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == int64_t{batch_size} + 1,
              "num_splits must have batch_size + 1 entries");

  // The kernels dereference every pointer on q's device.
  CHECK_SAME_DEVICE(kcache, q);
  TORCH_CHECK(vcache_.device() == q.device(), "vcache must be on the same device as q (",
              q.device(), "), got ", vcache_.device());
  CHECK_SAME_DEVICE(seqlens_k, q);
  CHECK_SAME_DEVICE(block_table, q);
  CHECK_SAME_DEVICE(tile_scheduler_metadata, q);
  CHECK_SAME_DEVICE(num_splits, q);

  // An empty query (no query row or no query head) has empty results and launches nothing: a
  // grid without blocks is not a valid launch.
  const auto opts = q.options();
  if (seqlen_q == 0) {
    return {at::empty({batch_size, seqlen_q_ori, num_heads_ori, head_size_v}, opts),
            at::empty({batch_size, num_heads_ori, seqlen_q_ori}, opts.dtype(at::kFloat))};
  }

  // Queries and cache rows move in 16-byte copies. The caller's q is checked where the kernel
  // reads it (the regrouped q is a view of it); a regrouping that copied q made a fresh
  // contiguous tensor, which is aligned.
  if (q.is_alias_of(q_caller)) check_copy_alignment(q_caller, "q");
  check_copy_alignment(kcache, "kcache");
  // Plan rows are read with one 16-byte load each.
  TORCH_CHECK(reinterpret_cast<uintptr_t>(tile_scheduler_metadata.data_ptr()) % kCopyBytes == 0,
              "tile_scheduler_metadata must start at a 16-byte aligned address (its rows are "
              "read with 16-byte loads)");

  // Grid limits: the attention grid has one block row per key head, the combine grid one block
  // per output row.
  TORCH_CHECK(num_heads_k <= kMaxGridY, "kcache has ", num_heads_k, " key heads, at most ",
              kMaxGridY, " are supported");
  TORCH_CHECK(int64_t{batch_size} * num_heads * seqlen_q <= kMaxGridX, "the call has ",
              int64_t{batch_size} * num_heads * seqlen_q, " output rows, at most ", kMaxGridX,
              " are supported");

  vesk::platform::DeviceGuard device_guard{q};

  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  Vesk_fwd_mla_params params = {};
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads = num_heads;
  params.num_heads_ratio = 1;
  params.q_heads_per_k_head = q_heads_per_k_head;
  params.is_causal = is_causal;
  // An FP8 flat cache's scores are formed from its codes: its scale joins the softmax scale (in
  // double, rounded once), and the output takes it once more in the epilogue.
  params.softmax_scale = score_scale_f32;
  params.softmax_scale_log2 = score_scale_log2_f32;
  params.kv_scale = static_cast<float>(cache.k_scale);
  params.q_fp8 = cache.q_fp8;
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  vesk::set_paged_cache(params, kcache, vcache_, block_table, page_block_size);
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr<float>();
  params.q_batch_stride = q.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.num_pages = num_blocks;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));
  params.num_splits_ptr = num_splits.data_ptr<int>();

  const int accum_rows = batch_size + params.num_partitions;
  at::Tensor softmax_lse_accum = at::empty({accum_rows, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  at::Tensor out_accum =
      at::empty({accum_rows, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr<float>();
  params.o_accum_ptr = out_accum.data_ptr<float>();

  cudaStream_t stream = vesk::platform::current_stream();

  // The buffers the kernels may touch, for the simulated device's memory checker.
  const vesk::platform::DeviceBuffers buffers{
      {"q", q}, {"kcache", kcache}, {"vcache", vcache_}, {"seqlens_k", seqlens_k},
      {"block_table", block_table}, {"tile_scheduler_metadata", tile_scheduler_metadata},
      {"num_splits", num_splits}, {"out", out}, {"softmax_lse", softmax_lse},
      {"softmax_lse_accum", softmax_lse_accum}, {"out_accum", out_accum}};
  if (plain_cache) {
    if (q_dtype == torch::kBFloat16) {
      run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSizeQK>(params, stream);
    } else {
      run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSizeQK>(params, stream);
    }
  } else {
    if (cache.format == KvCacheFormat::kFp8GroupScaled) {
      TORCH_INTERNAL_ASSERT(q_dtype == torch::kBFloat16);
      run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t, KvCacheFormat::kFp8GroupScaled>(params,
                                                                                     stream);
    } else if (q_dtype == torch::kBFloat16) {
      run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>(params, stream);
    } else {
      run_mha_fwd_splitkv_mla_fp8<cutlass::half_t, KvCacheFormat::kFp8Flat>(params, stream);
    }
  }
  vesk::platform::finish_call();

  out = out.view({batch_size, seqlen_q_ori, q_heads_per_k_head, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, seqlen_q_ori, num_heads_ori, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, q_heads_per_k_head})
                    .transpose(2, 3)
                    .reshape({batch_size, num_heads_ori, seqlen_q_ori});
  return {out, softmax_lse};
}
