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

class CorrelatedFracture : public FractureMethod {
 public:
  static constexpr int kLevels = 11;

  CorrelatedFracture(RandomNumber* topGenerator, RandomNumber* bottomGenerator, RunState& state);

  // Seeds the level selector with the wrapped product seed1 * seed2; builds the
  // tables unless they were built for the same seeds and N (then reuses them).
  // Polls cancellation on entry and after every level.
  void Initialize(int seed1, int seed2, int resolution) override;
  void GeneratePhases(double matchingFraction) override;
  double MatchingFraction(double waveNumber, const FractureParameters& parameters) override;

  // Pairs per table: N*N/2 + 10.
  static int PairsPerTable(int resolution) { return resolution * resolution / 2 + 10; }
  // Level table i, or null if absent.
  const LevelPairs* LevelTable(int level) const { return levelTables[level].get(); }
  // The level the last GeneratePhases took its pair from.
  int LastLevel() const { return lastLevel; }

  // Builds one level of `pairs` pairs: independent pairs, then bottom members
  // exchanged until the sample correlation reaches rho. Exposed for tests and
  // benchmarks.
  void FillCorrelatedPairs(LevelPairs& table, int pairs, double rho);

 private:
  RandomParkMiller levelSelector;
  int preparedSeed1 = 0;
  int preparedSeed2 = 0;
  int preparedResolution = 0;
  bool prepared = false;
  std::array<std::unique_ptr<LevelPairs>, kLevels> levelTables;
  int pairCursor = -1;
  int lastLevel = -1;
};

}  // namespace quarvel
