// Small helpers shared by the tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/Matrix.h"

namespace quarvel::testing {

// How long a test waits, in milliseconds, for what is bound to happen (a
// run's end, a signal, a window): a bound on a hang, never a measure of
// speed, so a pass does not wait for it. A slow machine (a loaded host, a
// sanitizer) multiplies it by QUARVEL_TEST_TIMEOUT_SCALE.
inline int TimeoutMs() {
  static const int timeout = [] {
    const char* scale = std::getenv("QUARVEL_TEST_TIMEOUT_SCALE");
    const double factor = scale ? std::atof(scale) : 1.0;
    return static_cast<int>(60000 * (factor >= 1.0 && factor <= 100.0 ? factor : 1.0));
  }();
  return timeout;
}

inline std::string ReferencePath(const std::string& name) { return std::string(QUARVEL_REFERENCE_DIR) + "/" + name; }

inline bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

inline std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Reads one matrix block (int32 rows, columns, count, doubles) at `offset`.
inline Matrix<double> ReadMatrixBlock(const std::vector<char>& bytes, size_t offset = 0) {
  std::int32_t header[3];
  std::memcpy(header, bytes.data() + offset, 12);
  Matrix<double> m(header[0], header[1]);
  std::memcpy(m.Data(), bytes.data() + offset + 12, sizeof(double) * header[2]);
  return m;
}

inline Matrix<double> FromValues(int rows, int columns, const std::vector<double>& values) {
  Matrix<double> m(rows, columns);
  std::copy(values.begin(), values.end(), m.Data());
  return m;
}

// Opens `path` for writing, runs `write` on the stream, closes it; a throw
// passes through once the file is closed.
inline bool WriteWith(const std::filesystem::path& path, const std::function<bool(std::FILE*)>& write) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool written = false;
  try {
    written = write(file);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  return std::fclose(file) == 0 && written;
}

struct PythonRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs a script with Debian's interpreter, which has numpy and VTK; a missing
// interpreter or module makes the run fail, never skips the check.
inline PythonRun RunPython(const std::filesystem::path& dir, const std::string& script) {
  const std::filesystem::path file = dir / "check.py";
  std::ofstream(file) << script;
  PythonRun run;
  if (access("/usr/bin/python3", X_OK) != 0) {
    run.output = "/usr/bin/python3 is missing (scripts/setup.sh installs it)";
    return run;
  }
  std::FILE* pipe = popen(("/usr/bin/python3 '" + file.string() + "' 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

#ifdef QUARVEL_CLI
struct CliOutcome {
  int status = -1;  // the exit status; -1 when it did not exit (a signal)
  std::string out;  // stdout
  std::string err;  // stderr
  std::string Text() const { return out + err; }
};

// Runs the command line with `arguments` (words as a shell splits them),
// after `prefix` (an environment setting, mpirun and its options).
inline CliOutcome RunCli(const std::string& arguments, const std::string& prefix = "") {
  static int call = 0;
  const std::filesystem::path errFile =
      std::filesystem::temp_directory_path() /
      ("quarvel-cli-err-" + std::to_string(getpid()) + "-" + std::to_string(++call));
  const std::string command = prefix + " " + QUARVEL_CLI + " " + arguments + " 2>'" + errFile.string() + "'";
  CliOutcome o;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return o;
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) o.out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(errFile);
  o.err.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(errFile);
  return o;
}

// The quiet command line's standard output, for a run that must succeed.
inline std::string CliOutput(const std::string& arguments) {
  const CliOutcome o = RunCli("--quiet " + arguments);
  EXPECT_EQ(o.status, 0) << arguments << "\n" << o.err;
  return o.out;
}
#endif

}  // namespace quarvel::testing
