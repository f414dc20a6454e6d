// Barriers and warp collectives of the simulated device, and the deadlock report.
//
// Named barriers follow bar.sync / bar.arrive: 16 per block, an instance counts arrivals per warp
// (a warp counts 32 once all its live lanes arrived), completes at its expected count, resets and
// is reused. __syncthreads is bar.sync 0 without a count: every thread of the block takes part,
// and a warp whose lanes all exited counts as arrived, as exit releases barriers on all threads.
// Warp collectives (__syncwarp, the shuffles, the votes) are rendezvous of the whole warp with one
// exchange buffer per instance; every lane must be at the same instruction with the same operands.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "block.h"

namespace vsim {
namespace detail {
namespace {

constexpr int kLaneBits = 5;  // the lane operand of shfl.sync uses bits 4:0
constexpr unsigned kLaneField = (1u << kLaneBits) - 1u;
constexpr unsigned kSegmentShift = 8;  // shfl.sync's c operand: segment mask in bits 12:8

// Callers rely on this not returning: barrier() indexes b.barriers with id right after its range
// check, with no return in between.
[[noreturn]] void misuse(const std::string& report) {
  device_fault(cudaErrorIllegalInstruction, report);
}

// With all_threads set, wait and count do not appear in the text, because __syncthreads has no
// count operand.
std::string barrier_instruction(bool wait, int id, int count, bool all_threads) {
  char text[64];
  if (all_threads)
    std::snprintf(text, sizeof text, "bar.sync %d (__syncthreads)", id);
  else
    std::snprintf(text, sizeof text, "%s %d, %d", wait ? "bar.sync" : "bar.arrive", id, count);
  return text;
}

// The operands printed depend on the kind: votes and __syncwarp show just the mask, and for the
// indexed shuffle lane_mask is left out because it holds the calling lane's own source, which may
// differ between lanes.
std::string collective_instruction(RendezvousKind kind, unsigned mask, int lane_mask, int width) {
  char text[96];
  switch (kind) {
    case RendezvousKind::kSyncWarp:
      std::snprintf(text, sizeof text, "__syncwarp(0x%08x)", mask);
      break;
    case RendezvousKind::kShuffleIdx32:
      std::snprintf(text, sizeof text, "__shfl_sync(0x%08x, 32-bit, width %d)", mask, width);
      break;
    case RendezvousKind::kShuffle32:
    case RendezvousKind::kShuffle64:
      std::snprintf(text, sizeof text, "__shfl_xor_sync(0x%08x, %s, lane_mask %d, width %d)", mask,
                    kind == RendezvousKind::kShuffle32 ? "32-bit" : "64-bit", lane_mask, width);
      break;
    case RendezvousKind::kVoteAll:
      std::snprintf(text, sizeof text, "__all_sync(0x%08x)", mask);
      break;
    case RendezvousKind::kVoteAny:
      std::snprintf(text, sizeof text, "__any_sync(0x%08x)", mask);
      break;
    case RendezvousKind::kVoteBallot:
      std::snprintf(text, sizeof text, "__ballot_sync(0x%08x)", mask);
      break;
    default:
      std::snprintf(text, sizeof text, "no warp collective");
  }
  return text;
}

// Counts a warp at a barrier once every live lane of it arrived.
void count_warp(const BlockState& b, NamedBarrier& bar, int warp) {
  // A zero partial mask means the warp has not arrived since it was last counted, so it must not
  // count even when it has no live lanes. Otherwise the test asks whether a live lane is still
  // absent: with lanes 0-30 arrived and lane 31 exited, live & ~arrived is 0 and the warp counts.
  // Clearing the mask keeps a later lane exit from counting the same arrival again.
  std::uint32_t arrived = bar.partial[warp];
  if (arrived != 0 && (b.warps[warp].live & ~arrived) == 0) {
    bar.partial[warp] = 0;
    ++bar.counted_warps;
  }
}

// Has to run after each change of counted_warps or live_warps, since nothing else ends an
// instance. An expected count of 0 marks a barrier without a running instance.
void complete_if_done(const BlockState& b, NamedBarrier& bar) {
  if (bar.expected == 0) return;
  // A counted barrier compares threads, so an expected count of 64 needs two counted warps. The
  // __syncthreads form compares with the warps still alive, so the target shrinks as warps exit.
  bool done = bar.all_threads ? bar.counted_warps >= b.live_warps
                              : bar.counted_warps * kWarpSize == bar.expected;
  if (!done) return;
  // The generation has to outlive the reset, because suspended lanes hold a pointer to it and the
  // value they saw on arrival. The assignment resets the barrier in place, so that pointer stays
  // good, and going from 4 to 5 tells a lane that arrived at 4 that its instance is over.
  std::uint64_t next = bar.generation + 1;
  bar = NamedBarrier{};
  bar.generation = next;
}

std::string site_text(const void* site) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", site);
  return text;
}

// One arrival at barrier id; all_threads is bar.sync without a count (count is then unused);
// site is the call site of the instruction in kernel code.
void barrier(int id, int count, bool wait, bool all_threads, const void* site) {
  // An arrival is checked first, then recorded in its warp's partial mask, then counted, and the
  // lane suspends only if it waits and its own arrival did not complete the instance.
  Thread& t = checked_current_thread("a barrier");
  BlockState& b = *t.state.block;
  // A lambda, so that the text is formatted just when a report needs it and not on each arrival.
  const auto instruction = [&] { return barrier_instruction(wait, id, count, all_threads); };
  if (id < 0 || id >= kNamedBarrierCount)
    misuse(instruction() + ": barrier id outside 0.." + std::to_string(kNamedBarrierCount - 1));
  // Completion is counted in whole warps of 32, so a count such as 48 could never be met exactly.
  if (!all_threads && (count <= 0 || count % kWarpSize != 0))
    misuse(instruction() + ": the thread count must be a positive multiple of the warp size");

  NamedBarrier& bar = b.barriers[id];
  // For __syncthreads this is the size in full warps, so a block of 40 threads in two warps
  // expects 64. A counted barrier on the same id with the same number therefore joins the same
  // instance instead of being rejected.
  const int expected = all_threads ? b.warp_count * kWarpSize : count;
  if (bar.expected == 0) {
    bar.expected = expected;
  } else if (bar.expected != expected) {
    misuse(instruction() + ": the running instance of barrier " + std::to_string(id) +
           " expects " + std::to_string(bar.expected) + " threads");
  }
  // The flag is set by any __syncthreads arrival and stays until the reset, so from then on the
  // instance completes by live warps and not by its count.
  if (all_threads) bar.all_threads = true;

  const std::uint32_t lane_bit = 1u << t.state.lane;
  const int warp = t.state.warp;
  // This can happen after bar.arrive, which lets a lane run on and reach the barrier again while
  // other lanes of its warp have yet to arrive.
  if (bar.partial[warp] & lane_bit)
    misuse(instruction() + ": lane arrives twice before the rest of its warp arrived once");
  // The first lane of the warp fixes the call site and the wait flag, and the lanes after it are
  // compared with them. Different warps may arrive from different places, one with bar.arrive and
  // another with bar.sync, because both values are kept per warp.
  if (bar.partial[warp] == 0) {
    bar.site[warp] = site;
    bar.waits[warp] = wait;
  } else if (bar.site[warp] != site || bar.waits[warp] != wait) {
    misuse(instruction() + " (call site " + site_text(site) + ") by a diverged warp: lanes " +
           lane_list(bar.partial[warp]) + " of warp " + std::to_string(warp) + " arrived at " +
           barrier_instruction(bar.waits[warp], id, count, all_threads) + " from call site " +
           site_text(bar.site[warp]) + " (an aligned barrier must be the same instruction for "
           "the whole warp)");
  }
  bar.partial[warp] |= lane_bit;

  // Read before the arrival is counted: complete_if_done may reset the barrier and advance the
  // generation, and the comparison below is how the completing lane learns that it must not
  // suspend.
  const std::uint64_t generation = bar.generation;
  count_warp(b, bar, t.state.warp);
  complete_if_done(b, bar);
  if (!wait || bar.generation != generation) return;

  // The wait record is cleared before it is filled, so that no operand of an earlier collective or
  // barrier remains in it for a deadlock report.
  InstructionWait& w = t.instruction;
  w = InstructionWait{};
  w.generation = &bar.generation;
  w.from = generation;
  // The description takes its operands from the record and captures nothing, so it can be called
  // after the arrival has been left behind.
  w.describe = [](const InstructionWait& i) {
    return barrier_instruction(true, i.barrier_id, i.count, i.all_threads);
  };
  w.barrier_id = id;
  w.count = count;
  w.all_threads = all_threads;
  suspend(t);
}

// Lane j of a butterfly exchange as shfl.sync.bfly computes it, with the c operand that
// __shfl_xor_sync passes for a width: lanes past the caller's segment read the caller itself.
int butterfly_source(int lane, int lane_mask, int width) {
  // The mask of the segment bits is the warp size minus the width. Width 8 gives 24, binary 11000:
  // the two high bits of a lane number select the segment and the three low bits the place in it.
  const unsigned c = (static_cast<unsigned>(kWarpSize - width) << kSegmentShift) | kLaneField;
  const unsigned segmask = (c >> kSegmentShift) & kLaneField;
  const unsigned clamp = c & kLaneField;
  const unsigned max_lane = (static_cast<unsigned>(lane) & segmask) | (clamp & ~segmask);
  // With width 8, lane 10 and lane_mask 1, j is 11 and max_lane is 15, so lane 11 is read. With
  // lane 2 and lane_mask 8, j is 10 but max_lane is 7, so lane 2 gets its own value. In the other
  // direction lane 10 does read lane 2, as only the upper bound is tested.
  const unsigned j = static_cast<unsigned>(lane) ^ (static_cast<unsigned>(lane_mask) & kLaneField);
  return j <= max_lane ? static_cast<int>(j) : lane;
}

bool is_vote(RendezvousKind kind) {
  return kind == RendezvousKind::kVoteAll || kind == RendezvousKind::kVoteAny ||
         kind == RendezvousKind::kVoteBallot;
}

// The result of vote.sync in every lane: the ballot of the lanes whose predicate is true, or
// whether all / any of them hold it.
std::uint64_t vote_result(RendezvousKind kind, const std::uint64_t (&values)[kWarpSize],
                          unsigned mask) {
  // Bit l is set when lane l is in the mask and holds a nonzero value. If lanes 0 and 3 alone vote
  // true, the ballot is 9, "any" gives 1 and "all" gives 0, since "all" needs the ballot to equal
  // the mask.
  std::uint32_t ballot = 0;
  for (int l = 0; l < kWarpSize; ++l)
    if ((mask >> l & 1u) && values[l] != 0) ballot |= 1u << l;
  switch (kind) {
    case RendezvousKind::kVoteAll: return ballot == mask ? 1 : 0;
    case RendezvousKind::kVoteAny: return ballot != 0 ? 1 : 0;
    default: return ballot;
  }
}

// Lane j of an indexed exchange as shfl.sync.idx computes it, with the c operand that __shfl_sync
// passes for a width: the source lane within the caller's segment.
int indexed_source(int lane, int source_lane, int width) {
  const unsigned c = (static_cast<unsigned>(kWarpSize - width) << kSegmentShift) | kLaneField;
  const unsigned segmask = (c >> kSegmentShift) & kLaneField;
  const unsigned clamp = c & kLaneField;
  const unsigned min_lane = static_cast<unsigned>(lane) & segmask;
  const unsigned max_lane = min_lane | (clamp & ~segmask);
  // The source keeps just its bits within the segment and takes the segment from the caller, so it
  // wraps at the width. With width 8, lane 10 asking for source 3 reads lane 11, and asking for
  // source 9 reads lane 9, since 9 & 7 is 1.
  const unsigned j = min_lane | (static_cast<unsigned>(source_lane) & kLaneField & ~segmask);
  return j <= max_lane ? static_cast<int>(j) : lane;
}

// Each lane deposits its value in the warp's rendezvous. The last one to arrive computes the
// results of all lanes and goes on without suspending, while the others suspend and pick up their
// own result afterwards. A single 64-bit path serves all kinds, and the 32-bit entry points narrow
// the result.
std::uint64_t warp_collective(RendezvousKind kind, unsigned mask, std::uint64_t value,
                              int lane_mask, int width, const void* site) {
  Thread& t = checked_current_thread("a warp collective");
  BlockState& b = *t.state.block;
  Warp& w = b.warps[t.state.warp];
  // The instruction's text is built for reports only: shuffles are frequent.
  const auto instruction = [&] { return collective_instruction(kind, mask, lane_mask, width); };
  if (mask != kFullWarpMask) misuse(instruction() + ": only the full warp mask is simulated");
  // A power of two has a single bit set, so width & (width - 1) is 0 for 8 but 16 for 24. The
  // segment masks in the source functions are valid for such widths alone. Votes and __syncwarp
  // have no width operand and skip the test.
  if (kind != RendezvousKind::kSyncWarp && !is_vote(kind) &&
      (width < 1 || width > kWarpSize || (width & (width - 1)) != 0))
    misuse(instruction() + ": the width must be a power of two up to the warp size");
  if ((w.existing & mask) != mask)
    misuse(instruction() + ": the mask names lanes " + lane_list(mask & ~w.existing) +
           " that the block does not have");
  // Since the mask is always the full warp here, one exited lane is enough to make a later
  // collective of that warp a fault. Without this test the remaining lanes would wait for an
  // arrival that cannot come.
  if ((w.live & mask) != mask)
    misuse(instruction() + ": the mask names lanes " + lane_list(mask & ~w.live) +
           " that have exited");

  WarpRendezvous& rv = w.rendezvous;
  // An empty arrival mask means that no exchange is under way, so this lane's operands become the
  // reference for the lanes that follow.
  if (rv.arrived == 0) {
    rv.kind = kind;
    rv.mask = mask;
    rv.lane_mask = lane_mask;
    rv.width = width;
    rv.site = site;
  } else if (kind != RendezvousKind::kSyncWarp && rv.kind == kind && rv.site != site) {
    misuse(instruction() + " (call site " + site_text(site) + ") by a diverged warp: lanes " +
           lane_list(rv.arrived) + " of warp " + std::to_string(t.state.warp) +
           " wait at the same kind of shuffle from call site " + site_text(rv.site) +
           " (the lanes of a warp must meet at one shuffle)");
  } else if (rv.kind != kind || rv.mask != mask ||
             (kind != RendezvousKind::kSyncWarp && !is_vote(kind) &&
              ((kind != RendezvousKind::kShuffleIdx32 && rv.lane_mask != lane_mask) ||
               rv.width != width))) {
    misuse(instruction() + " while lanes " + lane_list(rv.arrived) + " of warp " +
           std::to_string(t.state.warp) + " wait at " +
           collective_instruction(rv.kind, rv.mask, rv.lane_mask, rv.width));
  }

  const int lane = t.state.lane;
  rv.values[lane] = value;
  // Kept per lane because the indexed shuffle lets each lane name its own source. The butterfly
  // uses the shared rv.lane_mask instead.
  rv.source_lane[lane] = lane_mask;
  rv.arrived |= 1u << lane;
  const std::uint64_t generation = rv.generation;
  if (rv.arrived == rv.mask) {
    // A vote has one answer for the whole warp, so it is computed once and copied to each lane's
    // result.
    const std::uint64_t vote = is_vote(kind) ? vote_result(kind, rv.values, rv.mask) : 0;
    // Results go to an array of their own, so values stays intact while other lanes' entries are
    // still being read from it.
    for (int l = 0; l < kWarpSize; ++l)
      rv.results[l] = kind == RendezvousKind::kSyncWarp ? 0
                      : is_vote(kind)                   ? vote
                      : kind == RendezvousKind::kShuffleIdx32
                          ? rv.values[indexed_source(l, rv.source_lane[l], rv.width)]
                          : rv.values[butterfly_source(l, rv.lane_mask, rv.width)];
    // Clearing arrived closes the exchange: the next collective starts afresh, and retire_lane no
    // longer sees lanes waiting. The old values may stay, since each lane overwrites its entry
    // before the next exchange can complete.
    rv.arrived = 0;
    rv.kind = RendezvousKind::kNone;
    ++rv.generation;
  } else {
    InstructionWait& iw = t.instruction;
    iw = InstructionWait{};
    iw.generation = &rv.generation;
    iw.from = generation;
    iw.describe = [](const InstructionWait& i) {
      return collective_instruction(i.kind, i.mask, i.lane_mask, i.width);
    };
    iw.kind = kind;
    iw.mask = mask;
    iw.lane_mask = lane_mask;
    iw.width = width;
    suspend(t);
  }
  // A lane that resumes late still finds its result here. The next exchange writes results only
  // once all 32 lanes have arrived, and this lane cannot arrive again before it has returned.
  return rv.results[lane];
}

}  // namespace

void retire_lane(Thread& t) {
  BlockState& b = *t.state.block;
  Warp& w = b.warps[t.state.warp];
  const std::uint32_t lane_bit = 1u << t.state.lane;
  // Tested while the lane still counts as live. The rendezvous needs this lane, so letting it exit
  // would leave the others suspended for good.
  if (w.rendezvous.arrived != 0 && (w.rendezvous.mask & lane_bit))
    misuse("exits while lanes " + lane_list(w.rendezvous.arrived) + " of warp " +
           std::to_string(t.state.warp) + " wait for it at " +
           collective_instruction(w.rendezvous.kind, w.rendezvous.mask, w.rendezvous.lane_mask,
                                  w.rendezvous.width));
  // The live mask and the warp count have to be updated before the loop, because count_warp and
  // complete_if_done decide by them.
  w.live &= ~lane_bit;
  if (w.live == 0) --b.live_warps;
  // All running barriers are visited, even those this warp never reached, because an exit can
  // complete them. With two warps, warp 0 counted at __syncthreads and the last lane of warp 1
  // exiting, live_warps drops to 1 and the instance is done.
  for (NamedBarrier& bar : b.barriers) {
    if (bar.expected == 0) continue;
    count_warp(b, bar, t.state.warp);
    complete_if_done(b, bar);
  }
}

// Runs of set bits are joined into ranges: 0x10f gives "0-3,8", a full mask gives "0-31" and an
// empty one "none".
std::string lane_list(std::uint32_t mask) {
  std::string text;
  for (int i = 0; i < kWarpSize;) {
    if (!(mask >> i & 1u)) {
      ++i;
      continue;
    }
    // j moves to the last set bit of the run, and the bound on j + 1 keeps the shift below 32.
    int j = i;
    while (j + 1 < kWarpSize && (mask >> (j + 1) & 1u)) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(i);
    if (j > i) text += "-" + std::to_string(j);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

namespace {

constexpr int kMaxDeadlockExtensions = 16;
// An entry is written once, before the count that makes it visible, and is not changed or removed
// afterwards. Readers can therefore go without the mutex.
struct DeadlockExtension {
  const void* key;
  std::string (*describe)(const BlockState& b);
};
// Serialises registrations, so that two threads cannot pick the same free slot or register the
// same key twice.
std::mutex deadlock_extension_mutex;
DeadlockExtension deadlock_extensions[kMaxDeadlockExtensions];
std::atomic<int> deadlock_extension_count{0};

}  // namespace

void on_deadlock_report(const void* key, std::string (*describe)(const BlockState& b)) {
  std::lock_guard<std::mutex> lock(deadlock_extension_mutex);
  const int count = deadlock_extension_count.load(std::memory_order_relaxed);
  // A key that is already registered is ignored and its first callback kept, so registering
  // repeatedly uses no further slots.
  for (int i = 0; i < count; ++i)
    if (deadlock_extensions[i].key == key) return;
  if (count == kMaxDeadlockExtensions) {
    std::fprintf(stderr, "vsim: too many deadlock report extensions\n");
    std::abort();
  }
  deadlock_extensions[count] = DeadlockExtension{key, describe};
  // The release store follows the write of the entry and pairs with the acquire load in
  // deadlock_report_extensions, so a reader that sees the new count also sees the complete entry.
  deadlock_extension_count.store(count + 1, std::memory_order_release);
}

std::string deadlock_report_extensions(const BlockState& b) {
  std::string text;
  const int count = deadlock_extension_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) text += deadlock_extensions[i].describe(b);
  return text;
}

std::string describe_deadlock(const BlockState& b) {
  int unfinished = 0;
  // A thread counts as unfinished while it has a context, and the rest of thread_count is reported
  // as exited.
  for (const Thread& t : b.threads) unfinished += t.context ? 1 : 0;
  std::string report = "deadlock: all " + std::to_string(unfinished) +
                       " unfinished threads are blocked and none can proceed (" +
                       std::to_string(b.thread_count - unfinished) + " exited)\n";

  // What each warp's blocked lanes wait on, lanes with the same wait grouped.
  for (int w = 0; w < b.warp_count; ++w) {
    // A vector searched linearly keeps the groups in the order of their lowest lane. Lanes fall
    // into one group when their wait texts are equal.
    std::vector<std::pair<std::string, std::uint32_t>> waits;
    for (int lane = 0; lane < kWarpSize; ++lane) {
      int i = w * kWarpSize + lane;
      // The last warp may be partly filled: with 40 threads, warp 1 stops at lane 8, where the
      // index reaches 40.
      if (i >= b.thread_count) break;
      const Thread& t = b.threads[i];
      if (!t.context) continue;
      std::string what = describe_wait(t);
      auto it = waits.begin();
      while (it != waits.end() && it->first != what) ++it;
      if (it == waits.end()) waits.emplace_back(std::move(what), 1u << lane);
      else it->second |= 1u << lane;
    }
    for (const auto& [what, lanes] : waits)
      report += "  warp " + std::to_string(w) + " lanes " + lane_list(lanes) + ": " + what + "\n";
  }

  // The state of every barrier with a running instance.
  for (int id = 0; id < kNamedBarrierCount; ++id) {
    const NamedBarrier& bar = b.barriers[id];
    if (bar.expected == 0) continue;
    report += "  barrier " + std::to_string(id) + ": " +
              std::to_string(bar.counted_warps * kWarpSize) + " of " +
              std::to_string(bar.expected) + " threads arrived";
    // Lanes that arrived in a warp not yet counted are missing from the total above, so they are
    // listed here with their warp.
    for (int w = 0; w < b.warp_count; ++w)
      if (bar.partial[w] != 0)
        report += "; warp " + std::to_string(w) + " only partly (lanes " +
                  lane_list(bar.partial[w]) + ")";
    std::uint32_t waiting = 0;
    for (const Thread& t : b.threads)
      if (t.context && t.instruction.generation != nullptr && t.instruction.barrier_id == id)
        waiting |= 1u << t.state.warp;
    report += "; waiting warps " + lane_list(waiting) + "\n";
  }
  report += deadlock_report_extensions(b);
  // Drops one final newline, whether it came from the lines above or from an extension.
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return report;
}

}  // namespace detail

// Each entry point takes its caller's return address as the identity of the instruction.
#define VSIM_CALL_SITE __builtin_return_address(0)

std::string lane_list(std::uint32_t mask) { return detail::lane_list(mask); }

// The call site comes from a macro because __builtin_return_address(0) must be evaluated in the
// entry point itself. In a helper function it would give a place inside this library, the same for
// different kernel calls.
void syncthreads() { detail::barrier(0, 0, true, true, VSIM_CALL_SITE); }

void bar_sync(int id, int thread_count) {
  detail::barrier(id, thread_count, true, false, VSIM_CALL_SITE);
}

// Differs from bar_sync in the wait flag alone: the arrival is counted and the lane runs on, even
// if the instance is still incomplete.
void bar_arrive(int id, int thread_count) {
  detail::barrier(id, thread_count, false, false, VSIM_CALL_SITE);
}

void syncwarp(unsigned mask) {
  detail::warp_collective(detail::RendezvousKind::kSyncWarp, mask, 0, 0, kWarpSize,
                          VSIM_CALL_SITE);
}

std::uint32_t shfl_xor_sync_b32(unsigned mask, std::uint32_t value, int lane_mask, int width) {
  return static_cast<std::uint32_t>(detail::warp_collective(
      detail::RendezvousKind::kShuffle32, mask, value, lane_mask, width, VSIM_CALL_SITE));
}

// The source lane travels in the lane_mask parameter, which warp_collective stores separately for
// each lane.
std::uint32_t shfl_sync_b32(unsigned mask, std::uint32_t value, int source_lane, int width) {
  return static_cast<std::uint32_t>(detail::warp_collective(
      detail::RendezvousKind::kShuffleIdx32, mask, value, source_lane, width, VSIM_CALL_SITE));
}

// The predicate becomes 0 or 1 as the exchanged value, and the shared vote comes back as 0 or 1.
bool vote_all_sync(unsigned mask, bool predicate) {
  return detail::warp_collective(detail::RendezvousKind::kVoteAll, mask, predicate, 0,
                                 kWarpSize, VSIM_CALL_SITE) != 0;
}

bool vote_any_sync(unsigned mask, bool predicate) {
  return detail::warp_collective(detail::RendezvousKind::kVoteAny, mask, predicate, 0,
                                 kWarpSize, VSIM_CALL_SITE) != 0;
}

std::uint32_t vote_ballot_sync(unsigned mask, bool predicate) {
  return static_cast<std::uint32_t>(detail::warp_collective(
      detail::RendezvousKind::kVoteBallot, mask, predicate, 0, kWarpSize, VSIM_CALL_SITE));
}

std::uint64_t shfl_xor_sync_b64(unsigned mask, std::uint64_t value, int lane_mask, int width) {
  return detail::warp_collective(detail::RendezvousKind::kShuffle64, mask, value, lane_mask,
                                 width, VSIM_CALL_SITE);
}

#undef VSIM_CALL_SITE

}  // namespace vsim
