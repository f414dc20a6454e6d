// A small kernel pair that uses Hopper's bulk-copy machinery together, built only on
// vesk_mla/arch/arch.h so that it compiles unchanged for sm_90a and for the simulated device.
//
// The primary kernel computes D = A B^T (A: M x K, B: N x K, both bf16 and K-major; D: M x N
// fp32) in clusters of two CTAs of three warpgroups each:
//   * warpgroup 0 is the producer: it gives registers back (setmaxnreg.dec), and one elected
//     thread of its first warp streams the K blocks through a ring of kStages stages. Each stage
//     holds this CTA's 128 rows of A (one bulk tensor copy, 128-byte swizzled) and the cluster's
//     64 rows of B, of which each CTA copies 32 rows to both CTAs at once (the multicast form,
//     CTA mask 0b11). A stage has a full barrier (armed with the stage's bytes by the producer,
//     completed by the copies) and an empty barrier (one arrival per consumer warpgroup of each
//     CTA of the cluster: a CTA's multicast writes into its peer's stage too). Before the ring,
//     the same thread prefetches both tensor maps and fetches the scales of the CTA's 128 rows
//     of D with one plain bulk copy onto a barrier of their own.
//   * warpgroups 1 and 2 are consumers: they take registers (setmaxnreg.inc), wait for a stage's
//     full barrier, multiply their 64 rows of A by B with four m64n64k16 wgmma, and release the
//     stage to both CTAs' producers (the empty barrier of this CTA and, through distributed
//     shared memory, of the peer).
//   * the consumers store D, each row times its scale, every thread lets the dependent grid start
//     (griddepcontrol.launch_dependents), and the cluster ends with a cluster barrier so that no
//     CTA's shared memory is released while its peer may still signal its barriers.
// The dependent kernel, launched with programmatic stream serialization, waits for the primary
// (griddepcontrol.wait) and sums each row of D.
// Each PipelineFault variant breaks one rule the way a real bug would.
// barrier_ops_kernel takes one barrier through the instructions the pipeline does not use.
#pragma once

#include <cstdint>

#include <cuda.h>
#include <cutlass/numeric_types.h>

#include "arch/arch.h"

namespace vesk_test::bulk {

enum class PipelineFault {
  kNone,
  kMaskOutsideCluster,    // the multicast mask names a third CTA
  kLocalReleaseOnly,      // consumers release a stage to their own CTA's producer only
  kDependentReadsEarly,   // the dependent kernel reads D before griddepcontrol.wait
};

using Element = cutlass::bfloat16_t;

constexpr int kClusterCtas = 2;
constexpr int kWarpgroupThreads = 128;
constexpr int kConsumerWarpgroups = 2;
constexpr int kThreads = kWarpgroupThreads * (1 + kConsumerWarpgroups);  // 384
constexpr int kProducerRegisters = 40;
constexpr int kConsumerRegisters = 232;
constexpr int kRegistersPerSm = 65536;
// The launch's per-thread registers (__launch_bounds__(kThreads, 1)): the register file divided
// by the threads, rounded down to the allocation granule of 8.
constexpr int kRegisterGranule = 8;
constexpr int kLaunchRegisters = kRegistersPerSm / kThreads / kRegisterGranule * kRegisterGranule;
static_assert(kLaunchRegisters == 168, "384 threads launch with 168 registers each");
static_assert(kProducerRegisters % kRegisterGranule == 0 &&
                  kConsumerRegisters % kRegisterGranule == 0,
              "setmaxnreg counts are multiples of 8");
static_assert(kProducerRegisters >= 24 && kProducerRegisters <= kLaunchRegisters &&
                  kConsumerRegisters >= kLaunchRegisters && kConsumerRegisters <= 256,
              "the producer gives registers back, the consumers take them");
static_assert(kProducerRegisters * kWarpgroupThreads +
                      kConsumerRegisters * kWarpgroupThreads * kConsumerWarpgroups <=
                  kRegistersPerSm,
              "the reallocated registers fit the register file");

constexpr int kStages = 3;
constexpr int kElementBytes = 2;
constexpr int kRowBytes = 128;                        // one 128-byte swizzle line
constexpr int kBlockK = kRowBytes / kElementBytes;    // 64 elements of K per stage
constexpr int kMmaK = 16;
constexpr int kKSteps = kBlockK / kMmaK;              // 4 multiplies per stage
constexpr int kConsumerRows = 64;                     // wgmma M
constexpr int kTileM = kConsumerRows * kConsumerWarpgroups;  // 128 rows of A per CTA
constexpr int kTileN = 64;                            // wgmma N: the columns of D
constexpr int kBoxBRows = kTileN / kClusterCtas;      // 32 rows of B copied by each CTA
constexpr int kABytes = kTileM * kRowBytes;           // 16384
constexpr int kConsumerABytes = kConsumerRows * kRowBytes;
constexpr int kBBytes = kTileN * kRowBytes;           // 8192
constexpr int kBHalfBytes = kBoxBRows * kRowBytes;    // 4096
constexpr int kStageBytes = kABytes + kBBytes;        // 24576
constexpr int kStageTxBytes = kABytes + kBBytes;      // own A, own and the peer's half of B
constexpr int kSwizzleAtomBytes = 1024;
static_assert(kStageBytes % kSwizzleAtomBytes == 0 && kABytes % kSwizzleAtomBytes == 0 &&
                  kBHalfBytes % kSwizzleAtomBytes == 0 &&
                  kConsumerABytes % kSwizzleAtomBytes == 0,
              "every box starts on a 1024-byte boundary of the 128-byte swizzle");
constexpr int kBarrierBytes = 8;
constexpr int kFullBarriers = kStages * kStageBytes;  // offsets in the dynamic shared memory
constexpr int kEmptyBarriers = kFullBarriers + kStages * kBarrierBytes;
constexpr int kScaleBarrier = kEmptyBarriers + kStages * kBarrierBytes;
constexpr int kBulkCopyAlignment = 16;                // a plain bulk copy's address and size
constexpr int kScales = kScaleBarrier + kBulkCopyAlignment;
constexpr int kScaleBytes = kTileM * 4;               // one fp32 scale per row of the tile
static_assert(kScales % kBulkCopyAlignment == 0 && kScaleBytes % kBulkCopyAlignment == 0,
              "the scales' bulk copy is 16-byte aligned and sized");
constexpr int kSmemBytes = kScales + kScaleBytes;
constexpr int kEmptyArrivals = kConsumerWarpgroups * kClusterCtas;
constexpr std::uint16_t kClusterMask = (1u << kClusterCtas) - 1u;
constexpr std::uint16_t kMaskWithThirdCta = kClusterMask | (1u << kClusterCtas);
constexpr int kAccumulators = kTileN / 2;             // fp32 values of D per consumer thread
constexpr int kRowSumThreads = 128;

struct PipelineParams {
  int k_blocks;       // K / kBlockK
  const float* row_scales;  // M: row m of D is scaled by row_scales[m]
  float* d;           // M x kTileN, row-major; M = kTileM * CTAs
  PipelineFault fault;
};

__device__ __forceinline__ std::uint32_t full_barrier(std::uint32_t smem, int stage) {
  return smem + kFullBarriers + stage * kBarrierBytes;
}
__device__ __forceinline__ std::uint32_t empty_barrier(std::uint32_t smem, int stage) {
  return smem + kEmptyBarriers + stage * kBarrierBytes;
}

// The producer: one thread issues every copy of the ring.
__device__ __forceinline__ void produce(const PipelineParams& p, const CUtensorMap* a_map,
                                        const CUtensorMap* b_map, std::uint32_t smem) {
  namespace arch = vesk::arch;
  const int rank = static_cast<int>(arch::cluster_ctarank());
  const int a_row = static_cast<int>(blockIdx.x) * kTileM;
  const int b_row = rank * kBoxBRows;
  const std::uint16_t mask =
      p.fault == PipelineFault::kMaskOutsideCluster ? kMaskWithThirdCta : kClusterMask;
  arch::prefetch_tensormap(a_map);
  arch::prefetch_tensormap(b_map);
  arch::mbarrier_arrive_expect_tx(smem + kScaleBarrier, kScaleBytes);
  arch::bulk_copy_g2s(smem + kScales, p.row_scales + static_cast<int>(blockIdx.x) * kTileM, kScaleBytes,
                      smem + kScaleBarrier);
  for (int kb = 0; kb < p.k_blocks; ++kb) {
    const int stage = kb % kStages;
    const std::uint32_t round_parity = static_cast<std::uint32_t>(kb / kStages) & 1u;
    // A fresh barrier's preceding phase counts as complete: the first round passes at once.
    arch::mbarrier_wait_parity(empty_barrier(smem, stage), round_parity ^ 1u);
    const std::uint32_t stage_base = smem + stage * kStageBytes;
    arch::mbarrier_arrive_expect_tx(full_barrier(smem, stage), kStageTxBytes);
    const int a_coords[2] = {kb * kBlockK, a_row};
    const int b_coords[2] = {kb * kBlockK, b_row};
    arch::bulk_tensor_g2s<2>(stage_base, a_map, a_coords, full_barrier(smem, stage));
    arch::bulk_tensor_g2s_multicast<2>(stage_base + kABytes + rank * kBHalfBytes, b_map,
                                       b_coords, full_barrier(smem, stage), mask);
  }
}

// A consumer warpgroup: D rows [64 c, 64 c + 64) of the CTA's tile.
__device__ __forceinline__ void consume(const PipelineParams& p, int consumer,
                                        std::uint32_t smem, float (&acc)[kAccumulators]) {
  namespace arch = vesk::arch;
  const int peer = static_cast<int>(arch::cluster_ctarank()) ^ 1;
  const bool releaser = threadIdx.x % kWarpgroupThreads == 0;
  for (int kb = 0; kb < p.k_blocks; ++kb) {
    const int stage = kb % kStages;
    const std::uint32_t round_parity = static_cast<std::uint32_t>(kb / kStages) & 1u;
    arch::mbarrier_wait_parity(full_barrier(smem, stage), round_parity);
    const std::uint32_t a = smem + stage * kStageBytes + consumer * kConsumerABytes;
    const std::uint32_t b = smem + stage * kStageBytes + kABytes;
    arch::wgmma_fence();
    arch::wgmma_fence_operand(acc);
#pragma unroll
    for (int k = 0; k < kKSteps; ++k) {
      const std::uint32_t step = k * kMmaK * kElementBytes;
      arch::wgmma_m64n64k16_ss<Element>(arch::make_smem_desc_k_sw128(a + step),
                                        arch::make_smem_desc_k_sw128(b + step), acc,
                                        kb > 0 || k > 0);
    }
    arch::wgmma_commit();
    arch::wgmma_wait<0>();
    arch::wgmma_fence_operand(acc);
    // The stage's bytes are read: both CTAs' producers may refill it (each multicasts into it).
    if (releaser) {
      arch::mbarrier_arrive(empty_barrier(smem, stage));
      if (p.fault != PipelineFault::kLocalReleaseOnly)
        arch::mbarrier_arrive_cluster(
            arch::mapa_shared_cluster(empty_barrier(smem, stage), static_cast<std::uint32_t>(peer)));
    }
  }
}

__global__ void __launch_bounds__(kThreads, 1)
    bulk_pipeline_kernel(const __grid_constant__ CUtensorMap a_map,
                         const __grid_constant__ CUtensorMap b_map, PipelineParams p) {
  namespace arch = vesk::arch;
  char* const smem_ptr = arch::dynamic_smem();
  const std::uint32_t smem = arch::smem_addr(smem_ptr);
  const int warpgroup = static_cast<int>(threadIdx.x) / kWarpgroupThreads;
  if (threadIdx.x == 0) {
    for (int s = 0; s < kStages; ++s) {
      arch::mbarrier_init(full_barrier(smem, s), 1);
      arch::mbarrier_init(empty_barrier(smem, s), kEmptyArrivals);
    }
    arch::mbarrier_init(smem + kScaleBarrier, 1);
    arch::fence_mbarrier_init_cluster();
  }
  // The peers' barriers are initialised before any CTA signals them.
  arch::cluster_arrive();
  arch::cluster_wait();

  if (warpgroup == 0) {
    arch::setmaxnreg_dec<kProducerRegisters>();
    if (threadIdx.x / 32 == 0 && arch::elect_one_sync()) produce(p, &a_map, &b_map, smem);
  } else {
    arch::setmaxnreg_inc<kConsumerRegisters>();
    const int consumer = warpgroup - 1;
    float acc[kAccumulators];
    consume(p, consumer, smem, acc);
    const int t = static_cast<int>(threadIdx.x) % kWarpgroupThreads;
    const int tile_row0 = consumer * kConsumerRows;
    const int row0 = static_cast<int>(blockIdx.x) * kTileM;
    arch::mbarrier_wait_parity(smem + kScaleBarrier, 0);
    const float* scales = reinterpret_cast<const float*>(smem_ptr + kScales);
#pragma unroll
    for (int v = 0; v < kAccumulators; ++v) {
      const int row = tile_row0 + 16 * (t / 32) + (t % 32) / 4 + 8 * ((v >> 1) & 1);
      const int col = 8 * (v >> 2) + 2 * (t % 4) + (v & 1);
      arch::st_global(p.d + (row0 + row) * kTileN + col, acc[v] * scales[row]);
    }
  }
  arch::griddep_launch_dependents();
  // No CTA leaves while its peer may still arrive on its barriers or copy into it.
  arch::cluster_arrive();
  arch::cluster_wait();
}

// The dependent grid: sums[r] = sum of row r of D.
__global__ void __launch_bounds__(kRowSumThreads)
    row_sum_kernel(const float* d, float* sums, int rows, PipelineFault fault) {
  namespace arch = vesk::arch;
  const int row = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  float early = 0.0f;
  if (fault == PipelineFault::kDependentReadsEarly && row < rows) early = arch::ld_global(d + row * kTileN);
  arch::griddep_wait();
  if (row >= rows) return;
  float sum = 0.0f;
  for (int c = 0; c < kTileN; ++c) sum += arch::ld_global(d + row * kTileN + c);
  arch::st_global(sums + row, sum + early * 0.0f);
}

// One thread takes a barrier through expect_tx, complete_tx, the token waits, test_wait and
// inval: out gets the six answers, in order, of test_wait.parity 0 while in flight, try_wait on
// the token, test_wait on the token, test_wait parity 0 after the phase, test_wait parity 1
// after it (the phase now in flight), and try_wait.parity 0 after it.
constexpr int kBarrierOpsAnswers = 6;
constexpr std::uint32_t kBarrierOpsTxBytes = 32;

__global__ void barrier_ops_kernel(int* out) {
  namespace arch = vesk::arch;
  const std::uint32_t bar = arch::smem_addr(arch::dynamic_smem());
  arch::mbarrier_init(bar, 1);
  arch::mbarrier_expect_tx(bar, kBarrierOpsTxBytes);
  const std::uint64_t token = arch::mbarrier_arrive(bar);
  const bool in_flight = arch::mbarrier_test_wait_parity(bar, 0);
  arch::mbarrier_complete_tx(bar, kBarrierOpsTxBytes);
  const bool token_done = arch::mbarrier_try_wait(bar, token);
  const bool token_tested = arch::mbarrier_test_wait(bar, token);
  const bool parity0 = arch::mbarrier_test_wait_parity(bar, 0);
  const bool parity1 = arch::mbarrier_test_wait_parity(bar, 1);
  const bool previous = arch::mbarrier_try_wait_parity(bar, 0);
  arch::mbarrier_inval(bar);
  const int answers[kBarrierOpsAnswers] = {in_flight, token_done, token_tested,
                                           parity0,   parity1,    previous};
  for (int i = 0; i < kBarrierOpsAnswers; ++i) arch::st_global(out + i, answers[i]);
}

}  // namespace vesk_test::bulk
