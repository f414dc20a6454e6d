// The launch API of the simulated device: configuration checks as the CUDA runtime makes them,
// kernel attributes, device properties, and the pool of worker OS threads that runs the blocks.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "vsim/hopper.h"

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
        static_cast<int>(std::min<std::uint64_t>(workers_.size(), job.total_clusters));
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
        std::uint64_t cluster = job->next_cluster.fetch_add(1, std::memory_order_relaxed);
        if (cluster >= job->total_clusters) break;
        detail::run_cluster(*job, cluster);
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

// The cluster attributes of a kernel (cudaFuncAttributeRequiredCluster*, NonPortable...).
struct ClusterAttributes {
  unsigned required[3] = {0, 0, 0};
  bool non_portable = false;
};
std::unordered_map<const void*, ClusterAttributes> cluster_attributes;

ClusterAttributes kernel_cluster_attributes(const void* kernel_key) {
  std::lock_guard<std::mutex> lock(properties_mutex);
  auto it = cluster_attributes.find(kernel_key);
  return it == cluster_attributes.end() ? ClusterAttributes{} : it->second;
}

// The cluster shape of a launch as the runtime checks it (cudaErrorInvalidClusterSize for a
// shape the device cannot run).
cudaError_t cluster_shape(const void* kernel_key, dim3 grid, dim3 requested, dim3& shape,
                          bool& explicit_cluster) {
  const ClusterAttributes attrs = kernel_cluster_attributes(kernel_key);
  const bool kernel_has = attrs.required[0] != 0 || attrs.required[1] != 0 ||
                          attrs.required[2] != 0;
  if (kernel_has && (attrs.required[0] == 0 || attrs.required[1] == 0 || attrs.required[2] == 0))
    return cudaErrorInvalidClusterSize;  // all three zero or all three positive
  const bool launch_has = requested.x != 0 || requested.y != 0 || requested.z != 0;
  if (launch_has && (requested.x == 0 || requested.y == 0 || requested.z == 0))
    return cudaErrorInvalidClusterSize;
  if (kernel_has && launch_has &&
      (requested.x != attrs.required[0] || requested.y != attrs.required[1] ||
       requested.z != attrs.required[2]))
    return cudaErrorInvalidClusterSize;
  explicit_cluster = kernel_has || launch_has;
  shape = launch_has   ? requested
          : kernel_has ? dim3(attrs.required[0], attrs.required[1], attrs.required[2])
                       : dim3(1, 1, 1);
  const std::uint64_t size = std::uint64_t{shape.x} * shape.y * shape.z;
  const int limit = attrs.non_portable ? kMaxClusterSize : kMaxPortableClusterSize;
  if (size > static_cast<std::uint64_t>(limit)) return cudaErrorInvalidClusterSize;
  if (grid.x % shape.x != 0 || grid.y % shape.y != 0 || grid.z % shape.z != 0)
    return cudaErrorInvalidClusterSize;
  return cudaSuccess;
}

// The stores of the last launch (recorded in the stress mode), which a dependent launch that
// follows it must not touch before its griddepcontrol.wait; guarded by launch_mutex.
detail::StoreRanges last_launch_stores;

// The most recent launches, oldest first; guarded by launch_mutex.
std::deque<LaunchRecord> launch_log;

// Sorts and merges recorded store ranges.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> merged(
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.first <= out.back().second)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  return out;
}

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
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth: {
      if (value < 0 || value > kMaxClusterSize) return fail(cudaErrorInvalidValue);
      const int axis = attr - cudaFuncAttributeRequiredClusterWidth;
      std::lock_guard<std::mutex> lock(properties_mutex);
      cluster_attributes[kernel_key].required[axis] = static_cast<unsigned>(value);
      return cudaSuccess;
    }
    case cudaFuncAttributeNonPortableClusterSizeAllowed: {
      if (value != 0 && value != 1) return fail(cudaErrorInvalidValue);
      std::lock_guard<std::mutex> lock(properties_mutex);
      cluster_attributes[kernel_key].non_portable = value == 1;
      return cudaSuccess;
    }
    default:
      return fail(cudaErrorInvalidValue);
  }
}

cudaError_t launch_attributes_of(const cudaLaunchConfig_t& config, LaunchAttributes& out) {
  out = LaunchAttributes{};
  if (config.numAttrs != 0 && config.attrs == nullptr) return fail(cudaErrorInvalidValue);
  for (unsigned i = 0; i < config.numAttrs; ++i) {
    const cudaLaunchAttribute& a = config.attrs[i];
    switch (a.id) {
      case cudaLaunchAttributeIgnore:
        break;
      case cudaLaunchAttributeClusterDimension:
        out.cluster = dim3(a.val.clusterDim.x, a.val.clusterDim.y, a.val.clusterDim.z);
        break;
      case cudaLaunchAttributeProgrammaticStreamSerialization:
        out.programmatic_stream_serialization = a.val.programmaticStreamSerializationAllowed != 0;
        break;
      default:
        return fail(cudaErrorNotSupported);
    }
  }
  return cudaSuccess;
}

cudaError_t launch(const void* kernel_key, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t stream, std::function<void()> body, const char* kernel_name) {
  return launch(kernel_key, grid, block, dynamic_smem, stream, std::move(body), kernel_name,
                LaunchAttributes{});
}

cudaError_t launch(const void* kernel_key, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t /*stream: the simulated device runs launches in call order*/,
                   std::function<void()> body, const char* kernel_name,
                   const LaunchAttributes& attributes) {
  if (kernel_key == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (cudaError_t err = check_configuration(grid, block); err != cudaSuccess) return fail(err);
  dim3 cluster;
  bool explicit_cluster = false;
  if (cudaError_t err = cluster_shape(kernel_key, grid, attributes.cluster, cluster,
                                      explicit_cluster);
      err != cudaSuccess)
    return fail(err);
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
  job.cluster = cluster;
  job.explicit_cluster = explicit_cluster;
  job.cluster_size = static_cast<int>(cluster.x * cluster.y * cluster.z);
  job.total_clusters = job.total_blocks / static_cast<std::uint64_t>(job.cluster_size);
  job.record_stores = job.memory_checks && async_copy_landing() == AsyncCopyLanding::kRandom;

  std::lock_guard<std::mutex> lock(launch_mutex);
  if (launch_log.size() == kLaunchLogSize) launch_log.pop_front();
  launch_log.push_back(LaunchRecord{job.kernel_name, grid, block, dynamic_smem,
                                    attributes.programmatic_stream_serialization, cluster});
  if (attributes.programmatic_stream_serialization && job.memory_checks &&
      !last_launch_stores.ranges.empty())
    job.primary_stores = &last_launch_stores;
  if (job.total_clusters == 1) {
    // A single cluster runs on the calling thread, which then acts as a worker.
    detail::run_cluster(job, 0);
  } else {
    if (!pool) pool = std::make_unique<WorkerPool>(requested_workers != 0 ? requested_workers
                                                                           : default_workers());
    pool->run(job);
  }
  last_launch_stores.kernel_name = detail::kernel_text(job);
  last_launch_stores.ranges = merged(std::move(job.stores));
  return cudaSuccess;
}

std::vector<LaunchRecord> recent_launches() {
  std::lock_guard<std::mutex> lock(launch_mutex);
  return {launch_log.begin(), launch_log.end()};
}

}  // namespace vsim
