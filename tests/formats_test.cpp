// The .npy, .gsf and .vti writers and the readers of .frc, .m2d, .npy and
// .gsf: exact bytes against hand-written fixtures, round trips, files checked
// by independent readers (numpy, VTK's XML reader through /usr/bin/python3),
// and malformed files refused with a clear message and without allocating
// what their headers claim.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "export/FrcRecord.h"
#include "export/GsfFormat.h"
#include "export/NpyFormat.h"
#include "export/Readers.h"
#include "export/SaveResults.h"
#include "export/VtiFormat.h"
#include "export/Writers.h"
#include "test_support.h"

// The largest single allocation since the last reset, so that the malformed
// file cases can show that nothing was allocated on a header's claim.
namespace {
// Constant-initialised, so allocations made before main can already use it. It is atomic because
// operator new may be called from several threads at once. Relaxed order is enough, as only the
// number matters and nothing else is published through it. A test sets it to 0 just before a read
// and copies it just after.
std::atomic<std::size_t> largestAllocation{0};

// Raises the maximum to n with a compare-and-swap loop: a failed exchange reloads seen, so the
// loop ends once n is stored or another thread has stored at least n. It runs inside operator new,
// so it must not allocate itself or it would recurse.
void NoteAllocation(std::size_t n) {
  std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (n > seen && !largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// GCC pairs the replaced new and delete up as if they were the library's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Noted before malloc is tried, so that a huge request counts even when the system refuses it.
  NoteAllocation(n);
  // malloc(0) may return null, which here would look like exhausted memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is noted there once and has the same
// failure behaviour.
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow form reports failure by returning null. It needs its own call to NoteAllocation
// because it goes to malloc directly and not through the throwing form.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  NoteAllocation(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
// Each form of new above gets its memory from malloc, so each form of delete must end in free. The
// sized and nothrow variants ignore their extra argument. Replacing only some of them could hand
// malloc's memory to another deallocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace quarvel;
using namespace quarvel::testing;
namespace fs = std::filesystem;

namespace {

// ---- byte fixtures ----

std::string Bytes(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// Lowest byte first on any host. The cast to unsigned makes the shifts work on the two's
// complement bits, so -2 becomes FE FF FF FF.
void PutInt32(std::string& out, std::int32_t v) {
  for (int b = 0; b < 4; ++b) out += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * b));
}
// Copies the bit pattern and not the number, so the sign of -0.0 and the bits of a NaN survive.
// 1.0 is 0x3FF0000000000000 and comes out as six zero bytes, F0, 3F.
void PutDouble(std::string& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int b = 0; b < 8; ++b) out += static_cast<char>(bits >> (8 * b));
}
// The four-byte counterpart for .gsf data and float32 .npy data: 1.0f is 0x3F800000 and comes out
// as 00 00 80 3F.
void PutFloat(std::string& out, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) out += static_cast<char>(bits >> (8 * b));
}

// Doubles are compared through this text because == calls -0.0 and 0.0 equal and a NaN unequal to
// itself. The buffer holds 16 digits and the closing NUL. The same %016x form is printed by the
// Python scripts, so both sides can be compared as strings.
std::string Hex(double v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return text;
}

// A matrix block: int32 rows, columns, count, then the doubles.
std::string Block(std::int32_t rows, std::int32_t columns, std::int32_t count, const std::vector<double>& values) {
  // The count is written as given and not derived from rows and columns, and the number of values
  // is independent of both. That is how the malformed cases get headers which contradict
  // themselves or their data.
  std::string out;
  PutInt32(out, rows);
  PutInt32(out, columns);
  PutInt32(out, count);
  for (double v : values) PutDouble(out, v);
  return out;
}

std::string Block(std::int32_t rows, std::int32_t columns, double value = 0.5) {
  return Block(rows, columns, rows * columns, std::vector<double>(static_cast<size_t>(rows * columns), value));
}

// "FCD1\0", the record size, the record, blanks to 1024, then the blocks.
std::string Frc(const FrcRecord& p, const std::string& blocks, std::int32_t recordSize = 120,
                const char* magic = "FCD1") {
  // Takes exactly four characters of the magic, so a replacement must be at least that long. With
  // the NUL and the int32 size the record starts at byte 9 and ends at byte 129.
  std::string out(magic, 4);
  out += '\0';
  PutInt32(out, recordSize);
  // The record goes in as it lies in memory, always whole. recordSize changes only what the file
  // claims about it, which lets a case announce 100 bytes while 120 are there.
  out.append(reinterpret_cast<const char*>(&p), sizeof p);
  out.resize(1024, ' ');
  return out + blocks;
}

// A record with the default inputs and the given resolution. The resolution has to equal the size
// of the maps that follow, or the reader refuses the file; the resolution.frc case breaks this on
// purpose with 64 against 2 x 2.
FrcRecord Parameters(int resolution) {
  GenerationInputs inputs;
  inputs.SetResolution(resolution);
  return ToFrcRecord(inputs);
}

// A .npy with the header text exactly as given (no padding added).
std::string Npy(const std::string& dict, const std::string& data, int major = 1) {
  // The length is given so that exactly the six magic bytes are taken. The major version and a
  // minor version of 0 follow.
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(major);
  out += '\0';
  // Version 1 stores the header length in two bytes, later versions in four, lowest byte first in
  // both. The dict therefore starts at byte 10 or at byte 12.
  if (major == 1) {
    out += static_cast<char>(dict.size() & 0xFF);
    out += static_cast<char>(dict.size() >> 8);
  } else {
    PutInt32(out, static_cast<std::int32_t>(dict.size()));
  }
  return out + dict + data;
}

// The fortran text is inserted without quotes, so a caller can pass True, False or something that
// is neither, such as the quoted 'no' of the malformed cases.
std::string NpyDict(const std::string& descr, const std::string& shape, const char* fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }\n";
}

// Raw .npy data, 8 bytes a value. The number of values need not agree with the shape in the
// header, which is how truncated and overlong files are made.
std::string Doubles(std::initializer_list<double> values) {
  std::string out;
  for (double v : values) PutDouble(out, v);
  return out;
}

// A .gsf with the header text as given, NUL-padded as the format asks.
std::string Gsf(const std::string& header, const std::vector<float>& values) {
  std::string out = header;
  // Adds one to four NULs, never none: a header of 105 bytes gets 3, and one of 104 bytes gets 4.
  // The NUL also ends the header, so one is needed even when the length is already a multiple of
  // 4.
  out.append(4 - header.size() % 4, '\0');
  for (float v : values) PutFloat(out, v);
  return out;
}

// ---- helpers ----



void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::remove(path);  // a new file: truncating one in place makes ext4 flush it on close, slowly
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before the caller reads it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


// Every kind of double the writers must carry unchanged, then thirds.
Matrix<double> Awkward(int rows, int columns) {
  // The sign of zero, the smallest subnormal, both ends of the normal range and a value with no
  // exact binary form: the ones that a detour through text, float or arithmetic would change.
  const double special[] = {-0.0, std::numeric_limits<double>::denorm_min(), DBL_MAX, -DBL_MIN, 0.1, 1e-300, -7.5};
  Matrix<double> m(rows, columns);
  // The first seven cells take the special values, the rest count in thirds: index 7 is 0 and
  // index 8 is 1/3. A 1 x 1 map therefore holds only -0.0.
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = i < 7 ? special[i] : (i - 7) / 3.0;
  return m;
}

// Heights in mm as a fracture has them.
Matrix<double> Heights(int rows, int columns) {
  // All values are small enough for float32, which .gsf stores; Awkward's DBL_MAX would not fit.
  // The negative zero at index 1 checks the sign bit there too, and the factor 0.37 makes the
  // values differ from Awkward's, so exchanged maps show up.
  Matrix<double> m(rows, columns);
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = i == 1 ? -0.0 : (i - 7) / 3.0 * 0.37;
  return m;
}

// The shapes are asserted first, so the loop cannot index past a smaller actual matrix. An ASSERT
// in a helper leaves only the helper; the calling test goes on after a failure here.
void ExpectBitIdentical(const Matrix<double>& actual, const Matrix<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.Rows(), expected.Rows()) << what;
  ASSERT_EQ(actual.Columns(), expected.Columns()) << what;
  for (int i = 0; i < expected.Count(); ++i)
    ASSERT_EQ(Hex(actual.Data()[i]), Hex(expected.Data()[i])) << what << " at index " << i;
}

// A fresh folder per test.
class FormatsTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time apart. The folder is
  // removed before it is made, because a process id can return and an aborted run can leave its
  // files behind.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quarvel-formats-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Runs after a failed ASSERT in the test body as well, so a failing test does not leave its
  // files in the temporary folder.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

using NpyFormat = FormatsTest;
using GsfFormat = FormatsTest;
using VtiFormat = FormatsTest;
using Readers = FormatsTest;
using MalformedInput = FormatsTest;

}  // namespace

// ---------------- .npy ----------------

TEST_F(NpyFormat, ExactBytesOfSmallArrays) {
  // 10 bytes of preamble + dict + blanks + '\n' make 128 for every int32 shape.
  const std::string dict23 = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  // Seven characters longer than dict23, and so padded with 51 blanks and not 58: 10 + 59 + 58 + 1
  // and 10 + 66 + 51 + 1 are both 128.
  const std::string dictWide = "{'descr': '<f8', 'fortran_order': False, 'shape': (1000, 70000), }";
  // 0x76 is 118, the header length that remains of 128 after the 10 bytes of preamble. The length
  // of 10 is passed because the literal contains NULs, at which the string would otherwise end.
  const std::string preamble("\x93NUMPY\x01\x00\x76\x00", 10);
  EXPECT_EQ(NpyHeader(2, 3), preamble + dict23 + std::string(58, ' ') + "\n");
  EXPECT_EQ(NpyHeader(1000, 70000), preamble + dictWide + std::string(51, ' ') + "\n");

  const fs::path path = dir / "a.npy";
  ASSERT_TRUE(WriteWith(path, [](std::FILE* f) { return WriteNpy(f, FromValues(2, 3, {1, -2, 0.5, 0, -0.0, 3})); }));
  // Six doubles row by row, lowest byte first. The explicit 48 is needed for the NULs inside. The
  // fifth line is -0.0, which differs from the 0 above it only in the 0x80 of its last byte.
  const std::string data(
      "\0\0\0\0\0\0\xF0\x3F"
      "\0\0\0\0\0\0\0\xC0"
      "\0\0\0\0\0\0\xE0\x3F"
      "\0\0\0\0\0\0\0\0"
      "\0\0\0\0\0\0\0\x80"
      "\0\0\0\0\0\0\x08\x40",
      48);
  EXPECT_EQ(Bytes(ReadAll(path.string())), preamble + dict23 + std::string(58, ' ') + "\n" + data);
}

TEST_F(NpyFormat, RoundTripIsBitExact) {
  struct Case {
    int rows, columns;
  };
  // Single rows, single columns and shapes that are not square in both directions would expose
  // rows and columns being swapped, which a square map hides.
  for (Case c : {Case{1, 1}, Case{2, 3}, Case{3, 2}, Case{1, 9}, Case{9, 1}, Case{64, 64}, Case{5, 130}}) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.columns);
    const Matrix<double> m = Awkward(c.rows, c.columns);
    const fs::path path = dir / (what + ".npy");
    ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteNpy(f, m); })) << what;
    Matrix<double> back;
    // The readers return an empty string for success and otherwise the error message, so comparing
    // with "" also prints the reason on failure.
    ASSERT_EQ(ReadNpy(path.string(), back), "") << what;
    ExpectBitIdentical(back, m, what);
  }
}

TEST_F(NpyFormat, NumpyLoadsOurFilesBitForBit) {
  struct Case {
    int rows, columns;
  };
  std::string script = "import numpy\n";
  std::string expected;
  for (Case c : {Case{1, 1}, Case{2, 3}, Case{3, 2}, Case{17, 5}}) {
    const Matrix<double> m = Awkward(c.rows, c.columns);
    const fs::path path = dir / ("n" + std::to_string(c.rows) + "x" + std::to_string(c.columns) + ".npy");
    ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteNpy(f, m); }));
    // allow_pickle=False makes numpy refuse object arrays. The values are viewed as '<u8' and
    // printed as bit patterns, so no decimal rounding can hide a changed bit.
    script += "a = numpy.load('" + path.string() +
              "', allow_pickle=False)\n"
              "print(a.shape, a.dtype.str, a.flags['C_CONTIGUOUS'], ' '.join('%016x' % b for b in "
              "a.reshape(-1).view('<u8')))\n";
    // The line numpy must print for this shape: its tuple, the dtype and the C_CONTIGUOUS flag,
    // which is True because the file stores its rows one after another.
    expected += "(" + std::to_string(c.rows) + ", " + std::to_string(c.columns) + ") <f8 True";
    // The blank goes before each value because the script puts one between the flag and the values
    // and none at the end of the line.
    for (int i = 0; i < m.Count(); ++i) (expected += ' ') += Hex(m.Data()[i]);
    expected += "\n";
  }
  const PythonRun run = RunPython(dir, script);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, expected);
}

TEST_F(NpyFormat, OurReaderLoadsWhatNumpyWrites) {
  // i runs over the cells in C order; each case's values are a function of it.
  using Value = std::function<double(std::int64_t)>;
  const Value thirds = [](std::int64_t i) { return (i - 7) / 3.0; };
  // Computed in double, rounded once to float and widened again, which is what astype('<f4') does
  // to b / 3.0. Dividing in float arithmetic could round differently and fail the bit comparison.
  const Value floatThirds = [](std::int64_t i) { return static_cast<double>(static_cast<float>((i - 7) / 3.0)); };
  const Value shifted = [](std::int64_t i) { return static_cast<double>(i - 7); };
  // For the unsigned types: b starts at -7, which they cannot hold, so those expressions add 7
  // back and the value is the index itself.
  const Value plain = [](std::int64_t i) { return static_cast<double>(i); };
  struct Case {
    const char* name;
    int rows, columns;
    const char* expression;  // numpy, over b = the C-order index grid minus 7
    int version;             // the format version numpy is asked for
    Value expected;
  };
  // Values are picked to expose a wrong type: 65000 as a signed 16-bit number and 4000000000 as a
  // signed 32-bit one would come out negative. Near 2**60 doubles lie 256 apart, so the u8_big
  // cells all round to 2**60 and the expected value rounds in the same way. The names ending in
  // fortran store column by column, and the last two cases ask for format versions 2 and 3.
  const Case cases[] = {
      {"f8", 3, 5, "b / 3.0", 1, thirds},
      {"f8_row", 1, 6, "b / 3.0", 1, thirds},
      {"f8_column", 6, 1, "b / 3.0", 1, thirds},
      {"f4", 4, 3, "(b / 3.0).astype('<f4')", 1, floatThirds},
      {"f8_big", 3, 4, "(b / 3.0).astype('>f8')", 1, thirds},
      {"f4_big", 3, 4, "(b / 3.0).astype('>f4')", 1, floatThirds},
      {"f8_fortran", 3, 5, "numpy.asfortranarray(b / 3.0)", 1, thirds},
      {"f4_big_fortran", 4, 2, "numpy.asfortranarray((b / 3.0).astype('>f4'))", 1, floatThirds},
      {"i1", 3, 4, "b.astype('|i1')", 1, shifted},
      {"u1", 3, 4, "(b + 7).astype('|u1')", 1, plain},
      {"i2", 2, 5, "(b * 1000).astype('<i2')",
       1, [](std::int64_t i) { return (i - 7) * 1000.0; }},
      {"i2_fortran", 2, 5, "numpy.asfortranarray((b * 1000).astype('<i2'))",
       1, [](std::int64_t i) { return (i - 7) * 1000.0; }},
      {"u2", 2, 3, "(b + 7 + 65000).astype('<u2')", 1, [](std::int64_t i) { return i + 65000.0; }},
      {"i4_big", 2, 3, "(b * 100000).astype('>i4')", 1, [](std::int64_t i) { return (i - 7) * 100000.0; }},
      {"u4", 2, 3, "(b + 7 + 4000000000).astype('<u4')", 1, [](std::int64_t i) { return i + 4e9; }},
      {"i8", 2, 3, "(b * 2**40).astype('<i8')", 1, [](std::int64_t i) { return (i - 7) * 1099511627776.0; }},
      {"u8_big", 2, 3, "(b + 7 + 2**60).astype('>u8')", 1,
       [](std::int64_t i) { return static_cast<double>((std::uint64_t{1} << 60) + static_cast<std::uint64_t>(i)); }},
      {"v2", 3, 5, "b / 3.0", 2, thirds},
      {"v3_fortran", 3, 5, "numpy.asfortranarray(b / 3.0)", 3, thirds},
  };
  // write_array is called directly because it takes the format version as an argument, while
  // numpy.save chooses it by itself.
  std::string script =
      "import numpy\n"
      "from numpy.lib import format\n"
      "def save(path, a, version):\n"
      "    with open(path, 'wb') as f:\n"
      "        format.write_array(f, a, version=(version, 0))\n";
  // All files are made by one Python run and read back afterwards in the loop below, because
  // starting an interpreter for each case would be slow. The case name is the only link between
  // the two loops, so it must be unique.
  for (const Case& c : cases)
    script += "b = numpy.arange(" + std::to_string(c.rows * c.columns) + ", dtype=numpy.int64).reshape(" +
              std::to_string(c.rows) + ", " + std::to_string(c.columns) + ") - 7\nsave('" +
              (dir / (std::string(c.name) + ".npy")).string() + "', " + c.expression + ", " +
              std::to_string(c.version) + ")\n";
  const PythonRun run = RunPython(dir, script);
  ASSERT_EQ(run.status, 0) << run.output;

  for (const Case& c : cases) {
    const std::string path = (dir / (std::string(c.name) + ".npy")).string();
    const std::vector<char> bytes = ReadAll(path);
    // Byte 6, read next, is the major version; the size check keeps that index in range if numpy
    // wrote nothing useful.
    ASSERT_GT(bytes.size(), 8u) << c.name;
    EXPECT_EQ(bytes[6], c.version) << c.name << ": numpy wrote another version than the case is about";
    Matrix<double> m;
    ASSERT_EQ(ReadNpy(path, m), "") << c.name;
    ASSERT_EQ(m.Rows(), c.rows) << c.name;
    ASSERT_EQ(m.Columns(), c.columns) << c.name;
    // i is the row-by-row index whatever order the file uses. In f8_fortran the second stored
    // value belongs to row 1, column 0 of 3 x 5, so it has to arrive at index 5 as (5 - 7) / 3.
    for (int i = 0; i < m.Count(); ++i) ASSERT_EQ(Hex(m.Data()[i]), Hex(c.expected(i))) << c.name << " index " << i;
  }
}

// ---------------- .gsf ----------------

TEST_F(GsfFormat, ExactBytesOfSmallFields) {
  struct Case {
    int rows, columns;
    double sizeMm;
    const char* title;
    std::string header;  // with its NUL padding, counted by hand
  };
  // sizeMm is the width, and the cells are square: 2 mm over 4 columns gives 0.5 mm cells, so 2
  // rows are 1 mm high and YReal is 0.001 m. The first header has 105 bytes and 3 NULs; the other
  // two end on a multiple of 4 and still get 4. Line breaks in a title become blanks, since they
  // would otherwise start a new header line.
  const Case cases[] = {
      {2, 4, 2.0, "t",
       std::string("Gwyddion Simple Field 1.0\nXRes = 4\nYRes = 2\nXReal = 0.002\nYReal = 0.001\n"
                   "XYUnits = m\nZUnits = m\nTitle = t\n\0\0\0",
                   108)},
      {3, 3, 100.0, "abcd",
       std::string("Gwyddion Simple Field 1.0\nXRes = 3\nYRes = 3\nXReal = 0.1\nYReal = 0.1\n"
                   "XYUnits = m\nZUnits = m\nTitle = abcd\n\0\0\0\0",
                   108)},
      {1, 5, 0.5, "two\nlines\r",
       std::string("Gwyddion Simple Field 1.0\nXRes = 5\nYRes = 1\nXReal = 0.0005\nYReal = 0.0001\n"
                   "XYUnits = m\nZUnits = m\nTitle = two lines \n\0\0\0\0",
                   120)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GsfHeader(c.rows, c.columns, c.sizeMm, c.title), c.header) << c.title;
    EXPECT_EQ(c.header.size() % 4, 0u) << c.title;
  }

  // 1 m, -0.5 m, … as float32 bit patterns.
  const fs::path path = dir / "a.gsf";
  // Heights are passed in mm and stored in metres. These were chosen to be exact in float32 after
  // the division, so the bytes below involve no rounding.
  const Matrix<double> m = FromValues(2, 4, {1000, -500, 250, 0, 2000, -125, 1500, 3000});
  ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteGsf(f, m, 2.0, "t"); }));
  // Eight floats row by row, lowest byte first, with the length given because of the NULs. -125 mm
  // is -0.125 m, or 0xBE000000, the sixth line.
  const std::string data(
      "\0\0\x80\x3F"
      "\0\0\0\xBF"
      "\0\0\x80\x3E"
      "\0\0\0\0"
      "\0\0\0\x40"
      "\0\0\0\xBE"
      "\0\0\xC0\x3F"
      "\0\0\x40\x40",
      32);
  EXPECT_EQ(Bytes(ReadAll(path.string())), cases[0].header + data);
}

TEST_F(GsfFormat, NumbersIgnoreTheProcessLocale) {
  // With a null locale this only asks for the current one. The string it points to may be
  // overwritten by the next setlocale call, so it is copied before the locale changes.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  // setup.sh installs this locale; without it the test would prove nothing.
  ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "de_DE.UTF-8 locale not installed";
  char probe[16];
  // Formats a number under the new locale, so that the check below can show the decimal comma was
  // in force while the header and the file were made.
  std::snprintf(probe, sizeof probe, "%.2f", 1.25);
  const std::string header = GsfHeader(2, 2, 2.5, "x");
  const fs::path path = dir / "de.gsf";
  const bool written = WriteWith(path, [](std::FILE* f) { return WriteGsf(f, Heights(2, 2), 2.5, "x"); });
  GsfField field;
  // Reading also happens under the German locale: a parser that follows the locale would stop at
  // the dot in 0.0025 and see 0.
  const std::string error = ReadGsf(path.string(), field);
  // Restored before the results are checked. A failing ASSERT returns at once, and would otherwise
  // leave the comma locale to the tests that follow in this process.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_STREQ(probe, "1,25") << "the locale really uses a decimal comma";
  EXPECT_NE(header.find("\nXReal = 0.0025\nYReal = 0.0025\n"), std::string::npos) << header;
  ASSERT_TRUE(written);
  ASSERT_EQ(error, "");
  EXPECT_DOUBLE_EQ(field.widthMm, 2.5);
}

TEST_F(GsfFormat, RoundTripRoundsToFloat32) {
  struct Case {
    int rows, columns;
    double sizeMm;
  };
  // Widths from 0.01 to 150 mm show that the size survives the way to metres and back, and shapes
  // that are not square show that XReal stays tied to the columns.
  for (Case c : {Case{1, 1, 1.0}, Case{2, 3, 0.3}, Case{3, 2, 150.0}, Case{64, 64, 100.0}, Case{7, 130, 12.5}, Case{2, 2, 0.01}}) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.columns);
    const Matrix<double> m = Heights(c.rows, c.columns);
    const fs::path path = dir / (what + ".gsf");
    ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteGsf(f, m, c.sizeMm, "map " + what); })) << what;
    GsfField field;
    ASSERT_EQ(ReadGsf(path.string(), field), "") << what;
    EXPECT_EQ(field.title, "map " + what);
    EXPECT_DOUBLE_EQ(field.widthMm, c.sizeMm) << what;
    ASSERT_EQ(field.values.Rows(), c.rows);
    ASSERT_EQ(field.values.Columns(), c.columns);
    for (int i = 0; i < m.Count(); ++i) {
      const double v = m.Data()[i];
      const double back = field.values.Data()[i];
      // float32 keeps 24 bits: within half a unit in the last place of the metres.
      EXPECT_LE(std::abs(back - v), std::abs(v) * 0x1p-24) << what << " index " << i;
      // Fixes the exact steps too: divide by 1000 in double, round to float, then multiply by 1000
      // in double. Scaling in another order could stay within the bound above and still give other
      // bits.
      EXPECT_EQ(Hex(back), Hex(static_cast<float>(v / 1000.0) * 1000.0)) << what << " index " << i;
    }

    LoadedFracture loaded;
    // 999.0 is a decoy. It would appear as the physical size if the caller's value were preferred
    // to the one in the file.
    ASSERT_EQ(ReadFracture(path.string(), 999.0, loaded), "") << what;
    EXPECT_DOUBLE_EQ(loaded.record.physicalSize, c.sizeMm) << "the file's XReal wins over the caller's size";
    // The record has a single resolution, and for a map that is not square it is the number of
    // columns: 130 for the 7 x 130 case.
    EXPECT_EQ(loaded.record.resolution, c.columns);
    EXPECT_FALSE(loaded.hasParameters);
    EXPECT_FALSE(loaded.hasWalls);
  }
}

TEST_F(GsfFormat, ReaderTakesHeadersWrittenElsewhere) {
  struct Case {
    const char* name;
    std::string header;
    double widthMm;      // 0: none in the file
    double valueScale;   // mm per unit of the stored values
  };
  // Expected widths and scales follow from the units: XReal = 4e-3 in metres is 4 mm, XReal = 5
  // with XYUnits = mm stays 5, and ZUnits = um makes a stored 1 worth 0.001 mm. Without a unit
  // metres are assumed, which gives the scale of 1000. Keys the reader has no use for, such as
  // Date, must not make it fail.
  const Case cases[] = {
      {"any key order, unknown keys",
       "Gwyddion Simple Field 1.0\nTitle = scan 7\nZUnits = m\nYRes = 2\nXOffset = 0.5\nXReal = 4e-3\n"
       "XYUnits = m\nYReal = 2e-3\nXRes = 3\nDate = 2024-01-01\n",
       4.0, 1000.0},
      {"CRLF, blanks around '=', blank line",
       "Gwyddion Simple Field 1.0\r\nXRes=3\r\n\r\n  YRes   =  2\r\nXReal = +0.01\r\n", 10.0, 1000.0},
      {"units in mm and um", "Gwyddion Simple Field 1.0\nXRes = 3\nYRes = 2\nXReal = 5\nXYUnits = mm\nZUnits = um\n",
       5.0, 0.001},
      {"no XReal, no units", "Gwyddion Simple Field 1.0\nXRes = 3\nYRes = 2\n", 0.0, 1000.0},
      {"header already a multiple of 4 (4 NULs)", "Gwyddion Simple Field 1.0\nXRes = 3\nYRes = 2\nZUnits = nm\n",
       0.0, 1e-6},
  };
  // All are sums of a few powers of two and so exact in float32. The only arithmetic left to
  // compare is the multiplication by the unit's scale.
  const std::vector<float> values = {0.5f, -1.25f, 0.0f, 3.0f, -0.0625f, 2.0f};
  for (const Case& c : cases) {
    const fs::path path = dir / "h.gsf";
    WriteBytes(path, Gsf(c.header, values));
    GsfField field;
    ASSERT_EQ(ReadGsf(path.string(), field), "") << c.name;
    EXPECT_DOUBLE_EQ(field.widthMm, c.widthMm) << c.name;
    ASSERT_EQ(field.values.Rows(), 2) << c.name;
    ASSERT_EQ(field.values.Columns(), 3) << c.name;
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(field.values.Data()[i], values[i] * c.valueScale) << c.name;

    LoadedFracture loaded;
    ASSERT_EQ(ReadFracture(path.string(), 42.0, loaded), "") << c.name;
    // The caller's 42 mm is used only when the header has no XReal, which the table marks with a
    // width of 0.
    EXPECT_DOUBLE_EQ(loaded.record.physicalSize, c.widthMm > 0 ? c.widthMm : 42.0) << c.name;
  }
  // Checks the fixture and not the reader: if that header were edited to another length, the case
  // would quietly stop covering the full four bytes of padding.
  EXPECT_EQ(Gsf(cases[4].header, {}).size() - cases[4].header.size(), 4u) << "the last case pads with 4 NULs";
}

// ---------------- .vti ----------------

TEST_F(VtiFormat, StructureAndAppendedOffsets) {
  const Matrix<double> top = Awkward(2, 3), bottom = Heights(2, 3);
  const Matrix<double> aperture = top - bottom;
  const Matrix<double> flow = FromValues(2, 3, {1, 2, 3, 4, 5, 6});
  // The last name contains every kind of character that must be escaped inside the XML attribute
  // checked below: both angle brackets, the ampersand and the quote.
  const VtiArrays arrays = {{"top", &top}, {"bottom", &bottom}, {"aperture", &aperture}, {"q <x&y> \"z\"", &flow}};
  const fs::path path = dir / "f.vti";
  // Values are points at the cell centres, so 0.5 mm cells start at 0.25 mm. Columns come first in
  // the extent: 2 rows by 3 columns is written as 0 2 0 1 0 0.
  ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteVti(f, arrays, 0.5); }));
  const std::string bytes = Bytes(ReadAll(path.string()));

  // 6 doubles behind an 8-byte count: each array takes 56 bytes.
  const std::string head =
      "<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
      "  <ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.25 0.25 0\" Spacing=\"0.5 0.5 0.5\">\n"
      "    <Piece Extent=\"0 2 0 1 0 0\">\n"
      "      <PointData>\n"
      "        <DataArray type=\"Float64\" Name=\"top\" NumberOfComponents=\"1\" format=\"appended\" offset=\"0\"/>\n"
      "        <DataArray type=\"Float64\" Name=\"bottom\" NumberOfComponents=\"1\" format=\"appended\" offset=\"56\"/>\n"
      "        <DataArray type=\"Float64\" Name=\"aperture\" NumberOfComponents=\"1\" format=\"appended\" "
      "offset=\"112\"/>\n"
      "        <DataArray type=\"Float64\" Name=\"q &lt;x&amp;y&gt; &quot;z&quot;\" NumberOfComponents=\"1\" "
      "format=\"appended\" offset=\"168\"/>\n"
      "      </PointData>\n"
      "      <CellData>\n"
      "      </CellData>\n"
      "    </Piece>\n"
      "  </ImageData>\n"
      "  <AppendedData encoding=\"raw\">\n"
      "   _";
  // The head ends with the underscore that marks the start of raw data. Offset 0 is the byte right
  // after it, so head.size() serves as the base for the offsets below.
  ASSERT_EQ(bytes.substr(0, head.size()), head);
  const std::string tail = "\n  </AppendedData>\n</VTKFile>\n";
  ASSERT_EQ(bytes.size(), head.size() + 4 * 56 + tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);

  // Each array found through the offset its DataArray gives.
  std::vector<size_t> offsets;
  // Reads the offsets back from the text. The 8 added to the position is the length of offset="
  // and stoul stops at the closing quote. The check against the next /> makes sure the number
  // belongs to this element and not to a later one.
  for (size_t at = head.find("<DataArray "); at != std::string::npos; at = head.find("<DataArray ", at + 1)) {
    const size_t value = head.find("offset=\"", at) + 8;
    ASSERT_LT(value, head.find("/>", at)) << "every DataArray gives its offset";
    offsets.push_back(std::stoul(head.substr(value)));
  }
  ASSERT_EQ(offsets.size(), arrays.size());
  for (size_t a = 0; a < arrays.size(); ++a) {
    const size_t at = head.size() + offsets[a];
    std::uint64_t count = 0;
    // The count in front of each array is in bytes and not in values: 6 doubles are 48. memcpy is
    // used because nothing aligns the data inside the file.
    std::memcpy(&count, bytes.data() + at, 8);
    EXPECT_EQ(count, 48u) << arrays[a].first;
    Matrix<double> back(2, 3);
    std::memcpy(back.Data(), bytes.data() + at + 8, 48);
    ExpectBitIdentical(back, *arrays[a].second, arrays[a].first);
  }
}

TEST_F(VtiFormat, VtkReaderOpensIt) {
  // 5 rows by 7 columns, so that VTK's dimensions, which name the columns first, must read 7 5 1.
  const Matrix<double> top = Heights(5, 7), bottom = Awkward(5, 7);
  const Matrix<double> flow = FromValues(5, 7, std::vector<double>(35, 0.25));
  const VtiArrays arrays = {{"top", &top}, {"bottom", &bottom}, {"flow <x&y>", &flow}};
  const fs::path path = dir / "f.vti";
  ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteVti(f, arrays, 0.1); }));
  // Spacing, names and values are printed as hex, so the comparison does not depend on how Python
  // prints decimals or on the markup characters in the names. Everything goes into one text that
  // is compared whole.
  const PythonRun run = RunPython(
      dir,
      "import struct\n"
      "from vtkmodules.vtkIOXML import vtkXMLImageDataReader\n"
      "from vtkmodules.util.numpy_support import vtk_to_numpy\n"
      "r = vtkXMLImageDataReader()\n"
      "r.SetFileName('" + path.string() + "')\n"
      "r.Update()\n"
      "image = r.GetOutput()\n"
      "bits = lambda x: '%016x' % struct.unpack('<Q', struct.pack('<d', x))[0]\n"
      "print('dimensions', *image.GetDimensions())\n"
      "print('spacing', *map(bits, image.GetSpacing()))\n"
      "print('origin', *image.GetOrigin())\n"
      "data = image.GetPointData()\n"
      "for i in range(data.GetNumberOfArrays()):\n"
      "    a = data.GetArray(i)\n"
      "    print(data.GetArrayName(i).encode().hex(), a.GetDataTypeAsString(), a.GetNumberOfComponents(),\n"
      "          *('%016x' % b for b in vtk_to_numpy(a).view('<u8')))\n");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string expected = "dimensions 7 5 1\nspacing " + Hex(0.1) + " " + Hex(0.1) + " " + Hex(0.1) +
                         "\norigin 0.05 0.05 0.0\n";
  for (const auto& [name, matrix] : arrays) {
    std::string nameHex;
    // Unsigned, so that a byte above 0x7F would print as two digits. A signed char would be
    // widened to a negative int and overflow the three-byte buffer's two digits.
    for (unsigned char ch : name) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", ch);
      nameHex += two;
    }
    expected += nameHex + " double 1";
    for (int i = 0; i < matrix->Count(); ++i) (expected += ' ') += Hex(matrix->Data()[i]);
    expected += "\n";
  }
  EXPECT_EQ(run.output, expected);
}

TEST_F(VtiFormat, RefusesArraysItCannotDescribe) {
  // wide has six cells like the others, so comparing only the number of cells would not notice
  // that its shape differs.
  const Matrix<double> a = Heights(2, 3), b = Heights(2, 3), wide = Heights(3, 2), empty;
  struct Case {
    const char* name;
    VtiArrays arrays;
    double cellSizeMm;
  };
  // Each case breaks one rule. NaN has a case of its own because every ordered comparison with it
  // is false: a test of the form size <= 0 would let it through.
  const Case cases[] = {
      {"no arrays", {}, 1.0},
      {"null matrix", {{"top", &a}, {"bottom", nullptr}}, 1.0},
      {"empty matrix", {{"top", &empty}}, 1.0},
      {"shapes differ", {{"top", &a}, {"bottom", &wide}}, 1.0},
      {"repeated name", {{"top", &a}, {"top", &b}}, 1.0},
      {"empty name", {{"", &a}}, 1.0},
      {"zero cell size", {{"top", &a}}, 0.0},
      {"NaN cell size", {{"top", &a}}, std::nan("")},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "refused.vti";
    EXPECT_FALSE(WriteWith(path, [&](std::FILE* f) { return WriteVti(f, c.arrays, c.cellSizeMm); })) << c.name;
    // The file exists because it was opened for writing, but it must be empty: the arrays are
    // checked before the first byte goes out, so a refusal leaves no partial file.
    EXPECT_EQ(fs::file_size(path), 0u) << c.name << ": nothing written";
    EXPECT_EQ(VtiHead(c.arrays, c.cellSizeMm), "") << c.name;
  }
}

// ---------------- all writers ----------------

TEST(FieldWriters, ReportAFailedStream) {
  const Matrix<double> m = Heights(64, 64);  // more than stdio buffers: the write itself fails
  const std::pair<const char*, std::function<bool(std::FILE*)>> writers[] = {
      {"npy", [&](std::FILE* f) { return WriteNpy(f, m); }},
      {"gsf", [&](std::FILE* f) { return WriteGsf(f, m, 1.0, "t"); }},
      {"vti", [&](std::FILE* f) { return WriteVti(f, {{"aperture", &m}}, 1.0); }},
  };
  for (const auto& [name, write] : writers) {
    // This device can be opened but fails every write for lack of space, so the writer itself has
    // to notice the error and return false.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr) << "/dev/full is needed to make writes fail";
    EXPECT_FALSE(write(full)) << name;
    std::fclose(full);
  }
}

// ---------------- the .frc record ----------------

TEST(FrcRecord, UnfilledRecord) {
  const FrcRecord p;
  unsigned char bytes[120];
  // Looked at as bytes as well, because the reserved ranges are part of the file format and have
  // to be the same in every file.
  std::memcpy(bytes, &p, 120);
  for (double v : {p.physicalSize, p.standardDeviation, p.anisotropy, p.fractalDimension, p.mismatchLength,
                   p.transitionLength, p.maxMatchingFraction, p.minMatchingFraction})
    EXPECT_EQ(v, -1.0);
  EXPECT_EQ(p.resolution, -1);
  EXPECT_EQ(p.meanAperture, 0.0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0);
  // Two int32 values of -1, at offsets 100 and 104, directly after the resolution at 96.
  for (int i = 100; i < 108; ++i) EXPECT_EQ(bytes[i], 0xff);
  for (int i = 108; i < 120; ++i) EXPECT_EQ(bytes[i], 0);
}

// Every field lands where it belongs, both ways: a value of its own per field.
TEST(FrcRecord, FieldsMapBothWays) {
  GenerationInputs inputs;
  inputs.SetResolution(128);
  inputs.physicalSize = 1.5;
  inputs.standardDeviation = 2.5;
  inputs.anisotropy = 3.5;
  inputs.fractalDimension = 4.5;
  inputs.mismatchLength = 5.5;
  inputs.transitionLength = 6.5;
  inputs.maxMatchingFraction = 7.5;
  inputs.minMatchingFraction = 8.5;
  const FractureStatistics statistics{9.5, 10.5, 11.5};  // mean, top maximum, bottom minimum
  const FrcRecord r = ToFrcRecord(inputs, statistics);
  // Pairs of byte offset and the value expected there. The statistics lie in the record in the
  // reverse of their order in FractureStatistics: bottom minimum at 32, top maximum at 40, mean at
  // 48. Since every value is different, two exchanged fields cannot cancel out.
  const double atOffset[][2] = {{8, 1.5},  {16, 2.5},  {24, 3.5}, {32, 11.5}, {40, 10.5}, {48, 9.5},
                                {56, 4.5}, {64, 5.5}, {72, 6.5}, {80, 7.5},  {88, 8.5}};
  unsigned char bytes[120];
  std::memcpy(bytes, &r, 120);
  for (const auto& [offset, value] : atOffset) {
    double stored;
    std::memcpy(&stored, bytes + static_cast<int>(offset), 8);
    EXPECT_EQ(stored, value) << "offset " << offset;
  }
  std::int32_t words[3];
  // The three integers at 96, 100 and 104: the resolution, then two that stay at -1 whatever the
  // inputs are.
  std::memcpy(words, bytes + 96, 12);
  EXPECT_EQ(words[0], 128);
  EXPECT_EQ(words[1], -1);
  EXPECT_EQ(words[2], -1);
  const FrcRecord unfilled;
  EXPECT_EQ(std::memcmp(bytes, &unfilled, 8), 0) << "leading reserved bytes";
  EXPECT_EQ(std::memcmp(bytes + 108, reinterpret_cast<const unsigned char*>(&unfilled) + 108, 12), 0);

  FractureResult back;
  FromFrcRecord(r, back);
  EXPECT_TRUE(back.inputsKnown);
  EXPECT_EQ(back.physicalSize, 1.5);
  EXPECT_EQ(back.inputs.rows, 128);
  EXPECT_EQ(back.inputs.columns, 128);
  // Goes through the table of member pointers, so an input added to kNumberInputs is compared here
  // without a change to this test.
  for (const NumberInput& n : kNumberInputs) EXPECT_EQ(back.inputs.*n.member, inputs.*n.member) << n.name;
  EXPECT_EQ(std::memcmp(&back.statistics, &statistics, sizeof statistics), 0);
  // The record does not contain the maps, so the result gets an aperture of the matching size
  // before it is turned back into a record.
  back.aperture = Matrix<double>(128, 128);
  const FrcRecord again = ToFrcRecord(back);
  EXPECT_EQ(std::memcmp(&again, &r, sizeof r), 0);

  // A map whose inputs are unknown: the start values with its own size and columns.
  FractureResult map;
  map.physicalSize = 42;
  // Not square, to show which side counts: the resolution expected below is the 5 columns and not
  // the 3 rows.
  map.aperture = Matrix<double>(3, 5);
  GenerationInputs expected;
  expected.physicalSize = 42;
  expected.SetResolution(5);
  const FrcRecord ofMap = ToFrcRecord(map), wanted = ToFrcRecord(expected);
  EXPECT_EQ(std::memcmp(&ofMap, &wanted, sizeof ofMap), 0);
}

// ---------------- readers of our own formats ----------------

TEST(ReferenceFiles, ReadAsWritten) {
  for (const char* name : {"brown64", "kestle64", "vesk64"}) {
    const std::string frc = ReferencePath(std::string(name) + ".frc");
    const std::vector<char> bytes = ReadAll(frc);
    // 1024 bytes up to the blocks and three blocks of 12 + 64 * 64 * 8 = 32780 bytes make 99364.
    // Checking this first also keeps the offsets used below inside the file.
    ASSERT_EQ(bytes.size(), 99364u) << frc << " is missing or changed";
    LoadedFracture loaded;
    // The -1.0 would be refused as a size if it were needed; a .frc brings its own.
    ASSERT_EQ(ReadFracture(frc, -1.0, loaded), "") << name;
    EXPECT_TRUE(loaded.hasParameters);
    EXPECT_TRUE(loaded.hasWalls);
    // Byte 9 is where the record starts, after the four magic characters, the NUL and the int32
    // size.
    EXPECT_EQ(std::memcmp(&loaded.record, bytes.data() + 9, 120), 0) << name << ": the record byte for byte";
    EXPECT_EQ(loaded.record.resolution, 64);
    EXPECT_EQ(loaded.record.physicalSize, 100.0);
    const Matrix<double>* maps[] = {&loaded.top, &loaded.bottom, &loaded.aperture};
    // The blocks follow one another without gaps in the order top, bottom, aperture, and so begin
    // at bytes 1024, 33804 and 66584. ReadMatrixBlock decodes them without the reader under test.
    for (int b = 0; b < 3; ++b)
      ExpectBitIdentical(*maps[b], ReadMatrixBlock(bytes, 1024 + static_cast<size_t>(b) * 32780),
                         std::string(name) + " block " + std::to_string(b));

    const std::string m2d = ReferencePath(std::string(name) + ".raw_top.m2d");
    Matrix<double> raw;
    ASSERT_EQ(ReadM2d(m2d, raw), "") << m2d;
    ExpectBitIdentical(raw, ReadMatrixBlock(ReadAll(m2d)), m2d);
  }
}

// A .frc opened as a fracture knows its inputs, and saved again is the same file.
TEST_F(Readers, ReferenceFilesOpenedAndSavedAgainAreUnchanged) {
  for (const char* name : {"brown64", "kestle64", "vesk64"}) {
    const std::string frc = ReferencePath(std::string(name) + ".frc");
    FractureResult fracture;
    ASSERT_EQ(ReadFracture(frc, -1.0, fracture), "") << name;
    EXPECT_TRUE(fracture.inputsKnown);
    // Known inputs are not the same as a generated fracture: the file has the parameters but not
    // enough to repeat the run.
    EXPECT_FALSE(fracture.Generated()) << "seeds and method are not in the file";
    EXPECT_EQ(fracture.inputs.rows, 64);
    EXPECT_EQ(fracture.physicalSize, 100.0);
    const std::string again = (dir / (std::string(name) + ".frc")).string();
    ASSERT_TRUE(SaveResults(again, SaveFormat::Frc, fracture).empty()) << name;
    // Compares the whole files, so the blanks and reserved bytes must be reproduced as well, not
    // just the values.
    EXPECT_EQ(ReadAll(again), ReadAll(frc)) << name;
  }
}

TEST_F(Readers, OurWritersRoundTrip) {
  const Matrix<double> top = Awkward(3, 3), bottom = Heights(3, 3);
  // Has to be the difference of the two walls, because the reader compares the stored aperture
  // with them and refuses a .frc that disagrees.
  const Matrix<double> aperture = top - bottom;
  FrcRecord p = Parameters(3);
  // Not the mean of these maps, on purpose: a LoadedFracture keeps the record exactly as stored.
  // Only the reading into a FractureResult takes the statistics from the maps.
  p.meanAperture = 0.123;
  const std::string frc = (dir / "a.FRC").string();  // extensions in any case
  ASSERT_EQ(WriteFractureDescription(frc, p, top, bottom, aperture), "");
  LoadedFracture loaded;
  ASSERT_EQ(ReadFracture(frc, 1.0, loaded), "");
  EXPECT_EQ(std::memcmp(&loaded.record, &p, sizeof p), 0);
  ExpectBitIdentical(loaded.top, top, "top");
  ExpectBitIdentical(loaded.bottom, bottom, "bottom");
  ExpectBitIdentical(loaded.aperture, aperture, "aperture");

  const Matrix<double> wide = Awkward(2, 5);
  const std::string m2d = (dir / "w.M2d").string();
  ASSERT_EQ(WriteMatrixFile(wide, m2d), "");
  // loaded still holds the .frc read above. Reading a plain map into it must clear the walls and
  // both flags, and not only replace the aperture.
  ASSERT_EQ(ReadFracture(m2d, 7.5, loaded), "");
  EXPECT_FALSE(loaded.hasParameters);
  EXPECT_FALSE(loaded.hasWalls);
  EXPECT_EQ(loaded.top.Count(), 0);
  EXPECT_EQ(loaded.bottom.Count(), 0);
  ExpectBitIdentical(loaded.aperture, wide, "m2d");
  // What a file without parameters gets: the record of the default inputs, with the caller's size
  // and the map's number of columns put in.
  FrcRecord expected = ToFrcRecord(GenerationInputs{});
  expected.physicalSize = 7.5;
  expected.resolution = 5;
  EXPECT_EQ(std::memcmp(&loaded.record, &expected, sizeof expected), 0);

  const std::string npy = (dir / "w.NPY").string();
  ASSERT_TRUE(WriteWith(npy, [&](std::FILE* f) { return WriteNpy(f, wide); }));
  ASSERT_EQ(ReadFracture(npy, 7.5, loaded), "");
  ExpectBitIdentical(loaded.aperture, wide, "npy");
  EXPECT_EQ(loaded.record.physicalSize, 7.5);
}

// ---------------- malformed input ----------------

TEST_F(MalformedInput, RefusedClearlyWithoutAllocatingTheClaim) {
  // ToFrcRecord gives a usable size, so the NaN is set on the record directly. Comparisons with
  // NaN are false, which makes it the value a simple range check misses.
  FrcRecord nanSize = Parameters(2);
  nanSize.physicalSize = std::nan("");
  const std::string gsfHead = "Gwyddion Simple Field 1.0\nXRes = 2\nYRes = 2\n";
  const std::vector<float> fourFloats = {1e-3f, 2e-3f, 3e-3f, 4e-3f};
  // 14 bytes: 8 of magic and version, the length 0xFFFFFFF0, just under 4 GiB, and the two
  // characters of an empty dict.
  std::string npyShortV2("\x93NUMPY\x02\x00\xF0\xFF\xFF\xFF{}", 14);
  // Cut at 17 bytes, which leaves 10 of preamble and 7 of the dict behind a claimed length of
  // 65535, shown as 64 KiB.
  std::string npyLongV1("\x93NUMPY\x01\x00\xFF\xFF{'descr'", 17);
  struct Case {
    const char* file;
    std::string bytes;
    const char* expected;  // part of the message after "PATH: "
  };
  // Some numbers need care. 65536 x 65536 is 2^32, which wraps to 0 in 32 bits and would then
  // match the count of 0. In nan-fortran.npy the third stored value is row 0, column 1, because
  // columns come first; in nan.npy the same data means row 1, column 0. Three 2 x 2 blocks need
  // 1024 + 3 * 44 = 1156 bytes, and cutting off one double leaves 1148. In disagreeing.frc the
  // walls are 1.5 - 1.0 = 0.5 apart where the aperture says 0.7.
  const Case cases[] = {
      // .npy
      {"magic.npy", Npy(NpyDict("<f8", "(1, 1)"), Doubles({1})).replace(1, 1, "X"), "not a .npy file"},
      {"short.npy", std::string("\x93NUM", 4), "not a .npy file: only 4 bytes"},
      {"version.npy", Npy(NpyDict("<f8", "(1, 1)"), Doubles({1}), 4), ".npy version 4.0 is not supported"},
      {"header-v1-past-end.npy", npyLongV1, "the header is said to be 64 KiB long but the file holds 7 bytes"},
      {"header-v2-past-end.npy", npyShortV2, "the header is said to be 4 GiB long but the file holds 2 bytes"},
      {"truncated.npy", Npy(NpyDict("<f8", "(2, 3)"), Doubles({1, 2, 3, 4, 5})),
       "the header says 2 x 3 float64 (48 bytes) but the file holds 40 bytes of data"},
      {"trailing.npy", Npy(NpyDict("<f4", "(1, 1)"), Doubles({1})),
       "the header says 1 x 1 float32 (4 bytes) but the file holds 8 bytes of data"},
      {"huge.npy", Npy(NpyDict("<f8", "(4096, 4096)"), std::string(1000, '\0')),
       "the header says 4096 x 4096 float64 (128 MiB) but the file holds 1000 bytes of data"},
      {"too-many-cells.npy", Npy(NpyDict("<f8", "(65536, 65536)"), Doubles({1})),
       "the size 65536 x 65536 has more than 2147483647 cells"},
      {"product-overflows.npy", Npy(NpyDict("<f8", "(4294967296, 4294967297)"), Doubles({1})),
       "the size 4294967296 x 4294967297 has more than"},
      {"number-overflows.npy", Npy(NpyDict("<f8", "(99999999999999999999, 1)"), Doubles({1})),
       "a number too large for a size"},
      {"negative.npy", Npy(NpyDict("<f8", "(-2, 3)"), Doubles({1})), "the size -2 x 3 is not positive"},
      {"zero.npy", Npy(NpyDict("<f8", "(0, 3)"), ""), "the size 0 x 3 is not positive"},
      {"3d.npy", Npy(NpyDict("<f8", "(2, 3, 4)"), Doubles({1})), "the shape (2, 3, 4) is 3-D; a map must be 2-D"},
      {"1d.npy", Npy(NpyDict("<f8", "(6,)"), Doubles({1, 2, 3, 4, 5, 6})), "the shape (6,) is 1-D"},
      {"object.npy", Npy(NpyDict("|O", "(1, 1)"), Doubles({1})), "the dtype '|O' holds Python objects"},
      {"complex.npy", Npy(NpyDict("<c16", "(1, 1)"), Doubles({1, 2})), "the dtype '<c16' is not supported"},
      {"half.npy", Npy(NpyDict("<f2", "(1, 1)"), "\0\0"), "the dtype '<f2' is not supported"},
      {"bool.npy", Npy(NpyDict("|b1", "(1, 1)"), "\1"), "the dtype '|b1' is not supported"},
      {"no-order.npy", Npy(NpyDict("|f8", "(1, 1)"), Doubles({1})), "the dtype '|f8' has no byte order"},
      {"structured.npy",
       Npy("{'descr': [('a', '<f8'), ('b', '<i4')], 'fortran_order': False, 'shape': (1, 1), }\n", Doubles({1})),
       "structured dtype"},
      {"unterminated.npy", Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 1),        \n", Doubles({1})),
       "the header dict is not terminated"},
      {"unterminated-string.npy", Npy("{'descr': '<f8, 'fortran_order': False}\n", Doubles({1})),
       "the header dict has 'f' at byte 17 where ',' or '}' should be"},
      {"no-shape.npy", Npy("{'descr': '<f8', 'fortran_order': False}\n", Doubles({1})), "the header has no 'shape'"},
      {"twice.npy", Npy("{'descr': '<f8', 'descr': '<f4', 'fortran_order': False, 'shape': (1, 1)}\n", Doubles({1})),
       "the header gives 'descr' twice"},
      {"fortran-text.npy", Npy(NpyDict("<f8", "(1, 1)", "'no'"), Doubles({1})),
       "fortran_order is not True or False"},
      {"not-a-dict.npy", Npy("['descr']\n", Doubles({1})), "the header is not a dict"},
      {"junk-after.npy", Npy(NpyDict("<f8", "(1, 1)") + "x\n", Doubles({1})), "the header has text after its dict"},
      {"nan.npy", Npy(NpyDict("<f8", "(2, 2)"), Doubles({1, 2, std::nan(""), 4})),
       "the value at row 1, column 0 (from 0) is NaN"},
      {"nan-fortran.npy", Npy(NpyDict("<f8", "(2, 2)", "True"), Doubles({1, 2, std::nan(""), 4})),
       "the value at row 0, column 1 (from 0) is NaN"},
      {"inf-float32.npy", Npy(NpyDict("<f4", "(1, 2)"), std::string("\0\0\0\0\0\0\x80\x7F", 8)),
       "the value at row 0, column 1 (from 0) is infinite"},
      // .m2d
      {"empty.m2d", "", "the file ends inside the matrix block header (0 bytes left of 12)"},
      {"negative.m2d", Block(-2, 3, -6, {}), "the block says -2 x 3: not a size"},
      {"zero.m2d", Block(2, 0, 0, {}), "the block says 2 x 0: not a size"},
      {"count.m2d", Block(2, 3, 5, {1, 2, 3, 4, 5}), "the block says 2 x 3 but a count of 5"},
      {"count-overflow.m2d", Block(65536, 65536, 0, {}), "the block says 65536 x 65536 but a count of 0"},
      {"truncated.m2d", Block(2, 3, 6, {1, 2, 3, 4, 5}),
       "the block says 2 x 3 float64 (48 bytes) but the file holds 40 bytes of data"},
      {"huge.m2d", Block(40000, 40000, 1600000000, {}),
       "the block says 40000 x 40000 float64 (11.9 GiB) but the file holds 0 bytes of data"},
      {"trailing.m2d", Block(1, 1, 1, {1, 2}), "the block says 1 x 1 float64 (8 bytes) but the file holds 16 bytes"},
      {"inf.m2d", Block(1, 3, 3, {1, -HUGE_VAL, 3}), "the value at row 0, column 1 (from 0) is minus infinite"},
      // .frc
      {"magic.frc", Frc(Parameters(1), Block(1, 1) + Block(1, 1) + Block(1, 1), 120, "FCD2"), "not a .frc file"},
      {"tiny.frc", "FCD", "not a .frc file: only 3 bytes"},
      {"record.frc", Frc(Parameters(1), Block(1, 1) + Block(1, 1) + Block(1, 1), 100),
       "the parameter record is said to be 100 bytes, not 120"},
      {"no-blocks.frc", Frc(Parameters(1), "").substr(0, 129), "the file ends at byte 129, before the matrix blocks"},
      {"truncated.frc", Frc(Parameters(2), Block(2, 2) + Block(2, 2) + Block(2, 2)).substr(0, 1024 + 3 * 44 - 8),
       "three 2 x 2 float64 blocks need 1156 bytes but the file holds 1148 bytes"},
      {"huge.frc", Frc(Parameters(40000), Block(40000, 40000, 1600000000, {})),
       "three 40000 x 40000 float64 blocks need 35.8 GiB but the file holds 1 KiB"},
      {"shapes.frc", Frc(Parameters(2), Block(2, 2) + Block(4, 1) + Block(2, 2)),
       "bottom wall: the block is 4 x 1, the top wall 2 x 2"},
      {"bad-block.frc", Frc(Parameters(2), Block(2, 2) + Block(2, 2, 3, {1, 2, 3, 4}) + Block(2, 2)),
       "bottom wall: the block says 2 x 2 but a count of 3"},
      {"resolution.frc", Frc(Parameters(64), Block(2, 2) + Block(2, 2) + Block(2, 2)),
       "the parameter record gives a resolution of 64 but the maps are 2 x 2"},
      {"size.frc", Frc(nanSize, Block(2, 2) + Block(2, 2) + Block(2, 2)),
       "the parameter record gives a physical size of nan mm"},
      {"nan.frc", Frc(Parameters(2), Block(2, 2) + Block(2, 2) + Block(2, 2, 4, {1, 2, 3, std::nan("")})),
       "aperture: the value at row 1, column 1 (from 0) is NaN"},
      {"disagreeing.frc", Frc(Parameters(2), Block(2, 2, 1.5) + Block(2, 2, 1.0) + Block(2, 2, 4, {0.5, 0.5, 0.5, 0.7})),
       "the aperture at row 1, column 1 is 0.7 mm, but the walls there are 0.5 mm apart"},
      // .gsf
      {"magic.gsf", Gsf("Gwyddion Simple Field 2.0\nXRes = 1\nYRes = 1\n", {1}), "not a Gwyddion Simple Field"},
      {"no-nul.gsf", gsfHead, "the header is not ended by a NUL byte"},
      {"no-xres.gsf", Gsf("Gwyddion Simple Field 1.0\nYRes = 2\nXReal = 1\n", fourFloats), "the header has no XRes"},
      {"no-yres.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 2\n", fourFloats), "the header has no YRes"},
      {"xres-text.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = two\nYRes = 2\n", fourFloats),
       "XRes 'two' is not a whole number"},
      {"xres-fraction.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 2.5\nYRes = 2\n", fourFloats),
       "XRes '2.5' is not a whole number"},
      {"xres-zero.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 0\nYRes = 2\n", {}), "the size 2 x 0 is not positive"},
      {"yres-negative.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 2\nYRes = -2\n", {}),
       "the size -2 x 2 is not positive"},
      {"xres-minus-one.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = -1\nYRes = 2\n", {}),
       "the size 2 x -1 is not positive"},
      {"xres-overflow.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 99999999999999999999\nYRes = 2\n", {}),
       "XRes 99999999999999999999 is far too large"},
      {"too-many-cells.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 100000\nYRes = 100000\n", {}),
       "the size 100000 x 100000 has more than 2147483647 cells"},
      {"huge.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 4096\nYRes = 4096\n", fourFloats),
       "the header says 4096 x 4096 float32 (64 MiB) but the file holds 16 bytes of data"},
      {"truncated.gsf", Gsf(gsfHead, {1e-3f, 2e-3f, 3e-3f}),
       "the header says 2 x 2 float32 (16 bytes) but the file holds 12 bytes of data"},
      {"xreal-comma.gsf", Gsf(gsfHead + "XReal = 0,1\n", fourFloats), "XReal '0,1' is not a positive number"},
      {"xreal-zero.gsf", Gsf(gsfHead + "XReal = 0\n", fourFloats), "XReal '0' is not a positive number"},
      {"units.gsf", Gsf(gsfHead + "ZUnits = V\n", fourFloats), "ZUnits 'V' is not a length unit"},
      {"line.gsf", Gsf(gsfHead + "just words\n", fourFloats), "the header line \"just words\" is not \"key = value\""},
      {"padding.gsf", gsfHead + std::string("\0X\0\0", 4) + std::string(16, '\0'),
       "the header's padding after its NUL holds other bytes"},
      {"nan.gsf", Gsf(gsfHead, {1e-3f, std::nanf(""), 3e-3f, 4e-3f}), "the value at row 0, column 1 (from 0) is NaN"},
      // dispatch
      {"table.txt", "1 2 3", "the extension \".txt\" is not one of .frc, .m2d, .npy, .gsf"},
      {"noextension", "1 2 3", "the extension \"\" is not one of"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.file).string();
    WriteBytes(path, c.bytes);
    LoadedFracture out;
    out.aperture = FromValues(1, 1, {42.0});  // must survive a failed read
    // Reset after the fixture has been written and out has been filled, so that only the read is
    // measured.
    largestAllocation = 0;
    const std::string error = ReadFracture(path, 10.0, out);
    // Copied before the checks, because building their messages allocates too.
    const std::size_t largest = largestAllocation;
    // rfind with start 0 can only match at the beginning, so this asks whether the message starts
    // with the path.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << c.file << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.file << ":\n  got      " << error
                                                         << "\n  expected " << c.expected;
    // Leaves room for ordinary buffers and messages while staying far below claims such as the 128
    // MiB of huge.npy or the 64 MiB of huge.gsf.
    EXPECT_LT(largest, 128u * 1024) << c.file << ": allocated " << largest << " bytes";
    // Asserted before the element is read, since a failed read that had emptied the matrix would
    // make the next line index outside it.
    ASSERT_EQ(out.aperture.Count(), 1) << c.file;
    EXPECT_EQ(out.aperture(0, 0), 42.0) << c.file;
  }
}

TEST_F(MalformedInput, PathsThatAreNotReadableFiles) {
  // The folder carries a known extension, so the choice of reader succeeds and the refusal has to
  // come from looking at the path itself.
  fs::create_directories(dir / "folder.npy");
  // A valid file, so that in its two cases the physical size is the only thing left to object to.
  WriteBytes(dir / "ok.npy", Npy(NpyDict("<f8", "(1, 1)"), Doubles({1})));
  struct Case {
    std::string path;
    double physicalSizeMm;
    const char* expected;
  };
  const Case cases[] = {
      {(dir / "missing.frc").string(), 1.0, "cannot open: No such file or directory"},
      {(dir / "folder.npy").string(), 1.0, "not a regular file"},
      {(dir / "ok.npy").string(), 0.0, "the file gives no physical size and the one given (0 mm) is not positive"},
      {(dir / "ok.npy").string(), std::nan(""), "the file gives no physical size and the one given (nan mm) is not positive"},
  };
  for (const Case& c : cases) {
    LoadedFracture out;
    const std::string error = ReadFracture(c.path, c.physicalSizeMm, out);
    // The whole message is compared here and not a part of it, so nothing may follow the expected
    // text.
    EXPECT_EQ(error, c.path + ": " + c.expected);
  }
  Matrix<double> m;
  // The reader for a single format must give the same refusal as ReadFracture, since it can be
  // called directly.
  EXPECT_EQ(ReadNpy((dir / "folder.npy").string(), m), (dir / "folder.npy").string() + ": not a regular file");
}

TEST_F(MalformedInput, EveryTruncationAndByteChangeIsHandled) {
  // Valid small files; cut short anywhere they must be refused, and with any
  // one byte changed they are read or refused, never more than their size allocated.
  const std::vector<float> gsfValues = {1e-3f, -2e-3f, 3e-3f, 4e-3f, 5e-3f, 6e-3f};
  struct Case {
    const char* file;
    std::string bytes;
  };
  // Each format once, with .npy twice: f.npy is version 2, big-endian int16 and in Fortran order,
  // so its header length field, byte swapping and reordering are all exercised. The .frc walls of
  // 1.5 and 1.0 fit the default aperture of 0.5.
  const Case cases[] = {
      {"c.npy", Npy(NpyDict("<f8", "(2, 3)"), Doubles({1, 2, 3, 4, 5, 6}))},
      {"f.npy", Npy(NpyDict(">i2", "(3, 2)", "True"), std::string("\0\1\0\2\0\3\0\4\0\5\0\6", 12), 2)},
      {"g.gsf", Gsf("Gwyddion Simple Field 1.0\nXRes = 3\nYRes = 2\nXReal = 1e-3\nZUnits = m\n", gsfValues)},
      {"b.m2d", Block(2, 3, 6, {1, 2, 3, 4, 5, 6})},
      {"a.frc", Frc(Parameters(2), Block(2, 2, 1.5) + Block(2, 2, 1.0) + Block(2, 2))},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.file).string();
    LoadedFracture out;
    WriteBytes(path, c.bytes);
    // The control: if the whole file were already refused, the refusals of its shortened forms
    // would show nothing.
    ASSERT_EQ(ReadFracture(path, 1.0, out), "") << c.file << ": the uncut file is valid";
    for (size_t length = 0; length < c.bytes.size(); ++length) {
      // The record ends at byte 129, so some cuts within the blanks are still tried before the
      // skip begins. The other fixtures are shorter than 160 bytes and are not affected.
      if (length > 160 && length < 1024) continue;  // the .frc's blanks
      WriteBytes(path, c.bytes.substr(0, length));
      const std::string error = ReadFracture(path, 1.0, out);
      ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << c.file << " cut to " << length << " bytes: " << error;
    }
    for (size_t at = 0; at < c.bytes.size(); ++at) {
      if (at > 160 && at < 1024) continue;
      // Unsigned, so that original + 1 lies between 1 and 256; 256 becomes 0 when it is cast back
      // to a char.
      const auto original = static_cast<unsigned char>(c.bytes[at]);
      // Besides the extremes, a flipped low bit and the next value give near misses, such as '2'
      // turning into '3' in a shape. '9' makes sizes larger and '-' makes them negative, which
      // aims at the checks on the header's numbers.
      for (int value : {0x00, 0xFF, original ^ 0x01, original + 1, int{'9'}, int{'-'}}) {
        std::string changed = c.bytes;
        changed[at] = static_cast<char>(value);
        WriteBytes(path, changed);
        // Set after the changed file is written, so the copies made for the fixture are not
        // counted.
        largestAllocation = 0;
        const std::string error = ReadFracture(path, 1.0, out);
        const std::size_t largest = largestAllocation;
        // Either result is fine, as a changed data byte often leaves a valid file. A refusal must
        // still be a proper message that begins with the path.
        ASSERT_TRUE(error.empty() || error.rfind(path + ": ", 0) == 0) << c.file << " byte " << at << ": " << error;
        // The largest fixture is the .frc with 1156 bytes, so 64 KiB covers normal buffers but not
        // an allocation sized by a header inflated well beyond its file.
        ASSERT_LT(largest, 64u * 1024) << c.file << " byte " << at << " = " << value << ": " << error;
      }
    }
  }
}

// A .frc's statistics are taken from its maps, whatever its record says.
TEST_F(MalformedInput, FrcStatisticsComeFromTheMaps) {
  // Three statistics that cannot come from the maps below: a NaN mean, and a maximum and a minimum
  // far from any cell. The NaN must not make the reader refuse the file either.
  FrcRecord record = Parameters(2);
  record.meanAperture = std::nan("");
  record.topMaximum = 99.0;
  record.bottomMinimum = -7.0;
  const std::string path = (dir / "stats.frc").string();
  // The aperture averages (0.5 + 0.5 + 0.6 + 0.5) / 4 = 0.525. In doubles 1.6 - 1.0 is not exactly
  // 0.6, so the file also shows that the comparison with the walls allows for rounding.
  WriteBytes(path, Frc(record, Block(2, 2, 4, {1.5, 1.5, 1.6, 1.5}) + Block(2, 2, 1.0) +
                                   Block(2, 2, 4, {0.5, 0.5, 0.6, 0.5})));
  FractureResult f;
  ASSERT_EQ(ReadFracture(path, 1.0, f), "");
  // The mean is a rounded sum and is compared with a small tolerance. The maximum and minimum are
  // copies of single cells and must match exactly.
  EXPECT_DOUBLE_EQ(f.statistics.meanAperture, 0.525);
  EXPECT_EQ(f.statistics.topMaximum, 1.6);
  EXPECT_EQ(f.statistics.bottomMinimum, 1.0);
}
