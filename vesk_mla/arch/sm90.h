// The architecture layer, sm_90a twin: every primitive of arch.h as the instruction itself
// (inline PTX, or CuTe's wgmma atoms). Compiled by nvcc for sm_90a only.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <cuda.h>
#include <cute/arch/mma_sm90_gmma.hpp>
// The atoms of the widths that are not powers of two (the e4m3 ones, the 16-bit SS one of
// N = 24): CuTe includes them only on request.
#include <cute/arch/mma_sm90_gmma_ext.hpp>
#include <cutlass/numeric_types.h>

namespace vesk::arch {

// ---------------------------------------------------------------- global memory
// The object itself, as `*p` would give it: the load is made where the value is used, so the
// kernel compiles as with a plain dereference.
template <class T>
__device__ __forceinline__ const T& ld_global(const T* p) {
  return *p;
}

// Takes no call-site arguments, unlike the simulated twin. Kernels must therefore leave those
// defaulted arguments out for one source to compile against both.
template <class T>
__device__ __forceinline__ void st_global(T* p, const T& value) {
  *p = value;
}

// ---------------------------------------------------------------- shared memory
// The dynamic shared memory, aligned for the 128-byte swizzle (1024-byte pattern).
__device__ __forceinline__ char* dynamic_smem() {
  // The array has no bound because its size is set at kernel launch. Such extern shared arrays all
  // start at the same address, so a second one would overlap this one rather than follow it.
  extern __shared__ __align__(1024) char vesk_dynamic_smem[];
  return vesk_dynamic_smem;
}

// The pointer must refer to this CTA's shared memory. Offsets within that window fit in 32 bits,
// so the cast drops nothing, and PTX operands written [%0] with an "r" constraint accept the
// result.
__device__ __forceinline__ std::uint32_t smem_addr(const void* p) {
  return static_cast<std::uint32_t>(__cvta_generic_to_shared(p));
}

// Makes earlier ordinary writes to shared memory visible to the async proxy, through which wgmma
// reads its operands. The "memory" clobber is needed as well: it keeps the compiler from moving
// those writes below the fence.
__device__ __forceinline__ void fence_proxy_async_shared() {
  asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
}

template <class T>
__device__ __forceinline__ void st_shared(T* p, const T& value) {
  *p = value;
}

// ---------------------------------------------------------------- cp.async
__device__ __forceinline__ void cp_async_16(std::uint32_t smem_dst, const void* gmem_src) {
  // Both addresses must be 16-byte aligned. The copy is only started here: the destination may be
  // read, and the source overwritten, after a commit and a wait that covers it.
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(smem_dst), "l"(gmem_src)
               : "memory");
}

// src_bytes < 16 fills the rest with zeros; 0 reads no global memory.
__device__ __forceinline__ void cp_async_16_zfill(std::uint32_t smem_dst, const void* gmem_src,
                                                  int src_bytes) {
  // The literal 16 is the size written to shared memory, and %2 is the part of it read from the
  // source. Because the size is a register operand, a loop can use this form for a partial last
  // block without a separate branch.
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;\n" ::"r"(smem_dst), "l"(gmem_src),
               "r"(src_bytes)
               : "memory");
}

// A group may be empty, in which case it counts as complete at once but still takes a place in the
// numbering that cp_async_wait<N> uses.
__device__ __forceinline__ void cp_async_commit() {
  asm volatile("cp.async.commit_group;\n" ::: "memory");
}

template <int N>
__device__ __forceinline__ void cp_async_wait() {
  static_assert(N >= 0, "cp.async.wait_group N: N >= 0");
  // The "n" constraint demands a compile-time constant, which is why N is a template parameter. In
  // a pipeline that commits one group per stage, N = 1 leaves the newest stage loading while the
  // previous one is consumed.
  asm volatile("cp.async.wait_group %0;\n" ::"n"(N) : "memory");
}

// ---------------------------------------------------------------- barriers (raw ids)
__device__ __forceinline__ void named_barrier_sync(int id, int thread_count) {
  // The id goes straight to the hardware barrier, of which a CTA has 16 (0 to 15). Nothing is
  // reserved or offset here, so callers must keep their ids apart.
  asm volatile("bar.sync %0, %1;\n" ::"r"(id), "r"(thread_count) : "memory");
}

// For a producer that need not wait: it signals here and the consumer blocks in
// named_barrier_sync. Since arrive does not block, arriving again before the barrier has completed
// is an error, and the two roles need a second barrier for the way back.
__device__ __forceinline__ void named_barrier_arrive(int id, int thread_count) {
  asm volatile("bar.arrive %0, %1;\n" ::"r"(id), "r"(thread_count) : "memory");
}

// ---------------------------------------------------------------- wgmma
__device__ __forceinline__ void wgmma_fence() {
  // Orders register accesses between wgmma and other instructions. It is required before the first
  // wgmma and again after ordinary code has changed accumulator or operand registers.
  asm volatile("wgmma.fence.sync.aligned;\n" ::: "memory");
}

// The .aligned suffix, here and on the other wgmma instructions, requires all threads of the warp
// to execute the same instruction together, so these calls must not sit in a diverged branch.
__device__ __forceinline__ void wgmma_commit() {
  asm volatile("wgmma.commit_group.sync.aligned;\n" ::: "memory");
}

template <int N>
__device__ __forceinline__ void wgmma_wait() {
  static_assert(N >= 0 && N <= 7, "wgmma.wait_group N: N in 0..7");
  // Until this returns for the relevant group, the accumulators, the registers of A and the shared
  // memory being read still belong to the multiply and must not be touched.
  asm volatile("wgmma.wait_group.sync.aligned %0;\n" ::"n"(N) : "memory");
}

// Emits no instruction. The compiler does not know that a wgmma keeps using its registers after
// the statement ends, so this pins the values at the point of the call.
template <int N>
__device__ __forceinline__ void wgmma_fence_operand(float (&regs)[N]) {
#pragma unroll
  // "+f" marks each register as both read and written, so the compiler can neither drop earlier
  // writes nor reuse an older copy afterwards. Unrolling gives constant indices, which lets the
  // array live in registers rather than in addressable local memory.
  for (int i = 0; i < N; ++i) asm volatile("" : "+f"(regs[i])::"memory");
}

template <int N>
__device__ __forceinline__ void wgmma_fence_operand(std::uint32_t (&regs)[N]) {
#pragma unroll
  // The same fence for integer registers. The constraint has to match the register class: "+r" for
  // 32-bit integers, "+f" for floats.
  for (int i = 0; i < N; ++i) asm volatile("" : "+r"(regs[i])::"memory");
}

namespace detail {

namespace GMMA = cute::SM90::GMMA;

// The primary template is declared but not defined, so an element type without a specialization
// below stops compilation instead of picking a wrong atom.
template <class Element>
struct GmmaAtoms;

// The first major belongs to A and the second to B. SS64 reads B K-major and RS256 reads it
// MN-major, matching the majors the simulated twin passes for the same two products.
template <>
struct GmmaAtoms<cutlass::bfloat16_t> {
  using SS64 = GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
  using RS256 = GMMA::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;
};

// Kept parallel to the bf16 specialization: the alias names and the majors must agree, because the
// wrappers use SS64 and RS256 without knowing the element type.
template <>
struct GmmaAtoms<cutlass::half_t> {
  using SS64 = GMMA::MMA_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>;
  using RS256 = GMMA::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>;
};

// Zero makes the multiply overwrite the accumulators and One makes it add to them. A sequence over
// several depth blocks therefore passes false for the first and true for the rest.
__device__ __forceinline__ GMMA::ScaleOut scale_out(bool accumulate) {
  return accumulate ? GMMA::ScaleOut::One : GMMA::ScaleOut::Zero;
}

// CuTe's fma takes every accumulator register as a separate argument. The index pack spells them
// out: with indices 0..31, acc[I]... becomes acc[0], acc[1], up to acc[31]. The array length is
// tied to the pack size, so a sequence of the wrong length does not compile.
template <class Atom, std::size_t... I>
__device__ __forceinline__ void ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                   float (&acc)[sizeof...(I)], bool accumulate,
                                   std::index_sequence<I...>) {
  Atom::fma(desc_a, desc_b, acc[I]..., scale_out(accumulate));
}

// As ss, but A's four packed words come first in place of a descriptor. They are registers of the
// calling thread, so each thread supplies its own part of A.
template <class Atom, std::size_t... I>
__device__ __forceinline__ void rs(const std::uint32_t (&a)[4], std::uint64_t desc_b,
                                   float (&acc)[sizeof...(I)], bool accumulate,
                                   std::index_sequence<I...>) {
  Atom::fma(a[0], a[1], a[2], a[3], desc_b, acc[I]..., scale_out(accumulate));
}

// The e4m3 x e4m3 atoms by N (CuTe names them MMA_64xNx32_F32E4M3E4M3_{SS,RS}_TN: both
// operands K-major).
template <int N>
struct E4m3Atoms;

// The width is part of CuTe's type name, and ## can paste only a literal token, not a template
// parameter. Hence one specialization per width, listed below.
#define VESK_SM90_E4M3_ATOMS(N)                                \
  template <>                                                  \
  struct E4m3Atoms<N> {                                        \
    using SS = GMMA::MMA_64x##N##x32_F32E4M3E4M3_SS_TN<>;      \
    using RS = GMMA::MMA_64x##N##x32_F32E4M3E4M3_RS_TN<>;      \
  };
// The list runs over the multiples of 8 from 8 to 256, the range that the assertions in the e4m3
// wrappers announce. A width missing from it would pass the assertion and then fail on an
// undefined E4m3Atoms.
VESK_SM90_E4M3_ATOMS(8)
VESK_SM90_E4M3_ATOMS(16)
VESK_SM90_E4M3_ATOMS(24)
VESK_SM90_E4M3_ATOMS(32)
VESK_SM90_E4M3_ATOMS(40)
VESK_SM90_E4M3_ATOMS(48)
VESK_SM90_E4M3_ATOMS(56)
VESK_SM90_E4M3_ATOMS(64)
VESK_SM90_E4M3_ATOMS(72)
VESK_SM90_E4M3_ATOMS(80)
VESK_SM90_E4M3_ATOMS(88)
VESK_SM90_E4M3_ATOMS(96)
VESK_SM90_E4M3_ATOMS(104)
VESK_SM90_E4M3_ATOMS(112)
VESK_SM90_E4M3_ATOMS(120)
VESK_SM90_E4M3_ATOMS(128)
VESK_SM90_E4M3_ATOMS(136)
VESK_SM90_E4M3_ATOMS(144)
VESK_SM90_E4M3_ATOMS(152)
VESK_SM90_E4M3_ATOMS(160)
VESK_SM90_E4M3_ATOMS(168)
VESK_SM90_E4M3_ATOMS(176)
VESK_SM90_E4M3_ATOMS(184)
VESK_SM90_E4M3_ATOMS(192)
VESK_SM90_E4M3_ATOMS(200)
VESK_SM90_E4M3_ATOMS(208)
VESK_SM90_E4M3_ATOMS(216)
VESK_SM90_E4M3_ATOMS(224)
VESK_SM90_E4M3_ATOMS(232)
VESK_SM90_E4M3_ATOMS(240)
VESK_SM90_E4M3_ATOMS(248)
VESK_SM90_E4M3_ATOMS(256)
#undef VESK_SM90_E4M3_ATOMS

}  // namespace detail

// One call issues the product for the calling thread's share, and four warps have to take part for
// the full 64 rows. It only starts the work, so a commit and a wait must follow before acc is
// read.
template <class Element>
__device__ __forceinline__ void wgmma_m64n64k16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                                   float (&acc)[32], bool accumulate) {
  // The sequence length equals the extent of acc; the two numbers must change together.
  detail::ss<typename detail::GmmaAtoms<Element>::SS64>(desc_a, desc_b, acc, accumulate,
                                                        std::make_index_sequence<32>{});
}

// acc is by far the largest register use among the 16-bit forms: 128 floats per thread, on top of
// the four words of A, so the kernel's register budget has to allow for it.
template <class Element>
__device__ __forceinline__ void wgmma_m64n256k16_rs(const std::uint32_t (&a)[4],
                                                    std::uint64_t desc_b, float (&acc)[128],
                                                    bool accumulate) {
  detail::rs<typename detail::GmmaAtoms<Element>::RS256>(a, desc_b, acc, accumulate,
                                                         std::make_index_sequence<128>{});
}

template <int N>
__device__ __forceinline__ void wgmma_m64nNk32_ss_e4m3(std::uint64_t desc_a, std::uint64_t desc_b,
                                                       float (&acc)[N / 2], bool accumulate) {
  // Gives a readable message for a bad width, where the undefined E4m3Atoms below would otherwise
  // produce a long template error.
  static_assert(kE4m3MmaWidthValid<N>, "wgmma m64nNk32 e4m3: N a multiple of 8 in 8..256");
  // For N = 40 the pack has 20 indices, one for each of the thread's 64 x 40 / 128 accumulators.
  detail::ss<typename detail::E4m3Atoms<N>::SS>(desc_a, desc_b, acc, accumulate,
                                                std::make_index_sequence<N / 2>{});
}

// The words of a must stay unchanged until the multiply has completed, because the instruction
// reads them asynchronously. wgmma_fence_operand has an overload for this array.
template <int N>
__device__ __forceinline__ void wgmma_m64nNk32_rs_e4m3(const std::uint32_t (&a)[4],
                                                       std::uint64_t desc_b, float (&acc)[N / 2],
                                                       bool accumulate) {
  static_assert(kE4m3MmaWidthValid<N>, "wgmma m64nNk32 e4m3: N a multiple of 8 in 8..256");
  // Each word of a packs four e4m3 values, so the four words cover 16 of the 64 x 32 elements of
  // A.
  detail::rs<typename detail::E4m3Atoms<N>::RS>(a, desc_b, acc, accumulate,
                                                std::make_index_sequence<N / 2>{});
}

// ---------------------------------------------------------------- wgmma, narrow N
namespace detail {

// CuTe's SS atoms of N = kN for Element, A of major kMajorA, B K-major.
template <class Element, int kN, GMMA::Major kMajorA>
struct NarrowSS;

// Emits two partial specializations per width, one for each element type. The width must be a
// literal to be pasted into the type name, while the major of A stays a template parameter and is
// chosen later by the wrappers.
#define VESK_SM90_NARROW_SS(N)                                                              \
  template <GMMA::Major kMajorA>                                                            \
  struct NarrowSS<cutlass::bfloat16_t, N, kMajorA> {                                        \
    using Atom = GMMA::MMA_64x##N##x16_F32BF16BF16_SS<kMajorA, GMMA::Major::K>;             \
  };                                                                                        \
  template <GMMA::Major kMajorA>                                                            \
  struct NarrowSS<cutlass::half_t, N, kMajorA> {                                            \
    using Atom = GMMA::MMA_64x##N##x16_F32F16F16_SS<kMajorA, GMMA::Major::K>;               \
  };
// The head counts of the token-sparse kernel's swapped products (a token's heads padded to a
// multiple of 8, up to attention::kMaxSwappedHeads).
VESK_SM90_NARROW_SS(8)
VESK_SM90_NARROW_SS(16)
VESK_SM90_NARROW_SS(24)
VESK_SM90_NARROW_SS(32)
#undef VESK_SM90_NARROW_SS

}  // namespace detail

// Element and kN are both explicit at the call, since kN appears in the signature only as kN / 2,
// from which it cannot be deduced.
template <class Element, int kN>
__device__ __forceinline__ void wgmma_m64nNk16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                                  float (&acc)[kN / 2], bool accumulate) {
  // Resolves to a defined atom only for the four widths instantiated above; supporting another
  // means adding a line to that list, and CuTe must have the type. For kN = 24 the pack has 12
  // indices.
  detail::ss<typename detail::NarrowSS<Element, kN, detail::GMMA::Major::K>::Atom>(
      desc_a, desc_b, acc, accumulate, std::make_index_sequence<kN / 2>{});
}

template <class Element, int kN>
__device__ __forceinline__ void wgmma_m64nNk16_ss_mn_a(std::uint64_t desc_a, std::uint64_t desc_b,
                                                       float (&acc)[kN / 2], bool accumulate) {
  // Major::MN applies to A alone, since NarrowSS fixes B as K-major. It suits an A that is stored
  // with its 64-row dimension contiguous.
  detail::ss<typename detail::NarrowSS<Element, kN, detail::GMMA::Major::MN>::Atom>(
      desc_a, desc_b, acc, accumulate, std::make_index_sequence<kN / 2>{});
}

// ---------------------------------------------------------------- matrix store
__device__ __forceinline__ void stmatrix_x4(std::uint32_t smem_addr, std::uint32_t r0,
                                            std::uint32_t r1, std::uint32_t r2,
                                            std::uint32_t r3) {
  // Stores four 8 x 8 matrices of 16-bit elements, one from each register. Lane 8 i + j supplies
  // the address of row j of matrix i, while its registers hold data by lane: lane 13 gives the
  // address of row 5 of matrix 1, yet its r0 holds elements 2 and 3 of row 3 of matrix 0. All 32
  // lanes must take part, and row addresses must be 16-byte aligned.
  asm volatile("stmatrix.sync.aligned.m8n8.x4.shared.b16 [%0], {%1, %2, %3, %4};\n" ::"r"(
                   smem_addr),
               "r"(r0), "r"(r1), "r"(r2), "r"(r3)
               : "memory");
}

// ---------------------------------------------------------------- matrix load
// ldmatrix .x4 .trans of 16-bit elements (PTX ISA, "Warp-level matrix load instruction:
// ldmatrix"): lane 8 i + j gives the address of row j of matrix i; r[i] of lane L holds element
// L / 4 of rows 2 (L % 4) (low half) and 2 (L % 4) + 1 (high half) of matrix i.
__device__ __forceinline__ void ldmatrix_x4_trans(std::uint32_t smem_addr,
                                                  std::uint32_t (&r)[4]) {
  // By the mapping above, lane 5 receives in r[i] element 1 of rows 2 and 3 of matrix i, since 5 /
  // 4 = 1 and 5 % 4 = 1. The address it passes is for row 5 of matrix 0, so address and data of
  // one lane are unrelated.
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(smem_addr)
               : "memory");
}

// ---------------------------------------------------------------- transcendentals
__device__ __forceinline__ float exp2_approx(float x) {
  float y;
  // Not volatile, unlike the memory and barrier instructions: the result depends on x alone, so
  // the compiler may merge equal calls or drop unused ones.
  asm("ex2.approx.ftz.f32 %0, %1;\n" : "=f"(y) : "f"(x));
  return y;
}

// Follows the instruction's special cases: zero and subnormal inputs, which are flushed to zero,
// give negative infinity, and negative inputs give NaN.
__device__ __forceinline__ float log2_approx(float x) {
  float y;
  asm("lg2.approx.ftz.f32 %0, %1;\n" : "=f"(y) : "f"(x));
  return y;
}

// ---------------------------------------------------------------- FP8 conversions
__device__ __forceinline__ std::uint32_t cvt_e4m3x2_to_f16x2(std::uint16_t codes) {
  std::uint32_t halves;
  // "h" selects a 16-bit register for the two codes and "=r" a 32-bit one for the two halves. The
  // low byte becomes the low half: 0x3840 gives 0x3C004000, which is 2.0 below 1.0.
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;\n" : "=r"(halves) : "h"(codes));
  return halves;
}

// Two steps, because the first instruction widens both codes at once and f32 values need a
// register each.
__device__ __forceinline__ float2 cvt_e4m3x2_to_f32x2(std::uint16_t codes) {
  const std::uint32_t halves = cvt_e4m3x2_to_f16x2(codes);
  float lo, hi;
  // The braces open a PTX scope, so that lo16 and hi16 can be declared again each time this
  // function is inlined. The mov splits the 32-bit register into its halves, low one first.
  asm("{\n"
      "  .reg .b16 lo16, hi16;\n"
      "  mov.b32 {lo16, hi16}, %2;\n"
      "  cvt.f32.f16 %0, lo16;\n"
      "  cvt.f32.f16 %1, hi16;\n"
      "}\n"
      : "=f"(lo), "=f"(hi)
      : "r"(halves));
  return make_float2(lo, hi);
}

__device__ __forceinline__ std::uint32_t cvt_e4m3x2_to_bf16x2(std::uint16_t codes) {
  const float2 values = cvt_e4m3x2_to_f32x2(codes);
  std::uint32_t pair;
  // The instruction puts its first source in the upper half, so y goes first and x second.
  // Swapping them would exchange the two elements relative to codes.
  asm("cvt.rn.bf16x2.f32 %0, %1, %2;\n" : "=r"(pair) : "f"(values.y), "f"(values.x));
  return pair;
}

__device__ __forceinline__ std::uint16_t cvt_f32x2_to_e4m3x2(float hi, float lo) {
  std::uint16_t codes;
  // Again the first source lands in the upper byte. Rounding is to nearest even, and satfinite
  // clamps out-of-range inputs, infinities included, to the largest finite value of their sign;
  // NaN stays NaN.
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;\n" : "=h"(codes) : "f"(hi), "f"(lo));
  return codes;
}

// Takes both elements in one register, so there is no operand order to mind, unlike in the f32
// form. This is the inverse of cvt_e4m3x2_to_f16x2 for finite codes.
__device__ __forceinline__ std::uint16_t cvt_f16x2_to_e4m3x2(std::uint32_t halves) {
  std::uint16_t codes;
  asm("cvt.rn.satfinite.e4m3x2.f16x2 %0, %1;\n" : "=h"(codes) : "r"(halves));
  return codes;
}

// The bit arithmetic of the exact widening: a byte permute and a packed bf16 multiply.
template <std::uint32_t kSelector>
__device__ __forceinline__ std::uint32_t prmt(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d;
  // Bit 3 of a selector digit asks for the chosen byte's sign bit repeated eight times instead of
  // the byte itself, so digits 8..15 are not plain picks. The "n" constraint places the selector
  // in the instruction as an immediate.
  asm("prmt.b32 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "r"(b), "n"(kSelector));
  return d;
}

__device__ __forceinline__ std::uint32_t mul_bf16x2(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d;
  // Each product is rounded to nearest even on its own. Scaling by a power of two is exact as long
  // as the result stays in the normal range.
  asm("mul.rn.bf16x2 %0, %1, %2;\n" : "=r"(d) : "r"(a), "r"(b));
  return d;
}

// ---------------------------------------------------------------- clusters
#define VESK_SM90_SPECIAL_REGISTER(name, reg)                   \
  __device__ __forceinline__ std::uint32_t name() {             \
    std::uint32_t value;                                        \
    asm volatile("mov.u32 %0, %%" reg ";\n" : "=r"(value));     \
    return value;                                               \
  }
namespace detail {
// Each line defines a function that reads one component, since PTX moves one 32-bit special
// register at a time. In the macro, %% produces the single % with which those register names
// begin.
VESK_SM90_SPECIAL_REGISTER(cluster_ctaid_x, "cluster_ctaid.x")
VESK_SM90_SPECIAL_REGISTER(cluster_ctaid_y, "cluster_ctaid.y")
VESK_SM90_SPECIAL_REGISTER(cluster_ctaid_z, "cluster_ctaid.z")
VESK_SM90_SPECIAL_REGISTER(cluster_nctaid_x, "cluster_nctaid.x")
VESK_SM90_SPECIAL_REGISTER(cluster_nctaid_y, "cluster_nctaid.y")
VESK_SM90_SPECIAL_REGISTER(cluster_nctaid_z, "cluster_nctaid.z")
VESK_SM90_SPECIAL_REGISTER(clusterid_x, "clusterid.x")
VESK_SM90_SPECIAL_REGISTER(clusterid_y, "clusterid.y")
VESK_SM90_SPECIAL_REGISTER(clusterid_z, "clusterid.z")
VESK_SM90_SPECIAL_REGISTER(nclusterid_x, "nclusterid.x")
VESK_SM90_SPECIAL_REGISTER(nclusterid_y, "nclusterid.y")
VESK_SM90_SPECIAL_REGISTER(nclusterid_z, "nclusterid.z")
}  // namespace detail
// These two are scalars, so they need no vector wrapper and are generated directly in vesk::arch.
// The rank runs from 0 to cluster_nctarank() - 1 and is the number that mapa_shared_cluster
// expects.
VESK_SM90_SPECIAL_REGISTER(cluster_ctarank, "cluster_ctarank")
VESK_SM90_SPECIAL_REGISTER(cluster_nctarank, "cluster_nctarank")
#undef VESK_SM90_SPECIAL_REGISTER

__device__ __forceinline__ uint3 cluster_ctaid() {
  return make_uint3(detail::cluster_ctaid_x(), detail::cluster_ctaid_y(),
                    detail::cluster_ctaid_z());
}
__device__ __forceinline__ uint3 cluster_nctaid() {
  return make_uint3(detail::cluster_nctaid_x(), detail::cluster_nctaid_y(),
                    detail::cluster_nctaid_z());
}
__device__ __forceinline__ uint3 clusterid() {
  return make_uint3(detail::clusterid_x(), detail::clusterid_y(), detail::clusterid_z());
}
__device__ __forceinline__ uint3 nclusterid() {
  return make_uint3(detail::nclusterid_x(), detail::nclusterid_y(), detail::nclusterid_z());
}

// The release half of a split barrier: writes made before it become visible to threads of the
// cluster once they have passed cluster_wait, whose acquire is the other half.
__device__ __forceinline__ void cluster_arrive() {
  asm volatile("barrier.cluster.arrive.release.aligned;\n" ::: "memory");
}

// Synchronises arrival without ordering memory. Use it only where no earlier write has to be seen
// by another CTA through this barrier.
__device__ __forceinline__ void cluster_arrive_relaxed() {
  asm volatile("barrier.cluster.arrive.relaxed.aligned;\n" ::: "memory");
}

// Blocks until all threads of the cluster have arrived. A second arrive without this wait in
// between is undefined behaviour.
__device__ __forceinline__ void cluster_wait() {
  asm volatile("barrier.cluster.wait.acquire.aligned;\n" ::: "memory");
}

__device__ __forceinline__ std::uint32_t mapa_shared_cluster(std::uint32_t smem_addr,
                                                             std::uint32_t rank) {
  // The mapping does not access memory, and the address keeps its offset: passing a barrier's
  // address and rank 2 yields the address of the barrier at that offset in CTA 2. It is valid only
  // if the CTAs share the same layout.
  std::uint32_t cluster_addr;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;\n"
               : "=r"(cluster_addr)
               : "r"(smem_addr), "r"(rank));
  return cluster_addr;
}

template <class T>
__device__ __forceinline__ T ld_shared_cluster(std::uint32_t cluster_addr) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                "ld.shared::cluster of a 4- or 8-byte value");
  // The operand width is part of the opcode and of the register class ("r" or "l"), so the branch
  // is taken at compile time and the unused one is discarded.
  if constexpr (sizeof(T) == 4) {
    std::uint32_t bits;
    asm volatile("ld.shared::cluster.u32 %0, [%1];\n" : "=r"(bits) : "r"(cluster_addr) : "memory");
    // Moves the bits unchanged into T, so a float loaded through .u32 keeps its exact pattern:
    // 0x3F800000 comes back as 1.0f, with no numeric conversion.
    return __builtin_bit_cast(T, bits);
  } else {
    std::uint64_t bits;
    asm volatile("ld.shared::cluster.u64 %0, [%1];\n" : "=l"(bits) : "r"(cluster_addr) : "memory");
    return __builtin_bit_cast(T, bits);
  }
}

template <class T>
__device__ __forceinline__ void st_shared_cluster(std::uint32_t cluster_addr, const T& value) {
  // Restricts T to what a single store can carry. A value split over two stores could be seen half
  // written by the CTA that reads it.
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                "st.shared::cluster of a 4- or 8-byte value");
  if constexpr (sizeof(T) == 4) {
    asm volatile("st.shared::cluster.u32 [%0], %1;\n" ::"r"(cluster_addr),
                 "r"(__builtin_bit_cast(std::uint32_t, value))
                 : "memory");
  } else {
    asm volatile("st.shared::cluster.u64 [%0], %1;\n" ::"r"(cluster_addr),
                 "l"(__builtin_bit_cast(std::uint64_t, value))
                 : "memory");
  }
}

// ---------------------------------------------------------------- dependent launches
__device__ __forceinline__ void griddep_launch_dependents() {
  // Signals that grids waiting on this one may be launched early. It does not publish results: the
  // dependents still need griddep_wait before they read them. The launch happens once all CTAs
  // have issued this or finished.
  asm volatile("griddepcontrol.launch_dependents;\n" ::: "memory");
}

// Returns once the grids this one depends on have completed and their memory operations are
// visible. Without a dependency it has nothing to wait for.
__device__ __forceinline__ void griddep_wait() {
  asm volatile("griddepcontrol.wait;\n" ::: "memory");
}

// ---------------------------------------------------------------- transaction barriers
__device__ __forceinline__ void mbarrier_init(std::uint32_t bar, std::uint32_t count) {
  // The barrier is an 8-byte object at an 8-byte aligned address. count is the number of arrivals
  // that completes each phase, and the barrier resets itself to it for the next one.
  asm volatile("mbarrier.init.shared::cta.b64 [%0], %1;\n" ::"r"(bar), "r"(count) : "memory");
}

__device__ __forceinline__ void mbarrier_inval(std::uint32_t bar) {
  asm volatile("mbarrier.inval.shared::cta.b64 [%0];\n" ::"r"(bar) : "memory");
}

__device__ __forceinline__ std::uint64_t mbarrier_arrive(std::uint32_t bar) {
  std::uint64_t state;
  // A wait with this token is meaningful only for the current or the immediately preceding phase,
  // so the token must not be kept over several phases.
  asm volatile("mbarrier.arrive.shared::cta.b64 %0, [%1];\n" : "=l"(state) : "r"(bar) : "memory");
  return state;
}

__device__ __forceinline__ std::uint64_t mbarrier_arrive_expect_tx(std::uint32_t bar,
                                                                   std::uint32_t tx_bytes) {
  std::uint64_t state;
  // The expected bytes must equal what the copies signalling this barrier deliver. If 4096 are
  // announced and 2048 arrive, the phase stays open and waiters hang.
  asm volatile("mbarrier.arrive.expect_tx.shared::cta.b64 %0, [%1], %2;\n"
               : "=l"(state)
               : "r"(bar), "r"(tx_bytes)
               : "memory");
  return state;
}

__device__ __forceinline__ void mbarrier_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  // Announces bytes without using up an arrival, which allows several copies to be announced
  // before one final mbarrier_arrive. It must precede the completion of the phase it is meant for,
  // and being relaxed it orders no other memory access.
  asm volatile("mbarrier.expect_tx.relaxed.cta.shared::cta.b64 [%0], %1;\n" ::"r"(bar),
               "r"(tx_bytes)
               : "memory");
}

// A phase completes when no arrivals are pending and the byte count is back at zero, so each
// amount here needs a matching expect_tx.
__device__ __forceinline__ void mbarrier_complete_tx(std::uint32_t bar, std::uint32_t tx_bytes) {
  asm volatile("mbarrier.complete_tx.relaxed.cta.shared::cta.b64 [%0], %1;\n" ::"r"(bar),
               "r"(tx_bytes)
               : "memory");
}

// The four probes of a barrier's phase share one form: the instruction sets a predicate, which
// comes back as a bool. The operand is the token of an arrive ("l") or a parity ("r").
#define VESK_SM90_MBARRIER_PROBE(instruction, constraint, operand) \
  std::uint32_t done;                                               \
  asm volatile(                                                     \
      "{\n"                                                         \
      "  .reg .pred p;\n"                                           \
      "  " instruction " p, [%1], %2;\n"                            \
      "  selp.u32 %0, 1, 0, p;\n"                                   \
      "}\n"                                                         \
      : "=r"(done)                                                  \
      : "r"(bar), constraint(operand)                               \
      : "memory");                                                  \
  return done != 0

// The macro expands to the whole body, including the return, and refers to the parameter by the
// name bar, so that name must stay the same in the four probes.
__device__ __forceinline__ bool mbarrier_try_wait(std::uint32_t bar, std::uint64_t state) {
  VESK_SM90_MBARRIER_PROBE("mbarrier.try_wait.shared::cta.b64", "l", state);
}

// Parity is a 32-bit operand, hence "r" where the token form uses "l". Waiting with the parity of
// the previous phase returns true at once, so the caller must flip its value after every completed
// phase.
__device__ __forceinline__ bool mbarrier_try_wait_parity(std::uint32_t bar, std::uint32_t parity) {
  VESK_SM90_MBARRIER_PROBE("mbarrier.try_wait.parity.shared::cta.b64", "r", parity);
}

// Suits polling mixed with other work. A true result also orders memory: data whose delivery
// completed the phase may then be read.
__device__ __forceinline__ bool mbarrier_test_wait(std::uint32_t bar, std::uint64_t state) {
  VESK_SM90_MBARRIER_PROBE("mbarrier.test_wait.shared::cta.b64", "l", state);
}

__device__ __forceinline__ bool mbarrier_test_wait_parity(std::uint32_t bar,
                                                          std::uint32_t parity) {
  VESK_SM90_MBARRIER_PROBE("mbarrier.test_wait.parity.shared::cta.b64", "r", parity);
}

#undef VESK_SM90_MBARRIER_PROBE

// ---------------------------------------------------------------- bulk copies
__device__ __forceinline__ void bulk_copy_g2s(std::uint32_t smem_dst, const void* gmem_src,
                                              std::uint32_t bytes, std::uint32_t bar) {
  // The opcode names the shared::cluster space, which contains this CTA's own window, so plain
  // smem_addr results are valid for %0 and %3. Addresses must be 16-byte aligned and bytes a
  // multiple of 16. On completion the instruction itself subtracts bytes from the barrier's
  // pending count.
  asm volatile(
      "cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1], %2, [%3];\n" ::
          "r"(smem_dst),
      "l"(gmem_src), "r"(bytes), "r"(bar)
      : "memory");
}

template <int Rank>
__device__ __forceinline__ void bulk_tensor_g2s(std::uint32_t smem_dst, const CUtensorMap* map,
                                                const int (&c)[Rank], std::uint32_t bar) {
  static_assert(Rank >= 1 && Rank <= 5, "cp.async.bulk.tensor: rank 1..5");
  // The instruction takes the map's address, not its contents, so the CUtensorMap has to stay in
  // memory the device can read.
  const auto desc = reinterpret_cast<std::uint64_t>(map);
  // The dimension count is part of the opcode and of the coordinate list's length, so each rank
  // needs its own string. The tile's size is not passed: it comes from the map, and the
  // coordinates only say where the tile starts.
  if constexpr (Rank == 1) {
    // The operands are numbered in binding order, not in order of appearance: bar is %2 although
    // it is printed last, and the coordinates start at %3.
    asm volatile(
        "cp.async.bulk.tensor.1d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3}], [%2];\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "r"(c[0])
        : "memory");
  } else if constexpr (Rank == 2) {
    asm volatile(
        "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4}], [%2];\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "r"(c[0]), "r"(c[1])
        : "memory");
  } else if constexpr (Rank == 3) {
    // c[0] is the innermost, fastest-varying dimension, the same order in which the map's extents
    // are given. Coordinates count elements, not bytes.
    asm volatile(
        "cp.async.bulk.tensor.3d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4, %5}], [%2];\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "r"(c[0]), "r"(c[1]), "r"(c[2])
        : "memory");
  } else if constexpr (Rank == 4) {
    asm volatile(
        "cp.async.bulk.tensor.4d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4, %5, %6}], [%2];\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3])
        : "memory");
  } else {
    // The assertion above leaves rank 5 as the one remaining case here.
    asm volatile(
        "cp.async.bulk.tensor.5d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4, %5, %6, %7}], [%2];\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]), "r"(c[4])
        : "memory");
  }
}

__device__ __forceinline__ void prefetch_tensormap(const CUtensorMap* map) {
  // Brings the descriptor into cache ahead of the first tensor copy that uses it, so the copy need
  // not wait for the fetch.
  asm volatile("prefetch.tensormap [%0];\n" ::"l"(reinterpret_cast<std::uint64_t>(map))
               : "memory");
}

// ---------------------------------------------------------------- cluster forms
template <int Rank>
__device__ __forceinline__ void bulk_tensor_g2s_multicast(std::uint32_t smem_dst,
                                                          const CUtensorMap* map,
                                                          const int (&c)[Rank], std::uint32_t bar,
                                                          std::uint16_t cta_mask) {
  static_assert(Rank >= 1 && Rank <= 5, "cp.async.bulk.tensor: rank 1..5");
  // Only the issuing CTA needs the map and runs this instruction. The receiving CTAs just wait on
  // their own barriers, where they must have announced the bytes themselves.
  const auto desc = reinterpret_cast<std::uint64_t>(map);
  if constexpr (Rank == 1) {
    // The mask takes %3, so the coordinates start one place later than in bulk_tensor_g2s. "h" is
    // used because the mask is a 16-bit operand.
    asm volatile(
        "cp.async.bulk.tensor.1d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        ".multicast::cluster [%0], [%1, {%4}], [%2], %3;\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "h"(cta_mask), "r"(c[0])
        : "memory");
  } else if constexpr (Rank == 2) {
    asm volatile(
        "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        ".multicast::cluster [%0], [%1, {%4, %5}], [%2], %3;\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "h"(cta_mask), "r"(c[0]), "r"(c[1])
        : "memory");
  } else if constexpr (Rank == 3) {
    asm volatile(
        "cp.async.bulk.tensor.3d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        ".multicast::cluster [%0], [%1, {%4, %5, %6}], [%2], %3;\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "h"(cta_mask), "r"(c[0]), "r"(c[1]), "r"(c[2])
        : "memory");
  } else if constexpr (Rank == 4) {
    asm volatile(
        "cp.async.bulk.tensor.4d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        ".multicast::cluster [%0], [%1, {%4, %5, %6, %7}], [%2], %3;\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "h"(cta_mask), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3])
        : "memory");
  } else {
    // The fifth coordinate ends at %8. When editing one of these strings, keep the placeholders in
    // step with the operand list, as the compiler does not check their meaning.
    asm volatile(
        "cp.async.bulk.tensor.5d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        ".multicast::cluster [%0], [%1, {%4, %5, %6, %7, %8}], [%2], %3;\n" ::"r"(smem_dst),
        "l"(desc), "r"(bar), "h"(cta_mask), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]),
        "r"(c[4])
        : "memory");
  }
}

// An arrive on the barrier a shared::cluster address names (a peer's, through mapa).
__device__ __forceinline__ void mbarrier_arrive_cluster(std::uint32_t cluster_bar) {
  // The underscore discards the phase token, since an arrive on another CTA's barrier cannot
  // return one. Release at cluster scope makes this thread's earlier accesses ordered before the
  // arrive as seen by the peer that waits on it.
  asm volatile("mbarrier.arrive.release.cluster.shared::cluster.b64 _, [%0];\n" ::"r"(
                   cluster_bar)
               : "memory");
}

// The same arrive with the instruction's default semantics, release at CTA scope (see arch.h).
__device__ __forceinline__ void mbarrier_arrive_cluster_cta(std::uint32_t cluster_bar) {
  // The barrier may still be in another CTA; only the ordering is narrower. Earlier memory
  // accesses are not guaranteed to be ordered for observers outside this CTA.
  asm volatile("mbarrier.arrive.release.cta.shared::cluster.b64 _, [%0];\n" ::"r"(cluster_bar)
               : "memory");
}

// Makes this thread's mbarrier.init visible to the other CTAs of the cluster (before the cluster
// barrier that precedes their first use).
__device__ __forceinline__ void fence_mbarrier_init_cluster() {
  // Without it a peer's remote arrive or multicast completion could reach a barrier whose
  // initialisation it does not yet see.
  asm volatile("fence.mbarrier_init.release.cluster;\n" ::: "memory");
}

// ---------------------------------------------------------------- register reallocation
template <int N>
__device__ __forceinline__ void setmaxnreg_inc() {
  static_assert(N % 8 == 0 && N >= 24 && N <= 256, "setmaxnreg: a multiple of 8 in 24..256");
  // Blocks until the CTA's register pool can supply the increase, so another warp must call
  // setmaxnreg_dec first or the warp waits for ever. All threads of the warp must execute it
  // together.
  asm volatile("setmaxnreg.inc.sync.aligned.u32 %0;\n" ::"n"(N));
}

template <int N>
__device__ __forceinline__ void setmaxnreg_dec() {
  static_assert(N % 8 == 0 && N >= 24 && N <= 256, "setmaxnreg: a multiple of 8 in 24..256");
  // N must not exceed the warp's current maximum, and registers above N lose their contents, so
  // nothing live may be held there.
  asm volatile("setmaxnreg.dec.sync.aligned.u32 %0;\n" ::"n"(N));
}

// ---------------------------------------------------------------- election
__device__ __forceinline__ bool elect_one_sync() {
  // Zero is the answer of the threads that are not elected, because the predicated mov below does
  // not run for them.
  std::uint32_t leader = 0;
  // "+r" tells the compiler that the initial zero is an input; with "=r" that store could be
  // removed and the other threads would return garbage. The part before the bar in _|p would be
  // the elected lane's number, which is not needed. One active thread of the warp gets true.
  asm volatile(
      "{\n"
      "  .reg .pred p;\n"
      "  elect.sync _|p, %1;\n"
      "  @p mov.u32 %0, 1;\n"
      "}\n"
      : "+r"(leader)
      : "r"(0xffffffffu));
  return leader != 0;
}

}  // namespace vesk::arch
