// Progress and cancellation of one piece of long work (a generation, a flow
// solve, an analysis, a closure curve), shared by the thread doing it and the
// threads watching it.
//
// Work made of stages (a generation) also reports the stage it is in, with
// Set() giving the fraction of that stage; other work leaves the stage at -1.
//
// Threading: the working thread calls Set() and SetStage(); any thread may
// read Fraction() and Stage() or call Cancel(). Cancel() is one lock-free
// atomic store, so a signal handler may call it. A Progress made with a parent
// counts as cancelled as soon as the parent is (an ensemble's or a program's
// stop), without the parent knowing about its children. The parent must
// outlive the child.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

namespace quarvel {

class Progress {
 public:
  explicit Progress(const Progress* parent = nullptr) : parent(parent) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Completion of the work, 0 .. 1; calls the observer on the working thread.
  void Set(double fraction) {
    fraction_.store(fraction, std::memory_order_relaxed);
    if (observer) observer(fraction);
  }
  double Fraction() const { return fraction_.load(std::memory_order_relaxed); }

  // The stage the work is in, or -1 when it has none (yet). Not seen by the
  // observer: the work goes on to Set() the new stage's fractions.
  void SetStage(int stage) { stage_.store(stage, std::memory_order_relaxed); }
  int Stage() const { return stage_.load(std::memory_order_relaxed); }

  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const {
    return cancelled_.load(std::memory_order_relaxed) || (parent && parent->Cancelled());
  }
  // Ready for new work: fraction 0, no stage, own cancel request withdrawn (a
  // parent's stays).
  void Reset() {
    fraction_.store(0.0, std::memory_order_relaxed);
    stage_.store(-1, std::memory_order_relaxed);
    cancelled_.store(false, std::memory_order_relaxed);
  }

  // Optional; called by Set() on the working thread. Set it before the work starts.
  std::function<void(double fraction)> observer;

 private:
  const Progress* parent;
  std::atomic<double> fraction_{0.0};
  std::atomic<int> stage_{-1};
  std::atomic<bool> cancelled_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "Cancel() must be safe in a signal handler");
};

// Thrown by long work that stopped because its Progress was cancelled; the
// caller that asked for the cancel catches it. Nothing half-done is handed out.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("cancelled") {}
};

}  // namespace quarvel
