// The launchers of the attention kernel and its combine kernel, for a 16-bit cache and for an FP8
// one. The host operators have refused every call the kernels cannot take (the kernels'
// can_implement); a record that still breaks a requirement ends the process with the report.
#pragma once

#include <type_traits>

#include "attention/combine.h"
#include "attention/kernel.h"
#include "attention/kernel_traits.h"
#include "attention/shared_storage.h"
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
  auto kernel = params.is_causal
                    ? &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, true, Storage>
                    : &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, Storage>;
  VESK_CUDA_CHECK(vesk::platform::set_max_dynamic_smem(kernel, kSmemBytes));
  (void)vesk::platform::launch(kernel, "vesk_fwd_splitkv_mla_kernel",
                               dim3(num_q_tiles, params.num_heads, params.num_partitions),
                               dim3(Kernel_traits::kNumThreads, 1, 1), kSmemBytes, stream, params);
  VESK_CHECK_LAST_LAUNCH();

  vesk::combine::launch<Element, Kernel_traits::kHeadDimV>(params, stream);
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576, "the one head size built");
  run_vesk_splitkv_fwd_mla<vesk::attention::Plain16Traits<Element>>(params, stream);
}

// FP8 cache: params.k_ptr holds the rows of Format. For kFp8Flat the host folds the cache's scale
// into softmax_scale(_log2) and passes it as kv_scale for the output; kFp8GroupScaled rows carry
// their scales.
template <typename Element, KvCacheFormat Format>
void run_mha_fwd_splitkv_mla_fp8(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Format == KvCacheFormat::kFp8Flat || Format == KvCacheFormat::kFp8GroupScaled);
  run_vesk_splitkv_fwd_mla<vesk::attention::Fp8Traits<Element, Format>>(params, stream);
}

// Token-sparse attention: one block per (query token, query tile, piece of the token's list), then
// the combine kernel when the lists are cut (params.num_splits_ptr: t * sparse_splits).
template <typename Kernel_traits>
void run_vesk_sparse_fwd_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  using Storage = vesk::SharedStorage<Kernel_traits>;
  constexpr int kSmemBytes = int(sizeof(Storage));
  const vesk::attention::Status status = vesk::attention::can_implement_sparse<Kernel_traits>(
      vesk::attention::SparseArguments{params.d_v, params.page_block_size});
  if (!status.ok()) {
    vesk::host_assert_fail(vesk::source_path(__FILE__), __LINE__, status.condition);
  }
  VESK_HOST_ASSERT(params.num_partitions == params.sparse_splits);

  const int num_q_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = &vesk::vesk_fwd_sparse_mla_kernel<Kernel_traits, Storage>;
  VESK_CUDA_CHECK(vesk::platform::set_max_dynamic_smem(kernel, kSmemBytes));
  (void)vesk::platform::launch(kernel, "vesk_fwd_sparse_mla_kernel",
                               dim3(params.batch_size, num_q_tiles, params.sparse_splits),
                               dim3(Kernel_traits::kNumThreads, 1, 1), kSmemBytes, stream, params);
  VESK_CHECK_LAST_LAUNCH();

  if (params.sparse_splits > 1) {
    vesk::combine::launch<Element, Kernel_traits::kHeadDimV>(params, stream);
  }
}

template <typename Element, KvCacheFormat Format>
void run_mha_fwd_sparse_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Dense = std::conditional_t<Format == KvCacheFormat::kPlain16,
                                   vesk::attention::Plain16Traits<Element>,
                                   vesk::attention::Fp8Traits<Element, Format>>;
  run_vesk_sparse_fwd_mla<vesk::attention::SparseTraits<Dense>>(params, stream);
}
