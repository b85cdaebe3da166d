// Long work of a window on one worker thread of its own. A job is a function
// that holds copies of its inputs, polls its Progress and returns its result;
// the result comes back by value through a queued signal, so the window's
// thread never waits for it. Starting a new job cancels the one running (its
// result is dropped); the destructor cancels and joins, which takes as long
// as the job needs to notice (the capabilities poll at least once a second).
#pragma once

#include <QObject>
#include <QVariant>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "numerics/Progress.h"

namespace quarvel {

class BackgroundTask : public QObject {
  Q_OBJECT
 public:
  // Runs on the worker; throws CancelledError when cancelled, anything else on failure.
  using Job = std::function<QVariant(Progress& progress)>;

  // Sees every fraction a job reports, on the worker, with the job's Progress.
  using Watcher = std::function<void(Progress& progress, double fraction)>;

  explicit BackgroundTask(QObject* parent = nullptr);
  ~BackgroundTask() override;

  // For the jobs started from now on (empty: none). Lets a test act at a
  // chosen point of the work rather than after a guessed time.
  void SetWatcher(Watcher watcher) { this->watcher = std::move(watcher); }

  void Start(Job job);
  // The job running stops at its next poll; Cancelled() follows.
  void Cancel();
  // The job running stops at its next poll and is forgotten now: Busy() is
  // false at once and no signal follows. For a window that closes.
  void Abandon();
  // From Start until one of the three signals.
  bool Busy() const { return busy; }
  // Of the job running, 0 .. 1.
  double Fraction() const { return current ? current->Fraction() : 0.0; }
  // The Progress of the job running, for a window that shows more of it than
  // the fraction (its stages) or cancels it itself; null when none runs.
  std::shared_ptr<Progress> CurrentProgress() const { return current; }

 signals:
  void Finished(QVariant result);
  void Failed(QString message);
  void Cancelled();
  // Internal: emitted on the worker, received queued on the owner's thread.
  void Delivered(quint64 ticket, int status, QVariant result, QString message);

 private:
  struct Pending {
    Job job;
    std::shared_ptr<Progress> progress;
    quint64 ticket = 0;
  };
  void Loop();
  void Receive(quint64 ticket, int status, const QVariant& result, const QString& message);

  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Pending> pending;  // guarded by mutex
  bool quit = false;               // guarded by mutex
  std::thread worker;
  // The owner's thread only.
  Watcher watcher;
  std::shared_ptr<Progress> current;
  quint64 ticket = 0;
  bool busy = false;
};

// A result of type T travels as a shared pointer: no copy of large maps.
template <typename T>
QVariant ShareResult(T&& value) {
  return QVariant::fromValue(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}
template <typename T>
std::shared_ptr<T> SharedResult(const QVariant& result) {
  return result.value<std::shared_ptr<T>>();
}

// Empty when the program's flow session runs; otherwise why flow cannot be
// solved.
QString FlowSolverAbsent();

}  // namespace quarvel
