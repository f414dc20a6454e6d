// Tensor maps of the simulated device: a host twin of the driver's cuTensorMapEncodeTiled with the
// driver's argument rules, the decoding of a map by the bulk tensor copies, and the pure placement
// functions of a box in shared memory (tests hold them against CuTe's layouts).
//
// The twin accepts exactly what the driver documents for tiled maps: the map 64-byte aligned;
// rank 1..5 (3..5 when interleaved); the base 16-byte aligned (32 with 32-byte interleave);
// every global dimension in 1..2^32; the rank - 1 byte strides multiples of 16 (32 with 32-byte
// interleave) below 2^40; every box dimension in 1..256, the inner one times the element size a
// multiple of 16 bytes when not interleaved and at most the swizzle span when swizzled; element
// strides in 1..8; 32-byte interleave only with the 32-byte swizzle; the NaN out-of-bound fill
// only for floating-point types. It returns CUDA_ERROR_INVALID_VALUE otherwise (the reason is in
// last_tensor_map_error()), and CUDA_ERROR_NOT_SUPPORTED for valid maps the simulated copies do
// not model (interleaved layouts, the packed 4- and 6-bit types, the 128-byte swizzles with 32-
// and 64-byte atoms, the NaN fill, element strides other than 1, a swizzled box whose inner
// dimension is narrower than the swizzle span).
//
// The map's 128 bytes hold the arguments in the twin's own encoding (the driver's is opaque):
// a copy faults on bytes that no encoding made.
#pragma once

#include <cstdint>

#include <cuda.h>

namespace vsim {

constexpr int kTensorMapMaxRank = 5;
constexpr std::uint32_t kTensorMapBytes = 128;
constexpr std::uint32_t kTensorMapAlignment = 64;
constexpr std::uint32_t kTensorMapMaxBox = 256;
constexpr std::uint32_t kTensorMapMaxElementStride = 8;
constexpr std::uint32_t kTensorMapStrideGranule = 16;
constexpr std::uint32_t kTensorMapBaseAlignment = 16;
constexpr std::uint64_t kTensorMapMaxDim = std::uint64_t{1} << 32;
constexpr std::uint64_t kTensorMapMaxStride = std::uint64_t{1} << 40;

struct TensorMapFields {
  CUtensorMapDataType dtype = CU_TENSOR_MAP_DATA_TYPE_UINT8;
  std::uint32_t rank = 0;
  std::uint32_t element_bytes = 0;
  std::uint64_t base = 0;
  std::uint64_t dims[kTensorMapMaxRank] = {};
  std::uint64_t strides[kTensorMapMaxRank] = {};  // bytes; strides[0] is the element size
  std::uint32_t box[kTensorMapMaxRank] = {};
  std::uint32_t element_strides[kTensorMapMaxRank] = {};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
  CUtensorMapL2promotion l2_promotion = CU_TENSOR_MAP_L2_PROMOTION_NONE;
  CUtensorMapFloatOOBfill oob_fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
};

// cuTensorMapEncodeTiled's twin (same parameters, same rules).
CUresult tensor_map_encode_tiled(CUtensorMap* map, CUtensorMapDataType dtype, cuuint32_t rank,
                                 void* global_address, const cuuint64_t* global_dim,
                                 const cuuint64_t* global_strides, const cuuint32_t* box_dim,
                                 const cuuint32_t* element_strides,
                                 CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                 CUtensorMapL2promotion l2_promotion,
                                 CUtensorMapFloatOOBfill oob_fill);

// Why the calling host thread's last encoding failed ("" after a success).
const char* last_tensor_map_error();

// The fields of a map made by the twin; false for bytes that no encoding made.
bool decode_tensor_map(const void* map, TensorMapFields* fields);

// Bytes of one element of a type (0 for the packed types).
std::uint32_t tensor_map_element_bytes(CUtensorMapDataType dtype);

// ---------------------------------------------------------------- placement (pure)
// The swizzle span in bytes (0: no swizzle) and the alignment a swizzled box's destination needs
// for its pattern to start at the box (the pattern repeats every 8 spans).
constexpr std::uint32_t kSwizzleChunkBytes = 16;
constexpr std::uint32_t kSwizzleRepeatLines = 8;
constexpr std::uint32_t swizzle_span_bytes(CUtensorMapSwizzle s) {
  return s == CU_TENSOR_MAP_SWIZZLE_32B    ? 32u
         : s == CU_TENSOR_MAP_SWIZZLE_64B  ? 64u
         : s == CU_TENSOR_MAP_SWIZZLE_128B ? 128u
                                           : 0u;
}
constexpr std::uint32_t swizzle_dst_alignment(CUtensorMapSwizzle s) {
  return swizzle_span_bytes(s) == 0 ? 128u : swizzle_span_bytes(s) * kSwizzleRepeatLines;
}

// The shared address at which the byte at shared address `addr` of the unswizzled box lands: the
// 16-byte chunk index inside the span is XORed with the span-line index modulo the chunks per
// span (CuTe's Swizzle<1,4,3>, <2,4,3>, <3,4,3> on byte addresses for 32, 64 and 128 bytes).
constexpr std::uint32_t tensor_map_swizzle(CUtensorMapSwizzle s, std::uint32_t addr) {
  const std::uint32_t span = swizzle_span_bytes(s);
  if (span == 0) return addr;
  const std::uint32_t chunk_mask = (span / kSwizzleChunkBytes - 1) * kSwizzleChunkBytes;
  return addr ^ ((addr >> 3) & chunk_mask);
}

}  // namespace vsim
