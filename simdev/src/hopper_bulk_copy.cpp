// cp.async.bulk (plain, global -> shared) and cp.async.bulk.tensor (tile mode, global -> shared
// through a tensor map). Both read their source at issue, checked by the memory checker, and send
// the bytes, placed as shared memory will hold them, to the target block's landing queue (see
// hopper_mbarrier.cpp), which lands them and completes their bytes on the named barrier.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "hopper_async_internal.h"
#include "hopper_internal.h"
#include "vsim/hopper_async.h"
#include "vsim/tensor_map.h"

namespace vsim {
namespace {

using hopper_detail::fault;
using hopper_detail::hex;

// Spelled out once because it serves both as the instruction name in the faults of the plain copy
// and as the start of its landing's report text.
constexpr const char* kBulk = "cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes";

// Gives the " (f.cu:12)" suffix of a report: the part of the path after its last '/', or the whole
// path if it has none. A null file gives an empty string, so the caller can append the result
// either way.
std::string copy_site_text(const char* file, int line) {
  if (file == nullptr) return "";
  const char* slash = std::strrchr(file, '/');
  return std::string(" (") + (slash != nullptr ? slash + 1 : file) + ":" + std::to_string(line) +
         ")";
}

std::string tensor_instruction(int rank) {
  return "cp.async.bulk.tensor." + std::to_string(rank) +
         "d.shared::cluster.global.tile.mbarrier::complete_tx::bytes";
}

}  // namespace

// The target is the issuing thread's own block. Size and both alignments are checked first, then
// the target range and barrier, then the source, so a landing is built only from arguments that
// passed.
void cp_async_bulk_global_to_shared(std::uint32_t smem_dst, const void* gmem_src,
                                    std::uint32_t bytes, std::uint32_t bar, const char* file,
                                    int line) {
  BlockState& b = *this_thread().block;
  const auto src = reinterpret_cast<std::uintptr_t>(gmem_src);
  if (bytes == 0 || bytes % kBulkCopyGranule != 0)
    fault(cudaErrorIllegalInstruction, kBulk,
          "size " + std::to_string(bytes) + " is not a positive multiple of 16 bytes");
  if (smem_dst % kBulkCopyGranule != 0)
    fault(cudaErrorMisalignedAddress, kBulk,
          "destination shared address " + hex(smem_dst) + " is not 16-byte aligned");
  if (src % kBulkCopyGranule != 0)
    fault(cudaErrorMisalignedAddress, kBulk,
          "source address " + hex(src) + " is not 16-byte aligned");
  hopper_detail::check_bulk_target(b, kBulk, smem_dst, bytes, bar);
  // Has to come before the memcpy below, which reads the same bytes on the host.
  check_global_access(gmem_src, bytes, 1, GlobalAccess::kBulkCopySource, file, line);
  hopper_detail::BulkLanding l;
  l.dst = smem_dst;
  l.bar = bar;
  // The landing owns a copy of the source taken at issue, so a later store to the global buffer
  // does not change what lands.
  l.bytes.resize(bytes);
  std::memcpy(l.bytes.data(), gmem_src, bytes);
  l.what = std::string(kBulk) + copy_site_text(file, line);
  hopper_detail::send_bulk_landing(b, std::move(l));
}

namespace hopper_detail {

BulkLanding read_tensor_box(int rank, std::uint32_t smem_dst, const void* tensor_map,
                            const std::int32_t* coords, std::uint32_t bar, const char* file,
                            int line) {
  // Built before the rank check so that even a bad rank is named in its fault. The string has to
  // outlive the pointer taken from it on the next line.
  const std::string name = tensor_instruction(rank);
  const char* instruction = name.c_str();
  if (rank < 1 || rank > kMaxTensorRank)
    fault(cudaErrorIllegalInstruction, instruction, "rank is outside 1..5");
  if (reinterpret_cast<std::uintptr_t>(tensor_map) % kTensorMapAlignment != 0)
    fault(cudaErrorMisalignedAddress, instruction,
          "the tensor map at " + hex(reinterpret_cast<std::uintptr_t>(tensor_map)) +
              " is not 64-byte aligned");
  TensorMapFields f;
  if (!decode_tensor_map(tensor_map, &f))
    fault(cudaErrorIllegalInstruction, instruction,
          "the 128 bytes at " + hex(reinterpret_cast<std::uintptr_t>(tensor_map)) +
              " are not a tensor map made by cuTensorMapEncodeTiled");
  // The loops below index coords up to f.rank - 1, so this match keeps them within the coordinates
  // the caller passed.
  if (static_cast<int>(f.rank) != rank)
    fault(cudaErrorIllegalInstruction, instruction,
          "the tensor map has rank " + std::to_string(f.rank) + ", the instruction " +
              std::to_string(rank) + " coordinates");
  // Sizes of the box: with 4-byte elements and a box of 64 x 8, row_bytes is 256, rows is 8 and
  // box_bytes is 2048. Rank 1 skips the loop and leaves a single row.
  const std::uint32_t esize = f.element_bytes;
  const std::uint32_t row_bytes = f.box[0] * esize;
  std::uint64_t rows = 1;
  for (std::uint32_t d = 1; d < f.rank; ++d) rows *= f.box[d];
  const std::uint64_t box_bytes = rows * row_bytes;
  const std::uint32_t alignment = swizzle_dst_alignment(f.swizzle);
  if (smem_dst % alignment != 0)
    fault(cudaErrorMisalignedAddress, instruction,
          "destination shared address " + hex(smem_dst) + " is not " +
              std::to_string(alignment) + "-byte aligned, as " +
              (f.swizzle == CU_TENSOR_MAP_SWIZZLE_NONE
                   ? std::string("a tensor copy needs")
                   : "the " + std::to_string(swizzle_span_bytes(f.swizzle)) +
                         "-byte swizzle needs for its pattern to start with the box"));
  // This bound also keeps the later casts of box offsets and of the landing's size to 32 bits
  // lossless.
  if (box_bytes > static_cast<std::uint64_t>(kMbarrierMaxTxCount))
    fault(cudaErrorIllegalInstruction, instruction,
          "the box of " + std::to_string(box_bytes) +
              " bytes exceeds what one mbarrier phase can count (2^20 - 1 bytes)");

  // The box, row by row (dimension 0 is contiguous); rows and row parts outside the tensor's
  // bounds are zeros. The bytes at box offset o land at shared address swizzle(dst + o).
  BulkLanding l;
  l.dst = smem_dst;
  l.bar = bar;
  l.bytes.assign(box_bytes, 0);
  std::vector<unsigned char> row(row_bytes);
  const auto* base = reinterpret_cast<const unsigned char*>(f.base);
  for (std::uint64_t r = 0; r < rows; ++r) {
    // The coordinates of row r, dimension 1 fastest.
    std::uint64_t rest = r;
    // One coordinate out of bounds in any outer dimension makes the whole row zeros. The offset is
    // still summed up then, but is used only when inside stays true.
    bool inside = true;
    std::int64_t offset = 0;
    for (std::uint32_t d = 1; d < f.rank; ++d) {
      // Peels the row number apart digit by digit: with box[1] = 4 and box[2] = 3, row 6 gives 6 %
      // 4 = 2 in dimension 1, then 6 / 4 = 1 in dimension 2. The sum is signed and 64-bit because
      // a box may start at a negative coordinate.
      const std::int64_t g = std::int64_t{coords[d]} + static_cast<std::int64_t>(rest % f.box[d]);
      rest /= f.box[d];
      if (g < 0 || g >= static_cast<std::int64_t>(f.dims[d])) inside = false;
      offset += g * static_cast<std::int64_t>(f.strides[d]);
    }
    // The buffer is reused, so without this the bytes of the previous row would show in the parts
    // outside the tensor.
    std::fill(row.begin(), row.end(), 0);
    if (inside) {
      // [lo, hi) are the box columns inside dimension 0. For a box of 8 and a dimension of 100,
      // coords[0] = -3 gives [3, 8) and coords[0] = 96 gives [0, 4). At coords[0] = 120, hi is
      // -20, so nothing is copied.
      const std::int64_t lo = std::max<std::int64_t>(0, -std::int64_t{coords[0]});
      const std::int64_t hi = std::min<std::int64_t>(
          f.box[0], static_cast<std::int64_t>(f.dims[0]) - std::int64_t{coords[0]});
      if (lo < hi) {
        const unsigned char* src =
            base + offset + (std::int64_t{coords[0]} + lo) * static_cast<std::int64_t>(esize);
        const std::size_t n = static_cast<std::size_t>(hi - lo) * esize;
        // Only the in-bounds part is checked, as the padding is never read from global memory.
        check_global_access(src, n, 1, GlobalAccess::kBulkCopySource, file, line);
        std::memcpy(row.data() + lo * esize, src, n);
      }
    }
    const std::uint64_t row_offset = r * row_bytes;
    for (std::uint32_t c = 0; c < row_bytes; c += kSwizzleChunkBytes) {
      // The swizzle works on the shared address, not on the box offset; subtracting smem_dst turns
      // its result back into an index into l.bytes.
      const std::uint32_t at = tensor_map_swizzle(
          f.swizzle, smem_dst + static_cast<std::uint32_t>(row_offset + c));
      std::memcpy(l.bytes.data() + (at - smem_dst), row.data() + c, kSwizzleChunkBytes);
    }
  }
  l.what = name + copy_site_text(file, line);
  return l;
}

}  // namespace hopper_detail

void cp_async_bulk_tensor_global_to_shared(int rank, std::uint32_t smem_dst,
                                           const void* tensor_map, const std::int32_t* coords,
                                           std::uint32_t bar, const char* file, int line) {
  BlockState& b = *this_thread().block;
  // The box is read before the target is checked because the byte count that check needs comes
  // from the tensor map.
  hopper_detail::BulkLanding l =
      hopper_detail::read_tensor_box(rank, smem_dst, tensor_map, coords, bar, file, line);
  hopper_detail::check_bulk_target(b, tensor_instruction(rank).c_str(), smem_dst,
                                   static_cast<std::uint32_t>(l.bytes.size()), bar);
  hopper_detail::send_bulk_landing(b, std::move(l));
}

}  // namespace vsim
