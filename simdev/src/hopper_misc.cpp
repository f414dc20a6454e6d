// Generic-to-shared conversion, the proxy fence and the approximate transcendentals.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hopper_internal.h"
#include "vsim/hopper.h"

namespace vsim {

namespace {
// Each OS thread has its own window, so one opened on a host thread is not seen by another. A null
// base means no window is open, and the lookup below then refuses every pointer.
thread_local const void* host_window_base = nullptr;
thread_local std::size_t host_window_size = 0;
}  // namespace

// Saves the enclosing window, so nested windows must be destroyed in reverse order, on the thread
// that made them.
HostSharedWindow::HostSharedWindow(const void* base, std::size_t size)
    : previous_base_(host_window_base), previous_size_(host_window_size) {
  host_window_base = base;
  host_window_size = size;
}

HostSharedWindow::~HostSharedWindow() {
  host_window_base = previous_base_;
  host_window_size = previous_size_;
}

// In a kernel the result is the block's shared base address plus the byte offset. On the host it
// is the offset alone: base 0x1000 and p 0x1040 give 0x40.
std::uint32_t cvta_generic_to_shared(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (in_kernel()) {
    const auto base = reinterpret_cast<std::uintptr_t>(dynamic_smem_base());
    const std::size_t size = dynamic_smem_size();
    // The unsigned subtraction is meaningful only after addr >= base. The <= also admits the
    // one-past-the-end pointer, so a successful conversion does not mean a byte can be accessed
    // there.
    if (base != 0 && addr >= base && addr - base <= size)
      return dynamic_smem_address() + static_cast<std::uint32_t>(addr - base);
    hopper_detail::fault(cudaErrorIllegalAddress, "cvta.to.shared",
                         "pointer " + hopper_detail::hex(addr) +
                             " is not inside the block's dynamic shared memory (static "
                             "__shared__ variables have no shared address in the simulated device)");
  }
  const auto base = reinterpret_cast<std::uintptr_t>(host_window_base);
  if (base != 0 && addr >= base && addr - base <= host_window_size)
    return static_cast<std::uint32_t>(addr - base);
  std::fprintf(stderr,
               "vsim: cvta.to.shared of %p outside a kernel and outside any HostSharedWindow\n", p);
  std::abort();
}

void fence_proxy_async_shared() { hopper_detail::proxy_fence(); }

namespace {
bool is_subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }
// Keeps the sign: a negative subnormal becomes -0, whose log2 is -inf, where the unflushed value
// would give NaN.
float flush(float x) { return is_subnormal(x) ? std::copysign(0.0f, x) : x; }
}  // namespace

float ex2_approx_ftz(float x) {
  // exp2f is exact to within an ulp, inside the instruction's approximation bound; .ftz flushes
  // subnormal inputs (to 2^0 = 1) and subnormal results (to +0).
  return flush(std::exp2(flush(x)));
}

float lg2_approx_ftz(float x) {
  // x < 0 -> NaN, +-0 and (flushed) subnormals -> -inf, +inf -> +inf.
  return std::log2(flush(x));
}

}  // namespace vsim
