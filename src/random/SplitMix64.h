// SplitMix64: a 64-bit mixing function whose outputs are independent streams
// for ensembles' seeds and particles' random walks.
#pragma once

#include <cstdint>

namespace quarvel {

// Output number k (from 1) of SplitMix64 started from `state`.
constexpr std::uint64_t SplitMix64Output(std::uint64_t state, std::uint64_t k) {
  std::uint64_t z = state + k * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace quarvel
