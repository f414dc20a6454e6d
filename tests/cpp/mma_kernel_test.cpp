// The small test kernel of mma_test_kernel.h on the simulated device: its result against a
// double-precision reference of the same math, and every injected fault caught (a reported
// device fault or a result outside the tolerance).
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

}  // namespace
