#include "engine/CorrelatedFracture.h"

#include <cmath>
#include <cstdint>

namespace quarvel {

CorrelatedFracture::CorrelatedFracture(RandomNumber* top, RandomNumber* bottom) : FractureMethod(top, bottom) {}

double CorrelatedFracture::MatchingFraction(double k, const FractureParameters& p) {
  const double kc = MismatchWaveNumber(p);
  const double t = p.transitionLength;
  const double maxF = p.maxMatchingFraction;
  const double minF = p.minMatchingFraction;
  if (k > kc + t / 2) return minF;
  if (k < kc - t / 2) return maxF;
  // A sharp transition (t = 0) at k = kc would be 0/0: count it unmatched.
  if (t == 0) return minF;
  return maxF - (k - (kc - t / 2)) * (maxF - minF) / t;
}

void CorrelatedFracture::Initialize(int seed1, int seed2, int resolution) {
  pairCursor = -1;
  RunState& state = *runState;
  if (state.Cancelled()) return;
  const auto product = static_cast<std::uint32_t>(seed1) * static_cast<std::uint32_t>(seed2);
  levelSelector.SetSeed(static_cast<std::int32_t>(product));
  if (prepared && preparedSeed1 == seed1 && preparedSeed2 == seed2 && preparedResolution == resolution) return;

  preparedResolution = resolution;
  topGenerator->SetSeed(seed1);
  preparedSeed1 = seed1;
  bottomGenerator->SetSeed(seed2);
  preparedSeed2 = seed2;
  prepared = true;
  const int pairs = PairsPerTable(resolution);
  for (int level = 0; level < kLevels; ++level) {
    levelTables[level].reset();
    levelTables[level] = std::make_unique<Matrix<double>>(2, pairs);
    FillCorrelatedPairs(*levelTables[level], level * 0.1);
    state.SetProgress(level * 0.1);
    if (state.Cancelled()) {
      // Later levels stay unbuilt; never reuse a half-prepared set.
      prepared = false;
      return;
    }
  }
}

void CorrelatedFracture::FillCorrelatedPairs(Matrix<double>& table, double rho) {
  const int p = table.Columns();
  double* t0 = table.Data();
  double* t1 = table.Data() + p;
  double s0 = 0.0, s1 = 0.0, s01 = 0.0;
  for (int n = 0; n < p; ++n) {
    t0[n] = topGenerator->Next();
    t1[n] = bottomGenerator->Next();
    s0 += t0[n];
    s1 += t1[n];
    s01 += t0[n] * t1[n];
  }
  if (rho < 0.01) return;
  if (rho > 0.95) {
    for (int n = 0; n < p; ++n) t1[n] = t0[n];
    return;
  }
  const double m0 = s0 / p;
  const double m1 = s1 / p;
  double v0 = 0.0, v1 = 0.0;
  for (int n = 0; n < p; ++n) {
    v0 += (t0[n] - m0) * (t0[n] - m0);
    v1 += (t1[n] - m1) * (t1[n] - m1);
  }
  const double sigma0 = std::sqrt(v0 / p);
  const double sigma1 = std::sqrt(v1 / p);
  // A constant row (degenerate seed) has no correlation to raise: the loop
  // below could never reach its target, so the level keeps its pairs.
  if (!(sigma0 > 0.0) || !(sigma1 > 0.0)) return;
  double r = (s01 / p - m0 * m1) / (sigma0 * sigma1);
  while (r < rho) {
    const int f = static_cast<int>(p * topGenerator->Next());
    const int g = static_cast<int>(p * bottomGenerator->Next());
    if (f == p || g == p) continue;
    const double delta = t0[f] * t1[g] + t1[f] * t0[g] - t1[f] * t0[f] - t1[g] * t0[g];
    if (delta > 0) {
      std::swap(t1[f], t1[g]);
      s01 = s01 + delta;
      r = (s01 / p - m0 * m1) / (sigma0 * sigma1);
    }
  }
}

void CorrelatedFracture::GeneratePhases(double f) {
  ++pairCursor;
  int q = static_cast<int>(f / 0.1);
  if (q == 10) q = 9;
  const double w = (f - q * 0.1) / 0.1;
  const double u = levelSelector.Next();
  int level = (u > w) ? q : q + 1;
  // Validation keeps fractions inside (-0.1, 1.1); never index past the tables.
  if (level < 0) level = 0;
  if (level >= kLevels) level = kLevels - 1;
  lastLevel = level;
  const Matrix<double>& table = *levelTables[level];
  topPhase = table.Data()[pairCursor];
  bottomPhase = table.Data()[table.Columns() + pairCursor];
}

}  // namespace quarvel
