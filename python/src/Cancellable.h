// Long work for Python callers: done on a thread of its own with the GIL
// released, so other Python threads go on and Ctrl-C still reaches it.
#pragma once

#include <functional>
#include <string>

#include "numerics/Progress.h"

namespace quarvel::python {

// Runs `work` on a worker thread while the calling thread, without the GIL,
// waits in short slices and checks for signals between them. When a signal
// handler raises (KeyboardInterrupt), `progress` is cancelled, the worker is
// waited for and the exception re-raised; if the work did stop early (threw
// CancelledError) the exception gets the note `cancelledNote`. An exception
// from the work itself is re-thrown on the calling thread.
void RunCancellable(Progress& progress, const std::function<void()>& work, const std::string& cancelledNote);

}  // namespace quarvel::python
