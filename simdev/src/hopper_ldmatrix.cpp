// ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16: a warp-collective load of four 8x8 matrices of
// 16-bit elements, each delivered transposed. Every lane deposits its row address; the last lane
// of the warp to arrive reads the 32 rows and hands every lane its four registers, and then the
// whole warp continues.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "hopper_internal.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

constexpr const char* kInstruction = "ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16";

struct Instance {
  const void* site = nullptr;  // call site of the first lane to arrive
  std::array<std::uint32_t, kWarpSize> addr{};
  std::array<std::array<std::uint32_t, ldsm::kMatrices>, kWarpSize> regs{};
  int arrived = 0;
  int left = 0;
  bool done = false;
};

struct WarpInstances {
  std::map<std::uint64_t, Instance> by_sequence;
};

struct BlockLoads {
  std::vector<WarpInstances> warps;
};

struct LaneCounter {
  std::uint64_t next = 0;
};

void perform(Instance& in) {
  std::array<std::array<std::uint16_t, ldsm::kRowElements>, kWarpSize> rows{};
  for (int lane = 0; lane < kWarpSize; ++lane)
    std::memcpy(rows[static_cast<std::size_t>(lane)].data(), shared_pointer(in.addr[lane]),
                ldsm::kRowBytes);
  for (int lane = 0; lane < kWarpSize; ++lane)
    for (int reg = 0; reg < ldsm::kMatrices; ++reg) {
      std::uint32_t value = 0;
      for (int half = 0; half < 2; ++half) {
        const ldsm::Source s = ldsm::x4_trans_source(lane, reg, half);
        value |= std::uint32_t{rows[static_cast<std::size_t>(s.address_lane)]
                                   [static_cast<std::size_t>(s.element)]}
                 << (16 * half);
      }
      in.regs[static_cast<std::size_t>(lane)][static_cast<std::size_t>(reg)] = value;
    }
}

}  // namespace

void ldmatrix_x4_trans(std::uint32_t smem_addr, std::uint32_t* r) {
  const void* site = __builtin_return_address(0);
  hopper_detail::check_shared_access(kInstruction, "row", smem_addr, ldsm::kRowBytes,
                                     ldsm::kRowBytes);
  const ThreadState& me = this_thread();
  const int threads = hopper_detail::block_thread_count();
  if ((me.warp + 1) * kWarpSize > threads)
    hopper_detail::fault(cudaErrorIllegalInstruction, kInstruction,
                         "warp " + std::to_string(me.warp) + " has fewer than 32 threads");

  auto& block = block_local<BlockLoads>();
  if (block.warps.empty()) block.warps.resize(static_cast<std::size_t>(threads / kWarpSize));
  auto& warp = block.warps[static_cast<std::size_t>(me.warp)];
  const std::uint64_t seq = thread_local_state<LaneCounter>().next++;
  Instance& in = warp.by_sequence[seq];
  if (in.arrived == 0) {
    in.site = site;
  } else if (in.site != site) {
    hopper_detail::fault(cudaErrorIllegalInstruction, kInstruction,
                         "executed by a diverged warp: lane " + std::to_string(me.lane) +
                             " of warp " + std::to_string(me.warp) + " reaches its ldmatrix " +
                             "number " + std::to_string(seq) + " at call site " +
                             hopper_detail::site_text(site) + ", the warp's first lanes at " +
                             hopper_detail::site_text(in.site));
  }
  in.addr[static_cast<std::size_t>(me.lane)] = smem_addr;
  if (++in.arrived == kWarpSize) {
    perform(in);
    in.done = true;
  } else {
    const int warp_index = me.warp;
    block_until([&in] { return in.done; },
                [&in, warp_index] {
                  return std::string(kInstruction) + " (warp " + std::to_string(warp_index) +
                         ": " + std::to_string(in.arrived) + " of 32 lanes arrived)";
                });
  }
  for (int reg = 0; reg < ldsm::kMatrices; ++reg)
    r[reg] = in.regs[static_cast<std::size_t>(me.lane)][static_cast<std::size_t>(reg)];
  if (++in.left == kWarpSize) warp.by_sequence.erase(seq);
}

}  // namespace vsim
