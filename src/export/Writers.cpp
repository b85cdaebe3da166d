#include "export/Writers.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "export/SafeFile.h"

namespace quarvel {
namespace {

// Text is formatted into this many bytes before each write.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kLineReserve = 1024;  // room for one line of any format

void PutInt32(unsigned char* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<unsigned char>(u >> (8 * b));
}

void PutUint16(unsigned char* out, std::uint16_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
}

char* AppendInt(char* out, int value, int width) {
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  const int length = static_cast<int>(end - digits);
  for (int i = length; i < width; ++i) *out++ = ' ';
  std::memcpy(out, digits, length);
  return out + length;
}

// Formats line by line into a chunk and writes whole chunks.
class TextOut {
 public:
  explicit TextOut(SafeFile& file) : file(file), buffer(kChunk + kLineReserve) {}
  char* Cursor() { return buffer.data() + used; }
  void Advance(char* end) {
    used = static_cast<size_t>(end - buffer.data());
    if (used >= kChunk) Flush();
  }
  bool Flush() {
    const bool ok = file.Write(buffer.data(), used);
    used = 0;
    return ok;
  }

 private:
  SafeFile& file;
  std::vector<char> buffer;
  size_t used = 0;
};

std::string Finish(SafeFile& file, TextOut* text = nullptr) {
  if (text) text->Flush();
  if (!file.Commit() && file.Error().empty()) return "unknown failure";
  return file.Error();
}

}  // namespace

char* AppendFixed(char* out, double value, FixedFormat format) {
  char digits[400];  // the widest double in fixed notation with a few decimals
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, format.precision);
  (void)ec;
  const int length = static_cast<int>(end - digits);
  for (int i = length; i < format.width; ++i) *out++ = ' ';
  std::memcpy(out, digits, length);
  return out + length;
}

bool PadToBlock(std::FILE* file) {
  long position = std::ftell(file);
  if (position < 0) return false;
  while (position % 1024 != 0) {
    if (std::fputc(' ', file) == EOF) return false;
    position = std::ftell(file);
    if (position < 0) return false;
  }
  return true;
}

std::string WriteFractureDescription(const std::string& path, const FractureParameters& parameters,
                                     const Matrix<double>& top, const Matrix<double>& bottom,
                                     const Matrix<double>& aperture) {
  SafeFile file(path);
  if (std::FILE* f = file.Stream()) {
    unsigned char header[9] = {'F', 'C', 'D', '1', 0};
    PutInt32(header + 5, sizeof(FractureParameters));
    bool ok = file.Write(header, sizeof header) && file.Write(&parameters, sizeof parameters) && PadToBlock(f);
    ok = ok && top.WriteBinary(f) && bottom.WriteBinary(f) && aperture.WriteBinary(f);
    (void)ok;  // a failed stream is caught by the commit
  }
  return Finish(file);
}

std::string WriteElevationTable(const Matrix<double>& matrix, const std::string& path, FixedFormat format) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  TextOut out(file);
  const double* v = matrix.Data();
  for (int r = 0; r < matrix.Rows(); ++r) {
    for (int c = 0; c < matrix.Columns(); ++c) {
      char* p = AppendFixed(out.Cursor(), v[static_cast<long>(r) * matrix.Columns() + c], format);
      *p++ = ' ';
      out.Advance(p);
    }
    char* p = out.Cursor();
    *p++ = '\r';
    *p++ = '\n';
    out.Advance(p);
  }
  return Finish(file, &out);
}

std::string WriteXyzFile(const Matrix<double>& matrix, const std::string& path, FixedFormat format) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  TextOut out(file);
  const double* v = matrix.Data();
  for (int r = 0; r < matrix.Rows(); ++r)
    for (int c = 0; c < matrix.Columns(); ++c) {
      char* p = AppendInt(out.Cursor(), r, 0);
      *p++ = ' ';
      p = AppendInt(p, c, 0);
      *p++ = ' ';
      p = AppendFixed(p, v[static_cast<long>(r) * matrix.Columns() + c], format);
      *p++ = '\r';
      *p++ = '\n';
      out.Advance(p);
    }
  return Finish(file, &out);
}

std::string WriteXyzzzFile(const std::string& path, const Matrix<double>& top, const Matrix<double>& bottom,
                           const Matrix<double>& aperture) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  TextOut out(file);
  const FixedFormat f73{7, 3};
  for (int r = 0; r < top.Rows(); ++r)
    for (int c = 0; c < top.Columns(); ++c) {
      const long i = static_cast<long>(r) * top.Columns() + c;
      char* p = AppendInt(out.Cursor(), r, 4);
      *p++ = ' ';
      p = AppendInt(p, c, 4);
      *p++ = ' ';
      for (const double value : {top.Data()[i], bottom.Data()[i], aperture.Data()[i]}) {
        p = AppendFixed(p, value, f73);
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
      out.Advance(p);
    }
  return Finish(file, &out);
}

std::string WriteMatrixFile(const Matrix<double>& matrix, const std::string& path) {
  SafeFile file(path);
  if (std::FILE* f = file.Stream()) matrix.WriteBinary(f);
  return Finish(file);
}

std::string WriteBitmapFile(const MatrixBitmap& bitmap, const std::string& path) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  const int w = bitmap.Width(), h = bitmap.Height();
  const std::uint32_t imageSize = static_cast<std::uint32_t>(w) * h * 4;
  unsigned char header[54] = {'B', 'M'};
  PutInt32(header + 2, static_cast<std::int32_t>(54 + imageSize));  // file size
  PutInt32(header + 10, 54);                                        // offset of the pixels
  PutInt32(header + 14, 40);                                        // BITMAPINFOHEADER
  PutInt32(header + 18, w);
  PutInt32(header + 22, h);  // positive: rows stored bottom-up
  PutUint16(header + 26, 1);
  PutUint16(header + 28, 32);
  PutInt32(header + 30, 0);  // BI_RGB
  PutInt32(header + 34, static_cast<std::int32_t>(imageSize));
  PutInt32(header + 38, 3780);  // 96 dpi
  PutInt32(header + 42, 3780);
  file.Write(header, sizeof header);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 4);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) PutInt32(row.data() + 4 * x, static_cast<std::int32_t>(bitmap.Pixel(x, y) & 0x00FFFFFFu));
    if (!file.Write(row.data(), row.size())) break;
  }
  return Finish(file);
}

}  // namespace quarvel
