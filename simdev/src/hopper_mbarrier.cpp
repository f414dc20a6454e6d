// Transaction barriers (mbarrier.init / inval / arrive / arrive.expect_tx / expect_tx /
// complete_tx / try_wait / test_wait) and the landing of bulk copies, which complete bytes on
// them. The state of a block's barriers lives beside its shared memory, keyed by shared address;
// the 8 bytes of each barrier in shared memory are left as they are.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "hopper_async_internal.h"
#include "hopper_internal.h"
#include "vsim/hopper.h"
#include "vsim/hopper_async.h"

namespace vsim::hopper_detail {
namespace {

// Arrivals and byte counts both funnel into settle, which advances a barrier's phase once no
// arrival is pending and the tx-count is zero. A bulk copy is validated by check_bulk_target,
// queued by send_bulk_landing and later applied by land, which writes the bytes and then subtracts
// them from the tx-count. When it lands depends on the block's mode: at issue, at a random clock
// value, or when a waiter finds all arrivals in. Waits turn a token or a parity into an absolute
// phase number, then either block (try_wait) or poll (test_wait). All of this works on one
// BlockBarriers per block, so a barrier must be initialised before any other operation names it.
constexpr const char* kInit = "mbarrier.init.shared::cta.b64";
constexpr const char* kInval = "mbarrier.inval.shared::cta.b64";
constexpr const char* kArrive = "mbarrier.arrive.shared::cta.b64";
constexpr const char* kArriveExpectTx = "mbarrier.arrive.expect_tx.shared::cta.b64";
constexpr const char* kExpectTx = "mbarrier.expect_tx.shared::cta.b64";
constexpr const char* kCompleteTx = "mbarrier.complete_tx.shared::cta.b64";
constexpr const char* kTryWait = "mbarrier.try_wait.shared::cta.b64";
constexpr const char* kTryWaitParity = "mbarrier.try_wait.parity.shared::cta.b64";
constexpr const char* kTestWait = "mbarrier.test_wait.shared::cta.b64";
constexpr const char* kTestWaitParity = "mbarrier.test_wait.parity.shared::cta.b64";
// A randomly placed landing comes within this many scheduler visits per block thread.
constexpr std::uint64_t kRandomHorizonPasses = 8;
// In the random setting, one try_wait in kSpuriousFalseOdds that would block returns false.
constexpr std::uint64_t kSpuriousFalseOdds = 4;

// Between operations on a live barrier, pending == 0 implies tx > 0: settle completes the phase at
// zero and faults below zero. While arrivals are pending, tx may be negative, because a copy can
// land before the matching expect-tx. With 1024 bytes landed early, tx is -1024 until an expect-tx
// of 1024 brings it back to 0.
struct Mbarrier {
  bool valid = false;
  std::uint64_t phase = 0;  // completed phases
  std::uint32_t expected = 0;
  std::uint32_t pending = 0;
  std::int64_t tx = 0;
  std::uint64_t version = 0;          // changes at every operation (test_wait spin detection)
  // Holds the same serials as BlockBarriers::in_flight for this barrier; send_bulk_landing adds to
  // both and land removes from both.
  std::vector<std::uint64_t> copies;  // landings in flight, by serial, in issue order
  std::vector<int> waiting;           // block threads blocked in a wait on it
};

// operator> compares due only, so with std::greater the priority queue keeps the earliest landing
// on top. Landings with equal due come out in no particular order.
struct PendingLanding {
  std::uint64_t due;  // block_clock() at which it lands
  std::uint64_t serial;
  bool operator>(const PendingLanding& o) const { return due > o.due; }
};

// A block's barriers, its copies in flight and its landing timing.
struct BlockBarriers {
  BlockState* block;
  // Entries are never erased, only marked invalid, so a barrier that was invalidated can be told
  // from one that never existed. References to an entry also survive insertions, since
  // unordered_map does not move its elements on a rehash.
  std::unordered_map<std::uint32_t, Mbarrier> bars;
  std::map<std::uint64_t, BulkLanding> in_flight;  // by serial
  std::uint64_t next_serial = 0;
  AsyncCopyLanding mode = AsyncCopyLanding::kAtWait;
  std::mt19937_64 rng;
  std::uint64_t horizon = 1;
  bool hooked = false;
  // May hold serials that a wait has already landed; land_due_copies checks in_flight before
  // acting on one.
  std::priority_queue<PendingLanding, std::vector<PendingLanding>, std::greater<>> due;

  // The landing mode and seed are read once, when the block first touches its barriers, so later
  // changes to the setting do not reach this block. Mixing linear_block into the seed gives each
  // block its own random sequence, repeatable for the same seed. The horizon scales with the
  // thread count: 64 threads give 8 * 64 = 512 clock steps.
  explicit BlockBarriers(BlockState& b) : block(&b) {
    mode = async_copy_landing();
    const std::uint64_t seed = async_copy_landing_seed();
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(b.linear_block),
                      static_cast<std::uint32_t>(b.linear_block >> 32), 0x6d62u};
    rng.seed(seq);
    horizon = kRandomHorizonPasses * static_cast<std::uint64_t>(b.thread_count);
  }
};

// The block may be other than the running one, as a bulk copy can target another block's shared
// memory.
BlockBarriers& barriers_of(BlockState& b) { return block_local_of<BlockBarriers>(b); }
BlockBarriers& my_barriers() { return barriers_of(*this_thread().block); }

std::string counts_text(const Mbarrier& m) {
  return "phase " + std::to_string(m.phase) + " (parity " + std::to_string(m.phase & 1) +
         "): " + std::to_string(m.pending) + " of " + std::to_string(m.expected) +
         " arrivals pending, tx-count " + std::to_string(m.tx) + ", " +
         std::to_string(m.copies.size()) + " bulk copies in flight";
}

// The barrier at bar of `bs`, checked: aligned, inside the dynamic shared memory, live.
Mbarrier& live_barrier(BlockBarriers& bs, const char* instruction, std::uint32_t bar) {
  const BlockState& b = *bs.block;
  if (bar % kMbarrierAlignment != 0)
    fault(cudaErrorMisalignedAddress, instruction,
          mbarrier_text(bar) + " is not 8-byte aligned");
  // The end of the barrier is computed in 64 bits, so an address close to 2^32 cannot wrap around
  // and pass the check.
  if (bar < b.smem_address || std::uint64_t{bar} + kMbarrierBytes > b.smem_address + b.smem_size)
    fault(cudaErrorIllegalAddress, instruction,
          mbarrier_text(bar) + " is outside " + dynamic_smem_text());
  // Uses find, not operator[], so that a mistaken address does not create an entry.
  auto it = bs.bars.find(bar);
  if (it == bs.bars.end() || !it->second.valid)
    fault(cudaErrorIllegalInstruction, instruction,
          mbarrier_text(bar) + (it == bs.bars.end() ? " was never initialised (mbarrier.init)"
                                                    : " was invalidated (mbarrier.inval)"));
  return it->second;
}

// Called from settle only, which has already bumped the version. The barrier is re-armed at once
// with the same expected count, so it serves the next phase without another init.
void complete_phase(Mbarrier& m) {
  ++m.phase;
  m.pending = m.expected;
  m.tx = 0;
}

// After an arrive or a complete-tx: report an impossible state, complete the phase if it is done.
void settle(Mbarrier& m, const char* instruction, std::uint32_t bar) {
  ++m.version;
  if (m.tx > kMbarrierMaxTxCount || m.tx < -kMbarrierMaxTxCount)
    fault(cudaErrorIllegalInstruction, instruction,
          mbarrier_text(bar) + ": tx-count " + std::to_string(m.tx) + " is outside +-(2^20 - 1)");
  if (m.pending != 0) return;
  if (m.tx < 0)
    fault(cudaErrorIllegalInstruction, instruction,
          mbarrier_text(bar) + ": tx-count is negative (" + std::to_string(m.tx) +
              ") with all arrivals of phase " + std::to_string(m.phase) +
              " in: more bytes completed than the phase expected, so it can never complete");
  if (m.tx == 0) complete_phase(m);
}

// pending can be 0 here while the phase still waits for bytes. Without the check the unsigned
// decrement would wrap to a huge count.
void arrive_on(Mbarrier& m, const char* instruction, std::uint32_t bar) {
  if (m.pending == 0)
    fault(cudaErrorIllegalInstruction, instruction,
          mbarrier_text(bar) + ": more arrivals than expected: phase " + std::to_string(m.phase) +
              " has had all " + std::to_string(m.expected) +
              " of its arrivals and waits for tx-count " + std::to_string(m.tx) + " to reach 0");
  --m.pending;
  settle(m, instruction, bar);
}

void add_tx(Mbarrier& m, std::int64_t bytes, const char* instruction, std::uint32_t bar) {
  m.tx += bytes;
  settle(m, instruction, bar);
}

// Lands one copy: its bytes into the target's shared memory (async proxy), then complete-tx.
void land(BlockBarriers& bs, std::uint64_t serial) {
  auto it = bs.in_flight.find(serial);
  if (it == bs.in_flight.end()) return;
  BulkLanding l = std::move(it->second);
  bs.in_flight.erase(it);
  BlockState& b = *bs.block;
  std::memcpy(b.window + l.dst, l.bytes.data(), l.bytes.size());
  record_async_write(proxy_state_of(b), l.dst, static_cast<std::uint32_t>(l.bytes.size()));
  Mbarrier& m = bs.bars[l.bar];
  m.copies.erase(std::find(m.copies.begin(), m.copies.end(), serial));
  add_tx(m, -static_cast<std::int64_t>(l.bytes.size()), l.what.c_str(), l.bar);
}

// Whether landing would put the barrier into the impossible state (reported at the wait instead).
bool landing_would_fault(BlockBarriers& bs, std::uint64_t serial) {
  const BulkLanding& l = bs.in_flight.at(serial);
  const Mbarrier& m = bs.bars[l.bar];
  const std::int64_t tx = m.tx - static_cast<std::int64_t>(l.bytes.size());
  return tx < -kMbarrierMaxTxCount || (m.pending == 0 && tx < 0);
}

// Scheduler hook of blocks with randomly placed landings.
void land_due_copies() {
  BlockBarriers& bs = my_barriers();
  const std::uint64_t now = block_clock();
  while (!bs.due.empty() && bs.due.top().due <= now) {
    const PendingLanding p = bs.due.top();
    bs.due.pop();
    if (bs.in_flight.count(p.serial) != 0 && !landing_would_fault(bs, p.serial))
      land(bs, p.serial);
  }
}

// The latest moment: a thread looks at a barrier whose arrivals are all in.
void land_at_wait(BlockBarriers& bs, Mbarrier& m) {
  if (m.pending != 0) return;
  while (!m.copies.empty()) land(bs, m.copies.front());
}

// Phases are numbered from 0; the one before phase 0 (-1) counts as completed.
bool phase_done(const Mbarrier& m, std::int64_t phase) {
  return static_cast<std::int64_t>(m.phase) > phase;
}

// The phase a parity names: the current one if the parities agree, else the one before.
std::int64_t phase_of_parity(const Mbarrier& m, std::uint32_t parity) {
  const auto current = static_cast<std::int64_t>(m.phase);
  return (m.phase & 1) == (parity & 1) ? current : current - 1;
}

// Kept per thread, not per barrier: spurious_last covers the thread's previous try_wait on
// whichever barrier, and the spin fields follow only the barrier it last polled unsuccessfully.
struct ThreadWaits {
  bool spurious_last = false;
  std::uint32_t spin_bar = 0;
  std::uint64_t spin_version = ~std::uint64_t{0};
  std::uint64_t spins = 0;
};

// Collects the linear thread indices into one lane mask per warp, in warp order. With 32 lanes per
// warp, threads 0, 1 and 33 become lanes 0 and 1 of warp 0 and lane 1 of warp 1.
std::string waiters_text(const BlockState& b, const std::vector<int>& tids) {
  std::string text;
  for (int w = 0; w < b.warp_count; ++w) {
    std::uint32_t lanes = 0;
    for (int t : tids)
      if (t / kWarpSize == w) lanes |= 1u << (t % kWarpSize);
    if (lanes == 0) continue;
    if (!text.empty()) text += ", ";
    text += "warp " + std::to_string(w) + " lanes " + lane_list(lanes);
  }
  return text.empty() ? "none" : text;
}

std::string describe_barriers(const BlockState& cb) {
  // The cast is needed because barriers_of creates the state on first use and so takes a mutable
  // block.
  BlockState& b = const_cast<BlockState&>(cb);
  BlockBarriers* bs = &barriers_of(b);
  std::vector<std::uint32_t> addrs;
  // Barriers at rest, with no waiter, copy, arrival or byte outstanding, are left out of the
  // report.
  for (const auto& [addr, m] : bs->bars)
    if (m.valid && (!m.waiting.empty() || !m.copies.empty() || m.pending != m.expected ||
                    m.tx != 0))
      addrs.push_back(addr);
  // The hash map has no defined order; sorting keeps the report the same from run to run.
  std::sort(addrs.begin(), addrs.end());
  std::string text;
  for (std::uint32_t addr : addrs) {
    const Mbarrier& m = bs->bars.at(addr);
    text += "  " + mbarrier_text(addr) + ": " + counts_text(m) + "; waiting: " +
            waiters_text(b, m.waiting) + "\n";
  }
  return text;
}

// The static initialiser runs once per process, so repeated calls cost little; the address of key
// identifies this reporter. It is called before a thread blocks or reports a spin deadlock, so the
// report is in place when it is needed.
void register_deadlock_report() {
  static const char key = 0;
  static const bool registered = (detail::on_deadlock_report(&key, &describe_barriers), true);
  (void)registered;
}

// Blocks the calling thread until the phase is done, as a wait named `what` on barrier bar.
void wait_for_phase(BlockBarriers& bs, std::uint32_t bar, std::int64_t phase,
                    const std::string& what) {
  const int tid = this_thread().linear_tid;
  Mbarrier* m = &bs.bars[bar];
  if (phase_done(*m, phase)) return;
  land_at_wait(bs, *m);
  if (phase_done(*m, phase)) return;
  register_deadlock_report();
  m->waiting.push_back(tid);
  block_until(
      [&bs, bar, phase] {
        // Landing is tried again at each evaluation, because the last arrival may come in while
        // this thread is blocked and the copies may be waiting for exactly that moment.
        Mbarrier& mb = bs.bars[bar];
        if (!phase_done(mb, phase)) land_at_wait(bs, mb);
        return phase_done(mb, phase);
      },
      [&bs, bar, &what] { return what + " on " + mbarrier_text(bar) + ", " + counts_text(bs.bars[bar]); });
  m = &bs.bars[bar];
  // Relies on tid still being in the list, which is why mbarrier_init carries waiting over when it
  // resets a barrier.
  m->waiting.erase(std::find(m->waiting.begin(), m->waiting.end(), tid));
}

// Lands the copies a wait on phase lets land and tells whether the phase is complete. Copies land
// for the phase waited for only: a phase done already needs no landing.
bool land_for_phase(BlockBarriers& bs, Mbarrier& m, std::int64_t phase) {
  if (!phase_done(m, phase)) land_at_wait(bs, m);
  return phase_done(m, phase);
}

// Returns false only for the injected timeout in random mode; otherwise it blocks until the phase
// is done. The random number is drawn last in the condition, so other modes and the try after a
// timeout do not consume one. A thread therefore never gets two injected timeouts in a row.
bool try_wait_phase(const char* instruction, std::uint32_t bar, std::int64_t phase,
                    const std::string& what) {
  BlockBarriers& bs = my_barriers();
  Mbarrier& m = live_barrier(bs, instruction, bar);
  const bool done = land_for_phase(bs, m, phase);
  auto& th = thread_local_state<ThreadWaits>();
  if (done) {
    th.spurious_last = false;
    return true;
  }
  if (bs.mode == AsyncCopyLanding::kRandom && !th.spurious_last &&
      bs.rng() % kSpuriousFalseOdds == 0) {
    // The time limit ran out before the phase completed (the next try of this thread blocks).
    th.spurious_last = true;
    return false;
  }
  th.spurious_last = false;
  wait_for_phase(bs, bar, phase, what);
  return true;
}

// Never blocks for the phase itself. A false answer counts as a spin only while the same barrier
// keeps the same version; a different barrier or any operation on this one restarts the count.
// Reaching kMbarrierSpinLimit is reported as a deadlock, since a polling loop would otherwise run
// forever.
bool test_wait_phase(const char* instruction, std::uint32_t bar, std::int64_t phase,
                     const std::string& what) {
  BlockBarriers& bs = my_barriers();
  Mbarrier& m = live_barrier(bs, instruction, bar);
  const bool done = land_for_phase(bs, m, phase);
  auto& th = thread_local_state<ThreadWaits>();
  if (done) {
    th.spins = 0;
    return true;
  }
  if (th.spin_bar != bar || th.spin_version != m.version) {
    th.spin_bar = bar;
    th.spin_version = m.version;
    th.spins = 0;
  }
  if (++th.spins >= kMbarrierSpinLimit) {
    register_deadlock_report();
    device_fault(cudaErrorLaunchTimeout,
                 "deadlock: " + what + " on " + mbarrier_text(bar) + " answered false " +
                     std::to_string(th.spins) + " times while the barrier did not change (" +
                     counts_text(m) + ")\n" + describe_barriers(*bs.block));
  }
  // Let the other threads run before the caller looks again.
  const std::uint64_t until = block_clock() + static_cast<std::uint64_t>(bs.block->thread_count);
  block_until([until] { return block_clock() >= until; }, [what] { return what + " (spinning)"; });
  return false;
}

// try_wait_phase or test_wait_phase.
using PhaseWait = bool (*)(const char* instruction, std::uint32_t bar, std::int64_t phase,
                           const std::string& what);

// A wait on the phase that a token (the state an arrive returned) names.
bool wait_token(PhaseWait wait, const char* instruction, std::uint32_t bar, std::uint64_t state) {
  return wait(instruction, bar, static_cast<std::int64_t>(state),
              std::string(instruction) + " (phase " + std::to_string(state) + ")");
}

// A wait on the latest phase of the parity: the phase in flight or the one before it.
bool wait_parity(PhaseWait wait, const char* instruction, std::uint32_t bar,
                 std::uint32_t parity) {
  auto& bs = my_barriers();
  const Mbarrier& m = live_barrier(bs, instruction, bar);
  return wait(instruction, bar, phase_of_parity(m, parity),
              std::string(instruction) + " " + std::to_string(parity & 1));
}

}  // namespace

std::string mbarrier_text(std::uint32_t bar) {
  return "the mbarrier at shared address " + hex(bar);
}

void check_bulk_target(BlockState& target, const char* instruction, std::uint32_t dst,
                       std::uint32_t bytes, std::uint32_t bar) {
  if (dst < target.smem_address ||
      std::uint64_t{dst} + bytes > std::uint64_t{target.smem_address} + target.smem_size)
    fault(cudaErrorIllegalAddress, instruction,
          "destination shared address " + hex(dst) + " (+" + std::to_string(bytes) +
              " bytes) is outside " + dynamic_smem_text());
  BlockBarriers& bs = barriers_of(target);
  live_barrier(bs, instruction, bar);
  // Tests against each live barrier of the target, not only the one that the copy completes on.
  // Both ranges are half-open, so a destination starting right after a barrier's last byte is
  // accepted.
  for (const auto& [addr, m] : bs.bars)
    if (m.valid && addr < std::uint64_t{dst} + bytes && dst < addr + kMbarrierBytes)
      fault(cudaErrorIllegalInstruction, instruction,
            "destination shared address " + hex(dst) + " (+" + std::to_string(bytes) +
                " bytes) overlaps the live " + mbarrier_text(addr).substr(4));
}

// Does not validate the landing; check_bulk_target must have accepted its destination and barrier,
// because land copies to dst without a check. The serial is entered in both lists before the
// switch, since land needs to find it in each.
void send_bulk_landing(BlockState& target, BulkLanding landing) {
  BlockBarriers& bs = barriers_of(target);
  const std::uint64_t serial = bs.next_serial++;
  Mbarrier& m = bs.bars[landing.bar];
  ++m.version;
  m.copies.push_back(serial);
  bs.in_flight.emplace(serial, std::move(landing));
  switch (bs.mode) {
    case AsyncCopyLanding::kAtWait:
      break;
    case AsyncCopyLanding::kAtIssue:
      land(bs, serial);
      break;
    case AsyncCopyLanding::kRandom: {
      // One copy in three lands now, one at a random clock value, and one is left for a wait, as
      // in kAtWait.
      const std::uint64_t pick = bs.rng() % 3;
      if (pick == 0) {
        land(bs, serial);
      } else if (pick == 1) {
        if (!bs.hooked && &target == this_thread().block) {
          // Installed once, and only when the target is the running block. Until then, copies
          // queued in due can still land through a wait.
          set_block_progress_hook(&land_due_copies);
          bs.hooked = true;
        }
        // The due time lies 1 to horizon steps ahead: at clock 100 with horizon 512, between 101
        // and 612.
        bs.due.push(PendingLanding{target.clock + 1 + bs.rng() % bs.horizon, serial});
      }
      break;
    }
  }
}

}  // namespace vsim::hopper_detail

namespace vsim {

using hopper_detail::fault;
using hopper_detail::mbarrier_text;

// Starts the barrier at phase 0 with all arrivals pending. A live barrier may be initialised again
// only when it is at rest; an invalidated one is accepted whatever counts it had left.
void mbarrier_init(std::uint32_t bar, std::uint32_t count) {
  auto& bs = hopper_detail::my_barriers();
  const BlockState& b = *bs.block;
  if (bar % kMbarrierAlignment != 0)
    fault(cudaErrorMisalignedAddress, hopper_detail::kInit,
          mbarrier_text(bar) + " is not 8-byte aligned");
  if (bar < b.smem_address || std::uint64_t{bar} + kMbarrierBytes > b.smem_address + b.smem_size)
    fault(cudaErrorIllegalAddress, hopper_detail::kInit,
          mbarrier_text(bar) + " is outside " + hopper_detail::dynamic_smem_text());
  if (count < 1 || count > kMbarrierMaxCount)
    fault(cudaErrorIllegalInstruction, hopper_detail::kInit,
          "count " + std::to_string(count) + " is outside 1..2^20 - 1");
  hopper_detail::Mbarrier& m = bs.bars[bar];
  if (m.valid && (m.pending != m.expected || m.tx != 0 || !m.copies.empty()))
    fault(cudaErrorIllegalInstruction, hopper_detail::kInit,
          "re-arming " + mbarrier_text(bar) + " while its " + hopper_detail::counts_text(m) +
              " is in flight (mbarrier.inval it once its phase completed, then init)");
  // The reset below must not lose two things. Threads still blocked remove themselves from waiting
  // when they wake, and the version has to move on from its old value so that a polling thread
  // notices the change.
  const std::vector<int> waiting = std::move(m.waiting);
  const std::uint64_t version = m.version;
  m = hopper_detail::Mbarrier{};
  m.valid = true;
  m.expected = m.pending = count;
  m.version = version + 1;
  m.waiting = waiting;
}

// Outstanding arrivals do not prevent this, but copies in flight do, because land would later
// change the tx-count of a dead barrier.
void mbarrier_inval(std::uint32_t bar) {
  auto& bs = hopper_detail::my_barriers();
  hopper_detail::Mbarrier& m = hopper_detail::live_barrier(bs, hopper_detail::kInval, bar);
  if (!m.copies.empty())
    fault(cudaErrorIllegalInstruction, hopper_detail::kInval,
          mbarrier_text(bar) + " has " + std::to_string(m.copies.size()) +
              " bulk copies in flight that will complete on it");
  m.valid = false;
  ++m.version;
}

std::uint64_t mbarrier_arrive(std::uint32_t bar) {
  auto& bs = hopper_detail::my_barriers();
  hopper_detail::Mbarrier& m = hopper_detail::live_barrier(bs, hopper_detail::kArrive, bar);
  // Read before arriving, because this arrival may complete the phase and advance it. The last
  // arrival of phase 0 returns 0 while the barrier is already at phase 1, so a wait on that token
  // succeeds at once.
  const std::uint64_t state = m.phase;
  hopper_detail::arrive_on(m, hopper_detail::kArrive, bar);
  return state;
}

std::uint64_t mbarrier_arrive_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  auto& bs = hopper_detail::my_barriers();
  hopper_detail::Mbarrier& m =
      hopper_detail::live_barrier(bs, hopper_detail::kArriveExpectTx, bar);
  const std::uint64_t state = m.phase;
  // expect-tx, then arrive-on: an arrival that the phase has no room for is reported first.
  if (m.pending == 0) hopper_detail::arrive_on(m, hopper_detail::kArriveExpectTx, bar);
  // The bytes must be added before the arrival. With count 1 and 1024 bytes, the arrival then sees
  // tx 1024 and keeps the phase open; in the other order it would see 0 and complete the phase
  // before its data landed.
  m.tx += tx_bytes;
  hopper_detail::arrive_on(m, hopper_detail::kArriveExpectTx, bar);
  return state;
}

// Adds no arrival, so the thread still has to arrive separately. The bytes should be announced
// before the phase's last arrival, which otherwise may complete the phase without them.
void mbarrier_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  auto& bs = hopper_detail::my_barriers();
  hopper_detail::Mbarrier& m = hopper_detail::live_barrier(bs, hopper_detail::kExpectTx, bar);
  hopper_detail::add_tx(m, tx_bytes, hopper_detail::kExpectTx, bar);
}

void mbarrier_complete_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  auto& bs = hopper_detail::my_barriers();
  hopper_detail::Mbarrier& m = hopper_detail::live_barrier(bs, hopper_detail::kCompleteTx, bar);
  // Widened to 64 bits before negation; negating the unsigned value would wrap to a large positive
  // count.
  hopper_detail::add_tx(m, -static_cast<std::int64_t>(tx_bytes), hopper_detail::kCompleteTx, bar);
}

bool mbarrier_try_wait(std::uint32_t bar, std::uint64_t state) {
  return hopper_detail::wait_token(hopper_detail::try_wait_phase, hopper_detail::kTryWait, bar,
                                   state);
}

bool mbarrier_try_wait_parity(std::uint32_t bar, std::uint32_t parity) {
  return hopper_detail::wait_parity(hopper_detail::try_wait_phase, hopper_detail::kTryWaitParity,
                                    bar, parity);
}

bool mbarrier_test_wait(std::uint32_t bar, std::uint64_t state) {
  return hopper_detail::wait_token(hopper_detail::test_wait_phase, hopper_detail::kTestWait, bar,
                                   state);
}

bool mbarrier_test_wait_parity(std::uint32_t bar, std::uint32_t parity) {
  return hopper_detail::wait_parity(hopper_detail::test_wait_phase,
                                    hopper_detail::kTestWaitParity, bar, parity);
}

// Only observes: it lands no copies, leaves the version alone and does not fault. An unknown or
// invalidated barrier yields a default-constructed view.
MbarrierView mbarrier_view(std::uint32_t bar) {
  auto& bs = hopper_detail::my_barriers();
  auto it = bs.bars.find(bar);
  MbarrierView v;
  if (it == bs.bars.end() || !it->second.valid) return v;
  const hopper_detail::Mbarrier& m = it->second;
  v.valid = true;
  v.phase = m.phase;
  v.expected = m.expected;
  v.pending = m.pending;
  v.tx_count = m.tx;
  v.copies_in_flight = static_cast<int>(m.copies.size());
  return v;
}

}  // namespace vsim
