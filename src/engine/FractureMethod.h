// Generation methods: how the random phases of the two walls are tied together
// per wave number.
//
// Calling protocol (fixed by the run and the synthesis): Initialize before each
// wall with the same arguments; then per wave number, in the synthesis order,
// MatchingFraction, GeneratePhases with its result, TopPhase / BottomPhase.
// A method uses two generators and a Progress it does not own; it is used by
// one thread.
#pragma once

#include <string>

#include "engine/GenerationInputs.h"
#include "numerics/Progress.h"
#include "random/RandomNumber.h"

namespace quarvel {

// pi as the methods and the synthesis use it.
inline constexpr double kPi = 3.14159265358;

// kc = N*pi / (2*N*mismatchLength / physicalSize), N the columns: matched
// below, unmatched above.
double MismatchWaveNumber(const GenerationInputs& inputs);

class FractureMethod {
 public:
  // progress: the generation's, whose fraction and cancellation the method uses.
  FractureMethod(RandomNumber* topGenerator, RandomNumber* bottomGenerator, Progress& progress)
      : topGenerator(topGenerator), bottomGenerator(bottomGenerator), progress(&progress) {}
  virtual ~FractureMethod() = default;

  virtual void Initialize(int seed1, int seed2, int rows, int columns) = 0;
  virtual void GeneratePhases(double matchingFraction) = 0;
  virtual double MatchingFraction(double waveNumber, const GenerationInputs& inputs) = 0;

  double TopPhase() const { return topPhase; }
  double BottomPhase() const { return bottomPhase; }

  // kc for these inputs, remembered between the calls of one wall.
  double MismatchWaveNumberOf(const GenerationInputs& inputs) {
    if (inputs.physicalSize != cachedSize || inputs.mismatchLength != cachedMismatch ||
        inputs.columns != cachedColumns) {
      cachedSize = inputs.physicalSize;
      cachedMismatch = inputs.mismatchLength;
      cachedColumns = inputs.columns;
      cachedKc = MismatchWaveNumber(inputs);
    }
    return cachedKc;
  }

 protected:
  double topPhase = 0.0;
  double bottomPhase = 0.0;
  RandomNumber* topGenerator;
  RandomNumber* bottomGenerator;
  Progress* progress;

 private:
  double cachedSize = 0.0, cachedMismatch = 0.0, cachedKc = 0.0;
  int cachedColumns = 0;
};

// "Brown": identical phases below kc, independent from kc upward.
class IndependantFracture : public FractureMethod {
 public:
  using FractureMethod::FractureMethod;
  void Initialize(int seed1, int seed2, int rows, int columns) override;
  void GeneratePhases(double matchingFraction) override;
  double MatchingFraction(double waveNumber, const GenerationInputs& inputs) override;
};

// "Kestle et al": the bottom deviate blends an independent one with the top's.
class KestleFracture : public FractureMethod {
 public:
  using FractureMethod::FractureMethod;
  void Initialize(int seed1, int seed2, int rows, int columns) override;
  void GeneratePhases(double matchingFraction) override;
  double MatchingFraction(double waveNumber, const GenerationInputs& inputs) override;
};

enum class MethodKind { Brown = 0, Kestle = 1, Vesk = 2 };

// The method's name as the window shows it ("Brown", "Kestle et al", "VESK").
const char* MethodName(MethodKind kind);

// A new method object using the two generators and the progress (not owned).
FractureMethod* CreateMethod(MethodKind kind, RandomNumber* topGenerator, RandomNumber* bottomGenerator,
                             Progress& progress);

}  // namespace quarvel
