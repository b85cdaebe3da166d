// Ctrl-C, SIGTERM and SIGHUP for the command line: they cancel whatever work
// is under way (a run, a solve, a save up to its first replacement) through one
// stop that every piece of work is linked to. The stop is never cleared, so a
// signal that arrives before the work starts still counts.
#pragma once

#include "numerics/Progress.h"

namespace quarvel::cli {

// Installs the handlers (once) and returns the stop they cancel.
const Progress& InstallInterruptHandlers();

// Whether a handled signal has arrived.
bool Interrupted();

}  // namespace quarvel::cli
