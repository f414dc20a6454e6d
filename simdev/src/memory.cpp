// Global memory of the simulated device: the buffers that host threads register for their
// launches, and the check of every global access that kernel code makes through the architecture
// layer against the buffers of its launch.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "block.h"

namespace vsim {
namespace detail {

// Keeps each host thread's chain of registered buffers, copies it into a launch as sorted,
// disjoint address ranges, and tests kernel accesses against that copy. take_global_buffers has to
// run on the host thread that holds the registrations, because the chain is thread-local.
// begin_block_global_checks then resets the worker's last_global_hit before the fibers of a
// cluster run. check_global_access_slow either accepts an access, refilling last_global_hit where
// the job permits it, or ends the block with a fault that describes the nearest buffer.
thread_local GlobalHit last_global_hit;

namespace {

// The innermost registration alive on this host thread; each links to the one before it.
thread_local const GlobalBuffers* innermost_registration = nullptr;
std::atomic<bool> checks_on{true};

std::string hex(std::uintptr_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, v);
  return text;
}

const char* access_text(GlobalAccess kind) {
  switch (kind) {
    case GlobalAccess::kLoad: return "global load";
    case GlobalAccess::kStore: return "global store";
    case GlobalAccess::kAsyncCopySource: return "cp.async source read";
    case GlobalAccess::kBulkCopySource: return "cp.async.bulk source read";
  }
  return "global access";
}

// The file name of a source path, for reports.
const char* file_name(const char* path) {
  if (path == nullptr) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string range_text(const GlobalRange& r) {
  return "\"" + r.name + "\" [" + hex(r.lo) + ", " + hex(r.hi) + ") (" +
         std::to_string(r.hi - r.lo) + " bytes)";
}

// Where [lo, hi) lies against the buffer nearest to it.
std::string nearest_text(const std::vector<GlobalRange>& buffers, std::uintptr_t lo,
                         std::uintptr_t hi) {
  if (buffers.empty()) return "no device buffers are registered for this launch";
  const GlobalRange* best = nullptr;
  std::uintptr_t best_distance = std::numeric_limits<std::uintptr_t>::max();
  for (const GlobalRange& r : buffers) {
    // Zero means overlap. The added 1 ranks a buffer that merely touches the access behind one
    // that overlaps it: against [100, 200), an access [200, 204) has distance 1 and [196, 204) has
    // 0. On a tie the lower buffer stays.
    std::uintptr_t distance = 0;
    if (hi <= r.lo) distance = r.lo - hi + 1;
    else if (lo >= r.hi) distance = lo - r.hi + 1;
    if (distance < best_distance) {
      best_distance = distance;
      best = &r;
    }
  }
  const GlobalRange& r = *best;
  std::string where;
  if (lo >= r.hi) {
    where = std::to_string(lo - r.hi) + " bytes past the end of";
  } else if (hi <= r.lo) {
    where = std::to_string(r.lo - lo) + " bytes before the start of";
  } else if (lo < r.lo) {
    where = "starts " + std::to_string(r.lo - lo) + " bytes before";
  } else {
    where = "ends " + std::to_string(hi - r.hi) + " bytes past the end of";
  }
  return "outside every buffer of the launch; nearest: " + where + " " + range_text(r);
}

}  // namespace

void take_global_buffers(LaunchJob& job) {
  // The setting is copied once per launch, so a later set_memory_checks does not change a job
  // already prepared.
  job.memory_checks = checks_on.load(std::memory_order_relaxed);
  job.buffers.clear();
  if (!job.memory_checks) return;
  std::vector<GlobalRange> all;
  for (const GlobalBuffers* g = innermost_registration; g != nullptr; g = g->previous())
    for (const GlobalBuffer& b : g->buffers()) {
      if (b.bytes == 0) continue;
      const auto lo = reinterpret_cast<std::uintptr_t>(b.base);
      all.push_back(GlobalRange{lo, lo + b.bytes, b.name});
    }
  std::sort(all.begin(), all.end(),
            [](const GlobalRange& x, const GlobalRange& y) { return x.lo < y.lo; });
  // Overlapping registrations (views of one storage) are one buffer.
  for (GlobalRange& r : all) {
    // The strict comparison joins only ranges that share bytes: [100, 200) and [150, 300) become
    // [100, 300), while [300, 400) stays separate. An access crossing from one adjoining buffer
    // into the next is therefore still a fault.
    if (!job.buffers.empty() && r.lo < job.buffers.back().hi) {
      GlobalRange& last = job.buffers.back();
      last.hi = std::max(last.hi, r.hi);
      // The slashes make the search match whole names, so "a" is still added to "ab" but not to
      // "b/a".
      if (("/" + last.name + "/").find("/" + r.name + "/") == std::string::npos)
        last.name += "/" + r.name;
    } else {
      job.buffers.push_back(std::move(r));
    }
  }
}

void begin_block_global_checks(const LaunchJob& job) {
  // A range left by an earlier launch must not vouch for addresses in this one. With checks off,
  // the range spans the address space instead.
  last_global_hit = job.memory_checks
                        ? GlobalHit{}
                        : GlobalHit{0, std::numeric_limits<std::uintptr_t>::max()};
}



std::string kernel_text(const LaunchJob& job) {
  if (!job.kernel_name.empty()) return job.kernel_name;
  return "the kernel at " + hex(reinterpret_cast<std::uintptr_t>(job.kernel_key));
}

void check_global_access_slow(const void* p, std::size_t bytes, std::size_t align,
                              GlobalAccess kind, const char* file, int line) {
  Thread* t = current_thread();
  if (t == nullptr) {
    std::fprintf(stderr, "vsim: a global access check outside a kernel\n");
    std::abort();
  }
  const LaunchJob& job = *t->state.block->job;
  if (!job.memory_checks) return;
  const auto lo = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t hi = lo + bytes;
  // Called only on the fault paths, so an accepted access builds no strings.
  const auto what = [&] {
    return std::string(access_text(kind)) + " of " + std::to_string(bytes) + " bytes at " +
           hex(lo) + " (" + file_name(file) + ":" + std::to_string(line) + ") in " +
           kernel_text(job);
  };
  if (align > 1 && lo % align != 0)
    device_fault(cudaErrorMisalignedAddress,
                 what() + ": the address is not " + std::to_string(align) + "-byte aligned");
  // The last buffer starting at or below lo.
  auto it = std::upper_bound(job.buffers.begin(), job.buffers.end(), lo,
                             [](std::uintptr_t a, const GlobalRange& r) { return a < r.lo; });
  // The ranges are disjoint and sorted, so this predecessor is the only one that can contain lo.
  // If there is none, the access falls through to the fault at the end.
  if (it != job.buffers.begin()) {
    const GlobalRange& r = *std::prev(it);
    // With a buffer [100, 200), 4 bytes at 196 end at 200 and pass; 8 bytes there end at 204 and
    // fail.
    if (hi <= r.hi) {
      // Without the shortcut, last_global_hit is left alone and the access goes on to the overlap
      // test and the store recording below.
      if (job.global_hit_shortcut()) {
        last_global_hit = GlobalHit{r.lo, r.hi};
        return;
      }
      // The wait flag belongs to one thread, so a wait by one thread does not cover the accesses
      // of another.
      if (job.primary_stores != nullptr && !t->griddep_waited) {
        std::pair<std::uintptr_t, std::uintptr_t> written;
        if (overlaps_primary_stores(job, lo, hi, written))
          device_fault(cudaErrorLaunchFailure,
                       what() + " before the thread's griddepcontrol.wait: the bytes [" +
                           hex(written.first) + ", " + hex(written.second) +
                           ") of it were written by the preceding grid (" +
                           job.primary_stores->kernel_name +
                           "), which this dependent launch (programmatic stream serialization) "
                           "may overlap until the wait");
      }
      if (job.record_stores && kind == GlobalAccess::kStore) record_global_store(job, lo, hi);
      return;
    }
  }
  device_fault(cudaErrorIllegalAddress, what() + ": " + nearest_text(job.buffers, lo, hi));
}

}  // namespace detail

// The chain holds this object's own address, so it must stay in place while registered.
GlobalBuffers::GlobalBuffers(std::vector<GlobalBuffer> buffers)
    : buffers_(std::move(buffers)), previous_(detail::innermost_registration) {
  detail::innermost_registration = this;
}

GlobalBuffers::~GlobalBuffers() {
  // Ending out of order, or on another host thread, would leave the chain pointing at a destroyed
  // registration.
  if (detail::innermost_registration != this) {
    std::fprintf(stderr, "vsim: GlobalBuffers registrations must end in reverse order\n");
    std::abort();
  }
  detail::innermost_registration = previous_;
}

void set_memory_checks(bool on) { detail::checks_on.store(on, std::memory_order_relaxed); }

bool memory_checks() { return detail::checks_on.load(std::memory_order_relaxed); }

}  // namespace vsim
