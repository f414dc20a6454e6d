// Bulk copies on the simulated device: the tensor-map encoder against the driver's documented
// rules; CuTe's own make_tma_copy building its descriptors through the encoder (CuTe calls the
// driver's cuTensorMapEncodeTiled, defined below as the simulated device's twin) and the boxes the
// simulated cp.async.bulk.tensor lands placed exactly as CuTe's swizzled shared-memory layouts
// say; boxes of rank 1 to 5 with zero fill, plain bulk copies, their landing moments, the async
// proxy, and the misuses the hardware punishes.
//
// CuTe builds tensor maps only when it sees a CUDA 12+ compiler; this host test says it is one,
// and makes CuTe call the driver function directly instead of through the runtime's entry point.
#define CUTLASS_ENABLE_DIRECT_CUDA_DRIVER_CALL 1
#ifndef __CUDACC_VER_MAJOR__
// These values have to be in place before the CuTe headers are included, because the preprocessor
// tests them while reading those headers. The guard leaves a compiler that already defines its own
// version untouched.
#define __CUDACC_VER_MAJOR__ 13
#define __CUDACC_VER_MINOR__ 0
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm90_tma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "arch/arch.h"
#include "platform/tensor_map.h"
#include "sim_test_support.h"
#include "vsim/hopper.h"
#include "vsim/runtime.h"
#include "vsim/tensor_map.h"

// The driver entry point that CuTe calls: the simulated device's twin.
extern "C" CUresult cuTensorMapEncodeTiled(CUtensorMap* map, CUtensorMapDataType dtype,
                                           cuuint32_t rank, void* base, const cuuint64_t* dims,
                                           const cuuint64_t* strides, const cuuint32_t* box,
                                           const cuuint32_t* element_strides,
                                           CUtensorMapInterleave interleave,
                                           CUtensorMapSwizzle swizzle,
                                           CUtensorMapL2promotion l2, CUtensorMapFloatOOBfill oob) {
  // The arguments go through in the driver's own order and the result goes back to CuTe as it is.
  // A map built inside make_tma_copy therefore comes from the simulated encoder and can be decoded
  // by the tests below.
  return vsim::tensor_map_encode_tiled(map, dtype, rank, base, dims, strides, box,
                                       element_strides, interleave, swizzle, l2, oob);
}

namespace {

using namespace cute;
namespace arch = vesk::arch;
using E = cutlass::bfloat16_t;
using vesk_test::LandingSetting;
using vesk_test::Outcome;
using vesk_test::run_kernel;

// Shared memory of the copy kernels: the barrier at the start, the box 1024 bytes in (shared
// address 2048, aligned for every swizzle).
constexpr std::size_t kSmem = 65536;
// The misuse reports below show the barrier at shared address 0x400, so the box starts at 0x400 +
// 0x400 = 0x800. Changing this offset changes the addresses expected there, and an offset that is
// not a multiple of 1024 would break the 128-byte swizzle copies.
constexpr std::uint32_t kBoxOffset = 1024;
// 65536 - 1024 = 64512 bytes remain for a box. The largest one used here, the rank 5 box of 64 x 5
// x 4 x 3 x 2 elements of 2 bytes, takes 15360.
constexpr std::uint32_t kMaxBoxBytes = kSmem - kBoxOffset;
// The landing test looks for this value before the wait. Its source bytes run from 1 to 190, so a
// byte that has landed cannot be mistaken for a fresh one.
constexpr unsigned char kFresh = 0xff;  // never-written shared memory

// ---------------------------------------------------------------- the encoder's rules
struct EncodeCase {
  const char* name;
  CUresult expected;
  // Matched as a substring, so a case names just the part of the message that identifies the
  // broken rule and its value.
  const char* reason;  // part of last_tensor_map_error()
  // Changes to the valid 3-D bf16 map {64, 40, 3}, strides {256, 10240}, box {64, 8, 2}, 128B.
  void (*change)(struct EncodeArgs&);
};

// The defaults form a valid map, so a case that changes one thing fails for that thing alone. The
// inner box is 64 elements x 2 bytes = 128 bytes, exactly the span of the 128-byte swizzle. A row
// holds 128 bytes but its stride is 256, and 40 rows x 256 give the next stride, 10240. Entries
// past rank 3 are there for the rank 5 case.
struct EncodeArgs {
  CUtensorMapDataType dtype = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
  cuuint32_t rank = 3;
  // Added to a buffer aligned to 256 bytes, so this offset alone decides the alignment of the base
  // address.
  std::uintptr_t base_offset = 0;
  cuuint64_t dims[5] = {64, 40, 3, 1, 1};
  cuuint64_t strides[4] = {256, 10240, 30720, 30720};
  cuuint32_t box[5] = {64, 8, 2, 1, 1};
  cuuint32_t element_strides[5] = {1, 1, 1, 1, 1};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  CUtensorMapL2promotion l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_128B;
  CUtensorMapFloatOOBfill oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
  // Added to a buffer aligned to 128 bytes. An offset of 32 leaves the map off the 64-byte
  // boundary it needs and still keeps its 128 bytes inside the 256-byte buffer.
  std::uintptr_t map_offset = 0;
};

// Each case edits a fresh set of arguments, encodes it, and checks the result code and the error
// text. It then decodes the map: a rejected encoding must not decode, and an accepted one must
// give back the rank, base, dimensions, strides, box and swizzle that went in. No copy runs here,
// so strides and dimensions may reach far beyond the buffer.
TEST(TensorMap, EncoderFollowsTheDriversArgumentRules) {
  alignas(256) static unsigned char memory[64 * 1024];
  alignas(128) static unsigned char maps[256];
  const EncodeCase cases[] = {
      {"valid", CUDA_SUCCESS, "", [](EncodeArgs&) {}},
      {"valid, no swizzle, 16-byte inner box", CUDA_SUCCESS, "",
       [](EncodeArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE; a.box[0] = 8; }},
      {"valid, 5-D with box 256", CUDA_SUCCESS, "",
       [](EncodeArgs& a) {
         // One-byte elements with a box of 256 make an inner box of 256 bytes. That is allowed
         // only because the swizzle is off; with the 128-byte swizzle the same width is rejected
         // in a later case.
         a.rank = 5; a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE; a.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT8;
         a.box[0] = 256; a.dims[0] = 256;
       }},
      {"map not 64-byte aligned", CUDA_ERROR_INVALID_VALUE, "64-byte aligned",
       [](EncodeArgs& a) { a.map_offset = 32; }},
      {"rank 0", CUDA_ERROR_INVALID_VALUE, "tensorRank 0", [](EncodeArgs& a) { a.rank = 0; }},
      {"rank 6", CUDA_ERROR_INVALID_VALUE, "tensorRank 6", [](EncodeArgs& a) { a.rank = 6; }},
      {"base not 16-byte aligned", CUDA_ERROR_INVALID_VALUE, "is not 16-byte aligned",
       [](EncodeArgs& a) { a.base_offset = 8; }},
      {"dimension 0", CUDA_ERROR_INVALID_VALUE, "globalDim[1] = 0",
       [](EncodeArgs& a) { a.dims[1] = 0; }},
      {"dimension above 2^32", CUDA_ERROR_INVALID_VALUE, "globalDim[2] = 4294967297",
       [](EncodeArgs& a) { a.dims[2] = (1ull << 32) + 1; }},
      {"stride not a multiple of 16", CUDA_ERROR_INVALID_VALUE, "globalStrides[0] = 264",
       [](EncodeArgs& a) { a.strides[0] = 264; }},
      {"stride of 2^40", CUDA_ERROR_INVALID_VALUE, "globalStrides[1] = 1099511627776",
       [](EncodeArgs& a) { a.strides[1] = 1ull << 40; }},
      {"box above 256", CUDA_ERROR_INVALID_VALUE, "boxDim[1] = 257",
       [](EncodeArgs& a) { a.box[1] = 257; }},
      {"box 0", CUDA_ERROR_INVALID_VALUE, "boxDim[2] = 0", [](EncodeArgs& a) { a.box[2] = 0; }},
      {"inner box not a multiple of 16 bytes", CUDA_ERROR_INVALID_VALUE,
       "boxDim[0] x the element size = 12 bytes",
       [](EncodeArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE; a.box[0] = 6; }},
      {"inner box wider than the 128-byte swizzle", CUDA_ERROR_INVALID_VALUE,
       "inner box dimension of 256 bytes exceeds the swizzle span of 128",
       [](EncodeArgs& a) { a.box[0] = 128; a.dims[0] = 128; }},
      {"inner box wider than the 64-byte swizzle", CUDA_ERROR_INVALID_VALUE,
       "exceeds the swizzle span of 64",
       [](EncodeArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_64B; }},
      {"element stride 9", CUDA_ERROR_INVALID_VALUE, "elementStrides[1] = 9",
       [](EncodeArgs& a) { a.element_strides[1] = 9; }},
      {"interleave with rank 2", CUDA_ERROR_INVALID_VALUE, "below 3 for an interleaved map",
       [](EncodeArgs& a) { a.rank = 2; a.interleave = CU_TENSOR_MAP_INTERLEAVE_16B; }},
      {"32-byte interleave without the 32-byte swizzle", CUDA_ERROR_INVALID_VALUE,
       "requires the 32-byte swizzle",
       [](EncodeArgs& a) { a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B; }},
      {"NaN fill of an integer type", CUDA_ERROR_INVALID_VALUE, "needs a floating-point type",
       [](EncodeArgs& a) {
         // UINT16 has the same 2-byte size as bf16, so the box and stride rules still hold and
         // only the fill mode clashes with the type.
         a.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT16;
         a.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
       }},
      {"not a swizzle mode", CUDA_ERROR_INVALID_VALUE, "swizzle is not",
       [](EncodeArgs& a) { a.swizzle = static_cast<CUtensorMapSwizzle>(9); }},
      {"valid but not modelled: NaN fill", CUDA_ERROR_NOT_SUPPORTED, "the NaN out-of-bound fill",
       [](EncodeArgs& a) { a.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; }},
      {"valid but not modelled: inner box narrower than the swizzle", CUDA_ERROR_NOT_SUPPORTED,
       "narrower than the swizzle span", [](EncodeArgs& a) { a.box[0] = 32; }},
  };
  for (const EncodeCase& c : cases) {
    // Built anew for each case, so no change carries over into the next one.
    EncodeArgs a;
    c.change(a);
    auto* map = reinterpret_cast<CUtensorMap*>(maps + a.map_offset);
    const CUresult r = vesk::platform::encode_tensor_map_tiled(
        map, a.dtype, a.rank, memory + a.base_offset, a.dims, a.strides, a.box,
        a.element_strides, a.interleave, a.swizzle, a.l2, a.oob);
    EXPECT_EQ(r, c.expected) << c.name << ": " << vsim::last_tensor_map_error();
    EXPECT_NE(std::string(vsim::last_tensor_map_error()).find(c.reason), std::string::npos)
        << c.name << ": " << vsim::last_tensor_map_error();
    vsim::TensorMapFields f;
    // Decoding is the check that a failed encoding left nothing usable behind. It relies on the
    // buffer being zero before each case, which the memset at the end of the loop sees to.
    EXPECT_EQ(vsim::decode_tensor_map(map, &f), r == CUDA_SUCCESS && a.map_offset == 0) << c.name;
    if (r == CUDA_SUCCESS) {
      EXPECT_EQ(f.rank, a.rank) << c.name;
      EXPECT_EQ(f.base, reinterpret_cast<std::uintptr_t>(memory + a.base_offset)) << c.name;
      for (cuuint32_t i = 0; i < a.rank; ++i) {
        EXPECT_EQ(f.dims[i], a.dims[i]) << c.name << " dim " << i;
        EXPECT_EQ(f.box[i], a.box[i]) << c.name << " dim " << i;
        // The driver's stride array starts at dimension 1, because dimension 0 is contiguous,
        // while the decoded fields are indexed by dimension. The default strides {256, 10240}
        // therefore come back as strides[1] = 256 and strides[2] = 10240.
        if (i > 0) EXPECT_EQ(f.strides[i], a.strides[i - 1]) << c.name << " dim " << i;
      }
      EXPECT_EQ(f.swizzle, a.swizzle) << c.name;
    }
    // Without this, a rejected case could decode the map left by the accepted case before it, and
    // the decode check would fail for the wrong reason.
    std::memset(maps, 0, sizeof maps);
  }
  // Bytes that no encoding made are not a map.
  unsigned char junk[128];
  std::memset(junk, 0x5a, sizeof junk);
  vsim::TensorMapFields f;
  EXPECT_FALSE(vsim::decode_tensor_map(junk, &f));
}

// ---------------------------------------------------------------- the copy kernel
struct BoxCopy {
  int rank = 2;
  // Signed, in elements, with the contiguous dimension first. A negative coordinate starts the box
  // before the tensor. Entries from rank onwards are ignored.
  int coords[5] = {};
  // This one number sets the byte count the barrier expects, the bytes read back and the size of
  // the host buffer. It must equal the size of the map's box: if it is too large the wait never
  // ends, and if it is too small the barrier's count goes negative.
  std::uint32_t bytes = 0;  // of the box
};

// One thread: arms the barrier for the box, copies it, waits, and writes the shared bytes out.
void box_kernel(const __grid_constant__ CUtensorMap map, BoxCopy c, unsigned char* out) {
  char* smem = arch::dynamic_smem();
  const std::uint32_t bar = arch::smem_addr(smem);
  const std::uint32_t dst = bar + kBoxOffset;
  arch::mbarrier_init(bar, 1);
  // This is the phase's only arrival and it also announces the bytes. The phase then completes
  // when the copy has brought the byte count back to zero. It comes before the copy, so the bytes
  // have an expectation to count against.
  arch::mbarrier_arrive_expect_tx(bar, c.bytes);
  // The rank is a template argument of the instruction, so the run-time rank has to be turned into
  // one of five instantiations. A rank outside 1 to 5 would issue no copy, and the wait below
  // would never be satisfied.
  switch (c.rank) {
    case 1: arch::bulk_tensor_g2s<1>(dst, &map, {c.coords[0]}, bar); break;
    case 2: arch::bulk_tensor_g2s<2>(dst, &map, {c.coords[0], c.coords[1]}, bar); break;
    case 3:
      arch::bulk_tensor_g2s<3>(dst, &map, {c.coords[0], c.coords[1], c.coords[2]}, bar);
      break;
    case 4:
      arch::bulk_tensor_g2s<4>(dst, &map, {c.coords[0], c.coords[1], c.coords[2], c.coords[3]},
                               bar);
      break;
    case 5:
      arch::bulk_tensor_g2s<5>(
          dst, &map, {c.coords[0], c.coords[1], c.coords[2], c.coords[3], c.coords[4]}, bar);
      break;
  }
  // Parity 0 belongs to the barrier's first phase. The shared bytes may be read only after this
  // wait, since a copy can land as late as here.
  arch::mbarrier_wait_parity(bar, 0);
  for (std::uint32_t i = 0; i < c.bytes; ++i)
    arch::st_global(out + i, static_cast<unsigned char>(smem[kBoxOffset + i]));
}

// Launches box_kernel with a single thread and returns the box in shared-memory order, still
// swizzled. Both host ranges are declared as buffers for the launch, as the kernel reads one and
// writes the other. A failed launch is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value; the caller then still gets a vector of the full size.
std::vector<unsigned char> copy_box(const CUtensorMap& map, const BoxCopy& c,
                                    const void* gmem, std::size_t gmem_bytes) {
  std::vector<unsigned char> out(c.bytes, 0);
  const vsim::GlobalBuffers buffers(
      {{"gmem", gmem, gmem_bytes}, {"out", out.data(), out.size()}});
  const Outcome o = run_kernel(&box_kernel, 1, kSmem, map, c, out.data());
  EXPECT_EQ(o.error, cudaSuccess) << o.report;
  return out;
}

// Gives whole numbers from -30 to 30, which bf16 holds exactly, so results can be compared for
// equality. For example, value_at(1, 2) is (7 + 6) % 61 - 30 = -17. Both arguments must be
// non-negative, as a negative remainder would leave that range.
E value_at(int m, int k) { return E(static_cast<float>((m * 7 + k * 3) % 61 - 30)); }

// ---------------------------------------------------------------- against CuTe's TMA
// CuTe's make_tma_copy for a (M, K) global tensor and a swizzled shared layout: its descriptor
// (made by the twin) must hold the dimensions, strides, box and swizzle that the layouts imply,
// and the box the simulated copy lands at CuTe's coordinates for tile (tm, tk) must hold element
// (m, k) of the tile where CuTe's shared layout puts it.
template <bool kKMajor, class SmemLayout>
void expect_tma_matches_cute(const char* name, SmemLayout smem_layout,
                             CUtensorMapSwizzle swizzle) {
  constexpr bool k_major = kKMajor;
  // The two extents differ, so a map with its dimensions swapped cannot pass. Tile (1, 2) of the
  // largest tile, 64 x 64, ends at row 128 and column 192 and stays inside the tensor, so zero
  // fill plays no part here.
  constexpr int kM = 192, kK = 256;
  constexpr int tile_m = size<0>(SmemLayout{});
  constexpr int tile_k = size<1>(SmemLayout{});
  std::vector<E> g(static_cast<std::size_t>(kM) * kK);
  // K-major: K contiguous (row-major M x K); MN-major: M contiguous.
  for (int m = 0; m < kM; ++m)
    for (int k = 0; k < kK; ++k)
      g[k_major ? m * kK + k : k * kM + m] = value_at(m, k);
  // The two strides have different types, since the contiguous dimension carries a compile-time 1.
  // A plain conditional expression could not return both, hence the lambda with if constexpr.
  const auto gstride = [&] {
    if constexpr (kKMajor) return make_stride(kK, Int<1>{});
    else return make_stride(Int<1>{}, kM);
  }();
  Tensor gt = make_tensor(make_gmem_ptr(g.data()), make_shape(kM, kK), gstride);
  auto tma = make_tma_copy(SM90_TMA_LOAD{}, gt, smem_layout);
  const CUtensorMap& map = *reinterpret_cast<const CUtensorMap*>(tma.get_tma_descriptor());
  vsim::TensorMapFields f;
  // ASSERT leaves this helper before the undecoded fields are read. It does not leave the calling
  // test, so the remaining layouts are still tried.
  ASSERT_TRUE(vsim::decode_tensor_map(&map, &f)) << name << ": CuTe made no map";
  EXPECT_EQ(f.rank, 2u) << name;
  EXPECT_EQ(f.dtype, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16) << name;
  EXPECT_EQ(f.swizzle, swizzle) << name;
  EXPECT_EQ(f.base, reinterpret_cast<std::uintptr_t>(g.data())) << name;
  // Map dimension 0 is the contiguous one. K-major gives dimensions {256, 192} and a row stride of
  // 256 x 2 = 512 bytes; MN-major gives {192, 256} and 192 x 2 = 384 bytes. The box follows the
  // same order.
  EXPECT_EQ(f.dims[0], static_cast<std::uint64_t>(k_major ? kK : kM)) << name;
  EXPECT_EQ(f.dims[1], static_cast<std::uint64_t>(k_major ? kM : kK)) << name;
  EXPECT_EQ(f.strides[1], static_cast<std::uint64_t>((k_major ? kK : kM) * sizeof(E))) << name;
  EXPECT_EQ(f.box[0], static_cast<std::uint32_t>(k_major ? tile_k : tile_m)) << name;
  EXPECT_EQ(f.box[1], static_cast<std::uint32_t>(k_major ? tile_m : tile_k)) << name;

  // CuTe's coordinates of tile (1, 2): the first element of the partitioned coordinate tensor.
  const int tm = 1, tk = 2;
  Tensor coords = tma.get_tma_tensor(shape(gt));
  Tensor tile = local_tile(coords, make_shape(Int<tile_m>{}, Int<tile_k>{}), make_coord(tm, tk));
  Tensor part = tma.get_slice(0).partition_S(tile);
  const auto first = part(0);
  BoxCopy c;
  c.rank = 2;
  c.coords[0] = get<0>(first);
  c.coords[1] = get<1>(first);
  // Coordinates count elements, contiguous dimension first. For the K-major 128-byte layout, tile
  // (1, 2) starts at {2 x 64, 1 x 64} = {128, 64}; for the MN-major one it is {64, 128}. An error
  // in the second coordinate would show up in the element comparison below.
  EXPECT_EQ(c.coords[0], k_major ? tk * tile_k : tm * tile_m) << name;
  // The cosize is the extent of the layout in elements, so a 64 x 64 tile gives 4096 x 2 = 8192
  // bytes.
  c.bytes = static_cast<std::uint32_t>(cosize(smem_layout) * sizeof(E));
  const std::vector<unsigned char> box = copy_box(map, c, g.data(), g.size() * sizeof(E));
  // CuTe swizzles the shared addresses of its pointers: the layout over a shared window whose
  // address 0 is the box's first byte (the box lies on a 1024-byte boundary).
  std::unique_ptr<char, decltype(&std::free)> window(
      static_cast<char*>(std::aligned_alloc(vsim::kSharedWindowAlignment, kMaxBoxBytes)),
      &std::free);
  // Has to exist before the layout is evaluated, so that host pointers into the window count as
  // shared addresses starting at 0.
  const vsim::HostSharedWindow host_window(window.get(), kMaxBoxBytes);
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<E*>(window.get())), smem_layout);
  for (int m = 0; m < tile_m; ++m)
    for (int k = 0; k < tile_k; ++k) {
      // Only the address of s(m, k) is used, never its contents: the window stays unwritten and
      // merely tells where CuTe would put the element. That byte offset then indexes the box the
      // simulated copy really landed.
      const auto offset = static_cast<std::size_t>(reinterpret_cast<char*>(&s(m, k)) - window.get());
      std::uint16_t bits;
      std::memcpy(&bits, &box[offset], sizeof bits);
      // Compares raw bits, and stops at the first mismatch because one wrong swizzle would
      // otherwise report thousands of elements.
      ASSERT_EQ(bits, value_at(tm * tile_m + m, tk * tile_k + k).raw())
          << name << ": element (" << m << ", " << k << ") at byte offset " << offset;
    }
}

// Each tile's contiguous side fills the swizzle span exactly: 64, 32 and 16 elements of 2 bytes
// are 128, 64 and 32 bytes. The encoder rejects a wider inner box and does not model a narrower
// one, so a new case has to keep this relation.
TEST(BulkTensorCopy, PlacesEveryElementWhereCuteSwizzledLayoutsSay) {
  expect_tma_matches_cute<true>("K-major 128B",
                          tile_to_shape(GMMA::Layout_K_SW128_Atom<E>{}, Shape<_64, _64>{}),
                          CU_TENSOR_MAP_SWIZZLE_128B);
  expect_tma_matches_cute<true>("K-major 64B",
                          tile_to_shape(GMMA::Layout_K_SW64_Atom<E>{}, Shape<_64, _32>{}),
                          CU_TENSOR_MAP_SWIZZLE_64B);
  expect_tma_matches_cute<true>("K-major 32B",
                          tile_to_shape(GMMA::Layout_K_SW32_Atom<E>{}, Shape<_64, _16>{}),
                          CU_TENSOR_MAP_SWIZZLE_32B);
  expect_tma_matches_cute<false>("MN-major 128B",
                          tile_to_shape(GMMA::Layout_MN_SW128_Atom<E>{}, Shape<_64, _64>{}),
                          CU_TENSOR_MAP_SWIZZLE_128B);
}

// The 128-byte placement is the one the wgmma descriptors read (hopper.h's swizzle_128b).
TEST(BulkTensorCopy, SwizzleFunctionsAreCuteSwizzles) {
  // Covers 262144 byte addresses, four times the shared memory used here. The swizzles XOR address
  // bits from 7 upwards into the bits from 4 upwards: three bits for 128B, two for 64B and one for
  // 32B. Address 128 becomes 128 ^ 16 = 144 in all three, while address 512 becomes 576 with the
  // 128-byte swizzle and stays 512 with the other two.
  for (std::uint32_t x = 0; x < (1u << 18); ++x) {
    ASSERT_EQ(vsim::tensor_map_swizzle(CU_TENSOR_MAP_SWIZZLE_128B, x), vsim::gmma::swizzle_128b(x));
    ASSERT_EQ(vsim::tensor_map_swizzle(CU_TENSOR_MAP_SWIZZLE_128B, x),
              static_cast<std::uint32_t>(Swizzle<3, 4, 3>{}(int(x))));
    ASSERT_EQ(vsim::tensor_map_swizzle(CU_TENSOR_MAP_SWIZZLE_64B, x),
              static_cast<std::uint32_t>(Swizzle<2, 4, 3>{}(int(x))));
    ASSERT_EQ(vsim::tensor_map_swizzle(CU_TENSOR_MAP_SWIZZLE_32B, x),
              static_cast<std::uint32_t>(Swizzle<1, 4, 3>{}(int(x))));
    ASSERT_EQ(vsim::tensor_map_swizzle(CU_TENSOR_MAP_SWIZZLE_NONE, x), x);
  }
}

// ---------------------------------------------------------------- ranks 1-5, zero fill
// A 16-bit tensor of rank 5, {24, 5, 4, 3, 2} elements, strides padded; boxes that stick out of
// the tensor on either side. The expected box is computed element by element: box element
// (i0..i4) at offset ((((i4 b3 + i3) b2 + i2) b1 + i1) b0 + i0) x 2, holding the tensor's element
// at coords + i, or zero outside the tensor.
TEST(BulkTensorCopy, RanksOneToFiveFillOutsideTheTensorWithZeros) {
  constexpr int kRank = 5;
  const std::uint64_t dims[kRank] = {24, 5, 4, 3, 2};
  // Rows of 24 elements are spaced 32 apart and groups of 5 rows take the room of 6; the outer
  // dimensions are packed. The pitches come to 1, 32, 192, 768 and 2304, so the whole allocation
  // is 2304 x 2 = 4608 elements.
  const std::uint64_t pitch[kRank] = {1, 32, 32 * 6, 32 * 6 * 4, 32 * 6 * 4 * 3};  // elements
  std::vector<std::uint16_t> g(pitch[4] * dims[4], 0xeeee);
  // The pattern also covers the padding between rows. A copy that ran on into the padding instead
  // of filling with zeros would therefore bring in pattern values and fail the comparison.
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  struct Case {
    int rank;
    cuuint32_t box[kRank];
    int coords[kRank];
    CUtensorMapSwizzle swizzle;
  };
  // The first box covers elements -8 to 7, so its first half is zero fill. The second covers 16 to
  // 31 of a row of 24, so its last half must be zero although padding exists there. Swizzled cases
  // keep the inner box at the swizzle span: 64, 32 or 16 elements of 2 bytes.
  const Case cases[] = {
      {1, {16}, {-8}, CU_TENSOR_MAP_SWIZZLE_NONE},
      {1, {16}, {16}, CU_TENSOR_MAP_SWIZZLE_NONE},
      {2, {16, 4}, {3, 3}, CU_TENSOR_MAP_SWIZZLE_NONE},
      {2, {64, 8}, {-16, -2}, CU_TENSOR_MAP_SWIZZLE_128B},
      {3, {8, 3, 3}, {20, -1, 2}, CU_TENSOR_MAP_SWIZZLE_NONE},
      {3, {32, 5, 4}, {-4, 0, 1}, CU_TENSOR_MAP_SWIZZLE_64B},
      {4, {16, 2, 2, 4}, {10, 4, -1, 1}, CU_TENSOR_MAP_SWIZZLE_32B},
      {5, {8, 2, 3, 2, 3}, {18, -1, 2, 2, -1}, CU_TENSOR_MAP_SWIZZLE_NONE},
      {5, {64, 5, 4, 3, 2}, {0, 0, 0, 0, 0}, CU_TENSOR_MAP_SWIZZLE_128B},
  };
  for (const Case& c : cases) {
    cuuint64_t gdims[kRank], gstrides[kRank - 1];
    cuuint32_t estrides[kRank] = {1, 1, 1, 1, 1};
    for (int d = 0; d < c.rank; ++d) gdims[d] = dims[d];
    // Strides are in bytes and start at dimension 1, so the element pitch 32 becomes gstrides[0] =
    // 64. They all come out as multiples of 16, as the encoder demands.
    for (int d = 1; d < c.rank; ++d) gstrides[d - 1] = pitch[d] * sizeof(std::uint16_t);
    CUtensorMap map;
    ASSERT_EQ(vesk::platform::encode_tensor_map_tiled(
                  &map, CU_TENSOR_MAP_DATA_TYPE_UINT16, static_cast<cuuint32_t>(c.rank), g.data(),
                  gdims, gstrides, c.box, estrides, CU_TENSOR_MAP_INTERLEAVE_NONE, c.swizzle,
                  CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
              CUDA_SUCCESS)
        << vsim::last_tensor_map_error();
    BoxCopy copy;
    copy.rank = c.rank;
    std::uint32_t elements = 1;
    for (int d = 0; d < c.rank; ++d) {
      copy.coords[d] = c.coords[d];
      elements *= c.box[d];
    }
    copy.bytes = elements * 2;
    const std::vector<unsigned char> box = copy_box(map, copy, g.data(), g.size() * 2);
    // Splits the element number into box indices, dimension 0 fastest. In the box {16, 4} at {3,
    // 3}, element 17 has indices (1, 1) and so tensor position (4, 4), which lies inside, at 4 + 4
    // x 32 = 132.
    for (std::uint32_t e = 0; e < elements; ++e) {
      std::uint32_t rest = e;
      bool inside = true;
      std::uint64_t at = 0;
      for (int d = 0; d < c.rank; ++d) {
        const std::int64_t x = c.coords[d] + static_cast<std::int64_t>(rest % c.box[d]);
        rest /= c.box[d];
        inside = inside && x >= 0 && x < static_cast<std::int64_t>(dims[d]);
        // A negative position wraps around here, which does no harm because the index is used only
        // when every dimension was inside.
        at += static_cast<std::uint64_t>(x) * pitch[d];
      }
      const std::uint16_t expected = inside ? g[at] : 0;
      // The swizzle works on the full shared address of the element, with the box at 1024 + 1024 =
      // 2048, and the box address is then taken off again. With the 128-byte swizzle, element 64
      // is at 2048 + 128 = 2176, which becomes 2192, so it is found at offset 144.
      const std::uint32_t offset = vsim::tensor_map_swizzle(c.swizzle, kBoxOffset + 1024 + e * 2) -
                                   (kBoxOffset + 1024);
      std::uint16_t got;
      std::memcpy(&got, &box[offset], 2);
      ASSERT_EQ(got, expected) << "rank " << c.rank << " swizzle " << c.swizzle
                               << " box element " << e;
    }
  }
}

// ---------------------------------------------------------------- plain bulk copies, landing
struct LandingLook {
  unsigned char before_wait[64];
  // Taken after both copies were issued and before the wait, so it shows whether they are still in
  // flight or already counted.
  vsim::MbarrierView view_before_wait;
  unsigned char after_wait[64];
};

// Thread 0 copies 64 bytes in two plain bulk copies of 32 (the barrier expects 64) and looks at
// shared memory before and after the wait.
void plain_kernel(const unsigned char* src, LandingLook* look) {
  char* smem = arch::dynamic_smem();
  const std::uint32_t bar = arch::smem_addr(smem);
  const std::uint32_t dst = bar + kBoxOffset;
  arch::mbarrier_init(bar, 1);
  arch::mbarrier_arrive_expect_tx(bar, 64);
  // Both copies report to the same barrier, and their 32 + 32 bytes together meet the 64 it
  // expects. Either one alone would leave the phase open.
  arch::bulk_copy_g2s(dst, src, 32, bar);
  arch::bulk_copy_g2s(dst + 32, src + 32, 32, bar);
  // Reads the destination before the wait on purpose, to record what is visible at that moment. An
  // ordinary kernel must not depend on these bytes.
  std::memcpy(look->before_wait, smem + kBoxOffset, 64);
  look->view_before_wait = vsim::mbarrier_view(bar);
  arch::mbarrier_wait_parity(bar, 0);
  std::memcpy(look->after_wait, smem + kBoxOffset, 64);
}

TEST(BulkCopy, PlainCopiesLandTheirBytesByTheWaitAtTheLatest) {
  alignas(16) unsigned char src[64];
  for (int i = 0; i < 64; ++i) src[i] = static_cast<unsigned char>(i * 3 + 1);
  for (auto mode : {vsim::AsyncCopyLanding::kAtWait, vsim::AsyncCopyLanding::kAtIssue}) {
    const LandingSetting setting(mode, 0);
    LandingLook look{};
    const vsim::GlobalBuffers buffers({{"src", src, sizeof src}});
    const Outcome o = run_kernel(&plain_kernel, 1, kSmem, static_cast<const unsigned char*>(src),
                                 &look);
    ASSERT_EQ(o.error, cudaSuccess) << o.report;
    EXPECT_EQ(std::memcmp(look.after_wait, src, 64), 0);
    // With landing at the wait, nothing has moved yet: the bytes are fresh, both copies are in
    // flight, and the count is still 64 in phase 0. With landing at issue, the count has gone 64 -
    // 32 - 32 = 0 with the arrival already in, so the barrier has moved on to phase 1 before the
    // wait is reached.
    if (mode == vsim::AsyncCopyLanding::kAtWait) {
      for (unsigned char b : look.before_wait) EXPECT_EQ(b, kFresh) << "landed before the wait";
      EXPECT_EQ(look.view_before_wait.copies_in_flight, 2);
      EXPECT_EQ(look.view_before_wait.tx_count, 64);
      EXPECT_EQ(look.view_before_wait.phase, 0u);
    } else {
      EXPECT_EQ(std::memcmp(look.before_wait, src, 64), 0) << "not landed at issue";
      EXPECT_EQ(look.view_before_wait.copies_in_flight, 0);
      EXPECT_EQ(look.view_before_wait.phase, 1u);
    }
  }
}

// ---------------------------------------------------------------- proxies
constexpr int kThreads = 128;
// 8192 bytes per operand. B follows A directly, so both fit in a single copy of 16384 bytes. The
// tiles are 64 wide in K although the multiply uses only the first 16 columns.
constexpr std::uint32_t kOperandBytes = 64 * 64 * 2;  // A and B, 64 x 64 bf16 each

enum ProxyCase { kProxyBulkUnfenced, kProxyCpAsyncUnfenced, kProxyCpAsyncFenced };

// A and B of a 64x64x16 multiply land in shared memory, by bulk copies (async proxy, no fence)
// or by cp.async (generic proxy), then the warpgroup multiplies them.
void proxy_kernel(const unsigned char* operands, float* d, int which) {
  char* smem = arch::dynamic_smem();
  const std::uint32_t bar = arch::smem_addr(smem);
  const std::uint32_t a = bar + kBoxOffset;
  const int t = static_cast<int>(threadIdx.x);
  // One thread initialises the barrier, and the __syncthreads keeps the others from waiting on it
  // before it exists.
  if (t == 0) arch::mbarrier_init(bar, 1);
  __syncthreads();
  if (which == kProxyBulkUnfenced) {
    if (t == 0) {
      arch::mbarrier_arrive_expect_tx(bar, 2 * kOperandBytes);
      arch::bulk_copy_g2s(a, operands, 2 * kOperandBytes, bar);
    }
    // All 128 threads wait on the barrier though only thread 0 arrived and issued the copy. No
    // further synchronisation is needed before the multiply, because the wait itself covers the
    // landed bytes.
    arch::mbarrier_wait_parity(bar, 0);
  } else {
    // The 16384 bytes are 1024 pieces of 16, dealt out in turn: thread t copies pieces t, t + 128
    // and so on up to t + 896, eight in all.
    for (std::uint32_t u = static_cast<std::uint32_t>(t); u < 2 * kOperandBytes / 16; u += kThreads)
      arch::cp_async_16(a + 16 * u, operands + 16 * u);
    arch::cp_async_commit();
    arch::cp_async_wait<0>();
    // The fence has to follow the wait, because a cp.async counts as a generic-proxy write at the
    // moment it lands. A fence placed before the wait would not cover it. Each thread fences its
    // own copies, and the __syncthreads then makes sure all of them are done before anyone
    // multiplies.
    if (which == kProxyCpAsyncFenced) arch::fence_proxy_async_shared();
    __syncthreads();
  }
  float acc[32];
  arch::wgmma_fence();
  arch::wgmma_m64n64k16_ss<E>(arch::make_smem_desc_k_sw128(a),
                              arch::make_smem_desc_k_sw128(a + kOperandBytes), acc, false);
  arch::wgmma_commit();
  arch::wgmma_wait<0>();
  // Each thread holds 32 of the results, and 128 x 32 = 4096 fills the 64 x 64 output.
  // accumulator_coord says which row and column a thread's value v belongs to. The accumulators
  // may be read only after the wgmma wait above.
  for (int v = 0; v < 32; ++v) {
    const vsim::gmma::Coord c = vsim::gmma::accumulator_coord(t, v);
    arch::st_global(d + c.row * 64 + c.col, acc[v]);
  }
}

// The operands as the swizzled tiles hold them: element (r, k) of a 64 x 64 K-major tile at
// byte swizzle_128b(r * 128 + 2k).
std::vector<unsigned char> swizzled_operands() {
  std::vector<unsigned char> bytes(2 * kOperandBytes);
  for (int which = 0; which < 2; ++which)
    for (int r = 0; r < 64; ++r)
      for (int k = 0; k < 64; ++k) {
        // A takes rows 0 to 63 of the value pattern and B rows 64 to 127, which is why the
        // reference product below reads B's row n as value_at(64 + n, k).
        const std::uint16_t bits = value_at(r + 64 * which, k).raw();
        std::memcpy(&bytes[which * kOperandBytes + vsim::gmma::swizzle_128b(r * 128 + 2 * k)],
                    &bits, 2);
      }
  return bytes;
}

TEST(Proxies, BulkCopiedOperandsNeedNoProxyFenceGenericCopiesStillDo) {
  const std::vector<unsigned char> operands = swizzled_operands();
  for (int which : {kProxyBulkUnfenced, kProxyCpAsyncFenced, kProxyCpAsyncUnfenced}) {
    std::vector<float> d(64 * 64, -1.0f);
    const vsim::GlobalBuffers buffers(
        {{"operands", operands.data(), operands.size()}, {"d", d.data(), d.size() * 4}});
    const Outcome o = run_kernel(&proxy_kernel, kThreads, kSmem, operands.data(), d.data(), which);
    // The unfenced cp.async must stop the launch, so there is no product to compare and the loop
    // moves on once the error and its text are checked.
    if (which == kProxyCpAsyncUnfenced) {
      EXPECT_EQ(o.error, cudaErrorIllegalInstruction);
      EXPECT_NE(o.report.find("cp.async (a generic-proxy write, made when it lands) after its "
                              "last fence.proxy.async"),
                std::string::npos)
          << o.report;
      continue;
    }
    ASSERT_EQ(o.error, cudaSuccess) << which << ": " << o.report;
    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < 64; ++n) {
        // The sum has 16 terms, each at most 30 x 30 = 900 in size, so it never exceeds 14400 and
        // is exact in float as well. That is what permits an equality check on the result.
        double ref = 0;
        for (int k = 0; k < 16; ++k)
          ref += static_cast<double>(value_at(m, k)) * static_cast<double>(value_at(64 + n, k));
        ASSERT_EQ(d[m * 64 + n], static_cast<float>(ref)) << which << ": " << m << "," << n;
      }
  }
}

// ---------------------------------------------------------------- early landing
// The buffer of a multiply in flight is refilled by a bulk copy before the multiply's wait (a
// producer that did not wait for the stage to be free). The copy lands, at the latest, at the
// barrier wait that follows the multiply's wait, so only the early landing settings show it.
void refill_kernel(const unsigned char* operands) {
  char* smem = arch::dynamic_smem();
  const std::uint32_t bar = arch::smem_addr(smem);
  const std::uint32_t refilled = bar + 8;  // the next stage's barrier
  const std::uint32_t a = bar + kBoxOffset;
  const int t = static_cast<int>(threadIdx.x);
  if (t == 0) {
    arch::mbarrier_init(bar, 1);
    arch::mbarrier_init(refilled, 1);
    arch::mbarrier_arrive_expect_tx(bar, 2 * kOperandBytes);
    arch::bulk_copy_g2s(a, operands, 2 * kOperandBytes, bar);
  }
  __syncthreads();
  arch::mbarrier_wait_parity(bar, 0);
  float acc[32];
  arch::wgmma_fence();
  arch::wgmma_m64n64k16_ss<E>(arch::make_smem_desc_k_sw128(a),
                              arch::make_smem_desc_k_sw128(a + kOperandBytes), acc, false);
  arch::wgmma_commit();
  // This sits between the multiply's commit and its wait, the stretch in which operand A may still
  // be read. The copy brings B's bytes over A and reports to the second barrier, so the first one
  // plays no part in it.
  if (t == 0) {  // the next stage's copy, into the buffer still being read
    arch::mbarrier_arrive_expect_tx(refilled, kOperandBytes);
    arch::bulk_copy_g2s(a, operands + kOperandBytes, kOperandBytes, refilled);
  }
  // The order of these two waits is what hides the overlap when copies land at the wait: the
  // multiply is finished first, and only then does the refill arrive.
  arch::wgmma_wait<0>();
  arch::mbarrier_wait_parity(refilled, 0);
}

// The same kernel passes under the default landing and must fail when copies land at issue. Each
// random seed may go either way, but at least one of the three has to expose the overlap. Whenever
// a run fails, it must be with the report about operand A, so an unrelated error does not count as
// a catch.
TEST(BulkCopy, EarlyLandingExposesACopyIntoABufferAMultiplyStillReads) {
  const std::vector<unsigned char> operands = swizzled_operands();
  const vsim::GlobalBuffers buffers({{"operands", operands.data(), operands.size()}});
  {
    const Outcome o = run_kernel(&refill_kernel, kThreads, kSmem, operands.data());
    EXPECT_EQ(o.error, cudaSuccess) << "landing at the wait: " << o.report;
  }
  int caught_at_random = 0;
  for (auto [mode, seed] : {std::pair{vsim::AsyncCopyLanding::kAtIssue, 0},
                            std::pair{vsim::AsyncCopyLanding::kRandom, 1},
                            std::pair{vsim::AsyncCopyLanding::kRandom, 2},
                            std::pair{vsim::AsyncCopyLanding::kRandom, 3}}) {
    const LandingSetting setting(mode, static_cast<std::uint64_t>(seed));
    const Outcome o = run_kernel(&refill_kernel, kThreads, kSmem, operands.data());
    if (mode == vsim::AsyncCopyLanding::kAtIssue)
      EXPECT_NE(o.error, cudaSuccess) << "the copy landed at issue unseen";
    // Only a random seed can get here without an earlier failure being recorded, since landing at
    // issue is required to fail.
    if (o.error == cudaSuccess) continue;
    caught_at_random += mode == vsim::AsyncCopyLanding::kRandom;
    EXPECT_EQ(o.error, cudaErrorIllegalInstruction);
    EXPECT_NE(o.report.find("shared memory of operand A of wgmma.mma_async"), std::string::npos)
        << o.report;
    EXPECT_NE(o.report.find("was written while the multiply was in flight"), std::string::npos)
        << o.report;
  }
  EXPECT_GE(caught_at_random, 1) << "no random seed landed the copy early";
}

// ---------------------------------------------------------------- faults
enum BulkFault {
  kTensorDstMisalignedForSwizzle, kTensorDstMisaligned, kTensorRankMismatch, kTensorNotAMap,
  kTensorSourceOutsideBuffers, kTensorBarrierNotInitialised, kTensorDstOutside, kPlainSizeNot16,
  kPlainSrcMisaligned, kPlainSourceOutsideBuffers, kMoreBytesThanExpected, kInvalWithCopies,
  kFewerBytesThanExpected, kOverBarrier,
};

// Passed to the kernel as one __grid_constant__ parameter, so the map addresses the copies take
// point into the parameter.
struct FaultArgs {
  CUtensorMap map_128b;   // bf16 {64, 64}, box {64, 8}, 128B swizzle, over `tensor`
  CUtensorMap map_none;   // the same without swizzle
  CUtensorMap unregistered;  // a map of memory that is not a buffer of the launch
  const unsigned char* src;  // 256 bytes, registered
};

void fault_kernel(const __grid_constant__ FaultArgs args, int which) {
  char* smem = arch::dynamic_smem();
  const std::uint32_t bar = arch::smem_addr(smem);
  const std::uint32_t dst = bar + kBoxOffset;
  arch::mbarrier_init(bar, 1);
  // 1024 bytes is exactly one box of the maps, 64 x 8 elements of 2 bytes, so a single correct
  // tensor copy would complete the phase. The cases with too many or too few bytes are measured
  // against this number.
  arch::mbarrier_arrive_expect_tx(bar, 1024);
  switch (which) {
    case kTensorDstMisalignedForSwizzle:
      // 0x800 + 128 = 0x880 is a multiple of 128 but not of 1024, so only the stricter rule of the
      // 128-byte swizzle is broken. The next case, at 0x840, breaks the basic 128-byte rule with
      // an unswizzled map.
      arch::bulk_tensor_g2s<2>(dst + 128, &args.map_128b, {0, 0}, bar);
      break;
    case kTensorDstMisaligned:
      arch::bulk_tensor_g2s<2>(dst + 64, &args.map_none, {0, 0}, bar);
      break;
    case kTensorRankMismatch: arch::bulk_tensor_g2s<3>(dst, &args.map_128b, {0, 0, 0}, bar); break;
    case kTensorNotAMap:
      arch::bulk_tensor_g2s<2>(dst, reinterpret_cast<const CUtensorMap*>(&args.map_none) + 0,
                               {0, 0}, bar);
      // The copy above uses a real map and fills shared bytes 1024 to 2047. This one takes its map
      // from the bytes right after that box, where no encoder has written.
      arch::bulk_tensor_g2s<2>(dst, reinterpret_cast<const CUtensorMap*>(smem + 2048), {0, 0}, bar);
      break;
    case kTensorSourceOutsideBuffers:
      arch::bulk_tensor_g2s<2>(dst, &args.unregistered, {0, 0}, bar);
      break;
    case kTensorBarrierNotInitialised:
      // Eight bytes on is the next barrier slot, at 0x408, which nothing has initialised.
      arch::bulk_tensor_g2s<2>(dst, &args.map_128b, {0, 0}, bar + 8);
      break;
    case kTensorDstOutside:
      // 0x800 + 65536 - 1024 = 0x10400 is the first address past the launched shared memory. It is
      // still 1024-byte aligned, so the alignment rule does not fire first.
      arch::bulk_tensor_g2s<2>(dst + static_cast<std::uint32_t>(kSmem) - 1024, &args.map_128b,
                               {0, 0}, bar);
      break;
    case kPlainSizeNot16: arch::bulk_copy_g2s(dst, args.src, 40, bar); break;
    case kPlainSrcMisaligned: arch::bulk_copy_g2s(dst, args.src + 8, 32, bar); break;
    // Starts 128 bytes into a 256-byte buffer and reads 256, so it runs 128 bytes past the end.
    // The start itself is valid and aligned.
    case kPlainSourceOutsideBuffers: arch::bulk_copy_g2s(dst, args.src + 128, 256, bar); break;
    case kMoreBytesThanExpected:
      arch::bulk_copy_g2s(dst, args.src, 256, bar);
      // Together the copies bring 256 + 1024 = 1280 bytes against the 1024 expected, which leaves
      // the count at -256. The second destination, 0xc00, keeps to the 1024-byte alignment so that
      // only the count is wrong.
      arch::bulk_tensor_g2s<2>(dst + 1024, &args.map_128b, {0, 0}, bar);
      break;
    case kInvalWithCopies:
      arch::bulk_copy_g2s(dst, args.src, 256, bar);
      arch::mbarrier_inval(bar);
      break;
    case kFewerBytesThanExpected:
      // Only 256 of the 1024 bytes arrive, so 768 stay outstanding and the wait below can never
      // finish. The simulator reports this as a deadlock with a launch timeout.
      arch::bulk_copy_g2s(dst, args.src, 256, bar);
      break;
    case kOverBarrier:  // a box whose last bytes fall on the barrier
      // Puts a second live barrier at 0x840, inside the range 0x800 to 0x8ff that the copy is
      // about to overwrite.
      arch::mbarrier_init(dst + 64, 1);
      arch::bulk_copy_g2s(dst, args.src, 256, bar);
      break;
  }
  arch::mbarrier_wait_parity(bar, 0);
}

TEST(BulkCopy, MisuseIsReported) {
  alignas(128) static std::uint16_t tensor[64 * 64];
  // Left out of the buffer list below on purpose. The map over it encodes without complaint, since
  // the encoder sees only an address, and the error comes when the copy reads from it.
  alignas(128) static std::uint16_t elsewhere[64 * 64];
  alignas(16) static unsigned char src[256];
  FaultArgs args{};
  const cuuint64_t dims[2] = {64, 64};
  const cuuint64_t strides[1] = {128};
  const cuuint32_t box[2] = {64, 8};
  const cuuint32_t ones[2] = {1, 1};
  for (auto [map, base, swizzle] :
       {std::tuple{&args.map_128b, tensor, CU_TENSOR_MAP_SWIZZLE_128B},
        std::tuple{&args.map_none, tensor, CU_TENSOR_MAP_SWIZZLE_NONE},
        std::tuple{&args.unregistered, elsewhere, CU_TENSOR_MAP_SWIZZLE_128B}})
    ASSERT_EQ(vesk::platform::encode_tensor_map_tiled(
                  map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, base, dims, strides, box, ones,
                  CU_TENSOR_MAP_INTERLEAVE_NONE, swizzle, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                  CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
              CUDA_SUCCESS);
  args.src = src;
  const vsim::GlobalBuffers buffers({{"tensor", tensor, sizeof tensor}, {"src", src, sizeof src}});
  constexpr cudaError_t kIll = cudaErrorIllegalInstruction;
  constexpr cudaError_t kMis = cudaErrorMisalignedAddress;
  constexpr cudaError_t kAddr = cudaErrorIllegalAddress;
  struct Case {
    const char* name;
    int which;
    cudaError_t error;
    // Every one of these pieces must occur in the report. They are kept separate so that parts
    // such as host addresses, which vary between runs, can be left out.
    std::vector<const char*> parts;
  };
  // The shared addresses in these texts follow from the barrier at 0x400 and the box at 0x800.
  // Moving kBoxOffset, or changing the offsets and sizes in fault_kernel, means updating them
  // here.
  const Case cases[] = {
      {"destination not aligned for the 128-byte swizzle", kTensorDstMisalignedForSwizzle, kMis,
       {"cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes: "
        "destination shared address 0x880 is not 1024-byte aligned, as the 128-byte swizzle "
        "needs"}},
      {"destination not 128-byte aligned", kTensorDstMisaligned, kMis,
       {"destination shared address 0x840 is not 128-byte aligned, as a tensor copy needs"}},
      {"rank of the instruction and the map differ", kTensorRankMismatch, kIll,
       {"cp.async.bulk.tensor.3d", "the tensor map has rank 2, the instruction 3 coordinates"}},
      {"not a tensor map", kTensorNotAMap, kIll,
       {"are not a tensor map made by cuTensorMapEncodeTiled"}},
      {"tensor outside every buffer", kTensorSourceOutsideBuffers, kAddr,
       {"cp.async.bulk source read of 128 bytes at", "outside every buffer of the launch"}},
      {"barrier not initialised", kTensorBarrierNotInitialised, kIll,
       {"the mbarrier at shared address 0x408 was never initialised"}},
      {"destination outside the shared memory", kTensorDstOutside, kAddr,
       {"destination shared address 0x10400 (+1024 bytes) is outside the launched dynamic "
        "shared memory"}},
      {"size not a multiple of 16", kPlainSizeNot16, kIll,
       {"cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes: size 40 is not a "
        "positive multiple of 16 bytes"}},
      {"source not 16-byte aligned", kPlainSrcMisaligned, kMis, {"is not 16-byte aligned"}},
      {"plain source outside every buffer", kPlainSourceOutsideBuffers, kAddr,
       {"cp.async.bulk source read of 256 bytes", "ends 128 bytes past the end of \"src\""}},
      {"more bytes than the phase expects", kMoreBytesThanExpected, kIll,
       {"tx-count is negative (-256) with all arrivals of phase 0 in"}},
      {"inval with copies in flight", kInvalWithCopies, kIll,
       {"mbarrier.inval.shared::cta.b64: the mbarrier at shared address 0x400 has 1 bulk copies "
        "in flight"}},
      {"destination over a live barrier", kOverBarrier, kIll,
       {"destination shared address 0x800 (+256 bytes) overlaps the live mbarrier at shared "
        "address 0x840"}},
      {"fewer bytes than the phase expects", kFewerBytesThanExpected, cudaErrorLaunchTimeout,
       {"deadlock", "phase 0 (parity 0): 0 of 1 arrivals pending, tx-count 768, 0 bulk copies in "
                    "flight; waiting: warp 0 lanes 0"}},
  };
  for (const Case& c : cases) {
    const Outcome o = run_kernel(&fault_kernel, 1, kSmem, args, c.which);
    EXPECT_EQ(o.error, c.error) << c.name << ": " << o.report;
    for (const char* part : c.parts)
      EXPECT_NE(o.report.find(part), std::string::npos)
          << c.name << ": no \"" << part << "\" in \"" << o.report << "\"";
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the report begins with the block that faulted.
    EXPECT_EQ(o.report.rfind("block (0,0,0)", 0), 0u) << c.name << ": " << o.report;
  }
}

}  // namespace
