// The simulated device's core runtime against the CUDA definitions it stands in for: launch
// checks and error texts of the CUDA runtime, bar.sync / bar.arrive, shfl.sync and vote.sync as
// the PTX ISA defines them, and the reports a faulty kernel must produce instead of hanging or
// passing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// One bit per lane of a 32-lane warp. Shuffles and votes in the passing tests use this mask; the
// misuse tests below expect any launch with 0x0000ffff to be reported as a fault.
constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kWarp = 32;

// Position of the running thread within its own block, so two blocks of one launch see the same
// values. Kernels that need a slot per block index by blockIdx.x instead.
int linear_thread() { return vsim::this_thread().linear_tid; }
int warp_id() { return vsim::this_thread().warp; }
int lane_id() { return vsim::this_thread().lane; }

template <class T>
T* smem() {
  // The window holds as many bytes as the launch asked for, so a kernel calling this with n
  // elements of T must be launched with n * sizeof(T), not with n.
  return reinterpret_cast<T*>(vsim::dynamic_smem_base());
}

// Launches and expects the kernel to have run without a fault.
template <class... Params, class... Args>
void run_clean(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_smem,
               Args&&... args) {
  // A failing ASSERT leaves this helper but not the test that called it. The caller therefore goes
  // on to its own checks and to any setting it has to restore.
  ASSERT_EQ(vsim::launch_kernel(kernel, grid, block, dynamic_smem, nullptr,
                                std::forward<Args>(args)...),
            cudaSuccess);
  // A fault inside the kernel does not show in the launch result. Without this call a kernel that
  // faulted would pass here as a clean run.
  ASSERT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
}

// Launches a kernel expected to fault; returns what it printed to stderr. The launch itself and
// the last error must not show the fault, synchronize() must show it exactly once.
template <class... Params, class... Args>
std::string run_faulting(cudaError_t expected, void (*kernel)(Params...), dim3 grid, dim3 block,
                         std::size_t dynamic_smem, Args&&... args) {
  // Starts from a fresh device, so that an error or fault left by an earlier launch cannot be
  // taken for the result of this one.
  vsim::reset_device();
  // The capture spans the launch alone. A report must therefore be printed before launch_kernel
  // returns in order to end up in the returned string.
  CaptureStderr();
  cudaError_t launched = vsim::launch_kernel(kernel, grid, block, dynamic_smem, nullptr,
                                             std::forward<Args>(args)...);
  std::string printed = GetCapturedStderr();
  // These are EXPECT checks because the ASSERT macros return without a value and do not compile in
  // a function that returns a string.
  EXPECT_EQ(launched, cudaSuccess);
  EXPECT_EQ(vsim::get_last_error(), cudaSuccess);
  EXPECT_EQ(vsim::synchronize(), expected) << vsim::last_fault_report();
  // The second call shows that the first one consumed the fault. The report text outlives both:
  // callers still read last_fault_report() after this helper has returned.
  EXPECT_EQ(vsim::synchronize(), cudaSuccess);
  return printed;
}

// ---------------------------------------------------------------- thread and block indices

struct IndexRecord {
  // One slot per thread of the whole launch. The host vector starts with writes at zero, so after
  // the run 0 means a thread that did not run and 2 means two threads that claimed the same
  // indices.
  uint3 thread, block;
  dim3 block_dim, grid_dim;
  int warp, lane;
  int writes;
};

void record_indices(IndexRecord* out) {
  unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  // x runs fastest, then y, then z. Block (2,1,1) of the 3 x 2 x 2 grid gives 2 + 3 * (1 + 2 * 1)
  // = 11, the last of the 12 blocks.
  unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  // Same order within the block: thread (7,3,2) of the 8 x 4 x 3 block gives 7 + 8 * (3 + 4 * 2) =
  // 95, the last of the 96 threads.
  unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  IndexRecord& r = out[b * threads + t];
  // The right-hand side reads the old count before the assignment replaces the record, so the
  // count survives while the other fields are overwritten.
  r = IndexRecord{threadIdx, blockIdx, blockDim, gridDim, warp_id(), lane_id(), r.writes + 1};
}

TEST(SimCoreIndices, EveryThreadOfA3dLaunchRunsOnceWithItsIndices) {
  const dim3 grid(3, 2, 2), block(8, 4, 3);  // 96 threads: three warps
  const int threads = 96, blocks = 12;
  std::vector<IndexRecord> out(blocks * threads);
  run_clean(record_indices, grid, block, 0, out.data());
  for (int b = 0; b < blocks; ++b) {
    for (int t = 0; t < threads; ++t) {
      const IndexRecord& r = out[b * threads + t];
      SCOPED_TRACE("block " + std::to_string(b) + " thread " + std::to_string(t));
      EXPECT_EQ(r.writes, 1);
      // Undoes the kernel's linear index. For t = 45 the thread is (45 % 8, 45 / 8 % 4, 45 / 32) =
      // (5, 1, 1), and 5 + 8 * (1 + 4 * 1) is 45 again.
      EXPECT_EQ(r.thread.x, static_cast<unsigned>(t % 8));
      EXPECT_EQ(r.thread.y, static_cast<unsigned>(t / 8 % 4));
      EXPECT_EQ(r.thread.z, static_cast<unsigned>(t / 32));
      // The same inversion for the 3 x 2 x 2 grid: b = 10 gives block (1, 1, 1), and 1 + 3 * (1 +
      // 2 * 1) = 10.
      EXPECT_EQ(r.block.x, static_cast<unsigned>(b % 3));
      EXPECT_EQ(r.block.y, static_cast<unsigned>(b / 3 % 2));
      EXPECT_EQ(r.block.z, static_cast<unsigned>(b / 6));
      EXPECT_EQ(r.block_dim.x * r.block_dim.y * r.block_dim.z, static_cast<unsigned>(threads));
      EXPECT_EQ(r.grid_dim.x * r.grid_dim.y * r.grid_dim.z, static_cast<unsigned>(blocks));
      // Warps are cut from the linear index and not from the x extent. With rows of 8 threads,
      // thread 45 is lane 13 of warp 1, so a warp spans four rows.
      EXPECT_EQ(r.warp, t / kWarp);
      EXPECT_EQ(r.lane, t % kWarp);
    }
  }
  // Back on the host after the launch, the calling thread must no longer count as running a
  // kernel.
  EXPECT_FALSE(vsim::in_kernel());
}

// ---------------------------------------------------------------- __syncthreads

// Each round every thread publishes a value and reads both neighbours' after the barrier; the
// second barrier keeps the next round's writes from overtaking slower readers.
void neighbour_exchange(int rounds, int* errors) {
  float* s = smem<float>();
  const int n = static_cast<int>(blockDim.x), t = static_cast<int>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    // The value differs for each round and thread, so a stale value from the previous round is as
    // visible as a missing one. The largest used here is 2 * 1024 + 1023 = 3071, which a float
    // holds exactly, so the comparison below can be exact.
    s[t] = static_cast<float>(r * n + t);
    __syncthreads();
    // Neighbours wrap around the block. Adding n - 1 instead of subtracting 1 keeps the operand of
    // % from going negative: with n = 32, thread 0 gets next 1 and prev 31.
    const int next = (t + 1) % n, prev = (t + n - 1) % n;
    if (s[next] != static_cast<float>(r * n + next) || s[prev] != static_cast<float>(r * n + prev))
      ++errors[blockIdx.x];
    __syncthreads();
  }
}

TEST(SimCoreBarriers, SyncthreadsOrdersSharedMemoryInBothResumeOrders) {
  // 32 threads are one warp, 100 leave a last warp of only 4 lanes (3 * 32 + 4), and 1024 is the
  // largest block the launch checks accept.
  for (unsigned threads : {32u, 100u, 256u, 1024u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<int> errors(2, 0);  // block 0 resumes ascending, block 1 descending
    run_clean(neighbour_exchange, dim3(2), dim3(threads), threads * sizeof(float), 3,
              errors.data());
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 0);
  }
}

// The same exchange without the barrier: whichever neighbour writes later, one of the two
// resume orders must let the reader see never-written (NaN) shared memory.
void neighbour_read_without_barrier(int* unwritten_next, int* unwritten_prev) {
  // Detection rests on the window being filled with 0xff bytes when a block starts, which reads as
  // NaN. The values written here are finite, so NaN can only mean that the neighbour has not
  // stored yet.
  float* s = smem<float>();
  const int n = static_cast<int>(blockDim.x), t = static_cast<int>(threadIdx.x);
  s[t] = static_cast<float>(t);
  // No wrap-around here: the last thread has no next and thread 0 no previous. Resumed in
  // ascending order, thread t runs before t + 1 and finds next unwritten; in descending order it
  // finds prev unwritten.
  if (t + 1 < n && std::isnan(s[t + 1])) ++unwritten_next[blockIdx.x];
  if (t > 0 && std::isnan(s[t - 1])) ++unwritten_prev[blockIdx.x];
}

TEST(SimCoreBarriers, MissingBarrierIsExposedByOneOfTheResumeOrders) {
  const unsigned threads = 128;
  std::vector<int> next(2, 0), prev(2, 0);
  run_clean(neighbour_read_without_barrier, dim3(2), dim3(threads), threads * sizeof(float),
            next.data(), prev.data());
  // The two blocks are added up because each resume order exposes only one of the two directions,
  // and the test does not depend on which block shows which.
  EXPECT_GT(next[0] + next[1], 0);
  EXPECT_GT(prev[0] + prev[1], 0);
}

// ---------------------------------------------------------------- named barriers

constexpr int kBarrierReady = 7;
// Barrier ids have to lie in 0..15. The two directions of the hand-over need separate ids, because
// both barriers can hold arrivals at the same time.
constexpr int kBarrierFree = 8;
constexpr int kWarpgroup = 128;
// Thread count of both named barriers. Arriving and waiting threads are counted alike, so 128
// producers and 128 consumers together complete one instance.
constexpr int kTwoWarpgroups = 256;

// Warps 4-7 produce a buffer per iteration and only arrive on "ready"; warps 0-3 wait on it,
// consume, and only arrive on "free", on which the producers wait before refilling.
void producer_consumer(int iterations, int* errors) {
  // The buffer has room for 128 ints, one per thread of a warpgroup. Consumers index it by t and
  // producers by t - 128, so producer 130 hands its value to consumer 2.
  int* buffer = smem<int>();
  const int t = static_cast<int>(threadIdx.x);
  if (t >= kWarpgroup) {
    for (int it = 0; it < iterations; ++it) {
      // The first fill must not wait: the consumers arrive on "free" only after they have read
      // something, so both sides would block. From the second iteration on, this pairs with the
      // arrival the consumers made in the previous one.
      if (it > 0) vsim::bar_sync(kBarrierFree, kTwoWarpgroups);
      // The value encodes iteration and slot. In iteration 2 producer 130 stores 2 * 128 + 2 = 258
      // in slot 2, and consumer 2 would recognise 130 as left over from iteration 1.
      buffer[t - kWarpgroup] = it * kWarpgroup + (t - kWarpgroup);
      // Arriving comes after the store and does not block. The producer runs on to its wait on
      // "free", which is what protects the buffer from being refilled too early.
      vsim::bar_arrive(kBarrierReady, kTwoWarpgroups);
    }
  } else {
    for (int it = 0; it < iterations; ++it) {
      vsim::bar_sync(kBarrierReady, kTwoWarpgroups);
      if (buffer[t] != it * kWarpgroup + t) ++errors[blockIdx.x];
      // Arriving before the read above would let the producers overwrite the slot while it is
      // still needed. The arrival of the last iteration has no matching wait, and the block must
      // still end without a fault.
      vsim::bar_arrive(kBarrierFree, kTwoWarpgroups);
    }
  }
}

TEST(SimCoreBarriers, NamedBarrierProducerConsumerReusedAcrossIterations) {
  std::vector<int> errors(2, 0);
  // Ten iterations over just two barrier ids, so each barrier has to start a new instance after
  // every completion. Two blocks cover both resume orders.
  run_clean(producer_consumer, dim3(2), dim3(kTwoWarpgroups), kWarpgroup * sizeof(int), 10,
            errors.data());
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);
}

// Picks the barrier flavour for barrier_after_exits; the data exchange around it is the same in
// both cases.
enum class ExitCase { kSyncthreads, kNamedBarrier };

// Warps 2-3 and lanes 16-31 of warp 1 exit first; the 48 remaining threads meet at a barrier
// (twice, to reuse it): __syncthreads counts exited warps as arrived, and a named barrier of 64
// counts warp 1 once its live lanes arrived.
void barrier_after_exits(ExitCase which, int* errors) {
  int* s = smem<int>();
  const int t = linear_thread();
  // Leaves threads 0-47 running: all of warp 0 and the lower half of warp 1, so that one warp is
  // only partly alive and two are gone entirely.
  if (warp_id() >= 2 || (warp_id() == 1 && lane_id() >= 16)) return;
  for (int round = 0; round < 2; ++round) {
    s[t] = round * 100 + t;
    if (which == ExitCase::kSyncthreads) {
      __syncthreads();
    } else {
      // The count stays a multiple of 32 although only 48 threads can arrive. Warp 0 adds 32, and
      // warp 1 adds a full 32 as soon as its 16 live lanes are there, which makes 64.
      vsim::bar_sync(1, 2 * kWarp);
    }
    // Thread 0 and thread 47 are the first and last survivors, one in the full warp and one in the
    // partly exited warp. The round number in the value reveals a barrier that let a reader
    // through too soon.
    if (s[0] != round * 100 || s[47] != round * 100 + 47) ++errors[0];
    if (which == ExitCase::kSyncthreads) {
      __syncthreads();
    } else {
      // Keeps the stores of the next round away from threads that have not compared yet, and
      // reuses the same barrier id for a further instance.
      vsim::bar_sync(1, 2 * kWarp);
    }
  }
}

TEST(SimCoreBarriers, ExitedThreadsNoLongerHoldUpTheirWarp) {
  for (ExitCase which : {ExitCase::kSyncthreads, ExitCase::kNamedBarrier}) {
    SCOPED_TRACE(which == ExitCase::kSyncthreads ? "__syncthreads" : "bar.sync 1, 64");
    std::vector<int> errors(1, 0);
    run_clean(barrier_after_exits, dim3(1), dim3(kWarpgroup), kWarpgroup * sizeof(int), which,
              errors.data());
    EXPECT_EQ(errors[0], 0);
  }
}

// ---------------------------------------------------------------- warp shuffles

void butterfly_sums(float* sums32, double* sums64) {
  // Each step adds the partner's partial sum, so the number of lanes covered doubles: with offsets
  // 16, 8, 4, 2 and 1, lane 0 holds the sum of 2, 4, 8, 16 and finally 32 lanes. Every lane ends
  // with the same total.
  const int lane = lane_id();
  float f = static_cast<float>(lane * lane + 1);
  // At 1e10 a float can no longer resolve steps of 0.5, so a 64-bit shuffle that lost half of its
  // bits or went through float would give a wrong sum.
  double d = 0.5 * lane + 1e10;
  for (int offset = kWarp / 2; offset > 0; offset /= 2) {
    // All lanes have to pass the same offset in the same step. Both the mask and the offset are
    // part of what the simulator compares between the lanes of a warp.
    f += __shfl_xor_sync(kFullMask, f, offset);
    d += __shfl_xor_sync(kFullMask, d, offset);
  }
  sums32[linear_thread()] = f;
  sums64[linear_thread()] = d;
}

TEST(SimCoreWarp, ButterflyReductionGivesEveryLaneTheWarpSum) {
  const int threads = 64;
  std::vector<float> sums32(threads);
  std::vector<double> sums64(threads);
  run_clean(butterfly_sums, dim3(2), dim3(threads), 0, sums32.data(), sums64.data());
  // The expected sums are 10448 for float (10416 from the squares plus 32) and 320000000248 for
  // double. All partial sums are exact in their type, so the order of addition does not matter and
  // the checks below can ask for equality.
  float expected32 = 0;
  double expected64 = 0;
  for (int lane = 0; lane < kWarp; ++lane) {
    expected32 += static_cast<float>(lane * lane + 1);
    expected64 += 0.5 * lane + 1e10;
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(sums32[t], expected32) << "thread " << t;
    EXPECT_EQ(sums64[t], expected64) << "thread " << t;
  }
}

// Sends ten times the lane id and divides the received value by ten, so that each lane stores the
// id of the lane it actually read from.
void shuffle_lane_ids(int lane_mask, int width, int* source) {
  source[lane_id()] = __shfl_xor_sync(kFullMask, lane_id() * 10, lane_mask, width) / 10;
}

// CUDA's definition of __shfl_xor_sync: the source lane is lane ^ lane_mask; a lane whose source
// lies in a later group of `width` lanes gets its own value.
TEST(SimCoreWarp, ShuffleXorFollowsTheWidthGroups) {
  struct Case {
    int lane_mask, width;
  };
  // Besides plain exchanges within a group, the list has masks that reach outside it, such as 8
  // with width 8, 12 with width 8 and 16 with width 16, and width 1, where a group is a single
  // lane.
  const Case cases[] = {{1, 32}, {16, 32}, {31, 32}, {4, 8}, {8, 8}, {12, 8},
                        {3, 4},  {1, 2},   {1, 1},   {16, 16}, {5, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE("lane_mask " + std::to_string(c.lane_mask) + " width " +
                 std::to_string(c.width));
    // Starts at -1, which is no lane id, so a lane that stored nothing fails the comparison.
    std::vector<int> source(kWarp, -1);
    run_clean(shuffle_lane_ids, dim3(1), dim3(kWarp), 0, c.lane_mask, c.width, source.data());
    for (int lane = 0; lane < kWarp; ++lane) {
      int src = lane ^ c.lane_mask;
      // Only sources beyond the end of the lane's own group are refused; earlier groups stay
      // readable. With lane_mask 12 and width 8, lane 0 would need lane 12, which is not below 8,
      // and keeps its own value, while lane 12 does read lane 0.
      if (src >= (lane / c.width + 1) * c.width) src = lane;
      EXPECT_EQ(source[lane], src) << "lane " << lane;
    }
  }
}

// Lane l reads lane (l * stride + offset) of its group of `width` lanes.
void indexed_shuffle_lane_ids(int stride, int offset, int width, int* source) {
  const int lane = linear_thread();
  // The index is handed over without reducing it first, so the shuffle itself has to apply the
  // modulo. With stride 3 and offset 7, lane 31 asks for lane 100 and must get lane 4.
  source[lane] = __shfl_sync(kFullMask, lane, lane * stride + offset, width);
}

// CUDA's definition of __shfl_sync: each lane names a source lane, taken modulo the width and
// within the lane's own group of `width` lanes.
TEST(SimCoreWarp, IndexedShuffleReadsTheNamedLaneOfTheGroup) {
  struct Case {
    int stride, offset, width;
  };
  // Stride 0 is a broadcast: {0, 5, 32} gives every lane the value of lane 5, and {0, 3, 8} gives
  // each group of eight its own fourth lane. The other entries make lanes name different sources
  // and run past the width.
  const Case cases[] = {{0, 0, 32}, {0, 5, 32}, {1, 1, 32}, {3, 7, 32}, {0, 3, 8}, {1, 9, 16},
                        {2, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("stride " + std::to_string(c.stride) + " offset " + std::to_string(c.offset) +
                 " width " + std::to_string(c.width));
    std::vector<int> source(kWarp, -1);
    run_clean(indexed_shuffle_lane_ids, dim3(1), dim3(kWarp), 0, c.stride, c.offset, c.width,
              source.data());
    for (int lane = 0; lane < kWarp; ++lane) {
      // Integer division rounds down to the group's first lane. For stride 1, offset 9 and width
      // 16, lane 20 is in the group starting at 16 and reads 16 + 29 % 16 = 29.
      const int group = lane / c.width * c.width;
      EXPECT_EQ(source[lane], group + (lane * c.stride + c.offset) % c.width) << "lane " << lane;
    }
  }
}

// ---------------------------------------------------------------- warp votes

// Lane l of warp w votes bit l of patterns[w].
void vote_on_patterns(const std::uint32_t* patterns, int* all, int* any, unsigned* ballot) {
  const int t = linear_thread();
  // Takes the bit of this lane from the pattern of its warp, so a correct ballot rebuilds exactly
  // the pattern the host passed in.
  const bool predicate = (patterns[warp_id()] >> lane_id()) & 1u;
  all[t] = __all_sync(kFullMask, predicate);
  any[t] = __any_sync(kFullMask, predicate);
  ballot[t] = __ballot_sync(kFullMask, predicate);
}

// CUDA's definition of the votes: every lane of a warp gets the ballot of its warp's predicates,
// or whether all / any of them hold; the warps of a block vote independently.
TEST(SimCoreWarp, VotesGiveEveryLaneItsWarpsAnswer) {
  // Each pair gives the two warps different patterns, so a vote that mixed the warps would show.
  // The pairs cover no lane and all lanes, a single lane at either end, all lanes but one at
  // either end, and an alternating pattern next to lane 16 alone.
  const std::uint32_t cases[][2] = {{0u, kFullMask},          {1u, 0x80000000u},
                                    {0x7fffffffu, 0xfffffffeu}, {0xaaaaaaaau, 0x00010000u}};
  for (const auto& patterns : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << patterns[0] << " " << patterns[1]);
    const int threads = 2 * kWarp;
    // The starting values cannot be right answers: the votes must give 0 or 1, and the ballot's
    // start value is none of the patterns.
    std::vector<int> all(threads, -1), any(threads, -1);
    std::vector<unsigned> ballot(threads, 0x12345678u);
    run_clean(vote_on_patterns, dim3(1), dim3(threads), 0, &patterns[0], all.data(), any.data(),
              ballot.data());
    for (int t = 0; t < threads; ++t) {
      const std::uint32_t pattern = patterns[t / kWarp];
      // The votes are compared with exactly 1 and 0, so a merely nonzero value for "true" would
      // fail here.
      EXPECT_EQ(all[t], pattern == kFullMask ? 1 : 0) << "thread " << t;
      EXPECT_EQ(any[t], pattern != 0 ? 1 : 0) << "thread " << t;
      EXPECT_EQ(ballot[t], pattern) << "thread " << t;
    }
  }
}

// ---------------------------------------------------------------- shared memory

std::atomic<int> blocks_holding_tags{0};

// Each block tags its static shared array and holds it until the other block has tagged its own
// too; the two blocks are then resident on two workers at once and must not see each other's.
void hold_static_shared_tag(int* errors) {
  __shared__ int tag[kWarp];
  const int t = linear_thread();
  // Adding one keeps block 0's tag distinct from zeroed memory: the blocks write 1 and 2.
  tag[t] = static_cast<int>(blockIdx.x) + 1;
  // The whole array has to be tagged before thread 0 announces it, otherwise the other block could
  // finish its wait while part of this array is still unwritten.
  __syncthreads();
  // One thread per block speaks for it, so the counter counts blocks. The other 31 threads wait at
  // the next barrier meanwhile, which keeps the block and its array resident.
  if (t == 0) {
    blocks_holding_tags.fetch_add(1);
    // The limit keeps the test from hanging if the blocks run one after the other, since the first
    // would then wait for a block that cannot start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (blocks_holding_tags.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // 1000 is far above the 32 mismatches a block can count, so the two failures stay
    // distinguishable: 1003 would be a missed meeting plus three wrong tags.
    if (blocks_holding_tags.load() < 2) errors[blockIdx.x] += 1000;  // never ran side by side
  }
  __syncthreads();
  // Read after both blocks have written, so an array shared between them would show the other
  // block's tag here in at least one of the two.
  if (tag[(t + 1) % kWarp] != static_cast<int>(blockIdx.x) + 1) ++errors[blockIdx.x];
}

TEST(SimCoreSharedMemory, StaticSharedArraysArePerBlock) {
  // The worker count is a setting of the whole process. The checks in between do not leave the
  // test early, so the restore at the end is reached even when they fail.
  const int saved_workers = vsim::worker_threads();
  vsim::set_worker_threads(2);
  // The counter is global and has to start at zero for each run; a leftover count would let a
  // block stop waiting before the other one has arrived.
  blocks_holding_tags = 0;
  std::vector<int> errors(2, 0);
  run_clean(hold_static_shared_tag, dim3(2), dim3(kWarp), 0, errors.data());
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);
  vsim::set_worker_threads(saved_workers);
}

// What thread 0 of a block saw in the dynamic window before any thread of that block wrote to it.
// The checks run on the host after the launch.
struct WindowProbe {
  std::uintptr_t base;
  std::uint32_t shared_address;
  std::size_t size;
  // Number of bytes that differ from 0xff. Zero means that the fill reaches every byte of the
  // window.
  std::size_t non_garbage_bytes;
  bool reads_nan_as_float;
};

// Thread 0 inspects the window as the block starts, then every thread scribbles over all of it,
// so that a window carried over from an earlier block would show.
void probe_window(WindowProbe* probe) {
  // Both accessors must also work for an empty window. With size 0 the loops do not run, and
  // nothing is read through the pointer.
  char* base = vsim::dynamic_smem_base();
  const std::size_t size = vsim::dynamic_smem_size();
  if (linear_thread() == 0) {
    WindowProbe& p = probe[blockIdx.x];
    p.base = reinterpret_cast<std::uintptr_t>(base);
    p.shared_address = vsim::dynamic_smem_address();
    p.size = size;
    p.non_garbage_bytes = 0;
    for (std::size_t i = 0; i < size; ++i)
      p.non_garbage_bytes += static_cast<unsigned char>(base[i]) != 0xff;
    float f = 0;
    // Copying the bytes avoids reading a float through a char pointer. A window shorter than four
    // bytes cannot hold a float, so the flag below is then set to true and the byte count alone
    // decides.
    if (size >= sizeof f) std::memcpy(&f, base, sizeof f);
    p.reads_nan_as_float = size < sizeof f || std::isnan(f);
  }
  // Holds the scribbling back until thread 0 has finished its inspection. In descending resume
  // order the other threads would otherwise zero the window first.
  __syncthreads();
  const std::size_t threads = blockDim.x;
  // Each thread takes every 64th byte from its own index on, so together the threads overwrite
  // each byte exactly once. Zero is a value the fill check counts as foreign.
  for (std::size_t i = linear_thread(); i < size; i += threads) base[i] = 0;
}

TEST(SimCoreSharedMemory, DynamicWindowIsExactlySizedAlignedAndPoisoned) {
  // Requests above the default limit are refused unless the kernel was opted in first. The
  // function's address is the key, so this has to name the same kernel that is launched below.
  ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(&probe_window),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(vsim::kMaxDynamicSmemOptIn)),
            cudaSuccess);
  // The sizes include an empty window, one too small for a float, one just above 4096 and the
  // largest allowed, so rounding the size up to some granule would be noticed.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4100},
                            std::size_t{230400}, vsim::kMaxDynamicSmemOptIn}) {
    SCOPED_TRACE("bytes " + std::to_string(bytes));
    const int blocks = 6;
    std::vector<WindowProbe> probe(blocks);
    run_clean(probe_window, dim3(blocks), dim3(64), bytes, probe.data());
    for (const WindowProbe& p : probe) {
      // Behind the hardware's reserved kilobyte, with pointer bits equal to shared-address bits
      // below the window's alignment.
      EXPECT_EQ(p.shared_address, vsim::kReservedSharedMemory);
      // The remainder equals the full shared address only while that address is below the
      // alignment. Kernels can then test alignment on the pointer and get the answer the shared
      // address would give.
      EXPECT_EQ(p.base % vsim::kSharedWindowAlignment, p.shared_address);
      EXPECT_EQ(p.size, bytes);
      EXPECT_EQ(p.non_garbage_bytes, 0u);
      EXPECT_TRUE(p.reads_nan_as_float);
    }
  }
}

// The misalignment setting moves the dynamic shared memory further into the window, keeping
// pointer and shared-address bits in step; it accepts multiples of 16 up to 1008 only.
TEST(SimCoreSharedMemory, MisalignmentSettingMovesTheDynamicWindow) {
  // Repeated here although the previous test sets the same attribute, so that this test does not
  // depend on another having run before it.
  ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(&probe_window),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(vsim::kMaxDynamicSmemOptIn)),
            cudaSuccess);
  // Covers the smallest step, the largest setting and 528 = 512 + 16, which is aligned to 16 bytes
  // but to no larger power of two.
  for (std::uint32_t misalignment : {16u, 528u, vsim::kMaxDynamicSmemMisalignment}) {
    SCOPED_TRACE("misalignment " + std::to_string(misalignment));
    vsim::set_dynamic_smem_misalignment(misalignment);
    std::vector<WindowProbe> probe(2);
    run_clean(probe_window, dim3(2), dim3(64), vsim::kMaxDynamicSmemOptIn, probe.data());
    // Put back right after the launch and before any check, because the setting applies to the
    // whole simulated device and would shift the windows of later launches.
    vsim::set_dynamic_smem_misalignment(0);
    for (const WindowProbe& p : probe) {
      EXPECT_EQ(p.shared_address, vsim::kReservedSharedMemory + misalignment);
      EXPECT_EQ(p.base % vsim::kSharedWindowAlignment, p.shared_address);
      // The shift must not eat into the window: the largest size is still available in full behind
      // the displaced start.
      EXPECT_EQ(p.size, vsim::kMaxDynamicSmemOptIn);
      EXPECT_EQ(p.non_garbage_bytes, 0u);
    }
  }
  EXPECT_EQ(vsim::dynamic_smem_misalignment(), 0u);
  // 8 is no multiple of 16, while 1024 and 4096 are multiples but above 1008, so both conditions
  // are exercised. The check after the loop shows that a refused value leaves the setting as it
  // was.
  for (std::uint32_t bad : {8u, 1024u, 4096u})
    EXPECT_THROW(vsim::set_dynamic_smem_misalignment(bad), std::invalid_argument) << bad;
  EXPECT_EQ(vsim::dynamic_smem_misalignment(), 0u);
}

// ---------------------------------------------------------------- launch errors

std::atomic<int> launched_blocks{0};
// Only thread 0 counts, so the total is the number of blocks that ran and not the number of
// threads.
void count_blocks() {
  if (linear_thread() == 0) launched_blocks.fetch_add(1);
}
// Same body as count_blocks, but a function of its own: the attribute is tied to the function's
// address, and count_blocks has to keep the default limit for the comparison.
void count_blocks_opt_in() {
  if (linear_thread() == 0) launched_blocks.fetch_add(1);
}

TEST(SimCoreLaunch, ConfigurationErrorsAreTheRuntimes) {
  struct Case {
    const char* what;
    dim3 grid, block;
    std::size_t smem;
    cudaError_t expected;
  };
  // The limits are probed on both sides where they matter: 1024 threads pass and 1025 do not, and
  // the default window size passes while one byte more fails. 32 x 33 is refused for its product
  // of 1056, although neither extent is too large by itself. Too much shared memory is an invalid
  // value, not an invalid configuration.
  const Case cases[] = {
      {"zero grid x", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"zero grid z", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"zero block y", dim3(1), dim3(32, 0), 0, cudaErrorInvalidConfiguration},
      {"1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"32 x 33 threads", dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
      {"block z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"grid y 65536", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid z 65536", dim3(1, 1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"smem above the default", dim3(1), dim3(32), vsim::kDefaultMaxDynamicSmem + 1,
       cudaErrorInvalidValue},
      {"1024 threads", dim3(1), dim3(1024), 0, cudaSuccess},
      {"smem at the default", dim3(1), dim3(32), vsim::kDefaultMaxDynamicSmem, cudaSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the last error and the pending state left by the previous entry, so that the error
    // queries below see this launch alone.
    vsim::reset_device();
    launched_blocks = 0;
    cudaError_t err = vsim::launch_kernel(count_blocks, c.grid, c.block, c.smem, nullptr);
    EXPECT_EQ(err, c.expected);
    // The order of the queries matters: peeking must leave the error in place for the get that
    // follows, and that get must clear it for the next one.
    EXPECT_EQ(vsim::peek_at_last_error(), c.expected);
    EXPECT_EQ(vsim::get_last_error(), c.expected);
    EXPECT_EQ(vsim::get_last_error(), cudaSuccess);  // cleared by the first query
    // A refused launch is reported through its return value and the last error. It must not leave
    // a fault for synchronize() to deliver.
    EXPECT_EQ(vsim::synchronize(), cudaSuccess);
    // The accepted entries all have a grid of one block, hence 1. For a refused launch the kernel
    // must not have run at all.
    EXPECT_EQ(launched_blocks.load(), c.expected == cudaSuccess ? 1 : 0);
  }
}

TEST(SimCoreLaunch, DynamicSharedMemoryAttributeBoundsTheLaunch) {
  const void* key = reinterpret_cast<const void*>(&count_blocks_opt_in);
  vsim::reset_device();
  EXPECT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(vsim::kMaxDynamicSmemOptIn) + 1),
            cudaErrorInvalidValue);
  // Reads and thereby clears the error of the rejected attribute.
  EXPECT_EQ(vsim::get_last_error(), cudaErrorInvalidValue);
  // The rejected value left the default in place.
  EXPECT_EQ(vsim::launch_kernel(count_blocks_opt_in, dim3(1), dim3(32),
                                vsim::kDefaultMaxDynamicSmem + 1, nullptr),
            cudaErrorInvalidValue);
  ASSERT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     static_cast<int>(vsim::kMaxDynamicSmemOptIn)),
            cudaSuccess);
  launched_blocks = 0;
  EXPECT_EQ(vsim::launch_kernel(count_blocks_opt_in, dim3(1), dim3(32),
                                vsim::kMaxDynamicSmemOptIn, nullptr),
            cudaSuccess);
  EXPECT_EQ(launched_blocks.load(), 1);
  // One byte above the opted-in limit is refused as well, so the attribute moves the bound and
  // does not remove it.
  EXPECT_EQ(vsim::launch_kernel(count_blocks_opt_in, dim3(1), dim3(32),
                                vsim::kMaxDynamicSmemOptIn + 1, nullptr),
            cudaErrorInvalidValue);
  // The attribute belongs to its kernel only.
  EXPECT_EQ(vsim::launch_kernel(count_blocks, dim3(1), dim3(32), vsim::kDefaultMaxDynamicSmem + 1,
                                nullptr),
            cudaErrorInvalidValue);
  // The refused launches above left an invalid-value error behind; resetting keeps it from
  // reaching later tests.
  vsim::reset_device();
}

TEST(SimCoreLaunch, ErrorStringsAreTheRuntimes) {
  const std::pair<cudaError_t, const char*> texts[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorAssert, "device-side assert triggered"},
      {cudaErrorIllegalAddress, "an illegal memory access was encountered"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {cudaErrorIllegalInstruction, "an illegal instruction was encountered"},
      {cudaErrorLaunchTimeout, "the launch timed out and was terminated"},
  };
  for (const auto& [err, text] : texts) EXPECT_STREQ(vsim::get_error_string(err), text);
}

// ---------------------------------------------------------------- faults

std::atomic<int> guards_built{0};
std::atomic<int> guards_destroyed{0};
// Counts constructions and destructions across the threads of a launch. The counters are atomic
// because blocks can run on several workers, and copying is deleted so that no uncounted object
// can exist.
struct Guard {
  Guard() { guards_built.fetch_add(1); }
  ~Guard() { guards_destroyed.fetch_add(1); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

enum class FaultKind { kAssert, kTrap, kDeviceFault, kException };

// Thread 5 of block 1 faults while the other threads of its block wait at a barrier or have not
// yet passed the first one: all of them must be unwound.
void fault_in_block_one(FaultKind kind) {
  // Lives on the stack of each kernel thread. Its destructor runs only if the thread is really
  // unwound, including threads suspended at a barrier when the fault happens.
  Guard guard;
  __syncthreads();
  if (blockIdx.x == 1 && threadIdx.x == 5) {
    // The cases have no break and rely on each call not returning. If one did, control would run
    // into the next case and the fault would be reported under the wrong kind.
    switch (kind) {
      case FaultKind::kAssert: vsim::device_assert_fail("vesk_mla/unit.cu", 42, "row < rows");
      case FaultKind::kTrap: __trap();
      case FaultKind::kDeviceFault:
        vsim::device_fault(cudaErrorIllegalAddress, "ld.shared beyond the window");
      case FaultKind::kException: throw std::runtime_error("boom");
    }
  }
  __syncthreads();
}

TEST(SimCoreFaults, FaultEndsTheBlockAndIsPendingUntilSynchronize) {
  struct Case {
    FaultKind kind;
    cudaError_t expected;
    const char* report;
    const char* stdout_text;  // device printf output
  };
  // Each report is compared as a whole. An assertion is expected to surface as a launch failure
  // and not as cudaErrorAssert; its text goes to stdout like device printf output and carries no
  // block or thread prefix.
  const Case cases[] = {
      {FaultKind::kAssert, cudaErrorLaunchFailure, "Assertion failed (vesk_mla/unit.cu:42): row < rows",
       "Assertion failed (vesk_mla/unit.cu:42): row < rows\n"},
      {FaultKind::kTrap, cudaErrorLaunchFailure, "block (1,0,0) thread (5,0,0): trap", ""},
      {FaultKind::kDeviceFault, cudaErrorIllegalAddress,
       "block (1,0,0) thread (5,0,0): ld.shared beyond the window", ""},
      {FaultKind::kException, cudaErrorLaunchFailure,
       "block (1,0,0) thread (5,0,0): uncaught C++ exception: boom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    guards_built = 0;
    guards_destroyed = 0;
    // Wraps the stderr capture inside run_faulting; the two streams are captured independently.
    // The text has to be fetched in every round, because GoogleTest allows one open capture per
    // stream.
    CaptureStdout();
    std::string printed = run_faulting(c.expected, fault_in_block_one, dim3(2), dim3(64), 0,
                                       c.kind);
    EXPECT_EQ(GetCapturedStdout(), c.stdout_text);
    EXPECT_EQ(vsim::last_fault_report(), c.report);
    // The assertion's text is checked on stdout above, so stderr is examined for the other kinds
    // only.
    if (c.kind != FaultKind::kAssert) {
      EXPECT_NE(printed.find(c.report), std::string::npos) << printed;
    }
    // How many threads had started when the fault struck is not fixed, so the test asks for at
    // least one guard and for as many destroyed as built.
    EXPECT_GT(guards_built.load(), 0);
    EXPECT_EQ(guards_destroyed.load(), guards_built.load());
    EXPECT_STREQ(vsim::get_error_string(c.expected),
                 c.expected == cudaErrorIllegalAddress
                     ? "an illegal memory access was encountered"
                     : "unspecified launch failure");
  }
  // The device runs the next launch normally.
  std::vector<int> errors(2, 0);
  // Runs without a reset in between, to show that the faults above leave nothing behind that would
  // disturb a later launch.
  run_clean(neighbour_exchange, dim3(2), dim3(64), 64 * sizeof(float), 1, errors.data());
  EXPECT_EQ(errors[0] + errors[1], 0);
}

// One value per forbidden use. Each must end in cudaErrorIllegalInstruction with a message that
// names the call and, where lanes disagree, those that were already waiting.
enum class MisuseCase {
  kBarrierId16,
  kCount48,
  kCountZero,
  kMixedCounts,
  kLaneArrivesTwice,
  kSyncwarpAgainstShuffle,
  kShuffleLaneMasks,
  kPartialMask,
  kShuffleBadWidth,
  kShuffleInPartialWarp,
  kExitDuringShuffle,
  kVoteAllAgainstAny,
  kVotePartialMask,
  kBarrierFromTwoSites,
  kSyncAgainstArrive,
  kShuffleFromTwoSites,
};

// Written around the collectives reached from two places, so that the compiler keeps the two
// calls apart (different stores after them).
volatile int divergence_sink = 0;
// A second target for the shuffle case: the two branches store different values to different
// variables, which gives the compiler no reason to merge the calls into one.
volatile int divergence_sink_2 = 0;

void misuse(MisuseCase which) {
  const int lane = lane_id(), warp = warp_id();
  switch (which) {
    case MisuseCase::kBarrierId16: vsim::bar_sync(16, kWarp); break;
    case MisuseCase::kCount48: vsim::bar_sync(1, 48); break;
    case MisuseCase::kCountZero: vsim::bar_arrive(1, 0); break;
    // In ascending order warp 0 opens the instance with 64, so thread 32, the first of warp 1, is
    // the one reported for asking for 96.
    case MisuseCase::kMixedCounts: vsim::bar_sync(1, warp == 0 ? 64 : 96); break;
    case MisuseCase::kLaneArrivesTwice:
      // Arriving does not suspend the thread, so lane 0 reaches its second call while lanes 1-31
      // have not yet made the first.
      if (lane == 0) vsim::bar_arrive(1, 64);
      if (lane == 0) vsim::bar_arrive(1, 64);
      break;
    case MisuseCase::kSyncwarpAgainstShuffle:
      if (lane < 16) __syncwarp();
      else __shfl_xor_sync(kFullMask, lane, 1);
      break;
    // A single call site, but the two halves of the warp pass different lane masks. The parameters
    // have to match too, not just the kind of collective.
    case MisuseCase::kShuffleLaneMasks: __shfl_xor_sync(kFullMask, lane, lane < 16 ? 1 : 2); break;
    case MisuseCase::kPartialMask: __syncwarp(0x0000ffffu); break;
    case MisuseCase::kShuffleBadWidth: __shfl_xor_sync(kFullMask, lane, 1, 12); break;
    // The call is correct by itself; the fault comes from the launch with 48 threads, which leaves
    // warp 1 with lanes 0-15 while the mask names all 32.
    case MisuseCase::kShuffleInPartialWarp: __shfl_xor_sync(kFullMask, lane, 1); break;
    case MisuseCase::kExitDuringShuffle:
      // By the time lane 31 leaves, lanes 0-30 already wait in the shuffle, and it could not
      // complete without the missing lane.
      if (lane == 31) return;
      __shfl_xor_sync(kFullMask, lane, 1);
      break;
    case MisuseCase::kVoteAllAgainstAny:
      if (lane < 16) __all_sync(kFullMask, 1);
      else __any_sync(kFullMask, 1);
      break;
    case MisuseCase::kVotePartialMask: __any_sync(0x0000ffffu, 1); break;
    case MisuseCase::kBarrierFromTwoSites:
      if (lane < 16) {
        // The store follows the call here and precedes it in the other branch, so the same barrier
        // call with equal arguments stays at two separate addresses.
        vsim::bar_sync(1, kWarp);
        divergence_sink = 1;
      } else {
        divergence_sink = 2;
        vsim::bar_sync(1, kWarp);
      }
      break;
    case MisuseCase::kSyncAgainstArrive:
      // Barrier and count agree, but half the warp waits while the other half only arrives. These
      // are two different instructions, so the warp has diverged.
      if (lane < 16) vsim::bar_sync(1, kWarp);
      else vsim::bar_arrive(1, kWarp);
      break;
    case MisuseCase::kShuffleFromTwoSites:
      if (lane < 16) {
        divergence_sink = __shfl_xor_sync(kFullMask, lane, 1) + 1;
      } else {
        divergence_sink_2 = __shfl_xor_sync(kFullMask, lane, 1);
      }
      break;
  }
}

TEST(SimCoreFaults, MisusedBarriersAndWarpCollectivesAreReported) {
  struct Case {
    MisuseCase which;
    unsigned threads;
    const char* report;
  };
  // Each report is a fragment to be found in the full text. Some cases appear twice because the
  // full message contains call-site addresses that differ between builds; the two entries check
  // the parts around them. The named threads follow from ascending resume order: lanes 0-15 wait
  // first and thread 16 is the first to conflict.
  const Case cases[] = {
      {MisuseCase::kBarrierId16, 32, "thread (0,0,0): bar.sync 16, 32: barrier id outside 0..15"},
      {MisuseCase::kCount48, 64, "bar.sync 1, 48: the thread count must be a positive multiple"},
      {MisuseCase::kCountZero, 32, "bar.arrive 1, 0: the thread count must be a positive multiple"},
      {MisuseCase::kMixedCounts, 96,
       "thread (32,0,0): bar.sync 1, 96: the running instance of barrier 1 expects 64 threads"},
      {MisuseCase::kLaneArrivesTwice, 64,
       "bar.arrive 1, 64: lane arrives twice before the rest of its warp arrived once"},
      {MisuseCase::kSyncwarpAgainstShuffle, 32,
       "thread (16,0,0): __shfl_xor_sync(0xffffffff, 32-bit, lane_mask 1, width 32) while lanes "
       "0-15 of warp 0 wait at __syncwarp(0xffffffff)"},
      {MisuseCase::kShuffleLaneMasks, 32,
       "lane_mask 2, width 32) while lanes 0-15 of warp 0 wait at __shfl_xor_sync(0xffffffff, "
       "32-bit, lane_mask 1, width 32)"},
      {MisuseCase::kPartialMask, 32, "__syncwarp(0x0000ffff): only the full warp mask"},
      {MisuseCase::kShuffleBadWidth, 32, "width 12): the width must be a power of two"},
      {MisuseCase::kShuffleInPartialWarp, 48,
       "thread (32,0,0): __shfl_xor_sync(0xffffffff, 32-bit, lane_mask 1, width 32): the mask "
       "names lanes 16-31 that the block does not have"},
      {MisuseCase::kExitDuringShuffle, 32,
       "thread (31,0,0): exits while lanes 0-30 of warp 0 wait for it at __shfl_xor_sync"},
      {MisuseCase::kVoteAllAgainstAny, 32,
       "thread (16,0,0): __any_sync(0xffffffff) while lanes 0-15 of warp 0 wait at "
       "__all_sync(0xffffffff)"},
      {MisuseCase::kVotePartialMask, 32, "__any_sync(0x0000ffff): only the full warp mask"},
      // A diverged warp: the lanes meet one instance from two instructions.
      {MisuseCase::kBarrierFromTwoSites, 32,
       "thread (16,0,0): bar.sync 1, 32 (call site 0x"},
      {MisuseCase::kBarrierFromTwoSites, 32,
       ") by a diverged warp: lanes 0-15 of warp 0 arrived at bar.sync 1, 32 from call site 0x"},
      {MisuseCase::kSyncAgainstArrive, 32,
       "thread (16,0,0): bar.arrive 1, 32 (call site 0x"},
      {MisuseCase::kSyncAgainstArrive, 32,
       "by a diverged warp: lanes 0-15 of warp 0 arrived at bar.sync 1, 32 from call site"},
      {MisuseCase::kShuffleFromTwoSites, 32,
       "thread (16,0,0): __shfl_xor_sync(0xffffffff, 32-bit, lane_mask 1, width 32) (call site "},
      {MisuseCase::kShuffleFromTwoSites, 32,
       "by a diverged warp: lanes 0-15 of warp 0 wait at the same kind of shuffle from call site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    run_faulting(cudaErrorIllegalInstruction, misuse, dim3(1), dim3(c.threads), 0, c.which);
    EXPECT_NE(vsim::last_fault_report().find(c.report), std::string::npos)
        << vsim::last_fault_report();
  }
}

// __syncwarp is not an aligned instruction: the lanes of a warp may reach it from two places.
void syncwarp_from_two_sites(int* met) {
  // Same shape as the two-site barrier case above, yet it must run clean. Lanes are free to meet
  // at __syncwarp as long as all of them get there.
  const int lane = lane_id();
  if (lane < 16) {
    __syncwarp();
    divergence_sink = 1;
  } else {
    divergence_sink = 2;
    __syncwarp();
  }
  // Reached only after the whole warp has met, so a count of 32 on the host means that no lane was
  // left waiting.
  met[lane] = 1;
}

TEST(SimCoreWarp, SyncwarpMayBeReachedFromTwoPlaces) {
  std::vector<int> met(kWarp, 0);
  run_clean(syncwarp_from_two_sites, dim3(1), dim3(kWarp), 0, met.data());
  EXPECT_EQ(std::count(met.begin(), met.end(), 1), kWarp);
}

// Each value blocks the block in a different way. The simulator has to notice that no thread can
// proceed and report cudaErrorLaunchTimeout instead of hanging.
enum class DeadlockCase { kCountAboveBlock, kPartialWarp, kExitedWarps, kNeverReady, kSplitWarp };

void deadlock(DeadlockCase which) {
  const int lane = lane_id(), warp = warp_id();
  switch (which) {
    case DeadlockCase::kCountAboveBlock: vsim::bar_sync(1, kTwoWarpgroups); break;
    case DeadlockCase::kPartialWarp:
      // Warp 1 is at barrier 1 with half its lanes only: it does not count.
      if (warp == 1 && lane >= 16) vsim::bar_sync(2, kWarp);
      else vsim::bar_sync(1, 2 * kWarp);
      break;
    case DeadlockCase::kExitedWarps:
      // Exited warps do not count at a barrier with a thread count.
      if (warp >= 2) return;
      // Two live warps supply 64 of the 128. This differs from barrier_after_exits, where a warp
      // with some live lanes still counts in full; a warp that has exited entirely adds nothing.
      vsim::bar_sync(1, kWarpgroup);
      break;
    case DeadlockCase::kNeverReady:
      // The second callable supplies the wait's description, which must turn up in the deadlock
      // report next to the waiting lanes.
      vsim::block_until([] { return false; }, [] { return std::string("flag of the test"); });
      break;
    case DeadlockCase::kSplitWarp:
      // Lane 31 is missing from the shuffle and lanes 0-30 are missing from the barrier, so each
      // group waits for the other.
      if (lane == 31) vsim::bar_sync(1, kWarp);
      else __shfl_xor_sync(kFullMask, lane, 1);
      break;
  }
}

TEST(SimCoreFaults, DeadlockIsReportedWithEveryWait) {
  struct Case {
    DeadlockCase which;
    unsigned threads;
    std::vector<std::string> lines;
  };
  // The fragments that begin with two spaces and end in a newline pin down an entire line of the
  // report, so extra text in those lines would fail the test as well.
  const Case cases[] = {
      {DeadlockCase::kCountAboveBlock, 128,
       {"block (0,0,0): deadlock: all 128 unfinished threads are blocked",
        "  warp 0 lanes 0-31: bar.sync 1, 256\n", "  warp 3 lanes 0-31: bar.sync 1, 256\n",
        "  barrier 1: 128 of 256 threads arrived; waiting warps 0-3"}},
      {DeadlockCase::kPartialWarp, 64,
       {"  warp 1 lanes 0-15: bar.sync 1, 64\n", "  warp 1 lanes 16-31: bar.sync 2, 32\n",
        "  barrier 1: 32 of 64 threads arrived; warp 1 only partly (lanes 0-15); waiting warps "
        "0-1",
        "  barrier 2: 0 of 32 threads arrived; warp 1 only partly (lanes 16-31); waiting warps 1"}},
      {DeadlockCase::kExitedWarps, 128,
       {"all 64 unfinished threads are blocked and none can proceed (64 exited)",
        "  barrier 1: 64 of 128 threads arrived; waiting warps 0-1"}},
      {DeadlockCase::kNeverReady, 32, {"  warp 0 lanes 0-31: flag of the test"}},
      {DeadlockCase::kSplitWarp, 32,
       {"  warp 0 lanes 0-30: __shfl_xor_sync(0xffffffff, 32-bit, lane_mask 1, width 32)\n",
        "  warp 0 lanes 31: bar.sync 1, 32\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    std::string printed =
        run_faulting(cudaErrorLaunchTimeout, deadlock, dim3(1), dim3(c.threads), 0, c.which);
    // The added newline lets a fragment ending in one also match the last line of the report.
    const std::string report = vsim::last_fault_report() + "\n";
    for (const std::string& line : c.lines) {
      EXPECT_NE(report.find(line), std::string::npos) << report;
    }
    EXPECT_NE(printed.find(vsim::last_fault_report()), std::string::npos) << printed;
  }
}

// ---------------------------------------------------------------- hooks of instruction models

// Thread 0 waits for a flag that the block's last thread raises after publishing a value: in
// ascending resume order the waiter runs first and must be suspended, in descending order the
// flag is up already.
void wait_for_last_thread(int* flags, int* values, int* seen) {
  const int t = linear_thread(), last = static_cast<int>(blockDim.x) - 1;
  if (t == last) {
    // The value is stored before the flag goes up, so a waiter released by the flag finds 1234 and
    // not the initial 0.
    values[blockIdx.x] = 1234;
    flags[blockIdx.x] = 1;
  }
  if (t == 0) {
    int* flag = &flags[blockIdx.x];
    // The flag pointer is captured by value, so the condition stays valid while the thread is
    // suspended and sees the current flag each time it is evaluated.
    vsim::block_until([flag] { return *flag == 1; }, [] { return std::string("flag"); });
    seen[blockIdx.x] = values[blockIdx.x];
  }
}

TEST(SimCoreHooks, BlockUntilResumesTheWaiterOnceItsConditionHolds) {
  std::vector<int> flags(2, 0), values(2, 0), seen(2, 0);
  run_clean(wait_for_last_thread, dim3(2), dim3(256), 0, flags.data(), values.data(),
            seen.data());
  EXPECT_EQ(seen[0], 1234);
  EXPECT_EQ(seen[1], 1234);
}

struct Lifetimes {
  std::atomic<int> created{0}, destroyed{0};
};
// The counters run for the whole process. Any further launch that uses these slot types would add
// to the totals checked below.
Lifetimes block_lifetimes, thread_lifetimes;

// Starts with zero arrivals each time it is constructed, so a slot carried over from an earlier
// block would show up as too large a count.
struct PerBlock {
  PerBlock() { block_lifetimes.created.fetch_add(1); }
  ~PerBlock() { block_lifetimes.destroyed.fetch_add(1); }
  int arrivals = 0;
};
struct PerThread {
  PerThread() { thread_lifetimes.created.fetch_add(1); }
  ~PerThread() { thread_lifetimes.destroyed.fetch_add(1); }
  // -1 is no thread index, so a slot that was recreated after the barrier cannot pass for the one
  // written before it.
  int owner = -1;
};

void use_slots(int* errors) {
  // The first thread to ask creates the object and the other threads of the block must get the
  // same one. After the barrier it has to show 64; separate copies would each show 1.
  ++vsim::block_local<PerBlock>().arrivals;
  vsim::thread_local_state<PerThread>().owner = linear_thread();
  __syncthreads();
  if (vsim::block_local<PerBlock>().arrivals != static_cast<int>(blockDim.x)) ++errors[0];
  if (vsim::thread_local_state<PerThread>().owner != linear_thread()) ++errors[0];
}

TEST(SimCoreHooks, SlotsAreCreatedOncePerBlockOrThreadAndEndWithTheBlock) {
  std::vector<int> errors(1, 0);
  run_clean(use_slots, dim3(3), dim3(64), 0, errors.data());
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(block_lifetimes.created.load(), 3);
  EXPECT_EQ(block_lifetimes.destroyed.load(), 3);
  // Three blocks of 64 threads make 192 slots. All of them must be destroyed by the time the
  // launch has finished, not when the process ends.
  EXPECT_EQ(thread_lifetimes.created.load(), 3 * 64);
  EXPECT_EQ(thread_lifetimes.destroyed.load(), 3 * 64);
}

// An instruction model's exit check, active only in the test below (the registration is global).
std::atomic<bool> exit_probe_armed{false};
std::atomic<int> exit_checks_run{0};
// Per-thread state of the imagined instruction model. A thread that does not touch it has nothing
// pending, since the default is false.
struct PendingWork {
  bool pending = false;
};
// Runs as a thread leaves the kernel, when its thread-local state must still be reachable.
// Faulting from here has to name the exiting thread just as a fault inside the kernel does.
void check_pending_work() {
  // The check stays registered after the test, so without this early return it would also count
  // and inspect threads of other kernels.
  if (!exit_probe_armed.load()) return;
  exit_checks_run.fetch_add(1);
  if (vsim::thread_local_state<PendingWork>().pending)
    vsim::device_fault(cudaErrorIllegalInstruction, "exits with work pending");
}

void leave_work_pending(int thread) {
  // The address of this static identifies the registration. It is the same for all threads and
  // both calls, which lets repeated registrations collapse into one.
  static const char key = 0;
  vsim::on_thread_exit(&key, check_pending_work);
  vsim::on_thread_exit(&key, check_pending_work);  // registered once
  if (linear_thread() == thread) vsim::thread_local_state<PendingWork>().pending = true;
}

TEST(SimCoreHooks, ThreadExitChecksRunOnceOnEveryExitingThread) {
  exit_probe_armed = true;
  exit_checks_run = 0;
  // -1 matches no thread, so nothing is left pending and the run is clean. A check registered
  // twice would give 256 runs below instead of 2 * 64 = 128.
  run_clean(leave_work_pending, dim3(2), dim3(64), 0, -1);
  EXPECT_EQ(exit_checks_run.load(), 128);
  // Thread 7 alone leaves with work pending, and the fault raised by the exit check must be
  // delivered like any other.
  run_faulting(cudaErrorIllegalInstruction, leave_work_pending, dim3(1), dim3(64), 0, 7);
  EXPECT_EQ(vsim::last_fault_report(), "block (0,0,0) thread (7,0,0): exits with work pending");
  // Disarms the check again, so that kernels launched later in the process are unaffected by it.
  exit_probe_armed = false;
}

}  // namespace
