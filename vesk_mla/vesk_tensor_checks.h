// Argument checks that more than one operator makes of its tensors, and the strides they record.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace vesk {

// The strides of t's leading dimensions, in order, into the record fields given (in elements).
template <class... Fields>
inline void copy_strides(const at::Tensor& t, Fields&... fields) {
  int64_t dim = 0;
  ((fields = t.stride(dim++)), ...);
}

constexpr int64_t kVectorBytes = 16;  // the kernels move 16 bytes at a time

// A kernel that moves `t` in 16-byte vectors needs its data pointer and every stride it applies
// (those of dimensions 0 to applied_dims - 1; a dimension of size 1 applies none) to be multiples
// of 16 bytes. `access` names the kernel's vectors in the message ("copies", "loads").
inline void check_vector_alignment(const at::Tensor& t, const char* name, int64_t applied_dims,
                                   const char* access) {
  const auto misalignment = reinterpret_cast<uintptr_t>(t.data_ptr()) % kVectorBytes;
  TORCH_CHECK(misalignment == 0, name, " must start at a 16-byte aligned address for the kernel's "
              "16-byte ", access, ", its data pointer is ", misalignment,
              " bytes past a 16-byte boundary");
  for (int64_t dim = 0; dim < applied_dims; ++dim) {
    TORCH_CHECK(t.size(dim) <= 1 || (t.stride(dim) * t.element_size()) % kVectorBytes == 0, name,
                ".stride(", dim, ") must be a multiple of ", kVectorBytes / t.element_size(),
                " elements (16 bytes) for the kernel's 16-byte ", access, ", got ", t.stride(dim));
  }
}

}  // namespace vesk
