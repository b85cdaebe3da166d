/*
 * Pins the random streams, and their scaling to the unit interval, to exact values. Seeding is
 * tested through SetSeed, Next and LastStreamValue, partly on concrete generator types and partly
 * on those CreateGenerator makes. The scaling functions in detail are called directly, since their
 * rounding is delicate only at a few integers that a stream would seldom reach. Known values are
 * compared without tolerance, so a change in the last bit of a deviate fails.
 */
#include <gtest/gtest.h>

#include <memory>

#include "random/RandomNumber.h"

using namespace quarvel;

namespace {

// Seeds a new generator and returns its first deviates, so two calls can be compared as whole
// streams, bit for bit.
template <typename G>
std::vector<double> Stream(int seed, int count) {
  G g;
  g.SetSeed(seed);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(g.Next());
  return out;
}

}  // namespace

TEST(Random, ReferenceValuesAfterSeedOne) {
  struct Expected {
    std::int32_t value;
    float deviate;
  };
  auto check = [](auto generator, std::array<Expected, 3> expected, const char* name) {
    generator.SetSeed(1);
    for (int i = 0; i < 3; ++i) {
      const double d = generator.Next();
      // Read after Next, because it is the integer behind the latest draw.
      EXPECT_EQ(generator.LastStreamValue(), expected[i].value) << name << " draw " << i;
      EXPECT_EQ(d, static_cast<double>(expected[i].deviate)) << name << " draw " << i;
      EXPECT_EQ(static_cast<double>(static_cast<float>(d)), d) << "single-precision value";
    }
  };
  // Seed 1 xor 123459876 is 123459877; times 16807 mod 2147483647 that is 520949737, which scales
  // to 0.24258612.
  check(RandomParkMiller{}, {{{520949737, 0.24258612f}, {311400940, 0.14500736f}, {297950841, 0.13874418f}}},
        "Park-Miller");
  check(RandomBaysDurham{}, {{{197493099, 0.091964893f}, {1624379149, 0.75641048f}, {1137522503, 0.52970022f}}},
        "Bays-Durham");
  check(RandomLEcuyer{}, {{{544082547, 0.25335819f}, {200722134, 0.093468532f}, {1306737071, 0.60849690f}}},
        "L'Ecuyer");
}

TEST(Random, ReseedingRestartsTheStream) {
  for (auto kind : {GeneratorKind::ParkMiller, GeneratorKind::BaysDurham, GeneratorKind::LEcuyer}) {
    std::unique_ptr<RandomNumber> a(CreateGenerator(kind)), b(CreateGenerator(kind));
    a->SetSeed(4711);
    std::vector<double> first;
    for (int i = 0; i < 100; ++i) first.push_back(a->Next());
    // Reseeding must drop all state left by the 100 draws; b has made none and shows the stream
    // from a fresh start.
    a->SetSeed(4711);
    b->SetSeed(4711);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(a->Next(), first[i]);
      ASSERT_EQ(b->Next(), first[i]);
    }
  }
}

TEST(Random, SeedZeroAgainstSeedOne) {
  EXPECT_EQ(Stream<RandomBaysDurham>(0, 50), Stream<RandomBaysDurham>(1, 50));
  EXPECT_EQ(Stream<RandomLEcuyer>(0, 50), Stream<RandomLEcuyer>(1, 50));
  // The xor turns seeds 0 and 1 into 123459876 and 123459877, so the first values, 520932930 and
  // 520949737, differ by 16807.
  EXPECT_NE(Stream<RandomParkMiller>(0, 50), Stream<RandomParkMiller>(1, 50));
  RandomParkMiller g;
  g.SetSeed(0);
  g.Next();
  EXPECT_EQ(g.LastStreamValue(), 520932930);
}

TEST(Random, DegenerateParkMillerSeedsGiveZero) {
  // The xor gives 0 for the first seed and the modulus 2147483647 for the second. Either way the
  // product is 0 mod 2147483647, and so is each later one.
  for (int seed : {123459876, 2024023771})
    for (double d : Stream<RandomParkMiller>(seed, 20)) ASSERT_EQ(d, 0.0) << seed;
}

TEST(Random, LargestSeedIsAnOrdinarySeed) {
  for (auto kind : {GeneratorKind::ParkMiller, GeneratorKind::BaysDurham, GeneratorKind::LEcuyer}) {
    std::unique_ptr<RandomNumber> g(CreateGenerator(kind));
    g->SetSeed(2147483647);
    for (int i = 0; i < 1000; ++i) {
      const double d = g->Next();
      ASSERT_GE(d, 0.0);
      // 1.0 itself is allowed, as unclamped scaling can round up to it.
      ASSERT_LE(d, 1.0);
    }
  }
}

TEST(Random, ScalingBoundsAndClamp) {
  const double pm = 1.0 / 2147483647.0;
  // The 63 largest minimal-standard values round up to exactly 1 without clamp.
  EXPECT_EQ(detail::ScaleDeviate(2147483584, pm), 1.0);
  EXPECT_EQ(detail::ScaleDeviate(2147483646, pm), 1.0);
  // The midpoint between 1 and the next float below, 1 - 2^-25, falls at about 2147483583.00000003
  // on this scale, so 2147483583 still rounds down.
  EXPECT_LT(detail::ScaleDeviate(2147483583, pm), 1.0);
  // The shuffled generators clamp to 1 - 2^-23.
  EXPECT_EQ(detail::ScaleDeviateClamped(2147483646, pm), 0.99999988079071044921875);
  EXPECT_EQ(detail::ScaleDeviateClamped(2147483562, 1.0 / 2147483563.0), 0.99999988079071044921875);
  // Well inside the interval the clamp changes nothing.
  EXPECT_EQ(detail::ScaleDeviateClamped(1073741823, pm), detail::ScaleDeviate(1073741823, pm));
}

TEST(Random, ScalingEqualsOneRoundingOfTheExtendedProduct) {
  // The fast path must give what x87 extended precision rounded once to float
  // gives; a rounding through double first would differ near float midpoints.
  auto extended = [](std::int32_t v, double r) {
    return static_cast<double>(static_cast<float>(static_cast<long double>(v) * static_cast<long double>(r)));
  };
  const double pm = 1.0 / 2147483647.0, le = 1.0 / 2147483563.0;
  for (std::int64_t v = 0; v <= 2147483647; v += 9973) {
    const auto w = static_cast<std::int32_t>(v);
    ASSERT_EQ(detail::ScaleDeviate(w, pm), extended(w, pm)) << w;
    // The clamp starts to act some 256 below each modulus; this bound keeps the comparison clear
    // of it.
    if (v < 2147480000) {
      ASSERT_EQ(detail::ScaleDeviateClamped(w, pm), extended(w, pm)) << w;
      ASSERT_EQ(detail::ScaleDeviateClamped(w, le), extended(w, le)) << w;
    }
  }
  // The only stream values where rounding through double differs (found by
  // an exhaustive search over all 31-bit values).
  const struct {
    std::int32_t v;
    double r;
  } differing[] = {{2147483583, pm}, {1086374037, le}};
  // For 2147483583 the product lies about 2^-56 under the midpoint 1 - 2^-25. Rounding to double
  // lands on the midpoint, and the tie then goes to 1; a single rounding gives 1 - 2^-24.
  for (auto d : differing) {
    EXPECT_NE(static_cast<float>(static_cast<double>(d.v) * d.r), static_cast<float>(extended(d.v, d.r)));
    EXPECT_EQ(detail::ScaleDeviate(d.v, d.r), extended(d.v, d.r)) << d.v;
  }
}

TEST(Random, StreamsStayOnTheirCongruentialSequence) {
  // Each Park-Miller value is 16807 * (previous ^ mask) mod (2^31 - 1), over long runs.
  RandomParkMiller g;
  g.SetSeed(2147483647);
  std::int64_t previous = 2147483647;
  for (int i = 0; i < 1000000; ++i) {
    g.Next();
    const std::int64_t expected = 16807 * (previous ^ 123459876) % 2147483647;
    ASSERT_EQ(g.LastStreamValue(), expected) << i;
    // Stored masked, so the xor in the next step cancels this one: the mask alters only the seed,
    // and later values are plain multiples by 16807.
    previous = expected ^ 123459876;
  }
}
