// setmaxnreg.{inc,dec}.sync.aligned.u32 (register reallocation between the warpgroups of a block)
// and elect.sync.
//
// A block holds its launch register count per thread, times its threads, from the register file.
// A warpgroup's dec gives (current - n) x 128 registers back to the block's pool, an inc takes
// (n - current) x 128 from it and waits until the pool holds them. Both are executed by all 128
// threads of the warpgroup at the same instruction with the same count: the k-th setmaxnreg of
// every thread of a warpgroup is one instance, applied once all 128 have reached it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "hopper_internal.h"
#include "vsim/hopper.h"
#include "vsim/hopper_async.h"

namespace vsim {
namespace {

using hopper_detail::fault;

constexpr const char* kInc = "setmaxnreg.inc.sync.aligned.u32";
constexpr const char* kDec = "setmaxnreg.dec.sync.aligned.u32";
constexpr int kWarpgroupThreads = 128;

std::mutex launch_registers_mutex;
// Built on first use, so it does not depend on the order of static initialization. Callers hold
// launch_registers_mutex for as long as they use the map or an iterator into it.
std::unordered_map<const void*, int>& launch_register_settings() {
  static std::unordered_map<const void*, int> settings;
  return settings;
}

// The first thread to arrive fills in inc, registers and site, and later ones are compared with
// them. The record must outlive its application, because waiting threads hold references to it
// until left reaches 128.
struct Instance {
  bool inc = false;
  int registers = 0;
  const void* site = nullptr;
  int arrived = 0;
  int left = 0;
  bool applied = false;
};

struct WarpgroupRegisters {
  int current = 0;
  // Two numbers can be open at once: a thread released from number k may reach k+1 before the
  // others have left k. Map nodes keep their addresses, so those references survive the insertion.
  std::map<std::uint64_t, Instance> open;  // by the threads' setmaxnreg number
};

struct BlockRegisters {
  int launch = 0;
  // Starts at zero, so an inc can draw only on what an earlier dec in the same block released, not
  // on registers the launch left unused.
  std::int64_t pool = 0;  // registers released by dec and not yet taken by inc
  std::vector<WarpgroupRegisters> warpgroups;

  explicit BlockRegisters(BlockState& b) {
    launch = launch_registers(b.job->kernel_key, b.thread_count);
    // Rounds up, so 130 threads get two entries. The partial one can be queried by
    // warpgroup_registers, but setmaxnreg faults on it.
    warpgroups.resize(static_cast<std::size_t>((b.thread_count + kWarpgroupThreads - 1) /
                                               kWarpgroupThreads));
    for (WarpgroupRegisters& wg : warpgroups) wg.current = launch;
  }
};

struct ThreadRegisters {
  std::uint64_t count = 0;  // setmaxnreg instructions executed
};

std::string name(bool inc) { return inc ? kInc : kDec; }

// Applies a complete instance if the pool allows it (an inc may have to wait).
bool try_apply(BlockRegisters& br, WarpgroupRegisters& wg, Instance& in) {
  // Each waiting thread evaluates this. The first to find the condition met moves the registers,
  // and the rest pass here.
  if (in.applied) return true;
  if (in.arrived < kWarpgroupThreads) return false;
  // Signed, so one subtraction from the pool serves both directions. A dec from 152 to 24 gives
  // (24 - 152) x 128 = -16384 and the pool grows by 16384; the reverse inc needs that many free.
  const std::int64_t delta = std::int64_t{in.registers - wg.current} * kWarpgroupThreads;
  if (in.inc && br.pool < delta) return false;
  br.pool -= delta;
  wg.current = in.registers;
  in.applied = true;
  return true;
}

// Validates the request, joins the warpgroup's instance with this thread's running number, then
// waits until try_apply succeeds. Faults come before the wait, so a mismatched thread is reported
// rather than left waiting for partners.
void setmaxnreg(bool inc, int registers, const void* site) {
  const std::string instruction = name(inc);
  if (registers % kSetmaxnregGranule != 0 || registers < kSetmaxnregMin ||
      registers > kSetmaxnregMax)
    fault(cudaErrorIllegalInstruction, instruction.c_str(),
          "register count " + std::to_string(registers) +
              " is not a multiple of 8 in 24..256");
  BlockState& b = *this_thread().block;
  BlockRegisters& br = hopper_detail::block_local_of<BlockRegisters>(b);
  // Multiplied in 64 bits because a count from set_launch_registers is not range-checked when
  // stored. The computed default fits by construction.
  const std::int64_t launched = std::int64_t{br.launch} * b.thread_count;
  if (launched > kRegistersPerBlock)
    fault(cudaErrorLaunchOutOfResources, instruction.c_str(),
          "the launch register count of " + std::to_string(br.launch) + " per thread for " +
              std::to_string(b.thread_count) + " threads (" + std::to_string(launched) +
              ") exceeds the " + std::to_string(kRegistersPerBlock) + " registers of the register file");
  const int t = this_thread().linear_tid;
  const int wg_index = t / kWarpgroupThreads;
  // With 200 threads, thread 130 is in warpgroup 1, which would need 256. Its rendezvous could
  // never collect 128 arrivals.
  if ((wg_index + 1) * kWarpgroupThreads > b.thread_count)
    fault(cudaErrorIllegalInstruction, instruction.c_str(),
          "warpgroup " + std::to_string(wg_index) + " of a block of " +
              std::to_string(b.thread_count) + " threads has fewer than 128 threads");
  WarpgroupRegisters& wg = br.warpgroups[static_cast<std::size_t>(wg_index)];
  auto& th = thread_local_state<ThreadRegisters>();
  // The thread's own count pairs it with its partners, so all threads of the warpgroup must make
  // these calls in the same sequence.
  const std::uint64_t k = th.count++;
  auto [it, fresh] = wg.open.try_emplace(k);
  Instance& in = it->second;
  if (fresh) {
    in.inc = inc;
    in.registers = registers;
    in.site = site;
  } else if (in.inc != inc || in.registers != registers || in.site != site) {
    fault(cudaErrorIllegalInstruction, instruction.c_str(),
          hopper_detail::block_thread_text(t) + " executes " + instruction + " " +
              std::to_string(registers) + " at call site " + hopper_detail::site_text(site) +
              " as its setmaxnreg number " + std::to_string(k) + ", which other threads of warpgroup " +
              std::to_string(wg_index) + " executed as " + name(in.inc) + " " +
              std::to_string(in.registers) + " at call site " + hopper_detail::site_text(in.site) +
              " (the whole warpgroup executes the same setmaxnreg)");
  }
  // Only the last arrival compares with wg.current. By then the value is settled, since every
  // thread has left the previous instance and that one was therefore applied. An equal count
  // passes in both directions and moves nothing.
  if (++in.arrived == kWarpgroupThreads) {
    if (inc && registers < wg.current)
      fault(cudaErrorIllegalInstruction, instruction.c_str(),
            "warpgroup " + std::to_string(wg_index) + " asks for " + std::to_string(registers) +
                " registers per thread, fewer than the " + std::to_string(wg.current) +
                " it holds (setmaxnreg.inc never lowers the count)");
    if (!inc && registers > wg.current)
      fault(cudaErrorIllegalInstruction, instruction.c_str(),
            "warpgroup " + std::to_string(wg_index) + " releases down to " +
                std::to_string(registers) + " registers per thread, more than the " +
                std::to_string(wg.current) + " it holds (setmaxnreg.dec never raises the count)");
  }
  // Capturing locals by reference works because this frame stays alive while the thread waits. The
  // second callable only builds the text describing the wait.
  block_until([&br, &wg, &in] { return try_apply(br, wg, in); },
              [&br, &in, &instruction, wg_index, registers] {
                return instruction + " " + std::to_string(registers) + " (warpgroup " +
                       std::to_string(wg_index) + ": " + std::to_string(in.arrived) +
                       " of 128 threads arrived; the block's pool holds " +
                       std::to_string(br.pool) + " free registers)";
              });
  // The last thread to leave erases the instance; erasing sooner would leave the others'
  // references dangling. in must not be used after this.
  if (++in.left == kWarpgroupThreads) wg.open.erase(k);
}

// The SplitMix64 mixing step: nearby inputs such as consecutive counts give unrelated outputs. It
// relies on unsigned wraparound.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct ThreadElections {
  std::uint64_t count = 0;
};

}  // namespace

// Zero removes the setting, so the kernel returns to the default computed in launch_registers.
void set_launch_registers(const void* kernel_key, int registers_per_thread) {
  std::lock_guard<std::mutex> lock(launch_registers_mutex);
  if (registers_per_thread == 0) launch_register_settings().erase(kernel_key);
  else launch_register_settings()[kernel_key] = registers_per_thread;
}

// An explicit setting is returned as stored, without rounding or clamping. Otherwise the block's
// registers are shared out evenly, capped, and rounded down to the granule: with a granule of 8, a
// share of 170 becomes 168.
int launch_registers(const void* kernel_key, int block_threads) {
  {
    std::lock_guard<std::mutex> lock(launch_registers_mutex);
    auto it = launch_register_settings().find(kernel_key);
    if (it != launch_register_settings().end()) return it->second;
  }
  // Keeps the division below from dividing by zero.
  const int threads = block_threads < 1 ? 1 : block_threads;
  int fit = std::min(kMaxRegistersPerThread, kRegistersPerBlock / threads);
  return fit / kSetmaxnregGranule * kSetmaxnregGranule;
}

// The return address is taken here so that it identifies the kernel's call site, which setmaxnreg
// compares between threads.
void setmaxnreg_inc(int registers) { setmaxnreg(true, registers, __builtin_return_address(0)); }
void setmaxnreg_dec(int registers) { setmaxnreg(false, registers, __builtin_return_address(0)); }

// Reports the launch count until the warpgroup's first setmaxnreg is applied, then the count set
// by the latest one.
int warpgroup_registers() {
  BlockState& b = *this_thread().block;
  BlockRegisters& br = hopper_detail::block_local_of<BlockRegisters>(b);
  return br.warpgroups[static_cast<std::size_t>(this_thread().linear_tid / kWarpgroupThreads)]
      .current;
}

std::uint32_t elect_sync(unsigned membermask, bool* is_leader) {
  constexpr const char* kElect = "elect.sync";
  if (membermask != 0xffffffffu)
    fault(cudaErrorIllegalInstruction, kElect,
          "membermask " + hopper_detail::hex(membermask) +
              " is not modelled (the simulated device elects from the full warp only)");
  const std::uint32_t members = vote_ballot_sync(membermask, true);
  // Every lane votes true, so the mask is not zero, for which __builtin_ctz is undefined. A full
  // mask 0xffffffff elects lane 0.
  std::uint32_t leader = static_cast<std::uint32_t>(__builtin_ctz(members));
  const std::uint64_t k = thread_local_state<ThreadElections>().count++;
  if (async_copy_landing() == AsyncCopyLanding::kRandom) {
    const ThreadState& me = this_thread();
    const std::uint64_t block = me.block->linear_block;
    // The hash uses only values the whole warp shares: seed, block, warp and election number. All
    // lanes thus agree on the leader without communicating, provided each has made as many
    // elect_sync calls. Any result below kWarpSize is a valid member because only the full mask is
    // accepted.
    leader = static_cast<std::uint32_t>(
        mix(async_copy_landing_seed() ^ mix(block * 0x10001ull + static_cast<std::uint64_t>(me.warp)) ^
            mix(k)) %
        kWarpSize);
  }
  if (is_leader != nullptr) *is_leader = static_cast<std::uint32_t>(this_thread().lane) == leader;
  return leader;
}

}  // namespace vsim
