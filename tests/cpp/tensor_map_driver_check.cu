// The real build's tensor-map encoder (vesk/platform/tensor_map.h) on this machine: with a driver
// the encoding of a valid map succeeds and leaves no runtime error behind; without one the call
// returns CUDA_ERROR_NOT_FOUND instead of failing to load or crashing (the runtime then answers
// every call with its missing-driver error, as it does for any first call). Exit status 0 for
// either.
#include <cstdio>

#include <cuda_runtime.h>

#include "platform/tensor_map.h"

int main() {
  alignas(256) static unsigned short tensor[64 * 64];
  CUtensorMap map;
  const cuuint64_t dims[2] = {64, 64};
  const cuuint64_t strides[1] = {128};
  const cuuint32_t box[2] = {64, 8};
  const cuuint32_t ones[2] = {1, 1};
  const CUresult r = vesk::platform::encode_tensor_map_tiled(
      &map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, tensor, dims, strides, box, ones,
      CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_NONE,
      CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  const cudaError_t left = cudaGetLastError();
  std::printf("encode: %d, runtime error left: %d\n", static_cast<int>(r),
              static_cast<int>(left));
  const bool ok = (r == CUDA_SUCCESS && left == cudaSuccess) || r == CUDA_ERROR_NOT_FOUND;
  return ok ? 0 : 1;
}
