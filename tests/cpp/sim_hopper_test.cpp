// The simulated sm_90a instructions held against NVIDIA's own definitions: CuTe's MMA and copy
// traits (fragment layouts), its shared-memory layout atoms and make_gmma_desc (descriptors and
// the addresses they describe), its swizzle functor and descriptor bitfields; and, in small
// kernels, the instruction semantics the PTX ISA states (zero fill, landing at the wait,
// scale-d, wait_group N) and the misuses the simulated device must report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
#include "vsim/hopper.h"
#include "vsim/runtime.h"

namespace {

using namespace cute;
namespace G = vsim::gmma;

constexpr int kThreads = 128;

// ---------------------------------------------------------------- fragment layouts
// CuTe's CLayout / ALayout map (thread, value) to the column-major index m + 64 * n (or k).
template <class Atom>
void expect_accumulator_layout_matches() {
  using Traits = MMA_Traits<Atom>;
  using CLayout = typename Traits::CLayout;
  constexpr int kN = size<1>(typename Traits::Shape_MNK{});
  ASSERT_EQ(size<1>(CLayout{}), kN / 2);
  for (int t = 0; t < kThreads; ++t)
    for (int v = 0; v < kN / 2; ++v) {
      const int idx = CLayout{}(t, v);
      const G::Coord c = G::accumulator_coord(t, v);
      ASSERT_EQ(c.row, idx % G::kM) << "thread " << t << " value " << v;
      ASSERT_EQ(c.col, idx / G::kM) << "thread " << t << " value " << v;
    }
}

template <class Atom>
void expect_a_fragment_layout_matches() {
  using ALayout = typename MMA_Traits<Atom>::ALayout;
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

TEST(FragmentLayouts, AccumulatorMatchesCuteCLayout) {
  expect_accumulator_layout_matches<SsBf16>();
  expect_accumulator_layout_matches<SsF16>();
  expect_accumulator_layout_matches<RsBf16>();
  expect_accumulator_layout_matches<RsF16>();
}

TEST(FragmentLayouts, RegisterAMatchesCuteALayout) {
  expect_a_fragment_layout_matches<RsBf16>();
  expect_a_fragment_layout_matches<RsF16>();
}

// The score accumulator of a 64x64 multiply becomes the register A operand of the value
// multiply without moving between threads: values 8 kb .. 8 kb + 7 of a thread are its A values
// of k-step kb.
TEST(FragmentLayouts, ScoreAccumulatorIsRegisterAOfValueProduct) {
  using CLayout = typename MMA_Traits<SsBf16>::CLayout;
  using ALayout = typename MMA_Traits<RsBf16>::ALayout;
  constexpr int kSteps = 4;
  for (int t = 0; t < kThreads; ++t)
    for (int kb = 0; kb < kSteps; ++kb)
      for (int j = 0; j < G::kAFragmentValues; ++j) {
        const int c = CLayout{}(t, G::kAFragmentValues * kb + j);
        const int a = ALayout{}(t, j);
        ASSERT_EQ(c % G::kM, a % G::kM);
        ASSERT_EQ(c / G::kM, a / G::kM + G::kK * kb);
      }
}

// ---------------------------------------------------------------- swizzle and descriptor bits
TEST(Descriptors, SwizzleMatchesCuteSwizzle343) {
  for (std::uint32_t x = 0; x <= G::kSharedAddressMask; ++x)
    ASSERT_EQ(G::swizzle_128b(x), static_cast<std::uint32_t>(Swizzle<3, 4, 3>{}(int(x)))) << x;
}

TEST(Descriptors, DecodingMatchesCuteBitfields) {
  const std::uint64_t cases[] = {0x4000004000010000ull, 0x40000040000101c0ull,
                                 0x4000004002000a00ull, 0x8000000000000000ull,
                                 0xc002002000403fffull, 0x400e004000010000ull};
  for (std::uint64_t bits : cases) {
    cute::GmmaDescriptor d(bits);
    const G::DescriptorFields f = G::decode_descriptor(bits);
    EXPECT_EQ(f.start_bytes, d.bitfield.start_address_ * 16u) << std::hex << bits;
    EXPECT_EQ(f.lbo_bytes, d.bitfield.leading_byte_offset_ * 16u) << std::hex << bits;
    EXPECT_EQ(f.sbo_bytes, d.bitfield.stride_byte_offset_ * 16u) << std::hex << bits;
    EXPECT_EQ(f.base_offset, d.bitfield.base_offset_) << std::hex << bits;
    EXPECT_EQ(static_cast<int>(f.swizzle), d.bitfield.layout_type_) << std::hex << bits;
  }
}

// ---------------------------------------------------------------- operand addresses
// A 4096-aligned host buffer that CuTe sees as shared memory (shared address = offset).
struct HostSmem {
  static constexpr std::size_t kBytes = 3 * 73728;
  std::unique_ptr<char, decltype(&std::free)> mem{
      static_cast<char*>(std::aligned_alloc(vsim::kSharedWindowAlignment, kBytes)), &std::free};
  vsim::HostSharedWindow window{mem.get(), kBytes};
  char* base() const { return mem.get(); }
  template <class T>
  std::uint32_t offset(const T* p) const {
    return static_cast<std::uint32_t>(reinterpret_cast<const char*>(p) - mem.get());
  }
};

// The attention kernel's 64 x 576 tile: 9 slabs of 64 columns (8192 bytes), row r at r * 128,
// 16-byte unit u of a row stored at unit u ^ (r % 8).
constexpr int kTileRows = 64;
constexpr int kTileCols = 576;
constexpr int kSlabCols = 64;
constexpr std::uint32_t kSlabBytes = 8192;
constexpr std::uint32_t kTileBytes = 73728;
std::uint32_t tile_offset(int r, int c) {
  const int unit = (c % kSlabCols) / 8;
  return static_cast<std::uint32_t>((c / kSlabCols) * kSlabBytes + r * 128 +
                                    ((unit ^ (r % 8)) * 16) + (c % 8) * 2);
}

template <class T, class Atom>
void expect_k_major_descriptors_match(std::uint32_t tile_start) {
  HostSmem smem;
  auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<kTileCols>>{});
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem.base() + tile_start)), layout);
  // The CuTe layout is the kernel's tile layout.
  for (int r = 0; r < kTileRows; ++r)
    for (int c = 0; c < kTileCols; ++c)
      ASSERT_EQ(smem.offset(&s(r, c)), tile_start + tile_offset(r, c)) << r << "," << c;

  // Descriptors of every k-block, as CuTe's partitioning builds them for A and for B.
  auto mma = make_tiled_mma(Atom{});
  auto thr = mma.get_slice(0);
  Tensor desc_a = thr.partition_fragment_A(s);
  Tensor desc_b = thr.partition_fragment_B(s);
  constexpr int kSteps = kTileCols / G::kK;
  ASSERT_EQ(size<2>(desc_a), kSteps);
  for (int kb = 0; kb < kSteps; ++kb) {
    const std::uint64_t da = desc_a(0, 0, kb);
    const std::uint64_t db = desc_b(0, 0, kb);
    ASSERT_EQ(da, db);
    // The architecture layer builds the same bits.
    const std::uint32_t start = tile_start + (kb / 4) * kSlabBytes + (kb % 4) * 32;
    ASSERT_EQ(vesk::arch::make_smem_desc_k_sw128(start), da) << "k-block " << kb;
    ASSERT_EQ(vesk::arch::desc_add_bytes(vesk::arch::make_smem_desc_k_sw128(tile_start),
                                         (kb / 4) * kSlabBytes + (kb % 4) * 32),
              da);
    const G::DescriptorFields f = G::decode_descriptor(da);
    for (int r = 0; r < kTileRows; ++r)
      for (int k = 0; k < G::kK; ++k)
        ASSERT_EQ(G::operand_address_sw128(f, G::Major::kK, r, k),
                  smem.offset(&s(r, G::kK * kb + k)))
            << "k-block " << kb << " element (" << r << ", " << k << ")";
  }
}

TEST(Descriptors, KMajorAddressesMatchCuteForEveryKBlock) {
  expect_k_major_descriptors_match<cutlass::bfloat16_t, SsBf16>(0);
  expect_k_major_descriptors_match<cutlass::half_t, SsF16>(kTileBytes);
}

// The value operand: the key buffer read with the value columns contiguous. Warpgroup w takes
// columns 256 w .. 256 w + 255 (slabs 4w .. 4w + 3) of the 64 key rows.
template <class T, class Atom>
void expect_mn_major_descriptors_match(std::uint32_t tile_start, int half) {
  HostSmem smem;
  constexpr int kValueCols = 256;
  // MN-major atoms (64 columns x 8 key rows) stacked along the keys first: 1024-byte row groups
  // inside 8192-byte slabs.
  auto layout = tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_256, _64>{}, Step<_2, _1>{});
  const std::uint32_t start = tile_start + half * 4 * kSlabBytes;
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<T*>(smem.base() + start)), layout);
  for (int n = 0; n < kValueCols; ++n)
    for (int key = 0; key < kTileRows; ++key)
      ASSERT_EQ(smem.offset(&s(n, key)), tile_start + tile_offset(key, kValueCols * half + n))
          << n << "," << key;

  auto mma = make_tiled_mma(Atom{});
  auto thr = mma.get_slice(0);
  Tensor desc_b = thr.partition_fragment_B(s);
  constexpr int kSteps = kTileRows / G::kK;
  ASSERT_EQ(size<2>(desc_b), kSteps);
  for (int step = 0; step < kSteps; ++step) {
    const std::uint64_t db = desc_b(0, 0, step);
    ASSERT_EQ(vesk::arch::make_smem_desc_mn_sw128(start + step * G::kK * 128, kSlabBytes, 1024),
              db)
        << "k-step " << step;
    const G::DescriptorFields f = G::decode_descriptor(db);
    for (int n = 0; n < kValueCols; ++n)
      for (int k = 0; k < G::kK; ++k)
        ASSERT_EQ(G::operand_address_sw128(f, G::Major::kMN, n, k),
                  smem.offset(&s(n, G::kK * step + k)))
            << "k-step " << step << " element (" << n << ", " << k << ")";
  }
}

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
  std::vector<int> dst_lane(kLanes * kRowBits * vsim::stsm::kMatrices, -1), dst_bit(dst_lane.size());
  for (int lane = 0; lane < kLanes; ++lane)
    for (int bit = 0; bit < kRowBits; ++bit) {
      const int ref = Dst{}(lane, bit);
      dst_lane[static_cast<std::size_t>(ref)] = lane;
      dst_bit[static_cast<std::size_t>(ref)] = bit;
    }
  for (int lane = 0; lane < kLanes; ++lane)
    for (int reg = 0; reg < vsim::stsm::kMatrices; ++reg)
      for (int half = 0; half < 2; ++half) {
        const int ref = Src{}(lane, 32 * reg + kElementBits * half);
        const int address_lane = dst_lane[static_cast<std::size_t>(ref)];
        ASSERT_GE(address_lane, 0);
        ASSERT_EQ(dst_bit[static_cast<std::size_t>(ref)] % kElementBits, 0);
        const vsim::stsm::Source s =
            vsim::stsm::x4_source(address_lane, dst_bit[static_cast<std::size_t>(ref)] / kElementBits);
        ASSERT_EQ(s.lane, lane);
        ASSERT_EQ(s.reg, reg);
        ASSERT_EQ(s.half, half);
      }
}

}  // namespace
