// The state a run shares between the main thread and the worker, without locks.
//
// The program holds exactly one RunState (TheRunState()); engine functions take
// a RunState so that tests can make and reset their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quarvel {

struct RunState {
  std::atomic<bool> resultsAvailable{false};  // both walls complete (and processed)
  std::atomic<bool> cancelRequested{false};   // set by Cancel, polled by engine loops
  std::atomic<double> progressFraction{0.0};  // completion of the current stage, 0..1
  std::atomic<std::int32_t> stageIndex{0};    // -1 .. 8; see NextStage

  // Optional observer of every progress write and stage change, called on the
  // writing thread. For tests and tools; set it only while no run is active.
  std::function<void(double fraction, int stage)> observer;

  // Makes the next stage current; after stage 8 comes -1.
  void NextStage();
  void SetProgress(double fraction);
  bool Cancelled() const { return cancelRequested.load(std::memory_order_relaxed); }
  // Back to the program-start values.
  void Reset();
};

// The label of a stage (0..8), as the progress window shows it; the wall is
// named for stages 1..8 ("top wall, Fast Fourier transform:").
std::string StageLabel(int stage);

// The program's one run state.
RunState& TheRunState();

}  // namespace quarvel
