// The test kernel of mma_test_kernel.h for sm_90a: compiled to a cubin by a CTest test that fails
// on register spills or local-memory use (the kernel must fit the register budget the attention
// kernel relies on).
#include "mma_test_kernel.h"

namespace vesk_test {

template __global__ void mma_test_kernel<cutlass::bfloat16_t, MmaFault::kNone>(
    MmaTestParams<cutlass::bfloat16_t>);
template __global__ void mma_test_kernel<cutlass::half_t, MmaFault::kNone>(
    MmaTestParams<cutlass::half_t>);

}  // namespace vesk_test
