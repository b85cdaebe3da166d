/*
 * Writes the results of one transport direction as a CSV table with a row per particle, or as a
 * VTK PolyData file with one polyline per kept path. The overloads taking a path open a SafeFile
 * and pass it to those taking a file, which produce the bytes; WriteSafely then commits and turns
 * failure or cancellation into an exception. The overloads taking a file just stop at a failed
 * write, so their caller must ask the file how it went. The VTK head states every array's offset
 * before any data follow, so both must agree on order and sizes.
 */
#include "transport/TransportFiles.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "export/SafeFile.h"

namespace quarvel {
namespace {

static_assert(std::endian::native == std::endian::little, "the VTK data are written as stored");

// Shortest text that reads back the same; to_chars ignores the locale.
void Append(std::string& out, double value) {
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // and its error code is not checked. A lost particle's NaN comes out as "nan".
  char text[64];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void Append(std::string& out, long value) {
  char text[32];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Runs `body(file)`, then commits; throws when anything failed.
template <typename Body>
void WriteSafely(const std::string& path, const Progress* stop, Body body) {
  // An exception from `body` leaves before Commit is reached. A failed write inside `body` is
  // noticed only through Commit returning false, and cancellation is tested first so that it is
  // not reported as a write error.
  SafeFile file(path, stop);
  if (file.Ok()) body(file);
  if (file.Commit()) return;
  if (file.Cancelled()) throw CancelledError();
  throw std::runtime_error(file.Error().empty() ? path + ": could not be written" : file.Error());
}

}  // namespace

void WriteArrivalsCsv(const std::string& path, const TransportDirection& direction, const Progress* stop) {
  WriteSafely(path, stop, [&](SafeFile& file) { WriteArrivalsCsv(file, direction); });
}

void WritePathsVtp(const std::string& path, const TransportDirection& direction, const Progress* stop) {
  WriteSafely(path, stop, [&](SafeFile& file) { WritePathsVtp(file, direction); });
}

void WriteArrivalsCsv(SafeFile& file, const TransportDirection& direction) {
  {
    std::string text = "particle,start_mm,arrival_time_s,path_length_mm\n";
    // The arrival times set the row count; a shorter start or length array gives NaN in its column
    // instead of a read past its end.
    const std::size_t n = direction.arrivalTime.size();
    for (std::size_t k = 0; k < n; ++k) {
      Append(text, static_cast<long>(k));
      text += ',';
      Append(text, k < direction.startPosition.size() ? direction.startPosition[k] : std::nan(""));
      text += ',';
      Append(text, direction.arrivalTime[k]);
      text += ',';
      Append(text, k < direction.pathLength.size() ? direction.pathLength[k] : std::nan(""));
      text += '\n';
      // Rows are gathered and written in blocks of about 64 KiB, which bounds the text held in
      // memory; the write after the loop takes the remainder.
      if (text.size() >= (1u << 16)) {
        if (!file.Write(text.data(), text.size())) return;
        text.clear();
      }
    }
    file.Write(text.data(), text.size());
  }
}

void WritePathsVtp(SafeFile& file, const TransportDirection& direction) {
  // Checked before the first byte is written: the sizes below count x alone, and the points loop
  // reads y at the same indices.
  for (const ParticlePath& p : direction.paths)
    if (p.x.size() != p.y.size())
      throw std::invalid_argument("the path of particle " + std::to_string(p.particle) +
                                  " has different counts of x and y");
  std::uint64_t points = 0;
  for (const ParticlePath& p : direction.paths) points += p.x.size();
  const std::uint64_t lines = direction.paths.size();
  // Appended raw arrays, each a UInt64 byte count and the values.
  const std::uint64_t pointBytes = 3 * 8 * points, indexBytes = 8 * points, lineBytes = 8 * lines;
  std::uint64_t offset = 0;
  // Returns where the next block starts, then moves past its 8-byte count and its values.
  auto next = [&](std::uint64_t bytes) {
    const std::string at = std::to_string(offset);
    offset += 8 + bytes;
    return at;
  };
  // These calls must follow the order of the writes below. Two paths of 3 and 2 points give blocks
  // of 40, 16, 120, 40 and 16 bytes, hence offsets 0, 48, 72, 200 and 248.
  const std::string particleAt = next(indexBytes), timeAt = next(lineBytes), pointsAt = next(pointBytes),
                    connectivityAt = next(indexBytes), offsetsAt = next(lineBytes);
  auto array = [](const char* type, const char* name, int components, const std::string& at) {
    return std::string("        <DataArray type=\"") + type + "\" Name=\"" + name + "\" NumberOfComponents=\"" +
           std::to_string(components) + "\" format=\"appended\" offset=\"" + at + "\"/>\n";
  };
  std::string head =
      "<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"PolyData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
      "  <PolyData>\n";
  head += "    <Piece NumberOfPoints=\"" + std::to_string(points) + "\" NumberOfVerts=\"0\" NumberOfLines=\"" +
          std::to_string(lines) + "\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n";
  head +=
      "      <PointData Scalars=\"particle\">\n" + array("Int64", "particle", 1, particleAt) + "      </PointData>\n";
  head += "      <CellData Scalars=\"arrival_time_s\">\n" + array("Float64", "arrival_time_s", 1, timeAt) +
          "      </CellData>\n";
  head += "      <Points>\n" + array("Float64", "Points", 3, pointsAt) + "      </Points>\n";
  head += "      <Lines>\n" + array("Int64", "connectivity", 1, connectivityAt) +
          array("Int64", "offsets", 1, offsetsAt) + "      </Lines>\n";
  // The underscore marks the start of the appended data: offsets count from the byte after it, so
  // nothing may come between it and the first count.
  head +=
      "    </Piece>\n"
      "  </PolyData>\n"
      "  <AppendedData encoding=\"raw\">\n"
      "   _";
  {
    auto write = [&](const void* data, std::size_t size) { return file.Write(data, size); };
    auto count = [&](std::uint64_t bytes) { return write(&bytes, sizeof bytes); };
    std::vector<std::int64_t> ints;
    std::vector<double> doubles;
    if (!write(head.data(), head.size())) return;
    if (!count(indexBytes)) return;
    for (const ParticlePath& p : direction.paths) {
      ints.assign(p.x.size(), p.particle);
      if (!write(ints.data(), 8 * ints.size())) return;
    }
    if (!count(lineBytes)) return;
    for (const ParticlePath& p : direction.paths) {
      // A negative index turns into a huge unsigned one, so it too fails the bound and gives NaN.
      const auto k = static_cast<std::size_t>(p.particle);
      const double time = k < direction.arrivalTime.size() ? direction.arrivalTime[k] : std::nan("");
      if (!write(&time, sizeof time)) return;
    }
    if (!count(pointBytes)) return;
    for (const ParticlePath& p : direction.paths) {
      doubles.clear();
      for (std::size_t k = 0; k < p.x.size(); ++k) doubles.insert(doubles.end(), {p.x[k], p.y[k], 0.0});
      if (!write(doubles.data(), 8 * doubles.size())) return;
    }
    if (!count(indexBytes)) return;
    // Points are not shared between paths, so the connectivity is a plain running count over all
    // of them.
    std::int64_t index = 0;
    for (const ParticlePath& p : direction.paths) {
      ints.resize(p.x.size());
      for (auto& v : ints) v = index++;
      if (!write(ints.data(), 8 * ints.size())) return;
    }
    if (!count(lineBytes)) return;
    // Each offset is the end of its line in the connectivity, exclusive: paths of 3 and 2 points
    // give 3 and 5.
    std::int64_t end = 0;
    for (const ParticlePath& p : direction.paths) {
      end += static_cast<std::int64_t>(p.x.size());
      if (!write(&end, sizeof end)) return;
    }
    static constexpr char kTail[] = "\n  </AppendedData>\n</VTKFile>\n";
    // Leaves out the literal's terminating zero, which would be a stray byte after the XML.
    write(kTail, sizeof kTail - 1);
  }
}

}  // namespace quarvel
