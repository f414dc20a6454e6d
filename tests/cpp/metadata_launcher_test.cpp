// The work-plan launcher's last lines of defence, on the simulated device: a batch too large for
// the kernel's shared staging ends the process with the assertion report, and a plan that cannot
// place the batch fails the kernel's consistency assertion, which the host sees at its next
// synchronising call.
#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime.h"
#include "vesk_mla_params.h"

namespace {

Mla_metadata_params make_params(std::vector<int>& seqlens, std::vector<int>& plan,
                                std::vector<int>& splits, int num_partitions) {
  plan.assign(static_cast<size_t>(num_partitions > 0 ? num_partitions : 1) *
                  TileSchedulerMetaDataSize, -7);
  splits.assign(seqlens.size() + 1, -7);
  Mla_metadata_params params{};
  params.seqlens_k_ptr = seqlens.data();
  params.tile_scheduler_metadata_ptr = plan.data();
  params.num_splits_ptr = splits.data();
  params.batch_size = static_cast<int>(seqlens.size());
  params.block_size_n = 64;
  params.fixed_overhead_blocks = 5;
  params.num_partitions = num_partitions;
  return params;
}

TEST(MetadataLauncher, BatchOfMaxBatchSizeEndsTheProcess) {
  std::vector<int> seqlens(MaxBatchSize, 1), plan, splits;
  Mla_metadata_params params = make_params(seqlens, plan, splits, 4);
  EXPECT_EXIT(get_mla_metadata_func(params, nullptr), testing::ExitedWithCode(1),
              "Assertion failed \\(vesk_mla/vesk_fwd_mla_metadata\\.cu:[0-9]+\\): "
              "params\\.batch_size < MaxBatchSize");
}

TEST(MetadataLauncher, LargestBatchLaunches) {
  std::vector<int> seqlens(MaxBatchSize - 1, 100), plan, splits;
  Mla_metadata_params params = make_params(seqlens, plan, splits, 132);
  const vesk::platform::DeviceBuffers buffers{
      {"seqlens", seqlens}, {"plan", plan}, {"splits", splits}};
  get_mla_metadata_func(params, nullptr);
  ASSERT_EQ(vsim::synchronize(), cudaSuccess);
  EXPECT_EQ(splits.front(), 0);
  // Every sequence has at least one piece, and each partition cuts at most one sequence.
  EXPECT_GE(splits.back(), static_cast<int>(seqlens.size()));
  EXPECT_LE(splits.back(), static_cast<int>(seqlens.size()) + params.num_partitions);
}

TEST(MetadataLauncher, UnplaceableBatchFailsTheConsistencyAssertion) {
  std::vector<int> seqlens = {100, 200}, plan, splits;
  Mla_metadata_params params = make_params(seqlens, plan, splits, 0);
  const vesk::platform::DeviceBuffers buffers{
      {"seqlens", seqlens}, {"plan", plan}, {"splits", splits}};
  testing::internal::CaptureStdout();
  get_mla_metadata_func(params, nullptr);  // the launch itself succeeds
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(vsim::synchronize(), cudaErrorLaunchFailure);  // printf, then trap
  EXPECT_NE(printed.find("Assertion failed (vesk_mla/vesk_fwd_mla_metadata.cu:64): "
                         "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(vsim::synchronize(), cudaSuccess) << "the device error is reported once";
}

}  // namespace
