// "VESK": phase pairs taken from eleven prepared tables of uniform deviate
// pairs whose correlations are 0.0, 0.1, ... 1.0; per wave number the pair
// comes from one of the two levels bracketing the matching fraction.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/FractureMethod.h"
#include "numerics/Matrix.h"

namespace quarvel {

class CorrelatedFracture : public FractureMethod {
 public:
  static constexpr int kLevels = 11;

  CorrelatedFracture(RandomNumber* topGenerator, RandomNumber* bottomGenerator);

  // Seeds the level selector with the wrapped product seed1 * seed2; builds the
  // tables unless they were built for the same seeds and N (then reuses them).
  // Polls cancellation on entry and after every level.
  void Initialize(int seed1, int seed2, int resolution) override;
  void GeneratePhases(double matchingFraction) override;
  double MatchingFraction(double waveNumber, const FractureParameters& parameters) override;

  // Pairs per table: N*N/2 + 10.
  static int PairsPerTable(int resolution) { return resolution * resolution / 2 + 10; }
  // Level table i (2 rows: top deviates, bottom deviates), or null if absent.
  const Matrix<double>* LevelTable(int level) const { return levelTables[level].get(); }
  // The level the last GeneratePhases took its pair from.
  int LastLevel() const { return lastLevel; }

  // Builds one level: independent pairs, then bottom members exchanged until
  // the sample correlation reaches rho. Exposed for tests and benchmarks.
  void FillCorrelatedPairs(Matrix<double>& table, double rho);

 private:
  RandomParkMiller levelSelector;
  int preparedSeed1 = 0;
  int preparedSeed2 = 0;
  int preparedResolution = 0;
  bool prepared = false;
  std::array<std::unique_ptr<Matrix<double>>, kLevels> levelTables;
  int pairCursor = -1;
  std::vector<float> pairBuffer;  // work space of the exchange loop
  int lastLevel = -1;
};

}  // namespace quarvel
