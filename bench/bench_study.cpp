// Reading a study file: time per value stays the same however many values
// one line holds (toml11 on its own is quadratic in them).
#include <benchmark/benchmark.h>

#include <string>

#include "study/Study.h"

namespace {

std::string OneLineStudy(long values) {
  std::string list;
  for (long k = 0; k < values; ++k) list += (k ? ", " : "") + std::to_string(1.0 + static_cast<double>(k) * 1e-6);
  return "summary = \"s.csv\"\nresolution = 64\n[sweep]\nstd-dev = [" + list + "]\n";
}

void BM_StudyOneLine(benchmark::State& state) {
  const std::string text = OneLineStudy(state.range(0));
  for (auto _ : state) {
    const quarvel::StudyNode tree = quarvel::ParseStudyTree(text, "s.toml");
    benchmark::DoNotOptimize(tree.entries.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StudyOneLine)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

// The whole study, every point composed and checked.
void BM_StudyFromTree(benchmark::State& state) {
  const quarvel::StudyNode tree = quarvel::ParseStudyTree(OneLineStudy(state.range(0)), "s.toml");
  for (auto _ : state) benchmark::DoNotOptimize(quarvel::StudyFromTree(tree, "s.toml").points.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StudyFromTree)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
