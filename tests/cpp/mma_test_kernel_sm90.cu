// The test kernels of mma_test_kernel.h and mma_test_kernel_e4m3.h for sm_90a: compiled to a
// cubin by a CTest test that fails on register spills or local-memory use (the kernels must fit
// the register budget the attention kernel relies on) and requires the warpgroup multiplies of
// every type in the SASS.
#include "mma_test_kernel.h"
#include "mma_test_kernel_e4m3.h"

namespace vesk_test {

template __global__ void mma_test_kernel<cutlass::bfloat16_t, MmaFault::kNone>(
    MmaTestParams<cutlass::bfloat16_t>);
template __global__ void mma_test_kernel<cutlass::half_t, MmaFault::kNone>(
    MmaTestParams<cutlass::half_t>);

// The e4m3 multiplies at the widths the architecture layer promises to instantiate.
#define VESK_E4M3_TEST_KERNELS(N)                                                  \
  template __global__ void e4m3::mma_e4m3_test_kernel<N, e4m3::Form::kSS>(e4m3::Params); \
  template __global__ void e4m3::mma_e4m3_test_kernel<N, e4m3::Form::kRS>(e4m3::Params);
VESK_E4M3_TEST_KERNELS(16)
VESK_E4M3_TEST_KERNELS(32)
VESK_E4M3_TEST_KERNELS(64)
VESK_E4M3_TEST_KERNELS(128)
VESK_E4M3_TEST_KERNELS(256)
#undef VESK_E4M3_TEST_KERNELS

}  // namespace vesk_test
