// Seeds of the realisations of an ensemble. Realisation i of an ensemble made
// from seeds (s1, s2) has its own two seeds, so that it can be remade alone
// with those seeds and a batch of realisations can be split over machines.
//
// The mixing function: SplitMix64 started from the state s1 * 2^32 + s2; the
// seeds of realisation i (numbered from 1) are its outputs number 2i - 1 and
// 2i, each reduced to 1 + (x mod 2147483646), so they lie in 1 .. 2147483646.
#pragma once

#include <cstdint>
#include <utility>

#include "random/SplitMix64.h"

namespace quarvel {

struct RealisationSeeds {
  int seed1;
  int seed2;
};

// realisation: 1, 2, ...
constexpr RealisationSeeds SeedsOfRealisation(int seed1, int seed2, std::int64_t realisation) {
  const std::uint64_t state = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed1)) << 32) |
                              static_cast<std::uint32_t>(seed2);
  const auto reduce = [](std::uint64_t x) { return static_cast<int>(1 + x % 2147483646u); };
  const auto k = static_cast<std::uint64_t>(realisation);
  return {reduce(SplitMix64Output(state, 2 * k - 1)), reduce(SplitMix64Output(state, 2 * k))};
}

}  // namespace quarvel
