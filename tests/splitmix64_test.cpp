// SplitMix64 against the first outputs its author published for two seeds
// (an independent reference: ensembles' seeds and particles' streams rest on it).
#include "random/SplitMix64.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace quarvel {
namespace {

TEST(SplitMix64, PublishedFirstOutputs) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 5> outputs;
  };
  const Case cases[] = {
      {0, {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full, 0xF88BB8A8724C81ECull,
           0x1B39896A51A8749Bull}},
      {1234567,
       {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull, 4593380528125082431ull,
        16408922859458223821ull}},
  };
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < c.outputs.size(); ++k) {
      EXPECT_EQ(SplitMix64Output(c.seed, k + 1), c.outputs[k]) << "seed " << c.seed << ", output " << k + 1;
    }
  }
  static_assert(SplitMix64Output(0, 1) == 0xE220A8397B1DCDAFull, "usable in constant expressions");
}

}  // namespace
}  // namespace quarvel
