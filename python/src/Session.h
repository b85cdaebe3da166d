// MPI for the module's flow solves: started once, at import, and stopped
// when the interpreter exits.
#pragma once

#include <string>

namespace quarvel::python {

// Starts the flow session; a failure is kept, not raised, so that the rest of
// the module still imports.
void StartFlowSession();

// This process's rank in its MPI job, from MPI (0 without a session).
int SessionRank();

// Why the flow session did not start (empty when it runs).
const std::string& FlowStartFailure();

}  // namespace quarvel::python
