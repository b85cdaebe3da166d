// Long work for Python callers: done with the GIL released, so other Python
// threads go on, and stopped early by Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "numerics/Progress.h"

namespace quarvel::python {

// Runs `work` on the calling thread without the GIL. While it runs, the
// work's progress reports take the GIL now and then (a few times a second)
// to call `callback` (None or a callable taking the fraction done) and, on
// the main thread, to run the signal handlers that are due. When either
// raises (Ctrl-C's KeyboardInterrupt, say), `progress` is cancelled and that
// exception is raised once the work has stopped, with the note
// `cancelledNote` when the work did stop early. A handler that raises
// nothing leaves the work running. An exception from the work itself is
// re-thrown.
void RunCancellable(Progress& progress, const std::function<void()>& work, const std::string& cancelledNote,
                    pybind11::handle callback = pybind11::none());

}  // namespace quarvel::python
