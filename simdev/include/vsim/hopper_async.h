// The sm_90a bulk-copy machinery of the simulated device: transaction barriers (mbarrier), bulk
// copies (cp.async.bulk, cp.async.bulk.tensor through a tensor map), register reallocation
// (setmaxnreg) and warp election (elect.sync), as the PTX ISA defines them. The tensor maps they
// read are built on the host by tensor_map.h's twin of the driver's tiled encoder.
//
// Transaction barriers. An mbarrier is an 8-byte, 8-byte aligned object in the block's dynamic
// shared memory with a current phase, an expected and a pending arrival count and a transaction
// count (tx-count). init sets phase 0, both arrival counts to the given count and tx-count 0. An
// arrive decrements the pending count; expect-tx adds bytes to tx-count, a copy's complete-tx
// subtracts the bytes it landed. The phase completes when the pending count is 0 and tx-count is
// 0: the phase number advances, the pending count is reset to the expected count, and waiters of
// the completed phase go on. tx-count may be negative while arrivals are pending (a copy may land
// before its expect-tx); the models report, naming the barrier, the block and the thread:
//  * a phase whose arrivals are all in while tx-count is negative (more bytes landed than were
//    expected: the phase can never complete) and a tx-count outside +-(2^20 - 1);
//  * an arrive on a phase whose pending count is 0 already (more arrivals than expected);
//  * any use of an address that holds no barrier (never initialised, or invalidated), an address
//    that is not 8-byte aligned or not inside the dynamic shared memory;
//  * mbarrier.init of a live barrier whose current phase is in flight (arrivals or transactions
//    counted, or copies on their way), and mbarrier.inval with copies on their way;
//  * a wait that can never complete: the block's deadlock report names the waiters and lists
//    every barrier with its phase, counts and copies in flight.
// try_wait blocks until the phase completes (the hardware's time limit is never reached), except
// that in the kRandom landing setting it returns false at once now and then, at most once in a
// row per thread, so that a caller that does not loop is seen; test_wait never blocks, but a false answer lets the
// other threads run before the caller goes on (a spin loop on it makes progress), and a thread
// that spins on an unchanging barrier for kMbarrierSpinLimit answers is a deadlock.
//
// Bulk copies. cp.async.bulk (plain, 1-D) and cp.async.bulk.tensor (tile mode, 1-D to 5-D)
// read their global source when issued (the memory checker covers every byte they read) and
// land in shared memory later, through the async proxy, completing their bytes on the mbarrier
// named by the instruction. When they land follows the cp.async landing setting (hopper.h):
// kAtWait lands them as late as possible, when a thread looks at the barrier whose arrivals are
// all in (shared memory keeps its old bytes until then); kAtIssue at issue; kRandom each copy at
// issue, at a random scheduling point, or at the wait. An early landing into shared memory that
// an in-flight multiply reads is reported by the multiply's wait. Bulk-copied bytes need no
// fence.proxy.async before a multiply reads them (after the barrier wait); generic-proxy writes
// still do.
//
// Register reallocation. setmaxnreg.{inc,dec}.sync.aligned.u32 n: n a multiple of 8 in
// [24, 256], executed by every thread of a warpgroup at the same instruction with the same n;
// dec releases registers to the block's pool (n <= the warpgroup's current count), inc waits
// until the pool holds what it asks for (n >= current). A block starts with its launch register
// count per thread (set_launch_registers, or by default the largest multiple of 8 that lets the
// block fit the register file: min(kMaxRegistersPerThread, kRegistersPerBlock / threads)); the
// launch count times the block's threads must fit the kRegistersPerBlock of the register file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsim {

// ---------------------------------------------------------------- transaction barriers
constexpr std::uint32_t kMbarrierBytes = 8;
constexpr std::uint32_t kMbarrierAlignment = 8;
constexpr std::uint32_t kMbarrierMaxCount = (1u << 20) - 1;  // init count 1 .. 2^20 - 1
constexpr std::int64_t kMbarrierMaxTxCount = (1 << 20) - 1;  // |tx-count| bound
constexpr std::uint64_t kMbarrierSpinLimit = 1u << 16;

// The shared-address operand of each is the barrier's address. An arrive returns the state token
// of the phase it arrived on (for try_wait / test_wait); the parity forms name the phase by the
// parity of its number (0 for phase 0, 2, 4 ...): a wait for the parity of the current phase
// waits for it to complete, a wait for the other parity (the phase before) is satisfied.
void mbarrier_init(std::uint32_t bar, std::uint32_t count);    // mbarrier.init.shared::cta.b64
void mbarrier_inval(std::uint32_t bar);                        // mbarrier.inval.shared::cta.b64
std::uint64_t mbarrier_arrive(std::uint32_t bar);              // mbarrier.arrive.shared::cta.b64
std::uint64_t mbarrier_arrive_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes);
void mbarrier_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes);    // mbarrier.expect_tx
void mbarrier_complete_tx(std::uint32_t bar, std::uint32_t tx_bytes);  // mbarrier.complete_tx
bool mbarrier_try_wait(std::uint32_t bar, std::uint64_t state);
bool mbarrier_try_wait_parity(std::uint32_t bar, std::uint32_t parity);
bool mbarrier_test_wait(std::uint32_t bar, std::uint64_t state);
bool mbarrier_test_wait_parity(std::uint32_t bar, std::uint32_t parity);

// What a barrier holds, for tests (valid false: no barrier at that address).
struct MbarrierView {
  bool valid = false;
  std::uint64_t phase = 0;  // completed phases
  std::uint32_t expected = 0;
  std::uint32_t pending = 0;
  std::int64_t tx_count = 0;
  int copies_in_flight = 0;
};
MbarrierView mbarrier_view(std::uint32_t bar);

// ---------------------------------------------------------------- bulk copies
constexpr std::uint32_t kBulkCopyGranule = 16;        // plain bulk: size and addresses
constexpr std::uint32_t kBulkTensorDstAlignment = 128;  // tensor copies without swizzle
constexpr int kMaxTensorRank = 5;

// cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [dst], [src], bytes, [bar]
void cp_async_bulk_global_to_shared(std::uint32_t smem_dst, const void* gmem_src,
                                    std::uint32_t bytes, std::uint32_t bar,
                                    const char* file = nullptr, int line = 0);

// cp.async.bulk.tensor.{rank}d.shared::cluster.global.tile.mbarrier::complete_tx::bytes
//   [dst], [tensor_map, {coords[0], ..}], [bar]
// tensor_map points at a map made by tensor_map_encode_tiled (tensor_map.h).
void cp_async_bulk_tensor_global_to_shared(int rank, std::uint32_t smem_dst,
                                           const void* tensor_map, const std::int32_t* coords,
                                           std::uint32_t bar, const char* file = nullptr,
                                           int line = 0);

// ---------------------------------------------------------------- register reallocation
constexpr int kRegistersPerBlock = 65536;
constexpr int kMaxRegistersPerThread = 255;  // what a launch may give a thread
constexpr int kSetmaxnregMin = 24;
constexpr int kSetmaxnregMax = 256;
constexpr int kSetmaxnregGranule = 8;

// The launch register count per thread of later launches of the kernel (0: the default).
void set_launch_registers(const void* kernel_key, int registers_per_thread);
int launch_registers(const void* kernel_key, int block_threads);

void setmaxnreg_inc(int registers);  // setmaxnreg.inc.sync.aligned.u32
void setmaxnreg_dec(int registers);  // setmaxnreg.dec.sync.aligned.u32
int warpgroup_registers();           // the calling thread's warpgroup's current count

// ---------------------------------------------------------------- election
// elect.sync d|p, membermask (the full mask): every lane gets the elected lane; is_leader tells
// the elected one. The lowest lane is elected, except in the kRandom landing setting, which
// elects a random lane (the same in every lane), so that code that assumes lane 0 is seen.
std::uint32_t elect_sync(unsigned membermask, bool* is_leader);

}  // namespace vsim
