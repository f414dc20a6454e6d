// Private to the simulated device's runtime: the state of a running block (its fibers, barriers,
// warps and instruction-model slots) and the worker that runs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/context/fiber.hpp>

#include "vsim/runtime.h"

namespace vsim {
namespace detail {

constexpr int kNamedBarrierCount = 16;
constexpr int kMaxClusterCtas = kMaxClusterSize;
constexpr int kMaxWarpsPerBlock = kMaxThreadsPerBlock / kWarpSize;
constexpr std::uint32_t kFullWarpMask = 0xffffffffu;

// Thrown on a fiber to end its block after a fault; caught at the fiber's entry.
struct BlockAbort {};

// A buffer the launch may touch, with the names of the registrations it merges (the same
// storage may be registered under several names).
struct GlobalRange {
  std::uintptr_t lo;
  std::uintptr_t hi;
  std::string name;
};

// The global stores of a launch, as disjoint sorted byte ranges [lo, hi) (recorded in the stress
// mode, for the launch that may follow it as a dependent grid).
struct StoreRanges {
  std::string kernel_name;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
};

// A launch as the workers see it: clusters (single blocks in a launch without a cluster shape)
// are taken in linear order from `next_cluster`, and the blocks of a cluster run together.
struct LaunchJob {
  const void* kernel_key = nullptr;
  std::string kernel_name;
  bool memory_checks = true;
  std::vector<GlobalRange> buffers;  // sorted by lo, disjoint
  const std::function<void()>* body = nullptr;
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem = 0;
  std::uint32_t dynamic_smem_address = 0;  // shared address of the dynamic shared memory
  std::uint64_t total_blocks = 0;
  dim3 cluster{1, 1, 1};             // the cluster shape (1x1x1 without one)
  bool explicit_cluster = false;     // launched with a cluster shape
  int cluster_size = 1;              // CTAs per cluster
  std::uint64_t total_clusters = 0;
  std::atomic<std::uint64_t> next_cluster{0};
  std::atomic<bool> aborted{false};  // a block faulted: the clusters not yet started are skipped
  // Programmatic dependent launch: the stores of this launch are recorded (the stress mode), and
  // the stores of the preceding grid that this dependent launch must not read before its
  // griddepcontrol.wait (nullptr: not a dependent launch, or nothing recorded).
  bool record_stores = false;
  const StoreRanges* primary_stores = nullptr;
  mutable std::mutex stores_mutex;
  mutable std::vector<std::pair<std::uintptr_t, std::uintptr_t>> stores;
  // Whether the global access checker's last-hit shortcut may be used (it is not while stores
  // are recorded or reads are checked against a primary grid's stores).
  bool global_hit_shortcut() const { return !record_stores && primary_stores == nullptr; }
};

struct ClusterState;

// An instruction model's per-block or per-thread state.
struct Slot {
  const void* key;
  void* object;
  void (*destroy)(void*);
};

enum class RendezvousKind {
  kNone,
  kSyncWarp,
  kShuffle32,
  kShuffle64,
  kShuffleIdx32,
  kVoteAll,
  kVoteAny,
  kVoteBallot,
};

struct Thread;

// The wait of a barrier or warp collective: until the instance's generation moves on. It is
// checked inline by the scheduler (the hot path) and described from its operands.
struct InstructionWait {
  const std::uint64_t* generation = nullptr;  // nullptr: not such a wait
  std::uint64_t from = 0;
  std::string (*describe)(const InstructionWait&) = nullptr;
  int barrier_id = -1;  // a bar.sync
  int count = 0;
  bool all_threads = false;
  RendezvousKind kind = RendezvousKind::kNone;  // a warp collective
  unsigned mask = 0;
  int lane_mask = 0;
  int width = 0;
};

// The fields a scheduler pass reads of every thread come first, in the thread's first cache line.
struct alignas(64) Thread {
  boost::context::fiber context;    // the suspended fiber (empty once it finished)
  // While blocked, one of two waits: a barrier's / collective's, or an instruction model's
  // (block_until: its condition and description, both living in the blocked fiber's frame).
  InstructionWait instruction;
  const std::function<bool()>* ready = nullptr;
  const std::function<std::string()>* describe = nullptr;
  boost::context::fiber scheduler;  // the worker's scheduler, resumed to suspend this fiber
  ThreadState state;
  const char* stack_top = nullptr;
  bool exited = false;
  bool cluster_arrived = false;   // barrier.cluster.arrive made, its wait not yet
  std::uint64_t cluster_phase = 0;  // the barrier.cluster phase it arrived in
  bool griddep_waited = false;    // griddepcontrol.wait passed
  BlockState* home = nullptr;     // its own block while it acts on a peer's (with_cluster_cta)
  std::vector<Slot> slots;
};

// One of the 16 hardware barriers. An instance starts at its first arrival and completes when
// its expected number of threads arrived, counted per warp.
struct NamedBarrier {
  int expected = 0;          // threads of the running instance; 0 while idle
  bool all_threads = false;  // bar.sync 0 without a count: exited warps count as arrived
  int counted_warps = 0;     // warps whose live lanes all arrived (32 threads each)
  std::uint64_t generation = 0;
  std::uint32_t partial[kMaxWarpsPerBlock] = {};  // lanes arrived of warps not yet counted
  // The instruction of each warp's first arriving lane (call site, bar.sync or bar.arrive): an
  // aligned instruction, the same for every lane of the warp.
  const void* site[kMaxWarpsPerBlock] = {};
  bool waits[kMaxWarpsPerBlock] = {};
};

// A warp-collective instruction: the lanes of the mask meet, exchange values, and leave.
struct WarpRendezvous {
  RendezvousKind kind = RendezvousKind::kNone;
  unsigned mask = 0;
  int lane_mask = 0;  // butterfly shuffles: the lane mask, the same in every lane
  int width = 0;
  const void* site = nullptr;  // call site of the first lane to arrive
  std::uint32_t arrived = 0;
  int source_lane[kWarpSize] = {};  // indexed shuffles: each lane's source lane operand
  std::uint64_t generation = 0;
  std::uint64_t values[kWarpSize] = {};
  std::uint64_t results[kWarpSize] = {};
};

struct Warp {
  std::uint32_t existing = 0;  // lanes that exist (a last partial warp has fewer)
  std::uint32_t live = 0;      // existing lanes that have not exited
  WarpRendezvous rendezvous;
};

}  // namespace detail

struct BlockState {
  const detail::LaunchJob* job = nullptr;
  std::uint64_t linear_block = 0;
  uint3 block_idx{};
  int thread_count = 0;
  int warp_count = 0;
  int live_warps = 0;  // warps with at least one live lane
  char* window = nullptr;  // shared address 0
  char* smem = nullptr;    // the dynamic shared memory
  std::uint32_t smem_address = 0;
  std::size_t smem_size = 0;
  bool aborting = false;
  void (*progress_hook)() = nullptr;  // set_block_progress_hook: the first hook
  void (*more_progress_hooks[kMaxProgressHooks - 1])() = {};  // the others, in order
  int progress_hook_count = 0;
  std::uint64_t clock = 0;             // block_clock: fiber visits of the scheduler
  bool waiting_on_clock = false;       // the wait condition being evaluated read the clock
  std::vector<detail::Thread> threads;
  std::vector<int> resume_order;
  detail::Warp warps[detail::kMaxWarpsPerBlock];
  detail::NamedBarrier barriers[detail::kNamedBarrierCount];
  std::vector<detail::Slot> slots;
  // The cluster the block belongs to (every block has one: a launch without a cluster shape
  // runs clusters of one block).
  detail::ClusterState* cluster = nullptr;
  int cluster_rank = 0;
  uint3 cluster_ctaid{};
  uint3 cluster_id{};
  int unfinished = 0;  // fibers that have not finished
};

namespace detail {

// The blocks of one cluster, run together by one worker, and the cluster barrier.
struct ClusterState {
  int size = 1;
  BlockState* ctas[kMaxClusterCtas] = {};
  bool aborting = false;
  // barrier.cluster: arrivals of the running phase (exited threads count as arrived)
  int total_threads = 0;
  int exited_threads = 0;
  int arrived = 0;
  int arrived_in[kMaxClusterCtas] = {};  // arrivals per CTA
  std::uint64_t generation = 0;
  const void* site[kMaxClusterCtas][kMaxWarpsPerBlock] = {};  // call site per warp of the phase
};

// barrier.cluster bookkeeping of an exiting thread (its exit counts as an arrival).
void cluster_retire_thread(Thread& t);

// Whether the cluster barrier of a blocked fiber's cluster is what it waits for, and its state.
std::string describe_cluster_barrier(const ClusterState& c);

// Store recording and the pre-wait check of dependent launches (the memory checker's slow path).
void record_global_store(const LaunchJob& job, std::uintptr_t lo, std::uintptr_t hi);
void flush_recorded_stores(const LaunchJob& job);
// Whether [lo, hi) overlaps the stores of the launch's primary grid; `written` is the overlap.
bool overlaps_primary_stores(const LaunchJob& job, std::uintptr_t lo, std::uintptr_t hi,
                             std::pair<std::uintptr_t, std::uintptr_t>& written);

// The running thread of this worker (nullptr outside a block's fibers).
Thread* current_thread();
Thread& checked_current_thread(const char* what);

// Suspends the running fiber until the scheduler resumes it.
void suspend(Thread& t);

// Records a fault of the running block: prints the report, makes err the pending device error
// (unless one is pending already) and marks the block and its launch as ending. Does not unwind.
void report_block_fault(BlockState& b, Thread* t, cudaError_t err, const std::string& report);

// Marks the block's cluster (and so every CTA of it) and its launch as ending.
void abort_cluster(BlockState& b);

// Lane exit bookkeeping of the barriers and warp collectives (runs on the exiting fiber).
void retire_lane(Thread& t);

// Runs one cluster of a launch (its blocks together) on the calling worker thread.
void run_cluster(const LaunchJob& job, std::uint64_t linear_cluster);

// The description of a blocked fiber's wait (an instruction model's is called as if on that
// fiber).
std::string describe_wait(const Thread& t);

// Deadlock report of a block whose unfinished fibers are all blocked.
std::string describe_deadlock(const BlockState& b);

// "0-15,17,20-31"
std::string lane_list(std::uint32_t mask);

// Lines that the instruction models add to a deadlock report (registered once per key, called
// with the deadlocked block; each returns "" or lines that end in '\n').
void on_deadlock_report(const void* key, std::string (*describe)(const BlockState& b));
std::string deadlock_report_extensions(const BlockState& b);

// Runs the registered thread-exit checks of the instruction models on the exiting fiber.
void run_thread_exit_checks();

// Global memory: the buffers registered on the launching thread, taken into the launch; the
// per-block reset of the checker's last hit (on the worker that runs the block).
void take_global_buffers(LaunchJob& job);
void begin_block_global_checks(const LaunchJob& job);
// "vesk_fwd_splitkv_mla_kernel" or "the kernel at 0x..."
std::string kernel_text(const LaunchJob& job);

// Error bookkeeping shared by the launch API and the fault paths.
void set_last_error(cudaError_t err);
void record_device_fault(cudaError_t err, const std::string& report);

}  // namespace detail
}  // namespace vsim
