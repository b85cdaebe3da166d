#include "export/StlFormat.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel {
namespace {

static_assert(std::endian::native == std::endian::little, "the data are written as stored");

constexpr size_t kTriangleBytes = 50;
constexpr size_t kBatch = 8192;  // triangles per fwrite: 400 kB

struct Point {
  float x, y, z;
};

std::string Number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
  return std::string(text, result.ptr);
}

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument("STL wall: " + why); }

// Also false for NaN; a double beyond float's range has no float to become.
bool FitsFloat(double v) { return std::fabs(v) <= FLT_MAX; }

// Positions of n grid points d apart as written: the cells' centres,
// (k + 1/2) d, where every output puts a height sample. Refused when float32
// cannot hold them or tell two neighbours apart: their triangles would be
// flat.
std::vector<float> Coordinates(int n, double d) {
  if (!FitsFloat(n * d)) Refuse("grid points " + Number(d) + " mm apart run beyond float32's range");
  std::vector<float> out(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    out[static_cast<size_t>(k)] = static_cast<float>((k + 0.5) * d);
    if (k > 0 && !(out[static_cast<size_t>(k)] > out[static_cast<size_t>(k) - 1]))
      Refuse("grid points " + Number(d) + " mm apart are the same point in float32");
  }
  // The base's fan centre must lie strictly inside.
  const auto centre = static_cast<float>(n * d / 2);
  if (!(centre > out.front() && centre < out.back()))
    Refuse("grid points " + Number(d) + " mm apart leave no room for the base's centre in float32");
  return out;
}

struct Extremes {
  double minimum, maximum;
};

Extremes HeightRange(const Matrix<double>& heights) {
  Extremes e{heights(0, 0), heights(0, 0)};
  for (int r = 0; r < heights.Rows(); ++r)
    for (int c = 0; c < heights.Columns(); ++c) {
      const double v = heights(r, c);
      if (!FitsFloat(v))
        Refuse("the height " + Number(v) + " mm at row " + std::to_string(r) + ", column " + std::to_string(c) +
               (std::isfinite(v) ? " is beyond float32's range" : " is not finite"));
      e.minimum = std::min(e.minimum, v);
      e.maximum = std::max(e.maximum, v);
    }
  return e;
}

// The base plane's height as written: strictly below every float32 height of
// the bottom wall, strictly above every one of the top wall, or the sides
// would have flat triangles.
float BaseHeight(const Extremes& e, bool top, double thickness) {
  const double z = top ? e.maximum + thickness : e.minimum - thickness;
  const double wall = top ? e.maximum : e.minimum;
  if (!FitsFloat(z)) Refuse("a base " + Number(thickness) + " mm beyond the wall is beyond float32's range");
  const auto base = static_cast<float>(z);
  if (top ? !(base > static_cast<float>(wall)) : !(base < static_cast<float>(wall)))
    Refuse("a base " + Number(thickness) + " mm beyond heights of " + Number(wall) +
           " mm is the same height in float32");
  return base;
}

void CheckArguments(double cellSizeMm, double baseThicknessMm) {
  if (!(std::isfinite(cellSizeMm) && cellSizeMm > 0))
    Refuse("the cell size " + Number(cellSizeMm) + " mm is not finite and positive");
  if (!(std::isfinite(baseThicknessMm) && baseThicknessMm > 0))
    Refuse("the base thickness " + Number(baseThicknessMm) + " mm is not finite and positive");
}

// Triangles packed into a buffer that goes out a batch at a time. The normal
// comes from the vertices as written, in their order: it agrees with the
// winding by construction.
class TriangleStream {
 public:
  TriangleStream(std::FILE* file, bool reversed)
      : file(file), reversed(reversed), buffer(std::make_unique<unsigned char[]>(kBatch * kTriangleBytes)) {}

  // a, b, c counter-clockwise seen from outside the bottom wall's solid; the
  // top wall's solid is its mirror image, so its triangles run the other way.
  void Add(const Point& a, const Point& b, const Point& c) {
    if (reversed)
      Put(a, c, b);
    else
      Put(a, b, c);
  }

  bool Flush() {
    if (used > 0 && ok) ok = std::fwrite(buffer.get(), kTriangleBytes, used, file) == used;
    used = 0;
    return ok;
  }

 private:
  void Put(const Point& a, const Point& b, const Point& c) {
    const double ux = static_cast<double>(b.x) - a.x, uy = static_cast<double>(b.y) - a.y,
                 uz = static_cast<double>(b.z) - a.z;
    const double vx = static_cast<double>(c.x) - a.x, vy = static_cast<double>(c.y) - a.y,
                 vz = static_cast<double>(c.z) - a.z;
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    const float values[12] = {static_cast<float>(nx / length), static_cast<float>(ny / length),
                              static_cast<float>(nz / length), a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z};
    unsigned char* out = buffer.get() + used * kTriangleBytes;
    std::memcpy(out, values, sizeof values);
    out[48] = out[49] = 0;  // attribute byte count
    if (++used == kBatch) Flush();
  }

  std::FILE* file;
  bool reversed;
  std::unique_ptr<unsigned char[]> buffer;
  size_t used = 0;
  bool ok = true;
};

}  // namespace

std::uint64_t StlTriangleCount(int rows, int columns) {
  if (rows < 2 || columns < 2)
    Refuse("a grid of " + std::to_string(rows) + " x " + std::to_string(columns) +
           " points is too small for a solid, which needs 2 x 2");
  const std::uint64_t r = static_cast<std::uint64_t>(rows) - 1, c = static_cast<std::uint64_t>(columns) - 1;
  const std::uint64_t count = 2 * r * c + 3 * 2 * (r + c);
  if (count > kMaxStlTriangles)
    Refuse("a grid of " + std::to_string(rows) + " x " + std::to_string(columns) + " points makes " +
           std::to_string(count) + " triangles, more than binary STL's " + std::to_string(kMaxStlTriangles));
  return count;
}

void CheckStlWall(const Matrix<double>& heights, double cellSizeMm, bool top, double baseThicknessMm) {
  StlTriangleCount(heights.Rows(), heights.Columns());
  CheckArguments(cellSizeMm, baseThicknessMm);
  Coordinates(heights.Columns(), cellSizeMm);
  Coordinates(heights.Rows(), cellSizeMm);
  BaseHeight(HeightRange(heights), top, baseThicknessMm);
}

bool WriteStlWall(std::FILE* file, const Matrix<double>& heights, double cellSizeMm, bool top,
                  double baseThicknessMm) {
  const std::uint64_t count = StlTriangleCount(heights.Rows(), heights.Columns());
  CheckArguments(cellSizeMm, baseThicknessMm);
  const std::vector<float> xs = Coordinates(heights.Columns(), cellSizeMm);
  const std::vector<float> ys = Coordinates(heights.Rows(), cellSizeMm);
  const float base = BaseHeight(HeightRange(heights), top, baseThicknessMm);
  const int rows = heights.Rows(), columns = heights.Columns();

  unsigned char header[84] = {};
  static constexpr char kTitle[] = "Quarvel fracture wall, binary STL, millimetres";
  std::memset(header, ' ', 80);
  std::memcpy(header, kTitle, sizeof kTitle - 1);
  const auto triangles = static_cast<std::uint32_t>(count);
  std::memcpy(header + 80, &triangles, 4);
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return false;

  TriangleStream out(file, top);
  // The surface, two rows of heights at a time in float32.
  std::vector<float> lower(static_cast<size_t>(columns)), upper(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) upper[static_cast<size_t>(c)] = static_cast<float>(heights(0, c));
  for (int r = 0; r + 1 < rows; ++r) {
    lower.swap(upper);
    for (int c = 0; c < columns; ++c) upper[static_cast<size_t>(c)] = static_cast<float>(heights(r + 1, c));
    const float y0 = ys[static_cast<size_t>(r)], y1 = ys[static_cast<size_t>(r) + 1];
    for (size_t c = 0; c + 1 < static_cast<size_t>(columns); ++c) {
      const Point a{xs[c], y0, lower[c]}, b{xs[c + 1], y0, lower[c + 1]};
      const Point d{xs[c + 1], y1, upper[c + 1]}, e{xs[c], y1, upper[c]};
      out.Add(a, b, d);
      out.Add(a, d, e);
    }
  }

  // The boundary points counter-clockwise seen from above, from (0, 0).
  std::vector<Point> ring;
  ring.reserve(2 * static_cast<size_t>(rows - 1) + 2 * static_cast<size_t>(columns - 1));
  auto at = [&](int r, int c) {
    ring.push_back({xs[static_cast<size_t>(c)], ys[static_cast<size_t>(r)], static_cast<float>(heights(r, c))});
  };
  for (int c = 0; c < columns - 1; ++c) at(0, c);
  for (int r = 0; r < rows - 1; ++r) at(r, columns - 1);
  for (int c = columns - 1; c > 0; --c) at(rows - 1, c);
  for (int r = rows - 1; r > 0; --r) at(r, 0);

  // Each boundary segment: a quad from the surface to the base in two
  // triangles, each with a vertical edge of the quad, so neither is flat
  // however the surface runs.
  for (size_t k = 0; k < ring.size(); ++k) {
    const Point& p = ring[k];
    const Point& next = ring[(k + 1) % ring.size()];
    const Point q{p.x, p.y, base}, qNext{next.x, next.y, base};
    out.Add(q, qNext, next);
    out.Add(q, next, p);
  }
  // The base: a fan about its centre, which lies on no side.
  const Point centre{static_cast<float>(columns * cellSizeMm / 2), static_cast<float>(rows * cellSizeMm / 2), base};
  for (size_t k = 0; k < ring.size(); ++k) {
    const Point& p = ring[k];
    const Point& next = ring[(k + 1) % ring.size()];
    out.Add(centre, {next.x, next.y, base}, {p.x, p.y, base});
  }
  if (!out.Flush()) return false;
  return std::ferror(file) == 0;
}

}  // namespace quarvel
