// The merge of partial attention results (vesk_merge_partials.h) and its launcher.
//
// One warp per output row (b, s, h), four rows per block of 128 threads. Every lane reads the
// row's P log-sum-exps itself (the loads of one address by a whole warp are one broadcast) and
// forms the maximum, the merged lse and each part's weight without shuffles; lane l owns the
// 16-byte vectors l, l + 32, ... of the 512 values, so that each load of a part's row by the
// warp is contiguous. Accumulation is float32; the output is rounded once to the element type.
#include <cstdint>
#include <limits>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "arch/arch.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_merge_partials.h"

namespace vesk {

namespace merge {

constexpr int kVectorBytes = 16;  // one load or store of a lane
constexpr float kPosInf = std::numeric_limits<float>::infinity();
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class Element>
struct alignas(kVectorBytes) Vector {
  static constexpr int kSize = kVectorBytes / static_cast<int>(sizeof(Element));
  Element v[kSize];
};

// A finite lse: the part saw at least one key of the row (+inf: none; NaN: a poisoned part).
__device__ __forceinline__ bool contributes(float lse) { return lse > kNegInf && lse < kPosInf; }

}  // namespace merge

template <class Element>
__global__ void __launch_bounds__(merge::kThreads)
    vesk_merge_attention_partials_kernel(Vesk_merge_partials_params params) {
  using namespace merge;
  using Vec = Vector<Element>;
  constexpr int kVectorsPerLane = kHeadDimV / (kWarpSize * Vec::kSize);
  static_assert(kHeadDimV % (kWarpSize * Vec::kSize) == 0, "a row is whole vectors of the warp");
  static_assert(sizeof(Vec) == kVectorBytes);

  const int lane = static_cast<int>(threadIdx.x) % kWarpSize;
  const int64_t row = static_cast<int64_t>(blockIdx.x) * kRowsPerBlock +
                      static_cast<int64_t>(threadIdx.x) / kWarpSize;
  if (row >= params.num_rows) return;
  // Output rows in the order of out (B, S, H): row = (b * S + s) * H + h.
  const int64_t h = row % params.num_heads;
  const int64_t s = (row / params.num_heads) % params.seqlen_q;
  const int64_t b = row / params.num_heads / params.seqlen_q;

  const float* const lse_row = params.lse_parts_ptr + b * params.lse_batch_stride +
                               h * params.lse_head_stride + s * params.lse_seq_stride;
  float max_lse = kNegInf;
  bool poisoned = false;
  for (int64_t p = 0; p < params.num_parts; ++p) {
    const float lse = arch::ld_global(lse_row + p * params.lse_part_stride);
    poisoned |= lse != lse;
    if (contributes(lse)) max_lse = fmaxf(max_lse, lse);
  }
  float merged_lse = kPosInf;  // no part saw a key
  if (poisoned) {
    merged_lse = kNaN;
  } else if (max_lse != kNegInf) {
    float sum = 0.0f;
    for (int64_t p = 0; p < params.num_parts; ++p) {
      const float lse = arch::ld_global(lse_row + p * params.lse_part_stride);
      if (contributes(lse)) sum += expf(lse - max_lse);
    }
    merged_lse = max_lse + logf(sum);
  }

  // The sums start at -0 when a part contributes (-0 + x is x for every x, -0 included, so one
  // part comes back bit for bit), at +0 for a row that no part saw, at NaN for a poisoned row.
  const float start = poisoned ? kNaN : (max_lse == kNegInf ? 0.0f : -0.0f);
  float acc[kVectorsPerLane][Vec::kSize];
#pragma unroll
  for (int i = 0; i < kVectorsPerLane; ++i) {
#pragma unroll
    for (int e = 0; e < Vec::kSize; ++e) acc[i][e] = start;
  }
  if (!poisoned) {
    const Element* const out_row = static_cast<const Element*>(params.out_parts_ptr) +
                                   b * params.out_batch_stride + s * params.out_seq_stride +
                                   h * params.out_head_stride;
    for (int64_t p = 0; p < params.num_parts; ++p) {
      const float lse = arch::ld_global(lse_row + p * params.lse_part_stride);
      if (!contributes(lse)) continue;
      const float weight = expf(lse - merged_lse);
      const Vec* const part = reinterpret_cast<const Vec*>(out_row + p * params.out_part_stride);
#pragma unroll
      for (int i = 0; i < kVectorsPerLane; ++i) {
        const Vec v = arch::ld_global(part + i * kWarpSize + lane);
#pragma unroll
        for (int e = 0; e < Vec::kSize; ++e) {
          acc[i][e] = fmaf(weight, static_cast<float>(v.v[e]), acc[i][e]);
        }
      }
    }
  }

  Vec* const out = reinterpret_cast<Vec*>(static_cast<Element*>(params.out_ptr) + row * kHeadDimV);
#pragma unroll
  for (int i = 0; i < kVectorsPerLane; ++i) {
    Vec v;
#pragma unroll
    for (int e = 0; e < Vec::kSize; ++e) v.v[e] = static_cast<Element>(acc[i][e]);
    arch::st_global(out + i * kWarpSize + lane, v);
  }
  if (lane == 0) {
    const int64_t num_rows_per_batch = params.seqlen_q * params.num_heads;
    arch::st_global(params.lse_ptr + b * num_rows_per_batch + h * params.seqlen_q + s, merged_lse);
  }
}

}  // namespace vesk

template <typename Element>
void run_merge_attention_partials(Vesk_merge_partials_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.num_rows > 0 && params.num_parts > 0);
  const int64_t blocks =
      (params.num_rows + vesk::merge::kRowsPerBlock - 1) / vesk::merge::kRowsPerBlock;
  vesk::platform::launch(vesk::vesk_merge_attention_partials_kernel<Element>,
                         "vesk_merge_attention_partials_kernel",
                         dim3(static_cast<unsigned>(blocks), 1, 1),
                         dim3(vesk::merge::kThreads, 1, 1), 0, stream, params);
  VESK_CHECK_LAST_LAUNCH();
}

template void run_merge_attention_partials<cutlass::bfloat16_t>(Vesk_merge_partials_params&,
                                                                 cudaStream_t);
template void run_merge_attention_partials<cutlass::half_t>(Vesk_merge_partials_params&,
                                                            cudaStream_t);
template void run_merge_attention_partials<float>(Vesk_merge_partials_params&, cudaStream_t);
