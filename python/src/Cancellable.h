// Long work for Python callers: done with the GIL released, so other Python
// threads go on, and stopped early by a signal, so Ctrl-C still reaches it.
#pragma once

#include <functional>
#include <string>

#include "numerics/Progress.h"

namespace quarvel::python {

// Runs `work` on the calling thread without the GIL. On the main thread a
// watcher cancels `progress` as soon as SIGINT arrives (through Python's
// signal wakeup descriptor); once the work has stopped, Python's handlers
// run, for every signal that came. When one raises (KeyboardInterrupt), that
// exception is raised, with the note `cancelledNote` if the work did stop
// early (threw CancelledError). When none raises, work that was stopped is
// done again. An exception from the work itself is re-thrown.
void RunCancellable(Progress& progress, const std::function<void()>& work, const std::string& cancelledNote);

}  // namespace quarvel::python
