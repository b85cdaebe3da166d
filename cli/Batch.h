// The runs of a study file (--batch), side by side, with one summary.
#pragma once

#include <functional>
#include <string>

#include "Options.h"
#include "numerics/Progress.h"

namespace quarvel::cli {

// Reads and checks the study file (exit 2 naming the file, line and key
// before any run starts), then makes its runs (options.batchFirst ..
// batchLast), each with its files and figures row, and the summary; only the
// first MPI process writes. Returns the exit status.
int RunStudyBatch(const Options& options, const Progress& stop, const Process& process);

// Runs `work` (the runner, study/Batch.h) and says how it failed: the exit
// status, after `clear` and the message; -1 when it completed. `runs` names
// them in the message of a stop ("runs", "realisations"); `badInput` leads
// the message of a run that was refused.
int RunnerStatus(const std::function<void()>& work, const std::function<void()>& clear, const std::string& runs,
                 const std::string& badInput);

}  // namespace quarvel::cli
