// The whole program at large grids: quarvel-cli started afresh per
// iteration, generating one fracture and writing its .m2d files, as a user
// runs it. Reports the child's wall time and its peak resident memory per
// grid cell; the growth from 1024 to 8192 is read off the rows (the
// transform is N^2 log N, so about 77x from 1024 to 8192).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const kMethods[] = {"brown", "kestle", "vesk"};

// Runs the program, returning its exit status and filling its peak memory.
int RunChild(const std::vector<std::string>& args, rusage& usage) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunProgram(benchmark::State& st, long n, std::vector<std::string> args, bool write) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quarvel-bench-large";
  std::filesystem::create_directories(dir);
  if (write) args.insert(args.end(), {"--format", "m2d", "--output", (dir / "fracture").string()});
  long peakKiB = 0;
  for (auto _ : st) {
    rusage usage{};
    const auto start = std::chrono::steady_clock::now();
    const int status = RunChild(args, usage);
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != 0) {
      st.SkipWithError("quarvel-cli failed");
      break;
    }
    peakKiB = std::max(peakKiB, usage.ru_maxrss);
  }
  std::filesystem::remove_all(dir);
  st.counters["peak_MiB"] = peakKiB / 1024.0;
  st.counters["bytes_per_cell"] = peakKiB * 1024.0 / (static_cast<double>(n) * n);
}

void BM_WholeProgram(benchmark::State& st) {
  const long n = st.range(1);
  RunProgram(st, n, {QUARVEL_CLI, "--quiet", "--method", kMethods[st.range(0)], "--resolution", std::to_string(n)},
             true);
}
BENCHMARK(BM_WholeProgram)
    ->ArgNames({"method", "N"})
    ->ArgsProduct({{0, 1, 2}, {1024, 2048, 4096, 8192}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Generation and the flow in x and y, nothing written but the statistics.
void BM_WholeProgramFlow(benchmark::State& st) {
  const long n = st.range(0);
  RunProgram(st, n, {QUARVEL_CLI, "--quiet", "--resolution", std::to_string(n), "--flow"}, false);
}
BENCHMARK(BM_WholeProgramFlow)->ArgName("N")->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
