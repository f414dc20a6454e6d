// Shared operands in the 128-byte swizzled layout, and the copies of a 16-bit operand into it.
//
// A 64 x 576 operand (a query tile or a 16-bit key block) is nine slabs of 64 columns; row r of a
// slab is 128 bytes at r * 128 whose 16-byte units are permuted by XOR with r % 8 (the 128-byte
// swizzle of the K-major and MN-major wgmma operand layouts).
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/row_gather.h"

namespace vesk::swizzle {

constexpr int kRowBytes = 128;
constexpr int kUnitBytes = 16;
constexpr int kUnitElems = 8;
constexpr int kUnitsPerRow = 8;
constexpr int kSwizzleRows = 8;
constexpr int kRowGroups = 4;      // row groups of the copy thread mapping
constexpr int kRowsPerGroup = 16;  // 128 threads / 8 units

__device__ __forceinline__ int swizzled_unit_offset(int row, int unit) {
  return row * kRowBytes + kUnitBytes * (unit ^ (row % kSwizzleRows));
}

// The copy thread mapping: thread t moves unit t % 8 of rows t / 8 + 16 g (g = 0..3) in all nine
// slabs. Copies land in the 128-byte swizzled layout; invalid rows are skipped or zeroed.
template <class Kernel_traits>
struct OperandCopy {
  using Element = typename Kernel_traits::Element;
  static constexpr int kSlabBytes = Kernel_traits::kSlabBytes;
  static constexpr int kNumSlabs = Kernel_traits::kNumSlabs;
  static constexpr int kSlabCols = Kernel_traits::kSlabCols;

  int first_row;  // t / 8
  int unit;       // t % 8

  __device__ __forceinline__ explicit OperandCopy(int t)
      : first_row(t / kUnitsPerRow), unit(t % kUnitsPerRow) {}

  // gmem points at the thread's unit in its first row; row_stride in elements.
  template <bool kZeroFillInvalid>
  __device__ __forceinline__ void copy(char* smem_operand, const Element* gmem,
                                       std::int64_t row_stride, int valid_rows) const {
    copy_rows<kZeroFillInvalid>(smem_operand, gather::StridedRowCursor<Element>{gmem, row_stride},
                                valid_rows);
  }

  // The same with the rows found by a cursor (row_gather.h) at the thread's unit in its first
  // row. Every thread asks it for all of its rows at once, valid or not (a cursor may shuffle);
  // only the valid rows' addresses are read.
  template <bool kZeroFillInvalid, class Cursor>
  __device__ __forceinline__ void copy_rows(char* smem_operand, const Cursor& rows,
                                            int valid_rows) const {
    const std::uint32_t smem_base = arch::smem_addr(smem_operand);
#pragma unroll
    for (int g = 0; g < kRowGroups; ++g) {
      const int row = first_row + kRowsPerGroup * g;
      const int offset = swizzled_unit_offset(row, unit);
      const Element* src = rows.at(kRowsPerGroup * g);
      if (row < valid_rows) {
#pragma unroll
        for (int j = 0; j < kNumSlabs; ++j) {
          arch::cp_async_16(smem_base + j * kSlabBytes + offset, src + j * kSlabCols);
        }
      } else if constexpr (kZeroFillInvalid) {
#pragma unroll
        for (int j = 0; j < kNumSlabs; ++j) {
          Element* dst = reinterpret_cast<Element*>(smem_operand + j * kSlabBytes + offset);
#pragma unroll
          for (int e = 0; e < kUnitElems; ++e) arch::st_shared(dst + e, Element(0.f));
        }
      }
    }
  }

  // The same copies from gathered rows: gmem points at the thread's unit of row 0 (offset 0);
  // offset_of(row) is the row's offset in elements, or negative for a row that is zeroed, a
  // register-only function of the block's looked-up rows (gather::BlockRowOffsets::of_row: the
  // rows of a warp's call lie in one half of the block). A zeroed row is a copy of no bytes (from
  // row 0, which it does not read), so that every row takes the same path.
  template <class RowOffset>
  __device__ __forceinline__ void gather(char* smem_operand, const Element* gmem,
                                         const RowOffset& offset_of) const {
    const std::uint32_t smem_base = arch::smem_addr(smem_operand);
#pragma unroll
    for (int g = 0; g < kRowGroups; ++g) {
      const int row = first_row + kRowsPerGroup * g;
      const int offset = swizzled_unit_offset(row, unit);
      const std::int64_t src_offset = offset_of(row);
      const bool copied = src_offset >= 0;
      const Element* src = gmem + (copied ? src_offset : 0);
      const int bytes = copied ? kUnitBytes : 0;
#pragma unroll
      for (int j = 0; j < kNumSlabs; ++j) {
        arch::cp_async_16_zfill(smem_base + j * kSlabBytes + offset, src + j * kSlabCols, bytes);
      }
    }
  }
};

}  // namespace vesk::swizzle
