// The summary's statistics and order, and studies read from their files:
// the crossing of a sweep, the names of its runs and their seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Ensemble.h"
#include "study/Study.h"
#include "study/Summary.h"

using namespace quarvel;
namespace fs = std::filesystem;

// Rows given out of order on several threads are written in order, and the
// statistics rows hold the known mean, sample spread, minimum and maximum of
// each group, leaving out what could not be computed.
TEST(StudySummary, RowsInOrderAndKnownStatistics) {
  const fs::path file = fs::temp_directory_path() / ("quarvel-summary-" + std::to_string(getpid()) + ".csv");
  SummaryTable::Layout layout;
  layout.leading = {"run", "group"};
  layout.figures = {"a", "b"};
  layout.groups = {{SummaryCell(), std::string("one")}, {SummaryCell(), std::string("two")}};
  const fs::path statistics = fs::path(file).replace_extension(".stats.csv");
  SummaryTable table(layout, 1, file.string(), true, statistics.string());
  // Group one: a = 1, 2, 3, 4 and b = 10, NaN, 30, 50; group two: a = 7 alone.
  const double a[] = {1, 2, 3, 4, 7}, b[] = {10, NAN, 30, 50, 0.5};
  std::vector<std::thread> threads;
  for (int k = 5; k >= 1; --k)
    threads.emplace_back([&, k] {
      table.Add(k, k == 5 ? 1 : 0, {std::string("r") + std::to_string(k), std::string(k == 5 ? "two" : "one")},
                {a[k - 1], b[k - 1]});
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(table.Commit()) << table.Error();
  auto lines = [](const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> read;
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  };
  // The run rows alone in the summary, the statistics beside it.
  const std::vector<std::string> expected = {"run,group,a,b", "r1,one,1,10", "r2,one,2,", "r3,one,3,30",
                                             "r4,one,4,50", "r5,two,7,0.5"};
  const std::vector<std::string> expectedStatistics = {
      "run,group,a,b",
      // a: mean 2.5, std sqrt(5/3); b: mean 30, std 20.
      "mean,one,2.5,30", "std,one,1.290994449,20", "min,one,1,10", "max,one,4,50",
      "mean,two,7,0.5", "std,two,,", "min,two,7,0.5", "max,two,7,0.5"};
  EXPECT_EQ(lines(file), expected);
  EXPECT_EQ(lines(statistics), expectedStatistics);
  ASSERT_EQ(table.Rows().size(), 5u);
  ASSERT_EQ(table.Statistics().size(), 8u);
  EXPECT_TRUE(std::isnan(std::get<double>(table.Rows()[1][3])));
  EXPECT_EQ(std::get<double>(table.Statistics()[1][2]), std::sqrt(5.0 / 3.0));
  fs::remove(file);
  fs::remove(statistics);
}

// A sweep is crossed in the order written, the last list fastest; its runs
// are named from codes and values, and realisation i of every point has the
// seeds of realisation i of an ensemble.
TEST(StudyFile, CrossingNamesAndSeeds) {
  const Study s = StudyFromTree(ParseStudyTree("seed1 = 5\nseed2 = 6\nclosure = [0, 20]\nshear = [1]\n"
                                               "[sweep]\nmethod = [\"vesk\", \"brown\"]\n"
                                               "mismatch_length = [15, 7.5]\nshear-direction = [\"y\"]\n"
                                               "realisations = 3\n",
                                               "s.toml"),
                                "s.toml");
  ASSERT_EQ(s.points.size(), 4u);
  EXPECT_EQ(s.Runs(), 12);
  const char* names[] = {"vesk-m15-dir90", "vesk-m7.5-dir90", "brown-m15-dir90", "brown-m7.5-dir90"};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(s.points[k].name, names[k]);
  EXPECT_EQ(s.parameters, (std::vector<std::string>{"method", "mismatch_length", "shear_direction"}));
  EXPECT_EQ(s.points[1].request.inputs.mismatchLength, 7.5);
  EXPECT_EQ(s.points[2].request.choices.method, MethodKind::Brown);
  EXPECT_EQ(s.points[3].work.stresses, (std::vector<double>{0, 20}));
  const StudyRun run = s.Run(8);
  EXPECT_EQ(run.point, 2);
  EXPECT_EQ(run.realisation, 2);
  EXPECT_EQ(s.RunName(run), "brown-m15-dir90-0002");
  const RealisationSeeds seeds = SeedsOfRealisation(5, 6, 2);
  const SummaryRow cells = s.LeadingCells(run);
  EXPECT_EQ(CsvLine(cells), "brown-m15-dir90-0002,brown,15,90,2," + std::to_string(seeds.seed1) + "," +
                                std::to_string(seeds.seed2) + "\n");
  const std::vector<std::string> columns = FigureColumns(s.points[0].work);
  EXPECT_EQ(columns[5], "closure_0MPa_contact_fraction");
  EXPECT_EQ(columns[12], "closure_20MPa_hydraulic_aperture_y_mm");
  // The shear's columns close the products; the walls' profile fits come last.
  ASSERT_GE(columns.size(), 5u);
  EXPECT_EQ(columns[columns.size() - 5], "shear_1mm_hydraulic_aperture_y_mm");
  EXPECT_EQ(std::vector<std::string>(columns.end() - 4, columns.end()),
            (std::vector<std::string>{"fractal_dimension_top_x", "fractal_dimension_top_y", "fractal_dimension_bottom_x",
                                      "fractal_dimension_bottom_y"}));
}
