// Studies run by the command line (--batch): a sweep's rows against the
// plain ensembles of the same parameters and seeds, jobs and slices, a batch
// stopped half-way and resumed, and study files that are refused.
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Ensemble.h"
#include "test_support.h"

namespace fs = std::filesystem;
using quarvel::testing::CliOutcome;
using quarvel::testing::ReadAll;

namespace {

// Every command that goes through this wrapper gets --quiet put in front. The explicit namespace
// on the inner call picks the shared helper, so the function does not call itself.
CliOutcome RunCli(const std::string& arguments) { return quarvel::testing::RunCli("--quiet " + arguments); }

// The process id in the path keeps test processes running at the same time out of each other's
// folders. Whatever an earlier use of the same name left is deleted first, so the caller gets an
// empty folder that exists.
fs::path Dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("quarvel-batch-" + std::to_string(getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

fs::path WriteStudy(const fs::path& dir, const std::string& text, const std::string& name = "study.toml") {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path goes to a command that reads it. Writing to the same name again replaces the old
  // text.
  std::ofstream(dir / name) << text;
  return dir / name;
}

// A file that cannot be opened gives an empty list rather than a failure, so callers check the
// size before they index into the result.
std::vector<std::string> PlainLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Declared ahead of its definition because Lines needs it first.
bool IsStatistics(const std::string& row);

// A summary's lines as one table: its run rows, then the statistics rows of
// NAME.stats.csv beside it (same header), which the summary itself never holds.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines = PlainLines(path);
  // Counting starts at 1 to pass over the header. A statistics row found in the summary itself
  // fails the test but does not stop the reading.
  for (size_t k = 1; k < lines.size(); ++k) EXPECT_FALSE(IsStatistics(lines[k])) << path << ": " << lines[k];
  fs::path statistics = path;
  // Only the last extension is replaced: summary.csv becomes summary.stats.csv in the same folder.
  statistics.replace_extension(".stats.csv");
  // Without a statistics file the run rows are returned alone, so its absence shows up in the row
  // counts the tests assert.
  if (!fs::exists(statistics)) return lines;
  const std::vector<std::string> more = PlainLines(statistics);
  EXPECT_FALSE(more.empty() || lines.empty()) << statistics;
  // The expectation above records the failure but carries on, so this return is what keeps the
  // next line from taking element 0 of an empty list.
  if (more.empty() || lines.empty()) return lines;
  EXPECT_EQ(more[0], lines[0]) << statistics;
  // The second file's header has been compared already and is left out here, so the joined table
  // has a single header at index 0.
  for (size_t k = 1; k < more.size(); ++k) {
    EXPECT_TRUE(IsStatistics(more[k])) << statistics << ": " << more[k];
    lines.push_back(more[k]);
  }
  return lines;
}

// Splits at every comma, with no notion of quoting. Empty fields are kept, which the column
// positions used by the tests depend on: "mean,,3" gives three fields, and a comma at the end
// gives a last empty one.
std::vector<std::string> Fields(const std::string& row) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = row.find(',', start);
    out.push_back(row.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The fields from `first` on, joined again.
std::string From(const std::string& row, size_t first) {
  // From("a,b,c", 1) is "b,c". When `first` is past the last field the result is an empty string.
  const std::vector<std::string> f = Fields(row);
  std::string out;
  for (size_t k = first; k < f.size(); ++k) out += (k > first ? "," : "") + f[k];
  return out;
}

// rfind with position 0 matches at the start of the row and nowhere else. The comma in each label
// makes the whole first field count, so a name that merely begins with "min" is not taken for
// statistics.
bool IsStatistics(const std::string& row) {
  for (const char* label : {"mean,", "std,", "min,", "max,"})
    if (row.rfind(label, 0) == 0) return true;
  return false;
}

// Drops the header and the statistics rows and keeps the run rows in their order, so that the rows
// of slices can be appended and compared with the whole.
std::vector<std::string> RunRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (size_t k = 1; k < lines.size(); ++k)
    if (!IsStatistics(lines[k])) rows.push_back(lines[k]);
  return rows;
}

// The study's form of the options --flow --closure 0,5 --shear 0,1.5 that the single ensembles are
// given below; the two have to change together.
const char* const kProducts = "resolution = 64\nflow = true\nclosure = [0, 5]\nshear = [0, 1.5]\n";

}  // namespace

// Every run of a sweep is the realisation of the ensemble of its parameters:
// the same row after the swept columns, the same statistics, the same files.
TEST(Batch, SweepRowsAreTheRowsOfSingleEnsembles) {
  const fs::path dir = Dir("rows");
  // The shared keys stand before [sweep] because in TOML a key after a table header belongs to
  // that table.
  const fs::path study = WriteStudy(dir, std::string("method = \"kestle\"\nseed1 = 11\nseed2 = 22\n") + kProducts +
                                             "format = \"m2d\"\noutput = \"" + (dir / "out").string() +
                                             "\"\n\n[sweep]\nfractal-dimension = [2.2, 2.5]\n"
                                             "mismatch-length = [10, 30]\nrealisations = 2\n");
  const CliOutcome batch = RunCli("--batch " + study.string());
  ASSERT_EQ(batch.status, 0) << batch.err;
  // Two dimensions times two mismatch lengths times two realisations makes eight runs.
  EXPECT_EQ(batch.out, "8 runs made (1 to 8)\n");
  const std::vector<std::string> lines = Lines(dir / "out" / "summary.csv");
  // One header, eight runs, and four statistics rows for each of the four points: 25 lines.
  ASSERT_EQ(lines.size(), 1u + 8 + 4 * 4);

  struct Point {
    const char* dimension;
    const char* mismatch;
  };
  // In the order the batch must make them, with the key listed last in [sweep] changing fastest.
  // The row positions below are computed from the index in this array.
  const Point points[] = {{"2.2", "10"}, {"2.2", "30"}, {"2.5", "10"}, {"2.5", "30"}};
  for (size_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(std::string("D") + points[p].dimension + "-m" + points[p].mismatch);
    const std::string name = std::string("D") + points[p].dimension + "-m" + points[p].mismatch;
    const fs::path csv = dir / (name + ".csv");
    // The same parameters and base seeds as the study, given as options, with a summary and output
    // prefix of its own for each point.
    const CliOutcome single =
        RunCli(std::string("--method kestle --seed1 11 --seed2 22 --resolution 64 --flow --closure 0,5 --shear 0,1.5 ") +
               "--fractal-dimension " + points[p].dimension + " --mismatch-length " + points[p].mismatch +
               " --realisations 2 --summary " + csv.string() + " --output " + (dir / ("point" + std::to_string(p))).string() +
               " --format m2d");
    ASSERT_EQ(single.status, 0) << single.err;
    const std::vector<std::string> ensemble = Lines(csv);
    ASSERT_EQ(ensemble.size(), 1u + 2 + 4);
    // The header: the run and what varies, then the ensemble's columns as they are.
    EXPECT_EQ(lines[0], "run,fractal_dimension,mismatch_length," + ensemble[0]);
    EXPECT_NE(ensemble[0].find(",closure_5MPa_hydraulic_aperture_x_mm,"), std::string::npos) << ensemble[0];
    EXPECT_NE(ensemble[0].find(",shear_1.5mm_dilation_mm,"), std::string::npos) << ensemble[0];
    for (int r = 0; r < 2; ++r) {
      // Past the header each point has two consecutive rows: for p = 1 and r = 0 this is lines[3],
      // the first run of D2.2-m30.
      const std::string& row = lines[1 + 2 * p + static_cast<size_t>(r)];
      const std::string run = name + "-000" + std::to_string(r + 1);
      EXPECT_EQ(row.rfind(run + "," + points[p].dimension + "," + points[p].mismatch + ",", 0), 0u) << row;
      // The first three fields are the run's name and the two swept values, which an ensemble's
      // summary does not have; the rest must agree character for character.
      EXPECT_EQ(From(row, 3), ensemble[1 + static_cast<size_t>(r)]);
      // Both sides are compared as whole contents: out/D2.2-m10-0001.aperture.m2d against
      // point0-0001.aperture.m2d, for example. The closure and shear files carry the nonzero step
      // in their names.
      for (const char* file : {".aperture.m2d", ".top.m2d", ".flow-y.m2d", ".closure-5.aperture.m2d",
                               ".shear-1.5.aperture.m2d"})
        EXPECT_EQ(ReadAll((dir / "out" / (run + file)).string()),
                  ReadAll((dir / ("point" + std::to_string(p) + "-000" + std::to_string(r + 1) + file)).string()))
            << run << file;
    }
    // Per point, its mean, std, min and max, after all the runs.
    for (int k = 0; k < 4; ++k) {
      // Statistics begin at index 9, after the header and eight runs, four rows to a point: p = 2
      // and k = 1 give lines[18], the std row of D2.5-m10.
      const std::vector<std::string> f = Fields(lines[9 + 4 * p + static_cast<size_t>(k)]);
      const std::vector<std::string> e = Fields(ensemble[3 + static_cast<size_t>(k)]);
      EXPECT_EQ(f[0], e[0]);
      EXPECT_EQ(f[1], points[p].dimension);
      EXPECT_EQ(f[2], points[p].mismatch);
      // The batch row has its label, two swept values and an empty realisation field before the
      // seeds, four in all. In the ensemble's row the label itself stands in the realisation
      // column, so there one field is skipped.
      EXPECT_EQ(From(lines[9 + 4 * p + static_cast<size_t>(k)], 4), From(ensemble[3 + static_cast<size_t>(k)], 1));
    }
  }
  fs::remove_all(dir);
}

// Transport, the tensor and the fluid in a study: a point's row is the row of
// the ensemble with the same options, and their files the same bytes.
TEST(Batch, TransportAndTensorRowsAreThoseOfEnsembles) {
  const fs::path dir = Dir("transport");
  const fs::path study = WriteStudy(dir, "method = \"vesk\"\nresolution = 64\ntransport = true\nparticles = 400\n"
                                         "paths = 5\ninjection = \"uniform\"\ntensor = true\nformat = \"npy\"\n"
                                         "output = \"" + (dir / "out").string() +
                                         "\"\n\n[sweep]\npressure-drop = [500, 2000]\ndiffusion = [0, 1e-9]\n");
  const CliOutcome batch = RunCli("--batch " + study.string());
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::vector<std::string> lines = Lines(dir / "out" / "summary.csv");
  // Four points of one run each; a point with a single run still gets its four statistics rows.
  ASSERT_EQ(lines.size(), 1u + 4 + 4 * 4);
  EXPECT_EQ(lines[0].rfind("run,pressure_drop,diffusion,realisation,", 0), 0u) << lines[0];
  // The commas on both sides make the whole column name match, not part of a longer one.
  for (const char* column : {",transport_y_dispersivity_m,", ",tensor_angle_degrees,", ",hydraulic_aperture_x_mm,"})
    EXPECT_NE(lines[0].find(column), std::string::npos) << column;
  // Values as the program prints them, in names and columns alike: the study's 1e-9 comes back as
  // 1e-09.
  const char* points[][2] = {{"500", "0"}, {"500", "1e-09"}, {"2000", "0"}, {"2000", "1e-09"}};
  for (size_t p = 0; p < 4; ++p) {
    const std::string name = std::string("dP") + points[p][0] + "-Dm" + points[p][1] + "-0001";
    SCOPED_TRACE(name);
    const fs::path csv = dir / (name + ".csv");
    // Each pass writes to the same "single" prefix, so the files have to be compared before the
    // next point's ensemble replaces them.
    const CliOutcome single = RunCli(std::string("--method vesk --resolution 64 --transport --particles 400 --paths 5 "
                                                 "--injection uniform --tensor --realisations 1 --pressure-drop ") +
                                     points[p][0] + " --diffusion " + points[p][1] + " --summary " + csv.string() +
                                     " --output " + (dir / "single").string() + " --format npy");
    ASSERT_EQ(single.status, 0) << single.err;
    const std::vector<std::string> ensemble = Lines(csv);
    EXPECT_EQ(lines[0], "run,pressure_drop,diffusion," + ensemble[0]);
    // With one run per point, point p is simply row 1 + p.
    EXPECT_EQ(From(lines[1 + p], 3), ensemble[1]);
    for (const char* file : {".arrivals-x.csv", ".paths-y.vtp"})
      EXPECT_EQ(ReadAll((dir / "out" / (name + file)).string()), ReadAll((dir / ("single-0001" + std::string(file))).string()))
          << file;
  }
  fs::remove_all(dir);
}

// [[run]] tables: each a point of its own, named after what it sets; the
// columns are every key any of them sets, with the shared value elsewhere.
TEST(Batch, RunTablesNameTheirPointsAndFillEveryColumn) {
  const fs::path dir = Dir("tables");
  const fs::path study = WriteStudy(dir, "resolution = 64\nflow = true\nsummary = \"" + (dir / "s.csv").string() +
                                             "\"\n\n[[run]]\nmethod = \"vesk\"\n\n[[run]]\nfractal_dimension = 2.4\n"
                                             "realisations = 2\n");
  ASSERT_EQ(RunCli("--batch " + study.string()).status, 0);
  const std::vector<std::string> lines = Lines(dir / "s.csv");
  // One run from the first table and two from the second, then four statistics rows for each of
  // the two points.
  ASSERT_EQ(lines.size(), 1u + 3 + 2 * 4);
  EXPECT_EQ(lines[0].rfind("run,method,fractal_dimension,realisation,seed1,seed2,mean_aperture_mm,", 0), 0u);
  // The first table sets no fractal dimension and the second no method, so 2.1 here and brown in
  // the next rows are the values that hold when the study gives none.
  EXPECT_EQ(lines[1].rfind("vesk-0001,vesk,2.1,1,", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("D2.4-0001,brown,2.4,1,", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("D2.4-0002,brown,2.4,2,", 0), 0u) << lines[3];
  // Index 4 follows the header and three runs, and index 8 is four rows later, at the second
  // point. The realisation and both seed fields are empty in a statistics row.
  EXPECT_EQ(lines[4].rfind("mean,vesk,2.1,,,,", 0), 0u) << lines[4];
  EXPECT_EQ(lines[8].rfind("mean,brown,2.4,,,,", 0), 0u) << lines[8];
  // The vesk run alone, by its seeds.
  const quarvel::RealisationSeeds seeds = quarvel::SeedsOfRealisation(79975397, 737375979, 1);
  const std::string alone = quarvel::testing::CliOutput("--method vesk --resolution 64 --flow --seed1 " +
                                                        std::to_string(seeds.seed1) + " --seed2 " +
                                                        std::to_string(seeds.seed2));
  // Field 6 is mean_aperture_mm, as the header check above fixes. The newline after the value
  // makes the whole printed number match, not just its leading digits.
  EXPECT_NE(alone.find("mean aperture: " + Fields(lines[1])[6] + "\n"), std::string::npos) << alone << lines[1];
  // Pins the column that the next check reads by number, so a column added before it fails here
  // with a clear cause.
  ASSERT_EQ(Fields(lines[0])[12], "hydraulic_aperture_y_mm");
  EXPECT_NE(alone.find("hydraulic aperture y: " + Fields(lines[1])[12] + "\n"), std::string::npos) << alone;
  fs::remove_all(dir);
}

// Any number of jobs gives the same summary, and the rows of two slices
// joined are the rows of the whole; each slice's statistics are its own.
TEST(Batch, JobsAndSlicesGiveTheWholeSummary) {
  const fs::path dir = Dir("slices");
  const fs::path study = WriteStudy(dir, "resolution = 64\nflow = true\noutput = \"" + (dir / "out").string() +
                                             "\"\n\n[sweep]\nstd-dev = [0.5, 1]\nanisotropy = [1, 2]\nrealisations = 2\n");
  const std::string base = "--batch " + study.string() + " --summary ";
  // --summary on the command line gives each batch its own table, so the four batches of this one
  // study can be compared side by side.
  ASSERT_EQ(RunCli(base + (dir / "one.csv").string() + " --jobs 1").status, 0);
  ASSERT_EQ(RunCli(base + (dir / "two.csv").string() + " --jobs 2").status, 0);
  EXPECT_EQ(ReadAll((dir / "one.csv").string()), ReadAll((dir / "two.csv").string()));
  // The end of a range is not included: 1:4 is runs 1 to 3 and 4:9 is runs 4 to 8, so the two
  // slices meet without a gap or an overlap. The cut falls inside a point on purpose of the
  // statistics checks below.
  const CliOutcome first = RunCli(base + (dir / "a.csv").string() + " --batch-range 1:4");
  const CliOutcome second = RunCli(base + (dir / "b.csv").string() + " --batch-range 4:9 --jobs 2");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.out, "3 runs made (1 to 3)\n");
  EXPECT_EQ(second.out, "5 runs made (4 to 8)\n");
  const std::vector<std::string> whole = Lines(dir / "one.csv"), a = Lines(dir / "a.csv"), b = Lines(dir / "b.csv");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a[0], whole[0]);
  EXPECT_EQ(b[0], whole[0]);
  // Appending the second slice's rows to the first's, without sorting, also checks that each slice
  // keeps the order of the whole batch.
  std::vector<std::string> joined = RunRows(a);
  for (const std::string& row : RunRows(b)) joined.push_back(row);
  EXPECT_EQ(joined, RunRows(whole));
  EXPECT_EQ(RunRows(whole).size(), 8u);
  // The first slice has both runs of s0.5-a1 and one of s0.5-a2: its
  // statistics say so (no spread of one run).
  ASSERT_EQ(a.size(), 1u + 3 + 2 * 4);
  // The first slice's statistics start at index 4, after its header and three runs. Its second
  // point fills 8 to 11, so a[9] is that point's std row, whose first figures are blank after the
  // empty realisation and seed fields.
  EXPECT_EQ(a[4].rfind("mean,0.5,1,,,,", 0), 0u) << a[4];
  EXPECT_EQ(a[9].rfind("std,0.5,2,,,,,,", 0), 0u) << a[9];
  // a[3] is the one run of s0.5-a2 in this slice. Skipping six fields passes the name, the two
  // swept values, the realisation and the seeds, and leaves the figures.
  EXPECT_EQ(From(a[8], 6), From(a[3], 6)) << "the mean of one run is the run";
  fs::remove_all(dir);
}

// A run that cannot be written stops the batch after the runs before it;
// once it can be, --resume makes the rest and gives the uninterrupted summary,
// leaving the complete runs' files as they were.
TEST(Batch, AFailedBatchResumedGivesTheWholeSummary) {
  const fs::path dir = Dir("failed");
  const fs::path out = dir / "out";
  const fs::path study = WriteStudy(dir, "resolution = 64\nflow = true\nformat = [\"npy\"]\noutput = \"" + out.string() +
                                             "\"\n\n[sweep]\nmismatch-length = [10, 20, 30]\nrealisations = 2\n");
  // The uninterrupted batch gives the reference summary. It is kept beside `out`, not in it, so
  // that it outlives the removal on the next line.
  ASSERT_EQ(RunCli("--batch " + study.string() + " --summary " + (dir / "whole.csv").string()).status, 0);
  fs::remove_all(out);
  // Run 3's figures row cannot be written: a folder stands in its way.
  fs::create_directories(out / "m20-0001.figures.csv");
  // A single job takes the runs in order, which is what lets the checks below say that run 2 is
  // complete and run 4 has not been written.
  const CliOutcome failed = RunCli("--batch " + study.string() + " --jobs 1");
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("m20-0001.figures.csv"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(out / "summary.csv"));
  EXPECT_TRUE(fs::exists(out / "m10-0002.figures.csv"));
  EXPECT_FALSE(fs::exists(out / "m20-0002.figures.csv"));
  // Removes the empty folder, so that run 3's row can now be written at that path.
  fs::remove(out / "m20-0001.figures.csv");
  struct stat before {};
  // The inode number is noted before resuming. A new file put in place of the old one would have
  // another number even if its contents were the same.
  ASSERT_EQ(stat((out / "m10-0001.aperture.npy").c_str(), &before), 0);
  const CliOutcome resumed = RunCli("--batch " + study.string() + " --resume --jobs 2");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // Six runs less the two finished before the failure leaves four to make.
  EXPECT_EQ(resumed.out, "6 runs (1 to 6): 4 made, 2 complete from before\n");
  EXPECT_EQ(ReadAll((out / "summary.csv").string()), ReadAll((dir / "whole.csv").string()));
  struct stat after {};
  ASSERT_EQ(stat((out / "m10-0001.aperture.npy").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a complete run is not made again";
  // A run whose files are not all there is made again.
  fs::remove(out / "m30-0002.aperture.npy");
  const CliOutcome again = RunCli("--batch " + study.string() + " --resume");
  EXPECT_EQ(again.out, "6 runs (1 to 6): 1 made, 5 complete from before, 1 made again (1 with a file missing)\n");
  EXPECT_EQ(ReadAll((out / "summary.csv").string()), ReadAll((dir / "whole.csv").string()));
  fs::remove_all(dir);
}

// Stopped (SIGTERM) or killed outright after its third run, counted from its
// own progress lines on a terminal, a batch resumed gives the summary of one
// that ran through.
class BatchStopped : public ::testing::TestWithParam<int> {};

TEST_P(BatchStopped, HalfWayAndResumedGivesTheSameSummary) {
  const int stopSignal = GetParam();
  // The signal's number in the name gives each of the two instances its own folder.
  const fs::path dir = Dir("killed-" + std::to_string(stopSignal));
  const fs::path out = dir / "out";
  // Two methods by three deviations, one realisation each: brown-s1 is run 1, brown-s3 the third,
  // and vesk-s3 the last.
  const fs::path study = WriteStudy(dir, "resolution = 64\nflow = true\nclosure = [0, 5]\nformat = \"m2d\"\nreport = true\n"
                                         "output = \"" + out.string() +
                                             "\"\n\n[sweep]\nmethod = [\"brown\", \"vesk\"]\nstd-dev = [1, 2, 3]\n");
  ASSERT_EQ(RunCli("--batch " + study.string() + " --summary " + (dir / "whole.csv").string()).status, 0);
  fs::remove_all(out);

  int terminal = -1, side = -1;
  // The pair is a terminal's two ends: the batch writes its progress to `side` as its standard
  // error, and the test reads it from `terminal`.
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  // The fork comes before the reader thread is started, and the child does no more than redirect
  // its output and replace itself with the program.
  const pid_t child = fork();
  if (child == 0) {
    dup2(side, STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(terminal);
    // Started directly rather than through RunCli, because --quiet is not wanted here and the test
    // needs the process id. One job makes the third finished run the third in order.
    execl(QUARVEL_CLI, QUARVEL_CLI, "--batch", study.c_str(), "--jobs", "1", "--test-pause-at", "made-3",
          static_cast<char*>(nullptr));
    // Reached only if the program could not be started. _exit leaves without running the test
    // process's exit handlers or flushing its copied buffers.
    _exit(127);
  }
  // The parent must give up its copy: reading the other end does not finish while any descriptor
  // for this side is open, and the join below would then wait forever.
  close(side);
  // What it shows is read all along, so that a full terminal never holds it up.
  std::string shown;
  // The loop ends when read gives 0 or an error, which on Linux is how a terminal reports that its
  // other side is closed. `shown` needs no lock because the test looks at it only after the join.
  std::thread reader([&] {
    char buffer[256];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
  });
  // It stops itself once its third run is made; the signal comes then,
  // whatever the machine's speed.
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops as well as when it ends; an early end
  // gives false here.
  const bool stopped = waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
  // Sent while the child is stopped, so SIGTERM is already pending when SIGCONT wakes it and the
  // batch cannot run on unsignalled. SIGKILL takes effect on a stopped process without being
  // continued.
  kill(child, stopSignal);
  kill(child, SIGCONT);
  // Collects the final status. If the child never stopped, the first wait has already collected
  // it.
  if (stopped) waitpid(child, &status, 0);
  // Must come before any ASSERT, which returns from the test: destroying a thread that has not
  // been joined ends the whole process.
  reader.join();
  close(terminal);
  ASSERT_TRUE(stopped) << "it ended before its third run: " << shown;
  // The lines of finished runs, "finished NAME (K of 6)", counted once each.
  std::set<std::string> named;
  // The same line can be shown many times as the bar is redrawn, hence the set. An entry such as
  // "finished brown-s1-0001 (1" counts only if " of 6)" follows before the next carriage return,
  // so a line cut short is left out.
  for (size_t at = shown.find("finished "); at != std::string::npos; at = shown.find("finished ", at + 1)) {
    const size_t end = shown.find(" of 6)", at);
    if (end != std::string::npos && end < shown.find('\r', at)) named.insert(shown.substr(at, end - at));
  }
  const long finished = static_cast<long>(named.size());
  ASSERT_GE(finished, 3) << shown;
  EXPECT_NE(shown.find("finished brown-s1-0001 (1 of 6)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << "the bar says the time left: " << shown;
  // A killed process gets no chance to clean up, so the search for leftover dot files is made just
  // for SIGTERM, where the program ends by itself with status 130.
  if (stopSignal == SIGKILL) {
    ASSERT_TRUE(WIFSIGNALED(status));
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << shown;
    // Its own runs finish or stop; nothing else is left behind.
    for (const auto& entry : fs::directory_iterator(out))
      EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary: " << entry.path();
  }
  EXPECT_FALSE(fs::exists(out / "summary.csv"));

  const CliOutcome resumed = RunCli("--batch " + study.string() + " --resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // The runs it said were finished are kept; the signal may land before or
  // after the next one wrote its row.
  long made = 0, kept = 0;
  // sscanf returns the number of values it read, so 2 means that both counts were found.
  ASSERT_EQ(std::sscanf(resumed.out.c_str(), "6 runs (1 to 6): %ld made, %ld complete from before", &made, &kept), 2)
      << resumed.out;
  EXPECT_GE(kept, finished) << shown;
  EXPECT_GE(made, 1);
  EXPECT_EQ(made + kept, 6);
  EXPECT_EQ(ReadAll((out / "summary.csv").string()), ReadAll((dir / "whole.csv").string()));
  // A sample from both ends of the batch: vesk-s3 is the last run, made on resuming, and brown-s1
  // the first, kept from before the signal.
  for (const char* file : {"vesk-s3-0001.json", "vesk-s3-0001.closure-5.pressure.m2d", "brown-s1-0001.figures.csv"})
    EXPECT_TRUE(fs::exists(out / file)) << file;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchStopped, ::testing::Values(SIGTERM, SIGKILL));

// A study that cannot run is refused before any run starts, naming the file,
// the line and the key; nothing is written.
TEST(Batch, MalformedStudiesExitTwoNamingTheKeyAndTheLine) {
  const fs::path dir = Dir("malformed");
  const std::string output = "output = \"" + (dir / "out").string() + "\"\n";
  struct Case {
    std::string text;
    std::string says;  // after "bad.toml:"
  };
  const Case cases[] = {
      {output + "fractal-dimenson = 2.2\n[sweep]\nstd-dev = [1]\n", "2: fractal-dimenson: unknown key"},
      {output + "resolution = \"64\"\n[sweep]\nstd-dev = [1]\n", "2: resolution: expected a whole number, got a string"},
      {output + "flow = 1\n[sweep]\nstd-dev = [1]\n", "2: flow: expected true or false, got a whole number"},
      {output + "[sweep]\nstd-dev = 1\n", "3: sweep.std-dev: expected a list of values"},
      {output + "[sweep]\nstd-dev = []\n", "3: sweep.std-dev: an empty list"},
      {output + "[sweep]\nstd-dev = [1, -1]\n", "3: sweep.std-dev: Standard deviation -1 must be positive"},
      {output + "[sweep]\nstd-dev = [1,\n  2,\n  \"x\"]\n", "5: sweep.std-dev: expected a number, got a string"},
      {output + "[sweep]\nresolution = [64, 100]\n", "3: sweep.resolution: 100 is not a power of two"},
      {output + "[sweep]\nmethod = [\"brown\", \"voss\"]\n", "3: sweep.method: \"voss\" is not one of"},
      {output + "[sweep]\nstd-dev = [1, 2, 1]\n", "3: sweep.std-dev: value 1 is given twice"},
      {output + "[sweep]\nflow = [true, false]\n", "3: sweep.flow: cannot be swept"},
      {output + "closure = [5, 1]\n[sweep]\nstd-dev = [1]\n", "2: closure: the stresses must be in ascending order"},
      {output + "hardness = 0.5\n[sweep]\nstd-dev = [1]\n", "2: hardness: needs closure"},
      {output + "closure = [0, 600]\n[sweep]\nhardness = [1, 0.5]\n", "4: sweep.hardness: stress 600 MPa is not below"},
      {output + "std-dev = 2\n[sweep]\nstd-dev = [1]\n", "4: sweep.std-dev: also given outside [sweep] (line 2)"},
      {output + "[sweep]\nstd-dev = [1, 2\n", "4: missing array separator"},
      {output + "resolution = 64\nresolution = 128\n[sweep]\nstd-dev = [1]\n", "3: value (\"resolution\") already exists"},
      {output + "[[run]]\nstd-dev = 1\n[[run]]\nstd-dev = 1\n", "4: run[2]: makes the runs named s1-"},
      {output + "[[run]]\nflow = true\n", "3: run[1].flow: is the same for every run"},
      {"format = \"m2d\"\n[sweep]\nstd-dev = [1]\n", "1: format: needs output"},
      {output + "non-periodic = true\nshear = [0, 200]\n[sweep]\nstd-dev = [1]\n", "3: shear: displacement 200 mm"},
      {output + "rows = 64\n[sweep]\nstd-dev = [1]\n", "2: rows: needs columns too"},
      {output + "particles = 10\n[sweep]\nstd-dev = [1]\n", "2: particles: needs transport"},
      {output + "transport = true\nparticles = 0\n[sweep]\nstd-dev = [1]\n", "3: particles: 0 must be"},
      {output + "transport = true\ninjection = \"random\"\n[sweep]\nstd-dev = [1]\n", "3: injection: \"random\""},
      {output + "transport = true\n[sweep]\ndiffusion = [0, -1]\n", "4: sweep.diffusion: -1 m^2/s must be >= 0"},
      {output + "flow = true\n[sweep]\nviscosity = [0]\n", "4: sweep.viscosity: 0 must be positive"},
      {output + "tensor = true\nnon-periodic = true\n[sweep]\nstd-dev = [1]\n", "2: tensor: the walls are made non-periodic"},
  };
  for (const Case& c : cases) {
    const fs::path study = WriteStudy(dir, c.text, "bad.toml");
    const CliOutcome o = RunCli("--batch " + study.string());
    // Status 2 is for a request that is refused; a batch that starts and then fails on a run gives
    // 1, as in the resumed-batch test.
    EXPECT_EQ(o.status, 2) << c.text;
    EXPECT_NE(o.err.find("--batch: " + study.string() + ":" + c.says), std::string::npos) << c.text << "\n" << o.err;
    // The folder is never created by the test, so its presence would show that a run had begun. It
    // is checked after each case, so a failure names the study that caused it.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.text;
  }
  // The command line's own part.
  const fs::path study = WriteStudy(dir, output + "[sweep]\nstd-dev = [1, 2]\n");
  struct Refusal {
    std::string arguments;
    std::string says;
  };
  const Refusal refusals[] = {
      {"--batch " + study.string() + " --resolution 128", "--resolution: give it in the study file"},
      {"--batch " + study.string() + " --batch-range 2:4", "--batch-range: 2:4 must satisfy 1 <= A < B <= 3"},
      {"--batch " + study.string() + " --batch-range 2:2", "--batch-range"},
      {"--batch " + study.string() + " --jobs 0", "--jobs"},
      {"--resume", "--resume: needs --batch"},
      {"--batch " + (dir / "missing.toml").string(), "missing.toml: No such file"},
      {"--batch " + dir.string(), "not a regular file"},
  };
  for (const Refusal& r : refusals) {
    const CliOutcome o = RunCli(r.arguments);
    EXPECT_EQ(o.status, 2) << r.arguments;
    EXPECT_NE(o.err.find(r.says), std::string::npos) << r.arguments << "\n" << o.err;
  }
  // It names neither an output nor a summary, so there is nowhere to keep results and nothing to
  // resume from; both commands are refused.
  const fs::path noOutput = WriteStudy(dir, "[sweep]\nstd-dev = [1]\n", "bare.toml");
  EXPECT_EQ(RunCli("--batch " + noOutput.string() + " --resume").status, 2);
  EXPECT_EQ(RunCli("--batch " + noOutput.string()).status, 2) << "a study that keeps nothing";
  EXPECT_FALSE(fs::exists(dir / "out"));
  fs::remove_all(dir);
}
