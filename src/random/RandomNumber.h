// Seeded uniform random streams: the three classic portable 32-bit generators
// (minimal standard with mask, Bays-Durham shuffle, L'Ecuyer combined), each
// bit-exact, so that a fracture can be reproduced from its seeds.
//
// Contract: seeds are 0 .. 2147483647. Negative seeds never reach SetSeed: the
// input layers (window, command line) reject them with a message. A generator
// must be seeded before its first Next(). Not thread-safe; a generator belongs
// to one run and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarvel {

class RandomNumber {
 public:
  virtual ~RandomNumber() = default;
  // (Re)starts the stream; the same seed always gives the same stream.
  virtual void SetSeed(int seed) = 0;
  // Next deviate: a single-precision value held in a double, in (0, 1) for the
  // shuffled generators and (0, 1] for Park-Miller.
  virtual double Next() = 0;
};

// Minimal standard generator with exclusive-or mask 123459876. Seeds 123459876
// and 2024023771 are degenerate: every deviate is 0.0.
class RandomParkMiller final : public RandomNumber {
 public:
  void SetSeed(int seed) override;
  double Next() override;
  // The raw stream value that the last Next() scaled (for tests and tools).
  std::int32_t LastStreamValue() const { return lastValue; }

 private:
  std::int32_t state = 0;
  std::int32_t lastValue = 0;
};

// Minimal standard generator behind a 32-entry Bays-Durham shuffle.
class RandomBaysDurham final : public RandomNumber {
 public:
  void SetSeed(int seed) override;
  double Next() override;
  std::int32_t LastStreamValue() const { return shuffleOutput; }

 private:
  std::int32_t state = 0;
  std::int32_t shuffleOutput = 0;
  std::int32_t shuffleTable[32] = {};
};

// L'Ecuyer's combination of two congruential streams behind a 32-entry shuffle.
class RandomLEcuyer final : public RandomNumber {
 public:
  void SetSeed(int seed) override;
  double Next() override;
  std::int32_t LastStreamValue() const { return shuffleOutput; }

 private:
  std::int32_t state = 0;
  std::int32_t secondState = 0;
  std::int32_t shuffleOutput = 0;
  std::int32_t shuffleTable[32] = {};
};

enum class GeneratorKind { ParkMiller = 0, BaysDurham = 1, LEcuyer = 2 };

// A fresh, unseeded generator of the given kind.
RandomNumber* CreateGenerator(GeneratorKind kind);

namespace detail {
// x <- a*x mod m with the result in 0 .. m-1 for every 32-bit x (the VESK
// level selector is seeded with a wrapped, possibly negative, product). Same
// residue as Schrage's method.
inline std::int32_t CongruentialStep(std::int32_t x, std::int64_t a, std::int64_t m) {
  std::int64_t t = a * x % m;
  if (t < 0) t += m;
  return static_cast<std::int32_t>(t);
}

// The minimal standard step: m = 2^31 - 1 lets the residue be folded instead
// of divided, which shortens the serial chain of every draw.
inline std::int32_t MinimalStandardStep(std::int32_t x) {
  if (x < 0) return CongruentialStep(x, 16807, 2147483647);
  const std::uint64_t p = static_cast<std::uint64_t>(x) * 16807u;
  std::uint32_t t = static_cast<std::uint32_t>(p & 0x7FFFFFFFu) + static_cast<std::uint32_t>(p >> 31);
  if (t >= 0x7FFFFFFFu) t -= 0x7FFFFFFFu;
  return static_cast<std::int32_t>(t);
}

// v * (1/m) as x87 extended precision forms it, rounded once to single.
double ScaleExtended(std::int32_t v, double reciprocal);

// True when the double product lies so close to a midpoint between two floats
// that rounding it may differ from rounding the extended product. Everywhere
// else both give the same float (checked for every 31-bit stream value and
// both reciprocals), and the double product is several times faster.
inline bool NearFloatMidpoint(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const auto low = static_cast<std::uint32_t>(bits) & 0x1FFFFFFFu;  // the 29 bits a float drops
  return low - 0x0FFFFFF0u < 0x20u;
}

// v * (1/m) with the product in extended precision, rounded once to single.
inline double ScaleDeviate(std::int32_t v, double reciprocal) {
  const double x = static_cast<double>(v) * reciprocal;
  if (NearFloatMidpoint(x)) [[unlikely]]
    return ScaleExtended(v, reciprocal);
  return static_cast<float>(x);
}
// As ScaleDeviate, but products above 1 - 1.2e-7 give 1 - 2^-23.
double ScaleDeviateClamped(std::int32_t v, double reciprocal);
}  // namespace detail

// Inline: the VESK exchange loop draws millions of deviates through it.
inline double RandomParkMiller::Next() {
  state ^= 123459876;
  state = detail::MinimalStandardStep(state);
  lastValue = state;
  const double deviate = detail::ScaleDeviate(state, 1.0 / 2147483647.0);
  state ^= 123459876;
  return deviate;
}

}  // namespace quarvel
