#include "Session.h"

#include <pybind11/pybind11.h>

#include <exception>

#include "flow/Flow.h"

namespace py = pybind11;

namespace quarvel::python {
namespace {

FlowSession* session = nullptr;
std::string failure;

}  // namespace

void StartFlowSession() {
  if (session || !failure.empty()) return;
  try {
    session = new FlowSession;
  } catch (const std::exception& e) {
    failure = e.what();
    return;
  }
  // Before the interpreter's own teardown, while the module is still whole.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    delete session;
    session = nullptr;
  }));
}

int SessionRank() { return session ? session->Rank() : 0; }

const std::string& FlowStartFailure() { return failure; }

}  // namespace quarvel::python
