// The command line as a user runs it: exit codes, messages, files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "test_support.h"

using namespace quarvel;
namespace fs = std::filesystem;

namespace {

using Outcome = quarvel::testing::CliOutcome;
using quarvel::testing::RunCli;

// The process id in the name keeps test programs running side by side apart. create_directories
// accepts a folder that is already there, so repeated calls give the same one.
fs::path TempDir() {
  fs::path d = fs::temp_directory_path() / ("quarvel-cli-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

}  // namespace

// Each case runs with the same output prefix inside a folder of its own, and the folder must still
// be empty afterwards. That catches a stray file whatever its name or ending, temporaries
// included.
TEST(Cli, BadInputExitsTwoNamingTheOptionAndWritesNothing) {
  const fs::path dir = TempDir() / "bad";
  fs::create_directories(dir);
  const std::string out = (dir / "o").string();
  struct Case {
    std::string arguments;
    std::string mentions;
  };
  // Several values sit just past a limit: 2147483648 is 2^31, one more than a signed 32-bit
  // integer holds, and 1e39 is a fine double but above the float32 maximum of about 3.4e38.
  const Case cases[] = {
      {"--bogus 1", "--bogus"},
      {"--physical-size abc", "--physical-size"},
      {"--seed1 -1", "--seed1"},
      {"--seed2 2147483648", "--seed2"},
      {"--resolution 100", "--resolution"},
      {"--mismatch-length 0", "--mismatch-length"},
      {"--method vesk --max-matching 1.2", "--max-matching"},
      {"--format pdf", "--format"},
      {"--anisotropy nan", "--anisotropy"},
      // Empty values are not numbers (they used to be taken as 0).
      {"--std-dev ''", "--std-dev"},
      {"--fractal-dimension ''", "--fractal-dimension"},
      {"--transition-length ''", "--transition-length"},
      {"--max-matching ''", "--max-matching"},
      {"--physical-size ''", "--physical-size"},
      {"--std-dev 1x", "--std-dev"},
      // No physical meaning.
      {"--std-dev 0", "--std-dev"},
      {"--std-dev -1", "--std-dev"},
      {"--physical-size -100", "--physical-size"},
      {"--mismatch-length -3", "--mismatch-length"},
      {"--method vesk --transition-length -1", "--transition-length"},
      // Runs whose walls come out not finite or flat: the parameter at fault.
      {"--format frc,frt,fre,xyz,m2d,bmp --fractal-dimension 200", "--fractal-dimension"},
      {"--format frt,bmp --fractal-dimension 100", "--fractal-dimension"},
      {"--format m2d --anisotropy 1e200", "--anisotropy"},
      {"--format m2d --anisotropy 1e150", "--anisotropy"},
      {"--format m2d --std-dev 1e308", "--std-dev"},
      {"--format m2d --std-dev 1e306", "--std-dev"},
      // Solids and voxels: refused before the work, the files or anything else.
      {"--format stl --base-thickness 0", "--base-thickness"},
      {"--format stl --base-thickness nan", "--base-thickness"},
      {"--format stl --base-thickness 1e39", "float32"},
      {"--format voxels --voxel-size -0.1", "--voxel-size"},
      {"--format voxels,m2d --voxel-size 1e-9", "more than the 2147483648 allowed"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunCli("--quiet --output " + out + " " + c.arguments);
    EXPECT_EQ(o.status, 2) << c.arguments << "\n" << o.Text();
    EXPECT_NE(o.Text().find(c.mentions), std::string::npos) << c.arguments << "\n" << o.Text();
    // A message may quote the value it refuses, so "nan" may appear in the output only where the
    // arguments contain it themselves.
    if (c.arguments.find("nan") == std::string::npos) {
      EXPECT_EQ(o.Text().find("nan"), std::string::npos) << c.arguments << "\n" << o.Text();
    }
    EXPECT_TRUE(fs::is_empty(dir)) << c.arguments << ": nothing written";
  }
  EXPECT_EQ(RunCli("--format frc").status, 2) << "--output is required";
  // A name without a file part would write hidden or odd names.
  for (const char* name : {"''", "dir/", ".", "..", "dir/.."}) {
    const Outcome o = RunCli(std::string("--quiet --output ") + name);
    EXPECT_EQ(o.status, 2) << name << "\n" << o.Text();
    EXPECT_NE(o.Text().find("--output"), std::string::npos) << name;
  }
  fs::remove_all(dir);
}

TEST(Cli, UnusualButSoundValuesRun) {
  // The counterpart of the refusals above: odd values that must still give a finite fracture.
  // Whether a value is refused can depend on the method: a negative transition length stops vesk
  // but not brown.
  const fs::path dir = TempDir() / "unusual";
  fs::create_directories(dir);
  for (const char* arguments : {"--fractal-dimension 1.5", "--fractal-dimension 3.5", "--anisotropy 1e-9",
                                "--method brown --transition-length -5", "--std-dev +2"}) {
    const Outcome o = RunCli("--quiet --format m2d --output " + (dir / "u").string() + " " + arguments);
    EXPECT_EQ(o.status, 0) << arguments << "\n" << o.Text();
    EXPECT_EQ(o.Text().find("nan"), std::string::npos) << arguments;
    EXPECT_EQ(o.Text().find("inf"), std::string::npos) << arguments;
  }
  fs::remove_all(dir);
}

TEST(Cli, LostStatisticsOnAFullStdoutFail) {
  const fs::path dir = TempDir() / "full";
  fs::create_directories(dir);
  const std::string command =
      std::string(QUARVEL_CLI) + " --quiet --format m2d --output " + (dir / "f").string() + " >/dev/full 2>/dev/null";
  // std::system supplies the shell that the redirections need. /dev/full accepts the open and
  // fails the writes with "no space left", while the map goes to an ordinary folder, so the exit
  // code 1 can only come from the lost statistics.
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not an exit code; WEXITSTATUS has a meaning only once
  // WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  fs::remove_all(dir);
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
  // Two habits of the command line are fixed here: a second --format adds to the first, since
  // .frc, .frt and .m2d files are all expected, and the ending of --output is dropped, so
  // "cli.out" gives cli.frc.
  const Outcome o = RunCli("--output " + base + ".out --format m2d,frc --format frt --method kestle --generator lecuyer "
                        "--seed1 1 --seed2 2 --max-matching 0.7 --quiet");
  ASSERT_EQ(o.status, 0) << o.Text();
  EXPECT_NE(o.Text().find("mean aperture: "), std::string::npos);
  EXPECT_NE(o.Text().find("top maximum: "), std::string::npos);
  // The newline belongs to the match: without it "0.25" would pass as 0 too.
  EXPECT_NE(o.Text().find("bottom minimum: 0\n"), std::string::npos);
  EXPECT_EQ(o.Text().find('\r'), std::string::npos) << "no progress display when not a terminal";

  // The same run made through the library. Whatever is not set here or on the command line keeps
  // its default on both sides, so a default that differed between the two would show in the byte
  // comparison.
  GenerationRequest request;
  request.inputs.maxMatchingFraction = 0.7;
  request.choices.method = MethodKind::Kestle;
  request.choices.generator = GeneratorKind::LEcuyer;
  request.choices.seed1 = 1;
  request.choices.seed2 = 2;
  Progress progress;
  const GenerationOutcome outcome = GenerateFracture(request, progress);
  ASSERT_TRUE(outcome.Completed());
  const FractureResult& r = outcome.fracture;
  const std::string mine = (dir / "mine").string();
  ASSERT_TRUE(SaveResults(mine, SaveFormat::Frc, r, {}).empty());
  EXPECT_EQ(quarvel::testing::ReadAll(base + ".frc"), quarvel::testing::ReadAll(mine + ".frc"));
  EXPECT_TRUE(fs::exists(base + ".top.frt"));
  EXPECT_TRUE(fs::exists(base + ".aperture.m2d"));
  // This test works in the process's top folder rather than a subfolder, so the whole of it goes;
  // a later TempDir() call makes it again.
  fs::remove_all(dir);
}

TEST(Cli, SolidsTakeTheirOptionsAsTheSaveDoes) {
  const fs::path dir = TempDir() / "solids";
  fs::create_directories(dir);
  const Outcome o = RunCli("--quiet --resolution 128 --seed1 5 --output " + (dir / "cli").string() +
                           " --format stl,voxels --base-thickness 2.5 --voxel-size 0.05");
  ASSERT_EQ(o.status, 0) << o.Text();

  GenerationRequest request;
  request.inputs.SetResolution(128);
  request.choices.seed1 = 5;
  Progress progress;
  const GenerationOutcome outcome = GenerateFracture(request, progress);
  ASSERT_TRUE(outcome.Completed());
  SaveOptions options;
  // Base thickness first, then voxel size, the same values as on the command line above.
  options.solids = {2.5, 0.05};
  ASSERT_TRUE(SaveResults((dir / "mine").string(), {SaveFormat::Stl, SaveFormat::Voxels}, outcome.fracture, {}, options)
                  .Saved());
  for (const char* ending : {".top.stl", ".bottom.stl", ".voxels.vti"})
    EXPECT_EQ(quarvel::testing::ReadAll((dir / "cli").string() + ending),
              quarvel::testing::ReadAll((dir / "mine").string() + ending))
        << ending;
  // Not the defaults: the options reached the writers.
  SaveOptions defaults;
  // Equal bytes alone would also come out if both sides ignored the options. Saving once more with
  // the defaults and asking for different bytes rules that out.
  ASSERT_TRUE(SaveResults((dir / "default").string(), {SaveFormat::Stl, SaveFormat::Voxels}, outcome.fracture, {},
                          defaults)
                  .Saved());
  for (const char* ending : {".top.stl", ".voxels.vti"})
    EXPECT_NE(quarvel::testing::ReadAll((dir / "cli").string() + ending),
              quarvel::testing::ReadAll((dir / "default").string() + ending))
        << ending;
  fs::remove_all(dir);
}

TEST(Cli, UnwritableOutputExitsOne) {
  const Outcome o = RunCli("--output /nonexistent-folder/x --quiet");
  // Exit code 1 stands for a failure while working, 2 for arguments that are refused. No --format
  // is given, so the .frc in the message also shows the default format.
  EXPECT_EQ(o.status, 1) << o.Text();
  EXPECT_NE(o.Text().find("/nonexistent-folder/x.frc"), std::string::npos) << o.Text();
}

// The program stops itself at a named point (a test seam), the signal is sent
// while it is stopped, and it goes on: the signal arrives exactly there.
TEST(Cli, SignalsAtEveryPointBeforeTheFirstReplacementCancel) {
  const fs::path dir = TempDir() / "signals";
  fs::create_directories(dir);
  const std::string base = (dir / "int").string();
  // An earlier file of the same name must survive untouched.
  { std::ofstream(base + ".frc") << "earlier"; }
  for (const char* point : {"start", "generated", "saving", "committing"})
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      // A new child for each of the 4 x 3 pairs of point and signal. execl returns only if it
      // fails; _exit then ends the child at once, so that it does not carry on as a second copy of
      // the test program.
      const pid_t child = fork();
      if (child == 0) {
        execl(QUARVEL_CLI, QUARVEL_CLI, "--output", base.c_str(), "--format", "frc,m2d,xyz", "--method", "vesk",
              "--resolution", "128", "--quiet", "--test-pause-at", point, static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      // WUNTRACED makes waitpid return for a child that has stopped, not only for one that has
      // ended; without it this call would wait for ever on the paused program.
      ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
      ASSERT_TRUE(WIFSTOPPED(status)) << point;
      // A signal sent to a stopped process stays pending until it continues. Sending SIGCONT first
      // would let the program run past the point before the signal came.
      kill(child, signal);
      kill(child, SIGCONT);
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // Being killed by the signal would fail here: the program has to catch it, clean up and
      // leave through an ordinary exit. The code is 130 for all three signals.
      ASSERT_TRUE(WIFEXITED(status)) << point << " signal " << signal;
      EXPECT_EQ(WEXITSTATUS(status), 130) << point << " signal " << signal;
      EXPECT_EQ(quarvel::testing::ReadAll(base + ".frc"), std::vector<char>({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
      // Comparing the full listing, not single names, also catches a temporary file with an
      // unforeseen name.
      EXPECT_EQ(names, std::vector<std::string>{"int.frc"}) << point << ": no temporaries, nothing new";
    }
  fs::remove_all(dir);
}
