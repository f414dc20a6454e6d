// The launch API of the simulated device: configuration checks as the CUDA runtime makes them,
// kernel attributes, device properties, and the pool of worker OS threads that runs the blocks.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "block.h"

namespace vsim {
namespace {

constexpr unsigned kMaxBlockDimXY = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 2147483647u;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr int kMaxDefaultWorkers = 16;

// Workers sleep until a launch hands them its job, take its blocks one at a time in linear order
// until none is left, and report back; the launching thread waits until all of them are done.
// A launch wakes only as many workers as it has blocks, the most recently active first: a
// wake-up costs tens of microseconds, more for a worker that slept long.
class WorkerPool {
 public:
  explicit WorkerPool(int workers) : workers_(workers) {
    for (int i = 0; i < workers; ++i) {
      workers_[i].thread = std::thread([this, i] { work(i); });
      idle_.push_back(i);
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    for (Worker& w : workers_) {
      w.job = nullptr;  // the stop signal
      w.go.release();
    }
    for (Worker& w : workers_) w.thread.join();
  }

  int size() const { return static_cast<int>(workers_.size()); }

  // Launches are serialised, so every worker is idle when a launch starts.
  void run(detail::LaunchJob& job) {
    const int participants =
        static_cast<int>(std::min<std::uint64_t>(workers_.size(), job.total_blocks));
    std::unique_lock<std::mutex> lock(mutex_);
    busy_ = participants;
    for (int k = 0; k < participants; ++k) {
      Worker& w = workers_[idle_.back()];
      idle_.pop_back();
      w.job = &job;
      w.go.release();
    }
    all_done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  struct Worker {
    std::thread thread;
    std::binary_semaphore go{0};
    detail::LaunchJob* job = nullptr;
  };

  void work(int index) {
    Worker& me = workers_[index];
    for (;;) {
      me.go.acquire();
      detail::LaunchJob* job = me.job;
      if (job == nullptr) return;
      for (;;) {
        if (job->aborted.load(std::memory_order_relaxed)) break;
        std::uint64_t block = job->next_block.fetch_add(1, std::memory_order_relaxed);
        if (block >= job->total_blocks) break;
        detail::run_block(*job, block);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(index);
      if (--busy_ == 0) all_done_.notify_one();
    }
  }

  std::vector<Worker> workers_;
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::vector<int> idle_;  // a stack: the last worker to finish is woken first
  int busy_ = 0;           // workers of the running launch that have not finished
};

// The processors this process may run on (a CI container's CPU set is often smaller than the
// machine), at most kMaxDefaultWorkers.
int default_workers() {
  int available = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
  return std::clamp(available, 1, kMaxDefaultWorkers);
}

// One launch at a time: the simulated device has one synchronous stream.
std::mutex launch_mutex;
std::unique_ptr<WorkerPool> pool;
int requested_workers = 0;  // 0: the default

std::mutex properties_mutex;
int device_sm_count = kDefaultSmCount;
std::uint32_t smem_misalignment = 0;
std::unordered_map<const void*, std::size_t> max_dynamic_smem;

std::size_t kernel_max_dynamic_smem(const void* kernel_key) {
  std::lock_guard<std::mutex> lock(properties_mutex);
  auto it = max_dynamic_smem.find(kernel_key);
  return it == max_dynamic_smem.end() ? kDefaultMaxDynamicSmem : it->second;
}

cudaError_t check_configuration(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return cudaErrorInvalidConfiguration;
  if (block.x > kMaxBlockDimXY || block.y > kMaxBlockDimXY || block.z > kMaxBlockDimZ)
    return cudaErrorInvalidConfiguration;
  if (std::uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock)
    return cudaErrorInvalidConfiguration;
  if (grid.x > kMaxGridDimX || grid.y > kMaxGridDimYZ || grid.z > kMaxGridDimYZ)
    return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

cudaError_t fail(cudaError_t err) {
  detail::set_last_error(err);
  return err;
}

}  // namespace

int sm_count() {
  std::lock_guard<std::mutex> lock(properties_mutex);
  return device_sm_count;
}

void set_sm_count(int n) {
  if (n < 1) throw std::invalid_argument("vsim::set_sm_count: at least one multiprocessor");
  std::lock_guard<std::mutex> lock(properties_mutex);
  device_sm_count = n;
}

void set_dynamic_smem_misalignment(std::uint32_t bytes) {
  if (bytes % 16 != 0 || bytes > kMaxDynamicSmemMisalignment)
    throw std::invalid_argument(
        "vsim::set_dynamic_smem_misalignment: a multiple of 16 up to 1008 bytes");
  std::lock_guard<std::mutex> lock(properties_mutex);
  smem_misalignment = bytes;
}

std::uint32_t dynamic_smem_misalignment() {
  std::lock_guard<std::mutex> lock(properties_mutex);
  return smem_misalignment;
}

void set_worker_threads(int n) {
  if (n < 1) throw std::invalid_argument("vsim::set_worker_threads: at least one worker");
  std::lock_guard<std::mutex> lock(launch_mutex);
  requested_workers = n;
  if (pool && pool->size() != n) pool.reset();  // recreated at the next launch
}

int worker_threads() {
  std::lock_guard<std::mutex> lock(launch_mutex);
  return requested_workers != 0 ? requested_workers : default_workers();
}

cudaError_t func_set_attribute(const void* kernel_key, cudaFuncAttribute attr, int value) {
  if (kernel_key == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || static_cast<std::size_t>(value) > kMaxDynamicSmemOptIn)
        return fail(cudaErrorInvalidValue);
      {
        std::lock_guard<std::mutex> lock(properties_mutex);
        max_dynamic_smem[kernel_key] = static_cast<std::size_t>(value);
      }
      return cudaSuccess;
    default:
      return fail(cudaErrorInvalidValue);
  }
}

cudaError_t launch(const void* kernel_key, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t /*stream: the simulated device runs launches in call order*/,
                   std::function<void()> body, const char* kernel_name) {
  if (kernel_key == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (cudaError_t err = check_configuration(grid, block); err != cudaSuccess) return fail(err);
  if (dynamic_smem > kernel_max_dynamic_smem(kernel_key)) return fail(cudaErrorInvalidValue);
  // A launch from device code would wait for the worker it runs on.
  if (in_kernel()) return fail(cudaErrorNotSupported);

  detail::LaunchJob job;
  job.kernel_key = kernel_key;
  if (kernel_name != nullptr) job.kernel_name = kernel_name;
  detail::take_global_buffers(job);
  job.body = &body;
  job.grid = grid;
  job.block = block;
  job.dynamic_smem = dynamic_smem;
  job.dynamic_smem_address = kReservedSharedMemory + dynamic_smem_misalignment();
  job.total_blocks = std::uint64_t{grid.x} * grid.y * grid.z;

  std::lock_guard<std::mutex> lock(launch_mutex);
  if (job.total_blocks == 1) {
    // A single block runs on the calling thread, which then acts as a worker.
    detail::run_block(job, 0);
    return cudaSuccess;
  }
  if (!pool) pool = std::make_unique<WorkerPool>(requested_workers != 0 ? requested_workers
                                                                         : default_workers());
  pool->run(job);
  return cudaSuccess;
}

}  // namespace vsim
