// The sm_90a instructions of the simulated device: warpgroup matrix multiplies (wgmma), 16-byte
// asynchronous copies (cp.async), 8x8 matrix stores (stmatrix), the generic-to-shared address
// conversion and the approximate transcendentals. The architecture layer's simulated twin
// (vesk_mla/arch/sim.h) calls these; nothing else should.
//
// The models keep the hazards of the hardware visible instead of hiding them:
//  * a wgmma is recorded at issue and performed at the covering wgmma.wait_group; its accumulator
//    and A registers hold a NaN pattern in between, writes to them or to its shared operands
//    while it is in flight are reported, and its operands are read only through the 64-bit
//    shared-memory descriptors;
//  * a cp.async lands at the issuing thread's cp.async.wait_group, so a reader without wait and
//    barrier sees stale shared memory (stress settings land copies earlier, exposing copies into
//    buffers that are still being read);
//  * shared memory written through the generic proxy (plain stores made with st_shared, stmatrix,
//    and cp.async, which is a generic-proxy write of the issuing thread when it lands) may be read
//    by a wgmma (async proxy) only after the writer's fence.proxy.async: a multiply that reads
//    bytes written after the writer's last fence, or bytes that a store unseen by the models
//    changed, is reported;
//  * every shared access of these instructions is checked against the launched window and its
//    alignment, and a misuse ends the block with a report naming instruction, block and thread;
//  * the aligned instructions (wgmma.fence / commit_group / wait_group / mma_async, stmatrix) are
//    executed by converged warps: lanes that reach one instance from different call sites are a
//    diverged warp (see vsim/runtime.h), and so are lanes of a warp that execute different
//    numbers of wgmma.fence / commit_group;
//  * wgmma.fence records the thread's registers (its live stack): a multiply whose accumulator or
//    A registers were written after the fence is reported.
//
// The pure parts (descriptor decoding, swizzle, fragment mappings) are constexpr functions here,
// so that tests can hold them against CuTe's own layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsim {

// ---------------------------------------------------------------- shared addresses
// Generic -> shared address: the shared address of a pointer into the running block's dynamic
// shared memory, which starts at dynamic_smem_address() (1024, behind the reserved area; a
// pointer outside it is a fault). Outside a kernel, the offset inside the HostSharedWindow
// registered on the calling OS thread, so that CuTe can build descriptors on a host buffer.
std::uint32_t cvta_generic_to_shared(const void* p);

// Lends a host buffer the role of a shared window for cvta_generic_to_shared on this OS thread,
// for as long as the object lives. The buffer must be kSharedWindowAlignment-aligned so that
// CuTe's pointer-bit swizzle and the shared-address swizzle coincide.
class HostSharedWindow {
 public:
  HostSharedWindow(const void* base, std::size_t size);
  ~HostSharedWindow();
  HostSharedWindow(const HostSharedWindow&) = delete;
  HostSharedWindow& operator=(const HostSharedWindow&) = delete;

 private:
  const void* previous_base_;
  std::size_t previous_size_;
};

// ---------------------------------------------------------------- wgmma descriptors (pure)
namespace gmma {

constexpr std::uint32_t kUnitBytes = 16;               // descriptor fields count 16-byte units
constexpr std::uint32_t kFieldMask = 0x3FFF;           // 14-bit start / LBO / SBO fields
constexpr std::uint32_t kSharedAddressMask = 0x3FFFF;  // 18-bit shared-window address
constexpr int kStartShift = 0;
constexpr int kLboShift = 16;
constexpr int kSboShift = 32;
constexpr int kBaseOffsetShift = 49;
constexpr std::uint64_t kBaseOffsetMask = 0x7;
constexpr int kLayoutShift = 62;
// Bits no field uses: 14-15, 30-31, 46-48, 52-61.
constexpr std::uint64_t kReservedBits = (0x3ull << 14) | (0x3ull << 30) | (0x7ull << 46) |
                                        (0x3FFull << 52);

enum class Swizzle : int { kNone = 0, k128B = 1, k64B = 2, k32B = 3 };
enum class Major : int { kK = 0, kMN = 1 };

constexpr int kM = 64;                 // rows of A and of the accumulator
constexpr int kK = 16;                 // contracted elements per instruction (16-bit types)
constexpr int kWarpgroupThreads = 128;
constexpr int kElementBytes = 2;
// 8-bit types (e4m3): K = 32 per instruction, one byte per element, K-major operands only (the
// instruction has no transpose for them). A 16-byte core-matrix row holds 16 of them.
constexpr int kK8Bit = 32;
constexpr int kElementBytes8Bit = 1;

// 128-byte swizzle pattern (CuTe Swizzle<3,4,3> on byte addresses): the 16-byte chunk index
// (bits 4-6) is XORed with the 128-byte line index mod 8 (bits 7-9).
constexpr std::uint32_t kSw128LineBytes = 128;
constexpr std::uint32_t kSw128AtomLines = 8;
constexpr std::uint32_t kSw128AtomBytes = kSw128LineBytes * kSw128AtomLines;  // 1024
constexpr std::uint32_t swizzle_128b(std::uint32_t addr) {
  return addr ^ ((addr & 0x380u) >> 3);
}

struct DescriptorFields {
  std::uint32_t start_bytes;
  std::uint32_t lbo_bytes;
  std::uint32_t sbo_bytes;
  std::uint32_t base_offset;
  Swizzle swizzle;
  std::uint64_t reserved;  // bits of the descriptor that no field uses
};

constexpr DescriptorFields decode_descriptor(std::uint64_t desc) {
  return DescriptorFields{
      static_cast<std::uint32_t>((desc >> kStartShift) & kFieldMask) * kUnitBytes,
      static_cast<std::uint32_t>((desc >> kLboShift) & kFieldMask) * kUnitBytes,
      static_cast<std::uint32_t>((desc >> kSboShift) & kFieldMask) * kUnitBytes,
      static_cast<std::uint32_t>((desc >> kBaseOffsetShift) & kBaseOffsetMask),
      static_cast<Swizzle>((desc >> kLayoutShift) & 0x3),
      desc & kReservedBits};
}

// Shared byte address of element (mn, k) of an operand (mn: row of A or row of B given N x K;
// k = 0 .. K-1) described by a 128-byte-swizzled descriptor, e = element bytes (2, or 1 for
// 8-bit types, which are K-major only).
//   K-major:  sw(start + (mn / 8) * SBO + (mn % 8) * 128 + e k)           (LBO unused)
//   MN-major: sw(start + (mn / 64) * LBO + 2 (mn % 64) + (k / 8) * SBO + (k % 8) * 128)
constexpr std::uint32_t kMnMajorBlockElements = kSw128LineBytes / kElementBytes;  // 64
constexpr std::uint32_t operand_address_sw128(const DescriptorFields& f, Major major, int mn,
                                              int k, int element_bytes = kElementBytes) {
  const std::uint32_t m = static_cast<std::uint32_t>(mn);
  const std::uint32_t kk = static_cast<std::uint32_t>(k);
  std::uint32_t linear = 0;
  if (major == Major::kK) {
    linear = f.start_bytes + (m / kSw128AtomLines) * f.sbo_bytes +
             (m % kSw128AtomLines) * kSw128LineBytes +
             kk * static_cast<std::uint32_t>(element_bytes);
  } else {
    linear = f.start_bytes + (m / kMnMajorBlockElements) * f.lbo_bytes +
             (m % kMnMajorBlockElements) * kElementBytes + (kk / kSw128AtomLines) * f.sbo_bytes +
             (kk % kSw128AtomLines) * kSw128LineBytes;
  }
  return swizzle_128b(linear & kSharedAddressMask);
}

// ---------------------------------------------------------------- fragment mappings (pure)
// t = thread within the warpgroup, w = t / 32, g = (t % 32) / 4, q = t % 4.
struct Coord {
  int row;
  int col;
};

// Accumulator value v (0 .. N/2-1) of thread t: D(row, col).
constexpr Coord accumulator_coord(int t, int v) {
  const int w = t / 32, g = (t % 32) / 4, q = t % 4;
  return Coord{16 * w + g + 8 * ((v >> 1) & 1), 8 * (v >> 2) + 2 * q + (v & 1)};
}

// Register-A value j (0..7; register j / 2, even j in the low 16 bits) of thread t: A(row, k).
constexpr int kAFragmentValues = 8;
constexpr int kARegisters = 4;
constexpr Coord a_fragment_coord(int t, int j) {
  const int w = t / 32, g = (t % 32) / 4, q = t % 4;
  return Coord{16 * w + g + 8 * ((j >> 1) & 1), 8 * (j >> 2) + 2 * q + (j & 1)};
}

// Register-A value j (0..15) of an 8-bit A (m64nNk32 .e4m3, the PTX ISA's register fragment of
// the 8-bit A matrix): register j / 4 holds four consecutive k, value j in byte j % 4; registers
// 1 and 3 hold rows g + 8, registers 2 and 3 the upper 16 k.
constexpr int kAFragmentValues8Bit = 16;
constexpr int kAValuesPerRegister8Bit = 4;
constexpr Coord a_fragment_coord_8bit(int t, int j) {
  const int w = t / 32, g = (t % 32) / 4, q = t % 4;
  return Coord{16 * w + g + 8 * ((j >> 2) & 1), 16 * (j >> 3) + 4 * q + (j & 3)};
}

}  // namespace gmma

// ---------------------------------------------------------------- stmatrix mapping (pure)
namespace stsm {

constexpr int kMatrices = 4;       // .x4
constexpr int kRows = 8;           // m8n8
constexpr int kRowElements = 8;    // b16 elements per row (16 bytes)
constexpr int kRowBytes = 16;

struct Source {
  int lane;  // lane whose register holds the element
  int reg;   // register index r0..r3
  int half;  // 0: low 16 bits, 1: high 16 bits
};

// Element e (0..7) of the row whose address lane `address_lane` supplies (lane 8i + j: row j of
// matrix i) comes from register r_i of lane 4j + e / 2, half e % 2 (non-transposed form).
constexpr Source x4_source(int address_lane, int e) {
  const int matrix = address_lane / kRows, row = address_lane % kRows;
  return Source{4 * row + e / 2, matrix, e % 2};
}

}  // namespace stsm

// ---------------------------------------------------------------- ldmatrix .trans mapping (pure)
namespace ldsm {

constexpr int kMatrices = 4;     // .x4
constexpr int kRows = 8;         // m8n8
constexpr int kRowElements = 8;  // b16 elements per row (16 bytes)
constexpr int kRowBytes = 16;

struct Source {
  int address_lane;  // lane that supplied the row's address (8 matrix + row)
  int element;       // b16 element of that row
};

// Transposed form: half h (0: low 16 bits) of register r_i of lane L is element L / 4 of row
// 2 (L % 4) + h of matrix i, the row whose address lane 8 i + 2 (L % 4) + h supplied.
constexpr Source x4_trans_source(int lane, int reg, int half) {
  return Source{kRows * reg + 2 * (lane % 4) + half, lane / 4};
}

}  // namespace ldsm

// ---------------------------------------------------------------- instruction models
// kE4M3: e4m3 x e4m3 (float8_e4m3fn, vsim/fp8.h), K = 32, both operands K-major.
enum class GmmaType : int { kBF16, kF16, kE4M3 };

constexpr bool is_8bit(GmmaType type) { return type == GmmaType::kE4M3; }
constexpr int gmma_k(GmmaType type) { return is_8bit(type) ? gmma::kK8Bit : gmma::kK; }
constexpr int gmma_element_bytes(GmmaType type) {
  return is_8bit(type) ? gmma::kElementBytes8Bit : gmma::kElementBytes;
}

void wgmma_fence();                  // wgmma.fence.sync.aligned (snapshots the registers)
void wgmma_commit_group();           // wgmma.commit_group.sync.aligned
void wgmma_wait_group(int pending);  // wgmma.wait_group.sync.aligned N

// wgmma.mma_async.sync.aligned.m64n{n}k{16|32}.f32.{bf16|f16|e4m3}: acc points at the thread's
// n/2 accumulator registers; scale_d false overwrites them (D = A*B), true accumulates. An 8-bit
// type with an MN-major operand is an illegal instruction (the ISA has no transpose for it).
//
// Arithmetic. 16-bit types: single-precision products and sums in k order. e4m3: every product
// of two codes is exact, and the simulated device sums the 32 products of one instruction exactly
// and rounds once into the f32 accumulator (a NaN code is NaN, and so is any sum it enters).
// NVIDIA does not publish the accumulation precision of FP8 wgmma; public reports (DeepSeek-V3's
// technical report) put it at about 14 mantissa bits for long K, so error budgets must allow
// for a coarser sum on the hardware than here (vesk_mla.testing.reference.U_FP8_MMA_SUM: 2^-13
// relative to the sum of the magnitudes of the products, per k32 instruction).
void wgmma_ss(GmmaType type, int n, std::uint64_t desc_a, gmma::Major major_a,
              std::uint64_t desc_b, gmma::Major major_b, float* acc, bool scale_d);
// Register-A form: a points at the thread's four A registers (K-major fragment: two 16-bit or
// four 8-bit values per register, gmma::a_fragment_coord / a_fragment_coord_8bit).
void wgmma_rs(GmmaType type, int n, const std::uint32_t* a, std::uint64_t desc_b,
              gmma::Major major_b, float* acc, bool scale_d);

// The NaN patterns that in-flight accumulators and A registers hold (16-bit halves of the A
// pattern are NaN in both bf16 and f16, and each of its bytes, 0x7F and 0xFF, is an e4m3 NaN).
constexpr std::uint32_t kInFlightAccumulatorBits = 0x7FC0DEADu;
constexpr std::uint32_t kInFlightARegisterBits = 0x7FFF7FFFu;

// When cp.async copies land (read their source, write their destination), for the blocks of later
// launches: at the covering wait (the default, the latest moment), at issue (the earliest), or
// each copy, in equal shares, at issue, at a random scheduling point before its wait, or at its
// wait (kRandom). kRandom also lets every wgmma.wait_group complete up to three scheduler passes
// after its warpgroup arrived, so that the other warpgroups run while multiplies are in flight.
// The random choices are drawn from `seed` and the block index, so that runs repeat. Unknown
// modes throw std::invalid_argument.
enum class AsyncCopyLanding : int { kAtWait, kAtIssue, kRandom };
void set_async_copy_landing(AsyncCopyLanding mode, std::uint64_t seed = 0);
AsyncCopyLanding async_copy_landing();
std::uint64_t async_copy_landing_seed();

// cp.async.cg.shared.global [dst], [src], 16, src_bytes (src_bytes 0..16; the rest zero-filled).
// The source bytes are a global access of the kernel (check_global_access); file and line name
// the copy in a report.
void cp_async_16(std::uint32_t smem_dst, const void* gmem_src, int src_bytes,
                 const char* file = nullptr, int line = 0);
void cp_async_commit_group();
void cp_async_wait_group(int pending);

// stmatrix.sync.aligned.m8n8.x4.shared.b16 [smem_addr], {r0, r1, r2, r3}
void stmatrix_x4(std::uint32_t smem_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
                 std::uint32_t r3);

// ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {r[0..3]}, [smem_addr]: the rows are read when
// the warp's last lane arrives (a warp-collective, like stmatrix).
void ldmatrix_x4_trans(std::uint32_t smem_addr, std::uint32_t* r);

// fence.proxy.async.shared::cta: the calling thread's generic-proxy writes so far become
// visible to the async proxy (multiplies issued after it, and after a barrier for other threads).
void fence_proxy_async_shared();

// st.shared of `bytes` bytes at a generic pointer into the dynamic shared memory (`align`-aligned):
// a generic-proxy write that the proxy check records. Plain C++ stores are not seen by the models;
// shared memory that a wgmma reads must be written through this, cp.async or stmatrix.
void st_shared(void* p, const void* value, std::size_t bytes, std::size_t align);

float ex2_approx_ftz(float x);  // ex2.approx.ftz.f32
float lg2_approx_ftz(float x);  // lg2.approx.ftz.f32

}  // namespace vsim

// Transaction barriers, bulk copies, register reallocation and election.
#include "vsim/hopper_async.h"

