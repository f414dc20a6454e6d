// Key counts in blocks of keys, as the work plan and the attention kernel's scheduler count them.
// A sequence of L keys spans ceil(L / block_size) blocks. The ceiling is taken without forming
// L + block_size - 1, which overflows 32 bits for lengths near 2^31 (a sequence would come out
// with no block at all), and a length of zero or below spans no block, so that such a sequence
// costs the plan only its fixed overhead and the walk still places every sequence.
#pragma once

__host__ __device__ __forceinline__ constexpr int key_blocks(int keys, int block_size) {
  return keys > 0 ? (keys - 1) / block_size + 1 : 0;
}
