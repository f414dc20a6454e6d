// The attention kernel: role dispatch of one block over the sequences of its plan row, and the
// check of what it can take (can_implement), made by the host before anything is allocated and
// again by the launcher.
//
// One block takes the kBlockM regrouped query rows of one query tile of one head and one work
// partition of the plan. It walks the partition's sequences; for each it runs an online softmax
// over the partition's key blocks, highest first, and writes either the final output and
// log-sum-exp or one float partial result per piece. Two warpgroups share the work: the softmax
// warpgroup (the main loop's mma()) computes scores, softmax and P and multiplies P by the first
// 256 value columns; the load warpgroup (load()) issues every global->shared copy and multiplies
// P (handed over through shared memory) by the other 256 columns. The main loop is the cache
// pipeline's: mainloop_plain16.h for a 16-bit cache, mainloop_fp8.h for an FP8 one.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/epilogue.h"
#include "attention/fragment.h"
#include "attention/kernel_traits.h"
#include "attention/mainloop_fp8.h"
#include "attention/mainloop_plain16.h"
#include "attention/products.h"
#include "attention/row_gather.h"
#include "attention/shared_storage.h"
#include "attention/tile_scheduler.h"
#include "kv_cache_format.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

namespace vesk {

namespace attention {

// The main loop of a kernel instance: its cache pipeline.
template <class Kernel_traits>
using MainloopFor = std::conditional_t<Kernel_traits::kFp8Cache, mainloop::Fp8<Kernel_traits>,
                                       mainloop::Plain16<Kernel_traits>>;

// What the attention kernel requires of a call beyond types and shapes.
struct Arguments {
  std::int64_t head_size_v;
  bool value_rows_in_key_rows;  // the value cache is a view of the key cache at its address
  std::int64_t page_block_size;
  int page_size_log2;  // what the kernel shifts positions by to find their pages

  static Arguments of(const Vesk_fwd_mla_params& params) {
    return Arguments{params.d_v, params.k_ptr == params.v_ptr, params.page_block_size,
                     params.page_size_log2};
  }
};

// The first requirement a call breaks: `condition` as the launcher reports it (on the parameter
// record), `message` as the host operators refuse it (naming their arguments); ok() when none.
struct Status {
  const char* condition = nullptr;
  std::string message;
  bool ok() const { return condition == nullptr; }
};

template <class Kernel_traits>
Status can_implement(const Arguments& args) {
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  static_assert(kHeadDimV == 512 && kBlockN == 64, "the conditions below name these values");
  if (args.head_size_v != kHeadDimV) {
    return {"params.d_v == 512", "head_size_v must be " + std::to_string(kHeadDimV) + ", got " +
                                     std::to_string(args.head_size_v)};
  }
  // The values are read from the key rows.
  if (!args.value_rows_in_key_rows) {
    return {"params.k_ptr == params.v_ptr",
            "vcache must be a view of kcache starting at the same address"};
  }
  // A key block spans whole cache pages.
  if (!is_page_size(args.page_block_size)) {
    return {"is_page_size(params.page_block_size)",
            std::string("page_block_size must be ") + kPageSizesText + ", got " +
                std::to_string(args.page_block_size)};
  }
  if (args.page_block_size != std::int64_t{1} << args.page_size_log2) {
    return {"params.page_block_size == 1 << params.page_size_log2",
            "page_size_log2 must be the base-2 logarithm of page_block_size " +
                std::to_string(args.page_block_size) + ", got " +
                std::to_string(args.page_size_log2)};
  }
  return {};
}

}  // namespace attention

template <typename Kernel_traits, bool kIsCausal, gather::PageMode kPageMode, typename Storage>
__global__ void __launch_bounds__(Kernel_traits::kNumThreads, Kernel_traits::kMinBlocksPerSm)
    vesk_fwd_splitkv_mla_kernel(__grid_constant__ const Vesk_fwd_mla_params params) {
  static_assert(std::is_same_v<Storage, SharedStorage<Kernel_traits>>);
  using Mainloop = attention::MainloopFor<Kernel_traits>;
  constexpr int kWarpgroupThreads = Kernel_traits::kWarpgroupThreads;
  // Lane 0's warpgroup index, so that the compiler knows the role branch is uniform per warp.
  const int warpgroup = __shfl_sync(fragment::kFullMask, int(threadIdx.x) / kWarpgroupThreads, 0);
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int q_tile = blockIdx.x;
  const int head = blockIdx.y;
  const int partition = blockIdx.z;

  // The launch is a programmatic dependent of the work before it on the stream, which may still
  // run: no global access (the plan, lengths and page table it may have written, nor the outputs,
  // whose memory it may still use) comes before the wait for its completion.
  arch::griddep_wait();
  // The combine kernel, launched as this grid's dependent, waits for this grid's completion before
  // its first access, so it may be launched now: its launch and block placement overlap this
  // grid's work instead of following its last block. (It starts once every block of this grid
  // has passed here or exited, so its blocks never take a multiprocessor from one of this grid.)
  arch::griddep_launch_dependents();

  const scheduler::PlanRow plan = scheduler::read_plan_row(params, partition);
  if (!plan.has_work(params.batch_size)) return;

  char* smem = arch::dynamic_smem();
  // The operands' 128-byte swizzle is computed on shared addresses: the storage must start on
  // the swizzle's 1024-byte period, which the hardware's placement of the dynamic shared memory
  // gives.
  if (threadIdx.x == 0) {
    VESK_DEVICE_ASSERT_IN("attention/", arch::smem_addr(smem) % Storage::kAlign == 0);
  }
  float acc_o[mainloop::Geometry<Kernel_traits>::kOutputValues];
  softmax::RowStats stats;

  scheduler::for_each_sequence<Kernel_traits>(
      params, smem, plan, q_tile, head,
      [&](const scheduler::SequenceContext<Kernel_traits>& ctx) {
        // The previous sequence's epilogue is done with shared memory. Its generic-proxy stores
        // (output staging, final statistics) stay in the query rows that the next query copy
        // skips (rows past seqlen_q), which the score multiplies read through the async proxy:
        // fence them.
        if (ctx.batch_idx > plan.first_seq_idx) {
          arch::fence_proxy_async_shared();
          barrier::block_sync();
        }
        if (warpgroup == Kernel_traits::kWarpgroupLoad) {
          Mainloop::template load<kPageMode>(ctx, t, acc_o, stats);
        } else {
          Mainloop::template mma<kIsCausal>(ctx, t, acc_o, stats);
        }
        epilogue::Epilogue<Kernel_traits>::run(ctx, warpgroup, t, acc_o, stats);
      });
}

}  // namespace vesk
