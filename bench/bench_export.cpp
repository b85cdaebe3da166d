// Writing each save format at N = 1024, and building the three bitmaps.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_support.h"
#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "pixels/ColourMap.h"

using namespace quarvel;

namespace {

struct Fixture {
  FractureResult result;
  ResultBitmaps bitmaps;
  std::string base;
  Fixture() {
    result = bench::DefaultFracture(1024);
    bitmaps = bench::PicturesOf(result);
    const char* dir = std::getenv("QUARVEL_BENCH_DIR");
    base = std::string(dir ? dir : "/tmp") + "/quarvel-bench-" + std::to_string(getpid());
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Each save and a `cp` of a file of the same total size, one after the other
// in every iteration, so that both see the same state of the disk; the
// counter `ratio` is save time over copy time. Both overwrite their files
// from the second iteration on.
void BM_SaveVsCopy(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = Shared();
  // Numbered from 1: the first six formats.
  constexpr SaveFormat kFormats[] = {SaveFormat::Frc, SaveFormat::Frt, SaveFormat::Fre,
                                     SaveFormat::Xyz, SaveFormat::M2d, SaveFormat::Bmp};
  const SaveFormat format = kFormats[st.range(0) - 1];
  const std::vector<std::string> extensions = SaveExtensions(format);
  SaveResults(f.base, format, f.result, Pictures{&f.bitmaps.top.Image(), &f.bitmaps.bottom.Image(), &f.bitmaps.aperture.Image()});
  std::uintmax_t bytes = 0;
  for (const std::string& e : extensions) bytes += std::filesystem::file_size(ReplaceExtension(f.base, e));
  const std::string source = f.base + ".source";
  const std::string target = f.base + ".copy";
  {
    std::vector<char> data(static_cast<size_t>(bytes), 'x');
    std::FILE* file = std::fopen(source.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
  }
  const std::string command = "cp " + source + " " + target;
  double saving = 0, copying = 0;
  const bool settle = st.range(1) != 0;
  for (auto _ : st) {
    if (settle) sync();
    const auto t0 = Clock::now();
    if (!SaveResults(f.base, format, f.result, Pictures{&f.bitmaps.top.Image(), &f.bitmaps.bottom.Image(), &f.bitmaps.aperture.Image()}).empty()) st.SkipWithError("save failed");
    const auto t1 = Clock::now();
    if (settle) sync();
    const auto t2 = Clock::now();
    if (std::system(command.c_str()) != 0) st.SkipWithError("cp failed");
    const auto t3 = Clock::now();
    const double save = std::chrono::duration<double>(t1 - t0).count();
    saving += save;
    copying += std::chrono::duration<double>(t3 - t2).count();
    st.SetIterationTime(save);
  }
  for (const std::string& e : extensions) std::filesystem::remove(ReplaceExtension(f.base, e));
  std::filesystem::remove(source);
  std::filesystem::remove(target);
  st.counters["MB"] = static_cast<double>(bytes) / 1e6;
  st.counters["cp_ms"] = 1e3 * copying / static_cast<double>(st.iterations());
  st.counters["ratio"] = saving / copying;
}
// settle:1 flushes the disk cache before each save and each copy, as for a
// single save on an idle machine; settle:0 is back-to-back saving, where the
// disk's own write speed sets the pace for both.
BENCHMARK(BM_SaveVsCopy)
    ->ArgNames({"format", "settle"})
    ->ArgsProduct({benchmark::CreateDenseRange(1, 6, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_BuildBitmaps(benchmark::State& st) {
  Fixture& f = Shared();
  for (auto _ : st) {
    ResultBitmaps b = BuildBitmaps(f.result.topSurface, f.result.bottomSurface, f.result.aperture,
                                   f.result.statistics.bottomMinimum, f.result.statistics.topMaximum);
    benchmark::DoNotOptimize(b.top.Pixels());
  }
}
BENCHMARK(BM_BuildBitmaps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
