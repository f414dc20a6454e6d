// Throughput of the simulated warpgroup matrix multiplies on one core: multiply-adds per second
// for the two shapes the attention kernel uses, SS 64x64x16 (score product, 36 back-to-back
// steps per group) and RS 64x256x16 (value product, 4 steps per group), everything included
// (issue bookkeeping, descriptor decoding, the rendezvous at the wait, the dense product and the
// write-back). One block of one warpgroup on one worker thread. Not a test; prints one line per
// shape, and exits non-zero when a launch fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "arch/arch.h"
#include "vsim/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace arch = vesk::arch;
using Element = cutlass::bfloat16_t;

constexpr int kThreads = 128;
constexpr int kTileBytes = 73728;           // 64 x 576 16-bit elements, 9 swizzled slabs
constexpr int kSmemBytes = 2 * kTileBytes;  // Q tile and K tile
constexpr int kSlabBytes = 8192;
constexpr int kScoreSteps = 36;
constexpr int kValueSteps = 4;
constexpr int kStepsPerSlab = 4;
constexpr int kStepBytesInRow = 32;
constexpr int kValueStepBytes = 2048;
constexpr int kSwizzleGroupBytes = 1024;
constexpr int kGroupsSs = 200;
constexpr int kGroupsRs = 400;
constexpr int kRepeats = 3;  // best of
constexpr double kMacsSs = 64.0 * 64 * 16;
constexpr double kMacsRs = 64.0 * 256 * 16;

void fill(char* smem) {
  auto* e = reinterpret_cast<std::uint16_t*>(smem);
  for (int i = static_cast<int>(threadIdx.x); i < kSmemBytes / 2; i += kThreads)
    arch::st_shared(e + i, Element(static_cast<float>(i % 13 - 6) * 0.125f).raw());
  // The multiplies read the operands through the async proxy.
  arch::fence_proxy_async_shared();
  __syncthreads();
}

void ss_kernel(int groups, float* sink) {
  char* smem = arch::dynamic_smem();
  fill(smem);
  const std::uint32_t q = arch::smem_addr(smem), k = q + kTileBytes;
  float acc[32];
  for (int g = 0; g < groups; ++g) {
    arch::wgmma_fence();
    for (int kb = 0; kb < kScoreSteps; ++kb) {
      const std::uint32_t step = (kb / kStepsPerSlab) * kSlabBytes + (kb % kStepsPerSlab) * kStepBytesInRow;
      arch::wgmma_m64n64k16_ss<Element>(arch::make_smem_desc_k_sw128(q + step),
                                        arch::make_smem_desc_k_sw128(k + step), acc, kb > 0);
    }
    arch::wgmma_commit();
    arch::wgmma_wait<0>();
  }
  sink[threadIdx.x] = acc[0];
}

void rs_kernel(int groups, float* sink) {
  char* smem = arch::dynamic_smem();
  fill(smem);
  const std::uint32_t k = arch::smem_addr(smem) + kTileBytes;
  std::uint32_t p[kValueSteps][4];
  for (auto& regs : p)
    for (auto& r : regs) r = 0x3e003e00u + threadIdx.x;
  float acc[128];
  for (int g = 0; g < groups; ++g) {
    arch::wgmma_fence();
    for (int s = 0; s < kValueSteps; ++s)
      arch::wgmma_m64n256k16_rs<Element>(
          p[s], arch::make_smem_desc_mn_sw128(k + s * kValueStepBytes, kSlabBytes, kSwizzleGroupBytes),
          acc, s > 0);
    arch::wgmma_commit();
    arch::wgmma_wait<0>();
  }
  sink[threadIdx.x] = acc[0];
}

// Best wall time of kRepeats launches, or a negative value when a launch fails.
double seconds(void (*kernel)(int, float*), int groups) {
  static float sink[kThreads];
  double best = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    const auto t0 = Clock::now();
    if (vsim::launch_kernel(kernel, dim3(1), dim3(kThreads), kSmemBytes, cudaStream_t{}, groups,
                            static_cast<float*>(sink)) != cudaSuccess ||
        vsim::synchronize() != cudaSuccess) {
      std::fprintf(stderr, "launch failed: %s\n", vsim::last_fault_report().c_str());
      return -1;
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  vsim::set_worker_threads(1);
  for (auto* kernel : {&ss_kernel, &rs_kernel})
    vsim::func_set_attribute(reinterpret_cast<const void*>(kernel),
                             cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemBytes);
  const double ss = seconds(&ss_kernel, kGroupsSs);
  const double rs = seconds(&rs_kernel, kGroupsRs);
  if (ss < 0 || rs < 0) return 1;
  const double ss_macs = kMacsSs * kScoreSteps * kGroupsSs;
  const double rs_macs = kMacsRs * kValueSteps * kGroupsRs;
  std::printf("wgmma SS m64n64k16  : %8.2f GMAC/s (%d groups of %d, %.3f s)\n", ss_macs / ss / 1e9,
              kGroupsSs, kScoreSteps, ss);
  std::printf("wgmma RS m64n256k16 : %8.2f GMAC/s (%d groups of %d, %.3f s)\n", rs_macs / rs / 1e9,
              kGroupsRs, kValueSteps, rs);
  return 0;
}
