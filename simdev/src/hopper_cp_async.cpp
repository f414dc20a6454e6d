// cp.async.cg.shared.global (16 bytes, optional src-size zero fill), commit_group, wait_group.
//
// Copies are recorded per thread at issue. By default each lands in shared memory only at the
// issuing thread's wait_group that covers it (the latest moment the hardware allows): until then
// shared memory keeps its old bytes, so a reader that skips the wait (or, in another thread, the
// barrier after it) sees stale data. The other landing modes move the landing earlier: at issue
// (the earliest moment), or, seeded, each copy at issue, at its wait or at a random scheduling
// point in between, so that a copy into a buffer that is still being read shows up too. A copy
// reads its source and writes its destination when it lands; the write is the issuing thread's
// generic-proxy write.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

#include "hopper_internal.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

constexpr std::uint32_t kCopyBytes = 16;
constexpr const char* kIssue = "cp.async.cg.shared.global";
constexpr const char* kWait = "cp.async.wait_group";
// A randomly placed landing comes within this many scheduler visits per block thread after the
// issue (about as many passes over the block), or at the wait if that comes first.
constexpr std::uint64_t kRandomHorizonPasses = 8;

std::mutex setting_mutex;
AsyncCopyLanding landing_setting = AsyncCopyLanding::kAtWait;
std::uint64_t landing_seed = 0;

struct Copy {
  std::uint32_t dst;
  const void* src;
  int src_bytes;
  bool landed;
};

struct BlockCopies;

// A thread's copies not yet retired by a covering wait, in issue order (serial numbers from
// first_serial on), and the serial number past each committed group. The block state that every
// copy needs is looked up once per thread.
struct ThreadCopies {
  bool bound = false;
  int tid = 0;
  BlockCopies* block = nullptr;
  hopper_detail::ProxyState* proxy = nullptr;
  char* window = nullptr;           // shared address 0
  std::uint32_t smem_lo = 0;        // the dynamic shared memory's shared addresses
  std::uint64_t smem_hi = 0;
  std::deque<Copy> copies;
  std::uint64_t first_serial = 0;
  std::uint64_t next_serial = 0;
  std::deque<std::uint64_t> group_ends;
  std::uint64_t committed_end = 0;
};

struct PendingLanding {
  std::uint64_t due;  // block_clock() at which it lands
  int thread;
  std::uint64_t serial;
  bool operator>(const PendingLanding& o) const { return due > o.due; }
};

// The block's landing mode, its random stream (seeded per block, so that a run does not depend
// on which worker runs which block) and the copies that land at a later block_clock().
struct BlockCopies {
  AsyncCopyLanding mode = AsyncCopyLanding::kAtWait;
  std::mt19937_64 rng;
  std::uint64_t horizon = 1;
  bool hooked = false;  // the scheduler calls land_due_copies
  std::priority_queue<PendingLanding, std::vector<PendingLanding>, std::greater<>> due;
  std::vector<ThreadCopies*> threads;

  BlockCopies() {
    std::lock_guard<std::mutex> lock(setting_mutex);
    mode = landing_setting;
    const ThreadState& me = this_thread();
    const std::uint64_t plane = std::uint64_t{me.grid_dim.x} * me.grid_dim.y;
    const std::uint64_t block =
        me.block_idx.x + std::uint64_t{me.grid_dim.x} * me.block_idx.y + plane * me.block_idx.z;
    std::seed_seq seq{static_cast<std::uint32_t>(landing_seed),
                      static_cast<std::uint32_t>(landing_seed >> 32),
                      static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32)};
    rng.seed(seq);
    const auto threads_per_block = static_cast<std::size_t>(hopper_detail::block_thread_count());
    horizon = kRandomHorizonPasses * threads_per_block;
    threads.assign(threads_per_block, nullptr);
  }
};

// The issuing thread's generic-proxy write of the destination.
void land(const ThreadCopies& issuer, Copy& c) {
  char* dst = issuer.window + c.dst;
  if (c.src_bytes > 0) std::memcpy(dst, c.src, static_cast<std::size_t>(c.src_bytes));
  std::memset(dst + c.src_bytes, 0, kCopyBytes - static_cast<std::size_t>(c.src_bytes));
  hopper_detail::record_generic_write(*issuer.proxy, c.dst, kCopyBytes, issuer.tid,
                                      hopper_detail::GenericWrite::kCpAsync);
  c.landed = true;
}

// Scheduler hook of blocks in the random mode: lands the copies that are due (on the scheduler's
// side; the copies' writer is their issuing thread).
void land_due_copies() {
  auto& block = block_local<BlockCopies>();
  const std::uint64_t now = block_clock();
  while (!block.due.empty() && block.due.top().due <= now) {
    const PendingLanding p = block.due.top();
    block.due.pop();
    ThreadCopies& th = *block.threads[static_cast<std::size_t>(p.thread)];
    if (p.serial < th.first_serial) continue;  // retired by its wait already
    Copy& c = th.copies[static_cast<std::size_t>(p.serial - th.first_serial)];
    if (!c.landed) land(th, c);
  }
}

void check_at_exit() {
  auto& s = thread_local_state<ThreadCopies>();
  const std::size_t pending = s.copies.size();
  const std::uint64_t uncommitted = s.next_serial - s.committed_end;
  if (pending != 0)
    hopper_detail::fault(cudaErrorLaunchFailure, kIssue,
                         "thread exited with " + std::to_string(pending) +
                             " copies pending (" + std::to_string(s.group_ends.size()) +
                             " committed groups not waited for, " + std::to_string(uncommitted) +
                             " copies not committed)");
}

ThreadCopies& state() {
  static const char exit_key = 0;
  static const bool registered = (on_thread_exit(&exit_key, &check_at_exit), true);
  (void)registered;
  ThreadCopies& s = thread_local_state<ThreadCopies>();
  if (!s.bound) {
    s.bound = true;
    s.tid = this_thread().linear_tid;
    s.block = &block_local<BlockCopies>();
    s.block->threads[static_cast<std::size_t>(s.tid)] = &s;
    s.proxy = &hopper_detail::proxy_state();
    s.window = shared_pointer(0);
    s.smem_lo = dynamic_smem_address();
    s.smem_hi = s.smem_lo + std::uint64_t{dynamic_smem_size()};
  }
  return s;
}

}  // namespace

void set_async_copy_landing(AsyncCopyLanding mode, std::uint64_t seed) {
  if (mode != AsyncCopyLanding::kAtWait && mode != AsyncCopyLanding::kAtIssue &&
      mode != AsyncCopyLanding::kRandom)
    throw std::invalid_argument("vsim::set_async_copy_landing: unknown mode");
  std::lock_guard<std::mutex> lock(setting_mutex);
  landing_setting = mode;
  landing_seed = seed;
}

AsyncCopyLanding async_copy_landing() {
  std::lock_guard<std::mutex> lock(setting_mutex);
  return landing_setting;
}

std::uint64_t async_copy_landing_seed() {
  std::lock_guard<std::mutex> lock(setting_mutex);
  return landing_seed;
}

void cp_async_16(std::uint32_t smem_dst, const void* gmem_src, int src_bytes, const char* file,
                 int line) {
  if (src_bytes < 0 || src_bytes > static_cast<int>(kCopyBytes))
    hopper_detail::fault(cudaErrorIllegalInstruction, kIssue,
                         "src-size " + std::to_string(src_bytes) + " is outside 0..16");
  ThreadCopies& s = state();
  if (smem_dst % kCopyBytes != 0 || smem_dst < s.smem_lo || smem_dst + kCopyBytes > s.smem_hi)
    hopper_detail::check_shared_access(kIssue, "destination", smem_dst, kCopyBytes, kCopyBytes);
  if (reinterpret_cast<std::uintptr_t>(gmem_src) % kCopyBytes != 0)
    hopper_detail::fault(cudaErrorMisalignedAddress, kIssue,
                         "source address " +
                             hopper_detail::hex(reinterpret_cast<std::uintptr_t>(gmem_src)) +
                             " is not 16-byte aligned");
  if (src_bytes > 0)
    check_global_access(gmem_src, static_cast<std::size_t>(src_bytes), 1,
                        GlobalAccess::kAsyncCopySource, file, line);
  s.copies.push_back(Copy{smem_dst, gmem_src, src_bytes, false});
  const std::uint64_t serial = s.next_serial++;
  BlockCopies& block = *s.block;
  switch (block.mode) {
    case AsyncCopyLanding::kAtWait:
      break;
    case AsyncCopyLanding::kAtIssue:
      land(s, s.copies.back());
      break;
    case AsyncCopyLanding::kRandom: {
      // At issue, at a random scheduling point before the wait, or at the wait, in equal shares.
      const std::uint64_t pick = block.rng() % 3;
      if (pick == 0) {
        land(s, s.copies.back());
      } else if (pick == 1) {
        if (!block.hooked) set_block_progress_hook(&land_due_copies);
        block.hooked = true;
        block.due.push(PendingLanding{block_clock() + 1 + block.rng() % block.horizon, s.tid,
                                      serial});
      }
      break;
    }
  }
}

void cp_async_commit_group() {
  auto& s = state();
  s.group_ends.push_back(s.next_serial);
  s.committed_end = s.next_serial;
}

void cp_async_wait_group(int pending) {
  if (pending < 0) hopper_detail::fault(cudaErrorIllegalInstruction, kWait, "negative group count");
  auto& s = state();
  while (s.group_ends.size() > static_cast<std::size_t>(pending)) {
    const std::uint64_t end = s.group_ends.front();
    s.group_ends.pop_front();
    while (s.first_serial < end) {
      Copy& c = s.copies.front();
      if (!c.landed) land(s, c);
      s.copies.pop_front();
      ++s.first_serial;
    }
  }
}

}  // namespace vsim
