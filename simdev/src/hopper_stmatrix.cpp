// stmatrix.sync.aligned.m8n8.x4.shared.b16: a warp-collective store of four 8x8 matrices of
// 16-bit elements. Every lane deposits its row address and four registers; the last lane of the
// warp to arrive performs the stores, and then the whole warp continues.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "hopper_internal.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

constexpr const char* kInstruction = "stmatrix.sync.aligned.m8n8.x4.shared.b16";

struct Instance {
  const void* site = nullptr;  // call site of the first lane to arrive
  std::array<std::uint32_t, kWarpSize> addr{};
  std::array<std::array<std::uint32_t, stsm::kMatrices>, kWarpSize> regs{};
  int arrived = 0;
  int left = 0;
  bool done = false;
};

struct WarpInstances {
  std::map<std::uint64_t, Instance> by_sequence;
};

struct BlockStores {
  std::vector<WarpInstances> warps;
};

struct LaneCounter {
  std::uint64_t next = 0;
};

// Row j of matrix i is the generic-proxy write of lane 8i + j, which supplied its address.
void perform(const Instance& in, int warp) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    std::uint16_t row[stsm::kRowElements];
    for (int e = 0; e < stsm::kRowElements; ++e) {
      const stsm::Source s = stsm::x4_source(lane, e);
      row[e] = static_cast<std::uint16_t>(in.regs[s.lane][s.reg] >> (16 * s.half));
    }
    std::memcpy(shared_pointer(in.addr[lane]), row, stsm::kRowBytes);
    hopper_detail::record_generic_write(in.addr[lane], stsm::kRowBytes, warp * kWarpSize + lane,
                                        hopper_detail::GenericWrite::kStmatrix);
  }
}

}  // namespace

void stmatrix_x4(std::uint32_t smem_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
                 std::uint32_t r3) {
  const void* site = __builtin_return_address(0);
  hopper_detail::check_shared_access(kInstruction, "row", smem_addr, stsm::kRowBytes,
                                     stsm::kRowBytes);
  const ThreadState& me = this_thread();
  const int threads = hopper_detail::block_thread_count();
  if ((me.warp + 1) * kWarpSize > threads)
    hopper_detail::fault(cudaErrorIllegalInstruction, kInstruction,
                         "warp " + std::to_string(me.warp) + " has fewer than 32 threads");

  auto& block = block_local<BlockStores>();
  if (block.warps.empty()) block.warps.resize(static_cast<std::size_t>(threads / kWarpSize));
  auto& warp = block.warps[static_cast<std::size_t>(me.warp)];
  const std::uint64_t seq = thread_local_state<LaneCounter>().next++;
  Instance& in = warp.by_sequence[seq];
  if (in.arrived == 0) {
    in.site = site;
  } else if (in.site != site) {
    hopper_detail::fault(cudaErrorIllegalInstruction, kInstruction,
                         "executed by a diverged warp: lane " + std::to_string(me.lane) +
                             " of warp " + std::to_string(me.warp) + " reaches its stmatrix " +
                             "number " + std::to_string(seq) + " at call site " +
                             hopper_detail::site_text(site) + ", the warp's first lanes at " +
                             hopper_detail::site_text(in.site));
  }
  in.addr[static_cast<std::size_t>(me.lane)] = smem_addr;
  in.regs[static_cast<std::size_t>(me.lane)] = {r0, r1, r2, r3};
  if (++in.arrived == kWarpSize) {
    perform(in, me.warp);
    in.done = true;
  } else {
    const int warp_index = me.warp;
    block_until([&in] { return in.done; },
                [&in, warp_index] {
                  return std::string(kInstruction) + " (warp " + std::to_string(warp_index) +
                         ": " + std::to_string(in.arrived) + " of 32 lanes arrived)";
                });
  }
  if (++in.left == kWarpSize) warp.by_sequence.erase(seq);
}

}  // namespace vsim
