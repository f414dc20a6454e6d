// wgmma.mma_async (SS and RS forms, f32 accumulate, bf16/f16/e4m3 inputs), wgmma.fence,
// wgmma.commit_group and wgmma.wait_group.
//
// Issue. The k-th wgmma of every thread of a warpgroup is the same instruction: the first
// thread to issue it creates a record (decoded descriptors, the shared addresses of every operand
// element and the operand bits read at that moment); each thread then checks that it issues the
// same instruction, adds its accumulator address, its old accumulator values (scale-d = 1) and a
// copy of its A registers (RS), and fills its accumulators and A registers with NaN patterns.
// A wgmma whose accumulators are those of a wgmma still in flight (back-to-back multiplies into
// one accumulator) takes its input from that wgmma's result instead.
//
// Wait. wgmma.wait_group is a rendezvous of the warpgroup's 128 threads. The last to arrive
// performs every record of the groups that the wait covers, in issue order: it checks that no
// thread touched the NaN-filled registers and that the operand bytes in shared memory are those
// read at issue, multiplies with a dense fp32 loop (e4m3: the exact sum of each instruction's
// products, rounded once into the accumulator; see vsim/hopper.h), and writes each thread's
// results.
//
// Fences. A thread's first wgmma after the start of the kernel or after a wait_group must follow
// a wgmma.fence issued after that wait: the wait is where the thread gets its accumulators back,
// and any use of them before the next multiply needs the fence.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "hopper_internal.h"
#include "vsim/fp8.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

using gmma::kK;  // of the 16-bit types; an operand's own is Operand::k
using gmma::kM;
using gmma::kWarpgroupThreads;
using hopper_detail::fault;
using hopper_detail::hex;

constexpr int kMaxN = 256;
constexpr int kNStep = 8;
constexpr const char* kFence = "wgmma.fence.sync.aligned";
constexpr const char* kCommit = "wgmma.commit_group.sync.aligned";
constexpr const char* kWait = "wgmma.wait_group.sync.aligned";

// ---------------------------------------------------------------- element conversion
struct F16Table {
  std::vector<float> value;
  F16Table() : value(1u << 16) {
    for (std::uint32_t bits = 0; bits < (1u << 16); ++bits) {
      __half_raw raw;
      raw.x = static_cast<unsigned short>(bits);
      value[bits] = __half2float(__half(raw));
    }
  }
};

inline float bf16_to_float(std::uint16_t bits) {
  const std::uint32_t wide = std::uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &wide, sizeof f);
  return f;
}

const float* f16_table() {
  static const F16Table table;
  return table.value.data();
}

// Every e4m3 code as a float (exact; the NaN codes S.1111.111 as NaN).
const float* e4m3_table() {
  static const auto table = [] {
    std::array<float, 256> value{};
    for (int code = 0; code < 256; ++code)
      value[static_cast<std::size_t>(code)] =
          fp8::cvt_f32_f16(fp8::e4m3_to_f16(static_cast<std::uint8_t>(code)));
    return value;
  }();
  return table.data();
}

// `count` (at most one 16-byte unit) elements of `type` from their bytes in memory order (16-bit
// ones little-endian).
constexpr std::size_t kMaxConvertElements = 16;
void convert(GmmaType type, const std::uint8_t* bytes, float* out, std::size_t count) {
  if (type == GmmaType::kE4M3) {
    const float* table = e4m3_table();
    for (std::size_t i = 0; i < count; ++i) out[i] = table[bytes[i]];
    return;
  }
  std::uint16_t bits[kMaxConvertElements];
  std::memcpy(bits, bytes, count * sizeof(std::uint16_t));
  if (type == GmmaType::kBF16) {
    for (std::size_t i = 0; i < count; ++i) out[i] = bf16_to_float(bits[i]);
  } else {
    const float* table = f16_table();
    for (std::size_t i = 0; i < count; ++i) out[i] = table[bits[i]];
  }
}

// ---------------------------------------------------------------- dense product
// D[m][n] += sum_k A[m][k] * Bt[k][n], 64 x N x 16, single-precision products and sums in k
// order. Instantiated for the widths the kernels use and cloned for AVX2 where available (plain
// multiply and add in both clones, so the results do not depend on the machine).
template <int N>
inline void mma_body(const float* __restrict a, const float* __restrict bt, float* __restrict d) {
  for (int m = 0; m < kM; ++m) {
    float* __restrict row = d + m * N;
    for (int k = 0; k < kK; ++k) {
      const float x = a[m * kK + k];
      const float* __restrict b = bt + k * N;
      for (int n = 0; n < N; ++n) row[n] += x * b[n];
    }
  }
}

__attribute__((target_clones("avx2", "default"))) void mma_n64(const float* a, const float* bt,
                                                                float* d) {
  mma_body<64>(a, bt, d);
}
__attribute__((target_clones("avx2", "default"))) void mma_n128(const float* a, const float* bt,
                                                                 float* d) {
  mma_body<128>(a, bt, d);
}
__attribute__((target_clones("avx2", "default"))) void mma_n256(const float* a, const float* bt,
                                                                 float* d) {
  mma_body<256>(a, bt, d);
}

void mma_any(int n, const float* a, const float* bt, float* d) {
  switch (n) {
    case 64: mma_n64(a, bt, d); return;
    case 128: mma_n128(a, bt, d); return;
    case 256: mma_n256(a, bt, d); return;
    default:
      for (int m = 0; m < kM; ++m)
        for (int k = 0; k < kK; ++k)
          for (int j = 0; j < n; ++j) d[m * n + j] += a[m * kK + k] * bt[k * n + j];
  }
}

// D[m][n] = round_f32(D[m][n] + sum_k A[m][k] * Bt[k][n]), 64 x N x 32, for e4m3 operands: each
// product of two codes has at most 8 significant bits and lies in [2^-18, 448^2], so the 32 of
// one instruction and their sum are exact in double (at most 49 significant bits); adding the
// accumulator and rounding to float then rounds (through double) once.
void mma_exact_8bit(int n, const float* a, const float* bt, float* d) {
  std::vector<double> row(static_cast<std::size_t>(n));
  for (int m = 0; m < kM; ++m) {
    std::fill(row.begin(), row.end(), 0.0);
    for (int k = 0; k < gmma::kK8Bit; ++k) {
      const double x = a[m * gmma::kK8Bit + k];
      const float* b = bt + k * n;
      for (int j = 0; j < n; ++j) row[static_cast<std::size_t>(j)] += x * b[j];
    }
    for (int j = 0; j < n; ++j)
      d[m * n + j] = static_cast<float>(static_cast<double>(d[m * n + j]) +
                                        row[static_cast<std::size_t>(j)]);
  }
}

// ---------------------------------------------------------------- records
// An operand is read in 16-byte units of elements that are contiguous in shared memory (the
// swizzle moves whole 16-byte units): 8 elements of a 16-bit type, 16 of an 8-bit one. K-major,
// unit (row, h) holds elements (row, E h .. E h + E-1) (E elements per unit; a row of one
// instruction is two units for every type: 16 x 2 or 32 x 1 bytes); MN-major (16-bit only), unit
// (c, k) holds elements (8c .. 8c+7, k).
constexpr int kUnitBytes = 16;
constexpr int kUnitElements = kUnitBytes / gmma::kElementBytes;  // of a 16-bit type
constexpr int kKMajorUnitsPerRow = 2;
static_assert(kKMajorUnitsPerRow * kUnitBytes == gmma::kK * gmma::kElementBytes &&
                  kKMajorUnitsPerRow * kUnitBytes == gmma::kK8Bit * gmma::kElementBytes8Bit,
              "one instruction reads 32 bytes of every K-major row");

struct Operand {
  bool present = false;  // false: A from registers
  std::uint64_t desc = 0;
  gmma::Major major = gmma::Major::kK;
  GmmaType type = GmmaType::kBF16;
  int rows = 0;                     // 64 for A, N for B
  std::vector<std::uint32_t> unit;  // shared address of every unit
  std::vector<std::uint8_t> bytes;  // the units' bytes read at issue, unit after unit

  int k() const { return gmma_k(type); }
  int element_bytes() const { return gmma_element_bytes(type); }
  int unit_elements() const { return kUnitBytes / element_bytes(); }
  int units() const { return rows * k() / unit_elements(); }
  // First element (row, k) of unit u.
  gmma::Coord unit_origin(int u) const {
    if (major == gmma::Major::kK)
      return {u / kKMajorUnitsPerRow, (u % kKMajorUnitsPerRow) * unit_elements()};
    return {(u / kK) * kUnitElements, u % kK};
  }
};

struct Record {
  std::uint64_t seq = 0;
  std::uint64_t group = 0;
  GmmaType type = GmmaType::kBF16;
  int n = 0;
  bool rs = false;
  bool scale_d = false;
  std::string name;
  const void* site = nullptr;  // call site of the first thread to issue it
  Operand a, b;
  int issued = 0;
  std::array<float*, kWarpgroupThreads> acc{};
  std::array<const std::uint32_t*, kWarpgroupThreads> a_regs_ptr{};
  std::vector<std::uint32_t> a_regs;  // RS: 128 x 4 registers copied at issue
  std::vector<float> d;               // dense 64 x N: the input, then the result
  std::shared_ptr<Record> pred;       // the in-flight wgmma whose result is this one's input
  bool has_successor = false;
};

struct WaitInstance {
  int pending = 0;
  std::uint64_t committed = 0;
  std::uint64_t issued = 0;
  int arrived = 0;
  int left = 0;
  std::uint64_t complete_at = 0;  // block_clock() from which the groups may complete
  const void* site = nullptr;     // call site of the first thread to arrive
  bool done = false;
};

struct Warpgroup {
  // Issued and not yet performed, in issue order (consecutive sequence numbers from front_seq).
  std::deque<std::shared_ptr<Record>> in_flight;
  std::uint64_t front_seq = 0;
  std::map<std::uint64_t, WaitInstance> waits;
};

// With random timing (the kRandom landing setting) a wait whose warpgroup has arrived completes
// only after up to kMaxCompletionPasses more scheduler passes over the block, so that other
// warpgroups run while its multiplies are in flight (and may, wrongly, overwrite their operands).
constexpr std::uint64_t kMaxCompletionPasses = 3;

struct BlockWgmma {
  std::vector<Warpgroup> warpgroups;
  bool random_timing = false;
  std::mt19937_64 rng;

  BlockWgmma() {
    if (async_copy_landing() != AsyncCopyLanding::kRandom) return;
    random_timing = true;
    const ThreadState& me = this_thread();
    std::seed_seq seq{static_cast<std::uint32_t>(async_copy_landing_seed()),
                      static_cast<std::uint32_t>(async_copy_landing_seed() >> 32), me.block_idx.x,
                      me.block_idx.y, me.block_idx.z, 0x6d6du};
    rng.seed(seq);
  }

  // Resumes until a wait whose warpgroup has just arrived may complete.
  std::uint64_t completion_delay() {
    if (!random_timing) return 0;
    const auto passes = rng() % (kMaxCompletionPasses + 1);
    return passes * static_cast<std::uint64_t>(hopper_detail::block_thread_count());
  }
};

struct WarpAlignment;

struct ThreadWgmma {
  std::uint64_t issued = 0;
  std::uint64_t issued_at_commit = 0;
  std::uint64_t committed = 0;  // groups committed
  std::uint64_t completed = 0;  // groups known complete after a wait
  std::uint64_t waits = 0;
  bool fenced = false;
  // The thread's live stack (its registers) at its last wgmma.fence, from fence_lo up.
  std::vector<char> fence_stack;
  const char* fence_lo = nullptr;
  // The thread's warpgroup, its place in it and its warp's alignment record, looked up once.
  Warpgroup* wg = nullptr;
  WarpAlignment* alignment = nullptr;
  int t = 0;
  // The newest multiply (by sequence number) into each accumulator array and from each
  // A-register array of this thread; those below the warpgroup's front_seq are performed.
  struct User {
    std::uint64_t seq;
    const void* regs;
  };
  std::vector<User> acc_users;
  std::vector<User> a_users;
};

// wgmma.fence and wgmma.commit_group are .sync.aligned without a rendezvous in the model: the
// k-th of them in every lane of a warp must be the same instruction (kind and call site), and all
// lanes of a warp must execute as many of them.
struct AlignedInstance {
  const char* instruction;
  const void* site;
  std::uint32_t arrived;
};

struct WarpAlignment {
  std::map<std::uint64_t, AlignedInstance> open;  // by the lanes' instruction number
  std::array<std::uint64_t, kWarpSize> count{};
  int exited = 0;
};

// The running blocks' alignment records on this worker OS thread, by the block's rank in its
// cluster (nullptr while the block has used no aligned wgmma instruction): thread exits look at
// them without creating them.
struct BlockAlignment;
thread_local BlockAlignment* running_alignments[kMaxClusterSize] = {};

BlockAlignment*& running_alignment() {
  return running_alignments[this_thread().block->cluster_rank];
}

struct BlockAlignment {
  std::vector<WarpAlignment> warps;
  BlockAlignment* const* slot;
  BlockAlignment()
      : warps(static_cast<std::size_t>((hopper_detail::block_thread_count() + kWarpSize - 1) /
                                       kWarpSize)) {
    running_alignment() = this;
    slot = &running_alignment();
  }
  ~BlockAlignment() { *const_cast<BlockAlignment**>(slot) = nullptr; }
  BlockAlignment(const BlockAlignment&) = delete;
  BlockAlignment& operator=(const BlockAlignment&) = delete;
};

void check_aligned(WarpAlignment& wa, const char* instruction, const void* site) {
  const ThreadState& me = this_thread();
  const std::uint64_t k = wa.count[static_cast<std::size_t>(me.lane)]++;
  auto [it, fresh] = wa.open.try_emplace(k, AlignedInstance{instruction, site, 0});
  AlignedInstance& in = it->second;
  if (!fresh && (in.instruction != instruction || in.site != site))
    fault(cudaErrorIllegalInstruction, instruction,
          "executed by a diverged warp: lane " + std::to_string(me.lane) + " of warp " +
              std::to_string(me.warp) + " reaches its aligned wgmma instruction number " +
              std::to_string(k) + " here (call site " + hopper_detail::site_text(site) +
              "), lanes " + lane_list(in.arrived) + " reached it as " + in.instruction +
              " at call site " + hopper_detail::site_text(in.site));
  in.arrived |= 1u << me.lane;
  if (in.arrived == 0xffffffffu) wa.open.erase(it);
}

// Once every lane of the warp has exited: did they all execute as many aligned instructions?
void check_alignment_at_exit() {
  BlockAlignment* alignment = running_alignment();
  if (alignment == nullptr) return;
  const ThreadState& me = this_thread();
  WarpAlignment& wa = alignment->warps[static_cast<std::size_t>(me.warp)];
  if (++wa.exited < kWarpSize) return;
  const auto [lo, hi] = std::minmax_element(wa.count.begin(), wa.count.end());
  if (*lo == *hi) return;
  std::uint32_t fewer = 0;
  for (int lane = 0; lane < kWarpSize; ++lane)
    if (wa.count[static_cast<std::size_t>(lane)] < *hi) fewer |= 1u << lane;
  fault(cudaErrorIllegalInstruction, kFence,
        "a diverged warp: lanes " + lane_list(fewer) + " of warp " +
            std::to_string(me.warp) + " executed fewer wgmma.fence / wgmma.commit_group (" +
            std::to_string(*lo) + ") than lanes " + lane_list(~fewer) + " (" +
            std::to_string(*hi) + ")");
}

void check_at_exit() {
  const auto& th = thread_local_state<ThreadWgmma>();
  if (th.issued != th.issued_at_commit || th.committed != th.completed)
    fault(cudaErrorLaunchFailure, "wgmma.mma_async",
          "thread exited with wgmma work pending (" + std::to_string(th.committed - th.completed) +
              " committed groups not waited for, " +
              std::to_string(th.issued - th.issued_at_commit) + " multiplies not committed)");
  if (hopper_detail::block_thread_count() % kWarpSize == 0) check_alignment_at_exit();
}

std::string thread_label(int t);

// A multiply's registers must be as the thread's last wgmma.fence left them: a write in between
// (a register access between the fence and the multiply) is a fault. Registers outside the
// snapshot (not on the fiber's stack above the fence's caller) are not checked.
template <class Name>
void check_registers_since_fence(const ThreadWgmma& th, int t, const void* regs, std::size_t bytes,
                                 const char* what, const Name& name) {
  const char* p = static_cast<const char*>(regs);
  if (th.fence_lo == nullptr || p < th.fence_lo ||
      p + bytes > th.fence_lo + th.fence_stack.size())
    return;
  const char* then = th.fence_stack.data() + (p - th.fence_lo);
  if (std::memcmp(then, p, bytes) == 0) return;
  std::size_t reg = 0;
  while (std::memcmp(then + 4 * reg, p + 4 * reg, 4) == 0) ++reg;
  fault(cudaErrorIllegalInstruction, name().c_str(),
        thread_label(t) + " wrote " + what + " register " + std::to_string(reg) +
            " after its wgmma.fence and before this multiply, which reads it (fence after the "
            "last register access)");
}

ThreadWgmma& thread_state() {
  static const char exit_key = 0;
  static const bool registered = (on_thread_exit(&exit_key, &check_at_exit), true);
  (void)registered;
  return thread_local_state<ThreadWgmma>();
}

Warpgroup& warpgroup_of_this_thread(const char* instruction);

// The thread's state with its warpgroup bound (a block whose warpgroups are not whole faults).
ThreadWgmma& bound_thread_state(const char* instruction) {
  ThreadWgmma& th = thread_state();
  if (th.wg == nullptr) {
    th.wg = &warpgroup_of_this_thread(instruction);
    const ThreadState& me = this_thread();
    th.alignment = &block_local<BlockAlignment>().warps[static_cast<std::size_t>(me.warp)];
    th.t = me.linear_tid % kWarpgroupThreads;
  }
  return th;
}

Warpgroup& warpgroup_of_this_thread(const char* instruction) {
  const int threads = hopper_detail::block_thread_count();
  const int wg = this_thread().linear_tid / kWarpgroupThreads;
  if ((wg + 1) * kWarpgroupThreads > threads)
    fault(cudaErrorIllegalInstruction, instruction,
          "warpgroup " + std::to_string(wg) + " of a block of " + std::to_string(threads) +
              " threads has fewer than 128 threads");
  auto& block = block_local<BlockWgmma>();
  if (block.warpgroups.empty())
    block.warpgroups.resize(static_cast<std::size_t>(threads / kWarpgroupThreads));
  return block.warpgroups[static_cast<std::size_t>(wg)];
}

int thread_in_warpgroup() { return this_thread().linear_tid % kWarpgroupThreads; }

const char* type_name(GmmaType type) {
  switch (type) {
    case GmmaType::kBF16: return "bf16";
    case GmmaType::kF16: return "f16";
    case GmmaType::kE4M3: return "e4m3";
  }
  return "?";
}
const char* major_name(gmma::Major m) { return m == gmma::Major::kK ? "K-major" : "MN-major"; }

std::string instruction_name(GmmaType type, int n, bool rs) {
  return std::string("wgmma.mma_async.sync.aligned.m64n") + std::to_string(n) + "k" +
         std::to_string(gmma_k(type)) + ".f32." + type_name(type) + "." + type_name(type) +
         (rs ? " (A from registers)" : "");
}

void read_units(const Operand& op, std::uint8_t* out) {
  const char* window = shared_pointer(0);
  for (std::size_t u = 0; u < op.unit.size(); ++u)
    std::memcpy(out + u * kUnitBytes, window + op.unit[u], kUnitBytes);
}

// The operand is read through the async proxy: every generic-proxy write of its bytes must have
// been followed by its writer's proxy fence.
void check_async_proxy_view(const std::string& name, const char* which, const Operand& op) {
  hopper_detail::ProxyState& proxy = hopper_detail::proxy_state();
  for (std::size_t u = 0; u < op.unit.size(); ++u) {
    const hopper_detail::AsyncReadHazard h =
        hopper_detail::async_read_hazard(proxy, op.unit[u], &op.bytes[u * kUnitBytes]);
    if (!h.any()) continue;
    const gmma::Coord e = op.unit_origin(static_cast<int>(u));
    const std::string what = std::string("operand ") + which + " reads shared address " +
                             hex(op.unit[u]) + " (the unit of element (" +
                             std::to_string(e.row) + ", " + std::to_string(e.col) + ")), ";
    if (h.untracked)
      fault(cudaErrorIllegalInstruction, name.c_str(),
            what + "whose bytes a plain shared store changed that the simulated device cannot "
                   "attribute: shared memory that a warpgroup multiply reads must be written "
                   "with st_shared, cp.async or stmatrix of the architecture layer, and fenced");
    fault(cudaErrorIllegalInstruction, name.c_str(),
          what + "which " + hopper_detail::block_thread_text(h.writer) + " wrote with " +
              hopper_detail::generic_write_name(h.how) +
              " after its last fence.proxy.async.shared::cta: the async proxy of the multiply "
              "may not see that generic-proxy write");
  }
}

// Decodes a descriptor into the shared addresses of the operand's units and reads them.
void decode_operand(const std::string& name, const char* which, Operand& op) {
  const gmma::DescriptorFields f = gmma::decode_descriptor(op.desc);
  const auto what = [&] {
    return std::string(which) + " descriptor " + hex(op.desc) + " (" + major_name(op.major) + ")";
  };
  if (f.reserved != 0)
    fault(cudaErrorIllegalInstruction, name.c_str(),
          what() + " has bits set outside its fields (" + hex(f.reserved) + ")");
  if (f.swizzle != gmma::Swizzle::k128B)
    fault(cudaErrorIllegalInstruction, name.c_str(),
          what() + ": layout type " + std::to_string(static_cast<int>(f.swizzle)) +
              " is not modelled (the simulated device supports the 128-byte swizzle only)");
  if (f.base_offset != 0)
    fault(cudaErrorIllegalInstruction, name.c_str(),
          what() + ": base offset " + std::to_string(f.base_offset) +
              " is not modelled (swizzled tiles must start on a 1024-byte boundary)");
  if (is_8bit(op.type) && op.major != gmma::Major::kK)
    fault(cudaErrorIllegalInstruction, name.c_str(),
          what() + ": an 8-bit (" + type_name(op.type) +
              ") operand must be K-major (the instruction has no transpose for 8-bit types)");
  op.unit.resize(static_cast<std::size_t>(op.units()));
  const std::uint64_t smem_lo = dynamic_smem_address();
  const std::uint64_t smem_hi = smem_lo + dynamic_smem_size();
  for (int u = 0; u < op.units(); ++u) {
    const gmma::Coord e = op.unit_origin(u);
    const std::uint32_t addr =
        gmma::operand_address_sw128(f, op.major, e.row, e.col, op.element_bytes());
    if (addr < smem_lo || addr + kUnitBytes > smem_hi)
      fault(cudaErrorIllegalAddress, name.c_str(),
            what() + ": elements (" + std::to_string(e.row) + ", " + std::to_string(e.col) +
                ") and on at shared address " + hex(addr) + " are outside " +
                hopper_detail::dynamic_smem_text());
    op.unit[static_cast<std::size_t>(u)] = addr;
  }
  op.bytes.resize(op.unit.size() * kUnitBytes);
  read_units(op, op.bytes.data());
  check_async_proxy_view(name, which, op);
}

// The operand as floats, either row-major rows x K (A) or transposed K x rows (B). A unit's
// elements go to consecutive floats, except for a K-major operand read transposed.
void operand_values(const Operand& op, bool transposed, float* out) {
  const bool contiguous = (op.major == gmma::Major::kK) != transposed;
  const int k_total = op.k(), per_unit = op.unit_elements();
  float unit[kUnitBytes];
  for (int u = 0; u < op.units(); ++u) {
    const gmma::Coord e = op.unit_origin(u);
    const std::uint8_t* bytes = &op.bytes[static_cast<std::size_t>(u) * kUnitBytes];
    if (contiguous) {
      // K-major row-major: (row, k .. k+E-1); MN-major transposed: (k, row .. row+7).
      float* dst = transposed ? out + e.col * op.rows + e.row : out + e.row * k_total + e.col;
      convert(op.type, bytes, dst, static_cast<std::size_t>(per_unit));
    } else {
      convert(op.type, bytes, unit, static_cast<std::size_t>(per_unit));
      for (int i = 0; i < per_unit; ++i) {
        const int row = op.major == gmma::Major::kK ? e.row : e.row + i;
        const int k = op.major == gmma::Major::kK ? e.col + i : e.col;
        out[transposed ? k * op.rows + row : row * k_total + k] = unit[i];
      }
    }
  }
}

// Index in the dense 64 x n accumulator of value v of thread t, for every (t, v).
const std::vector<std::uint32_t>& accumulator_index(int n) {
  static const auto tables = [] {
    std::array<std::vector<std::uint32_t>, kMaxN / kNStep + 1> all;
    for (int width = kNStep; width <= kMaxN; width += kNStep) {
      auto& table = all[static_cast<std::size_t>(width / kNStep)];
      table.resize(static_cast<std::size_t>(kWarpgroupThreads) * (width / 2));
      for (int t = 0; t < kWarpgroupThreads; ++t)
        for (int v = 0; v < width / 2; ++v) {
          const gmma::Coord c = gmma::accumulator_coord(t, v);
          table[static_cast<std::size_t>(t) * (width / 2) + v] =
              static_cast<std::uint32_t>(c.row * width + c.col);
        }
    }
    return all;
  }();
  return tables[static_cast<std::size_t>(n / kNStep)];
}

bool operands_equal(const Operand& x, bool present, std::uint64_t desc, gmma::Major major) {
  return x.present == present && (!present || (x.desc == desc && x.major == major));
}

std::string thread_label(int t) {
  return "thread " + std::to_string(t) + " of the warpgroup";
}

bool holds_pattern(const void* p, int words, std::uint32_t pattern) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (int i = 0; i < words; ++i) {
    std::uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    if (w != pattern) return false;
  }
  return true;
}

// Drops the multiplies that are no longer in flight from a thread's list.
void drop_performed(std::vector<ThreadWgmma::User>& users, std::uint64_t front_seq) {
  users.erase(std::remove_if(users.begin(), users.end(),
                             [front_seq](const ThreadWgmma::User& u) { return u.seq < front_seq; }),
              users.end());
}

// ---------------------------------------------------------------- issue
void issue(GmmaType type, int n, bool rs, std::uint64_t desc_a, gmma::Major major_a,
           const std::uint32_t* a_regs, std::uint64_t desc_b, gmma::Major major_b, float* acc,
           bool scale_d, const void* site) {
  // The instruction's name is built only for reports and for a new record: issue is hot.
  const auto name = [&] { return instruction_name(type, n, rs); };
  if (n < kNStep || n > kMaxN || n % kNStep != 0)
    fault(cudaErrorIllegalInstruction, name().c_str(), "unsupported N");
  ThreadWgmma& th = bound_thread_state("wgmma.mma_async");
  Warpgroup& wg = *th.wg;
  const int t = th.t;
  if (!th.fenced)
    fault(cudaErrorIllegalInstruction, name().c_str(),
          "no wgmma.fence since the start of the kernel or the last wgmma.wait_group: the "
          "accumulator and A registers may still be in use by earlier instructions");
  const int nacc = n / 2;

  // The direct predecessor on the same accumulators, if one is in flight.
  drop_performed(th.acc_users, wg.front_seq);
  const Record* pred = nullptr;
  std::size_t pred_index = th.acc_users.size();
  for (std::size_t i = 0; i < th.acc_users.size(); ++i) {
    const Record& r = *wg.in_flight[static_cast<std::size_t>(th.acc_users[i].seq - wg.front_seq)];
    const float* lo = r.acc[t];
    const float* hi = lo + r.n / 2;
    if (lo == acc && r.n == n) {
      pred = &r;
      pred_index = i;
    } else if (acc < hi && lo < acc + nacc) {
      fault(cudaErrorIllegalInstruction, name().c_str(),
            "the accumulators overlap those of an in-flight " + r.name + " without being the same");
    }
  }

  const std::uint64_t seq = th.issued;
  if (seq < wg.front_seq)
    fault(cudaErrorIllegalInstruction, name().c_str(),
          thread_label(t) + " issues multiply number " + std::to_string(seq) +
              ", which the rest of the warpgroup has already completed");
  const std::size_t index = static_cast<std::size_t>(seq - wg.front_seq);
  if (index == wg.in_flight.size()) {
    auto rec = std::make_shared<Record>();
    rec->seq = seq;
    rec->group = th.committed;
    rec->type = type;
    rec->n = n;
    rec->rs = rs;
    rec->scale_d = scale_d;
    rec->name = name();
    rec->site = site;
    rec->a.present = !rs;
    rec->a.desc = desc_a;
    rec->a.major = major_a;
    rec->a.rows = kM;
    rec->a.type = type;
    rec->b.type = type;
    rec->b.present = true;
    rec->b.desc = desc_b;
    rec->b.major = major_b;
    rec->b.rows = n;
    if (rec->a.present) decode_operand(rec->name, "A", rec->a);
    decode_operand(rec->name, "B", rec->b);
    if (rs) rec->a_regs.assign(static_cast<std::size_t>(kWarpgroupThreads) * gmma::kARegisters, 0);
    if (scale_d && !pred) rec->d.assign(static_cast<std::size_t>(kM) * n, 0.0f);
    if (pred) {
      rec->pred = wg.in_flight[static_cast<std::size_t>(pred->seq - wg.front_seq)];
      rec->pred->has_successor = true;
    }
    wg.in_flight.push_back(std::move(rec));
  } else {
    const Record& r = *wg.in_flight[index];
    if (r.type != type || r.n != n || r.rs != rs || r.scale_d != scale_d ||
        !operands_equal(r.a, !rs, desc_a, major_a) || !operands_equal(r.b, true, desc_b, major_b))
      fault(cudaErrorIllegalInstruction, name().c_str(),
            thread_label(t) + " issues a different instruction, descriptors or scale-d than the "
            "warpgroup's multiply number " + std::to_string(seq) + " (" + r.name + ", desc A " +
            hex(r.a.desc) + ", desc B " + hex(r.b.desc) + ", scale-d " +
            std::to_string(r.scale_d) + ")");
    if (r.group != th.committed)
      fault(cudaErrorIllegalInstruction, name().c_str(),
            thread_label(t) + " issues multiply number " + std::to_string(seq) +
                " in a different commit group than the rest of the warpgroup");
    if (r.pred.get() != pred)
      fault(cudaErrorIllegalInstruction, name().c_str(),
            thread_label(t) +
                " chains its accumulators differently from the rest of the warpgroup");
    if (r.site != site)
      fault(cudaErrorIllegalInstruction, name().c_str(),
            "a diverged warpgroup: " + thread_label(t) + " issues multiply number " +
                std::to_string(seq) + " at call site " + hopper_detail::site_text(site) +
                ", the warpgroup's first thread issued it at " + hopper_detail::site_text(r.site));
  }
  // Registers that the thread wrote between its fence and this multiply (registers in flight
  // hold the model's NaN patterns and are checked at the wait instead).
  if (!pred) check_registers_since_fence(th, t, acc, sizeof(float) * nacc, "accumulator", name);
  Record& rec = *wg.in_flight[index];

  // Old accumulators (the input when scale-d = 1 and nothing in flight produces them).
  if (scale_d && !pred) {
    const std::uint32_t* index_of = &accumulator_index(n)[static_cast<std::size_t>(t) * nacc];
    for (int v = 0; v < nacc; ++v) rec.d[index_of[v]] = acc[v];
  }
  for (int v = 0; v < nacc; ++v) std::memcpy(&acc[v], &kInFlightAccumulatorBits, sizeof(float));
  rec.acc[t] = acc;
  if (pred_index < th.acc_users.size()) {
    th.acc_users[pred_index].seq = seq;
  } else {
    th.acc_users.push_back({seq, acc});
  }

  if (rs) {
    // Registers shared with an in-flight wgmma still hold the NaN pattern: take its copy.
    drop_performed(th.a_users, wg.front_seq);
    const std::uint32_t* source = a_regs;
    std::size_t user_index = th.a_users.size();
    for (std::size_t i = 0; i < th.a_users.size(); ++i)
      if (th.a_users[i].regs == a_regs) {
        user_index = i;
        const Record& r = *wg.in_flight[static_cast<std::size_t>(th.a_users[i].seq - wg.front_seq)];
        if (holds_pattern(a_regs, gmma::kARegisters, kInFlightARegisterBits))
          source = &r.a_regs[static_cast<std::size_t>(t) * gmma::kARegisters];
      }
    if (source == a_regs)
      check_registers_since_fence(th, t, a_regs, sizeof(std::uint32_t) * gmma::kARegisters, "A",
                                  name);
    std::uint32_t* mine = &rec.a_regs[static_cast<std::size_t>(t) * gmma::kARegisters];
    std::copy(source, source + gmma::kARegisters, mine);
    auto* writable = const_cast<std::uint32_t*>(a_regs);
    for (int i = 0; i < gmma::kARegisters; ++i) writable[i] = kInFlightARegisterBits;
    rec.a_regs_ptr[t] = a_regs;
    if (user_index < th.a_users.size()) {
      th.a_users[user_index].seq = seq;
    } else {
      th.a_users.push_back({seq, a_regs});
    }
  }

  ++rec.issued;
  ++th.issued;
}

// ---------------------------------------------------------------- perform
void check_untouched(const Record& r) {
  for (int t = 0; t < kWarpgroupThreads; ++t) {
    // A chain of multiplies into one accumulator shares its registers: its last one checks them.
    if (!r.has_successor && !holds_pattern(r.acc[t], r.n / 2, kInFlightAccumulatorBits))
      for (int v = 0; v < r.n / 2; ++v)
        if (!holds_pattern(&r.acc[t][v], 1, kInFlightAccumulatorBits))
          fault(cudaErrorIllegalInstruction, kWait,
                thread_label(t) + " wrote accumulator register " + std::to_string(v) +
                    " while " + r.name + " (multiply number " + std::to_string(r.seq) +
                    ") was in flight");
    if (r.a_regs_ptr[t] != nullptr &&
        !holds_pattern(r.a_regs_ptr[t], gmma::kARegisters, kInFlightARegisterBits))
      for (int i = 0; i < gmma::kARegisters; ++i)
        if (r.a_regs_ptr[t][i] != kInFlightARegisterBits)
          fault(cudaErrorIllegalInstruction, kWait,
                thread_label(t) + " changed A register " + std::to_string(i) + " while " +
                    r.name + " (multiply number " + std::to_string(r.seq) +
                    ") was in flight (keep the A fragment unchanged and alive until the "
                    "covering wgmma.wait_group)");
  }
}

void check_operand_unchanged(const Record& r, const Operand& op, const char* which) {
  if (!op.present) return;
  std::vector<std::uint8_t> now(op.bytes.size());
  read_units(op, now.data());
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i] != op.bytes[i]) {
      const gmma::Coord e = op.unit_origin(static_cast<int>(i / kUnitBytes));
      fault(cudaErrorIllegalInstruction, kWait,
            std::string("shared memory of operand ") + which + " of " + r.name +
                " (multiply number " + std::to_string(r.seq) + ", the unit of element (" +
                std::to_string(e.row) + ", " + std::to_string(e.col) + ") at " +
                hex(op.unit[i / kUnitBytes]) + ") was written while the multiply was in flight");
    }
}

// The register A operand as a row-major 64 x K matrix: two 16-bit values per register (the even
// one in the low half) or four 8-bit ones (the first in the low byte).
void register_a_values(const Record& r, float* a) {
  const bool bytes = is_8bit(r.type);
  const int k_total = gmma_k(r.type);
  const int values = bytes ? gmma::kAFragmentValues8Bit : gmma::kAFragmentValues;
  const int per_register = values / gmma::kARegisters;
  const int element_bytes = gmma_element_bytes(r.type);
  for (int t = 0; t < kWarpgroupThreads; ++t)
    for (int j = 0; j < values; ++j) {
      const gmma::Coord c = bytes ? gmma::a_fragment_coord_8bit(t, j) : gmma::a_fragment_coord(t, j);
      const std::uint32_t reg =
          r.a_regs[static_cast<std::size_t>(t) * gmma::kARegisters + j / per_register];
      // The register's bytes from the low one up, as the value's bytes lie in memory.
      std::uint8_t le[sizeof reg];
      for (std::size_t i = 0; i < sizeof reg; ++i) le[i] = static_cast<std::uint8_t>(reg >> (8 * i));
      convert(r.type, le + element_bytes * (j % per_register),
              &a[static_cast<std::size_t>(c.row) * k_total + c.col], 1);
    }
}

void perform(Record& r) {
  const int n = r.n;
  const int k_total = gmma_k(r.type);
  std::vector<float> a(static_cast<std::size_t>(kM) * k_total);
  if (r.a.present) {
    operand_values(r.a, false, a.data());
  } else {
    register_a_values(r, a.data());
  }
  // B is given N x K; the product wants it K x N.
  std::vector<float> bt(static_cast<std::size_t>(k_total) * n);
  operand_values(r.b, true, bt.data());

  if (r.scale_d && r.pred) {
    r.d = std::move(r.pred->d);
  } else if (!r.scale_d) {
    r.d.assign(static_cast<std::size_t>(kM) * n, 0.0f);
  }
  r.pred.reset();
  if (is_8bit(r.type)) {
    mma_exact_8bit(n, a.data(), bt.data(), r.d.data());
  } else {
    mma_any(n, a.data(), bt.data(), r.d.data());
  }
}

void scatter(Record& r) {
  const int nacc = r.n / 2;
  const std::uint32_t* index_of = accumulator_index(r.n).data();
  for (int t = 0; t < kWarpgroupThreads; ++t, index_of += nacc)
    for (int v = 0; v < nacc; ++v) r.acc[t][v] = r.d[index_of[v]];
  r.d.clear();
  r.d.shrink_to_fit();
}

void perform_groups_before(Warpgroup& wg, std::uint64_t group_end) {
  std::vector<std::shared_ptr<Record>> batch;
  while (!wg.in_flight.empty() && wg.in_flight.front()->group < group_end) {
    batch.push_back(std::move(wg.in_flight.front()));
    wg.in_flight.pop_front();
    ++wg.front_seq;
  }
  for (const auto& r : batch) {
    if (r->issued != kWarpgroupThreads)
      fault(cudaErrorIllegalInstruction, kWait,
            r->name + " (multiply number " + std::to_string(r->seq) + ") was issued by only " +
                std::to_string(r->issued) + " of the warpgroup's 128 threads");
    check_untouched(*r);
    check_operand_unchanged(*r, r->a, "A");
    check_operand_unchanged(*r, r->b, "B");
  }
  for (const auto& r : batch) perform(*r);
  for (const auto& r : batch)
    if (!r->has_successor) scatter(*r);
}

}  // namespace

// ---------------------------------------------------------------- instructions
void wgmma_fence() {
  const void* site = __builtin_return_address(0);
  ThreadWgmma& th = bound_thread_state(kFence);
  check_aligned(*th.alignment, kFence, site);
  th.fenced = true;
  // The thread's registers as the fence leaves them: the caller's frames, up to the stack's top.
  th.fence_lo = static_cast<const char*>(__builtin_dwarf_cfa());
  th.fence_stack.assign(th.fence_lo, fiber_stack_top());
}

void wgmma_commit_group() {
  const void* site = __builtin_return_address(0);
  ThreadWgmma& th = bound_thread_state(kCommit);
  check_aligned(*th.alignment, kCommit, site);
  th.issued_at_commit = th.issued;
  ++th.committed;
}

void wgmma_wait_group(int pending) {
  const void* site = __builtin_return_address(0);
  if (pending < 0 || pending > 7)
    fault(cudaErrorIllegalInstruction, kWait, "group count " + std::to_string(pending) +
                                                  " is outside 0..7");
  ThreadWgmma& th = bound_thread_state(kWait);
  Warpgroup& wg = *th.wg;
  th.fenced = false;
  const std::uint64_t seq = th.waits++;
  const bool first = wg.waits.find(seq) == wg.waits.end();
  WaitInstance& w = wg.waits[seq];
  if (first) {
    w.pending = pending;
    w.committed = th.committed;
    w.issued = th.issued;
    w.site = site;
  } else if (w.site != site) {
    fault(cudaErrorIllegalInstruction, kWait,
          "a diverged warpgroup: " + thread_label(thread_in_warpgroup()) + " reaches wait number " +
              std::to_string(seq) + " at call site " + hopper_detail::site_text(site) +
              ", the warpgroup's first thread reached it at " + hopper_detail::site_text(w.site));
  } else if (w.pending != pending || w.committed != th.committed || w.issued != th.issued) {
    fault(cudaErrorIllegalInstruction, kWait,
          thread_label(thread_in_warpgroup()) + " reaches wait number " + std::to_string(seq) +
              " (N = " + std::to_string(pending) + ") after " + std::to_string(th.issued) +
              " multiplies and " + std::to_string(th.committed) +
              " commits, the first thread of its warpgroup after " + std::to_string(w.issued) +
              " and " + std::to_string(w.committed) + " (N = " + std::to_string(w.pending) + ")");
  }
  const std::uint64_t group_end =
      th.committed > static_cast<std::uint64_t>(pending) ? th.committed - pending : 0;
  if (++w.arrived == kWarpgroupThreads)
    w.complete_at = block_clock() + block_local<BlockWgmma>().completion_delay();
  // The groups complete at the first look after the whole warpgroup arrived and the completion
  // delay passed, on whichever of its threads the scheduler looks at.
  const int wg_index = this_thread().linear_tid / kWarpgroupThreads;
  block_until(
      [&w, &wg, group_end] {
        if (w.done) return true;
        if (w.arrived < kWarpgroupThreads || block_clock() < w.complete_at) return false;
        perform_groups_before(wg, group_end);
        w.done = true;
        return true;
      },
      [&w, pending, wg_index] {
        return std::string(kWait) + " " + std::to_string(pending) + " (warpgroup " +
               std::to_string(wg_index) + ": " + std::to_string(w.arrived) +
               " of 128 threads arrived)";
      });
  th.completed = std::max(th.completed, group_end);
  if (++w.left == kWarpgroupThreads) wg.waits.erase(seq);
}

void wgmma_ss(GmmaType type, int n, std::uint64_t desc_a, gmma::Major major_a,
              std::uint64_t desc_b, gmma::Major major_b, float* acc, bool scale_d) {
  issue(type, n, false, desc_a, major_a, nullptr, desc_b, major_b, acc, scale_d,
        __builtin_return_address(0));
}

void wgmma_rs(GmmaType type, int n, const std::uint32_t* a, std::uint64_t desc_b,
              gmma::Major major_b, float* acc, bool scale_d) {
  issue(type, n, true, 0, gmma::Major::kK, a, desc_b, major_b, acc, scale_d,
        __builtin_return_address(0));
}

}  // namespace vsim
