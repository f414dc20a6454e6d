// Thread block clusters, distributed shared memory and programmatic dependent launches on the
// simulated device: the special registers of a cluster, barrier.cluster, mapa and the
// .shared::cluster accesses, and griddepcontrol. The architecture layer's simulated twin
// (vesk_mla/arch/sim.h) calls these; nothing else should.
//
// A launch without a cluster shape runs every block as a cluster of one (as the hardware does:
// %cluster_nctarank is 1, %clusterid is %ctaid, %is_explicit_cluster is false).
//
// Shared::cluster addresses. A CTA's own shared::cta addresses (below kClusterAddressFlag) are
// shared::cluster addresses of its own window too. mapa.shared::cluster gives the address of the
// same offset in the window of CTA `rank` of the cluster, encoded as
//   kClusterAddressFlag | rank << kClusterRankShift | offset
// (the encoding is the simulated device's own; kernels treat the value as opaque, as on the
// hardware). A .shared::cluster access checks that the rank is a CTA of the cluster, that the
// CTA has not exited (its shared memory is released then: an access to it is reported, which is
// why a cluster kernel ends with a cluster barrier), and that the bytes lie inside that CTA's
// launched dynamic shared memory, aligned to their size.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector_types.h>

namespace vsim {

constexpr std::uint32_t kClusterAddressFlag = 1u << 30;
constexpr int kClusterRankShift = 24;
constexpr std::uint32_t kClusterRankMask = 0x3F;
constexpr std::uint32_t kClusterOffsetMask = (1u << kClusterRankShift) - 1u;

// ---------------------------------------------------------------- special registers
std::uint32_t cluster_ctarank();   // %cluster_ctarank: x + y * nx + z * nx * ny of %cluster_ctaid
std::uint32_t cluster_nctarank();  // %cluster_nctarank
uint3 cluster_ctaid();             // %cluster_ctaid: the CTA's position in its cluster
uint3 cluster_nctaid();            // %cluster_nctaid: the cluster shape
uint3 clusterid();                 // %clusterid: the cluster's position in the grid
uint3 nclusterid();                // %nclusterid: the grid's shape in clusters
bool is_explicit_cluster();        // %is_explicit_cluster

// ---------------------------------------------------------------- barrier.cluster
// barrier.cluster.arrive{.release|.relaxed}.aligned and barrier.cluster.wait{.acquire}.aligned:
// every non-exited thread of the cluster arrives (an exit counts as the arrival), then waits for
// the phase to complete. A thread alternates arrive and wait: a second arrive before its wait,
// or a wait without an arrive, is a misuse (cudaErrorIllegalInstruction), and so is a warp whose
// lanes arrive from different call sites (the instructions are aligned). A phase that some
// threads never reach while the others wait is a deadlock, reported with the barrier's arrivals
// per CTA. The simulated memory is coherent, so .relaxed and .release arrive alike.
void barrier_cluster_arrive();
void barrier_cluster_wait();

// ---------------------------------------------------------------- distributed shared memory
// mapa.shared::cluster.u32 d, a, rank: a is a shared::cta address of the calling CTA's window (or
// a shared::cluster address, whose offset is taken); rank must name a CTA of the cluster.
std::uint32_t mapa_shared_cluster(std::uint32_t shared_address, std::uint32_t rank);

// ld.shared::cluster / st.shared::cluster of `bytes` (4, 8 or 16) bytes.
void ld_shared_cluster(std::uint32_t cluster_address, void* out, std::size_t bytes);
void st_shared_cluster(std::uint32_t cluster_address, const void* value, std::size_t bytes);

// The window of a shared::cluster address for an instruction model (an mbarrier arrive on a peer's
// barrier, a multicast copy): the generic pointer of its bytes in the CTA of the cluster it names,
// after the checks above (`what` names the access in a report), and that CTA's rank.
struct ClusterTarget {
  char* pointer;
  std::uint32_t rank;
  std::uint32_t shared_address;  // the offset in that CTA's window
};
ClusterTarget resolve_shared_cluster(const char* instruction, std::uint32_t cluster_address,
                                     std::uint32_t bytes, std::uint32_t align);

// Runs fn as if on CTA `rank` of the calling thread's cluster: the per-block state an instruction
// model looks up inside (block_local, dynamic_smem_base ...) is that CTA's. The calling thread's
// identity (this_thread()) stays its own, its block pointer aside; a fault inside fn is reported
// as the calling thread's, in its own block. fn must not suspend.
void with_cluster_cta(std::uint32_t rank, void (*fn)(void*), void* context);

// ---------------------------------------------------------------- cluster forms of the bulk machinery
// mbarrier.arrive.release.cluster.shared::cluster.b64 _, [cluster_bar]: an arrive on the barrier
// of the CTA the shared::cluster address names (mapa's result; an own-window address is the
// calling CTA's barrier), with the checks of a .shared::cluster access (the CTA has not exited)
// and of mbarrier.arrive (vsim/hopper_async.h).
void mbarrier_arrive_cluster(std::uint32_t cluster_bar);

// cp.async.bulk.tensor.{rank}d.shared::cluster.global.tile.mbarrier::complete_tx::bytes
//   .multicast::cluster [dst], [tensor_map, {coords}], [bar], cta_mask
// The same box lands at shared offset dst in every CTA whose rank bit is set in the 16-bit mask,
// and completes its bytes on the mbarrier at offset bar of that CTA (each destination counts the
// whole box). dst and bar are addresses of the calling CTA's window (or shared::cluster
// addresses, whose offsets are taken). Each destination is a copy of the non-multicast form, with
// its checks and landing; a mask that is empty or names a CTA outside the cluster is reported
// (cudaErrorIllegalInstruction), as is a destination CTA that has exited.
void cp_async_bulk_tensor_multicast(int rank, std::uint32_t smem_dst, const void* tensor_map,
                                    const std::int32_t* coords, std::uint32_t bar,
                                    std::uint16_t cta_mask, const char* file = nullptr,
                                    int line = 0);

// ---------------------------------------------------------------- griddepcontrol
// griddepcontrol.launch_dependents: lets a dependent grid start (the simulated device checks
// the dependent's reads as if it had started at the preceding grid's start, see LaunchAttributes
// in vsim/runtime.h). griddepcontrol.wait: from here on the calling thread may read what the
// preceding grid wrote; a no-op in a launch without programmatic stream serialization.
void griddepcontrol_launch_dependents();
void griddepcontrol_wait();

}  // namespace vsim
