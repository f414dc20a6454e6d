// The simulated sm_90a instructions held against NVIDIA's own definitions: CuTe's MMA and copy
// traits (fragment layouts), its shared-memory layout atoms and make_gmma_desc (descriptors and
// the addresses they describe), its swizzle functor and descriptor bitfields; and, in small
// kernels, the instruction semantics the PTX ISA states (zero fill, landing at the wait,
// scale-d, wait_group N) and the misuses the simulated device must report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "arch/arch.h"
#include "sim_test_support.h"
#include "vsim/hopper.h"
#include "vsim/runtime.h"

namespace {

using namespace cute;
namespace G = vsim::gmma;
namespace arch = vesk::arch;

// One warpgroup: four warps of 32 threads. The layout loops visit each of these threads, and the
// multiply kernels are launched with this count, so a launch of 128 threads is exactly one
// warpgroup.
constexpr int kThreads = 128;

// ---------------------------------------------------------------- fragment layouts
// CuTe's CLayout / ALayout map (thread, value) to the column-major index m + 64 * n (or k).
template <class Atom>
void expect_accumulator_layout_matches() {
  using Traits = MMA_Traits<Atom>;
  using CLayout = typename Traits::CLayout;
  // N comes from the atom itself, so the same helper serves several widths. The 64 x N
  // accumulators are shared out over 128 threads, which leaves N / 2 registers per thread: 32 for
  // N = 64, 128 for N = 256.
  constexpr int kN = size<1>(typename Traits::Shape_MNK{});
  // The size is checked before the loop because the loop's bound is kN / 2; a layout with another
  // count would be compared only in part, or read past its values.
  ASSERT_EQ(size<1>(CLayout{}), kN / 2);
  for (int t = 0; t < kThreads; ++t)
    for (int v = 0; v < kN / 2; ++v) {
      // The index is column-major over 64 rows, so index 130 means row 130 % 64 = 2 and column 130
      // / 64 = 2. The simulated coordinate is compared with these two parts separately.
      const int idx = CLayout{}(t, v);
      const G::Coord c = G::accumulator_coord(t, v);
      ASSERT_EQ(c.row, idx % G::kM) << "thread " << t << " value " << v;
      ASSERT_EQ(c.col, idx / G::kM) << "thread " << t << " value " << v;
    }
}

// Works like the accumulator check, but for the A operand held in registers: 64 x 16 elements over
// 128 threads give eight 16-bit values per thread, and the column part of the index is k instead
// of n.
template <class Atom>
void expect_a_fragment_layout_matches() {
  using ALayout = typename MMA_Traits<Atom>::ALayout;
  // A fatal assertion returns from this helper only, so a size mismatch skips the element loop for
  // this atom while the calling test goes on to its next atom.
  ASSERT_EQ(size<1>(ALayout{}), G::kAFragmentValues);
  for (int t = 0; t < kThreads; ++t)
    for (int j = 0; j < G::kAFragmentValues; ++j) {
      const int idx = ALayout{}(t, j);
      const G::Coord c = G::a_fragment_coord(t, j);
      ASSERT_EQ(c.row, idx % G::kM) << "thread " << t << " value " << j;
      ASSERT_EQ(c.col, idx / G::kM) << "thread " << t << " value " << j;
    }
}

using SsBf16 = SM90_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
using SsF16 = SM90_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>;
using RsBf16 = SM90_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;
using RsF16 = SM90_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>;

// The shared-memory and the register forms are both covered, with N = 64 and N = 256, because the
// simulator has a single accumulator_coord that must hold for either width and either element
// type.
TEST(FragmentLayouts, AccumulatorMatchesCuteCLayout) {
  expect_accumulator_layout_matches<SsBf16>();
  expect_accumulator_layout_matches<SsF16>();
  expect_accumulator_layout_matches<RsBf16>();
  expect_accumulator_layout_matches<RsF16>();
}

// Only the RS atoms are used here, since in the SS forms A is read from shared memory through a
// descriptor and no thread holds a fragment of it.
TEST(FragmentLayouts, RegisterAMatchesCuteALayout) {
  expect_a_fragment_layout_matches<RsBf16>();
  expect_a_fragment_layout_matches<RsF16>();
}

// e4m3 x e4m3 (K = 32): the accumulators are those of the 16-bit forms; register A holds four
// consecutive k per register (CuTe's ALayout_64x32 of the 8-bit atoms).
using SsE4m3N64 = SM90_64x64x32_F32E4M3E4M3_SS_TN<>;
using SsE4m3N16 = SM90_64x16x32_F32E4M3E4M3_SS_TN<>;
using RsE4m3N256 = SM90_64x256x32_F32E4M3E4M3_RS_TN<>;

// The 8-bit atoms reuse the accumulator helper for N = 16, 64 and 256, that is 8, 32 and 128
// registers per thread. Register A needs its own loop, because its fragment size and coordinate
// function differ from the 16-bit ones.
TEST(FragmentLayouts, E4m3AccumulatorAndRegisterAMatchCute) {
  expect_accumulator_layout_matches<SsE4m3N16>();
  expect_accumulator_layout_matches<SsE4m3N64>();
  expect_accumulator_layout_matches<RsE4m3N256>();
  using ALayout = typename MMA_Traits<RsE4m3N256>::ALayout;
  // The loop below splits indices with G::kM and sizes K by G::kK8Bit, so the atom's M and K are
  // pinned at compile time before any index is interpreted.
  static_assert(size<0>(typename MMA_Traits<RsE4m3N256>::Shape_MNK{}) == G::kM &&
                size<2>(typename MMA_Traits<RsE4m3N256>::Shape_MNK{}) == G::kK8Bit);
  // 64 x 32 codes over 128 threads are 16 codes per thread, which fill four 32-bit registers with
  // four codes each.
  ASSERT_EQ(size<1>(ALayout{}), G::kAFragmentValues8Bit);
  for (int t = 0; t < kThreads; ++t)
    for (int j = 0; j < G::kAFragmentValues8Bit; ++j) {
      // Same column-major rule as for the 16-bit forms, but k now runs to 31, so the quotient by
      // 64 can reach twice as far.
      const int idx = ALayout{}(t, j);
      const G::Coord c = G::a_fragment_coord_8bit(t, j);
      ASSERT_EQ(c.row, idx % G::kM) << "thread " << t << " value " << j;
      ASSERT_EQ(c.col, idx / G::kM) << "thread " << t << " value " << j;
    }
}

// The score accumulator of a 64x64 multiply becomes the register A operand of the value
// multiply without moving between threads: values 8 kb .. 8 kb + 7 of a thread are its A values
// of k-step kb.
TEST(FragmentLayouts, ScoreAccumulatorIsRegisterAOfValueProduct) {
  using CLayout = typename MMA_Traits<SsBf16>::CLayout;
  using ALayout = typename MMA_Traits<RsBf16>::ALayout;
  // The 64 score columns split into four k-steps of 16, so the value multiply runs once for each
  // of them.
  constexpr int kSteps = 4;
  for (int t = 0; t < kThreads; ++t)
    for (int kb = 0; kb < kSteps; ++kb)
      for (int j = 0; j < G::kAFragmentValues; ++j) {
        // The thread's accumulator 8 kb + j is set against register A value j. For kb = 2 and j =
        // 3 this is accumulator 19 against A value 3 of the third k-step.
        const int c = CLayout{}(t, G::kAFragmentValues * kb + j);
        const int a = ALayout{}(t, j);
        ASSERT_EQ(c % G::kM, a % G::kM);
        // Rows must agree as they are, while the score column equals the A column plus 16 for each
        // earlier k-step: with kb = 2, A's k = 5 has to be score column 37. If this failed, scores
        // would have to be exchanged between threads before the second multiply.
        ASSERT_EQ(c / G::kM, a / G::kM + G::kK * kb);
      }
}

// ---------------------------------------------------------------- swizzle and descriptor bits
TEST(Descriptors, SwizzleMatchesCuteSwizzle343) {
  // Each address under the shared-address mask is tried, so the comparison is exhaustive. The
  // swizzle XORs address bits 7-9 into bits 4-6: 0x80 becomes 0x90, and 0x380 becomes 0x3f0, while
  // bits 0-3 and everything from bit 7 up stay as they were.
  for (std::uint32_t x = 0; x <= G::kSharedAddressMask; ++x)
    ASSERT_EQ(G::swizzle_128b(x), static_cast<std::uint32_t>(Swizzle<3, 4, 3>{}(int(x)))) << x;
}

TEST(Descriptors, DecodingMatchesCuteBitfields) {
  // The values vary one field at a time or several together: different start addresses, a nonzero
  // base offset, another layout type with all else zero, and a start field with its fourteen bits
  // all set, which must decode to 0x3fff * 16 = 262128 bytes.
  const std::uint64_t cases[] = {0x4000004000010000ull, 0x40000040000101c0ull,
                                 0x4000004002000a00ull, 0x8000000000000000ull,
                                 0xc002002000403fffull, 0x400e004000010000ull};
  for (std::uint64_t bits : cases) {
    cute::GmmaDescriptor d(bits);
    const G::DescriptorFields f = G::decode_descriptor(bits);
    // CuTe's bitfields hold addresses and strides in 16-byte units while the simulator's decoded
    // fields are in bytes, hence the factor 16. A start field of 0x40 is therefore byte address
    // 0x400.
    EXPECT_EQ(f.start_bytes, d.bitfield.start_address_ * 16u) << std::hex << bits;
    EXPECT_EQ(f.lbo_bytes, d.bitfield.leading_byte_offset_ * 16u) << std::hex << bits;
    EXPECT_EQ(f.sbo_bytes, d.bitfield.stride_byte_offset_ * 16u) << std::hex << bits;
    // The base offset and the layout type are plain codes, not sizes, so they are compared without
    // scaling.
    EXPECT_EQ(f.base_offset, d.bitfield.base_offset_) << std::hex << bits;
    EXPECT_EQ(static_cast<int>(f.swizzle), d.bitfield.layout_type_) << std::hex << bits;
  }
}

// ---------------------------------------------------------------- operand addresses
// A 4096-aligned host buffer that CuTe sees as shared memory (shared address = offset).
struct HostSmem {
  // Three tiles of 73728 bytes, so a tile can start at 0, 73728 or 147456 and still end inside the
  // buffer. The total of 221184 is 54 * 4096, and std::aligned_alloc wants a size that is a
  // multiple of the alignment.
  static constexpr std::size_t kBytes = 3 * 73728;
  // The deleter is std::free because the memory comes from std::aligned_alloc. This member must
  // stay declared before the window: it is then built first, so that window can use its pointer,
  // and destroyed last.
  std::unique_ptr<char, decltype(&std::free)> mem{
      static_cast<char*>(std::aligned_alloc(vsim::kSharedWindowAlignment, kBytes)), &std::free};
  vsim::HostSharedWindow window{mem.get(), kBytes};
  char* base() const { return mem.get(); }
  template <class T>
  std::uint32_t offset(const T* p) const {
    // The difference from the buffer's start is the shared address CuTe works with here. It fits
    // 32 bits because the buffer is far smaller than 4 GiB; the pointer must point into this
    // buffer.
    return static_cast<std::uint32_t>(reinterpret_cast<const char*>(p) - mem.get());
  }
};

// The attention kernel's 64 x 576 tile: 9 slabs of 64 columns (8192 bytes), row r at r * 128,
// 16-byte unit u of a row stored at unit u ^ (r % 8).
constexpr int kTileRows = 64;
// 576 columns are nine slabs of 64, and 36 k-steps of 16.
constexpr int kTileCols = 576;
constexpr int kSlabCols = 64;
constexpr std::uint32_t kSlabBytes = 8192;
// Nine slabs of 8192 bytes, equal to 64 rows x 576 columns x 2 bytes, so the tile has no padding.
// It is also a multiple of 1024, so a tile placed right after another keeps address bits 7-9 equal
// to r % 8, as the swizzle needs.
constexpr std::uint32_t kTileBytes = 73728;
// Worked case: row 9, column 75 lies in slab 1 (8192), row offset 9 * 128 = 1152, unit (75 % 64) /
// 8 = 1, stored at 1 ^ (9 % 8) = 0, element 75 % 8 = 3 at 6 bytes, so the result is 9350. It is
// written out by hand, without CuTe or the simulator, so that both can be held against it.
std::uint32_t tile_offset(int r, int c) {
  const int unit = (c % kSlabCols) / 8;
  return static_cast<std::uint32_t>((c / kSlabCols) * kSlabBytes + r * 128 +
                                    ((unit ^ (r % 8)) * 16) + (c % 8) * 2);
}

// Three descriptions of one tile are tied together: the hand-written offset rule against CuTe's
// layout, CuTe's partitioned descriptors against the architecture layer's bits, and the addresses
// the simulator derives from those descriptors against CuTe's element addresses. The tile's start
// is a parameter so that nonzero start fields are exercised too.
template <class T, class Atom>
void expect_k_major_descriptors_match(std::uint32_t tile_start) {
  HostSmem smem;
  auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<kTileCols>>{});
  // No element is read or written through this tensor; it is used for the addresses of its
  // elements and as the input of the partitioning.
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem.base() + tile_start)), layout);
  // The CuTe layout is the kernel's tile layout.
  for (int r = 0; r < kTileRows; ++r)
    for (int c = 0; c < kTileCols; ++c)
      ASSERT_EQ(smem.offset(&s(r, c)), tile_start + tile_offset(r, c)) << r << "," << c;

  // Descriptors of every k-block, as CuTe's partitioning builds them for A and for B.
  auto mma = make_tiled_mma(Atom{});
  // Thread 0's slice is enough, as the threads of a warpgroup have to issue the same descriptors.
  auto thr = mma.get_slice(0);
  Tensor desc_a = thr.partition_fragment_A(s);
  Tensor desc_b = thr.partition_fragment_B(s);
  // 576 / 16 = 36 k-steps; the next assertion makes sure CuTe partitions the tile into the same
  // number, since the loop indexes its descriptors with kb.
  constexpr int kSteps = kTileCols / G::kK;
  ASSERT_EQ(size<2>(desc_a), kSteps);
  for (int kb = 0; kb < kSteps; ++kb) {
    const std::uint64_t da = desc_a(0, 0, kb);
    const std::uint64_t db = desc_b(0, 0, kb);
    // The tile serves as either operand, so A's and B's descriptors of a k-step have to be the
    // same bits.
    ASSERT_EQ(da, db);
    // The architecture layer builds the same bits.
    const std::uint32_t start = tile_start + (kb / 4) * kSlabBytes + (kb % 4) * 32;
    // Four k-steps of 16 two-byte elements, 32 bytes each, fill the 128-byte row of a slab; then
    // the next slab begins. For kb = 6 the start is tile_start + 8192 + 2 * 32 = tile_start +
    // 8256.
    ASSERT_EQ(vesk::arch::make_smem_desc_k_sw128(start), da) << "k-block " << kb;
    // The second way to the same descriptor is to advance the tile's own descriptor by that byte
    // distance. It must not disturb the stride or layout fields, so the whole 64-bit value is
    // compared.
    ASSERT_EQ(vesk::arch::desc_add_bytes(vesk::arch::make_smem_desc_k_sw128(tile_start),
                                         (kb / 4) * kSlabBytes + (kb % 4) * 32),
              da);
    const G::DescriptorFields f = G::decode_descriptor(da);
    for (int r = 0; r < kTileRows; ++r)
      for (int k = 0; k < G::kK; ++k) {
        // The address is rebuilt from the decoded fields alone, swizzle included, and has to land
        // on CuTe's address of row r, column 16 kb + k.
        const std::uint32_t addr = G::operand_address_sw128(f, G::Major::kK, r, k);
        ASSERT_EQ(addr, smem.offset(&s(r, G::kK * kb + k)))
            << "k-block " << kb << " element (" << r << ", " << k << ")";
        // The simulated instruction reads 16-byte units of 8 consecutive k.
        ASSERT_EQ(addr, G::operand_address_sw128(f, G::Major::kK, r, k - k % 8) + 2 * (k % 8));
      }
  }
}

// bf16 is checked with the tile at address 0 and fp16 with the tile behind it, so both the zero
// and a nonzero start address are covered.
TEST(Descriptors, KMajorAddressesMatchCuteForEveryKBlock) {
  expect_k_major_descriptors_match<cutlass::bfloat16_t, SsBf16>(0);
  expect_k_major_descriptors_match<cutlass::half_t, SsF16>(kTileBytes);
}

// A 64 x 512 tile of e4m3 codes in CuTe's K-major 128-byte-swizzle atoms (8 rows x 128 codes):
// 4 slabs of 128 codes (8192 bytes), row r at r * 128, unit u of a row at unit u ^ (r % 8). Every
// k32 step's descriptor is the architecture layer's, and every code's address is CuTe's.
TEST(Descriptors, E4m3KMajorAddressesMatchCuteForEveryKStep) {
  using T = cute::float_e4m3_t;
  // A code is one byte, so a 128-byte slab row holds 128 codes instead of 64 elements, and 512
  // columns take four slabs.
  constexpr int kCols = 512, kCodesPerRow = 128;
  HostSmem smem;
  auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<kCols>>{});
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem.base())), layout);
  for (int r = 0; r < kTileRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      // A 16-byte unit holds 16 codes here, against eight 16-bit elements, so the unit index
      // divides by 16; the XOR with r % 8 is unchanged. Row 3, code 40 is unit 2, stored at 2 ^ 3
      // = 1, so its offset is 3 * 128 + 16 + 8 = 408.
      const std::uint32_t unit = static_cast<std::uint32_t>((c % kCodesPerRow) / 16);
      ASSERT_EQ(smem.offset(&s(r, c)), (c / kCodesPerRow) * kSlabBytes + r * 128 +
                                           ((unit ^ (r % 8)) * 16) + c % 16)
          << r << "," << c;
    }
  // The N = 64 shared-memory atom is used because it partitions both A and B into descriptors.
  auto thr = make_tiled_mma(SsE4m3N64{}).get_slice(0);
  Tensor desc_a = thr.partition_fragment_A(s);
  Tensor desc_b = thr.partition_fragment_B(s);
  // 512 / 32 = 16 steps of k, four to a slab.
  constexpr int kSteps = kCols / G::kK8Bit;
  constexpr int kStepsPerSlab = kCodesPerRow / G::kK8Bit;
  ASSERT_EQ(size<2>(desc_a), kSteps);
  for (int kb = 0; kb < kSteps; ++kb) {
    const std::uint64_t da = desc_a(0, 0, kb);
    ASSERT_EQ(da, static_cast<std::uint64_t>(desc_b(0, 0, kb)));
    // A step of 32 one-byte codes advances 32 bytes, the same as a step of 16 two-byte elements.
    // For kb = 5 the distance from the tile's start is 8192 + 32 = 8224.
    ASSERT_EQ(vesk::arch::desc_add_bytes(
                  vesk::arch::make_smem_desc_k_sw128(0),
                  (kb / kStepsPerSlab) * kSlabBytes + (kb % kStepsPerSlab) * vesk::arch::kE4m3MmaK),
              da)
        << "k-step " << kb;
    const G::DescriptorFields f = G::decode_descriptor(da);
    for (int r = 0; r < kTileRows; ++r)
      for (int k = 0; k < G::kK8Bit; ++k)
        ASSERT_EQ(G::operand_address_sw128(f, G::Major::kK, r, k, G::kElementBytes8Bit),
                  smem.offset(&s(r, G::kK8Bit * kb + k)))
            << "k-step " << kb << " element (" << r << ", " << k << ")";
  }
}

// The value operand: the key buffer read with the value columns contiguous. Warpgroup w takes
// columns 256 w .. 256 w + 255 (slabs 4w .. 4w + 3) of the 64 key rows.
template <class T, class Atom>
void expect_mn_major_descriptors_match(std::uint32_t tile_start, int half) {
  // The buffer is created anew per call. The largest use, tile 2 with half 1, ends at 147456 +
  // 65536 = 212992 bytes, within its 221184.
  HostSmem smem;
  // Each half is 256 columns, four slabs, and matches the N = 256 of the register-A multiply.
  constexpr int kValueCols = 256;
  // MN-major atoms (64 columns x 8 key rows) stacked along the keys first: 1024-byte row groups
  // inside 8192-byte slabs.
  auto layout = tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_256, _64>{}, Step<_2, _1>{});
  // Half 1 begins four slabs later, at tile_start + 32768. This is the address of column 256 in
  // row 0, so the values of both halves come from the one buffer without being copied.
  const std::uint32_t start = tile_start + half * 4 * kSlabBytes;
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem.base() + start)), layout);
  // The tensor is indexed (column, key) while tile_offset takes (row, column), so the arguments
  // swap. This is the transposition: the bytes stay where the K-major writer put them, and only
  // their reading changes.
  for (int n = 0; n < kValueCols; ++n)
    for (int key = 0; key < kTileRows; ++key)
      ASSERT_EQ(smem.offset(&s(n, key)), tile_start + tile_offset(key, kValueCols * half + n))
          << n << "," << key;

  auto mma = make_tiled_mma(Atom{});
  auto thr = mma.get_slice(0);
  // B alone is partitioned, since the RS atom takes A from registers.
  Tensor desc_b = thr.partition_fragment_B(s);
  constexpr int kSteps = kTileRows / G::kK;
  ASSERT_EQ(size<2>(desc_b), kSteps);
  // The 64 key rows are the contraction index now, so there are 64 / 16 = 4 steps.
  for (int step = 0; step < kSteps; ++step) {
    const std::uint64_t db = desc_b(0, 0, step);
    // A step moves 16 key rows of 128 bytes, 2048 bytes, so step 3 starts 6144 bytes in. The two
    // strides are 8192 bytes from one 64-column slab to the next and 1024 bytes from one group of
    // eight key rows to the next.
    ASSERT_EQ(vesk::arch::make_smem_desc_mn_sw128(start + step * G::kK * 128, kSlabBytes, 1024),
              db)
        << "k-step " << step;
    const G::DescriptorFields f = G::decode_descriptor(db);
    for (int n = 0; n < kValueCols; ++n)
      for (int k = 0; k < G::kK; ++k) {
        // The same address function as for K-major operands, but with the major flag swapped the
        // contiguous direction is n and the strided one is k.
        const std::uint32_t addr = G::operand_address_sw128(f, G::Major::kMN, n, k);
        ASSERT_EQ(addr, smem.offset(&s(n, G::kK * step + k)))
            << "k-step " << step << " element (" << n << ", " << k << ")";
        // The simulated instruction reads 16-byte units of 8 consecutive n.
        ASSERT_EQ(addr, G::operand_address_sw128(f, G::Major::kMN, n - n % 8, k) + 2 * (n % 8));
      }
  }
}

// Both halves are checked for both element types, with the tile at the second or third place in
// the buffer, so start addresses are nonzero throughout.
TEST(Descriptors, MnMajorValueAddressesMatchCuteForEveryKStep) {
  expect_mn_major_descriptors_match<cutlass::bfloat16_t, RsBf16>(kTileBytes, 0);
  expect_mn_major_descriptors_match<cutlass::bfloat16_t, RsBf16>(kTileBytes, 1);
  expect_mn_major_descriptors_match<cutlass::half_t, RsF16>(2 * kTileBytes, 0);
  expect_mn_major_descriptors_match<cutlass::half_t, RsF16>(2 * kTileBytes, 1);
}

// ---------------------------------------------------------------- stmatrix
// CuTe's STSM traits map (source thread, value bit) and (address thread, row bit) to one
// reference bit; the simulated instruction must move every 16-bit element accordingly.
TEST(Stmatrix, X4MappingMatchesCuteCopyTraits) {
  using Traits = Copy_Traits<SM90_U32x4_STSM_N>;
  using Src = typename Traits::SrcLayout;
  using Dst = typename Traits::DstLayout;
  constexpr int kLanes = 32, kRowBits = 128, kElementBits = 16;
  // Inverse table from a reference bit to the lane and row bit that address it. The entry -1 marks
  // a bit no address lane claims, so that a source bit mapped to it is caught below instead of
  // passing as lane 0.
  std::vector<int> dst_lane(kLanes * kRowBits * vsim::stsm::kMatrices, -1), dst_bit(dst_lane.size());
  for (int lane = 0; lane < kLanes; ++lane)
    for (int bit = 0; bit < kRowBits; ++bit) {
      // The destination map goes from (lane, bit) to the reference index; storing it the other way
      // round lets the second loop start from a source register and find its destination directly.
      const int ref = Dst{}(lane, bit);
      dst_lane[static_cast<std::size_t>(ref)] = lane;
      dst_bit[static_cast<std::size_t>(ref)] = bit;
    }
  for (int lane = 0; lane < kLanes; ++lane)
    for (int reg = 0; reg < vsim::stsm::kMatrices; ++reg)
      for (int half = 0; half < 2; ++half) {
        // Only the first bit of each 16-bit half is looked up, as an element moves whole. Register
        // 2, upper half, starts at value bit 32 * 2 + 16 = 80.
        const int ref = Src{}(lane, 32 * reg + kElementBits * half);
        const int address_lane = dst_lane[static_cast<std::size_t>(ref)];
        ASSERT_GE(address_lane, 0);
        // The destination must start on a 16-bit boundary of the row, otherwise the division by 16
        // below would hide a shifted element.
        ASSERT_EQ(dst_bit[static_cast<std::size_t>(ref)] % kElementBits, 0);
        // The simulator answers the reverse question: given an address lane and an element of its
        // row, which lane, register and half supply it. Agreement for each source element means
        // the two maps are inverse to each other.
        const vsim::stsm::Source s =
            vsim::stsm::x4_source(address_lane, dst_bit[static_cast<std::size_t>(ref)] / kElementBits);
        ASSERT_EQ(s.lane, lane);
        ASSERT_EQ(s.reg, reg);
        ASSERT_EQ(s.half, half);
      }
}


// ---------------------------------------------------------------- kernels: common
using vesk_test::LandingSetting;
using vesk_test::Outcome;
using vesk_test::run_kernel;

// One deliberate misuse: its label for messages, the selector handed to the kernel, the error code
// the launch must end with, and a piece of the text the report must contain.
struct FaultExpectation {
  const char* name;
  int which;
  cudaError_t error;
  const char* report_part;
};

// The kernel is run afresh for each case, with the case number as its argument. The checks are
// non-fatal, so one wrong case does not hide the others. A selector may appear more than once in
// the list, to look for several pieces of one report.
template <class Kernel>
void expect_faults(Kernel* kernel, int threads, std::size_t smem,
                   std::initializer_list<FaultExpectation> cases) {
  for (const FaultExpectation& c : cases) {
    const Outcome out = run_kernel(kernel, threads, smem, c.which);
    EXPECT_EQ(out.error, c.error) << c.name << ": " << out.report;
    // A substring is compared, not the whole report, so parts that vary from run to run, such as
    // addresses of call sites, can be left out.
    EXPECT_NE(out.report.find(c.report_part), std::string::npos)
        << c.name << ": report was \"" << out.report << "\"";
    // Besides the specific text, a report has to say where it happened. The block is (0,0,0) in
    // each of these launches, while the thread number may differ.
    EXPECT_NE(out.report.find("block (0,0,0) thread ("), std::string::npos)
        << c.name << ": report names no block and thread: \"" << out.report << "\"";
  }
}

// Formats a pointer as the reports print it: 0x followed by lower-case hex digits without leading
// zeros. The longest result is 18 characters and the terminator, within the 24 of the buffer.
std::string hex_of(const void* p) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return text;
}

// The raw 16-bit pattern of a value, as the multiplies read it from shared memory: 1.0 gives
// 0x3f80. The next function is its inverse.
std::uint16_t bf16_bits(float x) { return cutlass::bfloat16_t(x).raw(); }
float bf16_value(std::uint16_t bits) { return static_cast<float>(cutlass::bfloat16_t::bitcast(bits)); }

// ---------------------------------------------------------------- cp.async
constexpr int kCopyLanes = 32;
constexpr int kCopyBytes = 16;
// The copies use 2 * 32 * 16 = 1024 bytes of this window; the rest stays unused. The fault kernel
// takes its size as the first offset outside.
constexpr std::size_t kCopySmem = 4096;
constexpr unsigned char kNeverWritten = 0xff;  // the simulated device's fresh shared memory

// Lane l copies 16 bytes with src-size l % 17 to unit l (group 0) and, with src-size 16, to
// unit 32 + l (group 1); it records its units before any wait, after wait_group 1 and after
// wait_group 0.
struct CopySnapshots {
  // Indexed by lane, then by copy group, then by byte. Each lane writes its own entries only, so
  // the lanes need no synchronisation to record.
  unsigned char before[kCopyLanes][2][kCopyBytes];
  unsigned char after_wait1[kCopyLanes][2][kCopyBytes];
  unsigned char after_wait0[kCopyLanes][2][kCopyBytes];
};

// Issues two copies in two groups per lane and photographs both destination units at three
// moments. No barrier is needed, since a lane looks only at the units it copies to itself.
void copy_semantics_kernel(const unsigned char* src, CopySnapshots* snap) {
  const int lane = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  const std::uint32_t base = arch::smem_addr(smem);
  // Sizes 0 to 16 all occur among the 32 lanes: lane 0 and lane 17 copy nothing, lane 5 copies
  // five bytes, lane 16 a full unit, and lane 31 fourteen bytes.
  const int bytes = lane % (kCopyBytes + 1);
  // src-size 0 reads nothing: the source then points at an unmapped, aligned address.
  const void* first_src = bytes == 0 ? reinterpret_cast<const void*>(std::uintptr_t{16})
                                     : static_cast<const void*>(src + lane * kCopyBytes);
  arch::cp_async_16_zfill(base + lane * kCopyBytes, first_src, bytes);
  // Committing here puts the next copy into a group of its own. With one commit for both,
  // wait_group 1 could not tell them apart.
  arch::cp_async_commit();
  arch::cp_async_16(base + (kCopyLanes + lane) * kCopyBytes, src + (kCopyLanes + lane) * kCopyBytes);
  arch::cp_async_commit();
  // Plain reads of shared memory while copies may be in flight: the point is to see what is there,
  // so no wait is made inside.
  auto record = [&](unsigned char (&dst)[2][kCopyBytes]) {
    std::memcpy(dst[0], smem + lane * kCopyBytes, kCopyBytes);
    std::memcpy(dst[1], smem + (kCopyLanes + lane) * kCopyBytes, kCopyBytes);
  };
  record(snap->before[lane]);
  // Leaves the newest group pending and completes the older one, so the zero-filled copy must have
  // landed and the full copy must not.
  arch::cp_async_wait<1>();
  record(snap->after_wait1[lane]);
  arch::cp_async_wait<0>();
  record(snap->after_wait0[lane]);
}

TEST(CpAsync, LandsAtTheCoveringWaitWithZeroFill) {
  std::vector<unsigned char> src(2 * kCopyLanes * kCopyBytes);
  // The factor 7 is odd, so any 256 consecutive source bytes are distinct, and a copy from a
  // neighbouring unit would show up in the comparison.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
  auto snap = std::make_unique<CopySnapshots>();
  // Registers the source for the checks of global reads. It has to be alive when the kernel is
  // launched, which is why it stands before run_kernel and lasts to the end of the test.
  const vsim::GlobalBuffers buffers({{"src", src.data(), src.size()}});
  const Outcome out = run_kernel(&copy_semantics_kernel, kCopyLanes, kCopySmem,
                                 static_cast<const unsigned char*>(src.data()), snap.get());
  ASSERT_EQ(out.error, cudaSuccess) << out.report;
  for (int lane = 0; lane < kCopyLanes; ++lane) {
    const int bytes = lane % (kCopyBytes + 1);
    for (int b = 0; b < kCopyBytes; ++b) {
      // Bytes past the source size must read as zero, not as the old content: for lane 5, five
      // source bytes and then eleven zeros.
      const unsigned char first = b < bytes ? src[lane * kCopyBytes + b] : 0;
      const unsigned char second = src[(kCopyLanes + lane) * kCopyBytes + b];
      // Before a wait the unit still holds the fresh pattern 0xff, for a zero-size copy as well.
      // This relies on the default mode, in which copies land at their wait.
      ASSERT_EQ(snap->before[lane][0][b], kNeverWritten) << "lane " << lane;
      ASSERT_EQ(snap->before[lane][1][b], kNeverWritten) << "lane " << lane;
      ASSERT_EQ(snap->after_wait1[lane][0][b], first) << "lane " << lane << " byte " << b;
      // The second group is the one wait_group 1 allows to remain, so its unit is unchanged until
      // wait_group 0.
      ASSERT_EQ(snap->after_wait1[lane][1][b], kNeverWritten) << "lane " << lane;
      ASSERT_EQ(snap->after_wait0[lane][0][b], first) << "lane " << lane << " byte " << b;
      ASSERT_EQ(snap->after_wait0[lane][1][b], second) << "lane " << lane << " byte " << b;
    }
  }
}

// A commit with no copy since the last one makes an empty group, which counts for wait_group N
// like any other (the attention kernel commits one group per key block, empty when no block is
// left): wait_group 1 behind an empty group lands the copies committed before it.
void empty_group_kernel(const unsigned char* src, unsigned char* after_wait1) {
  const int lane = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  arch::cp_async_16(arch::smem_addr(smem) + lane * kCopyBytes, src + lane * kCopyBytes);
  arch::cp_async_commit();
  // Nothing was issued since the commit above, so this group is empty and becomes the newest one.
  arch::cp_async_commit();
  // The one group allowed to remain is the empty one, so the real copy has to land here. The
  // kernel then ends without wait_group 0, and the test expects success: an empty group left over
  // at exit is not reported.
  arch::cp_async_wait<1>();
  std::memcpy(after_wait1 + lane * kCopyBytes, smem + lane * kCopyBytes, kCopyBytes);
}

TEST(CpAsync, EmptyGroupCountsForWaitGroup) {
  // The result starts as zeros, so a copy that had not landed, leaving 0xff in shared memory,
  // would make the final comparison fail.
  std::vector<unsigned char> src(kCopyLanes * kCopyBytes), seen(src.size(), 0);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 5 + 3);
  const vsim::GlobalBuffers buffers({{"src", src.data(), src.size()}});
  const Outcome out = run_kernel(&empty_group_kernel, kCopyLanes, kCopySmem,
                                 static_cast<const unsigned char*>(src.data()), seen.data());
  ASSERT_EQ(out.error, cudaSuccess) << out.report;
  EXPECT_EQ(seen, src);
}

// Selectors for one misuse each; the first three concern addresses, the next two what is left at
// exit, and the last the source size.
enum CopyFault { kCopyMisalignedDst, kCopyDstOutside, kCopyMisalignedSrc, kCopyPendingAtExit,
                 kCopyUncommittedAtExit, kCopyBadSrcSize };

// Aligned to 16 so that the misaligned case is misaligned by its offset of 4 alone, and the other
// cases fail for their own reason.
alignas(16) const unsigned char copy_fault_src[64] = {};

// All lanes commit the same misuse, so any of them may be the one named. Each case issues one copy
// and breaks one rule.
void copy_fault_kernel(int which) {
  const unsigned char* src = copy_fault_src;
  const std::uint32_t base = arch::smem_addr(arch::dynamic_smem());
  switch (which) {
    // The dynamic window begins at shared address 0x400, so base + 8 is the 0x408 that the
    // expected report names.
    case kCopyMisalignedDst: arch::cp_async_16(base + 8, src); break;
    // base + 4096 is the first byte behind the launched window. It is aligned, so the range check
    // is what has to object.
    case kCopyDstOutside: arch::cp_async_16(base + kCopySmem, src); break;
    case kCopyMisalignedSrc: arch::cp_async_16(base, src + 4); break;
    // Committed but without a wait, so one group is still pending when the thread ends; the next
    // case lacks the commit too and is counted as a copy, not as a group.
    case kCopyPendingAtExit: arch::cp_async_16(base, src); arch::cp_async_commit(); break;
    case kCopyUncommittedAtExit: arch::cp_async_16(base, src); break;
    case kCopyBadSrcSize: arch::cp_async_16_zfill(base, src, 17); break;
  }
}

TEST(CpAsync, MisuseIsReported) {
  const vsim::GlobalBuffers buffers({{"src", copy_fault_src, sizeof copy_fault_src}});
  // Alignment, range and size faults have different error codes, while the two cases of work left
  // at exit share cudaErrorLaunchFailure and are told apart by their text.
  expect_faults(&copy_fault_kernel, kCopyLanes, kCopySmem,
                {{"misaligned destination", kCopyMisalignedDst, cudaErrorMisalignedAddress,
                  "destination shared address 0x408 is not 16-byte aligned"},
                 {"destination outside the window", kCopyDstOutside, cudaErrorIllegalAddress,
                  "outside the launched dynamic shared memory"},
                 {"misaligned source", kCopyMisalignedSrc, cudaErrorMisalignedAddress,
                  "source address"},
                 {"committed group pending at exit", kCopyPendingAtExit, cudaErrorLaunchFailure,
                  "1 committed groups not waited for"},
                 {"uncommitted copy at exit", kCopyUncommittedAtExit, cudaErrorLaunchFailure,
                  "1 copies not committed"},
                 {"src-size above 16", kCopyBadSrcSize, cudaErrorIllegalInstruction,
                  "src-size 17"}});
}

// ---------------------------------------------------------------- cp.async landing modes
constexpr int kLandingCopies = 24;  // per lane, into distinct units
constexpr int kLandingRounds = 40;  // warp rendezvous between issue and wait
constexpr int kNotBeforeWait = -1;

// Lane l copies units l * 24 + i of the source; after the issue and after every rendezvous it
// notes which of its copies have landed, then waits. first_seen[l][i]: the round at which copy i
// was first seen (0: right after issue), kNotBeforeWait if only after the wait.
struct LandingRecord {
  // Indexed by lane and copy; holds a round from 0 to 40, or -1 when the copy was not seen before
  // the wait.
  int first_seen[kCopyLanes][kLandingCopies];
  bool complete_after_wait[kCopyLanes];
};

// Watches for the moment each copy becomes visible, by comparing its destination unit with its
// source after the issue and after each warp rendezvous. It writes down the first round only and
// checks once more after the wait.
void landing_kernel(const unsigned char* src, LandingRecord* rec) {
  const int lane = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  const std::uint32_t base = arch::smem_addr(smem);
  // Byte offset of a lane's copy, the same in source and shared memory. Lane 2, copy 3 is unit 51
  // and so offset 816; units of different lanes do not overlap.
  const auto unit = [&](int i) { return (lane * kLandingCopies + i) * kCopyBytes; };
  for (int i = 0; i < kLandingCopies; ++i) {
    arch::cp_async_16(base + unit(i), src + unit(i));
    // Set before the rounds begin, since the loop below fills in only entries that still hold this
    // mark.
    rec->first_seen[lane][i] = kNotBeforeWait;
  }
  arch::cp_async_commit();
  for (int round = 0; round <= kLandingRounds; ++round) {
    // Round 0 skips the rendezvous and thus looks right after the issue. Each later round gives
    // the simulator a scheduling point at which a pending copy may land.
    if (round > 0) __syncwarp();
    for (int i = 0; i < kLandingCopies; ++i)
      if (rec->first_seen[lane][i] == kNotBeforeWait &&
          std::memcmp(smem + unit(i), src + unit(i), kCopyBytes) == 0)
        rec->first_seen[lane][i] = round;
  }
  // From here on each copy must be present whatever the landing mode, which the loop below
  // verifies against the source.
  arch::cp_async_wait<0>();
  bool complete = true;
  for (int i = 0; i < kLandingCopies; ++i)
    complete = complete && std::memcmp(smem + unit(i), src + unit(i), kCopyBytes) == 0;
  rec->complete_after_wait[lane] = complete;
}

// How many copies landed at each stage; the three counts add up to the 768 copies of a run.
struct LandingShares {
  int at_issue = 0, between = 0, at_wait = 0;
};

// Runs the landing kernel once in the given mode and sorts its copies by the time they were first
// seen. The record belongs to the caller and is overwritten completely, so it can be compared
// between runs.
LandingShares landing_shares(vsim::AsyncCopyLanding mode, std::uint64_t seed,
                             LandingRecord* rec) {
  // 32 lanes x 24 copies x 16 bytes = 12288, used both as the size of the source and as the
  // launched shared memory.
  constexpr std::size_t kBytes = std::size_t{kCopyLanes} * kLandingCopies * kCopyBytes;
  std::vector<unsigned char> src(kBytes);
  // The odd factor makes the 16 bytes of a unit distinct, so no unit equals the fresh 0xff pattern
  // and a copy cannot be taken for landed too early.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 13 + 7);
  const vsim::GlobalBuffers buffers({{"src", src.data(), src.size()}});
  // In force while this function runs; the calling test checks at its end that the default mode is
  // back.
  const LandingSetting setting(mode, seed);
  const Outcome out = run_kernel(&landing_kernel, kCopyLanes, kBytes,
                                 static_cast<const unsigned char*>(src.data()), rec);
  EXPECT_EQ(out.error, cudaSuccess) << out.report;
  LandingShares shares;
  for (int lane = 0; lane < kCopyLanes; ++lane) {
    EXPECT_TRUE(rec->complete_after_wait[lane]) << "lane " << lane;
    for (int i = 0; i < kLandingCopies; ++i) {
      const int seen = rec->first_seen[lane][i];
      // Round 0 counts as landing at issue, the mark -1 as landing at the wait, and rounds 1 to 40
      // as somewhere in between.
      if (seen == 0) ++shares.at_issue;
      else if (seen == kNotBeforeWait) ++shares.at_wait;
      else ++shares.between;
    }
  }
  return shares;
}

// At the wait (the default), at issue, or seeded: each copy at issue, at a scheduling point in
// between, or at its wait, about a third each; a seed repeats its landings, another seed moves
// them. Every copy has landed after the covering wait.
TEST(CpAsync, LandingModesLandEveryCopyBetweenIssueAndWait) {
  // 32 * 24 = 768 copies per run.
  constexpr int kAll = kCopyLanes * kLandingCopies;
  auto rec = std::make_unique<LandingRecord>();
  const LandingShares at_wait = landing_shares(vsim::AsyncCopyLanding::kAtWait, 0, rec.get());
  EXPECT_EQ(at_wait.at_wait, kAll);
  const LandingShares at_issue = landing_shares(vsim::AsyncCopyLanding::kAtIssue, 0, rec.get());
  EXPECT_EQ(at_issue.at_issue, kAll);

  const LandingShares random = landing_shares(vsim::AsyncCopyLanding::kRandom, 7, rec.get());
  // A third would be 256. The bounds 768 / 5 = 153 and 768 / 2 = 384 are wide enough for a random
  // split and still fail if one of the three outcomes is absent or dominant.
  for (int share : {random.at_issue, random.between, random.at_wait}) {
    EXPECT_GT(share, kAll / 5);
    EXPECT_LT(share, kAll / 2);
  }
  // Copied out first, because the next two runs write into the same record.
  LandingRecord first = *rec;
  landing_shares(vsim::AsyncCopyLanding::kRandom, 7, rec.get());
  // Comparing raw bytes works since the struct has no padding: 3072 bytes of integers are followed
  // by 32 flags. The equality covers the landing round of each single copy, not just the totals.
  EXPECT_EQ(std::memcmp(&first, rec.get(), sizeof first), 0) << "the same seed repeats";
  landing_shares(vsim::AsyncCopyLanding::kRandom, 8, rec.get());
  EXPECT_NE(std::memcmp(&first, rec.get(), sizeof first), 0) << "another seed differs";
  EXPECT_EQ(vsim::async_copy_landing(), vsim::AsyncCopyLanding::kAtWait);
}

// A copy issued into a buffer that another warp is still reading (the barrier that should
// separate them comes after the issue): warp 0 reads unit `lane` of the buffer after barrier 1,
// warp 1 refills it with cp.async right after barrier 1 instead of after barrier 2. Landing at
// the wait hides the race in both scheduling orders; landing earlier shows it.
constexpr int kRaceBlocks = 2;
// The buffer's first content. The refill uses 0x22, so a single byte tells which of the two a
// reader saw.
constexpr unsigned char kOldByte = 0x11;

// Two warps share one buffer of 32 units. Warp 0 reads it between the barriers while warp 1
// already refills it in the same interval, so what warp 0 sees depends on when the copies land and
// on which warp runs first.
void refill_race_kernel(const unsigned char* fresh, unsigned char* seen) {
  const int t = static_cast<int>(threadIdx.x);
  const int lane = t % kCopyLanes;
  char* smem = arch::dynamic_smem();
  // Each of the 64 threads fills its own unit, so units 0 to 31, the contested buffer, are written
  // by warp 0 itself before the first barrier.
  for (int b = 0; b < kCopyBytes; ++b) smem[t * kCopyBytes + b] = static_cast<char>(kOldByte);
  __syncthreads();
  if (t < kCopyLanes) {
    // Thread and block select the output byte: block 1, lane 4 writes seen[36]. One byte of the
    // unit is enough, as the old and the new unit are each uniform.
    arch::st_global(seen + blockIdx.x * kCopyLanes + lane,
                    static_cast<unsigned char>(smem[lane * kCopyBytes]));
  } else {
    arch::cp_async_16(arch::smem_addr(smem) + lane * kCopyBytes, fresh + lane * kCopyBytes);
    arch::cp_async_commit();
  }
  __syncthreads();
  // The covering wait comes after the second barrier, when warp 0 has finished reading. A landing
  // at this point therefore cannot disturb the reads.
  if (t >= kCopyLanes) arch::cp_async_wait<0>();
}

// Runs the race under one landing mode and returns how many of the 64 reads did not see the old
// byte. Zero means the race stayed invisible.
int stale_reads_missed(vsim::AsyncCopyLanding mode, std::uint64_t seed) {
  std::vector<unsigned char> fresh(kCopyLanes * kCopyBytes, 0x22);
  std::vector<unsigned char> seen(kRaceBlocks * kCopyLanes, 0);
  const vsim::GlobalBuffers buffers({{"fresh", fresh.data(), fresh.size()},
                                     {"seen", seen.data(), seen.size()}});
  const LandingSetting setting(mode, seed);
  vsim::reset_device();
  // Launched directly because it needs two blocks; both must run without a fault, as the race
  // shows in the data and not as an error.
  EXPECT_EQ(vsim::launch_kernel(&refill_race_kernel, dim3(kRaceBlocks), dim3(2 * kCopyLanes),
                                kCopySmem, cudaStream_t{},
                                static_cast<const unsigned char*>(fresh.data()), seen.data()),
            cudaSuccess);
  EXPECT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
  return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                        [](unsigned char x) { return x != kOldByte; }));
}

// Exact counts are not asked for in the early modes, since they depend on the order in which the
// warps run; at least one altered read is enough to show the race.
TEST(CpAsync, EarlyLandingExposesACopyIntoABufferStillBeingRead) {
  EXPECT_EQ(stale_reads_missed(vsim::AsyncCopyLanding::kAtWait, 0), 0);
  EXPECT_GT(stale_reads_missed(vsim::AsyncCopyLanding::kAtIssue, 0), 0);
  for (std::uint64_t seed : {1, 2, 3})
    EXPECT_GT(stale_reads_missed(vsim::AsyncCopyLanding::kRandom, seed), 0) << "seed " << seed;
}

// ---------------------------------------------------------------- global memory checks
// Two registered buffers inside one host array: "in" (10 floats at float 32) and "out" (16
// floats at float 64); the rest of the array is not registered.
struct GlobalArena {
  // The alignment of the array fixes that of everything in it: in() is at byte 128 and out() at
  // byte 256. So in() + 8 and in() + 12 are 16-byte aligned, and in() + 1 is not.
  alignas(64) float mem[128] = {};
  float* in() { return mem + 32; }
  float* out() { return mem + 64; }
  // "in" covers floats 32 to 41 and "out" floats 64 to 79. The gap between them is real memory of
  // the array, so an access there is harmless to the host and can be detected by the registration
  // alone.
  static constexpr std::size_t kInBytes = 10 * sizeof(float);
  static constexpr std::size_t kOutBytes = 16 * sizeof(float);
};

enum GlobalCase {
  kGlobalInBounds, kGlobalLoadPastEnd, kGlobalStoreBeforeStart, kGlobalVectorStraddlesEnd,
  kGlobalMisalignedVector, kGlobalCopySourcePastEnd
};

// 16 threads; thread t doubles in[t % 10] into out[t] when every access is in bounds.
void global_access_kernel(float* in, float* out, int which) {
  const int t = static_cast<int>(threadIdx.x);
  const std::uint32_t smem = arch::smem_addr(arch::dynamic_smem());
  switch (which) {
    // The index wraps at 10, so threads 10 to 15 read the first six inputs again and stay inside
    // the buffer.
    case kGlobalInBounds: arch::st_global(out + t, 2.f * arch::ld_global(in + t % 10)); break;
    // Two floats behind the last one, 8 bytes past the end. In each fault case a single thread
    // misbehaves, so that the report has to name exactly that thread.
    case kGlobalLoadPastEnd: if (t == 5) (void)arch::ld_global(in + 12); break;
    case kGlobalStoreBeforeStart: if (t == 7) arch::st_global(out - 1, 0.f); break;
    case kGlobalVectorStraddlesEnd:
      // The address is aligned and starts inside the buffer, but the 16 bytes cover floats 8 to 11
      // of 10. It checks that the end of an access is tested and not just its start.
      if (t == 2) (void)arch::ld_global(reinterpret_cast<const float4*>(in + 8));
      break;
    case kGlobalMisalignedVector:
      // The 16 bytes from float 1 to float 4 lie inside the buffer, so alignment is the only rule
      // broken.
      if (t == 3) (void)arch::ld_global(reinterpret_cast<const float4*>(in + 1));
      break;
    case kGlobalCopySourcePastEnd:
      if (t == 9) {
        // The source is aligned but lies outside the buffer; the copy is committed and waited for,
        // so no other rule is broken.
        arch::cp_async_16(smem, in + 12);
        arch::cp_async_commit();
        arch::cp_async_wait<0>();
      }
      break;
  }
}

// Launches one block of 16 threads under a name, which the reports then quote. The report text is
// taken before the device is reset, and the second reset keeps a fault from carrying over to the
// next case.
Outcome run_global(GlobalArena& arena, int which) {
  vsim::reset_device();
  EXPECT_EQ(vsim::launch_named_kernel("global_access_kernel", &global_access_kernel, dim3(1),
                                      dim3(16), 1024, cudaStream_t{}, arena.in(), arena.out(),
                                      which),
            cudaSuccess);
  Outcome out{vsim::synchronize(), ""};
  if (out.error != cudaSuccess) out.report = vsim::last_fault_report();
  vsim::reset_device();
  return out;
}

TEST(GlobalMemory, AccessesInsideTheRegisteredBuffersPass) {
  GlobalArena arena;
  // Inputs 1 to 10, so none of them equals the arena's initial zero and an unwritten output is
  // noticed.
  for (int i = 0; i < 10; ++i) arena.in()[i] = static_cast<float>(i + 1);
  const vsim::GlobalBuffers buffers({{"in", arena.in(), GlobalArena::kInBytes},
                                     {"out", arena.out(), GlobalArena::kOutBytes}});
  const Outcome out = run_global(arena, kGlobalInBounds);
  ASSERT_EQ(out.error, cudaSuccess) << out.report;
  // Thread 12 reads in[2] = 3 and must have stored 6.
  for (int t = 0; t < 16; ++t) EXPECT_EQ(arena.out()[t], 2.f * static_cast<float>(t % 10 + 1));
}

// A sanitizer-like report: the access, its source line, the kernel, block and thread, and where
// the address lies against the nearest buffer.
TEST(GlobalMemory, AccessOutsideTheBuffersIsAFaultNamingTheNearestBuffer) {
  GlobalArena arena;
  const vsim::GlobalBuffers buffers({{"in", arena.in(), GlobalArena::kInBytes},
                                     {"out", arena.out(), GlobalArena::kOutBytes}});
  // The range as the report prints it: name, half-open address interval and size, here 10 * 4 = 40
  // bytes. It is built from the arena's real addresses, which change from run to run.
  const std::string in_range = "\"in\" [" + hex_of(arena.in()) + ", " +
                               hex_of(arena.in() + 10) + ") (40 bytes)";
  const std::string out_range = "\"out\" [" + hex_of(arena.out()) + ", " +
                                hex_of(arena.out() + 16) + ") (64 bytes)";
  // A case lists up to three pieces of the report; those it leaves out match any report.
  struct Case {
    const char* name;
    int which;
    cudaError_t error;
    std::string parts[3];
  };
  // The expected pieces contain the kernel's launch name and this source file's name, so renaming
  // either one means changing these strings. The distances follow from the offsets in the kernel:
  // float 12 of 10 is 8 bytes past the end, float -1 is 4 bytes before the start.
  const Case cases[] = {
      {"load past the end", kGlobalLoadPastEnd, cudaErrorIllegalAddress,
       {"block (0,0,0) thread (5,0,0): global load of 4 bytes at " + hex_of(arena.in() + 12) +
            " (sim_hopper_test.cpp:",
        ") in global_access_kernel: outside every buffer of the launch; nearest: 8 bytes past "
        "the end of " + in_range}},
      {"store before the start", kGlobalStoreBeforeStart, cudaErrorIllegalAddress,
       {"thread (7,0,0): global store of 4 bytes at " + hex_of(arena.out() - 1),
        "4 bytes before the start of " + out_range}},
      {"vector load straddling the end", kGlobalVectorStraddlesEnd, cudaErrorIllegalAddress,
       {"thread (2,0,0): global load of 16 bytes", "ends 8 bytes past the end of " + in_range}},
      {"misaligned vector load", kGlobalMisalignedVector, cudaErrorMisalignedAddress,
       {"thread (3,0,0): global load of 16 bytes at " + hex_of(arena.in() + 1),
        "the address is not 16-byte aligned"}},
      {"cp.async source past the end", kGlobalCopySourcePastEnd, cudaErrorIllegalAddress,
       {"thread (9,0,0): cp.async source read of 16 bytes at " + hex_of(arena.in() + 12),
        "8 bytes past the end of " + in_range}},
  };
  for (const Case& c : cases) {
    const Outcome out = run_global(arena, c.which);
    EXPECT_EQ(out.error, c.error) << c.name << ": " << out.report;
    for (const std::string& part : c.parts)
      EXPECT_NE(out.report.find(part), std::string::npos)
          << c.name << ": \"" << part << "\" not in \"" << out.report << "\"";
  }
}

// What a launch may touch is fixed when it starts: the registrations alive on the launching
// thread, nested ones included, and nothing once they have ended; views of one buffer are one
// buffer with both names. With the checks off, accesses pass unchecked.
TEST(GlobalMemory, RegistrationsAreScopedNestedAndMerged) {
  GlobalArena arena;
  {
    const vsim::GlobalBuffers outer({{"in", arena.in(), GlobalArena::kInBytes}});
    // Both entries begin at the same address, and the shorter one lies inside the longer. They are
    // reported as a single buffer under the joined name, with the distance measured from the
    // common start.
    const vsim::GlobalBuffers inner({{"out", arena.out(), GlobalArena::kOutBytes},
                                     {"out_head", arena.out(), 16}});
    EXPECT_EQ(run_global(arena, kGlobalInBounds).error, cudaSuccess);
    const Outcome out = run_global(arena, kGlobalStoreBeforeStart);
    EXPECT_NE(out.report.find("4 bytes before the start of \"out/out_head\" ["),
              std::string::npos)
        << out.report;
  }
  {
    // The outer registrations have ended with their scope, so "out" is unknown again: the loads
    // from "in" pass and the first store is the fault.
    const vsim::GlobalBuffers only_in({{"in", arena.in(), GlobalArena::kInBytes}});
    const Outcome out = run_global(arena, kGlobalInBounds);
    EXPECT_EQ(out.error, cudaErrorIllegalAddress);
    EXPECT_NE(out.report.find("global store of 4 bytes at"), std::string::npos) << out.report;
  }
  // With no registration alive even the in-bounds case fails, at its first load, and the report
  // says that there is nothing to compare the address with.
  const Outcome none = run_global(arena, kGlobalInBounds);
  EXPECT_EQ(none.error, cudaErrorIllegalAddress);
  EXPECT_NE(none.report.find("global load of 4 bytes at " + hex_of(arena.in())),
            std::string::npos)
      << none.report;
  EXPECT_NE(none.report.find("no device buffers are registered for this launch"),
            std::string::npos)
      << none.report;

  // The switch outlives the test, so its default is asserted here and has to be restored below;
  // otherwise later tests that expect a fault would not get one.
  ASSERT_TRUE(vsim::memory_checks());
  vsim::set_memory_checks(false);
  EXPECT_EQ(run_global(arena, kGlobalInBounds).error, cudaSuccess);
  EXPECT_EQ(run_global(arena, kGlobalLoadPastEnd).error, cudaSuccess);  // inside the arena
  vsim::set_memory_checks(true);
  // Confirms that the checks are active again, with the same launch that passed while they were
  // off.
  EXPECT_EQ(run_global(arena, kGlobalInBounds).error, cudaErrorIllegalAddress);
}

// ---------------------------------------------------------------- stmatrix
constexpr std::size_t kStsmSmem = 1024;

// Lane l supplies row address (l * 5 % 32) * 16 (a permutation); the 16-bit element of lane l,
// register i, half h is 1000 + 8 l + 2 i + h.
std::uint16_t stsm_element(int lane, int reg, int half) {
  // The value identifies its source: 2 reg + half runs from 0 to 7, so the steps of 8 per lane do
  // not overlap and the 256 elements are the distinct numbers 1000 to 1255.
  return static_cast<std::uint16_t>(1000 + 8 * lane + 2 * reg + half);
}
// 5 and 32 have no common factor, so the 32 lanes get 32 different slots; lane 7 gets 35 % 32 = 3.
// A simulator that ignored the lanes' addresses and stored rows in lane order would be found out.
int stsm_row_slot(int address_lane) { return address_lane * 5 % kCopyLanes; }

// Each lane stores its four registers with one stmatrix and then copies out the row slot with its
// own number, which in general was addressed by another lane.
void stmatrix_kernel(std::uint16_t* out) {
  const int lane = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  std::uint32_t r[4];
  // Two 16-bit elements go into each register, half 0 in the low bits.
  for (int i = 0; i < 4; ++i)
    r[i] = stsm_element(lane, i, 0) | (std::uint32_t{stsm_element(lane, i, 1)} << 16);
  arch::stmatrix_x4(arch::smem_addr(smem) + stsm_row_slot(lane) * 16, r[0], r[1], r[2], r[3]);
  // The slot read next depends on the other lanes' part of the store, so the warp meets before
  // reading.
  __syncwarp();
  std::memcpy(out + lane * 8, smem + lane * 16, 16);
}

// PTX: register r_i of lane L holds matrix i, row L / 4, columns 2 (L % 4) and 2 (L % 4) + 1
// (low half first); lane 8 i + j supplies the address of row j of matrix i.
TEST(Stmatrix, StoresEveryRowWhereItsLaneSaid) {
  std::vector<std::uint16_t> out(kCopyLanes * 8);
  const Outcome result = run_kernel(&stmatrix_kernel, kCopyLanes, kStsmSmem, out.data());
  ASSERT_EQ(result.error, cudaSuccess) << result.report;
  for (int matrix = 0; matrix < 4; ++matrix)
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col) {
        const int slot = stsm_row_slot(8 * matrix + row);
        // Traced for matrix 1, row 2, column 5: address lane 10 gives slot 50 % 32 = 18, so the
        // element is out[149]. Its source is lane 4 * 2 + 2 = 10, register 1, high half, with the
        // value 1000 + 80 + 2 + 1 = 1083.
        ASSERT_EQ(out[slot * 8 + col], stsm_element(4 * row + col / 2, matrix, col % 2))
            << "matrix " << matrix << " row " << row << " col " << col;
      }
}

enum StsmFault { kStsmMisaligned, kStsmOutside, kStsmReservedArea };

// Lanes other than 3 pass correct addresses, so the instruction has to be rejected for the address
// of one lane.
void stmatrix_fault_kernel(int which) {
  const int lane = static_cast<int>(threadIdx.x);
  const std::uint32_t base = arch::smem_addr(arch::dynamic_smem());
  std::uint32_t addr = base + lane * 16;
  if (lane == 3) {
    switch (which) {
      // Lane 3's row moves from 0x430 to 0x438, still inside the window but off its 16-byte unit.
      case kStsmMisaligned: addr += 8; break;
      // The first address behind the launched 1024 bytes, 0x400 + 0x400 = 0x800.
      case kStsmOutside: addr = base + kStsmSmem; break;
      case kStsmReservedArea: addr = base - 16; break;  // the hardware's reserved kilobyte
    }
  }
  arch::stmatrix_x4(addr, 0, 0, 0, 0);
}

TEST(Stmatrix, MisuseIsReported) {
  expect_faults(&stmatrix_fault_kernel, kCopyLanes, kStsmSmem,
                {{"misaligned row", kStsmMisaligned, cudaErrorMisalignedAddress,
                  "is not 16-byte aligned"},
                 {"row outside the window", kStsmOutside, cudaErrorIllegalAddress,
                  "outside the launched dynamic shared memory"},
                 {"row in the reserved area", kStsmReservedArea, cudaErrorIllegalAddress,
                  "shared address 0x3f0 (+16 bytes) is outside the launched dynamic shared "
                  "memory of 1024 bytes (shared addresses 0x400..0x7ff)"}});
}

// ---------------------------------------------------------------- ldmatrix .trans
// Row slot s of the shared memory holds the 16-bit elements 3000 + 8 s + e; lane l supplies the
// address of slot stsm_row_slot(l) (a permutation).
std::uint16_t ldsm_element(int slot, int e) { return static_cast<std::uint16_t>(3000 + 8 * slot + e); }

// The reverse of the stmatrix kernel: each lane writes one row slot with ordinary stores, then
// loads four transposed fragments through the permuted addresses and returns its registers.
void ldmatrix_trans_kernel(std::uint32_t* out) {
  const int lane = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  std::uint16_t row[8];
  for (int e = 0; e < 8; ++e) row[e] = ldsm_element(lane, e);
  std::memcpy(smem + lane * 16, row, sizeof row);
  // A lane's load reads rows that other lanes wrote, so all of them have to be written first.
  __syncwarp();
  std::uint32_t r[4];
  arch::ldmatrix_x4_trans(arch::smem_addr(smem) + stsm_row_slot(lane) * 16, r);
  for (int i = 0; i < 4; ++i) out[4 * lane + i] = r[i];
}

// PTX, ldmatrix with .trans: lane 8 i + j supplies the address of row j of matrix i, and
// register r_i of lane L holds the matrix's transposed fragment: column L / 4 of rows 2 (L % 4)
// (low half) and 2 (L % 4) + 1 (high half).
TEST(Ldmatrix, X4TransDeliversTheTransposedFragments) {
  std::vector<std::uint32_t> out(kCopyLanes * 4);
  const Outcome result = run_kernel(&ldmatrix_trans_kernel, kCopyLanes, kStsmSmem, out.data());
  ASSERT_EQ(result.error, cudaSuccess) << result.report;
  for (int lane = 0; lane < kCopyLanes; ++lane)
    for (int matrix = 0; matrix < 4; ++matrix) {
      // Lane 6 receives column 1 of rows 4 and 5 of each matrix. For matrix 1, row 4 is addressed
      // by lane 12, slot 60 % 32 = 28, element 3000 + 224 + 1 = 3225 in the low half; row 5 by
      // lane 13, slot 65 % 32 = 1, element 3009 in the high half.
      const int row0 = 2 * (lane % 4), col = lane / 4;
      const std::uint32_t expected =
          ldsm_element(stsm_row_slot(8 * matrix + row0), col) |
          (std::uint32_t{ldsm_element(stsm_row_slot(8 * matrix + row0 + 1), col)} << 16);
      ASSERT_EQ(out[4 * lane + matrix], expected) << "lane " << lane << " matrix " << matrix;
    }
}

// ---------------------------------------------------------------- cvta
enum CvtaCase { kCvtaInside, kCvtaStatic };

void cvta_kernel(int which) {
  // A static shared variable is not part of the dynamic allocation, so converting its address has
  // to be reported instead of yielding some offset.
  __shared__ int static_word;
  char* smem = vesk::arch::dynamic_smem();
  if (which == kCvtaInside) {
    // The expected address is the reserved kilobyte plus the offset, 1024 + 1000 = 2024. A wrong
    // value traps, which turns it into a launch error the test can see.
    if (vesk::arch::smem_addr(smem + 1000) != vsim::kReservedSharedMemory + 1000) __trap();
  } else {
    (void)vesk::arch::smem_addr(&static_word);
  }
}

TEST(Cvta, IsTheOffsetInTheDynamicWindow) {
  // The case number is passed as int, the kernel's parameter type, and not as the enum.
  EXPECT_EQ(run_kernel(&cvta_kernel, 32, 2048, int{kCvtaInside}).error, cudaSuccess);
  expect_faults(&cvta_kernel, 32, 2048,
                {{"static shared variable", kCvtaStatic, cudaErrorIllegalAddress,
                  "is not inside the block's dynamic shared memory"}});
}

// ---------------------------------------------------------------- wgmma
// A (64 x 64) at 0 and B (64 x 64) at 8192, K-major 128B-swizzled; for the RS form, B (256 x 16,
// MN-major, 64-column blocks 8192 bytes apart) at 8192. Values are multiples of 1/4 in
// [-0.75, 0.75], so every product and sum is exact in fp32.
constexpr std::size_t kMmaSmem = 5 * 8192;
// A's 64 rows of 128 bytes fill the first 8192 bytes, and B follows. In the register-A form B has
// 256 columns, four blocks of 8192 bytes, which together with A's slab makes the 40960 bytes
// launched.
constexpr std::uint32_t kBOffset = 8192;
// Registers per thread for N = 64, that is 64 * 64 / 128; the next constant is the same for N =
// 256.
constexpr int kSsAcc = 32;
constexpr int kRsAcc = 128;

// Repeats with period 7: index 0 gives -0.75, index 4 gives 20 % 7 = 6 and so 0.75. The host
// computes the same function to rebuild the operands without reading shared memory back.
float test_value(int i) { return static_cast<float>(i * 5 % 7 - 3) * 0.25f; }

// Fills the whole window with test values, each thread writing each 128th element from its own
// number on. It must be called by all threads, as it ends in a barrier, and leaves the operands
// ready for a multiply.
void fill_operands(char* smem) {
  auto* e = reinterpret_cast<std::uint16_t*>(smem);
  // The stores go through arch::st_shared so that the simulator records who wrote what; a plain
  // store would count as an unseen change of an operand.
  for (int i = static_cast<int>(threadIdx.x); i < static_cast<int>(kMmaSmem / 2); i += kThreads)
    arch::st_shared(e + i, bf16_bits(test_value(i)));
  // The order matters: each thread fences its own stores first, and the barrier after it tells the
  // others that those fences are done. A multiply reads through another proxy and would otherwise
  // be reported.
  vesk::arch::fence_proxy_async_shared();
  __syncthreads();
}

// The exact 64 x 64 x 16 product of the first k-step, from shared-memory bytes decoded with the
// K-major tile rule (row r at r * 128, unit u at u ^ (r % 8)), independent of the descriptors.
double ss_reference(const std::vector<std::uint16_t>& smem, int m, int n) {
  auto at = [&](std::uint32_t tile, int r, int k) {
    // Row 9, k = 10 gives 1152 + ((1 ^ 1) * 16) + 2 * 2 = byte 1156, which is halved to index the
    // 16-bit elements.
    const std::uint32_t byte = tile + r * 128 + (((k / 8) ^ (r % 8)) * 16) + (k % 8) * 2;
    return static_cast<double>(bf16_value(smem[byte / 2]));
  };
  double d = 0;
  // Both operands are stored with k contiguous, so B is indexed (n, k) and the sum runs over the
  // same k in A's row m and B's row n. The products are multiples of 1/16 and the sum is at most 9
  // in size, so nothing is rounded.
  for (int k = 0; k < G::kK; ++k) d += at(0, m, k) * at(kBOffset, n, k);
  return d;
}

struct WaitSnapshots {
  float overwrite[kThreads][kSsAcc];
  float accumulate[kThreads][kSsAcc];
  // Kept as bits, not as floats, because the check after wait_group 1 looks for an exact bit
  // pattern.
  std::uint32_t second_after_wait1[kThreads][kSsAcc];
  float second_after_wait0[kThreads][kSsAcc];
};

// Two groups are issued: the first holds an overwriting and an accumulating multiply, the second
// one more accumulating multiply. Snapshots after each wait show which of them have completed.
void wgmma_semantics_kernel(WaitSnapshots* snap) {
  const int t = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  fill_operands(smem);
  const arch::GmmaDescriptor da = arch::make_smem_desc_k_sw128(arch::smem_addr(smem));
  const arch::GmmaDescriptor db = arch::make_smem_desc_k_sw128(arch::smem_addr(smem) + kBOffset);
  float overwrite[kSsAcc], accumulate[kSsAcc], second[kSsAcc];
  // Starting from 1.0 separates the two modes: overwriting must lose the 1, accumulating must add
  // it to the product.
  for (int v = 0; v < kSsAcc; ++v) overwrite[v] = accumulate[v] = second[v] = 1.0f;
  // Needed after the registers were written and before the first multiply that uses them; the
  // fault kernel shows that leaving it out is reported.
  arch::wgmma_fence();
  arch::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(da, db, overwrite, false);
  arch::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(da, db, accumulate, true);
  // Closes the first group with two multiplies in it, so that the next multiply is alone in the
  // newest group.
  arch::wgmma_commit();
  arch::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(da, db, second, true);
  arch::wgmma_commit();
  // Only the second group may still be running afterwards, so the first two accumulator sets can
  // be read.
  arch::wgmma_wait<1>();
  std::memcpy(snap->overwrite[t], overwrite, sizeof overwrite);
  std::memcpy(snap->accumulate[t], accumulate, sizeof accumulate);
  std::memcpy(snap->second_after_wait1[t], second, sizeof second);  // in flight: look only
  arch::wgmma_wait<0>();
  std::memcpy(snap->second_after_wait0[t], second, sizeof second);
}

// scale-d: 0 overwrites, 1 accumulates; wait_group 1 completes all but the newest group, whose
// accumulators keep the in-flight pattern until wait_group 0.
TEST(Wgmma, ScaleDAndWaitGroupDepth) {
  auto snap = std::make_unique<WaitSnapshots>();
  const Outcome out = run_kernel(&wgmma_semantics_kernel, kThreads, kMmaSmem, snap.get());
  ASSERT_EQ(out.error, cudaSuccess) << out.report;
  std::vector<std::uint16_t> smem(kMmaSmem / 2);
  // Rebuilds the shared memory on the host from the same formula, giving the reference its
  // operands without trusting anything the kernel did.
  for (std::size_t i = 0; i < smem.size(); ++i) smem[i] = bf16_bits(test_value(static_cast<int>(i)));
  using CLayout = typename MMA_Traits<SsBf16>::CLayout;
  for (int t = 0; t < kThreads; ++t)
    for (int v = 0; v < kSsAcc; ++v) {
      // CuTe's layout says which element (m, n) the thread's register v holds, so the reference is
      // computed for that position and not for the simulator's own idea of it.
      const int idx = CLayout{}(t, v);
      const double d = ss_reference(smem, idx % G::kM, idx / G::kM);
      // Exact equality is intended: the values are chosen so that no sum rounds in fp32.
      ASSERT_EQ(snap->overwrite[t][v], d) << "thread " << t << " value " << v;
      ASSERT_EQ(snap->accumulate[t][v], d + 1.0) << "thread " << t << " value " << v;
      // The newest group is still pending, and its registers hold the marker bits, so code that
      // read them too early would not see a plausible number.
      ASSERT_EQ(snap->second_after_wait1[t][v], vsim::kInFlightAccumulatorBits);
      ASSERT_EQ(snap->second_after_wait0[t][v], d + 1.0) << "thread " << t << " value " << v;
    }
}

enum WgmmaFault {
  kNoFence, kOtherDescriptor, kOtherScaleD, kAccumulatorWritten, kOperandWritten,
  kGroupPendingAtExit, kUncommittedAtExit, kNoSwizzle, kBaseOffset, kOperandOutside,
  kARegisterWritten, kReservedBits
};

// A correct fence, multiply, commit and wait sequence, in which the selected case breaks one step.
// Faults tied to a thread use a fixed thread number, which the expected report repeats.
void wgmma_fault_kernel(int which) {
  using E = cutlass::bfloat16_t;
  const int t = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  fill_operands(smem);
  const std::uint32_t base = arch::smem_addr(smem);
  arch::GmmaDescriptor da = arch::make_smem_desc_k_sw128(base);
  const arch::GmmaDescriptor db = arch::make_smem_desc_k_sw128(base + kBOffset);
  float acc[kSsAcc] = {};
  float o[kRsAcc] = {};
  // Each register holds two bf16 values of 1.0, 0x3f80; they are used in the register-A case
  // alone.
  std::uint32_t a[4] = {0x3f803f80u, 0x3f803f80u, 0x3f803f80u, 0x3f803f80u};
  if (which != kNoFence) arch::wgmma_fence();
  switch (which) {
    // One thread moves its A descriptor by one k-step. The descriptor itself is valid; the fault
    // is that it differs from the rest of the warpgroup.
    case kOtherDescriptor: if (t == 37) da = arch::desc_add_bytes(da, 32); break;
    // Bits 62 and 63 are the layout type. Clearing them asks for an operand without swizzle, which
    // the simulator refuses instead of computing something wrong.
    case kNoSwizzle: da &= ~(arch::GmmaDescriptor{3} << 62); break;
    case kBaseOffset: da |= arch::GmmaDescriptor{1} << 49; break;
    // A K-major operand takes 64 rows of 128 bytes, 8192 in all, but just 4096 bytes of the window
    // remain behind this start, so its later rows fall outside.
    case kOperandOutside: da = arch::make_smem_desc_k_sw128(base + kMmaSmem - 4096); break;
    // Bit 14 lies directly above the fourteen bits of the start address and belongs to no field.
    case kReservedBits: da |= arch::GmmaDescriptor{1} << 14; break;
  }
  // The register form is needed for this case, as the shared-memory form has no A registers that
  // could be changed.
  if (which == kARegisterWritten) {
    arch::wgmma_m64n256k16_rs<E>(a, arch::make_smem_desc_mn_sw128(base + kBOffset, 8192, 1024), o, false);
  } else {
    // Scale-d is false for all threads but number 100 in its own case, where the warpgroup then
    // disagrees on it.
    arch::wgmma_m64n64k16_ss<E>(da, db, acc, which == kOtherScaleD && t == 100);
  }
  // Leaves the multiply issued but in no group; the pending-group case below returns one step
  // later, after the commit.
  if (which == kUncommittedAtExit) return;
  arch::wgmma_commit();
  switch (which) {
    case kGroupPendingAtExit: return;
    // These writes fall between commit and wait, while the multiply is in flight. Registers and
    // operands must stay untouched until the wait has completed the group.
    case kAccumulatorWritten: if (t == 77) acc[5] = 0.0f; break;
    // Flips one bit in B's element 1. A plain store is enough here, since the change of the bytes
    // themselves is what has to be noticed.
    case kOperandWritten: if (t == 3) smem[kBOffset + 2] ^= 1; break;
    case kARegisterWritten: if (t == 9) a[2] = 0; break;
  }
  arch::wgmma_wait<0>();
}

// The first eleven cases end in an illegal instruction or a launch failure according to their
// kind; the operand outside the window is the one case with an address error.
TEST(Wgmma, MisuseIsReported) {
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  expect_faults(
      &wgmma_fault_kernel, kThreads, kMmaSmem,
      {{"no fence before the first multiply", kNoFence, kIll, "no wgmma.fence"},
       {"a thread with another descriptor", kOtherDescriptor, kIll,
        "thread 37 of the warpgroup issues a different instruction, descriptors or scale-d"},
       {"a thread with another scale-d", kOtherScaleD, kIll,
        "thread 100 of the warpgroup issues a different instruction, descriptors or scale-d"},
       {"accumulator written in flight", kAccumulatorWritten, kIll,
        "thread 77 of the warpgroup wrote accumulator register 5"},
       {"operand written in flight", kOperandWritten, kIll,
        "shared memory of operand B of wgmma.mma_async.sync.aligned.m64n64k16.f32.bf16.bf16"},
       {"A register written in flight", kARegisterWritten, kIll,
        "thread 9 of the warpgroup changed A register 2"},
       {"group pending at exit", kGroupPendingAtExit, cudaErrorLaunchFailure,
        "1 committed groups not waited for"},
       {"multiply not committed at exit", kUncommittedAtExit, cudaErrorLaunchFailure,
        "1 multiplies not committed"},
       {"no swizzle", kNoSwizzle, kIll, "layout type 0 is not modelled"},
       {"base offset", kBaseOffset, kIll, "base offset 1 is not modelled"},
       {"reserved descriptor bits", kReservedBits, kIll, "has bits set outside its fields"},
       {"operand outside the window", kOperandOutside, cudaErrorIllegalAddress,
        "outside the launched dynamic shared memory"}});
}

// ---------------------------------------------------------------- convergence and registers
// Aligned instructions (wgmma.fence / commit / wait, the multiplies, stmatrix) reached by the
// lanes of a warp from two places, an extra fence in half a warp, and registers written between
// the fence and the multiply that reads them. In the two-place cases lanes 0-15 of each warp take
// one call, lanes 16-31 the other; different stores after them keep the compiler from merging
// the calls.
enum ConvergenceCase {
  kConvergent, kFenceFromTwoSites, kCommitFromTwoSites, kWaitFromTwoSites, kMultiplyFromTwoSites,
  kExtraFenceInHalfAWarp, kStmatrixFromTwoSites, kAccumulatorWrittenAfterFence,
  kARegisterWrittenAfterFence
};

volatile int divergence_sink = 0;
volatile int divergence_sink_2 = 0;

void convergence_kernel(int which) {
  using E = cutlass::bfloat16_t;
  const int t = static_cast<int>(threadIdx.x);
  // Splits each warp in two halves of 16 lanes, so that a branch on it makes the warp diverge.
  const bool low = t % 32 < 16;
  char* smem = arch::dynamic_smem();
  fill_operands(smem);
  const std::uint32_t base = arch::smem_addr(smem);
  const arch::GmmaDescriptor da = arch::make_smem_desc_k_sw128(base);
  const arch::GmmaDescriptor db = arch::make_smem_desc_k_sw128(base + kBOffset);
  float acc[kSsAcc] = {};
  float o[kRsAcc] = {};
  std::uint32_t a[4] = {0x3f803f80u, 0x3f803f80u, 0x3f803f80u, 0x3f803f80u};

  // Both branches execute the same instruction and differ in their place in the code, so call
  // sites and not merely counts have to be compared. The same pattern returns below for the
  // multiply, the commit, the wait and stmatrix.
  if (which == kFenceFromTwoSites && low) {
    arch::wgmma_fence();
    divergence_sink = 1;
  } else if (which == kFenceFromTwoSites) {
    arch::wgmma_fence();
    divergence_sink_2 = 1;
  } else {
    arch::wgmma_fence();
  }
  // Written after the fence and before the multiply, so no fence covers the write any more. The
  // next line does the same to an A register.
  if (which == kAccumulatorWrittenAfterFence && t == 40) acc[3] = 1.0f;
  if (which == kARegisterWrittenAfterFence && t == 9) a[1] = 0;

  // The register form is chosen for this case alone, since the write to a[1] matters only to a
  // multiply that reads A from registers.
  if (which == kARegisterWrittenAfterFence) {
    arch::wgmma_m64n256k16_rs<E>(a, arch::make_smem_desc_mn_sw128(base + kBOffset, 8192, 1024), o,
                                 false);
  } else if (which == kMultiplyFromTwoSites && low) {
    arch::wgmma_m64n64k16_ss<E>(da, db, acc, true);
    divergence_sink = 2;
  } else if (which == kMultiplyFromTwoSites) {
    arch::wgmma_m64n64k16_ss<E>(da, db, acc, true);
    divergence_sink_2 = 2;
  } else {
    // Scale-d is 1 so that the multiply reads its accumulators; that is the reason the write to
    // acc[3] after the fence counts as a fault.
    arch::wgmma_m64n64k16_ss<E>(da, db, acc, true);
  }

  if (which == kCommitFromTwoSites && low) {
    arch::wgmma_commit();
    divergence_sink = 3;
  } else if (which == kCommitFromTwoSites) {
    arch::wgmma_commit();
    divergence_sink_2 = 3;
  } else {
    arch::wgmma_commit();
  }

  if (which == kWaitFromTwoSites && low) {
    arch::wgmma_wait<0>();
    divergence_sink = 4;
  } else if (which == kWaitFromTwoSites) {
    arch::wgmma_wait<0>();
    divergence_sink_2 = 4;
  } else {
    arch::wgmma_wait<0>();
  }

  // Lanes 0-15 of warp 0 execute a third fence-or-commit after their fence and commit, while lanes
  // 16-31 stay at two. The report quotes just these counts, 3 and 2; the wait is not among them.
  if (which == kExtraFenceInHalfAWarp && t < 16) arch::wgmma_fence();
  // Stmatrix is an instruction of one warp, so warp 0 alone executes it. The row addresses are
  // aligned and distinct, which leaves the divergence as the only fault.
  if (which == kStmatrixFromTwoSites && t < 32) {
    if (low) {
      arch::stmatrix_x4(base + 16 * t, 0, 0, 0, 0);
      divergence_sink = 5;
    } else {
      arch::stmatrix_x4(base + 16 * t, 0, 0, 0, 0);
      divergence_sink_2 = 5;
    }
  }
}

TEST(Convergence, DivergedWarpsAndRegisterWritesAfterTheFenceAreReported) {
  // The undisturbed path runs first, to show that the faults below come from the selected case and
  // not from the common sequence.
  EXPECT_EQ(run_kernel(&convergence_kernel, kThreads, kMmaSmem, int{kConvergent}).error,
            cudaSuccess);
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  // Wait and multiply appear twice, because the thread number in the middle of their reports is
  // not fixed: one entry checks the text before it, the other the text behind it.
  expect_faults(
      &convergence_kernel, kThreads, kMmaSmem,
      {{"fence from two places", kFenceFromTwoSites, kIll,
        "wgmma.fence.sync.aligned: executed by a diverged warp: lane 16 of warp 0 reaches its "
        "aligned wgmma instruction number 0 here (call site 0x"},
       {"commit from two places", kCommitFromTwoSites, kIll,
        "), lanes 0-15 reached it as wgmma.commit_group.sync.aligned at call site 0x"},
       {"wait from two places", kWaitFromTwoSites, kIll,
        "wgmma.wait_group.sync.aligned: a diverged warpgroup: thread "},
       {"wait from two places", kWaitFromTwoSites, kIll,
        " of the warpgroup reaches wait number 0 at call site 0x"},
       {"multiply from two places", kMultiplyFromTwoSites, kIll,
        "m64n64k16.f32.bf16.bf16: a diverged warpgroup: thread "},
       {"multiply from two places", kMultiplyFromTwoSites, kIll,
        " of the warpgroup issues multiply number 0 at call site 0x"},
       {"extra fence in half a warp", kExtraFenceInHalfAWarp, kIll,
        "a diverged warp: lanes 16-31 of warp 0 executed fewer wgmma.fence / wgmma.commit_group "
        "(2) than lanes 0-15 (3)"},
       {"stmatrix from two places", kStmatrixFromTwoSites, kIll,
        "stmatrix.sync.aligned.m8n8.x4.shared.b16: executed by a diverged warp: lane 16 of warp 0 "
        "reaches its stmatrix number 0 at call site 0x"},
       {"accumulator written after the fence", kAccumulatorWrittenAfterFence, kIll,
        "thread 40 of the warpgroup wrote accumulator register 3 after its wgmma.fence and "
        "before this multiply, which reads it"},
       {"A register written after the fence", kARegisterWrittenAfterFence, kIll,
        "thread 9 of the warpgroup wrote A register 1 after its wgmma.fence and before this "
        "multiply"}});
}

// ---------------------------------------------------------------- wgmma e4m3 misuse
// The e4m3 form: the ISA's operand rule (K-major only) and the checks every multiply has
// (registers and operands in flight, unfenced generic writes, diverged warps).
enum E4m3Fault {
  kE4m3MnMajorA, kE4m3MnMajorB, kE4m3AccumulatorWritten, kE4m3ARegisterWritten,
  kE4m3OperandWritten, kE4m3UnfencedStore, kE4m3MultiplyFromTwoSites
};

// Follows the 16-bit fault kernel for the 8-bit form: one selected case departs from an otherwise
// correct sequence. No product is compared, so it does not matter that the operand bytes were
// written as bf16 values and are now read as codes.
void wgmma_e4m3_fault_kernel(int which) {
  constexpr int kN = 64;
  const int t = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  fill_operands(smem);
  const std::uint32_t base = arch::smem_addr(smem);
  const arch::GmmaDescriptor da = arch::make_smem_desc_k_sw128(base);
  const arch::GmmaDescriptor db = arch::make_smem_desc_k_sw128(base + kBOffset);
  // The store comes after the fenced filling, and its thread makes no further proxy fence. The
  // barrier is still there, so what is lacking is the fence and not the synchronisation.
  if (which == kE4m3UnfencedStore) {
    if (t == 5) arch::st_shared(reinterpret_cast<std::uint32_t*>(smem + kBOffset), 0x38383838u);
    __syncthreads();
  }
  float acc[kN / 2] = {};
  std::uint32_t a[4] = {0x38383838u, 0x38383838u, 0x38383838u, 0x38383838u};  // e4m3 1.0
  arch::wgmma_fence();
  // The MN-major cases call the simulator directly because the layout has to be given as an
  // argument, which the architecture layer's e4m3 calls used below do not take.
  switch (which) {
    case kE4m3MnMajorA:
      vsim::wgmma_ss(vsim::GmmaType::kE4M3, kN, da, G::Major::kMN, db, G::Major::kK, acc, false);
      break;
    case kE4m3MnMajorB:
      vsim::wgmma_rs(vsim::GmmaType::kE4M3, kN, a, db, G::Major::kMN, acc, false);
      break;
    case kE4m3ARegisterWritten:
      arch::wgmma_m64nNk32_rs_e4m3<kN>(a, db, acc, false);
      break;
    case kE4m3MultiplyFromTwoSites:
      if (t % 32 < 16) {
        arch::wgmma_m64nNk32_ss_e4m3<kN>(da, db, acc, false);
        divergence_sink = 6;
      } else {
        arch::wgmma_m64nNk32_ss_e4m3<kN>(da, db, acc, false);
        divergence_sink_2 = 6;
      }
      break;
    // The remaining cases issue a normal multiply: their fault lies before it, in the unfenced
    // store, or after it, in a write while it is in flight.
    default:
      arch::wgmma_m64nNk32_ss_e4m3<kN>(da, db, acc, false);
  }
  arch::wgmma_commit();
  switch (which) {
    case kE4m3AccumulatorWritten: if (t == 77) acc[5] = 0.0f; break;
    case kE4m3ARegisterWritten: if (t == 9) a[2] = 0; break;
    // Byte 17 of B lies in the second 16-byte unit of row 0, which holds codes 16 to 31. The
    // report therefore names element (0, 16), the first of its unit, and not 17.
    case kE4m3OperandWritten: if (t == 3) smem[kBOffset + 17] ^= 1; break;
  }
  arch::wgmma_wait<0>();
}

TEST(Wgmma, E4m3MisuseIsReported) {
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  // The quoted descriptors can be checked by hand: their low bits 0x40 and 0x240 are the start
  // addresses 0x400 and 0x2400 in 16-byte units, A at the window's start and B 8192 bytes behind
  // it.
  expect_faults(
      &wgmma_e4m3_fault_kernel, kThreads, kMmaSmem,
      {{"MN-major 8-bit A", kE4m3MnMajorA, kIll,
        "wgmma.mma_async.sync.aligned.m64n64k32.f32.e4m3.e4m3: A descriptor 0x4000004000010040 "
        "(MN-major): an 8-bit (e4m3) operand must be K-major"},
       {"MN-major 8-bit B", kE4m3MnMajorB, kIll,
        "B descriptor 0x4000004000010240 (MN-major): an 8-bit (e4m3) operand must be K-major"},
       {"accumulator written in flight", kE4m3AccumulatorWritten, kIll,
        "thread 77 of the warpgroup wrote accumulator register 5"},
       {"A register written in flight", kE4m3ARegisterWritten, kIll,
        "thread 9 of the warpgroup changed A register 2"},
       {"operand written in flight", kE4m3OperandWritten, kIll,
        "shared memory of operand B of wgmma.mma_async.sync.aligned.m64n64k32.f32.e4m3.e4m3 "
        "(multiply number 0, the unit of element (0, 16)"},
       {"store without a proxy fence", kE4m3UnfencedStore, kIll,
        "operand B reads shared address 0x2400 (the unit of element (0, 0)), which thread "
        "(5,0,0) wrote with a shared store after its last fence.proxy.async.shared::cta"},
       {"multiply from two sites", kE4m3MultiplyFromTwoSites, kIll, "a diverged warpgroup"}});
}

// ---------------------------------------------------------------- proxies
// The operands are filled with fenced shared stores; then one step writes part of them through
// the generic proxy, and warpgroup 0 multiplies after a barrier. Thread 5 rewrites element 1 of
// B's first row unless said otherwise.
enum ProxyCase {
  kProxyStoreFenced, kProxyStoreUnfenced, kProxyFenceBeforeStore, kProxyOtherThreadFences,
  kProxyPlainStore, kProxyStmatrixUnfenced, kProxyCopyUnfenced, kProxyCopyFenced
};

// Aligned to 16 bytes because a cp.async source has to be.
alignas(16) const unsigned char proxy_copy_src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The filling is fenced and synchronised, so the operands are in order until the selected case
// writes again. What that case does between its write and the following barrier decides whether
// the multiply may read the bytes.
void proxy_kernel(int which) {
  using E = cutlass::bfloat16_t;
  const int t = static_cast<int>(threadIdx.x);
  char* smem = arch::dynamic_smem();
  fill_operands(smem);
  const std::uint32_t base = arch::smem_addr(smem);
  auto* b_elements = reinterpret_cast<std::uint16_t*>(smem + kBOffset);
  const std::uint16_t one = bf16_bits(1.0f);
  switch (which) {
    // The correct order: the writing thread stores, then fences, and the common barrier follows.
    case kProxyStoreFenced:
      if (t == 5) {
        arch::st_shared(b_elements + 1, one);
        arch::fence_proxy_async_shared();
      }
      break;
    case kProxyStoreUnfenced:
      if (t == 5) arch::st_shared(b_elements + 1, one);
      break;
    // The same two calls in the wrong order. The fence covers what was written before it, so the
    // later store remains uncovered.
    case kProxyFenceBeforeStore:
      if (t == 5) {
        arch::fence_proxy_async_shared();
        arch::st_shared(b_elements + 1, one);
      }
      break;
    // A fence works for the stores of the thread that executes it, so thread 0's fence does
    // nothing for thread 5's store.
    case kProxyOtherThreadFences:
      if (t == 5) arch::st_shared(b_elements + 1, one);
      if (t == 0) arch::fence_proxy_async_shared();
      break;
    // The store bypasses arch::st_shared, so the simulator has no record of a writer. All threads
    // fence afterwards, and the fault is still raised, from the changed bytes alone.
    case kProxyPlainStore:
      if (t == 5) b_elements[1] = one;
      arch::fence_proxy_async_shared();
      break;
    case kProxyStmatrixUnfenced:  // warp 0 stores rows 0-3 of A (the first 512 bytes)
      // 32 lanes store 16 bytes each, 512 bytes, which are four rows of 128.
      if (t < 32) arch::stmatrix_x4(base + 16 * t, 0, 0, 0, 0);
      break;
    case kProxyCopyUnfenced:
    case kProxyCopyFenced:
      // The copy is waited for, so its bytes are in place; it still counts as a generic write and
      // needs the writer's fence, which the second of the two cases adds after the wait.
      if (t == 5) {
        arch::cp_async_16(base + kBOffset, proxy_copy_src);
        arch::cp_async_commit();
        arch::cp_async_wait<0>();
        if (which == kProxyCopyFenced) arch::fence_proxy_async_shared();
      }
      break;
  }
  __syncthreads();
  // Left uninitialised on purpose of the scale-d below: with false the multiply overwrites the
  // registers and does not read them.
  float acc[kSsAcc];
  arch::wgmma_fence();
  arch::wgmma_m64n64k16_ss<E>(arch::make_smem_desc_k_sw128(base),
                              arch::make_smem_desc_k_sw128(base + kBOffset), acc, false);
  arch::wgmma_commit();
  arch::wgmma_wait<0>();
}

// Generic-proxy writes (shared stores, stmatrix, landed copies) reach a multiply only through
// their writer's proxy fence between the write and the barrier; stores that the models do not
// see are reported as such.
TEST(Proxies, MultipliesReadOnlyFencedGenericWrites) {
  const vsim::GlobalBuffers buffers({{"src", proxy_copy_src, sizeof proxy_copy_src}});
  // Both correctly fenced cases have to pass, for a store and for a landed copy; otherwise the
  // faults below could be mere false alarms.
  for (int ordered : {kProxyStoreFenced, kProxyCopyFenced}) {
    const Outcome out = run_kernel(&proxy_kernel, kThreads, kMmaSmem, ordered);
    EXPECT_EQ(out.error, cudaSuccess) << ordered << ": " << out.report;
  }
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  // Three cases share this text. B begins at 0x400 + 0x2000 = 0x2400, and element 1 lies in the
  // same 16-byte unit as element 0, so the report gives the unit's first element.
  const char* kStoreByThread5 =
      "operand B reads shared address 0x2400 (the unit of element (0, 0)), which thread (5,0,0) "
      "wrote with a shared store after its last fence.proxy.async.shared::cta";
  // The stmatrix case names operand A and thread (0,0,0), because lane 0 supplied the address of
  // A's first row.
  expect_faults(
      &proxy_kernel, kThreads, kMmaSmem,
      {{"store without a fence", kProxyStoreUnfenced, kIll, kStoreByThread5},
       {"fence before the store", kProxyFenceBeforeStore, kIll, kStoreByThread5},
       {"another thread's fence", kProxyOtherThreadFences, kIll, kStoreByThread5},
       {"store unseen by the models", kProxyPlainStore, kIll,
        "operand B reads shared address 0x2400 (the unit of element (0, 0)), whose bytes a plain "
        "shared store changed"},
       {"stmatrix without a fence", kProxyStmatrixUnfenced, kIll,
        "operand A reads shared address 0x400 (the unit of element (0, 0)), which thread (0,0,0) "
        "wrote with stmatrix after its last fence"},
       {"landed copy without a fence", kProxyCopyUnfenced, kIll,
        "which thread (5,0,0) wrote with cp.async (a generic-proxy write, made when it lands)"}});
}

// ---------------------------------------------------------------- transcendentals
struct Transcendental {
  float x;
  float expected;
};

// Compares a function with a table of inputs and exact results. NaN needs a branch of its own,
// since it is unequal to itself and an equality check could not succeed.
void expect_table(float (*f)(float), const char* name, std::initializer_list<Transcendental> cases) {
  for (const Transcendental& c : cases) {
    const float y = f(c.x);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(y)) << name << "(" << c.x << ") = " << y;
    } else {
      EXPECT_EQ(y, c.expected) << name << "(" << c.x << ")";
      // Equality treats 0.0 and -0.0 as the same, so the sign is compared separately.
      EXPECT_EQ(std::signbit(y), std::signbit(c.expected)) << name << "(" << c.x << ")";
    }
  }
}

// ex2.approx.ftz / lg2.approx.ftz: special values and the flushing of subnormal inputs and
// results (PTX ISA).
TEST(Transcendentals, SpecialValuesAndFlushToZero) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Five times the smallest subnormal, far below the smallest normal value 2^-126, so it must be
  // treated as zero.
  constexpr float kSubnormal = std::numeric_limits<float>::denorm_min() * 5;
  // The edges of the range: 2^-126 is the smallest normal result and is kept, 2^-127 would be
  // subnormal and becomes 0, and 2^128 exceeds the largest float and becomes infinity.
  expect_table(&vesk::arch::exp2_approx, "ex2",
               {{-kInf, 0.0f}, {kInf, kInf}, {kNaN, kNaN}, {0.0f, 1.0f}, {kSubnormal, 1.0f},
                {-kSubnormal, 1.0f}, {1.0f, 2.0f}, {-126.0f, 0x1p-126f}, {-127.0f, 0.0f},
                {-140.5f, 0.0f}, {10.0f, 1024.0f}, {128.0f, kInf}});
  // Flushing is visible here: 5 * 2^-149 has a logarithm near -146.7, but as a zero it gives minus
  // infinity. The negative subnormal likewise becomes a zero and gives minus infinity, while -1
  // gives NaN.
  expect_table(&vesk::arch::log2_approx, "lg2",
               {{-1.0f, kNaN}, {-kInf, kNaN}, {kNaN, kNaN}, {0.0f, -kInf}, {-0.0f, -kInf},
                {kSubnormal, -kInf}, {-kSubnormal, -kInf}, {kInf, kInf}, {8.0f, 3.0f},
                {0x1p-126f, -126.0f}, {1.0f, 0.0f}});
}

}  // namespace
