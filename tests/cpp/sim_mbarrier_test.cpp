// Transaction barriers (mbarrier), register reallocation (setmaxnreg) and elect.sync on the
// simulated device, held against the PTX ISA's definitions: the phase completes when the pending
// arrivals and the transaction count both reach zero, then starts again with the init count; a
// parity wait is satisfied by the completion of the phase of that parity, the phase before the
// current one counting as complete; tx-count may be negative while arrivals are pending.
// CUTLASS's ClusterTransactionBarrier (cutlass/arch/barrier.h) is the protocol the producer /
// consumer kernels below follow: init by one thread, arrive.expect_tx by the producer, waits on
// parities that flip each time a ring of stages wraps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "sim_test_support.h"
#include "vsim/hopper.h"
#include "vsim/runtime.h"

namespace {

namespace arch = vesk::arch;
using vesk_test::LandingSetting;
using vesk_test::Outcome;
using vesk_test::run_kernel;

// One deliberate misuse and what must come of it. The value of which is handed to the kernel to
// select its branch, error is the launch result expected, and every string in report_parts must
// occur somewhere in the report.
struct FaultCase {
  const char* name;
  int which;
  cudaError_t error;
  std::vector<const char*> report_parts;
  bool names_thread = true;  // deadlock reports name the block only
};

// Launches the kernel once per case, so a fault in one case does not stop the next from running.
// The checks are EXPECTs for the same reason: one run lists all the cases that differ.
template <class Kernel>
void expect_faults(Kernel* kernel, int threads, std::size_t smem,
                   std::initializer_list<FaultCase> cases) {
  for (const FaultCase& c : cases) {
    const Outcome out = run_kernel(kernel, threads, smem, c.which);
    EXPECT_EQ(out.error, c.error) << c.name << ": " << out.report;
    // The parts are matched as substrings, so a case can pin down the telling words and leave the
    // rest of the report free.
    for (const char* part : c.report_parts)
      EXPECT_NE(out.report.find(part), std::string::npos)
          << c.name << ": no \"" << part << "\" in the report \"" << out.report << "\"";
    const char* who = c.names_thread ? "block (0,0,0) thread (" : "block (0,0,0): ";
    // rfind with position 0 can match only at the start of the string, so this is a prefix test:
    // the report must open with the block, or the block and thread, at fault.
    EXPECT_EQ(out.report.rfind(who, 0), 0u)
        << c.name << ": report names no block / thread: \"" << out.report << "\"";
  }
}

// The fault reports below place the window's start at shared address 0x400, so with 4096 bytes it
// ends just before 0x1400.
constexpr std::size_t kSmem = 4096;
constexpr std::uint32_t kBarOffset = 0;  // the first barrier at the start of the dynamic window

// ---------------------------------------------------------------- phase semantics
struct Step {
  // The simulator's own view of the barrier next to what a kernel can observe through parity
  // waits, so that the two can be checked against each other.
  vsim::MbarrierView view;
  bool parity0_done;
  bool parity1_done;
};

// Eight looks at a live barrier and a last one after it has been invalidated.
constexpr int kSteps = 9;
struct PhaseRecord {
  Step steps[kSteps];
  std::uint64_t tokens[3];
  // Entries 0 and 1 poll the same token, tokens[0], before and after its phase completes; entry 2
  // polls tokens[2].
  bool token_done[3];
};

// Samples the barrier without blocking. test_wait only polls, so a look is possible in the middle
// of a phase, where a blocking wait by the only thread would never return.
Step look(std::uint32_t bar) {
  return Step{vsim::mbarrier_view(bar), arch::mbarrier_test_wait_parity(bar, 0),
              arch::mbarrier_test_wait_parity(bar, 1)};
}

// One thread walks a barrier of count 2 through the ISA's phase rules.
void phase_kernel(PhaseRecord* rec) {
  const std::uint32_t bar = arch::smem_addr(arch::dynamic_smem()) + kBarOffset;
  arch::mbarrier_init(bar, 2);
  rec->steps[0] = look(bar);                          // phase 0: 2 pending, tx 0
  rec->tokens[0] = arch::mbarrier_arrive(bar);        // 1 pending
  rec->steps[1] = look(bar);
  // The last pending arrival comes in, but the 100 units it announces keep the phase open. This is
  // how a producer can arrive before its data has landed.
  arch::mbarrier_arrive_expect_tx(bar, 100);          // 0 pending, tx 100: still phase 0
  rec->steps[2] = look(bar);
  arch::mbarrier_complete_tx(bar, 60);                // tx 40
  rec->steps[3] = look(bar);
  rec->token_done[0] = arch::mbarrier_test_wait(bar, rec->tokens[0]);
  // Takes the remaining 40 to 0 with no arrivals pending, which ends phase 0. The barrier re-arms
  // itself: the next look shows phase 1 with 2 arrivals pending again.
  arch::mbarrier_complete_tx(bar, 40);                // phase 0 completes
  rec->steps[4] = look(bar);
  rec->token_done[1] = arch::mbarrier_test_wait(bar, rec->tokens[0]);
  arch::mbarrier_complete_tx(bar, 16);                // tx -16 with arrivals pending: allowed
  rec->steps[5] = look(bar);
  rec->tokens[1] = arch::mbarrier_arrive_expect_tx(bar, 8);  // tx -8, 1 pending
  rec->steps[6] = look(bar);
  // The count goes from -8 to 0 here, yet the phase stays open because one arrival is still
  // pending. Both conditions must hold at once.
  arch::mbarrier_expect_tx(bar, 8);                   // tx 0
  // The token is that of the phase this arrival completes, so the try_wait on it below succeeds
  // although the barrier has already moved on to phase 2.
  rec->tokens[2] = arch::mbarrier_arrive(bar);        // phase 1 completes
  rec->steps[7] = look(bar);
  rec->token_done[2] = arch::mbarrier_try_wait(bar, rec->tokens[2]);
  arch::mbarrier_inval(bar);
  // The parity results are filled in as false instead of polled, since a parity wait on an
  // invalidated barrier is itself a fault (see kAfterInval).
  rec->steps[8] = Step{vsim::mbarrier_view(bar), false, false};
}

TEST(Mbarrier, PhaseCompletesWhenArrivalsAndTransactionsReachZero) {
  PhaseRecord rec{};
  const vsim::GlobalBuffers buffers({{"rec", &rec, sizeof rec}});
  const Outcome out = run_kernel(&phase_kernel, 1, kSmem, &rec);
  ASSERT_EQ(out.error, cudaSuccess) << out.report;
  // The state expected at each look, in the order in which the kernel takes them.
  struct Expected {
    std::uint64_t phase;
    std::uint32_t pending;
    std::int64_t tx;
    bool parity0_done, parity1_done;
  };
  // Phase 0 is current: a wait on parity 1 (the phase before it) is satisfied at once.
  const Expected expected[kSteps - 1] = {
      {0, 2, 0, false, true},   {0, 1, 0, false, true},  {0, 0, 100, false, true},
      {0, 0, 40, false, true},  {1, 2, 0, true, false},  {1, 2, -16, true, false},
      {1, 1, -8, true, false},  {2, 2, 0, false, true}};
  // The loop stops before the last step, which is the look after inval and is checked on its own
  // below.
  for (int i = 0; i < kSteps - 1; ++i) {
    const Step& s = rec.steps[i];
    EXPECT_TRUE(s.view.valid) << "step " << i;
    // The init count stays 2 through every phase; only the pending count runs down and is
    // reloaded.
    EXPECT_EQ(s.view.expected, 2u) << "step " << i;
    EXPECT_EQ(s.view.phase, expected[i].phase) << "step " << i;
    EXPECT_EQ(s.view.pending, expected[i].pending) << "step " << i;
    EXPECT_EQ(s.view.tx_count, expected[i].tx) << "step " << i;
    EXPECT_EQ(s.parity0_done, expected[i].parity0_done) << "step " << i;
    EXPECT_EQ(s.parity1_done, expected[i].parity1_done) << "step " << i;
  }
  EXPECT_FALSE(rec.steps[kSteps - 1].view.valid) << "after mbarrier.inval";
  EXPECT_FALSE(rec.token_done[0]) << "the phase of the token is still in flight";
  EXPECT_TRUE(rec.token_done[1]);
  EXPECT_TRUE(rec.token_done[2]);
}

// ---------------------------------------------------------------- producer / consumer ring
constexpr int kRingThreads = 64;  // warp 0 consumes, warp 1 produces
// Ten rounds over three stages wrap the ring three times, so both parities are used and round 9
// ends partway through a pass.
constexpr int kStages = 3;
constexpr int kRounds = 10;
// One word for each of the 32 lanes: the lane that writes a word in the producer warp has the same
// lane number as the one that reads it in the consumer warp.
constexpr int kStageWords = 32;

// A ring of kStages buffers with a "full" barrier (count 1, the producer's lane 0 arrives after
// the warp's stores) and an "empty" barrier (count 32, every consumer lane arrives) per stage;
// the parity of a stage's barriers flips each time the ring wraps.
void ring_kernel(int* out, int loop_on_try_wait) {
  char* smem = arch::dynamic_smem();
  const std::uint32_t base = arch::smem_addr(smem);
  // The barriers are 8 bytes each and lie back to back: full at offsets 0, 8 and 16, empty at 24,
  // 32 and 40.
  auto full = [&](int s) { return base + 8u * static_cast<std::uint32_t>(s); };
  auto empty = [&](int s) { return base + 8u * static_cast<std::uint32_t>(kStages + s); };
  // The six barriers take 48 bytes, so data starting at byte 64 does not overlap them. The three
  // stages need 384 bytes and end at 448, well inside kSmem.
  auto* data = reinterpret_cast<int*>(smem + 64);
  const int t = static_cast<int>(threadIdx.x);
  const int lane = t % 32;
  if (t == 0)
    for (int s = 0; s < kStages; ++s) {
      // One thread initialises for the whole block, and the __syncthreads below holds everyone
      // back until that is done. Without it a warp could wait or arrive on a barrier that does not
      // exist yet.
      arch::mbarrier_init(full(s), 1);
      arch::mbarrier_init(empty(s), 32);
    }
  __syncthreads();
  for (int r = 0; r < kRounds; ++r) {
    const int s = r % kStages;
    // The parity of the phase this round belongs to on its stage's barriers. Round 4 uses stage 1
    // on the second pass, so 4 / 3 = 1 gives parity 1; round 7 is back on stage 1 with parity 0.
    const auto parity = static_cast<std::uint32_t>((r / kStages) & 1);
    if (t >= 32) {  // producer: waits until the stage is free (the first pass is free at once)
      // Waits for the consumers to have finished the previous pass over this stage. In round 4
      // that is parity 0 of empty(1), completed by the 32 arrivals of round 1. In rounds 0 to 2 it
      // is parity 1, the phase before the first, which counts as complete.
      arch::mbarrier_wait_parity(empty(s), parity ^ 1u);
      data[s * kStageWords + lane] = 1000 * r + lane;
      // Lane 0 arrives on behalf of the warp, so all 32 stores must be done first. Without this
      // the full barrier could complete while other lanes still had words to write.
      __syncwarp();
      if (lane == 0) arch::mbarrier_arrive(full(s));
    } else {
      if (loop_on_try_wait) {
        arch::mbarrier_wait_parity(full(s), parity);
      } else {
        // The result is dropped, so after a timeout the lane goes on to read the stage and arrive
        // on empty(s) regardless.
        arch::mbarrier_try_wait_parity(full(s), parity);  // wrongly trusts one try
      }
      arch::st_global(out + r * 32 + lane, data[s * kStageWords + lane]);
      // Each lane arrives only after its own read. The 32nd arrival completes the phase and lets
      // the producer overwrite the stage on its next pass.
      arch::mbarrier_arrive(empty(s));
    }
  }
}

TEST(Mbarrier, ProducerConsumerRingHandsOverEveryStage) {
  // The hand-over must hold under both landing settings, including the random one in which single
  // tries may time out.
  for (auto mode : {vsim::AsyncCopyLanding::kAtWait, vsim::AsyncCopyLanding::kRandom}) {
    const LandingSetting setting(mode, 7);
    // The producer writes no negative value, so a -1 left in the buffer shows a slot that no
    // consumer stored to.
    std::vector<int> out(kRounds * 32, -1);
    const vsim::GlobalBuffers buffers({{"out", out.data(), out.size() * sizeof(int)}});
    // The trailing 1 is loop_on_try_wait: the consumers use the blocking wait.
    const Outcome o = run_kernel(&ring_kernel, kRingThreads, kSmem, out.data(), 1);
    ASSERT_EQ(o.error, cudaSuccess) << o.report;
    for (int r = 0; r < kRounds; ++r)
      for (int lane = 0; lane < 32; ++lane)
        EXPECT_EQ(out[r * 32 + lane], 1000 * r + lane) << "round " << r << " lane " << lane;
  }
}

// try_wait may time out (the ISA's callers loop): in the random setting some single tries come
// back false, and a consumer that trusts one of them reads a stage before it is full.
TEST(Mbarrier, TryWaitTimesOutInTheRandomSettingSoCallersMustLoop) {
  // Counts the evidence of a mistrusted try over all eight seeds, either a failed launch or a
  // round with the wrong value. One instance is enough, since no particular seed is required to
  // show it.
  int stale = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const LandingSetting setting(vsim::AsyncCopyLanding::kRandom, seed);
    std::vector<int> out(kRounds * 32, -1);
    const vsim::GlobalBuffers buffers({{"out", out.data(), out.size() * sizeof(int)}});
    // The same kernel with loop_on_try_wait 0, so the single try in the consumer branch is the
    // only difference from the test above.
    const Outcome o = run_kernel(&ring_kernel, kRingThreads, kSmem, out.data(), 0);
    if (o.error != cudaSuccess) {
      ++stale;  // e.g. more arrivals on an empty barrier than it expects
      continue;
    }
    // Lane 0's word stands for the whole round here; the test needs proof that stale reads happen,
    // not a full count of them.
    for (int r = 0; r < kRounds; ++r)
      if (out[r * 32] != 1000 * r) ++stale;
  }
  EXPECT_GT(stale, 0);
}

// ---------------------------------------------------------------- faults
enum MbarrierFault {
  kTxNegativeAtPhaseEnd, kTxOutOfRange, kTooManyArrivals, kNeverInitialised, kAfterInval,
  kMisaligned, kOutsideWindow, kReArmInFlight, kZeroCount, kDeadlock, kTestWaitSpin,
};

// Each branch commits a single misuse, with the steps before it legal, so that the report can be
// tied to one instruction. All branches run with one thread except kDeadlock, which is launched
// with 64.
void fault_kernel(int which) {
  const std::uint32_t bar = arch::smem_addr(arch::dynamic_smem()) + kBarOffset;
  switch (which) {
    case kTxNegativeAtPhaseEnd:
      arch::mbarrier_init(bar, 1);
      // Legal at this point: tx-count may be -32 while the one arrival is pending. The fault
      // belongs to the arrive below, which leaves no arrivals pending with the count still
      // negative.
      arch::mbarrier_complete_tx(bar, 32);
      arch::mbarrier_arrive(bar);
      break;
    case kTxOutOfRange:
      arch::mbarrier_init(bar, 1);
      // 2^20 is 1048576, one more than the largest transaction count allowed.
      arch::mbarrier_expect_tx(bar, 1u << 20);
      break;
    case kTooManyArrivals:
      arch::mbarrier_init(bar, 1);
      // The 64 announced units keep phase 0 open with no arrivals left to make. Without them this
      // arrival would complete the phase, and the next one would count legally towards phase 1.
      arch::mbarrier_arrive_expect_tx(bar, 64);
      arch::mbarrier_arrive(bar);
      break;
    case kNeverInitialised:
      // Address 0x408 is aligned and inside the window, so the missing init is the only thing
      // wrong with it.
      arch::mbarrier_arrive(bar + 8);
      break;
    case kAfterInval:
      arch::mbarrier_init(bar, 1);
      arch::mbarrier_inval(bar);
      arch::mbarrier_try_wait_parity(bar, 0);
      break;
    case kMisaligned:
      arch::mbarrier_init(bar + 4, 1);
      break;
    case kOutsideWindow:
      // The window's start plus its size, 0x400 + 0x1000 = 0x1400, is the first address past the
      // end. It is 8-byte aligned, so the range check is what must catch it.
      arch::mbarrier_init(bar + static_cast<std::uint32_t>(kSmem), 1);
      break;
    case kReArmInFlight:
      arch::mbarrier_init(bar, 2);
      // One arrival of two leaves the phase half done, which is what makes the second init a
      // fault.
      arch::mbarrier_arrive(bar);
      arch::mbarrier_init(bar, 2);
      break;
    case kZeroCount:
      arch::mbarrier_init(bar, 0);
      break;
    case kDeadlock:
      if (threadIdx.x == 0) arch::mbarrier_init(bar, 2);
      // Makes sure that the barrier is initialised before any thread waits on it, so that the
      // deadlock is the only fault.
      __syncthreads();
      // One arrival of the two expected; every thread, this one included, then waits for a second
      // that no thread will make.
      if (threadIdx.x == 0) arch::mbarrier_arrive(bar);
      arch::mbarrier_wait_parity(bar, 0);
      break;
    case kTestWaitSpin:
      arch::mbarrier_init(bar, 1);
      // Polling does not block, so this loop is not a case of all threads being blocked. The
      // simulator ends it by counting the false answers, 65536 in the report expected below.
      while (!arch::mbarrier_test_wait_parity(bar, 0)) {
      }
      break;
  }
}

TEST(Mbarrier, MisuseIsReportedNamingBarrierBlockAndThread) {
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  expect_faults(
      &fault_kernel, 1, kSmem,
      {{"tx-count negative when the arrivals are in", kTxNegativeAtPhaseEnd, kIll,
        {"mbarrier.arrive.shared::cta.b64: the mbarrier at shared address 0x400: tx-count is "
         "negative (-32) with all arrivals of phase 0 in"}},
       {"tx-count beyond 2^20 - 1", kTxOutOfRange, kIll,
        {"mbarrier.expect_tx", "tx-count 1048576 is outside +-(2^20 - 1)"}},
       {"more arrivals than expected", kTooManyArrivals, kIll,
        {"mbarrier.arrive.shared::cta.b64: the mbarrier at shared address 0x400: more arrivals "
         "than expected"}},
       {"never initialised", kNeverInitialised, kIll,
        {"the mbarrier at shared address 0x408 was never initialised"}},
       {"used after inval", kAfterInval, kIll,
        {"mbarrier.try_wait.parity", "0x400 was invalidated"}},
       {"not 8-byte aligned", kMisaligned, cudaErrorMisalignedAddress,
        {"mbarrier.init.shared::cta.b64: the mbarrier at shared address 0x404 is not 8-byte "
         "aligned"}},
       {"outside the dynamic shared memory", kOutsideWindow, cudaErrorIllegalAddress,
        {"0x1400 is outside the launched dynamic shared memory"}},
       {"re-armed while its phase is in flight", kReArmInFlight, kIll,
        {"re-arming the mbarrier at shared address 0x400 while its phase 0 (parity 0): 1 of 2 "
         "arrivals pending"}},
       {"count 0", kZeroCount, kIll, {"count 0 is outside 1..2^20 - 1"}},
       {"spinning on test_wait", kTestWaitSpin, cudaErrorLaunchTimeout,
        {"deadlock: mbarrier.test_wait.parity.shared::cta.b64 0 on the mbarrier at shared "
         "address 0x400 answered false 65536 times"}}});
  // Run apart from the other cases because it needs two warps to show how the report groups
  // waiting lanes. No single thread is to blame, hence the false for names_thread at the end.
  expect_faults(&fault_kernel, 64, kSmem,
                {{"a wait that can never complete", kDeadlock, cudaErrorLaunchTimeout,
                  {"deadlock: all 64 unfinished threads are blocked",
                   "warp 0 lanes 0-31: mbarrier.try_wait.parity.shared::cta.b64 0 on the "
                   "mbarrier at shared address 0x400, phase 0 (parity 0): 1 of 2 arrivals pending",
                   "the mbarrier at shared address 0x400: phase 0 (parity 0): 1 of 2 arrivals "
                   "pending, tx-count 0, 0 bulk copies in flight; waiting: warp 0 lanes 0-31, "
                   "warp 1 lanes 0-31"},
                  false}});
}

// ---------------------------------------------------------------- setmaxnreg
constexpr int kWarpgroups = 3;
// Warpgroups are 128 threads, so this is 384: one producer group and two consumer groups.
constexpr int kSpecialisedThreads = kWarpgroups * 128;
// 65536 / 384 is 170.67, and rounding down to a multiple of 8 gives 168.
constexpr int kLaunchRegisters = 168;  // the default for 384 threads: 65536 / 384 rounded to 8

// Registers per thread of each warpgroup, at launch and after the exchange. The first thread of
// each warpgroup writes its entry.
struct RegisterRecord {
  int launch[kWarpgroups];
  int after[kWarpgroups];
};

enum RegisterCase {
  kRegsProducerFirst, kRegsConsumersFirst, kRegsTooMuch, kRegsNotMultiple, kRegsBelowMin,
  kRegsAboveMax, kRegsDecRaises, kRegsIncLowers, kRegsDiverged,
};

// Warpgroup 0 (the producer) gives registers to the two consumer warpgroups.
void register_kernel(RegisterRecord* rec, int which) {
  const int t = static_cast<int>(threadIdx.x);
  const int wg = t / 128;
  if (t % 128 == 0) rec->launch[wg] = vsim::warpgroup_registers();
  switch (which) {
    case kRegsProducerFirst:
    case kRegsConsumersFirst:
      // With kRegsConsumersFirst the consumers ask first and must wait for the release.
      if (wg == 0) {
        // The producer holds its registers until all 384 threads have reached named barrier 1. The
        // consumers only arrive there and go straight on, so their requests can be made while the
        // pool is still empty.
        if (which == kRegsConsumersFirst) arch::named_barrier_sync(1, kSpecialisedThreads);
        // Frees 128 * (168 - 40) = 16384 registers. The two consumer groups each need 128 * (232 -
        // 168) = 8192, so the release covers both exactly.
        arch::setmaxnreg_dec<40>();
      } else {
        if (which == kRegsConsumersFirst) arch::named_barrier_arrive(1, kSpecialisedThreads);
        arch::setmaxnreg_inc<232>();
      }
      break;
    case kRegsTooMuch:
      // The same 16384 registers are released, but going to 240 costs each consumer group 128 * 72
      // = 9216. The first to be served leaves 7168, and the other waits for ever; that remainder
      // is the figure in the expected report.
      if (wg == 0) arch::setmaxnreg_dec<40>();
      else arch::setmaxnreg_inc<240>();
      break;
    // The count is passed here as an ordinary argument, not a template argument. 100 lies within
    // 24..256 but is not a multiple of 8, while 16 and 264 below are multiples of 8 outside the
    // range.
    case kRegsNotMultiple: vsim::setmaxnreg_dec(100); break;
    case kRegsBelowMin: vsim::setmaxnreg_dec(16); break;
    case kRegsAboveMax: vsim::setmaxnreg_inc(264); break;
    // 176 and 160 are both valid counts in themselves. The fault is the direction: dec may not go
    // above the 168 held, and inc may not go below it.
    case kRegsDecRaises: arch::setmaxnreg_dec<176>(); break;
    case kRegsIncLowers: arch::setmaxnreg_inc<160>(); break;
    case kRegsDiverged:
      // Even and odd threads of one warpgroup ask for different counts, although the instruction
      // is executed by the warpgroup as a whole.
      if (t % 2 == 0) arch::setmaxnreg_inc<232>();
      else arch::setmaxnreg_inc<240>();
      break;
  }
  // The new counts are read only once every warpgroup has got through its setmaxnreg.
  __syncthreads();
  if (t % 128 == 0) rec->after[wg] = vsim::warpgroup_registers();
}

TEST(Setmaxnreg, ProducerReleasesWhatTheConsumersTake) {
  // The outcome must not depend on who asks first: a request that finds the pool short waits for
  // the release and does not fail.
  for (int which : {kRegsProducerFirst, kRegsConsumersFirst}) {
    RegisterRecord rec{};
    const vsim::GlobalBuffers buffers({{"rec", &rec, sizeof rec}});
    const Outcome out = run_kernel(&register_kernel, kSpecialisedThreads, kSmem, &rec, which);
    ASSERT_EQ(out.error, cudaSuccess) << which << ": " << out.report;
    for (int wg = 0; wg < kWarpgroups; ++wg) EXPECT_EQ(rec.launch[wg], kLaunchRegisters);
    // 40 + 232 + 232 = 504 = 3 * 168, so the block holds as many registers after the exchange as
    // at launch.
    EXPECT_EQ(rec.after[0], 40);
    EXPECT_EQ(rec.after[1], 232);
    EXPECT_EQ(rec.after[2], 232);
  }
}

TEST(Setmaxnreg, MisuseIsReported) {
  RegisterRecord rec{};
  const vsim::GlobalBuffers buffers({{"rec", &rec, sizeof rec}});
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  struct Case {
    const char* name;
    int which;
    cudaError_t error;
    const char* part;
  };
  const Case cases[] = {
      {"more than the pool can give", kRegsTooMuch, cudaErrorLaunchTimeout,
       "setmaxnreg.inc.sync.aligned.u32 240 (warpgroup 2: 128 of 128 threads arrived; the "
       "block's pool holds 7168 free registers)"},
      {"not a multiple of 8", kRegsNotMultiple, kIll,
       "setmaxnreg.dec.sync.aligned.u32: register count 100 is not a multiple of 8 in 24..256"},
      {"below 24", kRegsBelowMin, kIll, "register count 16 is not a multiple of 8 in 24..256"},
      {"above 256", kRegsAboveMax, kIll, "register count 264 is not a multiple of 8 in 24..256"},
      {"dec above the current count", kRegsDecRaises, kIll,
       "warpgroup 0 releases down to 176 registers per thread, more than the 168 it holds"},
      {"inc below the current count", kRegsIncLowers, kIll,
       "warpgroup 0 asks for 160 registers per thread, fewer than the 168 it holds"},
      {"threads of a warpgroup disagree", kRegsDiverged, kIll,
       "(the whole warpgroup executes the same setmaxnreg)"},
  };
  for (const Case& c : cases) {
    const Outcome out = run_kernel(&register_kernel, kSpecialisedThreads, kSmem, &rec, c.which);
    EXPECT_EQ(out.error, c.error) << c.name << ": " << out.report;
    EXPECT_NE(out.report.find(c.part), std::string::npos) << c.name << ": " << out.report;
    // Only the block is required at the start, because the cases mix faults of a single thread
    // with waits that concern a whole warpgroup.
    EXPECT_EQ(out.report.rfind("block (0,0,0)", 0), 0u) << c.name << ": " << out.report;
  }
  // A warpgroup with fewer than 128 threads, and a launch count the register file cannot hold.
  Outcome out = run_kernel(&register_kernel, 96, kSmem, &rec, int{kRegsIncLowers});
  // With 96 threads even warpgroup 0 is incomplete, and that is what must be reported, not the
  // lowering that kRegsIncLowers would otherwise be faulted for.
  EXPECT_NE(out.report.find("warpgroup 0 of a block of 96 threads has fewer than 128 threads"),
            std::string::npos)
      << out.report;
  // 176 * 384 = 67584 registers, more than the 65536 available, so the launch itself must be
  // refused. The setting is tied to the kernel by its address.
  vsim::set_launch_registers(reinterpret_cast<const void*>(&register_kernel), 176);
  out = run_kernel(&register_kernel, kSpecialisedThreads, kSmem, &rec, int{kRegsProducerFirst});
  // Takes the override back before anything is checked, so that it applies to this one launch
  // only.
  vsim::set_launch_registers(reinterpret_cast<const void*>(&register_kernel), 0);
  EXPECT_EQ(out.error, cudaErrorLaunchOutOfResources) << out.report;
  EXPECT_NE(out.report.find("the launch register count of 176 per thread for 384 threads (67584) "
                            "exceeds the 65536 registers"),
            std::string::npos)
      << out.report;
}

// ---------------------------------------------------------------- elect.sync
constexpr int kElections = 16;

// The first index is the warp and the second the election, so each warp's results are kept apart.
struct ElectRecord {
  int leaders[2][kElections];  // per warp: the lane that saw itself elected
  int count[2][kElections];    // lanes that saw themselves elected
  int agreed[2][kElections];   // lanes whose returned leader was that lane
};

void elect_kernel(ElectRecord* rec) {
  const int t = static_cast<int>(threadIdx.x);
  const int warp = t / 32, lane = t % 32;
  for (int k = 0; k < kElections; ++k) {
    bool leader = false;
    // The full mask lets all 32 lanes stand for election. Each lane gets the elected lane's number
    // back, and leader tells it whether that is itself.
    const std::uint32_t elected = vsim::elect_sync(0xffffffffu, &leader);
    if (leader) {
      rec->leaders[warp][k] = lane;
      ++rec->count[warp][k];
    }
    // The leader must have stored its lane number before the other lanes compare theirs with it.
    __syncwarp();
    if (static_cast<int>(elected) == rec->leaders[warp][k]) ++rec->agreed[warp][k];
    __syncwarp();
    // A second, separate election through the arch wrapper. It adds one more to the same counter,
    // so a correct run leaves 2 there.
    if (arch::elect_one_sync()) ++rec->count[warp][k];
  }
}

TEST(ElectSync, ElectsOneLaneThatEveryLaneNames) {
  for (auto mode : {vsim::AsyncCopyLanding::kAtWait, vsim::AsyncCopyLanding::kRandom}) {
    const LandingSetting setting(mode, 3);
    // Must start zeroed, because the kernel only increments count and agreed.
    ElectRecord rec{};
    const vsim::GlobalBuffers buffers({{"rec", &rec, sizeof rec}});
    const Outcome out = run_kernel(&elect_kernel, 64, kSmem, &rec);
    ASSERT_EQ(out.error, cudaSuccess) << out.report;
    int not_lane0 = 0;
    for (int w = 0; w < 2; ++w)
      for (int k = 0; k < kElections; ++k) {
        // One leader from elect_sync and one from elect_one_sync. A total of 2 would not be
        // reached if either election had no winner.
        EXPECT_EQ(rec.count[w][k], 2) << "warp " << w << " election " << k;
        EXPECT_EQ(rec.agreed[w][k], 32) << "warp " << w << " election " << k;
        not_lane0 += rec.leaders[w][k] != 0;
      }
    // The kAtWait setting is held to electing lane 0 each time. The random one must pick another
    // lane at least once in the 32 recorded elections, so kernels that assume lane 0 can be
    // caught.
    if (mode == vsim::AsyncCopyLanding::kAtWait) EXPECT_EQ(not_lane0, 0);
    else EXPECT_GT(not_lane0, 0);
  }
}

}  // namespace
