// Cache rows by key position: the one place where the copies of a key block find the address of a
// row in the paged cache.
//
// Position p of a sequence lives at row p % page_size of page block_table[b][p / page_size]; page
// sizes are powers of two from 1 to 64 (kv_cache_format.h), so a key block of 64 positions spans
// 64 / page_size whole pages. Two ways to find the rows of a key block, one per kernel instance
// (PageMode):
//   kBlockPage  pages of 64 rows: the block is one page, read from the page table once per block;
//               a thread's rows are its first row's address plus multiples of the row stride.
//   kRowPages   smaller pages: the lanes of each copying warp look up the block's 64 rows, two
//               per lane (BlockRowOffsets: one page-table read and the row's offset in the cache
//               each), and a thread takes the offset of each row it copies from the lane that
//               holds it, by two shuffles. Each row is looked up once per warp and block, however
//               many 16-byte units of it the warp copies.
//
// The copy paths walk their rows with cursors of the block (KeyBlockRows::Source::cursor): get()
// is the address of the current row, advance(n) moves n rows on, at(n) is the address n rows on.
#pragma once

#include <cstdint>

#include "arch/arch.h"
#include "attention/fragment.h"
#include "kv_cache_format.h"

namespace vesk::gather {

enum class PageMode : int {
  kBlockPage = 0,  // a key block is one cache page
  kRowPages = 1,   // a key block spans several pages
};

// The page mode of a cache of `page_size` rows per page.
constexpr PageMode page_mode(int page_size) {
  return page_size == kPageBlockSize ? PageMode::kBlockPage : PageMode::kRowPages;
}

// Where one sequence's rows are. T is the cache tensor's element; strides and offsets in elements.
template <class T>
struct PagedRows {
  static constexpr std::int64_t kNoRow = -1;

  const T* rows;              // row 0 of page 0, key head applied
  const int* block_table;     // the sequence's row of the page table
  std::int64_t page_stride;   // from one page to the next
  std::int64_t row_stride;    // from one row of a page to the next
  int page_shift;             // log2 of the page size
  int num_positions;          // the sequence holds positions 0 .. num_positions - 1

  __device__ __forceinline__ bool has(int position) const {
    return position >= 0 && position < num_positions;
  }
  // The offset of position p's row from `rows`: one page-table read. A position the sequence does
  // not hold reads nothing (its row of the table need not have an entry for it) and has kNoRow.
  __device__ __forceinline__ std::int64_t offset_of(int position) const {
    if (!has(position)) return kNoRow;
    return offset_in_page(page_of(position), position);
  }
  // The two halves of offset_of for a held position: the page-table read, and the offset of the
  // position's row in that page.
  __device__ __forceinline__ int page_of(int position) const {
    return arch::ld_global(block_table + (position >> page_shift));
  }
  __device__ __forceinline__ std::int64_t offset_in_page(int page, int position) const {
    const int in_page = position & ((1 << page_shift) - 1);
    return std::int64_t(page) * page_stride + std::int64_t(in_page) * row_stride;
  }
  // Position -> row address, or nullptr for a position the sequence does not hold.
  __device__ __forceinline__ const T* row(int position) const {
    const std::int64_t offset = offset_of(position);
    return offset == kNoRow ? nullptr : rows + offset;
  }
};

// The row offsets (PagedRows::offset_of) of 64 positions, held by the 32 lanes of a warp: lane l
// holds those of rows l and l + 32 (of a key block, or of any list of 64 positions).
struct BlockRowOffsets {
  static constexpr int kRows = kPageBlockSize;
  static constexpr int kPerLane = kRows / fragment::kWarpSize;
  static_assert(kPerLane == 2, "rows lane and lane + 32");

  std::int64_t offset[kPerLane];

  // Lane `lane` looks up position_lo (its row `lane`) and position_hi (row lane + 32).
  template <class T>
  __device__ __forceinline__ void fetch(const PagedRows<T>& rows, int position_lo,
                                        int position_hi) {
    offset[0] = rows.offset_of(position_lo);
    offset[1] = rows.offset_of(position_hi);
  }
  // The 64 consecutive positions of key block block_idx.
  template <class T>
  __device__ __forceinline__ void fetch_block(const PagedRows<T>& rows, int block_idx, int lane) {
    const int first = block_idx * kRows + lane;
    fetch(rows, first, first + fragment::kWarpSize);
  }
  // The offset of row `row` (0 .. 63). Every lane of the warp calls it at once (two shuffles),
  // and the rows they ask for lie in the same half of the 64 (all below 32 or all from 32 on).
  __device__ __forceinline__ std::int64_t of_row(int row) const {
    const std::int64_t held = row < fragment::kWarpSize ? offset[0] : offset[1];
    const int lane = row % fragment::kWarpSize;
    const auto lo = static_cast<std::uint32_t>(
        __shfl_sync(fragment::kFullMask, static_cast<int>(static_cast<std::uint32_t>(held)), lane));
    const auto hi = static_cast<std::uint32_t>(__shfl_sync(
        fragment::kFullMask, static_cast<int>(static_cast<std::uint32_t>(held >> 32)), lane));
    return static_cast<std::int64_t>((std::uint64_t(hi) << 32) | lo);
  }
};

template <class T>
struct StridedRowCursor;

// The rows of one key block as a copy path reads them: fetch() looks up block block_idx (once per
// block, ahead of its copies); source(rows) is what the copies of the block take, whose
// cursor(row, col) starts at element `col` of the block's row `row`.
template <class T, PageMode kMode>
struct KeyBlockRows;

// A cursor over rows at a fixed stride (one page, or the query tile).
template <class T>
struct StridedRowCursor {
  const T* p;
  std::int64_t row_stride;
  __device__ __forceinline__ const T* get() const { return p; }
  __device__ __forceinline__ const T* at(int rows) const {
    return p + std::int64_t(rows) * row_stride;
  }
  __device__ __forceinline__ void advance(int rows) { p += std::int64_t(rows) * row_stride; }
};

template <class T>
struct KeyBlockRows<T, PageMode::kBlockPage> {
  using Cursor = StridedRowCursor<T>;

  // The rows of the block's page: a run at the row stride from the page's row 0.
  struct Source {
    const T* page_rows;
    std::int64_t row_stride;
    __device__ __forceinline__ Cursor cursor(int row, std::int64_t col) const {
      return Cursor{page_rows + std::int64_t(row) * row_stride + col, row_stride};
    }
  };

  int page;

  __device__ __forceinline__ void fetch(const PagedRows<T>& rows, int block_idx, int) {
    page = arch::ld_global(rows.block_table + block_idx);
  }
  __device__ __forceinline__ Source source(const PagedRows<T>& rows) const {
    return Source{rows.rows + std::int64_t(page) * rows.page_stride, rows.row_stride};
  }
};

template <class T>
struct KeyBlockRows<T, PageMode::kRowPages> {
  // Row `row` of the block, found by the lanes that looked it up. The calling warp's rows lie in
  // one half of the block (BlockRowOffsets::of_row).
  struct Cursor {
    const T* base;  // rows.rows + col
    const BlockRowOffsets* offsets;
    int row;
    __device__ __forceinline__ const T* get() const { return base + offsets->of_row(row); }
    __device__ __forceinline__ const T* at(int rows) const {
      return base + offsets->of_row(row + rows);
    }
    __device__ __forceinline__ void advance(int rows) { row += rows; }
  };

  struct Source {
    const T* rows;
    const BlockRowOffsets* offsets;
    __device__ __forceinline__ Cursor cursor(int row, std::int64_t col) const {
      return Cursor{rows + col, offsets, row};
    }
  };

  BlockRowOffsets offsets;

  __device__ __forceinline__ void fetch(const PagedRows<T>& rows, int block_idx, int lane) {
    offsets.fetch_block(rows, block_idx, lane);
  }
  __device__ __forceinline__ Source source(const PagedRows<T>& rows) const {
    return Source{rows.rows, &offsets};
  }
};

}  // namespace vesk::gather
