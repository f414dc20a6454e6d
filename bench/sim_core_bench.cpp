// Costs of the simulated device's core: a fiber switch, one block-wide barrier, an empty launch,
// and a barrier-heavy grid shaped like a decode step. Not a test; prints one line per measure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDecodeThreads = 256;
constexpr int kDecodeBlocks = 132;
constexpr int kDecodeBarriersPerBlock = 400;  // ~20 key blocks x ~20 barriers
constexpr int kPingPongHandoffs = 200000;
constexpr int kBarrierRounds = 2000;
constexpr int kEmptyLaunches = 200;
constexpr int kRepeats = 3;  // best of

// Two fibers hand a token back and forth: every handoff suspends one fiber and resumes the other.
void ping_pong(int handoffs, int* turn) {
  const int me = vsim::this_thread().linear_tid;
  for (int i = me; i < handoffs; i += 2) {
    vsim::block_until([turn, me] { return *turn % 2 == me; }, [] { return std::string("turn"); });
    ++*turn;
  }
}

void barriers(int rounds) {
  for (int i = 0; i < rounds; ++i) __syncthreads();
}

void named_barrier_pairs(int rounds) {
  // The kernel's pattern: one warpgroup arrives, the other waits, then both meet at barrier 0.
  const bool producer = vsim::this_thread().linear_tid >= kDecodeThreads / 2;
  for (int i = 0; i < rounds; i += 2) {
    if (producer) vsim::bar_arrive(7, kDecodeThreads);
    else vsim::bar_sync(7, kDecodeThreads);
    __syncthreads();
  }
}

void empty() {}

double best_seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void check(cudaError_t err) {
  if (err != cudaSuccess || (err = vsim::synchronize()) != cudaSuccess) {
    std::fprintf(stderr, "launch failed: %s\n%s\n", vsim::get_error_string(err),
                 vsim::last_fault_report().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::printf("workers: %d\n", vsim::worker_threads());

  double t_empty = best_seconds([] {
    for (int i = 0; i < kEmptyLaunches; ++i)
      check(vsim::launch_kernel(empty, dim3(1), dim3(kDecodeThreads), 0, nullptr));
  });
  const double launch_us = t_empty / kEmptyLaunches * 1e6;
  std::printf("empty launch, 1 block x %d threads: %.1f us\n", kDecodeThreads, launch_us);

  int turn = 0;
  double t_switch = best_seconds([&] {
    turn = 0;
    check(vsim::launch_kernel(ping_pong, dim3(1), dim3(2), 0, nullptr, kPingPongHandoffs, &turn));
  });
  std::printf("fiber handoff (suspend one, resume the other): %.1f ns\n",
              t_switch / kPingPongHandoffs * 1e9);

  double t_bar = best_seconds([] {
    check(vsim::launch_kernel(barriers, dim3(1), dim3(kDecodeThreads), 0, nullptr,
                              kBarrierRounds));
  });
  std::printf("__syncthreads, %d threads: %.2f us (%.1f ns per thread)\n", kDecodeThreads,
              (t_bar - launch_us * 1e-6) / kBarrierRounds * 1e6,
              (t_bar - launch_us * 1e-6) / kBarrierRounds / kDecodeThreads * 1e9);

  double t_decode = best_seconds([] {
    check(vsim::launch_kernel(named_barrier_pairs, dim3(kDecodeBlocks), dim3(kDecodeThreads), 0,
                              nullptr, kDecodeBarriersPerBlock));
  });
  std::printf("decode-shaped grid, %d blocks x %d threads x %d barriers: %.1f ms\n",
              kDecodeBlocks, kDecodeThreads, kDecodeBarriersPerBlock, t_decode * 1e3);
  return 0;
}
