#include "flow/FlowMpi.h"

#include <HYPRE_utilities.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quarvel::flowdetail {

namespace {

struct MpiState {
  MpiWorld world;
  bool startedHere = false;  // we called MPI_Init_thread, so we finalise
  int threadLevel = MPI_THREAD_SINGLE;
  std::string sessionBase;   // our private session directory, removed at exit
};

// A flag under a mutex rather than a timed mutex: waiting with a timeout on
// a condition variable is something ThreadSanitizer follows.
struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  bool busy = false;
};

// Never destroyed: the exit handler and late callers must still find them.
MpiState& State() {
  static MpiState* state = new MpiState;
  return *state;
}

Gate& TheGate() {
  static Gate* gate = new Gate;
  return *gate;
}

std::once_flag startOnce;

void Stop() {
  // A solve still running on another thread at exit keeps the turn; then
  // leave MPI and hypre as they are rather than pull them from under it.
  HypreTurn turn = TryHypreTurn();
  if (!turn.Held()) return;
  MpiState& state = State();
  HYPRE_Finalize();
  int finalised = 0;
  MPI_Finalized(&finalised);
  if (!finalised) {  // else the program finalised MPI itself
    MPI_Comm_free(&state.world.comm);
    if (state.startedHere) MPI_Finalize();
  }
  if (!state.sessionBase.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state.sessionBase, ignored);
  }
}

// The environment Open MPI and hwloc read, set while the process loads and
// has one thread: setenv is unsafe once other threads may call getenv (Qt's
// do), and the solver starts lazily on whatever thread first needs it.
// Settings the user made in the environment win.
//
// A process not started by mpirun is a job of one: Open MPI would spawn a
// helper daemon and open its network transports for it, which costs most of
// a second. Isolated, with only the self transport, it starts in a fraction
// of that. Isolated singletons all take the same session directory name
// (ompi.HOST.UID/jf.0/1), so processes starting side by side race: one
// removes the shared parent while another creates its child, and MPI_Init
// aborts. Each process names a private base instead, with a random part so
// that nobody can prepare it in advance; Open MPI creates it (mode 0700) only
// if the solver starts, and the exit handler removes it.
//
// The solve needs the processor topology only. hwloc's OpenCL and GL plugins
// probe devices (and the X server), and the OpenCL loader they pull in is
// unloaded again at MPI_Finalize with its thread-local storage still listed,
// which LeakSanitizer's exit scan trips over.
struct EnvironmentAtLoad {
  EnvironmentAtLoad() {
    setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_opencl,hwloc_gl", 0);
    if (std::getenv("OMPI_COMM_WORLD_SIZE") || std::getenv("PMIX_RANK") || std::getenv("PMI_RANK")) return;
    setenv("OMPI_MCA_ess_singleton_isolated", "1", 0);
    setenv("OMPI_MCA_btl", "self", 0);
    setenv("OMPI_MCA_pml", "ob1", 0);
    if (std::getenv("OMPI_MCA_orte_tmpdir_base")) return;
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, "quarvel-mpi-%ld-%08x%08x", static_cast<long>(getpid()), random(), random());
    State().sessionBase = (base / name).string();
    setenv("OMPI_MCA_orte_tmpdir_base", State().sessionBase.c_str(), 1);
  }
};
const EnvironmentAtLoad environmentAtLoad;

void Start() {
  HypreTurn turn = WaitForHypreTurn(MpiWorld{}, nullptr);
  MpiState& state = State();
  int initialised = 0;
  MPI_Initialized(&initialised);
  if (!initialised) {
    int finalised = 0;
    MPI_Finalized(&finalised);
    if (finalised) throw std::runtime_error("flow solver: MPI has already been finalised in this program");
    int provided = MPI_THREAD_SINGLE;
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
      throw std::runtime_error("flow solver: MPI_Init_thread failed");
    state.startedHere = true;
  }
  MPI_Query_thread(&state.threadLevel);
  // Our own communicator keeps our messages apart from the program's.
  MPI_Comm_dup(MPI_COMM_WORLD, &state.world.comm);
  MPI_Comm_rank(state.world.comm, &state.world.rank);
  MPI_Comm_size(state.world.comm, &state.world.size);
  HYPRE_Init();
  std::atexit(Stop);
}

}  // namespace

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

MpiWorld StartMpi() {
  std::call_once(startOnce, Start);
  const MpiState& state = State();
  if (state.threadLevel < MPI_THREAD_SERIALIZED) {
    int isMain = 0;
    MPI_Is_thread_main(&isMain);
    if (!isMain)
      throw std::runtime_error(
          "flow solver: MPI was started without MPI_THREAD_SERIALIZED; call it from the main thread");
  }
  return state.world;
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
  // Summed in rank order on every process, so every process holds the same bits
  // whatever reduction order the MPI library would pick.
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int p = 0; p < world.size; ++p) sum += all[static_cast<size_t>(p) * n + i];
    values[static_cast<size_t>(i)] = sum;
  }
}

BandPressure WithEdgeRows(const MpiWorld& world, int rows, int columns, const Band& band,
                          const std::vector<double>& pressure) {
  BandPressure p;
  p.band = band;
  p.pressure = pressure.data();
  const std::size_t C = static_cast<std::size_t>(columns);
  p.before.assign(C, 0.0);
  p.after.assign(C, 0.0);
  if (world.size == 1) return p;

  // Every process's first and last row; a process without rows sends none.
  std::vector<double> edges;
  if (band.Rows() > 0) {
    edges.insert(edges.end(), pressure.begin(), pressure.begin() + static_cast<std::ptrdiff_t>(C));
    edges.insert(edges.end(), pressure.end() - static_cast<std::ptrdiff_t>(C), pressure.end());
  }
  std::vector<int> counts(static_cast<size_t>(world.size)), offsets(static_cast<size_t>(world.size));
  int total = 0;
  for (int q = 0; q < world.size; ++q) {
    counts[static_cast<size_t>(q)] = BandOf(rows, q, world.size).Rows() > 0 ? 2 * columns : 0;
    offsets[static_cast<size_t>(q)] = total;
    total += counts[static_cast<size_t>(q)];
  }
  std::vector<double> all(static_cast<size_t>(total));
  MPI_Allgatherv(edges.data(), static_cast<int>(edges.size()), MPI_DOUBLE, all.data(), counts.data(), offsets.data(),
                 MPI_DOUBLE, world.comm);
  if (band.Rows() == 0) return p;
  for (int q = 0; q < world.size; ++q) {
    const Band other = BandOf(rows, q, world.size);
    if (other.Rows() == 0) continue;
    const double* first = all.data() + offsets[static_cast<size_t>(q)];
    if (other.last == band.first) std::copy(first + C, first + 2 * C, p.before.begin());
    if (other.first == band.last) std::copy(first, first + C, p.after.begin());
  }
  return p;
}

void GatherBands(const MpiWorld& world, int rows, int columns, const std::vector<double>& band, double* whole) {
  if (world.size == 1) {
    std::copy(band.begin(), band.end(), whole);
    return;
  }
  std::vector<int> counts(static_cast<size_t>(world.size)), offsets(static_cast<size_t>(world.size));
  for (int p = 0; p < world.size; ++p) {
    const Band b = BandOf(rows, p, world.size);
    counts[static_cast<size_t>(p)] = b.Rows() * columns;
    offsets[static_cast<size_t>(p)] = b.first * columns;
  }
  MPI_Gatherv(band.data(), static_cast<int>(band.size()), MPI_DOUBLE, whole, counts.data(), offsets.data(), MPI_DOUBLE,
              0, world.comm);
}

}  // namespace quarvel::flowdetail

// Sanitizer builds of any program that uses this layer: Open MPI, which comes
// with it, leaves blocks behind in the plug-ins it unloads at MPI_Finalize
// (full stacks reach back into its libraries, which the suppressions name),
// and its TCP transport takes two of its own locks in either order while
// processes connect. Weak, so a program's own settings win.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libmpi.so\nleak:libopen-pal.so\nleak:libopen-rte.so\nleak:libhwloc.so\nleak:libpmix.so\n"
         "leak:libevent_core\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "deadlock:mca_btl_tcp_add_procs\n";
}
#endif
