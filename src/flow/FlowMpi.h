// Process-wide MPI and hypre state of the flow solver (internal to the flow
// layer).
//
// MPI and hypre are started once, on first use, and stopped at exit by an
// std::atexit handler; MPI is left alone when the program started it. Every
// hypre and MPI call of the layer is made while holding the hypre turn, which
// is what makes MPI_THREAD_SERIALIZED enough.
#pragma once

#include <mpi.h>

#include <vector>

#include "flow/FlowGrid.h"
#include "numerics/Progress.h"

namespace quarvel::flowdetail {

struct MpiWorld {
  int rank = 0;
  int size = 1;
  MPI_Comm comm = MPI_COMM_NULL;
};

// Starts MPI and hypre if not yet done and returns this process's place.
// Throws std::runtime_error when MPI was already finalised or cannot serve
// the calling thread.
MpiWorld StartMpi();

// The right to call hypre and MPI, held by one thread of the process at a
// time; released by Release() or the destructor.
class HypreTurn {
 public:
  HypreTurn() = default;
  ~HypreTurn() { Release(); }
  HypreTurn(HypreTurn&& other) noexcept : held(other.held) { other.held = false; }
  HypreTurn& operator=(HypreTurn&&) = delete;
  HypreTurn(const HypreTurn&) = delete;
  HypreTurn& operator=(const HypreTurn&) = delete;

  bool Held() const { return held; }
  void Release();

 private:
  friend HypreTurn WaitForHypreTurn(const MpiWorld&, const Progress*);
  friend HypreTurn TryHypreTurn();
  bool held = false;
};

// Waits for the turn. With `progress` and one process, gives up with
// CancelledError when it is cancelled while waiting. In a job of several
// processes it waits without giving up: a process that left here alone would
// leave the others blocked.
HypreTurn WaitForHypreTurn(const MpiWorld& world, const Progress* progress);

// The turn if nobody holds it, else a turn that is not Held().
HypreTurn TryHypreTurn();

// True on every process when `local` is true on any of them. Collective:
// every process calls it at the same point. Needs the hypre turn.
bool AnyProcess(const MpiWorld& world, bool local);

inline bool CancelledAnywhere(const MpiWorld& world, const Progress& progress) {
  return AnyProcess(world, progress.Cancelled());
}

// Sums `values` element by element over the processes, in place. Needs the hypre turn.
void SumOverProcesses(const MpiWorld& world, std::vector<double>& values);

// This process's band of pressures (band.Rows() x columns, kept by the
// caller) with the rows just outside it, taken from the processes that own
// them. Needs the hypre turn.
BandPressure WithEdgeRows(const MpiWorld& world, int rows, int columns, const Band& band,
                          const std::vector<double>& pressure);

// Every process's band (band.Rows() x columns) stacked in rank order into
// `whole` (rows x columns) on rank 0; `whole` is not touched elsewhere.
// Needs the hypre turn.
void GatherBands(const MpiWorld& world, int rows, int columns, const std::vector<double>& band, double* whole);

}  // namespace quarvel::flowdetail
