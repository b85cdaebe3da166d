/*
 * Turns a set of equally shaped maps into one .vti stream: XML text first, then the raw doubles.
 * VtiHead and WriteVti both pass their arguments through Valid, so they refuse the same input. The
 * head announces a byte offset for each map, and WriteVti then emits the blocks in the same order
 * and sizes, so the two loops must change together. Nothing is kept between calls.
 */
#include "export/VtiFormat.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>

namespace quarvel {
namespace {

// The head declares LittleEndian, while counts and doubles go out straight from memory without
// byte swapping.
static_assert(std::endian::native == std::endian::little, "the data are written as stored");

// Shortest text that reads back as the same double, with a point in any locale. That needs far
// fewer than 64 characters, so the error code is not looked at.
std::string Number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
  return std::string(text, result.ptr);
}

std::string EscapeAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A raw line break in an attribute is read back as a blank.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

bool Valid(const VtiArrays& arrays, double cellSizeMm) {
  if (arrays.empty() || !std::isfinite(cellSizeMm) || cellSizeMm <= 0) return false;
  std::set<std::string> names;
  const Matrix<double>* first = arrays.front().second;
  for (const auto& [name, matrix] : arrays) {
    // The null test comes first because the later ones dereference; the first pass also covers
    // `first`, used below.
    if (!matrix || matrix->Count() <= 0 || name.empty() || !names.insert(name).second) return false;
    if (matrix->Rows() != first->Rows() || matrix->Columns() != first->Columns()) return false;
  }
  return true;
}

}  // namespace

std::string VtiHead(const VtiArrays& arrays, double cellSizeMm) {
  if (!Valid(arrays, cellSizeMm)) return {};
  const Matrix<double>& shape = *arrays.front().second;
  // Extents are inclusive point indices: 3 rows by 5 columns give "0 4 0 2 0 0".
  const std::string extent =
      "0 " + std::to_string(shape.Columns() - 1) + " 0 " + std::to_string(shape.Rows() - 1) + " 0 0";
  const std::string d = Number(cellSizeMm), half = Number(cellSizeMm / 2);  // points at the cells' centres
  std::string head =
      "<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
      "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"" + half + " " + half + " 0\" Spacing=\"" + d + " " + d +
      " " + d + "\">\n"
      "    <Piece Extent=\"" + extent + "\">\n"
      "      <PointData>\n";
  std::uint64_t offset = 0;
  for (const auto& [name, matrix] : arrays) {
    head += "        <DataArray type=\"Float64\" Name=\"" + EscapeAttribute(name) +
            "\" NumberOfComponents=\"1\" format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
    // Offsets count from the byte after the "_". With two 2 x 3 maps the first takes 8 + 48 bytes,
    // so the second starts at 56.
    offset += sizeof(std::uint64_t) + sizeof(double) * static_cast<std::uint64_t>(matrix->Count());
  }
  head +=
      "      </PointData>\n"
      "      <CellData>\n"
      "      </CellData>\n"
      "    </Piece>\n"
      "  </ImageData>\n"
      "  <AppendedData encoding=\"raw\">\n"
      "   _";
  return head;
}

bool WriteVti(std::FILE* file, const VtiArrays& arrays, double cellSizeMm) {
  if (!Valid(arrays, cellSizeMm)) return false;
  const std::string head = VtiHead(arrays, cellSizeMm);
  if (std::fwrite(head.data(), 1, head.size(), file) != head.size()) return false;
  for (const auto& [name, matrix] : arrays) {
    const auto count = static_cast<size_t>(matrix->Count());
    // The count covers the values only, not its own 8 bytes.
    const std::uint64_t bytes = sizeof(double) * static_cast<std::uint64_t>(count);
    if (std::fwrite(&bytes, sizeof bytes, 1, file) != 1) return false;
    // One call per map: stdio hands a block this large straight to write(2).
    if (std::fwrite(matrix->Data(), sizeof(double), count, file) != count) return false;
  }
  static constexpr char kTail[] = "\n  </AppendedData>\n</VTKFile>\n";
  if (std::fwrite(kTail, 1, sizeof kTail - 1, file) != sizeof kTail - 1) return false;
  // Output may still sit in the stdio buffer here, so the caller's flush or close can fail after a
  // true result.
  return std::ferror(file) == 0;
}

}  // namespace quarvel
