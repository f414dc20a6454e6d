// Thread block clusters: the special registers, barrier.cluster and distributed shared memory
// (see vsim/cluster.h). The CTAs of a cluster run on one worker (scheduler.cpp), so a peer's
// state is plain memory of the same OS thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "block.h"
#include "hopper_async_internal.h"
#include "hopper_internal.h"
#include "vsim/cluster.h"
#include "vsim/hopper_async.h"

namespace vsim {
namespace detail {
namespace {

// Implements the cluster barrier and the access of threads to the shared memory of other CTAs in
// their cluster. The barrier is a set of counters in the ClusterState that the cluster's blocks
// share: an arrival or a thread exit raises a count, a full count advances the generation, and a
// waiting fiber resumes once the generation differs from the phase it arrived in. Cluster
// addresses pack a flag, a CTA rank and a window offset; loads, stores, remote mbarrier arrivals
// and multicast copies pass through resolve_shared_cluster, which checks them before a host
// pointer is used. Operations that must run as if on a peer borrow its block through
// with_cluster_cta.
constexpr const char* kArrive = "barrier.cluster.arrive.aligned";
constexpr const char* kWait = "barrier.cluster.wait.aligned";
constexpr const char* kMapa = "mapa.shared::cluster.u32";

// Inside with_cluster_cta this is the peer's block, because the thread's state.block is swapped
// for the duration of the call.
BlockState& this_block(const char* what) { return *checked_current_thread(what).state.block; }

[[noreturn]] void misuse(const std::string& report) {
  device_fault(cudaErrorIllegalInstruction, report);
}

// The new generation releases the waiters, and the cleared call sites let the next phase use
// another arrive instruction. exited_threads is kept, since an exited thread counts in all later
// phases too.
void complete_phase(ClusterState& c) {
  c.arrived = 0;
  ++c.generation;
  for (int r = 0; r < c.size; ++r) {
    c.arrived_in[r] = 0;
    for (const void*& s : c.site[r]) s = nullptr;
  }
}

// With 64 threads, 60 arrivals and 4 exits complete the phase. The test for a nonzero arrival
// count keeps exits alone from completing a phase that nobody entered.
void complete_if_done(ClusterState& c) {
  if (c.arrived > 0 && c.arrived + c.exited_threads == c.total_threads) complete_phase(c);
}

std::string hex(std::uint64_t v) { return hopper_detail::hex(v); }

}  // namespace

// Moves an exiting thread from the arrived to the exited count, so that it is not counted twice.
// If 63 of 64 threads arrived and one of them exits without waiting, the counts become 62 arrived
// and 1 exited, and the phase still needs the last thread.
void cluster_retire_thread(Thread& t) {
  BlockState& b = *t.state.block;
  ClusterState& c = *b.cluster;
  // An arrival of an older phase was already cleared by complete_phase, so taking it off here
  // would corrupt the count of the running one.
  if (t.cluster_arrived && t.cluster_phase == c.generation) {  // now counted as exited
    --c.arrived;
    --c.arrived_in[b.cluster_rank];
  }
  ++c.exited_threads;
  // The exit may be what the other threads were waiting for, so completion is tested here as well
  // as on arrival.
  complete_if_done(c);
}

std::string describe_cluster_barrier(const ClusterState& c) {
  if (c.arrived == 0) return "  barrier.cluster: no phase running";
  std::string text = "  barrier.cluster: " + std::to_string(c.arrived) + " of " +
                     std::to_string(c.total_threads - c.exited_threads) +
                     " non-exited threads of the cluster arrived (";
  for (int r = 0; r < c.size; ++r) {
    const BlockState& b = *c.ctas[r];
    int live = 0;
    for (const Thread& t : b.threads) live += t.context ? 1 : 0;
    if (r > 0) text += "; ";
    text += "CTA rank " + std::to_string(r) + ": " + std::to_string(c.arrived_in[r]) + " of " +
            std::to_string(live);
  }
  return text + ")";
}

}  // namespace detail

// ---------------------------------------------------------------- special registers
std::uint32_t cluster_ctarank() {
  return static_cast<std::uint32_t>(detail::this_block("%cluster_ctarank").cluster_rank);
}

std::uint32_t cluster_nctarank() {
  return static_cast<std::uint32_t>(detail::this_block("%cluster_nctarank").cluster->size);
}

uint3 cluster_ctaid() { return detail::this_block("%cluster_ctaid").cluster_ctaid; }

uint3 cluster_nctaid() {
  const dim3 c = detail::this_block("%cluster_nctaid").job->cluster;
  return uint3{c.x, c.y, c.z};
}

uint3 clusterid() { return detail::this_block("%clusterid").cluster_id; }

// Counts clusters per axis by integer division: a grid of 8x4x1 with clusters of 2x2x1 gives
// 4x2x1.
uint3 nclusterid() {
  const detail::LaunchJob& job = *detail::this_block("%nclusterid").job;
  return uint3{job.grid.x / job.cluster.x, job.grid.y / job.cluster.y,
               job.grid.z / job.cluster.z};
}

bool is_explicit_cluster() {
  return detail::this_block("%is_explicit_cluster").job->explicit_cluster;
}

// ---------------------------------------------------------------- barrier.cluster
// Each entry point takes its caller's return address as the identity of the instruction.
void barrier_cluster_arrive() {
  const void* site = __builtin_return_address(0);
  detail::Thread& t = detail::checked_current_thread(detail::kArrive);
  BlockState& b = *t.state.block;
  detail::ClusterState& c = *b.cluster;
  // The flag is cleared only by the wait, so a second arrival faults even if the first one's phase
  // has completed meanwhile.
  if (t.cluster_arrived)
    detail::misuse(std::string(detail::kArrive) +
                   ": the thread arrives a second time before its barrier.cluster.wait");
  // The first lane of the warp to arrive in a phase records its call site, and the later lanes
  // must match it.
  const void*& warp_site = c.site[b.cluster_rank][t.state.warp];
  if (warp_site == nullptr) {
    warp_site = site;
  } else if (warp_site != site) {
    detail::misuse(std::string(detail::kArrive) + " (call site " +
                   hopper_detail::site_text(site) + ") by a diverged warp: other lanes of warp " +
                   std::to_string(t.state.warp) + " arrived from call site " +
                   hopper_detail::site_text(warp_site) +
                   " (an aligned barrier must be the same instruction for the whole warp)");
  }
  t.cluster_arrived = true;
  // The phase must be stored before complete_if_done: the last arrival advances the generation
  // within this call, and a phase read afterwards would make this thread wait for the next one.
  t.cluster_phase = c.generation;
  ++c.arrived;
  ++c.arrived_in[b.cluster_rank];
  detail::complete_if_done(c);
}

void barrier_cluster_wait() {
  detail::Thread& t = detail::checked_current_thread(detail::kWait);
  detail::ClusterState& c = *t.state.block->cluster;
  if (!t.cluster_arrived)
    detail::misuse(std::string(detail::kWait) +
                   ": the thread waits without a barrier.cluster.arrive before it");
  // The phase is copied and the flag dropped before blocking, so the thread can arrive again once
  // it resumes. If the phase completed between arrive and wait, the condition below already holds.
  const std::uint64_t phase = t.cluster_phase;
  t.cluster_arrived = false;
  // Both functions live in this frame, which stays in place while the fiber is blocked; the
  // scheduler holds only pointers to them.
  const std::function<bool()> ready = [&c, phase] { return c.generation != phase; };
  const std::function<std::string()> describe = [&c] {
    return std::string(detail::kWait) + " (" + detail::describe_cluster_barrier(c).substr(2) +
           ")";
  };
  block_until(ready, describe);
}

// ---------------------------------------------------------------- distributed shared memory
namespace {

// The CTA and offset of a shared::cluster address; faults name the instruction.
struct Resolved {
  BlockState* cta;
  std::uint32_t rank;
  std::uint32_t offset;
};

// An address without the cluster flag means the caller's own CTA and keeps its value as the
// offset, with no range check here.
Resolved resolve(const char* instruction, std::uint32_t address) {
  BlockState& self = detail::this_block(instruction);
  detail::ClusterState& c = *self.cluster;
  if ((address & vsim::kClusterAddressFlag) == 0)
    return Resolved{&self, static_cast<std::uint32_t>(self.cluster_rank), address};
  const std::uint32_t rank = (address >> kClusterRankShift) & kClusterRankMask;
  // The bits from kClusterRankShift + 6 upwards must equal those of the bare flag, so a stray high
  // bit faults instead of being dropped. The rank test guards the index into ctas below.
  if (address >> (kClusterRankShift + 6) != (kClusterAddressFlag >> (kClusterRankShift + 6)) ||
      rank >= static_cast<std::uint32_t>(c.size))
    hopper_detail::fault(cudaErrorIllegalAddress, instruction,
                         "shared::cluster address " + detail::hex(address) +
                             " names CTA rank " + std::to_string(rank) +
                             ", outside the cluster of " + std::to_string(c.size) + " CTAs");
  return Resolved{c.ctas[rank], rank, address & kClusterOffsetMask};
}

}  // namespace

// Remapping an address that is already a cluster address replaces its rank and keeps its offset:
// offset 0x40 of rank 1, mapped to rank 3, becomes offset 0x40 of rank 3.
std::uint32_t mapa_shared_cluster(std::uint32_t shared_address, std::uint32_t rank) {
  BlockState& self = detail::this_block(detail::kMapa);
  const int size = self.cluster->size;
  if (rank >= static_cast<std::uint32_t>(size))
    hopper_detail::fault(cudaErrorIllegalInstruction, detail::kMapa,
                         "target CTA rank " + std::to_string(rank) + " is outside the cluster of " +
                             std::to_string(size) + " CTAs");
  const std::uint32_t offset = (shared_address & kClusterAddressFlag) != 0
                                   ? shared_address & kClusterOffsetMask
                                   : shared_address;
  // Can only fire for a plain address, as the other case is already masked. Without it, excess
  // bits would be ORed into the flag and rank of the result.
  if (offset > kClusterOffsetMask)
    hopper_detail::fault(cudaErrorIllegalAddress, detail::kMapa,
                         "shared address " + detail::hex(shared_address) +
                             " is outside the shared window");
  return kClusterAddressFlag | (rank << kClusterRankShift) | offset;
}

// Checks in order the rank, that the CTA still runs, the alignment and the range. align must not
// be zero, as it is a divisor.
ClusterTarget resolve_shared_cluster(const char* instruction, std::uint32_t cluster_address,
                                     std::uint32_t bytes, std::uint32_t align) {
  const Resolved r = resolve(instruction, cluster_address);
  const BlockState& cta = *r.cta;
  if (cta.unfinished == 0)
    hopper_detail::fault(cudaErrorIllegalAddress, instruction,
                         "shared::cluster address " + detail::hex(cluster_address) +
                             " is in the shared memory of CTA rank " + std::to_string(r.rank) +
                             " of the cluster, which has exited (its shared memory is "
                             "released: end a kernel that peers access with a cluster barrier)");
  if (r.offset % align != 0)
    hopper_detail::fault(cudaErrorMisalignedAddress, instruction,
                         "shared::cluster address " + detail::hex(cluster_address) + " is not " +
                             std::to_string(align) + "-byte aligned");
  // The end is computed in 64 bits so that it cannot wrap. With dynamic memory at 0x100 of 0x40
  // bytes, 8 bytes at 0x138 end at 0x140 and pass, while 8 bytes at 0x140 fault. Offsets below
  // 0x100 fault too, although they lie in the window.
  const std::uint64_t lo = cta.smem_address;
  if (r.offset < lo || std::uint64_t{r.offset} + bytes > lo + cta.smem_size)
    hopper_detail::fault(
        cudaErrorIllegalAddress, instruction,
        "shared::cluster address " + detail::hex(cluster_address) + " (+" +
            std::to_string(bytes) + " bytes, offset " + detail::hex(r.offset) + " in CTA rank " +
            std::to_string(r.rank) + ") is outside that CTA's dynamic shared memory of " +
            std::to_string(cta.smem_size) + " bytes (shared addresses " + detail::hex(lo) + ".." +
            detail::hex(lo + cta.smem_size - 1) + ")");
  // The offset counts from shared address 0, so it is added to the window and not to the start of
  // the dynamic memory.
  return ClusterTarget{cta.window + r.offset, r.rank, r.offset};
}

namespace {
// Runs before the callers narrow the size to 32 bits, which therefore loses nothing. The size then
// also serves as the required alignment.
void check_access_size(const char* instruction, std::size_t bytes) {
  if (bytes != 4 && bytes != 8 && bytes != 16)
    hopper_detail::fault(cudaErrorIllegalInstruction, instruction,
                         "an access of " + std::to_string(bytes) + " bytes (4, 8 or 16)");
}
}  // namespace

void ld_shared_cluster(std::uint32_t cluster_address, void* out, std::size_t bytes) {
  constexpr const char* kLoad = "ld.shared::cluster";
  check_access_size(kLoad, bytes);
  const auto n = static_cast<std::uint32_t>(bytes);
  const ClusterTarget target = resolve_shared_cluster(kLoad, cluster_address, n, n);
  std::memcpy(out, target.pointer, bytes);
}

void st_shared_cluster(std::uint32_t cluster_address, const void* value, std::size_t bytes) {
  constexpr const char* kStore = "st.shared::cluster";
  check_access_size(kStore, bytes);
  const auto n = static_cast<std::uint32_t>(bytes);
  const ClusterTarget target = resolve_shared_cluster(kStore, cluster_address, n, n);
  std::memcpy(target.pointer, value, bytes);
}

// Runs fn at once on the calling fiber, so context need only live until the return. Only the block
// is swapped; the rest of the thread's state stays the caller's. Calls must not nest, since an
// inner one would overwrite home and clear it on return.
void with_cluster_cta(std::uint32_t rank, void (*fn)(void*), void* context) {
  detail::Thread& t = detail::checked_current_thread("a cluster access");
  BlockState* self = t.state.block;
  // A bad rank here is a mistake of the host code and not of the kernel, hence the process abort
  // instead of a device fault. The callers below pass ranks that were already checked.
  if (rank >= static_cast<std::uint32_t>(self->cluster->size)) {
    std::fprintf(stderr, "vsim: with_cluster_cta: rank %u outside the cluster\n", rank);
    std::abort();
  }
  // A fault inside is reported as the calling thread's, in its own block.
  t.home = self;
  t.state.block = self->cluster->ctas[rank];
  // A fault ends the block by an exception, so the thread's own block is restored on that path
  // too. The exception is passed on because it is caught only at the fiber's entry.
  try {
    fn(context);
  } catch (...) {
    t.state.block = self;
    t.home = nullptr;
    throw;
  }
  t.state.block = self;
  t.home = nullptr;
}

}  // namespace vsim

// ---------------------------------------------------------------- cluster forms of the bulk machinery
namespace vsim {
namespace {

std::uint32_t window_offset(std::uint32_t address) {
  return (address & kClusterAddressFlag) != 0 ? address & kClusterOffsetMask : address;
}

struct ArriveContext {
  std::uint32_t bar;
};

// with_cluster_cta takes a plain function pointer, so the lambdas capture nothing and get their
// arguments through such a struct. The box stays owned by the copy that sends it.
struct MulticastContext {
  const char* instruction;
  const hopper_detail::BulkLanding* box;
};

}  // namespace

// The address is resolved first from the caller's side; the arrival then runs in the target CTA
// with the bare window offset, as a local arrival there would.
void mbarrier_arrive_cluster(std::uint32_t cluster_bar) {
  constexpr const char* kRemoteArrive = "mbarrier.arrive.release.cluster.shared::cluster.b64";
  const ClusterTarget target =
      resolve_shared_cluster(kRemoteArrive, cluster_bar, kMbarrierBytes, kMbarrierAlignment);
  ArriveContext context{target.shared_address};
  with_cluster_cta(
      target.rank,
      [](void* c) { (void)mbarrier_arrive(static_cast<ArriveContext*>(c)->bar); }, &context);
}

void cp_async_bulk_tensor_multicast(int rank, std::uint32_t smem_dst, const void* tensor_map,
                                    const std::int32_t* coords, std::uint32_t bar,
                                    std::uint16_t cta_mask, const char* file, int line) {
  const std::string instruction =
      "cp.async.bulk.tensor." + std::to_string(rank) +
      "d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster";
  const BlockState& self = detail::this_block(instruction.c_str());
  const int size = self.cluster->size;
  if (cta_mask == 0)
    hopper_detail::fault(cudaErrorIllegalInstruction, instruction.c_str(),
                         "the CTA mask 0x0 names no CTA");
  // Shifting out the bits of existing ranks leaves only invalid ones. In a cluster of 2, mask 0x6
  // leaves 1 and the report names rank 2, the highest bit set. The zero test above keeps
  // __builtin_clz defined.
  if ((cta_mask >> size) != 0)
    hopper_detail::fault(cudaErrorIllegalInstruction, instruction.c_str(),
                         "the CTA mask " + detail::hex(cta_mask) + " names CTA rank " +
                             std::to_string(31 - __builtin_clz(cta_mask)) +
                             ", outside the cluster of " + std::to_string(size) + " CTAs");
  // Destination and barrier may be given as plain or cluster addresses; any rank in them is
  // dropped, and the same offsets apply in each CTA of the mask.
  const std::uint32_t dst = window_offset(smem_dst), barrier = window_offset(bar);
  // The box is read once; each destination gets its copy, landing as a copy of its own would.
  const hopper_detail::BulkLanding box =
      hopper_detail::read_tensor_box(rank, dst, tensor_map, coords, barrier, file, line);
  // Ranks are served in ascending order, so a fault at one rank comes after the landings of the
  // lower ranks were sent.
  for (int r = 0; r < size; ++r) {
    if (((cta_mask >> r) & 1u) == 0) continue;
    // The destination CTA is alive and the barrier lies in its window.
    (void)resolve_shared_cluster(instruction.c_str(), mapa_shared_cluster(barrier, r),
                                 kMbarrierBytes, kMbarrierAlignment);
    MulticastContext context{instruction.c_str(), &box};
    with_cluster_cta(
        static_cast<std::uint32_t>(r),
        [](void* p) {
          const auto& c = *static_cast<MulticastContext*>(p);
          // Looked up inside the callback, where the calling thread acts in the destination CTA's
          // block.
          BlockState& target = *this_thread().block;
          hopper_detail::check_bulk_target(target, c.instruction, c.box->dst,
                                           static_cast<std::uint32_t>(c.box->bytes.size()),
                                           c.box->bar);
          // Each destination needs its own copy because sending moves the landing away, while the
          // box must stay whole for the next ranks.
          hopper_detail::BulkLanding landing = *c.box;
          // Reports name the multicast form, with the copy's call site.
          const std::size_t site = std::min(landing.what.find(" ("), landing.what.size());
          landing.what = c.instruction + landing.what.substr(site);
          hopper_detail::send_bulk_landing(target, std::move(landing));
        },
        &context);
  }
}

}  // namespace vsim
