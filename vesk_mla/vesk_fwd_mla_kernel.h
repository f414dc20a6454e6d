// Split-KV decode attention over the paged latent cache, and the kernel that merges the pieces of
// sequences cut between partitions.
//
// One block of the attention kernel takes 64 regrouped query rows of one head and one work
// partition of the plan. It walks the partition's sequences; for each it runs an online softmax
// over the partition's key blocks, highest first, and writes either the final output and
// log-sum-exp or one float partial result per piece. Two warpgroups share the work: the softmax
// warpgroup computes scores, softmax and P and multiplies P by the first 256 value columns; the
// load warpgroup issues every global->shared copy and multiplies P (handed over through shared
// memory) by the other 256 columns.
//
// Parts of this header, in order: kernel traits and shared storage, barrier ids, element
// conversion, fragment geometry, tile scheduler, shared-memory tile geometry and copies, softmax
// arithmetic, the partial-result layout and the combine kernel, main loop (one struct per
// warpgroup), epilogue, the attention kernel, and the launchers.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cutlass/numeric_types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "arch/arch.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

// ================================================================ kernel traits
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_,
          int kHeadDimV_>
struct Vesk_fwd_kernel_traits_mla {
  using Element = Element_;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDimQK = kHeadDim_;  // query / key row length
  static constexpr int kHeadDimV = kHeadDimV_;  // value / output row length
  static constexpr int kBlockM = kBlockM_;      // query rows per block
  static constexpr int kBlockN = kBlockN_;      // key rows per key block (= page size)
  static constexpr int kNumWarps = kNWarps_;
  static constexpr int kWarpSize = 32;
  static constexpr int kNumThreads = kNumWarps * kWarpSize;
  static constexpr int kMinBlocksPerSm = 1;

  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kNumWarpgroups = kNumThreads / kWarpgroupThreads;
  static constexpr int kWarpgroupSoftmax = 0;
  static constexpr int kWarpgroupLoad = 1;
  static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / kNumWarpgroups;

  // Shared tiles: 64-column slabs of 128-byte rows, 128-byte swizzled.
  static constexpr int kElementBytes = int(sizeof(Element));
  static constexpr int kRowBytes = 128;
  static constexpr int kSlabCols = kRowBytes / kElementBytes;
  static constexpr int kNumSlabs = kHeadDimQK / kSlabCols;
  static constexpr int kTileRows = kBlockN;
  static constexpr int kSlabBytes = kTileRows * kRowBytes;
  static constexpr int kTileBytes = kNumSlabs * kSlabBytes;
  static constexpr int kSlabsPerWarpgroupV = kHeadDimVPerWarpgroup / kSlabCols;

  // Products: k16 steps of the score product and of the value product.
  static constexpr int kMmaK = 16;
  static constexpr int kScoreSteps = kHeadDimQK / kMmaK;
  static constexpr int kValueSteps = kBlockN / kMmaK;

  static_assert(kHeadDimQK == 576 && kHeadDimV == 512, "the one head configuration built");
  static_assert(kBlockM == 64 && kBlockN == 64 && kNumWarps == 8, "one 64x64 tile, 2 warpgroups");
  static_assert(kElementBytes == 2, "16-bit elements");
  static_assert(kBlockM == kTileRows, "query and key tiles share one geometry");
};

namespace vesk {

// ================================================================ shared storage
// Byte layout of the dynamic shared memory (230400 bytes, one block per multiprocessor). After the
// key loop of a sequence the front of smem_q is reused: the final row statistics take its first
// 2048 bytes and the output staging starts right behind them.
template <class Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kTileBytes / Kernel_traits::kElementBytes;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kColsPerPChunk = 8;
  static constexpr int kPChunks = Kernel_traits::kBlockN / kColsPerPChunk;

  // Tiles start on the 1024-byte period of the 128-byte swizzle.
  static constexpr int kTileAlign = 1024;
  alignas(kTileAlign) Element smem_q[kTileElems];
  alignas(kTileAlign) Element smem_kv[2][kTileElems];
  alignas(kTileAlign) std::uint64_t smem_p[kPChunks * kThreads];  // chunk k, thread t: k * 128 + t
  alignas(kTileAlign) float smem_row_scale[kThreads * 2];         // thread t: 2t, 2t + 1

  // Overlays of smem_q (after the key loop).
  static constexpr int kFinalStatsMaxOffset = 0;     // thread t's two row maxima at t * 8
  static constexpr int kFinalStatsSumOffset = 1024;  // thread t's two partial row sums at t * 8
  static constexpr int kOutputStageOffset = 2048;    // output staging tile
};

// Offsets of the storage members, as the copies, descriptors and exchanges rely on them.
namespace shared_layout {
using BF16Storage =
    SharedStorageMLA<Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>>;
static_assert(offsetof(BF16Storage, smem_q) == 0);
static_assert(offsetof(BF16Storage, smem_kv) == 73728);
static_assert(offsetof(BF16Storage, smem_kv) + sizeof(BF16Storage::smem_kv[0]) == 147456);
static_assert(offsetof(BF16Storage, smem_p) == 221184);
static_assert(sizeof(BF16Storage::smem_p) == 8192);
static_assert(offsetof(BF16Storage, smem_row_scale) == 229376);
static_assert(sizeof(BF16Storage::smem_row_scale) == 1024);
static_assert(sizeof(BF16Storage) == 230400);
}  // namespace shared_layout

// ================================================================ barrier ids
// Hardware barrier ids of the attention kernel. Barrier 0 is the block barrier (__syncthreads);
// on the two named ones the softmax warpgroup only arrives and the load warpgroup only waits.
namespace barrier {
constexpr int kBarrierPReady = 7;      // P and the rescale factors of a key block are published
constexpr int kBarrierFinalStats = 8;  // final row statistics are published
constexpr int kNamedBarrierThreads = 256;

__device__ __forceinline__ void block_sync() { __syncthreads(); }
__device__ __forceinline__ void arrive(int id) {
  arch::named_barrier_arrive(id, kNamedBarrierThreads);
}
__device__ __forceinline__ void wait(int id) { arch::named_barrier_sync(id, kNamedBarrierThreads); }
}  // namespace barrier

// ================================================================ element conversion
namespace convert {

// Two floats as one 32-bit word of two 16-bit elements, round to nearest even; lo in the low half.
template <class Element>
__host__ __device__ __forceinline__ std::uint32_t pack2(float lo, float hi) {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  std::uint32_t bits;
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    const __nv_bfloat162 pair = __floats2bfloat162_rn(lo, hi);
    __builtin_memcpy(&bits, &pair, sizeof(bits));
  } else {
    const __half2 pair = __floats2half2_rn(lo, hi);
    __builtin_memcpy(&bits, &pair, sizeof(bits));
  }
  return bits;
}

}  // namespace convert

// ================================================================ fragment geometry
// The accumulator layout of a 64 x N warpgroup product: thread t holds rows row0 = 16 w + g and
// row1 = row0 + 8 (w = warp in the warpgroup, g = lane / 4) and, in every 8-column group k,
// columns 8 k + 2 q and 8 k + 2 q + 1 (q = lane % 4). Value v sits in column group v / 4, row
// (v / 2) % 2, column 8 (v / 4) + 2 q + v % 2.
namespace fragment {
constexpr int kRowsPerWarp = 16;
constexpr int kRowHalf = 8;
constexpr int kColsPerGroup = 8;
constexpr int kValuesPerGroup = 4;  // 2 rows x 2 adjacent columns
constexpr int kQuadSize = 4;
constexpr int kWarpSize = 32;
constexpr unsigned kFullMask = 0xffffffffu;

struct Coord {
  int row0;  // first row of the thread
  int col0;  // column of value 0 (2 q)
  int quad_lane;
};

__device__ __forceinline__ Coord coord(int t) {
  const int warp = t / kWarpSize;
  const int lane = t % kWarpSize;
  return Coord{kRowsPerWarp * warp + lane / kQuadSize, 2 * (lane % kQuadSize), lane % kQuadSize};
}

constexpr int value_row(int v) { return (v >> 1) & 1; }  // 0: row0, 1: row1

// Sum and max over the four threads of a quad (distance 2, then 1).
__device__ __forceinline__ float quad_max(float x) {
  x = fmaxf(x, __shfl_xor_sync(kFullMask, x, 2));
  x = fmaxf(x, __shfl_xor_sync(kFullMask, x, 1));
  return x;
}
__device__ __forceinline__ float quad_sum(float x) {
  x = x + __shfl_xor_sync(kFullMask, x, 2);
  x = x + __shfl_xor_sync(kFullMask, x, 1);
  return x;
}
}  // namespace fragment

// ================================================================ tile scheduler
// Reading one work-plan row and walking its sequences.
namespace scheduler {

struct PlanRow {
  int first_seq_idx;
  int first_seq_key_start;
  int last_seq_idx;
  int last_seq_key_end;
  int first_seq_split_idx;

  __device__ __forceinline__ bool has_work(int batch_size) const {
    return first_seq_idx < batch_size && first_seq_idx <= last_seq_idx;
  }
};

__device__ __forceinline__ PlanRow read_plan_row(const Vesk_fwd_mla_params& params, int partition) {
  const int* row =
      params.tile_scheduler_metadata_ptr + std::int64_t(partition) * TileSchedulerMetaDataSize;
  const int4 head = arch::ld_global(reinterpret_cast<const int4*>(row));  // entries 0..3
  static_assert(kPlanFirstSeqIdx == 0 && kPlanFirstSeqKeyStart == 1 && kPlanLastSeqIdx == 2 &&
                kPlanLastSeqKeyEnd == 3);
  return PlanRow{head.x, head.y, head.z, head.w, arch::ld_global(row + kPlanFirstSeqSplitIdx)};
}

// The partition's key-block range of one sequence.
template <int kBlockN>
struct SequenceRange {
  int seqlen_k;
  int block_start;  // lowest key block (inclusive)
  int block_end;    // highest key block + 1
  int split_idx;    // piece number within the sequence
  bool no_split;    // the partition holds every key block of the sequence

  __device__ __forceinline__ bool empty() const { return block_end <= block_start; }
};

template <int kBlockN>
__device__ __forceinline__ int ceil_blocks(int keys) {
  return (keys + kBlockN - 1) / kBlockN;
}

template <int kBlockN>
__device__ __forceinline__ SequenceRange<kBlockN> sequence_range(const Vesk_fwd_mla_params& params,
                                                                 const PlanRow& plan,
                                                                 int batch_idx) {
  SequenceRange<kBlockN> r;
  r.seqlen_k = arch::ld_global(params.seqlens_k_ptr + batch_idx);
  const int seq_blocks = ceil_blocks<kBlockN>(r.seqlen_k);
  const bool first = batch_idx == plan.first_seq_idx;
  r.block_start = first ? plan.first_seq_key_start / kBlockN : 0;
  r.block_end =
      batch_idx == plan.last_seq_idx ? ceil_blocks<kBlockN>(plan.last_seq_key_end) : seq_blocks;
  r.no_split = r.block_start == 0 && r.block_end == seq_blocks;
  r.split_idx = first ? plan.first_seq_split_idx : 0;
  return r;
}

}  // namespace scheduler

// ================================================================ shared tiles and copies
// A 64 x 576 tile is 9 slabs of 64 columns; row r of a slab is 128 bytes at r * 128 whose 16-byte
// units are permuted by XOR with r % 8 (the 128-byte swizzle of the K-major and MN-major wgmma
// operand layouts).
namespace tile {

constexpr int kRowBytes = 128;
constexpr int kUnitBytes = 16;
constexpr int kUnitElems = 8;
constexpr int kUnitsPerRow = 8;
constexpr int kSwizzleRows = 8;
constexpr int kRowGroups = 4;      // row groups of the copy thread mapping
constexpr int kRowsPerGroup = 16;  // 128 threads / 8 units

__device__ __forceinline__ int swizzled_unit_offset(int row, int unit) {
  return row * kRowBytes + kUnitBytes * (unit ^ (row % kSwizzleRows));
}

// The copy thread mapping: thread t moves unit t % 8 of rows t / 8 + 16 g (g = 0..3) in all nine
// slabs. Copies land in the 128-byte swizzled layout; invalid rows are skipped or zeroed.
template <class Kernel_traits>
struct TileCopy {
  using Element = typename Kernel_traits::Element;
  static constexpr int kSlabBytes = Kernel_traits::kSlabBytes;
  static constexpr int kNumSlabs = Kernel_traits::kNumSlabs;
  static constexpr int kSlabCols = Kernel_traits::kSlabCols;

  int first_row;  // t / 8
  int unit;       // t % 8

  __device__ __forceinline__ explicit TileCopy(int t)
      : first_row(t / kUnitsPerRow), unit(t % kUnitsPerRow) {}

  // gmem points at the thread's unit in its first row; row_stride in elements.
  template <bool kZeroFillInvalid>
  __device__ __forceinline__ void copy(char* smem_tile, const Element* gmem,
                                       std::int64_t row_stride, int valid_rows) const {
    const std::uint32_t smem_base = arch::smem_addr(smem_tile);
#pragma unroll
    for (int g = 0; g < kRowGroups; ++g) {
      const int row = first_row + kRowsPerGroup * g;
      const int offset = swizzled_unit_offset(row, unit);
      if (row < valid_rows) {
        const Element* src = gmem + std::int64_t(kRowsPerGroup * g) * row_stride;
#pragma unroll
        for (int j = 0; j < kNumSlabs; ++j) {
          arch::cp_async_16(smem_base + j * kSlabBytes + offset, src + j * kSlabCols);
        }
      } else if constexpr (kZeroFillInvalid) {
#pragma unroll
        for (int j = 0; j < kNumSlabs; ++j) {
          Element* dst = reinterpret_cast<Element*>(smem_tile + j * kSlabBytes + offset);
#pragma unroll
          for (int e = 0; e < kUnitElems; ++e) arch::st_shared(dst + e, Element(0.f));
        }
      }
    }
  }
};

}  // namespace tile

// ================================================================ softmax arithmetic
// Base-2 online softmax over raw scores: the scale times log2(e) is folded into the exponent.
namespace softmax {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
constexpr float kExp2FlushBound = -126.f;           // below it 2^x is formed as (2^(x/2))^2
constexpr float kLn2 = 0.693147182f;                // ln 2 rounded to single precision
constexpr float kSubnormalBound = 1.17549435e-38f;  // 2^-126
constexpr float kSubnormalLift = 16777216.f;        // 2^24
constexpr float kSubnormalLiftLog2 = 24.f;

// 2^x with the approximate hardware exponential; results in the subnormal range are kept.
__device__ __forceinline__ float pow2(float x) {
  if (x < kExp2FlushBound) {
    const float half = arch::exp2_approx(0.5f * x);
    return half * half;
  }
  return arch::exp2_approx(x);
}

// Natural logarithm of a positive sum with the approximate hardware log2.
__device__ __forceinline__ float log_of_sum(float total) {
  if (total < kSubnormalBound) {
    return (arch::log2_approx(total * kSubnormalLift) - kSubnormalLiftLog2) * kLn2;
  }
  return arch::log2_approx(total) * kLn2;
}

constexpr int kScoreValues = 32;
constexpr int kGroups =
    kScoreValues / fragment::kValuesPerGroup;  // 8-column groups of a 64-key tile

// Value of column group k, row r (0: row0, 1: row1), column 8 k + 2 q + e.
constexpr int value_index(int k, int r, int e) { return fragment::kValuesPerGroup * k + 2 * r + e; }

struct RowStats {
  float row_max[2];  // running maxima of the raw scores (equal within a quad)
  float row_sum[2];  // running sums of this thread's own exponentials
};

// Mask of the score tile of key block `block_idx`: key positions at or past seqlen_k, and in the
// causal instances the keys a query position may not see (key j is visible to the query position
// s of regrouped row r = s * G + g exactly when j <= seqlen_k - S0 + s).
template <bool kIsCausal, int kBlockN>
__device__ __forceinline__ void apply_mask(float (&acc_s)[kScoreValues], const fragment::Coord& c,
                                           int q_block_row0, int seqlen_q, int q_heads_per_k_head,
                                           int seqlen_k, int block_idx) {
  const int block_keys = seqlen_k - kBlockN * block_idx;
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    int limit;  // last visible column of the block
    if constexpr (kIsCausal) {
      const int row = q_block_row0 + c.row0 + fragment::kRowHalf * r;
      limit = block_keys - 1 - (seqlen_q - 1 - row) / q_heads_per_k_head;
    } else {
      limit = block_keys - 1;
    }
#pragma unroll
    for (int k = 0; k < kGroups; ++k) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        if (c.col0 + fragment::kColsPerGroup * k + e > limit) acc_s[value_index(k, r, e)] = kNegInf;
      }
    }
  }
}

// One online-softmax step: updates the statistics, gives the factors by which the running output
// and sums are rescaled, and turns acc_s into P (in place).
template <bool kFirst>
__device__ __forceinline__ void update(float (&acc_s)[kScoreValues], RowStats& stats,
                                       float (&row_scale)[2], float scale_log2) {
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    float m = kFirst ? kNegInf : stats.row_max[r];
#pragma unroll
    for (int k = 0; k < kGroups; ++k) {
#pragma unroll
      for (int e = 0; e < 2; ++e) m = fmaxf(m, acc_s[value_index(k, r, e)]);
    }
    m = fragment::quad_max(m);
    const float ms = m == kNegInf ? 0.f : m * scale_log2;
    if constexpr (kFirst) {
      row_scale[r] = 0.f;  // the running output, still zero, is restarted
    } else {
      // A row that has seen no key yet holds a zero output and sum: restart it instead of
      // forming (-inf) - (-inf).
      const float old_max = stats.row_max[r];
      row_scale[r] = old_max == kNegInf ? 0.f : pow2((old_max - m) * scale_log2);
    }
    stats.row_max[r] = m;
    // Exponentials in ascending column order; a later block's first one is fused with the
    // rescale of the running sum.
#pragma unroll
    for (int k = 0; k < kGroups; ++k) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        const int v = value_index(k, r, e);
        const float p = pow2(fmaf(acc_s[v], scale_log2, -ms));
        acc_s[v] = p;
        if (k == 0 && e == 0) {
          stats.row_sum[r] = kFirst ? p : fmaf(row_scale[r], stats.row_sum[r], p);
        } else {
          stats.row_sum[r] += p;
        }
      }
    }
  }
}

}  // namespace softmax

// ================================================================ partial results
// The float partial results of the pieces of cut sequences: written by the attention epilogue,
// merged by the combine kernel. Slot g = num_splits[b] + piece holds, for every head and regrouped
// query row, one log-sum-exp and one d_v-float output row, in (slot, head, row[, column]) order.
// Offsets are formed in 64-bit arithmetic: the buffers may exceed 2^31 elements.
namespace partials {

// Row of slot `slot`, where `r` = head * seqlen_q + row counts the rows of one slot and
// rows_per_slot = num_heads * seqlen_q.
__device__ __forceinline__ std::int64_t row_index(int slot, int rows_per_slot, std::int64_t r) {
  return std::int64_t(slot) * rows_per_slot + r;
}
__device__ __forceinline__ std::int64_t row_index(int slot, int num_heads, int head, int seqlen_q,
                                                  std::int64_t row) {
  return row_index(slot, num_heads * seqlen_q, std::int64_t(head) * seqlen_q + row);
}
// First element of a row's output in the partial output buffer.
__device__ __forceinline__ std::int64_t output_index(std::int64_t row_index, int d_v) {
  return row_index * d_v;
}

}  // namespace partials

// ================================================================ combine kernel
// Merges the partial results of the pieces of a cut sequence, one block of 128 threads per
// output row: warp 0 forms the split weights from the partial log-sum-exp values, then every
// thread accumulates four output columns over the splits.
// Block x is row s of head h of sequence b, x = (b * num_heads + h) * seqlen_q + s. Rows of
// sequences in one piece were finished by the attention kernel and return at once. kMaxSplits
// bounds the splits that one warp holds (kMaxSplits / 32 per lane); a plan made for this call
// never exceeds it, since a sequence's pieces lie in distinct partitions.
namespace combine {
constexpr int kThreads = 128;
constexpr int kWarpSize = 32;
constexpr int kColsPerThread = 4;
constexpr int kSplitsPerVector = 4;
constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kButterflyStart = kWarpSize / 2;

// Butterfly reductions over the 32 lanes of a warp (distances 16, 8, 4, 2, 1).
__device__ __forceinline__ float warp_max(float x) {
#pragma unroll
  for (int d = kButterflyStart; d >= 1; d /= 2) x = fmaxf(x, __shfl_xor_sync(kFullMask, x, d));
  return x;
}
__device__ __forceinline__ float warp_sum(float x) {
#pragma unroll
  for (int d = kButterflyStart; d >= 1; d /= 2) x += __shfl_xor_sync(kFullMask, x, d);
  return x;
}
}  // namespace combine

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(combine::kThreads)
    vesk_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Vesk_fwd_mla_params params) {
  static_assert(kHeadDimV == combine::kThreads * combine::kColsPerThread);
  static_assert(kMaxSplits % combine::kWarpSize == 0);
  constexpr int kLseSlots = kMaxSplits / combine::kWarpSize;
  alignas(sizeof(float4)) __shared__ ElementAccum split_scales[kMaxSplits];  // read 4 at a time

  // Sequence b, and r = h * seqlen_q + s: the row within the sequence's slot of the partials.
  const int x = blockIdx.x;
  const int hs = params.seqlen_q * params.num_heads;
  const int b = x / hs;
  const int r = x % hs;
  const int split_begin = arch::ld_global(params.num_splits_ptr + b);
  const int actual_num_splits = arch::ld_global(params.num_splits_ptr + (b + 1)) - split_begin;
  VESK_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  if (actual_num_splits == 1) return;

  const int tid = threadIdx.x;
  const int warp = tid / combine::kWarpSize;
  const int lane = tid % combine::kWarpSize;
  if (warp == 0) {
    ElementAccum lse[kLseSlots];
#pragma unroll
    for (int m = 0; m < kLseSlots; ++m) {
      const int i = lane + combine::kWarpSize * m;
      lse[m] = i < actual_num_splits
                   ? arch::ld_global(params.softmax_lse_accum_ptr +
                                     partials::row_index(split_begin + i, hs, r))
                   : softmax::kNegInf;
    }
    ElementAccum lse_max = softmax::kNegInf;
#pragma unroll
    for (int m = 0; m < kLseSlots; ++m) lse_max = fmaxf(lse_max, lse[m]);
    lse_max = combine::warp_max(lse_max);
    if (lse_max == softmax::kNegInf) lse_max = 0.f;
    ElementAccum exp_sum = 0.f;
#pragma unroll
    for (int m = 0; m < kLseSlots; ++m) exp_sum += expf(lse[m] - lse_max);
    exp_sum = combine::warp_sum(exp_sum);
    const ElementAccum combined_lse =
        (exp_sum == 0.f || exp_sum != exp_sum) ? softmax::kPosInf : logf(exp_sum) + lse_max;
    if (tid == 0) arch::st_global(params.softmax_lse_ptr + x, combined_lse);
#pragma unroll
    for (int m = 0; m < kLseSlots; ++m) {
      const int i = lane + combine::kWarpSize * m;
      if (i < actual_num_splits) split_scales[i] = expf(lse[m] - combined_lse);
    }
  }
  __syncthreads();

  const int col = combine::kColsPerThread * tid;
  const index_t split_stride = partials::output_index(hs, kHeadDimV);
  const ElementAccum* partial =
      params.o_accum_ptr +
      partials::output_index(partials::row_index(split_begin, hs, r), kHeadDimV) + col;
  float4 acc = make_float4(0.f, 0.f, 0.f, 0.f);
  const auto accumulate = [&acc](float weight, const float4& o) {
    acc.x = fmaf(weight, o.x, acc.x);
    acc.y = fmaf(weight, o.y, acc.y);
    acc.z = fmaf(weight, o.z, acc.z);
    acc.w = fmaf(weight, o.w, acc.w);
  };
  int i = 0;
  for (; i + combine::kSplitsPerVector <= actual_num_splits; i += combine::kSplitsPerVector) {
    const float4 w = *reinterpret_cast<const float4*>(split_scales + i);
    const float4 o0 =
        arch::ld_global(reinterpret_cast<const float4*>(partial + (i + 0) * split_stride));
    const float4 o1 =
        arch::ld_global(reinterpret_cast<const float4*>(partial + (i + 1) * split_stride));
    const float4 o2 =
        arch::ld_global(reinterpret_cast<const float4*>(partial + (i + 2) * split_stride));
    const float4 o3 =
        arch::ld_global(reinterpret_cast<const float4*>(partial + (i + 3) * split_stride));
    accumulate(w.x, o0);
    accumulate(w.y, o1);
    accumulate(w.z, o2);
    accumulate(w.w, o3);
  }
  for (; i < actual_num_splits; ++i) {
    accumulate(split_scales[i],
               arch::ld_global(reinterpret_cast<const float4*>(partial + i * split_stride)));
  }

  const int h = r / params.seqlen_q;
  const int s = r % params.seqlen_q;
  Element* out = static_cast<Element*>(params.o_ptr) + index_t(b) * params.o_batch_stride +
                 index_t(s) * params.o_row_stride + index_t(h) * params.o_head_stride + col;
  arch::st_global(reinterpret_cast<uint2*>(out), make_uint2(convert::pack2<Element>(acc.x, acc.y),
                                                            convert::pack2<Element>(acc.z, acc.w)));
}

// ================================================================ main loop
namespace mainloop {

template <class Kernel_traits>
struct Geometry {
  using Element = typename Kernel_traits::Element;
  using Storage = SharedStorageMLA<Kernel_traits>;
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
  static constexpr std::uint32_t kValueSbo = tile::kSwizzleRows * Kernel_traits::kRowBytes;
};

template <int N>
__device__ __forceinline__ void zero(float (&acc)[N]) {
#pragma unroll
  for (int i = 0; i < N; ++i) acc[i] = 0.f;
}

// Multiplies the accumulator rows row0 / row1 by their factors.
template <int N>
__device__ __forceinline__ void rescale_rows(float (&acc)[N], const float (&row_scale)[2]) {
#pragma unroll
  for (int v = 0; v < N; ++v) acc[v] *= row_scale[fragment::value_row(v)];
}

// O[:, 256 w ..] += P V for the warpgroup's value columns, V = key buffer rows 0..63.
template <class Kernel_traits>
__device__ __forceinline__ void value_product(
    float (&acc_o)[Geometry<Kernel_traits>::kOutputValues],
    std::uint32_t (&p)[Kernel_traits::kValueSteps][4], const char* kv_buffer, int warpgroup) {
  using G = Geometry<Kernel_traits>;
  const std::uint32_t v_addr = arch::smem_addr(kv_buffer) + warpgroup *
                                                                Kernel_traits::kSlabsPerWarpgroupV *
                                                                Kernel_traits::kSlabBytes;
  const arch::GmmaDescriptor desc =
      arch::make_smem_desc_mn_sw128(v_addr, G::kValueLbo, G::kValueSbo);
  arch::wgmma_fence_operand(acc_o);
  arch::wgmma_fence();
#pragma unroll
  for (int s = 0; s < Kernel_traits::kValueSteps; ++s) {
    arch::wgmma_m64n256k16_rs<typename Kernel_traits::Element>(
        p[s], arch::desc_add_bytes(desc, s * G::kValueStepBytes), acc_o, true);
  }
  arch::wgmma_commit();
  arch::wgmma_wait<0>();
  // The A registers and the accumulators stay where the multiplies read and wrote them until
  // the wait has covered them.
  arch::wgmma_fence_operand(acc_o);
#pragma unroll
  for (int s = 0; s < Kernel_traits::kValueSteps; ++s) arch::wgmma_fence_operand(p[s]);
}

// S = Q K^T over all 576 columns, into a cleared accumulator.
template <class Kernel_traits>
__device__ __forceinline__ void score_product(float (&acc_s)[softmax::kScoreValues],
                                              const char* smem_q, const char* kv_buffer) {
  using G = Geometry<Kernel_traits>;
  const arch::GmmaDescriptor desc_q = arch::make_smem_desc_k_sw128(arch::smem_addr(smem_q));
  const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(arch::smem_addr(kv_buffer));
  arch::wgmma_fence_operand(acc_s);
  arch::wgmma_fence();
#pragma unroll
  for (int k = 0; k < Kernel_traits::kScoreSteps; ++k) {
    // Step k: columns 16 k .. 16 k + 15, inside slab k / 4.
    const std::uint32_t offset = (k / G::kScoreStepsPerSlab) * Kernel_traits::kSlabBytes +
                                 (k % G::kScoreStepsPerSlab) * G::kScoreStepBytes;
    arch::wgmma_m64n64k16_ss<typename Kernel_traits::Element>(
        arch::desc_add_bytes(desc_q, offset), arch::desc_add_bytes(desc_k, offset), acc_s, k > 0);
  }
  arch::wgmma_commit();
  arch::wgmma_wait<0>();
  arch::wgmma_fence_operand(acc_s);
}

// Per-sequence context shared by both warpgroups.
template <class Kernel_traits>
struct SequenceContext {
  const Vesk_fwd_mla_params& params;
  char* smem;
  int batch_idx;
  int q_block;
  int head;
  int k_head;
  scheduler::SequenceRange<Kernel_traits::kBlockN> range;

  __device__ __forceinline__ SharedStorageMLA<Kernel_traits>& storage() const {
    return *reinterpret_cast<SharedStorageMLA<Kernel_traits>*>(smem);
  }
  __device__ __forceinline__ char* kv_buffer(int block_idx) const {
    return reinterpret_cast<char*>(storage().smem_kv[block_idx % 2]);
  }
  __device__ __forceinline__ int page(int block_idx) const {
    return arch::ld_global(params.block_table_ptr +
                           std::int64_t(batch_idx) * params.block_table_batch_stride + block_idx);
  }
};

// Load warpgroup: all copies, the upper half of the value product.
template <class Kernel_traits>
struct LoadWarpgroup {
  using Element = typename Kernel_traits::Element;
  using G = Geometry<Kernel_traits>;
  static constexpr int kBlockN = Kernel_traits::kBlockN;

  // Runs the key loop of one sequence; on return acc_o holds the unnormalised output of the
  // warpgroup's columns and stats the final row statistics of the softmax warpgroup.
  __device__ __forceinline__ static void run(const SequenceContext<Kernel_traits>& ctx, int t,
                                             float (&acc_o)[G::kOutputValues],
                                             softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    auto& storage = ctx.storage();
    const auto& range = ctx.range;
    const tile::TileCopy<Kernel_traits> copier(t);
    const std::int64_t unit_col = std::int64_t(copier.unit) * tile::kUnitElems;
    const Element* k_base = static_cast<const Element*>(params.k_ptr) +
                            std::int64_t(copier.first_row) * params.k_row_stride +
                            std::int64_t(ctx.k_head) * params.k_head_stride + unit_col;

    mainloop::zero(acc_o);
    if (!range.empty()) {
      const int top = range.block_end - 1;
      const int top_page = ctx.page(top);
      const Element* q_src =
          static_cast<const Element*>(params.q_ptr) +
          std::int64_t(ctx.batch_idx) * params.q_batch_stride +
          (std::int64_t(ctx.q_block) * Kernel_traits::kBlockM + copier.first_row) *
              params.q_row_stride +
          std::int64_t(ctx.head) * params.q_head_stride + unit_col;
      copier.template copy<false>(reinterpret_cast<char*>(storage.smem_q), q_src,
                                  params.q_row_stride,
                                  params.seqlen_q - ctx.q_block * Kernel_traits::kBlockM);
      copier.template copy<true>(ctx.kv_buffer(top),
                                 k_base + std::int64_t(top_page) * params.k_batch_stride,
                                 params.k_row_stride, range.seqlen_k - kBlockN * top);
      int next_page = top - 1 >= range.block_start ? ctx.page(top - 1) : 0;
      arch::cp_async_commit();

      for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
        arch::cp_async_wait<0>();
        // The zero fill of the highest block and the copies are read by wgmma (async proxy).
        arch::fence_proxy_async_shared();
        barrier::block_sync();
        if (block_idx > range.block_start) {
          // Every block below the highest one is full.
          copier.template copy<false>(ctx.kv_buffer(block_idx - 1),
                                      k_base + std::int64_t(next_page) * params.k_batch_stride,
                                      params.k_row_stride, Kernel_traits::kTileRows);
          arch::cp_async_commit();
        }
        barrier::wait(barrier::kBarrierPReady);
        if (block_idx - 2 >= range.block_start) next_page = ctx.page(block_idx - 2);

        float row_scale[2];
        const float2 scale = reinterpret_cast<const float2*>(storage.smem_row_scale)[t];
        row_scale[0] = scale.x;
        row_scale[1] = scale.y;
        rescale_rows(acc_o, row_scale);

        std::uint32_t p[Kernel_traits::kValueSteps][4];
#pragma unroll
        for (int k = 0; k < G::kPChunks; ++k) {
          const uint2 chunk = reinterpret_cast<const uint2*>(
              storage.smem_p)[k * Kernel_traits::kWarpgroupThreads + t];
          p[k / 2][(k % 2) * G::kPChunkWords + 0] = chunk.x;
          p[k / 2][(k % 2) * G::kPChunkWords + 1] = chunk.y;
        }
        value_product<Kernel_traits>(acc_o, p, ctx.kv_buffer(block_idx),
                                     Kernel_traits::kWarpgroupLoad);
      }
    }
    barrier::wait(barrier::kBarrierFinalStats);
    const char* smem = ctx.smem;
    const float2 m = reinterpret_cast<const float2*>(
        smem + SharedStorageMLA<Kernel_traits>::kFinalStatsMaxOffset)[t];
    const float2 s = reinterpret_cast<const float2*>(
        smem + SharedStorageMLA<Kernel_traits>::kFinalStatsSumOffset)[t];
    stats.row_max[0] = m.x;
    stats.row_max[1] = m.y;
    stats.row_sum[0] = s.x;
    stats.row_sum[1] = s.y;
  }
};

// Softmax warpgroup: scores, mask, online softmax, P, the lower half of the value product.
template <class Kernel_traits, bool kIsCausal>
struct SoftmaxWarpgroup {
  using Element = typename Kernel_traits::Element;
  using G = Geometry<Kernel_traits>;
  static constexpr int kBlockN = Kernel_traits::kBlockN;

  __device__ __forceinline__ static void run(const SequenceContext<Kernel_traits>& ctx, int t,
                                             float (&acc_o)[G::kOutputValues],
                                             softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    auto& storage = ctx.storage();
    const auto& range = ctx.range;
    const fragment::Coord coord = fragment::coord(t);
    const int q_row0 = ctx.q_block * Kernel_traits::kBlockM;
    const float scale_log2 = params.softmax_scale_log2;

    // The causal boundary crosses every key block whose last key lies past the last key visible
    // to the tile's first row (the row of the earliest query position); those blocks are masked,
    // and the highest block of the range is masked for the length bound.
    const int first_row_last_key =
        range.seqlen_k - 1 - (params.seqlen_q - 1 - q_row0) / params.q_heads_per_k_head;

    mainloop::zero(acc_o);
    stats = softmax::RowStats{{0.f, 0.f}, {0.f, 0.f}};
    const int top = range.block_end - 1;
    for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
      barrier::block_sync();
      float acc_s[softmax::kScoreValues];
      score_product<Kernel_traits>(acc_s, reinterpret_cast<const char*>(storage.smem_q),
                                   ctx.kv_buffer(block_idx));

      const bool first = block_idx == top;
      const bool crosses_causal_boundary =
          kIsCausal && kBlockN * block_idx + (kBlockN - 1) > first_row_last_key;
      if (first || crosses_causal_boundary) {
        softmax::apply_mask<kIsCausal, kBlockN>(acc_s, coord, q_row0, params.seqlen_q,
                                                params.q_heads_per_k_head, range.seqlen_k,
                                                block_idx);
      }
      float row_scale[2];
      if (first) {
        softmax::update<true>(acc_s, stats, row_scale, scale_log2);
      } else {
        softmax::update<false>(acc_s, stats, row_scale, scale_log2);
      }

      // Publish the factors and P (thread t's own fragment order) to the load warpgroup.
      reinterpret_cast<float2*>(storage.smem_row_scale)[t] =
          make_float2(row_scale[0], row_scale[1]);
      std::uint32_t p[Kernel_traits::kValueSteps][4];
#pragma unroll
      for (int w = 0; w < G::kPWords; ++w) {
        p[w / G::kPWordsPerStep][w % G::kPWordsPerStep] =
            convert::pack2<Element>(acc_s[2 * w], acc_s[2 * w + 1]);
      }
#pragma unroll
      for (int k = 0; k < G::kPChunks; ++k) {
        reinterpret_cast<uint2*>(storage.smem_p)[k * Kernel_traits::kWarpgroupThreads + t] =
            make_uint2(p[k / 2][(k % 2) * G::kPChunkWords],
                       p[k / 2][(k % 2) * G::kPChunkWords + 1]);
      }
      barrier::arrive(barrier::kBarrierPReady);

      rescale_rows(acc_o, row_scale);
      value_product<Kernel_traits>(acc_o, p, ctx.kv_buffer(block_idx),
                                   Kernel_traits::kWarpgroupSoftmax);
    }

    char* smem = ctx.smem;
    arch::st_shared(
        reinterpret_cast<float2*>(smem + SharedStorageMLA<Kernel_traits>::kFinalStatsMaxOffset) + t,
        make_float2(stats.row_max[0], stats.row_max[1]));
    arch::st_shared(
        reinterpret_cast<float2*>(smem + SharedStorageMLA<Kernel_traits>::kFinalStatsSumOffset) + t,
        make_float2(stats.row_sum[0], stats.row_sum[1]));
    barrier::arrive(barrier::kBarrierFinalStats);
  }
};

}  // namespace mainloop

// ================================================================ epilogue
namespace epilogue {

constexpr int kStageColBlock = 64;
constexpr int kStageTileRows = 64;
constexpr int kF32SlabElems = 512;    // 8 rows x 64 floats
constexpr int kB16ChunkElems = 1024;  // 16 rows x 64 elements
constexpr int kB16HalfElems = 512;    // 8 rows x 64 elements
constexpr int kStageRowElems = 64;
constexpr int kRowsPerF32Slab = 8;
constexpr int kRowsPerB16Chunk = 16;
constexpr int kF32VecElems = 4;  // one 16-byte vector of floats
constexpr int kB16VecElems = 8;  // one 16-byte vector of 16-bit elements

// Staging positions (in elements) of tile element (R, C): 64-column blocks of 4096 elements, and
// inside a block the 8-element groups of a row permuted by XOR with R % 8:
//   fp32:   512 (8 (C / 64) + R / 8) + 64 (R % 8) + 8 (((C % 64) / 8) ^ (R % 8)) + C % 8
//   16-bit: 1024 (4 (C / 64) + R / 16) + 512 ((R % 16) / 8) + 64 (R % 8)
//           + 8 (((C % 64) / 8) ^ (R % 8)) + C % 8
// Each is the sum of a row part, a column-block part and the swizzled group; the stores below
// form a per-thread base once and add compile-time offsets, so that no address is kept per store.
constexpr int kColBlockElems = kStageTileRows * kStageColBlock;  // 4096
constexpr int kGroupsPerColBlock = kStageColBlock / tile::kUnitElems;

__device__ __forceinline__ int stage_row_f32(int R) {
  return kF32SlabElems * (R / kRowsPerF32Slab) + kStageRowElems * (R % tile::kSwizzleRows);
}
__device__ __forceinline__ int stage_row_b16(int R) {
  return kB16ChunkElems * (R / kRowsPerB16Chunk) +
         kB16HalfElems * ((R % kRowsPerB16Chunk) / tile::kSwizzleRows) +
         kStageRowElems * (R % tile::kSwizzleRows);
}
// Column part: column block and swizzled group of column C in row R.
__device__ __forceinline__ int stage_col(int R, int C) {
  return kColBlockElems * (C / kStageColBlock) +
         tile::kUnitElems * (((C % kStageColBlock) / tile::kUnitElems) ^ (R % tile::kSwizzleRows)) +
         C % tile::kUnitElems;
}

struct RowResult {
  float inverse[2];
  float lse[2];
};

// Normalisation of both rows: quad total, correctly rounded inverse, log-sum-exp of the scaled
// scores. Rows without any contribution keep their accumulator and get an infinite lse.
__device__ __forceinline__ RowResult normalise(const softmax::RowStats& stats, float softmax_scale,
                                               float empty_lse) {
  RowResult res;
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    const float total = fragment::quad_sum(stats.row_sum[r]);
    if (total == 0.f || total != total) {
      res.inverse[r] = 1.f;
      res.lse[r] = empty_lse;
    } else {
      res.inverse[r] = 1.f / total;
      res.lse[r] = fmaf(stats.row_max[r], softmax_scale, softmax::log_of_sum(total));
    }
  }
  return res;
}

template <class Kernel_traits>
struct Epilogue {
  using Element = typename Kernel_traits::Element;
  using Storage = SharedStorageMLA<Kernel_traits>;
  static constexpr int kOutputValues = mainloop::Geometry<Kernel_traits>::kOutputValues;
  static constexpr int kGroups = kOutputValues / fragment::kValuesPerGroup;  // 32 column groups
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;

  __device__ __forceinline__ static void run(const mainloop::SequenceContext<Kernel_traits>& ctx,
                                             int warpgroup, int t, float (&acc_o)[kOutputValues],
                                             const softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    const bool no_split = ctx.range.no_split;
    const RowResult res =
        normalise(stats, params.softmax_scale, no_split ? softmax::kPosInf : softmax::kNegInf);
#pragma unroll
    for (int v = 0; v < kOutputValues; ++v) acc_o[v] *= res.inverse[fragment::value_row(v)];

    const fragment::Coord coord = fragment::coord(t);
    const int valid_rows = params.seqlen_q - ctx.q_block * kBlockM;
    const int col_base = warpgroup * Kernel_traits::kHeadDimVPerWarpgroup + coord.col0;
    char* stage = ctx.smem + Storage::kOutputStageOffset;

    if (no_split) {
      barrier::block_sync();
      stage_b16(stage, t, warpgroup, acc_o);
      barrier::block_sync();
      if (warpgroup != Kernel_traits::kWarpgroupSoftmax) return;
      const std::int64_t lse_row0 =
          (std::int64_t(ctx.batch_idx) * params.num_heads + ctx.head) * params.seqlen_q +
          std::int64_t(ctx.q_block) * kBlockM;
      if (coord.quad_lane == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          const int row = coord.row0 + fragment::kRowHalf * r;
          if (row < valid_rows) {
            arch::st_global(params.softmax_lse_ptr + lse_row0 + row, res.lse[r]);
          }
        }
      }
      Element* o_tile = static_cast<Element*>(params.o_ptr) +
                        std::int64_t(ctx.batch_idx) * params.o_batch_stride +
                        std::int64_t(ctx.q_block) * kBlockM * params.o_row_stride +
                        std::int64_t(ctx.head) * params.o_head_stride;
      constexpr int kThreadsPerRow = kStageRowElems / kB16VecElems;  // 8
      constexpr int kRowSteps = kBlockM / (kThreads / kThreadsPerRow);
      constexpr int kColSteps = kHeadDimV / kStageColBlock;
      constexpr int kRowsPerStep = kThreads / kThreadsPerRow;  // 16: one 16-bit chunk of rows
      static_assert(kRowsPerStep == kRowsPerB16Chunk);
      // Thread t reads rows t / 8 + 16 a, columns 8 (t % 8) + 64 b: row a adds one chunk, column
      // block b one column block.
      const int R0 = t / kThreadsPerRow;
      const int C0 = kB16VecElems * (t % kThreadsPerRow);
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
          Element* o = o_row + std::int64_t(kRowsPerStep * a) * params.o_row_stride +
                       kStageColBlock * b;
          arch::st_global(reinterpret_cast<uint4*>(o), vec);
        }
      }
    } else {
      const int slot =
          arch::ld_global(params.num_splits_ptr + ctx.batch_idx) + ctx.range.split_idx;
      // Partial rows are indexed (slot, head, row) with 64-bit offsets.
      const std::int64_t hr_row0 = partials::row_index(
          slot, params.num_heads, ctx.head, params.seqlen_q, std::int64_t(ctx.q_block) * kBlockM);
      barrier::block_sync();
      float* stage_f = reinterpret_cast<float*>(stage);
      {
        // Rows row0 and row1 = row0 + 8 share R % 8 and lie one 8-row slab apart; column group k
        // of the thread is in column block k / 8, group k % 8 (col_base is 2 q inside the block).
        static_assert(fragment::kRowHalf == kRowsPerF32Slab);
        float* base = stage_f + stage_row_f32(coord.row0) + stage_col(coord.row0, col_base);
        const int swz = tile::kUnitElems * (coord.row0 % tile::kSwizzleRows);
#pragma unroll
        for (int k = 0; k < kGroups; ++k) {
          const int group = k % kGroupsPerColBlock;
          // stage_col(row0, col_base + 8 k) - stage_col(row0, col_base)
          const int col =
              kColBlockElems * (k / kGroupsPerColBlock) + ((tile::kUnitElems * group) ^ swz) - swz;
#pragma unroll
          for (int r = 0; r < 2; ++r) {
            const int v = fragment::kValuesPerGroup * k + 2 * r;
            arch::st_shared(reinterpret_cast<float2*>(base + kF32SlabElems * r + col),
                            make_float2(acc_o[v], acc_o[v + 1]));
          }
        }
      }
      barrier::block_sync();
      if (warpgroup != Kernel_traits::kWarpgroupSoftmax) return;
      if (coord.quad_lane == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          const int row = coord.row0 + fragment::kRowHalf * r;
          if (row < valid_rows) {
            arch::st_global(params.softmax_lse_accum_ptr + hr_row0 + row, res.lse[r]);
          }
        }
      }
      constexpr int kThreadsPerRow = kStageColBlock / kF32VecElems;  // 16
      constexpr int kRowSteps = kBlockM / (kThreads / kThreadsPerRow);
      constexpr int kColSteps = kHeadDimV / kStageColBlock;
      float* o_accum = params.o_accum_ptr;
      constexpr int kRowsPerStep = kThreads / kThreadsPerRow;  // 8: one fp32 slab of rows
      static_assert(kRowsPerStep == kRowsPerF32Slab);
      // Thread t reads rows t / 16 + 8 a, columns 4 (t % 16) + 64 b: row a adds one slab, column
      // block b one column block.
      const int R0 = t / kThreadsPerRow;
      const int C0 = kF32VecElems * (t % kThreadsPerRow);
      const float* src = stage_f + stage_row_f32(R0) + stage_col(R0, C0);
      float* dst = o_accum + partials::output_index(hr_row0 + R0, params.d_v) + C0;
      const std::int64_t row_step = std::int64_t(kRowsPerStep) * params.d_v;
#pragma unroll
      for (int a = 0; a < kRowSteps; ++a) {
        if (R0 + kRowsPerStep * a >= valid_rows) continue;
#pragma unroll
        for (int b = 0; b < kColSteps; ++b) {
          const float4 vec =
              *reinterpret_cast<const float4*>(src + kF32SlabElems * a + kColBlockElems * b);
          arch::st_global(reinterpret_cast<float4*>(dst + a * row_step + kStageColBlock * b), vec);
        }
      }
    }
  }

  // The warp's 16 rows x 256 columns in the 16-bit staging layout, with 8x8 matrix stores: store n
  // covers column groups 2n and 2n + 1, matrices (rows 0-7 | 8-15) x (group 2n | 2n + 1).
  __device__ __forceinline__ static void stage_b16(char* stage, int t, int warpgroup,
                                                   const float (&acc_o)[kOutputValues]) {
    constexpr int kMatrices = 4;
    constexpr int kMatrixRows = 8;
    constexpr int kWordsPerStore = kMatrices;
    constexpr int kStores = kOutputValues / (2 * kWordsPerStore);  // 16
    const int warp = t / fragment::kWarpSize;
    const int lane = t % fragment::kWarpSize;
    const int matrix = lane / kMatrixRows;
    const int half = matrix % 2;       // rows 0-7 or 8-15 of the warp
    const int group_odd = matrix / 2;  // column group 2n or 2n + 1
    const int R = fragment::kRowsPerWarp * warp + kMatrixRows * half + lane % kMatrixRows;
    // Column group 2n + group_odd lies in column block n / 4 at group 2 (n % 4) + group_odd; the
    // odd bit is folded into the swizzle key.
    const int C0 = warpgroup * Kernel_traits::kHeadDimVPerWarpgroup;
    const int swz = tile::kUnitElems * ((R % tile::kSwizzleRows) ^ group_odd);
    const std::uint32_t base =
        arch::smem_addr(stage) +
        Kernel_traits::kElementBytes * (stage_row_b16(R) + kColBlockElems * (C0 / kStageColBlock));
    constexpr int kStoresPerColBlock = kGroupsPerColBlock / 2;
#pragma unroll
    for (int n = 0; n < kStores; ++n) {
      const int col = kColBlockElems * (n / kStoresPerColBlock) +
                      ((tile::kUnitElems * 2 * (n % kStoresPerColBlock)) ^ swz);
      std::uint32_t w[kWordsPerStore];
#pragma unroll
      for (int i = 0; i < kWordsPerStore; ++i) {
        const int v = 2 * (kWordsPerStore * n + i);
        w[i] = convert::pack2<Element>(acc_o[v], acc_o[v + 1]);
      }
      arch::stmatrix_x4(base + Kernel_traits::kElementBytes * col, w[0], w[1], w[2], w[3]);
    }
  }
};

}  // namespace epilogue

// ================================================================ attention kernel
template <typename Kernel_traits, bool kIsCausal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNumThreads, Kernel_traits::kMinBlocksPerSm)
    vesk_fwd_splitkv_mla_kernel(__grid_constant__ const Vesk_fwd_mla_params params) {
  static_assert(sizeof(SharedStorage) == sizeof(SharedStorageMLA<Kernel_traits>));
  constexpr int kWarpgroupThreads = Kernel_traits::kWarpgroupThreads;
  // Lane 0's warpgroup index, so that the compiler knows the role branch is uniform per warp.
  const int warpgroup = __shfl_sync(fragment::kFullMask, int(threadIdx.x) / kWarpgroupThreads, 0);
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int q_block = blockIdx.x;
  const int head = blockIdx.y;
  const int partition = blockIdx.z;

  const scheduler::PlanRow plan = scheduler::read_plan_row(params, partition);
  if (!plan.has_work(params.batch_size)) return;

  char* smem = arch::dynamic_smem();
  // The tiles' 128-byte swizzle is computed on shared addresses: the storage must start on the
  // swizzle's 1024-byte period, which the hardware's placement of the dynamic shared memory gives.
  if (threadIdx.x == 0) {
    VESK_DEVICE_ASSERT(arch::smem_addr(smem) % SharedStorageMLA<Kernel_traits>::kTileAlign == 0);
  }
  float acc_o[mainloop::Geometry<Kernel_traits>::kOutputValues];
  softmax::RowStats stats;

  for (int batch_idx = plan.first_seq_idx; batch_idx <= plan.last_seq_idx; ++batch_idx) {
    const mainloop::SequenceContext<Kernel_traits> ctx{
        params,
        smem,
        batch_idx,
        q_block,
        head,
        head / params.num_heads_ratio,
        scheduler::sequence_range<Kernel_traits::kBlockN>(params, plan, batch_idx)};
    // The previous sequence's epilogue is done with shared memory. Its generic-proxy stores
    // (output staging, final statistics) stay in the query rows that the next query copy skips
    // (rows past seqlen_q), which the score multiplies read through the async proxy: fence them.
    if (batch_idx > plan.first_seq_idx) {
      arch::fence_proxy_async_shared();
      barrier::block_sync();
    }
    if (warpgroup == Kernel_traits::kWarpgroupLoad) {
      mainloop::LoadWarpgroup<Kernel_traits>::run(ctx, t, acc_o, stats);
    } else {
      mainloop::SoftmaxWarpgroup<Kernel_traits, kIsCausal>::run(ctx, t, acc_o, stats);
    }
    epilogue::Epilogue<Kernel_traits>::run(ctx, warpgroup, t, acc_o, stats);
  }
}

}  // namespace vesk

// ================================================================ launchers
template <typename Kernel_traits, typename SharedStorage>
void run_vesk_splitkv_fwd_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  constexpr int kSmemBytes = int(sizeof(SharedStorage));
  constexpr int kCombineThreads = vesk::combine::kThreads;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  VESK_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);

  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = params.is_causal
                    ? &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                    : &vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
  VESK_CUDA_CHECK(vesk::platform::set_max_dynamic_smem(kernel, kSmemBytes));
  (void)vesk::platform::launch(kernel, "vesk_fwd_splitkv_mla_kernel",
                               dim3(num_m_block, params.num_heads, params.num_partitions),
                               dim3(Kernel_traits::kNumThreads, 1, 1), kSmemBytes, stream, params);
  VESK_CHECK_LAST_LAUNCH();

  using vesk::vesk_fwd_splitkv_mla_combine_kernel;
  void (*combine)(const Vesk_fwd_mla_params) = nullptr;
  if (params.num_partitions <= 32) {
    combine = &vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 32>;
  } else if (params.num_partitions <= 64) {
    combine = &vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 64>;
  } else if (params.num_partitions <= 96) {
    combine = &vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 96>;
  } else if (params.num_partitions <= 128) {
    combine = &vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 128>;
  } else if (params.num_partitions <= 160) {
    combine = &vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 160>;
  } else {
    VESK_HOST_ASSERT(false);
  }
  const int combine_blocks = params.batch_size * params.num_heads * params.seqlen_q;
  (void)vesk::platform::launch(combine, "vesk_fwd_splitkv_mla_combine_kernel",
                               dim3(combine_blocks, 1, 1), dim3(kCombineThreads, 1, 1), 0, stream,
                               params);
  VESK_CHECK_LAST_LAUNCH();
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576, "the one head size built");
  VESK_HOST_ASSERT(params.d_v == 512);
  VESK_HOST_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
  run_vesk_splitkv_fwd_mla<Kernel_traits, vesk::SharedStorageMLA<Kernel_traits>>(params, stream);
}
