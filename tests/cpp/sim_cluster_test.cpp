// Clusters, distributed shared memory and programmatic dependent launches on the simulated
// device, against the PTX ISA's definitions: the cluster special registers, barrier.cluster,
// mapa and .shared::cluster accesses, griddepcontrol, the runtime's cluster-shape checks, and
// the faults a kernel that breaks their rules must raise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "platform/runtime.h"
#include "platform/tensor_map.h"
#include "sim_test_support.h"
#include "vsim/cluster.h"
#include "vsim/hopper.h"
#include "vsim/hopper_async.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace arch = vesk::arch;

constexpr int kWarp = 32;

std::uint32_t smem_base_addr() { return arch::smem_addr(arch::dynamic_smem()); }

// Launches with the given options through the platform layer (cudaLaunchKernelEx's attribute
// list) and expects no fault.
template <class... Params, class... Args>
void run_clean(const vesk::platform::LaunchOptions& options, void (*kernel)(Params...), dim3 grid,
               dim3 block, std::size_t smem, Args&&... args) {
  vsim::reset_device();
  ASSERT_EQ(vesk::platform::launch_ex(kernel, "cluster test kernel", options, grid, block, smem,
                                      nullptr, std::forward<Args>(args)...),
            cudaSuccess);
  ASSERT_EQ(vsim::synchronize(), cudaSuccess) << vsim::last_fault_report();
}

// Launches a kernel expected to fault with `expected`; returns the fault's report.
template <class... Params, class... Args>
std::string run_faulting(cudaError_t expected, const vesk::platform::LaunchOptions& options,
                         void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t smem,
                         Args&&... args) {
  vsim::reset_device();
  CaptureStderr();
  const cudaError_t launched = vesk::platform::launch_ex(
      kernel, "cluster test kernel", options, grid, block, smem, nullptr,
      std::forward<Args>(args)...);
  GetCapturedStderr();
  EXPECT_EQ(launched, cudaSuccess);
  EXPECT_EQ(vsim::synchronize(), expected) << vsim::last_fault_report();
  return vsim::last_fault_report();
}

vesk::platform::LaunchOptions cluster_of(dim3 shape) {
  vesk::platform::LaunchOptions o;
  o.cluster = shape;
  return o;
}

// ---------------------------------------------------------------- special registers

struct ClusterRecord {
  uint3 block, ctaid, nctaid, clusterid, nclusterid;
  std::uint32_t rank, nrank;
  int writes;
};

void record_cluster_registers(ClusterRecord* out) {
  if (threadIdx.x != 0) return;
  const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  ClusterRecord& r = out[b];
  r = ClusterRecord{blockIdx,           arch::cluster_ctaid(),   arch::cluster_nctaid(),
                    arch::clusterid(),  arch::nclusterid(),      arch::cluster_ctarank(),
                    arch::cluster_nctarank(), r.writes + 1};
}

// The PTX ISA's relations: %ctaid = %clusterid * %cluster_nctaid + %cluster_ctaid,
// %cluster_ctarank is the row-major (x fastest) index of %cluster_ctaid, %nclusterid * the shape
// is the grid; every rank of a cluster appears once.
void expect_cluster_registers(const std::vector<ClusterRecord>& out, dim3 grid, dim3 shape) {
  const unsigned size = shape.x * shape.y * shape.z;
  std::vector<std::vector<int>> ranks_seen(out.size() / size, std::vector<int>(size, 0));
  for (std::size_t b = 0; b < out.size(); ++b) {
    const ClusterRecord& r = out[b];
    SCOPED_TRACE("block " + std::to_string(b));
    ASSERT_EQ(r.writes, 1);
    EXPECT_EQ(r.nctaid.x, shape.x);
    EXPECT_EQ(r.nctaid.y, shape.y);
    EXPECT_EQ(r.nctaid.z, shape.z);
    EXPECT_EQ(r.nclusterid.x * shape.x, grid.x);
    EXPECT_EQ(r.nclusterid.y * shape.y, grid.y);
    EXPECT_EQ(r.nclusterid.z * shape.z, grid.z);
    EXPECT_EQ(r.block.x, r.clusterid.x * shape.x + r.ctaid.x);
    EXPECT_EQ(r.block.y, r.clusterid.y * shape.y + r.ctaid.y);
    EXPECT_EQ(r.block.z, r.clusterid.z * shape.z + r.ctaid.z);
    EXPECT_EQ(r.rank, r.ctaid.x + shape.x * (r.ctaid.y + shape.y * r.ctaid.z));
    EXPECT_EQ(r.nrank, size);
    const unsigned cluster =
        r.clusterid.x + r.nclusterid.x * (r.clusterid.y + r.nclusterid.y * r.clusterid.z);
    ASSERT_LT(r.rank, size);
    ++ranks_seen[cluster][r.rank];
  }
  for (const auto& ranks : ranks_seen)
    for (int seen : ranks) EXPECT_EQ(seen, 1);
}

TEST(ClusterRegisters, MatchThePtxDefinitionsForEveryShape) {
  struct Case {
    dim3 grid, shape;
  };
  const Case cases[] = {{dim3(4, 2, 1), dim3(2, 1, 1)}, {dim3(4, 4, 2), dim3(2, 2, 2)},
                        {dim3(6, 2, 2), dim3(3, 2, 1)}, {dim3(8, 1, 1), dim3(8, 1, 1)},
                        {dim3(2, 3, 4), dim3(1, 1, 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE("grid " + std::to_string(c.grid.x) + "x" + std::to_string(c.grid.y) + "x" +
                 std::to_string(c.grid.z) + " cluster " + std::to_string(c.shape.x) + "x" +
                 std::to_string(c.shape.y) + "x" + std::to_string(c.shape.z));
    std::vector<ClusterRecord> out(c.grid.x * c.grid.y * c.grid.z);
    run_clean(cluster_of(c.shape), record_cluster_registers, c.grid, dim3(64), 0, out.data());
    expect_cluster_registers(out, c.grid, c.shape);
  }
}

TEST(ClusterRegisters, ALaunchWithoutAShapeRunsClustersOfOne) {
  const dim3 grid(3, 2, 1);
  std::vector<ClusterRecord> out(6);
  run_clean(vesk::platform::LaunchOptions{}, record_cluster_registers, grid, dim3(32), 0,
            out.data());
  expect_cluster_registers(out, grid, dim3(1, 1, 1));
}

bool explicit_flag = false;
void record_explicit() {
  if (threadIdx.x == 0 && blockIdx.x == 0) explicit_flag = vsim::is_explicit_cluster();
}

TEST(ClusterRegisters, TheKernelAttributeGivesTheShapeWhenTheLaunchHasNone) {
  ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(record_explicit),
                                     cudaFuncAttributeRequiredClusterWidth, 2),
            cudaSuccess);
  ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(record_explicit),
                                     cudaFuncAttributeRequiredClusterHeight, 1),
            cudaSuccess);
  ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(record_explicit),
                                     cudaFuncAttributeRequiredClusterDepth, 1),
            cudaSuccess);
  run_clean(vesk::platform::LaunchOptions{}, record_explicit, dim3(4), dim3(32), 0);
  EXPECT_TRUE(explicit_flag);
  // Its shape is the kernel's: a grid that is not a multiple of it is refused.
  EXPECT_EQ(vesk::platform::launch_ex(record_explicit, "k", vesk::platform::LaunchOptions{},
                                      dim3(3), dim3(32), 0, nullptr),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(vsim::get_last_error(), cudaErrorInvalidClusterSize);
  // A launch attribute naming another shape than the kernel's is refused.
  EXPECT_EQ(vesk::platform::launch_ex(record_explicit, "k", cluster_of(dim3(4)), dim3(4),
                                      dim3(32), 0, nullptr),
            cudaErrorInvalidClusterSize);
  // The same launch of a kernel without the attribute is no explicit cluster.
  explicit_flag = true;
  for (cudaFuncAttribute a : {cudaFuncAttributeRequiredClusterWidth,
                              cudaFuncAttributeRequiredClusterHeight,
                              cudaFuncAttributeRequiredClusterDepth})
    ASSERT_EQ(vsim::func_set_attribute(reinterpret_cast<const void*>(record_explicit), a, 0),
              cudaSuccess);
  run_clean(vesk::platform::LaunchOptions{}, record_explicit, dim3(4), dim3(32), 0);
  EXPECT_FALSE(explicit_flag);
}

void noop_kernel() {}

TEST(ClusterLaunch, ShapesTheRuntimeRefuses) {
  const void* key = reinterpret_cast<const void*>(noop_kernel);
  struct Case {
    const char* what;
    dim3 grid, shape;
    bool non_portable;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"grid x not a multiple", dim3(3), dim3(2), false, cudaErrorInvalidClusterSize},
      {"grid y not a multiple", dim3(2, 3), dim3(1, 2), false, cudaErrorInvalidClusterSize},
      {"grid z not a multiple", dim3(2, 2, 3), dim3(1, 1, 2), false, cudaErrorInvalidClusterSize},
      {"a zero dimension", dim3(2), dim3(2, 0, 1), false, cudaErrorInvalidClusterSize},
      {"9 CTAs without the non-portable attribute", dim3(9), dim3(9), false,
       cudaErrorInvalidClusterSize},
      {"8 CTAs (portable)", dim3(16), dim3(8), false, cudaSuccess},
      {"16 CTAs with the non-portable attribute", dim3(16), dim3(16), true, cudaSuccess},
      {"17 CTAs even with the non-portable attribute", dim3(17), dim3(17), true,
       cudaErrorInvalidClusterSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeNonPortableClusterSizeAllowed,
                                       c.non_portable ? 1 : 0),
              cudaSuccess);
    vsim::reset_device();
    EXPECT_EQ(vesk::platform::launch_ex(noop_kernel, "k", cluster_of(c.shape), c.grid, dim3(32), 0,
                                        nullptr),
              c.expected);
    EXPECT_EQ(vsim::get_last_error(), c.expected);
  }
  ASSERT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeNonPortableClusterSizeAllowed, 0),
            cudaSuccess);
  EXPECT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeRequiredClusterWidth, 17),
            cudaErrorInvalidValue);
  EXPECT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeNonPortableClusterSizeAllowed, 2),
            cudaErrorInvalidValue);

  // An attribute the simulated device does not model is refused, not ignored.
  cudaLaunchAttribute attr{};
  attr.id = cudaLaunchAttributeCooperative;
  attr.val.cooperative = 1;
  const cudaLaunchConfig_t config{dim3(1), dim3(32), 0, nullptr, &attr, 1};
  EXPECT_EQ(vsim::launch_kernel_ex(config, noop_kernel), cudaErrorNotSupported);
  EXPECT_EQ(vsim::get_last_error(), cudaErrorNotSupported);
}

// ---------------------------------------------------------------- co-scheduling and DSMEM

// Every CTA writes a word derived from its rank into slot `rank` of every CTA's shared memory
// (remote stores), meets the cluster barrier, then checks every slot of its own memory and reads
// back slot `rank` of every peer (remote loads). Only CTAs that run at the same time can pass.
constexpr int kSlotBytes = 8;

std::uint64_t slot_value(std::uint32_t writer, std::uint32_t cluster_linear) {
  return (std::uint64_t{cluster_linear} << 32) | (0xA5000000u + writer);
}

void all_to_all(int* errors) {
  const std::uint32_t rank = arch::cluster_ctarank(), n = arch::cluster_nctarank();
  const uint3 cid = arch::clusterid(), ncl = arch::nclusterid();
  const std::uint32_t cluster_linear = cid.x + ncl.x * (cid.y + ncl.y * cid.z);
  const std::uint32_t base = smem_base_addr();
  if (threadIdx.x < n) {
    const std::uint32_t peer = threadIdx.x;
    arch::st_shared_cluster(arch::mapa_shared_cluster(base + rank * kSlotBytes, peer),
                            slot_value(rank, cluster_linear));
  }
  arch::cluster_arrive();
  arch::cluster_wait();
  if (threadIdx.x < n) {
    const std::uint32_t writer = threadIdx.x;
    std::uint64_t mine;
    std::memcpy(&mine, arch::dynamic_smem() + writer * kSlotBytes, sizeof mine);
    if (mine != slot_value(writer, cluster_linear)) ++errors[blockIdx.x];
    const std::uint64_t theirs = arch::ld_shared_cluster<std::uint64_t>(
        arch::mapa_shared_cluster(base + rank * kSlotBytes, writer));
    if (theirs != slot_value(rank, cluster_linear)) ++errors[blockIdx.x];
  }
  // Peers read this CTA's memory until they pass this barrier: no CTA exits before.
  arch::cluster_arrive();
  arch::cluster_wait();
}

TEST(DistributedSharedMemory, EveryCtaOfAClusterReachesEveryPeer) {
  for (unsigned size : {2u, 4u, 8u, 16u}) {
    SCOPED_TRACE("cluster of " + std::to_string(size));
    const void* key = reinterpret_cast<const void*>(all_to_all);
    ASSERT_EQ(vsim::func_set_attribute(key, cudaFuncAttributeNonPortableClusterSizeAllowed,
                                       size > 8 ? 1 : 0),
              cudaSuccess);
    const unsigned blocks = 4 * size;  // several clusters, over several workers
    std::vector<int> errors(blocks, 0);
    run_clean(cluster_of(dim3(size)), all_to_all, dim3(blocks), dim3(96), 1024, errors.data());
    for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(errors[b], 0) << "block " << b;
  }
}

// mapa of an address already mapped to a peer maps its offset; the rank bits of mapa's result
// name the peer, and an own-window address is the CTA's own shared::cluster address.
void mapa_forms(std::uint32_t* out) {
  if (threadIdx.x != 0) return;
  const std::uint32_t base = smem_base_addr(), rank = arch::cluster_ctarank();
  const std::uint32_t to_peer = arch::mapa_shared_cluster(base + 16, rank ^ 1u);
  const std::uint32_t back = arch::mapa_shared_cluster(to_peer, rank);
  arch::st_shared_cluster(back, 0x1234u);  // own memory through a shared::cluster address
  std::uint32_t own;
  std::memcpy(&own, arch::dynamic_smem() + 16, 4);
  out[rank] = own;
  arch::st_shared_cluster(base + 20, 0x5678u);  // a shared::cta address is a cluster address
  std::memcpy(&own, arch::dynamic_smem() + 20, 4);
  out[2 + rank] = own;
  arch::cluster_arrive();
  arch::cluster_wait();
}

TEST(DistributedSharedMemory, MapaFormsAndOwnWindowAddresses) {
  std::vector<std::uint32_t> out(4, 0);
  // Thread 0 alone arrives: the other threads exit at once, which counts as their arrival.
  run_clean(cluster_of(dim3(2)), mapa_forms, dim3(2), dim3(64), 256, out.data());
  EXPECT_EQ(out[0], 0x1234u);
  EXPECT_EQ(out[1], 0x1234u);
  EXPECT_EQ(out[2], 0x5678u);
  EXPECT_EQ(out[3], 0x5678u);
}

// ---------------------------------------------------------------- barrier.cluster

// Phases in sequence: in phase p each CTA's thread 0 writes p into every peer's slot; after the
// barrier every CTA sees p from all peers. Warps 2-3 of odd CTAs exit first: an exited thread
// counts as arrived.
void cluster_phases(int phases, int* errors) {
  const std::uint32_t rank = arch::cluster_ctarank(), n = arch::cluster_nctarank();
  const std::uint32_t base = smem_base_addr();
  const int warp = static_cast<int>(threadIdx.x) / kWarp;
  if (rank % 2 == 1 && warp >= 2) return;
  for (int p = 1; p <= phases; ++p) {
    if (threadIdx.x < n)
      arch::st_shared_cluster(arch::mapa_shared_cluster(base + 4 * rank, threadIdx.x),
                              static_cast<std::uint32_t>(p));
    arch::cluster_arrive();
    arch::cluster_wait();
    if (threadIdx.x < n) {
      std::uint32_t v;
      std::memcpy(&v, arch::dynamic_smem() + 4 * threadIdx.x, 4);
      if (v != static_cast<std::uint32_t>(p)) ++errors[blockIdx.x];
    }
    // No CTA may write the next phase's values before every CTA read this phase's.
    arch::cluster_arrive_relaxed();
    arch::cluster_wait();
  }
}

TEST(ClusterBarrier, PhasesOrderRemoteWritesAndExitedThreadsCountAsArrived) {
  std::vector<int> errors(8, 0);
  run_clean(cluster_of(dim3(4)), cluster_phases, dim3(8), dim3(128), 64, 5, errors.data());
  for (int e : errors) EXPECT_EQ(e, 0);
}

enum class BarrierFault {
  kSomeWarpsOnly,      // warp 0 meets the cluster barrier, the other warps __syncthreads
  kArriveTwice,        // a second arrive before the wait
  kWaitWithoutArrive,  // a wait with no arrive before it
  kDivergedWarp,       // the two halves of warp 0 arrive from different call sites
};

volatile int divergence_sink = 0;

void cluster_barrier_fault(BarrierFault fault) {
  const int warp = static_cast<int>(threadIdx.x) / kWarp;
  switch (fault) {
    case BarrierFault::kSomeWarpsOnly:
      if (warp == 0) {
        arch::cluster_arrive();
        arch::cluster_wait();
      }
      __syncthreads();
      break;
    case BarrierFault::kArriveTwice:
      arch::cluster_arrive();
      arch::cluster_arrive();
      arch::cluster_wait();
      break;
    case BarrierFault::kWaitWithoutArrive:
      arch::cluster_wait();
      break;
    case BarrierFault::kDivergedWarp:
      // Different stores around the two calls keep the compiler from merging them.
      if (threadIdx.x % kWarp < 16) {
        arch::cluster_arrive();
        divergence_sink = 1;
      } else {
        divergence_sink = 2;
        arch::cluster_arrive();
      }
      arch::cluster_wait();
      break;
  }
}

TEST(ClusterBarrier, MisuseAndPartialArrivalAreReported) {
  struct Case {
    BarrierFault fault;
    cudaError_t expected;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {BarrierFault::kSomeWarpsOnly, cudaErrorLaunchTimeout,
       {"deadlock of the cluster of 2 CTAs", "barrier.cluster.wait",
        "64 of 256 non-exited threads of the cluster arrived",
        "CTA rank 0: 32 of 128; CTA rank 1: 32 of 128", "bar.sync 0 (__syncthreads)"}},
      {BarrierFault::kArriveTwice, cudaErrorIllegalInstruction,
       {"arrives a second time before its barrier.cluster.wait"}},
      {BarrierFault::kWaitWithoutArrive, cudaErrorIllegalInstruction,
       {"waits without a barrier.cluster.arrive"}},
      {BarrierFault::kDivergedWarp, cudaErrorIllegalInstruction,
       {"by a diverged warp", "aligned barrier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    const std::string report = run_faulting(c.expected, cluster_of(dim3(2)),
                                            cluster_barrier_fault, dim3(2), dim3(128), 0, c.fault);
    for (const std::string& part : c.report)
      EXPECT_NE(report.find(part), std::string::npos) << "missing \"" << part << "\" in\n"
                                                      << report;
  }
}

// ---------------------------------------------------------------- DSMEM faults

enum class DsmemFault {
  kNone,               // the reader's peer ends with a cluster barrier
  kReadAfterOwnerExit, // CTA 0 exits at once; CTA 1 then reads its memory
  kRankOutsideCluster, // mapa to rank 2 of a cluster of 2
  kOutsideWindow,      // a peer offset past its dynamic shared memory
  kMisaligned,         // an 8-byte load at a 4-byte boundary
};

void dsmem_fault(DsmemFault fault, std::uint32_t* out) {
  const std::uint32_t rank = arch::cluster_ctarank();
  const std::uint32_t base = smem_base_addr();
  if (threadIdx.x == 0) arch::st_shared<std::uint32_t>(
      reinterpret_cast<std::uint32_t*>(arch::dynamic_smem()), 100 + rank);
  // Every case but the read after the owner's exit keeps both CTAs alive around the access.
  const bool synchronised = fault != DsmemFault::kReadAfterOwnerExit;
  if (synchronised) {
    arch::cluster_arrive();
    arch::cluster_wait();
  }
  if (rank == 1) __syncthreads();  // CTA 1 only: CTA 0 runs on meanwhile
  if (rank == 1 && threadIdx.x == 0) {
    switch (fault) {
      case DsmemFault::kNone:
      case DsmemFault::kReadAfterOwnerExit:
        out[0] = arch::ld_shared_cluster<std::uint32_t>(arch::mapa_shared_cluster(base, 0));
        break;
      case DsmemFault::kRankOutsideCluster:
        out[0] = arch::mapa_shared_cluster(base, 2);
        break;
      case DsmemFault::kOutsideWindow:
        out[0] = arch::ld_shared_cluster<std::uint32_t>(arch::mapa_shared_cluster(base + 256, 0));
        break;
      case DsmemFault::kMisaligned:
        out[0] = static_cast<std::uint32_t>(
            arch::ld_shared_cluster<std::uint64_t>(arch::mapa_shared_cluster(base + 4, 0)));
        break;
    }
  }
  if (synchronised) {
    arch::cluster_arrive();
    arch::cluster_wait();
  }
}

TEST(DistributedSharedMemory, AccessesBreakingTheRulesAreReported) {
  std::vector<std::uint32_t> out(1, 0);
  run_clean(cluster_of(dim3(2)), dsmem_fault, dim3(2), dim3(64), 256, DsmemFault::kNone,
            out.data());
  EXPECT_EQ(out[0], 100u);  // CTA 0's word, read by CTA 1

  struct Case {
    DsmemFault fault;
    cudaError_t expected;
    const char* report;
  };
  const Case cases[] = {
      {DsmemFault::kReadAfterOwnerExit, cudaErrorIllegalAddress,
       "in the shared memory of CTA rank 0 of the cluster, which has exited"},
      {DsmemFault::kRankOutsideCluster, cudaErrorIllegalInstruction,
       "target CTA rank 2 is outside the cluster of 2 CTAs"},
      {DsmemFault::kOutsideWindow, cudaErrorIllegalAddress,
       "is outside that CTA's dynamic shared memory of 256 bytes"},
      {DsmemFault::kMisaligned, cudaErrorMisalignedAddress, "is not 8-byte aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const std::string report = run_faulting(c.expected, cluster_of(dim3(2)), dsmem_fault, dim3(2),
                                            dim3(64), 256, c.fault, out.data());
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_NE(report.find("block (1,0,0) thread (0,0,0)"), std::string::npos) << report;
  }
}

// ---------------------------------------------------------------- multicast and remote arrives

using vesk_test::LandingSetting;
constexpr std::uint64_t kLandingSeed = 7;  // the random landings' seed


// A 2-D tensor of 16-bit values v(row, col) = row * 64 + col; a box is 64 columns x 8 rows
// (1024 bytes, no swizzle) at row kBoxRow.
constexpr int kTensorCols = 64, kTensorRows = 32, kBoxRows = 8, kBoxRow = 8;
constexpr std::uint32_t kBoxBytes = kTensorCols * kBoxRows * 2;
constexpr std::uint32_t kBarrierOffset = 0, kBoxOffset = 1024;
constexpr std::uint32_t kMulticastSmem = kBoxOffset + kBoxBytes;

struct MulticastRecord {
  std::uint16_t box[kTensorCols * kBoxRows];
  vsim::MbarrierView barrier;
};

// Every CTA initialises its barrier; the CTAs of the mask arm it for one box; CTA `issuer` sends
// the box to the mask; the CTAs of the mask wait for it. Every CTA records its box bytes and its
// barrier.
void multicast_box(const __grid_constant__ CUtensorMap map, std::uint16_t mask, int issuer,
                   MulticastRecord* out) {
  const std::uint32_t rank = arch::cluster_ctarank();
  const std::uint32_t smem = smem_base_addr();
  const bool in_mask = (mask >> rank) & 1u;
  if (threadIdx.x == 0) {
    arch::mbarrier_init(smem + kBarrierOffset, 1);
    arch::fence_mbarrier_init_cluster();
  }
  arch::cluster_arrive();
  arch::cluster_wait();
  if (threadIdx.x == 0) {
    if (static_cast<int>(rank) == issuer) {
      const int coords[2] = {0, kBoxRow};
      arch::bulk_tensor_g2s_multicast<2>(smem + kBoxOffset, &map, coords, smem + kBarrierOffset,
                                         mask);
    }
    // A peer's copy may complete its bytes before this expect-tx: the count goes negative while
    // the arrival is pending, which the phase allows.
    if (in_mask) {
      (void)arch::mbarrier_arrive_expect_tx(smem + kBarrierOffset, kBoxBytes);
      arch::mbarrier_wait_parity(smem + kBarrierOffset, 0);
    }
    std::memcpy(out[rank].box, arch::dynamic_smem() + kBoxOffset, kBoxBytes);
    out[rank].barrier = vsim::mbarrier_view(smem + kBarrierOffset);
  }
  arch::cluster_arrive();
  arch::cluster_wait();
}

CUtensorMap tensor_map_of(std::vector<std::uint16_t>& tensor) {
  CUtensorMap map{};
  const cuuint64_t dims[2] = {kTensorCols, kTensorRows};
  const cuuint64_t strides[1] = {kTensorCols * 2};
  const cuuint32_t box[2] = {kTensorCols, kBoxRows};
  const cuuint32_t element_strides[2] = {1, 1};
  EXPECT_EQ(vesk::platform::encode_tensor_map_tiled(
                &map, CU_TENSOR_MAP_DATA_TYPE_UINT16, 2, tensor.data(), dims, strides, box,
                element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE,
                CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS);
  return map;
}

TEST(Multicast, LandsTheBoxInEveryCtaOfTheMaskAndCompletesEachBarrier) {
  constexpr int kCtas = 4;
  std::vector<std::uint16_t> tensor(kTensorCols * kTensorRows);
  for (std::size_t i = 0; i < tensor.size(); ++i) tensor[i] = static_cast<std::uint16_t>(i);
  const CUtensorMap map = tensor_map_of(tensor);
  const vesk::platform::DeviceBuffers buffers{{"tensor", tensor}};
  struct Case {
    std::uint16_t mask;
    int issuer;
  };
  const Case cases[] = {{0xF, 0}, {0x6, 0}, {0x8, 3}, {0x5, 2}, {0x1, 1}};
  for (vsim::AsyncCopyLanding landing :
       {vsim::AsyncCopyLanding::kAtWait, vsim::AsyncCopyLanding::kAtIssue,
        vsim::AsyncCopyLanding::kRandom}) {
    const LandingSetting setting(landing, kLandingSeed);
    for (const Case& c : cases) {
      SCOPED_TRACE("mask " + std::to_string(c.mask) + " issuer " + std::to_string(c.issuer) +
                   " landing " + std::to_string(static_cast<int>(landing)));
      std::vector<MulticastRecord> out(kCtas);
      run_clean(cluster_of(dim3(kCtas)), multicast_box, dim3(kCtas), dim3(32), kMulticastSmem,
                map, c.mask, c.issuer, out.data());
      for (int r = 0; r < kCtas; ++r) {
        SCOPED_TRACE("CTA rank " + std::to_string(r));
        const bool in_mask = (c.mask >> r) & 1u;
        int wrong = 0;
        for (int i = 0; i < kTensorCols * kBoxRows; ++i) {
          const std::uint16_t expected =
              in_mask ? static_cast<std::uint16_t>(kBoxRow * kTensorCols + i) : 0xFFFFu;
          wrong += out[r].box[i] != expected ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(out[r].barrier.valid);
        EXPECT_EQ(out[r].barrier.phase, in_mask ? 1u : 0u);
        EXPECT_EQ(out[r].barrier.tx_count, 0);
        EXPECT_EQ(out[r].barrier.pending, 1u);
        EXPECT_EQ(out[r].barrier.copies_in_flight, 0);
      }
    }
  }
}

// Every CTA's thread 0 arrives on the barrier of every CTA of the cluster (its own through a
// shared::cluster address too); a barrier of count 4 completes with the four arrivals.
void remote_arrives(std::uint64_t* phases) {
  const std::uint32_t rank = arch::cluster_ctarank(), n = arch::cluster_nctarank();
  const std::uint32_t bar = smem_base_addr();
  if (threadIdx.x == 0) arch::mbarrier_init(bar, n);
  arch::cluster_arrive();
  arch::cluster_wait();
  if (threadIdx.x == 0) {
    for (std::uint32_t peer = 0; peer < n; ++peer)
      arch::mbarrier_arrive_cluster(arch::mapa_shared_cluster(bar, (rank + peer) % n));
    arch::mbarrier_wait_parity(bar, 0);
    phases[rank] = vsim::mbarrier_view(bar).phase;
  }
  arch::cluster_arrive();
  arch::cluster_wait();
}

TEST(Multicast, RemoteArrivesCountOnThePeersBarrier) {
  std::vector<std::uint64_t> phases(4, 0);
  run_clean(cluster_of(dim3(4)), remote_arrives, dim3(4), dim3(32), 64, phases.data());
  for (std::uint64_t p : phases) EXPECT_EQ(p, 1u);
}

enum class MulticastFault {
  kMaskOutsideCluster,  // bit 2 in a cluster of 2
  kEmptyMask,
  kDestinationExited,   // CTA 1 exits before CTA 0's copy to both
  kRemoteArriveExited,  // CTA 1 exits before CTA 0's arrive on its barrier
  kMisalignedInPeer,    // a destination off the 128-byte alignment, sent to CTA 1 only
};

void multicast_fault(const __grid_constant__ CUtensorMap map, MulticastFault fault) {
  const std::uint32_t rank = arch::cluster_ctarank();
  const std::uint32_t smem = smem_base_addr();
  if (threadIdx.x == 0) arch::mbarrier_init(smem + kBarrierOffset, 1);
  arch::cluster_arrive();
  arch::cluster_wait();
  if (rank != 0) {
    if (fault == MulticastFault::kMisalignedInPeer) {  // CTA 1 stays until CTA 0's copy
      arch::cluster_arrive();
      arch::cluster_wait();
    }
    return;
  }
  __syncthreads();  // CTA 1 runs on meanwhile
  if (threadIdx.x != 0) return;
  const int coords[2] = {0, kBoxRow};
  switch (fault) {
    case MulticastFault::kMaskOutsideCluster:
      arch::bulk_tensor_g2s_multicast<2>(smem + kBoxOffset, &map, coords, smem + kBarrierOffset,
                                         0x5);
      break;
    case MulticastFault::kEmptyMask:
      arch::bulk_tensor_g2s_multicast<2>(smem + kBoxOffset, &map, coords, smem + kBarrierOffset,
                                         0x0);
      break;
    case MulticastFault::kDestinationExited:
      arch::bulk_tensor_g2s_multicast<2>(smem + kBoxOffset, &map, coords, smem + kBarrierOffset,
                                         0x3);
      break;
    case MulticastFault::kRemoteArriveExited:
      arch::mbarrier_arrive_cluster(arch::mapa_shared_cluster(smem + kBarrierOffset, 1));
      break;
    case MulticastFault::kMisalignedInPeer:
      arch::bulk_tensor_g2s_multicast<2>(smem + kBoxOffset + 16, &map, coords,
                                         smem + kBarrierOffset, 0x2);
      break;
  }
  (void)arch::mbarrier_arrive_expect_tx(smem + kBarrierOffset, kBoxBytes);
  arch::mbarrier_wait_parity(smem + kBarrierOffset, 0);
}

TEST(Multicast, MasksOutsideTheClusterAndExitedDestinationsAreReported) {
  std::vector<std::uint16_t> tensor(kTensorCols * kTensorRows, 1);
  const CUtensorMap map = tensor_map_of(tensor);
  const vesk::platform::DeviceBuffers buffers{{"tensor", tensor}};
  struct Case {
    MulticastFault fault;
    cudaError_t expected;
    const char* report;
  };
  const Case cases[] = {
      {MulticastFault::kMaskOutsideCluster, cudaErrorIllegalInstruction,
       ".multicast::cluster: the CTA mask 0x5 names CTA rank 2, outside the cluster of 2 CTAs"},
      {MulticastFault::kEmptyMask, cudaErrorIllegalInstruction, "the CTA mask 0x0 names no CTA"},
      {MulticastFault::kDestinationExited, cudaErrorIllegalAddress,
       "in the shared memory of CTA rank 1 of the cluster, which has exited"},
      {MulticastFault::kRemoteArriveExited, cudaErrorIllegalAddress,
       "mbarrier.arrive.release.cluster.shared::cluster.b64: shared::cluster address"},
      // The fault of the copy into CTA 1 is the issuing thread's, in its own block.
      {MulticastFault::kMisalignedInPeer, cudaErrorMisalignedAddress, "is not 128-byte aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const std::string report = run_faulting(c.expected, cluster_of(dim3(2)), multicast_fault,
                                            dim3(2), dim3(64), kMulticastSmem, map, c.fault);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_NE(report.find("block (0,0,0) thread (0,0,0)"), std::string::npos) << report;
  }
}

// ---------------------------------------------------------------- dependent launches

// The primary writes out[i] = i + 1 for its part of the buffer, then lets its dependents start.
void primary_writes(std::uint32_t* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) arch::st_global(out + i, static_cast<std::uint32_t>(i + 1));
  arch::griddep_launch_dependents();
}

enum class DependentRead {
  kAfterWait,         // griddepcontrol.wait, then the read
  kBeforeWait,        // the read, then griddepcontrol.wait
  kNeverWaits,        // no griddepcontrol.wait at all
  kUnrelatedBefore,   // before the wait, a read of memory the primary did not write
  kCopyBeforeWait,    // a cp.async from the primary's output before the wait
};

void dependent_reads(const std::uint32_t* in, const std::uint32_t* other, std::uint32_t* sum,
                     int n, DependentRead mode) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  std::uint32_t v = 0;
  switch (mode) {
    case DependentRead::kAfterWait:
      arch::griddep_wait();
      if (i < n) v = arch::ld_global(in + i);
      break;
    case DependentRead::kBeforeWait:
      if (i < n) v = arch::ld_global(in + i);
      arch::griddep_wait();
      break;
    case DependentRead::kNeverWaits:
      if (i < n) v = arch::ld_global(in + i);
      break;
    case DependentRead::kUnrelatedBefore:
      if (i < n) v = arch::ld_global(other + i);
      arch::griddep_wait();
      if (i < n) v = arch::ld_global(in + i);
      break;
    case DependentRead::kCopyBeforeWait:
      if (threadIdx.x == 0) {
        arch::cp_async_16(smem_base_addr(), in + blockIdx.x * blockDim.x);
        arch::cp_async_commit();
        arch::cp_async_wait<0>();
      }
      arch::griddep_wait();
      if (i < n) v = arch::ld_global(in + i);
      break;
  }
  if (i < n) arch::st_global(sum + i, v * 2);
}

TEST(DependentLaunch, ReadsOfThePrecedingGridBeforeTheWaitAreReportedInTheStressMode) {
  constexpr int kN = 1000, kThreads = 128, kBlocks = (kN + kThreads - 1) / kThreads;
  std::vector<std::uint32_t> in(kBlocks * kThreads, 0), other(kN, 5), sum(kN, 0);
  const vesk::platform::DeviceBuffers buffers{{"in", in}, {"other", other}, {"sum", sum}};
  vesk::platform::LaunchOptions dependent;
  dependent.programmatic_stream_serialization = true;
  struct Case {
    DependentRead mode;
    vsim::AsyncCopyLanding landing;
    bool dependent;
    bool faults;
  };
  const Case cases[] = {
      {DependentRead::kAfterWait, vsim::AsyncCopyLanding::kRandom, true, false},
      {DependentRead::kUnrelatedBefore, vsim::AsyncCopyLanding::kRandom, true, false},
      {DependentRead::kBeforeWait, vsim::AsyncCopyLanding::kRandom, true, true},
      {DependentRead::kNeverWaits, vsim::AsyncCopyLanding::kRandom, true, true},
      {DependentRead::kCopyBeforeWait, vsim::AsyncCopyLanding::kRandom, true, true},
      // Without the attribute the stream orders the launches: the early read is right.
      {DependentRead::kBeforeWait, vsim::AsyncCopyLanding::kRandom, false, false},
      // Outside the stress mode nothing is recorded, nothing checked.
      {DependentRead::kBeforeWait, vsim::AsyncCopyLanding::kAtWait, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + " landing " +
                 std::to_string(static_cast<int>(c.landing)) + " dependent " +
                 std::to_string(c.dependent));
    const LandingSetting landing(c.landing, kLandingSeed);
    std::fill(sum.begin(), sum.end(), 0u);
    run_clean(vesk::platform::LaunchOptions{}, primary_writes, dim3(kBlocks), dim3(kThreads), 0,
              in.data(), kN);
    vesk::platform::LaunchOptions options;
    options.programmatic_stream_serialization = c.dependent;
    if (c.faults) {
      const std::string report =
          run_faulting(cudaErrorLaunchFailure, options, dependent_reads, dim3(kBlocks),
                       dim3(kThreads), 64, in.data(), other.data(), sum.data(), kN, c.mode);
      EXPECT_NE(report.find("before the thread's griddepcontrol.wait"), std::string::npos)
          << report;
      EXPECT_NE(report.find("written by the preceding grid (cluster test kernel)"),
                std::string::npos)
          << report;
    } else {
      run_clean(options, dependent_reads, dim3(kBlocks), dim3(kThreads), 64, in.data(),
                other.data(), sum.data(), kN, c.mode);
      for (int i = 0; i < kN; ++i) ASSERT_EQ(sum[i], 2u * (i + 1)) << i;
    }
  }
}

// The dependent's own stores before the wait must not overlap the preceding grid's either (the
// preceding grid may still write them); a store elsewhere is fine.
void dependent_stores_early(std::uint32_t* target, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) arch::st_global(target + i, 9u);
  arch::griddep_wait();
}

TEST(DependentLaunch, StoresBeforeTheWaitIntoThePrecedingGridsOutputAreReported) {
  constexpr int kN = 256;
  std::vector<std::uint32_t> in(kN, 0), other(kN, 0);
  const vesk::platform::DeviceBuffers buffers{{"in", in}, {"other", other}};
  const LandingSetting landing(vsim::AsyncCopyLanding::kRandom, kLandingSeed);
  vesk::platform::LaunchOptions dependent;
  dependent.programmatic_stream_serialization = true;
  run_clean(vesk::platform::LaunchOptions{}, primary_writes, dim3(2), dim3(128), 0, in.data(),
            kN);
  run_clean(dependent, dependent_stores_early, dim3(2), dim3(128), 0, other.data(), kN);
  run_clean(vesk::platform::LaunchOptions{}, primary_writes, dim3(2), dim3(128), 0, in.data(),
            kN);
  const std::string report = run_faulting(cudaErrorLaunchFailure, dependent,
                                          dependent_stores_early, dim3(2), dim3(128), 0,
                                          in.data(), kN);
  EXPECT_NE(report.find("global store"), std::string::npos) << report;
}

// The launch log keeps the most recent launches, oldest first, each with its configuration and
// whether it is a dependent launch; a launch refused at launch time is not in it.
TEST(LaunchLog, KeepsTheMostRecentLaunchesWithTheirAttributes) {
  constexpr int kN = 256, kExtra = 3;
  std::vector<std::uint32_t> out(kN, 0);
  const vesk::platform::DeviceBuffers buffers{{"out", out}};
  vesk::platform::LaunchOptions dependent;
  dependent.programmatic_stream_serialization = true;
  const auto is_dependent = [](int i) { return i % 2 == 1; };
  for (int i = 0; i < int(vsim::kLaunchLogSize) + kExtra; ++i) {
    run_clean(is_dependent(i) ? dependent : vesk::platform::LaunchOptions{}, primary_writes,
              dim3(1 + i % 3), dim3(128), 16 * i, out.data(), kN);
  }
  EXPECT_EQ(vesk::platform::launch_ex(primary_writes, "refused", dependent, dim3(1), dim3(2048),
                                      0, nullptr, out.data(), kN),
            cudaErrorInvalidConfiguration);
  (void)vsim::get_last_error();
  const std::vector<vsim::LaunchRecord> log = vsim::recent_launches();
  ASSERT_EQ(log.size(), vsim::kLaunchLogSize);
  for (std::size_t k = 0; k < log.size(); ++k) {
    const int i = int(k) + kExtra;
    SCOPED_TRACE("launch " + std::to_string(i));
    EXPECT_EQ(log[k].kernel_name, "cluster test kernel");
    EXPECT_EQ(log[k].grid.x, unsigned(1 + i % 3));
    EXPECT_EQ(log[k].block.x, 128u);
    EXPECT_EQ(log[k].dynamic_smem, std::size_t(16 * i));
    EXPECT_EQ(log[k].programmatic_stream_serialization, is_dependent(i));
  }
}

}  // namespace
