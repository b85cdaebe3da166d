// The command line as a user runs it: exit codes, messages, files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "test_support.h"

using namespace quarvel;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string out;  // stdout and stderr together
};

Outcome RunCli(const std::string& arguments) {
  const std::string command = std::string(QUARVEL_CLI) + " " + arguments + " 2>&1";
  Outcome o{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) o.out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

fs::path TempDir() {
  fs::path d = fs::temp_directory_path() / ("quarvel-cli-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(Cli, BadInputExitsTwoNamingTheOption) {
  const std::string out = (TempDir() / "bad").string();
  struct Case {
    std::string arguments;
    std::string mentions;
  };
  for (const Case& c : {Case{"--bogus 1", "--bogus"}, Case{"--physical-size abc", "--physical-size"},
                        Case{"--seed1 -1", "--seed1"}, Case{"--seed2 2147483648", "--seed2"},
                        Case{"--resolution 100", "--resolution"}, Case{"--mismatch-length 0", "Mismatch length"},
                        Case{"--method vesk --max-matching 1.2", "Max matching fraction"},
                        Case{"--format pdf", "--format"}, Case{"--anisotropy nan", "Anisotropy"}}) {
    const Outcome o = RunCli("--output " + out + " " + c.arguments);
    EXPECT_EQ(o.status, 2) << c.arguments << "\n" << o.out;
    EXPECT_NE(o.out.find(c.mentions), std::string::npos) << c.arguments << "\n" << o.out;
  }
  EXPECT_EQ(RunCli("--format frc").status, 2) << "--output is required";
  EXPECT_FALSE(fs::exists(out + ".frc"));
}

TEST(Cli, HelpAndVersion) {
  const Outcome help = RunCli("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--fractal-dimension"), std::string::npos);
  const Outcome version = RunCli("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("quarvel-cli"), std::string::npos);
}

TEST(Cli, WritesTheSameBytesAsTheEngineAndPrintsStatistics) {
  const fs::path dir = TempDir();
  const std::string base = (dir / "cli").string();
  const Outcome o = RunCli("--output " + base + ".out --format m2d,frc --format frt --method kestle --generator lecuyer "
                        "--seed1 1 --seed2 2 --max-matching 0.7 --quiet");
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("mean aperture: "), std::string::npos);
  EXPECT_NE(o.out.find("top maximum: "), std::string::npos);
  EXPECT_NE(o.out.find("bottom minimum: 0\n"), std::string::npos);
  EXPECT_EQ(o.out.find('\r'), std::string::npos) << "no progress display when not a terminal";

  RunRequest request;
  request.parameters = DefaultInputs();
  request.parameters.maxMatchingFraction = 0.7;
  request.method = MethodKind::Kestle;
  request.generator = GeneratorKind::LEcuyer;
  request.seed1 = 1;
  request.seed2 = 2;
  FractureResult r;
  RunState state;
  ASSERT_EQ(GenerateFracture(request, r, state), "");
  const std::string mine = (dir / "mine").string();
  ASSERT_TRUE(SaveResults(mine, SaveFormat::Frc, r, {}).empty());
  EXPECT_EQ(quarvel::testing::ReadAll(base + ".frc"), quarvel::testing::ReadAll(mine + ".frc"));
  EXPECT_TRUE(fs::exists(base + ".top.frt"));
  EXPECT_TRUE(fs::exists(base + ".aperture.m2d"));
  fs::remove_all(dir);
}

TEST(Cli, UnwritableOutputExitsOne) {
  const Outcome o = RunCli("--output /nonexistent-folder/x --quiet");
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("/nonexistent-folder/x.frc"), std::string::npos) << o.out;
}

TEST(Cli, InterruptCancelsAndWritesNothing) {
  const fs::path dir = TempDir();
  const std::string base = (dir / "int").string();
  const pid_t child = fork();
  if (child == 0) {
    execl(QUARVEL_CLI, QUARVEL_CLI, "--output", base.c_str(), "--method", "vesk", "--resolution", "1024", "--quiet",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(300 * 1000);
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(fs::exists(base + ".frc"));
  fs::remove_all(dir);
}
