// What the simulated device's kernel tests share: a one-block launch that returns the fault (if
// any) with its report, and the landing setting of asynchronous copies for the length of a scope.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vsim/hopper.h"
#include "vsim/runtime.h"

namespace vesk_test {

struct Outcome {
  cudaError_t error;
  std::string report;
};

// Launches kernel as one block of `threads` with `smem` bytes of dynamic shared memory on a fresh
// device and waits for it; the report is the fault's (empty without one).
template <class... Params, class... Args>
Outcome run_kernel(void (*kernel)(Params...), int threads, std::size_t smem, Args... args) {
  vsim::reset_device();
  EXPECT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(kernel),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(smem)),
            cudaSuccess);
  EXPECT_EQ(vsim::launch_kernel(kernel, dim3(1), dim3(threads), smem, cudaStream_t{}, args...),
            cudaSuccess);
  Outcome out{vsim::synchronize(), ""};
  if (out.error != cudaSuccess) out.report = vsim::last_fault_report();
  vsim::reset_device();
  return out;
}

// Sets when asynchronous copies land; the default (at the covering wait) is back when the scope
// ends.
class LandingSetting {
 public:
  LandingSetting(vsim::AsyncCopyLanding mode, std::uint64_t seed) {
    vsim::set_async_copy_landing(mode, seed);
  }
  ~LandingSetting() { vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kAtWait); }
  LandingSetting(const LandingSetting&) = delete;
  LandingSetting& operator=(const LandingSetting&) = delete;
};

}  // namespace vesk_test
