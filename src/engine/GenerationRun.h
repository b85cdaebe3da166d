// One generation run: both walls synthesised on a worker thread, then handed
// back for post-processing.
//
// Threading: Start, Cancel, Finish and the destructor are called from one
// controlling thread (the window's main thread, or the command line's). The
// worker calls onFinished as its very last act; a program with an event loop
// queues it to the controlling thread, which then calls Finish(). The worker
// is always joined, never detached. At most one run is active per object, and
// the program holds one object.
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
#include "numerics/Matrix.h"
#include "random/RandomNumber.h"

namespace quarvel {

// What a user asks for: the input fields of the record, seeds and choices.
struct RunRequest {
  FractureParameters parameters = {};  // input fields are read; statistics ignored
  int seed1 = 79975397;
  int seed2 = 737375979;
  MethodKind method = MethodKind::Brown;
  GeneratorKind generator = GeneratorKind::ParkMiller;
};

// The application's results: the record and the three N x N matrices.
struct FractureResult {
  FractureParameters parameters;  // program-start values until the first run
  int seed1 = 0;
  int seed2 = 0;
  MethodKind method = MethodKind::Brown;
  GeneratorKind generator = GeneratorKind::ParkMiller;
  Matrix<double> topSurface;
  Matrix<double> bottomSurface;
  Matrix<double> aperture;
};

class CreateFractureThread {
 public:
  explicit CreateFractureThread(FractureResult& result, RunState& state = TheRunState());
  ~CreateFractureThread();  // cancels an active run and joins the worker
  CreateFractureThread(const CreateFractureThread&) = delete;
  CreateFractureThread& operator=(const CreateFractureThread&) = delete;

  // Validates the request, prepares the run (record, seeds, generators, method,
  // matrices, stage 0) and starts the worker. Returns an empty string when
  // started; otherwise why not (invalid input, or a run already active).
  std::string Start(const RunRequest& request, std::function<void()> onFinished = {});

  // True from Start until Finish (or the destructor) has joined the worker.
  bool Active() const { return worker.joinable(); }
  // True while the worker is still executing.
  bool Running() const { return running.load(); }
  void Cancel() { state.cancelRequested = true; }

  // Joins the worker and releases the method and generators. After a complete
  // run post-processes the walls and returns true; after a cancelled run
  // returns false and the results stay unavailable.
  bool Finish();

  // The worker's steps, in order: clear the flags, Initialize, top wall,
  // Initialize again, bottom wall, set resultsAvailable unless cancelled.
  void Execute();

  RunState& State() { return state; }
  SynthesisWorkspace& Workspace() { return workspace; }

 private:
  void ReleaseMethod();

  FractureResult& result;
  RunState& state;
  std::unique_ptr<RandomNumber> topGenerator;
  std::unique_ptr<RandomNumber> bottomGenerator;
  std::unique_ptr<FractureMethod> method;
  SynthesisWorkspace workspace;
  std::function<void()> onFinished;
  std::atomic<bool> running{false};
  std::thread worker;
};

// Runs a whole generation on the calling thread's behalf (worker started and
// joined) and post-processes it. Returns an empty string on success, the
// validation message when refused, or "cancelled".
std::string GenerateFracture(const RunRequest& request, FractureResult& result, RunState& state);

}  // namespace quarvel
