// The architecture layer: every instruction-level primitive the kernels use, behind one set of
// names. Kernel code calls only these; the sm_90a twin (sm90.h) emits the PTX, the simulated twin
// (sim.h) calls the simulated device's instruction models. Both twins define exactly the
// functions listed here, with these signatures (the descriptor helpers at the end of the list
// are pure bit arithmetic and defined once, in this header).
//
//   Global memory: the plain loads and stores of kernel code (a generic pointer to global
//   memory, naturally aligned)
//     template <class T> const T& ld_global(const T* p);  // *p (read where it is used)
//     template <class T> void     st_global(T* p, const T& value);
//
//   Shared memory
//     char*         dynamic_smem();                     // base of the dynamic shared memory
//     std::uint32_t smem_addr(const void* p);           // generic -> shared address (cvta)
//     void          fence_proxy_async_shared();         // fence.proxy.async.shared::cta
//     template <class T> void st_shared(T* p, const T& value);  // a plain shared store
//
//   The simulated twin checks every global access against the buffers registered for the launch
//   (vesk::platform::DeviceBuffers), the sources of cp.async included.
//
//   Proxies: warpgroup multiplies read shared memory through the async proxy; plain stores,
//   stmatrix and cp.async (non-bulk: the issuing thread's write, made when the copy lands) write
//   it through the generic proxy. Generic writes that a multiply reads need the writing thread's
//   fence_proxy_async_shared() after them (after the cp.async wait for copies) and a barrier
//   before the multiply. Shared stores of bytes that a multiply may read go through st_shared, so
//   that the simulated device can check this; it reports unfenced writes and plain stores it did
//   not see.
//   16-byte asynchronous global->shared copies (cp.async.cg, L2 only)
//     void cp_async_16(std::uint32_t smem_dst, const void* gmem_src);
//     void cp_async_16_zfill(std::uint32_t smem_dst, const void* gmem_src, int src_bytes);
//     void cp_async_commit();
//     template <int N> void cp_async_wait();            // cp.async.wait_group N
//
//   Barriers (raw hardware ids: id 7 is emitted as 7)
//     void named_barrier_sync(int id, int thread_count);    // bar.sync
//     void named_barrier_arrive(int id, int thread_count);  // bar.arrive
//
//   Warpgroup matrix multiplies (f32 accumulate)
//     void wgmma_fence();
//     void wgmma_commit();
//     template <int N> void wgmma_wait();                 // N = 0..7
//     template <int N> void wgmma_fence_operand(float (&regs)[N]);          // compiler fence
//     template <int N> void wgmma_fence_operand(std::uint32_t (&regs)[N]);  // compiler fence
//     template <class Element>   // cutlass::bfloat16_t or cutlass::half_t
//     void wgmma_m64n64k16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
//                             float (&acc)[32], bool accumulate);   // A, B K-major
//     template <class Element>
//     void wgmma_m64n256k16_rs(const std::uint32_t (&a)[4], std::uint64_t desc_b,
//                              float (&acc)[128], bool accumulate); // B MN-major
//     // e4m3 x e4m3, f32 accumulate; both operands K-major (8-bit operands have no transpose);
//     // N a multiple of 8 in 8..256 (kE4m3MmaWidthValid), K = 32 (kE4m3MmaK)
//     template <int N> void wgmma_m64nNk32_ss_e4m3(std::uint64_t desc_a, std::uint64_t desc_b,
//                                                  float (&acc)[N / 2], bool accumulate);
//     template <int N> void wgmma_m64nNk32_rs_e4m3(const std::uint32_t (&a)[4],
//                                                  std::uint64_t desc_b, float (&acc)[N / 2],
//                                                  bool accumulate);
//   The e4m3 operands use the same K-major 128-byte-swizzle descriptors (make_smem_desc_k_sw128):
//   a 128-byte row holds 128 codes and a k32 step advances 32 bytes. The RS form's A fragment
//   (the PTX ISA's 8-bit A layout): register i of thread t (w = t / 32, g = (t % 32) / 4,
//   q = t % 4) holds A(16w + g + 8 (i % 2), 16 (i / 2) + 4q + b) in byte b (b = 0..3, the lowest
//   first). The accumulator fragment is that of the 16-bit forms. A NaN code (S.1111.111) makes
//   its products NaN.
//   Accumulation: NVIDIA does not publish the accumulation precision of FP8 wgmma; public
//   reports (DeepSeek-V3's technical report) put it at about 14 mantissa bits for long K. The
//   simulated device sums each instruction's products exactly and rounds once into the f32
//   accumulator, so error budgets must allow for the hardware's coarser sum:
//   vesk_mla.testing.reference.U_FP8_MMA_SUM (2^-13 relative to |D| + sum |a b| per k32
//   instruction).
//
//   Narrow multiplies, M = 64 and N = kN (kMmaWidthValid), both operands from
//   shared memory, f32 accumulate (kN / 2 accumulators per thread): the token-sparse kernel's
//   swapped products, whose N is a token's heads padded to a multiple of 8.
//     template <class Element, int kN>
//     void wgmma_m64nNk16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
//                            float (&acc)[kN / 2], bool accumulate);   // A, B K-major
//     template <class Element, int kN>
//     void wgmma_m64nNk16_ss_mn_a(std::uint64_t desc_a, std::uint64_t desc_b,
//                                 float (&acc)[kN / 2], bool accumulate);  // A MN-major (16-bit
//                                                                          // transpose), B K-major
//
//   A multiply is asynchronous: from its issue to the covering wgmma_wait its accumulators and A
//   registers must be neither read nor written, and the shared memory it reads must not be
//   written. Issue wgmma_fence before the first multiply after the accumulators or A registers
//   were touched (in particular after every wgmma_wait). wgmma_fence_operand is the
//   compiler-level fence that keeps the compiler from moving register accesses across the
//   asynchronous instructions: apply it to the accumulators after each wgmma_wait (and around
//   the multiplies, as CuTe does). The simulated device checks all of this: between issue and
//   wait, accumulators and A registers hold NaN patterns, and writes to them or to the operands
//   are reported; so is a write to a multiply's registers between wgmma_fence and the multiply.
//
//   Barriers, wgmma.fence / commit / wait, the multiplies, stmatrix and shuffles are executed by
//   whole, converged warps (the wgmma ones by whole warpgroups): the simulated device reports a
//   warp whose lanes reach one of them from different places.
//
//   Matrix store
//     void stmatrix_x4(std::uint32_t smem_addr, std::uint32_t r0, std::uint32_t r1,
//                      std::uint32_t r2, std::uint32_t r3);          // stmatrix m8n8.x4 b16
//     void ldmatrix_x4_trans(std::uint32_t smem_addr, std::uint32_t (&r)[4]);
//                                        // ldmatrix m8n8.x4.trans b16 (a warp-collective)
//
//   Transcendentals
//     float exp2_approx(float x);    // ex2.approx.ftz.f32
//     float log2_approx(float x);    // lg2.approx.ftz.f32
//
//   FP8 (e4m3) conversions. Two values travel as a pair: two codes in 16 bits, two 16-bit
//   floats in 32 bits, the first of the pair in the low bits (as the values lie in memory).
//     std::uint32_t cvt_e4m3x2_to_f16x2(std::uint16_t codes);   // cvt.rn.f16x2.e4m3x2, exact
//     std::uint32_t cvt_e4m3x2_to_bf16x2(std::uint16_t codes);  // via f16 and f32, exact
//     float2        cvt_e4m3x2_to_f32x2(std::uint16_t codes);   // via f16, exact; .x: low byte
//     std::uint16_t cvt_f32x2_to_e4m3x2(float hi, float lo);    // cvt.rn.satfinite.e4m3x2.f32
//     std::uint16_t cvt_f16x2_to_e4m3x2(std::uint32_t halves);  // cvt.rn.satfinite.e4m3x2.f16x2
//     template <std::uint32_t kSelector>
//     std::uint32_t prmt(std::uint32_t a, std::uint32_t b);      // prmt.b32 d, a, b, kSelector
//     std::uint32_t mul_bf16x2(std::uint32_t a, std::uint32_t b);  // mul.rn.bf16x2
//   Widening is exact (every e4m3 value is an f16, bf16 and f32 value); a NaN code widens to the
//   canonical NaN (f16 0x7FFF, bf16 0x7FFF, f32 0x7FFFFFFF). Narrowing rounds to nearest even,
//   subnormal codes included, and saturates: a magnitude that rounds beyond 448 (infinity
//   among them) gives +-448; NaN gives the code 0x7F; the sign of a zero is kept. The narrowing
//   arguments keep the instruction's order: its first operand goes to the high byte (for the
//   f16x2 form, the high half of `halves` goes to the high byte).
//   prmt (default mode): bytes 0-3 are a's, 4-7 b's; nibble i of the selector makes byte i of
//   the result, its low three bits picking a byte, its top bit replicating that byte's sign bit.
//   mul_bf16x2 multiplies the halves pairwise, rounding once to nearest even, subnormals kept,
//   NaN results canonical (0x7FFF). With them kernel code widens codes by exact bit arithmetic
//   (attention/fp8_staging.h) instead of the conversions.
//
//   Clusters (a launch without a cluster shape runs each CTA as a cluster of one)
//     std::uint32_t cluster_ctarank();    // %cluster_ctarank
//     std::uint32_t cluster_nctarank();   // %cluster_nctarank
//     uint3 cluster_ctaid();              // %cluster_ctaid
//     uint3 cluster_nctaid();             // %cluster_nctaid (the cluster shape)
//     uint3 clusterid();                  // %clusterid
//     uint3 nclusterid();                 // %nclusterid
//     void cluster_arrive();              // barrier.cluster.arrive.release.aligned
//     void cluster_arrive_relaxed();      // barrier.cluster.arrive.relaxed.aligned
//     void cluster_wait();                // barrier.cluster.wait.acquire.aligned
//   Every non-exited thread of the cluster arrives, then waits; whole warps execute them. A CTA's
//   shared memory is released when it exits, so a kernel whose CTAs access their peers' shared
//   memory ends with cluster_arrive + cluster_wait.
//   Distributed shared memory (shared::cluster addresses are opaque 32-bit values)
//     std::uint32_t mapa_shared_cluster(std::uint32_t smem_addr, std::uint32_t rank);  // mapa
//     template <class T> T    ld_shared_cluster(std::uint32_t cluster_addr);     // 4 or 8 bytes
//     template <class T> void st_shared_cluster(std::uint32_t cluster_addr, const T& value);
//
//   Programmatic dependent launches (the launch attribute programmatic stream serialization)
//     void griddep_launch_dependents();   // griddepcontrol.launch_dependents
//     void griddep_wait();                // griddepcontrol.wait
//   A dependent grid may run while the grid before it still runs: it reads nothing that grid
//   writes (and writes nothing it touches) before griddep_wait.
//
//   Transaction barriers (mbarrier: 8 bytes, 8-byte aligned, in the dynamic shared memory;
//   `bar` is its shared address). A phase completes when its pending arrivals reach 0 and its
//   transaction count is 0; arrive returns the state token of the phase it arrived on; a parity
//   wait for the current phase's parity waits for it, for the other parity it is satisfied.
//     void          mbarrier_init(std::uint32_t bar, std::uint32_t count);   // count 1..2^20-1
//     void          mbarrier_inval(std::uint32_t bar);
//     std::uint64_t mbarrier_arrive(std::uint32_t bar);
//     std::uint64_t mbarrier_arrive_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes);
//     void          mbarrier_expect_tx(std::uint32_t bar, std::uint32_t tx_bytes);
//     void          mbarrier_complete_tx(std::uint32_t bar, std::uint32_t tx_bytes);
//     bool          mbarrier_try_wait(std::uint32_t bar, std::uint64_t state);     // may time out
//     bool          mbarrier_try_wait_parity(std::uint32_t bar, std::uint32_t parity);
//     bool          mbarrier_test_wait(std::uint32_t bar, std::uint64_t state);    // never blocks
//     bool          mbarrier_test_wait_parity(std::uint32_t bar, std::uint32_t parity);
//     void          mbarrier_wait_parity(std::uint32_t bar, std::uint32_t parity); // loops on try_wait
//
//   Bulk copies global -> shared, completing their bytes on an mbarrier (complete_tx::bytes).
//   They write through the async proxy: after the barrier wait a multiply reads their bytes with
//   no fence_proxy_async_shared (generic-proxy writes still need it). The tensor map is a
//   `const __grid_constant__ CUtensorMap` kernel parameter made on the host by
//   vesk::platform::encode_tensor_map_tiled (platform/tensor_map.h); coordinates are elements,
//   dimension 0 first; elements outside the tensor are zeros. Destinations: 16-byte aligned
//   (plain), 128-byte aligned (tensor, no swizzle), 1024-byte aligned with the 128-byte swizzle.
//     void bulk_copy_g2s(std::uint32_t smem_dst, const void* gmem_src, std::uint32_t bytes,
//                        std::uint32_t bar);                   // bytes: a multiple of 16
//     template <int Rank>                                      // 1..5, tile mode
//     void bulk_tensor_g2s(std::uint32_t smem_dst, const CUtensorMap* map,
//                          const int (&coords)[Rank], std::uint32_t bar);
//     void prefetch_tensormap(const CUtensorMap* map);
//
//   Cluster forms: the multicast copy lands the same box at offset smem_dst of every CTA whose
//   bit is set in cta_mask (ranks of the cluster) and completes its bytes on the mbarrier at
//   offset bar of each; a remote arrive signals the barrier a shared::cluster address names;
//   barriers that peers use are initialised, fenced for the cluster, then a cluster barrier.
//     template <int Rank>
//     void bulk_tensor_g2s_multicast(std::uint32_t smem_dst, const CUtensorMap* map,
//                                    const int (&coords)[Rank], std::uint32_t bar,
//                                    std::uint16_t cta_mask);
//     void mbarrier_arrive_cluster(std::uint32_t cluster_bar);  // mbarrier.arrive.shared::cluster
//     void mbarrier_arrive_cluster_cta(std::uint32_t cluster_bar);
//   mbarrier_arrive_cluster releases at cluster scope (what this thread wrote before it is
//   visible to the peer's threads that wait for the phase); mbarrier_arrive_cluster_cta
//   releases at CTA scope, for an arrival that hands back a buffer this thread's completed reads
//   (a waited-for multiply) are done with and publishes no data: without the cluster-scope
//   memory barrier.
//     void fence_mbarrier_init_cluster();            // fence.mbarrier_init.release.cluster
//
//   Register reallocation, executed by every thread of a warpgroup (N: a multiple of 8 in
//   24..256; inc never lowers the warpgroup's count, dec never raises it; inc waits until other
//   warpgroups' dec have released enough of the block's registers)
//     template <int N> void setmaxnreg_inc();
//     template <int N> void setmaxnreg_dec();
//
//   Election: elect.sync over the whole (converged) warp; true in exactly one lane, which need
//   not be lane 0 (the simulated device elects a random lane in its random stress setting).
//     bool elect_one_sync();
//
// Descriptors (common to both twins, defined below): 128-byte swizzle, base offset 0,
// start/LBO/SBO in 16-byte units (bits 0-13, 16-29, 32-45), layout type in bits 62-63.
//     GmmaDescriptor make_smem_desc_k_sw128(std::uint32_t smem_addr);
//     GmmaDescriptor make_smem_desc_mn_sw128(std::uint32_t smem_addr,
//                                            std::uint32_t lbo_bytes, std::uint32_t sbo_bytes);
// make_smem_desc_k_sw128 gives the K-major descriptor of a tile of 8-row x 128-byte atoms with
// 8-row groups 1024 bytes apart (SBO 1024, LBO unused, written as 1 like CuTe does). For the
// MN-major form, LBO is the distance between 64-element blocks along MN and SBO the distance
// between groups of 8 K-lines. Advancing along K adds the byte offset / 16 to the low 32 bits
// (desc_add_bytes). Swizzled tiles start on 1024-byte boundaries.
#pragma once

#include <cstdint>

namespace vesk::arch {

using GmmaDescriptor = std::uint64_t;

constexpr std::uint32_t kDescAddressMask = 0x3FFFF;  // 18-bit shared-window address
constexpr int kDescUnitShift = 4;                    // fields count 16-byte units
constexpr int kDescLboShift = 16;
constexpr int kDescSboShift = 32;
constexpr GmmaDescriptor kDescLayoutSw128 = GmmaDescriptor{1} << 62;
constexpr std::uint32_t kSw128KMajorSboBytes = 1024;  // 8 rows x 128 bytes
constexpr std::uint32_t kUnusedLboBytes = 16;         // encodes as 1

// The N of the narrow multiplies (16-bit m64nNk16, e4m3 m64nNk32): a multiple of 8 in 8..256.
template <int N>
constexpr bool kMmaWidthValid = N % 8 == 0 && N >= 8 && N <= 256;
// The e4m3 x e4m3 multiplies: 32 contracted codes per instruction (32 bytes of a K-major row).
constexpr int kE4m3MmaK = 32;
// The M of every warpgroup multiply (rows of A and of the accumulator).
constexpr int kMmaM = 64;
// ldmatrix / stmatrix .x4: four 8 x 8 matrices of 16-bit elements, one register each per lane.
constexpr int kLdmatrixX4Matrices = 4;
template <int N>
constexpr bool kE4m3MmaWidthValid = kMmaWidthValid<N>;

__host__ __device__ constexpr GmmaDescriptor desc_field(std::uint32_t bytes) {
  return static_cast<GmmaDescriptor>((bytes & kDescAddressMask) >> kDescUnitShift);
}

__host__ __device__ constexpr GmmaDescriptor make_smem_desc_mn_sw128(std::uint32_t smem_addr,
                                                                     std::uint32_t lbo_bytes,
                                                                     std::uint32_t sbo_bytes) {
  return kDescLayoutSw128 | (desc_field(sbo_bytes) << kDescSboShift) |
         (desc_field(lbo_bytes) << kDescLboShift) | desc_field(smem_addr);
}

__host__ __device__ constexpr GmmaDescriptor make_smem_desc_k_sw128(std::uint32_t smem_addr) {
  return kDescLayoutSw128 | (desc_field(kSw128KMajorSboBytes) << kDescSboShift) |
         (desc_field(kUnusedLboBytes) << kDescLboShift) | desc_field(smem_addr);
}

// Advances a descriptor's start address by a byte offset (a multiple of 16), the way CuTe does:
// the offset in 16-byte units is added to the low 32 bits, with no swizzling.
__host__ __device__ constexpr GmmaDescriptor desc_add_bytes(GmmaDescriptor desc,
                                                            std::uint32_t bytes) {
  return desc + (bytes >> 4);
}

}  // namespace vesk::arch

#if defined(VESK_SIMULATED_DEVICE)
#include "arch/sim.h"
#else
#include "arch/sm90.h"
#endif

namespace vesk::arch {

// The wait of a consumer or producer on a phase: try_wait may time out, so it loops.
__device__ __forceinline__ void mbarrier_wait_parity(std::uint32_t bar, std::uint32_t parity) {
  while (!mbarrier_try_wait_parity(bar, parity)) {
  }
}

}  // namespace vesk::arch
