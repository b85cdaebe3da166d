// MPI and hypre as the flow layer uses them (internal to the flow layer).
//
// Every hypre and MPI call of the layer is made while holding the hypre turn,
// which is what makes MPI_THREAD_SERIALIZED enough. The session (Flow.h)
// starts and stops both.
#pragma once

#include <mpi.h>

#include <vector>

#include "numerics/Progress.h"

namespace quarvel::flowdetail {

struct MpiWorld {
  int rank = 0;
  int size = 1;
  MPI_Comm comm = MPI_COMM_NULL;
};

// The world of the running session. Throws std::logic_error naming the fix
// when no FlowSession is alive.
MpiWorld SessionWorld();

// The rows [first, last) that one process owns.
struct Band {
  int first = 0;
  int last = 0;
  int Rows() const { return last - first; }
};

Band BandOf(int rows, int rank, int processes);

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

// True on every process when `local` is true on any of them. Collective.
bool AnyProcess(const MpiWorld& world, bool local);

inline bool CancelledAnywhere(const MpiWorld& world, const Progress& progress) {
  return AnyProcess(world, progress.Cancelled());
}

// Sums `values` element by element over the processes, in place, in rank
// order: every process holds the same bits. Collective.
void SumOverProcesses(const MpiWorld& world, std::vector<double>& values);

// The rows just before and after this process's band (`columns` wide, from
// the processes that own them; zero outside the grid), of a band stored row
// by row in `band`. Collective.
void ExchangeEdgeRows(const MpiWorld& world, int rows, int columns, const Band& band, const double* bandValues,
                      double* before, double* after);

// The same for the periodic grid: row band.first - 1 and row band.last,
// each taken round the map's ends. Collective.
void ExchangeWrappedRows(const MpiWorld& world, int rows, int columns, const Band& band, const double* x,
                         double* before, double* after);

// Every process's band (band.Rows() x columns) stacked in rank order into
// `whole` (rows x columns) on rank 0; `whole` is not touched elsewhere.
// Collective.
void GatherBands(const MpiWorld& world, int rows, int columns, const double* band, double* whole);

}  // namespace quarvel::flowdetail
