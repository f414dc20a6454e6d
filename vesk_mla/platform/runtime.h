// Platform layer, kernel side: launching kernels, their attributes and the runtime's error
// reporting. The real side is the CUDA runtime; the simulated side is the simulated device.
// Launchers use only these names, so they read the same in both builds.
#pragma once

#include <cstddef>

#if defined(VESK_SIMULATED_DEVICE)
#include "vsim/runtime.h"
#else
#include <cuda_runtime.h>
#endif

namespace vesk::platform {

#if defined(VESK_SIMULATED_DEVICE)

template <class... Params, class... Args>
inline cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  return ::vsim::launch_kernel(kernel, grid, block, dynamic_smem, stream,
                               std::forward<Args>(args)...);
}

template <class Kernel>
inline cudaError_t set_max_dynamic_smem(Kernel* kernel, int bytes) {
  return ::vsim::func_set_attribute(reinterpret_cast<const void*>(kernel),
                                    cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

inline cudaError_t get_last_error() { return ::vsim::get_last_error(); }
inline const char* error_string(cudaError_t err) { return ::vsim::get_error_string(err); }

#else

// Launches through the kernel's host stub; the launch's own errors are left for
// get_last_error(), as after a triple-chevron launch.
template <class... Params, class... Args>
inline cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  kernel<<<grid, block, dynamic_smem, stream>>>(std::forward<Args>(args)...);
  return cudaSuccess;
}

template <class Kernel>
inline cudaError_t set_max_dynamic_smem(Kernel* kernel, int bytes) {
  return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

inline cudaError_t get_last_error() { return cudaGetLastError(); }
inline const char* error_string(cudaError_t err) { return cudaGetErrorString(err); }

#endif

}  // namespace vesk::platform
