// The combine kernel: merges the partial results of the pieces of a cut sequence, one block of 128
// threads per output row. Warp 0 forms the split weights from the partial log-sum-exp values,
// then every thread accumulates four output columns over the splits, in split order.
//
// A block's time is its dependent L2 round trips: the split offsets, then the partial log-sum-exp
// values, then the partial outputs. Each thread loads its columns of up to kSplitsInFlight splits
// at once, the first group as soon as the offsets are known (while warp 0 loads the log-sum-exp
// values and forms the weights), each later group after the previous one is accumulated: a row of
// at most kSplitsInFlight splits waits for two round trips.
//
// It is launched as a programmatic dependent of the attention kernel (see launch below) and
// waits for that grid before its first global access.
//
// Block x is row s of head h of sequence b, x = (b * num_heads + h) * seqlen_q + s. Rows of
// sequences in one piece were finished by the attention kernel and return at once. kMaxSplits
// bounds the splits that one warp holds (kMaxSplits / 32 per lane); a plan made for this call
// never exceeds it, since a sequence's pieces lie in distinct partitions. The instances built
// hold up to kMaxPartitions splits: a plan of more partitions cannot be merged.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "arch/arch.h"
#include "attention/fragment.h"
#include "attention/partials.h"
#include "attention/softmax.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

namespace vesk {

namespace combine {
constexpr int kThreads = 128;
constexpr int kWarpSize = 32;
constexpr int kColsPerThread = 4;
constexpr int kSplitsInFlight = 16;  // float4 partial loads a thread has in flight (64 registers)
constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kButterflyStart = kWarpSize / 2;

// The kMaxSplits of the instances built, in increasing order: a plan of P partitions is merged by
// the first that holds P.
constexpr int kSplitInstances[] = {32, 64, 96, 128, 160};
constexpr int kMaxPartitions = kSplitInstances[sizeof(kSplitInstances) / sizeof(int) - 1];

// Butterfly reductions over the 32 lanes of a warp (distances 16, 8, 4, 2, 1).
__device__ __forceinline__ float warp_max(float x) {
#pragma unroll
  for (int d = kButterflyStart; d >= 1; d /= 2) x = fmaxf(x, __shfl_xor_sync(kFullMask, x, d));
  return x;
}
__device__ __forceinline__ float warp_sum(float x) {
#pragma unroll
  for (int d = kButterflyStart; d >= 1; d /= 2) x += __shfl_xor_sync(kFullMask, x, d);
  return x;
}

// The log-sum-exp of the whole row from those of its pieces, lane l holding pieces
// l + 32 m (absent ones as -inf): log(sum exp(lse - max)) + max, +inf when the sum is zero or NaN
// (a row no key reached).
template <int kLseSlots>
__device__ __forceinline__ float combined_lse(const float (&lse)[kLseSlots]) {
  float lse_max = softmax::kNegInf;
#pragma unroll
  for (int m = 0; m < kLseSlots; ++m) lse_max = fmaxf(lse_max, lse[m]);
  lse_max = warp_max(lse_max);
  if (lse_max == softmax::kNegInf) lse_max = 0.f;
  float exp_sum = 0.f;
#pragma unroll
  for (int m = 0; m < kLseSlots; ++m) exp_sum += expf(lse[m] - lse_max);
  exp_sum = warp_sum(exp_sum);
  // A NaN partial lse makes exp_sum and so the combined lse NaN.
  return exp_sum == 0.f ? softmax::kPosInf : logf(exp_sum) + lse_max;
}

// What the combine kernel can merge, checked on the host before anything is launched.
struct Arguments {
  std::int64_t num_partitions;  // rows of the work plan
};
inline bool can_implement(const Arguments& args) {
  return args.num_partitions >= 1 && args.num_partitions <= kMaxPartitions;
}
}  // namespace combine

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(combine::kThreads)
    vesk_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Vesk_fwd_mla_params params) {
  static_assert(kHeadDimV == combine::kThreads * combine::kColsPerThread);
  static_assert(kMaxSplits % combine::kWarpSize == 0);
  constexpr int kLseSlots = kMaxSplits / combine::kWarpSize;
  __shared__ ElementAccum split_scales[kMaxSplits];

  // A programmatic dependent launch of the attention kernel, which may still run: its partials,
  // outputs and log-sum-exp are read and written only after the wait for its completion (and
  // for the work before it: the plan's split offsets).
  arch::griddep_wait();
  // Whatever follows on the stream as a dependent launch waits for this grid in turn.
  arch::griddep_launch_dependents();

  // Sequence b, and r = h * seqlen_q + s: the row within the sequence's slot of the partials.
  const int x = blockIdx.x;
  const int hs = params.seqlen_q * params.num_heads;
  const int b = x / hs;
  const int r = x % hs;
  const int split_begin = arch::ld_global(params.num_splits_ptr + b);
  const int actual_num_splits = arch::ld_global(params.num_splits_ptr + (b + 1)) - split_begin;
  VESK_DEVICE_ASSERT_IN("attention/", actual_num_splits <= kMaxSplits);
  if (actual_num_splits == 1) return;

  const int tid = threadIdx.x;
  const int warp = tid / combine::kWarpSize;
  const int lane = tid % combine::kWarpSize;

  // This thread's columns of the partial outputs, a group of splits at a time; the first group is
  // in flight while the weights are formed.
  const int col = combine::kColsPerThread * tid;
  const index_t split_stride = partials::output_index(hs, kHeadDimV);
  const ElementAccum* partial =
      params.o_accum_ptr +
      partials::output_index(partials::row_index(split_begin, hs, r), kHeadDimV) + col;
  float4 group[combine::kSplitsInFlight];
  const auto load_group = [&](int first) {
#pragma unroll
    for (int k = 0; k < combine::kSplitsInFlight; ++k) {
      if (first + k < actual_num_splits) {
        group[k] = arch::ld_global(
            reinterpret_cast<const float4*>(partial + index_t(first + k) * split_stride));
      }
    }
  };
  load_group(0);

  if (warp == 0) {
    ElementAccum lse[kLseSlots];
#pragma unroll
    for (int m = 0; m < kLseSlots; ++m) {
      const int i = lane + combine::kWarpSize * m;
      lse[m] = i < actual_num_splits
                   ? arch::ld_global(params.softmax_lse_accum_ptr +
                                     partials::row_index(split_begin + i, hs, r))
                   : softmax::kNegInf;
    }
    const ElementAccum lse_row = combine::combined_lse(lse);
    if (tid == 0) arch::st_global(params.softmax_lse_ptr + x, lse_row);
#pragma unroll
    for (int m = 0; m < kLseSlots; ++m) {
      const int i = lane + combine::kWarpSize * m;
      if (i < actual_num_splits) split_scales[i] = expf(lse[m] - lse_row);
    }
  }
  __syncthreads();

  float4 acc = make_float4(0.f, 0.f, 0.f, 0.f);
  const auto accumulate = [&acc](float weight, const float4& o) {
    acc.x = fmaf(weight, o.x, acc.x);
    acc.y = fmaf(weight, o.y, acc.y);
    acc.z = fmaf(weight, o.z, acc.z);
    acc.w = fmaf(weight, o.w, acc.w);
  };
  for (int first = 0; first < actual_num_splits; first += combine::kSplitsInFlight) {
    if (first > 0) load_group(first);
#pragma unroll
    for (int k = 0; k < combine::kSplitsInFlight; ++k) {
      if (first + k < actual_num_splits) accumulate(split_scales[first + k], group[k]);
    }
  }

  const int h = r / params.seqlen_q;
  const int s = r % params.seqlen_q;
  Element* out = static_cast<Element*>(params.o_ptr) + index_t(b) * params.o_batch_stride +
                 index_t(s) * params.o_row_stride + index_t(h) * params.o_head_stride + col;
  arch::st_global(reinterpret_cast<uint2*>(out), make_uint2(convert::pack2<Element>(acc.x, acc.y),
                                                            convert::pack2<Element>(acc.z, acc.w)));
}

namespace combine {

// The launch of the instance that holds params.num_partitions splits; no instance holds more than
// kMaxPartitions (the host refuses such plans: see can_implement).
template <typename Element, int kHeadDimV, int kInstance = 0>
void launch(const Vesk_fwd_mla_params& params, cudaStream_t stream) {
  if constexpr (kInstance == sizeof(kSplitInstances) / sizeof(int)) {
    VESK_HOST_ASSERT(false);
  } else {
    constexpr int kMaxSplits = kSplitInstances[kInstance];
    if (params.num_partitions > kMaxSplits) {
      launch<Element, kHeadDimV, kInstance + 1>(params, stream);
      return;
    }
    const int blocks = params.batch_size * params.num_heads * params.seqlen_q;
    // A dependent launch of the attention kernel: its launch overlaps the attention grid.
    (void)platform::launch_ex(
        &vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, kMaxSplits>,
        "vesk_fwd_splitkv_mla_combine_kernel", platform::dependent_launch(), dim3(blocks, 1, 1),
        dim3(kThreads, 1, 1), 0, stream, params);
    VESK_CHECK_LAST_LAUNCH();
  }
}

}  // namespace combine

}  // namespace vesk
