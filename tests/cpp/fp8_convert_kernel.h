// A kernel that runs the architecture layer's FP8 conversions over arrays, built only on
// vesk_mla/arch/arch.h so that it compiles unchanged for sm_90a (fp8_convert_kernel_sm90.cu, a
// cubin checked by ptxas) and for the simulated device (fp8_convert_test.cpp). Grid-stride loops:
// any grid covers the arrays.
#pragma once

#include <cstdint>

#include "arch/arch.h"

namespace vesk_test {

struct Fp8ConvertParams {
  // Widening: code pairs (low byte first) to f16x2, bf16x2 and two floats.
  const std::uint16_t* codes;
  std::uint32_t* f16x2;
  std::uint32_t* bf16x2;
  float2* f32x2;
  int num_codes;
  // Narrowing: (hi[i], lo[i]) to one pair of codes.
  const float* hi;
  const float* lo;
  std::uint16_t* narrowed;
  int num_narrowed;
  // Narrowing of f16 pairs: halves[i] (high half to the high byte) to one pair of codes.
  const std::uint32_t* halves;
  std::uint16_t* narrowed_f16;
  int num_halves;
};

__global__ void fp8_convert_kernel(Fp8ConvertParams params) {
  const int first = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = first; i < params.num_codes; i += stride) {
    const std::uint16_t codes = params.codes[i];
    params.f16x2[i] = vesk::arch::cvt_e4m3x2_to_f16x2(codes);
    params.bf16x2[i] = vesk::arch::cvt_e4m3x2_to_bf16x2(codes);
    params.f32x2[i] = vesk::arch::cvt_e4m3x2_to_f32x2(codes);
  }
  for (int i = first; i < params.num_narrowed; i += stride) {
    params.narrowed[i] = vesk::arch::cvt_f32x2_to_e4m3x2(params.hi[i], params.lo[i]);
  }
  for (int i = first; i < params.num_halves; i += stride) {
    params.narrowed_f16[i] = vesk::arch::cvt_f16x2_to_e4m3x2(params.halves[i]);
  }
}

}  // namespace vesk_test
