// The key-block pipeline of token-sparse attention over an FP8 cache for a token of at most
// kMaxSwappedHeads heads, with swapped operands: the products, the softmax down each head's column
// and the epilogue of the 16-bit swapped loop (mainloop_swapped16.h), over the raw buffers and the
// one widened key operand of the FP8 pipeline (mainloop_fp8.h), in the same order:
//
// - two raw blocks of codes are in flight while one widened block is computed; each warpgroup
//   widens block n - 1 into the slabs it has finished reading in block n: the softmax warpgroup
//   value slabs 0-3 (and, for flat rows, the rope slab: its score product is done), the load
//   warpgroup value slabs 4-7;
// - the softmax warpgroup starts the score product S^T = K Q^T on its own slabs (kSoftmaxSlabs)
//   and takes slabs 4-7 once both warpgroups have widened (kKeyBlockWidened), where the raw
//   buffer is free and the load warpgroup refills it with block n - 2;
// - P^T and the factors are published at kPReady, which both warpgroups sync on (both value
//   products O^T += V^T P^T read P^T); the score product is then done, so the group-scaled rows'
//   rope slab takes the rope of block n - 2 (in a copy group of its own);
// - the load warpgroup waits for block n - 1's copies after its value product and makes them
//   visible to the softmax warpgroup (kRawLanded) and to its own threads (kRawLandedLoad).
// P^T of block n - 1 is written after kKeyBlockWidened of block n - 1, which the load warpgroup
// reaches only once its value product of block n (the last reader of P^T of block n) is done.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/fp8_staging.h"
#include "attention/fragment.h"
#include "attention/mainloop_swapped16.h"
#include "attention/products.h"
#include "attention/row_gather.h"
#include "attention/shared_storage.h"
#include "attention/sparse_keys.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"

namespace vesk::mainloop {

template <class Kernel_traits>
struct SwappedFp8 : SwappedCommon<Kernel_traits> {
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
  static constexpr int kStages = Kernel_traits::kRawStages;  // raw buffers
  static constexpr bool kGroupScaled = Kernel_traits::kGroupScaled;
  static constexpr int kRopeSlab = Kernel_traits::kNumSlabs - 1;
  // Copy groups an iteration commits: the raw refill (and the group-scaled rows' rope slab).
  static constexpr int kGroupsPerBlock = kGroupScaled ? 2 : 1;
  static constexpr int kGroupsInFlight = 1;  // copy groups left pending by the first wait
  static constexpr int kValueSlabs = Kernel_traits::kSlabsPerWarpgroupV;  // 4
  static constexpr int kLoadFirst = Kernel_traits::kWarpgroupLoad * kValueSlabs;
  static constexpr int kLoadEnd = kLoadFirst + kValueSlabs;
  static_assert(Kernel_traits::kFp8Cache);
  static_assert(kStages == 2 && Kernel_traits::kKeyStages == 1,
                "two raw blocks in flight, one widened block computed");
  static_assert(G::kBlocks == kValueSlabs, "a warpgroup's value products read its value slabs");

  __device__ __forceinline__ static char* key_operand(const Context& ctx) {
    return storage(ctx).key(0);
  }
  __device__ __forceinline__ static std::uint8_t* raw_block(const Context& ctx, int block_idx) {
    return storage(ctx).raw(block_idx % kStages);
  }
  // Whether the raw buffer of block_idx is refilled (with block block_idx - 2) once widened.
  __device__ __forceinline__ static bool refills(const scheduler::SequenceRange<kBlockN>& range,
                                                 int block_idx) {
    return block_idx - kStages >= range.block_start;
  }

  // The descriptor of slab `slab` of block block_idx's key operand.
  __device__ __forceinline__ static arch::GmmaDescriptor key_slab(const Context& ctx,
                                                                  int block_idx, int slab) {
    if constexpr (kGroupScaled) {
      if (slab == kRopeSlab) {
        return arch::make_smem_desc_k_sw128(
            arch::smem_addr(storage(ctx).rope(block_idx % Kernel_traits::kRopeStages)));
      }
    }
    return arch::make_smem_desc_k_sw128(arch::smem_addr(key_operand(ctx)) +
                                        slab * Kernel_traits::kSlabBytes);
  }

  // Widening of block block_idx's slabs warpgroup kWarpgroup owns (fp8::widen_own_slabs).
  template <int kWarpgroup>
  __device__ __forceinline__ static void widen(const Context& ctx, int block_idx, int t) {
    fp8::widen_own_slabs<Kernel_traits, kWarpgroup>(raw_block(ctx, block_idx), key_operand(ctx),
                                                    t);
  }

  // Load warpgroup: every copy, its widening, and the upper half of each value product. On
  // return acc_o holds the unnormalised O^T of value columns 256 .. 511.
  __device__ __forceinline__ static void load(const Context& ctx, int t, Output& acc_o) {
    Storage& st = storage(ctx);
    const auto& range = ctx.range;
    const int lane = t % fragment::kWarpSize;
    const fragment::Coord coord = fragment::coord(t);
    const gather::PagedRows<std::uint8_t> rows = ctx.template key_rows<std::uint8_t>();
    const fp8::RawBlockCopy<Kernel_traits> raw_copier(t);
    const fp8::RopeSlabCopy<Kernel_traits> rope_copier(t);
    scheduler::KeyBlockFinder<Kernel_traits, std::uint8_t, gather::PageMode::kRowPages> finder(
        ctx, rows, lane);
    using Fetched = typename decltype(finder)::Found;
    const auto fetch = [&](int block_idx) { return finder.fetch(block_idx); };
    // A gathered block zeroes the rows of its skipped entries, whichever block it is.
    const auto copy_raw = [&](int block_idx, const Fetched& found) {
      raw_copier.gather(raw_block(ctx, block_idx), rows.rows,
                        [&](int row) { return found.of_row(row); });
    };
    const auto copy_rope = [&](int block_idx, const Fetched& found) {
      if constexpr (kGroupScaled) {
        rope_copier.gather(st.rope(block_idx % Kernel_traits::kRopeStages), rows.rows,
                           [&](int row) { return found.of_row(row); });
      }
    };
    const auto commit_rope = [] {
      if constexpr (kGroupScaled) arch::cp_async_commit();
    };

    zero(acc_o);
    if (range.empty()) return;
    const int top = range.block_end - 1;
    const bool has_second = top - 1 >= range.block_start;
    const Fetched top_rows = fetch(top);
    const Fetched second_rows = has_second ? fetch(top - 1) : Fetched{};
    Base::copy_query(ctx, t);
    copy_raw(top, top_rows);
    copy_rope(top, top_rows);
    arch::cp_async_commit();
    // The other raw buffer is free at the start: the second block goes in flight at once.
    if (has_second) {
      copy_raw(top - 1, second_rows);
      copy_rope(top - 1, second_rows);
    }
    arch::cp_async_commit();
    Fetched next_rows = refills(range, top) ? fetch(top - kStages) : Fetched{};

    for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
      const Fetched refill_rows = next_rows;
      if (block_idx == top) {
        arch::cp_async_wait<kGroupsInFlight>();
        // The query tile's zeroed rows and the rope copies are read by wgmma (async proxy).
        arch::fence_proxy_async_shared();
        barrier::block_sync();
        widen<Kernel_traits::kWarpgroupLoad>(ctx, block_idx, t);
      }
      // Every thread's stores must be in the operand before the multiplies read its slabs.
      barrier::sync(barrier::NamedBarrier::kKeyBlockWidened);
      // The raw buffer is free: its next block goes in flight before this one is computed.
      if (refills(range, block_idx)) {
        copy_raw(block_idx - kStages, next_rows);
        if (refills(range, block_idx - 1)) next_rows = fetch(block_idx - 1 - kStages);
      }
      arch::cp_async_commit();
      barrier::sync(barrier::NamedBarrier::kPReady);
      // The score product of this block, the last reader of its rope slab, is done: the slab
      // takes the rope of block - 2.
      if (refills(range, block_idx)) copy_rope(block_idx - kStages, refill_rows);
      commit_rope();

      float factor[G::kColumns];
#pragma unroll
      for (int c = 0; c < G::kColumns; ++c) factor[c] = st.head_scale()[swapped_head(coord, c)];
      rescale_columns(acc_o, factor);
      swapped_value_product<Kernel_traits>(acc_o, key_operand(ctx), st.p(),
                                           Kernel_traits::kWarpgroupLoad);

      if (block_idx - 1 >= range.block_start) {
        // Block - 1 (and its rope slab, issued one iteration earlier) has landed: visible to
        // the softmax warpgroup, then to this warpgroup's threads, which widen their slabs.
        arch::cp_async_wait<kGroupsPerBlock>();
        arch::fence_proxy_async_shared();
        barrier::arrive(barrier::NamedBarrier::kRawLanded);
        barrier::sync(barrier::NamedBarrier::kRawLandedLoad);
        widen<Kernel_traits::kWarpgroupLoad>(ctx, block_idx - 1, t);
      }
    }
    // Only empty groups can be left; the epilogue stages the output in the key operand.
    arch::cp_async_wait<0>();
  }

  // Softmax warpgroup: its widening, scores, mask, the online softmax per head, P^T and the
  // factors, and the lower half of each value product. On return acc_o holds the unnormalised
  // O^T of value columns 0 .. 255 and stats the thread's statistics.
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
    const int top = range.block_end - 1;
    for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
      int listed[G::kRows];
      Base::load_listed(keys, coord, block_idx, listed);
      if (block_idx == top) {
        barrier::block_sync();
        widen<Kernel_traits::kWarpgroupSoftmax>(ctx, block_idx, t);
      }
      barrier::sync(barrier::NamedBarrier::kSoftmaxSlabs);

      // S^T = K Q^T over all 576 columns, into a cleared accumulator: this warpgroup's slabs
      // first, the load warpgroup's value slabs once both have widened.
      float acc_s[G::kAccValues];
      score_begin(acc_s);
#pragma unroll
      for (int slab = 0; slab < Kernel_traits::kNumSlabs; ++slab) {
        if (slab < kLoadFirst || slab >= kLoadEnd) {
          Base::score_slab(acc_s, key_slab(ctx, block_idx, slab), desc_q, slab, slab == 0);
        }
      }
      barrier::sync(barrier::NamedBarrier::kKeyBlockWidened);
#pragma unroll
      for (int slab = kLoadFirst; slab < kLoadEnd; ++slab) {
        Base::score_slab(acc_s, key_slab(ctx, block_idx, slab), desc_q, slab, false);
      }
      score_end(acc_s);

      float factor[G::kColumns];
      Base::softmax_step(st, keys, coord, warp, scale_log2, listed, acc_s, stats, factor);
      // P^T is read by both warpgroups' multiplies (async proxy).
      arch::fence_proxy_async_shared();
      barrier::sync(barrier::NamedBarrier::kPReady);

      rescale_columns(acc_o, factor);
      swapped_value_product<Kernel_traits>(acc_o, key_operand(ctx), st.p(),
                                           Kernel_traits::kWarpgroupSoftmax);
      if (block_idx - 1 >= range.block_start) {
        // Its value slabs are free: widen the next block into them once it has landed.
        barrier::sync(barrier::NamedBarrier::kRawLanded);
        widen<Kernel_traits::kWarpgroupSoftmax>(ctx, block_idx - 1, t);
      }
    }
  }
};

// The swapped-operand key loop of a cache layout.
template <class Kernel_traits>
using SwappedKeyLoop = std::conditional_t<Kernel_traits::kFp8Cache, SwappedFp8<Kernel_traits>,
                                          Swapped16<Kernel_traits>>;

}  // namespace vesk::mainloop
