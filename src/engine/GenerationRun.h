// One generation run: both walls synthesised on a worker thread, scaled,
// brought into contact, checked, and handed over.
//
// A run owns everything it works with: its copy of the request, generators,
// method, workspace, progress and cancel flag. Nothing is program-wide, so any
// number of runs can go at once on different threads.
//
// Threading: Start, Cancel, Finish and the destructor are called from one
// controlling thread (the window's main thread, the command line's, a Python
// thread). The worker calls onFinished as its very last act; a program with
// an event loop queues it to the controlling thread, which then calls
// Finish(). The worker is always joined, never detached. At most one run is
// active per object at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/FractureMethod.h"
#include "engine/FractureParameters.h"
#include "engine/RunState.h"
#include "engine/Synthesis.h"
#include "engine/Validation.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"
#include "random/RandomNumber.h"

namespace quarvel {

// What a user asks for: the input fields of the record, seeds and choices.
struct RunRequest {
  FractureParameters parameters = {};  // input fields are read; statistics ignored
  int seed1 = 79975397;
  int seed2 = 737375979;
  MethodKind method = MethodKind::Brown;
  GeneratorKind generator = GeneratorKind::ParkMiller;
  // Threads for the synthesis and transform; 0 = all cores. The walls are
  // bit-identical for every count.
  int threads = 0;
};

// A fracture: the record and the three matrices (rows x columns; the walls
// are empty for a fracture read from a file that holds only an aperture).
struct FractureResult {
  FractureParameters parameters;
  int seed1 = 0;
  int seed2 = 0;
  MethodKind method = MethodKind::Brown;
  GeneratorKind generator = GeneratorKind::ParkMiller;
  bool generated = false;  // made by a run here (seeds and method are meaningful)
  Matrix<double> topSurface;
  Matrix<double> bottomSurface;
  Matrix<double> aperture;

  bool HasWalls() const { return topSurface.Count() > 0 && bottomSurface.Count() > 0; }
  // Side of one square cell, mm: the physical size spans the columns.
  double CellSize() const { return parameters.physicalSize / aperture.Columns(); }
};

enum class RunStatus { Completed, Cancelled, Failed };

struct RunOutcome {
  RunStatus status = RunStatus::Cancelled;
  // When Failed: why, naming the parameter most likely at fault.
  std::string message;
  ParameterField field = ParameterField::None;
  // When Completed: the fracture, handed over. Otherwise empty.
  FractureResult fracture;
};

// Nothing when the run's walls, aperture and statistics are sound: all finite,
// and walls that are not flat. Otherwise the parameter most likely at fault
// and a message naming it. rawSpread: top + bottom standard deviation of the
// walls as synthesised, before scaling.
ParameterProblem CheckFracture(const FractureResult& fracture, double rawSpread);

class CreateFractureThread {
 public:
  // stop: a stop the run also obeys (a program's interrupt, an ensemble's
  // stop); it must outlive the run object.
  explicit CreateFractureThread(const Progress* stop = nullptr);
  ~CreateFractureThread();  // cancels an active run and joins the worker
  CreateFractureThread(const CreateFractureThread&) = delete;
  CreateFractureThread& operator=(const CreateFractureThread&) = delete;

  // Validates the request, prepares the run (its record, seeds, generators,
  // method, matrices, stage 0) and starts the worker. Returns an empty string
  // when started; otherwise why not (invalid input, or a run already active).
  std::string Start(const RunRequest& request, std::function<void()> onFinished = {});

  // True from Start until Finish (or the destructor) has joined the worker.
  bool Active() const { return worker.joinable(); }
  // True while the worker is still executing.
  bool Running() const { return running.load(); }
  void Cancel() { state.cancelRequested = true; }

  // Joins the worker, releases the method and generators, and hands over the
  // outcome. A run that is not Active gives a Cancelled outcome.
  RunOutcome Finish();

  // The worker's steps, in order: Initialize, top wall, Initialize again,
  // bottom wall, post-processing and the check; resultsAvailable is set when
  // the fracture is complete and sound.
  void Execute();

  RunState& State() { return state; }
  const RunState& State() const { return state; }
  SynthesisWorkspace& Workspace() { return workspace; }

 private:
  void ReleaseMethod();

  RunState state;
  FractureResult result;   // the fracture being made; handed over by Finish
  ParameterProblem failure;  // why the finished run is not sound
  std::unique_ptr<RandomNumber> topGenerator;
  std::unique_ptr<RandomNumber> bottomGenerator;
  std::unique_ptr<FractureMethod> method;
  SynthesisWorkspace workspace;
  std::function<void()> onFinished;
  std::atomic<bool> running{false};
  std::thread worker;
};

// A whole generation on a worker, waited for. `stop` may cancel it from
// another thread; `observer` sees every progress write and stage change.
RunOutcome GenerateFracture(const RunRequest& request, const Progress* stop = nullptr,
                            std::function<void(double fraction, int stage)> observer = {});

}  // namespace quarvel
