// The architecture layer's FP8 conversions on the simulated device, through the kernel of
// fp8_convert_kernel.h, held bit for bit against two independent definitions:
//  * NVIDIA's host definitions of the same instructions (cuda_fp8.hpp, cuda_fp16.hpp,
//    cuda_bf16.hpp), which fix the NaN patterns and the byte order of the pairs;
//  * PyTorch's float8_e4m3fn conversions (c10::Float8_e4m3fn), the ones torch.float8_e4m3fn
//    casts use. PyTorch's narrowing does not saturate: a magnitude that rounds beyond 448 becomes
//    NaN (e4m3fn has no infinity), where .satfinite gives +-448. Clamping to [-448, 448] first
//    makes it the saturating conversion: rounding is monotone and 448 is a code, so every
//    magnitude from 448 up (infinity included) narrows to 448 either way, and nothing below 448
//    changes. PyTorch also keeps the sign of a NaN (0xFF), where the instruction gives 0x7F; NaN
//    results are compared as NaN there.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <c10/util/Float8_e4m3fn.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include "fp8_convert_kernel.h"
#include "platform/runtime.h"
#include "vsim/runtime.h"

namespace {

using vesk_test::Fp8ConvertParams;

constexpr int kCodePairs = 1 << 16;
constexpr int kGridBlocks = 16;
constexpr int kBlockThreads = 256;
constexpr float kMaxFinite = 448.0f;
constexpr std::uint8_t kNaNCode = 0x7F;
constexpr std::uint16_t kF16NaN = 0x7FFF;
constexpr std::uint16_t kBf16NaN = 0x7FFF;
constexpr std::uint32_t kF32NaN = 0x7FFFFFFFu;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

struct Converted {
  std::vector<std::uint32_t> f16x2, bf16x2;
  std::vector<float2> f32x2;
  std::vector<std::uint16_t> narrowed;
  std::vector<std::uint16_t> narrowed_f16;
};

// Runs the conversion kernel on the simulated device.
Converted run(const std::vector<std::uint16_t>& codes, const std::vector<float>& hi,
              const std::vector<float>& lo, const std::vector<std::uint32_t>& halves = {}) {
  Converted out;
  out.f16x2.resize(codes.size());
  out.bf16x2.resize(codes.size());
  out.f32x2.resize(codes.size());
  out.narrowed.resize(hi.size());
  out.narrowed_f16.resize(halves.size());
  Fp8ConvertParams params{codes.data(),    out.f16x2.data(), out.bf16x2.data(),
                          out.f32x2.data(), static_cast<int>(codes.size()),
                          hi.data(),       lo.data(),        out.narrowed.data(),
                          static_cast<int>(hi.size()),
                          halves.data(),   out.narrowed_f16.data(),
                          static_cast<int>(halves.size())};
  vsim::reset_device();
  EXPECT_EQ(vesk::platform::launch(vesk_test::fp8_convert_kernel, "fp8_convert_kernel",
                                   dim3(kGridBlocks),
                                   dim3(kBlockThreads), 0, cudaStream_t{}, params),
            cudaSuccess);
  EXPECT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
  return out;
}

// ---------------------------------------------------------------- references
std::uint16_t nvidia_f16(std::uint8_t code) {
  return __nv_cvt_fp8_to_halfraw(code, __NV_E4M3).x;
}
float nvidia_f32(std::uint16_t f16) {
  __half_raw raw;
  raw.x = f16;
  return __half2float(__half(raw));
}
std::uint16_t nvidia_bf16(float x) {
  return static_cast<__nv_bfloat16_raw>(__float2bfloat16_rn(x)).x;
}
std::uint16_t nvidia_e4m3x2(float hi, float lo) {
  return __nv_cvt_float2_to_fp8x2(make_float2(lo, hi), __NV_SATFINITE, __NV_E4M3);
}

std::uint16_t nvidia_e4m3x2_of_f16x2(std::uint32_t halves) {
  __half2_raw pair;
  pair.x = static_cast<unsigned short>(halves);        // low half: the low byte
  pair.y = static_cast<unsigned short>(halves >> 16);  // high half: the high byte
  return __nv_cvt_halfraw2_to_fp8x2(pair, __NV_SATFINITE, __NV_E4M3);
}

float torch_widen(std::uint8_t code) {
  return static_cast<float>(c10::Float8_e4m3fn(code, c10::Float8_e4m3fn::from_bits()));
}
std::uint8_t torch_narrow_saturating(float x) {
  const float clamped = std::isnan(x) ? x : std::clamp(x, -kMaxFinite, kMaxFinite);
  return c10::Float8_e4m3fn(clamped).x;
}

// ---------------------------------------------------------------- widening
// Every pair of codes, in both halves: NaN codes (0x7F, 0xFF), both zeros, subnormal codes and
// +-448 among them.
TEST(Fp8Widening, EveryCodePairMatchesNvidiaAndPyTorch) {
  std::vector<std::uint16_t> codes(kCodePairs);
  for (int i = 0; i < kCodePairs; ++i) codes[i] = static_cast<std::uint16_t>(i);
  const Converted out = run(codes, {}, {});
  int mismatches = 0;
  for (int i = 0; i < kCodePairs && mismatches < 10; ++i) {
    const std::uint8_t half_codes[2] = {static_cast<std::uint8_t>(i),
                                        static_cast<std::uint8_t>(i >> 8)};
    const float got_f32[2] = {out.f32x2[i].x, out.f32x2[i].y};
    for (int h = 0; h < 2; ++h) {
      const std::uint8_t code = half_codes[h];
      const std::uint16_t got_f16 = static_cast<std::uint16_t>(out.f16x2[i] >> (16 * h));
      const std::uint16_t got_bf16 = static_cast<std::uint16_t>(out.bf16x2[i] >> (16 * h));
      // NVIDIA: every pattern, NaN included.
      const std::uint16_t want_f16 = nvidia_f16(code);
      const float want_f32 = nvidia_f32(want_f16);
      const std::uint16_t want_bf16 = nvidia_bf16(want_f32);
      // PyTorch: the value, and NaN-ness.
      const float torch_value = torch_widen(code);
      const bool nan_code = (code & 0x7F) == kNaNCode;
      const bool ok = got_f16 == want_f16 && bits(got_f32[h]) == bits(want_f32) &&
                      got_bf16 == want_bf16 &&
                      (nan_code ? std::isnan(torch_value) && got_f16 == kF16NaN &&
                                      got_bf16 == kBf16NaN && bits(got_f32[h]) == kF32NaN
                                : bits(got_f32[h]) == bits(torch_value));
      if (!ok) {
        ++mismatches;
        ADD_FAILURE() << "code 0x" << std::hex << int(code) << " (pair 0x" << i << ", half "
                      << h << "): f16 0x" << got_f16 << " want 0x" << want_f16 << ", f32 0x"
                      << bits(got_f32[h]) << " want 0x" << bits(want_f32) << " torch 0x"
                      << bits(torch_value) << ", bf16 0x" << got_bf16 << " want 0x"
                      << want_bf16;
      }
    }
  }
}

TEST(Fp8Widening, NamedCodesAndPairOrder) {
  struct Case {
    std::uint16_t codes;
    std::uint32_t f16x2;
    std::uint32_t bf16x2;
  };
  const Case cases[] = {
      {0x3840, 0x3C004000u, 0x3F804000u},  // high byte 1.0, low byte 2.0
      {0x0001, 0x00001800u, 0x00003B00u},  // 2^-9, the smallest subnormal code
      {0x0007, 0x00002300u, 0x00003C60u},  // 7 * 2^-9, the largest subnormal code
      {0x7EFE, 0x5F00DF00u, 0x43E0C3E0u},  // 448 and -448
      {0x8000, 0x80000000u, 0x80000000u},  // -0 and +0
      {0x7FFF, 0x7FFF7FFFu, 0x7FFF7FFFu},  // NaN (0x7F) and -NaN (0xFF): canonical, no sign
  };
  std::vector<std::uint16_t> codes;
  for (const Case& c : cases) codes.push_back(c.codes);
  const Converted out = run(codes, {}, {});
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(out.f16x2[i], cases[i].f16x2) << std::hex << "codes 0x" << cases[i].codes;
    EXPECT_EQ(out.bf16x2[i], cases[i].bf16x2) << std::hex << "codes 0x" << cases[i].codes;
  }
  EXPECT_EQ(out.f32x2[0].x, 2.0f);
  EXPECT_EQ(out.f32x2[0].y, 1.0f);
}

// ---------------------------------------------------------------- narrowing
// The dense sweep: every combination of the high 16 bits of a float (sign, exponent and the
// 7 mantissa bits that hold e4m3's 3 kept bits, its rounding bit and the top of the sticky
// bits) with low halves that put the value exactly on, just above and just below a rounding tie
// (for every exponent, so subnormal codes, the +-448 boundary, overflow, infinities, NaNs and
// both zeros are all in it), plus random bit patterns.
std::vector<float> sweep_values() {
  const std::uint32_t low_halves[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
  std::vector<float> values;
  for (std::uint32_t high = 0; high < (1u << 16); ++high)
    for (std::uint32_t low : low_halves) values.push_back(std::bit_cast<float>((high << 16) | low));
  std::mt19937 gen(7);
  for (int i = 0; i < (1 << 18); ++i) {
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(gen())));
  }
  return values;
}

TEST(Fp8Narrowing, DenseSweepMatchesNvidiaAndSaturatingPyTorch) {
  const std::vector<float> values = sweep_values();
  // Each value once as the high and once as the low operand.
  std::vector<float> hi(values), lo(values.rbegin(), values.rend());
  const Converted out = run({}, hi, lo);
  int mismatches = 0;
  for (std::size_t i = 0; i < values.size() && mismatches < 10; ++i) {
    const std::uint16_t want = nvidia_e4m3x2(hi[i], lo[i]);
    const float operands[2] = {lo[i], hi[i]};
    bool ok = out.narrowed[i] == want;
    for (int h = 0; h < 2; ++h) {
      const std::uint8_t got = static_cast<std::uint8_t>(out.narrowed[i] >> (8 * h));
      const std::uint8_t torch_code = torch_narrow_saturating(operands[h]);
      ok = ok && (std::isnan(operands[h])
                      ? got == kNaNCode && (torch_code & 0x7F) == kNaNCode
                      : got == torch_code);
    }
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << std::hex << "hi 0x" << bits(hi[i]) << " lo 0x" << bits(lo[i]) << ": got 0x"
                    << out.narrowed[i] << ", NVIDIA 0x" << want << ", PyTorch (saturating) 0x"
                    << int(torch_narrow_saturating(hi[i])) << " 0x"
                    << int(torch_narrow_saturating(lo[i]));
    }
  }
}

TEST(Fp8Narrowing, NamedValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    std::uint8_t code;
  };
  const Case cases[] = {
      {0.0f, 0x00},          {-0.0f, 0x80},
      {1.0f, 0x38},          {1.0625f, 0x38},        // tie between 1 and 1.125: even
      {1.1875f, 0x3A},       {1.0625001f, 0x39},     // tie between 1.125 and 1.25; above a tie
      {0x1p-9f, 0x01},       {0x1p-10f, 0x00},       // smallest subnormal; half of it ties to 0
      {0x1.8p-9f, 0x02},     {0x1.4p-8f, 0x02},      // 1.5 and 2.5 units: ties to even
      {0x1.000002p-10f, 0x01}, {-0x1p-12f, 0x80},    // just above half a unit; underflow keeps -
      {0x1.cp-7f, 0x07},     {0x1.ep-7f, 0x08},      // largest subnormal; tie to the min normal
      {400.0f, 0x7C},        {432.0f, 0x7E},         // ties around 416: even
      {448.0f, 0x7E},        {-448.0f, 0xFE},
      {464.0f, 0x7E},        {464.00003f, 0x7E},     // the tie beyond 448, and past it
      {1e30f, 0x7E},         {kInf, 0x7E},
      {-kInf, 0xFE},         {kNaN, 0x7F},
      {-kNaN, 0x7F},         {std::numeric_limits<float>::denorm_min(), 0x00},
  };
  std::vector<float> hi, lo;
  for (const Case& c : cases) {
    hi.push_back(c.x);
    lo.push_back(1.0f);
  }
  const Converted out = run({}, hi, lo);
  for (std::size_t i = 0; i < hi.size(); ++i) {
    EXPECT_EQ(out.narrowed[i], (cases[i].code << 8) | 0x38)
        << std::hexfloat << cases[i].x << std::hex << " -> 0x" << out.narrowed[i];
  }
}

// ---------------------------------------------------------------- narrowing of f16 pairs
// cvt.rn.satfinite.e4m3x2.f16x2: every f16 pattern once in the high and once in the low half
// (NaNs, infinities, subnormals and both zeros among them), against NVIDIA's host definition and
// against the f32 form of the same values (every f16 is an f32: one rounding either way).
TEST(Fp8Narrowing, EveryF16InBothHalvesMatchesNvidiaAndTheF32Form) {
  constexpr std::uint32_t kHalfPatterns = 1u << 16;
  constexpr std::uint32_t kOddMultiplier = 40503;  // i -> i * odd mod 2^16 is a bijection
  std::vector<std::uint32_t> halves(kHalfPatterns);
  std::vector<float> hi(kHalfPatterns), lo(kHalfPatterns);
  for (std::uint32_t i = 0; i < kHalfPatterns; ++i) {
    const std::uint32_t low = (i * kOddMultiplier + 12345u) & 0xFFFFu;
    halves[i] = (i << 16) | low;
    hi[i] = nvidia_f32(static_cast<std::uint16_t>(i));
    lo[i] = nvidia_f32(static_cast<std::uint16_t>(low));
  }
  const Converted out = run({}, hi, lo, halves);
  int mismatches = 0;
  for (std::uint32_t i = 0; i < kHalfPatterns && mismatches < 10; ++i) {
    const std::uint16_t want = nvidia_e4m3x2_of_f16x2(halves[i]);
    if (out.narrowed_f16[i] != want || out.narrowed[i] != want) {
      ++mismatches;
      ADD_FAILURE() << std::hex << "halves 0x" << halves[i] << ": got 0x" << out.narrowed_f16[i]
                    << ", NVIDIA 0x" << want << ", the f32 form 0x" << out.narrowed[i];
    }
  }
}

}  // namespace
