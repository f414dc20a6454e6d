// The key-block pipeline over a 16-bit cache. Block n lives in key buffer n % 2 from its copies to
// its last value product, and two blocks are in flight at once. Once both value products of block
// n are done (kKeyBufferFree), the load warpgroup refills its buffer with block n - 2 and only
// then waits for block n - 1, so that a block's transfer overlaps the round trip of the one before
// it. Every iteration commits exactly one copy group (an empty one when no block is left to
// fetch), so the group of the block a wait is for is always the second newest: a wait depth of
// one.
//
// load(): the load warpgroup, which issues every copy and multiplies P (handed over through shared
// memory) by the upper 256 value columns. mma(): the softmax warpgroup, which computes scores,
// softmax and P and multiplies P by the lower 256 columns.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/exchange.h"
#include "attention/fragment.h"
#include "attention/products.h"
#include "attention/row_gather.h"
#include "attention/shared_storage.h"
#include "attention/softmax_step.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"

namespace vesk::mainloop {

template <class Kernel_traits>
struct Plain16 {
  using Element = typename Kernel_traits::Element;
  using G = Geometry<Kernel_traits>;
  using Context = scheduler::SequenceContext<Kernel_traits>;
  using Storage = SharedStorage<Kernel_traits>;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kStages = Kernel_traits::kKeyStages;  // key buffers
  static constexpr int kGroupsInFlight = 1;  // copy groups left pending by the wait for a block
  static_assert(!Kernel_traits::kFp8Cache);
  static_assert(kStages == 2, "one block computed while the next lands");

  // The key operand the multiplies of block block_idx read.
  __device__ __forceinline__ static char* key_operand(const Context& ctx, int block_idx) {
    return ctx.storage().key(block_idx % kStages);
  }

  // Whether the buffer of block_idx is refilled (with block block_idx - 2) after its value
  // products.
  __device__ __forceinline__ static bool refills(const scheduler::SequenceRange<kBlockN>& range,
                                                 int block_idx) {
    return block_idx - kStages >= range.block_start;
  }

  // Load warpgroup: runs the key loop of one sequence; on return acc_o holds the unnormalised
  // output of the warpgroup's columns and stats the final row statistics of the softmax
  // warpgroup. kPageMode: how the rows of a key block are found in the cache (row_gather.h).
  template <gather::PageMode kPageMode>
  __device__ __forceinline__ static void load(const Context& ctx, int t,
                                              float (&acc_o)[G::kOutputValues],
                                              softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    Storage& storage = ctx.storage();
    const auto& range = ctx.range;
    const swizzle::OperandCopy<Kernel_traits> copier(t);
    const std::int64_t unit_col = std::int64_t(copier.unit) * swizzle::kUnitElems;
    const int lane = t % fragment::kWarpSize;
    const gather::PagedRows<Element> rows = ctx.template key_rows<Element>();

    // Where key block block_idx comes from, looked up one block ahead of its copies.
    scheduler::KeyBlockFinder<Kernel_traits, Element, kPageMode> finder(ctx, rows, lane);
    using Fetched = typename decltype(finder)::Found;
    const auto fetch = [&](int block_idx) { return finder.fetch(block_idx); };
    // The copies of key block block_idx (rows found by fetch) into its buffer; invalid rows
    // zeroed. A gathered block zeroes the rows of its skipped entries, whichever block it is.
    const auto copy_keys = [&](int block_idx, const Fetched& found, int valid_rows,
                               auto zero_fill) {
      if constexpr (Kernel_traits::kSparse) {
        copier.gather(key_operand(ctx, block_idx), rows.rows + unit_col,
                      [&](int row) { return found.of_row(row); });
      } else {
        copier.template copy_rows<decltype(zero_fill)::value>(
            key_operand(ctx, block_idx), found.source(rows).cursor(copier.first_row, unit_col),
            valid_rows);
      }
    };

    mainloop::zero(acc_o);
    if (!range.empty()) {
      const auto copy_block = [&](int block_idx, const Fetched& block_rows) {
        // Every block below the highest one is full.
        copy_keys(block_idx, block_rows, Kernel_traits::kBlockN, std::false_type{});
      };
      const int top = range.block_end - 1;
      const bool has_second = top - 1 >= range.block_start;
      const Fetched top_rows = fetch(top);
      const Fetched second_rows = has_second ? fetch(top - 1) : Fetched{};
      copier.template copy<false>(storage.q(), ctx.query(copier.first_row, unit_col),
                                  params.q_row_stride, ctx.query_rows());
      copy_keys(top, top_rows, range.seqlen_k - kBlockN * top, std::true_type{});
      arch::cp_async_commit();
      // The other buffer is free at the start of a sequence: the second block goes in flight at
      // once, in a group of its own.
      if (has_second) copy_block(top - 1, second_rows);
      arch::cp_async_commit();
      Fetched next_rows = refills(range, top) ? fetch(top - kStages) : Fetched{};

      for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
        arch::cp_async_wait<kGroupsInFlight>();
        // The zero fill of the highest block and the copies are read by wgmma (async proxy).
        arch::fence_proxy_async_shared();
        barrier::block_sync();
        barrier::sync(barrier::NamedBarrier::kPReady);

        std::uint32_t p[Kernel_traits::kValueSteps][4];
        Exchange<Kernel_traits>::receive_p(storage, t, acc_o, p);
        value_product<Kernel_traits>(acc_o, p, key_operand(ctx, block_idx),
                                     Kernel_traits::kWarpgroupLoad);

        if (refills(range, block_idx)) {
          barrier::sync(barrier::NamedBarrier::kKeyBufferFree);
          copy_block(block_idx - kStages, next_rows);
          if (refills(range, block_idx - 1)) next_rows = fetch(block_idx - 1 - kStages);
        }
        arch::cp_async_commit();
      }
      // Only empty groups can be left; the epilogue reuses the key buffers.
      arch::cp_async_wait<0>();
    }
    Exchange<Kernel_traits>::read_final_stats(ctx.smem, t, stats);
  }

  // Softmax warpgroup: scores, mask, online softmax, P, the lower half of the value product.
  template <bool kIsCausal>
  __device__ __forceinline__ static void mma(const Context& ctx, int t,
                                             float (&acc_o)[G::kOutputValues],
                                             softmax::RowStats& stats) {
    Storage& storage = ctx.storage();
    const auto& range = ctx.range;
    const SoftmaxStep<Kernel_traits, kIsCausal> step(ctx, t);

    mainloop::zero(acc_o);
    stats = softmax::RowStats{{0.f, 0.f}, {0.f, 0.f}};
    for (int block_idx = step.top; block_idx >= range.block_start; --block_idx) {
      const auto visible = step.visible_columns(block_idx);
      barrier::block_sync();
      const char* keys = key_operand(ctx, block_idx);
      // S = Q K^T over all 576 columns, into a cleared accumulator.
      const arch::GmmaDescriptor desc_q =
          arch::make_smem_desc_k_sw128(arch::smem_addr(storage.q()));
      const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(arch::smem_addr(keys));
      float acc_s[softmax::kScoreValues];
      score_begin(acc_s);
#pragma unroll
      for (int slab = 0; slab < Kernel_traits::kNumSlabs; ++slab) {
        score_slab<Kernel_traits>(acc_s, desc_q,
                                  arch::desc_add_bytes(desc_k, slab * Kernel_traits::kSlabBytes),
                                  slab, slab == 0);
      }
      score_end(acc_s);

      step(storage, t, acc_s, acc_o, stats, keys, block_idx, visible);
      // This warpgroup has finished reading the block's buffer; the load warpgroup refills it.
      if (refills(range, block_idx)) barrier::arrive(barrier::NamedBarrier::kKeyBufferFree);
    }
    Exchange<Kernel_traits>::publish_final_stats(ctx.smem, t, stats);
  }
};

}  // namespace vesk::mainloop
