/*
 * Runs one job at a time on a worker thread, started with the first job, and brings each outcome
 * back to the owner's thread. Start puts a job into the single `pending` slot, Loop takes it out
 * under the mutex, and Receive gets the outcome. Each job carries a ticket, and only an outcome
 * with the latest ticket becomes a public signal.
 */
#include "shell/BackgroundTask.h"

#include <exception>

#include "flow/Flow.h"

namespace quarvel {

namespace {
enum Status { kDone, kCancelled, kFailed };
}

BackgroundTask::BackgroundTask(QObject* parent) : QObject(parent) {
  // Delivered is emitted on the worker; the queued connection moves Receive to the owner's thread,
  // where `ticket` and `busy` need no lock.
  connect(this, &BackgroundTask::Delivered, this, &BackgroundTask::Receive, Qt::QueuedConnection);
}

BackgroundTask::~BackgroundTask() {
  {
    std::lock_guard lock(mutex);
    quit = true;
    pending.reset();
  }
  if (current) current->Cancel();
  wake.notify_one();
  if (worker.joinable()) worker.join();
}

void BackgroundTask::Start(Job job) {
  if (current) current->Cancel();  // its result, if it still comes, carries an old ticket
  current = std::make_shared<Progress>();
  if (watcher)
    current->observer = [watcher = watcher, progress = current.get()](double fraction) { watcher(*progress, fraction); };
  busy = true;
  {
    std::lock_guard lock(mutex);
    // A job still waiting in the slot is overwritten and never runs.
    pending = Pending{std::move(job), current, ++ticket};
  }
  wake.notify_one();
  if (!worker.joinable()) worker = std::thread([this] { Loop(); });
}

void BackgroundTask::Cancel() {
  if (busy && current) current->Cancel();
}

void BackgroundTask::Abandon() {
  if (!busy) return;
  if (current) current->Cancel();
  {
    std::lock_guard lock(mutex);
    pending.reset();  // not started yet: it never will
  }
  current.reset();
  busy = false;
  ++ticket;  // its delivery, when it comes, is dropped
}

void BackgroundTask::Loop() {
  for (;;) {
    Pending job;
    {
      std::unique_lock lock(mutex);
      // The condition is tested before sleeping, so a job or a quit set before the wait began is
      // not missed.
      wake.wait(lock, [this] { return quit || pending.has_value(); });
      if (quit) return;
      job = std::move(*pending);
      pending.reset();
    }
    QVariant result;
    QString message;
    int status = kDone;
    try {
      result = job.job(*job.progress);
      // A job may return normally although it was cancelled; its result is then not reported as
      // finished.
      if (job.progress->Cancelled()) status = kCancelled;
    } catch (const CancelledError&) {
      status = kCancelled;
    } catch (const std::exception& e) {
      status = kFailed;
      message = QString::fromStdString(e.what());
    } catch (...) {
      status = kFailed;
      message = "an unknown error";
    }
    job.job = nullptr;  // the copied inputs go here, on the worker
    emit Delivered(job.ticket, status, std::move(result), message);
  }
}

void BackgroundTask::Receive(quint64 delivered, int status, const QVariant& result, const QString& message) {
  if (delivered != ticket) return;  // a job that was replaced
  busy = false;
  current.reset();
  if (status == kDone)
    emit Finished(result);
  else if (status == kFailed)
    emit Failed(message);
  else
    emit Cancelled();
}

QString FlowSolverAbsent() {
  return FlowSession::Running() ? QString() : QString("The flow solver could not start when the program did.");
}

}  // namespace quarvel
