/*
 * Keeps the process's one flow session: the first request that succeeds creates it, later ones
 * reuse it, and a hook registered with atexit deletes it.
 */
#include "Session.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "flow/Flow.h"

namespace py = pybind11;

namespace quarvel::python {
namespace {

// Null before the first start, after a failed one and once the exit hook has run.
FlowSession* session = nullptr;
std::string failure;

}  // namespace

void RequireFlowSession() {
  if (!session && failure.empty()) {
    try {
      session = new FlowSession;
      // Before the interpreter's own teardown, while the module is still whole.
      py::module_::import("atexit").attr("register")(py::cpp_function([] {
        delete session;
        session = nullptr;
      }));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!session) throw std::runtime_error("the flow solver is not running: " + failure);
}

int SessionRank() { return session ? session->Rank() : 0; }

}  // namespace quarvel::python
