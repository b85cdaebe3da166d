// One generation: both walls synthesised, scaled, brought into contact,
// checked and handed over, on the calling thread.
//
// A generation owns everything it works with (generators, method, workspace)
// and reports through the Progress it is given; nothing is program-wide, so
// any number of generations can go at once on different threads.
#pragma once

#include <string>

#include "engine/FractureMethod.h"
#include "engine/FractureResult.h"
#include "engine/GenerationInputs.h"
#include "engine/GenerationStages.h"
#include "engine/Synthesis.h"
#include "engine/Validation.h"
#include "numerics/Progress.h"

namespace quarvel {

// What a user asks for.
struct GenerationRequest {
  GenerationInputs inputs;
  GenerationChoices choices;
  // Threads for the synthesis and transform; 0 = all cores. The walls are
  // bit-identical for every count.
  int threads = 0;
};

struct GenerationOutcome {
  // Set when the inputs were refused or the walls came out unsound: the
  // message names the parameter most likely at fault.
  ParameterProblem failure;
  // The fracture when there is no failure; otherwise empty.
  FractureResult fracture;

  bool Completed() const { return !failure; }
};

// Nothing when the walls, aperture and statistics are sound: all finite, and
// walls that are not flat. Otherwise the parameter most likely at fault and a
// message naming it. rawSpread: top + bottom standard deviation of the walls
// as synthesised, before scaling.
ParameterProblem CheckFracture(const FractureResult& fracture, double rawSpread);

// Checks the inputs, then makes the fracture: the method's preparation, the
// top wall, the preparation again, the bottom wall, post-processing and the
// check. Reports the stages of GenerationStages.h and their fractions through
// `progress`, and throws CancelledError once it sees `progress` cancelled
// (polled where the stages poll it). `workspace` (optional) keeps storage from
// one call to the next on the same thread.
GenerationOutcome GenerateFracture(const GenerationRequest& request, Progress& progress,
                                   SynthesisWorkspace* workspace = nullptr);

}  // namespace quarvel
