// The latent cache's row formats: one definition of each layout (widths, byte offsets, scale
// groups), read by the cache writer, the attention kernels that read the rows, the host checks and
// (through the kv_cache_row_format operator) the Python package and its tests.
//
// A row holds one token of one key head: 512 latent values (also the value row) and 64 rope
// values.
//   kPlain16:        576 bf16 or fp16 values;
//   kFp8Flat:        576 e4m3 codes, value = code x k_scale (one scale for the whole cache);
//   kFp8GroupScaled: 512 e4m3 codes, then 4 little-endian float32 scales (one per scale group of
//                    128 latent values, value = code x scale), then the 64 rope values in bf16:
//                    656 bytes.
#pragma once

#include <cstdint>

enum class KvCacheFormat : int32_t { kPlain16 = 0, kFp8Flat = 1, kFp8GroupScaled = 2 };

namespace vesk {

// Dimensions every format stores.
constexpr int kLatentDim = 512;                   // latent values of a row (the value row)
constexpr int kRopeDim = 64;                      // rope values of a row
constexpr int kRowDim = kLatentDim + kRopeDim;    // 576: the key row
constexpr int kPageBlockSize = 64;                // rows of a key block: the largest cache page
constexpr float kE4m3MaxFinite = 448.0f;          // largest e4m3 magnitude (saturation bound)

// Cache pages: a power of two of rows from 1 to kPageBlockSize. The attention kernels and their
// work plan count keys in blocks of kPageBlockSize rows, each of which spans whole pages.
constexpr int kPageSizes[] = {1, 2, 4, 8, 16, 32, 64};
constexpr const char* kPageSizesText = "1, 2, 4, 8, 16, 32 or 64";  // kPageSizes, in the messages

constexpr bool is_page_size(std::int64_t rows) {
  for (const int size : kPageSizes) {
    if (rows == size) return true;
  }
  return false;
}

// log2 of an accepted page size.
constexpr int page_size_log2(int rows) {
  int log2 = 0;
  while ((1 << log2) < rows) ++log2;
  return log2;
}

static_assert(kPageSizes[0] == 1 && kPageSizes[sizeof(kPageSizes) / sizeof(int) - 1] ==
                                        kPageBlockSize,
              "pages from one row to a whole key block");
static_assert(page_size_log2(kPageBlockSize) == 6 && page_size_log2(1) == 0);

// Whether a message text lists exactly the numbers of kPageSizes, in order.
constexpr bool lists_page_sizes(const char* text) {
  int index = 0;
  for (const char* c = text; *c != '\0';) {
    if (*c < '0' || *c > '9') {
      ++c;
      continue;
    }
    int value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) value = 10 * value + (*c - '0');
    if (index >= int(sizeof(kPageSizes) / sizeof(int)) || kPageSizes[index] != value) return false;
    ++index;
  }
  return index == int(sizeof(kPageSizes) / sizeof(int));
}
static_assert(lists_page_sizes(kPageSizesText), "the messages name the accepted page sizes");

// One row format. Widths are counted in the cache tensor's elements (2-byte values for kPlain16,
// bytes for the FP8 formats); offsets in bytes from the row's start.
struct CacheRowFormat {
  const char* name;             // the kv_format argument of the operators
  KvCacheFormat format;
  int row_width;                // elements of the cache tensor's last dimension
  int row_bytes;                // bytes of a row (16-bit values: 2 per element)
  int latent_offset;            // bytes: the latent values or codes
  int latent_value_bytes;       // bytes per stored latent value
  int scale_offset;             // bytes: the float32 scales (kFp8GroupScaled), else -1
  int scale_group_values;       // latent values per scale (kFp8GroupScaled), else 0
  int rope_offset;              // bytes: the rope values or codes
  int rope_value_bytes;         // bytes per stored rope value
};

namespace cache_row {

constexpr int kPlainValueBytes = 2;
constexpr int kCodeBytes = 1;
constexpr int kScaleBytes = 4;  // float32
constexpr int kGroupValues = 128;
constexpr int kGroups = kLatentDim / kGroupValues;
constexpr int kNoScales = -1;

constexpr CacheRowFormat kPlain16{"bf16", KvCacheFormat::kPlain16, kRowDim,
                                  kRowDim * kPlainValueBytes, 0, kPlainValueBytes, kNoScales, 0,
                                  kLatentDim * kPlainValueBytes, kPlainValueBytes};
constexpr CacheRowFormat kFp8Flat{"fp8_576", KvCacheFormat::kFp8Flat, kRowDim, kRowDim * kCodeBytes,
                                  0, kCodeBytes, kNoScales, 0, kLatentDim * kCodeBytes,
                                  kCodeBytes};
constexpr int kGroupScaledScaleOffset = kLatentDim * kCodeBytes;                       // 512
constexpr int kGroupScaledRopeOffset = kGroupScaledScaleOffset + kGroups * kScaleBytes;  // 528
constexpr int kGroupScaledRowBytes = kGroupScaledRopeOffset + kRopeDim * kPlainValueBytes;  // 656
constexpr CacheRowFormat kFp8GroupScaled{
    "fp8_656",          KvCacheFormat::kFp8GroupScaled, kGroupScaledRowBytes, kGroupScaledRowBytes,
    0,                  kCodeBytes,                     kGroupScaledScaleOffset, kGroupValues,
    kGroupScaledRopeOffset, kPlainValueBytes};

// In KvCacheFormat order.
constexpr CacheRowFormat kAll[] = {kPlain16, kFp8Flat, kFp8GroupScaled};

}  // namespace cache_row

constexpr const CacheRowFormat& row_format(KvCacheFormat format) {
  return cache_row::kAll[static_cast<int>(format)];
}

static_assert(row_format(KvCacheFormat::kPlain16).format == KvCacheFormat::kPlain16);
static_assert(row_format(KvCacheFormat::kFp8Flat).format == KvCacheFormat::kFp8Flat);
static_assert(row_format(KvCacheFormat::kFp8GroupScaled).format == KvCacheFormat::kFp8GroupScaled);
static_assert(cache_row::kGroupScaledRowBytes == 656 && cache_row::kGroupScaledRopeOffset == 528,
              "the published fp8_656 row");
static_assert(cache_row::kGroupScaledRopeOffset % 16 == 0, "the rope moves in 16-byte units");

}  // namespace vesk
