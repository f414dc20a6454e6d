// A kernel that runs the exact widenings of attention/fp8_staging.h (bit arithmetic) beside the
// conversion-pipe definition they replace, over arrays of code words, built only on the
// architecture layer so that it compiles unchanged for sm_90a (fp8_convert_kernel_sm90.cu, a
// cubin checked by ptxas) and for the simulated device (fp8_widen_test.cpp). Grid-stride loops.
#pragma once

#include <cstdint>

#include <cutlass/numeric_types.h>

#include "arch/arch.h"
#include "attention/fp8_staging.h"
#include "attention/fragment.h"

namespace vesk_test {

// Word w (four codes, low byte first) and scale s: index s * num_words + w of the scaled outputs.
struct Fp8WidenParams {
  const std::uint32_t* words;
  int num_words;
  const float* scales;
  int num_scales;
  // [0]: the widening under test, [1]: the conversion-pipe definition.
  uint2* bf16[2];
  uint2* f16[2];
  std::uint32_t* bf16_pair;  // widen_pair of the low half
  uint2* scaled_bf16[2];
  uint2* scaled_f16[2];
  std::uint32_t* scaled_bf16_pair;  // widen_pair_scaled of the low half
};

// The definitions the widenings must reproduce bit for bit: bf16 through f16 and f32, f16 by its
// conversion, and the scaled values as the float32 products of the f32 widening, rounded once.
__device__ __forceinline__ uint2 converted_quad_bf16(std::uint32_t w) {
  return make_uint2(vesk::arch::cvt_e4m3x2_to_bf16x2(static_cast<std::uint16_t>(w)),
                    vesk::arch::cvt_e4m3x2_to_bf16x2(static_cast<std::uint16_t>(w >> 16)));
}
__device__ __forceinline__ uint2 converted_quad_f16(std::uint32_t w) {
  return make_uint2(vesk::arch::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>(w)),
                    vesk::arch::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>(w >> 16)));
}
template <class Element>
__device__ __forceinline__ std::uint32_t converted_pair_scaled(std::uint16_t codes, float scale) {
  const float2 values = vesk::arch::cvt_e4m3x2_to_f32x2(codes);
  return vesk::convert::pack2<Element>(values.x * scale, values.y * scale);
}
template <class Element>
__device__ __forceinline__ uint2 converted_quad_scaled(std::uint32_t w, float scale) {
  return make_uint2(converted_pair_scaled<Element>(static_cast<std::uint16_t>(w), scale),
                    converted_pair_scaled<Element>(static_cast<std::uint16_t>(w >> 16), scale));
}

__global__ void fp8_widen_kernel(Fp8WidenParams p) {
  using cutlass::bfloat16_t;
  using cutlass::half_t;
  const int first = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = first; i < p.num_words; i += stride) {
    const std::uint32_t w = p.words[i];
    p.bf16[0][i] = vesk::fp8::widen_quad<bfloat16_t>(w);
    p.bf16[1][i] = converted_quad_bf16(w);
    p.f16[0][i] = vesk::fp8::widen_quad<half_t>(w);
    p.f16[1][i] = converted_quad_f16(w);
    p.bf16_pair[i] = vesk::fp8::widen_pair<bfloat16_t>(static_cast<std::uint16_t>(w));
  }
  for (int i = first; i < p.num_words * p.num_scales; i += stride) {
    const std::uint32_t w = p.words[i % p.num_words];
    const float scale = p.scales[i / p.num_words];
    p.scaled_bf16[0][i] = vesk::fp8::widen_quad_scaled<bfloat16_t>(w, scale);
    p.scaled_bf16[1][i] = converted_quad_scaled<bfloat16_t>(w, scale);
    p.scaled_f16[0][i] = vesk::fp8::widen_quad_scaled<half_t>(w, scale);
    p.scaled_f16[1][i] = converted_quad_scaled<half_t>(w, scale);
    p.scaled_bf16_pair[i] =
        vesk::fp8::widen_pair_scaled<bfloat16_t>(static_cast<std::uint16_t>(w), scale);
  }
}

}  // namespace vesk_test
