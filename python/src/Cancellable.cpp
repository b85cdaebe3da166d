#include "Cancellable.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace py = pybind11;

namespace quarvel::python {
namespace {

// Often enough that Ctrl-C feels immediate; seldom enough that taking the
// GIL from busy Python threads costs the work next to nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool OnMainThread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

bool StoppedEarly(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void RunCancellable(Progress& progress, const std::function<void()>& work, const std::string& cancelledNote,
                    py::handle callback) {
  // Signal handlers run on the main thread only.
  const bool main = OnMainThread();
  // A Ctrl-C from while the call prepared its work ends it before the work.
  if (main && PyErr_CheckSignals() != 0) throw py::error_already_set();
  const bool calls = !callback.is_none();

  std::optional<py::error_already_set> raised;  // set and dropped with the GIL held
  const std::function<void(double)> previous = progress.observer;
  auto last = std::chrono::steady_clock::now() - kPollInterval;
  progress.observer = [&](double fraction) {
    if (previous) previous(fraction);
    if (raised || (!main && !calls)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kPollInterval) return;
    last = now;
    py::gil_scoped_acquire gil;
    try {
      if (calls) callback(fraction);
      if (main && PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      raised.emplace(std::move(e));
      progress.Cancel();
    }
  };

  std::exception_ptr failure;
  {
    py::gil_scoped_release release;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  progress.observer = previous;
  if (raised) {
    if (StoppedEarly(failure) && !cancelledNote.empty() && py::hasattr(raised->value(), "add_note"))
      raised->value().attr("add_note")(cancelledNote);
    // What the caller asked about is the interrupt; the work's own fault is moot.
    throw std::move(*raised);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarvel::python
