// Against three fractures computed by an independent implementation: phase
// pairs exact, raw walls within 1e-12 of the standard deviation (its FFT differs).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "engine/CorrelatedFracture.h"
#include "engine/GenerationRun.h"
#include "engine/Synthesis.h"
#include "export/FrcRecord.h"
#include "test_support.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// One reference fracture: the choices that made it, and the name that is both the stem of its
// fixture files and the suffix of its test names.
struct ReferenceCase {
  const char* name;
  MethodKind method;
  GeneratorKind generator;
  int seed1, seed2;
  double maxMatching;
};

// Each case pairs a method with a generator that the other two do not use, so three runs cover
// three of both.
const ReferenceCase kCases[] = {
    {"brown64", MethodKind::Brown, GeneratorKind::ParkMiller, 79975397, 737375979, 1.0},
    {"kestle64", MethodKind::Kestle, GeneratorKind::BaysDurham, 1, 2, 0.7},
    {"vesk64", MethodKind::Vesk, GeneratorKind::LEcuyer, 79975397, 737375979, 1.0},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReferenceCase.
void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.name; }

// Sets only what differs between the cases; all other inputs keep the defaults of
// GenerationRequest, so changing a default can break the match with the fixtures.
GenerationRequest RequestFor(const ReferenceCase& c) {
  GenerationRequest r;
  r.inputs.maxMatchingFraction = c.maxMatching;
  r.choices.method = c.method;
  r.choices.generator = c.generator;
  r.choices.seed1 = c.seed1;
  r.choices.seed2 = c.seed2;
  return r;
}

class Reference : public ::testing::TestWithParam<ReferenceCase> {
 protected:
  // A fatal failure in SetUp also keeps gtest from running the test body.
  void SetUp() override {
    // A missing fixture fails: these comparisons must never quietly not run.
    ASSERT_TRUE(FileExists(ReferencePath(std::string(GetParam().name) + ".frc")))
        << "reference fracture missing: " << ReferencePath(std::string(GetParam().name) + ".frc");
  }
};

}  // namespace

// Replays the fixture row by row against one continuous random stream. The rows must be taken in
// file order with one GeneratePhases call each, or every later pair would be shifted.
TEST_P(Reference, PhasePairsAreExact) {
  const ReferenceCase& c = GetParam();
  const GenerationRequest request = RequestFor(c);
  // The method gets raw pointers to these generators; declared before it, they are destroyed after
  // it.
  std::unique_ptr<RandomNumber> top(CreateGenerator(c.generator)), bottom(CreateGenerator(c.generator));
  Progress state;
  std::unique_ptr<FractureMethod> method(CreateMethod(c.method, top.get(), bottom.get(), state));
  method->Initialize(c.seed1, c.seed2, 64, 64);

  std::ifstream tsv(ReferencePath(std::string(c.name) + ".phases.tsv"));
  std::string line;
  std::getline(tsv, line);  // header
  int rows = 0;
  while (std::getline(tsv, line)) {
    std::istringstream in(line);
    // Stays -1 unless the row has a level column, which is read for Vesk alone.
    int n, i, j, level = -1;
    double k, fraction, topPhase, bottomPhase;
    in >> n >> i >> j >> k >> fraction >> topPhase >> bottomPhase;
    if (c.method == MethodKind::Vesk) in >> level;
    const double ourK = std::sqrt(static_cast<double>(i * i + j * j));
    ASSERT_EQ(ourK, k) << c.name << " n=" << n;
    const double f = method->MatchingFraction(ourK, request.inputs);
    ASSERT_EQ(f, fraction) << c.name << " n=" << n;
    method->GeneratePhases(f);
    ASSERT_EQ(method->TopPhase(), topPhase) << c.name << " n=" << n;
    ASSERT_EQ(method->BottomPhase(), bottomPhase) << c.name << " n=" << n;
    if (level >= 0) {
      // The unchecked downcast rests on level being set only for Vesk, for which CreateMethod has
      // to return a CorrelatedFracture.
      ASSERT_EQ(static_cast<CorrelatedFracture&>(*method).LastLevel(), level) << c.name << " n=" << n;
    }
    ++rows;
  }
  // That is 2050, the independent modes of a real 64 x 64 grid: 4 are their own mirror and the
  // other 4092 form 2046 pairs. The count also catches a fixture that is empty or cut short, for
  // which the loop would end early without a failure.
  EXPECT_EQ(rows, 64 * 64 / 2 + 2);
}

TEST_P(Reference, RawWallsAndProcessedResultAgree) {
  const ReferenceCase& c = GetParam();
  // The raw walls, before post-processing: the run's two syntheses.
  const GenerationRequest request = RequestFor(c);
  Progress state;
  std::unique_ptr<RandomNumber> topGenerator(CreateGenerator(c.generator)),
      bottomGenerator(CreateGenerator(c.generator));
  std::unique_ptr<FractureMethod> method(CreateMethod(c.method, topGenerator.get(), bottomGenerator.get(), state));
  FractureResult result;
  result.inputs = request.inputs;
  result.topSurface = Matrix<double>(64, 64);
  result.bottomSurface = Matrix<double>(64, 64);
  method->Initialize(c.seed1, c.seed2, 64, 64);
  SynthesizeSurface(result.topSurface, result.inputs, *method, true, state);
  // Seeding again restarts both generators, so the bottom wall is built from the same sequence of
  // phase pairs as the top. Without it the second synthesis would carry on where the first stopped
  // and the walls would not match.
  method->Initialize(c.seed1, c.seed2, 64, 64);
  SynthesizeSurface(result.bottomSurface, result.inputs, *method, false, state);
  const Matrix<double> rawTop = ReadMatrixBlock(ReadAll(ReferencePath(std::string(c.name) + ".raw_top.m2d")));
  const Matrix<double> rawBottom = ReadMatrixBlock(ReadAll(ReferencePath(std::string(c.name) + ".raw_bottom.m2d")));
  ASSERT_EQ(rawTop.Rows(), 64);
  // Scaled by the spread of the top wall and used for both: a deviation of 0.5 would allow 5e-13.
  const double tolerance = 1e-12 * rawTop.StandardDeviation(rawTop.Mean());
  for (int e = 0; e < 64 * 64; ++e) {
    ASSERT_NEAR(result.topSurface.Data()[e], rawTop.Data()[e], tolerance) << c.name << " top " << e;
    ASSERT_NEAR(result.bottomSurface.Data()[e], rawBottom.Data()[e], tolerance) << c.name << " bottom " << e;
  }
  // A complete run from the same request replaces the raw walls, so the checks below see processed
  // figures.
  GenerationOutcome outcome = GenerateFracture(request, state);
  ASSERT_TRUE(outcome.Completed()) << outcome.failure.message;
  result = std::move(outcome.fracture);

  // The .frc holds the processed record at offset 9 and then the three walls.
  const std::vector<char> frc = ReadAll(ReferencePath(std::string(c.name) + ".frc"));
  FrcRecord expected;
  // Copied out rather than cast, as offset 9 need not be aligned for the record. This relies on
  // FrcRecord having the byte layout of the file.
  std::memcpy(&expected, frc.data() + 9, sizeof expected);
  EXPECT_NEAR(result.statistics.meanAperture, expected.meanAperture, 1e-12);
  EXPECT_NEAR(result.statistics.topMaximum, expected.topMaximum, 1e-12);
  EXPECT_EQ(result.statistics.bottomMinimum, expected.bottomMinimum);
  FrcRecord ours = ToFrcRecord(result);
  // These two fields were accepted within 1e-12 above. Taking the expected values lets memcmp
  // demand that all remaining bytes be identical.
  ours.meanAperture = expected.meanAperture;
  ours.topMaximum = expected.topMaximum;
  EXPECT_EQ(std::memcmp(&ours, &expected, sizeof ours), 0) << "input fields and reserved bytes";
}

// The case name ends the test name, as in Fractures/Reference.PhasePairsAreExact/brown64. gtest
// needs such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fractures, Reference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
