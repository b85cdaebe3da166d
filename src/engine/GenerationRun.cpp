#include "engine/GenerationRun.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <memory>
#include <sstream>

#include "engine/PostProcess.h"
#include "engine/Validation.h"

namespace quarvel {
namespace {

bool AllFinite(const Matrix<double>& m) {
  const double* v = m.Data();
  bool finite = true;
  // No early exit: the loop vectorises, and a sound fracture reads it all anyway.
  for (std::int32_t i = 0; i < m.Count(); ++i) finite &= std::isfinite(v[i]);
  return finite;
}

bool Flat(const Matrix<double>& m) { return m.Count() > 0 && m.Maximum() == m.Minimum(); }

// Whether the amplitudes (i^2 + j^2/a^2)^((D-4)/2) over 0 <= i, j <= N/2 and
// their sum of squares stay well inside the double range. Worked in logs, so
// it cannot overflow itself.
bool SpectrumInRange(double dimension, double anisotropy, int n) {
  const double exponent = (dimension - 4) / 2;
  const double logHalf = std::log10(n / 2.0);
  const double logA2 = 2 * std::log10(std::fabs(anisotropy));
  // log10 of the smallest and (bounded above) largest i^2 + j^2/a^2.
  const double logMin = std::min(0.0, -logA2);
  const double logMax = 2 * logHalf + std::max(0.0, -logA2) + std::log10(2.0);
  const double largest = exponent < 0 ? exponent * logMin : exponent * logMax;
  // N^2 such terms are squared and summed for the standard deviation.
  return largest + std::log10(static_cast<double>(n)) < 150;
}

std::string Describe(const char* field, double value, const char* what, const char* advice) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << field << " " << value << " gives walls that " << what << "; " << advice;
  return out.str();
}

}  // namespace

ParameterProblem CheckFracture(const FractureResult& f, double rawSpread) {
  const GenerationInputs& p = f.inputs;
  const FractureStatistics& s = f.statistics;
  const bool rawSound = std::isfinite(rawSpread) && rawSpread > 0;
  const bool finite = AllFinite(f.topSurface) && AllFinite(f.bottomSurface) && AllFinite(f.aperture) &&
                      std::isfinite(s.meanAperture) && std::isfinite(s.topMaximum) && std::isfinite(s.bottomMinimum);
  const bool flat = Flat(f.topSurface) && Flat(f.bottomSurface);
  if (rawSound && finite && !flat) return {};
  using F = ParameterField;
  const char* what = finite ? "are flat" : "are not finite numbers";
  if (rawSound)  // the spectrum was fine: the scaling to the standard deviation broke it
    return {F::StandardDeviation,
            Describe("Standard deviation", p.standardDeviation, what,
                     finite ? "choose a larger standard deviation." : "choose a smaller standard deviation.")};
  if (!SpectrumInRange(p.fractalDimension, 1.0, std::max(p.rows, p.columns)))
    return {F::FractalDimension, Describe("Fractal dimension", p.fractalDimension, what,
                                          "choose a fractal dimension nearer the usual 2 to 3.")};
  return {F::Anisotropy, Describe("Anisotropy factor", p.anisotropy, what, "choose an anisotropy factor nearer 1.")};
}

namespace {

Matrix<double> TopLeft(const Matrix<double>& m, int rows, int columns) {
  Matrix<double> part(rows, columns);
  for (int r = 0; r < rows; ++r)
    std::copy(m.Data() + static_cast<long>(r) * m.Columns(), m.Data() + static_cast<long>(r) * m.Columns() + columns,
              part.Data() + static_cast<long>(r) * columns);
  return part;
}

}  // namespace

GenerationOutcome GenerateFracture(const GenerationRequest& request, Progress& progress,
                                   SynthesisWorkspace* workspace) {
  GenerationOutcome outcome;
  outcome.failure = CheckParameters(request.inputs, request.choices.method);
  if (outcome.failure) return outcome;
  progress.SetStage(0);

  FractureResult f;
  f.inputs = request.inputs;
  f.inputsKnown = true;
  f.generation = request.choices;
  f.physicalSize = request.inputs.physicalSize;
  const GenerationChoices& c = request.choices;
  SynthesisWorkspace local;
  SynthesisWorkspace& ws = workspace ? *workspace : local;
  ws.threads = request.threads;
  const std::unique_ptr<RandomNumber> topGenerator(CreateGenerator(c.generator));
  const std::unique_ptr<RandomNumber> bottomGenerator(CreateGenerator(c.generator));
  const std::unique_ptr<FractureMethod> method(
      CreateMethod(c.method, topGenerator.get(), bottomGenerator.get(), progress));

  const int rows = f.inputs.rows, columns = f.inputs.columns;
  // Walls that do not repeat: synthesised twice as long each way with the same
  // cell edge, of which the first rows and columns are kept.
  GenerationInputs synthesis = f.inputs;
  if (!synthesis.periodic) {
    synthesis.rows *= 2;
    synthesis.columns *= 2;
    synthesis.physicalSize *= 2;
  }
  for (Matrix<double>* m : {&f.topSurface, &f.bottomSurface})
    *m = Matrix<double>(synthesis.rows, synthesis.columns);
  // Both walls draw from the same streams: the method starts afresh before each.
  method->Initialize(c.seed1, c.seed2, synthesis.rows, synthesis.columns);
  SynthesizeSurface(f.topSurface, synthesis, *method, true, progress, &ws);
  method->Initialize(c.seed1, c.seed2, synthesis.rows, synthesis.columns);
  SynthesizeSurface(f.bottomSurface, synthesis, *method, false, progress, &ws);
  if (progress.Cancelled()) throw CancelledError();
  if (!synthesis.periodic) {
    // The larger spectrum is not needed again.
    const int threads = ws.threads;
    ws = SynthesisWorkspace();
    ws.threads = threads;
    for (Matrix<double>* m : {&f.topSurface, &f.bottomSurface}) *m = TopLeft(*m, rows, columns);
  }
  f.aperture = Matrix<double>(rows, columns);

  const double rawSpread = PostProcessSurfaces(f.topSurface, f.bottomSurface, f.aperture,
                                               f.inputs.standardDeviation, f.statistics, ws.threads);
  outcome.failure = CheckFracture(f, rawSpread);
  if (progress.Cancelled()) throw CancelledError();
  if (!outcome.failure) outcome.fracture = std::move(f);
  return outcome;
}

}  // namespace quarvel
