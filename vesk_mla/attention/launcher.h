// The launchers of the attention kernel and its combine kernel, for a 16-bit cache and for an FP8
// one. The host operators have refused every call the kernels cannot take (the kernels'
// can_implement); a record that still breaks a requirement ends the process with the report.
#pragma once

#include <type_traits>

#include "attention/cluster_pairs.h"
#include "attention/combine.h"
#include "attention/kernel.h"
#include "attention/kernel_traits.h"
#include "attention/mainloop_tma_fp8.h"
#include "attention/shared_storage.h"
#include "attention/warp_specialized_kernel.h"
#include "attention/warp_specialized_traits.h"
#include "attention/sparse_kernel.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

template <typename Kernel_traits>
void run_vesk_splitkv_fwd_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  using Storage = vesk::SharedStorage<Kernel_traits>;
  constexpr int kSmemBytes = int(sizeof(Storage));
  const vesk::attention::Status status =
      vesk::attention::can_implement<Kernel_traits>(vesk::attention::Arguments::of(params));
  if (!status.ok()) {
    vesk::host_assert_fail(vesk::source_path(__FILE__), __LINE__, status.condition);
  }

  const int num_q_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  using vesk::gather::PageMode;
  const PageMode page_mode = vesk::gather::page_mode(params.page_block_size);
  auto kernel =
      page_mode == PageMode::kBlockPage
          ? (params.is_causal
                 ? &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, true, PageMode::kBlockPage,
                                                      Storage>
                 : &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, PageMode::kBlockPage,
                                                      Storage>)
          : (params.is_causal
                 ? &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, true, PageMode::kRowPages,
                                                      Storage>
                 : &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, PageMode::kRowPages,
                                                      Storage>);
  VESK_CUDA_CHECK(vesk::platform::set_max_dynamic_smem(kernel, kSmemBytes));
  // A dependent launch of the work before it (the kernel waits for it before its first global
  // access), with the combine kernel as its own dependent.
  (void)vesk::platform::launch_ex(kernel, "vesk_fwd_splitkv_mla_kernel",
                                  vesk::platform::dependent_launch(),
                                  dim3(num_q_tiles, params.num_heads, params.num_partitions),
                                  dim3(Kernel_traits::kNumThreads, 1, 1), kSmemBytes, stream,
                                  params);
  VESK_CHECK_LAST_LAUNCH();

  vesk::combine::launch<Element, Kernel_traits::kHeadDimV>(params, stream);
}

// The warp-specialised kernel (64-row pages) with the key loop of its traits: the key cache's
// tensor map travels as a kernel parameter of its own. Traits::kClusterCtas CTAs of consecutive
// query tiles form a cluster (the grid's query-tile count is a multiple of it, see
// run_mha_fwd_splitkv_mla).
template <typename Traits>
void run_vesk_ws_fwd_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Mainloop = typename vesk::mainloop::WarpSpecializedKeyLoop<Traits>::type;
  using Storage = typename Mainloop::Storage;
  constexpr int kSmemBytes = Storage::kBytes;
  const vesk::attention::Status status =
      vesk::attention::can_implement<Traits>(vesk::attention::Arguments::of(params));
  if (!status.ok()) {
    vesk::host_assert_fail(vesk::source_path(__FILE__), __LINE__, status.condition);
  }
  CUtensorMap k_map;
  if (vesk::attention::encode_key_cache_map<Traits>(&k_map, params,
                                                    static_cast<const Mainloop*>(nullptr)) !=
      CUDA_SUCCESS) {
    vesk::host_assert_fail(vesk::source_path(__FILE__), __LINE__,
                           "encode_key_cache_map(&k_map, params) == CUDA_SUCCESS");
  }
  const int num_q_tiles = (params.seqlen_q + Traits::kBlockM - 1) / Traits::kBlockM;
  VESK_HOST_ASSERT(num_q_tiles % Traits::kClusterCtas == 0);
  auto kernel = params.is_causal ? &vesk::vesk_fwd_mla_ws_kernel<Traits, true>
                                 : &vesk::vesk_fwd_mla_ws_kernel<Traits, false>;
  VESK_CUDA_CHECK(vesk::platform::set_max_dynamic_smem(kernel, kSmemBytes));
  vesk::platform::LaunchOptions options = vesk::platform::dependent_launch();
  options.cluster = dim3(Traits::kClusterCtas, 1, 1);
  (void)vesk::platform::launch_ex(kernel, "vesk_fwd_mla_ws_kernel", options,
                                  dim3(num_q_tiles, params.num_heads, params.num_partitions),
                                  dim3(Traits::kNumThreads, 1, 1), kSmemBytes, stream, params,
                                  k_map);
  VESK_CHECK_LAST_LAUNCH();

  vesk::combine::launch<typename Traits::Element, Traits::kHeadDimV>(params, stream);
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576, "the one head size built");
  using Traits = vesk::attention::WarpSpecializedTraits<Element>;
  using PairTraits = vesk::attention::WarpSpecializedPairTraits<Element>;
  if (params.page_block_size == Traits::kBlockN) {
    // Clusters of two CTAs that share each key block through multicast copies halve the L2
    // reads of an even number of query tiles, but the static model puts their key loop below
    // the single CTAs' (651 against 750 TFLOPS causal at four tiles, nominal): the math
    // warpgroups fall into a worse order on the tensor cores once key blocks land ahead of L2's
    // pace. So they run only when the environment asks for them.
    const int num_q_tiles = (params.seqlen_q + Traits::kBlockM - 1) / Traits::kBlockM;
    if (vesk::attention::cluster_pairs_requested() &&
        num_q_tiles % PairTraits::kClusterCtas == 0) {
      run_vesk_ws_fwd_mla<PairTraits>(params, stream);
    } else {
      run_vesk_ws_fwd_mla<Traits>(params, stream);
    }
  } else {
    run_vesk_splitkv_fwd_mla<vesk::attention::Plain16Traits<Element>>(params, stream);
  }
}

// FP8 cache: params.k_ptr holds the rows of Format. For kFp8Flat the host folds the cache's scale
// into softmax_scale(_log2) and passes it as kv_scale for the output; kFp8GroupScaled rows carry
// their scales.
// params.q_fp8 (kFp8Flat, 64-row pages; the host refuses it otherwise): the warp-specialised
// kernel with the query quantised to e4m3 and the scores on FP8 tensor cores.
template <typename Element, KvCacheFormat Format>
void run_mha_fwd_splitkv_mla_fp8(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Format == KvCacheFormat::kFp8Flat || Format == KvCacheFormat::kFp8GroupScaled);
  if constexpr (Format == KvCacheFormat::kFp8Flat) {
    if (params.q_fp8) {
      using Traits = vesk::attention::WarpSpecializedFp8Traits<Element, Format>;
      VESK_HOST_ASSERT(params.page_block_size == Traits::kBlockN);
      run_vesk_ws_fwd_mla<Traits>(params, stream);
      return;
    }
  }
  VESK_HOST_ASSERT(!params.q_fp8);
  run_vesk_splitkv_fwd_mla<vesk::attention::Fp8Traits<Element, Format>>(params, stream);
}

// Token-sparse attention: one block per (query token, query tile, piece of the token's list), then
// the combine kernel when the lists are cut (params.num_splits_ptr: t * sparse_splits).
// Instances for at most max_swapped_heads(layout) heads swap the operands of their products (one
// query tile of the token's heads).
template <typename Kernel_traits>
void run_vesk_sparse_fwd_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  constexpr bool kSwapped = Kernel_traits::kSwapped;
  using Storage = std::conditional_t<kSwapped, vesk::SwappedSparseStorage<Kernel_traits>,
                                     vesk::SharedStorage<Kernel_traits>>;
  constexpr int kSmemBytes = int(sizeof(Storage));
  const vesk::attention::Status status = vesk::attention::can_implement_sparse<Kernel_traits>(
      vesk::attention::SparseArguments{params.d_v, params.page_block_size});
  if (!status.ok()) {
    vesk::host_assert_fail(vesk::source_path(__FILE__), __LINE__, status.condition);
  }
  VESK_HOST_ASSERT(params.num_partitions == params.sparse_splits);

  int num_q_tiles = 1;
  const auto kernel = [] {
    if constexpr (kSwapped) {
      return &vesk::vesk_fwd_sparse_swapped_mla_kernel<Kernel_traits, Storage>;
    } else {
      return &vesk::vesk_fwd_sparse_mla_kernel<Kernel_traits, Storage>;
    }
  }();
  if constexpr (kSwapped) {
    VESK_HOST_ASSERT(params.seqlen_q <= Kernel_traits::kHeads);
  } else {
    num_q_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  }
  VESK_CUDA_CHECK(vesk::platform::set_max_dynamic_smem(kernel, kSmemBytes));
  (void)vesk::platform::launch(kernel,
                               kSwapped ? "vesk_fwd_sparse_swapped_mla_kernel"
                                        : "vesk_fwd_sparse_mla_kernel",
                               dim3(params.batch_size, num_q_tiles, params.sparse_splits),
                               dim3(Kernel_traits::kNumThreads, 1, 1), kSmemBytes, stream, params);
  VESK_CHECK_LAST_LAUNCH();

  if (params.sparse_splits > 1) {
    vesk::combine::launch<Element, Kernel_traits::kHeadDimV>(params, stream);
  }
}

template <typename Element, KvCacheFormat Format>
void run_mha_fwd_sparse_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  // params.seqlen_q: the token's heads.
  using vesk::attention::SwappedSparseTraits;
  constexpr int kMaxSwapped = vesk::attention::max_swapped_heads(Format);
  static_assert(kMaxSwapped <= 32, "the cases below");
  switch (vesk::attention::swapped_heads(params.seqlen_q)) {
    case 8: return run_vesk_sparse_fwd_mla<SwappedSparseTraits<Element, 8, Format>>(params, stream);
    case 16:
      return run_vesk_sparse_fwd_mla<SwappedSparseTraits<Element, 16, Format>>(params, stream);
    case 24:
      if constexpr (kMaxSwapped >= 24) {
        return run_vesk_sparse_fwd_mla<SwappedSparseTraits<Element, 24, Format>>(params, stream);
      }
      break;
    case 32:
      if constexpr (kMaxSwapped >= 32) {
        return run_vesk_sparse_fwd_mla<SwappedSparseTraits<Element, 32, Format>>(params, stream);
      }
      break;
    default: break;
  }
  using Dense = std::conditional_t<Format == KvCacheFormat::kPlain16,
                                   vesk::attention::Plain16Traits<Element>,
                                   vesk::attention::Fp8Traits<Element, Format>>;
  run_vesk_sparse_fwd_mla<vesk::attention::SparseTraits<Dense>>(params, stream);
}
