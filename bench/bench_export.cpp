// Writing each save format at N = 1024, and building the three bitmaps.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"

using namespace quarvel;

namespace {

struct Fixture {
  FractureResult result;
  ResultBitmaps bitmaps;
  std::string base;
  Fixture() {
    RunRequest request;
    request.parameters = DefaultInputs();
    request.parameters.resolution = 1024;
    RunState state;
    GenerateFracture(request, result, state);
    bitmaps = BuildBitmaps(result.topSurface, result.bottomSurface, result.aperture, result.parameters.bottomMinimum,
                           result.parameters.topMaximum);
    const char* dir = std::getenv("QUARVEL_BENCH_DIR");
    base = std::string(dir ? dir : "/tmp") + "/quarvel-bench-" + std::to_string(getpid());
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Save(benchmark::State& st) {
  Fixture& f = Shared();
  const auto format = static_cast<SaveFormat>(st.range(0));
  std::uintmax_t bytes = 0;
  for (auto _ : st) {
    if (!SaveResults(f.base, format, f.result, f.bitmaps).empty()) st.SkipWithError("save failed");
  }
  for (const std::string& e : SaveExtensions(format)) {
    const std::string path = ReplaceExtension(f.base, e);
    bytes += std::filesystem::file_size(path);
    std::filesystem::remove(path);
  }
  st.counters["MB"] = static_cast<double>(bytes) / 1e6;
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
}
BENCHMARK(BM_Save)->ArgName("format")->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `cp` does for a file of the given size, for the ratio of each format.
void BM_CopyReference(benchmark::State& st) {
  const std::string source = Shared().base + ".source";
  const std::string target = Shared().base + ".copy";
  {
    std::vector<char> data(static_cast<size_t>(st.range(0)), 'x');
    std::FILE* f = std::fopen(source.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  for (auto _ : st) {
    const std::string command = "cp " + source + " " + target;
    if (std::system(command.c_str()) != 0) st.SkipWithError("cp failed");
  }
  std::filesystem::remove(source);
  std::filesystem::remove(target);
}
BENCHMARK(BM_CopyReference)
    ->ArgName("bytes")
    ->Arg(25166884)   // .frc, .m2d x 3
    ->Arg(22020096)   // .frt x 3
    ->Arg(37748736)   // .fre
    ->Arg(49803264)   // .xyz x 3 (about)
    ->Arg(12583098)   // .bmp x 3
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BuildBitmaps(benchmark::State& st) {
  Fixture& f = Shared();
  for (auto _ : st) {
    ResultBitmaps b = BuildBitmaps(f.result.topSurface, f.result.bottomSurface, f.result.aperture,
                                   f.result.parameters.bottomMinimum, f.result.parameters.topMaximum);
    benchmark::DoNotOptimize(b.top.Pixels());
  }
}
BENCHMARK(BM_BuildBitmaps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
