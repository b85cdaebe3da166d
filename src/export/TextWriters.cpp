// The text formats: .frt, .xyz and .fre.
#include <algorithm>
#include <cstring>
#include <vector>

#include "export/FixedFormat.h"
#include "export/RowPipeline.h"
#include "export/Writers.h"

namespace quarvel {
namespace {

// A grid index (never negative), right-aligned in `width`.
char* AppendInt(char* out, int value, int width) {
  auto rest = static_cast<std::uint32_t>(value);
  const int length = DigitCount(rest);
  // An index with more digits than `width` gets no padding and is written in full: 12345 at width
  // 4 takes five characters.
  for (int i = length; i < width; ++i) *out++ = ' ';
  char* p = out + length;
  // The digits come out last first, so they are filled in from the end backwards. Testing after
  // the step makes 0 print as "0" and not as nothing.
  do {
    *--p = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest);
  return out + length;
}

// "%<width>d" of 0 … count-1, made once per file for the row and column
// numbers of the one-line-per-value formats.
class IndexTexts {
 public:
  // A table entry holds 8 characters, so the padded text must fit in them: at the limit of
  // 99999999 the largest index is 99999998, eight digits.
  IndexTexts(int count, int width) : direct(count > 99999999 || width > 8) {
    if (direct) {
      this->width = width;
      return;
    }
    texts.resize(static_cast<size_t>(count));
    lengths.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Zeroed, so that the 8 bytes copied into the table are defined even for a short text.
      char text[16] = {};
      lengths[i] = static_cast<std::uint8_t>(AppendInt(text, i, width) - text);
      std::memcpy(&texts[i], text, 8);
    }
  }
  // Appends the text of i; the 8 bytes from `out` may be written.
  char* Append(char* out, int i) const {
    if (direct) [[unlikely]]
      return AppendInt(out, i, width);
    // Copies a fixed 8 bytes, whatever the length. The bytes past the text are overwritten by what
    // the caller appends next, as the returned pointer moves by the true length only.
    std::memcpy(out, &texts[i], 8);
    return out + lengths[i];
  }

 private:
  bool direct;  // too many or too wide for the table
  int width = 0;
  std::vector<std::uint64_t> texts;
  std::vector<std::uint8_t> lengths;
};

}  // namespace

bool WriteElevationTable(SafeFile& file, const Matrix<double>& matrix, FixedFormat format, int threads) {
  const int columns = matrix.Columns();
  // Per value its width and a space, then CR LF for the row: 3 columns at width 8 give 3 * 9 + 2 =
  // 29 bytes.
  const size_t rowBytes = static_cast<size_t>(columns) * (format.width + 1) + 2;
  WithFixedFormat(format, [&](auto append) {
    WriteRows(file, matrix.Rows(), rowBytes, threads, [&](int r, TextBlock& out) {
      const double* v = matrix.Data() + static_cast<long>(r) * columns;
      char* p = out.Room(columns);  // a whole row at a time: p stays in a register
      for (int c = 0; c < columns; ++c) {
        p = append(p, v[c]);
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
      out.Advance(p);
    });
  });
  return file.Ok();
}

bool WriteXyzFile(SafeFile& file, const Matrix<double>& matrix, FixedFormat format, int threads) {
  const int columns = matrix.Columns();
  const int largest = std::max(matrix.Rows(), columns);
  // One table serves rows and columns, hence the larger of the two counts. Width 0 means no
  // padding.
  const IndexTexts indices(largest, 0);
  // The 4 is two spaces and CR LF. For 100 x 50 points at width 8 a line takes up to 2 * 3 + 8 + 4
  // = 18 bytes.
  const size_t rowBytes = static_cast<size_t>(columns) * (2 * DigitCount(largest) + format.width + 4);
  WithFixedFormat(format, [&](auto append) {
    WriteRows(file, matrix.Rows(), rowBytes, threads, [&](int r, TextBlock& out) {
      const double* v = matrix.Data() + static_cast<long>(r) * columns;
      char* p = out.Room(2 * static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        p = indices.Append(p, r);
        *p++ = ' ';
        p = indices.Append(p, c);
        *p++ = ' ';
        p = append(p, v[c]);
        *p++ = '\r';
        *p++ = '\n';
      }
      out.Advance(p);
    });
  });
  return file.Ok();
}

bool WriteXyzzzFile(SafeFile& file, const Matrix<double>& top, const Matrix<double>& bottom,
                    const Matrix<double>& aperture, int threads) {
  const int columns = top.Columns();
  const IndexTexts indices(std::max(top.Rows(), columns), 4);
  // Two indices of 4 and three values of 7, each with a space, then CR LF: 2 * 5 + 3 * 8 + 2 = 36.
  const size_t rowBytes = static_cast<size_t>(columns) * 36;
  WriteRows(file, top.Rows(), rowBytes, threads, [&](int r, TextBlock& out) {
    char* p = out.Room(5 * static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // One index reads all three matrices, so `bottom` and `aperture` must have the shape of
      // `top`.
      const long i = static_cast<long>(r) * columns + c;
      p = indices.Append(p, r);
      *p++ = ' ';
      p = indices.Append(p, c);
      *p++ = ' ';
      for (const double value : {top.Data()[i], bottom.Data()[i], aperture.Data()[i]}) {
        p = AppendFixedFast<3>(p, value, 7);  // "%7.3f"
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
    }
    out.Advance(p);
  });
  return file.Ok();
}

std::string WriteElevationTable(const Matrix<double>& matrix, const std::string& path, FixedFormat format,
                                int threads) {
  // The inner call picks the overload taking a SafeFile. Its bool is dropped: the caller gets the
  // string WriteAlone returns.
  return WriteAlone(path, [&](SafeFile& file) { WriteElevationTable(file, matrix, format, threads); });
}

std::string WriteXyzFile(const Matrix<double>& matrix, const std::string& path, FixedFormat format, int threads) {
  return WriteAlone(path, [&](SafeFile& file) { WriteXyzFile(file, matrix, format, threads); });
}

// The path comes first here, unlike in the two overloads above.
std::string WriteXyzzzFile(const std::string& path, const Matrix<double>& top, const Matrix<double>& bottom,
                           const Matrix<double>& aperture, int threads) {
  return WriteAlone(path, [&](SafeFile& file) { WriteXyzzzFile(file, top, bottom, aperture, threads); });
}

}  // namespace quarvel
