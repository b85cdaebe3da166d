// Saving the walls as STL solids and the void as voxels at N = 1024, each
// against a `cp` of as many bytes; and the writers alone into /dev/null, the
// cost of making the bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_support.h"
#include "export/SaveResults.h"
#include "export/StlFormat.h"
#include "export/VoxelFormat.h"

using namespace quarvel;

namespace {

struct Fixture {
  FractureResult result;
  std::string base;
  Fixture() {
    result = bench::DefaultFracture(1024);
    const char* dir = std::getenv("QUARVEL_BENCH_DIR");
    base = std::string(dir ? dir : "/tmp") + "/quarvel-bench-solids-" + std::to_string(getpid());
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// As bench_export's BM_SaveVsCopy: the save and a `cp` of a file of the same
// total size one after the other in every iteration, both overwriting their
// files from the second on; `ratio` is save time over copy time.
void BM_SolidsVsCopy(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = Shared();
  const SaveFormat format = st.range(0) == 0 ? SaveFormat::Stl : SaveFormat::Voxels;
  const std::vector<SaveFormat> formats{format};
  if (!SaveResults(f.base, formats, f.result).Saved()) st.SkipWithError("save failed");
  std::uintmax_t bytes = 0;
  for (const std::string& e : SaveExtensions(format)) bytes += std::filesystem::file_size(ReplaceExtension(f.base, e));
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
    if (!SaveResults(f.base, formats, f.result).Saved()) st.SkipWithError("save failed");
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
  for (const std::string& e : SaveExtensions(format)) std::filesystem::remove(ReplaceExtension(f.base, e));
  std::filesystem::remove(source);
  std::filesystem::remove(target);
  st.counters["MB"] = static_cast<double>(bytes) / 1e6;
  st.counters["cp_ms"] = 1e3 * copying / static_cast<double>(st.iterations());
  st.counters["ratio"] = saving / copying;
}
// format:0 the two .stl walls, format:1 the .voxels.vti at voxels of the cell
// size. settle as in bench_export: 1 flushes the disk cache before each save
// and each copy, 0 saves back to back.
BENCHMARK(BM_SolidsVsCopy)
    ->ArgNames({"format", "settle"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// format:0 the bottom wall's .stl, format:1 the .voxels.vti; bytes_per_second
// is the file's size over the time.
void BM_WriteToNull(benchmark::State& st) {
  Fixture& f = Shared();
  const FractureResult& r = f.result;
  std::FILE* null = std::fopen("/dev/null", "wb");
  if (!null) st.SkipWithError("no /dev/null");
  std::int64_t bytes = 0;
  for (auto _ : st) {
    const bool written = st.range(0) == 0
                             ? WriteStlWall(null, r.bottomSurface, r.CellSize(), false, 5.0)
                             : WriteVoxelVti(null, r.topSurface, r.bottomSurface, r.CellSize(), r.CellSize());
    if (!written) st.SkipWithError("write failed");
    bytes = std::ftell(null);
    std::rewind(null);
  }
  std::fclose(null);
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(BM_WriteToNull)->ArgName("format")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
