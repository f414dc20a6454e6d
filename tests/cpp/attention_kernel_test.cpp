// The decode-attention launcher on the simulated device, end to end: a hand-filled parameter
// record over a paged cache (pages in shuffled order), a work plan from the metadata kernel, and
// the attention and combine kernels; outputs and log-sum-exp are compared with a
// double-precision reference of causal / non-causal softmax attention.
#include <cutlass/numeric_types.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "attention/cluster_pairs.h"
#include "platform/runtime.h"
#include "vesk_mla_params.h"
#include "vsim/hopper.h"

namespace {

constexpr int kHeadDim = 576;
constexpr int kHeadDimV = 512;
constexpr int kPageSize = 64;
constexpr int kFixedOverheadBlocks = 5;
constexpr double kLog2e = 1.4426950408889634;
constexpr float kGuard = 12345.f;  // fills the guard zone behind every output buffer
constexpr int kGuardElems = 4096;

struct Case {
  std::string name;
  std::vector<int> seqlens_k;
  int s0;            // query positions per sequence
  int q_per_k_head;  // G: query heads folded into the rows
  int num_heads_k;
  bool causal;
  int num_partitions;
  float softmax_scale;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

template <class Element>
struct Problem {
  const Case& c;
  int batch;
  int seqlen_q;  // regrouped rows per sequence and key head
  std::vector<Element> q, kcache, o;
  std::vector<int> block_table, seqlens, plan, splits;
  std::vector<float> lse, lse_accum, o_accum;
  int max_pages = 0;
  int num_pages = 0;

  explicit Problem(const Case& cs)
      : c(cs), batch(int(cs.seqlens_k.size())), seqlen_q(cs.s0 * cs.q_per_k_head) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> uni(-1.f, 1.f);
    const int hk = c.num_heads_k;
    q.resize(size_t(batch) * seqlen_q * hk * kHeadDim);
    for (auto& x : q) x = Element(uni(rng));
    for (int len : c.seqlens_k) max_pages = std::max(max_pages, (len + kPageSize - 1) / kPageSize);
    max_pages = std::max(max_pages, 1);
    num_pages = batch * max_pages;
    kcache.resize(size_t(num_pages) * kPageSize * hk * kHeadDim);
    for (auto& x : kcache) x = Element(uni(rng));
    // Every sequence gets its pages from a shuffled pool.
    std::vector<int> pool(num_pages);
    std::iota(pool.begin(), pool.end(), 0);
    std::shuffle(pool.begin(), pool.end(), rng);
    block_table = pool;
    seqlens = c.seqlens_k;
    o.assign(size_t(batch) * seqlen_q * hk * kHeadDimV + kGuardElems, Element(kGuard));
    lse.assign(size_t(batch) * hk * seqlen_q + kGuardElems, kGuard);
    lse_accum.assign(size_t(batch + c.num_partitions) * hk * seqlen_q, kGuard);
    o_accum.assign(lse_accum.size() * kHeadDimV, kGuard);
  }

  float q_at(int b, int row, int h, int col) const {
    return float(q[((size_t(b) * seqlen_q + row) * c.num_heads_k + h) * kHeadDim + col]);
  }
  float k_at(int b, int key, int h, int col) const {
    const int page = block_table[size_t(b) * max_pages + key / kPageSize];
    return float(
        kcache[((size_t(page) * kPageSize + key % kPageSize) * c.num_heads_k + h) * kHeadDim +
               col]);
  }

  void make_plan() {
    plan.assign(size_t(c.num_partitions) * TileSchedulerMetaDataSize, 0);
    splits.assign(batch + 1, 0);
    Mla_metadata_params mp{};
    mp.seqlens_k_ptr = seqlens.data();
    mp.tile_scheduler_metadata_ptr = plan.data();
    mp.num_splits_ptr = splits.data();
    mp.batch_size = batch;
    mp.block_size_n = kPageSize;
    mp.fixed_overhead_blocks = kFixedOverheadBlocks;
    mp.num_partitions = c.num_partitions;
    const vesk::platform::DeviceBuffers buffers{
        {"seqlens_k", seqlens}, {"plan", plan}, {"splits", splits}};
    get_mla_metadata_func(mp, nullptr);
    ASSERT_EQ(vsim::synchronize(), cudaSuccess);
  }

  // Every buffer of the attention call, for the simulated device's memory checks.
  vesk::platform::DeviceBuffers buffers() const {
    return vesk::platform::DeviceBuffers{
        {"q", q}, {"kcache", kcache}, {"out", o}, {"lse", lse}, {"block_table", block_table},
        {"seqlens_k", seqlens}, {"plan", plan}, {"splits", splits}, {"lse_accum", lse_accum},
        {"o_accum", o_accum}};
  }

  Vesk_fwd_mla_params params() {
    const int hk = c.num_heads_k;
    Vesk_fwd_mla_params p{};
    p.batch_size = batch;
    p.seqlen_q = seqlen_q;
    p.d = kHeadDim;
    p.d_v = kHeadDimV;
    p.num_heads = hk;
    p.num_heads_ratio = 1;
    p.q_heads_per_k_head = c.q_per_k_head;
    p.is_causal = c.causal;
    p.softmax_scale = c.softmax_scale;
    p.softmax_scale_log2 = float(double(c.softmax_scale) * kLog2e);
    p.seqlens_k_ptr = seqlens.data();
    p.q_ptr = q.data();
    p.k_ptr = kcache.data();
    p.v_ptr = kcache.data();
    p.o_ptr = o.data();
    p.softmax_lse_ptr = lse.data();
    p.q_batch_stride = int64_t(seqlen_q) * hk * kHeadDim;
    p.q_row_stride = int64_t(hk) * kHeadDim;
    p.q_head_stride = kHeadDim;
    p.k_batch_stride = p.v_batch_stride = int64_t(kPageSize) * hk * kHeadDim;
    p.k_row_stride = p.v_row_stride = int64_t(hk) * kHeadDim;
    p.k_head_stride = p.v_head_stride = kHeadDim;
    p.o_batch_stride = int64_t(seqlen_q) * hk * kHeadDimV;
    p.o_row_stride = int64_t(hk) * kHeadDimV;
    p.o_head_stride = kHeadDimV;
    p.block_table_ptr = block_table.data();
    p.block_table_batch_stride = max_pages;
    p.page_block_size = kPageSize;
    p.num_pages = num_pages;
    p.page_size_log2 = vesk::page_size_log2(kPageSize);
    p.tile_scheduler_metadata_ptr = plan.data();
    p.num_partitions = c.num_partitions;
    p.num_splits_ptr = splits.data();
    p.softmax_lse_accum_ptr = lse_accum.data();
    p.o_accum_ptr = o_accum.data();
    return p;
  }

  // Double-precision reference of one output row: returns its lse (+inf without visible keys).
  double reference_row(int b, int row, int h, std::vector<double>& out) const {
    const int seqlen_k = seqlens[b];
    const int s = row / c.q_per_k_head;
    const int last_key = c.causal ? std::min(seqlen_k - 1, seqlen_k - c.s0 + s) : seqlen_k - 1;
    out.assign(kHeadDimV, 0.0);
    if (last_key < 0) return std::numeric_limits<double>::infinity();
    std::vector<double> score(last_key + 1);
    for (int j = 0; j <= last_key; ++j) {
      double dot = 0;
      for (int col = 0; col < kHeadDim; ++col)
        dot += double(q_at(b, row, h, col)) * k_at(b, j, h, col);
      score[j] = dot * c.softmax_scale;
    }
    const double m = *std::max_element(score.begin(), score.end());
    double sum = 0;
    for (double& x : score) sum += (x = std::exp(x - m));
    for (int j = 0; j <= last_key; ++j) {
      for (int col = 0; col < kHeadDimV; ++col) out[col] += score[j] / sum * k_at(b, j, h, col);
    }
    return m + std::log(sum);
  }
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // One sequence in one partition: no split, highest block partly filled (200 = 3 * 64 + 8).
      {"OneSequenceNoSplit", {200}, 1, 16, 1, false, 1, 0.2f},
      // A sequence cut into six pieces (the combine kernel takes four splits at a time, then
      // single ones), a causal pair of query positions, an empty sequence, a second key head.
      {"SplitCausalTwoHeads", {700, 0, 65}, 2, 8, 2, true, 16, 0.15f},
      // Causal far beyond two masked blocks, 100 query positions (two query tiles): over 130 keys
      // the boundary crosses all three key blocks; 300 keys are cut at 256, and in the piece
      // 256..299 the first 56 positions see no key (partial lse -inf); over 40 keys the first 60
      // positions see no key at all.
      {"CausalLongQuery", {130, 300, 40}, 100, 1, 1, true, 6, 0.1f},
  };
  return table;
}

class AttentionKernel : public testing::TestWithParam<Case> {};

template <class Element>
void run_and_check(const Case& c, double out_tol) {
  Problem<Element> pr(c);
  pr.make_plan();
  if (testing::Test::HasFatalFailure()) return;
  Vesk_fwd_mla_params params = pr.params();
  const vesk::platform::DeviceBuffers buffers = pr.buffers();
  run_mha_fwd_splitkv_mla<Element, kHeadDim>(params, nullptr);
  ASSERT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();

  std::vector<double> ref;
  int bad = 0;
  for (int b = 0; b < pr.batch; ++b) {
    for (int h = 0; h < c.num_heads_k; ++h) {
      for (int row = 0; row < pr.seqlen_q; ++row) {
        const double ref_lse = pr.reference_row(b, row, h, ref);
        const float lse = pr.lse[(size_t(b) * c.num_heads_k + h) * pr.seqlen_q + row];
        if (std::isinf(ref_lse)) {
          EXPECT_TRUE(std::isinf(lse) && lse > 0)
              << "b " << b << " h " << h << " row " << row << " lse " << lse;
        } else {
          EXPECT_NEAR(lse, ref_lse, 1e-3 * std::max(1.0, std::abs(ref_lse)))
              << "b " << b << " h " << h << " row " << row;
        }
        const Element* o =
            pr.o.data() + ((size_t(b) * pr.seqlen_q + row) * c.num_heads_k + h) * kHeadDimV;
        for (int col = 0; col < kHeadDimV && bad < 10; ++col) {
          const double got = float(o[col]);
          if (!(std::abs(got - ref[col]) <= out_tol)) {
            ++bad;
            ADD_FAILURE() << "o[b " << b << ", row " << row << ", h " << h << ", col " << col
                          << "] = " << got << ", reference " << ref[col];
          }
        }
      }
    }
  }
  const size_t o_size = pr.o.size() - kGuardElems, lse_size = pr.lse.size() - kGuardElems;
  EXPECT_TRUE(std::all_of(pr.o.begin() + o_size, pr.o.end(), [](Element x) {
    return float(x) == float(Element(kGuard));
  })) << "output written past its end";
  EXPECT_TRUE(std::all_of(pr.lse.begin() + lse_size, pr.lse.end(), [](float x) {
    return x == kGuard;
  })) << "log-sum-exp written past its end";
}

TEST_P(AttentionKernel, MatchesReferenceBF16) {
  run_and_check<cutlass::bfloat16_t>(GetParam(), 2e-2);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionKernel, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(AttentionKernelFP16, SplitCausalTwoHeads) { run_and_check<cutlass::half_t>(cases()[1], 5e-3); }

// The case table with every copy landing at its issue, and with each landing at its issue, at a
// random point before its wait or at its wait: a copy into a key buffer that a multiply or the
// other warpgroup still reads would show as a fault or a wrong result.
using LandingParam = std::tuple<Case, vsim::AsyncCopyLanding>;
class AttentionKernelEarlyLanding : public testing::TestWithParam<LandingParam> {};

TEST_P(AttentionKernelEarlyLanding, MatchesReferenceBF16) {
  const auto& [c, landing] = GetParam();
  vsim::set_async_copy_landing(landing, std::hash<std::string>{}(c.name));
  run_and_check<cutlass::bfloat16_t>(c, 2e-2);
  vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kAtWait);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttentionKernelEarlyLanding,
    testing::Combine(testing::ValuesIn(cases()),
                     testing::Values(vsim::AsyncCopyLanding::kAtIssue,
                                     vsim::AsyncCopyLanding::kRandom)),
    [](const testing::TestParamInfo<LandingParam>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == vsim::AsyncCopyLanding::kAtIssue ? "AtIssue" : "Random");
    });

// The attention kernel is launched as a programmatic dependent of the work before it (here the
// work plan's kernel), and the combine kernel as the attention kernel's: each may start while
// the grid before it still runs. In the stress mode every launch's stores are recorded and a
// dependent's global accesses before its griddepcontrol.wait are checked against those of the
// grid before it: the call must run without a report and match the reference.
TEST(AttentionLauncher, AttentionAndCombineAreDependentLaunches) {
  const Case& c = cases()[1];  // cut sequences: the combine kernel merges pieces
  vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kRandom, std::hash<std::string>{}(c.name));
  run_and_check<cutlass::bfloat16_t>(c, 2e-2);
  vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kAtWait);
  const std::vector<vsim::LaunchRecord> log = vsim::recent_launches();
  ASSERT_GE(log.size(), 3u);
  const vsim::LaunchRecord& plan = log[log.size() - 3];
  const vsim::LaunchRecord& attention = log[log.size() - 2];
  const vsim::LaunchRecord& combine = log[log.size() - 1];
  EXPECT_EQ(plan.kernel_name, "get_mla_metadata_kernel");
  // A 16-bit cache with 64-row pages: the warp-specialised kernel.
  EXPECT_EQ(attention.kernel_name, "vesk_fwd_mla_ws_kernel");
  EXPECT_TRUE(attention.programmatic_stream_serialization);
  EXPECT_EQ(attention.grid.y, unsigned(c.num_heads_k));
  EXPECT_EQ(attention.grid.z, unsigned(c.num_partitions));
  EXPECT_EQ(combine.kernel_name, "vesk_fwd_splitkv_mla_combine_kernel");
  EXPECT_TRUE(combine.programmatic_stream_serialization);
  EXPECT_EQ(combine.grid.x, unsigned(c.seqlens_k.size() * c.num_heads_k * c.s0 * c.q_per_k_head));
}

// Two query tiles per key head run as single CTAs unless VESK_MLA_CLUSTER_PAIRS=1 asks for
// clusters of two sharing each key block; both match the reference with copies landing at random.
TEST(AttentionLauncher, ClusterPairsRunOnlyWhenRequested) {
  const Case& c = cases()[2];  // 100 query positions: two query tiles
  for (const bool pairs : {false, true}) {
    SCOPED_TRACE(pairs ? "pairs requested" : "default");
    if (pairs) {
      ::setenv(vesk::attention::kClusterPairsVariable, "1", 1);
    } else {
      ::unsetenv(vesk::attention::kClusterPairsVariable);
    }
    vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kRandom, std::hash<std::string>{}(c.name));
    run_and_check<cutlass::bfloat16_t>(c, 2e-2);
    vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kAtWait);
    ::unsetenv(vesk::attention::kClusterPairsVariable);
    const std::vector<vsim::LaunchRecord> log = vsim::recent_launches();
    ASSERT_GE(log.size(), 2u);
    const vsim::LaunchRecord& attention = log[log.size() - 2];
    EXPECT_EQ(attention.kernel_name, "vesk_fwd_mla_ws_kernel");
    EXPECT_EQ(attention.grid.x, 2u);
    EXPECT_EQ(attention.cluster.x, pairs ? 2u : 1u);
  }
}

// Launcher checks end the process with the assertion report naming the failed condition.
TEST(AttentionLauncher, RejectsRecordsOutsideTheBuiltConfiguration) {
  struct Bad {
    void (*spoil)(Vesk_fwd_mla_params&);
    const char* report;
  };
  const Bad bad[] = {
      {[](Vesk_fwd_mla_params& p) { p.d_v = 256; }, "params\\.d_v == 512"},
      {[](Vesk_fwd_mla_params& p) { p.v_ptr = static_cast<char*>(p.k_ptr) + 2; },
       "params\\.k_ptr == params\\.v_ptr"},
      {[](Vesk_fwd_mla_params& p) { p.page_block_size = 48; },
       "is_page_size\\(params\\.page_block_size\\)"},
      {[](Vesk_fwd_mla_params& p) { p.page_block_size = 128; },
       "is_page_size\\(params\\.page_block_size\\)"},
      {[](Vesk_fwd_mla_params& p) { p.page_block_size = 16; },
       "params\\.page_block_size == 1 << params\\.page_size_log2"},
  };
  // Earlier tests leave the simulated device's worker threads running: re-execute for each death.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Problem<cutlass::bfloat16_t> pr(cases()[0]);
  for (const Bad& b : bad) {
    Vesk_fwd_mla_params params = pr.params();
    b.spoil(params);
    EXPECT_EXIT(
        (run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>(params, nullptr)),
        testing::ExitedWithCode(1),
        std::string("Assertion failed \\(vesk_mla/attention/launcher\\.h:[0-9]+\\): ") + b.report);
  }
}

// A plan with no work in any partition: only the combine kernel acts, on the split offsets.
TEST(AttentionLauncher, CombineRejectsMoreSplitsThanItsInstanceHolds) {
  Problem<cutlass::bfloat16_t> pr(cases()[0]);
  constexpr int kPartitions = 32;  // selects the 32-split instance
  pr.plan.assign(size_t(kPartitions) * TileSchedulerMetaDataSize, 0);
  for (int p = 0; p < kPartitions; ++p) pr.plan[size_t(p) * TileSchedulerMetaDataSize] = pr.batch;
  pr.splits = {0, kPartitions + 1};
  Vesk_fwd_mla_params params = pr.params();
  params.num_partitions = kPartitions;
  const vesk::platform::DeviceBuffers buffers = pr.buffers();
  testing::internal::CaptureStdout();
  run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>(params, nullptr);  // launches succeed
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(vsim::synchronize(), cudaErrorLaunchFailure);  // printf, then trap
  // The published report: the combine kernel's header and the failed condition.
  EXPECT_NE(printed.find("Assertion failed (vesk_mla/attention/combine.h:"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("): actual_num_splits <= kMaxSplits\n"), std::string::npos) << printed;
}

TEST(AttentionLauncher, MoreThan160PartitionsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Problem<cutlass::bfloat16_t> pr(cases()[0]);
  constexpr int kPartitions = 161;
  pr.plan.assign(size_t(kPartitions) * TileSchedulerMetaDataSize, 0);
  for (int p = 0; p < kPartitions; ++p) pr.plan[size_t(p) * TileSchedulerMetaDataSize] = pr.batch;
  pr.splits = {0, 1};
  Vesk_fwd_mla_params params = pr.params();
  params.num_partitions = kPartitions;
  EXPECT_EXIT((run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>(params, nullptr)),
              testing::ExitedWithCode(1),
              "Assertion failed \\(vesk_mla/attention/combine\\.h:[0-9]+\\): false");
}

// Each attention kernel checks once per block that its shared storage starts on the 1024-byte
// period of the 128-byte swizzle; a dynamic window that the simulated device places off that
// period makes every block trap with the device assertion (printf, then an unspecified launch
// failure). The 16-bit cache's launcher runs the warp-specialised kernel; the FP8 launcher runs
// the other one (its blocks trap before they read the cache as codes).
TEST(AttentionKernelChecks, MisalignedSharedStorageTrapsWithTheAssertion) {
  Problem<cutlass::bfloat16_t> pr(cases()[0]);
  pr.make_plan();
  if (testing::Test::HasFatalFailure()) return;
  const vesk::platform::DeviceBuffers buffers = pr.buffers();
  struct Launcher {
    void (*run)(Vesk_fwd_mla_params&, cudaStream_t);
    const char* header;
  };
  const Launcher launchers[] = {
      {&run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>,
       "Assertion failed (vesk_mla/attention/warp_specialized_kernel.h:"},
      {&run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>,
       "Assertion failed (vesk_mla/attention/kernel.h:"},
  };
  for (const Launcher& launcher : launchers) {
    for (std::uint32_t misalignment : {16u, 512u}) {
      SCOPED_TRACE(std::string(launcher.header) + " misalignment " +
                   std::to_string(misalignment));
      Vesk_fwd_mla_params params = pr.params();
      params.kv_scale = 1.f;
      vsim::set_dynamic_smem_misalignment(misalignment);
      testing::internal::CaptureStdout();
      launcher.run(params, nullptr);
      const std::string printed = testing::internal::GetCapturedStdout();
      vsim::set_dynamic_smem_misalignment(0);
      EXPECT_EQ(vsim::synchronize(), cudaErrorLaunchFailure);
      EXPECT_NE(printed.find(launcher.header), std::string::npos) << printed;
      EXPECT_NE(printed.find("): arch::smem_addr(smem) % Storage::kAlign == 0\n"),
                std::string::npos)
          << printed;
    }
  }
  // At the hardware's place the same call runs.
  Vesk_fwd_mla_params params = pr.params();
  run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>(params, nullptr);
  EXPECT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
}

}  // namespace
