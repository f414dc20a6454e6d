// The attention kernel's tile scheduler: the key-block range it takes of each sequence from a
// plan row, for lengths up to 2^31 - 1 (where a ceiling of L + 63 overflows 32 bits and would
// leave the sequence without any block) and for lengths of zero or below (no block).
#include <gtest/gtest.h>

#include <climits>

#include "attention/tile_scheduler.h"
#include "platform/runtime.h"

namespace {

constexpr int kBlockN = 64;
using Range = vesk::scheduler::SequenceRange<kBlockN>;

struct RangeArgs {
  Vesk_fwd_mla_params params;
  vesk::scheduler::PlanRow row;
  Range* range;
};

__global__ void range_kernel(RangeArgs a) {
  *a.range = vesk::scheduler::sequence_range<kBlockN>(a.params, a.row, 0);
}

// The scheduler's range of sequence 0 for a plan row, as one simulated thread computes it.
Range range_on_device(const Vesk_fwd_mla_params& params, const vesk::scheduler::PlanRow& row) {
  Range range{};
  const vesk::platform::DeviceBuffers buffers{
      {"seqlens_k", params.seqlens_k_ptr, sizeof(int) * static_cast<size_t>(params.batch_size)}};
  EXPECT_EQ(vesk::platform::launch(range_kernel, "range_kernel", dim3(1), dim3(1), 0,
                                   cudaStream_t{}, RangeArgs{params, row, &range}),
            cudaSuccess);
  EXPECT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
  return range;
}

struct RangeCase {
  int seqlen_k;
  int expected_blocks;
};

class LongSequence : public testing::TestWithParam<RangeCase> {};

// One partition holds the whole sequence: the range is every block, and it is not split.
TEST_P(LongSequence, WholeSequenceInOnePartition) {
  const RangeCase c = GetParam();
  int seqlens[1] = {c.seqlen_k};
  Vesk_fwd_mla_params params{};
  params.batch_size = 1;
  params.seqlens_k_ptr = seqlens;
  const vesk::scheduler::PlanRow row{0, 0, 0, c.seqlen_k, 0};
  const auto range = range_on_device(params, row);
  EXPECT_EQ(range.block_start, 0);
  EXPECT_EQ(range.block_end, c.expected_blocks);
  EXPECT_EQ(range.empty(), c.expected_blocks == 0);
  EXPECT_TRUE(range.no_split);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongSequence,
                         testing::Values(RangeCase{INT_MAX, 33554432},
                                         RangeCase{INT_MAX - 62, 33554432},
                                         RangeCase{INT_MAX - 63, 33554431},
                                         RangeCase{INT_MAX - 64, 33554431}, RangeCase{1, 1},
                                         RangeCase{64, 1}, RangeCase{65, 2}, RangeCase{0, 0},
                                         RangeCase{-1, 0}, RangeCase{INT_MIN, 0}),
                         [](const testing::TestParamInfo<RangeCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// A long sequence cut between two partitions: the second piece runs from the cut to the last
// block, and neither piece is the whole sequence.
TEST(LongSequenceCut, PiecesMeetAtTheCut) {
  int seqlens[1] = {INT_MAX};
  Vesk_fwd_mla_params params{};
  params.batch_size = 1;
  params.seqlens_k_ptr = seqlens;
  const int cut = 1 << 30;  // a multiple of 64
  const auto first = range_on_device(params, vesk::scheduler::PlanRow{0, 0, 0, cut, 0});
  const auto second = range_on_device(params, vesk::scheduler::PlanRow{0, cut, 0, INT_MAX, 1});
  EXPECT_EQ(first.block_end, cut / kBlockN);
  EXPECT_EQ(second.block_start, cut / kBlockN);
  EXPECT_EQ(second.block_end, 33554432);
  EXPECT_EQ(second.split_idx, 1);
  EXPECT_FALSE(first.no_split);
  EXPECT_FALSE(second.no_split);
}

TEST(KeyBlocks, CeilingWithoutOverflow) {
  static_assert(key_blocks(INT_MAX, 64) == 33554432);
  static_assert(key_blocks(INT_MAX, 1) == INT_MAX);
  static_assert(key_blocks(128, 64) == 2 && key_blocks(129, 64) == 3);
  static_assert(key_blocks(0, 64) == 0 && key_blocks(-63, 64) == 0 && key_blocks(-65, 64) == 0);
  SUCCEED();
}

}  // namespace
