// Whether the warp-specialised kernel runs an even number of query tiles per key head as
// clusters of two CTAs that share each key block through multicast copies. The launcher asks at
// every launch; the operators' module exports the variable's name.
#pragma once

#include <cstdlib>
#include <string_view>

namespace vesk::attention {

// VESK_MLA_CLUSTER_PAIRS=1 in the environment asks for the clusters; any other value, or none,
// runs single CTAs.
inline constexpr const char* kClusterPairsVariable = "VESK_MLA_CLUSTER_PAIRS";

inline bool cluster_pairs_requested() {
  const char* value = std::getenv(kClusterPairsVariable);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace vesk::attention
