#include "engine/RunState.h"

namespace quarvel {

void RunState::NextStage() {
  std::int32_t next = stageIndex.load() + 1;
  if (next >= 9) next = -1;
  stageIndex.store(next);
  if (observer) observer(progressFraction.load(), next);
}

void RunState::SetProgress(double fraction) {
  progressFraction.store(fraction, std::memory_order_relaxed);
  if (observer) observer(fraction, stageIndex.load(std::memory_order_relaxed));
}

void RunState::Reset() {
  resultsAvailable = false;
  cancelRequested = false;
  progressFraction = 0.0;
  stageIndex = 0;
  observer = nullptr;
}

RunState& TheRunState() {
  static RunState state;
  return state;
}

}  // namespace quarvel
