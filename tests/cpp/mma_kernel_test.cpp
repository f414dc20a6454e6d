// The small test kernels of mma_test_kernel.h and mma_test_kernel_e4m3.h on the simulated
// device: their results against double-precision references of the same math, and every
// injected fault caught (a reported device fault or a result outside the tolerance).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "mma_test_kernel.h"
#include "mma_test_kernel_e4m3.h"
#include "platform/runtime.h"
#include "vsim/hopper.h"
#include "vsim/runtime.h"

namespace {

using namespace vesk_test;

// Two blocks: the simulated device visits the threads of even blocks in ascending and of odd
// blocks in descending order, so a race shows in at least one of them.
constexpr int kBlocks = 2;
constexpr double kUnitRoundoffF32 = 0x1p-24;

// Bound on the relative error of an n-term fp32 sum of products (any order).
double gamma(int n) { return n * kUnitRoundoffF32 / (1 - n * kUnitRoundoffF32); }

template <class Element>
struct Problem {
  std::vector<Element> q, k;
  std::vector<double> reference;  // 64 x 512
  std::vector<double> tolerance;  // 64 x 512

  explicit Problem(unsigned seed) : q(kRows * kHeadDim), k(kRows * kHeadDim) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& x : q) x = Element(dist(gen));
    for (auto& x : k) x = Element(dist(gen));
    compute_reference();
  }

  // S = Q K^T and O = P V in double, P = S rounded to Element. The kernel's S is a 576-term fp32
  // sum, within err_S = gamma(576) sum |q||k| of the exact S; rounding is monotone, so its P lies
  // between the roundings of S - err_S and S + err_S (equal to the reference's P unless that
  // interval straddles a rounding boundary). O adds the error of a 64-term fp32 sum,
  // gamma(64) sum |P||V|. The tolerance is that bound, per element.
  static double to_element(float x) { return static_cast<float>(Element(x)); }

  void compute_reference() {
    reference.assign(kRows * kValueDim, 0.0);
    tolerance.assign(kRows * kValueDim, 0.0);
    std::vector<double> p(kRows * kRows), p_err(kRows * kRows);
    for (int i = 0; i < kRows; ++i)
      for (int j = 0; j < kRows; ++j) {
        double s = 0, s_abs = 0;
        for (int c = 0; c < kHeadDim; ++c) {
          const double x = static_cast<float>(q[i * kHeadDim + c]);
          const double y = static_cast<float>(k[j * kHeadDim + c]);
          s += x * y;
          s_abs += std::abs(x * y);
        }
        const double err_s = gamma(kHeadDim) * s_abs;
        const double pj = to_element(static_cast<float>(s));
        const double p_lo = to_element(std::nextafter(static_cast<float>(s - err_s), -INFINITY));
        const double p_hi = to_element(std::nextafter(static_cast<float>(s + err_s), INFINITY));
        p[i * kRows + j] = pj;
        p_err[i * kRows + j] = std::max(pj - p_lo, p_hi - pj);
      }
    for (int i = 0; i < kRows; ++i)
      for (int c = 0; c < kValueDim; ++c) {
        double o = 0, tol = 0, o_abs = 0;
        for (int j = 0; j < kRows; ++j) {
          const double v = static_cast<float>(k[j * kHeadDim + c]);
          const double pj = p[i * kRows + j];
          o += pj * v;
          tol += p_err[i * kRows + j] * std::abs(v);
          o_abs += (std::abs(pj) + p_err[i * kRows + j]) * std::abs(v);
        }
        reference[i * kValueDim + c] = o;
        tolerance[i * kValueDim + c] = tol + gamma(kRows) * o_abs;
      }
  }
};

struct Outcome {
  cudaError_t error = cudaSuccess;
  std::string report;
  int mismatches = 0;  // elements outside the tolerance (NaN included), over all blocks
  std::string first_mismatch;
};

template <class Element, MmaFault kFault>
Outcome run(const Problem<Element>& problem) {
  vsim::reset_device();
  auto* kernel = &mma_test_kernel<Element, kFault>;
  Outcome out;
  EXPECT_EQ(vesk::platform::set_max_dynamic_smem(kernel, kMmaSmemBytes), cudaSuccess);
  std::vector<float> o(static_cast<std::size_t>(kBlocks) * kRows * kValueDim,
                       std::numeric_limits<float>::quiet_NaN());
  MmaTestParams<Element> params{problem.q.data(), problem.k.data(), o.data()};
  const vesk::platform::DeviceBuffers buffers{{"q", problem.q}, {"k", problem.k}, {"o", o}};
  EXPECT_EQ(vesk::platform::launch(kernel, "mma_test_kernel", dim3(kBlocks), dim3(kMmaThreads),
                                   kMmaSmemBytes, cudaStream_t{}, params),
            cudaSuccess);
  out.error = vsim::synchronize();
  if (out.error != cudaSuccess) out.report = vsim::last_fault_report();
  for (int b = 0; b < kBlocks; ++b)
    for (int i = 0; i < kRows * kValueDim; ++i) {
      const double got = o[static_cast<std::size_t>(b) * kRows * kValueDim + i];
      if (!(std::abs(got - problem.reference[i]) <= problem.tolerance[i])) {
        if (out.mismatches++ == 0)
          out.first_mismatch = "block " + std::to_string(b) + " O(" +
                               std::to_string(i / kValueDim) + ", " +
                               std::to_string(i % kValueDim) + ") = " + std::to_string(got) +
                               ", reference " + std::to_string(problem.reference[i]) +
                               " +- " + std::to_string(problem.tolerance[i]);
      }
    }
  vsim::reset_device();
  return out;
}

template <class Element>
void expect_matches_reference(unsigned seed) {
  const Problem<Element> problem(seed);
  const Outcome out = run<Element, MmaFault::kNone>(problem);
  EXPECT_EQ(out.error, cudaSuccess) << out.report;
  EXPECT_EQ(out.mismatches, 0) << out.first_mismatch;
}

TEST(MmaKernel, MatchesDoublePrecisionReference) {
  expect_matches_reference<cutlass::bfloat16_t>(1);
  expect_matches_reference<cutlass::half_t>(2);
}

struct FaultCase {
  const char* name;
  Outcome (*run)(const Problem<cutlass::bfloat16_t>&);
};

TEST(MmaKernel, EveryInjectedFaultIsCaught) {
  using E = cutlass::bfloat16_t;
  const FaultCase cases[] = {
      {"SBO off by one unit", &run<E, MmaFault::kSboOffByOne>},
      {"swizzle skipped when writing the tile", &run<E, MmaFault::kUnswizzledWrite>},
      {"missing cp.async wait", &run<E, MmaFault::kMissingCpAsyncWait>},
      {"named barrier with the wrong thread count", &run<E, MmaFault::kWrongBarrierCount>},
      {"accumulators read before the wgmma wait", &run<E, MmaFault::kEarlyAccumulatorRead>},
      {"no proxy fence between the copies and the multiplies",
       &run<E, MmaFault::kMissingProxyFence>},
  };
  const Problem<E> problem(3);
  for (const FaultCase& c : cases) {
    const Outcome out = c.run(problem);
    const bool caught = out.error != cudaSuccess || out.mismatches > 0;
    EXPECT_TRUE(caught) << c.name;
    std::printf("%-44s %s\n", c.name,
                out.error != cudaSuccess
                    ? ("fault: " + out.report).c_str()
                    : ("wrong result: " + std::to_string(out.mismatches) + " elements, e.g. " +
                       out.first_mismatch)
                          .c_str());
  }
}

// A refill of K while warpgroup 0's value product may still read it: the multiplies of both
// warpgroups take one scheduling step when they complete as soon as their warpgroup waits, which
// hides the race; with random timing (the random landing setting), a slower warpgroup 0 shows it
// for some seed.
TEST(MmaKernel, RefillDuringTheOtherWarpgroupsMultiplyIsCaughtWithRandomTiming) {
  using E = cutlass::bfloat16_t;
  const Problem<E> problem(4);
  int caught = 0;
  std::string first;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kRandom, seed);
    const Outcome out = run<E, MmaFault::kRefillWhileRead>(problem);
    vsim::set_async_copy_landing(vsim::AsyncCopyLanding::kAtWait);
    if (out.error != cudaSuccess || out.mismatches > 0) {
      if (caught++ == 0) first = out.report;
    }
  }
  EXPECT_GT(caught, 0);
  EXPECT_NE(first.find("was written while the multiply was in flight"), std::string::npos)
      << first;
}

// ---------------------------------------------------------------- e4m3 x e4m3
namespace e4 = vesk_test::e4m3;

constexpr std::uint8_t kE4m3NaNCode = 0x7F;  // S.1111.111, either sign
constexpr std::uint8_t kE4m3SignBit = 0x80;

// A code's value from the format's definition: sign, 4 exponent bits (bias 7), 3 mantissa bits;
// exponent 0 is subnormal (m / 8 * 2^-6); S.1111.111 is NaN, there is no infinity.
double e4m3_value(std::uint8_t code) {
  if ((code & ~kE4m3SignBit) == kE4m3NaNCode) return std::numeric_limits<double>::quiet_NaN();
  const int e = (code >> 3) & 0xF, m = code & 0x7;
  const double magnitude = e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7);
  return (code & kE4m3SignBit) ? -magnitude : magnitude;
}

// D = A B^T for A 64 x 256 and B N x 256 random codes (every code but NaN, subnormals and both
// zeros among them). The products of two codes and their sums over 256 terms are exact in double.
// The simulated device sums the 32 products of each instruction exactly and rounds once into the
// f32 accumulator: 8 roundings of partial sums, each at most sum |a b| in magnitude, hence the
// tolerance gamma(8) sum |a b| per element. (The hardware's sum is coarser: budgets of kernels run
// on it charge vesk_mla.testing.reference.U_FP8_MMA_SUM per instruction.) With NaN codes, A's row
// kNaNRow and B's row kNaNCol hold one each: exactly that row and that column of D are NaN.
struct E4m3Problem {
  static constexpr int kNaNRow = 5, kNaNRowK = 40, kNaNCol = 3, kNaNColK = 200;
  int n;
  std::vector<std::uint8_t> a, b;
  std::vector<double> reference, tolerance;  // 64 x n

  E4m3Problem(int n_cols, unsigned seed, bool nan_codes)
      : n(n_cols), a(e4::kRows * e4::kCols), b(static_cast<std::size_t>(n_cols) * e4::kCols) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> code(0, 255);
    const auto draw = [&] {
      for (;;) {
        const auto c = static_cast<std::uint8_t>(code(gen));
        if ((c & ~kE4m3SignBit) != kE4m3NaNCode) return c;
      }
    };
    for (auto& x : a) x = draw();
    for (auto& x : b) x = draw();
    if (nan_codes) {
      a[kNaNRow * e4::kCols + kNaNRowK] = kE4m3NaNCode;
      b[kNaNCol * e4::kCols + kNaNColK] = kE4m3NaNCode | kE4m3SignBit;
    }
    reference.assign(static_cast<std::size_t>(e4::kRows) * n, 0.0);
    tolerance.assign(reference.size(), 0.0);
    for (int i = 0; i < e4::kRows; ++i)
      for (int j = 0; j < n; ++j) {
        double d = 0, d_abs = 0;
        for (int k = 0; k < e4::kCols; ++k) {
          const double p = e4m3_value(a[i * e4::kCols + k]) * e4m3_value(b[j * e4::kCols + k]);
          d += p;
          d_abs += std::abs(p);
        }
        reference[static_cast<std::size_t>(i) * n + j] = d;
        tolerance[static_cast<std::size_t>(i) * n + j] = gamma(e4::kSteps) * d_abs;
      }
  }
};

template <int N, e4::Form kForm>
Outcome run_e4m3(const E4m3Problem& problem) {
  vsim::reset_device();
  auto* kernel = &e4::mma_e4m3_test_kernel<N, kForm>;
  constexpr int kSmem = e4::smem_bytes(N);
  Outcome out;
  EXPECT_EQ(vesk::platform::set_max_dynamic_smem(kernel, kSmem), cudaSuccess);
  std::vector<float> d(static_cast<std::size_t>(kBlocks) * e4::kRows * N,
                       std::numeric_limits<float>::quiet_NaN());
  e4::Params params{problem.a.data(), problem.b.data(), d.data()};
  const vesk::platform::DeviceBuffers buffers{{"a", problem.a}, {"b", problem.b}, {"d", d}};
  EXPECT_EQ(vesk::platform::launch(kernel, "mma_e4m3_test_kernel", dim3(kBlocks),
                                   dim3(e4::kThreads), kSmem, cudaStream_t{}, params),
            cudaSuccess);
  out.error = vsim::synchronize();
  if (out.error != cudaSuccess) out.report = vsim::last_fault_report();
  const std::size_t per_block = problem.reference.size();
  for (int blk = 0; blk < kBlocks; ++blk)
    for (std::size_t i = 0; i < per_block; ++i) {
      const double got = d[blk * per_block + i], want = problem.reference[i];
      const bool ok = std::isnan(want) ? std::isnan(got)
                                       : std::abs(got - want) <= problem.tolerance[i];
      if (!ok && out.mismatches++ == 0)
        out.first_mismatch = "block " + std::to_string(blk) + " D(" + std::to_string(i / N) +
                             ", " + std::to_string(i % N) + ") = " + std::to_string(got) +
                             ", reference " + std::to_string(want) + " +- " +
                             std::to_string(problem.tolerance[i]);
    }
  vsim::reset_device();
  return out;
}

struct E4m3Case {
  const char* name;
  int n;
  bool nan_codes;
  Outcome (*run)(const E4m3Problem&);
};

TEST(MmaKernelE4m3, MatchesDoublePrecisionReference) {
  using e4::Form;
  const E4m3Case cases[] = {
      {"SS, N = 16", 16, false, &run_e4m3<16, Form::kSS>},
      {"SS, N = 64", 64, false, &run_e4m3<64, Form::kSS>},
      {"SS, N = 256", 256, false, &run_e4m3<256, Form::kSS>},
      {"RS, N = 16", 16, false, &run_e4m3<16, Form::kRS>},
      {"RS, N = 64", 64, false, &run_e4m3<64, Form::kRS>},
      {"RS, N = 256", 256, false, &run_e4m3<256, Form::kRS>},
      {"SS, N = 64, NaN codes in A and B", 64, true, &run_e4m3<64, Form::kSS>},
      {"RS, N = 64, NaN codes in A and B", 64, true, &run_e4m3<64, Form::kRS>},
  };
  unsigned seed = 10;
  for (const E4m3Case& c : cases) {
    const E4m3Problem problem(c.n, seed++, c.nan_codes);
    const Outcome out = c.run(problem);
    EXPECT_EQ(out.error, cudaSuccess) << c.name << ": " << out.report;
    EXPECT_EQ(out.mismatches, 0) << c.name << ": " << out.first_mismatch;
  }
}

}  // namespace
