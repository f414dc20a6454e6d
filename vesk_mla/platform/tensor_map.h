// Platform layer, host side: building the tensor map of a bulk tensor copy (cuTensorMapEncodeTiled).
// The simulated side is the simulated device's twin of the encoder; the real side reaches the
// driver's encoder through the runtime's entry-point query at its first use, so that the module
// links no driver library and still loads where there is no driver (the call then returns
// CUDA_ERROR_NOT_FOUND).
#pragma once

#include <cuda.h>

#if defined(VESK_SIMULATED_DEVICE)
#include "vsim/tensor_map.h"
#else
#include <cuda_runtime.h>
#endif

namespace vesk::platform {

// The driver's minimum version that has the tiled encoder with this signature.
constexpr int kTensorMapEncoderDriverVersion = 12000;

inline CUresult encode_tensor_map_tiled(CUtensorMap* map, CUtensorMapDataType dtype,
                                        cuuint32_t rank, void* global_address,
                                        const cuuint64_t* global_dim,
                                        const cuuint64_t* global_strides,
                                        const cuuint32_t* box_dim,
                                        const cuuint32_t* element_strides,
                                        CUtensorMapInterleave interleave,
                                        CUtensorMapSwizzle swizzle,
                                        CUtensorMapL2promotion l2_promotion,
                                        CUtensorMapFloatOOBfill oob_fill) {
#if defined(VESK_SIMULATED_DEVICE)
  return ::vsim::tensor_map_encode_tiled(map, dtype, rank, global_address, global_dim,
                                         global_strides, box_dim, element_strides, interleave,
                                         swizzle, l2_promotion, oob_fill);
#else
  using Encoder = CUresult (*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*,
                               const cuuint64_t*, const cuuint64_t*, const cuuint32_t*,
                               const cuuint32_t*, CUtensorMapInterleave, CUtensorMapSwizzle,
                               CUtensorMapL2promotion, CUtensorMapFloatOOBfill);
  static const Encoder encoder = [] {
    void* fn = nullptr;
    cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
    const cudaError_t err =
        cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn,
                                         kTensorMapEncoderDriverVersion, cudaEnableDefault, &found);
    if (err != cudaSuccess || found != cudaDriverEntryPointSuccess) {
      (void)cudaGetLastError();  // the failed query is not the caller's error
      return static_cast<Encoder>(nullptr);
    }
    return reinterpret_cast<Encoder>(fn);
  }();
  if (encoder == nullptr) return CUDA_ERROR_NOT_FOUND;
  return encoder(map, dtype, rank, global_address, global_dim, global_strides, box_dim,
                 element_strides, interleave, swizzle, l2_promotion, oob_fill);
#endif
}

}  // namespace vesk::platform
