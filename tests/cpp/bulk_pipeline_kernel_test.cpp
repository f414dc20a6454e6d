// The producer / consumer kernel of bulk_pipeline_kernel.h on the simulated device: every
// consumer sum against a float64 reference computed here from the tensor and the scales, in
// each landing setting (the copies land as late as allowed, at issue, or at random moments, and
// try_wait times out at random), and the barrier instructions' answers against the PTX ISA's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bulk_pipeline_kernel.h"
#include "platform/tensor_map.h"
#include "vsim/hopper.h"
#include "vsim/runtime.h"
#include "vsim/tensor_map.h"

namespace {

using vesk_test::kPipeBoxCols;
using vesk_test::kPipeBoxRows;
using vesk_test::kPipeColsPerThread;
using vesk_test::kPipeConsumers;
using E = cutlass::bfloat16_t;

constexpr int kSteps = 7;  // more than the ring's stages, an odd number of wraps
constexpr int kTensorRows = kSteps * kPipeBoxRows;

struct Landing {
  vsim::AsyncCopyLanding mode;
  std::uint64_t seed;
};

TEST(BulkPipelineKernel, ConsumersSeeEveryBoxAndScaleTheProducerStreamed) {
  std::vector<E> tensor(static_cast<std::size_t>(kTensorRows) * kPipeBoxCols);
  for (std::size_t i = 0; i < tensor.size(); ++i)
    tensor[i] = E(static_cast<float>(static_cast<int>(i * 37 % 29) - 14) * 0.25f);
  std::vector<float> scales(kTensorRows);
  for (int r = 0; r < kTensorRows; ++r) scales[r] = 0.5f + static_cast<float>(r % 5);
  CUtensorMap map;
  const cuuint64_t dims[2] = {kPipeBoxCols, kTensorRows};
  const cuuint64_t strides[1] = {kPipeBoxCols * sizeof(E)};
  const cuuint32_t box[2] = {kPipeBoxCols, kPipeBoxRows};
  const cuuint32_t ones[2] = {1, 1};
  ASSERT_EQ(vesk::platform::encode_tensor_map_tiled(
                &map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, tensor.data(), dims, strides, box,
                ones, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                CU_TENSOR_MAP_L2_PROMOTION_L2_128B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS)
      << vsim::last_tensor_map_error();
  std::vector<double> expected(static_cast<std::size_t>(kSteps) * kPipeConsumers);
  for (int step = 0; step < kSteps; ++step)
    for (int c = 0; c < kPipeConsumers; ++c) {
      const int row = step * kPipeBoxRows + c / (kPipeBoxCols / kPipeColsPerThread);
      const int col0 = (c % (kPipeBoxCols / kPipeColsPerThread)) * kPipeColsPerThread;
      double sum = 0;
      for (int j = 0; j < kPipeColsPerThread; ++j)
        sum += static_cast<double>(static_cast<float>(tensor[row * kPipeBoxCols + col0 + j]));
      expected[step * kPipeConsumers + c] = sum * scales[row];
    }
  auto* const kernel = &vesk_test::bulk_pipeline_kernel;
  ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(kernel),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(vesk_test::kPipeSmemBytes)),
            cudaSuccess);
  for (const Landing l : {Landing{vsim::AsyncCopyLanding::kAtWait, 0},
                          Landing{vsim::AsyncCopyLanding::kAtIssue, 0},
                          Landing{vsim::AsyncCopyLanding::kRandom, 1},
                          Landing{vsim::AsyncCopyLanding::kRandom, 2}}) {
    vsim::set_async_copy_landing(l.mode, l.seed);
    std::vector<float> out(expected.size(), -1.0f);
    {
      const vsim::GlobalBuffers buffers({{"tensor", tensor.data(), tensor.size() * sizeof(E)},
                                         {"scales", scales.data(), scales.size() * 4},
                                         {"out", out.data(), out.size() * 4}});
      vsim::reset_device();
      ASSERT_EQ(vsim::launch_kernel(kernel, dim3(1), dim3(vesk_test::kPipeThreads),
                                    vesk_test::kPipeSmemBytes, cudaStream_t{}, map,
                                    static_cast<const float*>(scales.data()), out.data(), kSteps),
                cudaSuccess);
      const cudaError_t err = vsim::synchronize();
      vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kAtWait);
      ASSERT_EQ(err, cudaSuccess) << vsim::last_fault_report();
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], expected[i], 1e-4 * (1 + std::fabs(expected[i])))
          << "landing " << static_cast<int>(l.mode) << " seed " << l.seed << " step "
          << i / kPipeConsumers << " consumer " << i % kPipeConsumers;
  }
}

TEST(BulkPipelineKernel, BarrierInstructionsAnswerAsThePtxIsaSays) {
  std::vector<int> out(vesk_test::kBarrierOpsAnswers, -1);
  const vsim::GlobalBuffers buffers({{"out", out.data(), out.size() * sizeof(int)}});
  vsim::reset_device();
  ASSERT_EQ(vsim::launch_kernel(&vesk_test::barrier_ops_kernel, dim3(1), dim3(1), 1024,
                                cudaStream_t{}, out.data()),
            cudaSuccess);
  ASSERT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
  // In flight (tx pending): not done; then the token's phase and parity 0 are done, parity 1
  // names the phase now in flight (not done).
  const std::vector<int> expected = {0, 1, 1, 1, 0, 1};
  EXPECT_EQ(out, expected);
}

}  // namespace
