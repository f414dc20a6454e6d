// The conversion instructions of the simulated device between FP8 (e4m3) and the wider float
// types, as pure functions on bit patterns. The architecture layer's simulated twin
// (vesk_mla/arch/sim.h) calls these; nothing else should.
//
// e4m3 (float8_e4m3fn): 1 sign, 4 exponent (bias 7) and 3 mantissa bits; no infinities;
// S.1111.111 is NaN; largest finite +-448, smallest subnormal 2^-9. Every e4m3 value is exact in
// f16, bf16 and f32, so the widening conversions are exact; only NaN needs a rule.
//
// The models follow the PTX ISA, with NaN patterns as the hardware produces them (and as the
// CUDA toolkit's host definitions of these instructions in cuda_fp8.hpp, cuda_fp16.hpp and
// cuda_bf16.hpp reproduce them):
//   cvt.rn.f16x2.e4m3x2 d, a        the low byte of a to the low half of d, the high byte to the
//                                   high half; exact; NaN -> 0x7FFF (the sign is dropped)
//   cvt.f32.f16 d, a                exact; NaN -> 0x7FFFFFFF
//   cvt.rn.bf16.f32 d, a            round to nearest even, subnormals kept; NaN -> 0x7FFF
//   cvt.rn.satfinite.e4m3x2.f32 d, a, b
//                                   a to the high byte of d, b to the low byte; round to nearest
//                                   even (subnormal codes included); .satfinite: magnitudes that
//                                   round beyond 448, infinities among them, give +-448; NaN ->
//                                   0x7F (the sign is dropped); the sign of a zero is kept
//   cvt.rn.satfinite.e4m3x2.f16x2 d, a
//                                   the high half of a to the high byte of d, the low half to
//                                   the low byte; the rules of the f32 form (every f16 value is
//                                   an f32 value, so widening first changes nothing)
#pragma once

#include <bit>
#include <cstdint>

namespace vsim::fp8 {

constexpr std::uint8_t kE4m3SignBit = 0x80;
constexpr std::uint8_t kE4m3MagnitudeMask = 0x7F;
constexpr std::uint8_t kE4m3NaN = 0x7F;          // canonical NaN of the narrowing instruction
constexpr std::uint8_t kE4m3MaxFinite = 0x7E;    // 448
constexpr int kE4m3MantissaBits = 3;
constexpr int kE4m3ExponentBias = 7;
constexpr int kE4m3SubnormalExponent = -9;       // the subnormal codes count units of 2^-9

constexpr std::uint16_t kF16NaN = 0x7FFF;
constexpr int kF16MantissaBits = 10;
constexpr int kF16ExponentBias = 15;
constexpr std::uint32_t kF32NaN = 0x7FFFFFFFu;
constexpr std::uint16_t kBf16NaN = 0x7FFF;

constexpr std::uint32_t kF32SignBit = 0x80000000u;
constexpr std::uint32_t kF32MagnitudeMask = 0x7FFFFFFFu;
constexpr std::uint32_t kF32Infinity = 0x7F800000u;
constexpr int kF32MantissaBits = 23;
constexpr int kF32ExponentBias = 127;
constexpr std::uint32_t kF32Bits448 = 0x43E00000u;      // 448.0f
constexpr std::uint32_t kF32BitsMinNormalE4m3 = 0x3C800000u;  // 2^-6, e4m3's smallest normal

// One e4m3 code as f16 bits (one lane of cvt.rn.f16x2.e4m3x2).
constexpr std::uint16_t e4m3_to_f16(std::uint8_t code) {
  const std::uint16_t sign = static_cast<std::uint16_t>((code & kE4m3SignBit) << 8);
  const unsigned magnitude = code & kE4m3MagnitudeMask;
  if (magnitude == kE4m3NaN) return kF16NaN;
  if (magnitude == 0) return sign;
  int exponent = static_cast<int>(magnitude >> kE4m3MantissaBits) - kE4m3ExponentBias;
  unsigned mantissa = magnitude & ((1u << kE4m3MantissaBits) - 1);
  if ((magnitude >> kE4m3MantissaBits) == 0) {
    // Subnormal code m: m * 2^-9, normal in f16. Shift the leading one into the hidden bit.
    exponent = kE4m3SubnormalExponent + kE4m3MantissaBits;
    while ((mantissa & (1u << kE4m3MantissaBits)) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    mantissa &= (1u << kE4m3MantissaBits) - 1;
  }
  return static_cast<std::uint16_t>(
      sign | (static_cast<unsigned>(exponent + kF16ExponentBias) << kF16MantissaBits) |
      (mantissa << (kF16MantissaBits - kE4m3MantissaBits)));
}

// cvt.rn.f16x2.e4m3x2: two codes (low byte first) as two f16 in one 32-bit word (low half first).
constexpr std::uint32_t cvt_rn_f16x2_e4m3x2(std::uint16_t codes) {
  return static_cast<std::uint32_t>(e4m3_to_f16(static_cast<std::uint8_t>(codes))) |
         (static_cast<std::uint32_t>(e4m3_to_f16(static_cast<std::uint8_t>(codes >> 8))) << 16);
}

// cvt.f32.f16: exact for every f16 value.
constexpr float cvt_f32_f16(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const int exponent = (h >> kF16MantissaBits) & 0x1F;
  std::uint32_t mantissa = h & ((1u << kF16MantissaBits) - 1);
  constexpr int kShift = kF32MantissaBits - kF16MantissaBits;
  if (exponent == 0x1F) {
    return std::bit_cast<float>(mantissa != 0 ? kF32NaN : (sign | kF32Infinity));
  }
  if (exponent == 0) {
    if (mantissa == 0) return std::bit_cast<float>(sign);
    int e = 1 - kF16ExponentBias;  // subnormal: mantissa * 2^-24, normal in f32
    while ((mantissa & (1u << kF16MantissaBits)) == 0) {
      mantissa <<= 1;
      --e;
    }
    mantissa &= (1u << kF16MantissaBits) - 1;
    const std::uint32_t biased = static_cast<std::uint32_t>(e + kF32ExponentBias);
    return std::bit_cast<float>(sign | (biased << kF32MantissaBits) | (mantissa << kShift));
  }
  const std::uint32_t biased =
      static_cast<std::uint32_t>(exponent - kF16ExponentBias + kF32ExponentBias);
  return std::bit_cast<float>(sign | (biased << kF32MantissaBits) | (mantissa << kShift));
}

// cvt.rn.bf16.f32: round to nearest even on the bits (which also carries into the exponent and
// rounds to infinity past bf16's range); subnormals are kept.
constexpr std::uint16_t cvt_rn_bf16_f32(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & kF32MagnitudeMask) > kF32Infinity) return kBf16NaN;
  const std::uint32_t lsb = (bits >> 16) & 1u;
  return static_cast<std::uint16_t>((bits + 0x7FFFu + lsb) >> 16);
}

// Rounds sig * 2^-shift to the nearest integer, ties to even (shift >= 1).
constexpr std::uint32_t round_shift_rne(std::uint32_t sig, int shift) {
  if (shift >= 32) return 0;
  const std::uint32_t q = sig >> shift;
  const std::uint32_t rem = sig & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  return q + ((rem > half || (rem == half && (q & 1u))) ? 1u : 0u);
}

// One f32 as an e4m3 code, round to nearest even with saturation (one lane of
// cvt.rn.satfinite.e4m3x2.f32).
constexpr std::uint8_t f32_to_e4m3_satfinite(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t magnitude = bits & kF32MagnitudeMask;
  const std::uint8_t sign = static_cast<std::uint8_t>((bits & kF32SignBit) >> 24);
  if (magnitude > kF32Infinity) return kE4m3NaN;
  // Everything from 448 up rounds to 448 or beyond (464 is the tie between 448 and the first
  // magnitude beyond, and goes to 448, the even one): saturated.
  if (magnitude >= kF32Bits448) return sign | kE4m3MaxFinite;
  const int biased = static_cast<int>(magnitude >> kF32MantissaBits);
  const std::uint32_t significand =
      (magnitude & ((1u << kF32MantissaBits) - 1)) | (biased != 0 ? (1u << kF32MantissaBits) : 0u);
  std::uint32_t code = 0;
  if (magnitude >= kF32BitsMinNormalE4m3) {
    // Normal: keep 3 of the 23 mantissa bits; a carry out of the mantissa raises the exponent,
    // which is exactly the next code.
    const std::uint32_t e4m3_exponent =
        static_cast<std::uint32_t>(biased - kF32ExponentBias + kE4m3ExponentBias);
    const std::uint32_t kept =
        round_shift_rne(significand, kF32MantissaBits - kE4m3MantissaBits);  // 8 .. 16
    code = (e4m3_exponent << kE4m3MantissaBits) + (kept - (1u << kE4m3MantissaBits));
  } else {
    // Subnormal code: the number of 2^-9 units, 0 .. 8 (8 being the smallest normal code).
    // x = significand * 2^(max(biased, 1) - 150).
    const int unit_shift = (kF32ExponentBias + kF32MantissaBits) + kE4m3SubnormalExponent -
                           (biased != 0 ? biased : 1);
    code = round_shift_rne(significand, unit_shift);
  }
  return static_cast<std::uint8_t>(sign | code);
}

// cvt.rn.satfinite.e4m3x2.f32 d, a, b: a to the high byte, b to the low byte.
constexpr std::uint16_t cvt_rn_satfinite_e4m3x2_f32(float a, float b) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(f32_to_e4m3_satfinite(a)) << 8) |
                                    f32_to_e4m3_satfinite(b));
}

// cvt.rn.satfinite.e4m3x2.f16x2 d, a: the high f16 of a to the high byte, the low to the low.
constexpr std::uint16_t cvt_rn_satfinite_e4m3x2_f16x2(std::uint32_t halves) {
  return cvt_rn_satfinite_e4m3x2_f32(cvt_f32_f16(static_cast<std::uint16_t>(halves >> 16)),
                                     cvt_f32_f16(static_cast<std::uint16_t>(halves)));
}

}  // namespace vsim::fp8
