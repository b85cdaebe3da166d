// A generation as a plain call: its stages, cancellation from its Progress,
// failures naming the parameter, and many generations at once on different
// threads. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <vector>

#include "engine/GenerationRun.h"

using namespace quarvel;

namespace {

GenerationRequest Request(MethodKind method, int n) {
  GenerationRequest r;
  r.inputs.SetResolution(n);
  r.choices.method = method;
  return r;
}

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  return a.Count() == b.Count() && std::memcmp(a.Data(), b.Data(), sizeof(double) * a.Count()) == 0;
}

bool SameFracture(const FractureResult& a, const FractureResult& b) {
  return SameBits(a.topSurface, b.topSurface) && SameBits(a.bottomSurface, b.bottomSurface) &&
         SameBits(a.aperture, b.aperture) && std::memcmp(&a.statistics, &b.statistics, sizeof a.statistics) == 0;
}

// The stages in the order the progress reports them, each once.
void LogStages(Progress& progress, std::vector<int>& stages) {
  progress.observer = [&progress, &stages](double) {
    const int stage = progress.Stage();
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  };
}

const std::vector<int> kNineStages = {0, 1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

TEST(Generation, EntersTheNineStagesInOrderAndHandsOverTheFracture) {
  for (MethodKind method : {MethodKind::Brown, MethodKind::Kestle, MethodKind::Vesk}) {
    SCOPED_TRACE(MethodName(method));
    Progress progress;
    std::vector<int> stages;
    LogStages(progress, stages);
    GenerationRequest request = Request(method, 64);
    request.choices.seed1 = 5;
    const GenerationOutcome outcome = GenerateFracture(request, progress);
    ASSERT_TRUE(outcome.Completed()) << outcome.failure.message;
    EXPECT_EQ(stages, kNineStages);
    EXPECT_EQ(progress.Stage(), 8) << "the last stage stays current";
    const FractureResult& f = outcome.fracture;
    EXPECT_EQ(f.aperture.Rows(), 64);
    EXPECT_EQ(f.aperture.Columns(), 64);
    EXPECT_GT(f.statistics.meanAperture, 0.0) << "post-processed";
    EXPECT_EQ(f.statistics.bottomMinimum, f.bottomSurface.Minimum());
    EXPECT_EQ(f.statistics.topMaximum, f.topSurface.Maximum());
    EXPECT_TRUE(f.inputsKnown);
    ASSERT_TRUE(f.Generated());
    EXPECT_EQ(f.generation->seed1, 5);
    EXPECT_EQ(f.generation->method, method);
    EXPECT_EQ(f.physicalSize, 100.0);
    EXPECT_EQ(f.CellSize(), 100.0 / 64);
  }
}

// Cancelled from the observer once the chosen stage reaches the fraction: the
// call throws, and the work stops where that stage polls. Only a cancelled
// transform still enters its extraction stage, whose first poll ends it.
TEST(Generation, CancelFromTheObserverAtAStageStopsThere) {
  struct Case {
    const char* name;
    MethodKind method;
    int stage;
    double fraction;
  };
  const Case cases[] = {
      {"VESK tables", MethodKind::Vesk, 0, 0.3},        {"top spectrum", MethodKind::Brown, 1, 0.2},
      {"top copy", MethodKind::Kestle, 2, 0.5},          {"top transform", MethodKind::Brown, 3, 0.3},
      {"top extraction", MethodKind::Brown, 4, 0.5},     {"bottom spectrum", MethodKind::Vesk, 5, 0.7},
      {"bottom copy", MethodKind::Brown, 6, 0.1},        {"bottom transform", MethodKind::Kestle, 7, 0.6},
      {"bottom extraction", MethodKind::Brown, 8, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress;
    int cancelledAt = -1, highest = -1, reportsAfter = 0;
    progress.observer = [&](double f) {
      const int stage = progress.Stage();
      highest = std::max(highest, stage);
      if (cancelledAt >= 0) ++reportsAfter;
      if (cancelledAt < 0 && stage == c.stage && f >= c.fraction) {
        progress.Cancel();
        cancelledAt = stage;
      }
    };
    EXPECT_THROW(GenerateFracture(Request(c.method, 256), progress), CancelledError);
    EXPECT_EQ(cancelledAt, c.stage);
    EXPECT_EQ(highest, c.stage % 4 == 3 ? c.stage + 1 : c.stage);
    // The bottom wall's preparation reports twice and its synthesis once more
    // before it sees the cancel; nothing runs on.
    EXPECT_LE(reportsAfter, 4);
  }
}

// A stop of the program or an ensemble is the generation's parent: one that
// came before the call still cancels it.
TEST(Generation, AStopBeforeTheCallStillCancels) {
  Progress stop;
  stop.Cancel();
  Progress progress(&stop);
  EXPECT_THROW(GenerateFracture(Request(MethodKind::Vesk, 64), progress), CancelledError);
}

TEST(Generation, FailuresNameTheParameter) {
  struct Case {
    const char* name;
    void (*change)(GenerationRequest&);
    ParameterField field;
    const char* message;       // how the message starts
    std::vector<int> stages;   // entered before the failure
  };
  const Case cases[] = {
      {"refused input", [](GenerationRequest& r) { r.inputs.mismatchLength = 0; }, ParameterField::MismatchLength,
       "Mismatch length 0", {}},
      {"not a power of two", [](GenerationRequest& r) { r.inputs.SetResolution(96); }, ParameterField::Resolution,
       "Resolution 96", {}},
      {"rows not a power of two", [](GenerationRequest& r) { r.inputs.rows = 96; }, ParameterField::Resolution,
       "Rows 96", {}},
      {"walls not finite", [](GenerationRequest& r) { r.inputs.fractalDimension = 200; },
       ParameterField::FractalDimension, "Fractal dimension 200", kNineStages},
      {"scaled beyond range", [](GenerationRequest& r) { r.inputs.standardDeviation = 1e308; },
       ParameterField::StandardDeviation, "Standard deviation 1e+308", kNineStages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationRequest request = Request(MethodKind::Brown, 64);
    c.change(request);
    Progress progress;
    std::vector<int> stages;
    LogStages(progress, stages);
    const GenerationOutcome outcome = GenerateFracture(request, progress);
    EXPECT_FALSE(outcome.Completed());
    EXPECT_EQ(outcome.failure.field, c.field) << outcome.failure.message;
    EXPECT_EQ(outcome.failure.message.rfind(c.message, 0), 0u) << outcome.failure.message;
    EXPECT_EQ(outcome.fracture.aperture.Count(), 0) << "nothing handed over";
    EXPECT_EQ(stages, c.stages);
  }
}

// Storage kept from call to call changes no bit, across methods and sizes.
TEST(Generation, AWorkspaceKeptBetweenCallsChangesNothing) {
  SynthesisWorkspace workspace;
  for (GenerationRequest request : {Request(MethodKind::Vesk, 128), Request(MethodKind::Brown, 64),
                                    Request(MethodKind::Brown, 64), Request(MethodKind::Kestle, 128)}) {
    Progress fresh, kept;
    const GenerationOutcome alone = GenerateFracture(request, fresh);
    const GenerationOutcome reused = GenerateFracture(request, kept, &workspace);
    ASSERT_TRUE(alone.Completed() && reused.Completed());
    EXPECT_TRUE(SameFracture(alone.fracture, reused.fracture)) << MethodName(request.choices.method);
  }
}

// Generations on several threads at once give exactly what the same
// generations give one after the other, with their progress kept apart,
// whatever their thread counts; cancelling one leaves the others whole.
TEST(Generation, ConcurrentGenerationsMatchSequentialOnes) {
  const GenerationRequest requests[] = {Request(MethodKind::Vesk, 128), Request(MethodKind::Kestle, 256),
                                        Request(MethodKind::Brown, 128), Request(MethodKind::Kestle, 256)};
  std::vector<FractureResult> sequential;
  for (const GenerationRequest& r : requests) {
    Progress progress;
    sequential.push_back(GenerateFracture(r, progress).fracture);
  }

  struct Run {
    Progress progress;
    std::vector<int> stages;
    bool cancelled = false;
  };
  std::vector<Run> runs(std::size(requests));
  std::vector<std::future<GenerationOutcome>> concurrent;
  for (size_t i = 0; i < std::size(requests); ++i) {
    GenerationRequest r = requests[i];
    r.threads = static_cast<int>(i % 3) + 1;  // 1, 2 and 3 threads: the same bits
    Run& run = runs[i];
    LogStages(run.progress, run.stages);
    if (i == 3) {
      // The same request as number 1, cancelled in its bottom wall's transform.
      run.progress.observer = [&run](double f) {
        if (run.progress.Stage() == 7 && f > 0.1) run.progress.Cancel();
      };
    }
    concurrent.push_back(std::async(std::launch::async, [r, &run] {
      try {
        return GenerateFracture(r, run.progress);
      } catch (const CancelledError&) {
        run.cancelled = true;
        return GenerationOutcome{};
      }
    }));
  }
  for (size_t i = 0; i < std::size(requests); ++i) {
    const GenerationOutcome outcome = concurrent[i].get();
    if (i == 3) {
      EXPECT_TRUE(runs[i].cancelled);
      continue;
    }
    ASSERT_TRUE(outcome.Completed()) << "request " << i;
    EXPECT_TRUE(SameFracture(outcome.fracture, sequential[i])) << "request " << i;
    EXPECT_EQ(runs[i].stages, kNineStages) << "request " << i;
  }
}
