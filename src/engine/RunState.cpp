/*
 * Moves a run's atomic stage and progress values on and tells the optional observer, while Reset
 * puts them back without telling it.
 */
#include "engine/RunState.h"

namespace quarvel {

void RunState::NextStage() {
  // Load and store are separate steps, so only one thread at a time may advance the stage.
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
}

std::string StageLabel(int stage) {
  static const char* const steps[] = {"Generation of spectrum matrix:", "Copying the matrix:",
                                      "Fast Fourier transform:", "Extracting the result:"};
  if (stage == 0) return "Preparing random data:";
  if (stage < 1 || stage > 8) return "";
  // Stage 7 gives (7 - 1) % 4 = 2, the bottom wall's transform.
  return std::string(stage <= 4 ? "top wall, " : "bottom wall, ") + steps[(stage - 1) % 4];
}

}  // namespace quarvel
