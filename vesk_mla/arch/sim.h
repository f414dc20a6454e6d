// The architecture layer, simulated twin: every primitive of arch.h on the simulated device's
// instruction models (vsim/hopper.h, vsim/fp8.h, vsim/packed.h) and its named barriers
// (vsim/runtime.h).
// Barriers, wgmma and stmatrix are always inlined: the simulated device tells their instances
// apart by the call site in kernel code (a diverged warp meets one instance from two sites).
#pragma once

#include <cstdint>
#include <type_traits>

#include <cuda.h>
#include <cutlass/numeric_types.h>

#include "vsim/cluster.h"
#include "vsim/fp8.h"
#include "vsim/hopper.h"
#include "vsim/packed.h"
#include "vsim/runtime.h"

namespace vesk::arch {

// Every access below takes its call site (file, line) for the simulated device's reports; the
// defaulted arguments leave the kernel's calls as they read for sm_90a.
#define VESK_SIM_CALL_SITE const char *file = __builtin_FILE(), int line = __builtin_LINE()

// ---------------------------------------------------------------- global memory
template <class T>
inline const T& ld_global(const T* p, VESK_SIM_CALL_SITE) {
  ::vsim::check_global_access(p, sizeof(T), alignof(T), ::vsim::GlobalAccess::kLoad, file, line);
  // The check sees the full sizeof(T) bytes at p before a reference is handed back, and no copy is
  // made here. The read itself happens where the caller uses the reference, so the object must
  // stay unchanged until then.
  return *p;
}

// The check runs before the assignment, so the device model is given the address, size, alignment
// and direction of the store before memory changes.
template <class T>
inline void st_global(T* p, const T& value, VESK_SIM_CALL_SITE) {
  ::vsim::check_global_access(p, sizeof(T), alignof(T), ::vsim::GlobalAccess::kStore, file,
                              line);
  *p = value;
}

// ---------------------------------------------------------------- shared memory
inline char* dynamic_smem() { return ::vsim::dynamic_smem_base(); }
// The result is the 32-bit address form that the cp.async, barrier and bulk-copy wrappers below
// take, whereas st_shared takes an ordinary pointer.
inline std::uint32_t smem_addr(const void* p) { return ::vsim::cvta_generic_to_shared(p); }
// Ordinary stores and wgmma reach shared memory through different proxies. This fence belongs
// between writing an operand with normal stores and the wgmma that reads it, or the multiply may
// see old data.
inline void fence_proxy_async_shared() { ::vsim::fence_proxy_async_shared(); }

// The value travels to the model as raw bytes, with its size and alignment passed separately.
template <class T>
inline void st_shared(T* p, const T& value) {
  // Copying bytes is only meaningful for a trivially copyable type. The sm_90a twin assigns
  // directly and has no such check, so a type can compile there and be rejected here.
  static_assert(std::is_trivially_copyable_v<T>, "st_shared of a trivially copyable value");
  ::vsim::st_shared(p, &value, sizeof(T), alignof(T));
}

// ---------------------------------------------------------------- cp.async
constexpr int kCpAsyncBytes = 16;

// The full copy goes to the same model call as the zero-filling one, with the source size fixed at
// kCpAsyncBytes.
inline void cp_async_16(std::uint32_t smem_dst, const void* gmem_src, VESK_SIM_CALL_SITE) {
  ::vsim::cp_async_16(smem_dst, gmem_src, kCpAsyncBytes, file, line);
}
// src_bytes counts the bytes taken from global memory. With src_bytes = 12, the destination gets
// 12 source bytes followed by 4 zero bytes.
inline void cp_async_16_zfill(std::uint32_t smem_dst, const void* gmem_src, int src_bytes,
                              VESK_SIM_CALL_SITE) {
  ::vsim::cp_async_16(smem_dst, gmem_src, src_bytes, file, line);
}
// Closes the group of cp.async copies issued since the previous commit. Waits count groups, not
// copies, so a copy left uncommitted is not covered by a later wait.
inline void cp_async_commit() { ::vsim::cp_async_commit_group(); }
// N is the number of most recent groups that may still be in flight. N = 0 waits for every
// committed group, while N = 1 lets the newest one continue.
template <int N>
inline void cp_async_wait() {
  static_assert(N >= 0, "cp.async.wait_group N: N >= 0");
  ::vsim::cp_async_wait_group(N);
}

// ---------------------------------------------------------------- barriers
__forceinline__ void named_barrier_sync(int id, int thread_count) {
  ::vsim::bar_sync(id, thread_count);
}
// Arrive registers the warp and goes on, while sync also blocks until the expected number has
// come. Both sides must give the same id and the same thread_count, which counts threads: two full
// warps are 64.
__forceinline__ void named_barrier_arrive(int id, int thread_count) {
  ::vsim::bar_arrive(id, thread_count);
}

// ---------------------------------------------------------------- wgmma
__forceinline__ void wgmma_fence() { ::vsim::wgmma_fence(); }
// Groups the multiplies issued since the previous commit, so that wgmma_wait can refer to them by
// position.
__forceinline__ void wgmma_commit() { ::vsim::wgmma_commit_group(); }
// The accumulators of a multiply may be read only after a wait that covers its group. As with
// cp_async_wait, N newest groups may remain unfinished.
template <int N>
__forceinline__ void wgmma_wait() {
  static_assert(N >= 0 && N <= 7, "wgmma.wait_group N: N in 0..7");
  ::vsim::wgmma_wait_group(N);
}

// The simulated multiplies are opaque calls that receive the registers' addresses, so the host
// compiler cannot move register accesses across them: nothing to do.
template <int N>
inline void wgmma_fence_operand(float (&)[N]) {}
// This overload serves the registers that hold operand A in the _rs forms, and the float one
// serves accumulators.
template <int N>
inline void wgmma_fence_operand(std::uint32_t (&)[N]) {}

// Maps the kernel's element type to the model's tag at compile time, for the 16-bit multiplies
// below.
template <class Element>
constexpr ::vsim::GmmaType gmma_type() {
  // The selection below has just two outcomes, so without this assertion an unsupported type would
  // silently be treated as kF16.
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                    std::is_same_v<Element, cutlass::half_t>,
                "wgmma element type: cutlass::bfloat16_t or cutlass::half_t");
  return std::is_same_v<Element, cutlass::bfloat16_t> ? ::vsim::GmmaType::kBF16
                                                      : ::vsim::GmmaType::kF16;
}

// The 64 x 64 result is spread over the 128 threads of four warps: 4096 / 128 = 32 floats each,
// hence acc[32]. With accumulate false the old contents of acc do not enter the result.
template <class Element>
__forceinline__ void wgmma_m64n64k16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                        float (&acc)[32], bool accumulate) {
  ::vsim::wgmma_ss(gmma_type<Element>(), 64, desc_a, ::vsim::gmma::Major::kK, desc_b,
                   ::vsim::gmma::Major::kK, acc, accumulate);
}

// Operand A comes from registers: 64 x 16 elements of 2 bytes are 2048 bytes, or 16 bytes (four
// words) for each of 128 threads. The result gives 64 x 256 / 128 = 128 floats per thread. B is
// read MN-major here, unlike in the _ss form above, so its descriptor must describe that layout.
template <class Element>
__forceinline__ void wgmma_m64n256k16_rs(const std::uint32_t (&a)[4], std::uint64_t desc_b,
                                         float (&acc)[128], bool accumulate) {
  ::vsim::wgmma_rs(gmma_type<Element>(), 256, a, desc_b, ::vsim::gmma::Major::kMN, acc,
                   accumulate);
}

// e4m3 x e4m3, both operands K-major (8-bit operands have no transpose).
template <int N>
__forceinline__ void wgmma_m64nNk32_ss_e4m3(std::uint64_t desc_a, std::uint64_t desc_b,
                                            float (&acc)[N / 2], bool accumulate) {
  // The width also fixes the accumulator length: N = 24 gives 64 x 24 / 128 = 12 floats per
  // thread, which is N / 2.
  static_assert(kE4m3MmaWidthValid<N>, "wgmma m64nNk32 e4m3: N a multiple of 8 in 8..256");
  ::vsim::wgmma_ss(::vsim::GmmaType::kE4M3, N, desc_a, ::vsim::gmma::Major::kK, desc_b,
                   ::vsim::gmma::Major::kK, acc, accumulate);
}

// A still occupies four words per thread: the depth doubles to 32 while the element shrinks to one
// byte, so 64 x 32 / 128 = 16 bytes.
template <int N>
__forceinline__ void wgmma_m64nNk32_rs_e4m3(const std::uint32_t (&a)[4], std::uint64_t desc_b,
                                            float (&acc)[N / 2], bool accumulate) {
  static_assert(kE4m3MmaWidthValid<N>, "wgmma m64nNk32 e4m3: N a multiple of 8 in 8..256");
  ::vsim::wgmma_rs(::vsim::GmmaType::kE4M3, N, a, desc_b, ::vsim::gmma::Major::kK, acc,
                   accumulate);
}

// ---------------------------------------------------------------- wgmma, narrow N
template <class Element, int kN>
__forceinline__ void wgmma_m64nNk16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                       float (&acc)[kN / 2], bool accumulate) {
  // Passing this check is not enough for the device build: the sm_90a twin defines 16-bit narrow
  // atoms only for N = 8, 16, 24 and 32.
  static_assert(kMmaWidthValid<kN>, "wgmma N: a multiple of 8 in 8..256");
  ::vsim::wgmma_ss(gmma_type<Element>(), kN, desc_a, ::vsim::gmma::Major::kK, desc_b,
                   ::vsim::gmma::Major::kK, acc, accumulate);
}

// Differs from wgmma_m64nNk16_ss only in the major passed for A. The choice must agree with how
// desc_a was built, since the descriptor and the instruction together determine the layout read.
template <class Element, int kN>
__forceinline__ void wgmma_m64nNk16_ss_mn_a(std::uint64_t desc_a, std::uint64_t desc_b,
                                            float (&acc)[kN / 2], bool accumulate) {
  static_assert(kMmaWidthValid<kN>, "wgmma N: a multiple of 8 in 8..256");
  ::vsim::wgmma_ss(gmma_type<Element>(), kN, desc_a, ::vsim::gmma::Major::kMN, desc_b,
                   ::vsim::gmma::Major::kK, acc, accumulate);
}

// ---------------------------------------------------------------- matrix store
__forceinline__ void stmatrix_x4(std::uint32_t smem_addr, std::uint32_t r0, std::uint32_t r1,
                                 std::uint32_t r2, std::uint32_t r3) {
  ::vsim::stmatrix_x4(smem_addr, r0, r1, r2, r3);
}

// ---------------------------------------------------------------- matrix load
__forceinline__ void ldmatrix_x4_trans(std::uint32_t smem_addr, std::uint32_t (&r)[4]) {
  ::vsim::ldmatrix_x4_trans(smem_addr, r);
}

// ---------------------------------------------------------------- transcendentals
inline float exp2_approx(float x) { return ::vsim::ex2_approx_ftz(x); }
// Like exp2_approx, this follows the approximate instruction with subnormals flushed to zero, so
// results should not be compared bit for bit with std::log2.
inline float log2_approx(float x) { return ::vsim::lg2_approx_ftz(x); }

// ---------------------------------------------------------------- FP8 conversions
inline std::uint32_t cvt_e4m3x2_to_f16x2(std::uint16_t codes) {
  return ::vsim::fp8::cvt_rn_f16x2_e4m3x2(codes);
}

// x comes from the low byte of codes and y from the high byte. Going through f16 loses nothing,
// because every finite e4m3 value is exactly representable there.
inline float2 cvt_e4m3x2_to_f32x2(std::uint16_t codes) {
  const std::uint32_t halves = cvt_e4m3x2_to_f16x2(codes);
  // The cast to 16 bits keeps the low half, and the shift brings down the high one. For codes
  // 0x4038 halves is 0x40003C00, giving x = 1.0 and y = 2.0.
  return make_float2(::vsim::fp8::cvt_f32_f16(static_cast<std::uint16_t>(halves)),
                     ::vsim::fp8::cvt_f32_f16(static_cast<std::uint16_t>(halves >> 16)));
}

// Widens through f32 and packs x into the low half and y into the high half, keeping the byte
// order of codes. Codes 0x4038 give 0x40003F80. The rounding changes nothing, as three mantissa
// bits fit in bf16's seven.
inline std::uint32_t cvt_e4m3x2_to_bf16x2(std::uint16_t codes) {
  const float2 values = cvt_e4m3x2_to_f32x2(codes);
  return static_cast<std::uint32_t>(::vsim::fp8::cvt_rn_bf16_f32(values.x)) |
         (static_cast<std::uint32_t>(::vsim::fp8::cvt_rn_bf16_f32(values.y)) << 16);
}

// The high element is the first argument. Undoing cvt_e4m3x2_to_f32x2 therefore takes (values.y,
// values.x); passing them in x, y order swaps the two codes.
inline std::uint16_t cvt_f32x2_to_e4m3x2(float hi, float lo) {
  return ::vsim::fp8::cvt_rn_satfinite_e4m3x2_f32(hi, lo);
}

// Half order is preserved: the low half of the input becomes the low byte. Saturation clamps
// magnitudes beyond the e4m3 range to 448, so 1000.0 becomes 448.0.
inline std::uint16_t cvt_f16x2_to_e4m3x2(std::uint32_t halves) {
  return ::vsim::fp8::cvt_rn_satfinite_e4m3x2_f16x2(halves);
}

// Each of the four low hex digits of kSelector picks one result byte, lowest first: 0..3 name
// bytes of a, 4..7 bytes of b. With kSelector = 0x5140, a = 0x2211 and b = 0x4433 the result is
// 0x44223311.
template <std::uint32_t kSelector>
inline std::uint32_t prmt(std::uint32_t a, std::uint32_t b) {
  return ::vsim::packed::prmt(a, b, kSelector);
}

// The two 16-bit lanes are multiplied independently, low with low and high with high, with no
// carry between them.
inline std::uint32_t mul_bf16x2(std::uint32_t a, std::uint32_t b) {
  return ::vsim::packed::mul_rn_bf16x2(a, b);
}

// ---------------------------------------------------------------- clusters
inline std::uint32_t cluster_ctarank() { return ::vsim::cluster_ctarank(); }
inline std::uint32_t cluster_nctarank() { return ::vsim::cluster_nctarank(); }
// This is the CTA's position inside its cluster, while clusterid below is the cluster's position
// in the grid. The matching n-forms give the extents.
inline uint3 cluster_ctaid() { return ::vsim::cluster_ctaid(); }
inline uint3 cluster_nctaid() { return ::vsim::cluster_nctaid(); }
inline uint3 clusterid() { return ::vsim::clusterid(); }
inline uint3 nclusterid() { return ::vsim::nclusterid(); }
__forceinline__ void cluster_arrive() { ::vsim::barrier_cluster_arrive(); }
// Both arrives are one call in this twin. On sm_90a this form does not publish earlier writes, so
// a run here cannot show that a release was needed.
__forceinline__ void cluster_arrive_relaxed() { ::vsim::barrier_cluster_arrive(); }
// Completes the barrier begun by an arrive. The two are paired: one arrive, then one wait, with
// independent work allowed in between.
__forceinline__ void cluster_wait() { ::vsim::barrier_cluster_wait(); }

// Turns an address in this CTA's shared memory into the address of the same location in the CTA of
// the given rank, for the cluster loads, stores and arrives below.
inline std::uint32_t mapa_shared_cluster(std::uint32_t smem_addr, std::uint32_t rank) {
  return ::vsim::mapa_shared_cluster(smem_addr, rank);
}

template <class T>
inline T ld_shared_cluster(std::uint32_t cluster_addr) {
  // The two sizes correspond to the .u32 and .u64 loads of the sm_90a twin, so a larger struct has
  // to be moved in pieces.
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                "ld.shared::cluster of a 4- or 8-byte value");
  T value;
  ::vsim::ld_shared_cluster(cluster_addr, &value, sizeof(T));
  return value;
}

template <class T>
inline void st_shared_cluster(std::uint32_t cluster_addr, const T& value) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                "st.shared::cluster of a 4- or 8-byte value");
  ::vsim::st_shared_cluster(cluster_addr, &value, sizeof(T));
}

// ---------------------------------------------------------------- dependent launches
inline void griddep_launch_dependents() { ::vsim::griddepcontrol_launch_dependents(); }
// Must come before the first read of anything the preceding grid writes, since an early launch can
// start this grid while that one is still running.
inline void griddep_wait() { ::vsim::griddepcontrol_wait(); }

// ---------------------------------------------------------------- transaction barriers
inline void mbarrier_init(std::uint32_t bar, std::uint32_t count) {
  ::vsim::mbarrier_init(bar, count);
}
// Ends the barrier's life. The memory may be used for something else, or initialised again, only
// after no thread still uses the barrier.
inline void mbarrier_inval(std::uint32_t bar) { ::vsim::mbarrier_inval(bar); }
// The returned token identifies the phase this arrive belongs to, and is what mbarrier_try_wait
// and mbarrier_test_wait take as state.
inline std::uint64_t mbarrier_arrive(std::uint32_t bar) { return ::vsim::mbarrier_arrive(bar); }
// Adds tx_bytes to the phase's pending count and then arrives, as one operation, so the phase
// cannot complete between the two steps.
inline std::uint64_t mbarrier_arrive_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  return ::vsim::mbarrier_arrive_expect_tx(bar, tx_bytes);
}
inline void mbarrier_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  ::vsim::mbarrier_expect_tx(bar, tx_bytes);
}
// Lowers the pending byte count by hand, the counterpart of mbarrier_expect_tx. Bulk copies do
// this themselves for the bytes they deliver.
inline void mbarrier_complete_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  ::vsim::mbarrier_complete_tx(bar, tx_bytes);
}
// A false result does not mean failure: the instruction may give up before the phase completes, so
// callers wait in a loop.
inline bool mbarrier_try_wait(std::uint32_t bar, std::uint64_t state) {
  return ::vsim::mbarrier_try_wait(bar, state);
}
// Needs no token, so threads that did not arrive can wait. The caller tracks the parity itself: 0
// for the first phase after init, then 1, then 0 again.
inline bool mbarrier_try_wait_parity(std::uint32_t bar, std::uint32_t parity) {
  return ::vsim::mbarrier_try_wait_parity(bar, parity);
}
// Probes once without suspending the thread, where try_wait may suspend it for a while.
inline bool mbarrier_test_wait(std::uint32_t bar, std::uint64_t state) {
  return ::vsim::mbarrier_test_wait(bar, state);
}
inline bool mbarrier_test_wait_parity(std::uint32_t bar, std::uint32_t parity) {
  return ::vsim::mbarrier_test_wait_parity(bar, parity);
}

// ---------------------------------------------------------------- bulk copies
inline void bulk_copy_g2s(std::uint32_t smem_dst, const void* gmem_src, std::uint32_t bytes,
                          std::uint32_t bar, VESK_SIM_CALL_SITE) {
  ::vsim::cp_async_bulk_global_to_shared(smem_dst, gmem_src, bytes, bar, file, line);
}

// The rank is deduced from the length of coords, so the array must have exactly as many entries as
// the tensor map has dimensions.
template <int Rank>
inline void bulk_tensor_g2s(std::uint32_t smem_dst, const CUtensorMap* map,
                            const int (&coords)[Rank], std::uint32_t bar, VESK_SIM_CALL_SITE) {
  static_assert(Rank >= 1 && Rank <= 5, "cp.async.bulk.tensor: rank 1..5");
  ::vsim::cp_async_bulk_tensor_global_to_shared(Rank, smem_dst, map, coords, bar, file, line);
}

// A prefetch is only a hint and changes no result, so this twin has nothing to model.
inline void prefetch_tensormap(const CUtensorMap*) {}

// ---------------------------------------------------------------- cluster forms
template <int Rank>
inline void bulk_tensor_g2s_multicast(std::uint32_t smem_dst, const CUtensorMap* map,
                                      const int (&coords)[Rank], std::uint32_t bar,
                                      std::uint16_t cta_mask, VESK_SIM_CALL_SITE) {
  // Bit r of cta_mask selects the CTA of rank r: mask 5 (binary 101) delivers to ranks 0 and 2.
  // Each destination receives the tile, and the completion on its barrier, at the same
  // shared-memory offsets.
  static_assert(Rank >= 1 && Rank <= 5, "cp.async.bulk.tensor: rank 1..5");
  ::vsim::cp_async_bulk_tensor_multicast(Rank, smem_dst, map, coords, bar, cta_mask, file, line);
}

inline void mbarrier_arrive_cluster(std::uint32_t cluster_bar) {
  ::vsim::mbarrier_arrive_cluster(cluster_bar);
}
// The simulated device performs every access in program order: both scopes are the same arrive.
inline void mbarrier_arrive_cluster_cta(std::uint32_t cluster_bar) {
  ::vsim::mbarrier_arrive_cluster(cluster_bar);
}

// The simulated barriers are visible to the whole cluster once initialised.
inline void fence_mbarrier_init_cluster() {}

// ---------------------------------------------------------------- register reallocation
template <int N>
__forceinline__ void setmaxnreg_inc() {
  // N is the new per-thread total, not the amount added. The increase may have to wait until other
  // warps of the CTA have given registers back.
  static_assert(N % 8 == 0 && N >= 24 && N <= 256, "setmaxnreg: a multiple of 8 in 24..256");
  ::vsim::setmaxnreg_inc(N);
}
template <int N>
__forceinline__ void setmaxnreg_dec() {
  static_assert(N % 8 == 0 && N >= 24 && N <= 256, "setmaxnreg: a multiple of 8 in 24..256");
  ::vsim::setmaxnreg_dec(N);
}

// ---------------------------------------------------------------- election
inline bool elect_one_sync() {
  // Starts false so that a thread has a definite answer whatever the election call writes. The
  // mask names all 32 lanes as candidates.
  bool leader = false;
  ::vsim::elect_sync(0xffffffffu, &leader);
  return leader;
}

}  // namespace vesk::arch

#undef VESK_SIM_CALL_SITE
