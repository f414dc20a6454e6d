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
// conversion, fragment geometry, tile scheduler, shared-memory tile geometry and copies, FP8
// staging (raw key blocks widened on chip), softmax arithmetic, the partial-result layout and the
// combine kernel, main loop (the key-block pipeline and one struct per warpgroup), epilogue, the
// attention kernel, and the launchers.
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
#include "key_blocks.h"
#include "platform/runtime.h"
#include "vesk_check.h"
#include "vesk_mla_params.h"

// ================================================================ kernel traits
// Element is the query's type and the type of the key tiles the multiplies read; kCacheFormat the
// layout the cache rows have in global memory (here Element; see the FP8 traits below).
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_,
          int kHeadDimV_>
struct Vesk_fwd_kernel_traits_mla {
  using Element = Element_;
  static constexpr KvCacheFormat kCacheFormat = KvCacheFormat::kPlain16;
  static constexpr bool kFp8Cache = false;
  static constexpr bool kTileScaled = false;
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

  // FP8 staging geometry (see Vesk_fwd_kernel_traits_mla_fp8); unused with a 16-bit cache.
  static constexpr int kRawRowBytes = kHeadDimQK;
  static constexpr int kRopeRowOffset = 0;
  static constexpr int kTileCodes = 128;
  static constexpr int kWideSlabs = kNumSlabs;
};

// The same kernel over an FP8 cache: key rows of e4m3 codes, widened on chip to Element (the
// query's type), which is also the type of the tiles the multiplies read. kFp8Flat rows are 576
// codes of one scale; kFp8TileScaled rows are 512 latent codes, 4 float32 scales (one per 128
// codes) and the 64 rope values in bf16, which bypass the widening (bf16 queries only).
template <class Base_traits, KvCacheFormat kCacheFormat_>
struct Vesk_fwd_kernel_traits_mla_fp8 : Base_traits {
  static constexpr KvCacheFormat kCacheFormat = kCacheFormat_;
  static constexpr bool kFp8Cache = true;
  static constexpr bool kTileScaled = kCacheFormat == KvCacheFormat::kFp8TileScaled;
  static_assert(kCacheFormat == KvCacheFormat::kFp8Flat || kTileScaled, "an FP8 layout");
  static_assert(!kTileScaled || std::is_same_v<typename Base_traits::Element, cutlass::bfloat16_t>,
                "the tile-scaled rope is bf16");

  // Bytes of a cache row that go through the raw buffers: all 576 codes, or the 512 latent codes
  // and their 16 bytes of scales (the rope, already 16-bit, is copied straight into its slab).
  static constexpr int kTileScaleBytes = 16;
  static constexpr int kRawRowBytes =
      kTileScaled ? Base_traits::kHeadDimV + kTileScaleBytes : Base_traits::kHeadDimQK;
  static constexpr int kRopeRowOffset = kRawRowBytes;  // bytes 528-655 of a tile-scaled row
  // Slabs of the widened tile: all nine, or the eight latent slabs (the rope slab lives apart).
  static constexpr int kWideSlabs =
      kTileScaled ? Base_traits::kHeadDimV / Base_traits::kSlabCols : Base_traits::kNumSlabs;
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
// on the named ones the softmax warpgroup only arrives and the load warpgroup only waits.
namespace barrier {
constexpr int kBarrierPReady = 7;      // P and the rescale factors of a key block are published
constexpr int kBarrierFinalStats = 8;  // final row statistics are published
constexpr int kBarrierKvFree = 9;      // both value products of a key block are done (buffer free)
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

// Blocks of keys, counted as the work plan counts them (no 32-bit overflow near 2^31 keys).
template <int kBlockN>
__device__ __forceinline__ int ceil_blocks(int keys) { return key_blocks(keys, kBlockN); }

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

// ================================================================ FP8 staging
// Key blocks of an FP8 cache travel from global memory as e4m3 codes and are widened on chip to
// the query's 16-bit type, into the same 128-byte-swizzled 64 x 576 tile layout the multiplies
// read for a 16-bit cache. Three 16-bit tiles and two raw blocks do not fit in one block's
// shared memory, so the FP8 kernel keeps one widened tile and double-buffers the raw codes:
// block n's codes live in smem_kv_raw[n % 2] from their copies until they are widened, and two
// raw blocks are in flight from global memory while one widened tile is computed.
//
// Each warpgroup widens block n - 1 into the slabs it has finished reading in block n: the softmax
// warpgroup the four value slabs of its half of the value product and, in the flat layout, the
// rope slab (its score product is done); the load warpgroup its four value slabs. The softmax
// warpgroup's value product is issued first, so its widening overlaps the load warpgroup's value
// product on the tensor cores. Both fence the generic stores against the multiplies' async proxy.
// The softmax warpgroup syncs its own threads (kBarrierSoftmaxSlabs) and starts the score product
// of block n - 1 on its slabs; the load warpgroup's slabs follow once both warpgroups have met at
// kBarrierTileWidened, where the raw buffer is free and the load warpgroup refills it.
namespace fp8 {

// Both warpgroups sync on it (256 threads), after widening a block.
constexpr int kBarrierTileWidened = 10;
// The softmax warpgroup's threads sync on it (128 threads) after widening their slabs.
constexpr int kBarrierSoftmaxSlabs = 13;
// The raw block to widen next has landed: the load warpgroup arrives, the softmax warpgroup waits
// (256 threads), and the load warpgroup's own threads sync among themselves (128 threads).
constexpr int kBarrierRawLanded = 11;
constexpr int kBarrierRawLandedLoad = 12;
constexpr int kWarpgroupBarrierThreads = 128;

// How many steps ahead of its conversion the widening loads a step's codes.
constexpr int kWidenLoadsAhead = 2;

// Byte layout of the dynamic shared memory of the FP8 kernel (230400 bytes, as the 16-bit
// kernel's). The members the 16-bit pipeline shares (query tile, P, row factors) and the overlays
// of smem_q keep their offsets.
template <class Kernel_traits>
struct SharedStorage {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kTileBytes / Kernel_traits::kElementBytes;
  static constexpr int kRawBlockBytes = Kernel_traits::kTileRows * Kernel_traits::kHeadDimQK;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kColsPerPChunk = 8;
  static constexpr int kPChunks = Kernel_traits::kBlockN / kColsPerPChunk;

  static constexpr int kTileAlign = 1024;
  alignas(kTileAlign) Element smem_q[kTileElems];
  alignas(kTileAlign) Element smem_kv_wide[kTileElems];          // the widened key block
  alignas(kTileAlign) std::uint8_t smem_kv_raw[2][kRawBlockBytes];  // codes, rows of 576 bytes
  alignas(kTileAlign) std::uint64_t smem_p[kPChunks * kThreads];
  alignas(kTileAlign) float smem_row_scale[kThreads * 2];

  static constexpr int kFinalStatsMaxOffset = 0;
  static constexpr int kFinalStatsSumOffset = 1024;
  static constexpr int kOutputStageOffset = 2048;
};

// The tile-scaled layout's: one widened latent tile (slabs 0-7), the rope slab of two key blocks
// (block n's in smem_rope[n % 2], cp.async'd as bf16) and two raw blocks of 528-byte rows: 232448
// bytes, all the dynamic shared memory a block may have.
template <class Kernel_traits>
struct SharedStorageTileScaled {
  using Element = typename Kernel_traits::Element;
  static constexpr int kSlabElems = Kernel_traits::kSlabBytes / Kernel_traits::kElementBytes;
  static constexpr int kTileElems = Kernel_traits::kTileBytes / Kernel_traits::kElementBytes;
  static constexpr int kRawBlockBytes = Kernel_traits::kTileRows * Kernel_traits::kRawRowBytes;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kColsPerPChunk = 8;
  static constexpr int kPChunks = Kernel_traits::kBlockN / kColsPerPChunk;

  static constexpr int kTileAlign = 1024;
  alignas(kTileAlign) Element smem_q[kTileElems];
  alignas(kTileAlign) Element smem_kv_wide[Kernel_traits::kWideSlabs * kSlabElems];
  alignas(kTileAlign) Element smem_rope[2][kSlabElems];
  alignas(kTileAlign) std::uint8_t smem_kv_raw[2][kRawBlockBytes];  // codes and scales
  alignas(kTileAlign) std::uint64_t smem_p[kPChunks * kThreads];
  alignas(kTileAlign) float smem_row_scale[kThreads * 2];

  static constexpr int kFinalStatsMaxOffset = 0;
  static constexpr int kFinalStatsSumOffset = 1024;
  static constexpr int kOutputStageOffset = 2048;
};

namespace layout {
using BF16TileScaledStorage = SharedStorageTileScaled<Vesk_fwd_kernel_traits_mla_fp8<
    Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>,
    KvCacheFormat::kFp8TileScaled>>;
static_assert(offsetof(BF16TileScaledStorage, smem_kv_wide) == 73728);
static_assert(offsetof(BF16TileScaledStorage, smem_rope) == 139264);
static_assert(offsetof(BF16TileScaledStorage, smem_kv_raw) == 155648);
static_assert(sizeof(BF16TileScaledStorage::smem_kv_raw[0]) == 33792);
static_assert(offsetof(BF16TileScaledStorage, smem_p) == 223232);
static_assert(offsetof(BF16TileScaledStorage, smem_row_scale) == 231424);
static_assert(sizeof(BF16TileScaledStorage) == 232448, "exactly the per-block maximum");
// The epilogue's float staging (2048 + 64 x 512 x 4 bytes) stays below the rope slabs.
static_assert(2048 + 64 * 512 * 4 <= 139264);
using BF16FlatStorage = SharedStorage<Vesk_fwd_kernel_traits_mla_fp8<
    Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>, KvCacheFormat::kFp8Flat>>;
static_assert(offsetof(BF16FlatStorage, smem_q) == 0);
static_assert(offsetof(BF16FlatStorage, smem_kv_wide) == 73728);
static_assert(offsetof(BF16FlatStorage, smem_kv_raw) == 147456);
static_assert(sizeof(BF16FlatStorage::smem_kv_raw[0]) == 36864);
static_assert(offsetof(BF16FlatStorage, smem_p) == 221184);
static_assert(offsetof(BF16FlatStorage, smem_row_scale) == 229376);
static_assert(sizeof(BF16FlatStorage) == 230400);
static_assert(sizeof(BF16FlatStorage) <= 232448, "one block per multiprocessor");
}  // namespace layout

// The copies of a raw block (rows of 576 bytes, 36 16-byte units, dense in the buffer) by the
// 128 load-warpgroup threads. Latent part: warp w moves the 512 bytes of rows w + 4 k (k = 0..15),
// one unit per lane, so that a warp's copy is one contiguous run; rope part: thread t moves unit
// t % 4 of the rope's 64 bytes in rows t / 4 + 32 k (k = 0, 1). Every address is the thread's base
// plus a compile-time offset. Invalid rows are skipped or zeroed (zero codes widen to zeros, so
// masked keys add 0 x P to the values).
template <class Kernel_traits>
struct RawTileCopy {
  static constexpr int kRowBytes = Kernel_traits::kRawRowBytes;       // 576 (528)
  static constexpr int kLatentBytes = Kernel_traits::kHeadDimV;        // 512
  static constexpr int kRopeUnits = (kRowBytes - kLatentBytes) / tile::kUnitBytes;  // 4 (1)
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kWarps = kThreads / fragment::kWarpSize;       // 4
  static constexpr int kLatentSteps = Kernel_traits::kTileRows / kWarps;  // 16
  static constexpr int kRopeRowsPerStep = kThreads / kRopeUnits;      // 32 (128)
  static constexpr int kRopeSteps =
      (Kernel_traits::kTileRows + kRopeRowsPerStep - 1) / kRopeRowsPerStep;  // 2 (1)
  static_assert(kLatentBytes == fragment::kWarpSize * tile::kUnitBytes, "one unit per lane");

  int latent_row;   // t / 32
  int latent_byte;  // 16 (t % 32)
  int rope_row;     // t / 4
  int rope_byte;    // 512 + 16 (t % 4)

  __device__ __forceinline__ explicit RawTileCopy(int t)
      : latent_row(t / fragment::kWarpSize),
        latent_byte(tile::kUnitBytes * (t % fragment::kWarpSize)),
        rope_row(t / kRopeUnits),
        rope_byte(kLatentBytes + tile::kUnitBytes * (t % kRopeUnits)) {}

  // gmem points at row 0 of the block's page (key head applied); row_stride in bytes.
  template <bool kZeroFillInvalid>
  __device__ __forceinline__ void copy(std::uint8_t* smem_raw, const std::uint8_t* gmem,
                                       std::int64_t row_stride, int valid_rows) const {
    move<kLatentSteps, kWarps, kZeroFillInvalid>(smem_raw, gmem, row_stride, valid_rows,
                                                 latent_row, latent_byte);
    move<kRopeSteps, kRopeRowsPerStep, kZeroFillInvalid>(smem_raw, gmem, row_stride, valid_rows,
                                                         rope_row, rope_byte);
  }

 private:
  template <int kSteps, int kRowStep, bool kZeroFillInvalid>
  __device__ __forceinline__ static void move(std::uint8_t* smem_raw, const std::uint8_t* gmem,
                                              std::int64_t row_stride, int valid_rows, int row0,
                                              int byte) {
    const int smem_offset = row0 * kRowBytes + byte;
    const std::uint32_t smem_base = arch::smem_addr(smem_raw) + smem_offset;
    const std::uint8_t* src = gmem + row0 * row_stride + byte;
#pragma unroll
    for (int k = 0; k < kSteps; ++k) {
      // (Tile-scaled rows have one tail unit: threads past the tile's 64 rows have none.)
      if (kRowStep * kSteps > Kernel_traits::kTileRows &&
          row0 + kRowStep * k >= Kernel_traits::kTileRows) {
        break;
      }
      if (row0 + kRowStep * k < valid_rows) {
        arch::cp_async_16(smem_base + kRowStep * kRowBytes * k, src);
      } else if constexpr (kZeroFillInvalid) {
        *reinterpret_cast<uint4*>(smem_raw + smem_offset + kRowStep * kRowBytes * k) =
            make_uint4(0, 0, 0, 0);
      }
      src += kRowStep * row_stride;
    }
  }
};

// The tile-scaled layout's rope slab (bf16, bytes 528-655 of a row) of one key block, copied
// straight into its swizzled slab by the 128 load-warpgroup threads: unit t % 8 of rows
// t / 8 + 16 g. Invalid rows are skipped or zeroed.
template <class Kernel_traits>
struct RopeSlabCopy {
  static constexpr int kRowGroups = tile::kRowGroups;
  static constexpr int kRowsPerGroup = tile::kRowsPerGroup;
  int row;         // t / 8
  int unit;        // t % 8
  int smem_offset; // swizzled place of the unit in row t / 8

  __device__ __forceinline__ explicit RopeSlabCopy(int t)
      : row(t / tile::kUnitsPerRow),
        unit(t % tile::kUnitsPerRow),
        smem_offset(tile::swizzled_unit_offset(t / tile::kUnitsPerRow, t % tile::kUnitsPerRow)) {}

  // gmem points at row 0 of the block's page (key head applied); row_stride in bytes.
  template <bool kZeroFillInvalid>
  __device__ __forceinline__ void copy(char* smem_slab, const std::uint8_t* gmem,
                                       std::int64_t row_stride, int valid_rows) const {
    const std::uint8_t* src =
        gmem + row * row_stride + Kernel_traits::kRopeRowOffset + tile::kUnitBytes * unit;
    const std::uint32_t smem_base = arch::smem_addr(smem_slab) + smem_offset;
#pragma unroll
    for (int g = 0; g < kRowGroups; ++g) {
      // Rows row + 16 g share row % 8, so their swizzled offsets differ by 16 g rows.
      const int dst = kRowsPerGroup * g * tile::kRowBytes;
      if (row + kRowsPerGroup * g < valid_rows) {
        arch::cp_async_16(smem_base + dst, src);
      } else if constexpr (kZeroFillInvalid) {
        arch::st_shared(reinterpret_cast<uint4*>(smem_slab + smem_offset + dst),
                        make_uint4(0, 0, 0, 0));
      }
      src += kRowsPerGroup * row_stride;
    }
  }
};

// Two e4m3 codes (low byte first) as two Elements in one 32-bit word, exactly.
template <class Element>
__device__ __forceinline__ std::uint32_t widen_pair(std::uint16_t codes) {
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    return arch::cvt_e4m3x2_to_bf16x2(codes);
  } else {
    static_assert(std::is_same_v<Element, cutlass::half_t>);
    return arch::cvt_e4m3x2_to_f16x2(codes);
  }
}

// Widens slabs kFirstSlab .. kFirstSlab + kSlabs - 1 of a raw block into the swizzled tile, with
// the 128 threads of one warpgroup. Thread groups of 8 (g = t / 8, u = t % 8) widen one 64-code
// slab row per step: step k is row g + 16 (k % 4) of slab kFirstSlab + k / 4, and thread u converts
// codes 8 u .. 8 u + 7 (one 8-byte load) into unit u of that slab row (one 16-byte store at its
// swizzled place). The row's swizzle key is g % 8 in every step, so each address is a base plus a
// compile-time offset. A warp's loads are 256 bytes in two conflict-free wavefronts, its stores
// four full 128-byte rows.
//
// Tile-scaled rows: latent slabs only, each value rounded once to Element from the float32
// product code x scale of its tile (slabs 2 i and 2 i + 1 share scale i, one 4-byte load that the
// eight threads of a group share).
template <class Element>
__device__ __forceinline__ std::uint32_t widen_pair_scaled(std::uint16_t codes, float scale) {
  const float2 values = arch::cvt_e4m3x2_to_f32x2(codes);
  return convert::pack2<Element>(values.x * scale, values.y * scale);
}

template <class Kernel_traits, int kFirstSlab, int kSlabs>
__device__ __forceinline__ void widen(const std::uint8_t* smem_raw, char* smem_wide, int t) {
  using Element = typename Kernel_traits::Element;
  constexpr int kCodesPerUnit = tile::kUnitElems;                     // 8
  constexpr int kRowBytes = Kernel_traits::kRawRowBytes;              // 576 (528)
  constexpr int kGroups = Kernel_traits::kWarpgroupThreads / tile::kUnitsPerRow;  // 16
  constexpr int kRowSteps = Kernel_traits::kTileRows / kGroups;       // 4
  constexpr int kSteps = kRowSteps * kSlabs;
  constexpr int kSlabCodes = Kernel_traits::kSlabCols;                // 64
  constexpr int kSlabsPerScale = Kernel_traits::kTileCodes / kSlabCodes;  // 2
  static_assert(kGroups % tile::kSwizzleRows == 0, "the swizzle key is the same in every step");
  static_assert(kFirstSlab + kSlabs <= Kernel_traits::kWideSlabs);
  const int g = t / tile::kUnitsPerRow;
  const int u = t % tile::kUnitsPerRow;
  const std::uint8_t* src = smem_raw + g * kRowBytes + kCodesPerUnit * u;
  const std::uint8_t* scales = smem_raw + g * kRowBytes + Kernel_traits::kHeadDimV;
  char* dst = smem_wide + tile::swizzled_unit_offset(g, u);
  // Step k's codes (and scale) are loaded kWidenLoadsAhead steps before they are converted: the
  // loads cannot pass the previous steps' stores (the compiler cannot tell the buffers apart), so
  // without the lead every step would wait out a shared-load latency.
  const auto load_codes = [&](int k) {
    return *reinterpret_cast<const uint2*>(src + kGroups * kRowBytes * (k % kRowSteps) +
                                           kSlabCodes * (kFirstSlab + k / kRowSteps));
  };
  const auto load_scale = [&](int k) {
    return *reinterpret_cast<const float*>(
        scales + kGroups * kRowBytes * (k % kRowSteps) +
        sizeof(float) * ((kFirstSlab + k / kRowSteps) / kSlabsPerScale));
  };
  uint2 codes[kSteps];
  float scale[kSteps];
#pragma unroll
  for (int k = 0; k < kWidenLoadsAhead && k < kSteps; ++k) {
    codes[k] = load_codes(k);
    if constexpr (Kernel_traits::kTileScaled) scale[k] = load_scale(k);
  }
#pragma unroll
  for (int k = 0; k < kSteps; ++k) {
    if (k + kWidenLoadsAhead < kSteps) {
      codes[k + kWidenLoadsAhead] = load_codes(k + kWidenLoadsAhead);
      if constexpr (Kernel_traits::kTileScaled) {
        scale[k + kWidenLoadsAhead] = load_scale(k + kWidenLoadsAhead);
      }
    }
    uint4 wide;
    if constexpr (Kernel_traits::kTileScaled) {
      wide.x = widen_pair_scaled<Element>(static_cast<std::uint16_t>(codes[k].x), scale[k]);
      wide.y = widen_pair_scaled<Element>(static_cast<std::uint16_t>(codes[k].x >> 16), scale[k]);
      wide.z = widen_pair_scaled<Element>(static_cast<std::uint16_t>(codes[k].y), scale[k]);
      wide.w = widen_pair_scaled<Element>(static_cast<std::uint16_t>(codes[k].y >> 16), scale[k]);
    } else {
      wide.x = widen_pair<Element>(static_cast<std::uint16_t>(codes[k].x));
      wide.y = widen_pair<Element>(static_cast<std::uint16_t>(codes[k].x >> 16));
      wide.z = widen_pair<Element>(static_cast<std::uint16_t>(codes[k].y));
      wide.w = widen_pair<Element>(static_cast<std::uint16_t>(codes[k].y >> 16));
    }
    arch::st_shared(reinterpret_cast<uint4*>(dst + kGroups * tile::kRowBytes * (k % kRowSteps) +
                                             Kernel_traits::kSlabBytes *
                                                 (kFirstSlab + k / kRowSteps)),
                    wide);
  }
}

// The slabs a warpgroup widens: those of its value columns, and for the softmax warpgroup the
// widened slabs past the value columns (the flat layout's rope slab).
template <class Kernel_traits, int kWarpgroup>
__device__ __forceinline__ void widen_own_slabs(const std::uint8_t* smem_raw, char* smem_wide,
                                                int t) {
  constexpr int kValueSlabs = Kernel_traits::kSlabsPerWarpgroupV;  // 4
  constexpr int kRestFirst = Kernel_traits::kNumWarpgroups * kValueSlabs;  // 8
  constexpr int kRest = Kernel_traits::kWideSlabs - kRestFirst;        // 1 (0)
  widen<Kernel_traits, kWarpgroup * kValueSlabs, kValueSlabs>(smem_raw, smem_wide, t);
  if constexpr (kWarpgroup == Kernel_traits::kWarpgroupSoftmax && kRest > 0) {
    widen<Kernel_traits, kRestFirst, kRest>(smem_raw, smem_wide, t);
  }
  // The widened slabs are read by wgmma (async proxy).
  arch::fence_proxy_async_shared();
}

// Every thread's stores must be in the tile before the multiplies read its slabs.
__device__ __forceinline__ void tile_widened() {
  arch::named_barrier_sync(kBarrierTileWidened, barrier::kNamedBarrierThreads);
}
__device__ __forceinline__ void softmax_slabs_widened() {
  arch::named_barrier_sync(kBarrierSoftmaxSlabs, kWarpgroupBarrierThreads);
}

// Load warpgroup, after its copies of the next raw block have landed: makes them visible to the
// softmax warpgroup, then (sync_raw_block_load) to its own threads. The fence covers the
// tile-scaled rope slab, which the softmax warpgroup's score product reads before
// kBarrierTileWidened.
__device__ __forceinline__ void publish_raw_block() {
  arch::fence_proxy_async_shared();
  arch::named_barrier_arrive(kBarrierRawLanded, barrier::kNamedBarrierThreads);
}
__device__ __forceinline__ void sync_raw_block_load() {
  arch::named_barrier_sync(kBarrierRawLandedLoad, kWarpgroupBarrierThreads);
}
// Softmax warpgroup: waits for them.
__device__ __forceinline__ void wait_raw_block() {
  arch::named_barrier_sync(kBarrierRawLanded, barrier::kNamedBarrierThreads);
}

}  // namespace fp8

// The shared storage of a kernel instance: SharedStorageMLA for a 16-bit cache, the FP8 staging
// layout otherwise.
template <class Kernel_traits>
using SharedStorageFor = std::conditional_t<
    Kernel_traits::kTileScaled, fp8::SharedStorageTileScaled<Kernel_traits>,
    std::conditional_t<Kernel_traits::kFp8Cache, fp8::SharedStorage<Kernel_traits>,
                       SharedStorageMLA<Kernel_traits>>>;

// ================================================================ softmax arithmetic
// Base-2 online softmax over raw scores: the scale times log2(e) is folded into the exponent.
namespace softmax {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
constexpr float kLn2 = 0.693147182f;                // ln 2 rounded to single precision
constexpr float kSubnormalBound = 1.17549435e-38f;  // 2^-126
constexpr float kSubnormalLift = 16777216.f;        // 2^24
constexpr float kSubnormalLiftLog2 = 24.f;

// 2^x with one approximate hardware exponential. Results below 2^-126 are flushed to zero: the
// arguments are relative to the row maximum, whose own term is about 1, so a flushed term is
// below 2^-126 of the row's sum and far below the rounding of P to 16 bits.
__device__ __forceinline__ float pow2(float x) { return arch::exp2_approx(x); }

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

// Maximum and sum of the 16 values of row r in balanced trees (depth 4) instead of serial chains,
// so that the dependent latency per row is that of four instructions, not sixteen. The two
// columns of a column group are paired first, then neighbouring groups.
template <class Op>
__device__ __forceinline__ float row_tree(const float (&acc_s)[kScoreValues], int r, Op op) {
  static_assert(kGroups == 8, "three pairwise levels, then one of four");
  float pairs[kGroups];
#pragma unroll
  for (int k = 0; k < kGroups; ++k) {
    pairs[k] = op(acc_s[value_index(k, r, 0)], acc_s[value_index(k, r, 1)]);
  }
  float quads[kGroups / 2];
#pragma unroll
  for (int i = 0; i < kGroups / 2; ++i) quads[i] = op(pairs[2 * i], pairs[2 * i + 1]);
  return op(op(quads[0], quads[1]), op(quads[2], quads[3]));
}

__device__ __forceinline__ float row_max(const float (&acc_s)[kScoreValues], int r) {
  return row_tree(acc_s, r, [](float a, float b) { return fmaxf(a, b); });
}
__device__ __forceinline__ float row_sum(const float (&acc_s)[kScoreValues], int r) {
  return row_tree(acc_s, r, [](float a, float b) { return a + b; });
}

// One online-softmax step: updates the statistics, gives the factors by which the running output
// and sums are rescaled, and turns acc_s into P (in place). A factor is exactly 1 when it leaves
// its row unchanged: in the first block (output and sum are still zero) and whenever the row's
// maximum did not change; the main loop skips the output rescale of a warp whose factors are all 1.
template <bool kFirst>
__device__ __forceinline__ void update(float (&acc_s)[kScoreValues], RowStats& stats,
                                       float (&row_scale)[2], float scale_log2) {
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    float m = row_max(acc_s, r);
    if constexpr (!kFirst) m = fmaxf(m, stats.row_max[r]);
    m = fragment::quad_max(m);
    const float ms = m == kNegInf ? 0.f : m * scale_log2;
    if constexpr (kFirst) {
      row_scale[r] = 1.f;  // the running output and sum are still zero
    } else {
      // A row that has seen no key yet holds a zero output and sum: restart it instead of
      // forming (-inf) - (-inf).
      const float old_max = stats.row_max[r];
      row_scale[r] = m == old_max        ? 1.f
                     : old_max == kNegInf ? 0.f
                                          : pow2((old_max - m) * scale_log2);
    }
    stats.row_max[r] = m;
#pragma unroll
    for (int k = 0; k < kGroups; ++k) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        const int v = value_index(k, r, e);
        acc_s[v] = pow2(fmaf(acc_s[v], scale_log2, -ms));
      }
    }
    const float block_sum = row_sum(acc_s, r);
    stats.row_sum[r] = kFirst ? block_sum : fmaf(row_scale[r], stats.row_sum[r], block_sum);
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
// The line that the combine kernel's report of too many pieces names.
#define VESK_COMBINE_SPLITS_LINE 497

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
  VESK_DEVICE_ASSERT_AT(VESK_COMBINE_SPLITS_LINE, actual_num_splits <= kMaxSplits);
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
    // A NaN partial lse makes exp_sum and so the combined lse NaN.
    const ElementAccum combined_lse =
        exp_sum == 0.f ? softmax::kPosInf : logf(exp_sum) + lse_max;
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
  using Storage = SharedStorageFor<Kernel_traits>;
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

// Multiplies the accumulator rows row0 / row1 by their factors. A warp vote skips the multiplies
// when every factor of the warp's 16 rows is 1 (no row maximum changed in this block).
template <int N>
__device__ __forceinline__ void rescale_rows(float (&acc)[N], const float (&row_scale)[2]) {
  if (!__any_sync(fragment::kFullMask, row_scale[0] != 1.f || row_scale[1] != 1.f)) return;
#pragma unroll
  for (int v = 0; v < N; ++v) acc[v] *= row_scale[fragment::value_row(v)];
}

struct Nothing {
  __device__ __forceinline__ void operator()() const {}
};

// O[:, 256 w ..] += P V for the warpgroup's value columns, V = key buffer rows 0..63.
// while_running() runs once the multiplies are issued, before they are waited for; it must not
// touch the accumulators or p.
template <class Kernel_traits, class WhileRunning = Nothing>
__device__ __forceinline__ void value_product(
    float (&acc_o)[Geometry<Kernel_traits>::kOutputValues],
    std::uint32_t (&p)[Kernel_traits::kValueSteps][4], const char* kv_buffer, int warpgroup,
    WhileRunning while_running = {}) {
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
  while_running();
  arch::wgmma_wait<0>();
  // The A registers and the accumulators stay where the multiplies read and wrote them until
  // the wait has covered them.
  arch::wgmma_fence_operand(acc_o);
#pragma unroll
  for (int s = 0; s < Kernel_traits::kValueSteps; ++s) arch::wgmma_fence_operand(p[s]);
}

// S = Q K^T over all 576 columns, into a cleared accumulator. The key slabs are those of
// kv_buffer, except in the tile-scaled layout the rope slab (the last), read from rope_slab.
// With an FP8 cache the softmax warpgroup's own slabs (see fp8::widen_own_slabs) go first and
// before_load_slabs() runs before the load warpgroup's value slabs are read (the multiplies
// already issued keep running); it must not touch acc_s.
template <class Kernel_traits, class BeforeLoadSlabs = Nothing>
__device__ __forceinline__ void score_product(float (&acc_s)[softmax::kScoreValues],
                                              const char* smem_q, const char* kv_buffer,
                                              const char* rope_slab = nullptr,
                                              BeforeLoadSlabs before_load_slabs = {}) {
  using G = Geometry<Kernel_traits>;
  constexpr int kRopeSlab = Kernel_traits::kNumSlabs - 1;
  constexpr int kLoadFirst = Kernel_traits::kWarpgroupLoad * Kernel_traits::kSlabsPerWarpgroupV;
  constexpr int kLoadEnd = kLoadFirst + Kernel_traits::kSlabsPerWarpgroupV;
  const arch::GmmaDescriptor desc_q = arch::make_smem_desc_k_sw128(arch::smem_addr(smem_q));
  const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(arch::smem_addr(kv_buffer));
  arch::GmmaDescriptor desc_rope = desc_k;
  if constexpr (Kernel_traits::kTileScaled) {
    desc_rope = arch::make_smem_desc_k_sw128(arch::smem_addr(rope_slab));
  }
  // The G::kScoreStepsPerSlab steps of one slab: columns 64 slab + 16 i .. + 15.
  const auto slab_steps = [&](int slab, bool first) {
#pragma unroll
    for (int i = 0; i < G::kScoreStepsPerSlab; ++i) {
      const std::uint32_t in_slab = i * G::kScoreStepBytes;
      const std::uint32_t offset = slab * Kernel_traits::kSlabBytes + in_slab;
      const arch::GmmaDescriptor key =
          Kernel_traits::kTileScaled && slab == kRopeSlab
              ? arch::desc_add_bytes(desc_rope, in_slab)
              : arch::desc_add_bytes(desc_k, offset);
      arch::wgmma_m64n64k16_ss<typename Kernel_traits::Element>(
          arch::desc_add_bytes(desc_q, offset), key, acc_s, !(first && i == 0));
    }
  };
  arch::wgmma_fence_operand(acc_s);
  arch::wgmma_fence();
  if constexpr (Kernel_traits::kFp8Cache) {
#pragma unroll
    for (int slab = 0; slab < Kernel_traits::kNumSlabs; ++slab) {
      if (slab < kLoadFirst || slab >= kLoadEnd) slab_steps(slab, slab == 0);
    }
    before_load_slabs();
#pragma unroll
    for (int slab = kLoadFirst; slab < kLoadEnd; ++slab) slab_steps(slab, false);
  } else {
#pragma unroll
    for (int slab = 0; slab < Kernel_traits::kNumSlabs; ++slab) slab_steps(slab, slab == 0);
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

  __device__ __forceinline__ SharedStorageFor<Kernel_traits>& storage() const {
    return *reinterpret_cast<SharedStorageFor<Kernel_traits>*>(smem);
  }
  // The 16-bit key tile the multiplies of block block_idx read.
  __device__ __forceinline__ char* kv_buffer(int block_idx) const {
    if constexpr (Kernel_traits::kFp8Cache) {
      return reinterpret_cast<char*>(storage().smem_kv_wide);
    } else {
      return reinterpret_cast<char*>(storage().smem_kv[block_idx % 2]);
    }
  }
  // FP8 cache: the raw codes of block block_idx.
  __device__ __forceinline__ std::uint8_t* raw_buffer(int block_idx) const {
    return storage().smem_kv_raw[block_idx % 2];
  }
  // Tile-scaled FP8 cache: the rope slab of block block_idx (null otherwise).
  __device__ __forceinline__ char* rope_slab(int block_idx) const {
    if constexpr (Kernel_traits::kTileScaled) {
      return reinterpret_cast<char*>(storage().smem_rope[block_idx % 2]);
    } else {
      return nullptr;
    }
  }
  __device__ __forceinline__ int page(int block_idx) const {
    return arch::ld_global(params.block_table_ptr +
                           std::int64_t(batch_idx) * params.block_table_batch_stride + block_idx);
  }
};

// The key-block pipeline: block n lives in buffer n % 2 from its copies to its last value product,
// and two blocks are in flight at once. Once both value products of block n are done
// (kBarrierKvFree), the load warpgroup refills its buffer with block n - 2 and only then waits for
// block n - 1, so that a block's transfer overlaps the round trip of the one before it. Every
// iteration commits exactly one copy group (an empty one when no block is left to fetch), so the
// group of the block a wait is for is always the second newest: a wait depth of one.
//
// With an FP8 cache the buffers hold raw codes, free once widened (fp8::kBarrierTileWidened),
// where the refill is issued instead. Block n - 1 is widened at the end of iteration n, so the
// load warpgroup waits for it there, after the refill with block n - 2. The tile-scaled layout's
// rope slab of block n - 2 is issued in a group of its own once the score product of block n
// (which read the same slab) is done, i.e. once P is published; the wait for a raw block then
// leaves two groups pending (the refill and the rope of block n - 2) and covers the rope of the
// block it waits for, issued one iteration earlier.
namespace pipeline {
constexpr int kStages = 2;          // key buffers
constexpr int kGroupsInFlight = 1;  // copy groups left pending by the wait for a block
// Copy groups an FP8 iteration commits: the raw refill, and the rope slab of a tile-scaled block.
template <class Kernel_traits>
constexpr int kGroupsPerBlock = Kernel_traits::kTileScaled ? 2 : 1;

// Whether the buffer of block_idx is refilled (with block block_idx - 2) after its value products.
template <int kBlockN>
__device__ __forceinline__ bool refills(const scheduler::SequenceRange<kBlockN>& range,
                                        int block_idx) {
  return block_idx - kStages >= range.block_start;
}
}  // namespace pipeline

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
    // Row 0 of the cache's key head; a 16-bit cache's copies add the thread's first row and unit.
    using CacheElement =
        std::conditional_t<Kernel_traits::kFp8Cache, std::uint8_t, typename Kernel_traits::Element>;
    const CacheElement* k_base = static_cast<const CacheElement*>(params.k_ptr) +
                                 std::int64_t(ctx.k_head) * params.k_head_stride;
    if constexpr (!Kernel_traits::kFp8Cache) {
      k_base += std::int64_t(copier.first_row) * params.k_row_stride + unit_col;
    }
    const fp8::RawTileCopy<Kernel_traits> raw_copier(t);
    const fp8::RopeSlabCopy<Kernel_traits> rope_copier(t);

    // The copies of key block block_idx (from `page`) into its buffer; invalid rows zeroed.
    const auto copy_keys = [&](int block_idx, int page, int valid_rows, auto zero_fill) {
      constexpr bool kZeroFill = decltype(zero_fill)::value;
      const CacheElement* src = k_base + std::int64_t(page) * params.k_batch_stride;
      if constexpr (Kernel_traits::kFp8Cache) {
        raw_copier.template copy<kZeroFill>(ctx.raw_buffer(block_idx), src, params.k_row_stride,
                                            valid_rows);
      } else {
        copier.template copy<kZeroFill>(ctx.kv_buffer(block_idx), src, params.k_row_stride,
                                        valid_rows);
      }
    };
    // Tile-scaled cache: the rope slab of key block block_idx, straight from global memory.
    const auto copy_rope = [&](int block_idx, int page, int valid_rows, auto zero_fill) {
      if constexpr (Kernel_traits::kTileScaled) {
        rope_copier.template copy<decltype(zero_fill)::value>(
            ctx.rope_slab(block_idx), k_base + std::int64_t(page) * params.k_batch_stride,
            params.k_row_stride, valid_rows);
      }
    };

    mainloop::zero(acc_o);
    if (!range.empty()) {
      const auto copy_block = [&](int block_idx, int page) {
        // Every block below the highest one is full.
        copy_keys(block_idx, page, Kernel_traits::kTileRows, std::false_type{});
      };
      const int top = range.block_end - 1;
      const bool has_second = top - 1 >= range.block_start;
      const int top_page = ctx.page(top);
      const int second_page = has_second ? ctx.page(top - 1) : 0;
      const Element* q_src =
          static_cast<const Element*>(params.q_ptr) +
          std::int64_t(ctx.batch_idx) * params.q_batch_stride +
          (std::int64_t(ctx.q_block) * Kernel_traits::kBlockM + copier.first_row) *
              params.q_row_stride +
          std::int64_t(ctx.head) * params.q_head_stride + unit_col;
      copier.template copy<false>(reinterpret_cast<char*>(storage.smem_q), q_src,
                                  params.q_row_stride,
                                  params.seqlen_q - ctx.q_block * Kernel_traits::kBlockM);
      copy_keys(top, top_page, range.seqlen_k - kBlockN * top, std::true_type{});
      copy_rope(top, top_page, range.seqlen_k - kBlockN * top, std::true_type{});
      arch::cp_async_commit();
      // The other buffer is free at the start of a sequence: the second block goes in flight at
      // once, in a group of its own.
      if (has_second) {
        copy_block(top - 1, second_page);
        copy_rope(top - 1, second_page, Kernel_traits::kTileRows, std::false_type{});
      }
      arch::cp_async_commit();
      int next_page = pipeline::refills(range, top) ? ctx.page(top - pipeline::kStages) : 0;

      for (int block_idx = top; block_idx >= range.block_start; --block_idx) {
        [[maybe_unused]] const int refill_page = next_page;
        if constexpr (!Kernel_traits::kFp8Cache) {
          arch::cp_async_wait<pipeline::kGroupsInFlight>();
          // The zero fill of the highest block and the copies are read by wgmma (async proxy).
          arch::fence_proxy_async_shared();
          barrier::block_sync();
        } else {
          if (block_idx == top) {
            arch::cp_async_wait<pipeline::kGroupsInFlight>();
            // The zero fill and the tile-scaled rope copies are read by wgmma (async proxy).
            arch::fence_proxy_async_shared();
            barrier::block_sync();
            fp8::widen_own_slabs<Kernel_traits, Kernel_traits::kWarpgroupLoad>(
                ctx.raw_buffer(block_idx), ctx.kv_buffer(block_idx), t);
          }
          fp8::tile_widened();
          // The raw buffer is free: its next block goes in flight before this one is computed.
          if (pipeline::refills(range, block_idx)) {
            copy_block(block_idx - pipeline::kStages, next_page);
            if (pipeline::refills(range, block_idx - 1)) {
              next_page = ctx.page(block_idx - 1 - pipeline::kStages);
            }
          }
          arch::cp_async_commit();
        }
        barrier::wait(barrier::kBarrierPReady);
        if constexpr (Kernel_traits::kTileScaled) {
          // The score product of this block, the last reader of its rope slab, is done: the slab
          // takes the rope of block - 2.
          if (pipeline::refills(range, block_idx)) {
            copy_rope(block_idx - pipeline::kStages, refill_page, Kernel_traits::kTileRows,
                      std::false_type{});
          }
          arch::cp_async_commit();
        }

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
        // FP8 cache: block - 1 is widened next; once it has landed, the softmax warpgroup may
        // start on its slabs while this warpgroup's value product runs.
        const bool widen_next = Kernel_traits::kFp8Cache && block_idx - 1 >= range.block_start;
        value_product<Kernel_traits>(acc_o, p, ctx.kv_buffer(block_idx),
                                     Kernel_traits::kWarpgroupLoad, [&] {
                                       if (widen_next) {
                                         arch::cp_async_wait<
                                             pipeline::kGroupsPerBlock<Kernel_traits>>();
                                         fp8::publish_raw_block();
                                       }
                                     });

        if constexpr (!Kernel_traits::kFp8Cache) {
          if (pipeline::refills(range, block_idx)) {
            barrier::wait(barrier::kBarrierKvFree);
            copy_block(block_idx - pipeline::kStages, next_page);
            if (pipeline::refills(range, block_idx - 1)) {
              next_page = ctx.page(block_idx - 1 - pipeline::kStages);
            }
          }
          arch::cp_async_commit();
        } else if (widen_next) {
          fp8::sync_raw_block_load();
          fp8::widen_own_slabs<Kernel_traits, Kernel_traits::kWarpgroupLoad>(
              ctx.raw_buffer(block_idx - 1), ctx.kv_buffer(block_idx - 1), t);
        }
      }
      // Only empty groups can be left; the epilogue reuses the key buffers.
      arch::cp_async_wait<0>();
    }
    barrier::wait(barrier::kBarrierFinalStats);
    const char* smem = ctx.smem;
    const float2 m = reinterpret_cast<const float2*>(
        smem + SharedStorageFor<Kernel_traits>::kFinalStatsMaxOffset)[t];
    const float2 s = reinterpret_cast<const float2*>(
        smem + SharedStorageFor<Kernel_traits>::kFinalStatsSumOffset)[t];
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
      if constexpr (!Kernel_traits::kFp8Cache) {
        barrier::block_sync();
      } else {
        if (block_idx == top) {
          barrier::block_sync();
          fp8::widen_own_slabs<Kernel_traits, Kernel_traits::kWarpgroupSoftmax>(
              ctx.raw_buffer(block_idx), ctx.kv_buffer(block_idx), t);
        }
        fp8::softmax_slabs_widened();
      }
      float acc_s[softmax::kScoreValues];
      score_product<Kernel_traits>(acc_s, reinterpret_cast<const char*>(storage.smem_q),
                                   ctx.kv_buffer(block_idx), ctx.rope_slab(block_idx), [] {
                                     if constexpr (Kernel_traits::kFp8Cache) fp8::tile_widened();
                                   });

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
      // This warpgroup has finished reading the block's buffer; the load warpgroup refills it.
      if constexpr (!Kernel_traits::kFp8Cache) {
        if (pipeline::refills(range, block_idx)) barrier::arrive(barrier::kBarrierKvFree);
      } else if (block_idx - 1 >= range.block_start) {
        // Its value slabs are free: widen the next block into them once it has landed.
        fp8::wait_raw_block();
        fp8::widen_own_slabs<Kernel_traits, Kernel_traits::kWarpgroupSoftmax>(
            ctx.raw_buffer(block_idx - 1), ctx.kv_buffer(block_idx - 1), t);
      }
    }

    char* smem = ctx.smem;
    using Storage = SharedStorageFor<Kernel_traits>;
    arch::st_shared(reinterpret_cast<float2*>(smem + Storage::kFinalStatsMaxOffset) + t,
                    make_float2(stats.row_max[0], stats.row_max[1]));
    arch::st_shared(reinterpret_cast<float2*>(smem + Storage::kFinalStatsSumOffset) + t,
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
// scores. Rows without any contribution keep their accumulator and get an infinite lse; a NaN
// total (a NaN score) gives a NaN lse.
__device__ __forceinline__ RowResult normalise(const softmax::RowStats& stats, float softmax_scale,
                                               float empty_lse) {
  RowResult res;
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    const float total = fragment::quad_sum(stats.row_sum[r]);
    if (total == 0.f) {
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
  using Storage = SharedStorageFor<Kernel_traits>;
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
    RowResult res =
        normalise(stats, params.softmax_scale, no_split ? softmax::kPosInf : softmax::kNegInf);
    if constexpr (Kernel_traits::kCacheFormat == KvCacheFormat::kFp8Flat) {
      // The values were multiplied as codes: the cache's scale is applied once, here.
#pragma unroll
      for (int r = 0; r < 2; ++r) res.inverse[r] *= params.kv_scale;
    }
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
  static_assert(std::is_same_v<SharedStorage, SharedStorageFor<Kernel_traits>>);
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

// FP8 cache: params.k_ptr holds the rows of Format. For kFp8Flat the host folds the cache's scale
// into softmax_scale(_log2) and passes it as kv_scale for the output; kFp8TileScaled rows carry
// their scales.
template <typename Element, KvCacheFormat Format>
void run_mha_fwd_splitkv_mla_fp8(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Format == KvCacheFormat::kFp8Flat || Format == KvCacheFormat::kFp8TileScaled);
  VESK_HOST_ASSERT(params.d_v == 512);
  using Kernel_traits =
      Vesk_fwd_kernel_traits_mla_fp8<Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>,
                                     Format>;
  run_vesk_splitkv_fwd_mla<Kernel_traits, vesk::SharedStorageFor<Kernel_traits>>(params, stream);
}
