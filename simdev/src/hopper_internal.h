// Helpers shared by the sm_90a instruction models (hopper_*.cpp): fault reports and the checks
// of shared-window accesses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <driver_types.h>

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

inline int block_thread_count() {
  const dim3& d = this_thread().block_dim;
  return static_cast<int>(d.x * d.y * d.z);
}

}  // namespace vsim::hopper_detail
