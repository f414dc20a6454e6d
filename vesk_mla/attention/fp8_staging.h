// FP8 staging: key blocks of an FP8 cache travel from global memory as e4m3 codes and are widened
// on chip to the query's 16-bit type, into the same 128-byte-swizzled operand layout the
// multiplies read for a 16-bit cache. Here: the copies of a raw block (and of the group-scaled
// rows' rope slab) and the widening of a warpgroup's slabs; the pipeline that schedules them is
// mainloop_fp8.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "arch/arch.h"
#include "attention/fragment.h"
#include "attention/swizzle.h"

namespace vesk::fp8 {

// How many steps ahead of its conversion the widening loads a step's codes.
constexpr int kWidenLoadsAhead = 2;

// The copies of a raw block (rows of 576 bytes, 36 16-byte units, dense in the buffer) by the
// 128 load-warpgroup threads. Latent part: warp w moves the 512 bytes of rows w + 4 k (k = 0..15),
// one unit per lane, so that a warp's copy is one contiguous run; rope part: thread t moves unit
// t % 4 of the rope's 64 bytes in rows t / 4 + 32 k (k = 0, 1). Every address is the thread's base
// plus a compile-time offset. Invalid rows are skipped or zeroed (zero codes widen to zeros, so
// masked keys add 0 x P to the values).
template <class Kernel_traits>
struct RawBlockCopy {
  static constexpr int kRowBytes = Kernel_traits::kRawRowBytes;       // 576 (528)
  static constexpr int kLatentBytes = Kernel_traits::kHeadDimV;        // 512
  static constexpr int kRopeUnits = (kRowBytes - kLatentBytes) / swizzle::kUnitBytes;  // 4 (1)
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kWarps = kThreads / fragment::kWarpSize;       // 4
  static constexpr int kLatentSteps = Kernel_traits::kBlockN / kWarps;  // 16
  static constexpr int kRopeRowsPerStep = kThreads / kRopeUnits;      // 32 (128)
  static constexpr int kRopeSteps =
      (Kernel_traits::kBlockN + kRopeRowsPerStep - 1) / kRopeRowsPerStep;  // 2 (1)
  static_assert(kLatentBytes == fragment::kWarpSize * swizzle::kUnitBytes, "one unit per lane");

  int latent_row;   // t / 32
  int latent_byte;  // 16 (t % 32)
  int rope_row;     // t / 4
  int rope_byte;    // 512 + 16 (t % 4)

  __device__ __forceinline__ explicit RawBlockCopy(int t)
      : latent_row(t / fragment::kWarpSize),
        latent_byte(swizzle::kUnitBytes * (t % fragment::kWarpSize)),
        rope_row(t / kRopeUnits),
        rope_byte(kLatentBytes + swizzle::kUnitBytes * (t % kRopeUnits)) {}

  // source: the rows of the block (KeyBlockRows::Source, key head applied), whose
  // cursor(row, byte) is at byte `byte` of row `row`. Every thread walks all of its rows, valid or
  // not, in step with its warp (a cursor may shuffle); only the valid rows' addresses are read.
  template <bool kZeroFillInvalid, class RowSource>
  __device__ __forceinline__ void copy(std::uint8_t* smem_raw, const RowSource& source,
                                       int valid_rows) const {
    move<kLatentSteps, kWarps, kZeroFillInvalid>(smem_raw, source.cursor(latent_row, latent_byte),
                                                 valid_rows, latent_row, latent_byte);
    move<kRopeSteps, kRopeRowsPerStep, kZeroFillInvalid>(
        smem_raw, source.cursor(rope_row, rope_byte), valid_rows, rope_row, rope_byte);
  }

  // The same copies from gathered rows: gmem points at row 0 (offset 0, key head applied);
  // offset_of(row) is the row's offset in bytes, or negative for a row whose codes are zeroed,
  // a register-only function of the block's looked-up rows (gather::BlockRowOffsets::of_row: a
  // warp's latent rows are one row per step, its rope rows 8 or 32 consecutive ones, each in one
  // half of the block).
  template <class RowOffset>
  __device__ __forceinline__ void gather(std::uint8_t* smem_raw, const std::uint8_t* gmem,
                                         const RowOffset& offset_of) const {
    gather_rows<kLatentSteps, kWarps>(smem_raw, gmem, offset_of, latent_row, latent_byte);
    gather_rows<kRopeSteps, kRopeRowsPerStep>(smem_raw, gmem, offset_of, rope_row, rope_byte);
  }

 private:
  template <int kSteps, int kRowStep, class RowOffset>
  __device__ __forceinline__ static void gather_rows(std::uint8_t* smem_raw,
                                                     const std::uint8_t* gmem,
                                                     const RowOffset& offset_of, int row0,
                                                     int byte) {
    const int smem_offset = row0 * kRowBytes + byte;
    const std::uint32_t smem_base = arch::smem_addr(smem_raw) + smem_offset;
#pragma unroll
    for (int k = 0; k < kSteps; ++k) {
      const int row = row0 + kRowStep * k;
      if (kRowStep * kSteps > Kernel_traits::kBlockN && row >= Kernel_traits::kBlockN) break;
      // A zeroed row is a copy of no bytes (from row 0, which it does not read).
      const std::int64_t src_offset = offset_of(row);
      const bool copied = src_offset >= 0;
      arch::cp_async_16_zfill(smem_base + kRowStep * kRowBytes * k,
                              gmem + (copied ? src_offset : 0) + byte,
                              copied ? swizzle::kUnitBytes : 0);
    }
  }

  template <int kSteps, int kRowStep, bool kZeroFillInvalid, class Cursor>
  __device__ __forceinline__ static void move(std::uint8_t* smem_raw, Cursor src, int valid_rows,
                                              int row0, int byte) {
    const int smem_offset = row0 * kRowBytes + byte;
    const std::uint32_t smem_base = arch::smem_addr(smem_raw) + smem_offset;
#pragma unroll
    for (int k = 0; k < kSteps; ++k) {
      // (Group-scaled rows have one tail unit: threads past the block's 64 rows, whole warps,
      // have none.)
      if (kRowStep * kSteps > Kernel_traits::kBlockN &&
          row0 + kRowStep * k >= Kernel_traits::kBlockN) {
        break;
      }
      const std::uint8_t* row = src.get();
      if (row0 + kRowStep * k < valid_rows) {
        arch::cp_async_16(smem_base + kRowStep * kRowBytes * k, row);
      } else if constexpr (kZeroFillInvalid) {
        *reinterpret_cast<uint4*>(smem_raw + smem_offset + kRowStep * kRowBytes * k) =
            make_uint4(0, 0, 0, 0);
      }
      src.advance(kRowStep);
    }
  }
};

// The group-scaled layout's rope slab (bf16, bytes 528-655 of a row) of one key block, copied
// straight into its swizzled slab by the 128 load-warpgroup threads: unit t % 8 of rows
// t / 8 + 16 g. Invalid rows are skipped or zeroed.
template <class Kernel_traits>
struct RopeSlabCopy {
  static constexpr int kRowGroups = swizzle::kRowGroups;
  static constexpr int kRowsPerGroup = swizzle::kRowsPerGroup;
  int row;         // t / 8
  int unit;        // t % 8
  int smem_offset; // swizzled place of the unit in row t / 8

  __device__ __forceinline__ explicit RopeSlabCopy(int t)
      : row(t / swizzle::kUnitsPerRow),
        unit(t % swizzle::kUnitsPerRow),
        smem_offset(swizzle::swizzled_unit_offset(t / swizzle::kUnitsPerRow,
                                                  t % swizzle::kUnitsPerRow)) {}

  // source: the rows of the block, as for RawBlockCopy::copy.
  template <bool kZeroFillInvalid, class RowSource>
  __device__ __forceinline__ void copy(char* smem_slab, const RowSource& source,
                                       int valid_rows) const {
    auto src = source.cursor(row, Kernel_traits::kRopeRowOffset + swizzle::kUnitBytes * unit);
    const std::uint32_t smem_base = arch::smem_addr(smem_slab) + smem_offset;
#pragma unroll
    for (int g = 0; g < kRowGroups; ++g) {
      // Rows row + 16 g share row % 8, so their swizzled offsets differ by 16 g rows.
      const int dst = kRowsPerGroup * g * swizzle::kRowBytes;
      const std::uint8_t* unit_src = src.get();
      if (row + kRowsPerGroup * g < valid_rows) {
        arch::cp_async_16(smem_base + dst, unit_src);
      } else if constexpr (kZeroFillInvalid) {
        arch::st_shared(reinterpret_cast<uint4*>(smem_slab + smem_offset + dst),
                        make_uint4(0, 0, 0, 0));
      }
      src.advance(kRowsPerGroup);
    }
  }

  // The same copies from gathered rows: gmem points at row 0 (offset 0, key head applied);
  // offset_of(row) as for RawBlockCopy::gather. A zeroed row is a copy of no bytes (from row 0,
  // which it does not read).
  template <class RowOffset>
  __device__ __forceinline__ void gather(char* smem_slab, const std::uint8_t* gmem,
                                         const RowOffset& offset_of) const {
    const std::uint8_t* src = gmem + Kernel_traits::kRopeRowOffset + swizzle::kUnitBytes * unit;
    const std::uint32_t smem_base = arch::smem_addr(smem_slab) + smem_offset;
#pragma unroll
    for (int g = 0; g < kRowGroups; ++g) {
      const int dst = kRowsPerGroup * g * swizzle::kRowBytes;
      const std::int64_t src_offset = offset_of(row + kRowsPerGroup * g);
      const bool copied = src_offset >= 0;
      arch::cp_async_16_zfill(smem_base + dst, src + (copied ? src_offset : 0),
                              copied ? swizzle::kUnitBytes : 0);
    }
  }
};

// Exact widening by bit arithmetic, off the conversion pipe. For bf16 (exponent bias 127 against
// e4m3's 7, four more mantissa bits) the pattern sign << 15 | (code & 0x7F) << 4 is the bf16 of
// value x 2^-120, subnormal codes included (they become bf16 subnormals), so one exact bf16x2
// multiply by 2^120 gives the value. The shift goes through a byte permute that gives each code a
// 16-bit lane of itself and its sign replicated ([code, sign byte]), so that after a shift by 4
// the lane's bit 15 is the sign and one mask clears the rest. The multiply would widen a NaN code
// to 480: its lane is forced to all ones (a NaN, which the multiply returns canonical, 0x7FFF, as
// the conversions do) from a flag per code, bit 7 of (code & 0x7F) + 1, which carries into bit 7
// only for the magnitude 0x7F and never into the next byte.
namespace widening {
constexpr std::uint32_t kMagnitudeBytes = 0x7F7F7F7Fu;
constexpr std::uint32_t kOnePerByte = 0x01010101u;
// prmt selectors (nibble i makes byte i; 8 + k: the sign of byte k replicated): each code of a
// pair as a lane [code, sign byte], and each code's NaN flag (bit 7) over its whole lane.
constexpr std::uint32_t kSpreadLowPair = 0x9180;   // codes 0, 1 of a word
constexpr std::uint32_t kSpreadHighPair = 0xB3A2;  // codes 2, 3
constexpr std::uint32_t kFlagLowPair = 0x9988;
constexpr std::uint32_t kFlagHighPair = 0xBBAA;
constexpr int kBf16CodeShift = 4;                     // code bit 0 to bf16 mantissa bit 4
constexpr std::uint32_t kBf16LaneMask = 0x87F087F0u;  // sign, the code's exponent and mantissa
constexpr std::uint32_t kBf16Restore = 0x7B807B80u;   // 2^120 in both halves
constexpr std::uint32_t kHighHalf = 0xFFFF0000u;
constexpr int kHalfBits = 16;

// Two codes spread into their lanes, and their lanes' NaN flags, as one bf16x2 word.
template <std::uint32_t kSpread, std::uint32_t kFlag>
__device__ __forceinline__ std::uint32_t bf16_pair(std::uint32_t codes, std::uint32_t nan_flags) {
  const std::uint32_t lanes = arch::prmt<kSpread>(codes, 0u);
  const std::uint32_t nan_lanes = arch::prmt<kFlag>(nan_flags, 0u);
  return arch::mul_bf16x2(((lanes << kBf16CodeShift) & kBf16LaneMask) | nan_lanes, kBf16Restore);
}
}  // namespace widening

// Four e4m3 codes (low byte first) as four Elements in two 32-bit words (codes 0, 1 in .x),
// exactly. bf16: the bit arithmetic above; f16: the conversion (one instruction a pair, which no
// exact bit sequence undercuts).
template <class Element>
__device__ __forceinline__ uint2 widen_quad(std::uint32_t codes) {
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    const std::uint32_t nan_flags = (codes & widening::kMagnitudeBytes) + widening::kOnePerByte;
    return make_uint2(
        widening::bf16_pair<widening::kSpreadLowPair, widening::kFlagLowPair>(codes, nan_flags),
        widening::bf16_pair<widening::kSpreadHighPair, widening::kFlagHighPair>(codes,
                                                                               nan_flags));
  } else {
    static_assert(std::is_same_v<Element, cutlass::half_t>);
    return make_uint2(arch::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>(codes)),
                      arch::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>(codes >> 16)));
  }
}

// Two e4m3 codes (low byte first) as two Elements in one 32-bit word, exactly.
template <class Element>
__device__ __forceinline__ std::uint32_t widen_pair(std::uint16_t codes) {
  return widen_quad<Element>(codes).x;
}

// Two (four) e4m3 codes rounded once to Element from the float32 products code x scale.
// The float32 values come from the exact bf16 widening: a bf16 is the top half of its float32
// (a NaN code stays a NaN, which every product and the rounding keep canonical), so the products
// and their one rounding are those of the values themselves. (The scale cannot be folded into
// the widening's multiply: 2^120 x scale overflows for scales from 2^8, which the writer makes
// for groups beyond 448 x 2^8, and a bf16 product would round the scale.)
template <class Element>
__device__ __forceinline__ uint2 widen_quad_scaled(std::uint32_t codes, float scale) {
  const uint2 values = widen_quad<cutlass::bfloat16_t>(codes);
  const auto scaled_pair = [scale](std::uint32_t pair) {
    const float lo = __builtin_bit_cast(float, pair << widening::kHalfBits);
    const float hi = __builtin_bit_cast(float, pair & widening::kHighHalf);
    return convert::pack2<Element>(lo * scale, hi * scale);
  };
  return make_uint2(scaled_pair(values.x), scaled_pair(values.y));
}

template <class Element>
__device__ __forceinline__ std::uint32_t widen_pair_scaled(std::uint16_t codes, float scale) {
  return widen_quad_scaled<Element>(codes, scale).x;
}

// The same values through the conversion pipe (widened to f16, then to float32: 6 instructions a
// pair, 4 of them conversions, against 11 with 1 conversion), for loops bound by their issue
// slots rather than by conversions: the quantised-query kernel's value widening, where the bit
// arithmetic costs a fifth of the modelled rate.
template <class Element>
__device__ __forceinline__ std::uint32_t widen_pair_scaled_converting(std::uint16_t codes,
                                                                      float scale) {
  const float2 values = arch::cvt_e4m3x2_to_f32x2(codes);
  return convert::pack2<Element>(values.x * scale, values.y * scale);
}

// Widens slabs kFirstSlab .. kFirstSlab + kSlabs - 1 of a raw block into the widened key operand,
// with the 128 threads of one warpgroup. Thread groups of 8 (g = t / 8, u = t % 8) widen one
// 64-code slab row per step: step k is row g + 16 (k % 4) of slab kFirstSlab + k / 4, and thread u
// converts codes 8 u .. 8 u + 7 (one 8-byte load) into unit u of that slab row (one 16-byte store
// at its swizzled place). The row's swizzle key is g % 8 in every step, so each address is a base
// plus a compile-time offset. A warp's loads are 256 bytes in two conflict-free wavefronts, its
// stores four full 128-byte rows.
//
// Group-scaled rows: latent slabs only, each value rounded once to Element from the float32
// product code x scale of its scale group (slabs 2 i and 2 i + 1 share scale i; a row step's
// scales are loaded once for all of the call's slabs, a load that the eight threads of a row
// share).
template <class Kernel_traits, int kFirstSlab, int kSlabs>
__device__ __forceinline__ void widen(const std::uint8_t* smem_raw, char* smem_wide, int t) {
  using Element = typename Kernel_traits::Element;
  constexpr int kCodesPerUnit = swizzle::kUnitElems;                     // 8
  constexpr int kRowBytes = Kernel_traits::kRawRowBytes;              // 576 (528)
  constexpr int kGroups = Kernel_traits::kWarpgroupThreads / swizzle::kUnitsPerRow;  // 16
  constexpr int kRowSteps = Kernel_traits::kBlockN / kGroups;       // 4
  constexpr int kSteps = kRowSteps * kSlabs;
  constexpr int kSlabCodes = Kernel_traits::kSlabCols;                // 64
  // Slabs that share one scale (group-scaled rows; unused otherwise).
  constexpr int kSlabsPerScale =
      Kernel_traits::kGroupScaled ? Kernel_traits::kScaleGroupValues / kSlabCodes : 1;  // 2
  static_assert(kGroups % swizzle::kSwizzleRows == 0, "the swizzle key is the same in every step");
  static_assert(kFirstSlab + kSlabs <= Kernel_traits::kWideSlabs);
  const int g = t / swizzle::kUnitsPerRow;
  const int u = t % swizzle::kUnitsPerRow;
  const std::uint8_t* src = smem_raw + g * kRowBytes + kCodesPerUnit * u;
  const std::uint8_t* scales = smem_raw + g * kRowBytes + Kernel_traits::kScaleRowOffset;
  char* dst = smem_wide + swizzle::swizzled_unit_offset(g, u);
  // Step k's codes (and scale) are loaded kWidenLoadsAhead steps before they are converted: the
  // loads cannot pass the previous steps' stores (the compiler cannot tell the buffers apart), so
  // without the lead every step would wait out a shared-load latency.
  const auto load_codes = [&](int k) {
    return *reinterpret_cast<const uint2*>(src + kGroups * kRowBytes * (k % kRowSteps) +
                                           kSlabCodes * (kFirstSlab + k / kRowSteps));
  };
  // The scales of a row step: the row's scale groups that the slabs span, in one load (the
  // eight threads of a row share it).
  constexpr int kFirstScale = kFirstSlab / kSlabsPerScale;
  constexpr int kScales = (kFirstSlab + kSlabs - 1) / kSlabsPerScale - kFirstScale + 1;
  struct RowScales {
    float value[kScales];
  };
  static_assert(!Kernel_traits::kGroupScaled || kScales == 1 ||
                    (kScales == 2 && kFirstScale % 2 == 0),
                "one aligned 4- or 8-byte load per row step");
  const auto load_scales = [&](int row_step) {
    return *reinterpret_cast<const RowScales*>(scales + kGroups * kRowBytes * row_step +
                                               sizeof(float) * kFirstScale);
  };
  uint2 codes[kSteps];
  RowScales row_scales[kRowSteps];
  if constexpr (Kernel_traits::kGroupScaled) {
#pragma unroll
    for (int r = 0; r < kRowSteps; ++r) row_scales[r] = load_scales(r);
  }
#pragma unroll
  for (int k = 0; k < kWidenLoadsAhead && k < kSteps; ++k) codes[k] = load_codes(k);
#pragma unroll
  for (int k = 0; k < kSteps; ++k) {
    if (k + kWidenLoadsAhead < kSteps) {
      codes[k + kWidenLoadsAhead] = load_codes(k + kWidenLoadsAhead);
    }
    uint2 lo, hi;
    if constexpr (Kernel_traits::kGroupScaled) {
      const float scale = row_scales[k % kRowSteps]
                              .value[(kFirstSlab + k / kRowSteps) / kSlabsPerScale - kFirstScale];
      lo = widen_quad_scaled<Element>(codes[k].x, scale);
      hi = widen_quad_scaled<Element>(codes[k].y, scale);
    } else {
      lo = widen_quad<Element>(codes[k].x);
      hi = widen_quad<Element>(codes[k].y);
    }
    const uint4 wide = make_uint4(lo.x, lo.y, hi.x, hi.y);
    arch::st_shared(reinterpret_cast<uint4*>(dst + kGroups * swizzle::kRowBytes * (k % kRowSteps) +
                                             Kernel_traits::kSlabBytes *
                                                 (kFirstSlab + k / kRowSteps)),
                    wide);
  }
}

// The slabs a warpgroup widens: those of its value columns, and for the softmax warpgroup the
// widened slabs past the value columns (the flat layout's rope slab).
template <class Kernel_traits, int kWarpgroup>
__device__ __forceinline__ void widen_own_slabs(const std::uint8_t* smem_raw, char* smem_wide,
                                                int t) {
  constexpr int kValueSlabs = Kernel_traits::kSlabsPerWarpgroupV;  // 4
  constexpr int kRestFirst = Kernel_traits::kNumWarpgroups * kValueSlabs;  // 8
  constexpr int kRest = Kernel_traits::kWideSlabs - kRestFirst;        // 1 (0)
  widen<Kernel_traits, kWarpgroup * kValueSlabs, kValueSlabs>(smem_raw, smem_wide, t);
  if constexpr (kWarpgroup == Kernel_traits::kWarpgroupSoftmax && kRest > 0) {
    widen<Kernel_traits, kRestFirst, kRest>(smem_raw, smem_wide, t);
  }
  // The widened slabs are read by wgmma (async proxy).
  arch::fence_proxy_async_shared();
}

}  // namespace vesk::fp8
