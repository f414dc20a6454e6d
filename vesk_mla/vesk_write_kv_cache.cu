// The latent cache writer: stores one step's new latent rows (512 latent and 64 rope values per
// token, bf16 or fp16) into their cache slots, in one of the three cache layouts of
// KvCacheFormat (kv_cache_format.h), and its launcher.
//
// One warp per token, four tokens per block of 128 threads. Lane l owns latent values
// 16 l .. 16 l + 15 (two 16-byte loads); lanes 0-7 own the rope values 8 l .. 8 l + 7 (one
// 16-byte load). A padded token (slot -1) has its warp return at once; a slot outside the cache
// is a device assertion. Every block lets the grid that follows it on the stream launch at its
// start (a programmatic dependent launch, such as the attention kernel, overlaps this grid).
//
// Quantisation, in float32 (the inputs widen exactly):
//   kFp8Flat:       code = e4m3(value / k_scale) for all 576 values;
//   kFp8GroupScaled: per scale group of 128 latent values (lanes 8 t .. 8 t + 7),
//                   scale = max |value| / 448 and code = e4m3(value / scale); the rope values
//                   are stored as bf16 (fp16 inputs rounded to nearest even).
// Both divide (correctly rounded, no reciprocal), and e4m3() rounds to nearest even and
// saturates at +-448 (cvt.rn.satfinite). A group of zeros (of either sign) has no scale that
// maps it to its codes: it stores scale 0 and codes 0, which decode to 0 (0 / 0 would give NaN
// codes). The maximum is taken on the magnitudes' bit patterns, whose order is the order of
// the values, so a NaN in a group makes its scale and codes NaN and an infinity gives scale
// infinity (codes 0 for the finite values, NaN for the infinite one).
#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "arch/arch.h"
#include "kv_cache_format.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

namespace vesk {

namespace writer {

constexpr int kThreads = 128;
constexpr int kWarpSize = 32;
constexpr int kTokensPerBlock = kThreads / kWarpSize;
constexpr unsigned kFullWarpMask = 0xffffffffu;

constexpr int kVectorBytes = 16;  // one load or store of a lane
constexpr int kLatentPerLane = kLatentDim / kWarpSize;  // 16
constexpr int kValuesPerVector = kVectorBytes / 2;      // 16-bit values
constexpr int kRopePerLane = kValuesPerVector;          // one vector
constexpr int kRopeLanes = kRopeDim / kRopePerLane;     // 8

// The FP8 layouts (byte offsets in a row, from kv_cache_format.h).
constexpr CacheRowFormat kFlat = row_format(KvCacheFormat::kFp8Flat);
constexpr CacheRowFormat kGroupScaled = row_format(KvCacheFormat::kFp8GroupScaled);
constexpr int kGroupValues = kGroupScaled.scale_group_values;    // 128
constexpr int kLanesPerGroup = kGroupValues / kLatentPerLane;     // 8
constexpr int kFlatRopeOffset = kFlat.rope_offset;                // 512: rope codes
constexpr int kGroupScaleOffset = kGroupScaled.scale_offset;      // 512: four float32 scales
constexpr int kGroupRopeOffset = kGroupScaled.rope_offset;        // 528: bf16 rope
constexpr std::uint32_t kF32MagnitudeMask = 0x7FFFFFFFu;

static_assert(kLatentPerLane == 2 * kValuesPerVector, "a lane's latent values: two vectors");
static_assert(kGroupRopeOffset % kVectorBytes == 0 && kFlatRopeOffset % 8 == 0);
static_assert(kFlat.latent_offset == 0 && kGroupScaled.latent_offset == 0);
static_assert(kLatentDim % kGroupValues == 0 && kLanesPerGroup * kLatentPerLane == kGroupValues);

template <class Element>
__device__ __forceinline__ float widen(std::uint32_t word, int half) {
  return static_cast<float>(
      Element::bitcast(static_cast<std::uint16_t>(word >> (16 * half))));
}

// Eight 16-bit inputs (one vector) as floats.
template <class Element>
__device__ __forceinline__ void widen8(const uint4& v, float (&out)[8]) {
  const std::uint32_t words[4] = {v.x, v.y, v.z, v.w};
#pragma unroll
  for (int i = 0; i < 8; ++i) out[i] = widen<Element>(words[i / 2], i % 2);
}

// Eight 16-bit inputs (one vector) as eight e4m3 codes of value / divisor, the first in the
// lowest byte; a divisor of 0 gives codes 0. Pair by pair, so that few values are live across
// the divisions.
template <class Element>
__device__ __forceinline__ uint2 quantize8(const uint4& v, float divisor) {
  const std::uint32_t in[4] = {v.x, v.y, v.z, v.w};
  std::uint32_t out[2];
#pragma unroll
  for (int w = 0; w < 2; ++w) {
    std::uint32_t pairs[2];
#pragma unroll
    for (int p = 0; p < 2; ++p) {
      const std::uint32_t word = in[2 * w + p];
      const float lo = divisor == 0.0f ? 0.0f : widen<Element>(word, 0) / divisor;
      const float hi = divisor == 0.0f ? 0.0f : widen<Element>(word, 1) / divisor;
      pairs[p] = arch::cvt_f32x2_to_e4m3x2(hi, lo);
    }
    out[w] = pairs[0] | (pairs[1] << 16);
  }
  return make_uint2(out[0], out[1]);
}

// Eight fp16 or bf16 values (one vector) as bf16, rounding fp16 to nearest even.
template <class Element>
__device__ __forceinline__ uint4 to_bf16x8(const uint4& v) {
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    return v;
  } else {
    float x[8];
    widen8<Element>(v, x);
    std::uint32_t words[4];
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      const __nv_bfloat162 pair = __floats2bfloat162_rn(x[2 * i], x[2 * i + 1]);
      __builtin_memcpy(&words[i], &pair, sizeof(words[i]));
    }
    return make_uint4(words[0], words[1], words[2], words[3]);
  }
}

__device__ __forceinline__ std::uint32_t float_bits(float x) {
  std::uint32_t bits;
  __builtin_memcpy(&bits, &x, sizeof(bits));
  return bits;
}

__device__ __forceinline__ float bits_float(std::uint32_t bits) {
  float x;
  __builtin_memcpy(&x, &bits, sizeof(x));
  return x;
}

// Largest magnitude of the lane's sixteen latent values, as bits (the order of non-negative
// floats' bit patterns is their order, and a NaN's is above every value's).
template <class Element>
__device__ __forceinline__ std::uint32_t max_magnitude_bits(const uint4& lo, const uint4& hi) {
  const std::uint32_t words[8] = {lo.x, lo.y, lo.z, lo.w, hi.x, hi.y, hi.z, hi.w};
  std::uint32_t max_bits = 0;
#pragma unroll
  for (int i = 0; i < kLatentPerLane; ++i) {
    const std::uint32_t bits = float_bits(widen<Element>(words[i / 2], i % 2)) & kF32MagnitudeMask;
    max_bits = bits > max_bits ? bits : max_bits;
  }
  return max_bits;
}

// Largest magnitude over the lanes of a scale group, as bits (a NaN is larger than everything).
__device__ __forceinline__ std::uint32_t group_max_bits(std::uint32_t bits) {
#pragma unroll
  for (int distance = kLanesPerGroup / 2; distance > 0; distance /= 2) {
    const std::uint32_t other = __shfl_xor_sync(kFullWarpMask, bits, distance);
    bits = other > bits ? other : bits;
  }
  return bits;
}

}  // namespace writer

template <class Element, KvCacheFormat Format>
__global__ void __launch_bounds__(writer::kThreads)
    vesk_write_kv_cache_kernel(Vesk_write_kv_cache_params params) {
  using namespace writer;
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  // The attention kernel that follows in a decode step is a programmatic dependent launch: let
  // it launch now, so that its launch overlaps this grid. It waits (griddepcontrol.wait) for
  // this grid's completion, and with it every row stored here, before its first global access.
  arch::griddep_launch_dependents();
  const int lane = static_cast<int>(threadIdx.x) % kWarpSize;
  const int token = static_cast<int>(blockIdx.x) * kTokensPerBlock +
                    static_cast<int>(threadIdx.x) / kWarpSize;
  // Both exits are uniform across the warp, which the scale group's shuffles need.
  if (token >= params.num_tokens) return;
  const int64_t slot = arch::ld_global(params.slot_mapping_ptr + token);
  if (slot == kPaddingSlot) return;
  VESK_DEVICE_ASSERT(slot >= 0 && slot < params.num_slots);

  using CacheElement = std::conditional_t<Format == KvCacheFormat::kPlain16, Element, std::uint8_t>;
  const int64_t page = slot >> params.page_size_log2;
  const int64_t row = slot & ((int64_t{1} << params.page_size_log2) - 1);
  char* const dst = reinterpret_cast<char*>(static_cast<CacheElement*>(params.kcache_ptr) +
                                            page * params.kcache_page_stride +
                                            row * params.kcache_row_stride);
  const uint4* const latent = reinterpret_cast<const uint4*>(
      static_cast<const Element*>(params.latent_ptr) + token * params.latent_row_stride +
      lane * kLatentPerLane);
  const uint4* const rope = reinterpret_cast<const uint4*>(
      static_cast<const Element*>(params.rope_ptr) + token * params.rope_row_stride +
      lane * kRopePerLane);
  const uint4 latent_lo = arch::ld_global(latent), latent_hi = arch::ld_global(latent + 1);
  const bool rope_lane = lane < kRopeLanes;

  if constexpr (Format == KvCacheFormat::kPlain16) {
    uint4* const out = reinterpret_cast<uint4*>(dst);
    arch::st_global(out + 2 * lane, latent_lo);
    arch::st_global(out + 2 * lane + 1, latent_hi);
    if (rope_lane) {
      arch::st_global(out + kLatentDim / kValuesPerVector + lane, arch::ld_global(rope));
    }
    return;
  }

  float divisor;
  if constexpr (Format == KvCacheFormat::kFp8Flat) {
    divisor = params.k_scale;
  } else {
    const float scale =
        bits_float(group_max_bits(max_magnitude_bits<Element>(latent_lo, latent_hi))) /
        kE4m3MaxFinite;
    if (lane % kLanesPerGroup == 0) {
      arch::st_global(reinterpret_cast<float*>(dst + kGroupScaleOffset) + lane / kLanesPerGroup,
                      scale);
    }
    divisor = scale;
  }
  const uint2 codes_lo = quantize8<Element>(latent_lo, divisor);
  const uint2 codes_hi = quantize8<Element>(latent_hi, divisor);
  arch::st_global(reinterpret_cast<uint4*>(dst) + lane,
                  make_uint4(codes_lo.x, codes_lo.y, codes_hi.x, codes_hi.y));

  if (!rope_lane) return;
  if constexpr (Format == KvCacheFormat::kFp8Flat) {
    arch::st_global(reinterpret_cast<uint2*>(dst + kFlatRopeOffset) + lane,
                    quantize8<Element>(arch::ld_global(rope), divisor));
  } else {
    arch::st_global(reinterpret_cast<uint4*>(dst + kGroupRopeOffset) + lane,
                    to_bf16x8<Element>(arch::ld_global(rope)));
  }
}

}  // namespace vesk

template <typename Element, KvCacheFormat Format>
void run_write_kv_cache(Vesk_write_kv_cache_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.num_tokens > 0);
  VESK_HOST_ASSERT(vesk::is_page_size(params.page_block_size) &&
                   params.page_block_size == 1 << params.page_size_log2);
  const int blocks =
      (params.num_tokens + vesk::writer::kTokensPerBlock - 1) / vesk::writer::kTokensPerBlock;
  vesk::platform::launch(vesk::vesk_write_kv_cache_kernel<Element, Format>,
                         "vesk_write_kv_cache_kernel", dim3(blocks, 1, 1),
                         dim3(vesk::writer::kThreads, 1, 1), 0, stream, params);
  VESK_CHECK_LAST_LAUNCH();
}

template void run_write_kv_cache<cutlass::bfloat16_t, KvCacheFormat::kPlain16>(
    Vesk_write_kv_cache_params&, cudaStream_t);
template void run_write_kv_cache<cutlass::half_t, KvCacheFormat::kPlain16>(
    Vesk_write_kv_cache_params&, cudaStream_t);
template void run_write_kv_cache<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>(
    Vesk_write_kv_cache_params&, cudaStream_t);
template void run_write_kv_cache<cutlass::half_t, KvCacheFormat::kFp8Flat>(
    Vesk_write_kv_cache_params&, cudaStream_t);
template void run_write_kv_cache<cutlass::bfloat16_t, KvCacheFormat::kFp8GroupScaled>(
    Vesk_write_kv_cache_params&, cudaStream_t);
template void run_write_kv_cache<cutlass::half_t, KvCacheFormat::kFp8GroupScaled>(
    Vesk_write_kv_cache_params&, cudaStream_t);
