// ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16: a warp-collective load of four 8x8 matrices of
// 16-bit elements, each delivered transposed. Every lane deposits its row address; the last lane
// of the warp to arrive reads the 32 rows and hands every lane its four registers, and then the
// whole warp continues.
#include <array>
#include <cstdint>
#include <cstring>

#include "hopper_internal.h"
#include "warp_matrix.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

constexpr const char* kInstruction = "ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16";

struct LdmatrixTag {};
static_assert(ldsm::kMatrices == hopper_detail::kMatrixRegisters, "one register per matrix");

void perform(hopper_detail::WarpMatrixOp& in) {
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
  std::array<std::uint32_t, hopper_detail::kMatrixRegisters> regs{};
  hopper_detail::warp_matrix_collective<LdmatrixTag>(
      kInstruction, "ldmatrix", __builtin_return_address(0), smem_addr, ldsm::kRowBytes, regs,
      [](hopper_detail::WarpMatrixOp& op, int) { perform(op); });
  for (int reg = 0; reg < ldsm::kMatrices; ++reg) r[reg] = regs[static_cast<std::size_t>(reg)];
}

}  // namespace vsim
