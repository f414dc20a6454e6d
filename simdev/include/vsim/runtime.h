// The simulated device: a CPU runtime that executes CUDA kernel sources unchanged, one fiber per
// CUDA thread. Blocks run one at a time per worker OS thread (several workers in parallel), the
// blocks of a thread block cluster together on one worker; all fibers of a block (a cluster) run
// cooperatively on the same worker, switching only at synchronising points (barriers, shuffles,
// waits). This header is the runtime's whole public surface: the launch API
// used by the platform layer, the builtins behind the CUDA names (see cuda_sim.h), and the hooks
// on which the instruction models (hopper.h) are built.
//
// Scheduling. A block's scheduler visits its unfinished fibers in passes, always in the same
// order, and resumes each fiber whose wait is satisfied; the fiber runs until its next wait.
// Blocks of even linear index (x fastest) visit their threads in ascending linear order, blocks
// of odd index in descending order. Plain memory is coherent between the fibers of a block, so
// only this order decides what a racing read sees: a missing barrier shows up as a read of data
// not yet written in at least one of the two orders. Never-written dynamic shared memory reads
// as 0xff bytes (NaN as float, half and bfloat16).
//
// Faults end the block that raised them (with the other blocks of its cluster), unwinding all
// their fibers (destructors run), and later blocks of the launch are skipped. Codes: a device assertion (printf and trap on hardware),
// __trap and uncaught C++ exceptions cudaErrorLaunchFailure, a misused barrier or warp collective
// (a diverged warp included) cudaErrorIllegalInstruction, a global access outside the launch's
// buffers cudaErrorIllegalAddress (misaligned: cudaErrorMisalignedAddress), a deadlock (every
// unfinished fiber blocked; hardware would hang) cudaErrorLaunchTimeout. A fault unwinds as a C++ exception from the faulting call: code on the
// path from a kernel to a fault must not be noexcept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <driver_types.h>
#include <vector_types.h>

namespace vsim {

// ---------------------------------------------------------------- device properties
constexpr int kComputeCapabilityMajor = 9;
constexpr int kComputeCapabilityMinor = 0;
constexpr int kDefaultSmCount = 132;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kWarpSize = 32;
constexpr std::size_t kDefaultMaxDynamicSmem = 49152;   // without the opt-in attribute
constexpr std::size_t kMaxDynamicSmemOptIn = 232448;    // largest value the attribute accepts
// Thread block clusters: at most kMaxPortableClusterSize CTAs, kMaxClusterSize with the kernel
// attribute cudaFuncAttributeNonPortableClusterSizeAllowed (as on H100).
constexpr int kMaxPortableClusterSize = 8;
constexpr int kMaxClusterSize = 16;
// A block's shared window: its shared address 0 is kSharedWindowAlignment-aligned in host memory,
// so that pointer bits and shared-address bits agree below that alignment (CuTe swizzles pointer
// bits, the hardware shared addresses). The hardware reserves the first kReservedSharedMemory
// bytes of every block's window; the dynamic shared memory starts right behind them (the kernels
// have no static shared memory with a shared address), at shared address 1024.
constexpr std::size_t kSharedWindowAlignment = 4096;
constexpr std::uint32_t kReservedSharedMemory = 1024;
constexpr std::uint32_t kMaxDynamicSmemMisalignment = 1008;  // see set_dynamic_smem_misalignment

int sm_count();
void set_sm_count(int n);

// A test setting: later launches place the dynamic shared memory `bytes` further into the window
// than the hardware does (a multiple of 16 up to kMaxDynamicSmemMisalignment; 0 restores the
// hardware's place), so that a kernel's alignment assumptions can be seen to be checked. Values
// outside that set throw std::invalid_argument.
void set_dynamic_smem_misalignment(std::uint32_t bytes);
std::uint32_t dynamic_smem_misalignment();

// Worker OS threads that run blocks in parallel (default: the processors available to the
// process, at most 16). A launch of a single block runs on the calling thread instead.
// Both setters reject values below 1 with std::invalid_argument.
void set_worker_threads(int n);
int worker_threads();

// ---------------------------------------------------------------- launch API (host side)
// Runs the kernel to completion before returning (the simulated stream is synchronous).
// Launch-time errors (bad configuration, too much dynamic shared memory) are returned and also
// recorded as the last error, as the real runtime reports them right after a launch. Faults while
// the kernel runs (device assertion, deadlock, a misused instruction) are asynchronous on real
// hardware: here they are recorded as a pending device error that synchronize() returns (and
// clears), so the host learns of them at its next synchronising point and never silently; they
// do not change what launch() or get_last_error() return.
// kernel_name names the kernel in fault reports (nullptr: "the kernel at <address>").
cudaError_t launch(const void* kernel_key, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t stream, std::function<void()> body,
                   const char* kernel_name = nullptr);

// The launch attributes the simulated device models (cudaLaunchKernelEx's attribute list):
//   cluster: the cluster shape (cudaLaunchAttributeClusterDimension); 0x0x0 takes the kernel's
//     required shape (cudaFuncAttributeRequiredClusterWidth/Height/Depth), else no cluster.
//     Each grid dimension must be a multiple of the cluster's, the cluster at most
//     kMaxPortableClusterSize CTAs (kMaxClusterSize with the non-portable attribute); a
//     launch-attribute shape that differs from the kernel's required one is refused
//     (cudaErrorInvalidClusterSize for all of these). The CTAs of a cluster run at the same time,
//     on one worker: the scheduler's passes visit the CTAs in rank order, each in its own thread
//     order. Static __shared__ variables are storage of the worker, so the CTAs of a cluster would
//     share them: cluster kernels keep their shared data in the dynamic shared memory.
//   programmatic_stream_serialization (cudaLaunchAttributeProgrammaticStreamSerialization): the
//     launch is a dependent grid of the launch before it, which may start once that grid's CTAs
//     executed griddepcontrol.launch_dependents (or at its start, if it never does): until its
//     griddepcontrol.wait a thread must not read what the preceding grid writes. In the stress
//     mode (AsyncCopyLanding::kRandom, vsim/hopper.h) every launch records its global stores, and a
//     dependent launch's global read (load or copy source) or store that overlaps them before the
//     thread's griddepcontrol.wait is reported (cudaErrorLaunchFailure), as the read would see
//     the data from before the preceding grid ran. The check is the memory checker's
//     (set_memory_checks(false) turns it off too).
struct LaunchAttributes {
  dim3 cluster{0, 0, 0};
  bool programmatic_stream_serialization = false;
};

cudaError_t launch(const void* kernel_key, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t stream, std::function<void()> body, const char* kernel_name,
                   const LaunchAttributes& attributes);

// The launches that ran most recently (at most kLaunchLogSize, oldest first), each with its
// configuration and attributes as the launch took them, so that tests can see how host code
// launches its kernels. Launches refused at launch time are not in it.
struct LaunchRecord {
  std::string kernel_name;  // as given to the launch ("" for none)
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem;
  bool programmatic_stream_serialization;
  dim3 cluster;  // the cluster shape the launch ran with (1 x 1 x 1 without one)
};
constexpr std::size_t kLaunchLogSize = 16;
std::vector<LaunchRecord> recent_launches();

// The attributes of a cudaLaunchConfig_t: cudaLaunchAttributeIgnore, ClusterDimension and
// ProgrammaticStreamSerialization are taken, any other attribute is refused
// (cudaErrorNotSupported). Returns cudaSuccess or the error.
cudaError_t launch_attributes_of(const cudaLaunchConfig_t& config, LaunchAttributes& out);

template <class... Params, class... Args>
cudaError_t launch_named_kernel_ex(const char* kernel_name, const cudaLaunchConfig_t& config,
                                   void (*kernel)(Params...), Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count");
  LaunchAttributes attributes;
  if (cudaError_t err = launch_attributes_of(config, attributes); err != cudaSuccess) return err;
  auto params = std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...);
  return launch(reinterpret_cast<const void*>(kernel), config.gridDim, config.blockDim,
                config.dynamicSmemBytes, config.stream,
                [kernel, params]() mutable { std::apply(kernel, params); }, kernel_name,
                attributes);
}

// cudaLaunchKernelEx(&config, kernel, args...) of the simulated device.
template <class... Params, class... Args>
cudaError_t launch_kernel_ex(const cudaLaunchConfig_t& config, void (*kernel)(Params...),
                             Args&&... args) {
  return launch_named_kernel_ex(nullptr, config, kernel, std::forward<Args>(args)...);
}

template <class... Params, class... Args>
cudaError_t launch_named_kernel(const char* kernel_name, void (*kernel)(Params...), dim3 grid,
                                dim3 block, std::size_t dynamic_smem, cudaStream_t stream,
                                Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count");
  // The arguments are copied into the launch, as the real runtime copies them into the
  // kernel's parameter space.
  auto params = std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...);
  return launch(reinterpret_cast<const void*>(kernel), grid, block, dynamic_smem, stream,
                [kernel, params]() mutable { std::apply(kernel, params); }, kernel_name);
}

template <class... Params, class... Args>
cudaError_t launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  return launch_named_kernel(nullptr, kernel, grid, block, dynamic_smem, stream,
                             std::forward<Args>(args)...);
}

// ---------------------------------------------------------------- global memory (host side)
// The simulated device's memory is host memory, and a kernel may touch only the buffers that the
// launching host thread registered for it: the buffers of every GlobalBuffers object alive on
// that thread when the launch starts. Each global load, store and asynchronous copy that kernel
// code makes through the architecture layer is checked against them, as a memory sanitizer
// would: an access outside them, or not aligned to its size, ends the block with
// cudaErrorIllegalAddress (cudaErrorMisalignedAddress) and a report naming the kernel, block,
// thread, access, address, source line and the nearest buffer (its range and the distance).
// A launch without registered buffers may touch none. set_memory_checks(false) lets the accesses
// of later launches pass unchecked (the checker's cost can then be measured); the checks are on
// by default.
struct GlobalBuffer {
  std::string name;
  const void* base;
  std::size_t bytes;
};

class GlobalBuffers {
 public:
  explicit GlobalBuffers(std::vector<GlobalBuffer> buffers);
  ~GlobalBuffers();  // registrations end in reverse order of their start
  GlobalBuffers(const GlobalBuffers&) = delete;
  GlobalBuffers& operator=(const GlobalBuffers&) = delete;

  const std::vector<GlobalBuffer>& buffers() const { return buffers_; }
  const GlobalBuffers* previous() const { return previous_; }

 private:
  std::vector<GlobalBuffer> buffers_;
  const GlobalBuffers* previous_;
};

void set_memory_checks(bool on);
bool memory_checks();

// cudaFuncAttributeMaxDynamicSharedMemorySize, the required cluster shape
// (cudaFuncAttributeRequiredClusterWidth / Height / Depth, 0 or 1..kMaxClusterSize each; a launch
// checks them) and cudaFuncAttributeNonPortableClusterSizeAllowed (0 or 1).
cudaError_t func_set_attribute(const void* kernel_key, cudaFuncAttribute attr, int value);

// The last error is kept per host thread, as by the runtime; no error is sticky.
cudaError_t get_last_error();    // returns the last launch/attribute error and clears it
cudaError_t peek_at_last_error();
cudaError_t synchronize();       // the pending device error of an earlier fault (cleared), else cudaSuccess
const char* get_error_string(cudaError_t err);  // the CUDA runtime's texts
// Text of the fault behind the pending device error (the first fault since the last
// synchronize(); kept after it): "block (x,y,z) thread (x,y,z): <report>" for device_fault and
// deadlocks (without the thread), the assertion line without its newline for an assertion.
std::string last_fault_report();
void reset_device();             // clears the pending device error, the report and the last error

// ---------------------------------------------------------------- inside a kernel
struct BlockState;

struct ThreadState {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  int linear_tid;  // x + y * bx + z * bx * by
  int warp;        // linear_tid / 32
  int lane;        // linear_tid % 32
  BlockState* block;
};

bool in_kernel();         // true on a fiber of a running block
ThreadState& this_thread();

// Builtins behind __syncthreads, __syncwarp, __shfl_xor_sync, __shfl_sync, the warp votes
// (__all_sync, __any_sync, __ballot_sync) and named barriers.
// Barriers: ids 0..15; a count is a positive multiple of 32; arrivals count per warp (a warp
// counts 32 once all its live lanes arrived); one instance has one count. __syncthreads is
// bar.sync 0 without a count: all threads, and warps whose lanes all exited count as arrived.
// Warp collectives take the full mask only; all its lanes must exist, be live, and meet at the
// same instruction with the same operands (lane_mask, width).
//
// Convergence. bar.sync and bar.arrive are aligned instructions: every lane of a warp must execute
// the same one. The lanes of a warp must also meet at the same shuffle (the CUDA rule for
// __shfl_sync / __shfl_xor_sync; __syncwarp may be reached from different places). A warp whose
// lanes meet an instance from different instructions is diverged, a misuse. An instruction is
// identified by its call site in kernel code (the return address of the call into the simulated
// device: the wrappers in cuda_sim.h and the architecture layer are always inlined), since the
// lanes of a convergent warp run the same machine code.
void syncthreads();
void syncwarp(unsigned mask);
std::uint32_t shfl_xor_sync_b32(unsigned mask, std::uint32_t value, int lane_mask, int width);
std::uint64_t shfl_xor_sync_b64(unsigned mask, std::uint64_t value, int lane_mask, int width);
// Indexed shuffle (shfl.sync.idx) of a 32-bit value: every lane reads its source lane's value.
std::uint32_t shfl_sync_b32(unsigned mask, std::uint32_t value, int source_lane, int width);
// Warp votes (vote.sync.all / .any / .ballot): every lane gets the same answer over the
// predicates of all lanes.
bool vote_all_sync(unsigned mask, bool predicate);
bool vote_any_sync(unsigned mask, bool predicate);
std::uint32_t vote_ballot_sync(unsigned mask, bool predicate);
void bar_sync(int id, int thread_count);    // bar.sync id, n
void bar_arrive(int id, int thread_count);  // bar.arrive id, n

template <class T>
__attribute__((always_inline)) inline T shfl_xor_sync(unsigned mask, T value, int lane_mask,
                                                      int width = kWarpSize) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                "shuffle of a 4- or 8-byte value");
  if constexpr (sizeof(T) == 4) {
    std::uint32_t bits;
    __builtin_memcpy(&bits, &value, 4);
    bits = shfl_xor_sync_b32(mask, bits, lane_mask, width);
    __builtin_memcpy(&value, &bits, 4);
  } else {
    std::uint64_t bits;
    __builtin_memcpy(&bits, &value, 8);
    bits = shfl_xor_sync_b64(mask, bits, lane_mask, width);
    __builtin_memcpy(&value, &bits, 8);
  }
  return value;
}

// A device assertion: prints "Assertion failed (%s:%d): %s\n" to stdout (as device printf does),
// then traps as the real assertion does: records cudaErrorLaunchFailure ("unspecified launch
// failure") as the pending device error and ends the block.
[[noreturn]] void device_assert_fail(const char* file, int line, const char* expression);
// __trap: records cudaErrorLaunchFailure ("unspecified launch failure") and ends the block.
[[noreturn]] void trap();

// Global accesses of kernel code (the architecture layer's loads and stores, the sources of
// asynchronous copies): checks `bytes` bytes at p against the launch's buffers; `file` and `line`
// name the access in a report. The last buffer hit by the running block is checked inline.
enum class GlobalAccess : int { kLoad, kStore, kAsyncCopySource, kBulkCopySource };

namespace detail {
struct GlobalHit {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;  // [lo, hi): the buffer of the running block's last checked access
};
extern thread_local GlobalHit last_global_hit;
void check_global_access_slow(const void* p, std::size_t bytes, std::size_t align,
                              GlobalAccess kind, const char* file, int line);
}  // namespace detail

inline void check_global_access(const void* p, std::size_t bytes, std::size_t align,
                                GlobalAccess kind, const char* file, int line) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const detail::GlobalHit& hit = detail::last_global_hit;
  if (a >= hit.lo && a - hit.lo + bytes <= hit.hi - hit.lo && (a & (align - 1)) == 0) return;
  detail::check_global_access_slow(p, bytes, align, kind, file, line);
}

// ---------------------------------------------------------------- hooks for instruction models
// Suspends the calling fiber until ready() holds (returns at once if it holds already). The
// scheduler evaluates ready() between fibers as if on the waiting one (this_thread() is the
// waiter); both functions must stay valid while the caller waits, which they do as arguments.
// describe() names the wait for a deadlock report ("bar.sync 7, 256", "wgmma.wait_group 0" ...);
// it is called only when reporting.
void block_until(const std::function<bool()>& ready, const std::function<std::string()>& describe);

// Reports a misused instruction or an out-of-range access: prints the report together with the
// block and thread to stderr, records err as the pending device error and ends the block.
[[noreturn]] void device_fault(cudaError_t err, const std::string& report);

// The dynamic shared memory of the running block: exactly the launched size, at shared address
// dynamic_smem_address() (kReservedSharedMemory plus the misalignment setting).
char* dynamic_smem_base();
std::size_t dynamic_smem_size();
std::uint32_t dynamic_smem_address();
// The generic pointer of a shared address of the running block's window (no bounds check).
char* shared_pointer(std::uint32_t shared_address);

// Per-block and per-thread state of instruction models, created on first use and destroyed when
// the block ends (also after a fault). The key identifies the kind of state (use the address of
// a static object).
void* block_slot(const void* key, void* (*create)(), void (*destroy)(void*));
void* thread_slot(const void* key, void* (*create)(), void (*destroy)(void*));

template <class T>
T& block_local() {
  static const char key = 0;
  return *static_cast<T*>(block_slot(
      &key, [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); }));
}

template <class T>
T& thread_local_state() {
  static const char key = 0;
  return *static_cast<T*>(thread_slot(
      &key, [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); }));
}

// Lanes of a warp as a report names them: "0-15,17,20-31" ("none" for an empty mask).
std::string lane_list(std::uint32_t mask);

// The highest address (exclusive) of the calling fiber's stack: the frames of its kernel lie
// below it. Instruction models use it to snapshot a thread's registers (its live stack).
const char* fiber_stack_top();

// The running block's clock: the number of times its scheduler has visited one of its unfinished
// fibers (to resume it or to look at its wait). It advances while every fiber is blocked, so a
// block_until condition may wait for it; a condition that read the clock and does not hold yet is
// not a deadlock.
std::uint64_t block_clock();

// Makes the scheduler of the running block call hook at every visit of one of its fibers (see
// block_clock), as if on that fiber (this_thread() is the fiber visited), until the block ends.
// Up to kMaxProgressHooks different hooks per block, called in the order of their first
// registration (registering a hook again changes nothing); a hook must neither suspend nor fault.
constexpr int kMaxProgressHooks = 4;
void set_block_progress_hook(void (*hook)());

// Called when a fiber is about to exit (after the kernel body returns, on the exiting fiber);
// instruction models use it to report work left pending (cp.async groups, wgmma groups) through
// device_fault. Registered once per key (later registrations of a key are ignored); not called
// for fibers unwound by a fault.
void on_thread_exit(const void* key, void (*check)());

}  // namespace vsim
