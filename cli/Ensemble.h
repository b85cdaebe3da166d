// Many realisations from one set of parameters, side by side: a study of one
// point, made by the same runner.
#pragma once

#include "Options.h"
#include "numerics/Progress.h"

namespace quarvel::cli {

// Makes realisations options.firstRealisation .. lastRealisation with their
// own seeds (engine/Ensemble.h), each with its files, report and summary row;
// only the first MPI process writes. Returns the exit status.
int RunEnsemble(const Options& options, const Progress& stop, const Process& process);

}  // namespace quarvel::cli
