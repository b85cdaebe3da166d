// "VESK": phase pairs taken from eleven prepared tables of uniform deviate
// pairs whose correlations are 0.0, 0.1, ... 1.0; per wave number the pair
// comes from one of the two levels bracketing the matching fraction.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/FractureMethod.h"
#include "numerics/Matrix.h"
#include "numerics/Memory.h"

namespace quarvel {

// One level's pairs, side by side: pair n is (Top(n), Bottom(n)). Deviates are
// single-precision values, so floats hold them exactly at half the memory.
struct LevelPairs {
  std::vector<float, LargeAllocator<float>> values;  // top, bottom, top, bottom, ...
  int Count() const { return static_cast<int>(values.size() / 2); }
  double Top(int n) const { return values[2 * static_cast<size_t>(n)]; }
  double Bottom(int n) const { return values[2 * static_cast<size_t>(n) + 1]; }
};

// The deviates are floats: in [0.5, 1) they step by 2^-24, so above 2^24
// pairs (tables of N = 8192) one deviate cannot name every pair. The pairs it
// misses would never be exchanged, and high correlations would be out of
// reach (the exchange loop would never end). Such tables take each index from
// two deviates: a bucket of kPairsPerBucket pairs, then the pair within it.
// Smaller tables keep the single deviate, so their pairs are unchanged.
constexpr int kSingleDeviatePairs = 1 << 24;
constexpr int kPairsPerBucket = 1 << 12;
inline int DeviatesPerIndex(int pairs) { return pairs > kSingleDeviatePairs ? 2 : 1; }

// A pair index in 0 .. pairs, where `pairs` itself names no pair (the loop
// skips it, as the straight loop does when a deviate rounds up to 1).
template <typename Gen>
int DrawPairIndex(Gen& g, int pairs) {
  if (pairs <= kSingleDeviatePairs) return static_cast<int>(pairs * g.Next());
  const int buckets = (pairs + kPairsPerBucket - 1) / kPairsPerBucket;
  const long bucket = static_cast<long>(buckets * g.Next());
  const long within = static_cast<long>(kPairsPerBucket * g.Next());
  const long index = bucket * kPairsPerBucket + within;
  return index < pairs ? static_cast<int>(index) : pairs;
}

class CorrelatedFracture : public FractureMethod {
 public:
  static constexpr int kLevels = 11;

  CorrelatedFracture(RandomNumber* topGenerator, RandomNumber* bottomGenerator, Progress& progress);

  // Seeds the level selector with the wrapped product seed1 * seed2; builds the
  // tables unless they were built for the same seeds and grid (then reuses them).
  // Polls cancellation on entry and after every level.
  void Initialize(int seed1, int seed2, int rows, int columns) override;
  void GeneratePhases(double matchingFraction) override;
  double MatchingFraction(double waveNumber, const GenerationInputs& inputs) override;

  // Pairs per table: R*C/2 + 10 (N*N/2 + 10 for a square).
  static int PairsPerTable(int rows, int columns) { return rows * columns / 2 + 10; }
  // Level table i, or null if absent.
  const LevelPairs* LevelTable(int level) const { return levelTables[level].get(); }
  // The level the last GeneratePhases took its pair from.
  int LastLevel() const { return lastLevel; }

  // Builds one level of `pairs` pairs: independent pairs, then bottom members
  // exchanged until the sample correlation reaches rho. Exposed for tests and
  // benchmarks. Polls cancellation while exchanging; a cancelled level is
  // left incomplete.
  void FillCorrelatedPairs(LevelPairs& table, int pairs, double rho);

 private:
  RandomParkMiller levelSelector;
  int preparedSeed1 = 0;
  int preparedSeed2 = 0;
  int preparedRows = 0, preparedColumns = 0;
  bool prepared = false;
  std::array<std::unique_ptr<LevelPairs>, kLevels> levelTables;
  int pairCursor = -1;
  int lastLevel = -1;
};

}  // namespace quarvel
