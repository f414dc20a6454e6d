// The key loop of the warp-specialised kernel over an "fp8_576" cache with the query quantised
// to e4m3 (layouts and roles: warp_specialized_fp8_traits.h; the ring: pipeline.h, its parts over
// code slabs: fp8_ring::part_shape).
//
// Query: when a sequence's query tile is loaded, both math warpgroups quantise it, one scale per
// query row: q_scale = max |q| / 448 (0 for a row of zeros), codes e4m3(q / q_scale) (a correctly
// rounded division, round to nearest even, saturating), stored in the code slabs' swizzled layout.
// Scores are then s = q_scale x (codes . codes) x k_scale: the product of codes runs on the FP8
// tensor cores, q_scale multiplies the accumulators of the thread's two rows, k_scale is folded
// into the scores' scale on the host (as in the exact path).
//
// Producer: one elected thread walks every key block of the plan row and copies each part of a
// block into its stage once the part is free: bulk tensor copies of 128-code x 64-row boxes of the
// cache's codes (dimensions: code, row, key head, page; the fifth box of a row reads past column
// 575, which lands as zeros).
//
// Math warpgroup m, for each key block j of its parity (blocks numbered from 0, highest first):
//   a. waits for its value product of block j - 2 and issues the score product of block j
//      (rope slab first, then the value parts as they land);
//   b. waits for the scores and releases the block's parts for the score reads; takes the
//      statistics of block j - 1 from the other warpgroup;
//   c. scales the scores by the rows' q_scale, masks and runs the online-softmax step of block j
//      (the other warpgroup's multiplies meanwhile on the tensor cores), and publishes P^T (e4m3
//      codes of P x kPCodeScale), the rows' factors and the statistics;
//   d. rescales its output columns by block j - 1's factors, loads its value columns of block
//      j - 1 (V^T codes by ldmatrix .trans into the A registers), releases that part, and runs
//      its value product of block j - 1 (B: the other warpgroup's P^T of it);
//   e. rescales by block j's factors, loads its value columns of block j and issues its value
//      product of block j, left in flight until a.
// The value registers (32) are not kept live beside the scores (32): with them the value
// product of block j - 1 overlapping the softmax spills, and split in halves (16 live) it
// waits on the tensor cores longer than it gains. The tensor cores meanwhile run the other
// warpgroup's multiplies.
// A value part's readers are the score product of its block's warpgroup and the value loads of
// the part's warpgroup; both release it once done, before any wait for a landing that needs it.
//
// The value product is O^T += V^T P^T (warp_specialized_fp8_traits.h): the accumulator's rows are
// value columns and its columns query rows, so the online softmax's per-row factors scale its
// columns, read from the block's factor buffer, and the epilogue (TmaFp8::epilogue) writes it
// back as rows of 512 values.
//
// Rows past seqlen_k inside the highest page are real memory: their scores are masked, and the
// value loads give zeros for their codes (a masked P of zero times a NaN code is NaN).
#pragma once

#include <cuda.h>

#include <cstdint>

#include "arch/arch.h"
#include "attention/barriers.h"
#include "attention/epilogue.h"
#include "attention/fragment.h"
#include "attention/partials.h"
#include "attention/pipeline.h"
#include "attention/products.h"
#include "attention/softmax.h"
#include "attention/softmax_step.h"
#include "attention/swizzle.h"
#include "attention/tile_scheduler.h"
#include "attention/warp_specialized_fp8_traits.h"
#include "attention/warp_specialized_kernel.h"
#include "platform/tensor_map.h"
#include "vesk_mla_params.h"

namespace vesk::mainloop {

template <class Traits>
struct TmaFp8 {
  using Element = typename Traits::Element;
  using G = Geometry<Traits>;
  using Storage = attention::WarpSpecializedFp8Storage<Traits>;
  using Ring = typename Storage::Ring;
  using Context = scheduler::SequenceContext<Traits>;
  // Arrivals on a part's empty barrier per reading warpgroup: every thread (no cluster).
  static_assert(Traits::kClusterCtas == 1, "the quantised-query key loop runs single CTAs");
  static constexpr int kReleasesPerWarpgroup = Traits::kWarpgroupThreads;
  static constexpr int kBlockM = Traits::kBlockM;
  static constexpr int kBlockN = Traits::kBlockN;
  static constexpr int kSlabBytes = Traits::kSlabBytes;
  static constexpr int kCodeSlabCols = Traits::kCodeSlabCols;
  static constexpr int kThreads = Traits::kWarpgroupThreads;
  static constexpr int kMathThreads = Traits::kMathWarpgroups * kThreads;
  // Tensor-map dimensions of the code cache, dimension 0 first.
  static constexpr int kMapRank = 4;
  enum MapDim : int { kMapColumn = 0, kMapRow = 1, kMapHead = 2, kMapPage = 3 };

  // Query quantisation: the math threads of a query row, and the 16-code units each one takes
  // (units c = lane + kRowThreads i of the row's 36).
  static constexpr int kRowThreads = kMathThreads / kBlockM;  // 4
  static constexpr int kCodesPerUnit = swizzle::kUnitBytes;   // 16 codes, 16 bytes
  static constexpr int kRowUnits = Traits::kHeadDimQK / kCodesPerUnit;  // 36
  static constexpr int kUnitsPerThread = kRowUnits / kRowThreads;       // 9
  static constexpr int kUnitsPerCodeRow = kCodeSlabCols / kCodesPerUnit;  // 8
  static_assert(kRowThreads * kBlockM == kMathThreads && kUnitsPerThread * kRowThreads == kRowUnits);
  static_assert(kRowThreads == 4, "a row's threads are the lanes of one quad");
  static_assert(kUnitsPerCodeRow == swizzle::kUnitsPerRow);
  // Units loaded at a time: the whole row's loads in flight at once take registers the key
  // loop's long-lived values then lose to local memory.
  static constexpr int kQueryUnitsInFlight = 3;
  static_assert(kUnitsPerThread % kQueryUnitsInFlight == 0);

  __device__ __forceinline__ static Ring ring(const char* smem) {
    return Ring{arch::smem_addr(smem + Storage::kBarrierOffset)};
  }
  __device__ __forceinline__ static std::uint32_t stage_addr(const char* smem, int it) {
    return arch::smem_addr(smem + Storage::kRingOffset) + Ring::stage(it) * Storage::kStageBytes;
  }
  // ------------------------------------------------------------------------------ producer
  __device__ __forceinline__ static void produce(const Vesk_fwd_mla_params& params,
                                                 const scheduler::PlanRow& plan,
                                                 const CUtensorMap* k_map, char* smem,
                                                 int k_head) {
    const Ring r = ring(smem);
    int it = 0;
    for (int batch_idx = plan.first_seq_idx; batch_idx <= plan.last_seq_idx; ++batch_idx) {
      const scheduler::BlockSpan range = scheduler::copy_span<kBlockN>(params, plan, batch_idx);
      const std::int32_t* pages =
          params.block_table_ptr + std::int64_t(batch_idx) * params.block_table_batch_stride;
      for (int block_idx = range.block_end - 1; block_idx >= range.block_start;
           --block_idx, ++it) {
        const int page = arch::ld_global(pages + block_idx);
        const std::uint32_t stage = stage_addr(smem, it);
#pragma unroll
        for (int i = 0; i < pipeline::kParts; ++i) {
          const int part = pipeline::fill_order(i);
          const pipeline::PartShape shape = attention::fp8_ring::part_shape(part);
          r.wait_empty(it, part);
          (void)arch::mbarrier_arrive_expect_tx(r.full(it, part), shape.slabs * kSlabBytes);
          for (int s = shape.first_slab; s < shape.first_slab + shape.slabs; ++s) {
            const int coords[kMapRank] = {s * kCodeSlabCols, 0, k_head, page};
            arch::bulk_tensor_g2s<kMapRank>(stage + s * kSlabBytes, k_map, coords,
                                            r.full(it, part));
          }
        }
      }
    }
  }

  // The tensor map of the code cache: dimensions (code, row, key head, page) with the cache's
  // strides in bytes, boxes of one code slab (128 codes) x one page of rows, 128-byte swizzled.
  // The page and key-head dimensions as for the 16-bit cache (warp_specialized_kernel.h).
  static CUresult encode_map(CUtensorMap* map, const Vesk_fwd_mla_params& params,
                             std::uint64_t map_pages) {
    const int num_heads_k = params.num_heads / params.num_heads_ratio;
    const std::uint64_t row_stride = std::uint64_t(params.k_row_stride) * Traits::kCodeBytes;
    const std::uint64_t head_stride =
        num_heads_k > 1 ? std::uint64_t(params.k_head_stride) * Traits::kCodeBytes : row_stride;
    const std::uint64_t page_stride = params.num_pages == 1
                                          ? row_stride * kBlockN
                                          : std::uint64_t(params.k_batch_stride) * Traits::kCodeBytes;
    const cuuint64_t dims[kMapRank] = {cuuint64_t(Traits::kHeadDimQK), cuuint64_t(kBlockN),
                                       cuuint64_t(num_heads_k), cuuint64_t(map_pages)};
    const cuuint64_t strides[kMapRank - 1] = {row_stride, head_stride, page_stride};
    const cuuint32_t box[kMapRank] = {cuuint32_t(kCodeSlabCols), cuuint32_t(kBlockN), 1, 1};
    const cuuint32_t element_strides[kMapRank] = {1, 1, 1, 1};
    return platform::encode_tensor_map_tiled(map, CU_TENSOR_MAP_DATA_TYPE_UINT8, kMapRank,
                                             params.k_ptr, dims, strides, box, element_strides,
                                             CU_TENSOR_MAP_INTERLEAVE_NONE,
                                             CU_TENSOR_MAP_SWIZZLE_128B,
                                             CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                                             CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  }

  // ------------------------------------------------------------------------ query quantisation
  __device__ __forceinline__ static float widen_element(std::uint32_t word, int half) {
    return static_cast<float>(Element::bitcast(static_cast<std::uint16_t>(word >> (16 * half))));
  }

  // Both math warpgroups (thread T = 128 m + t): the four lanes of a quad take one query row,
  // read it twice (its largest magnitude, then its codes) and store its scale and codes. Rows
  // past seqlen_q get codes 0 and scale 0. Ends with the fence for the score products' reads; the
  // caller's barrier publishes the tile.
  __device__ __forceinline__ static void load_query(const Context& ctx, int m, int t) {
    char* smem = ctx.smem;
    const int thread = m * kThreads + t;
    const int row = thread / kRowThreads;
    const int lane = thread % kRowThreads;
    const bool valid = row < ctx.query_rows();
    const uint4* src = reinterpret_cast<const uint4*>(ctx.query(row, 0));
    // A 16-code unit is two 16-byte vectors of the row's elements.
    const auto load_unit = [&](int i, uint4& lo, uint4& hi) {
      const int c = lane + kRowThreads * i;
      lo = arch::ld_global(src + 2 * c);
      hi = arch::ld_global(src + 2 * c + 1);
    };
    float amax = 0.f;
    if (valid) {
#pragma unroll kQueryUnitsInFlight
      for (int i = 0; i < kUnitsPerThread; ++i) {
        uint4 v[2];
        load_unit(i, v[0], v[1]);
        const std::uint32_t words[8] = {v[0].x, v[0].y, v[0].z, v[0].w,
                                        v[1].x, v[1].y, v[1].z, v[1].w};
#pragma unroll
        for (int e = 0; e < 16; ++e) amax = fmaxf(amax, fabsf(widen_element(words[e / 2], e % 2)));
      }
    }
#pragma unroll
    for (int d = 1; d < kRowThreads; d *= 2) {
      amax = fmaxf(amax, __shfl_xor_sync(fragment::kFullMask, amax, d));
    }
    const float scale = amax / Traits::kE4m3Max;
    if (lane == 0) {
      reinterpret_cast<float*>(smem + Storage::kQScaleOffset)[row] = scale;
    }
#pragma unroll kQueryUnitsInFlight
    for (int i = 0; i < kUnitsPerThread; ++i) {
      const int c = lane + kRowThreads * i;
      std::uint32_t codes[4] = {0u, 0u, 0u, 0u};
      if (valid && scale != 0.f) {
        uint4 v[2];
        load_unit(i, v[0], v[1]);
        const std::uint32_t words[8] = {v[0].x, v[0].y, v[0].z, v[0].w,
                                        v[1].x, v[1].y, v[1].z, v[1].w};
#pragma unroll
        for (int w = 0; w < 4; ++w) {
          const std::uint32_t lo_pair = arch::cvt_f32x2_to_e4m3x2(
              widen_element(words[2 * w], 1) / scale, widen_element(words[2 * w], 0) / scale);
          const std::uint32_t hi_pair = arch::cvt_f32x2_to_e4m3x2(
              widen_element(words[2 * w + 1], 1) / scale,
              widen_element(words[2 * w + 1], 0) / scale);
          codes[w] = lo_pair | (hi_pair << 16);
        }
      }
      const int slab = c / kUnitsPerCodeRow;
      arch::st_shared(reinterpret_cast<uint4*>(
                          smem + Storage::kQOffset + slab * kSlabBytes +
                          swizzle::swizzled_unit_offset(row, c % kUnitsPerCodeRow)),
                      make_uint4(codes[0], codes[1], codes[2], codes[3]));
    }
    arch::fence_proxy_async_shared();
  }

  // --------------------------------------------------------------------------------- math
  // The transposed value product's registers: the accumulator as kValueSlices slices of 64 value
  // columns, and the A registers (slice s, k32 step k, register i of the ISA's 8-bit A fragment).
  static constexpr int kSlices = Traits::kValueSlices;
  static constexpr int kValueSteps = Traits::kValueFp8Steps;
  static constexpr int kSliceValues = Traits::kValueSliceValues;
  static constexpr int kARegisters = 4;
  using Accumulator = float[kSlices][kSliceValues];
  using ValueCodes = std::uint32_t[kSlices][kValueSteps][kARegisters];

  __device__ __forceinline__ static Accumulator& slices(float (&acc_o)[G::kOutputValues]) {
    static_assert(sizeof(Accumulator) == sizeof(float[G::kOutputValues]));
    return reinterpret_cast<Accumulator&>(acc_o);
  }

  // The A registers from ldmatrix .trans of 16-bit code pairs (PTX ISA: "Warp-level matrix load
  // instruction: ldmatrix" and the wgmma ".m64nNk32" register fragment of matrix A for 8-bit
  // types). One ldmatrix .x4 per slice and k32 step reads four 8 x 8 matrices of 16-bit elements:
  // matrix o is key octet o of the step (lane 8 o + j gives the address of key 8 o + j), its
  // eight elements the sixteen codes of the warp's chunk. Register o of lane 4 g + q then holds
  // the codes of value columns 2 g, 2 g + 1 (element g) of keys 8 o + 2 q, 8 o + 2 q + 1:
  //   bytes (8 o + 2 q, 2 g), (8 o + 2 q, 2 g + 1), (8 o + 2 q + 1, 2 g), (8 o + 2 q + 1, 2 g + 1).
  // The 8-bit A fragment wants in register i four consecutive k of one M row: k = 16 (i / 2) +
  // 4 q + b, row g + 8 (i % 2). One byte permute of registers 2 (i / 2) and 2 (i / 2) + 1 takes
  // bytes 0, 2 (column 2 g: row g) or 1, 3 (column 2 g + 1: row g + 8) of each, so that
  // fragment k 16 c + 4 q + b is key key_of_k(16 c + 4 q + b) = 16 c + 8 (b / 2) + 2 q + b % 2
  // of the step; P^T is stored in the same order of k (publish), and M row g + 8 h of warp w
  // is value column 2 g + h of the warp's chunk (the traits' column map).
  static constexpr int kKeyOctets = arch::kLdmatrixX4Matrices;  // 4 matrices: 32 keys
  static constexpr int kChunkCols = Traits::kValueChunkCols;
  static constexpr std::uint32_t kEvenColumn = 0x6420u;  // bytes 0, 2 of lo, then of hi
  static constexpr std::uint32_t kOddColumn = 0x7531u;   // bytes 1, 3 of lo, then of hi
  static_assert(kKeyOctets * swizzle::kSwizzleRows == Traits::kFp8MmaK,
                "one ldmatrix .x4 reads a k32 step's keys, one key row per lane");
  static_assert(kChunkCols == swizzle::kUnitBytes, "a chunk is one 16-byte unit of a key row");
  static_assert(kSlices == Traits::kValueSlices && kARegisters == kKeyOctets);
  // Key of the step for fragment k: the pair (b % 2) of octet 2 c + b / 2 at quad lane q.
  __host__ __device__ static constexpr int key_of_k(int k) {
    const int c = k / 16, q = (k % 16) / 4, b = k % 4;
    return 16 * c + 8 * (b / 2) + 2 * q + b % 2;
  }
  // Position of a key of the block in P^T's rows (its step's fragment k, steps in order).
  __host__ __device__ static constexpr int k_of_key(int key) {
    const int step = key / Traits::kFp8MmaK, r = key % Traits::kFp8MmaK;
    const int c = r / 16, o = (r / 8) % 2, q = (r % 8) / 2, e = r % 2;
    return Traits::kFp8MmaK * step + 16 * c + 4 * q + 2 * o + e;
  }
  __host__ __device__ static constexpr bool keys_permuted_consistently() {
    for (int key = 0; key < kBlockN; ++key) {
      const int k = k_of_key(key);
      if (k < 0 || k >= kBlockN || key_of_k(k % Traits::kFp8MmaK) + k / Traits::kFp8MmaK *
                                                                       Traits::kFp8MmaK != key)
        return false;
    }
    return true;
  }
  static_assert(keys_permuted_consistently(), "P^T's k order is the A fragment's, a bijection");
  static_assert(k_of_key(1) == 1 && k_of_key(8) == 2,
                "a key pair stays adjacent (publish stores two codes at once)");

  // Math warpgroup m loads its value columns of block `it` (code slabs 2 m, 2 m + 1) into the
  // value product's A registers, codes of rows past valid_rows as zeros, and releases the code
  // part. kWaitLanding: the part's landing is still to be waited for (a block the other
  // warpgroup scored); the warpgroup's own blocks have landed for its score product.
  template <bool kWaitLanding>
  __device__ __forceinline__ static void load_values(const Ring& r, const char* smem, int it,
                                                     int m, int t, int valid_rows,
                                                     ValueCodes& a) {
    const pipeline::KeyPart part = pipeline::value_part(m);
    if constexpr (kWaitLanding) r.wait_full(it, part);
    const int lane = t % fragment::kWarpSize;
    const int q = lane % fragment::kQuadSize;
    const int w = t / fragment::kWarpSize;
    const std::uint32_t codes = arch::smem_addr(smem + Storage::kRingOffset) +
                                Ring::stage(it) * Storage::kStageBytes +
                                attention::fp8_ring::part_shape(part).first_slab * kSlabBytes;
    constexpr int kChunksPerSlab = kCodeSlabCols / kChunkCols;  // 8
    constexpr int kStepBytes = Traits::kFp8MmaK * swizzle::kRowBytes;
    const bool partial = valid_rows < kBlockN;  // only the highest block
#pragma unroll
    for (int s = 0; s < kSlices; ++s) {
      const int chunk = kSlices * w + s;
      // Lane l gives key l of each step: row l % 8 of its swizzle period.
      const std::uint32_t row_addr = codes + (chunk / kChunksPerSlab) * kSlabBytes +
                                     swizzle::swizzled_unit_offset(lane, chunk % kChunksPerSlab);
#pragma unroll
      for (int k = 0; k < kValueSteps; ++k) {
        std::uint32_t pairs[kKeyOctets];
        arch::ldmatrix_x4_trans(row_addr + k * kStepBytes, pairs);
        if (partial) {  // codes of rows past valid_rows as zeros (key pairs: low half first)
#pragma unroll
          for (int o = 0; o < kKeyOctets; ++o) {
            const int key = Traits::kFp8MmaK * k + swizzle::kSwizzleRows * o + 2 * q;
            pairs[o] &= (key < valid_rows ? 0x0000ffffu : 0u) |
                        (key + 1 < valid_rows ? 0xffff0000u : 0u);
          }
        }
#pragma unroll
        for (int c = 0; c < kKeyOctets / 2; ++c) {
          a[s][k][2 * c] = arch::prmt<kEvenColumn>(pairs[2 * c], pairs[2 * c + 1]);
          a[s][k][2 * c + 1] = arch::prmt<kOddColumn>(pairs[2 * c], pairs[2 * c + 1]);
        }
      }
    }
    r.release(it, part);
  }

  // Multiplies every accumulator column (query row) by its factor of P buffer b (published by
  // the block's warpgroup). A warp vote skips the multiplies when all the warp's factors are 1.
  __device__ __forceinline__ static void rescale_columns(float (&acc_o)[G::kOutputValues],
                                                         const char* smem, int b, int t) {
    const float2* factors =
        reinterpret_cast<const float2*>(smem + Storage::kFactorOffset + b * Storage::kRowFloatsBytes) +
        fragment::coord(t).quad_lane;
    constexpr int kGroups = kSliceValues / fragment::kValuesPerGroup;  // 8
    float2 f[kGroups];
    bool change = false;
#pragma unroll
    for (int i = 0; i < kGroups; ++i) {
      f[i] = factors[i * fragment::kColsPerGroup / 2];
      change = change || f[i].x != 1.f || f[i].y != 1.f;
    }
    if (!__any_sync(fragment::kFullMask, change)) return;
    Accumulator& acc = slices(acc_o);
#pragma unroll
    for (int s = 0; s < kSlices; ++s) {
#pragma unroll
      for (int v = 0; v < kSliceValues; ++v) {
        const float2 fv = f[v / fragment::kValuesPerGroup];
        acc[s][v] *= v % 2 == 0 ? fv.x : fv.y;
      }
    }
  }

  // O^T[256 m .., :] += V^T P^T of P buffer b, left in flight (one group).
  __device__ __forceinline__ static void issue_value_product(float (&acc_o)[G::kOutputValues],
                                                             ValueCodes& a, const char* smem,
                                                             int b) {
    Accumulator& acc = slices(acc_o);
    const arch::GmmaDescriptor desc = arch::make_smem_desc_k_sw128(
        arch::smem_addr(smem + Storage::kPOffset + (b % Storage::kPRegions) * Storage::kPRegionBytes));
    const std::uint32_t half = (b / Storage::kPRegions) * Storage::kPRowBytes;
    constexpr int kStepBytes = Traits::kFp8MmaK * Traits::kCodeBytes;
#pragma unroll
    for (int s = 0; s < kSlices; ++s) arch::wgmma_fence_operand(acc[s]);
    arch::wgmma_fence();
#pragma unroll
    for (int s = 0; s < kSlices; ++s) {
#pragma unroll
      for (int k = 0; k < kValueSteps; ++k) {
        arch::wgmma_m64nNk32_rs_e4m3<kBlockM>(a[s][k], arch::desc_add_bytes(desc, half + k * kStepBytes),
                                              acc[s], true);
      }
    }
    arch::wgmma_commit();
  }

  // Waits for every multiply of the warpgroup; the accumulators and A registers are free after.
  __device__ __forceinline__ static void retire(float (&acc_o)[G::kOutputValues], ValueCodes& a) {
    arch::wgmma_wait<0>();
    Accumulator& acc = slices(acc_o);
#pragma unroll
    for (int s = 0; s < kSlices; ++s) {
      arch::wgmma_fence_operand(acc[s]);
#pragma unroll
      for (int k = 0; k < kValueSteps; ++k) arch::wgmma_fence_operand(a[s][k]);
    }
  }

  // Math warpgroup m publishes block j: P^T as e4m3 codes of P x kPCodeScale in P buffer j % 4
  // (query row n's keys in row n, in the value product's order of k), the rows' factors beside
  // it and the statistics in slot t; then arrives for the other warpgroup and meets its own
  // threads (its value product reads what they wrote).
  __device__ __forceinline__ static void publish(char* smem, int t,
                                                 const float (&p)[softmax::kScoreValues],
                                                 const softmax::RowStats& stats,
                                                 const float (&row_scale)[2], int j, int m) {
    const int b = j % Storage::kPBuffers;
    const fragment::Coord coord = fragment::coord(t);
    char* region = smem + Storage::kPOffset + (b % Storage::kPRegions) * Storage::kPRegionBytes;
    const int half_units = (b / Storage::kPRegions) * Storage::kPRowBytes / kCodesPerUnit;
    constexpr int kGroups = softmax::kScoreValues / fragment::kValuesPerGroup;  // 8
#pragma unroll
    for (int r = 0; r < 2; ++r) {
      const int row = coord.row0 + fragment::kRowHalf * r;
#pragma unroll
      for (int i = 0; i < kGroups; ++i) {
        const int v = fragment::kValuesPerGroup * i + 2 * r;
        // The pair's position in P^T's rows: the value product's order of k (k_of_key).
        const int key = k_of_key(fragment::kColsPerGroup * i + coord.col0);
        const std::uint16_t codes = arch::cvt_f32x2_to_e4m3x2(p[v + 1] * Traits::kPCodeScale,
                                                              p[v] * Traits::kPCodeScale);
        arch::st_shared(reinterpret_cast<std::uint16_t*>(
                            region +
                            swizzle::swizzled_unit_offset(row, half_units + key / kCodesPerUnit) +
                            key % kCodesPerUnit),
                        codes);
      }
    }
    if (coord.quad_lane == 0) {
      float* factors =
          reinterpret_cast<float*>(smem + Storage::kFactorOffset + b * Storage::kRowFloatsBytes);
      factors[coord.row0] = row_scale[0];
      factors[coord.row0 + fragment::kRowHalf] = row_scale[1];
    }
    reinterpret_cast<float4*>(smem + Storage::kStatsOffset)[t] =
        make_float4(stats.row_max[0], stats.row_max[1], stats.row_sum[0], stats.row_sum[1]);
    arch::fence_proxy_async_shared();
    barrier::arrive(barrier::published_by(m));
    barrier::sync(barrier::values_widened_by(m));
  }

  // Math warpgroup m, once the other one has published: the statistics after its block.
  __device__ __forceinline__ static void receive(const char* smem, int t, softmax::RowStats& stats,
                                                 int m) {
    barrier::sync(barrier::published_by(1 - m));
    const float4 s = reinterpret_cast<const float4*>(smem + Storage::kStatsOffset)[t];
    stats.row_max[0] = s.x;
    stats.row_max[1] = s.y;
    stats.row_sum[0] = s.z;
    stats.row_sum[1] = s.w;
  }

  // S = Qcodes Kcodes^T of block `it`, committed as one group: the rope slab first (its part is
  // freed first), then each value part as it lands; k32 steps of e4m3 codes.
  __device__ __forceinline__ static void issue_scores(float (&acc_s)[softmax::kScoreValues],
                                                      const Ring& r, const char* smem, int it) {
    const arch::GmmaDescriptor desc_q =
        arch::make_smem_desc_k_sw128(arch::smem_addr(smem + Storage::kQOffset));
    const arch::GmmaDescriptor desc_k = arch::make_smem_desc_k_sw128(stage_addr(smem, it));
    constexpr int kStepBytes = Traits::kFp8MmaK * Traits::kCodeBytes;
    r.wait_full(it, pipeline::fill_order(0));
    score_begin(acc_s);
#pragma unroll
    for (int i = 0; i < pipeline::kParts; ++i) {
      const pipeline::PartShape shape = attention::fp8_ring::part_shape(pipeline::fill_order(i));
      if (i > 0) {
        r.wait_full(it, pipeline::fill_order(i));
        arch::wgmma_fence();
      }
#pragma unroll
      for (int s = shape.first_slab; s < shape.first_slab + shape.slabs; ++s) {
        const int steps =
            s == Traits::kRopeCodeSlab ? Traits::kRopeFp8Steps : Traits::kFp8StepsPerSlab;
#pragma unroll
        for (int k = 0; k < steps; ++k) {
          const std::uint32_t offset = s * kSlabBytes + k * kStepBytes;
          arch::wgmma_m64nNk32_ss_e4m3<kBlockN>(arch::desc_add_bytes(desc_q, offset),
                                                arch::desc_add_bytes(desc_k, offset), acc_s,
                                                !(i == 0 && s == shape.first_slab && k == 0));
        }
      }
    }
    arch::wgmma_commit();
  }

  // One sequence's key loop of math warpgroup m (see the top of this file). it0: the ring
  // iteration of the sequence's first block. On return acc_o holds the warpgroup's unnormalised
  // transposed output (x kPCodeScale) and stats the statistics after the last block.
  template <bool kIsCausal>
  __device__ __forceinline__ static void math(const Context& ctx, int m, int t, int it0,
                                              float (&acc_o)[G::kOutputValues],
                                              softmax::RowStats& stats) {
    char* smem = ctx.smem;
    const Ring r = ring(smem);
    const auto& range = ctx.range;
    const SoftmaxStep<Traits, kIsCausal> step(ctx, t);
    const int n = range.empty() ? 0 : range.block_end - range.block_start;
    // The query scales of the thread's two rows (loaded where they are used: registers are short).
    const float* q_scales =
        reinterpret_cast<const float*>(smem + Storage::kQScaleOffset) + step.coord.row0;
    // Valid rows of the block walked j-th: only the highest one (j = 0) may be partial.
    const auto valid_rows_of = [&](int j) {
      return j == 0 ? range.seqlen_k - kBlockN * step.top : kBlockN;
    };
    const auto buffer_of = [](int j) { return j % Storage::kPBuffers; };

    zero(acc_o);
    stats = softmax::RowStats{{softmax::kNegInf, softmax::kNegInf}, {0.f, 0.f}};
    ValueCodes a;

    int j = m;
    for (; j < n; j += 2) {
      const int it = it0 + j;
      const int block_idx = step.top - j;
      retire(acc_o, a);  // a.
      float acc_s[softmax::kScoreValues];
      issue_scores(acc_s, r, smem, it);
      arch::wgmma_wait<0>();  // b.
      arch::wgmma_fence_operand(acc_s);
#pragma unroll
      for (int part = 0; part < pipeline::kParts; ++part) r.release(it, part);
      if (j > 0) receive(smem, t, stats, m);

      // c.
      const float q_scale[2] = {q_scales[0], q_scales[fragment::kRowHalf]};
#pragma unroll
      for (int v = 0; v < softmax::kScoreValues; ++v) acc_s[v] *= q_scale[fragment::value_row(v)];
      float row_scale[2];
      step.update(acc_s, stats, row_scale, block_idx);
      publish(smem, t, acc_s, stats, row_scale, j, m);

      if (j > 0) {  // d.
        rescale_columns(acc_o, smem, buffer_of(j - 1), t);
        load_values<true>(r, smem, it - 1, m, t, valid_rows_of(j - 1), a);
        issue_value_product(acc_o, a, smem, buffer_of(j - 1));
        retire(acc_o, a);
      }
      rescale_columns(acc_o, smem, buffer_of(j), t);  // e.
      load_values<false>(r, smem, it, m, t, valid_rows_of(j), a);
      issue_value_product(acc_o, a, smem, buffer_of(j));
    }
    retire(acc_o, a);
    // The other warpgroup's block after this one's last.
    const int k = j - 1;
    if (k >= 0 && k < n) {
      receive(smem, t, stats, m);
      rescale_columns(acc_o, smem, buffer_of(k), t);
      load_values<true>(r, smem, it0 + k, m, t, valid_rows_of(k), a);
      issue_value_product(acc_o, a, smem, buffer_of(k));
      retire(acc_o, a);
    }
  }

  // ----------------------------------------------------------------------------- epilogue
  // The epilogue of one sequence, run by both math warpgroups: the normalisation and results of
  // the warp-specialised kernel's epilogue (epilogue::WarpSpecializedEpilogue) from the
  // transposed accumulator. Math warpgroup 0 publishes each row's output factor (1 / row sum x
  // the cache's scale / kPCodeScale) and stores the log-sum-exp; each thread then stores its
  // two value columns of each slice for its 16 query rows (one pair of 16-bit values or of
  // floats per slice and row).
  __device__ __forceinline__ static void epilogue(const Context& ctx, int m, int t,
                                                  float (&acc_o)[G::kOutputValues],
                                                  const softmax::RowStats& stats) {
    const Vesk_fwd_mla_params& params = ctx.params;
    const bool no_split = ctx.range.no_split;
    const fragment::Coord coord = fragment::coord(t);
    const int valid_rows = params.seqlen_q - ctx.q_tile * kBlockM;
    float* row_factor = reinterpret_cast<float*>(ctx.smem + Storage::kRowScaleOffset);
    std::int64_t hr_row0 = 0;
    if (!no_split) {
      const int slot =
          arch::ld_global(params.num_splits_ptr + ctx.batch_idx) + ctx.range.split_idx;
      hr_row0 = partials::row_index(slot, params.num_heads, ctx.head, params.seqlen_q,
                                    std::int64_t(ctx.q_tile) * kBlockM);
    }
    if (m == 0) {
      const ::vesk::epilogue::RowResult res = ::vesk::epilogue::normalise(
          stats, params.softmax_scale, no_split ? softmax::kPosInf : softmax::kNegInf);
      float* lse_rows =
          no_split ? params.softmax_lse_ptr +
                         (std::int64_t(ctx.batch_idx) * params.num_heads + ctx.head) *
                             params.seqlen_q +
                         std::int64_t(ctx.q_tile) * kBlockM
                   : params.softmax_lse_accum_ptr + hr_row0;
      if (coord.quad_lane == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          const int row = coord.row0 + fragment::kRowHalf * r;
          // The values were multiplied as codes of the cache and of P x kPCodeScale.
          row_factor[row] = res.inverse[r] * params.kv_scale / Traits::kPCodeScale;
          if (row < valid_rows) arch::st_global(lse_rows + row, res.lse[r]);
        }
      }
    }
    barrier::sync(barrier::NamedBarrier::kMathWarpgroups);

    const Accumulator& acc = slices(acc_o);
    const int lane = t % fragment::kWarpSize;
    // Column 2 g of the warp's chunk of slice s (the traits' column map), h = 0 then 1.
    const int col0 = m * Traits::kHeadDimVPerWarpgroup +
                     kChunkCols * kSlices * (t / fragment::kWarpSize) +
                     2 * (lane / fragment::kQuadSize);
    constexpr int kGroups = kSliceValues / fragment::kValuesPerGroup;  // 8
    Element* o_tile = static_cast<Element*>(params.o_ptr) +
                      std::int64_t(ctx.batch_idx) * params.o_batch_stride +
                      std::int64_t(ctx.q_tile) * kBlockM * params.o_row_stride +
                      std::int64_t(ctx.head) * params.o_head_stride;
#pragma unroll
    for (int i = 0; i < kGroups; ++i) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        const int row = fragment::kColsPerGroup * i + coord.col0 + e;
        if (row >= valid_rows) continue;
        const float factor = row_factor[row];
#pragma unroll
        for (int s = 0; s < kSlices; ++s) {
          // Accumulator row half h of slice s: column 2 g + h of its chunk.
          const float lo = acc[s][fragment::kValuesPerGroup * i + e] * factor;
          const float hi = acc[s][fragment::kValuesPerGroup * i + 2 + e] * factor;
          const int col = col0 + kChunkCols * s;
          if (no_split) {
            arch::st_global(reinterpret_cast<std::uint32_t*>(
                                o_tile + std::int64_t(row) * params.o_row_stride + col),
                            convert::pack2<Element>(lo, hi));
          } else {
            arch::st_global(reinterpret_cast<float2*>(params.o_accum_ptr +
                                                      partials::output_index(hr_row0 + row,
                                                                             params.d_v) +
                                                      col),
                            make_float2(lo, hi));
          }
        }
      }
    }
  }
};

}  // namespace vesk::mainloop

namespace vesk::attention {

// The tensor map the producer of the FP8 key loop copies from (TmaFp8::encode_map), its page
// dimension spanning every page id as the 16-bit cache's does.
template <class Traits>
CUresult encode_key_cache_map(CUtensorMap* map, const Vesk_fwd_mla_params& params,
                              const mainloop::TmaFp8<Traits>*) {
  return mainloop::TmaFp8<Traits>::encode_map(map, params, kMapPages);
}

}  // namespace vesk::attention
