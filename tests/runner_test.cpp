// The runner under the command line: --resume keyed by everything a run is
// made from, runs found damaged or left half-made, studies too large, too
// deep or aimed at themselves, folders missing before any work, and the rank
// taken from MPI.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "study/StudyTree.h"
#include "test_support.h"

namespace fs = std::filesystem;
using quarvel::testing::CliOutcome;

std::string ReadAll(const std::string& path) {
  const std::vector<char> bytes = quarvel::testing::ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// No test may hang: a run that blocks is killed and fails.
CliOutcome RunCli(const std::string& arguments, const std::string& prefix = "") {
  return quarvel::testing::RunCli("--quiet " + arguments, "timeout 300 " + prefix);
}

fs::path Dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("quarvel-runner-" + std::to_string(getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

fs::path WriteStudy(const fs::path& dir, const std::string& text, const std::string& name = "study.toml") {
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

std::string Output(const fs::path& dir) { return "output = \"" + (dir / "out").string() + "\"\n"; }

}  // namespace

// A study run again with a shared option changed and --resume makes every
// run again, and its summary is that of the changed study made afresh.
TEST(Resume, EverySharedOptionChangedMakesTheRunsAgain) {
  const std::string base = "resolution = 64\nstd-dev = 1\nmethod = \"brown\"\nclosure = [5]\nyoung-modulus = 50\n"
                           "seed1 = 3\nformat = \"npy\"\n";
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"resolution = 64", "resolution = 128"}, {"std-dev = 1", "std-dev = 2"},
      {"method = \"brown\"", "method = \"vesk\""}, {"young-modulus = 50", "young-modulus = 60"},
      {"seed1 = 3", "seed1 = 4"}, {"format = \"npy\"", "format = [\"npy\", \"m2d\"]"},
      {"closure = [5]", "closure = [5, 10]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const fs::path dir = Dir("shared");
    const std::string sweep = "[sweep]\nmismatch-length = [10, 20]\n";
    const fs::path study = WriteStudy(dir, Output(dir) + base + sweep);
    ASSERT_EQ(RunCli("--batch " + study.string()).status, 0);
    std::string changed = base;
    changed.replace(changed.find(c.from), std::string(c.from).size(), c.to);
    WriteStudy(dir, Output(dir) + changed + sweep);
    const CliOutcome resumed = RunCli("--batch " + study.string() + " --resume");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "2 runs (1 to 2): 2 made, 0 complete from before, 2 made again (2 made from other inputs)\n");
    const fs::path fresh = Dir("fresh");
    const fs::path freshStudy = WriteStudy(fresh, Output(fresh) + changed + sweep);
    ASSERT_EQ(RunCli("--batch " + freshStudy.string()).status, 0);
    EXPECT_EQ(ReadAll((dir / "out" / "summary.csv").string()), ReadAll((fresh / "out" / "summary.csv").string()));
    // Run again as it is, everything is kept.
    EXPECT_EQ(RunCli("--batch " + study.string() + " --resume").out, "2 runs (1 to 2): 0 made, 2 complete from before\n");
  }
}

// A run is complete only when its figures row is whole and unedited and its
// files have the sizes they had; otherwise it is made again, and the summary
// is the uninterrupted one.
TEST(Resume, DamagedRunsAreMadeAgain) {
  const fs::path dir = Dir("damaged");
  const fs::path study = WriteStudy(dir, Output(dir) + "resolution = 64\nformat = \"npy\"\n[sweep]\nstd-dev = [1, 2]\n");
  ASSERT_EQ(RunCli("--batch " + study.string()).status, 0);
  const std::string whole = ReadAll((dir / "out" / "summary.csv").string());
  const fs::path figures = dir / "out" / "s2-0001.figures.csv";
  const fs::path aperture = dir / "out" / "s2-0001.aperture.npy";
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = ReadAll(figures.string());
    const size_t at = text.find(from, text.find('\n'));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    std::ofstream(figures, std::ios::binary | std::ios::trunc) << text;
  };
  auto firstFigure = [&] {  // mean_aperture_mm, the row's 7th field
    std::string text = ReadAll(figures.string());
    std::string row = text.substr(text.find('\n') + 1);
    size_t at = 0;
    for (int k = 0; k < 6; ++k) at = row.find(',', at) + 1;
    return row.substr(at, row.find(',', at) - at);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* why;
  };
  const Case cases[] = {
      {"cut short", [&] { fs::resize_file(figures, fs::file_size(figures) - 1); }, "1 with a file damaged"},
      {"cut in the row", [&] { fs::resize_file(figures, fs::file_size(figures) - 20); }, "1 with a file damaged"},
      {"a figure edited to 999", [&] { edit(firstFigure(), "999"); }, "1 with a file damaged"},
      {"a figure edited to nan", [&] { edit(firstFigure(), "nan"); }, "1 with a file damaged"},
      {"a product file empty", [&] { fs::resize_file(aperture, 0); }, "1 with a file damaged"},
      {"a product file missing", [&] { fs::remove(aperture); }, "1 with a file missing"},
      {"the fingerprint edited", [&] { edit(",", ";"); }, "1 with a file damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const CliOutcome resumed = RunCli("--batch " + study.string() + " --resume");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, std::string("2 runs (1 to 2): 1 made, 1 complete from before, 1 made again (") + c.why + ")\n");
    EXPECT_EQ(ReadAll((dir / "out" / "summary.csv").string()), whole);
  }
}

// A FIFO where a figures row or a product file should be is never opened: the
// batch does not block, and says which file is in the way.
TEST(Resume, AFifoIsNeverOpened) {
  const fs::path dir = Dir("fifo");
  const fs::path study = WriteStudy(dir, Output(dir) + "resolution = 64\nformat = \"npy\"\n[sweep]\nstd-dev = [1, 2]\n");
  ASSERT_EQ(RunCli("--batch " + study.string()).status, 0);
  for (const char* file : {"s1-0001.figures.csv", "s2-0001.aperture.npy"}) {
    SCOPED_TRACE(file);
    const fs::path path = dir / "out" / file;
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const CliOutcome resumed = RunCli("--batch " + study.string() + " --resume");
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_NE(resumed.err.find(path.string() + ": not a regular file"), std::string::npos) << resumed.err;
    fs::remove(path);
    ASSERT_EQ(RunCli("--batch " + study.string() + " --resume").status, 0);
  }
}

// --resume removes the temporaries a killed batch left of the study's runs
// and summary, by their exact pattern, and nothing else.
TEST(Resume, TheTemporariesOfAKilledBatchAreRemoved) {
  const fs::path dir = Dir("temporaries");
  const fs::path study = WriteStudy(dir, Output(dir) + "resolution = 64\nformat = \"npy\"\n[sweep]\nstd-dev = [1, 2]\n");
  ASSERT_EQ(RunCli("--batch " + study.string() + " --batch-range 1:2").status, 0);
  const std::vector<std::string> ours = {".s1-0001.figures.csv.aB3xY9", ".s2-0001.aperture.npy.Qw12Er",
                                         ".summary.csv.ZZZZZZ", ".summary.stats.csv.a1b2c3"};
  const std::vector<std::string> others = {".s1-0001.figures.csv.toolong7", ".s3-0001.aperture.npy.abcdef",
                                           ".notes.txt.abcdef", "s1-0001.figures.csv.abcdef", ".s1-0001.flow-x.npy.abcdef"};
  for (const auto* list : {&ours, &others})
    for (const std::string& name : *list) std::ofstream(dir / "out" / name) << "x";
  const CliOutcome resumed = RunCli("--batch " + study.string() + " --resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  for (const std::string& name : ours) EXPECT_FALSE(fs::exists(dir / "out" / name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
}

// A study of a billion realisations makes only the slice asked for, without
// a list of its runs; so does --resume over it.
TEST(Batch, ABillionRealisationsSlicedMakesTheSlice) {
  const fs::path dir = Dir("billion");
  const fs::path study =
      WriteStudy(dir, Output(dir) + "resolution = 64\nrealisations = 1000000000\n[sweep]\nstd-dev = [1]\n");
  const CliOutcome made = RunCli("--batch " + study.string() + " --batch-range 1:3");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "2 runs made (1 to 2)\n");
  EXPECT_TRUE(fs::exists(dir / "out" / "s1-0000000002.figures.csv"));
  const CliOutcome resumed = RunCli("--batch " + study.string() + " --batch-range 1:4 --resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "3 runs (1 to 3): 1 made, 2 complete from before\n");
}

// Study files refused before they are parsed: nested too deep (which would
// exhaust the parser's stack), larger than any study (a sparse file), each
// naming the file.
TEST(StudyFile, TooDeepOrTooLargeIsRefused) {
  const fs::path dir = Dir("guards");
  const std::string deep = std::string(10000, '[') + "1" + std::string(10000, ']');
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {Output(dir) + "resolution = 64\nclosure = " + deep + "\n[sweep]\nstd-dev = [1]\n", ":3: closure: nested more than 64 deep"},
      {Output(dir) + "[sweep]\nstd-dev = [1]\n[[run]]\nx = {a = " + deep + "}\n", ":5: x: nested more than 64 deep"},
  };
  for (const Case& c : cases) {
    const fs::path study = WriteStudy(dir, c.text);
    const CliOutcome o = RunCli("--batch " + study.string());
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("--batch: " + study.string() + c.says), std::string::npos) << o.err;
  }
  // Brackets in strings and comments are no nesting.
  const fs::path fine = WriteStudy(dir, Output(dir) + "# " + deep + "\nsummary = \"" + (dir / "s.csv").string() +
                                            "\"\n[sweep]\nmethod = ['brown'] # " + deep + "\n");
  EXPECT_EQ(RunCli("--batch " + fine.string()).status, 0);
  const fs::path large = dir / "large.toml";
  std::ofstream(large) << "[sweep]\n";
  fs::resize_file(large, (16u << 20) + 1);  // sparse: nothing written
  const CliOutcome o = RunCli("--batch " + large.string());
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(large.string() + ": 16777217 bytes, larger than a study file may be (16 MB)"), std::string::npos)
      << o.err;
}

// Reading a study polls the stop: a cancelled read ends at once.
TEST(StudyFile, ReadingStopsOnCancel) {
  std::string values;
  for (int k = 0; k < 40000; ++k) values += std::to_string(k) + ",";
  const std::string text = "[sweep]\nstd-dev = [" + values + "1]\n";
  quarvel::Progress stop;
  stop.Cancel();
  EXPECT_THROW(quarvel::ParseStudyTree(text, "s.toml", &stop), quarvel::CancelledError);
  // Lines of a long list keep their line in the study.
  const quarvel::StudyNode tree = quarvel::ParseStudyTree(text + "seed1 = [\n1]\n", "s.toml");
  ASSERT_EQ(tree.entries.size(), 1u);
  const quarvel::StudyNode& sweep = tree.entries[0].second;
  EXPECT_EQ(sweep.entries[0].second.items.back().line, 2);
  EXPECT_EQ(sweep.entries[1].second.items.back().line, 4);
}

// No output over the study file, by any spelling; no NUL in a path.
TEST(Batch, TheStudyFileAndNulPathsAreRefused) {
  const fs::path dir = Dir("self");
  fs::create_symlink(dir / "s.toml", dir / "link.csv");
  struct Case {
    std::string study;  // after the output line
    std::string arguments;
    std::string says;
  };
  const std::string sweep = "[sweep]\nstd-dev = [1]\n";
  const Case cases[] = {
      {"summary = \"" + (dir / "s.toml").string() + "\"\n" + sweep, "", "summary: " + (dir / "s.toml").string() + " would replace the study file"},
      {sweep, "--summary " + (dir / "s.toml").string(), "would replace the study file"},
      {sweep, "--summary " + (dir / "." / "s.toml").string(), "would replace the study file"},
      {sweep, "--summary " + (dir / "link.csv").string(), "would replace the study file"},
      {"summary = \"s.toml\\u0000.csv\"\n" + sweep, "", ":2: summary: the path holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.study + c.arguments);
    const std::string text = Output(dir) + c.study;
    const fs::path study = WriteStudy(dir, text, "s.toml");
    const CliOutcome o = RunCli("--batch " + study.string() + " " + c.arguments);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(study.string()), text);
  }
  const fs::path nul = WriteStudy(dir, "output = \"out\\u0000x\"\n" + sweep, "n.toml");
  const CliOutcome o = RunCli("--batch " + nul.string());
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("n.toml:1: output: the path holds a NUL character"), std::string::npos) << o.err;
}

// Every target's folder is checked before the work, for single runs,
// ensembles and studies.
TEST(Targets, AMissingFolderIsFoundBeforeTheWork) {
  const fs::path dir = Dir("folders");
  const std::string none = (dir / "nofolder").string();
  struct Case {
    std::string arguments;
    std::string says;
  };
  const fs::path study = WriteStudy(dir, Output(dir) + "summary = \"" + none + "/s.csv\"\n[sweep]\nstd-dev = [1]\n");
  const Case cases[] = {
      {"--resolution 64 --flow --output " + none + "/x --format npy", "--output: cannot write " + none + "/x."},
      {"--resolution 64 --report " + none + "/r.json", "--report: cannot write " + none + "/r.json: the folder"},
      {"--resolution 64 --realisations 2 --summary " + none + "/s.csv", "--summary: cannot write " + none + "/s.csv: the folder"},
      {"--resolution 64 --realisations 2 --output " + none + "/e --format npy", "--output: cannot write " + none + "/e"},
      {"--batch " + study.string(), "summary: cannot write " + none + "/s.csv: the folder " + none + " does not exist"},
      {"--batch " + study.string() + " --summary " + none + "/t.csv", "--summary: cannot write " + none + "/t.csv: the folder"},
  };
  for (const Case& c : cases) {
    const CliOutcome o = RunCli(c.arguments);
    EXPECT_EQ(o.status, 1) << c.arguments;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.arguments << "\n" << o.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "s1-0001.figures.csv")) << c.arguments;
  }
}

// Under mpirun the rank comes from MPI: with the launcher's Open MPI
// variables gone (as under another launcher), still only the first process
// of a batch or an ensemble writes and speaks.
TEST(Mpi, OnlyTheFirstProcessWrites) {
  const fs::path dir = Dir("mpi");
  const fs::path study = WriteStudy(dir, Output(dir) + "resolution = 64\nformat = \"npy\"\n[sweep]\nstd-dev = [1, 2]\n");
  const std::string launcher = "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 300 " MPIEXEC
                               " -np 2 --oversubscribe env -u OMPI_COMM_WORLD_RANK -u OMPI_COMM_WORLD_SIZE ";
  const std::string one = "--resolution 64 --realisations 2 --summary " + (dir / "e.csv").string();
  for (const std::string& arguments : {"--batch " + study.string(), one}) {
    SCOPED_TRACE(arguments);
    const CliOutcome split = quarvel::testing::RunCli("--quiet " + arguments, launcher);
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_TRUE(split.out == "2 runs made (1 to 2)\n" || split.out == "2 realisations made (1 to 2)\n") << split.out;
  }
  EXPECT_TRUE(fs::exists(dir / "out" / "s2-0001.aperture.npy"));
  EXPECT_TRUE(fs::exists(dir / "e.stats.csv"));
}

// Slices made apart (each with a summary of its own, as an array job's
// tasks) join with --resume over the whole range: every run is kept and the
// summary is the one of the whole study made at once.
TEST(Batch, SlicesJoinWithAResumeOverTheWhole) {
  const fs::path dir = Dir("slices");
  const std::string text = "resolution = 64\nformat = \"npy\"\n[sweep]\nstd-dev = [1, 2]\nrealisations = 2\n";
  const fs::path whole = Dir("whole");
  ASSERT_EQ(RunCli("--batch " + WriteStudy(whole, Output(whole) + text).string()).status, 0);
  const fs::path study = WriteStudy(dir, Output(dir) + text);
  for (const char* range : {"1:3", "3:5"})
    ASSERT_EQ(RunCli("--batch " + study.string() + " --batch-range " + range + " --summary " +
                     (dir / (std::string("slice") + range[0] + ".csv")).string())
                  .status,
              0);
  const CliOutcome joined = RunCli("--batch " + study.string() + " --resume");
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out, "4 runs (1 to 4): 0 made, 4 complete from before\n");
  for (const char* file : {"summary.csv", "summary.stats.csv"})
    EXPECT_EQ(ReadAll((dir / "out" / file).string()), ReadAll((whole / "out" / file).string())) << file;
}

// A sweep of more points than a study can hold is refused before any is
// made, naming the line; its runs would otherwise exhaust the memory first.
TEST(StudyFile, ASweepTooLargeToHoldIsRefused) {
  const fs::path dir = Dir("points");
  std::string list;
  for (int k = 0; k < 46340; ++k) list.append(k ? "," : "").append(std::to_string(k + 1));
  const fs::path study = WriteStudy(dir, Output(dir) + "[sweep]\nanisotropy = [" + list + "]\nstd-dev = [" + list + "]\n");
  const CliOutcome o = RunCli("--batch " + study.string());
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("study.toml:2: sweep: 2147395600 points, more than the 4194304 a study holds"), std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}
