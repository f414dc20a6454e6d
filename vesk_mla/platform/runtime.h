// Platform layer, kernel side: launching kernels, their attributes, the buffers they may touch
// and the runtime's error reporting. The real side is the CUDA runtime; the simulated side is
// the simulated device.
// Launchers use only these names, so they read the same in both builds.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#if defined(VESK_SIMULATED_DEVICE)
#include "vsim/runtime.h"
#else
#include <cuda_runtime.h>
#endif

namespace vesk::platform {

// ---------------------------------------------------------------- device buffers
// The buffers that the kernels of a call may touch, registered for the launches made while the
// object lives: the host operators name every tensor of the call (inputs, outputs and scratch,
// each with its whole storage), tests their host vectors. The simulated device checks every
// global access of those launches against them; on the GPU the object does nothing.
//   const vesk::platform::DeviceBuffers buffers{{"q", q}, {"kcache", kcache}, ...};
struct DeviceBuffer {
  const char* name;
  const void* base;
  std::size_t bytes;
};

// How an object names its memory: specialised for std::vector here and for at::Tensor in
// torch_device.h.
template <class T>
struct DeviceBufferOf;

template <class T, class A>
struct DeviceBufferOf<std::vector<T, A>> {
  static DeviceBuffer of(const char* name, const std::vector<T, A>& v) {
    return {name, v.data(), v.size() * sizeof(T)};
  }
};

class DeviceBuffers {
 public:
  struct Item {
    DeviceBuffer buffer;
    Item(const char* name, const void* base, std::size_t bytes) : buffer{name, base, bytes} {}
    template <class T>
    Item(const char* name, const T& object) : buffer(DeviceBufferOf<T>::of(name, object)) {}
  };

#if defined(VESK_SIMULATED_DEVICE)
  DeviceBuffers(std::initializer_list<Item> items) : registration_(convert(items)) {}

 private:
  static std::vector<::vsim::GlobalBuffer> convert(std::initializer_list<Item> items) {
    std::vector<::vsim::GlobalBuffer> buffers;
    buffers.reserve(items.size());
    for (const Item& i : items) buffers.push_back({i.buffer.name, i.buffer.base, i.buffer.bytes});
    return buffers;
  }
  ::vsim::GlobalBuffers registration_;
#else
  DeviceBuffers(std::initializer_list<Item>) {}
#endif
};

// ---------------------------------------------------------------- launches with attributes
// launch_ex(kernel, name, options, grid, block, dynamic_smem, stream, args...): a launch with
// a cluster shape and/or programmatic stream serialization (the launch may overlap the kernel
// before it on the stream, see arch.h's dependent launches), through cudaLaunchKernelEx's
// attribute list in both builds. The launch's errors are returned (and left for get_last_error).
struct LaunchOptions {
  dim3 cluster{1, 1, 1};
  bool programmatic_stream_serialization = false;
};

// A programmatic dependent launch without a cluster: the kernel may start while the grid before
// it on the stream still runs, and waits for it (griddep_wait) before touching global memory.
inline LaunchOptions dependent_launch() {
  LaunchOptions options;
  options.programmatic_stream_serialization = true;
  return options;
}

struct LaunchAttributeList {
  cudaLaunchAttribute attrs[2];
  unsigned count = 0;
  explicit LaunchAttributeList(const LaunchOptions& o) {
    if (o.cluster.x * o.cluster.y * o.cluster.z != 1) {
      cudaLaunchAttribute& a = attrs[count++];
      a = cudaLaunchAttribute{};
      a.id = cudaLaunchAttributeClusterDimension;
      a.val.clusterDim.x = o.cluster.x;
      a.val.clusterDim.y = o.cluster.y;
      a.val.clusterDim.z = o.cluster.z;
    }
    if (o.programmatic_stream_serialization) {
      cudaLaunchAttribute& a = attrs[count++];
      a = cudaLaunchAttribute{};
      a.id = cudaLaunchAttributeProgrammaticStreamSerialization;
      a.val.programmaticStreamSerializationAllowed = 1;
    }
  }
};

template <class... Params, class... Args>
inline cudaError_t launch_ex(void (*kernel)(Params...), const char* name,
                             const LaunchOptions& options, dim3 grid, dim3 block,
                             std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  LaunchAttributeList list(options);
  // Positional: the simulated build's CUDA words (gridDim, blockDim) are macros.
  cudaLaunchConfig_t config{grid, block, dynamic_smem, stream, list.attrs, list.count};
#if defined(VESK_SIMULATED_DEVICE)
  return ::vsim::launch_named_kernel_ex(name, config, kernel, std::forward<Args>(args)...);
#else
  (void)name;
  return cudaLaunchKernelEx(&config, kernel, std::forward<Args>(args)...);
#endif
}

// ---------------------------------------------------------------- launches
// launch(kernel, name, grid, block, dynamic_smem, stream, args...): name is the kernel's name in
// the simulated device's fault reports.
#if defined(VESK_SIMULATED_DEVICE)

template <class... Params, class... Args>
inline cudaError_t launch(void (*kernel)(Params...), const char* name, dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  return ::vsim::launch_named_kernel(name, kernel, grid, block, dynamic_smem, stream,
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
inline cudaError_t launch(void (*kernel)(Params...), const char* /*name*/, dim3 grid, dim3 block,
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
