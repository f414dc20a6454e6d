// The work plan: cuts the batch's key work, counted in blocks of keys plus a fixed cost per
// sequence, into num_partitions contiguous stretches of equal cost, one row per partition, and
// numbers the pieces into which the plan cuts each sequence (num_splits).
//
// One warp: the lanes count the blocks of every sequence and sum the costs with a butterfly;
// thread 0 walks the batch alone, filling one partition after another and cutting a sequence at
// a block boundary where a partition fills up; then the lanes copy the split offsets out.
//
// Cost model: a sequence of L keys costs ceil(L / block_size_n) blocks plus fixed_overhead_blocks;
// each partition takes up to ceil(total / num_partitions) + fixed_overhead_blocks units, so a
// sequence cut into k pieces pays k - 1 overheads more than an uncut one. Costs are summed in 64
// bits: 4095 sequences of up to 2^25 blocks each exceed 32 bits.
#include "arch/arch.h"
#include "key_blocks.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

// The line that the plan's consistency report names.
#define VESK_PLAN_CONSISTENCY_LINE 64

namespace {

constexpr int kMetadataThreads = 32;  // the kernel is written for exactly one warp
constexpr unsigned kFullWarpMask = 0xffffffffu;
constexpr int kWarpSumFirstDistance = 16;

}  // namespace

// Position of the walk: the sequence being placed, its blocks and pieces placed so far.
struct WalkState {
  int now_idx;
  int now_block;
  int now_n_split_idx;
};

// Fills every row of the plan and split_prefix[0 .. batch_size]; defined below the kernel.
__device__ __forceinline__ void walk_partitions(const Mla_metadata_params& params, const int* seq_block_counts,
                                int* split_prefix, long long total_cost, WalkState& walk);

__global__ void __launch_bounds__(kMetadataThreads, 1)
    get_mla_metadata_kernel(Mla_metadata_params params) {
  __shared__ int seq_block_counts[MaxBatchSize];
  __shared__ int split_prefix[MaxBatchSize];
  const int tid = threadIdx.x;
  const int batch_size = params.batch_size;
  const int block_size_n = params.block_size_n;
  const int fixed_overhead_blocks = params.fixed_overhead_blocks;
  // The attention kernel, when launched right after this one as its programmatic dependent,
  // waits for this grid's completion before it reads the plan: it may be launched now.
  vesk::arch::griddep_launch_dependents();

  // Phase 1: blocks of every sequence, and the total cost.
  long long total_cost = 0;
  for (int b = tid; b < batch_size; b += kMetadataThreads) {
    const int blocks = key_blocks(vesk::arch::ld_global(params.seqlens_k_ptr + b), block_size_n);
    seq_block_counts[b] = blocks;
    total_cost += blocks + fixed_overhead_blocks;
  }
  for (int distance = kWarpSumFirstDistance; distance > 0; distance /= 2) {
    total_cost += __shfl_xor_sync(kFullWarpMask, total_cost, distance);
  }
  __syncwarp();  // the lanes' block counts are visible to thread 0

  // Phase 2: thread 0 walks the batch; afterwards every sequence must have been placed.
  if (tid == 0) {
    WalkState walk{};
    walk_partitions(params, seq_block_counts, split_prefix, total_cost, walk);
    const int now_idx = walk.now_idx, now_block = walk.now_block;
    const int now_n_split_idx = walk.now_n_split_idx;
    VESK_DEVICE_ASSERT_AT(VESK_PLAN_CONSISTENCY_LINE,
                          now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }

  // Phase 3: publish the split offsets.
  __syncwarp();
  if (tid > batch_size) return;
  for (int b = tid; b <= batch_size; b += kMetadataThreads) {
    vesk::arch::st_global(params.num_splits_ptr + b, split_prefix[b]);
  }
}

__device__ __forceinline__ void walk_partitions(const Mla_metadata_params& params, const int* seq_block_counts,
                                int* split_prefix, long long total_cost, WalkState& walk) {
  const int batch_size = params.batch_size;
  const int block_size_n = params.block_size_n;
  const int fixed_overhead_blocks = params.fixed_overhead_blocks;
  // No partition, no payload (and no division by zero): the walk places nothing.
  const long long partition_payload =
      params.num_partitions < 1
          ? 0
          : (total_cost + params.num_partitions - 1) / params.num_partitions + fixed_overhead_blocks;
  split_prefix[0] = 0;
  int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_splits = 0;
  for (int p = 0; p < params.num_partitions; ++p) {
    const int start_idx = now_idx, start_block = now_block, start_split_idx = now_n_split_idx;
    long long remaining_payload = partition_payload;
    while (now_idx < batch_size) {
      const int cost = seq_block_counts[now_idx] + fixed_overhead_blocks - now_block;
      if (remaining_payload >= cost) {  // the rest of the sequence fits (a tie fits)
        cum_splits += now_n_split_idx + 1;
        split_prefix[now_idx + 1] = cum_splits;
        remaining_payload -= cost;
        ++now_idx;
        now_block = 0;
        now_n_split_idx = 0;
        continue;
      }
      // Less than the rest of the sequence, so the cut piece fits in 32 bits.
      const int take = static_cast<int>(remaining_payload - fixed_overhead_blocks);
      if (take > 0) {  // cut the sequence; the partition is full either way
        now_block += take;
        ++now_n_split_idx;
      }
      break;
    }
    int last_seq_idx, last_seq_key_end;
    if (now_block > 0) {
      last_seq_idx = now_idx;
      last_seq_key_end = now_block * block_size_n;
    } else {
      last_seq_idx = now_idx - 1;
      // An empty batch has no last sequence; its rows end at key 0.
      last_seq_key_end =
          now_idx > 0 ? vesk::arch::ld_global(params.seqlens_k_ptr + (now_idx - 1)) : 0;
    }
    int* row = params.tile_scheduler_metadata_ptr + p * TileSchedulerMetaDataSize;
    // Two 16-byte stores (rows are 32 bytes apart): entries 0-3, then entry 4 and the three
    // reserved entries as zeros, so that a plan is a pure function of its inputs.
    static_assert(kPlanFirstSeqSplitIdx == 4 && TileSchedulerMetaDataSize == 8);
    vesk::arch::st_global(reinterpret_cast<int4*>(row),
                          make_int4(start_idx, start_block * block_size_n, last_seq_idx,
                                    last_seq_key_end));
    vesk::arch::st_global(reinterpret_cast<int4*>(row + kPlanFirstSeqSplitIdx),
                          make_int4(start_split_idx, 0, 0, 0));
  }
  walk = {now_idx, now_block, now_n_split_idx};
}

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.batch_size < MaxBatchSize);
  vesk::platform::launch(get_mla_metadata_kernel, "get_mla_metadata_kernel", dim3(1, 1, 1),
                         dim3(kMetadataThreads, 1, 1), 0, stream, params);
  VESK_CHECK_LAST_LAUNCH();
}
