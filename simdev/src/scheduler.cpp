// Running a block: one fiber per CUDA thread on the worker's OS thread, resumed cooperatively by
// a scheduler loop until every fiber finished, a fault ended the block, or no fiber can proceed.
//
// The blocks of a cluster run together on one worker: each scheduler pass visits the CTAs in rank
// order, each CTA's fibers in its own order, and a fault or a deadlock ends the whole cluster.
//
// Resume order. Every pass of the scheduler visits the unfinished fibers in one fixed order and
// resumes each one whose wait is satisfied; a resumed fiber runs until its next wait. Blocks of
// even linear index visit their threads in ascending order, blocks of odd index in descending
// order, so a missing barrier shows up as a read of data not yet written in one of the two
// orders, whichever thread is the writer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "block.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Frames of fibers that never return leave their shadow poisoned; a later mapping at the same
// addresses must not inherit it.
#define VSIM_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define VSIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vsim {
namespace detail {
namespace {

// Each fiber's stack: kernels keep 128-float accumulators and CuTe objects on it.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
// Never-written shared memory reads as all-one bytes: NaN as float, half and bfloat16.
constexpr unsigned char kSharedGarbageByte = 0xff;

std::size_t page_bytes() {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vsim: %s\n", what);
  std::abort();
}

// Fiber stacks of one worker, mapped once and reused by every block it runs. Each stack has an
// inaccessible guard page below it, so an overflow is a crash rather than a silent overwrite.
class StackPool {
 public:
  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    for (void* m : mappings_) {
      VSIM_UNPOISON(static_cast<char*>(m) + page_bytes(), kFiberStackBytes);
      munmap(m, kFiberStackBytes + page_bytes());
    }
  }

  boost::context::stack_context stack(int index) {
    while (static_cast<int>(mappings_.size()) <= index) {
      void* m = mmap(nullptr, kFiberStackBytes + page_bytes(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) fatal("cannot map a fiber stack");
      if (mprotect(m, page_bytes(), PROT_NONE) != 0) fatal("cannot protect a fiber stack");
      mappings_.push_back(m);
    }
    boost::context::stack_context sctx;
    sctx.size = kFiberStackBytes;
    sctx.sp = static_cast<char*>(mappings_[index]) + page_bytes() + kFiberStackBytes;
    return sctx;
  }

 private:
  std::vector<void*> mappings_;
};

// Boost.Context stack allocator handing out a pooled stack; the pool keeps it after the fiber.
struct PooledStack {
  boost::context::stack_context sctx;
  boost::context::stack_context allocate() { return sctx; }
  void deallocate(boost::context::stack_context&) noexcept {}
};

// The shared window of a worker: the reserved area and the largest dynamic shared memory the
// device accepts, at the furthest place the misalignment setting can put it.
class SharedWindow {
 public:
  SharedWindow() {
    const std::size_t used =
        kReservedSharedMemory + kMaxDynamicSmemMisalignment + kMaxDynamicSmemOptIn;
    bytes_ = (used + kSharedWindowAlignment - 1) / kSharedWindowAlignment * kSharedWindowAlignment;
    void* m = mmap(nullptr, bytes_ + kSharedWindowAlignment, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fatal("cannot map the shared-memory window");
    mapping_ = m;
    auto addr = reinterpret_cast<std::uintptr_t>(m);
    addr = (addr + kSharedWindowAlignment - 1) / kSharedWindowAlignment * kSharedWindowAlignment;
    base_ = reinterpret_cast<char*>(addr);
    VSIM_UNPOISON(mapping_, bytes_ + kSharedWindowAlignment);
  }
  SharedWindow(const SharedWindow&) = delete;
  SharedWindow& operator=(const SharedWindow&) = delete;
  ~SharedWindow() { munmap(mapping_, bytes_ + kSharedWindowAlignment); }
  char* base() const { return base_; }

 private:
  void* mapping_ = nullptr;
  char* base_ = nullptr;
  std::size_t bytes_ = 0;
};

// Everything a worker OS thread keeps between the clusters it runs: a block state and a shared
// window per CTA of the largest cluster it has run (one for launches without clusters).
struct Worker {
  StackPool stacks;
  std::vector<std::unique_ptr<SharedWindow>> windows;
  std::vector<std::unique_ptr<BlockState>> blocks;
  ClusterState cluster;

  Worker() { reserve(1); }
  void reserve(int ctas) {
    while (static_cast<int>(blocks.size()) < ctas) {
      windows.push_back(std::make_unique<SharedWindow>());
      blocks.push_back(std::make_unique<BlockState>());
    }
  }
};

Worker& this_worker() {
  thread_local Worker worker;
  return worker;
}

thread_local Thread* running = nullptr;

// Checks run at every thread's exit, registered by the instruction models (a handful).
constexpr int kMaxExitChecks = 64;
struct ExitCheck {
  const void* key;
  void (*check)();
};
std::mutex exit_check_mutex;
ExitCheck exit_checks[kMaxExitChecks];
std::atomic<int> exit_check_count{0};

std::string block_text(const BlockState& b) {
  char text[64];
  std::snprintf(text, sizeof text, "block (%u,%u,%u)", b.block_idx.x, b.block_idx.y,
                b.block_idx.z);
  return text;
}

std::string thread_text(const Thread& t) {
  char text[64];
  std::snprintf(text, sizeof text, "thread (%u,%u,%u)", t.state.thread_idx.x,
                t.state.thread_idx.y, t.state.thread_idx.z);
  return text;
}

// The fiber's whole life: the kernel body, the exit checks, the exit bookkeeping. A fault
// unwinds to here (BlockAbort); the scheduler's destruction of a suspended fiber unwinds through
// here too (forced_unwind, which must reach Boost.Context's own entry).
boost::context::fiber thread_main(Thread& t, boost::context::fiber&& scheduler) {
  t.scheduler = std::move(scheduler);
  try {
    (*t.state.block->job->body)();
    run_thread_exit_checks();
    retire_lane(t);
    cluster_retire_thread(t);
  } catch (const BlockAbort&) {
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report_block_fault(*t.state.block, &t, cudaErrorLaunchFailure,
                       std::string("uncaught C++ exception: ") + e.what());
  } catch (...) {
    report_block_fault(*t.state.block, &t, cudaErrorLaunchFailure, "uncaught C++ exception");
  }
  t.exited = true;
  return std::move(t.scheduler);
}

// Block `rank` of cluster `cluster_id`: its index is the cluster's origin plus its place in the
// cluster (x fastest).
void init_block(BlockState& b, Worker& w, int rank, const LaunchJob& job, uint3 cluster_id) {
  const dim3 c = job.cluster;
  const auto r = static_cast<unsigned>(rank);
  b.cluster = &w.cluster;
  b.cluster_rank = rank;
  b.cluster_ctaid = uint3{r % c.x, r / c.x % c.y, r / (c.x * c.y)};
  b.cluster_id = cluster_id;
  b.job = &job;
  b.block_idx = uint3{cluster_id.x * c.x + b.cluster_ctaid.x, cluster_id.y * c.y + b.cluster_ctaid.y,
                      cluster_id.z * c.z + b.cluster_ctaid.z};
  const std::uint64_t linear_block =
      b.block_idx.x + std::uint64_t{job.grid.x} * (b.block_idx.y + std::uint64_t{job.grid.y} *
                                                                       b.block_idx.z);
  b.linear_block = linear_block;
  b.thread_count = static_cast<int>(job.block.x * job.block.y * job.block.z);
  b.warp_count = (b.thread_count + kWarpSize - 1) / kWarpSize;
  b.live_warps = b.warp_count;
  b.aborting = false;
  b.progress_hook = nullptr;
  b.progress_hook_count = 0;
  b.clock = 0;
  b.waiting_on_clock = false;
  b.window = w.windows[r]->base();
  b.smem_address = job.dynamic_smem_address;
  b.smem = b.window + b.smem_address;
  b.smem_size = job.dynamic_smem;
  std::memset(b.smem, kSharedGarbageByte, b.smem_size);

  for (int i = 0; i < b.warp_count; ++i) {
    int lanes = std::min(kWarpSize, b.thread_count - i * kWarpSize);
    std::uint32_t mask = lanes == kWarpSize ? kFullWarpMask : (1u << lanes) - 1u;
    b.warps[i] = Warp{};
    b.warps[i].existing = mask;
    b.warps[i].live = mask;
  }
  for (NamedBarrier& bar : b.barriers) bar = NamedBarrier{};

  b.threads.resize(b.thread_count);
  b.resume_order.resize(b.thread_count);
  const bool descending = linear_block % 2 == 1;
  for (int i = 0; i < b.thread_count; ++i) {
    Thread& t = b.threads[i];
    unsigned x = static_cast<unsigned>(i) % job.block.x;
    unsigned y = static_cast<unsigned>(i) / job.block.x % job.block.y;
    unsigned z = static_cast<unsigned>(i) / (job.block.x * job.block.y);
    t.state = ThreadState{uint3{x, y, z}, b.block_idx, job.block, job.grid, i,
                          i / kWarpSize, i % kWarpSize, &b};
    t.ready = nullptr;
    t.describe = nullptr;
    t.instruction = InstructionWait{};
    t.exited = false;
    t.cluster_arrived = false;
    t.cluster_phase = 0;
    t.griddep_waited = false;
    t.home = nullptr;
    t.slots.clear();
    const boost::context::stack_context stack = w.stacks.stack(rank * b.thread_count + i);
    t.stack_top = static_cast<const char*>(stack.sp);
    t.context = boost::context::fiber(
        std::allocator_arg, PooledStack{stack},
        [&t](boost::context::fiber&& scheduler) { return thread_main(t, std::move(scheduler)); });
    b.resume_order[i] = descending ? b.thread_count - 1 - i : i;
  }
  b.unfinished = b.thread_count;
}

void destroy_slots(std::vector<Slot>& slots) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) it->destroy(it->object);
  slots.clear();
}

// Ends the block: unwinds the fibers still suspended (after a fault or a deadlock), then
// destroys the instruction models' state.
void finish_block(BlockState& b) {
  for (Thread& t : b.threads) {
    if (!t.context) continue;
    running = &t;
    t.context = boost::context::fiber{};
    running = nullptr;
  }
  for (Thread& t : b.threads) destroy_slots(t.slots);
  destroy_slots(b.slots);
}

}  // namespace

Thread* current_thread() { return running; }

Thread& checked_current_thread(const char* what) {
  if (running == nullptr) {
    std::fprintf(stderr, "vsim: %s called outside a kernel\n", what);
    std::abort();
  }
  return *running;
}

std::string describe_wait(const Thread& t) {
  if (t.instruction.generation != nullptr) return t.instruction.describe(t.instruction);
  if (t.describe == nullptr) return "not started";
  Thread* saved = running;
  running = const_cast<Thread*>(&t);
  std::string text = (*t.describe)();
  running = saved;
  return text;
}

void suspend(Thread& t) { t.scheduler = std::move(t.scheduler).resume(); }

void report_block_fault(BlockState& b, Thread* t, cudaError_t err, const std::string& report) {
  std::string text = block_text(b);
  if (t != nullptr) text += " " + thread_text(*t);
  text += ": " + report;
  std::fprintf(stderr, "vsim: %s\n", text.c_str());
  std::fflush(stderr);
  record_device_fault(err, text);
  abort_cluster(b);
}

void abort_cluster(BlockState& b) {
  b.aborting = true;
  if (b.cluster != nullptr) {
    b.cluster->aborting = true;
    for (int r = 0; r < b.cluster->size; ++r) b.cluster->ctas[r]->aborting = true;
  }
  const_cast<LaunchJob*>(b.job)->aborted.store(true, std::memory_order_relaxed);
}

void run_thread_exit_checks() {
  int count = exit_check_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) exit_checks[i].check();
}

namespace {

// One pass of a block's scheduler over its unfinished fibers (see the file comment). Returns
// whether a fiber ran; clock_pending is set when a wait that only the block clock holds up
// remains.
inline bool run_pass(BlockState& b, bool& clock_pending) {
  bool progress = false;
  for (int i : b.resume_order) {
    Thread& t = b.threads[i];
    if (!t.context) continue;
    ++b.clock;
    if (b.progress_hook != nullptr) {
      running = &t;
      b.progress_hook();
      for (int h = 1; h < b.progress_hook_count; ++h) b.more_progress_hooks[h - 1]();
      running = nullptr;
    }
    if (t.instruction.generation != nullptr) {
      if (*t.instruction.generation == t.instruction.from) continue;
      t.instruction.generation = nullptr;
    } else if (t.ready != nullptr) {
      running = &t;
      b.waiting_on_clock = false;
      bool ready = false;
      try {
        ready = (*t.ready)();
      } catch (const BlockAbort&) {
        // the condition reported a fault (device_fault) on behalf of its waiter
      }
      running = nullptr;
      clock_pending = clock_pending || (!ready && b.waiting_on_clock);
      if (b.aborting) break;
      if (!ready) continue;
      t.ready = nullptr;
      t.describe = nullptr;
    }
    running = &t;
    t.context = std::move(t.context).resume();
    running = nullptr;
    progress = true;
    if (!t.context) --b.unfinished;
    if (b.aborting) break;
  }
  return progress;
}

// Deadlock report of a cluster whose unfinished fibers are all blocked: each CTA's.
std::string describe_cluster_deadlock(const ClusterState& c) {
  std::string report = "deadlock of the cluster of " + std::to_string(c.size) +
                       " CTAs: every unfinished thread of the cluster is blocked\n";
  for (int r = 0; r < c.size; ++r) {
    const BlockState& b = *c.ctas[r];
    report += "CTA rank " + std::to_string(r) + ", " + block_text(b) + ": ";
    report += b.unfinished == 0 ? std::string("exited\n") : describe_deadlock(b) + "\n";
  }
  report += describe_cluster_barrier(c);
  return report;
}

}  // namespace

void run_cluster(const LaunchJob& job, std::uint64_t linear_cluster) {
  Worker& w = this_worker();
  const int size = job.cluster_size;
  w.reserve(size);
  const std::uint64_t nx = job.grid.x / job.cluster.x, ny = job.grid.y / job.cluster.y;
  const uint3 cluster_id{static_cast<unsigned>(linear_cluster % nx),
                         static_cast<unsigned>(linear_cluster / nx % ny),
                         static_cast<unsigned>(linear_cluster / (nx * ny))};
  ClusterState& c = w.cluster;
  c = ClusterState{};
  c.size = size;
  for (int r = 0; r < size; ++r) {
    c.ctas[r] = w.blocks[r].get();
    init_block(*c.ctas[r], w, r, job, cluster_id);
    c.total_threads += c.ctas[r]->thread_count;
  }
  begin_block_global_checks(job);

  if (size == 1) {
    // The common case, without the cluster's outer loop.
    BlockState& b = *c.ctas[0];
    while (b.unfinished > 0 && !b.aborting) {
      bool clock_pending = false;
      const bool progress = run_pass(b, clock_pending);
      if (!progress && !b.aborting && !clock_pending) {
        // Real hardware would hang here; the launch is reported as timed out instead.
        report_block_fault(b, nullptr, cudaErrorLaunchTimeout, describe_deadlock(b));
      }
    }
  } else {
    int unfinished = c.total_threads;
    while (unfinished > 0 && !c.aborting) {
      bool progress = false;
      bool clock_pending = false;
      unfinished = 0;
      for (int r = 0; r < size && !c.aborting; ++r) {
        BlockState& b = *c.ctas[r];
        if (b.unfinished == 0) continue;
        progress = run_pass(b, clock_pending) || progress;
        unfinished += b.unfinished;
      }
      if (!progress && !c.aborting && !clock_pending && unfinished > 0)
        report_block_fault(*c.ctas[0], nullptr, cudaErrorLaunchTimeout,
                           describe_cluster_deadlock(c));
    }
  }
  for (int r = 0; r < size; ++r) finish_block(*c.ctas[r]);
  flush_recorded_stores(job);
}

}  // namespace detail

// ---------------------------------------------------------------- builtins and hooks

bool in_kernel() { return detail::current_thread() != nullptr; }

ThreadState& this_thread() { return detail::checked_current_thread("a device builtin").state; }

void block_until(const std::function<bool()>& ready,
                 const std::function<std::string()>& describe) {
  detail::Thread& t = detail::checked_current_thread("block_until");
  if (ready()) return;
  t.ready = &ready;
  t.describe = &describe;
  detail::suspend(t);
}

void device_fault(cudaError_t err, const std::string& report) {
  detail::Thread* t = detail::current_thread();
  if (t == nullptr) {
    std::fprintf(stderr, "vsim: device fault outside a kernel: %s\n", report.c_str());
    std::abort();
  }
  detail::report_block_fault(t->home != nullptr ? *t->home : *t->state.block, t, err, report);
  throw detail::BlockAbort{};
}

void device_assert_fail(const char* file, int line, const char* expression) {
  detail::Thread& t = detail::checked_current_thread("device_assert_fail");
  char text[1024];
  std::snprintf(text, sizeof text, "Assertion failed (%s:%d): %s", file, line, expression);
  std::printf("%s\n", text);
  std::fflush(stdout);
  detail::record_device_fault(cudaErrorLaunchFailure, text);
  detail::abort_cluster(*t.state.block);
  throw detail::BlockAbort{};
}

void trap() { device_fault(cudaErrorLaunchFailure, "trap"); }

const char* fiber_stack_top() {
  return detail::checked_current_thread("fiber_stack_top").stack_top;
}

std::uint64_t block_clock() {
  BlockState& b = *detail::checked_current_thread("block_clock").state.block;
  b.waiting_on_clock = true;
  return b.clock;
}

void set_block_progress_hook(void (*hook)()) {
  BlockState& b = *detail::checked_current_thread("set_block_progress_hook").state.block;
  if (b.progress_hook == hook) return;
  for (int h = 1; h < b.progress_hook_count; ++h)
    if (b.more_progress_hooks[h - 1] == hook) return;
  if (b.progress_hook_count == kMaxProgressHooks) {
    std::fprintf(stderr, "vsim: more than %d block progress hooks\n", kMaxProgressHooks);
    std::abort();
  }
  if (b.progress_hook_count == 0) b.progress_hook = hook;
  else b.more_progress_hooks[b.progress_hook_count - 1] = hook;
  ++b.progress_hook_count;
}

char* dynamic_smem_base() {
  return detail::checked_current_thread("dynamic_smem_base").state.block->smem;
}

std::size_t dynamic_smem_size() {
  return detail::checked_current_thread("dynamic_smem_size").state.block->smem_size;
}

std::uint32_t dynamic_smem_address() {
  return detail::checked_current_thread("dynamic_smem_address").state.block->smem_address;
}

char* shared_pointer(std::uint32_t shared_address) {
  return detail::checked_current_thread("shared_pointer").state.block->window + shared_address;
}

namespace {

void* find_or_create(std::vector<detail::Slot>& slots, const void* key, void* (*create)(),
                     void (*destroy)(void*)) {
  for (const detail::Slot& s : slots)
    if (s.key == key) return s.object;
  void* object = create();
  slots.push_back(detail::Slot{key, object, destroy});
  return object;
}

}  // namespace

void* block_slot(const void* key, void* (*create)(), void (*destroy)(void*)) {
  detail::Thread& t = detail::checked_current_thread("block_slot");
  return find_or_create(t.state.block->slots, key, create, destroy);
}

void* thread_slot(const void* key, void* (*create)(), void (*destroy)(void*)) {
  detail::Thread& t = detail::checked_current_thread("thread_slot");
  return find_or_create(t.slots, key, create, destroy);
}

void on_thread_exit(const void* key, void (*check)()) {
  std::lock_guard<std::mutex> lock(detail::exit_check_mutex);
  int count = detail::exit_check_count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i)
    if (detail::exit_checks[i].key == key) return;
  if (count == detail::kMaxExitChecks) {
    std::fprintf(stderr, "vsim: too many thread-exit checks\n");
    std::abort();
  }
  detail::exit_checks[count] = detail::ExitCheck{key, check};
  detail::exit_check_count.store(count + 1, std::memory_order_release);
}

}  // namespace vsim
