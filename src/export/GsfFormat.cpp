#include "export/GsfFormat.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <vector>

namespace quarvel {
namespace {

static_assert(std::endian::native == std::endian::little, "float32 values are written as stored");

// Shortest text that reads back to the same double, in %g style (0.0005, 1e-05);
// to_chars ignores the locale.
std::string Number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
  return std::string(text, result.ptr);
}

const char* ZUnits(MapUnit unit) {
  switch (unit) {
    case MapUnit::Megapascal: return "ZUnits = Pa\n";
    case MapUnit::CubicMillimetre: return "ZUnits = m^3\n";
    case MapUnit::Fraction: return "";
    case MapUnit::Millimetre: break;
  }
  return "ZUnits = m\n";
}

// The value in the file's unit. Divisions and products by exact powers where
// they can be: 0.001 is inexact, so a product could differ in the last bit.
double InFileUnit(double value, MapUnit unit) {
  switch (unit) {
    case MapUnit::Megapascal: return value * 1e6;
    case MapUnit::CubicMillimetre: return value / 1e9;
    case MapUnit::Fraction: return value;
    case MapUnit::Millimetre: break;
  }
  return value / 1000.0;
}

}  // namespace

std::string GsfHeader(int rows, int columns, double physicalSizeMm, const std::string& title, MapUnit unit) {
  const double width = physicalSizeMm / 1000.0;
  // Square grids repeat the width exactly rather than a rounded product.
  const double height = rows == columns ? width : physicalSizeMm * rows / columns / 1000.0;
  std::string safeTitle = title;
  for (char& c : safeTitle)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  std::string header = "Gwyddion Simple Field 1.0\n";
  header += "XRes = " + std::to_string(columns) + "\n";
  header += "YRes = " + std::to_string(rows) + "\n";
  header += "XReal = " + Number(width) + "\n";
  header += "YReal = " + Number(height) + "\n";
  header += "XYUnits = m\n";
  header += ZUnits(unit);
  header += "Title = " + safeTitle + "\n";
  header.append(4 - header.size() % 4, '\0');  // at least one NUL ends the text
  return header;
}

bool WriteGsf(std::FILE* file, const Matrix<double>& matrix, double physicalSizeMm, const std::string& title,
              MapUnit unit) {
  const std::string header = GsfHeader(matrix.Rows(), matrix.Columns(), physicalSizeMm, title, unit);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  // Converted in blocks of 1 MiB: large writes without a float copy of the whole grid.
  constexpr size_t kBlock = size_t{1} << 18;
  std::vector<float> block(std::min(kBlock, static_cast<size_t>(std::max(matrix.Count(), 0))));
  const double* values = matrix.Data();
  for (size_t done = 0, count = static_cast<size_t>(std::max(matrix.Count(), 0)); done < count;) {
    const size_t n = std::min(kBlock, count - done);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>(InFileUnit(values[done + i], unit));
    if (std::fwrite(block.data(), sizeof(float), n, file) != n) return false;
    done += n;
  }
  return std::ferror(file) == 0;
}

}  // namespace quarvel
