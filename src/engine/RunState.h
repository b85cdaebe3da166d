// The state a run shares between its controlling thread and its worker,
// without locks. Every run owns one; nothing here is program-wide, so many
// runs can go at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "numerics/Progress.h"

namespace quarvel {

struct RunState {
  std::atomic<bool> resultsAvailable{false};  // both walls complete (and processed)
  std::atomic<bool> cancelRequested{false};   // set by Cancel, polled by engine loops
  std::atomic<double> progressFraction{0.0};  // completion of the current stage, 0..1
  std::atomic<std::int32_t> stageIndex{0};    // -1 .. 8; see NextStage

  // A stop this run also obeys (a program's interrupt, an ensemble's stop). It
  // is only read, never cleared, so a stop that comes before the run starts
  // still counts. Set it only while no run is active; it must outlive the run.
  const Progress* stop = nullptr;

  // Optional observer of every progress write and stage change, called on the
  // writing thread. For tests and tools; set it only while no run is active.
  std::function<void(double fraction, int stage)> observer;

  // Makes the next stage current; after stage 8 comes -1.
  void NextStage();
  void SetProgress(double fraction);
  bool Cancelled() const {
    return cancelRequested.load(std::memory_order_relaxed) || (stop && stop->Cancelled());
  }
  // Back to the start values (stop and observer stay).
  void Reset();
};

// The label of a stage (0..8), as the progress window shows it; the wall is
// named for stages 1..8 ("top wall, Fast Fourier transform:").
std::string StageLabel(int stage);

}  // namespace quarvel
