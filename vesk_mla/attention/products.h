// The warpgroup products of one key block, shared by the cache pipelines: the score product
// S = Q K^T (slab by slab) and the value product O += P V, with the register geometry they use.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/fragment.h"
#include "attention/shared_storage.h"
#include "attention/softmax.h"
#include "attention/swizzle.h"

namespace vesk::mainloop {

template <class Kernel_traits>
struct Geometry {
  using Element = typename Kernel_traits::Element;
  using Storage = SharedStorage<Kernel_traits>;
  static constexpr int kOutputValues = Kernel_traits::kHeadDimVPerWarpgroup *
                                       Kernel_traits::kBlockM /
                                       Kernel_traits::kWarpgroupThreads;       // 128
  static constexpr int kPWords = softmax::kScoreValues / 2;                    // 16
  static constexpr int kPWordsPerStep = kPWords / Kernel_traits::kValueSteps;  // 4
  static constexpr int kPChunkWords = 2;                                       // 8-byte chunks
  static constexpr int kPChunks = Storage::kPChunks;
  static constexpr int kScoreStepsPerSlab = Kernel_traits::kSlabCols / Kernel_traits::kMmaK;
  static constexpr int kScoreStepBytes = Kernel_traits::kMmaK * Kernel_traits::kElementBytes;
  static constexpr int kValueStepBytes = Kernel_traits::kMmaK * Kernel_traits::kRowBytes;
  // MN-major value operand: 64-column blocks one slab apart, 8-key-row groups 1024 bytes apart.
  static constexpr std::uint32_t kValueLbo = Kernel_traits::kSlabBytes;
  static constexpr std::uint32_t kValueSbo = swizzle::kSwizzleRows * Kernel_traits::kRowBytes;
};

template <int N>
__device__ __forceinline__ void zero(float (&acc)[N]) {
#pragma unroll
  for (int i = 0; i < N; ++i) acc[i] = 0.f;
}

// Multiplies the accumulator rows row0 / row1 by their factors. A warp vote skips the multiplies
// when every factor of the warp's 16 rows is 1 (no row maximum changed in this block).
template <int N>
__device__ __forceinline__ void rescale_rows(float (&acc)[N], const float (&row_scale)[2]) {
  if (!__any_sync(fragment::kFullMask, row_scale[0] != 1.f || row_scale[1] != 1.f)) return;
#pragma unroll
  for (int v = 0; v < N; ++v) acc[v] *= row_scale[fragment::value_row(v)];
}

// O[:, 256 w ..] += P V with P in registers (the A operand, kValueSteps k16 steps of 16-bit
// values) and V the MN-major 16-bit operand at v_addr (128-byte swizzled, 64-column blocks one
// slab apart); issued behind the warpgroup's earlier multiplies, committed as one group and left
// in flight.
template <class Kernel_traits, class ValueElement>
__device__ __forceinline__ void issue_rs_value_product(
    float (&acc_o)[Geometry<Kernel_traits>::kOutputValues],
    std::uint32_t (&p)[Kernel_traits::kValueSteps][4], std::uint32_t v_addr) {
  using G = Geometry<Kernel_traits>;
  const arch::GmmaDescriptor desc =
      arch::make_smem_desc_mn_sw128(v_addr, G::kValueLbo, G::kValueSbo);
  arch::wgmma_fence_operand(acc_o);
  arch::wgmma_fence();
#pragma unroll
  for (int s = 0; s < Kernel_traits::kValueSteps; ++s) {
    arch::wgmma_m64n256k16_rs<ValueElement>(
        p[s], arch::desc_add_bytes(desc, s * G::kValueStepBytes), acc_o, true);
  }
  arch::wgmma_commit();
}

// Waits until at most kPending of the warpgroup's committed groups are in flight. The A
// registers and the accumulators stay where the multiplies read and wrote them until the wait
// has covered them.
template <int kPending, class Kernel_traits>
__device__ __forceinline__ void wait_rs_value_product(
    float (&acc_o)[Geometry<Kernel_traits>::kOutputValues],
    std::uint32_t (&p)[Kernel_traits::kValueSteps][4]) {
  arch::wgmma_wait<kPending>();
  arch::wgmma_fence_operand(acc_o);
#pragma unroll
  for (int s = 0; s < Kernel_traits::kValueSteps; ++s) arch::wgmma_fence_operand(p[s]);
}

struct Nothing {
  __device__ __forceinline__ void operator()() const {}
};

// O[:, 256 w ..] += P V for the warpgroup's value columns, V = rows 0..63 of the key operand.
// while_running() runs once the multiplies are issued, before they are waited for; it must not
// touch the accumulators or p.
template <class Kernel_traits, class WhileRunning = Nothing>
__device__ __forceinline__ void value_product(
    float (&acc_o)[Geometry<Kernel_traits>::kOutputValues],
    std::uint32_t (&p)[Kernel_traits::kValueSteps][4], const char* key_operand, int warpgroup,
    WhileRunning while_running = {}) {
  const std::uint32_t v_addr =
      arch::smem_addr(key_operand) +
      warpgroup * Kernel_traits::kSlabsPerWarpgroupV * Kernel_traits::kSlabBytes;
  issue_rs_value_product<Kernel_traits, typename Kernel_traits::Element>(acc_o, p, v_addr);
  while_running();
  wait_rs_value_product<0, Kernel_traits>(acc_o, p);
}

// The score product's steps over one slab: columns 64 slab + 16 i .. + 15 of the query tile
// (desc_q describes all of it) against the key slab described by key_slab. The first step of
// the product clears the accumulator.
template <class Kernel_traits>
__device__ __forceinline__ void score_slab(float (&acc_s)[softmax::kScoreValues],
                                           arch::GmmaDescriptor desc_q,
                                           arch::GmmaDescriptor key_slab, int slab, bool first) {
  using G = Geometry<Kernel_traits>;
#pragma unroll
  for (int i = 0; i < G::kScoreStepsPerSlab; ++i) {
    const std::uint32_t in_slab = i * G::kScoreStepBytes;
    arch::wgmma_m64n64k16_ss<typename Kernel_traits::Element>(
        arch::desc_add_bytes(desc_q, slab * Kernel_traits::kSlabBytes + in_slab),
        arch::desc_add_bytes(key_slab, in_slab), acc_s, !(first && i == 0));
  }
}

// The score product's multiplies are issued between score_begin and score_end.
template <int N>
__device__ __forceinline__ void score_begin(float (&acc_s)[N]) {
  arch::wgmma_fence_operand(acc_s);
  arch::wgmma_fence();
}
template <int N>
__device__ __forceinline__ void score_end(float (&acc_s)[N]) {
  arch::wgmma_commit();
  arch::wgmma_wait<0>();
  arch::wgmma_fence_operand(acc_s);
}

}  // namespace vesk::mainloop
