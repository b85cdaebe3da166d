// The generation run on its worker thread: stages, hand-off, cancellation, the
// one-run-at-a-time rule, and many runs at once. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "engine/GenerationRun.h"

using namespace quarvel;

namespace {

RunRequest Request(MethodKind method, int n) {
  RunRequest r;
  r.parameters = DefaultInputs();
  r.parameters.resolution = n;
  r.method = method;
  return r;
}

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  return a.Count() == b.Count() && std::memcmp(a.Data(), b.Data(), sizeof(double) * a.Count()) == 0;
}

bool SameFracture(const FractureResult& a, const FractureResult& b) {
  return SameBits(a.topSurface, b.topSurface) && SameBits(a.bottomSurface, b.bottomSurface) &&
         SameBits(a.aperture, b.aperture) && std::memcmp(&a.parameters, &b.parameters, sizeof a.parameters) == 0;
}

}  // namespace

TEST(Run, CompleteRunEntersNineStagesAndHandsOffOnce) {
  std::vector<int> stages;
  std::promise<std::thread::id> finishedOn;
  CreateFractureThread run;
  run.State().observer = [&](double, int stage) {
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  };
  ASSERT_EQ(run.Start(Request(MethodKind::Vesk, 64), [&] { finishedOn.set_value(std::this_thread::get_id()); }), "");
  const std::thread::id worker = finishedOn.get_future().get();
  EXPECT_NE(worker, std::this_thread::get_id()) << "callback runs on the worker; the program queues it";
  RunOutcome outcome = run.Finish();
  EXPECT_EQ(outcome.status, RunStatus::Completed);
  EXPECT_TRUE(run.State().resultsAvailable);
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(outcome.fracture.aperture.Rows(), 64);
  EXPECT_GT(outcome.fracture.parameters.meanAperture, 0.0) << "post-processed on the worker";
  EXPECT_EQ(run.Finish().status, RunStatus::Cancelled) << "handed over once; nothing is left behind";
}

TEST(Run, CancelDuringTopWallHandsOverNothing) {
  CreateFractureThread run;
  run.State().observer = [&](double f, int stage) {
    if (stage == 1 && f > 0.2) run.Cancel();
  };
  ASSERT_EQ(run.Start(Request(MethodKind::Brown, 256)), "");
  const RunOutcome outcome = run.Finish();
  EXPECT_EQ(outcome.status, RunStatus::Cancelled);
  EXPECT_EQ(outcome.fracture.aperture.Count(), 0);
  EXPECT_FALSE(run.State().resultsAvailable);
}

TEST(Run, OneRunAtATime) {
  std::atomic<bool> release{false};
  const std::thread::id controller = std::this_thread::get_id();
  CreateFractureThread run;
  run.State().observer = [&](double, int) {
    if (std::this_thread::get_id() == controller) return;
    while (!release) std::this_thread::yield();  // hold the worker in its first step
  };
  ASSERT_EQ(run.Start(Request(MethodKind::Brown, 64)), "");
  EXPECT_EQ(run.Start(Request(MethodKind::Brown, 64)), "A generation is already running.");
  release = true;
  EXPECT_EQ(run.Finish().status, RunStatus::Completed);
  run.State().observer = nullptr;
  EXPECT_EQ(run.Start(Request(MethodKind::Kestle, 64)), "") << "a new run after the last has finished";
  EXPECT_EQ(run.Finish().status, RunStatus::Completed);
}

TEST(Run, RefusedInputStartsNothing) {
  CreateFractureThread run;
  RunRequest bad = Request(MethodKind::Brown, 64);
  bad.parameters.mismatchLength = 0;
  EXPECT_NE(run.Start(bad), "");
  EXPECT_FALSE(run.Active());
  const RunOutcome refused = GenerateFracture(bad);
  EXPECT_EQ(refused.status, RunStatus::Failed);
  EXPECT_EQ(refused.field, ParameterField::MismatchLength);
}

TEST(Run, DestroyingAnActiveRunCancelsAndJoins) {
  std::atomic<bool> cancelled{false};
  {
    CreateFractureThread run;
    ASSERT_EQ(run.Start(Request(MethodKind::Vesk, 512), [&] { cancelled = !run.State().resultsAvailable; }), "");
  }  // must return promptly: cancelled, joined
  EXPECT_TRUE(cancelled);
}

// A stop shared by several runs (a program's interrupt) cancels them all, and
// one that came before a run starts is not wiped out by the start.
TEST(Run, AStopBeforeTheStartStillCancels) {
  Progress stop;
  stop.Cancel();
  EXPECT_EQ(GenerateFracture(Request(MethodKind::Brown, 64), &stop).status, RunStatus::Cancelled);
  Progress child(&stop);
  EXPECT_TRUE(child.Cancelled());
}

// Runs on several threads at once give exactly what the same runs give one
// after the other, with their progress kept apart, whatever their threads.
TEST(Run, ConcurrentRunsMatchSequentialRuns) {
  const RunRequest requests[] = {Request(MethodKind::Vesk, 128), Request(MethodKind::Kestle, 256),
                                 Request(MethodKind::Brown, 128)};
  std::vector<FractureResult> sequential;
  for (const RunRequest& r : requests) sequential.push_back(GenerateFracture(r).fracture);

  std::vector<std::future<RunOutcome>> concurrent;
  std::vector<std::vector<int>> stages(std::size(requests));
  for (size_t i = 0; i < std::size(requests); ++i) {
    RunRequest r = requests[i];
    r.threads = static_cast<int>(i) + 1;  // 1, 2 and 3 threads: the same bits
    concurrent.push_back(std::async(std::launch::async, [r, &seen = stages[i]] {
      return GenerateFracture(r, nullptr, [&seen](double, int stage) {
        if (seen.empty() || seen.back() != stage) seen.push_back(stage);
      });
    }));
  }
  for (size_t i = 0; i < std::size(requests); ++i) {
    const RunOutcome outcome = concurrent[i].get();
    ASSERT_EQ(outcome.status, RunStatus::Completed);
    EXPECT_TRUE(SameFracture(outcome.fracture, sequential[i])) << "request " << i;
    EXPECT_EQ(stages[i], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << "request " << i;
  }

  // Cancelling one leaves the other whole.
  CreateFractureThread a, b;
  a.State().observer = [&](double f, int stage) {
    if (stage >= 1 && f > 0.1) a.Cancel();
  };
  ASSERT_EQ(a.Start(requests[1]), "");
  ASSERT_EQ(b.Start(requests[1]), "");
  EXPECT_EQ(a.Finish().status, RunStatus::Cancelled);
  const RunOutcome whole = b.Finish();
  ASSERT_EQ(whole.status, RunStatus::Completed);
  EXPECT_TRUE(SameFracture(whole.fracture, sequential[1]));
}
