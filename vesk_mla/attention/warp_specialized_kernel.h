// The warp-specialised attention kernel over a 16-bit cache with 64-row pages: role dispatch of
// one block over the sequences of its plan row, its epilogue, and the host side of its launch
// (the key cache's tensor map). Roles, schedule and shared memory: warp_specialized_traits.h and
// mainloop_tma16.h.
//
// One block takes the kBlockM regrouped query rows of one query tile of one head and one work
// partition of the plan, as the other attention kernel does, and writes the same results (the
// final output and log-sum-exp of a sequence the partition holds whole, one float partial result
// per piece otherwise).
#pragma once

#include <cuda.h>

#include <cstdint>
#include <type_traits>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/epilogue.h"
#include "attention/fragment.h"
#include "attention/mainloop_tma16.h"
#include "attention/partials.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"
#include "attention/warp_specialized_traits.h"
#include "platform/tensor_map.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

namespace vesk {

namespace epilogue {

// The epilogue of one sequence, run by both math warpgroups (256 threads): the same
// normalisation and results as Epilogue, the 16-bit output staged at the storage's
// kOutputStageOffset (which the ring does not overlap), the float partial results stored straight from the
// accumulators (each quad's float2 stores fill whole 32-byte sectors).
template <class Traits, class Storage = attention::WarpSpecializedStorage<Traits>>
struct WarpSpecializedEpilogue {
  using Element = typename Traits::Element;
  static constexpr int kOutputValues = mainloop::Geometry<Traits>::kOutputValues;
  static constexpr int kGroups = kOutputValues / fragment::kValuesPerGroup;
  static constexpr int kBlockM = Traits::kBlockM;
  static constexpr int kThreads = Traits::kWarpgroupThreads;
  static constexpr int kHeadDimV = Traits::kHeadDimV;
  static constexpr int kColsPerWarpgroup = Traits::kHeadDimVPerWarpgroup;

  __device__ __forceinline__ static void run(const scheduler::SequenceContext<Traits>& ctx, int m,
                                             int t, float (&acc_o)[kOutputValues],
                                             const softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    const bool no_split = ctx.range.no_split;
    const RowResult res = Epilogue<Traits>::normalise_output(params, no_split, stats, acc_o);

    const fragment::Coord coord = fragment::coord(t);
    const int valid_rows = params.seqlen_q - ctx.q_tile * kBlockM;
    const auto store_lse = [&](float* lse_rows) {
      if (m != 0 || coord.quad_lane != 0) return;
#pragma unroll
      for (int r = 0; r < 2; ++r) {
        const int row = coord.row0 + fragment::kRowHalf * r;
        if (row < valid_rows) arch::st_global(lse_rows + row, res.lse[r]);
      }
    };

    if (no_split) {
      char* stage = ctx.smem + Storage::kOutputStageOffset;
      // Both warpgroups' score products are done with the query tile.
      barrier::sync(barrier::NamedBarrier::kMathWarpgroups);
      Epilogue<Traits>::stage_b16(stage, t, m, acc_o);
      barrier::sync(barrier::NamedBarrier::kMathWarpgroups);
      store_lse(params.softmax_lse_ptr + Epilogue<Traits>::final_lse_row0(ctx));
      Element* o_tile = Epilogue<Traits>::output_tile(ctx);
      constexpr int kThreadsPerRow = kStageRowElems / kB16VecElems;  // 8
      constexpr int kRowsPerStep = kThreads / kThreadsPerRow;        // 16
      constexpr int kRowSteps = kBlockM / kRowsPerStep;
      constexpr int kColSteps = kColsPerWarpgroup / kStageColBlock;  // this warpgroup's blocks
      static_assert(kRowsPerStep == kRowsPerB16Chunk);
      // Thread t stores rows t / 8 + 16 a, columns 8 (t % 8) + 64 b of the warpgroup's columns.
      const int R0 = t / kThreadsPerRow;
      const int C0 = m * kColsPerWarpgroup + kB16VecElems * (t % kThreadsPerRow);
      const Element* stage_e =
          reinterpret_cast<const Element*>(stage) + stage_row_b16(R0) + stage_col(R0, C0);
      Element* o_row = o_tile + std::int64_t(R0) * params.o_row_stride + C0;
#pragma unroll
      for (int a = 0; a < kRowSteps; ++a) {
        if (R0 + kRowsPerStep * a >= valid_rows) continue;
#pragma unroll
        for (int b = 0; b < kColSteps; ++b) {
          const uint4 vec =
              *reinterpret_cast<const uint4*>(stage_e + kB16ChunkElems * a + kColBlockElems * b);
          arch::st_global(reinterpret_cast<uint4*>(o_row + std::int64_t(kRowsPerStep * a) *
                                                               params.o_row_stride +
                                                   kStageColBlock * b),
                          vec);
        }
      }
    } else {
      const int slot =
          arch::ld_global(params.num_splits_ptr + ctx.batch_idx) + ctx.range.split_idx;
      const std::int64_t hr_row0 = partials::row_index(
          slot, params.num_heads, ctx.head, params.seqlen_q, std::int64_t(ctx.q_tile) * kBlockM);
      store_lse(params.softmax_lse_accum_ptr + hr_row0);
      const int col0 = m * kColsPerWarpgroup + coord.col0;
#pragma unroll
      for (int r = 0; r < 2; ++r) {
        const int row = coord.row0 + fragment::kRowHalf * r;
        if (row >= valid_rows) continue;
        float* dst = params.o_accum_ptr + partials::output_index(hr_row0 + row, params.d_v) + col0;
#pragma unroll
        for (int k = 0; k < kGroups; ++k) {
          const int v = fragment::kValuesPerGroup * k + 2 * r;
          arch::st_global(reinterpret_cast<float2*>(dst + fragment::kColsPerGroup * k),
                          make_float2(acc_o[v], acc_o[v + 1]));
        }
      }
    }
  }
};

}  // namespace epilogue

namespace mainloop {
// The key loop of a warp-specialised instance (its producer, its query load, its math
// warpgroups' work and its shared storage): Tma16 over a 16-bit cache, or the one its traits name
// as KeyLoop.
template <class Traits, class = void>
struct WarpSpecializedKeyLoop {
  using type = Tma16<Traits>;
};
template <class Traits>
struct WarpSpecializedKeyLoop<Traits, std::void_t<typename Traits::template KeyLoop<Traits>>> {
  using type = typename Traits::template KeyLoop<Traits>;
};
// The epilogue of a sequence: WarpSpecializedEpilogue over the key loop's accumulators, or the
// key loop's own (a key loop whose accumulator layout is its own names a static epilogue).
template <class KeyLoop, class = void>
struct HasOwnEpilogue : std::false_type {};
template <class KeyLoop>
struct HasOwnEpilogue<KeyLoop, std::void_t<decltype(&KeyLoop::epilogue)>> : std::true_type {};
// The tensor maps a key loop's producer copies from, kernel parameters of their own: one
// (k_map: the producer gets its address) or, for a key loop that names KeyMaps (pointers to two
// maps), two.
template <class KeyLoop, class = void>
struct KeyMapCount {
  static constexpr int value = 1;
};
template <class KeyLoop>
struct KeyMapCount<KeyLoop, std::void_t<typename KeyLoop::KeyMaps>> {
  static constexpr int value = 2;
};
}  // namespace mainloop

namespace detail {
// The kernel's work (below); k_maps: what the key loop's producer takes (the tensor maps'
// addresses).
template <typename Traits, bool kIsCausal, class KeyMaps>
__device__ __forceinline__ void ws_kernel(const Vesk_fwd_mla_params& params, KeyMaps k_maps) {
  using Mainloop = typename mainloop::WarpSpecializedKeyLoop<Traits>::type;
  using Storage = typename Mainloop::Storage;
  constexpr int kWarpgroupThreads = Traits::kWarpgroupThreads;
  constexpr bool kClustered = Traits::kClusterCtas > 1;
  // No CTA of a cluster exits while a peer may still copy into its stages or release to its
  // barriers: every thread meets the others at a cluster barrier first.
  const auto leave_cluster = []() {
    arch::cluster_arrive();
    arch::cluster_wait();
  };
  // Lane 0's warpgroup index, so that the compiler knows the role branch is uniform per warp.
  const int warpgroup = __shfl_sync(fragment::kFullMask, int(threadIdx.x) / kWarpgroupThreads, 0);
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int q_tile = blockIdx.x;
  const int head = blockIdx.y;
  const int partition = blockIdx.z;

  // A programmatic dependent launch, as the other attention kernel: the grid before it on the
  // stream (in a decode step the cache writer, which lets this grid launch at its start) may still
  // run. Before the wait only what that grid cannot touch: the ring's barriers in shared memory
  // and the prefetch of the key cache's tensor maps (kernel parameters).
  char* smem = arch::dynamic_smem();
  if (threadIdx.x == 0) {
    Mainloop::ring(smem).init(Mainloop::kReleasesPerWarpgroup);
    arch::fence_mbarrier_init_cluster();
    if constexpr (std::is_pointer_v<KeyMaps>) {
      arch::prefetch_tensormap(k_maps);
    } else {
      k_maps.prefetch();
    }
  }
  if constexpr (kClustered) {
    // Every CTA's barriers are initialised before a peer copies onto them or releases to them.
    arch::cluster_arrive();
    arch::cluster_wait();
  } else {
    barrier::block_sync();
  }
  // No global access before this wait; the combine kernel (this grid's dependent, which waits
  // for this grid before its first access) may launch at once.
  arch::griddep_wait();
  arch::griddep_launch_dependents();
  // The operands' 128-byte swizzle is computed on shared addresses.
  if (threadIdx.x == 0) {
    VESK_DEVICE_ASSERT_IN("attention/", arch::smem_addr(smem) % Storage::kAlign == 0);
  }

  // The CTAs of a cluster share the partition (and the head): they return here together.
  const scheduler::PlanRow plan = scheduler::read_plan_row(params, partition);
  if (!plan.has_work(params.batch_size)) return;

  if (warpgroup == Traits::kWarpgroupProducer) {
    arch::setmaxnreg_dec<Traits::kProducerRegisters>();
    if (threadIdx.x / fragment::kWarpSize == 0 && arch::elect_one_sync()) {
      Mainloop::produce(params, plan, k_maps, smem, head / params.num_heads_ratio);
    }
    if constexpr (kClustered) {
      __syncwarp();
      leave_cluster();
    }
    return;
  }
  arch::setmaxnreg_inc<Traits::kMathRegisters>();
  const int m = warpgroup - Traits::kFirstMathWarpgroup;

  float acc_o[mainloop::Geometry<Traits>::kOutputValues];
  softmax::RowStats stats;
  int it = 0;  // ring iteration of the sequence's first key block
  scheduler::for_each_sequence<Traits>(
      params, smem, plan, q_tile, head, [&](const scheduler::SequenceContext<Traits>& ctx) {
        // The previous epilogue's staging (generic-proxy stores) stays in the query rows the copy
        // skips (rows past seqlen_q), which the score products read: fence it, and let both
        // warpgroups finish with the staging before the copy overwrites it.
        arch::fence_proxy_async_shared();
        barrier::sync(barrier::NamedBarrier::kMathWarpgroups);
        if (!ctx.range.empty()) Mainloop::load_query(ctx, m, t);
        barrier::sync(barrier::NamedBarrier::kMathWarpgroups);
        Mainloop::template math<kIsCausal>(ctx, m, t, it, acc_o, stats);
        if constexpr (mainloop::HasOwnEpilogue<Mainloop>::value) {
          Mainloop::epilogue(ctx, m, t, acc_o, stats);
        } else {
          epilogue::WarpSpecializedEpilogue<Traits, Storage>::run(ctx, m, t, acc_o, stats);
        }
        if (!ctx.range.empty()) it += ctx.range.block_end - ctx.range.block_start;
      });
  if constexpr (kClustered) leave_cluster();
}
}  // namespace detail

template <typename Traits, bool kIsCausal>
__global__ void __launch_bounds__(Traits::kNumThreads, Traits::kMinBlocksPerSm)
    vesk_fwd_mla_ws_kernel(__grid_constant__ const Vesk_fwd_mla_params params,
                           const __grid_constant__ CUtensorMap k_map) {
  detail::ws_kernel<Traits, kIsCausal>(params, &k_map);
}

// The same kernel for a key loop that copies from two tensor maps.
template <typename Traits, bool kIsCausal>
__global__ void __launch_bounds__(Traits::kNumThreads, Traits::kMinBlocksPerSm)
    vesk_fwd_mla_ws_kernel(__grid_constant__ const Vesk_fwd_mla_params params,
                           const __grid_constant__ CUtensorMap k_map,
                           const __grid_constant__ CUtensorMap k_map2) {
  using Mainloop = typename mainloop::WarpSpecializedKeyLoop<Traits>::type;
  detail::ws_kernel<Traits, kIsCausal>(params, typename Mainloop::KeyMaps{&k_map, &k_map2});
}

namespace attention {

// The tensor map of the key cache the producer copies from: dimensions (column, row, key head,
// page) with the cache's strides, boxes of one slab (64 columns, 128 bytes) x one page of rows
// (x the page's rows one CTA of a cluster copies), 128-byte swizzled. The page dimension spans every page id a page table can hold, so that a page
// id past the cache is read where it would lie (as per-thread copies would read it; the checking
// mode refuses such ids, and the simulated device reports the read) rather than turned into
// zeros. The key-head dimension is never stepped when there is one key head, nor the page
// dimension past the first page of a one-page cache, so their strides (which a view may give any
// value) are then taken from the rows.
constexpr std::uint64_t kMapPages = std::uint64_t{1} << 31;

template <class Traits>
CUresult encode_key_cache_map(CUtensorMap* map, const Vesk_fwd_mla_params& params,
                              const mainloop::Tma16<Traits>* = nullptr) {
  using Element = typename Traits::Element;
  constexpr int kRank = mainloop::Tma16<Traits>::kMapRank;
  constexpr std::uint64_t kBytes = sizeof(Element);
  const int num_heads_k = params.num_heads / params.num_heads_ratio;
  const std::uint64_t row_stride = std::uint64_t(params.k_row_stride) * kBytes;
  const std::uint64_t head_stride =
      num_heads_k > 1 ? std::uint64_t(params.k_head_stride) * kBytes : row_stride;
  const std::uint64_t page_stride = params.num_pages == 1
                                        ? row_stride * Traits::kBlockN
                                        : std::uint64_t(params.k_batch_stride) * kBytes;
  const cuuint64_t dims[kRank] = {cuuint64_t(Traits::kHeadDimQK), cuuint64_t(Traits::kBlockN),
                                  cuuint64_t(num_heads_k), cuuint64_t(kMapPages)};
  const cuuint64_t strides[kRank - 1] = {row_stride, head_stride, page_stride};
  const cuuint32_t box[kRank] = {cuuint32_t(Traits::kSlabCols),
                                 cuuint32_t(mainloop::Tma16<Traits>::kBoxRows), 1, 1};
  const cuuint32_t element_strides[kRank] = {1, 1, 1, 1};
  const CUtensorMapDataType dtype = std::is_same_v<Element, cutlass::bfloat16_t>
                                        ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16
                                        : CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
  return platform::encode_tensor_map_tiled(map, dtype, kRank, params.k_ptr, dims, strides, box,
                                           element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
                                           CU_TENSOR_MAP_SWIZZLE_128B,
                                           CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                                           CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
}

}  // namespace attention

}  // namespace vesk
