// The host twin of cuTensorMapEncodeTiled and the decoding of its maps.
#include "vsim/tensor_map.h"

#include <cstring>
#include <string>

namespace vsim {
namespace {

// The twin's encoding of a map: a tag, then the fields. It fits the map's 128 bytes.
constexpr std::uint64_t kTag = 0x70616d54'6d697376ull;  // "vsimTmap"
// Dimensions and box sizes are stored minus one so that their largest values fit: a box of 256
// becomes 255 in a byte, and a dimension of 2^32 fits in 32 bits. There is one stride fewer than
// dimensions, because the innermost stride is the element size and is rebuilt on decoding.
struct Encoded {
  std::uint64_t tag;
  std::uint64_t base;
  std::uint64_t strides[kTensorMapMaxRank - 1];
  std::uint32_t dims_minus_one[kTensorMapMaxRank];
  std::uint8_t box_minus_one[kTensorMapMaxRank];
  std::uint8_t element_strides[kTensorMapMaxRank];
  std::uint8_t rank;
  std::uint8_t dtype;
  std::uint8_t interleave;
  std::uint8_t swizzle;
  std::uint8_t l2_promotion;
  std::uint8_t oob_fill;
  // Has to stay the last eight bytes of the struct, since checksum() covers all words but the
  // final one.
  std::uint64_t check;  // the other words XORed with the tag, against stray bytes
};
// The encoder copies a whole Encoded into the caller's map, so a field added here must not push
// the struct past the map's size.
static_assert(sizeof(Encoded) <= kTensorMapBytes, "the encoding fits a tensor map");
static_assert(sizeof(CUtensorMap) == kTensorMapBytes, "CUtensorMap is 128 bytes");

// One message per host thread, so encodes running at the same time do not overwrite each other's
// text.
thread_local std::string last_error;

// Each word is XORed in and the sum then multiplied, so the order of the words matters as well as
// their bits. Encoder and decoder must both use this function over the same layout.
std::uint64_t checksum(const Encoded& e) {
  std::uint64_t words[sizeof(Encoded) / 8 - 1];
  std::memcpy(words, &e, sizeof words);
  std::uint64_t sum = kTag;
  for (std::uint64_t w : words) sum = (sum ^ w) * 0x100000001b3ull;
  return sum;
}

// Whether an enumerator given as a parameter lies within [first, last] of its enumeration.
template <class Enum>
bool enum_in_range(Enum value, Enum first, Enum last) {
  // The enumerators are compared as integers, because a caller can pass a number that names none
  // of them.
  return static_cast<int>(value) >= static_cast<int>(first) &&
         static_cast<int>(value) <= static_cast<int>(last);
}

// Stores the reason and returns the code in one expression, so that a failed check can simply
// return it.
CUresult invalid(const std::string& why) {
  last_error = "cuTensorMapEncodeTiled: " + why;
  return CUDA_ERROR_INVALID_VALUE;
}

// Kept apart from invalid() so that a caller can tell a malformed map from a well-formed one that
// this device cannot copy.
CUresult unsupported(const std::string& why) {
  last_error = "cuTensorMapEncodeTiled: " + why + " (a valid map that the simulated device's "
               "bulk copies do not model)";
  return CUDA_ERROR_NOT_SUPPORTED;
}

bool is_float(CUtensorMapDataType t) {
  switch (t) {
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ:
      return true;
    default:
      return false;
  }
}

bool is_packed(CUtensorMapDataType t) {
  return t == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B || t == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B ||
         t == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B;
}

std::string dim_text(const char* what, cuuint32_t i) {
  return std::string(what) + "[" + std::to_string(i) + "]";
}

}  // namespace

// A result of 0 stands for the packed types, whose elements are not a whole number of bytes, and
// for unknown values. Callers must test for it before using the size in a product.
std::uint32_t tensor_map_element_bytes(CUtensorMapDataType dtype) {
  switch (dtype) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: return 1;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: return 2;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return 4;
    case CU_TENSOR_MAP_DATA_TYPE_UINT64:
    case CU_TENSOR_MAP_DATA_TYPE_INT64:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}

// The pointer refers to this thread's string, so it holds good only until the thread's next
// encode, which clears or replaces the text. After a successful encode it is an empty string.
const char* last_tensor_map_error() { return last_error.c_str(); }

// The checks run in two stages, first what makes a map invalid and then what the simulation lacks,
// so a map failing both is reported as invalid. The output is written after the last check, so a
// failed call leaves *map as it was.
CUresult tensor_map_encode_tiled(CUtensorMap* map, CUtensorMapDataType dtype, cuuint32_t rank,
                                 void* global_address, const cuuint64_t* global_dim,
                                 const cuuint64_t* global_strides, const cuuint32_t* box_dim,
                                 const cuuint32_t* element_strides,
                                 CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                 CUtensorMapL2promotion l2_promotion,
                                 CUtensorMapFloatOOBfill oob_fill) {
  last_error.clear();
  if (map == nullptr || reinterpret_cast<std::uintptr_t>(map) % kTensorMapAlignment != 0)
    return invalid("tensorMap must be a 64-byte aligned object");
  if (!enum_in_range(dtype, CU_TENSOR_MAP_DATA_TYPE_UINT8, CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B))
    return invalid("tensorDataType " + std::to_string(static_cast<int>(dtype)) +
                   " is not a CUtensorMapDataType");
  if (!enum_in_range(interleave, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_INTERLEAVE_32B))
    return invalid("interleave is not a CUtensorMapInterleave");
  if (!enum_in_range(swizzle, CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_SWIZZLE_128B_ATOM_64B))
    return invalid("swizzle is not a CUtensorMapSwizzle");
  if (!enum_in_range(l2_promotion, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                     CU_TENSOR_MAP_L2_PROMOTION_L2_256B))
    return invalid("l2Promotion is not a CUtensorMapL2promotion");
  if (!enum_in_range(oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE,
                     CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA))
    return invalid("oobFill is not a CUtensorMapFloatOOBfill");
  const bool interleaved = interleave != CU_TENSOR_MAP_INTERLEAVE_NONE;
  // The rank must be known to be in range before the arrays are looked at, since it bounds the
  // loops over them and the fields of Encoded.
  if (rank < 1 || rank > kTensorMapMaxRank)
    return invalid("tensorRank " + std::to_string(rank) + " is outside 1..5");
  if (interleaved && rank < 3)
    return invalid("tensorRank " + std::to_string(rank) + " is below 3 for an interleaved map");
  // A map of rank 1 has no outer strides, so a null stride array is accepted for it.
  if (global_dim == nullptr || box_dim == nullptr || element_strides == nullptr ||
      (rank > 1 && global_strides == nullptr))
    return invalid("a null array argument");
  // These cases raise the required alignment of both the base address and the strides to 32 bytes.
  const bool wide_alignment = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ||
                              dtype == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B ||
                              dtype == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B;
  const std::uint64_t base_alignment = wide_alignment ? 32 : kTensorMapBaseAlignment;
  const auto base = reinterpret_cast<std::uintptr_t>(global_address);
  if (base % base_alignment != 0)
    return invalid("globalAddress " + std::to_string(base) + " is not " +
                   std::to_string(base_alignment) + "-byte aligned");
  for (cuuint32_t i = 0; i < rank; ++i)
    if (global_dim[i] == 0 || global_dim[i] > kTensorMapMaxDim)
      return invalid(dim_text("globalDim", i) + " = " + std::to_string(global_dim[i]) +
                     " is outside 1..2^32");
  if (dtype == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B && global_dim[0] % 2 != 0)
    return invalid("globalDim[0] of 16U4_ALIGN8B is not a multiple of 2");
  if ((dtype == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B ||
       dtype == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B) &&
      global_dim[0] % 128 != 0)
    return invalid("globalDim[0] of a 16-byte aligned packed type is not a multiple of 128");
  const std::uint64_t stride_granule = wide_alignment ? 32 : kTensorMapStrideGranule;
  // There are rank - 1 strides, entry i being the byte distance between neighbours in dimension i
  // + 1.
  for (cuuint32_t i = 0; i + 1 < rank; ++i)
    if (global_strides[i] % stride_granule != 0 || global_strides[i] >= kTensorMapMaxStride)
      return invalid(dim_text("globalStrides", i) + " = " + std::to_string(global_strides[i]) +
                     " is not a multiple of " + std::to_string(stride_granule) +
                     " below 2^40");
  const std::uint32_t element_bytes = tensor_map_element_bytes(dtype);
  for (cuuint32_t i = 0; i < rank; ++i) {
    if (box_dim[i] == 0 || box_dim[i] > kTensorMapMaxBox)
      return invalid(dim_text("boxDim", i) + " = " + std::to_string(box_dim[i]) +
                     " is outside 1..256");
    if (element_strides[i] == 0 || element_strides[i] > kTensorMapMaxElementStride)
      return invalid(dim_text("elementStrides", i) + " = " + std::to_string(element_strides[i]) +
                     " is outside 1..8");
  }
  if ((dtype == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B ||
       dtype == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B) &&
      box_dim[0] != 128)
    return invalid("boxDim[0] of a 16-byte aligned packed type is not 128");
  // Packed types have an element size of 0 here and interleaved maps are exempt, so neither goes
  // through the byte checks on the inner box.
  if (!interleaved && element_bytes != 0) {
    // Widened to 64 bits before the product. A box of 12 four-byte elements gives 48 bytes and
    // passes, while 3 two-byte elements give 6 and are refused.
    const std::uint64_t inner = std::uint64_t{box_dim[0]} * element_bytes;
    if (inner % kTensorMapStrideGranule != 0)
      return invalid("boxDim[0] x the element size = " + std::to_string(inner) +
                     " bytes is not a multiple of 16");
    // The 128-byte swizzle and the enumerators after it share a span of 128, and 0 means no limit.
    // A box of 36 four-byte elements is 144 bytes, so it passes the multiple-of-16 test but fails
    // here.
    const std::uint32_t span =
        swizzle == CU_TENSOR_MAP_SWIZZLE_NONE ? 0
        : swizzle >= CU_TENSOR_MAP_SWIZZLE_128B ? 128u
                                                : swizzle_span_bytes(swizzle);
    if (span != 0 && inner > span)
      return invalid("the inner box dimension of " + std::to_string(inner) +
                     " bytes exceeds the swizzle span of " + std::to_string(span) + " bytes");
  }
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_32B && swizzle != CU_TENSOR_MAP_SWIZZLE_32B)
    return invalid("32-byte interleave requires the 32-byte swizzle");
  if (dtype == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B && interleaved)
    return invalid("16U6_ALIGN16B requires interleave NONE");
  if (oob_fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA &&
      (!is_float(dtype) || is_packed(dtype)))
    return invalid("the NaN out-of-bound fill needs a floating-point type");

  // Valid; now what the simulated copies model.
  if (interleaved) return unsupported("an interleaved layout");
  // From here on element_bytes is nonzero, which the comparison with the swizzle span and the
  // strides rebuilt by the decoder depend on.
  if (element_bytes == 0) return unsupported("a packed sub-byte type");
  if (swizzle > CU_TENSOR_MAP_SWIZZLE_128B) return unsupported("a 128-byte swizzle of 32- or 64-byte atoms");
  if (oob_fill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) return unsupported("the NaN out-of-bound fill");
  // The earlier check allowed an inner box up to the span, whereas the copies need it to fill the
  // span: with a 128-byte swizzle and four-byte elements a box of 32 passes, while 16 is valid but
  // not supported.
  if (swizzle != CU_TENSOR_MAP_SWIZZLE_NONE &&
      std::uint64_t{box_dim[0]} * element_bytes != swizzle_span_bytes(swizzle))
    return unsupported("a swizzled box whose inner dimension is narrower than the swizzle span");
  // Starts at 1, so the innermost element stride may be any value from 1 to 8 and is stored as
  // given.
  for (cuuint32_t i = 1; i < rank; ++i)
    if (element_strides[i] != 1) return unsupported("an element stride other than 1");

  // Zeroed first, so that the entries of dimensions beyond the rank have a fixed value when the
  // checksum is taken.
  Encoded e{};
  e.tag = kTag;
  e.base = base;
  for (cuuint32_t i = 0; i + 1 < rank; ++i) e.strides[i] = global_strides[i];
  for (cuuint32_t i = 0; i < rank; ++i) {
    // The range checks above make these narrowings lossless: a dimension of 2^32 becomes
    // 0xffffffff, and a zero, which would wrap, has been refused.
    e.dims_minus_one[i] = static_cast<std::uint32_t>(global_dim[i] - 1);
    e.box_minus_one[i] = static_cast<std::uint8_t>(box_dim[i] - 1);
    e.element_strides[i] = static_cast<std::uint8_t>(element_strides[i]);
  }
  e.rank = static_cast<std::uint8_t>(rank);
  e.dtype = static_cast<std::uint8_t>(dtype);
  e.interleave = static_cast<std::uint8_t>(interleave);
  e.swizzle = static_cast<std::uint8_t>(swizzle);
  e.l2_promotion = static_cast<std::uint8_t>(l2_promotion);
  e.oob_fill = static_cast<std::uint8_t>(oob_fill);
  // Computed last, because a field changed after this would make decode_tensor_map reject the map.
  e.check = checksum(e);
  // The encoding may be shorter than the map, so the whole object is cleared first and no old
  // bytes remain behind it.
  std::memset(map, 0, sizeof(CUtensorMap));
  std::memcpy(map, &e, sizeof e);
  return CUDA_SUCCESS;
}

// Returns false and leaves *fields alone if the bytes do not hold a map written by the encoder
// above.
bool decode_tensor_map(const void* map, TensorMapFields* fields) {
  Encoded e;
  // Working on a copy means that the source needs no particular alignment, but sizeof(Encoded)
  // bytes must be readable there.
  std::memcpy(&e, map, sizeof e);
  if (e.tag != kTag || e.check != checksum(e) || e.rank < 1 || e.rank > kTensorMapMaxRank)
    return false;
  TensorMapFields f;
  f.dtype = static_cast<CUtensorMapDataType>(e.dtype);
  f.rank = e.rank;
  f.element_bytes = tensor_map_element_bytes(f.dtype);
  f.base = e.base;
  for (std::uint32_t i = 0; i < kTensorMapMaxRank; ++i) {
    // Dimensions beyond the rank read as size 1, box 1 and element stride 1, so code that loops
    // over the maximum rank passes through them once.
    const bool used = i < f.rank;
    f.dims[i] = used ? std::uint64_t{e.dims_minus_one[i]} + 1 : 1;
    f.box[i] = used ? std::uint32_t{e.box_minus_one[i]} + 1 : 1;
    f.element_strides[i] = used ? e.element_strides[i] : 1;
  }
  // Strides move up by one place against the encoded array: entry 0 is the element size and entry
  // i comes from the encoded entry i - 1.
  f.strides[0] = f.element_bytes;
  // Past the rank a stride continues as the previous stride times the previous dimension, so the
  // loop must run upwards. A rank 2 map of 100 x 50 four-byte elements with a row stride of 400
  // gets 4, 400, 20000, 20000 and 20000 for five dimensions.
  for (std::uint32_t i = 1; i < kTensorMapMaxRank; ++i)
    f.strides[i] = i < f.rank ? e.strides[i - 1] : f.strides[i - 1] * f.dims[i - 1];
  f.interleave = static_cast<CUtensorMapInterleave>(e.interleave);
  f.swizzle = static_cast<CUtensorMapSwizzle>(e.swizzle);
  f.l2_promotion = static_cast<CUtensorMapL2promotion>(e.l2_promotion);
  f.oob_fill = static_cast<CUtensorMapFloatOOBfill>(e.oob_fill);
  *fields = f;
  return true;
}

}  // namespace vsim
