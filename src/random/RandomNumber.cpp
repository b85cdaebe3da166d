/*
 * Produces the deviates of the two shuffled generators, scales stream values to single precision
 * and builds generators by kind. The shuffled generators store a seed negated, and Next() takes a
 * state of zero or below as the order to rebuild its table. After that each draw steps the stream,
 * lets the previous output pick a table entry, and refills that entry with the fresh value, so the
 * result depends on the order of all earlier draws.
 */
#include "random/RandomNumber.h"

#include <cstring>

namespace quarvel {
namespace {

constexpr std::int64_t kModulus1 = 2147483563;      // L'Ecuyer, first stream
constexpr std::int64_t kModulus2 = 2147483399;      // L'Ecuyer, second stream
constexpr double kReciprocal = 1.0 / 2147483647.0;
constexpr double kReciprocal1 = 1.0 / 2147483563.0;
// The largest stream value still lands inside the 32 entries: 2147483646 / 67108864 gives 31.
constexpr std::int32_t kBaysDurhamDivisor = 67108864;  // 1 + (m - 1) / 32
constexpr std::int32_t kLEcuyerDivisor = 67108862;     // 1 + (m1 - 1) / 32

inline std::int32_t Step(std::int32_t x, std::int64_t a, std::int64_t m) { return detail::CongruentialStep(x, a, m); }

}  // namespace

namespace detail {

double ScaleExtended(std::int32_t v, double reciprocal) {
  const long double product = static_cast<long double>(v) * static_cast<long double>(reciprocal);
  return static_cast<float>(product);
}

double ScaleDeviateClamped(std::int32_t v, double reciprocal) {
  const double x = static_cast<double>(v) * reciprocal;
  if (x > 0.9999998) {  // near the clamp: decide on the extended product itself
    const long double product = static_cast<long double>(v) * static_cast<long double>(reciprocal);
    // Rounding alone would turn 2147483646 / 2147483647 into exactly 1.0, outside the open
    // interval the shuffled generators promise.
    if (product > static_cast<long double>(1.0 - 1.2e-7)) return 0.99999988079071044921875;
    return static_cast<float>(product);
  }
  if (NearFloatMidpoint(x)) return ScaleExtended(v, reciprocal);
  return static_cast<float>(x);
}

}  // namespace detail

void RandomParkMiller::SetSeed(int seed) { state = seed; }

void RandomBaysDurham::SetSeed(int seed) {
  shuffleOutput = 0;
  state = -seed;
  // This draw fills the table and is discarded, so the caller's first Next() returns the second
  // deviate.
  Next();
}

double RandomBaysDurham::Next() {
  if (state <= 0 || shuffleOutput == 0) {
    state = (-state < 1) ? 1 : -state;
    // The first eight steps (j = 39 to 32) only warm up the stream; the next 32 fill the table
    // from the top down.
    for (int j = 39; j >= 0; --j) {
      state = detail::MinimalStandardStep(state);
      if (j < 32) shuffleTable[j] = state;
    }
    shuffleOutput = shuffleTable[0];
  }
  state = detail::MinimalStandardStep(state);
  const int j = shuffleOutput / kBaysDurhamDivisor;
  shuffleOutput = shuffleTable[j];
  shuffleTable[j] = state;
  return detail::ScaleDeviateClamped(shuffleOutput, kReciprocal);
}

void RandomLEcuyer::SetSeed(int seed) {
  shuffleOutput = 0;
  secondState = 123456789;
  state = -seed;
  Next();
}

double RandomLEcuyer::Next() {
  if (state <= 0) {
    state = (-state < 1) ? 1 : -state;
    secondState = state;
    for (int j = 39; j >= 0; --j) {
      state = Step(state, 40014, kModulus1);
      if (j < 32) shuffleTable[j] = state;
    }
    shuffleOutput = shuffleTable[0];
  }
  state = Step(state, 40014, kModulus1);
  secondState = Step(secondState, 40692, kModulus2);
  const int j = shuffleOutput / kLEcuyerDivisor;
  shuffleOutput = shuffleTable[j] - secondState;
  shuffleTable[j] = state;
  // Brings the difference of the streams back into range: -5 becomes 2147483557, and 0 becomes
  // 2147483562.
  if (shuffleOutput < 1) shuffleOutput += 2147483562;
  return detail::ScaleDeviateClamped(shuffleOutput, kReciprocal1);
}

// The caller owns the returned object and must delete it.
RandomNumber* CreateGenerator(GeneratorKind kind) {
  switch (kind) {
    case GeneratorKind::BaysDurham: return new RandomBaysDurham;
    case GeneratorKind::LEcuyer: return new RandomLEcuyer;
    case GeneratorKind::ParkMiller: break;
  }
  return new RandomParkMiller;
}

}  // namespace quarvel
