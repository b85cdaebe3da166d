#include "Cancellable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <thread>

namespace py = pybind11;

namespace quarvel::python {
namespace {

// Short enough that Ctrl-C feels immediate, long enough to cost nothing.
constexpr int kSliceMs = 20;

bool OnMainThread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// The signal numbers Python wrote to the wakeup pipe since the last call.
std::string Drain(int fd) {
  std::string bytes;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return bytes;
  }
}

int SetWakeupFd(int fd) { return py::module_::import("signal").attr("set_wakeup_fd")(fd).cast<int>(); }

// Python's signal wakeup file descriptor pointed at a pipe of ours for the
// length of a call; the one the program had (asyncio's, say) is put back and
// gets every signal number that arrived meanwhile.
class WakeupPipe {
 public:
  WakeupPipe() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    try {
      previous = SetWakeupFd(fds[1]);
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
    }
  }
  ~WakeupPipe() {
    try {
      SetWakeupFd(previous);
    } catch (const py::error_already_set&) {
      // The program closed its descriptor meanwhile: then it has none, rather
      // than ours, which is about to close.
      previous = -1;
      try {
        SetWakeupFd(-1);
      } catch (const py::error_already_set&) {
      }
    }
    seen += Drain(fds[0]);
    if (previous >= 0 && !seen.empty()) {
      // Best effort, as Python's own handler writes: a full pipe drops bytes.
      [[maybe_unused]] const ssize_t written = write(previous, seen.data(), seen.size());
    }
    close(fds[0]);
    close(fds[1]);
  }
  WakeupPipe(const WakeupPipe&) = delete;
  WakeupPipe& operator=(const WakeupPipe&) = delete;

  int ReadEnd() const { return fds[0]; }
  // Called by the watcher, while the work runs.
  void Seen(const std::string& bytes) { seen += bytes; }

 private:
  int fds[2] = {-1, -1};
  int previous = -1;
  std::string seen;
};

// The work on this thread, without the GIL; a watcher thread cancels
// `progress` as soon as SIGINT arrives. True when the watcher cancelled.
bool RunWatched(Progress& progress, const std::function<void()>& work, WakeupPipe& pipe,
                std::exception_ptr& failure) {
  std::atomic<bool> finished{false};
  std::atomic<bool> signalled{false};
  py::gil_scoped_release release;
  std::thread watcher([&] {
    pollfd p{pipe.ReadEnd(), POLLIN, 0};
    while (!finished.load(std::memory_order_acquire)) {
      if (poll(&p, 1, kSliceMs) <= 0) continue;
      const std::string bytes = Drain(pipe.ReadEnd());
      pipe.Seen(bytes);
      // Ctrl-C only: other handlers wait for the work's end, as they would
      // for any C call, so a profiler's timer signals cannot restart it forever.
      if (bytes.find(static_cast<char>(SIGINT)) == std::string::npos) continue;
      signalled.store(true, std::memory_order_release);
      progress.Cancel();
    }
  });
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  finished.store(true, std::memory_order_release);
  watcher.join();
  return signalled.load(std::memory_order_acquire);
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

void RunCancellable(Progress& progress, const std::function<void()>& work, const std::string& cancelledNote) {
  std::exception_ptr failure;
  // Signal handlers run only on the main thread; elsewhere there is nothing
  // to watch for.
  if (!OnMainThread()) {
    {
      py::gil_scoped_release release;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }

  // The work runs on this thread rather than a new one: glibc gives a
  // thread's memory back when its heaps fall empty, so work on a fresh thread
  // every call would fault all its memory in again (a flow solve twice as
  // slow). Python's handlers then run here once the work has stopped.
  WakeupPipe pipe;
  // A Ctrl-C from before the pipe was set (while the call prepared its work)
  // was written to no pipe of ours: it ends the call now, not after the work.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  for (;;) {
    failure = nullptr;
    const bool signalled = RunWatched(progress, work, pipe, failure);
    if (PyErr_CheckSignals() != 0) {
      if (StoppedEarly(failure) && !cancelledNote.empty()) {
        py::error_already_set raised;
        if (py::hasattr(raised.value(), "add_note")) raised.value().attr("add_note")(cancelledNote);
        throw raised;
      }
      // The interrupt is what the caller asked about; the work's own fault is moot.
      throw py::error_already_set();
    }
    // A handler that raised nothing does not end the call: work it stopped
    // is done again.
    if (!(signalled && StoppedEarly(failure))) break;
    progress.Reset();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarvel::python
