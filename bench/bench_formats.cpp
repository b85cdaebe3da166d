// Writing and reading the field formats (.npy, .gsf, .vti; .m2d read) at
// N = 1024 and 2048; bytes_per_second is the file size over the time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export/GsfFormat.h"
#include "export/NpyFormat.h"
#include "export/Readers.h"
#include "export/VtiFormat.h"

using namespace quarvel;

namespace {

// Times each format's writer and reader on a square field built in memory. Write cases pass a
// writer to a shared loop that reopens and overwrites one file per iteration; read cases pass a
// reader to a loop that parses a file written once, before timing starts. Both loops take the byte
// count from the file on disk, so it is removed only after that.
Matrix<double> Field(int n) {
  Matrix<double> m(n, n);
  // Values run from -4.0 to 5.972 in steps of 0.001 and start again at cell 9973.
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = (i % 9973) * 1e-3 - 4.0;
  return m;
}

std::string Path(const char* extension) {
  const char* dir = std::getenv("QUARVEL_BENCH_DIR");
  // The process id keeps runs going on at the same time from sharing a file.
  return std::string(dir ? dir : "/tmp") + "/quarvel-bench-formats-" + std::to_string(getpid()) + extension;
}

template <typename Write>
void Written(benchmark::State& st, const char* extension, Write write) {
  const Matrix<double> m = Field(static_cast<int>(st.range(0)));
  const std::string path = Path(extension);
  for (auto _ : st) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool ok = file && write(file, m);
    // The close comes before the test of ok, so a file that opened is closed even after a failed
    // write; it also reports errors in flushing buffered data.
    if (!file || std::fclose(file) != 0 || !ok) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

void BM_WriteNpy(benchmark::State& st) {
  Written(st, ".npy", [](std::FILE* f, const Matrix<double>& m) { return WriteNpy(f, m); });
}
void BM_WriteGsf(benchmark::State& st) {
  Written(st, ".gsf", [](std::FILE* f, const Matrix<double>& m) { return WriteGsf(f, m, 100.0, "aperture"); });
}
void BM_WriteVti(benchmark::State& st) {
  // Three maps, as a fracture is saved.
  Written(st, ".vti", [](std::FILE* f, const Matrix<double>& m) {
    // One matrix serves under three names, so each iteration passes three maps to the writer.
    return WriteVti(f, {{"top", &m}, {"bottom", &m}, {"aperture", &m}}, 0.1);
  });
}

template <typename ReadFile>
void ReadBack(benchmark::State& st, const char* extension, ReadFile read) {
  const Matrix<double> m = Field(static_cast<int>(st.range(0)));
  const std::string path = Path(extension);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // An extension other than .npy or .gsf falls through to the matrix's own binary form, which the
  // .m2d case reads.
  const bool written = file && (std::string(extension) == ".npy"   ? WriteNpy(file, m)
                                : std::string(extension) == ".gsf" ? WriteGsf(file, m, 100.0, "aperture")
                                                                   : m.WriteBinary(file));
  if (!file || std::fclose(file) != 0 || !written) st.SkipWithError("could not write the input");
  for (auto _ : st) {
    // An empty string means the read succeeded.
    const std::string error = read(path);
    if (!error.empty()) st.SkipWithError(error.c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

void BM_ReadNpy(benchmark::State& st) {
  ReadBack(st, ".npy", [](const std::string& path) {
    // Made afresh in each call, so its allocation is part of the time.
    Matrix<double> out;
    return ReadNpy(path, out);
  });
}
void BM_ReadGsf(benchmark::State& st) {
  ReadBack(st, ".gsf", [](const std::string& path) {
    GsfField out;
    return ReadGsf(path, out);
  });
}
void BM_ReadM2d(benchmark::State& st) {
  ReadBack(st, ".m2d", [](const std::string& path) {
    Matrix<double> out;
    return ReadM2d(path, out);
  });
}

}  // namespace

// Without UseRealTime the byte rates here rest on CPU time, which leaves out waiting for the disk.
BENCHMARK(BM_WriteNpy)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGsf)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteVti)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNpy)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadGsf)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadM2d)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
