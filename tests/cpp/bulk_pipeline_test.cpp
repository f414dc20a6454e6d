// The bulk-copy pipeline test kernel (bulk_pipeline_test_kernel.h) on the simulated device: a
// producer warp streams bulk tensor copies (one multicast to both CTAs of a cluster) through a
// three-stage mbarrier ring to two consumer warpgroups that multiply with wgmma, and a dependent
// launch sums the product's rows after griddepcontrol.wait; a plain bulk copy brings each row's
// scale. Its results are checked against a float64 product of the same inputs, under every
// landing setting, and each fault variant must be reported. The barrier instructions the
// pipeline does not use answer as the PTX ISA says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bulk_pipeline_test_kernel.h"
#include "platform/runtime.h"
#include "platform/tensor_map.h"
#include "sim_test_support.h"
#include "vsim/hopper.h"
#include "vsim/runtime.h"

namespace {

using namespace vesk_test::bulk;
using vesk_test::LandingSetting;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr int kClusters = 2;
constexpr int kCtas = kClusters * kClusterCtas;
constexpr int kM = kCtas * kTileM;             // 512
constexpr int kKBlocks = 2 * kStages;          // every stage is used twice
constexpr int kK = kKBlocks * kBlockK;         // 384
constexpr int kRowSumBlocks = kM / kRowSumThreads;
// Inputs are multiples of 1/8 in [-2, 2] and the row scales powers of two: every product and
// sum below is exact in fp32.
constexpr float kInputScale = 0.125f;
constexpr int kScalePowers = 4;  // row m is scaled by 2^(m % 4 - 1)

struct Problem {
  std::vector<Element> a = std::vector<Element>(std::size_t{kM} * kK);
  std::vector<Element> b = std::vector<Element>(std::size_t{kTileN} * kK);
  std::vector<float> row_scales = std::vector<float>(kM);
  std::vector<float> d = std::vector<float>(std::size_t{kM} * kTileN);
  std::vector<float> sums = std::vector<float>(kM);
  std::vector<double> d_ref = std::vector<double>(std::size_t{kM} * kTileN);
  std::vector<double> sums_ref = std::vector<double>(kM);
  CUtensorMap a_map{}, b_map{};

  Problem() {
    std::uint32_t state = 12345;
    const auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(static_cast<int>((state >> 16) % 33) - 16) * kInputScale;
    };
    for (Element& x : a) x = Element(next());
    for (Element& x : b) x = Element(next());
    for (int m = 0; m < kM; ++m) row_scales[m] = std::ldexp(1.0f, m % kScalePowers - 1);
    for (int m = 0; m < kM; ++m) {
      double row = 0;
      for (int n = 0; n < kTileN; ++n) {
        double acc = 0;
        for (int k = 0; k < kK; ++k)
          acc += double(float(a[std::size_t{m} * kK + k])) * double(float(b[std::size_t{n} * kK + k]));
        acc *= double(row_scales[m]);
        d_ref[std::size_t{m} * kTileN + n] = acc;
        row += acc;
      }
      sums_ref[m] = row;
    }
    encode(&a_map, a.data(), kM, kTileM);
    encode(&b_map, b.data(), kTileN, kBoxBRows);
  }

  // A K-major bf16 matrix of `rows` x kK, boxes of kBlockK x box_rows, 128-byte swizzled.
  static void encode(CUtensorMap* map, Element* base, int rows, int box_rows) {
    const cuuint64_t dims[2] = {kK, static_cast<cuuint64_t>(rows)};
    const cuuint64_t strides[1] = {kK * sizeof(Element)};
    const cuuint32_t box[2] = {kBlockK, static_cast<cuuint32_t>(box_rows)};
    const cuuint32_t element_strides[2] = {1, 1};
    ASSERT_EQ(vesk::platform::encode_tensor_map_tiled(
                  map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, base, dims, strides, box,
                  element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                  CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
              CUDA_SUCCESS);
  }
};

// Runs the primary and the dependent launch; returns the first fault's error (cudaSuccess: none).
cudaError_t run_pipeline(Problem& p, PipelineFault fault) {
  const vesk::platform::DeviceBuffers buffers{
      {"a", p.a}, {"b", p.b}, {"row_scales", p.row_scales}, {"d", p.d}, {"sums", p.sums}};
  std::fill(p.d.begin(), p.d.end(), 0.0f);
  std::fill(p.sums.begin(), p.sums.end(), 0.0f);
  EXPECT_EQ(vesk::platform::set_max_dynamic_smem(bulk_pipeline_kernel, kSmemBytes), cudaSuccess);
  vsim::set_launch_registers(reinterpret_cast<const void*>(bulk_pipeline_kernel),
                             kLaunchRegisters);
  vsim::reset_device();
  vesk::platform::LaunchOptions cluster;
  cluster.cluster = dim3(kClusterCtas, 1, 1);
  EXPECT_EQ(vesk::platform::launch_ex(bulk_pipeline_kernel, "bulk_pipeline_kernel", cluster,
                                      dim3(kCtas), dim3(kThreads), kSmemBytes, nullptr, p.a_map,
                                      p.b_map, PipelineParams{kKBlocks, p.row_scales.data(), p.d.data(), fault}),
            cudaSuccess);
  if (cudaError_t err = vsim::synchronize(); err != cudaSuccess) return err;
  vesk::platform::LaunchOptions dependent;
  dependent.programmatic_stream_serialization = true;
  EXPECT_EQ(vesk::platform::launch_ex(row_sum_kernel, "row_sum_kernel", dependent,
                                      dim3(kRowSumBlocks), dim3(kRowSumThreads), 0, nullptr,
                                      static_cast<const float*>(p.d.data()), p.sums.data(), kM,
                                      fault),
            cudaSuccess);
  return vsim::synchronize();
}

TEST(BulkPipeline, ProductAndDependentRowSumsMatchFloat64UnderEveryLanding) {
  Problem p;
  struct Case {
    vsim::AsyncCopyLanding landing;
    std::uint64_t seed;
  };
  const Case cases[] = {{vsim::AsyncCopyLanding::kAtWait, 0},
                        {vsim::AsyncCopyLanding::kAtIssue, 0},
                        {vsim::AsyncCopyLanding::kRandom, 1},
                        {vsim::AsyncCopyLanding::kRandom, 2},
                        {vsim::AsyncCopyLanding::kRandom, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("landing " + std::to_string(static_cast<int>(c.landing)) + " seed " +
                 std::to_string(c.seed));
    const LandingSetting landing(c.landing, c.seed);
    ASSERT_EQ(run_pipeline(p, PipelineFault::kNone), cudaSuccess) << vsim::last_fault_report();
    int wrong = 0;
    for (std::size_t i = 0; i < p.d.size(); ++i)
      if (double(p.d[i]) != p.d_ref[i] && ++wrong <= 5)
        ADD_FAILURE() << "D[" << i / kTileN << "][" << i % kTileN << "] = " << p.d[i]
                      << ", expected " << p.d_ref[i];
    EXPECT_EQ(wrong, 0);
    for (int m = 0; m < kM; ++m) ASSERT_EQ(double(p.sums[m]), p.sums_ref[m]) << "row " << m;
  }
}

TEST(BulkPipeline, EachFaultVariantIsReported) {
  Problem p;
  struct Case {
    PipelineFault fault;
    vsim::AsyncCopyLanding landing;
    cudaError_t expected;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {PipelineFault::kMaskOutsideCluster, vsim::AsyncCopyLanding::kAtWait,
       cudaErrorIllegalInstruction,
       {".multicast::cluster", "the CTA mask 0x7 names CTA rank 2, outside the cluster of 2"}},
      // The peer's producer waits for a release that never comes.
      {PipelineFault::kLocalReleaseOnly, vsim::AsyncCopyLanding::kAtWait, cudaErrorLaunchTimeout,
       {"deadlock of the cluster of 2 CTAs", "mbarrier.try_wait.parity"}},
      {PipelineFault::kDependentReadsEarly, vsim::AsyncCopyLanding::kRandom,
       cudaErrorLaunchFailure,
       {"in row_sum_kernel", "before the thread's griddepcontrol.wait",
        "written by the preceding grid (bulk_pipeline_kernel)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fault " + std::to_string(static_cast<int>(c.fault)));
    const LandingSetting landing(c.landing, 1);
    CaptureStderr();
    const cudaError_t err = run_pipeline(p, c.fault);
    GetCapturedStderr();
    EXPECT_EQ(err, c.expected) << vsim::last_fault_report();
    const std::string report = vsim::last_fault_report();
    for (const std::string& part : c.report)
      EXPECT_NE(report.find(part), std::string::npos) << "missing \"" << part << "\" in\n"
                                                      << report;
  }
}

TEST(BulkPipeline, BarrierInstructionsAnswerAsThePtxIsaSays) {
  std::vector<int> out(kBarrierOpsAnswers, -1);
  const vsim::GlobalBuffers buffers({{"out", out.data(), out.size() * sizeof(int)}});
  vsim::reset_device();
  ASSERT_EQ(vsim::launch_kernel(&barrier_ops_kernel, dim3(1), dim3(1), kBarrierBytes,
                                cudaStream_t{}, out.data()),
            cudaSuccess);
  ASSERT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
  // In flight (tx pending): not done; then the token's phase and parity 0 are done, parity 1
  // names the phase now in flight (not done).
  const std::vector<int> expected = {0, 1, 1, 1, 0, 1};
  EXPECT_EQ(out, expected);
}

}  // namespace
