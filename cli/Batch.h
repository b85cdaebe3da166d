// The runs of a study file (--batch), side by side, with one summary.
#pragma once

#include "Options.h"
#include "numerics/Progress.h"

namespace quarvel::cli {

// Reads and checks the study file (exit 2 naming the file, line and key
// before any run starts), then makes its runs (options.batchFirst ..
// batchLast), each with its files and figures row, and the summary. Returns
// the exit status.
int RunStudyBatch(const Options& options, const Progress& stop);

}  // namespace quarvel::cli
