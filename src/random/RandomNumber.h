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
// v * (1/m) with the product in extended precision, rounded once to single.
double ScaleDeviate(std::int32_t v, double reciprocal);
// As ScaleDeviate, but products above 1 - 1.2e-7 give 1 - 2^-23.
double ScaleDeviateClamped(std::int32_t v, double reciprocal);
}  // namespace detail

}  // namespace quarvel
