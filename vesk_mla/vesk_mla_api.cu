// The two host operators: argument checks, head regrouping, allocation, the parameter records
// and the hand-off to the launchers. The device is reached only through the platform layer, so
// this file is the same in the real and the simulated build.
#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <cutlass/numeric_types.h>

#include "platform/torch_device.h"
#include "vesk_mla_api.h"
#include "vesk_mla_params.h"

// The dtype names of the C++ frontend, without its heavy header.
namespace torch {
constexpr auto kInt32 = at::kInt;
constexpr auto kBFloat16 = at::kBFloat16;
constexpr auto kHalf = at::kHalf;
}  // namespace torch

namespace {

constexpr int kBlockSizeN = 64;           // keys per block of the cost model and per cache page
constexpr int kFixedOverheadBlocks = 5;   // cost charged per sequence piece, in blocks
constexpr int kQueryRowsPerTile = 64;     // query rows of one attention block
constexpr int kHeadSizeQK = 576;
constexpr int kHeadSizeV = 512;
constexpr int kMaxPartitions = 160;       // largest plan the combine kernel can merge
constexpr double kLog2e = 1.4426950408889634;

#define CHECK_DEVICE(x) TORCH_CHECK(vesk::platform::is_device_tensor(x), #x " must be on CUDA")

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(vesk::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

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
  const int num_partitions = static_cast<int>(
      static_cast<int64_t>(props.multiprocessor_count) / num_heads_k / int64_t{query_tiles});
  TORCH_CHECK(num_partitions >= 1, "no work partition fits: ", props.multiprocessor_count,
              " multiprocessors for ", num_heads_k, " key heads of ", query_tiles,
              " query tiles each");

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
  const auto props = vesk::platform::current_device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  const auto q_dtype = q.dtype();
  TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");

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
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, q_heads_per_k_head, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});

  TORCH_CHECK(q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.sizes() ==
                  at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size}),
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

  // What the kernels are built for, refused here rather than by the launchers, which would end
  // the process.
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(vcache_.data_ptr() == kcache.data_ptr(),
              "vcache must be a view of kcache starting at the same address");
  TORCH_CHECK(page_block_size == kBlockSizeN, "page_block_size must be ", kBlockSizeN, ", got ",
              page_block_size);
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2 && tile_scheduler_metadata.size(0) >= 1 &&
                  tile_scheduler_metadata.size(0) <= kMaxPartitions,
              "tile_scheduler_metadata must have between 1 and ", kMaxPartitions,
              " rows (work partitions)");
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == int64_t{batch_size} + 1,
              "num_splits must have batch_size + 1 entries");

  vesk::platform::DeviceGuard device_guard{q};

  auto opts = q.options();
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
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache_.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr<float>();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache_.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache_.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache_.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  params.num_splits_ptr = num_splits.data_ptr<int>();

  const int accum_rows = batch_size + params.num_partitions;
  at::Tensor softmax_lse_accum = at::empty({accum_rows, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  at::Tensor out_accum =
      at::empty({accum_rows, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr<float>();
  params.o_accum_ptr = out_accum.data_ptr<float>();

  cudaStream_t stream = vesk::platform::current_stream();

  TORCH_CHECK(head_size == 576);
  const vesk::platform::DeviceBuffers buffers{
      {"q", q}, {"kcache", kcache}, {"vcache", vcache_}, {"seqlens_k", seqlens_k},
      {"block_table", block_table}, {"tile_scheduler_metadata", tile_scheduler_metadata},
      {"num_splits", num_splits}, {"out", out}, {"softmax_lse", softmax_lse},
      {"softmax_lse_accum", softmax_lse_accum}, {"out_accum", out_accum}};
  if (q_dtype == torch::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSizeQK>(params, stream);
  } else if (q_dtype == torch::kHalf) {
    run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSizeQK>(params, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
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
