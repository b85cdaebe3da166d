#include "engine/CorrelatedFracture.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quarvel {

CorrelatedFracture::CorrelatedFracture(RandomNumber* top, RandomNumber* bottom, Progress& progress)
    : FractureMethod(top, bottom, progress) {}

double CorrelatedFracture::MatchingFraction(double k, const GenerationInputs& p) {
  const double kc = MismatchWaveNumberOf(p);
  const double t = p.transitionLength;
  const double maxF = p.maxMatchingFraction;
  const double minF = p.minMatchingFraction;
  if (k > kc + t / 2) return minF;
  if (k < kc - t / 2) return maxF;
  // A sharp transition (t = 0) at k = kc would be 0/0: count it unmatched.
  if (t == 0) return minF;
  return maxF - (k - (kc - t / 2)) * (maxF - minF) / t;
}

void CorrelatedFracture::Initialize(int seed1, int seed2, int rows, int columns) {
  pairCursor = -1;
  if (progress->Cancelled()) return;
  const auto product = static_cast<std::uint32_t>(seed1) * static_cast<std::uint32_t>(seed2);
  levelSelector.SetSeed(static_cast<std::int32_t>(product));
  if (prepared && preparedSeed1 == seed1 && preparedSeed2 == seed2 && preparedRows == rows && preparedColumns == columns) return;

  preparedRows = rows;
  preparedColumns = columns;
  topGenerator->SetSeed(seed1);
  preparedSeed1 = seed1;
  bottomGenerator->SetSeed(seed2);
  preparedSeed2 = seed2;
  prepared = true;
  const int pairs = PairsPerTable(rows, columns);
  for (int level = 0; level < kLevels; ++level) {
    levelTables[level].reset();
    levelTables[level] = std::make_unique<LevelPairs>();
    FillCorrelatedPairs(*levelTables[level], pairs, level * 0.1);
    progress->Set(level * 0.1);
    if (progress->Cancelled()) {
      // Later levels stay unbuilt; never reuse a half-prepared set.
      prepared = false;
      return;
    }
  }
}

namespace {

// One level, for a concrete generator class (so that Next() is a direct call).
// The straight exchange loop (the reference in the tests) draws an index pair,
// tests the exchange and stops at the first r >= rho. Here index pairs are
// drawn a block ahead so their table lines can be prefetched; when the target
// is reached inside a block, the generators are put back to the block's start
// and replayed to where the straight loop would have left them. Pairs sit side
// by side during the loop, and the accept is branch-free; every value computed
// is the one the straight loop computes.
template <typename Gen>
void FillLevel(Gen& top, Gen& bottom, LevelPairs& table, int p, double rho, const Progress& progress) {
  table.values.resize(2 * static_cast<size_t>(p));
  float* pr = table.values.data();
  double s0 = 0.0, s1 = 0.0, s01 = 0.0;
  for (int n = 0; n < p; ++n) {
    const double a = top.Next(), b = bottom.Next();
    pr[2 * n] = static_cast<float>(a);
    pr[2 * n + 1] = static_cast<float>(b);
    s0 += a;
    s1 += b;
    s01 += a * b;
  }
  if (rho < 0.01) return;
  if (rho > 0.95) {
    for (int n = 0; n < p; ++n) pr[2 * n + 1] = pr[2 * n];
    return;
  }
  const double m0 = s0 / p;
  const double m1 = s1 / p;
  double v0 = 0.0, v1 = 0.0;
  for (int n = 0; n < p; ++n) {
    const double a = pr[2 * n], b = pr[2 * n + 1];
    v0 += (a - m0) * (a - m0);
    v1 += (b - m1) * (b - m1);
  }
  const double sigma0 = std::sqrt(v0 / p);
  const double sigma1 = std::sqrt(v1 / p);
  // A constant row (degenerate seed) has no correlation to raise: the straight
  // loop could never reach its target, so the level keeps its pairs.
  if (!(sigma0 > 0.0) || !(sigma1 > 0.0)) return;
  const double mm = m0 * m1;
  const double ss = sigma0 * sigma1;
  double r = (s01 / p - mm) / ss;
  if (!(r < rho)) return;

  // Two blocks in flight: the next block's indices are drawn (and their lines
  // prefetched) before the current block is processed.
  constexpr int kBlock = 128;
  int fs[2][kBlock], gs[2][kBlock];
  auto drawBlock = [&](int which) {
    for (int b = 0; b < kBlock; ++b) {
      const int f = DrawPairIndex(top, p);
      const int g = DrawPairIndex(bottom, p);
      fs[which][b] = f;
      gs[which][b] = g;
      if (f < p) __builtin_prefetch(pr + 2 * f, 1);
      if (g < p) __builtin_prefetch(pr + 2 * g, 1);
    }
  };
  Gen topAtCurrent = top, bottomAtCurrent = bottom;
  const int deviates = DeviatesPerIndex(p);
  drawBlock(0);
  long blocks = 0;
  for (int current = 0;; current ^= 1) {
    // A level of a large table takes seconds: look for a cancel now and then.
    if ((++blocks & 4095) == 0 && progress.Cancelled()) return;
    const Gen topAtNext = top, bottomAtNext = bottom;
    drawBlock(current ^ 1);
    int reached = -1;
    for (int b = 0; b < kBlock; ++b) {
      const int f = fs[current][b], g = gs[current][b];
      if (f == p || g == p) continue;
      const float a0f = pr[2 * f], a1f = pr[2 * f + 1];
      const float b0f = pr[2 * g], b1f = pr[2 * g + 1];
      const double a0 = a0f, a1 = a1f, b0 = b0f, b1 = b1f;
      const double delta = a0 * b1 + a1 * b0 - a1 * a0 - b1 * b0;
      const bool accept = delta > 0;
      pr[2 * f + 1] = accept ? b1f : a1f;
      pr[2 * g + 1] = accept ? a1f : b1f;
      s01 = accept ? s01 + delta : s01;
      r = (s01 / p - mm) / ss;
      if (r >= rho) {
        reached = b;
        break;
      }
    }
    if (reached >= 0) {
      top = topAtCurrent;
      bottom = bottomAtCurrent;
      for (int b = 0; b <= reached; ++b)
        for (int d = 0; d < deviates; ++d) {
          top.Next();
          bottom.Next();
        }
      break;
    }
    topAtCurrent = topAtNext;
    bottomAtCurrent = bottomAtNext;
  }
}

template <typename Gen>
bool FillAs(RandomNumber* top, RandomNumber* bottom, LevelPairs& table, int pairs, double rho,
            const Progress& progress) {
  auto* t = dynamic_cast<Gen*>(top);
  auto* b = dynamic_cast<Gen*>(bottom);
  if (!t || !b) return false;
  FillLevel(*t, *b, table, pairs, rho, progress);
  return true;
}

}  // namespace

void CorrelatedFracture::FillCorrelatedPairs(LevelPairs& table, int pairs, double rho) {
  if (FillAs<RandomParkMiller>(topGenerator, bottomGenerator, table, pairs, rho, *progress)) return;
  if (FillAs<RandomBaysDurham>(topGenerator, bottomGenerator, table, pairs, rho, *progress)) return;
  if (FillAs<RandomLEcuyer>(topGenerator, bottomGenerator, table, pairs, rho, *progress)) return;
  // The loop replays generators by copying them, so it needs their class.
  throw std::logic_error("VESK tables need two generators of one of the three classes");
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
  const LevelPairs& table = *levelTables[level];
  topPhase = table.Top(pairCursor);
  bottomPhase = table.Bottom(pairCursor);
}

}  // namespace quarvel
