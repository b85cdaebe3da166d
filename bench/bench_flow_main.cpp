// The main of the benchmarks that solve flow: MPI and hypre start once,
// before any benchmark runs, as in the programs.
#include <benchmark/benchmark.h>

#include "flow/Flow.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const quarvel::FlowSession session;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
