// The warp rendezvous of the warp-collective matrix instructions (ldmatrix, stmatrix): every lane
// deposits its row address and its registers; the last lane of the warp to arrive performs the
// instruction over all 32 lanes, and then the whole warp continues, each lane with its registers
// as the instruction left them. A lane that reaches the instruction from another call site than
// the warp's first lane is a diverged warp, which the instruction does not allow.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hopper_internal.h"
#include "vsim/runtime.h"

namespace vsim::hopper_detail {

constexpr int kMatrixRegisters = 4;  // .x4: four 8x8 matrices, one register each per lane

struct WarpMatrixOp {
  const void* site = nullptr;  // call site of the first lane to arrive
  std::array<std::uint32_t, kWarpSize> addr{};
  std::array<std::array<std::uint32_t, kMatrixRegisters>, kWarpSize> regs{};
  int arrived = 0;
  int left = 0;
  bool done = false;
};

// One instruction's state: the block's warps, each with its instances in flight by sequence
// number, and each thread's count of the instruction's executions (Tag keeps instructions apart).
template <class Tag>
struct WarpMatrixState {
  struct Warp {
    std::map<std::uint64_t, WarpMatrixOp> by_sequence;
  };
  std::vector<Warp> warps;
  struct LaneCounter {
    std::uint64_t next = 0;
  };
};

// Runs one lane's part of `instruction` ("row" addresses of row_bytes bytes each): deposits
// smem_addr and regs, and returns once perform(op, warp) has run over the whole warp, with regs
// replaced by the lane's registers after it.
template <class Tag, class Perform>
void warp_matrix_collective(const char* instruction, const char* name, const void* site,
                            std::uint32_t smem_addr, int row_bytes,
                            std::array<std::uint32_t, kMatrixRegisters>& regs, Perform&& perform) {
  check_shared_access(instruction, "row", smem_addr, row_bytes, row_bytes);
  const ThreadState& me = this_thread();
  const int threads = block_thread_count();
  if ((me.warp + 1) * kWarpSize > threads)
    fault(cudaErrorIllegalInstruction, instruction,
          "warp " + std::to_string(me.warp) + " has fewer than 32 threads");

  using State = WarpMatrixState<Tag>;
  auto& block = block_local<State>();
  if (block.warps.empty()) block.warps.resize(static_cast<std::size_t>(threads / kWarpSize));
  auto& warp = block.warps[static_cast<std::size_t>(me.warp)];
  const std::uint64_t seq = thread_local_state<typename State::LaneCounter>().next++;
  WarpMatrixOp& op = warp.by_sequence[seq];
  if (op.arrived == 0) {
    op.site = site;
  } else if (op.site != site) {
    fault(cudaErrorIllegalInstruction, instruction,
          "executed by a diverged warp: lane " + std::to_string(me.lane) + " of warp " +
              std::to_string(me.warp) + " reaches its " + name + " number " +
              std::to_string(seq) + " at call site " + site_text(site) +
              ", the warp's first lanes at " + site_text(op.site));
  }
  op.addr[static_cast<std::size_t>(me.lane)] = smem_addr;
  op.regs[static_cast<std::size_t>(me.lane)] = regs;
  if (++op.arrived == kWarpSize) {
    perform(op, me.warp);
    op.done = true;
  } else {
    const int warp_index = me.warp;
    block_until([&op] { return op.done; },
                [&op, warp_index, instruction] {
                  return std::string(instruction) + " (warp " + std::to_string(warp_index) +
                         ": " + std::to_string(op.arrived) + " of 32 lanes arrived)";
                });
  }
  regs = op.regs[static_cast<std::size_t>(me.lane)];
  if (++op.left == kWarpSize) warp.by_sequence.erase(seq);
}

}  // namespace vsim::hopper_detail
