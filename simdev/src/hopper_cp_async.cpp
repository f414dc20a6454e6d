// cp.async.cg.shared.global (16 bytes, optional src-size zero fill), commit_group, wait_group.
//
// Copies are recorded per thread at issue and land in shared memory only at the issuing
// thread's wait_group that covers them: until then shared memory keeps its old bytes, so a
// reader that skips the wait (or, in another thread, the barrier after it) sees stale data.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "hopper_internal.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

constexpr std::uint32_t kCopyBytes = 16;
constexpr const char* kIssue = "cp.async.cg.shared.global";
constexpr const char* kWait = "cp.async.wait_group";

struct Copy {
  std::uint32_t dst;
  const void* src;
  int src_bytes;
};

struct ThreadCopies {
  std::vector<Copy> uncommitted;
  std::deque<std::vector<Copy>> groups;  // committed, oldest first
};

// The issuing thread's generic-proxy write of the destination.
void land(const Copy& c) {
  char* dst = shared_pointer(c.dst);
  if (c.src_bytes > 0) std::memcpy(dst, c.src, static_cast<std::size_t>(c.src_bytes));
  std::memset(dst + c.src_bytes, 0, kCopyBytes - static_cast<std::size_t>(c.src_bytes));
  hopper_detail::record_generic_write(c.dst, kCopyBytes, this_thread().linear_tid,
                                      hopper_detail::GenericWrite::kCpAsync);
}

void check_at_exit() {
  auto& s = thread_local_state<ThreadCopies>();
  std::size_t pending = s.uncommitted.size();
  for (const auto& g : s.groups) pending += g.size();
  if (pending != 0)
    hopper_detail::fault(cudaErrorLaunchFailure, kIssue,
                         "thread exited with " + std::to_string(pending) +
                             " copies pending (" + std::to_string(s.groups.size()) +
                             " committed groups not waited for, " +
                             std::to_string(s.uncommitted.size()) + " copies not committed)");
}

ThreadCopies& state() {
  static const char exit_key = 0;
  static const bool registered = (on_thread_exit(&exit_key, &check_at_exit), true);
  (void)registered;
  return thread_local_state<ThreadCopies>();
}

}  // namespace

void cp_async_16(std::uint32_t smem_dst, const void* gmem_src, int src_bytes, const char* file,
                 int line) {
  if (src_bytes < 0 || src_bytes > static_cast<int>(kCopyBytes))
    hopper_detail::fault(cudaErrorIllegalInstruction, kIssue,
                         "src-size " + std::to_string(src_bytes) + " is outside 0..16");
  hopper_detail::check_shared_access(kIssue, "destination", smem_dst, kCopyBytes, kCopyBytes);
  if (reinterpret_cast<std::uintptr_t>(gmem_src) % kCopyBytes != 0)
    hopper_detail::fault(cudaErrorMisalignedAddress, kIssue,
                         "source address " +
                             hopper_detail::hex(reinterpret_cast<std::uintptr_t>(gmem_src)) +
                             " is not 16-byte aligned");
  if (src_bytes > 0)
    check_global_access(gmem_src, static_cast<std::size_t>(src_bytes), 1,
                        GlobalAccess::kAsyncCopySource, file, line);
  state().uncommitted.push_back(Copy{smem_dst, gmem_src, src_bytes});
}

void cp_async_commit_group() {
  auto& s = state();
  s.groups.push_back(std::move(s.uncommitted));
  s.uncommitted.clear();
}

void cp_async_wait_group(int pending) {
  if (pending < 0) hopper_detail::fault(cudaErrorIllegalInstruction, kWait, "negative group count");
  auto& s = state();
  while (s.groups.size() > static_cast<std::size_t>(pending)) {
    for (const Copy& c : s.groups.front()) land(c);
    s.groups.pop_front();
  }
}

}  // namespace vsim
