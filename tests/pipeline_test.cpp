// The pipeline from a fracture to its products: the flow of every loaded map
// is the flow of that map solved on its own, every thread count gives the
// same bits, progress and cancellation span the whole request.
#include "pipeline/PipelineReport.h"

#include "engine/GenerationRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace quarvel;

namespace {

// Rough walls from random cosines; the aperture is their difference, cut at
// zero, so a few cells touch.
FractureResult RoughFracture(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix<double> top(n, n), bottom(n, n), aperture(n, n);
  for (Matrix<double>* wall : {&top, &bottom}) {
    std::vector<double> kr, kc, phase;
    for (int k = 0; k < 16; ++k) {
      kr.push_back(2.0 * std::numbers::pi * (1 + static_cast<int>(6 * unit(rng))) / n);
      kc.push_back(2.0 * std::numbers::pi * (1 + static_cast<int>(6 * unit(rng))) / n);
      phase.push_back(2.0 * std::numbers::pi * unit(rng));
    }
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        double h = 0.0;
        for (size_t k = 0; k < kr.size(); ++k) h += std::cos(kr[k] * r + kc[k] * c + phase[k]) / (1.0 + k);
        (*wall)(r, c) = 0.3 * h;
      }
  }
  for (int i = 0; i < aperture.Count(); ++i)
    aperture.Data()[i] = std::max(0.0, 0.4 + top.Data()[i] - bottom.Data()[i]);
  FractureResult f = ApertureOnly(std::move(aperture), 40.0);
  f.topSurface = std::move(top);
  f.bottomSurface = std::move(bottom);
  return f;
}

PipelineRequest Everything() {
  PipelineRequest r;
  r.flow = true;
  r.stresses = {0.0, 2.0, 5.0, 10.0, 20.0};
  r.shear = {0.0, 1.3, 4.0};
  r.shearDirection = 30.0;
  r.analysis = true;
  return r;
}

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  return a.Rows() == b.Rows() && a.Columns() == b.Columns() &&
         std::memcmp(a.Data(), b.Data(), sizeof(double) * a.Count()) == 0;
}

}  // namespace

// The hydraulic aperture of every stress is the flow of its loaded map,
// solved on its own, and it falls as the fracture closes.
TEST(Pipeline, ClosureStepsCarryTheFlowOfTheirLoadedMaps) {
  const FractureResult f = RoughFracture(64, 1);
  Progress progress;
  const PipelineProducts p = RunPipeline(f, Everything(), progress);
  ASSERT_TRUE(p.flow && p.closure && p.analysis);
  ASSERT_EQ(p.closure->size(), 5u);
  for (size_t k = 0; k < p.closure->size(); ++k) {
    const ClosureStep& s = (*p.closure)[k];
    SCOPED_TRACE("stress " + std::to_string(s.stress));
    FlowOptions alone;
    alone.physicalSize = f.physicalSize;
    Progress own;
    const FlowResult direct = ComputeFlow(s.aperture, alone, own);
    EXPECT_EQ(s.hydraulicApertureX, direct.x.hydraulicAperture);
    EXPECT_EQ(s.hydraulicApertureY, direct.y.hydraulicAperture);
    EXPECT_NEAR(direct.contactFraction, s.contactFraction, 1e-12);  // closed cells are the contact
    EXPECT_GT(s.hydraulicApertureX, 0.0);
    if (k > 0) {
      EXPECT_LT(s.hydraulicApertureX, (*p.closure)[k - 1].hydraulicApertureX);
      EXPECT_LT(s.hydraulicApertureY, (*p.closure)[k - 1].hydraulicApertureY);
    }
  }
  // Unloaded, the walls only touch: the map is the fracture's, moved down to
  // its first contact, and so is its flow.
  EXPECT_EQ(p.flow->x.hydraulicAperture, (*p.closure)[0].hydraulicApertureX);
}

TEST(Pipeline, EveryThreadCountGivesTheSameBits) {
  const FractureResult f = RoughFracture(96, 2);
  PipelineRequest request = Everything();
  request.stresses = {0.0, 10.0};
  request.closure.tolerance = 1e-6;  // fewer iterations; the bits of each are what is compared
  std::vector<PipelineProducts> runs;
  for (const int threads : {1, 2, 3}) {
    request.threads = threads;
    Progress progress;
    runs.push_back(RunPipeline(f, request, progress));
  }
  for (size_t k = 1; k < runs.size(); ++k) {
    SCOPED_TRACE(std::to_string(k + 1) + " threads");
    EXPECT_EQ(runs[k].flow->x.hydraulicAperture, runs[0].flow->x.hydraulicAperture);
    EXPECT_TRUE(SameBits(runs[k].flow->y.cellFlow, runs[0].flow->y.cellFlow));
    for (size_t s = 0; s < runs[0].closure->size(); ++s) {
      EXPECT_EQ((*runs[k].closure)[s].hydraulicApertureY, (*runs[0].closure)[s].hydraulicApertureY);
      EXPECT_TRUE(SameBits((*runs[k].closure)[s].aperture, (*runs[0].closure)[s].aperture));
    }
    EXPECT_EQ(PipelineReport(f, runs[k], request).dump(), PipelineReport(f, runs[0], request).dump());
  }
}

// The steps begin in order, each closure step is handed over as it is done,
// and the progress rises over the whole request.
TEST(Pipeline, ReportsStepsAndProgressOverTheWholeRequest) {
  const FractureResult f = RoughFracture(48, 3);
  Progress progress;
  std::vector<double> seen;
  progress.observer = [&](double x) { seen.push_back(x); };
  std::vector<std::string> steps;
  std::vector<double> stresses;
  PipelineObserver observer;
  observer.stepBegins = [&](const char* step) { steps.push_back(step); };
  observer.closureStepDone = [&](const ClosureStep& s) {
    stresses.push_back(s.stress);
    EXPECT_FALSE(std::isnan(s.hydraulicApertureX)) << "handed over with its flow";
  };
  const PipelineRequest request = Everything();
  RunPipeline(f, request, progress, observer);
  EXPECT_EQ(steps, (std::vector<std::string>{"flow", "closure", "shear", "analysis"}));
  EXPECT_EQ(stresses, request.stresses);
  ASSERT_GT(seen.size(), 20u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
}

// A cancel at a chosen point of any step ends the request there.
TEST(Pipeline, CancelEndsTheRequestInAnyStep) {
  const FractureResult f = RoughFracture(48, 4);
  for (const double at : {0.05, 0.4, 0.97}) {
    SCOPED_TRACE(at);
    Progress progress;
    progress.observer = [&](double x) {
      if (x > at) progress.Cancel();
    };
    EXPECT_THROW(RunPipeline(f, Everything(), progress), CancelledError);
  }
}

// Without kept maps the closure hands over figures only, its flow included.
TEST(Pipeline, ClosureWithoutMapsStillSolvesTheirFlow) {
  const FractureResult f = RoughFracture(48, 5);
  PipelineRequest request;
  request.stresses = {0.0, 5.0};
  request.closure.keepMaps = false;
  Progress progress;
  const PipelineProducts p = RunPipeline(f, request, progress);
  EXPECT_FALSE(p.flow);
  EXPECT_FALSE(p.analysis);
  for (const ClosureStep& s : *p.closure) {
    EXPECT_EQ(s.aperture.Count(), 0);
    EXPECT_EQ(s.pressure.Count(), 0);
    EXPECT_GT(s.hydraulicApertureX, 0.0);
  }
  request.closureFlow = false;
  const PipelineProducts bare = RunPipeline(f, request, progress);
  for (const ClosureStep& s : *bare.closure) EXPECT_TRUE(std::isnan(s.hydraulicApertureX));
}

// Walls slid along x open channels across the sliding: on mated rough
// fractures the flow along y (across the shear) beats the flow along x, and
// the fracture dilates. The sheared maps' flow and closure are the pipeline's
// flow and closure of those maps, and no shift gives the fracture's own.
TEST(Pipeline, ShearOpensChannelsAcrossTheSliding) {
  for (const int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    GenerationRequest g;
    g.inputs.SetResolution(256);
    g.inputs.mismatchLength = 30.0;
    g.choices.seed1 = seed;
    g.choices.seed2 = seed + 100;
    Progress generating;
    const GenerationOutcome outcome = GenerateFracture(g, generating);
    ASSERT_TRUE(outcome.Completed());
    const FractureResult& f = outcome.fracture;
    PipelineRequest request;
    request.flow = true;
    request.shear = {0.0, 2.0, 4.0};
    request.stresses = {5.0};
    request.keepShearMaps = true;
    Progress progress;
    const PipelineProducts p = RunPipeline(f, request, progress);
    ASSERT_TRUE(p.shear);
    const std::vector<ShearStep>& s = *p.shear;
    EXPECT_EQ(s[0].hydraulicApertureX, p.flow->x.hydraulicAperture);
    EXPECT_EQ(s[0].closure[0].meanAperture, (*p.closure)[0].meanAperture);
    EXPECT_EQ(s[0].map.dilation, 0.0);
    for (size_t k = 1; k < s.size(); ++k) {
      EXPECT_GT(s[k].hydraulicApertureY, s[k].hydraulicApertureX) << s[k].map.displacement << " mm";
      EXPECT_GT(s[k].map.meanAperture, s[k - 1].map.meanAperture);
      EXPECT_GT(s[k].map.dilation, 0.0);
      // The flow of the sheared map, solved on its own.
      PipelineRequest alone;
      alone.flow = true;
      Progress solving;
      const PipelineProducts flow =
          RunPipeline(ApertureOnly(Matrix<double>(s[k].map.aperture), f.physicalSize), alone, solving);
      EXPECT_EQ(flow.flow->y.hydraulicAperture, s[k].hydraulicApertureY);
    }
  }
}

// A fluid at the ends of its range puts the flow's figures in SI units
// beyond the numbers: refused by name after the solve, never printed as inf
// or 0; a fluid well inside gives finite figures.
TEST(Pipeline, FluidsWhoseFiguresAreBeyondTheNumbersAreRefused) {
  const FractureResult f = RoughFracture(16, 3);
  struct Case {
    double pressureDrop, viscosity, density;
    const char* says;  // empty: accepted
  };
  for (const Case& c : {Case{1000, 5e-324, 1000, "the transmissivity is beyond"},
                        Case{1e308, 1e-3, 1000, ""},
                        Case{1000, 1e-3, 1e308, "the transmissivity is beyond"},
                        Case{1e-300, 1e300, 1000, "the flow rate is beyond"},  // 0, for a flow that is not nothing
                        Case{1e100, 1e-100, 1000, ""}, Case{1000, 1e-3, 1000, ""}}) {
    PipelineRequest request;
    request.flow = true;
    request.fluid.pressureDrop = c.pressureDrop;
    request.fluid.viscosity = c.viscosity;
    request.fluid.density = c.density;
    Progress progress;
    SCOPED_TRACE(::testing::Message() << c.pressureDrop << " Pa, " << c.viscosity << " Pa s, " << c.density);
    try {
      const PipelineProducts products = RunPipeline(f, request, progress);
      EXPECT_STREQ(c.says, "") << "accepted";
      for (const DirectionFlow* d : {&products.flow->x, &products.flow->y})
        for (const double v : {d->transmissivity, d->conductivity, d->flowRate}) EXPECT_TRUE(std::isfinite(v) && v > 0);
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(c.says), "") << e.what();
    }
  }
  // The tensor's transmissivities likewise, with no flow asked for.
  PipelineRequest tensor;
  tensor.tensor = true;
  tensor.periodicInput = true;
  tensor.fluid.viscosity = 5e-324;
  Progress progress;
  try {
    RunPipeline(f, tensor, progress);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("tensor: with the pressure drop 1000 Pa, the viscosity 4.941e-324 Pa s"),
              std::string::npos)
        << e.what();
  }
}
