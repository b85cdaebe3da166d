/*
 * Keeps one process-wide reporter under a mutex and sends messages to it, or to stderr while it is
 * empty.
 */
#include "numerics/ErrorReporter.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace quarvel {
namespace {

std::mutex reporterMutex;
ErrorReporter installed;

void WriteToStderr(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace

ErrorReporter SetErrorReporter(ErrorReporter reporter) {
  std::lock_guard lock(reporterMutex);
  return std::exchange(installed, std::move(reporter));
}

void ReportError(const std::string& text, const std::string& caption) {
  ErrorReporter current;
  {
    // Only the copy needs the lock; calling outside it lets a reporter call these functions
    // without deadlocking.
    std::lock_guard lock(reporterMutex);
    current = installed;
  }
  if (current)
    current(text, caption);
  else
    WriteToStderr(text, caption);
}

}  // namespace quarvel
