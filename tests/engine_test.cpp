/*
 * Fracture generation is tested from its parts up to whole runs. Two random generators feed a
 * method, which turns the matching fraction at a wave number into a phase for each wall; synthesis
 * builds the walls from these, and post-processing scales them and brings them into contact. A
 * Progress passed along carries the stage, the reports and the cancel request. Where speed made
 * the tested code intricate, a straightforward reference here does the same work and results are
 * compared bit for bit, which also requires both sides to draw random numbers in the same order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "engine/CorrelatedFracture.h"
#include "engine/Fourier.h"
#include "engine/GenerationRun.h"
#include "engine/PostProcess.h"
#include "engine/Synthesis.h"
#include "engine/Validation.h"

using namespace quarvel;

namespace {

GenerationInputs Inputs(int n = 64) {
  GenerationInputs p;
  p.SetResolution(n);
  return p;
}

// Everything not set here, the seeds included, keeps its start value, so equal arguments describe
// equal runs.
GenerationRequest Request(MethodKind method, GeneratorKind generator = GeneratorKind::ParkMiller, int n = 64) {
  GenerationRequest r;
  r.inputs = Inputs(n);
  r.choices.method = method;
  r.choices.generator = generator;
  return r;
}

GenerationOutcome GenerateOutcome(const GenerationRequest& request) {
  Progress progress;
  return GenerateFracture(request, progress);
}

FractureResult Generate(const GenerationRequest& request) {
  GenerationOutcome outcome = GenerateOutcome(request);
  // Records a failure but goes on, as a fatal assertion cannot be used in a function that returns
  // a value. Tests that expect a run to fail call GenerateOutcome instead.
  EXPECT_TRUE(outcome.Completed()) << outcome.failure.message;
  return std::move(outcome.fracture);
}

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  // Comparing bytes tells -0.0 from 0.0, which == would not.
  return a.Count() == b.Count() && std::memcmp(a.Data(), b.Data(), sizeof(double) * a.Count()) == 0;
}

// A method with its generators, seeded for one wall.
struct MethodUnderTest {
  // The method works through plain pointers to these generators. Members are destroyed in reverse
  // order, so declaring them first lets them outlive it.
  std::unique_ptr<RandomNumber> top{new RandomParkMiller}, bottom{new RandomParkMiller};
  std::unique_ptr<FractureMethod> method;
  Progress state;
  MethodUnderTest(MethodKind kind, int seed1, int seed2, int n) {
    method.reset(CreateMethod(kind, top.get(), bottom.get(), state));
    // Seeds the generators, and for Vesk also builds the level tables. It has to come before any
    // phase is drawn.
    method->Initialize(seed1, seed2, n, n);
  }
};

}  // namespace

TEST(Parameters, StartValuesOfTheWindow) {
  const GenerationInputs p;
  EXPECT_EQ(p.rows, 64);
  EXPECT_EQ(p.columns, 64);
  const double expected[] = {100, 15, 10, 1, 1, 2.1, 1, 0};  // in the order of kNumberInputs
  for (size_t i = 0; i < kNumberInputs.size(); ++i)
    EXPECT_EQ(InputValue(p, kNumberInputs[i].field), expected[i]) << kNumberInputs[i].name;
  EXPECT_EQ(p.CellSize(), 100.0 / 64);
  // Every number is one field of the inputs, reached through the table.
  GenerationInputs q;
  for (const NumberInput& n : kNumberInputs) {
    // InputValue returns a reference, so writing through the field and reading through the member
    // pointer shows that both name the same number.
    InputValue(q, n.field) = -7;
    EXPECT_EQ(q.*n.member, -7) << n.name;
  }
  EXPECT_THROW(InputValue(q, ParameterField::Resolution), std::invalid_argument);
}

TEST(Parameters, NextStageWrapsAfterEight) {
  Progress s;
  EXPECT_EQ(s.Stage(), -1) << "no stage before the work enters one";
  // The cycle has ten positions: -1 for no stage, then 0 to 8.
  for (int expected = 0; expected <= 8; ++expected) {
    NextStage(s);
    EXPECT_EQ(s.Stage(), expected);
  }
  NextStage(s);
  EXPECT_EQ(s.Stage(), -1);
  NextStage(s);
  EXPECT_EQ(s.Stage(), 0);
  // Called while the stage is 0, so the return to -1 is the work of Reset and not of the wrap.
  s.Reset();
  EXPECT_EQ(s.Stage(), -1);
}

TEST(Synthesis, AmplitudeLaw) {
  // The law is a negative power of the wave number and would be infinite at zero, so the constant
  // term is set to zero.
  EXPECT_EQ(SpectralAmplitude(0, 0, 2.5, 1), 0.0);
  EXPECT_DOUBLE_EQ(SpectralAmplitude(1, 0, 2.5, 1), 1.0);
  // The exponent is the dimension less 4: 2 to the power -1.5 is 0.3536, and (3, 4) has length 5,
  // giving 5 to the power -1.5, or 0.0894.
  EXPECT_NEAR(SpectralAmplitude(0, 2, 2.5, 1), 0.35355339, 1e-8);
  EXPECT_NEAR(SpectralAmplitude(3, 4, 2.5, 1), 0.08944272, 1e-8);
  // Anisotropy divides the second index: 8 / 2 acts like 4.
  EXPECT_DOUBLE_EQ(SpectralAmplitude(3, 8, 2.1, 2), SpectralAmplitude(3, 4, 2.1, 1));
}

TEST(Synthesis, SizeMismatchIsReportedAndWallMadeSquare) {
  std::vector<std::string> texts;
  auto previous = SetErrorReporter([&](const std::string& t, const std::string& c) { texts.push_back(c + "|" + t); });
  MethodUnderTest m(MethodKind::Brown, 1, 2, 64);
  Matrix<double> wall(3, 5);
  SynthesizeSurface(wall, Inputs(), *m.method, true, m.state);
  // Put back before the first fatal assertion, which would leave the test with a reporter still
  // referring to the local texts.
  SetErrorReporter(previous);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Press Enter|Error!\n Matrix size do not match!");
  EXPECT_EQ(wall.Rows(), 64);
  EXPECT_EQ(wall.Columns(), 64);
  EXPECT_NEAR(wall.Mean(), 0.0, 1e-12) << "S(0,0) is zero";
}

TEST(Synthesis, CancelledDuringSpectrumLeavesWallUntouched) {
  MethodUnderTest m(MethodKind::Brown, 1, 2, 64);
  Matrix<double> wall(64, 64);
  // A marker value that synthesis would overwrite, so any write to the wall shows.
  for (int i = 0; i < wall.Count(); ++i) wall.Data()[i] = 42;
  int stageCalls = 0;
  m.state.observer = [&](double f) {
    ++stageCalls;
    if (f > 0.25) m.state.Cancel();
  };
  // Synthesis moves to the next stage on entry, so starting from 0 a run stopped in the spectrum
  // stays at 1.
  m.state.SetStage(0);
  SynthesizeSurface(wall, Inputs(), *m.method, true, m.state);
  for (int i = 0; i < wall.Count(); ++i) ASSERT_EQ(wall.Data()[i], 42);
  EXPECT_EQ(m.state.Stage(), 1) << "only the spectrum stage was entered";
}

TEST(Methods, MismatchWaveNumberAndFractions) {
  GenerationInputs p = Inputs();
  const double kc = MismatchWaveNumber(p);
  // Compared exactly. 10 pi / 3 in full double precision is 10.471975511965978 and would not pass,
  // so a more precise pi in the formula changes results.
  EXPECT_EQ(kc, 10.471975511933334);
  MethodUnderTest brown(MethodKind::Brown, 1, 2, 64), kestle(MethodKind::Kestle, 1, 2, 64),
      vesk(MethodKind::Vesk, 1, 2, 64);
  EXPECT_EQ(brown.method->MatchingFraction(0, p), 1.0);
  EXPECT_EQ(brown.method->MatchingFraction(kc, p), 0.0) << "k = kc is unmatched";
  EXPECT_EQ(brown.method->MatchingFraction(std::nextafter(kc, 0), p), 1.0);

  p.maxMatchingFraction = 0.7;
  // For Kestle the fraction goes from the maximum at k = 0 to its negative at 2 kc, and drops to 0
  // just beyond.
  EXPECT_DOUBLE_EQ(kestle.method->MatchingFraction(0, p), 0.7);
  EXPECT_DOUBLE_EQ(kestle.method->MatchingFraction(2 * kc, p), -0.7);
  EXPECT_EQ(kestle.method->MatchingFraction(std::nextafter(2 * kc, 100), p), 0.0);

  p.maxMatchingFraction = 0.9;
  p.minMatchingFraction = 0.2;
  const double t = p.transitionLength;
  // For Vesk the transition is centred on kc: the maximum holds up to half a transition length
  // below it, the minimum from half a length above.
  EXPECT_DOUBLE_EQ(vesk.method->MatchingFraction(kc - t / 2, p), 0.9);
  EXPECT_DOUBLE_EQ(vesk.method->MatchingFraction(kc + t / 2, p), 0.2);
  EXPECT_EQ(vesk.method->MatchingFraction(kc + t, p), 0.2);
  EXPECT_EQ(vesk.method->MatchingFraction(0, p), 0.9);
  p.transitionLength = 0;  // sharp transition: k = kc counts as unmatched
  EXPECT_EQ(vesk.method->MatchingFraction(kc, p), 0.2);
  EXPECT_EQ(vesk.method->MatchingFraction(std::nextafter(kc, 0), p), 0.9);
}

TEST(Methods, EqualSeedsGiveEqualPhases) {
  for (MethodKind kind : {MethodKind::Brown, MethodKind::Kestle, MethodKind::Vesk}) {
    MethodUnderTest m(kind, 12345, 12345, 64);
    const GenerationInputs p = Inputs();
    // The steps reach k = 24.95, past 2 kc at about 20.9, so negative fractions and the zero
    // beyond them are covered too.
    for (int i = 0; i < 500; ++i) {
      const double f = m.method->MatchingFraction(i * 0.05, p);
      m.method->GeneratePhases(f);
      // Kestle's blend r(1-f) + f r equals r up to one rounding.
      ASSERT_NEAR(m.method->TopPhase(), m.method->BottomPhase(), 1e-15) << MethodName(kind) << " " << i;
    }
  }
}

TEST(Vesk, LevelChoiceAtTheBrackets) {
  MethodUnderTest m(MethodKind::Vesk, 3, 4, 64);
  auto& vesk = static_cast<CorrelatedFracture&>(*m.method);
  struct Case {
    double fraction;
    int level;
  };
  for (Case c : {Case{0.0, 0}, Case{-0.05, 0}, Case{1.0, 10}, Case{1.05, 10}, Case{-0.0999, 0}, Case{1.0999, 10}}) {
    // Repeated because a fraction between two levels picks one at random. Here no draw may change
    // the level, even slightly outside 0 to 1.
    for (int i = 0; i < 20; ++i) {
      vesk.GeneratePhases(c.fraction);
      ASSERT_EQ(vesk.LastLevel(), c.level) << c.fraction;
    }
  }
  // A fraction between levels takes one of its two brackets.
  for (int i = 0; i < 50; ++i) {
    vesk.GeneratePhases(0.35);
    ASSERT_TRUE(vesk.LastLevel() == 3 || vesk.LastLevel() == 4);
  }
}

TEST(Vesk, TablesReachTheirCorrelationAndAreReused) {
  MethodUnderTest m(MethodKind::Vesk, 79975397, 737375979, 64);
  auto& vesk = static_cast<CorrelatedFracture&>(*m.method);
  const int p = CorrelatedFracture::PairsPerTable(64, 64);
  ASSERT_EQ(p, 2058);
  for (int level = 0; level < 11; ++level) {
    const LevelPairs& t = *vesk.LevelTable(level);
    ASSERT_EQ(t.Count(), p);
    std::vector<double> t0(p), t1(p);
    // Copied to doubles so that the sums and the comparison of whole columns below are simple.
    for (int n = 0; n < p; ++n) t0[n] = t.Top(n), t1[n] = t.Bottom(n);
    double m0 = 0, m1 = 0, s01 = 0, v0 = 0, v1 = 0;
    for (int n = 0; n < p; ++n) m0 += t0[n], m1 += t1[n];
    m0 /= p, m1 /= p;
    for (int n = 0; n < p; ++n) {
      s01 += (t0[n] - m0) * (t1[n] - m1);
      v0 += (t0[n] - m0) * (t0[n] - m0);
      v1 += (t1[n] - m1) * (t1[n] - m1);
    }
    // The correlation coefficient of the pairs. It is computed afresh from the finished table and
    // so does not rely on the running sums kept while exchanging.
    const double r = s01 / std::sqrt(v0 * v1);
    // The exchanges stop at the first swap that reaches the target, and one swap among 2058 pairs
    // moves the correlation little, hence the narrow band above it. Level 0 is left as drawn and
    // level 10 is copied, so neither fits this check.
    if (level >= 1 && level <= 9) {
      EXPECT_GE(r, level * 0.1 - 1e-9) << level;
      EXPECT_LT(r, level * 0.1 + 0.01) << level;
    }
    if (level == 10) {
      EXPECT_EQ(t0, t1);
    }
  }
  const LevelPairs* before = vesk.LevelTable(5);
  m.state.observer = [](double) { FAIL() << "reuse reports no progress"; };
  // Same seeds and same size: the tables have to be kept, which the unchanged address confirms.
  vesk.Initialize(79975397, 737375979, 64, 64);
  EXPECT_EQ(vesk.LevelTable(5), before);
}

// The straight exchange loop, the reference for the fast one.
void WrittenFillCorrelatedPairs(RandomNumber& top, RandomNumber& bottom, Matrix<double>& table, double rho) {
  const int p = table.Columns();
  auto t0 = table.Row(0);
  auto t1 = table.Row(1);
  double s0 = 0, s1 = 0, s01 = 0;
  for (int n = 0; n < p; ++n) {
    t0[n] = top.Next();
    t1[n] = bottom.Next();
    s0 += t0[n];
    s1 += t1[n];
    s01 += t0[n] * t1[n];
  }
  // Level 0 keeps the independent draws as they are.
  if (rho < 0.01) return;
  // Level 10 copies the top values. Exchanging two independent sets could sort them alike but not
  // make them equal, so a correlation of 1 would be out of reach.
  if (rho > 0.95) {
    for (int n = 0; n < p; ++n) t1[n] = t0[n];
    return;
  }
  const double m0 = s0 / p, m1 = s1 / p;
  double v0 = 0, v1 = 0;
  for (int n = 0; n < p; ++n) {
    v0 += (t0[n] - m0) * (t0[n] - m0);
    v1 += (t1[n] - m1) * (t1[n] - m1);
  }
  // Swapping bottom values changes neither the means nor the deviations, so these are computed
  // once and only s01 is kept up to date.
  const double sigma0 = std::sqrt(v0 / p), sigma1 = std::sqrt(v1 / p);
  double r = (s01 / p - m0 * m1) / (sigma0 * sigma1);
  while (r < rho) {
    const int f = static_cast<int>(p * top.Next());
    const int g = static_cast<int>(p * bottom.Next());
    // A deviate of 1 gives index p, one past the end. Both draws are then dropped together, which
    // keeps the two generators in step.
    if (f == p || g == p) continue;
    // Change in the sum of products if the two bottom values trade places. Top 0.2 and 0.8 with
    // bottom 0.9 and 0.1 sum to 0.26, swapped to 0.74, so delta is 0.48. Taking only positive
    // changes makes the correlation climb steadily.
    const double delta = t0[f] * t1[g] + t1[f] * t0[g] - t1[f] * t0[f] - t1[g] * t0[g];
    if (delta > 0) {
      std::swap(t1[f], t1[g]);
      s01 = s01 + delta;
      r = (s01 / p - m0 * m1) / (sigma0 * sigma1);
    }
  }
}

TEST(Vesk, FastTablesEqualTheWrittenLoop) {
  for (GeneratorKind kind : {GeneratorKind::ParkMiller, GeneratorKind::BaysDurham, GeneratorKind::LEcuyer}) {
    std::unique_ptr<RandomNumber> top(CreateGenerator(kind)), bottom(CreateGenerator(kind));
    std::unique_ptr<RandomNumber> refTop(CreateGenerator(kind)), refBottom(CreateGenerator(kind));
    Progress state;
    CorrelatedFracture vesk(top.get(), bottom.get(), state);
    vesk.Initialize(79975397, 737375979, 128, 128);
    refTop->SetSeed(79975397);
    refBottom->SetSeed(737375979);
    // The levels share one stream per generator and have to be replayed in order from 0. One extra
    // or missing draw in a level would shift all the levels after it.
    for (int level = 0; level < 11; ++level) {
      Matrix<double> expected(2, CorrelatedFracture::PairsPerTable(128, 128));
      WrittenFillCorrelatedPairs(*refTop, *refBottom, expected, level * 0.1);
      const LevelPairs& got = *vesk.LevelTable(level);
      ASSERT_EQ(got.Count(), expected.Columns());
      for (int n = 0; n < got.Count(); ++n) {
        ASSERT_EQ(got.Top(n), expected(0, n)) << "generator " << int(kind) << " level " << level << " pair " << n;
        ASSERT_EQ(got.Bottom(n), expected(1, n)) << "generator " << int(kind) << " level " << level << " pair " << n;
      }
    }
    // Both generators end where the straight loop leaves them.
    EXPECT_EQ(top->Next(), refTop->Next());
    EXPECT_EQ(bottom->Next(), refBottom->Next());
  }
}

TEST(Vesk, DegenerateSeedEndsTheLevelInsteadOfHanging) {
  for (int seed : {123459876, 2024023771}) {
    MethodUnderTest m(MethodKind::Vesk, seed, 5, 64);  // returns: no endless exchange loop
    // The main check is that construction returns at all; the last table being there shows that
    // the later levels were reached too.
    EXPECT_NE(static_cast<CorrelatedFracture&>(*m.method).LevelTable(10), nullptr);
  }
}

// Deviates are floats; above 2^24 pairs (N = 8192) a single one steps by two
// pairs in the upper half, the pairs it misses never move, and a level of high
// correlation never ends. Every pair must be reachable by float deviates, and
// the draws spread evenly.
struct ScriptedDeviates {
  std::vector<float> values;
  size_t next = 0;
  // There is no check for the end, so a caller may take no more deviates than were queued, here
  // two per index.
  double Next() { return values[next++]; }
};

TEST(Vesk, EveryPairOfALargeTableCanBeDrawn) {
  const int pairs = CorrelatedFracture::PairsPerTable(8192, 8192);
  // Makes sure the table is large enough to need the two-deviate draw this test is about.
  ASSERT_GT(pairs, kSingleDeviatePairs);
  // Rounded up, so a last bucket that is only partly filled is counted.
  const int buckets = (pairs + kPairsPerBucket - 1) / kPairsPerBucket;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> anyPair(0, pairs - 1);
  for (int k = 0; k < 20000; ++k) {
    const int i = k < 10 ? pairs - 1 - k : anyPair(rng);  // the partial last bucket too
    ScriptedDeviates g;
    // The first deviate selects the bucket and the second the place within it. Adding 0.5 aims at
    // the middle of each interval, so rounding to float cannot tip the result into a neighbour.
    for (double u : {(i / kPairsPerBucket + 0.5) / buckets, (i % kPairsPerBucket + 0.5) / kPairsPerBucket})
      g.values.push_back(static_cast<float>(u));
    ASSERT_EQ(DrawPairIndex(g, pairs), i);
  }

  RandomParkMiller park;
  park.SetSeed(79975397);
  std::vector<int> quarters(4, 0);
  const int draws = 1 << 20;
  for (int k = 0; k < draws; ++k) {
    const int i = DrawPairIndex(park, pairs);
    ASSERT_GE(i, 0);
    ASSERT_LE(i, pairs);  // pairs itself: no pair, skipped
    // The added 1 keeps the quotient at 3 or below. With 10 pairs the width is 3 and index 9 falls
    // in quarter 3; a width of 2 would give 4, past the end of the vector.
    if (i < pairs) ++quarters[static_cast<size_t>(i / (pairs / 4 + 1))];
  }
  // About 262144 draws are expected in each quarter, give or take 20971, or 8 percent.
  for (int q : quarters) EXPECT_NEAR(q, draws / 4, draws / 50);
}

TEST(Vesk, CancelStopsALevelWhileItExchanges) {
  RandomParkMiller top, bottom;
  top.SetSeed(1);
  bottom.SetSeed(2);
  Progress state;
  CorrelatedFracture vesk(&top, &bottom, state);
  // Cancelled before the filling starts. The pairs are still drawn, since all of them are read
  // below, but the exchanges have to stop short of the target.
  state.Cancel();
  LevelPairs table;
  const int pairs = 1 << 20;
  vesk.FillCorrelatedPairs(table, pairs, 0.9);  // returns: no full level's exchanges
  double m0 = 0, m1 = 0, s01 = 0, v0 = 0, v1 = 0;
  for (int n = 0; n < pairs; ++n) m0 += table.Top(n), m1 += table.Bottom(n);
  m0 /= pairs, m1 /= pairs;
  for (int n = 0; n < pairs; ++n) {
    s01 += (table.Top(n) - m0) * (table.Bottom(n) - m1);
    v0 += (table.Top(n) - m0) * (table.Top(n) - m0);
    v1 += (table.Bottom(n) - m1) * (table.Bottom(n) - m1);
  }
  EXPECT_LT(s01 / std::sqrt(v0 * v1), 0.9);
}

TEST(Vesk, CancelStopsAfterTheCurrentLevel) {
  RandomParkMiller top, bottom;
  Progress state;
  CorrelatedFracture vesk(&top, &bottom, state);
  state.observer = [&](double f) {
    // Each level reports a tenth, so this fires at level 3, which is still kept while level 4 is
    // not begun.
    if (f >= 0.3) state.Cancel();
  };
  vesk.Initialize(1, 2, 64, 64);
  EXPECT_DOUBLE_EQ(state.Fraction(), 0.3);
  EXPECT_NE(vesk.LevelTable(3), nullptr);
  EXPECT_EQ(vesk.LevelTable(4), nullptr);
}

TEST(PostProcess, WorkedExample) {
  Matrix<double> top(1, 4), bottom(1, 4), aperture(1, 4);
  const double t[] = {0, 2, 0, 2}, b[] = {1, 1, 3, 3};
  std::memcpy(top.Data(), t, sizeof t);
  std::memcpy(bottom.Data(), b, sizeof b);
  FractureStatistics p;
  // Both walls have deviation 1, so the target 2 doubles them to 0 4 0 4 and 2 2 6 6. Taking the
  // bottom's minimum away leaves 0 0 4 4. The smallest gap is now -4, so the top rises by 4 to 4 8
  // 4 8 and the walls touch at the third point.
  PostProcessSurfaces(top, bottom, aperture, 2, p);
  const double et[] = {4, 8, 4, 8}, eb[] = {0, 0, 4, 4}, ea[] = {4, 8, 0, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(top.Data()[i], et[i]);
    EXPECT_EQ(bottom.Data()[i], eb[i]);
    EXPECT_EQ(aperture.Data()[i], ea[i]);
  }
  EXPECT_EQ(p.meanAperture, 4);
  EXPECT_EQ(p.topMaximum, 8);
  EXPECT_EQ(p.bottomMinimum, 0);
}

// The reference order, with the matrix operations one after another.
struct ReferenceSteps {
  Matrix<double> top, bottom, aperture;
  GenerationInputs p;
  ReferenceSteps(Matrix<double> t, Matrix<double> b, GenerationInputs inputs)
      : top(std::move(t)), bottom(std::move(b)), p(inputs) {
    const double mt = top.Mean(), st = top.StandardDeviation(mt), mb = bottom.Mean(),
                 sb = bottom.StandardDeviation(mb);
    // One factor for both walls: it brings the average of the two deviations to the target and
    // keeps their ratio.
    const double f = (p.standardDeviation * 2) / (st + sb);
    top.Scale(f);
    bottom.Scale(f);
    bottom.Shift(bottom.Minimum());
    {
      ReturnMatrix d = top - bottom;
      // Shift subtracts its argument, so taking off the smallest gap brings the walls into contact
      // at their closest point. The gap has to be measured after both scaling and the shift of the
      // bottom.
      top.Shift(d.Minimum());
    }
    aperture = top - bottom;
  }
};

// The element-wise passes and the extremes are split over threads, the sums
// are not: every thread count gives the reference's bits. Grids large enough
// for several parts; ties of signed zeros in different parts check that the
// first of equal extremes is the one kept.
TEST(PostProcess, SameBitsAsTheReferenceStepsForEveryThreadCount) {
  struct Case {
    const char* name;
    int rows, columns;
    std::function<void(Matrix<double>&, Matrix<double>&)> shape;
  };
  const std::vector<Case> cases = {
      {"small", 64, 64, nullptr},
      {"several parts", 600, 500, nullptr},
      {"signed-zero minima of the bottom in three parts", 600, 500,
       [](Matrix<double>& t, Matrix<double>& b) {
         // Lifts the whole bottom to at least 1, so the three zeros set next are its minima. Which
         // one is picked shows in the bits after the shift: -0.0 minus -0.0 is 0.0, but -0.0 minus
         // 0.0 stays -0.0.
         for (int e = 0; e < b.Count(); ++e) b.Data()[e] = std::abs(b.Data()[e]) + 1.0, t.Data()[e] += 5.0;
         b.Data()[100000] = -0.0;
         b.Data()[200000] = 0.0;
         b.Data()[290000] = -0.0;
       }},
      {"equal gaps in several parts", 600, 500,
       [](Matrix<double>& t, Matrix<double>& b) {
         for (int e = 0; e < b.Count(); ++e) t.Data()[e] = b.Data()[e] + 1.0 + std::abs(t.Data()[e]);
         // The three closest points lie far apart, so different threads find the same smallest
         // gap.
         for (int e : {7, 120000, 260000}) t.Data()[e] = b.Data()[e] + 1.0;
       }},
  };
  for (const Case& c : cases)
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      // Seeded anew on each pass, so every thread count gets the same walls.
      std::mt19937_64 rng(9);
      std::normal_distribution<double> normal;
      Matrix<double> top(c.rows, c.columns), bottom(c.rows, c.columns), aperture;
      for (int e = 0; e < top.Count(); ++e) top.Data()[e] = normal(rng), bottom.Data()[e] = normal(rng) + 0.3;
      if (c.shape) c.shape(top, bottom);
      GenerationInputs inputs = Inputs();
      inputs.standardDeviation = 1.7;
      // Takes copies, and has to do so before the call below overwrites both walls.
      const ReferenceSteps reference(top, bottom, inputs);
      FractureStatistics p;
      PostProcessSurfaces(top, bottom, aperture, inputs.standardDeviation, p, threads);
      EXPECT_TRUE(SameBits(top, reference.top));
      EXPECT_TRUE(SameBits(bottom, reference.bottom));
      EXPECT_TRUE(SameBits(aperture, reference.aperture));
      EXPECT_EQ(p.meanAperture, reference.aperture.Mean());
      EXPECT_EQ(p.topMaximum, reference.top.Maximum());
      // The comparison after this one regards -0.0 and 0.0 as equal, so the sign is checked
      // separately.
      EXPECT_EQ(std::signbit(p.bottomMinimum), std::signbit(reference.bottom.Minimum()));
      EXPECT_EQ(p.bottomMinimum, reference.bottom.Minimum());
    }
}

TEST(PostProcess, StandardDeviationIsMetOnAverage) {
  Matrix<double> top(1, 2), bottom(1, 2), aperture;
  top.Data()[0] = -1, top.Data()[1] = 1;        // sd 1
  bottom.Data()[0] = -3, bottom.Data()[1] = 3;  // sd 3
  FractureStatistics p;
  // The factor is 2 * 1 / (1 + 3) = 0.5. Neither wall has deviation 1 afterwards, but 0.5 and 1.5
  // average to it.
  PostProcessSurfaces(top, bottom, aperture, 1, p);
  EXPECT_DOUBLE_EQ(top.StandardDeviation(top.Mean()), 0.5);
  EXPECT_DOUBLE_EQ(bottom.StandardDeviation(bottom.Mean()), 1.5);
}

TEST(Generation, ReproducibleForEveryMethodAndGenerator) {
  for (MethodKind method : {MethodKind::Brown, MethodKind::Kestle, MethodKind::Vesk})
    for (GeneratorKind generator : {GeneratorKind::ParkMiller, GeneratorKind::BaysDurham, GeneratorKind::LEcuyer}) {
      const GenerationRequest request = Request(method, generator);
      const FractureResult a = Generate(request), b = Generate(request);
      EXPECT_TRUE(SameBits(a.topSurface, b.topSurface)) << MethodName(method) << int(generator);
      EXPECT_TRUE(SameBits(a.bottomSurface, b.bottomSurface)) << MethodName(method) << int(generator);
      EXPECT_TRUE(SameBits(a.aperture, b.aperture));
      // Guards against a trivial pass: with different seeds the two walls must not coincide.
      EXPECT_FALSE(SameBits(a.topSurface, a.bottomSurface)) << MethodName(method) << int(generator);
      // Exact, because the lowest value has itself subtracted. The aperture is a difference taken
      // again after the top was shifted, so it may miss zero by round-off.
      EXPECT_EQ(a.bottomSurface.Minimum(), 0.0);
      EXPECT_NEAR(a.aperture.Minimum(), 0.0, 1e-12);
    }
}

TEST(Generation, MatchedCasesGiveIdenticalWalls) {
  struct Case {
    const char* name;
    GenerationRequest request;
  };
  GenerationRequest brownMatched = Request(MethodKind::Brown);
  brownMatched.inputs.mismatchLength = 0.01;  // kc far above every wave number
  GenerationRequest equalSeeds = Request(MethodKind::Kestle);
  equalSeeds.choices.seed2 = equalSeeds.choices.seed1;
  GenerationRequest veskOne = Request(MethodKind::Vesk, GeneratorKind::LEcuyer);
  // Raising the minimum to 1 holds the fraction at 1 for all wave numbers, and the level for 1 has
  // equal pairs.
  veskOne.inputs.minMatchingFraction = 1;
  for (const Case& c : {Case{"brown matched", brownMatched}, Case{"equal seeds", equalSeeds}, Case{"vesk 1", veskOne}}) {
    const FractureResult r = Generate(c.request);
    for (int e = 0; e < r.aperture.Count(); ++e) ASSERT_NEAR(r.aperture.Data()[e], 0.0, 1e-12) << c.name;
    EXPECT_NEAR(r.statistics.meanAperture, 0.0, 1e-12) << c.name;
  }
  GenerationRequest veskZero = Request(MethodKind::Vesk);
  // With no matching at any wave number the phases come from the unexchanged level 0 pairs.
  veskZero.inputs.maxMatchingFraction = 0;
  EXPECT_GT(Generate(veskZero).statistics.meanAperture, 0.1) << "independent walls";
}

TEST(Generation, PowerSpectrumFallsWithTheFractalSlope) {
  // The synthesis fixes |S(i,j)| = A exactly and only draws phases, so the
  // power of a wall's forward transform is A^2 up to round-off: the log-log
  // slope of the radial average must be 2D - 8 to within the small bias of
  // averaging unit-wide rings (measured below 0.01; 0.03 allowed).
  const int n = 512;
  GenerationRequest request = Request(MethodKind::Brown, GeneratorKind::ParkMiller, n);
  request.inputs.fractalDimension = 2.3;
  // Scaling and contact change only the mean: the slope is the raw wall's.
  const FractureResult r = Generate(request);
  Matrix<std::complex<double>> s(n, n);
  for (int e = 0; e < n * n; ++e) s.Data()[e] = r.topSurface.Data()[e];
  ASSERT_TRUE(FastFourierTransform2D(s.Data(), n, n, -1, nullptr));
  std::vector<double> sum(n, 0.0);
  std::vector<int> count(n, 0);
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) {
      // Indices above n / 2 stand for negative frequencies and are folded back: 500 of 512 counts
      // as 12. The largest ring is then about 362, within the vectors.
      const int ku = u <= n / 2 ? u : n - u, kv = v <= n / 2 ? v : n - v;
      const int bin = static_cast<int>(std::lround(std::sqrt(double(ku * ku + kv * kv))));
      sum[bin] += std::norm(s(u, v));
      ++count[bin];
    }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int points = 0;
  // The fit leaves out the innermost rings, which hold few values, and ring 0, whose logarithm
  // does not exist.
  for (int k = 4; k <= n / 4; ++k) {
    const double x = std::log(double(k)), y = std::log(sum[k] / count[k]);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
    ++points;
  }
  // Slope of the least-squares line through the logarithms; for dimension 2.3 it should be -3.4.
  const double slope = (points * sxy - sx * sy) / (points * sxx - sx * sx);
  EXPECT_NEAR(slope, 2 * 2.3 - 8, 0.03);
}

// Inputs that pass the checks but give walls with no finite or no non-flat
// values fail the run, naming the parameter; sound unusual values complete.
TEST(Generation, UnsoundResultsFailNamingTheParameter) {
  struct Case {
    const char* name;
    void (*change)(GenerationInputs&);
    MethodKind method;
    ParameterField field;  // None: must complete
  };
  using F = ParameterField;
  const Case cases[] = {
      {"D 200: not finite", [](GenerationInputs& p) { p.fractalDimension = 200; }, MethodKind::Brown,
       F::FractalDimension},
      {"D 1000", [](GenerationInputs& p) { p.fractalDimension = 1000; }, MethodKind::Vesk, F::FractalDimension},
      {"D 100: flat", [](GenerationInputs& p) { p.fractalDimension = 100; }, MethodKind::Brown, F::FractalDimension},
      {"anisotropy 1e200", [](GenerationInputs& p) { p.anisotropy = 1e200; }, MethodKind::Kestle, F::Anisotropy},
      {"anisotropy 1e150", [](GenerationInputs& p) { p.anisotropy = 1e150; }, MethodKind::Brown, F::Anisotropy},
      {"std dev 1e308", [](GenerationInputs& p) { p.standardDeviation = 1e308; }, MethodKind::Brown,
       F::StandardDeviation},
      {"std dev 1e306: mean aperture overflows", [](GenerationInputs& p) { p.standardDeviation = 1e306; },
       MethodKind::Brown, F::StandardDeviation},
      {"D 1.5", [](GenerationInputs& p) { p.fractalDimension = 1.5; }, MethodKind::Brown, F::None},
      {"D 3.5", [](GenerationInputs& p) { p.fractalDimension = 3.5; }, MethodKind::Vesk, F::None},
      {"anisotropy 1e-9", [](GenerationInputs& p) { p.anisotropy = 1e-9; }, MethodKind::Brown, F::None},
      {"std dev 1e-200", [](GenerationInputs& p) { p.standardDeviation = 1e-200; }, MethodKind::Brown, F::None},
  };
  for (const Case& c : cases) {
    GenerationRequest request = Request(c.method);
    c.change(request.inputs);
    // The outcome is taken directly, because Generate would report an expected failure as a test
    // failure.
    const GenerationOutcome outcome = GenerateOutcome(request);
    if (c.field == F::None) {
      EXPECT_TRUE(outcome.Completed()) << c.name << ": " << outcome.failure.message;
      continue;
    }
    EXPECT_FALSE(outcome.Completed()) << c.name;
    EXPECT_EQ(outcome.failure.field, c.field) << c.name << ": " << outcome.failure.message;
    // A failed run must not pass on walls that are partly computed or unsound.
    EXPECT_EQ(outcome.fracture.aperture.Count(), 0) << c.name << ": nothing handed over";
  }
}

TEST(Validation, RefusesWhatCannotBeRun) {
  struct Case {
    const char* field;
    void (*change)(GenerationInputs&);
    // The method matters because the fractions and the transition length are checked only where it
    // uses them: NaN as transition length passes for Brown, -1 is refused for Vesk.
    MethodKind method;
    const char* expected;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](GenerationInputs&) {}, MethodKind::Vesk, ""},
      {"physical size 0", [](GenerationInputs& p) { p.physicalSize = 0; }, MethodKind::Brown, "Physical size 0"},
      {"mismatch 0", [](GenerationInputs& p) { p.mismatchLength = 0; }, MethodKind::Kestle, "Mismatch length 0"},
      {"anisotropy 0", [](GenerationInputs& p) { p.anisotropy = 0; }, MethodKind::Brown, "Anisotropy factor 0"},
      {"nan", [](GenerationInputs& p) { p.fractalDimension = NAN; }, MethodKind::Brown, "Fractal dimension nan"},
      {"inf", [](GenerationInputs& p) { p.standardDeviation = INFINITY; }, MethodKind::Brown,
       "Standard deviation inf"},
      {"vesk max 1.1", [](GenerationInputs& p) { p.maxMatchingFraction = 1.1; }, MethodKind::Vesk,
       "Max matching fraction 1.1"},
      {"vesk min -0.1", [](GenerationInputs& p) { p.minMatchingFraction = -0.1; }, MethodKind::Vesk,
       "Min matching fraction -0.1"},
      {"brown ignores fractions", [](GenerationInputs& p) { p.maxMatchingFraction = 5; }, MethodKind::Brown, ""},
      {"vesk edge inside", [](GenerationInputs& p) { p.maxMatchingFraction = 1.0999; }, MethodKind::Vesk, ""},
      {"transition 0", [](GenerationInputs& p) { p.transitionLength = 0; }, MethodKind::Vesk, ""},
      {"unusual but finite", [](GenerationInputs& p) { p.fractalDimension = 3.5, p.anisotropy = 1e-9; },
       MethodKind::Brown, ""},
      {"physical size -10", [](GenerationInputs& p) { p.physicalSize = -10; }, MethodKind::Brown,
       "Physical size -10"},
      {"mismatch -1", [](GenerationInputs& p) { p.mismatchLength = -1; }, MethodKind::Brown, "Mismatch length -1"},
      {"std dev 0", [](GenerationInputs& p) { p.standardDeviation = 0; }, MethodKind::Brown, "Standard deviation 0"},
      {"std dev -1", [](GenerationInputs& p) { p.standardDeviation = -1; }, MethodKind::Kestle,
       "Standard deviation -1"},
      {"vesk transition -1", [](GenerationInputs& p) { p.transitionLength = -1; }, MethodKind::Vesk,
       "Transition length -1"},
      {"brown ignores transition", [](GenerationInputs& p) { p.transitionLength = NAN; }, MethodKind::Brown, ""},
      {"kestle ignores min", [](GenerationInputs& p) { p.minMatchingFraction = NAN; }, MethodKind::Kestle, ""},
      {"resolution", [](GenerationInputs& p) { p.SetResolution(100); }, MethodKind::Brown, "Resolution 100"},
      {"resolution 16384", [](GenerationInputs& p) { p.SetResolution(16384); }, MethodKind::Brown,
       "Resolution 16384"},
      {"resolution 8192", [](GenerationInputs& p) { p.SetResolution(8192); }, MethodKind::Brown, ""},
      {"rows 100", [](GenerationInputs& p) { p.rows = 100; }, MethodKind::Brown, "Rows 100"},
      {"columns 32", [](GenerationInputs& p) { p.columns = 32; }, MethodKind::Brown, "Columns 32"},
      {"a rectangle", [](GenerationInputs& p) { p.rows = 128; }, MethodKind::Brown, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from sound inputs, so a refusal can come only from its own change.
    GenerationInputs p = Inputs();
    c.change(p);
    const std::string message = ValidateParameters(p, c.method);
    if (*c.expected == 0) {
      EXPECT_EQ(message, "") << c.field;
    } else {
      // Only the start is compared, the parameter's name and its value; the wording after it is
      // free.
      EXPECT_EQ(message.rfind(c.expected, 0), 0u) << c.field << ": " << message;
    }
  }
}

TEST(Validation, Seeds) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // Blanks around the digits are accepted. 2147483647 is the largest 32-bit int, and one more has
  // to be refused rather than wrap to a negative seed.
  for (Case c : {Case{"79975397   ", true, 79975397}, Case{" 0", true, 0}, Case{"2147483647", true, 2147483647},
                 Case{"2147483648", false, 0}, Case{"99999999999", false, 0}, Case{"-1", false, 0}, Case{"", false, 0},
                 Case{"12a", false, 0}}) {
    // A value that no accepted text yields, so a seed that was not written would show.
    int seed = -7;
    std::string message;
    EXPECT_EQ(ParseSeed(c.text, "Seed 1", seed, message), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seed, c.value);
    } else {
      // The label passed in has to appear in the message, so that the user can tell which seed was
      // refused.
      EXPECT_NE(message.find("Seed 1"), std::string::npos);
    }
  }
}
