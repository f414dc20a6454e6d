// The key-block pipeline over an FP8 cache. Three 16-bit key operands and two raw blocks do not fit
// in one block's shared memory, so the FP8 kernel keeps one widened key operand and
// double-buffers the raw codes: block n's codes live in raw buffer n % 2 from their copies until
// they are widened, and two raw blocks are in flight from global memory while one widened block
// is computed.
//
// Each warpgroup widens block n - 1 into the slabs it has finished reading in block n: the softmax
// warpgroup the four value slabs of its half of the value product and, in the flat layout, the
// rope slab (its score product is done); the load warpgroup its four value slabs. The softmax
// warpgroup's value product is issued first, so its widening overlaps the load warpgroup's value
// product on the tensor cores. Both fence the generic stores against the multiplies' async proxy.
// The softmax warpgroup syncs its own threads (kSoftmaxSlabs) and starts the score product of
// block n - 1 on its slabs; the load warpgroup's slabs follow once both warpgroups have met at
// kKeyBlockWidened, where the raw buffer is free and the load warpgroup refills it with block
// n - 2. Block n - 1 is widened at the end of iteration n, so the load warpgroup waits for its
// copies there, after the refill. Every iteration commits the same number of copy groups (empty
// ones when no block is left to fetch).
//
// The group-scaled layout's rope slabs (bf16) bypass the widening: block n's is copied straight
// into rope slab n % 2, and the rope of block n - 2 is issued in a group of its own once the score
// product of block n (which read the same slab) is done, i.e. once P is published; the wait for a
// raw block then leaves two groups pending (the refill and the rope of block n - 2) and covers the
// rope of the block it waits for, issued one iteration earlier (RopeSlabs).
//
// load(): the load warpgroup (every copy, its widening, the upper half of the value product).
// mma(): the softmax warpgroup (its widening, scores, softmax, P, the lower half).
#pragma once

#include <cstdint>
#include <type_traits>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/exchange.h"
#include "attention/fp8_staging.h"
#include "attention/fragment.h"
#include "attention/products.h"
#include "attention/row_gather.h"
#include "attention/shared_storage.h"
#include "attention/softmax_step.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"

namespace vesk::mainloop {

// The rope slab of an FP8 row: part of the widened key operand (flat rows, rope codes widened with
// the latent ones) ...
template <class Kernel_traits, bool kStraight = Kernel_traits::kGroupScaled>
struct RopeSlabs {
  static constexpr int kRopeSlab = Kernel_traits::kNumSlabs - 1;
  // Copy groups an iteration commits: the raw refill.
  static constexpr int kGroupsPerBlock = 1;

  __device__ __forceinline__ RopeSlabs(int) {}
  // The descriptor of block block_idx's rope slab, given that of its widened operand.
  __device__ __forceinline__ static arch::GmmaDescriptor slab_desc(
      SharedStorage<Kernel_traits>&, int, arch::GmmaDescriptor key_desc) {
    return arch::desc_add_bytes(key_desc, kRopeSlab * Kernel_traits::kSlabBytes);
  }
  template <bool kZeroFill, class RowSource>
  __device__ __forceinline__ void copy(SharedStorage<Kernel_traits>&, int, const RowSource&,
                                       int) const {}
  template <class RowOffset>
  __device__ __forceinline__ void gather(SharedStorage<Kernel_traits>&, int, const std::uint8_t*,
                                         const RowOffset&) const {}
  __device__ __forceinline__ static void commit() {}
};

// ... or a slab of its own, copied straight from the bf16 rope (group-scaled rows).
template <class Kernel_traits>
struct RopeSlabs<Kernel_traits, true> {
  static constexpr int kRopeSlab = Kernel_traits::kNumSlabs - 1;
  static constexpr int kStages = Kernel_traits::kRopeStages;
  // Copy groups an iteration commits: the raw refill and the rope slab.
  static constexpr int kGroupsPerBlock = 2;

  fp8::RopeSlabCopy<Kernel_traits> copier;

  __device__ __forceinline__ explicit RopeSlabs(int t) : copier(t) {}
  __device__ __forceinline__ static arch::GmmaDescriptor slab_desc(
      SharedStorage<Kernel_traits>& storage, int block_idx, arch::GmmaDescriptor) {
    return arch::make_smem_desc_k_sw128(arch::smem_addr(storage.rope(block_idx % kStages)));
  }
  // The rope slab of key block block_idx, from the block's rows `row_src` (RopeSlabCopy::copy).
  template <bool kZeroFill, class RowSource>
  __device__ __forceinline__ void copy(SharedStorage<Kernel_traits>& storage, int block_idx,
                                       const RowSource& row_src, int valid_rows) const {
    copier.template copy<kZeroFill>(storage.rope(block_idx % kStages), row_src, valid_rows);
  }
  // The same from gathered rows (row0: row 0 of the cache's key head; offset_of(row) in bytes).
  template <class RowOffset>
  __device__ __forceinline__ void gather(SharedStorage<Kernel_traits>& storage, int block_idx,
                                         const std::uint8_t* row0,
                                         const RowOffset& offset_of) const {
    copier.gather(storage.rope(block_idx % kStages), row0, offset_of);
  }
  // The rope slab's copies of an iteration go in a group of their own.
  __device__ __forceinline__ static void commit() { arch::cp_async_commit(); }
};

template <class Kernel_traits>
struct Fp8 {
  using G = Geometry<Kernel_traits>;
  using Context = scheduler::SequenceContext<Kernel_traits>;
  using Storage = SharedStorage<Kernel_traits>;
  using Rope = RopeSlabs<Kernel_traits>;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kStages = Kernel_traits::kRawStages;  // raw buffers
  static constexpr int kGroupsInFlight = 1;  // copy groups left pending by the first wait
  static_assert(Kernel_traits::kFp8Cache);
  static_assert(kStages == 2 && Kernel_traits::kKeyStages == 1,
                "two raw blocks in flight, one widened block computed");

  // The widened key operand every block's multiplies read, and the raw codes of block block_idx.
  __device__ __forceinline__ static char* key_operand(const Context& ctx) {
    return ctx.storage().key(0);
  }
  __device__ __forceinline__ static std::uint8_t* raw_block(const Context& ctx, int block_idx) {
    return ctx.storage().raw(block_idx % kStages);
  }

  // Whether the raw buffer of block_idx is refilled (with block block_idx - 2) once widened.
  __device__ __forceinline__ static bool refills(const scheduler::SequenceRange<kBlockN>& range,
                                                 int block_idx) {
    return block_idx - kStages >= range.block_start;
  }

  // Widening of the slabs a warpgroup owns: those of its value columns, and for the softmax
  // warpgroup the widened slabs past the value columns (the flat layout's rope slab).
  template <int kWarpgroup>
  __device__ __forceinline__ static void widen_own_slabs(const Context& ctx, int block_idx,
                                                         int t) {
    constexpr int kValueSlabs = Kernel_traits::kSlabsPerWarpgroupV;        // 4
    constexpr int kRestFirst = Kernel_traits::kNumWarpgroups * kValueSlabs;  // 8
    constexpr int kRest = Kernel_traits::kWideSlabs - kRestFirst;            // 1 (0)
    const std::uint8_t* raw = raw_block(ctx, block_idx);
    char* wide = key_operand(ctx);
    fp8::widen<Kernel_traits, kWarpgroup * kValueSlabs, kValueSlabs>(raw, wide, t);
    if constexpr (kWarpgroup == Kernel_traits::kWarpgroupSoftmax && kRest > 0) {
      fp8::widen<Kernel_traits, kRestFirst, kRest>(raw, wide, t);
    }
    // The widened slabs are read by wgmma (async proxy).
    arch::fence_proxy_async_shared();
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
    const swizzle::OperandCopy<Kernel_traits> q_copier(t);
    const std::int64_t unit_col = std::int64_t(q_copier.unit) * swizzle::kUnitElems;
    const int lane = t % fragment::kWarpSize;
    const gather::PagedRows<std::uint8_t> rows = ctx.template key_rows<std::uint8_t>();
    const fp8::RawBlockCopy<Kernel_traits> raw_copier(t);
    const Rope rope(t);
    // Where key block block_idx comes from, looked up one block ahead of its copies.
    scheduler::KeyBlockFinder<Kernel_traits, std::uint8_t, kPageMode> finder(ctx, rows, lane);
    using Fetched = typename decltype(finder)::Found;
    const auto fetch = [&](int block_idx) { return finder.fetch(block_idx); };
    // The raw rows of key block block_idx, and the rope slab that goes with them (each in the copy
    // group of the pipeline's), the first valid_rows of them copied and the rest zeroed; a
    // gathered block zeroes the rows of its skipped entries, whichever block it is.
    const auto copy_raw = [&](int block_idx, const Fetched& found, int valid_rows,
                              auto zero_fill) {
      if constexpr (Kernel_traits::kSparse) {
        raw_copier.gather(raw_block(ctx, block_idx), rows.rows,
                          [&](int row) { return found.of_row(row); });
      } else {
        raw_copier.template copy<decltype(zero_fill)::value>(raw_block(ctx, block_idx),
                                                             found.source(rows), valid_rows);
      }
    };
    const auto copy_rope = [&](int block_idx, const Fetched& found, int valid_rows,
                               auto zero_fill) {
      if constexpr (Kernel_traits::kSparse) {
        rope.gather(storage, block_idx, rows.rows, [&](int row) { return found.of_row(row); });
      } else {
        rope.template copy<decltype(zero_fill)::value>(storage, block_idx, found.source(rows),
                                                       valid_rows);
      }
    };

    mainloop::zero(acc_o);
    if (!range.empty()) {
      const int top = range.block_end - 1;
      const bool has_second = top - 1 >= range.block_start;
      const Fetched top_rows = fetch(top);
      const Fetched second_rows = has_second ? fetch(top - 1) : Fetched{};
      q_copier.template copy<false>(storage.q(), ctx.query(q_copier.first_row, unit_col),
                                    params.q_row_stride, ctx.query_rows());
      const int top_valid = range.seqlen_k - kBlockN * top;
      copy_raw(top, top_rows, top_valid, std::true_type{});
      copy_rope(top, top_rows, top_valid, std::true_type{});
      arch::cp_async_commit();
      // The other buffer is free at the start of a sequence: the second block goes in flight at
      // once, in a group of its own. Every block below the highest one is full.
      if (has_second) {
        copy_raw(top - 1, second_rows, kBlockN, std::false_type{});
        copy_rope(top - 1, second_rows, kBlockN, std::false_type{});
      }
      arch::cp_async_commit();
      Fetched next_rows = refills(range, top) ? fetch(top - kStages) : Fetched{};

      for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
        const Fetched refill_rows = next_rows;
        if (block_idx == top) {
          arch::cp_async_wait<kGroupsInFlight>();
          // The zero fill and the group-scaled rope copies are read by wgmma (async proxy).
          arch::fence_proxy_async_shared();
          barrier::block_sync();
          widen_own_slabs<Kernel_traits::kWarpgroupLoad>(ctx, block_idx, t);
        }
        // Every thread's stores must be in the operand before the multiplies read its slabs.
        barrier::sync(barrier::NamedBarrier::kKeyBlockWidened);
        // The raw buffer is free: its next block goes in flight before this one is computed.
        if (refills(range, block_idx)) {
          copy_raw(block_idx - kStages, next_rows, kBlockN, std::false_type{});
          if (refills(range, block_idx - 1)) next_rows = fetch(block_idx - 1 - kStages);
        }
        arch::cp_async_commit();
        barrier::sync(barrier::NamedBarrier::kPReady);
        // The score product of this block, the last reader of its rope slab, is done: the slab
        // takes the rope of block - 2.
        if (refills(range, block_idx)) {
          copy_rope(block_idx - kStages, refill_rows, kBlockN, std::false_type{});
        }
        rope.commit();

        std::uint32_t p[Kernel_traits::kValueSteps][4];
        Exchange<Kernel_traits>::receive_p(storage, t, acc_o, p);
        // Block - 1 is widened next; once it has landed, the softmax warpgroup may start on its
        // slabs while this warpgroup's value product runs.
        const bool widen_next = block_idx - 1 >= range.block_start;
        value_product<Kernel_traits>(acc_o, p, key_operand(ctx), Kernel_traits::kWarpgroupLoad,
                                     [&] {
                                       if (widen_next) {
                                         arch::cp_async_wait<Rope::kGroupsPerBlock>();
                                         publish_raw_block();
                                       }
                                     });
        if (widen_next) {
          barrier::sync(barrier::NamedBarrier::kRawLandedLoad);
          widen_own_slabs<Kernel_traits::kWarpgroupLoad>(ctx, block_idx - 1, t);
        }
      }
      // Only empty groups can be left; the epilogue reuses the key buffers.
      arch::cp_async_wait<0>();
    }
    Exchange<Kernel_traits>::read_final_stats(ctx.smem, t, stats);
  }

  // Softmax warpgroup: its widening, scores, mask, online softmax, P, the lower half of the value
  // product.
  template <bool kIsCausal>
  __device__ __forceinline__ static void mma(const Context& ctx, int t,
                                             float (&acc_o)[G::kOutputValues],
                                             softmax::RowStats& stats) {
    Storage& storage = ctx.storage();
    const auto& range = ctx.range;
    const SoftmaxStep<Kernel_traits, kIsCausal> step(ctx, t);
    constexpr int kLoadFirst = Kernel_traits::kWarpgroupLoad * Kernel_traits::kSlabsPerWarpgroupV;
    constexpr int kLoadEnd = kLoadFirst + Kernel_traits::kSlabsPerWarpgroupV;

    mainloop::zero(acc_o);
    stats = softmax::RowStats{{0.f, 0.f}, {0.f, 0.f}};
    for (int block_idx = step.top; block_idx >= range.block_start; --block_idx) {
      if (block_idx == step.top) {
        barrier::block_sync();
        widen_own_slabs<Kernel_traits::kWarpgroupSoftmax>(ctx, block_idx, t);
      }
      const auto visible = step.visible_columns(block_idx);
      barrier::sync(barrier::NamedBarrier::kSoftmaxSlabs);

      // S = Q K^T over all 576 columns, into a cleared accumulator: this warpgroup's own slabs
      // first; the load warpgroup's value slabs once both have widened (the multiplies already
      // issued keep running).
      const char* keys = key_operand(ctx);
      const arch::GmmaDescriptor desc_q =
          arch::make_smem_desc_k_sw128(arch::smem_addr(storage.q()));
      const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(arch::smem_addr(keys));
      const arch::GmmaDescriptor desc_rope = Rope::slab_desc(storage, block_idx, desc_k);
      const auto key_slab = [&](int slab) {
        return slab == Rope::kRopeSlab
                   ? desc_rope
                   : arch::desc_add_bytes(desc_k, slab * Kernel_traits::kSlabBytes);
      };
      float acc_s[softmax::kScoreValues];
      score_begin(acc_s);
#pragma unroll
      for (int slab = 0; slab < Kernel_traits::kNumSlabs; ++slab) {
        if (slab < kLoadFirst || slab >= kLoadEnd) {
          score_slab<Kernel_traits>(acc_s, desc_q, key_slab(slab), slab, slab == 0);
        }
      }
      barrier::sync(barrier::NamedBarrier::kKeyBlockWidened);
#pragma unroll
      for (int slab = kLoadFirst; slab < kLoadEnd; ++slab) {
        score_slab<Kernel_traits>(acc_s, desc_q, key_slab(slab), slab, false);
      }
      score_end(acc_s);

      step(storage, t, acc_s, acc_o, stats, keys, block_idx, visible);
      if (block_idx - 1 >= range.block_start) {
        // Its value slabs are free: widen the next block into them once it has landed.
        barrier::sync(barrier::NamedBarrier::kRawLanded);
        widen_own_slabs<Kernel_traits::kWarpgroupSoftmax>(ctx, block_idx - 1, t);
      }
    }
    Exchange<Kernel_traits>::publish_final_stats(ctx.smem, t, stats);
  }

 private:
  // Load warpgroup, after its copies of the next raw block have landed: makes them visible to the
  // softmax warpgroup (kRawLanded), then (kRawLandedLoad) to its own threads. The fence covers the
  // group-scaled rope slab, which the softmax warpgroup's score product reads before
  // kKeyBlockWidened.
  __device__ __forceinline__ static void publish_raw_block() {
    arch::fence_proxy_async_shared();
    barrier::arrive(barrier::NamedBarrier::kRawLanded);
  }
};

}  // namespace vesk::mainloop
