// The key-block pipeline of token-sparse attention over a 16-bit cache for a token of at most
// kMaxSwappedHeads heads, with swapped operands (Vesk_fwd_kernel_traits_mla_sparse_swapped): the
// 64 keys of a key block are wgmma's M and the token's kHeads (padded) heads its N, so that no
// head is padded to 64 rows.
//
// Per key block: S^T = K Q^T (64 keys x kHeads, the softmax warpgroup), the online softmax down
// each head's column (the column maxima meet across the four softmax warps in shared memory),
// P^T stored K-major as the B operand of O^T += V^T P^T, where A is 64 value columns of the key
// block read MN-major: kValueBlocks products, the lower half by the softmax warpgroup and the
// upper half by the load warpgroup. The copies, buffers and their order are those of the 16-bit
// pipeline (mainloop_plain16.h): two key buffers, one copy group per iteration, a wait depth of
// one; the gathered rows are found as in every token-sparse instance (sparse_keys.h).
//
// Accumulators (fragment.h, a 64 x kHeads product): thread t holds keys (or value columns)
// row0 = 16 w + g and row0 + 8, and in every 8-head group k the heads 8 k + 2 q and 8 k + 2 q + 1;
// value softmax::value_index(k, r, e) is key row r, head 8 k + 2 q + e. The thread's heads are its
// columns c = 2 k + e.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/fragment.h"
#include "attention/products.h"
#include "attention/row_gather.h"
#include "attention/shared_storage.h"
#include "attention/softmax.h"
#include "attention/sparse_keys.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"

namespace vesk::mainloop {

template <class Kernel_traits>
struct SwappedGeometry {
  static constexpr int kHeads = Kernel_traits::kHeads;
  static constexpr int kAccValues = kHeads / 2;  // of one 64 x kHeads product, per thread
  static constexpr int kGroups = kHeads / fragment::kColsPerGroup;  // 8-head groups
  static constexpr int kColumns = 2 * kGroups;                      // the thread's heads
  static constexpr int kRows = 2;                                   // row0, row0 + 8
  static constexpr int kBlocks = Kernel_traits::kValueBlocksPerWarpgroup;
  static constexpr int kSoftmaxWarps = Kernel_traits::kWarpgroupThreads / fragment::kWarpSize;
  static constexpr int kScoreStepsPerSlab = Kernel_traits::kSlabCols / Kernel_traits::kMmaK;
  static constexpr int kScoreStepBytes = Kernel_traits::kMmaK * Kernel_traits::kElementBytes;
  // The value products' A (MN-major): one slab, 8-key-row groups 1024 bytes apart; a k16 step is
  // 16 key rows.
  static constexpr std::uint32_t kValueLbo = Kernel_traits::kSlabBytes;
  static constexpr std::uint32_t kValueSbo = swizzle::kSwizzleRows * Kernel_traits::kRowBytes;
  static constexpr int kValueStepBytes = Kernel_traits::kMmaK * Kernel_traits::kRowBytes;
  // Their B (P^T, K-major): a k16 step is 16 keys of each head's row.
  static constexpr int kPStepBytes = Kernel_traits::kMmaK * Kernel_traits::kElementBytes;
  static_assert(kAccValues == kGroups * fragment::kValuesPerGroup);
  static_assert(kSoftmaxWarps * fragment::kRowsPerWarp == Kernel_traits::kBlockN,
                "the softmax warps hold the 64 keys");
};

// Column c = 2 k + e of the thread: head 8 k + 2 q + e.
__device__ __forceinline__ int swapped_head(const fragment::Coord& coord, int c) {
  return fragment::kColsPerGroup * (c / 2) + coord.col0 + c % 2;
}

// The softmax statistics of the thread's heads: the running maxima of their raw scores (the
// same in every thread holding the head) and the running sums of the thread's own exponentials.
template <int kColumns>
struct ColumnStats {
  float col_max[kColumns];
  float col_sum[kColumns];
};

// Maximum over the 8 lanes of a warp that hold the same heads (lanes q, q + 4, ..., q + 28).
__device__ __forceinline__ float column_lanes_max(float x) {
#pragma unroll
  for (int d = fragment::kQuadSize; d < fragment::kWarpSize; d *= 2) {
    x = fmaxf(x, __shfl_xor_sync(fragment::kFullMask, x, d));
  }
  return x;
}
__device__ __forceinline__ float column_lanes_sum(float x) {
#pragma unroll
  for (int d = fragment::kQuadSize; d < fragment::kWarpSize; d *= 2) {
    x += __shfl_xor_sync(fragment::kFullMask, x, d);
  }
  return x;
}

// Multiplies each head's accumulators by its factor. A warp vote skips the multiplies when every
// factor of the warp is 1 (no head's maximum changed in this block).
template <int kBlocks, int kAccValues, int kColumns>
__device__ __forceinline__ void rescale_columns(float (&acc)[kBlocks][kAccValues],
                                                const float (&factor)[kColumns]) {
  bool moved = false;
#pragma unroll
  for (int c = 0; c < kColumns; ++c) moved = moved || factor[c] != 1.f;
  if (!__any_sync(fragment::kFullMask, moved)) return;
#pragma unroll
  for (int j = 0; j < kBlocks; ++j) {
#pragma unroll
    for (int v = 0; v < kAccValues; ++v) {
      const int k = v / fragment::kValuesPerGroup;
      acc[j][v] *= factor[2 * k + v % 2];
    }
  }
}

// O^T[256 w ..] += V^T P^T for the warpgroup's kBlocks blocks of 64 value columns: A = slab
// (kBlocks w + j) of the key operand (MN-major), B = P^T (K-major), both from shared memory.
template <class Kernel_traits>
__device__ __forceinline__ void swapped_value_product(
    float (&acc_o)[SwappedGeometry<Kernel_traits>::kBlocks]
                  [SwappedGeometry<Kernel_traits>::kAccValues],
    const char* key_operand, const char* p_operand, int warpgroup) {
  using G = SwappedGeometry<Kernel_traits>;
  using Element = typename Kernel_traits::Element;
  const arch::GmmaDescriptor desc_p = arch::make_smem_desc_k_sw128(arch::smem_addr(p_operand));
  const std::uint32_t v_addr =
      arch::smem_addr(key_operand) + warpgroup * G::kBlocks * Kernel_traits::kSlabBytes;
#pragma unroll
  for (int j = 0; j < G::kBlocks; ++j) arch::wgmma_fence_operand(acc_o[j]);
  arch::wgmma_fence();
#pragma unroll
  for (int j = 0; j < G::kBlocks; ++j) {
    const arch::GmmaDescriptor desc_v = arch::make_smem_desc_mn_sw128(
        v_addr + j * Kernel_traits::kSlabBytes, G::kValueLbo, G::kValueSbo);
#pragma unroll
    for (int s = 0; s < Kernel_traits::kKeySteps; ++s) {
      arch::wgmma_m64nNk16_ss_mn_a<Element, G::kHeads>(
          arch::desc_add_bytes(desc_v, s * G::kValueStepBytes),
          arch::desc_add_bytes(desc_p, s * G::kPStepBytes), acc_o[j], true);
    }
  }
  arch::wgmma_commit();
  arch::wgmma_wait<0>();
#pragma unroll
  for (int j = 0; j < G::kBlocks; ++j) arch::wgmma_fence_operand(acc_o[j]);
}

// What the swapped-operand key loops of every cache layout share: the storage, the query tile's
// copy, the score product of a slab and the softmax step between the two products.
template <class Kernel_traits>
struct SwappedCommon {
  using Element = typename Kernel_traits::Element;
  using G = SwappedGeometry<Kernel_traits>;
  using Context = scheduler::SequenceContext<Kernel_traits>;
  using Storage = SwappedSparseStorage<Kernel_traits>;
  using Stats = ColumnStats<G::kColumns>;
  using Output = float[G::kBlocks][G::kAccValues];
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static_assert(Kernel_traits::kSparse && Kernel_traits::kSwapped);

  __device__ __forceinline__ static Storage& storage(const Context& ctx) {
    return *reinterpret_cast<Storage*>(ctx.smem);
  }

  template <int kValues>
  __device__ __forceinline__ static void zero(float (&acc)[G::kBlocks][kValues]) {
#pragma unroll
    for (int j = 0; j < G::kBlocks; ++j) mainloop::zero(acc[j]);
  }

  // The query tile: rows 0 .. kHeads - 1 of the token's heads, the rows past its heads zeroed
  // (their scores are 0 and their outputs are not written). Thread t moves unit t % 8 of rows
  // t / 8 + 16 i of every slab.
  __device__ __forceinline__ static void copy_query(const Context& ctx, int t) {
    Storage& st = storage(ctx);
    const int unit = t % swizzle::kUnitsPerRow;
    const int heads = ctx.query_rows();
    const std::uint32_t q_base = arch::smem_addr(st.q());
#pragma unroll
    for (int row = t / swizzle::kUnitsPerRow; row < G::kHeads; row += swizzle::kRowsPerGroup) {
      const int offset = swizzle::swizzled_unit_offset(row, unit);
      if (row < heads) {
        const Element* src = ctx.query(row, std::int64_t(unit) * swizzle::kUnitElems);
#pragma unroll
        for (int j = 0; j < Kernel_traits::kNumSlabs; ++j) {
          arch::cp_async_16(q_base + j * Kernel_traits::kQuerySlabBytes + offset,
                            src + j * Kernel_traits::kSlabCols);
        }
      } else {
#pragma unroll
        for (int j = 0; j < Kernel_traits::kNumSlabs; ++j) {
          Element* dst =
              reinterpret_cast<Element*>(st.q() + j * Kernel_traits::kQuerySlabBytes + offset);
#pragma unroll
          for (int e = 0; e < swizzle::kUnitElems; ++e) arch::st_shared(dst + e, Element(0.f));
        }
      }
    }
  }

  // S^T += K Q^T over one slab of 64 columns (4 k16 steps); desc_k: the key slab, slab: its
  // index in the query tile.
  __device__ __forceinline__ static void score_slab(float (&acc_s)[G::kAccValues],
                                                    arch::GmmaDescriptor desc_k,
                                                    arch::GmmaDescriptor desc_q, int slab,
                                                    bool first) {
#pragma unroll
    for (int i = 0; i < G::kScoreStepsPerSlab; ++i) {
      const std::uint32_t in_slab = i * G::kScoreStepBytes;
      arch::wgmma_m64nNk16_ss<Element, G::kHeads>(
          arch::desc_add_bytes(desc_k, in_slab),
          arch::desc_add_bytes(desc_q, slab * Kernel_traits::kQuerySlabBytes + in_slab), acc_s,
          !(first && i == 0));
    }
  }

  // The entries of the thread's two keys of block block_idx (loaded ahead of the scores).
  __device__ __forceinline__ static void load_listed(const sparse::TokenKeys& keys,
                                                     const fragment::Coord& coord, int block_idx,
                                                     int (&listed)[G::kRows]) {
#pragma unroll
    for (int r = 0; r < G::kRows; ++r) {
      listed[r] = keys.listed(kBlockN * block_idx + coord.row0 + fragment::kRowHalf * r);
    }
  }

  // The softmax warpgroup's step between the two products of a key block: masks the skipped
  // entries, takes each head's maximum over the block (the four softmax warps meet at
  // kColumnMax), updates the statistics, stores the factors and P^T. Returns the factors of the
  // thread's heads in `factor`.
  __device__ __forceinline__ static void softmax_step(Storage& st, const sparse::TokenKeys& keys,
                                                      const fragment::Coord& coord, int warp,
                                                      float scale_log2,
                                                      const int (&listed)[G::kRows],
                                                      float (&acc_s)[G::kAccValues], Stats& stats,
                                                      float (&factor)[G::kColumns]) {
    // Skipped entries hide their key from every head.
#pragma unroll
    for (int r = 0; r < G::kRows; ++r) {
      if (!keys.visible_position(listed[r])) {
#pragma unroll
        for (int k = 0; k < G::kGroups; ++k) {
#pragma unroll
          for (int e = 0; e < 2; ++e) acc_s[softmax::value_index(k, r, e)] = softmax::kNegInf;
        }
      }
    }

    // Each head's maximum over the block's 64 keys: the thread's two, the warp's eight lanes
    // of the head, then the four warps through shared memory.
    float* column_max = st.column_max();
#pragma unroll
    for (int c = 0; c < G::kColumns; ++c) {
      const int k = c / 2, e = c % 2;
      const float m = column_lanes_max(fmaxf(acc_s[softmax::value_index(k, 0, e)],
                                             acc_s[softmax::value_index(k, 1, e)]));
      if (coord.row0 % fragment::kRowsPerWarp == 0) {
        arch::st_shared(column_max + warp * G::kHeads + swapped_head(coord, c), m);
      }
    }
    barrier::sync(barrier::NamedBarrier::kColumnMax);

#pragma unroll
    for (int c = 0; c < G::kColumns; ++c) {
      const int head = swapped_head(coord, c);
      float m = stats.col_max[c];
#pragma unroll
      for (int w = 0; w < G::kSoftmaxWarps; ++w) m = fmaxf(m, column_max[w * G::kHeads + head]);
      factor[c] = softmax::rescale_factor(stats.col_max[c], m, scale_log2);
      stats.col_max[c] = m;
      const float ms = m == softmax::kNegInf ? 0.f : m * scale_log2;
      const int k = c / 2, e = c % 2;
      float block_sum = 0.f;
#pragma unroll
      for (int r = 0; r < G::kRows; ++r) {
        const int v = softmax::value_index(k, r, e);
        acc_s[v] = softmax::pow2(fmaf(acc_s[v], scale_log2, -ms));
        block_sum += acc_s[v];
      }
      stats.col_sum[c] = fmaf(factor[c], stats.col_sum[c], block_sum);
      if (coord.row0 == 0) arch::st_shared(st.head_scale() + head, factor[c]);
    }

    // P^T: head h's row holds its 64 keys; the thread's key row0 + 8 r is unit 2 w + r,
    // element g of that row's swizzled units.
    char* p_rows = st.p();
#pragma unroll
    for (int c = 0; c < G::kColumns; ++c) {
      const int head = swapped_head(coord, c);
      const int k = c / 2, e = c % 2;
#pragma unroll
      for (int r = 0; r < G::kRows; ++r) {
        const int key = coord.row0 + fragment::kRowHalf * r;
        Element* dst = reinterpret_cast<Element*>(
                           p_rows + swizzle::swizzled_unit_offset(head, key / swizzle::kUnitElems)) +
                       key % swizzle::kUnitElems;
        arch::st_shared(dst, Element(acc_s[softmax::value_index(k, r, e)]));
      }
    }
  }
};

template <class Kernel_traits>
struct Swapped16 : SwappedCommon<Kernel_traits> {
  using Base = SwappedCommon<Kernel_traits>;
  using typename Base::Context;
  using typename Base::Element;
  using typename Base::G;
  using typename Base::Output;
  using typename Base::Stats;
  using typename Base::Storage;
  using Base::storage;
  using Base::zero;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kStages = Kernel_traits::kKeyStages;
  static constexpr int kGroupsInFlight = 1;  // copy groups left pending by the wait for a block
  static_assert(!Kernel_traits::kFp8Cache);
  static_assert(kStages == 2, "one block computed while the next lands");

  __device__ __forceinline__ static char* key_operand(const Context& ctx, int block_idx) {
    return storage(ctx).key(block_idx % kStages);
  }
  __device__ __forceinline__ static bool refills(const scheduler::SequenceRange<kBlockN>& range,
                                                 int block_idx) {
    return block_idx - kStages >= range.block_start;
  }

  // Load warpgroup: every copy, and the upper half of each value product. On return acc_o holds
  // the unnormalised O^T of value columns 256 .. 511.
  __device__ __forceinline__ static void load(const Context& ctx, int t, Output& acc_o) {
    Storage& st = storage(ctx);
    const auto& range = ctx.range;
    const swizzle::OperandCopy<Kernel_traits> copier(t);
    const std::int64_t unit_col = std::int64_t(copier.unit) * swizzle::kUnitElems;
    const int lane = t % fragment::kWarpSize;
    const fragment::Coord coord = fragment::coord(t);
    const gather::PagedRows<Element> rows = ctx.template key_rows<Element>();
    scheduler::KeyBlockFinder<Kernel_traits, Element, gather::PageMode::kRowPages> finder(
        ctx, rows, lane);
    using Fetched = typename decltype(finder)::Found;
    const auto fetch = [&](int block_idx) { return finder.fetch(block_idx); };
    // A gathered block zeroes the rows of its skipped entries, whichever block it is.
    const auto copy_block = [&](int block_idx, const Fetched& found) {
      copier.gather(key_operand(ctx, block_idx), rows.rows + unit_col,
                    [&](int row) { return found.of_row(row); });
    };

    zero(acc_o);
    if (range.empty()) return;
    const int top = range.block_end - 1;
    const bool has_second = top - 1 >= range.block_start;
    const Fetched top_rows = fetch(top);
    const Fetched second_rows = has_second ? fetch(top - 1) : Fetched{};
    Base::copy_query(ctx, t);
    copy_block(top, top_rows);
    arch::cp_async_commit();
    if (has_second) copy_block(top - 1, second_rows);
    arch::cp_async_commit();
    Fetched next_rows = refills(range, top) ? fetch(top - kStages) : Fetched{};

    for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
      arch::cp_async_wait<kGroupsInFlight>();
      // The query tile's zeroed rows and the copies are read by wgmma (async proxy).
      arch::fence_proxy_async_shared();
      barrier::block_sync();
      barrier::sync(barrier::NamedBarrier::kPReady);

      float factor[G::kColumns];
#pragma unroll
      for (int c = 0; c < G::kColumns; ++c) factor[c] = st.head_scale()[swapped_head(coord, c)];
      rescale_columns(acc_o, factor);
      swapped_value_product<Kernel_traits>(acc_o, key_operand(ctx, block_idx), st.p(),
                                           Kernel_traits::kWarpgroupLoad);

      if (refills(range, block_idx)) {
        barrier::sync(barrier::NamedBarrier::kKeyBufferFree);
        copy_block(block_idx - kStages, next_rows);
        if (refills(range, block_idx - 1)) next_rows = fetch(block_idx - 1 - kStages);
      }
      arch::cp_async_commit();
    }
    // Only empty groups can be left; the epilogue stages the output in a key buffer.
    arch::cp_async_wait<0>();
  }

  // Softmax warpgroup: scores, mask, the online softmax per head, P^T and the factors, and the
  // lower half of each value product. On return acc_o holds the unnormalised O^T of value
  // columns 0 .. 255 and stats the thread's statistics.
  __device__ __forceinline__ static void mma(const Context& ctx, int t, Output& acc_o,
                                             Stats& stats) {
    Storage& st = storage(ctx);
    const auto& range = ctx.range;
    const sparse::TokenKeys& keys = ctx.keys;
    const fragment::Coord coord = fragment::coord(t);
    const int warp = t / fragment::kWarpSize;
    const float scale_log2 = ctx.params.softmax_scale_log2;

    zero(acc_o);
#pragma unroll
    for (int c = 0; c < G::kColumns; ++c) {
      stats.col_max[c] = softmax::kNegInf;
      stats.col_sum[c] = 0.f;
    }
    const arch::GmmaDescriptor desc_q = arch::make_smem_desc_k_sw128(arch::smem_addr(st.q()));
    for (int block_idx = range.block_end - 1; block_idx >= range.block_start; --block_idx) {
      int listed[G::kRows];
      Base::load_listed(keys, coord, block_idx, listed);
      barrier::block_sync();
      const char* key_block = key_operand(ctx, block_idx);
      const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(arch::smem_addr(key_block));

      // S^T = K Q^T over all 576 columns, into a cleared accumulator.
      float acc_s[G::kAccValues];
      score_begin(acc_s);
#pragma unroll
      for (int slab = 0; slab < Kernel_traits::kNumSlabs; ++slab) {
        Base::score_slab(acc_s, arch::desc_add_bytes(desc_k, slab * Kernel_traits::kSlabBytes),
                         desc_q, slab, slab == 0);
      }
      score_end(acc_s);

      float factor[G::kColumns];
      Base::softmax_step(st, keys, coord, warp, scale_log2, listed, acc_s, stats, factor);
      // P^T is read by both warpgroups' multiplies (async proxy).
      arch::fence_proxy_async_shared();
      barrier::sync(barrier::NamedBarrier::kPReady);

      rescale_columns(acc_o, factor);
      swapped_value_product<Kernel_traits>(acc_o, key_block, st.p(),
                                           Kernel_traits::kWarpgroupSoftmax);
      // This warpgroup has finished reading the block's buffer; the load warpgroup refills it.
      if (refills(range, block_idx)) barrier::arrive(barrier::NamedBarrier::kKeyBufferFree);
    }
  }
};

}  // namespace vesk::mainloop
