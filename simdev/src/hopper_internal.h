// Helpers shared by the sm_90a instruction models (hopper_*.cpp): fault reports and the checks
// of shared-window accesses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <driver_types.h>

#include "block.h"
#include "vsim/runtime.h"

namespace vsim::hopper_detail {

// Ends the block with "<instruction>: <detail>"; the runtime adds block and thread.
[[noreturn]] inline void fault(cudaError_t err, const char* instruction, const std::string& detail) {
  device_fault(err, std::string(instruction) + ": " + detail);
}

inline std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Whether shared addresses [addr, addr + bytes) lie inside the running block's dynamic shared
// memory.
inline bool inside_dynamic_smem(std::uint64_t addr, std::uint64_t bytes) {
  const std::uint64_t lo = dynamic_smem_address();
  return addr >= lo && addr + bytes <= lo + dynamic_smem_size();
}

// "the launched dynamic shared memory of 4096 bytes (shared addresses 0x400..0x13ff)"
inline std::string dynamic_smem_text() {
  const std::uint64_t lo = dynamic_smem_address(), size = dynamic_smem_size();
  return "the launched dynamic shared memory of " + std::to_string(size) +
         " bytes (shared addresses " + hex(lo) + ".." + hex(lo + size - 1) + ")";
}

// A shared access of `bytes` bytes at shared address `addr` must be `align`-aligned and lie
// inside the launched dynamic window.
inline void check_shared_access(const char* instruction, const char* what, std::uint32_t addr,
                                std::uint32_t bytes, std::uint32_t align) {
  if (addr % align != 0)
    fault(cudaErrorMisalignedAddress, instruction,
          std::string(what) + " shared address " + hex(addr) + " is not " +
              std::to_string(align) + "-byte aligned");
  if (!inside_dynamic_smem(addr, bytes))
    fault(cudaErrorIllegalAddress, instruction,
          std::string(what) + " shared address " + hex(addr) + " (+" + std::to_string(bytes) +
              " bytes) is outside " + dynamic_smem_text());
}

// "0x55d0c0ffee00": a call site in kernel code, for reports.
inline std::string site_text(const void* site) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", site);
  return text;
}

inline int block_thread_count() {
  const dim3& d = this_thread().block_dim;
  return static_cast<int>(d.x * d.y * d.z);
}

// ---------------------------------------------------------------- proxies
// Shared memory is written through the generic proxy (plain stores, stmatrix, and cp.async,
// which lands as the issuing thread's write) and read by warpgroup multiplies through the async
// proxy. A generic write is visible to the async proxy only after the writing thread's
// fence.proxy.async.shared::cta (and, for other threads, a barrier). The models record every
// generic write they make or see made (writer, the writer's fence count at that moment, the bytes
// written) per 4-byte word; a multiply checks the words it reads.
enum class GenericWrite : std::uint8_t { kNone, kStore, kStmatrix, kCpAsync };

const char* generic_write_name(GenericWrite how);

// The running block's record (hot paths look it up once and pass it on), and any block's.
struct ProxyState;
ProxyState& proxy_state();
ProxyState& proxy_state_of(BlockState& b);

// Records that [addr, addr + bytes) of the block's dynamic shared memory has just been written
// through the async proxy (a bulk copy landing): the bytes need no proxy fence before a multiply
// reads them, and no generic write of them is pending any more.
void record_async_write(ProxyState& s, std::uint32_t addr, std::uint32_t bytes);

// Records that block thread `writer` (linear index) has just written [addr, addr + bytes) of the
// dynamic shared memory through the generic proxy.
void record_generic_write(ProxyState& s, std::uint32_t addr, std::uint32_t bytes, int writer,
                          GenericWrite how);
inline void record_generic_write(std::uint32_t addr, std::uint32_t bytes, int writer,
                                 GenericWrite how) {
  record_generic_write(proxy_state(), addr, bytes, writer, how);
}

// fence.proxy.async of the calling thread.
void proxy_fence();

// What an async-proxy read of the 16 bytes `bits` at shared address addr (16-byte aligned) would
// miss: an unfenced generic write (writer and kind), or bytes that differ from what the recorded
// writes left (a plain store that no model saw). kNone with writer -1 when the read is ordered.
struct AsyncReadHazard {
  bool untracked = false;  // the bytes were changed by a store that no model recorded
  int writer = -1;         // the thread of an unfenced write
  GenericWrite how = GenericWrite::kNone;
  bool any() const { return untracked || writer >= 0; }
};
AsyncReadHazard async_read_hazard(ProxyState& s, std::uint32_t addr, const void* bits);

// A block's per-block state of an instruction model, created from the block (T(const BlockState&))
// on first use and destroyed with the block's other slots; unlike block_local it may name a block
// other than the running one.
template <class T>
T& block_local_of(BlockState& b) {
  static const char key = 0;
  for (const detail::Slot& s : b.slots)
    if (s.key == &key) return *static_cast<T*>(s.object);
  T* object = new T(b);
  b.slots.push_back(detail::Slot{&key, object, [](void* p) { delete static_cast<T*>(p); }});
  return *object;
}

// "thread (x,y,z)" of a block thread of the running block.
std::string block_thread_text(int linear_tid);

}  // namespace vsim::hopper_detail
