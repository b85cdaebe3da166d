// MPI for the module's flow solves: started when a call first needs flow
// (not at import: importing the module sets no environment variable and
// starts nothing), and stopped when the interpreter exits.
#pragma once

namespace quarvel::python {

// Starts the flow session unless it runs; call with the GIL held, before the
// work's thread starts. RuntimeError saying why when it cannot start (kept:
// later calls raise it again without another try).
void RequireFlowSession();

// This process's rank in its MPI job, from MPI (0 without a session).
int SessionRank();

}  // namespace quarvel::python
