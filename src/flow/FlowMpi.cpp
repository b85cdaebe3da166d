#include "flow/FlowMpi.h"

#include <HYPRE_utilities.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "flow/Flow.h"

namespace quarvel {
namespace flowdetail {
namespace {

// A flag under a mutex rather than a timed mutex: waiting with a timeout on
// a condition variable is something ThreadSanitizer follows.
struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  bool busy = false;
};

// Never destroyed: a solve still running on another thread at exit must
// still find it.
Gate& TheGate() {
  static Gate* gate = new Gate;
  return *gate;
}

struct SessionState {
  MpiWorld world;
  bool startedHere = false;  // we called MPI_Init_thread, so we finalise
  std::string privateBase;   // Open MPI's session folder base, removed at the end
};

std::atomic<SessionState*> theSession{nullptr};
std::atomic<bool> sessionEnded{false};

// The environment Open MPI and hwloc read; settings the user made win.
//
// A process not started by mpirun is a job of one: Open MPI would spawn a
// helper daemon and open its network transports for it, which costs most of
// a second. Isolated, with only the self transport, it starts in a fraction
// of that. Isolated singletons all take the same session folder name
// (ompi.HOST.UID/jf.0/1), so processes starting side by side race: one
// removes the shared parent while another creates its child, and MPI_Init
// aborts. Each process names a private base instead, with a random part so
// that nobody can prepare it in advance.
//
// The solve needs the processor topology only. hwloc's OpenCL and GL plugins
// probe devices (and the X server), and the OpenCL loader they pull in is
// unloaded again at MPI_Finalize with its thread-local storage still listed.
std::string PrepareEnvironment() {
  setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_opencl,hwloc_gl", 0);
  if (std::getenv("OMPI_COMM_WORLD_SIZE") || std::getenv("PMIX_RANK") || std::getenv("PMI_RANK")) return {};
  setenv("OMPI_MCA_ess_singleton_isolated", "1", 0);
  setenv("OMPI_MCA_btl", "self", 0);
  setenv("OMPI_MCA_pml", "ob1", 0);
  if (std::getenv("OMPI_MCA_orte_tmpdir_base")) return {};
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof name, "quarvel-mpi-%ld-%08x%08x", static_cast<long>(getpid()), random(), random());
  const std::string path = (base / name).string();
  setenv("OMPI_MCA_orte_tmpdir_base", path.c_str(), 1);
  return path;
}

}  // namespace

MpiWorld SessionWorld() {
  const SessionState* state = theSession.load(std::memory_order_acquire);
  if (!state)
    throw std::logic_error(sessionEnded.load() ? "flow: the flow session has ended; no more solves in this process"
                                               : "flow: no flow session: make a quarvel::FlowSession in main first");
  return state->world;
}

Band BandOf(int rows, int rank, int processes) {
  Band b;
  b.first = static_cast<int>(static_cast<std::int64_t>(rows) * rank / processes);
  b.last = static_cast<int>(static_cast<std::int64_t>(rows) * (rank + 1) / processes);
  return b;
}

void HypreTurn::Release() {
  if (!held) return;
  held = false;
  Gate& gate = TheGate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.busy = false;
  }
  gate.released.notify_all();
}

HypreTurn WaitForHypreTurn(const MpiWorld& world, const Progress* progress) {
  Gate& gate = TheGate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  const bool mayGiveUp = progress && world.size <= 1;
  while (gate.busy) {
    if (mayGiveUp && progress->Cancelled()) throw CancelledError();
    gate.released.wait_for(lock, std::chrono::milliseconds(50));
  }
  gate.busy = true;
  HypreTurn turn;
  turn.held = true;
  return turn;
}

HypreTurn TryHypreTurn() {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  HypreTurn turn;
  if (!gate.busy) {
    gate.busy = true;
    turn.held = true;
  }
  return turn;
}

bool AnyProcess(const MpiWorld& world, bool local) {
  if (world.size == 1) return local;
  int mine = local ? 1 : 0, any = 0;
  MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_LOR, world.comm);
  return any != 0;
}

void SumOverProcesses(const MpiWorld& world, std::vector<double>& values) {
  if (world.size == 1 || values.empty()) return;
  const int n = static_cast<int>(values.size());
  std::vector<double> all(static_cast<size_t>(n) * world.size);
  MPI_Allgather(values.data(), n, MPI_DOUBLE, all.data(), n, MPI_DOUBLE, world.comm);
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int p = 0; p < world.size; ++p) sum += all[static_cast<size_t>(p) * n + i];
    values[static_cast<size_t>(i)] = sum;
  }
}

void ExchangeEdgeRows(const MpiWorld& world, int rows, int columns, const Band& band, const double* bandValues,
                      double* before, double* after) {
  std::fill_n(before, columns, 0.0);
  std::fill_n(after, columns, 0.0);
  if (world.size == 1) return;
  // The owners of the rows next to this band: bands are contiguous in rank
  // order, but a process may own none.
  int previous = MPI_PROC_NULL, next = MPI_PROC_NULL;
  if (band.Rows() > 0)
    for (int q = 0; q < world.size; ++q) {
      const Band other = BandOf(rows, q, world.size);
      if (other.Rows() == 0) continue;
      if (other.last == band.first) previous = q;
      if (other.first == band.last) next = q;
    }
  const std::size_t C = static_cast<std::size_t>(columns);
  const double* first = band.Rows() > 0 ? bandValues : nullptr;
  const double* last = band.Rows() > 0 ? bandValues + (band.Rows() - 1) * C : nullptr;
  // My first row goes up to `previous`, whose last row comes back; then the
  // other way round.
  MPI_Sendrecv(first, previous == MPI_PROC_NULL ? 0 : columns, MPI_DOUBLE, previous, 0, after,
               next == MPI_PROC_NULL ? 0 : columns, MPI_DOUBLE, next, 0, world.comm, MPI_STATUS_IGNORE);
  MPI_Sendrecv(last, next == MPI_PROC_NULL ? 0 : columns, MPI_DOUBLE, next, 1, before,
               previous == MPI_PROC_NULL ? 0 : columns, MPI_DOUBLE, previous, 1, world.comm, MPI_STATUS_IGNORE);
}

// The rows just before and after a band, of the periodic grid: row
// band.first - 1 and row band.last, each taken round the map's ends.
// Collective.
void ExchangeWrappedRows(const MpiWorld& world, int rows, int columns, const Band& band, const double* x,
                         double* before, double* after) {
  const std::size_t C = static_cast<std::size_t>(columns);
  if (band.Rows() == 0) return;
  auto owner = [&](int row) {
    for (int q = 0; q < world.size; ++q) {
      const Band b = BandOf(rows, q, world.size);
      if (row >= b.first && row < b.last) return q;
    }
    return world.rank;
  };
  const int previous = owner((band.first + rows - 1) % rows), next = owner(band.last % rows);
  const double* first = x;
  const double* last = x + static_cast<std::size_t>(band.Rows() - 1) * C;
  if (previous == world.rank && next == world.rank) {
    std::copy(last, last + C, before);
    std::copy(first, first + C, after);
    return;
  }
  // My first row goes to `previous`, whose last row comes back; then the
  // other way round.
  MPI_Sendrecv(first, columns, MPI_DOUBLE, previous, 0, after, columns, MPI_DOUBLE, next, 0, world.comm,
               MPI_STATUS_IGNORE);
  MPI_Sendrecv(last, columns, MPI_DOUBLE, next, 1, before, columns, MPI_DOUBLE, previous, 1, world.comm,
               MPI_STATUS_IGNORE);
}

void GatherBands(const MpiWorld& world, int rows, int columns, const double* band, double* whole) {
  const Band mine = BandOf(rows, world.rank, world.size);
  const std::size_t count = static_cast<std::size_t>(mine.Rows()) * columns;
  if (world.size == 1) {
    std::copy(band, band + count, whole);
    return;
  }
  std::vector<int> counts(static_cast<size_t>(world.size)), offsets(static_cast<size_t>(world.size));
  for (int p = 0; p < world.size; ++p) {
    const Band b = BandOf(rows, p, world.size);
    counts[static_cast<size_t>(p)] = b.Rows() * columns;
    offsets[static_cast<size_t>(p)] = b.first * columns;
  }
  MPI_Gatherv(band, static_cast<int>(count), MPI_DOUBLE, whole, counts.data(), offsets.data(), MPI_DOUBLE, 0,
              world.comm);
}

}  // namespace flowdetail

using namespace flowdetail;

FlowSession::FlowSession() {
  if (theSession.load() || sessionEnded.load())
    throw std::logic_error("flow: one flow session per process, made once");
  auto state = std::make_unique<SessionState>();
  state->privateBase = PrepareEnvironment();
  int initialised = 0;
  MPI_Initialized(&initialised);
  if (!initialised) {
    int finalised = 0;
    MPI_Finalized(&finalised);
    if (finalised) throw std::runtime_error("flow solver: MPI has already been finalised in this program");
    int provided = MPI_THREAD_SINGLE;
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
      throw std::runtime_error("flow solver: MPI could not start (MPI_Init_thread failed)");
    state->startedHere = true;
    if (provided < MPI_THREAD_SERIALIZED) {
      MPI_Finalize();
      throw std::runtime_error("flow solver: this MPI library cannot serve solves from several threads");
    }
  } else {
    int provided = MPI_THREAD_SINGLE;
    MPI_Query_thread(&provided);
    if (provided < MPI_THREAD_SERIALIZED)
      throw std::runtime_error("flow solver: the program started MPI below MPI_THREAD_SERIALIZED");
  }
  // Our own communicator keeps our messages apart from the program's.
  MPI_Comm_dup(MPI_COMM_WORLD, &state->world.comm);
  MPI_Comm_rank(state->world.comm, &state->world.rank);
  MPI_Comm_size(state->world.comm, &state->world.size);
  HYPRE_Init();
  theSession.store(state.release(), std::memory_order_release);
}

FlowSession::~FlowSession() {
  SessionState* state = theSession.exchange(nullptr);
  sessionEnded = true;
  if (!state) return;
  // A solve still running on another thread keeps the turn; then leave MPI
  // and hypre as they are rather than pull them from under it.
  HypreTurn turn = TryHypreTurn();
  if (turn.Held()) {
    HYPRE_Finalize();
    int finalised = 0;
    MPI_Finalized(&finalised);
    if (!finalised) {
      MPI_Comm_free(&state->world.comm);
      if (state->startedHere) MPI_Finalize();
    }
  }
  if (!state->privateBase.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state->privateBase, ignored);
  }
  // Kept when a solve still runs: it holds the world.
  if (turn.Held()) delete state;
}

int FlowSession::Rank() const { return SessionWorld().rank; }

int FlowSession::Processes() const { return SessionWorld().size; }

bool FlowSession::Running() { return theSession.load() != nullptr; }

}  // namespace quarvel
