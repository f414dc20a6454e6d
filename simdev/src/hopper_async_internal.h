// Private to the bulk-copy models: the transaction barriers of a block and the landing of bulk
// copies into a block's shared memory, with its barrier's complete-tx. A copy names its target
// block, so that a copy into another block's shared memory (a multicast to the blocks of a
// cluster) is the same landing sent to each of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hopper_internal.h"

namespace vsim::hopper_detail {

// A bulk copy's bytes on their way into a block's shared memory.
struct BulkLanding {
  std::uint32_t dst = 0;             // shared address in the target block
  std::uint32_t bar = 0;             // the target block's mbarrier that the bytes complete on
  std::vector<unsigned char> bytes;  // as they land (swizzled already)
  std::string what;                  // the copy in reports: "cp.async.bulk.tensor.2d (f.cu:12)"
};

// Reads the box of a tile-mode tensor copy into a landing at shared address dst (as the swizzle
// places it) completing on barrier bar, checking the map, the instruction's rank, dst's alignment
// for the map's swizzle, and every source byte against the launch's buffers; the targets
// (check_bulk_target) are the caller's to check. A multicast reads once and sends to each.
BulkLanding read_tensor_box(int rank, std::uint32_t dst, const void* tensor_map,
                            const std::int32_t* coords, std::uint32_t bar, const char* file,
                            int line);

// Checks, on the issuing thread, that bar is a live barrier of `target` and that
// [dst, dst + bytes) lies in its dynamic shared memory, faulting with the instruction's name.
void check_bulk_target(BlockState& target, const char* instruction, std::uint32_t dst,
                       std::uint32_t bytes, std::uint32_t bar);

// Sends a checked landing to `target`: it lands (an async-proxy write of the bytes, then
// complete-tx of their count on the barrier) when the landing setting says, at the latest when a
// thread of the target block waits on the barrier and all its arrivals are in.
void send_bulk_landing(BlockState& target, BulkLanding landing);

// "the mbarrier at shared address 0x1400"
std::string mbarrier_text(std::uint32_t bar);

}  // namespace vsim::hopper_detail
