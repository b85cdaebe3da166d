#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "export/Writers.h"
#include "test_support.h"
#include "pixels/ColourMap.h"

using namespace quarvel;
using namespace quarvel::testing;
namespace fs = std::filesystem;

namespace {

Pictures Saving(const ResultBitmaps& b) { return {&b.top.Image(), &b.bottom.Image(), &b.aperture.Image()}; }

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
  r.inputs.SetResolution(2);
  r.inputsKnown = true;
  r.physicalSize = r.inputs.physicalSize;
  r.statistics.meanAperture = 0.5;
  r.topSurface = Small();
  r.bottomSurface = Small();
  r.bottomSurface.Scale(0.5);
  r.aperture = r.topSurface - r.bottomSurface;
  return r;
}

// rows x columns walls of random heights (some wider than their fields),
// with bitmaps of the same size.
struct GridResult {
  FractureResult result;
  Matrix<std::uint32_t> pictures[3];
  Pictures ForSaving() const { return {&pictures[0], &pictures[1], &pictures[2]}; }
};

GridResult Grid(int rows, int columns, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> height(-60, 60);
  GridResult g;
  g.result.inputsKnown = true;  // the window's start values
  g.result.physicalSize = g.result.inputs.physicalSize;
  g.result.topSurface = Matrix<double>(rows, columns);
  g.result.bottomSurface = Matrix<double>(rows, columns);
  for (int i = 0; i < rows * columns; ++i) {
    g.result.topSurface.Data()[i] = height(rng) + (i % 97 == 0 ? 5000 : 0);
    g.result.bottomSurface.Data()[i] = height(rng) - (i % 89 == 0 ? 700 : 0);
  }
  g.result.aperture = g.result.topSurface - g.result.bottomSurface;
  for (auto& p : g.pictures) {
    p = Matrix<std::uint32_t>(rows, columns);
    for (int i = 0; i < rows * columns; ++i) p.Data()[i] = static_cast<std::uint32_t>(rng());
  }
  return g;
}

const std::vector<SaveFormat> kAllFormats = {SaveFormat::Frc, SaveFormat::Frt, SaveFormat::Fre,
                                             SaveFormat::Xyz, SaveFormat::M2d, SaveFormat::Bmp};

// Every entry of a folder (hidden ones too) with the bytes of its regular
// files; links by what they say.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink())
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      entries[name] = ReadText(entry.path());
    else
      entries[name] = "(not a file)";
  }
  return entries;
}

// What differs between two snapshots, one name a line ("+" new, "-" gone,
// "~" other contents); empty when they are the same.
std::string Changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [name, contents] : before) {
    const auto now = after.find(name);
    if (now == after.end())
      changes += "-" + name + "\n";
    else if (now->second != contents)
      changes += "~" + name + " (" + std::to_string(contents.size()) + " -> " + std::to_string(now->second.size()) +
                 " bytes)\n";
  }
  for (const auto& [name, contents] : after)
    if (!before.count(name)) changes += "+" + name + "\n";
  return changes;
}

// The temporaries of saves: hidden names.
std::vector<std::string> Temporaries(const fs::path& folder) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().string());
  return hidden;
}

// A disk with room for `room` more bytes: the write that reaches the end is
// cut short and the next fails with ENOSPC, as on a full disk. Thread-safe:
// the files of a save are written side by side.
class FullDisk {
 public:
  explicit FullDisk(long room) : room(room) {}
  WriteFunction Write() {
    return [this](int fd, const void* data, size_t size) -> ssize_t {
      long left = room.load();
      long take;
      do {
        if (left <= 0) {
          errno = ENOSPC;
          return -1;
        }
        take = std::min<long>(left, static_cast<long>(size));
      } while (!room.compare_exchange_weak(left, left - take));
      return ::write(fd, data, static_cast<size_t>(take));
    };
  }

 private:
  std::atomic<long> room;
};

std::uintmax_t FolderBytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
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
  const FrcRecord record = ToFrcRecord(r);
  ASSERT_EQ(WriteFractureDescription(frc, record, r.topSurface, r.bottomSurface, r.aperture), "");
  const auto bytes = ReadAll(frc);
  ASSERT_EQ(bytes.size(), 1024u + 3 * (12 + 8 * 4));
  const unsigned char head[9] = {0x46, 0x43, 0x44, 0x31, 0x00, 0x78, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 9), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 9, &record, 120), 0);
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
  Progress progress;
  const FractureResult r = GenerateFracture(GenerationRequest{}, progress).fracture;
  ASSERT_EQ(r.aperture.Rows(), 64);
  const ResultBitmaps bitmaps = BuildBitmaps(r.topSurface, r.bottomSurface, r.aperture, r.statistics.bottomMinimum,
                                             r.statistics.topMaximum);
  const std::string base = (dir / "run1.xyz").string();
  for (SaveFormat f : {SaveFormat::Frc, SaveFormat::Frt, SaveFormat::Fre, SaveFormat::Xyz, SaveFormat::M2d,
                       SaveFormat::Bmp})
    ASSERT_TRUE(SaveResults(base, f, r, Saving(bitmaps)).empty()) << SaveExtensions(f).front();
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

  // All six in one save, a format named twice written once: the same bytes.
  const auto separate = Snapshot(dir);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const SaveOutcome together = SaveResults(base,
                                           {SaveFormat::Frc, SaveFormat::Frt, SaveFormat::Fre, SaveFormat::Frt,
                                            SaveFormat::Xyz, SaveFormat::M2d, SaveFormat::Bmp},
                                           r, Saving(bitmaps));
  EXPECT_TRUE(together.Saved());
  EXPECT_EQ(together.saved.size(), 14u);
  EXPECT_EQ(Changes(separate, Snapshot(dir)), "");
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

  // One target that cannot be replaced: the save is refused as a whole.
  fs::create_directories(dir / "b.bottom.m2d");
  failures = SaveResults((dir / "b").string(), SaveFormat::M2d, r, none);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (dir / "b.bottom.m2d").string() + ": not a regular file");
  EXPECT_FALSE(fs::exists(dir / "b.top.m2d"));
  EXPECT_FALSE(fs::exists(dir / "b.aperture.m2d"));

  // A write that fails part way (here past the file size limit) leaves the earlier file as it was.
  const std::string good = (dir / "c.fre").string();
  ASSERT_EQ(WriteXyzzzFile(good, r.topSurface, r.bottomSurface, r.aperture), "");
  const std::string before = ReadText(good);
  const GridResult big = Grid(200, 200, 1);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string error =
      WriteXyzzzFile(good, big.result.topSurface, big.result.bottomSurface, big.result.aperture);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(error, good + ": File too large");
  EXPECT_EQ(ReadText(good), before);
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

// A full disk is reported as such, whichever way the bytes went out: the
// reason of the write that failed, not a stream's generic one.
TEST_F(ExportTest, FullDiskIsReportedWithItsReason) {
  const GridResult g = Grid(40, 40, 2);
  const GridResult wide = Grid(100, 1000, 2);  // several blocks of text
  struct Case {
    const char* what;
    long room;  // bytes that still fit
    std::function<void(SafeFile&)> write;
  };
  const FractureResult& r = g.result;
  const Case cases[] = {
      {"frc", 0,
       [&](SafeFile& f) { WriteFractureDescription(f, ToFrcRecord(r), r.topSurface, r.bottomSurface, r.aperture); }},
      {"frc after its header", 1500,
       [&](SafeFile& f) { WriteFractureDescription(f, ToFrcRecord(r), r.topSurface, r.bottomSurface, r.aperture); }},
      {"m2d", 0, [&](SafeFile& f) { WriteMatrixFile(f, r.topSurface); }},
      {"m2d part way", 5000, [&](SafeFile& f) { WriteMatrixFile(f, r.topSurface); }},
      {"frt", 100,
       [&](SafeFile& f) {
         WriteElevationTable(f, r.topSurface, {6, 2}, 2);
       }},
      {"bmp", 60, [&](SafeFile& f) { WriteBitmapFile(f, g.pictures[0]); }},
      {"fre on four threads, part way", 1 << 20,
       [&](SafeFile& f) {
         const FractureResult& w = wide.result;
         WriteXyzzzFile(f, w.topSurface, w.bottomSurface, w.aperture, 4);
       }},
      {"a stdio writer", 10,
       [&](SafeFile& f) {
         std::FILE* s = f.Stream();
         ASSERT_NE(s, nullptr);
         for (int i = 0; i < 40000; ++i) std::fputc('x', s);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / "full.out").string();
    FullDisk disk(c.room);
    SafeFile file(path, nullptr, disk.Write());
    c.write(file);
    EXPECT_FALSE(file.Commit()) << c.what;
    EXPECT_EQ(file.Error(), path + ": No space left on device") << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{}) << c.what;
  }

  // Through a whole save as well.
  FullDisk disk(10000);
  SaveOptions options;
  options.write = disk.Write();
  const SaveOutcome outcome = SaveResults((dir / "o").string(), {SaveFormat::M2d}, r, {}, options);
  ASSERT_FALSE(outcome.failures.empty());
  for (const std::string& f : outcome.failures) EXPECT_NE(f.find(": No space left on device"), std::string::npos) << f;
}

// The write loop copes with what write(2) may do short of failing: take part
// of the bytes, or be interrupted by a signal.
TEST_F(ExportTest, ShortAndInterruptedWritesGiveTheSameBytes) {
  const GridResult g = Grid(70, 33, 3);
  const fs::path plain = dir / "plain", odd = dir / "odd";
  fs::create_directories(plain);
  fs::create_directories(odd);
  ASSERT_TRUE(SaveResults((plain / "s").string(), kAllFormats, g.result, g.ForSaving()).Saved());
  std::atomic<int> calls{0};
  SaveOptions options;
  options.write = [&](int fd, const void* data, size_t size) -> ssize_t {
    if (calls.fetch_add(1) % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, data, std::min<size_t>(size, 4093));
  };
  ASSERT_TRUE(SaveResults((odd / "s").string(), kAllFormats, g.result, g.ForSaving(), options).Saved());
  EXPECT_EQ(Changes(Snapshot(plain), Snapshot(odd)), "");
}

// A save of several files (and formats) replaces all of its targets or none:
// whichever file fails, whenever, every earlier file stays byte for byte
// as it was and no temporary is left.
TEST_F(ExportTest, AFailedSaveReplacesNothing) {
  const GridResult before = Grid(64, 64, 4);
  const GridResult after = Grid(150, 150, 5);
  const std::vector<SaveFormat> formats = {SaveFormat::M2d, SaveFormat::Frt, SaveFormat::Frc, SaveFormat::Bmp};
  // The bytes the new save would write.
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  ASSERT_TRUE(SaveResults((scratch / "o").string(), formats, after.result, after.ForSaving()).Saved());
  const long total = static_cast<long>(FolderBytes(scratch));
  fs::remove_all(scratch);

  const fs::path folder = dir / "out";
  fs::create_directories(folder);
  const std::string name = (folder / "o").string();
  ASSERT_TRUE(SaveResults(name, formats, before.result, before.ForSaving()).Saved());
  const auto earlier = Snapshot(folder);
  for (long room : {0L, 1L, total / 3, total / 2, total - 1}) {
    for (int threads : {1, 4}) {
      FullDisk disk(room);
      SaveOptions options;
      options.threads = threads;
      options.write = disk.Write();
      const SaveOutcome outcome = SaveResults(name, formats, after.result, after.ForSaving(), options);
      EXPECT_FALSE(outcome.Saved()) << room << " " << threads;
      EXPECT_FALSE(outcome.cancelled);
      EXPECT_TRUE(outcome.saved.empty());
      ASSERT_FALSE(outcome.failures.empty()) << room << " " << threads;
      for (const std::string& f : outcome.failures)
        EXPECT_NE(f.find(": No space left on device"), std::string::npos) << f;
      EXPECT_EQ(Changes(earlier, Snapshot(folder)), "") << "room " << room << ", threads " << threads;
    }
  }
  // One file's disk fails: the files written after it (or beside it) stop at
  // their next write.
  for (int threads : {1, 4}) {
    std::atomic<bool> failed{false};
    std::atomic<int> late{0};
    SaveOptions options;
    options.threads = threads;
    options.write = [&](int fd, const void* data, size_t size) -> ssize_t {
      char link[64], target[4096] = {};
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (readlink(link, target, sizeof target - 1) > 0 && std::strstr(target, ".o.top.m2d.")) {
        failed = true;
        errno = EIO;
        return -1;
      }
      if (failed) ++late;
      return ::write(fd, data, size);
    };
    const SaveOutcome outcome = SaveResults(name, formats, after.result, after.ForSaving(), options);
    EXPECT_EQ(outcome.failures, std::vector<std::string>{name + ".top.m2d: Input/output error"});
    if (threads == 1) {
      EXPECT_EQ(late.load(), 0);
    }
    EXPECT_EQ(Changes(earlier, Snapshot(folder)), "");
  }

  // With room for all of it, the same save goes through.
  FullDisk disk(total);
  SaveOptions options;
  options.write = disk.Write();
  const SaveOutcome outcome = SaveResults(name, formats, after.result, after.ForSaving(), options);
  EXPECT_TRUE(outcome.Saved());
  EXPECT_EQ(outcome.saved.size(), 10u);
  EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
}

// Files of other writers join the same save: when one of them fails, the
// formats written with it are not replaced either.
TEST_F(ExportTest, FilesOfOtherWritersShareTheSave) {
  const FractureResult r = SmallResult();
  const std::string name = (dir / "o").string();
  ASSERT_TRUE(SaveResults(name, {SaveFormat::Frc, SaveFormat::M2d}, r).Saved());
  const auto earlier = Snapshot(dir);
  {
    SaveTransaction save;
    WriteResults(save, name, {SaveFormat::Frc, SaveFormat::M2d}, r);
    SafeFile& other = save.Add((dir / "o.other").string());
    std::fputs("the other writer's header", other.Stream());
    other.Fail(EIO);  // its own failure
    EXPECT_FALSE(save.Commit());
    EXPECT_EQ(save.Errors(), std::vector<std::string>{(dir / "o.other").string() + ": Input/output error"});
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{}) << "removed by the commit, not only at the end";
  }
  EXPECT_EQ(Changes(earlier, Snapshot(dir)), "");
  {
    // A writer that gives up without a failure of its own.
    SaveTransaction save;
    WriteResults(save, name, {SaveFormat::Frc, SaveFormat::M2d}, r);
    save.Abandon();
    EXPECT_FALSE(save.Commit());
    EXPECT_EQ(save.Errors(), std::vector<std::string>{});
  }
  EXPECT_EQ(Changes(earlier, Snapshot(dir)), "");
  {
    SaveTransaction save;
    SafeFile& other = save.Add((dir / "o.other").string());
    std::fputs("header ", other.Stream());
    other.Write("block ", 6);  // stream and blocks in the order written
    std::fputs("tail", other.Stream());
    WriteResults(save, name, {SaveFormat::Frt}, r);
    EXPECT_TRUE(save.Commit());
    EXPECT_EQ(save.Replaced().size(), 4u);
  }
  EXPECT_EQ(ReadText(dir / "o.other"), "header block tail");
  EXPECT_TRUE(fs::exists(dir / "o.aperture.frt"));
}

// Two files of one save on one target, under any of its names, are refused:
// the later would replace the earlier. Nothing is replaced.
TEST_F(ExportTest, TwoFilesOfOneSaveOnOneTargetAreRefused) {
  const FractureResult r = SmallResult();
  const std::string name = (dir / "o").string();
  ASSERT_TRUE(SaveResults(name, std::vector<SaveFormat>{SaveFormat::M2d}, r).Saved());
  fs::create_hard_link(dir / "o.top.m2d", dir / "hard");
  fs::create_symlink(dir / "o.bottom.m2d", dir / "soft");
  const auto earlier = Snapshot(dir);
  for (const std::string& other : {(dir / "o.aperture.m2d").string(), (dir / "sub" / ".." / "o.aperture.m2d").string(),
                                   (dir / "hard").string(), (dir / "soft").string()}) {
    SCOPED_TRACE(other);
    fs::create_directories(dir / "sub");
    SaveTransaction save;
    WriteResults(save, name, {SaveFormat::M2d}, r);
    SafeFile& clash = save.Add(other);
    EXPECT_FALSE(clash.Ok());
    EXPECT_NE(clash.Error().find("the same file as"), std::string::npos) << clash.Error();
    EXPECT_FALSE(save.Commit());
    fs::remove_all(dir / "sub");
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  }
  EXPECT_EQ(Changes(earlier, Snapshot(dir)), "");
}

// Replacing a file keeps what the user set up around it: its permissions,
// and the links that lead to it.
TEST_F(ExportTest, ReplacingKeepsModesAndLinks) {
  const Matrix<double> old = Small();
  Matrix<double> fresh(3, 1);
  for (int i = 0; i < 3; ++i) fresh.Data()[i] = i;
  const std::string freshBytes = [&] {
    EXPECT_EQ(WriteMatrixFile(fresh, (dir / "fresh").string()), "");
    return ReadText(dir / "fresh");
  }();
  fs::remove(dir / "fresh");

  struct ModeCase {
    mode_t before, after;
  };
  for (ModeCase c : {ModeCase{0444, 0444}, ModeCase{0600, 0600}, ModeCase{0640, 0640}, ModeCase{0755, 0755},
                     ModeCase{04755, 0755}}) {  // a set-id bit is not carried over to new contents
    const fs::path target = dir / "moded.m2d";
    fs::remove(target);
    ASSERT_EQ(WriteMatrixFile(old, target.string()), "");
    ASSERT_EQ(chmod(target.c_str(), c.before), 0);
    ASSERT_EQ(WriteMatrixFile(fresh, target.string()), "");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(ReadText(target), freshBytes);
  }

  struct LinkCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // link, what it says
    const char* save;                                        // the name saved to
    const char* lands;                                       // the regular file that gets the bytes
  };
  const LinkCase cases[] = {
      {"relative", {{"link.m2d", "real.m2d"}}, "link.m2d", "real.m2d"},
      {"absolute", {{"link.m2d", "ABS/real.m2d"}}, "link.m2d", "real.m2d"},
      {"relative from the link's folder", {{"sub/link.m2d", "../data/real.m2d"}}, "sub/link.m2d", "data/real.m2d"},
      {"chain",
       {{"a.m2d", "sub/b.m2d"}, {"sub/b.m2d", "../data/c.m2d"}, {"data/c.m2d", "real.m2d"}},
       "a.m2d",
       "data/real.m2d"},
      {"dangling", {{"link.m2d", "data/new.m2d"}}, "link.m2d", "data/new.m2d"},
  };
  for (const LinkCase& c : cases) {
    const fs::path root = dir / "links";
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    fs::create_directories(root / "data");
    if (std::string(c.what) != "dangling") {
      ASSERT_EQ(WriteMatrixFile(old, (root / c.lands).string()), "");
    }
    for (const auto& [link, says] : c.links) {
      std::string text = says;
      if (text.rfind("ABS/", 0) == 0) text = (root / text.substr(4)).string();
      fs::create_symlink(text, root / link);
    }
    auto expected = Snapshot(root);
    expected[c.lands] = freshBytes;
    ASSERT_EQ(WriteMatrixFile(fresh, (root / c.save).string()), "") << c.what;
    EXPECT_EQ(Changes(expected, Snapshot(root)), "")
        << c.what << ": the links stay, the file they lead to has the bytes";
  }
}

// A target that exists and is not a regular file is refused before anything
// is written: nothing replaced, nothing created, not even a temporary.
TEST_F(ExportTest, TargetsThatAreNotRegularFilesAreRefused) {
  const FractureResult r = SmallResult();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"a device",
       [](const fs::path& p) {
         // Made here when allowed: a save that wrongly replaced a system
         // device as root would break the machine. /dev/null only for a
         // user who cannot replace it.
         // A container may refuse mknod even to root; then the link it is.
         if (geteuid() != 0 || mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
           fs::create_symlink("/dev/null", p);
       },
       "not a regular file"},
      {"a socket",
       [](const fs::path& p) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, p.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
         close(s);
       },
       "not a regular file"},
      {"a link to a directory", [](const fs::path& p) { fs::create_symlink(".", p); }, "not a regular file"},
      {"a loop of links",
       [](const fs::path& p) {
         fs::create_symlink(p.filename().string() + ".b", p);
         fs::create_symlink(p.filename(), p.string() + ".b");
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "x.frc";
    c.make(target);
    const auto before = Snapshot(dir);
    EXPECT_EQ(WriteFractureDescription(target.string(), ToFrcRecord(r), r.topSurface, r.bottomSurface, r.aperture),
              target.string() + ": " + c.reason)
        << c.what;
    EXPECT_EQ(Changes(before, Snapshot(dir)), "") << c.what;

    // In a save of several formats the other files are not written either.
    std::atomic<int> writes{0};
    SaveOptions options;
    options.write = [&](int fd, const void* data, size_t size) {
      ++writes;
      return ::write(fd, data, size);
    };
    const SaveOutcome outcome = SaveResults((dir / "x").string(), {SaveFormat::M2d, SaveFormat::Frc}, r, {}, options);
    EXPECT_EQ(writes.load(), 0) << c.what << ": refused before anything is written";
    EXPECT_EQ(outcome.failures, std::vector<std::string>{target.string() + ": " + c.reason}) << c.what;
    EXPECT_EQ(Changes(before, Snapshot(dir)), "") << c.what;
  }
}

// Long names: the temporary's name must fit wherever the target's does.
TEST_F(ExportTest, LongNamesSave) {
  const FractureResult r = SmallResult();
  for (size_t length : {200u, 247u, 248u, 250u, 254u, 255u}) {
    const std::string name(length - 4, 'n');
    const fs::path target = dir / (name + ".m2d");
    ASSERT_EQ(target.filename().string().size(), length);
    EXPECT_EQ(WriteMatrixFile(r.topSurface, target.string()), "") << length;
    EXPECT_TRUE(fs::exists(target)) << length;
    EXPECT_EQ(WriteMatrixFile(r.bottomSurface, target.string()), "") << length << " replaced";
    EXPECT_EQ(fs::file_size(target), 12u + 32) << length;
    fs::remove(target);
  }
  // Multi-byte characters are not cut in the middle.
  std::string wide;
  while (wide.size() < 250) wide += "\xC3\xA9";  // é
  EXPECT_EQ(WriteMatrixFile(r.topSurface, (dir / (wide + ".m2d")).string()), "");

  // A save whose longest name is 250 bytes.
  const std::string base = (dir / std::string(250 - std::strlen(".aperture.frt"), 'b')).string();
  EXPECT_TRUE(SaveResults(base, {SaveFormat::Frt, SaveFormat::M2d}, r).Saved());
  EXPECT_EQ(fs::path(ReplaceExtension(base, ".aperture.frt")).filename().string().size(), 250u);
  EXPECT_TRUE(fs::exists(ReplaceExtension(base, ".aperture.frt")));

  // A path of the longest length the system takes.
  fs::path deep = dir;
  while (deep.string().size() < PATH_MAX - 300) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string longest = (deep / std::string(PATH_MAX - 1 - deep.string().size() - 1, 'p')).string();
  ASSERT_EQ(longest.size(), PATH_MAX - 1u);
  EXPECT_EQ(WriteMatrixFile(r.topSurface, longest), "");
  EXPECT_EQ(WriteMatrixFile(r.bottomSurface, longest), "") << "replaced";
  EXPECT_EQ(fs::file_size(longest), 12u + 32);
  fs::remove_all(dir / std::string(200, 'd'));

  // Too long for the file system: the system's reason, naming the file.
  const std::string tooLong = (dir / (std::string(252, 'n') + ".m2d")).string();
  EXPECT_EQ(WriteMatrixFile(r.topSurface, tooLong), tooLong + ": File name too long");
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

namespace {

// Where a signal handler finds the save to cancel, as the command line's does.
std::atomic<Progress*> signalStop{nullptr};
extern "C" void CancelOnSignal(int) {
  if (Progress* stop = signalStop.load()) stop->Cancel();
}

}  // namespace

// A save can be cancelled up to the first rename, directly or from a signal
// handler (SIGHUP, SIGQUIT): nothing is replaced and no temporary is left.
TEST_F(ExportTest, ACancelledSaveReplacesNothing) {
  const GridResult before = Grid(64, 64, 6);
  const GridResult after = Grid(120, 120, 7);
  const std::vector<SaveFormat> formats = {SaveFormat::Frt, SaveFormat::Xyz, SaveFormat::M2d, SaveFormat::Frc};
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  ASSERT_TRUE(SaveResults((scratch / "o").string(), formats, after.result).Saved());
  const long total = static_cast<long>(FolderBytes(scratch));
  fs::remove_all(scratch);

  const std::string name = (dir / "o").string();
  ASSERT_TRUE(SaveResults(name, formats, before.result).Saved());
  const auto earlier = Snapshot(dir);

  enum class How { Call, Sighup, Sigquit };
  struct sigaction action = {};
  struct sigaction oldHup = {};
  struct sigaction oldQuit = {};
  action.sa_handler = CancelOnSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &action, &oldHup), 0);
  ASSERT_EQ(sigaction(SIGQUIT, &action, &oldQuit), 0);
  // Bytes written when the cancel comes: -1 before the save starts; `total`
  // once every byte is out, just before the first rename.
  for (long when : {-1L, 0L, total / 4, total - 1, total}) {
    for (How how : {How::Call, How::Sighup, How::Sigquit}) {
      for (int threads : {1, 3}) {
        Progress stop;
        signalStop = &stop;
        auto cancel = [&] {
          if (how == How::Call)
            stop.Cancel();
          else {
            // To the process, as from outside: the pool's workers leave it to
            // a thread of the program's own. Taken before the save goes on.
            kill(getpid(), how == How::Sighup ? SIGHUP : SIGQUIT);
            while (!stop.Cancelled()) std::this_thread::yield();
          }
        };
        if (when < 0) cancel();
        std::atomic<long> written{0};
        std::atomic<int> late{0};  // writes begun after the cancel
        SaveOptions options;
        options.threads = threads;
        options.stop = &stop;
        options.write = [&](int fd, const void* data, size_t size) -> ssize_t {
          if (stop.Cancelled()) ++late;
          const ssize_t done = ::write(fd, data, size);
          if (done > 0 && written.fetch_add(done) < when && written.load() >= when) cancel();
          return done;
        };
        if (when == 0) cancel();
        const SaveOutcome outcome = SaveResults(name, formats, after.result, {}, options);
        const std::string where = "at " + std::to_string(when) + " of " + std::to_string(total) + " by " +
                                  std::to_string(static_cast<int>(how)) + ", threads " + std::to_string(threads);
        EXPECT_TRUE(outcome.cancelled) << where;
        EXPECT_EQ(outcome.failures, std::vector<std::string>{}) << where;
        EXPECT_TRUE(outcome.saved.empty()) << where;
        // Writing stops at once: at most the other threads' writes under way go on.
        EXPECT_LT(late.load(), threads) << where;
        EXPECT_EQ(Changes(earlier, Snapshot(dir)), "") << where;
        signalStop = nullptr;
      }
    }
  }
  sigaction(SIGHUP, &oldHup, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
}

// Every thread count gives the same bytes: blocks of rows are written in
// order whoever formats them.
TEST_F(ExportTest, BytesDoNotDependOnTheThreadCount) {
  // A megabyte or more of text per file: several blocks, the last one short.
  const GridResult g = Grid(150, 1000, 8);
  const GridResult small = Grid(5, 3, 9);
  std::map<std::string, std::string> first;
  for (int threads : {1, 2, 4}) {
    const fs::path folder = dir / std::to_string(threads);
    fs::create_directories(folder);
    SaveOptions options;
    options.threads = threads;
    ASSERT_TRUE(SaveResults((folder / "t").string(), kAllFormats, g.result, g.ForSaving(), options).Saved());
    // The writers on their own as well, with more threads than blocks.
    ASSERT_EQ(WriteElevationTable(g.result.aperture, (folder / "alone.frt").string(), {9, 3}, threads), "");
    ASSERT_EQ(WriteXyzFile(small.result.topSurface, (folder / "small.xyz").string(), {5, 1}, threads + 5), "");
    const auto files = Snapshot(folder);
    EXPECT_EQ(files.size(), 16u);
    if (first.empty())
      first = files;
    else
      EXPECT_EQ(Changes(first, files), "") << threads << " threads";
  }
  // A slow disk: the formatting runs as far ahead as it may and no further.
  for (int threads : {2, 4}) {
    const std::string path = (dir / "slow.fre").string();
    SafeFile file(path, nullptr, [](int fd, const void* data, size_t size) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return ::write(fd, data, size);
    });
    WriteXyzzzFile(file, g.result.topSurface, g.result.bottomSurface, g.result.aperture, threads);
    ASSERT_TRUE(file.Commit()) << file.Error();
    EXPECT_TRUE(ReadText(path) == first["t.fre"]) << threads << " threads";
  }

  // The reference: one value at a time through snprintf.
  std::string expected;
  for (int r = 0; r < g.result.topSurface.Rows(); ++r) {
    for (int c = 0; c < g.result.topSurface.Columns(); ++c) {
      char text[64];
      std::snprintf(text, sizeof text, "%6.2f ", g.result.topSurface(r, c));
      expected += text;
    }
    expected += "\r\n";
  }
  EXPECT_EQ(first["t.top.frt"], expected);
}

// Writers that take a stdio stream (the other formats) write through the
// file's Stream(), in order with Write(), and find their position with ftell.
TEST_F(ExportTest, StreamAndBlocksMix) {
  const std::string path = (dir / "mixed").string();
  SafeFile file(path);
  std::fputs("FCD1", file.Stream());
  ASSERT_TRUE(PadToBlock(file.Stream()));
  file.Write("ab", 2);
  std::fputc('c', file.Stream());
  ASSERT_TRUE(PadToBlock(file.Stream())) << "the position counts the blocks written past the stream";
  file.Write("d", 1);
  ASSERT_TRUE(PadToBlock(file));
  EXPECT_EQ(file.Size(), 3072u);
  ASSERT_TRUE(file.Commit()) << file.Error();
  EXPECT_EQ(ReadText(path),
            "FCD1" + std::string(1020, ' ') + "abc" + std::string(1021, ' ') + "d" + std::string(1023, ' '));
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
