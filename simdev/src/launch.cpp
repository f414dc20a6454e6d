// The launch API of the simulated device: configuration checks as the CUDA runtime makes them,
// kernel attributes, device properties, and the pool of worker OS threads that runs the blocks.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Workers wait for a launch, take its blocks one at a time in linear order until none is left,
// and report back; the launching thread waits until all of them are done.
class WorkerPool {
 public:
  explicit WorkerPool(int workers) {
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  int size() const { return static_cast<int>(threads_.size()); }

  void run(detail::LaunchJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    ++job_generation_;
    busy_ = static_cast<int>(threads_.size());
    work_ready_.notify_all();
    all_done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      detail::LaunchJob* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || job_generation_ != seen; });
        if (stopping_) return;
        seen = job_generation_;
        job = job_;
      }
      for (;;) {
        if (job->aborted.load(std::memory_order_relaxed)) break;
        std::uint64_t block = job->next_block.fetch_add(1, std::memory_order_relaxed);
        if (block >= job->total_blocks) break;
        detail::run_block(*job, block);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) all_done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  detail::LaunchJob* job_ = nullptr;
  std::uint64_t job_generation_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
};

int default_workers() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(hw), 1, kMaxDefaultWorkers);
}

// One launch at a time: the simulated device has one synchronous stream.
std::mutex launch_mutex;
std::unique_ptr<WorkerPool> pool;
int requested_workers = 0;  // 0: the default

std::mutex properties_mutex;
int device_sm_count = kDefaultSmCount;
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
                   std::function<void()> body) {
  if (kernel_key == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (cudaError_t err = check_configuration(grid, block); err != cudaSuccess) return fail(err);
  if (dynamic_smem > kernel_max_dynamic_smem(kernel_key)) return fail(cudaErrorInvalidValue);
  // A launch from device code would wait for the worker it runs on.
  if (in_kernel()) return fail(cudaErrorNotSupported);

  detail::LaunchJob job;
  job.body = &body;
  job.grid = grid;
  job.block = block;
  job.dynamic_smem = dynamic_smem;
  job.total_blocks = std::uint64_t{grid.x} * grid.y * grid.z;

  std::lock_guard<std::mutex> lock(launch_mutex);
  if (!pool) pool = std::make_unique<WorkerPool>(requested_workers != 0 ? requested_workers
                                                                         : default_workers());
  pool->run(job);
  return cudaSuccess;
}

}  // namespace vsim
