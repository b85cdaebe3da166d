#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "export/Writers.h"
#include "test_support.h"
#include "pixels/ColourMap.h"

using namespace quarvel;
using namespace quarvel::testing;
namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p) {
  const auto bytes = ReadAll(p.string());
  return std::string(bytes.begin(), bytes.end());
}

// A fresh folder per test.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quarvel-export-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

Matrix<double> Small() {
  Matrix<double> m(2, 2);
  const double v[] = {1.25, -0.0, 1234.5, -3.14159};
  std::memcpy(m.Data(), v, sizeof v);
  return m;
}

FractureResult SmallResult() {
  FractureResult r;
  r.parameters = DefaultInputs();
  r.parameters.resolution = 2;
  r.parameters.meanAperture = 0.5;
  r.topSurface = Small();
  r.bottomSurface = Small();
  r.bottomSurface.Scale(0.5);
  r.aperture = r.topSurface - r.bottomSurface;
  return r;
}

}  // namespace

TEST(SaveNaming, ReplaceExtension) {
  struct Case {
    const char* name;
    const char* extension;
    const char* expected;
  };
  for (Case c : {Case{"run1.frt", ".top.frt", "run1.top.frt"}, Case{"run1", ".top.frt", "run1.top.frt"},
                 Case{"run1.top.frt", ".top.frt", "run1.top.top.frt"}, Case{"a.frt", ".frc", "a.frc"},
                 Case{"data.old/run1", ".fre", "data.old/run1.fre"}, Case{"/out/a", ".bottom.m2d", "/out/a.bottom.m2d"},
                 Case{"run1.xyz", ".aperture.frt", "run1.aperture.frt"}, Case{".hidden/x.y/z", ".frc", ".hidden/x.y/z.frc"}})
    EXPECT_EQ(ReplaceExtension(c.name, c.extension), c.expected) << c.name;
}

TEST_F(ExportTest, AsciiFormatsExactBytes) {
  const Matrix<double> m = Small();
  ASSERT_EQ(WriteElevationTable(m, (dir / "a.frt").string(), {6, 2}), "");
  EXPECT_EQ(ReadText(dir / "a.frt"), "  1.25  -0.00 \r\n1234.50  -3.14 \r\n");
  ASSERT_EQ(WriteXyzFile(m, (dir / "a.xyz").string(), {6, 2}), "");
  EXPECT_EQ(ReadText(dir / "a.xyz"), "0 0   1.25\r\n0 1  -0.00\r\n1 0 1234.50\r\n1 1  -3.14\r\n");
  Matrix<double> b = m;
  b.Scale(0.5);
  Matrix<double> a = m;
  a.Data()[0] = NAN;
  ASSERT_EQ(WriteXyzzzFile((dir / "a.fre").string(), m, b, a), "");
  EXPECT_EQ(ReadText(dir / "a.fre"),
            "   0    0   1.250   0.625     nan \r\n"
            "   0    1  -0.000  -0.000  -0.000 \r\n"
            "   1    0 1234.500 617.250 1234.500 \r\n"
            "   1    1  -3.142  -1.571  -3.142 \r\n");
}

TEST_F(ExportTest, DecimalPointStaysUnderACommaLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  // setup.sh installs this locale; without it the test would prove nothing.
  ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "de_DE.UTF-8 locale not installed";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.25);
  EXPECT_STREQ(probe, "1,25") << "the locale really uses a decimal comma";
  const std::string error = WriteElevationTable(Small(), (dir / "de.frt").string(), {6, 2});
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_EQ(error, "");
  EXPECT_EQ(ReadText(dir / "de.frt"), "  1.25  -0.00 \r\n1234.50  -3.14 \r\n");
}

TEST_F(ExportTest, FractureDescriptionAndMatrixFilesRoundTrip) {
  const FractureResult r = SmallResult();
  const std::string frc = (dir / "x.frc").string();
  ASSERT_EQ(WriteFractureDescription(frc, r.parameters, r.topSurface, r.bottomSurface, r.aperture), "");
  const auto bytes = ReadAll(frc);
  ASSERT_EQ(bytes.size(), 1024u + 3 * (12 + 8 * 4));
  const unsigned char head[9] = {0x46, 0x43, 0x44, 0x31, 0x00, 0x78, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 9), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 9, &r.parameters, 120), 0);
  for (size_t i = 129; i < 1024; ++i) ASSERT_EQ(bytes[i], ' ') << i;
  const Matrix<double> top = ReadMatrixBlock(bytes, 1024);
  const Matrix<double> ap = ReadMatrixBlock(bytes, 1024 + 2 * (12 + 32));
  EXPECT_EQ(std::memcmp(top.Data(), r.topSurface.Data(), 32), 0);
  EXPECT_EQ(std::memcmp(ap.Data(), r.aperture.Data(), 32), 0);
  EXPECT_TRUE(std::signbit(top.Data()[1])) << "negative zero survives";

  const std::string m2d = (dir / "x.m2d").string();
  ASSERT_EQ(WriteMatrixFile(r.topSurface, m2d), "");
  const auto block = ReadAll(m2d);
  ASSERT_EQ(block.size(), 12u + 32);
  EXPECT_EQ(std::memcmp(ReadMatrixBlock(block).Data(), r.topSurface.Data(), 32), 0);
}

TEST_F(ExportTest, SizesAtN64) {
  FractureResult r;
  RunState state;
  RunRequest request;
  request.parameters = DefaultInputs();
  ASSERT_EQ(GenerateFracture(request, r, state), "");
  const ResultBitmaps bitmaps = BuildBitmaps(r.topSurface, r.bottomSurface, r.aperture, r.parameters.bottomMinimum,
                                             r.parameters.topMaximum);
  const std::string base = (dir / "run1.xyz").string();
  for (int f = 1; f <= 6; ++f) ASSERT_TRUE(SaveResults(base, SaveFormat(f), r, bitmaps.ForSaving()).empty()) << f;
  struct Expected {
    const char* name;
    uintmax_t size;
  };
  for (Expected e : {Expected{"run1.frc", 99364}, Expected{"run1.fre", 4096 * 36}, Expected{"run1.top.m2d", 32780},
                     Expected{"run1.aperture.m2d", 32780}, Expected{"run1.top.bmp", 54 + 4096 * 4},
                     Expected{"run1.bottom.frt", 64 * (7 * 64 + 2)}})
    EXPECT_EQ(fs::file_size(dir / e.name), e.size) << e.name;
  // .xyz lines: "r c " plus six characters, CRLF.
  std::ifstream xyz(dir / "run1.top.xyz", std::ios::binary);
  int lines = 0;
  for (std::string line; std::getline(xyz, line); ++lines) ASSERT_EQ(line.back(), '\r');
  EXPECT_EQ(lines, 4096);
  EXPECT_FALSE(fs::exists(dir / "run1.xyz")) << "the chosen name itself is not written";
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary left: " << entry.path();
}

// The files of a save are written side by side; each must still get the
// mode the umask gives, and the process umask must be left alone.
TEST_F(ExportTest, SavedFilesGetTheUmaskPermissions) {
  const FractureResult r = SmallResult();
  const mode_t saved = umask(027);
  for (int round = 0; round < 20; ++round)
    ASSERT_TRUE(SaveResults((dir / "p").string(), SaveFormat::Frt, r).empty());
  const mode_t after = umask(saved);
  EXPECT_EQ(after, 027u);
  for (const char* name : {"p.top.frt", "p.bottom.frt", "p.aperture.frt"})
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms(0640)) << name;
}

TEST_F(ExportTest, FailuresAreReportedAndNeverDestroyAGoodFile) {
  const FractureResult r = SmallResult();
  const Pictures none;

  // A missing folder: every file fails, each named with the system's reason.
  auto failures = SaveResults((dir / "missing" / "a").string(), SaveFormat::Frt, r, none);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[0].find("a.top.frt"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("No such file or directory"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("a.bottom.frt"), std::string::npos) << "in file order: " << failures[1];
  EXPECT_NE(failures[2].find("a.aperture.frt"), std::string::npos) << "in file order: " << failures[2];

  // One target that cannot be replaced: the other files are still written.
  fs::create_directories(dir / "b.bottom.m2d");
  failures = SaveResults((dir / "b").string(), SaveFormat::M2d, r, none);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("b.bottom.m2d"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "b.top.m2d"));
  EXPECT_TRUE(fs::exists(dir / "b.aperture.m2d"));

  // A write that fails part way (as on a full disk) leaves the earlier file as it was.
  const std::string good = (dir / "c.fre").string();
  ASSERT_EQ(WriteXyzzzFile(good, r.topSurface, r.bottomSurface, r.aperture), "");
  const std::string before = ReadText(good);
  FractureResult big;
  big.topSurface = Matrix<double>(200, 200);
  for (int i = 0; i < big.topSurface.Count(); ++i) big.topSurface.Data()[i] = i;
  big.bottomSurface = big.topSurface;
  big.aperture = big.topSurface;
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string error = WriteXyzzzFile(good, big.topSurface, big.bottomSurface, big.aperture);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_NE(error.find("c.fre"), std::string::npos) << error;
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(ReadText(good), before);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary left: " << entry.path();
}

TEST(Formatting, FixedMatchesPrintfInTheCLocale) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> uniform(-2000, 2000);
  std::vector<double> values = {0.0, -0.0, 0.125, 0.375, -0.125, 2.675, 1.005, 0.0049999, -0.001, 999999.995,
                                1e6, -1e6, 1e300, 123456789.125, NAN, -NAN, INFINITY, -INFINITY, 5e-324};
  for (int k = -4000; k <= 4000; ++k) values.push_back(k / 8.0 + 0.0625);  // exact binary ties
  for (int i = 0; i < 300000; ++i) values.push_back(uniform(rng));
  for (int i = 0; i < 10000; ++i) values.push_back(std::round(uniform(rng) * 100) / 100 + 0.005);  // near ties
  for (FixedFormat f : {FixedFormat{6, 2}, FixedFormat{7, 3}, FixedFormat{5, 1}, FixedFormat{9, 2}}) {
    for (double v : values) {
      char expected[512], got[512];
      std::snprintf(expected, sizeof expected, "%*.*f", f.width, f.precision, v);
      *AppendFixed(got, v, f) = 0;
      ASSERT_STREQ(got, expected) << v;
    }
  }
}

TEST(ColourMap, TableAndLevels) {
  struct Case {
    int level;
    TColor colour;
  };
  auto grey = [](unsigned g) { return g | g << 8 | g << 16; };
  for (Case c : {Case{0, grey(40)}, Case{25, grey(40)}, Case{26, grey(60)}, Case{51, grey(80)}, Case{254, grey(220)},
                 Case{255, grey(240)}, Case{-1, kPureBlue}, Case{256, kPureRed}})
    EXPECT_EQ(LevelToColour(c.level), c.colour) << c.level;
}

TEST(ColourMap, BitmapOrientationRangeAndNonFinite) {
  Matrix<double> m(3, 5);
  for (int i = 0; i < 15; ++i) m.Data()[i] = 1.0;
  m(0, 4) = 3.0;     // hi: level 255 at the top-right pixel
  m(2, 0) = 1.0;     // lo: level 0
  m(1, 1) = 0.999;   // just below lo: still level 0
  m(1, 2) = 0.9;     // clearly below: blue
  m(1, 3) = NAN;     // not finite: blue
  m(2, 4) = 3.1;     // above: red
  const double lo = 1.0, hi = 3.0;
  const MatrixBitmap b(m, 255 / (hi - lo), -lo);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 3);
  EXPECT_EQ(b.Pixel(4, 0), ToPixel(LevelToColour(255)));
  EXPECT_EQ(b.Pixel(0, 2), ToPixel(LevelToColour(0)));
  EXPECT_EQ(b.Pixel(1, 1), ToPixel(LevelToColour(0)));
  EXPECT_EQ(b.Pixel(2, 1), ToPixel(kPureBlue));
  EXPECT_EQ(b.Pixel(3, 1), ToPixel(kPureBlue));
  EXPECT_EQ(b.Pixel(4, 2), ToPixel(kPureRed));

  // Flat walls: an empty range paints everything blue.
  Matrix<double> flat(2, 2);
  for (int i = 0; i < 4; ++i) flat.Data()[i] = 0;
  const ResultBitmaps all = BuildBitmaps(flat, flat, flat, 0.0, 0.0);
  for (const MatrixBitmap* bm : {&all.top, &all.bottom, &all.aperture})
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bm->Pixels()[i], ToPixel(kPureBlue));
}
