#include "Cancellable.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace quarvel::python {
namespace {

// Short enough that Ctrl-C feels immediate, long enough to cost nothing.
constexpr std::chrono::milliseconds kSlice{20};

}  // namespace

void RunCancellable(Progress& progress, const std::function<void()>& work, const std::string& cancelledNote) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  // The exception a signal handler raised, held while the worker winds down.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    std::thread worker([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, kSlice, [&] { return done; })) {
      lock.unlock();
      {
        py::gil_scoped_acquire acquire;
        // Signal handlers run only on the main thread; elsewhere this is a no-op.
        if (PyErr_CheckSignals() != 0) {
          interrupted = true;
          PyErr_Fetch(&type, &value, &traceback);
        }
      }
      if (interrupted) progress.Cancel();
      lock.lock();
      if (interrupted) {
        finished.wait(lock, [&] { return done; });
        break;
      }
    }
    lock.unlock();
    worker.join();
  }
  if (interrupted) {
    bool stoppedEarly = false;
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const CancelledError&) {
      stoppedEarly = true;
    } catch (...) {
      // The interrupt is what the caller asked about; the work's own fault is moot.
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    PyErr_Restore(type, value, traceback);
    if (stoppedEarly && !cancelledNote.empty()) {
      py::error_already_set raised;
      if (py::hasattr(raised.value(), "add_note")) raised.value().attr("add_note")(cancelledNote);
      throw raised;
    }
    throw py::error_already_set();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarvel::python
