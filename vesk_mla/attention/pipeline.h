// The key-block ring of the warp-specialised kernel: kStages stages of one 16-bit key block each,
// every stage cut into three parts with a full and an empty transaction barrier of their own, so
// that a part is refilled as soon as its last reader is done with it.
//
//   part         slabs   read by
//   kValueLow    0..3    the score product, the value product of math warpgroup 0 (columns 0..255)
//   kValueHigh   4..7    the score product, the value product of math warpgroup 1 (columns 256..511)
//   kRope        8       the score product
//
// The producer thread arms a part's full barrier with the part's bytes (arrive.expect_tx) and
// issues one bulk tensor copy per slab onto it; the copies complete the phase. A part's empty
// barrier counts the releases of each of its reading warpgroups, made once the multiplies that
// read it are waited for: one arrival per thread without a cluster; in a cluster whose CTAs
// multicast into each other's stages, one arrival per warp of the reading warpgroups of every CTA
// (each warp releases the part to its own CTA's barrier and, through distributed shared memory,
// to the peers'), since every CTA's copies write the stage of all of them. Ring iteration `it`
// (the key blocks of a plan row counted from 0 in walking order, across its sequences) lives in
// stage it % kStages; its phase parity is (it / kStages) & 1 on both barriers.
#pragma once

#include <cstdint>

#include "arch/arch.h"

namespace vesk::pipeline {

enum KeyPart : int { kValueLow = 0, kValueHigh = 1, kRope = 2 };
constexpr int kParts = 3;

struct PartShape {
  int first_slab;
  int slabs;
  int reading_warpgroups;
};
__host__ __device__ constexpr PartShape part_shape(int part) {
  return part == kValueLow    ? PartShape{0, 4, 2}
         : part == kValueHigh ? PartShape{4, 4, 2}
                              : PartShape{8, 1, 1};
}

// The value part a math warpgroup's value product reads.
__host__ __device__ constexpr KeyPart value_part(int math_warpgroup) {
  return math_warpgroup == 0 ? kValueLow : kValueHigh;
}

// The order in which a block's parts are copied and multiplied in the score product: the rope
// slab first (its only reader is the score product, so it is free first), then the value parts.
__host__ __device__ constexpr KeyPart fill_order(int i) {
  return i == 0 ? kRope : i == 1 ? kValueLow : kValueHigh;
}

constexpr int kBarrierBytes = 8;

template <int kStages_>
struct Ring {
  static constexpr int kStages = kStages_;
  static constexpr int kBarriers = 2 * kStages * kParts;  // full barriers, then empty barriers
  static constexpr int kBytes = kBarriers * kBarrierBytes;

  std::uint32_t barriers;  // shared address of the first full barrier

  __device__ __forceinline__ static int stage(int it) { return it % kStages; }
  __device__ __forceinline__ static std::uint32_t parity(int it) {
    return static_cast<std::uint32_t>(it / kStages) & 1u;
  }
  __device__ __forceinline__ std::uint32_t full(int it, int part) const {
    return barriers + (stage(it) * kParts + part) * kBarrierBytes;
  }
  __device__ __forceinline__ std::uint32_t empty(int it, int part) const {
    return barriers + ((kStages + stage(it)) * kParts + part) * kBarrierBytes;
  }

  // One thread, before any other use. releases_per_warpgroup: the arrivals on a part's empty
  // barrier for each reading warpgroup (of every CTA that copies into the stage).
  __device__ __forceinline__ void init(int releases_per_warpgroup) const {
    for (int s = 0; s < kStages; ++s) {
      for (int part = 0; part < kParts; ++part) {
        arch::mbarrier_init(full(s, part), 1);
        arch::mbarrier_init(empty(s, part),
                            part_shape(part).reading_warpgroups * releases_per_warpgroup);
      }
    }
  }

  // Consumers: the part of iteration it has landed. Producer: it is free (a fresh barrier's
  // preceding phase counts as complete, so the first round passes at once).
  __device__ __forceinline__ void wait_full(int it, int part) const {
    arch::mbarrier_wait_parity(full(it, part), parity(it));
  }
  __device__ __forceinline__ void wait_empty(int it, int part) const {
    arch::mbarrier_wait_parity(empty(it, part), parity(it) ^ 1u);
  }
  // Every thread of a reading warpgroup, once the multiplies that read the part are complete.
  __device__ __forceinline__ void release(int it, int part) const {
    (void)arch::mbarrier_arrive(empty(it, part));
  }
  // The same release on the empty barrier of CTA `rank` of the cluster (its producer's copies
  // write this CTA's stage too). It hands back reads that are complete and publishes nothing,
  // so a CTA-scope release does.
  __device__ __forceinline__ void release_to(int it, int part, std::uint32_t rank) const {
    arch::mbarrier_arrive_cluster_cta(arch::mapa_shared_cluster(empty(it, part), rank));
  }
};

}  // namespace vesk::pipeline
