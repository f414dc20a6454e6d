// Platform layer, operator side: everything the host operators need to know about "the device"
// — its properties, which tensors live on it, the device guard and the current stream. The real
// side is PyTorch's CUDA backend; the simulated side maps the device to CPU tensors and the
// simulated device's properties.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "platform/runtime.h"

#if defined(VESK_SIMULATED_DEVICE)
#include "vsim/runtime.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace vesk::platform {

// A tensor's device buffer is its whole storage (a view names the storage it lives in).
template <>
struct DeviceBufferOf<at::Tensor> {
  static DeviceBuffer of(const char* name, const at::Tensor& t) {
    return {name, t.storage().data(), t.storage().nbytes()};
  }
};

struct DeviceProperties {
  int major;
  int minor;
  int multiprocessor_count;
};

#if defined(VESK_SIMULATED_DEVICE)

inline DeviceProperties current_device_properties() {
  return {vsim::kComputeCapabilityMajor, vsim::kComputeCapabilityMinor, vsim::sm_count()};
}

// The simulated device's memory is host memory: its tensors are CPU tensors.
inline bool is_device_tensor(const at::Tensor& t) { return t.is_cpu(); }

// One simulated device: nothing to switch.
class DeviceGuard {
 public:
  explicit DeviceGuard(const at::Tensor&) {}
};

inline cudaStream_t current_stream() { return nullptr; }

// The simulated stream runs each kernel to completion at launch, so the end of an operator call
// is a synchronising point: a fault inside a kernel (device assertion, deadlock, misused
// instruction) surfaces here as an error instead of passing silently.
inline void finish_call() {
  cudaError_t err = vsim::synchronize();
  TORCH_CHECK(err == cudaSuccess, "simulated device: ", vsim::get_error_string(err), "\n",
              vsim::last_fault_report());
}

#else

inline DeviceProperties current_device_properties() {
  const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
  return {prop->major, prop->minor, prop->multiProcessorCount};
}

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

class DeviceGuard {
 public:
  explicit DeviceGuard(const at::Tensor& t) : guard_(t.device()) {}

 private:
  c10::cuda::CUDAGuard guard_;
};

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

// Nothing is synchronised on the host: results are valid in stream order.
inline void finish_call() {}

#endif

}  // namespace vesk::platform
