// Programmatic dependent launches: griddepcontrol, the store record of a launch and the check of
// a dependent launch's accesses before its griddepcontrol.wait.
//
// The simulated stream runs launches one after the other, so a dependent grid never really
// overlaps the grid before it. What the overlap would break is checked instead: in the stress
// mode every launch records the byte ranges it stores to (the memory checker's slow path, which
// the recording launch always takes), and a launch with programmatic stream serialization
// checks every global access a thread makes before its griddepcontrol.wait against the record of
// the launch before it. The hardware may start the dependent grid as early as the preceding
// grid's griddepcontrol.launch_dependents (or, for a grid that never executes it, the
// preceding grid's exit; in both cases without making its stores visible), so any overlap with
// what the preceding grid writes is a race, wherever in the preceding grid the store was.
#include <algorithm>
#include <utility>

#include "block.h"
#include "vsim/cluster.h"

namespace vsim {
namespace detail {
namespace {

// A worker's recorded stores of the running launch, flushed into the job after each cluster.
thread_local std::vector<std::pair<std::uintptr_t, std::uintptr_t>> worker_stores;

}  // namespace

void record_global_store(const LaunchJob&, std::uintptr_t lo, std::uintptr_t hi) {
  // Consecutive stores of a thread are often adjacent: extend the last range.
  if (!worker_stores.empty()) {
    auto& last = worker_stores.back();
    if (lo <= last.second && hi >= last.first) {
      last.first = std::min(last.first, lo);
      last.second = std::max(last.second, hi);
      return;
    }
  }
  worker_stores.emplace_back(lo, hi);
}

void flush_recorded_stores(const LaunchJob& job) {
  if (worker_stores.empty()) return;
  std::lock_guard<std::mutex> lock(job.stores_mutex);
  job.stores.insert(job.stores.end(), worker_stores.begin(), worker_stores.end());
  worker_stores.clear();
}

bool overlaps_primary_stores(const LaunchJob& job, std::uintptr_t lo, std::uintptr_t hi,
                             std::pair<std::uintptr_t, std::uintptr_t>& written) {
  const auto& ranges = job.primary_stores->ranges;  // sorted, disjoint
  auto it = std::upper_bound(ranges.begin(), ranges.end(), lo,
                             [](std::uintptr_t a, const auto& r) { return a < r.second; });
  if (it == ranges.end() || it->first >= hi) return false;
  written = {std::max(it->first, lo), std::min(it->second, hi)};
  return true;
}

}  // namespace detail

void griddepcontrol_launch_dependents() {
  // The dependent grid's checks assume it started as early as the preceding grid did.
  (void)detail::checked_current_thread("griddepcontrol.launch_dependents");
}

void griddepcontrol_wait() {
  detail::checked_current_thread("griddepcontrol.wait").griddep_waited = true;
}

}  // namespace vsim
