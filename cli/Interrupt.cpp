#include "Interrupt.h"

#include <csignal>

namespace quarvel::cli {
namespace {

// The handler may only touch this lock-free object.
Progress interruptStop;

extern "C" void OnSignal(int) { interruptStop.Cancel(); }

}  // namespace

const Progress& InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // A hang-up (terminal closed) ends a run like SIGTERM: cleaned up, nothing half-replaced.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  return interruptStop;
}

bool Interrupted() { return interruptStop.Cancelled(); }

}  // namespace quarvel::cli
