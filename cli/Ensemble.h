// Many realisations from one set of parameters, side by side.
#pragma once

#include "Options.h"
#include "numerics/Progress.h"

namespace quarvel::cli {

// Makes realisations options.firstRealisation .. lastRealisation with their
// own seeds (engine/Ensemble.h), each with its files, report and summary row.
// Returns the exit status.
int RunEnsemble(const Options& options, const Progress& stop);

}  // namespace quarvel::cli
