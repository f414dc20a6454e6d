// The byte permute and the packed bf16 multiply of the simulated device, as pure functions on
// bit patterns. The architecture layer's simulated twin (vesk_mla/arch/sim.h) calls these;
// nothing else should.
//
// The models follow the PTX ISA:
//   prmt.b32 d, a, b, c          (default mode) the eight bytes {b, a} are numbered 0-3 (a, low
//                                byte first) and 4-7 (b); nibble i of c (bits 4 i .. 4 i + 3)
//                                builds byte i of d: its low three bits pick a byte, its top bit
//                                set replicates the sign (bit 7) of that byte over all 8 bits
//   mul.rn.bf16x2 d, a, b        each half d = a * b (low halves, high halves), rounded once to
//                                nearest even; subnormal operands and results are kept (bf16 has
//                                no .ftz form); a magnitude that rounds beyond the largest finite
//                                value gives infinity; a NaN result is the canonical NaN 0x7FFF
//                                (as the hardware gives it, and as NVIDIA's host definition of
//                                __hmul2_rn in cuda_bf16.hpp reproduces it)
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace vsim::packed {

constexpr std::uint32_t kPrmtByteIndexMask = 0x7;
constexpr std::uint32_t kPrmtSignReplicate = 0x8;
constexpr int kPrmtNibbleBits = 4;
constexpr int kBytes = 4;

// prmt.b32 in its default mode.
constexpr std::uint32_t prmt(std::uint32_t a, std::uint32_t b, std::uint32_t selector) {
  const std::uint64_t bytes = (static_cast<std::uint64_t>(b) << 32) | a;
  std::uint32_t d = 0;
  for (int i = 0; i < kBytes; ++i) {
    const std::uint32_t nibble = (selector >> (kPrmtNibbleBits * i)) & 0xF;
    std::uint32_t byte =
        static_cast<std::uint32_t>(bytes >> (8 * (nibble & kPrmtByteIndexMask))) & 0xFF;
    if (nibble & kPrmtSignReplicate) byte = (byte & 0x80) ? 0xFF : 0x00;
    d |= byte << (8 * i);
  }
  return d;
}

constexpr std::uint16_t kBf16NaN = 0x7FFF;
constexpr std::uint16_t kBf16SignBit = 0x8000;
constexpr std::uint16_t kBf16Infinity = 0x7F80;
constexpr int kBf16SignificandBits = 8;    // 7 stored, 1 implicit
constexpr int kBf16MinNormalExponent = -126;
constexpr int kBf16MaxExponent = 127;

inline double bf16_value(std::uint16_t h) {
  return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16));
}

// x (any double) rounded once to nearest even bf16: the quantum is the unit of the last place of
// x's binade, or of the subnormal range below 2^-126; dividing by it and scaling back are exact.
inline std::uint16_t round_to_bf16(double x) {
  if (std::isnan(x)) return kBf16NaN;
  const std::uint16_t sign = std::signbit(x) ? kBf16SignBit : 0;
  const double magnitude = std::fabs(x);
  if (std::isinf(magnitude)) return sign | kBf16Infinity;
  if (magnitude == 0.0) return sign;
  int exponent = std::ilogb(magnitude);
  if (exponent < kBf16MinNormalExponent) exponent = kBf16MinNormalExponent;
  const int quantum_exponent = exponent - (kBf16SignificandBits - 1);
  const double units = std::nearbyint(std::ldexp(magnitude, -quantum_exponent));  // ties to even
  const double rounded = std::ldexp(units, quantum_exponent);
  if (rounded >= std::ldexp(1.0, kBf16MaxExponent + 1)) return sign | kBf16Infinity;
  // rounded is a bf16 value: its float bits end in 16 zeros.
  const std::uint32_t float_bits = std::bit_cast<std::uint32_t>(static_cast<float>(rounded));
  return sign | static_cast<std::uint16_t>(float_bits >> 16);
}

// One half of mul.rn.bf16x2: the product of two bf16 values is exact in double (8-bit
// significands, exponents far inside double's range), so one rounding gives the result.
inline std::uint16_t mul_rn_bf16(std::uint16_t a, std::uint16_t b) {
  return round_to_bf16(bf16_value(a) * bf16_value(b));
}

// mul.rn.bf16x2 d, a, b.
inline std::uint32_t mul_rn_bf16x2(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(
             mul_rn_bf16(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b))) |
         (static_cast<std::uint32_t>(mul_rn_bf16(static_cast<std::uint16_t>(a >> 16),
                                                 static_cast<std::uint16_t>(b >> 16)))
          << 16);
}

}  // namespace vsim::packed
