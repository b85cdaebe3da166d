// The walls as closed solids in binary STL and the void between them as
// voxels in a .vti: files parsed by readers written here from the formats'
// layouts; meshes checked for closure, orientation, flat triangles and the
// volume they enclose against the volume the heights give; voxels against
// their rule evaluated voxel by voxel; refusals made before anything is
// allocated or written; the save's files replaced together or not at all;
// both files opened by VTK's own readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "export/SaveResults.h"
#include "export/StlFormat.h"
#include "export/VoxelFormat.h"
#include "export/VtiFormat.h"
#include "test_support.h"

// The largest single allocation since the last reset, so that refusals can
// show that nothing was allocated for what they refuse; and a ceiling above
// which allocations fail, to make memory run out on purpose.
namespace {
// Writes walls as STL solids and the void as voxels, reads the files back with small parsers of
// its own and compares them with geometry worked out again here. ReadStl hands its triangles to
// ExpectSolid, which takes base and volume from Expect; ReadVoxelVti returns raw voxels to be
// matched with OpenByRule. The later tests run the same checks on what SaveResults leaves in a
// folder, including saves that must fail. The two allocation counters are shared by the whole
// process through the replaced operator new, so a test resets the first just before the call it
// measures and puts the second back right after.
std::atomic<std::size_t> largestAllocation{0};
// SIZE_MAX stands for no ceiling. A lowered value applies to the test framework's own allocations
// too, so it must be raised again before anything large is built.
std::atomic<std::size_t> allocationCeiling{SIZE_MAX};

// Raises the maximum without a lock. When the exchange fails, seen is reloaded with the current
// value: with seen 100 and n 300, if another thread stores 500 first, the exchange fails, seen
// becomes 500 and the loop ends without lowering it. Relaxed order is enough, as the number guards
// no other data.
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
  // Noted before the ceiling is tested, so a request that is then turned down still counts as an
  // attempt to allocate.
  NoteAllocation(n);
  if (n > allocationCeiling.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would read as memory running out, while operator new must
  // return a distinct pointer even for zero bytes. One byte is asked for instead.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the single ones, so size and ceiling are dealt with in one place.
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow form must obey the ceiling as well, reporting it by null because it may not throw;
// library code that tries for a buffer this way would otherwise slip past the limit.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  NoteAllocation(n);
  if (n > allocationCeiling.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
// Memory now comes from malloc, so the matching forms of delete have to be replaced together and
// end in free. Leaving one to the library would pair its release with the wrong allocator.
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


// One factor is widened before the product, so the number of values is computed in size_t and not
// in int.
Matrix<double> Constant(int rows, int columns, double value) {
  return FromValues(rows, columns, std::vector<double>(static_cast<size_t>(rows) * columns, value));
}

// The engine is seeded from the argument, so the same call gives the same matrix again within a
// build. Values lie in [low, high).
Matrix<double> Random(int rows, int columns, double low, double high, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(low, high);
  Matrix<double> m(rows, columns);
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = uniform(engine);
  return m;
}

// Built from a range and not from a C string, so zero bytes in binary files are kept.
std::string Bytes(const fs::path& path) {
  const std::vector<char> bytes = ReadAll(path.string());
  return std::string(bytes.begin(), bytes.end());
}



// ---- binary STL, read from its layout ----

using Vertex = std::array<float, 3>;

// One record takes 12 bytes of normal, 36 of corners and 2 of attribute, 50 in the file. The
// struct is padded to a larger size in memory, so records are decoded field by field and not
// copied over it.
struct Triangle {
  Vertex normal;
  std::array<Vertex, 3> v;
  std::uint16_t attribute;
};

// The count is what the file claims and the vector what was read, kept apart so that a
// disagreement can be seen.
struct Stl {
  std::string header;  // 80 bytes
  std::uint32_t count = 0;
  std::vector<Triangle> triangles;
};

// Shifts put the bytes together in file order whatever the machine's own order is. The cast comes
// before the shift because a plain byte would be promoted to int, where a top byte of 128 or more
// shifted by 24 does not fit.
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float LeFloat(const unsigned char* p) { return std::bit_cast<float>(Le32(p)); }

// Fails the test, returning what it has, when the size does not match the count.
Stl ReadStl(const fs::path& path) {
  const std::string bytes = Bytes(path);
  Stl stl;
  EXPECT_GE(bytes.size(), 84u) << path;
  if (bytes.size() < 84) return stl;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  stl.header = bytes.substr(0, 80);
  stl.count = Le32(p + 80);
  // The fixed part is 80 bytes of header and 4 of count. A 2 x 2 wall has 14 triangles, hence 84 +
  // 50 * 14 = 784 bytes. The product is taken in 64 bits, as a count near 2^32 times 50 would wrap
  // in 32.
  EXPECT_EQ(bytes.size(), 84 + 50 * static_cast<std::uint64_t>(stl.count)) << path;
  // Leaving here keeps the loop below from reading past the end of a short file.
  if (bytes.size() != 84 + 50 * static_cast<std::uint64_t>(stl.count)) return stl;
  for (std::uint32_t t = 0; t < stl.count; ++t) {
    const unsigned char* at = p + 84 + 50 * static_cast<size_t>(t);
    Triangle tri;
    for (int k = 0; k < 3; ++k) tri.normal[k] = LeFloat(at + 4 * k);
    // The corners follow the 12 bytes of the normal. The last coordinate starts at 12 + 24 + 8 =
    // 44, so the attribute sits at 48 and 49.
    for (int v = 0; v < 3; ++v)
      for (int k = 0; k < 3; ++k) tri.v[v][k] = LeFloat(at + 12 + 12 * v + 4 * k);
    tri.attribute = static_cast<std::uint16_t>(at[48] | at[49] << 8);
    stl.triangles.push_back(tri);
  }
  return stl;
}

// Coordinates are widened before they are subtracted, so the differences of close floats are not
// rounded to float. The result points along the right-hand normal of a, b, c and is twice the
// triangle's area long.
std::array<double, 3> Cross(const Vertex& a, const Vertex& b, const Vertex& c) {
  const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
  const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

// The solid the writer is meant to make of `heights`: its base plane and
// the volume between it and the surface, square by square over the two
// triangles of each grid square (split from (i, j) to (i + 1, j + 1)).
struct ExpectedSolid {
  // Kept as a float because it is compared for equality with coordinates that the file holds as
  // float32.
  float base;
  double volume;
};

ExpectedSolid Expect(const Matrix<double>& h, double d, bool top, double thickness) {
  double lowest = h.Data()[0], highest = h.Data()[0];
  for (int i = 0; i < h.Count(); ++i) {
    lowest = std::min(lowest, h.Data()[i]);
    highest = std::max(highest, h.Data()[i]);
  }
  // The base lies beyond the wall's furthest point, above a top wall and below a bottom one, so
  // for a positive thickness the depth is nowhere less than it. The absolute value in depth serves
  // both directions.
  const double base = top ? highest + thickness : lowest - thickness;
  auto depth = [&](int r, int c) { return std::fabs(h(r, c) - base); };
  double volume = 0;
  for (int r = 0; r + 1 < h.Rows(); ++r)
    for (int c = 0; c + 1 < h.Columns(); ++c)
      volume += d * d / 2 *
                ((depth(r, c) + depth(r, c + 1) + depth(r + 1, c + 1)) / 3 +
                 (depth(r, c) + depth(r + 1, c + 1) + depth(r + 1, c)) / 3);
  return {static_cast<float>(base), volume};
}

// Every property a slicer relies on, and the solid's place and volume.
void ExpectSolid(const Stl& stl, const Matrix<double>& h, double d, bool top, double thickness) {
  // The assertion leaves this function when reading stopped early, so the geometry of a partial
  // list is not judged.
  ASSERT_EQ(stl.triangles.size(), stl.count);
  EXPECT_NE(stl.header.substr(0, 5), "solid") << "readers would take the file for text";
  const ExpectedSolid expected = Expect(h, d, top, thickness);

  // Vertices by value (+0.0f folds -0 into 0), edges by vertex numbers.
  std::map<Vertex, int> numbers;
  // Gives equal vertices one number. emplace leaves an existing entry alone and returns it; a new
  // vertex gets the map's size before insertion, so numbers run from 0 without gaps. The vertex is
  // taken by value because its zeros are changed.
  auto number = [&](Vertex v) {
    for (float& x : v) x += 0.0f;
    return numbers.emplace(v, static_cast<int>(numbers.size())).first->second;
  };
  // Counts how often an edge is run in each direction. Triangles (0, 1, 2) and (0, 2, 3) share an
  // edge as 2 to 0 in the first and 0 to 2 in the second, which is the pairing looked for below.
  std::map<std::pair<int, int>, int> directed;
  double volume = 0;
  int flat = 0, badNormals = 0, attributes = 0;
  for (const Triangle& t : stl.triangles) {
    const int a = number(t.v[0]), b = number(t.v[1]), c = number(t.v[2]);
    ++directed[{a, b}];
    ++directed[{b, c}];
    ++directed[{c, a}];
    // Twice the area vector of the triangle. That factor is why the volume term further down
    // divides by 6 and not by 3.
    const auto n = Cross(t.v[0], t.v[1], t.v[2]);
    const double area2 = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Written as a negation so that an area of NaN counts as flat too. Comparing the numbers also
    // catches two corners that coincide. The edges were counted already, so a flat triangle still
    // takes part in the closure check.
    if (!(area2 > 0) || a == b || b == c || c == a) {
      ++flat;
      continue;
    }
    const double length = std::sqrt(double(t.normal[0]) * t.normal[0] + double(t.normal[1]) * t.normal[1] +
                                     double(t.normal[2]) * t.normal[2]);
    // The cross product divided by its length is a unit vector, so with a stored normal of length
    // 1 this is the cosine between the two. It is near 1 when they agree and near -1 when the
    // winding is reversed.
    const double agree = (n[0] * t.normal[0] + n[1] * t.normal[1] + n[2] * t.normal[2]) / area2;
    if (!(std::fabs(length - 1) < 1e-6 && agree > 1 - 1e-6)) ++badNormals;
    if (t.attribute != 0) ++attributes;
    // Divergence theorem: each triangle's cone to the origin.
    volume += (double(t.v[0][0]) * n[0] + double(t.v[0][1]) * n[1] + double(t.v[0][2]) * n[2]) / 6;
  }
  EXPECT_EQ(flat, 0) << "triangles of no area";
  EXPECT_EQ(badNormals, 0) << "normals that are not the unit normal of the winding";
  EXPECT_EQ(attributes, 0);

  // Closed and consistently oriented: each edge run once each way.
  int unpaired = 0;
  for (const auto& [edge, count] : directed) {
    // A count above 1 means two triangles run the edge the same way; a missing reverse means a
    // hole or a flipped neighbour. Either makes the edge unpaired.
    const auto back = directed.find({edge.second, edge.first});
    if (count != 1 || back == directed.end() || back->second != 1) ++unpaired;
  }
  EXPECT_EQ(unpaired, 0) << "edges not shared by exactly two triangles running opposite ways";

  // Outward normals make the enclosed volume positive.
  EXPECT_GT(volume, 0);
  // The tolerance is relative and leaves room for vertices rounded to float32, while the expected
  // volume is summed from the heights as doubles.
  EXPECT_NEAR(volume, expected.volume, 1e-5 * expected.volume);

  // Every grid point is a vertex where it belongs; every other vertex lies in
  // the base plane, within the map.
  std::set<Vertex> grid;
  for (int r = 0; r < h.Rows(); ++r)
    for (int c = 0; c < h.Columns(); ++c) {
      // Computed in double and rounded once to float, then folded as in number(), because the
      // lookup below asks for exactly equal values.
      const Vertex v{static_cast<float>((c + 0.5) * d) + 0.0f, static_cast<float>((r + 0.5) * d) + 0.0f,
                     static_cast<float>(h(r, c)) + 0.0f};
      grid.insert(v);
      EXPECT_TRUE(numbers.count(v)) << "grid point at row " << r << ", column " << c;
    }
  // The grid points at the cells' centres: the map spans 0 .. columns d.
  const float xMin = static_cast<float>(0.5 * d), yMin = xMin;
  // For 6 columns and d 0.25 the surface runs from 0.125 to 1.375, half a cell inside the map on
  // either side.
  const float xMax = static_cast<float>((h.Columns() - 0.5) * d), yMax = static_cast<float>((h.Rows() - 0.5) * d);
  int stray = 0;
  for (const auto& [v, n] : numbers)
    if (!grid.count(v) && !(v[2] == expected.base && v[0] >= xMin && v[0] <= xMax && v[1] >= yMin && v[1] <= yMax))
      ++stray;
  EXPECT_EQ(stray, 0) << "vertices off the surface and off the base " << expected.base;
}

// ---- voxels by their rule, and the .vti read from its layout ----

std::vector<std::uint8_t> OpenByRule(const Matrix<double>& top, const Matrix<double>& bottom, double h,
                                     std::int64_t* layersOut = nullptr) {
  // The grid starts at the lowest point of the bottom wall and has to reach the highest of the top
  // one. One index runs over both matrices, so they must have the same shape.
  double z0 = bottom.Data()[0], highest = top.Data()[0];
  for (int i = 0; i < top.Count(); ++i) {
    z0 = std::min(z0, bottom.Data()[i]);
    highest = std::max(highest, top.Data()[i]);
  }
  // Rounded up so that the last layer reaches the highest point, and at least 1 so that walls in
  // contact still give a grid. Tops 1 and 3 over a bottom at 0 with h 1 give 3 layers with centres
  // 0.5, 1.5 and 2.5: one is open in the first column and three in the second, 4 in all.
  const auto layers = static_cast<std::int64_t>(std::max(1.0, std::ceil((highest - z0) / h)));
  if (layersOut) *layersOut = layers;
  std::vector<std::uint8_t> open;
  // Layers are outermost and columns innermost, the order in which image data is stored: x
  // fastest, then y, then z. The expected bytes can so be compared with the file's directly.
  for (std::int64_t k = 0; k < layers; ++k)
    for (int r = 0; r < top.Rows(); ++r)
      for (int c = 0; c < top.Columns(); ++c) {
        // Worked out from k each time and not by adding h, so rounding does not pile up over many
        // layers. Results are compared voxel by voxel, so the rounding of this expression is part
        // of the rule.
        const double centre = z0 + (static_cast<double>(k) + 0.5) * h;
        // Both comparisons are strict: a centre exactly on a wall is closed, and where the walls
        // cross nothing can satisfy both.
        open.push_back(bottom(r, c) < centre && centre < top(r, c));
      }
  return open;
}

// The value of attribute `name` in the first element that starts with `element`.
std::string Attribute(const std::string& xml, const std::string& element, const std::string& name) {
  const size_t at = xml.find(element);
  // What is missing comes back as readable text, so the caller's comparison fails and shows which
  // element or attribute was not found.
  if (at == std::string::npos) return "<no " + element + ">";
  const size_t close = xml.find('>', at);
  // The leading space keeps "type" from matching the end of "header_type". A match beyond the
  // closing bracket belongs to another element and is rejected on the next line.
  const size_t key = xml.find(" " + name + "=\"", at);
  if (key == std::string::npos || key > close) return "<no " + name + ">";
  // The 3 covers the space, the equals sign and the opening quote around the name.
  const size_t value = key + name.size() + 3;
  return xml.substr(value, xml.find('"', value) - value);
}

std::vector<double> Numbers(const std::string& text) {
  std::vector<double> out;
  const char* p = text.c_str();
  for (char* end; *p; p = end) {
    out.push_back(std::strtod(p, &end));
    // strtod leaves end at p when it cannot read a number. Without this exit the loop would stay
    // on the same character for ever; the unreadable text has by then added a 0 to the list.
    if (end == p) break;
  }
  return out;
}

// Checks the .vti against the shape and returns the voxels it holds.
std::string ReadVoxelVti(const fs::path& path, const VoxelShape& shape, double cellSize) {
  const std::string bytes = Bytes(path);
  // The underscore marks where appended raw data begin: offsets count from the byte after it, so
  // it belongs to the head here.
  const std::string start = "<AppendedData encoding=\"raw\">\n   _";
  const size_t data = bytes.find(start);
  EXPECT_NE(data, std::string::npos);
  if (data == std::string::npos) return {};
  const std::string head = bytes.substr(0, data + start.size());
  EXPECT_EQ(head.substr(0, 22), "<?xml version=\"1.0\"?>\n");
  EXPECT_EQ(Attribute(head, "<VTKFile ", "type"), "ImageData");
  EXPECT_EQ(Attribute(head, "<VTKFile ", "byte_order"), "LittleEndian");
  EXPECT_EQ(Attribute(head, "<VTKFile ", "header_type"), "UInt64");
  // Extents number points and not cells, so 3 columns of voxels run from 0 to 3.
  const std::string extent = "0 " + std::to_string(shape.columns) + " 0 " + std::to_string(shape.rows) + " 0 " +
                             std::to_string(shape.layers);
  EXPECT_EQ(Attribute(head, "<ImageData ", "WholeExtent"), extent);
  EXPECT_EQ(Attribute(head, "<Piece ", "Extent"), extent);
  // Origin and spacing are compared as doubles with no tolerance, so their text must carry enough
  // digits to restore the exact values.
  EXPECT_EQ(Numbers(Attribute(head, "<ImageData ", "Origin")), (std::vector<double>{0, 0, shape.z0}));
  EXPECT_EQ(Numbers(Attribute(head, "<ImageData ", "Spacing")),
            (std::vector<double>{cellSize, cellSize, shape.voxelSize}));
  const size_t cellData = head.find("<CellData");
  const size_t array = head.find("<DataArray ");
  // The array has to stand between the opening and closing CellData tags. As point data it would
  // need one value more along each axis.
  EXPECT_LT(cellData, array) << "the voxels are cell data";
  EXPECT_LT(array, head.find("</CellData>"));
  EXPECT_EQ(head.find("<DataArray ", array + 1), std::string::npos) << "one array";
  EXPECT_EQ(Attribute(head, "<DataArray ", "type"), "UInt8");
  EXPECT_EQ(Attribute(head, "<DataArray ", "Name"), "void");
  EXPECT_EQ(Attribute(head, "<DataArray ", "NumberOfComponents"), "1");
  EXPECT_EQ(Attribute(head, "<DataArray ", "format"), "appended");
  EXPECT_EQ(Attribute(head, "<DataArray ", "offset"), "0");

  const std::string tail = "\n  </AppendedData>\n</VTKFile>\n";
  const std::uint64_t count = shape.Count();
  // After the head come an 8-byte length, one byte per voxel and the closing tags, with nothing
  // between them. The early return that follows keeps the cuts below within the file.
  EXPECT_EQ(bytes.size(), head.size() + 8 + count + tail.size());
  if (bytes.size() != head.size() + 8 + count + tail.size()) return {};
  std::uint64_t length = 0;
  // Goes from the last byte to the first because the length is little-endian: each step moves what
  // was read up by 8 bits and puts the lower byte in.
  for (int b = 7; b >= 0; --b) length = length << 8 | static_cast<unsigned char>(bytes[head.size() + b]);
  EXPECT_EQ(length, count);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  return bytes.substr(head.size() + 8, count);
}

// The bytes stay 0 and 1 and do not become digits, to match what ReadVoxelVti cuts out of the
// file.
std::string AsText(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A fresh folder per test.
class SolidsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name keep runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("quarvel-solids-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder under the same name, and the tests list the
    // folder's whole contents.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

using StlSolid = SolidsTest;
using Voxels = SolidsTest;
using SolidsSave = SolidsTest;

}  // namespace

// ---------------- binary STL ----------------

TEST_F(StlSolid, ClosedOutwardSolidsOfTheVolumeTheHeightsGive) {
  // A single high point makes steep triangles around it, which tries the normals and the area
  // check where heights change most within one cell.
  Matrix<double> spike = Constant(7, 7, 0.0);
  spike(3, 3) = 40.0;
  Matrix<double> ridge = Constant(6, 5, -2.0);  // flat along every side, a ridge inside
  for (int r = 1; r < 5; ++r) ridge(r, 2) = 1.5;
  struct Case {
    const char* name;
    Matrix<double> heights;
    double cellSize, thickness;
  };
  const Case cases[] = {
      {"flat", Constant(5, 6, 1.25), 0.5, 5.0},
      {"random rough", Random(12, 9, -3.0, 3.0, 7), 0.37, 2.0},
      {"single spike", spike, 1.0, 0.5},
      {"2 x 2", FromValues(2, 2, {0.1, -0.2, 0.3, 0.05}), 2.0, 1.0},
      {"rectangular 3 x 7", Random(3, 7, 10.0, 11.0, 3), 0.25, 5.0},
      {"7 x 3", Random(7, 3, -0.5, 0.5, 4), 0.1, 0.01},
      {"flat sides, ridge inside", ridge, 0.2, 3.0},
  };
  for (const Case& c : cases)
    for (const bool top : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (top ? ", top wall" : ", bottom wall"));
      const fs::path path = dir / "wall.stl";
      ASSERT_TRUE(
          WriteWith(path, [&](std::FILE* f) { return WriteStlWall(f, c.heights, c.cellSize, top, c.thickness); }));
      const Stl stl = ReadStl(path);
      EXPECT_EQ(stl.count, StlTriangleCount(c.heights.Rows(), c.heights.Columns()));
      ExpectSolid(stl, c.heights, c.cellSize, top, c.thickness);
    }
}

TEST(StlCount, KnownCountsAndTheFormatsLimit) {
  struct Case {
    int rows, columns;
    std::uint64_t triangles;  // 0: refused
  };
  // With a = rows - 1 and b = columns - 1, the surface takes 2ab triangles, the sides two for each
  // of the 2(a + b) border edges and the base one for each. For 46338 points a side, a = 46337
  // gives 2 * 46337^2 + 12 * 46337 = 4294791182; one point more gives 4294976544, past the
  // 4294967295 that the 32-bit count can hold.
  const Case cases[] = {
      {2, 2, 14},                     // 2 on the surface, 8 on the sides, 4 in the base
      {3, 7, 72},                     // 24 + 2 * 16 + 16
      {46338, 46338, 4294791182u},    // the largest square grid under 2^32
      {46339, 46339, 0},
      {2, INT_MAX, 0},
      {1, 5, 0},
      {5, 1, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
    if (c.triangles > 0) {
      EXPECT_EQ(StlTriangleCount(c.rows, c.columns), c.triangles);
    } else {
      EXPECT_THROW(StlTriangleCount(c.rows, c.columns), std::invalid_argument);
    }
  }
}

TEST_F(StlSolid, RefusedWallsWriteNothing) {
  const Matrix<double> good = Random(4, 5, -1.0, 1.0, 1);
  Matrix<double> nan = good, inf = good, huge = good;
  nan(1, 2) = std::nan("");
  inf(3, 0) = -std::numeric_limits<double>::infinity();
  // Finite as a double, but float32 ends near 3.4e38, so this height would turn infinite in the
  // file.
  huge(2, 2) = 1e39;
  struct Case {
    const char* name;
    const Matrix<double>* heights;
    double cellSize, thickness;
    const char* says;
  };
  const Matrix<double> thin = Constant(1, 5, 0.0), narrow = Constant(5, 1, 0.0), empty;
  // Near 1000 neighbouring float32 values are about 0.00006 apart. A base 1e-6 above or below
  // rounds to 1000 as well, and the solid would have no thickness there.
  const Matrix<double> high = Constant(3, 3, 1000.0);
  // Both walls are tried for each entry. A cell of 1e-46 mm lies below the smallest float32 step
  // of about 1.4e-45, so neighbouring points fall together; at 1e38 mm the fifth column lies at
  // 4.5e38, past the largest float32.
  const Case cases[] = {
      {"one row", &thin, 1.0, 5.0, "1 x 5 points is too small"},
      {"one column", &narrow, 1.0, 5.0, "5 x 1 points is too small"},
      {"empty", &empty, 1.0, 5.0, "0 x 0 points is too small"},
      {"NaN height", &nan, 1.0, 5.0, "at row 1, column 2 is not finite"},
      {"infinite height", &inf, 1.0, 5.0, "at row 3, column 0 is not finite"},
      {"height past float32", &huge, 1.0, 5.0, "at row 2, column 2 is beyond float32's range"},
      {"zero thickness", &good, 1.0, 0.0, "base thickness 0 mm"},
      {"negative thickness", &good, 1.0, -1.0, "base thickness -1 mm"},
      {"NaN thickness", &good, 1.0, std::nan(""), "base thickness nan mm"},
      {"infinite thickness", &good, 1.0, HUGE_VAL, "base thickness inf mm"},
      {"thickness lost in float32", &high, 1.0, 1e-6, "the same height in float32"},
      {"zero cell size", &good, 0.0, 5.0, "cell size 0 mm"},
      {"NaN cell size", &good, std::nan(""), 5.0, "cell size nan mm"},
      {"cells lost in float32", &good, 1e-46, 5.0, "the same point in float32"},
      {"grid past float32", &good, 1e38, 5.0, "beyond float32's range"},
  };
  for (const Case& c : cases)
    for (const bool top : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (top ? ", top" : ", bottom"));
      const fs::path path = dir / "refused.stl";
      try {
        WriteWith(path, [&](std::FILE* f) { return WriteStlWall(f, *c.heights, c.cellSize, top, c.thickness); });
        ADD_FAILURE() << "not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      // The file itself exists because it is opened before the writer runs. Its size of 0 shows
      // that the check came before the first byte.
      EXPECT_EQ(fs::file_size(path), 0u) << "nothing written";
      EXPECT_THROW(CheckStlWall(*c.heights, c.cellSize, top, c.thickness), std::invalid_argument);
    }
  // The same wall with ordinary sizes passes, so the refusals above are due to the changed value
  // and not to the wall.
  EXPECT_NO_THROW(CheckStlWall(good, 1.0, true, 5.0));
}

// ---------------- voxels ----------------

TEST_F(Voxels, OpenExactlyWhereTheCentreLiesStrictlyBetweenTheWalls) {
  // One cell 1000 high over a floor at -0.05 in steps of 0.01 needs 1000.05 / 0.01 = 100005
  // layers, nearly all of them open in that one cell.
  Matrix<double> spike = Constant(2, 2, 0.0);
  spike(1, 0) = 1000.0;
  struct Case {
    const char* name;
    Matrix<double> top, bottom;
    double h;
    std::int64_t layers;  // known answers; -1: by the rule only
    std::int64_t open;
  };
  // For the walls that cross, h 0.5 puts centres at 0.25, 0.75 and so on up to 2.75. The first
  // column is open below 2, four voxels; the second has its top under its bottom, none; the third
  // is open between 2 and 3, two voxels. That makes the 6 listed.
  const Case cases[] = {
      {"one column each", FromValues(1, 2, {1, 3}), FromValues(1, 2, {0, 0}), 1.0, 3, 4},
      // Centres 0.25 and 0.75: on the first cell's top, on the second's bottom.
      {"centres on the walls are closed", FromValues(1, 2, {0.75, 1.0}), FromValues(1, 2, {0, 0.25}), 0.5, 2, 2},
      {"flat walls in contact", Constant(3, 4, 2.0), Constant(3, 4, 2.0), 0.1, 1, 0},
      {"walls in contact, voxels too thin for their inverse", Constant(3, 4, 2.0), Constant(3, 4, 2.0), 1e-310, 1, 0},
      {"voxels taller than the gap", FromValues(2, 3, {0.3, 0.6, 0.3, 0.6, 0.3, 0.49999}), Constant(2, 3, 0.0), 1.0,
       1, 2},
      {"walls that cross", FromValues(1, 3, {2, 0.5, 3}), FromValues(1, 3, {0, 1, 2}), 0.5, 6, 6},
      {"rough walls", Random(20, 30, 0.2, 3.0, 11), Random(20, 30, -2.0, 0.1, 12), 0.1, -1, -1},
      {"below zero", Random(9, 8, -7.3, -5.0, 13), Random(9, 8, -9.0, -7.0, 14), 0.3, -1, -1},
      {"far from zero", Random(6, 7, 1e6 + 0.5, 1e6 + 2, 15), Random(6, 7, 1e6 - 1, 1e6 + 1, 16), 0.1, -1, -1},
      {"a tall spike on few cells", spike, Constant(2, 2, -0.05), 0.01, 100005, -1},
      // Some dozen centres round to each double: an estimate of the layer
      // from the heights can be off by several.
      {"centres closer than doubles", FromValues(2, 2, {1e6 + 4.7e-10, 1e6 + 2.3e-10, 1e6 + 5.8e-10, 1e6}),
       FromValues(2, 2, {1e6, 1e6 + 1.2e-10, 1e6 + 3.5e-10, 1e6}), 1e-11, -1, -1},
      // More than one block of layers goes out.
      {"many layers", Random(2, 2, 29990.0, 30000.0, 17), Random(2, 2, 0.0, 5.0, 18), 0.1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t layers = 0;
    const std::vector<std::uint8_t> expected = OpenByRule(c.top, c.bottom, c.h, &layers);
    // The listed answers test OpenByRule itself. Without them a mistake made both in the rule and
    // in the library would go unnoticed.
    if (c.layers >= 0) {
      EXPECT_EQ(layers, c.layers) << "the rule's layers";
    }
    if (c.open >= 0) {
      EXPECT_EQ(std::count(expected.begin(), expected.end(), 1), c.open) << "the rule's open voxels";
    }

    const VoxelGrid grid = Voxelise(c.top, c.bottom, c.h);
    EXPECT_EQ(grid.shape.layers, layers);
    EXPECT_EQ(grid.shape.rows, c.top.Rows());
    EXPECT_EQ(grid.shape.columns, c.top.Columns());
    EXPECT_EQ(grid.shape.z0, c.bottom.Minimum());
    EXPECT_EQ(grid.shape.voxelSize, c.h);
    EXPECT_EQ(grid.open.size(), grid.shape.Count());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings with a character for
    // each voxel.
    EXPECT_TRUE(AsText(grid.open) == AsText(expected)) << "voxels differ from the rule";

    const fs::path path = dir / "void.vti";
    // Differs from the voxel heights used above, so a writer that swapped cell size and voxel size
    // would be caught by the spacing.
    const double cellSize = 0.37;
    ASSERT_TRUE(WriteWith(path, [&](std::FILE* f) { return WriteVoxelVti(f, c.top, c.bottom, cellSize, c.h); }));
    EXPECT_TRUE(ReadVoxelVti(path, grid.shape, cellSize) == AsText(expected)) << "the file's voxels";
  }
}

TEST_F(Voxels, RefusedBeforeAnythingIsAllocated) {
  const Matrix<double> floor = Constant(2, 2, 0.0);
  const Matrix<double> atLimit = Constant(2, 2, 536870912.0);    // 2^29 layers of 1 mm: 2^31 voxels
  const Matrix<double> pastLimit = Constant(2, 2, 536870912.5);  // a layer more: 2^31 + 4
  // Exactly at the limit is still accepted. Only the shape is computed, so no 2 GiB are needed to
  // show it.
  EXPECT_EQ(ShapeOfVoxels(atLimit, floor, 1.0).Count(), kMaxVoxels);

  Matrix<double> nan = floor;
  nan(1, 0) = std::nan("");
  const Matrix<double> wide = Constant(2, 3, 1.0), empty;
  struct Case {
    const char* name;
    const Matrix<double>* top;
    const Matrix<double>* bottom;
    double h;
    const char* says;
  };
  // With 1e-290 the count is about 5.4e298 layers times 4 cells, 2.1e299: a double holds it, no
  // integer type here does. With 1e-300 the quotient itself overflows to infinity, so the message
  // gives the largest double as a bound.
  const Case cases[] = {
      {"past the limit", &pastLimit, &floor, 1.0, "2147483652 voxels (2147483652 bytes), more than the 2147483648"},
      {"far past any integer", &atLimit, &floor, 1e-290, "e+299 voxels (2.1"},
      {"past any double", &atLimit, &floor, 1e-300, "more than 1.7976931348623157e+308 voxels"},
      {"zero voxel size", &atLimit, &floor, 0.0, "voxel size 0 mm"},
      {"negative voxel size", &atLimit, &floor, -1.0, "voxel size -1 mm"},
      {"NaN voxel size", &atLimit, &floor, std::nan(""), "voxel size nan mm"},
      {"infinite voxel size", &atLimit, &floor, HUGE_VAL, "voxel size inf mm"},
      {"shapes differ", &wide, &floor, 1.0, "different shapes (2 x 3 and 2 x 2)"},
      {"empty", &empty, &empty, 1.0, "empty"},
      {"NaN height", &atLimit, &nan, 1.0, "the bottom wall's height at row 1, column 0 is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shape alone, the grid in memory and the file each have to refuse by themselves, with the
    // same words.
    const std::function<void()> calls[] = {
        [&] { ShapeOfVoxels(*c.top, *c.bottom, c.h); },
        [&] { Voxelise(*c.top, *c.bottom, c.h); },
        [&] {
          WriteWith(dir / "refused.vti", [&](std::FILE* f) { return WriteVoxelVti(f, *c.top, *c.bottom, 1.0, c.h); });
        },
    };
    for (const auto& call : calls) {
      // Reset right before the call, so that what the test allocated earlier is not held against
      // it.
      largestAllocation = 0;
      try {
        call();
        ADD_FAILURE() << "not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      // The 64 KiB leave room for messages and small working memory, far below the gigabytes that
      // the grids past the limit would take.
      EXPECT_LT(largestAllocation.load(), 64u * 1024) << "allocated for what was refused";
    }
    EXPECT_EQ(fs::file_size(dir / "refused.vti"), 0u) << "nothing written";
  }
  // The stream is null, so the refusal has to come before anything is written to it. Cell size is
  // tested apart because the other two calls do not take one.
  EXPECT_THROW(WriteVoxelVti(nullptr, atLimit, floor, 0.0, 1.0), std::invalid_argument) << "zero cell size";
}

TEST(VoxelMemory, AnAllocationThatFailsSaysHowMuch) {
  // 2^20 layers over 4 cells: 4 MiB, above the ceiling set for the call.
  const Matrix<double> floor = Constant(2, 2, 0.0), roof = Constant(2, 2, 1048576.0);
  // A ceiling of 1 MiB, which the 4 MiB of voxels exceed while small allocations still pass.
  allocationCeiling = 1 << 20;
  try {
    Voxelise(roof, floor, 1.0);
    allocationCeiling = SIZE_MAX;
    ADD_FAILURE() << "the allocation did not fail";
  } catch (const std::bad_alloc& e) {
    // Raised first, before the message is searched and perhaps printed. The branch above does the
    // same when nothing was thrown.
    allocationCeiling = SIZE_MAX;
    EXPECT_NE(std::string(e.what()).find("4194304 voxels (4194304 bytes) do not fit in memory"), std::string::npos)
        << e.what();
  }
  // Written a layer at a time, the same voxels need no such block.
  allocationCeiling = 1 << 21;
  std::FILE* null = std::fopen("/dev/null", "wb");
  ASSERT_NE(null, nullptr);
  // The ceiling is now 2 MiB, half of what the voxels take, so the writer can pass only by sending
  // them out in pieces. The result is kept until the ceiling is up again and checked after that.
  const bool written = WriteVoxelVti(null, roof, floor, 1.0, 1.0);
  allocationCeiling = SIZE_MAX;
  std::fclose(null);
  EXPECT_TRUE(written);
}

// ---------------- both writers ----------------

TEST(SolidWriters, ReportAFailedStream) {
  // The wall makes 8694 triangles, about 435 kB, much more than a usual stream buffer, so errors
  // can come up in the middle of writing as well as at the end.
  const Matrix<double> top = Random(64, 64, 1.0, 2.0, 5), bottom = Random(64, 64, -1.0, 0.0, 6);
  const std::pair<const char*, std::function<bool(std::FILE*)>> writers[] = {
      {"stl", [&](std::FILE* f) { return WriteStlWall(f, top, 0.1, true, 5.0); }},
      {"voxels", [&](std::FILE* f) { return WriteVoxelVti(f, top, bottom, 0.1, 0.1); }},
  };
  for (const auto& [name, write] : writers) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr) << "/dev/full is needed to make writes fail";
    // Opening /dev/full succeeds and writing to it fails for want of space. A buffered stream may
    // accept bytes before that shows, so the writer has to notice errors at a flush too.
    EXPECT_FALSE(write(full)) << name;
    std::fclose(full);
  }
}

// VTK's own readers take both files as they are: the STL closed (no edge on
// one triangle only or on more than two), the voxels where the rule puts them.
// And one placement for every output: a height is a sample at its cell's
// centre ((j + 1/2) d, (i + 1/2) d), the cells spanning 0 .. columns d. The
// STL's surface and a .vti map's points run over the centres, the voxels'
// cells over the whole span, centred on the same points.
TEST_F(SolidsTest, VtkReadersTakeTheFiles) {
  const Matrix<double> top = Random(5, 6, 0.5, 1.5, 21), bottom = Random(5, 6, -0.5, 0.6, 22);
  const double d = 0.25, h = 0.2;
  const fs::path stl = dir / "bottom.stl", vti = dir / "void.vti", map = dir / "map.vti";
  ASSERT_TRUE(WriteWith(stl, [&](std::FILE* f) { return WriteStlWall(f, bottom, d, false, 1.0); }));
  ASSERT_TRUE(WriteWith(vti, [&](std::FILE* f) { return WriteVoxelVti(f, top, bottom, d, h); }));
  // Holds the address of the matrix, so bottom has to outlive the write below.
  const VtiArrays arrays = {{"bottom", &bottom}};
  ASSERT_TRUE(WriteWith(map, [&](std::FILE* f) { return WriteVti(f, arrays, d); }));
  const PythonRun run = RunPython(
      dir,
      "from vtkmodules.vtkIOGeometry import vtkSTLReader\n"
      "from vtkmodules.vtkIOXML import vtkXMLImageDataReader\n"
      "from vtkmodules.vtkFiltersCore import vtkFeatureEdges, vtkMassProperties, vtkCellCenters\n"
      "from vtkmodules.util.numpy_support import vtk_to_numpy\n"
      "s = vtkSTLReader()\n"
      "s.SetFileName('" + stl.string() + "')\n"
      "s.Update()\n"
      "e = vtkFeatureEdges()\n"
      "e.SetInputConnection(s.GetOutputPort())\n"
      "e.BoundaryEdgesOn(); e.NonManifoldEdgesOn(); e.FeatureEdgesOff(); e.ManifoldEdgesOff()\n"
      "e.Update()\n"
      "m = vtkMassProperties()\n"
      "m.SetInputConnection(s.GetOutputPort())\n"
      "m.Update()\n"
      "print('triangles', s.GetOutput().GetNumberOfCells())\n"
      "print('open or shared edges', e.GetOutput().GetNumberOfCells())\n"
      "print('volume', '%.4f' % m.GetVolume())\n"
      "r = vtkXMLImageDataReader()\n"
      "r.SetFileName('" + vti.string() + "')\n"
      "r.Update()\n"
      "image = r.GetOutput()\n"
      "print('dimensions', *image.GetDimensions())\n"
      "a = image.GetCellData().GetArray('void')\n"
      "print('array', a.GetDataTypeAsString(), a.GetNumberOfTuples())\n"
      "print('voxels', ''.join(str(v) for v in vtk_to_numpy(a)))\n"
      "m = vtkXMLImageDataReader(); m.SetFileName('" + map.string() + "'); m.Update()\n"
      "c = vtkCellCenters(); c.SetInputConnection(r.GetOutputPort()); c.Update()\n"
      "xy = lambda b: ' '.join('%g' % x for x in b[:4])\n"
      "print('bounds: stl', xy(s.GetOutput().GetBounds()), '; map', xy(m.GetOutput().GetBounds()),\n"
      "      '; voxel centres', xy(c.GetOutput().GetBounds()), '; voxels', xy(image.GetBounds()))\n");
  ASSERT_EQ(run.status, 0) << run.output;
  std::int64_t layers = 0;
  const std::vector<std::uint8_t> open = OpenByRule(top, bottom, h, &layers);
  std::string voxels;
  // Turned into digits here because the script prints each voxel as a digit.
  for (std::uint8_t v : open) voxels += static_cast<char>('0' + v);
  char volume[64];
  // Four decimals on both sides, the script's and this one, so small rounding differences between
  // VTK's volume and the sum here are mostly hidden from the text comparison.
  std::snprintf(volume, sizeof volume, "%.4f", Expect(bottom, d, false, 1.0).volume);
  // Dimensions count points: 6 columns and 5 rows of cells give 7 and 6, and the layers gain one
  // likewise. With d 0.25 the centres run from 0.125 to 5.5 * 0.25 = 1.375 and 4.5 * 0.25 = 1.125,
  // while the voxels span 0 to 1.5 and 0 to 1.25.
  EXPECT_EQ(run.output, "triangles " + std::to_string(StlTriangleCount(5, 6)) + "\nopen or shared edges 0\nvolume " +
                            volume + "\ndimensions 7 6 " + std::to_string(layers + 1) + "\narray unsigned char " +
                            std::to_string(open.size()) + "\nvoxels " + voxels +
                            "\nbounds: stl 0.125 1.375 0.125 1.125 ; map 0.125 1.375 0.125 1.125 ; voxel centres "
                            "0.125 1.375 0.125 1.125 ; voxels 0 1.5 0 1.25\n");
}

// ---------------- the save ----------------

namespace {

// The two ranges overlap between 0 and 0.5, so the top is raised to the bottom wherever it would
// lie lower; those cells are in contact and the aperture is nowhere negative. The top uses seed +
// 1, so seeds two apart share no wall.
FractureResult Walls(int rows, int columns, double physicalSize, unsigned seed) {
  FractureResult r;
  r.physicalSize = physicalSize;
  r.bottomSurface = Random(rows, columns, -1.0, 0.5, seed);
  r.topSurface = Random(rows, columns, 0.0, 1.5, seed + 1);
  for (int i = 0; i < r.topSurface.Count(); ++i)
    r.topSurface.Data()[i] = std::max(r.topSurface.Data()[i], r.bottomSurface.Data()[i]);
  r.aperture = r.topSurface - r.bottomSurface;
  return r;
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(SolidFormats, ExistingValuesKeepTheirMeaning) {
  // Pins the numbers themselves, so a format inserted in the middle of the enumeration fails here.
  EXPECT_EQ(static_cast<int>(SaveFormat::Gsf), 8);
  EXPECT_EQ(static_cast<int>(SaveFormat::Stl), 9);
  EXPECT_EQ(static_cast<int>(SaveFormat::Voxels), 10);
  EXPECT_EQ(SaveExtensions(SaveFormat::Stl), (std::vector<std::string>{".top.stl", ".bottom.stl"}));
  EXPECT_EQ(SaveExtensions(SaveFormat::Voxels), std::vector<std::string>{".voxels.vti"});
  EXPECT_TRUE(FormatNeedsWalls(SaveFormat::Stl));
  EXPECT_TRUE(FormatNeedsWalls(SaveFormat::Voxels));
  // The .frc ending gives way to the format's own, and targets come in the order of the formats,
  // the top wall before the bottom one.
  EXPECT_EQ(SaveTargets("/x/f.frc", {SaveFormat::Stl, SaveFormat::Voxels}, true, false, {}),
            (std::vector<std::string>{"/x/f.top.stl", "/x/f.bottom.stl", "/x/f.voxels.vti"}));
}

TEST_F(SolidsSave, SolidsAndVoxelsOfTheFracture) {
  const FractureResult r = Walls(6, 8, 2.0, 31);  // cells of 0.25 mm
  const std::string name = (dir / "f").string();
  struct Case {
    SolidOptions solids;
    double thickness, voxelSize;  // as they come out
  };
  // Left at their defaults the options give a base of 5 mm and voxels as tall as a cell, 2.0 / 8 =
  // 0.25. A voxel size of 0 also means the cell size, as the second case shows.
  const Case cases[] = {{{}, 5.0, 0.25}, {{2.0, 0.0}, 2.0, 0.25}, {{0.5, 0.07}, 0.5, 0.07}};
  for (const Case& c : cases) {
    SCOPED_TRACE("thickness " + std::to_string(c.thickness) + ", voxel size " + std::to_string(c.voxelSize));
    SaveOptions options;
    options.solids = c.solids;
    const SaveOutcome outcome = SaveResults(name, {SaveFormat::Stl, SaveFormat::Voxels}, r, {}, options);
    ASSERT_TRUE(outcome.Saved()) << ::testing::PrintToString(outcome.failures);
    EXPECT_EQ(outcome.saved, (std::vector<std::string>{name + ".top.stl", name + ".bottom.stl", name + ".voxels.vti"}));
    ExpectSolid(ReadStl(name + ".top.stl"), r.topSurface, 0.25, true, c.thickness);
    ExpectSolid(ReadStl(name + ".bottom.stl"), r.bottomSurface, 0.25, false, c.thickness);
    const VoxelGrid grid = Voxelise(r.topSurface, r.bottomSurface, c.voxelSize);
    EXPECT_TRUE(ReadVoxelVti(name + ".voxels.vti", grid.shape, 0.25) == AsText(grid.open));
  }
  // Three saves went to the same name, so exactly these files may remain: later ones replace
  // earlier ones and no temporary stays behind.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"f.bottom.stl", "f.top.stl", "f.voxels.vti"}));
}

// A target the save cannot replace refuses the whole save: the other files
// of the save are neither created nor replaced.
TEST_F(SolidsSave, AllTogetherOrNotAtAll) {
  // The two fractures have different shapes, so a file of the second save cannot have the bytes of
  // the first.
  const FractureResult before = Walls(5, 5, 1.0, 41), after = Walls(7, 9, 1.0, 43);
  const std::vector<SaveFormat> formats = {SaveFormat::Stl, SaveFormat::Voxels};
  for (const char* blocked : {".top.stl", ".bottom.stl", ".voxels.vti"}) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(blocked) + (earlier ? " over an earlier save" : " in an empty folder"));
      fs::remove_all(dir);
      fs::create_directories(dir);
      const std::string name = (dir / "f").string();
      if (earlier) {
        ASSERT_TRUE(SaveResults(name, formats, before).Saved());
        // The earlier file is taken away so that a folder can be made under its name.
        fs::remove(name + blocked);
      }
      // A folder in the target's place cannot be replaced by a file. Each target is blocked in
      // turn, because a save that only looked at the first would already have replaced others when
      // it met the last.
      fs::create_directory(name + blocked);
      std::map<std::string, std::string> was;
      for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) was[entry.path().string()] = Bytes(entry.path());
      // Taken after the blocking folder is made, so that folder belongs to the expected listing.
      const std::vector<std::string> listed = Listing(dir);

      const SaveOutcome outcome = SaveResults(name, formats, after);
      EXPECT_FALSE(outcome.Saved());
      EXPECT_EQ(outcome.failures, std::vector<std::string>{name + blocked + ": not a regular file"});
      EXPECT_TRUE(outcome.saved.empty());
      EXPECT_EQ(Listing(dir), listed) << "no file created, no temporary left";
      for (const auto& [path, bytes] : was) EXPECT_TRUE(Bytes(path) == bytes) << path << " was replaced";
    }
  }
  // A failing disk: nothing of the save appears.
  fs::remove_all(dir);
  fs::create_directories(dir);
  SaveOptions options;
  // Fails as the system's write does on a full disk: it returns -1 and sets errno.
  options.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  const SaveOutcome outcome = SaveResults((dir / "f").string(), formats, after, {}, options);
  EXPECT_FALSE(outcome.Saved());
  // The empty listing covers temporaries too, so a failed write must be cleaned up and not just
  // reported.
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

TEST_F(SolidsSave, RefusedBeforeAnyFileIsAdded) {
  const FractureResult r = Walls(4, 4, 1.0, 51);
  const std::string name = (dir / "f").string();
  struct Case {
    const char* name;
    // Held by value, so the temporary results of ApertureOnly live as long as the table.
    FractureResult result;
    SaveFormat format;
    SolidOptions solids;
    const char* says;
  };
  FractureResult nan = r;
  nan.topSurface(1, 1) = std::nan("");
  // Unlike voxel size, a thickness of 0 has no default behind it and is refused. At 1e-12 mm even
  // one millimetre of height takes 10^12 layers over 16 cells, far past the limit.
  const Case cases[] = {
      {"a top wall with a NaN", nan, SaveFormat::Stl, {}, "row 1, column 1 is not finite"},
      {"solids of an aperture alone", ApertureOnly(r.aperture, 1.0), SaveFormat::Stl, {}, "needs both walls"},
      {"voxels of an aperture alone", ApertureOnly(r.aperture, 1.0), SaveFormat::Voxels, {}, "needs both walls"},
      {"zero thickness", r, SaveFormat::Stl, {0.0, 0.0}, "base thickness 0 mm"},
      {"NaN thickness", r, SaveFormat::Stl, {std::nan(""), 0.0}, "base thickness nan mm"},
      {"negative voxel size", r, SaveFormat::Voxels, {5.0, -0.1}, "voxel size -0.1 mm"},
      {"too many voxels", r, SaveFormat::Voxels, {5.0, 1e-12}, "voxels (" /* count and bytes */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveOptions options;
    options.solids = c.solids;
    try {
      // M2d is listed first and the faults lie in the solids' options or walls. The empty folder
      // afterwards shows that the whole request is checked before the first file is made.
      SaveResults(name, {SaveFormat::M2d, c.format}, c.result, {}, options);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(Listing(dir), std::vector<std::string>{});
  }
}
