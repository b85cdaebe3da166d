// The generation run on its worker thread: stages, hand-off, cancellation and
// the one-run-at-a-time rule. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace

TEST(Run, CompleteRunEntersNineStagesAndHandsOffOnce) {
  FractureResult result;
  RunState state;
  std::vector<int> stages;
  state.observer = [&](double, int stage) {
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  };
  std::promise<std::thread::id> finishedOn;
  CreateFractureThread run(result, state);
  ASSERT_EQ(run.Start(Request(MethodKind::Vesk, 64), [&] { finishedOn.set_value(std::this_thread::get_id()); }), "");
  const std::thread::id worker = finishedOn.get_future().get();
  EXPECT_NE(worker, std::this_thread::get_id()) << "callback runs on the worker; the program queues it";
  EXPECT_TRUE(run.Finish());
  EXPECT_TRUE(state.resultsAvailable);
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(state.stageIndex, 8);
  EXPECT_EQ(result.aperture.Rows(), 64);
}

TEST(Run, CancelDuringTopWallLeavesBottomUntouched) {
  FractureResult result;
  result.bottomSurface = Matrix<double>(256, 256);
  for (int e = 0; e < result.bottomSurface.Count(); ++e) result.bottomSurface.Data()[e] = 42;
  RunState state;
  state.observer = [&](double f, int stage) {
    if (stage == 1 && f > 0.2) state.cancelRequested = true;
  };
  CreateFractureThread run(result, state);
  ASSERT_EQ(run.Start(Request(MethodKind::Brown, 256)), "");
  EXPECT_FALSE(run.Finish());
  EXPECT_FALSE(state.resultsAvailable);
  for (int e = 0; e < result.bottomSurface.Count(); ++e) ASSERT_EQ(result.bottomSurface.Data()[e], 42);
}

TEST(Run, OneRunAtATime) {
  FractureResult result;
  RunState state;
  std::atomic<bool> release{false};
  const std::thread::id controller = std::this_thread::get_id();
  state.observer = [&](double, int) {
    if (std::this_thread::get_id() == controller) return;
    while (!release) std::this_thread::yield();  // hold the worker in its first step
  };
  CreateFractureThread run(result, state);
  ASSERT_EQ(run.Start(Request(MethodKind::Brown, 64)), "");
  EXPECT_EQ(run.Start(Request(MethodKind::Brown, 64)), "A generation is already running.");
  release = true;
  EXPECT_TRUE(run.Finish());
  state.observer = nullptr;
  EXPECT_EQ(run.Start(Request(MethodKind::Kestle, 64)), "") << "a new run after the last has finished";
  EXPECT_TRUE(run.Finish());
}

TEST(Run, RefusedInputStartsNothing) {
  FractureResult result;
  RunState state;
  CreateFractureThread run(result, state);
  RunRequest bad = Request(MethodKind::Brown, 64);
  bad.parameters.mismatchLength = 0;
  EXPECT_NE(run.Start(bad), "");
  EXPECT_FALSE(run.Active());
  EXPECT_EQ(result.parameters.resolution, -1) << "record untouched";
}

TEST(Run, DestroyingAnActiveRunCancelsAndJoins) {
  FractureResult result;
  RunState state;
  {
    CreateFractureThread run(result, state);
    ASSERT_EQ(run.Start(Request(MethodKind::Vesk, 512)), "");
  }  // must return promptly: cancelled, joined
  EXPECT_FALSE(state.resultsAvailable);
  EXPECT_TRUE(state.cancelRequested);
}
