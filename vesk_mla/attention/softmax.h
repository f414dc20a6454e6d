// The softmax of the attention kernel: base-2 online softmax over raw scores (the scale times
// log2(e) folded into the exponent), the masks of a key block's scores, and the logarithm the
// log-sum-exp takes.
#pragma once

#include <cmath>
#include <limits>

#include "arch/arch.h"
#include "attention/fragment.h"

namespace vesk {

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
    kScoreValues / fragment::kValuesPerGroup;  // 8-column groups of a 64-key block

// Value of column group k, row r (0: row0, 1: row1), column 8 k + 2 q + e.
constexpr int value_index(int k, int r, int e) { return fragment::kValuesPerGroup * k + 2 * r + e; }

struct RowStats {
  float row_max[2];  // running maxima of the raw scores (equal within a quad)
  float row_sum[2];  // running sums of this thread's own exponentials
};

// Mask of the scores of key block `block_idx`: key positions at or past seqlen_k, and in the
// causal instances the keys a query position may not see (key j is visible to the query position
// s of regrouped row r = s * G + g exactly when j <= seqlen_k - S0 + s).
template <bool kIsCausal, int kBlockN>
__device__ __forceinline__ void apply_mask(float (&acc_s)[kScoreValues], const fragment::Coord& c,
                                           int q_tile_row0, int seqlen_q, int q_heads_per_k_head,
                                           int seqlen_k, int block_idx) {
  const int block_keys = seqlen_k - kBlockN * block_idx;
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    int limit;  // last visible column of the block
    if constexpr (kIsCausal) {
      const int row = q_tile_row0 + c.row0 + fragment::kRowHalf * r;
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

// Bit 2 k + e of a column mask: column 8 k + 2 q + e of the thread's fragment (both its rows).
constexpr int column_bit(int k, int e) { return 2 * k + e; }

// Mask of a key block's scores by a column mask: the columns whose bit is clear are hidden from
// both rows of the thread (token-sparse attention: the rows are heads of one token).
__device__ __forceinline__ void apply_column_mask(float (&acc_s)[kScoreValues],
                                                  unsigned visible) {
#pragma unroll
  for (int k = 0; k < kGroups; ++k) {
#pragma unroll
    for (int e = 0; e < 2; ++e) {
      if (((visible >> column_bit(k, e)) & 1u) == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) acc_s[value_index(k, r, e)] = kNegInf;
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

// The factor by which a row's running output and sum move from the maximum old_max to new_max
// (raw scores): exactly 1 when the maximum did not change, and 0 for a row that had seen no key
// (its output and sum are zero; (-inf) - (-inf) is not formed).
__device__ __forceinline__ float rescale_factor(float old_max, float new_max, float scale_log2) {
  return new_max == old_max    ? 1.f
         : old_max == kNegInf ? 0.f
                              : pow2((old_max - new_max) * scale_log2);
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
      row_scale[r] = rescale_factor(stats.row_max[r], m, scale_log2);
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

}  // namespace vesk
