// stmatrix.sync.aligned.m8n8.x4.shared.b16: a warp-collective store of four 8x8 matrices of
// 16-bit elements. Every lane deposits its row address and four registers; the last lane of the
// warp to arrive performs the stores, and then the whole warp continues.
#include <array>
#include <cstdint>
#include <cstring>

#include "hopper_internal.h"
#include "warp_matrix.h"
#include "vsim/hopper.h"

namespace vsim {
namespace {

constexpr const char* kInstruction = "stmatrix.sync.aligned.m8n8.x4.shared.b16";

struct StmatrixTag {};
static_assert(stsm::kMatrices == hopper_detail::kMatrixRegisters, "one register per matrix");

// Row j of matrix i is the generic-proxy write of lane 8i + j, which supplied its address.
void perform(const hopper_detail::WarpMatrixOp& in, int warp) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    std::uint16_t row[stsm::kRowElements];
    for (int e = 0; e < stsm::kRowElements; ++e) {
      const stsm::Source s = stsm::x4_source(lane, e);
      row[e] = static_cast<std::uint16_t>(in.regs[s.lane][s.reg] >> (16 * s.half));
    }
    std::memcpy(shared_pointer(in.addr[lane]), row, stsm::kRowBytes);
    hopper_detail::record_generic_write(in.addr[lane], stsm::kRowBytes, warp * kWarpSize + lane,
                                        hopper_detail::GenericWrite::kStmatrix);
  }
}

}  // namespace

void stmatrix_x4(std::uint32_t smem_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
                 std::uint32_t r3) {
  std::array<std::uint32_t, hopper_detail::kMatrixRegisters> regs{r0, r1, r2, r3};
  hopper_detail::warp_matrix_collective<StmatrixTag>(
      kInstruction, "stmatrix", __builtin_return_address(0), smem_addr, stsm::kRowBytes, regs,
      [](const hopper_detail::WarpMatrixOp& op, int warp) { perform(op, warp); });
}

}  // namespace vsim
