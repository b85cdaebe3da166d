/*
 * Ties the bottom wall's phases to the top's per wave number. MatchingFraction turns a wave number
 * into a fraction, GeneratePhases draws one deviate from each generator and applies that fraction,
 * and CreateMethod picks the class that does so.
 */
#include "engine/FractureMethod.h"

#include "engine/CorrelatedFracture.h"

namespace quarvel {

// n cancels, so kc is pi * physicalSize / (2 * mismatchLength): about 10.47 for 100 and 15.
double MismatchWaveNumber(const GenerationInputs& p) {
  const int n = p.columns;
  return (n * kPi) / (2 * n * p.mismatchLength / p.physicalSize);
}

namespace {
void SeedBoth(Progress& progress, RandomNumber* top, RandomNumber* bottom, int seed1, int seed2) {
  progress.Set(0.0);
  top->SetSeed(seed1);
  bottom->SetSeed(seed2);
  progress.Set(1.0);
}
}  // namespace

void IndependantFracture::Initialize(int seed1, int seed2, int, int) {
  SeedBoth(*progress, topGenerator, bottomGenerator, seed1, seed2);
}

// The bottom deviate is drawn even when the top's replaces it, so both streams advance equally at
// every wave number.
void IndependantFracture::GeneratePhases(double f) {
  topPhase = topGenerator->Next();
  bottomPhase = bottomGenerator->Next();
  if (f > 0.5) bottomPhase = topPhase;
}

double IndependantFracture::MatchingFraction(double k, const GenerationInputs& p) {
  return k < MismatchWaveNumberOf(p) ? 1.0 : 0.0;
}

void KestleFracture::Initialize(int seed1, int seed2, int, int) {
  SeedBoth(*progress, topGenerator, bottomGenerator, seed1, seed2);
}

void KestleFracture::GeneratePhases(double f) {
  topPhase = topGenerator->Next();
  const double r = bottomGenerator->Next();
  // With f = 0.25, r = 0.4 and topPhase = 0.8 this gives 0.3 + 0.2 = 0.5; f = 1 copies the top.
  bottomPhase = r * (1 - f) + f * topPhase;
}

double KestleFracture::MatchingFraction(double k, const GenerationInputs& p) {
  const double kc = MismatchWaveNumberOf(p);
  if (k <= 2 * kc) return p.maxMatchingFraction * (1 - k / kc);
  return 0.0;
}

const char* MethodName(MethodKind kind) {
  switch (kind) {
    case MethodKind::Kestle: return "Kestle et al";
    case MethodKind::Vesk: return "VESK";
    case MethodKind::Brown: break;
  }
  return "Brown";
}

FractureMethod* CreateMethod(MethodKind kind, RandomNumber* top, RandomNumber* bottom, Progress& progress) {
  switch (kind) {
    case MethodKind::Kestle: return new KestleFracture(top, bottom, progress);
    case MethodKind::Vesk: return new CorrelatedFracture(top, bottom, progress);
    // Brown shares the fallback below with values outside the enum.
    case MethodKind::Brown: break;
  }
  return new IndependantFracture(top, bottom, progress);
}

}  // namespace quarvel
