// A small producer / consumer kernel on the architecture layer's bulk-copy instructions, the same
// source for sm_90a and for the simulated device. One block of three warpgroups:
//   * warpgroup 0, the producer, gives registers away (setmaxnreg.dec 40); one elected thread of
//     its first warp streams kSteps boxes of 64 x 64 bf16 (rows step * 64 .. of a tensor map with
//     128-byte swizzle) and 64 float scales (a plain bulk copy) through a ring of kStages stages,
//     each with a "full" barrier (armed by arrive.expect_tx with the stage's bytes, completed by
//     the copies) and an "empty" barrier (the consumers' 256 arrivals);
//   * warpgroups 1 and 2, the consumers, take registers (setmaxnreg.inc 232); thread c of the
//     256 sums 16 elements of row c / 4 of the box (columns 16 (c % 4) ..) times that row's
//     scale and writes the sum to out[step * 256 + c], then frees the stage.
#pragma once

#include <cstdint>

#include <cuda.h>
#include <cutlass/numeric_types.h>

#include "arch/arch.h"

namespace vesk_test {

constexpr int kPipeThreads = 384;
constexpr int kPipeConsumers = 256;
constexpr int kPipeStages = 2;
constexpr int kPipeBoxRows = 64;
constexpr int kPipeBoxCols = 64;                                      // 128 bytes of bf16
constexpr std::uint32_t kPipeBoxBytes = kPipeBoxRows * kPipeBoxCols * 2;  // 8192
constexpr std::uint32_t kPipeScaleBytes = kPipeBoxRows * 4;               // 256
constexpr int kPipeColsPerThread = 16;
constexpr int kProducerRegisters = 40;
constexpr int kConsumerRegisters = 232;
// Shared memory: the barriers, then each stage's box (1024-byte aligned for the swizzle) and
// scales.
constexpr std::uint32_t kPipeBarrierBytes = 1024;
constexpr std::uint32_t kPipeStageBytes = kPipeBoxBytes + 1024;
constexpr std::uint32_t kPipeSmemBytes = kPipeBarrierBytes + kPipeStages * kPipeStageBytes;
static_assert(kPipeBoxRows * (kPipeBoxCols / kPipeColsPerThread) == kPipeConsumers,
              "one consumer thread per 16 elements of the box");
static_assert(kPipeBarrierBytes % 1024 == 0 && kPipeStageBytes % 1024 == 0,
              "boxes start on 1024-byte boundaries");

// Byte offset of element (row, col) of a 128-byte swizzled box of 64-element rows.
__host__ __device__ constexpr std::uint32_t pipe_box_offset(int row, int col) {
  const auto linear = static_cast<std::uint32_t>(row * kPipeBoxCols * 2 + col * 2);
  return linear ^ ((linear >> 3) & 0x70u);
}

__global__ void __launch_bounds__(kPipeThreads, 1)
    bulk_pipeline_kernel(const __grid_constant__ CUtensorMap map, const float* scales,
                         float* out, int steps) {
  namespace arch = vesk::arch;
  char* smem = arch::dynamic_smem();
  const std::uint32_t base = arch::smem_addr(smem);
  auto full = [&](int s) { return base + 8u * static_cast<std::uint32_t>(s); };
  auto empty = [&](int s) { return base + 8u * static_cast<std::uint32_t>(kPipeStages + s); };
  auto stage = [&](int s) {
    return kPipeBarrierBytes + static_cast<std::uint32_t>(s) * kPipeStageBytes;
  };
  const int t = static_cast<int>(threadIdx.x);
  if (t == 0) {
    for (int s = 0; s < kPipeStages; ++s) {
      arch::mbarrier_init(full(s), 1);
      arch::mbarrier_init(empty(s), kPipeConsumers);
    }
  }
  __syncthreads();
  if (t < kPipeThreads - kPipeConsumers) {
    arch::setmaxnreg_dec<kProducerRegisters>();
    if (t < 32 && arch::elect_one_sync()) {
      arch::prefetch_tensormap(&map);
      for (int step = 0; step < steps; ++step) {
        const int s = step % kPipeStages;
        const auto parity = static_cast<std::uint32_t>((step / kPipeStages) & 1);
        arch::mbarrier_wait_parity(empty(s), parity ^ 1u);
        arch::mbarrier_arrive_expect_tx(full(s), kPipeBoxBytes + kPipeScaleBytes);
        arch::bulk_tensor_g2s<2>(base + stage(s), &map, {0, step * kPipeBoxRows}, full(s));
        arch::bulk_copy_g2s(base + stage(s) + kPipeBoxBytes, scales + step * kPipeBoxRows,
                            kPipeScaleBytes, full(s));
      }
    }
  } else {
    arch::setmaxnreg_inc<kConsumerRegisters>();
    const int c = t - (kPipeThreads - kPipeConsumers);
    const int row = c / (kPipeBoxCols / kPipeColsPerThread);
    const int col0 = (c % (kPipeBoxCols / kPipeColsPerThread)) * kPipeColsPerThread;
    for (int step = 0; step < steps; ++step) {
      const int s = step % kPipeStages;
      const auto parity = static_cast<std::uint32_t>((step / kPipeStages) & 1);
      arch::mbarrier_wait_parity(full(s), parity);
      const char* box = smem + stage(s);
      float sum = 0.0f;
      for (int j = 0; j < kPipeColsPerThread; ++j)
        sum += static_cast<float>(
            *reinterpret_cast<const cutlass::bfloat16_t*>(box + pipe_box_offset(row, col0 + j)));
      sum *= reinterpret_cast<const float*>(box + kPipeBoxBytes)[row];
      arch::st_global(out + step * kPipeConsumers + c, sum);
      arch::mbarrier_arrive(empty(s));
    }
  }
}

// One thread takes a barrier through the instructions the pipeline does not use (expect_tx,
// complete_tx, the token waits, test_wait, inval): out gets the six answers, in order, of
// test_wait.parity 0 while in flight, try_wait on the token, test_wait on the token, test_wait
// parity 0 after the phase, test_wait parity 1 after it (the phase now in flight), and
// try_wait.parity 0 after it.
constexpr int kBarrierOpsAnswers = 6;

__global__ void barrier_ops_kernel(int* out) {
  namespace arch = vesk::arch;
  const std::uint32_t bar = arch::smem_addr(arch::dynamic_smem());
  arch::mbarrier_init(bar, 1);
  arch::mbarrier_expect_tx(bar, 32);
  const std::uint64_t token = arch::mbarrier_arrive(bar);
  const bool in_flight = arch::mbarrier_test_wait_parity(bar, 0);
  arch::mbarrier_complete_tx(bar, 32);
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

}  // namespace vesk_test
