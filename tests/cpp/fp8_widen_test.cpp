// The exact widenings of attention/fp8_staging.h (byte permutes, shifts, masks and one bf16x2
// multiply) against the conversion-pipe definition they replace, bit for bit, on the simulated
// device through the kernel of fp8_widen_kernel.h: every code in every position of a word, both
// Elements, and the scaled widening for a table of scales (those a writer can produce, zero,
// subnormal, infinite and NaN ones among them, and scales whose products overflow or underflow
// the 16-bit type). The conversion-pipe definition itself is held against NVIDIA's and PyTorch's
// in fp8_convert_test.cpp.
//
// The two instructions the widening adds are held against their PTX ISA definitions, written
// here independently of the simulated device's models: prmt.b32 by named cases, mul.rn.bf16x2 by
// NVIDIA's host definition (cuda_bf16.hpp, where its float product is exact) for every bf16
// pattern against a table of multipliers, and by named cases of subnormal, tie, overflow, zero
// and NaN results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <cuda_bf16.h>

#include "arch/arch.h"
#include "fp8_widen_kernel.h"
#include "platform/runtime.h"
#include "vsim/runtime.h"

namespace {

using vesk_test::Fp8WidenParams;

constexpr int kCodePairs = 1 << 16;
constexpr std::uint32_t kOddMultiplier = 40503;  // i -> i * odd mod 2^16 is a bijection
constexpr int kGridBlocks = 16;
constexpr int kBlockThreads = 256;
constexpr int kMaxReported = 10;

// Every code pair in the low half of a word and, in another order, in the high half: each of the
// 256 codes meets every other in both pairs and in all four bytes.
std::vector<std::uint32_t> every_pair_words() {
  std::vector<std::uint32_t> words(kCodePairs);
  for (std::uint32_t i = 0; i < kCodePairs; ++i) {
    words[i] = i | (((i * kOddMultiplier + 12345u) & 0xFFFFu) << 16);
  }
  return words;
}

std::vector<float> scale_table() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kE4m3Max = 448.0f;
  constexpr float kBf16Max = 0x1.FEp127f;
  constexpr float kF16Max = 65504.0f;
  return {
      1.0f, 0.0f, -0.0f, 1.0f / kE4m3Max, 3.0f, 0.1f, 0.0123f, 0x1.fffffep-1f,
      // Products in and below float32's subnormal range, and bf16-subnormal group maxima.
      std::numeric_limits<float>::denorm_min(), 0x1p-126f, 0x1p-133f / kE4m3Max, 1e-38f,
      // f16 products overflowing, at its largest finite value, and underflowing.
      kF16Max / kE4m3Max, 1000.0f, 0x1p-20f, 0x1p-30f,
      // Scales from 2^8 up (2^120 x scale overflows float32), up to a bf16 maximum's group.
      0x1.fffffep7f, 0x1p8f, 0x1p119f, kBf16Max / kE4m3Max, kMax,
      // A group with an infinity or a NaN.
      kInf, std::numeric_limits<float>::quiet_NaN(), -1.5f};
}

struct Outputs {
  std::vector<uint2> bf16[2], f16[2], scaled_bf16[2], scaled_f16[2];
  std::vector<std::uint32_t> bf16_pair, scaled_bf16_pair;
};

Outputs run(const std::vector<std::uint32_t>& words, const std::vector<float>& scales) {
  Outputs out;
  const std::size_t n = words.size(), ns = words.size() * scales.size();
  for (int k = 0; k < 2; ++k) {
    out.bf16[k].resize(n);
    out.f16[k].resize(n);
    out.scaled_bf16[k].resize(ns);
    out.scaled_f16[k].resize(ns);
  }
  out.bf16_pair.resize(n);
  out.scaled_bf16_pair.resize(ns);
  Fp8WidenParams params{};
  params.words = words.data();
  params.num_words = static_cast<int>(n);
  params.scales = scales.data();
  params.num_scales = static_cast<int>(scales.size());
  for (int k = 0; k < 2; ++k) {
    params.bf16[k] = out.bf16[k].data();
    params.f16[k] = out.f16[k].data();
    params.scaled_bf16[k] = out.scaled_bf16[k].data();
    params.scaled_f16[k] = out.scaled_f16[k].data();
  }
  params.bf16_pair = out.bf16_pair.data();
  params.scaled_bf16_pair = out.scaled_bf16_pair.data();
  vsim::reset_device();
  EXPECT_EQ(vesk::platform::launch(vesk_test::fp8_widen_kernel, "fp8_widen_kernel",
                                   dim3(kGridBlocks), dim3(kBlockThreads), 0, cudaStream_t{},
                                   params),
            cudaSuccess);
  EXPECT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
  return out;
}

// Compares the widening [0] with the definition [1], word by word; scale_of(i) names the case.
template <class ScaleOf>
void expect_same(const char* what, const std::vector<uint2> (&out)[2],
                 const std::vector<std::uint32_t>& words, ScaleOf scale_of) {
  int mismatches = 0;
  for (std::size_t i = 0; i < out[0].size() && mismatches < kMaxReported; ++i) {
    if (out[0][i].x != out[1][i].x || out[0][i].y != out[1][i].y) {
      ++mismatches;
      ADD_FAILURE() << what << ": codes 0x" << std::hex << words[i % words.size()] << " scale "
                    << std::hexfloat << scale_of(i) << std::hex << ": 0x" << out[0][i].y << " 0x"
                    << out[0][i].x << ", want 0x" << out[1][i].y << " 0x" << out[1][i].x;
    }
  }
}

TEST(Fp8BitWidening, EveryCodeMatchesTheConversions) {
  const std::vector<std::uint32_t> words = every_pair_words();
  const std::vector<float> scales = scale_table();
  const Outputs out = run(words, scales);
  const auto unscaled = [](std::size_t) { return 1.0f; };
  const auto scale_of = [&](std::size_t i) { return scales[i / words.size()]; };
  expect_same("bf16", out.bf16, words, unscaled);
  expect_same("f16", out.f16, words, unscaled);
  expect_same("scaled bf16", out.scaled_bf16, words, scale_of);
  expect_same("scaled f16", out.scaled_f16, words, scale_of);
  int mismatches = 0;
  for (std::size_t i = 0; i < out.scaled_bf16_pair.size() && mismatches < kMaxReported; ++i) {
    const bool ok = out.scaled_bf16_pair[i] == out.scaled_bf16[1][i].x &&
                    (i >= words.size() || out.bf16_pair[i] == out.bf16[1][i].x);
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "pair widening of codes 0x" << std::hex << (words[i % words.size()] & 0xFFFF)
                    << " scale " << std::hexfloat << scale_of(i);
    }
  }
}

// NaN codes keep the conversions' canonical NaN; named here so that the rule is visible.
TEST(Fp8BitWidening, NamedCodes) {
  struct Case {
    std::uint32_t word;
    uint2 bf16;
  };
  const Case cases[] = {
      {0xFF7F0001u, {0x00003B00u, 0x7FFF7FFFu}},  // 2^-9, +0 | NaN, -NaN
      {0xFE7E8007u, {0x80003C60u, 0xC3E043E0u}},  // 7 x 2^-9, -0 | 448, -448
      {0x3840B8C0u, {0xBF80C000u, 0x3F804000u}},  // -2, -1 | 2, 1
  };
  std::vector<std::uint32_t> words;
  for (const Case& c : cases) words.push_back(c.word);
  const Outputs out = run(words, {1.0f});
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(out.bf16[0][i].x, cases[i].bf16.x) << std::hex << "codes 0x" << words[i];
    EXPECT_EQ(out.bf16[0][i].y, cases[i].bf16.y) << std::hex << "codes 0x" << words[i];
  }
}

// ---------------------------------------------------------------- the instructions
// prmt.b32, default mode: bytes 0-3 of a, 4-7 of b; selector nibble i makes byte i, its top bit
// replicating the picked byte's sign.
TEST(PackedInstructions, PrmtNamedCases) {
  constexpr std::uint32_t a = 0x44332211u, b = 0x88776655u;
  EXPECT_EQ(vesk::arch::prmt<0x3210>(a, b), a);
  EXPECT_EQ(vesk::arch::prmt<0x7654>(a, b), b);
  EXPECT_EQ(vesk::arch::prmt<0x0123>(a, b), 0x11223344u);
  EXPECT_EQ(vesk::arch::prmt<0x4705>(a, b), 0x55881166u);
  EXPECT_EQ(vesk::arch::prmt<0xF888>(a, b), 0xFF000000u);  // 0x11 has no sign, 0x88 has
  EXPECT_EQ(vesk::arch::prmt<0x9180>(0x0000C07Fu, 0u), 0xFFC0007Fu);
  EXPECT_EQ(vesk::arch::prmt<0x9988>(0x00008001u, 0u), 0xFFFF0000u);
}

std::uint16_t bf16_bits(__nv_bfloat16 x) { return static_cast<__nv_bfloat16_raw>(x).x; }
__nv_bfloat16 bf16_of(std::uint16_t bits) {
  __nv_bfloat16_raw raw;
  raw.x = bits;
  return __nv_bfloat16(raw);
}
float bf16_float(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// Every bf16 pattern, in both halves, times a table of multipliers: NVIDIA's host __hmul2_rn
// multiplies in float and rounds to bf16, one rounding wherever the float product is exact, which
// is checked (in double) case by case; the other cases are the named ones below.
TEST(PackedInstructions, MulBf16x2MatchesNvidia) {
  const std::uint16_t multipliers[] = {0x7B80,  // 2^120, the widening's
                                       0x3F80, 0xBF80, 0x4040, 0x3F00, 0x0001, 0x0080,
                                       0x7F00, 0x7F7F, 0x0000, 0x8000, 0x7F80, 0x7FC0, 0x3FA0};
  int mismatches = 0, compared = 0;
  for (std::uint16_t m : multipliers) {
    for (std::uint32_t x = 0; x < (1u << 16) && mismatches < kMaxReported; ++x) {
      const double exact = static_cast<double>(bf16_float(static_cast<std::uint16_t>(x))) *
                           static_cast<double>(bf16_float(m));
      const float product = bf16_float(static_cast<std::uint16_t>(x)) * bf16_float(m);
      if (!std::isnan(exact) && static_cast<double>(product) != exact) continue;
      ++compared;
      const std::uint16_t want =
          bf16_bits(__hmul_rn(bf16_of(static_cast<std::uint16_t>(x)), bf16_of(m)));
      const std::uint32_t got_pair = vesk::arch::mul_bf16x2(x | (0x3F80u << 16), m | (m << 16));
      const std::uint32_t got_swapped = vesk::arch::mul_bf16x2((x << 16) | 0x3F80u, m | (m << 16));
      const std::uint16_t want_other = bf16_bits(__hmul_rn(bf16_of(0x3F80), bf16_of(m)));
      const bool ok = static_cast<std::uint16_t>(got_pair) == want &&
                      static_cast<std::uint16_t>(got_pair >> 16) == want_other &&
                      static_cast<std::uint16_t>(got_swapped >> 16) == want &&
                      static_cast<std::uint16_t>(got_swapped) == want_other;
      if (!ok) {
        ++mismatches;
        ADD_FAILURE() << std::hex << "0x" << x << " x 0x" << m << ": 0x" << got_pair << " 0x"
                      << got_swapped << ", want 0x" << want;
      }
    }
  }
  EXPECT_GT(compared, 10 * kCodePairs);
}

TEST(PackedInstructions, MulBf16x2NamedCases) {
  struct Case {
    std::uint16_t a, b, d;
  };
  const Case cases[] = {
      {0x0010, 0x7B80, 0x3B00},  // subnormal 2^-129 x 2^120 = 2^-9: kept, not flushed
      {0x0070, 0x7B80, 0x3C60},  // 7 x 2^-129 x 2^120
      {0x8010, 0x7B80, 0xBB00},  // its negative
      {0x0080, 0x3F00, 0x0040},  // 2^-126 x 0.5: a subnormal result
      {0x0001, 0x3F00, 0x0000},  // 2^-133 x 0.5: the tie rounds to even, +0
      {0x0003, 0x3F00, 0x0002},  // 1.5 units: ties to even, 2 units
      {0x0005, 0x3F00, 0x0002},  // 2.5 units: 2
      {0x3F81, 0x3F81, 0x3F82},  // (1 + 2^-7)^2 = 1 + 2^-6 + 2^-14: rounds down
      {0x3F83, 0x3F83, 0x3F86},  // (1 + 3 x 2^-7)^2 = 1 + 6 x 2^-7 + 9 x 2^-14: down
      {0x7F7F, 0x4000, 0x7F80},  // overflow: infinity
      {0xFF7F, 0x4000, 0xFF80},
      {0x7F80, 0x0000, 0x7FFF},  // inf x 0: NaN, canonical
      {0xFFC1, 0x3F80, 0x7FFF},  // a NaN input: canonical NaN, no sign
      {0xFFFF, 0x7B80, 0x7FFF},  // the widening's NaN lane
      {0x8000, 0x7B80, 0x8000},  // -0 stays -0
      {0x0000, 0xBF80, 0x8000},
  };
  for (const Case& c : cases) {
    const std::uint32_t got = vesk::arch::mul_bf16x2(c.a | (0x3F80u << 16), c.b | (0x3F80u << 16));
    EXPECT_EQ(static_cast<std::uint16_t>(got), c.d)
        << std::hex << "0x" << c.a << " x 0x" << c.b << " = 0x" << (got & 0xFFFF);
    EXPECT_EQ(got >> 16, 0x3F80u);
  }
}

}  // namespace
