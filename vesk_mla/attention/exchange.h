// What the two warpgroups hand each other through shared memory, in every cache pipeline: per key
// block the rescale factors and P (softmax -> load warpgroup, before kPReady), and after the key
// loop the final row statistics (before kFinalStats).
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/products.h"
#include "attention/softmax.h"

namespace vesk::mainloop {

template <class Kernel_traits>
struct Exchange {
  using Element = typename Kernel_traits::Element;
  using G = Geometry<Kernel_traits>;
  using Storage = SharedStorage<Kernel_traits>;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;

  // Softmax warpgroup: the factors and P (thread t's own fragment order); p receives P as the
  // A registers of the value product.
  using PRegisters = std::uint32_t[Kernel_traits::kValueSteps][4];

  __device__ __forceinline__ static void publish_p(Storage& storage, int t,
                                                   const float (&acc_s)[softmax::kScoreValues],
                                                   const float (&row_scale)[2], PRegisters& p) {
    storage.row_scale()[t] = make_float2(row_scale[0], row_scale[1]);
#pragma unroll
    for (int w = 0; w < G::kPWords; ++w) {
      p[w / G::kPWordsPerStep][w % G::kPWordsPerStep] =
          convert::pack2<Element>(acc_s[2 * w], acc_s[2 * w + 1]);
    }
#pragma unroll
    for (int k = 0; k < G::kPChunks; ++k) {
      storage.p()[k * kThreads + t] =
          make_uint2(p[k / 2][(k % 2) * G::kPChunkWords], p[k / 2][(k % 2) * G::kPChunkWords + 1]);
    }
    barrier::arrive(barrier::NamedBarrier::kPReady);
  }

  // Load warpgroup, after kPReady: the factors and P of the softmax warpgroup's thread t.
  __device__ __forceinline__ static void read_row_scale(Storage& storage, int t,
                                                        float (&row_scale)[2]) {
    const float2 scale = storage.row_scale()[t];
    row_scale[0] = scale.x;
    row_scale[1] = scale.y;
  }
  __device__ __forceinline__ static void read_p(Storage& storage, int t, PRegisters& p) {
#pragma unroll
    for (int k = 0; k < G::kPChunks; ++k) {
      const uint2 chunk = storage.p()[k * kThreads + t];
      p[k / 2][(k % 2) * G::kPChunkWords + 0] = chunk.x;
      p[k / 2][(k % 2) * G::kPChunkWords + 1] = chunk.y;
    }
  }

  // Load warpgroup, after kPReady: its output rescaled by the factors, and P.
  __device__ __forceinline__ static void receive_p(Storage& storage, int t,
                                                   float (&acc_o)[G::kOutputValues],
                                                   PRegisters& p) {
    float row_scale[2];
    read_row_scale(storage, t, row_scale);
    rescale_rows(acc_o, row_scale);
    read_p(storage, t, p);
  }

  // Softmax warpgroup, after its key loop.
  __device__ __forceinline__ static void publish_final_stats(char* smem, int t,
                                                             const softmax::RowStats& stats) {
    arch::st_shared(reinterpret_cast<float2*>(smem + Storage::kFinalStatsMaxOffset) + t,
                    make_float2(stats.row_max[0], stats.row_max[1]));
    arch::st_shared(reinterpret_cast<float2*>(smem + Storage::kFinalStatsSumOffset) + t,
                    make_float2(stats.row_sum[0], stats.row_sum[1]));
    barrier::arrive(barrier::NamedBarrier::kFinalStats);
  }

  // Load warpgroup, after its key loop.
  __device__ __forceinline__ static void read_final_stats(const char* smem, int t,
                                                          softmax::RowStats& stats) {
    barrier::sync(barrier::NamedBarrier::kFinalStats);
    const float2 m = reinterpret_cast<const float2*>(smem + Storage::kFinalStatsMaxOffset)[t];
    const float2 s = reinterpret_cast<const float2*>(smem + Storage::kFinalStatsSumOffset)[t];
    stats.row_max[0] = m.x;
    stats.row_max[1] = m.y;
    stats.row_sum[0] = s.x;
    stats.row_sum[1] = s.y;
  }
};

// The two math warpgroups of the warp-specialised kernels hand each other, per key block, P (in
// PElement, the value product's type) and the running row maxima and sums, through Storage's P
// and statistics slots. Thread t of one warpgroup holds the same rows and key columns of a score
// block as thread t of the other: the exchanges are per thread, slot t, so that a slot is written
// and read in an order the published barriers fix (each thread reads its slot before it writes it).
template <class Traits, class Storage, class PElement>
struct MathExchange {
  using G = Geometry<Traits>;
  static constexpr int kThreads = Traits::kWarpgroupThreads;
  using PRegisters = std::uint32_t[Traits::kValueSteps][4];

  // Math warpgroup m: P of its block (kept in p as the A registers of its value product) and its
  // statistics, then the arrival on published_by(m).
  __device__ __forceinline__ static void publish(char* smem, int t,
                                                 const float (&acc_s)[softmax::kScoreValues],
                                                 const softmax::RowStats& stats, PRegisters& p,
                                                 int m) {
#pragma unroll
    for (int w = 0; w < G::kPWords; ++w) {
      p[w / G::kPWordsPerStep][w % G::kPWordsPerStep] =
          convert::pack2<PElement>(acc_s[2 * w], acc_s[2 * w + 1]);
    }
    uint2* p_buf = reinterpret_cast<uint2*>(smem + Storage::kPOffset);
#pragma unroll
    for (int k = 0; k < Storage::kPChunks; ++k) {
      p_buf[k * kThreads + t] =
          make_uint2(p[k / 2][(k % 2) * G::kPChunkWords], p[k / 2][(k % 2) * G::kPChunkWords + 1]);
    }
    reinterpret_cast<float4*>(smem + Storage::kStatsOffset)[t] =
        make_float4(stats.row_max[0], stats.row_max[1], stats.row_sum[0], stats.row_sum[1]);
    barrier::arrive(barrier::published_by(m));
  }

  // Math warpgroup m, once the other one has published: its P and statistics.
  __device__ __forceinline__ static void receive(char* smem, int t, softmax::RowStats& stats,
                                                 PRegisters& p, int m) {
    barrier::sync(barrier::published_by(1 - m));
    const uint2* p_buf = reinterpret_cast<const uint2*>(smem + Storage::kPOffset);
#pragma unroll
    for (int k = 0; k < Storage::kPChunks; ++k) {
      const uint2 chunk = p_buf[k * kThreads + t];
      p[k / 2][(k % 2) * G::kPChunkWords + 0] = chunk.x;
      p[k / 2][(k % 2) * G::kPChunkWords + 1] = chunk.y;
    }
    const float4 s = reinterpret_cast<const float4*>(smem + Storage::kStatsOffset)[t];
    stats.row_max[0] = s.x;
    stats.row_max[1] = s.y;
    stats.row_sum[0] = s.z;
    stats.row_sum[1] = s.w;
  }
};

}  // namespace vesk::mainloop
