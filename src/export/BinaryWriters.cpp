// The binary formats: .frc, .m2d and .bmp.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "export/BytePacking.h"
#include "export/Writers.h"

namespace quarvel {
namespace {

// Only the integer headers are packed byte by byte; matrix values, the record and the pixels go
// out straight from memory.
static_assert(std::endian::native == std::endian::little, "the doubles and pixels are written as stored");

// int32 rows, columns, count, then the doubles row by row.
bool WriteMatrixBlock(SafeFile& file, const Matrix<double>& matrix) {
  unsigned char header[12];
  PutInt32(header, matrix.Rows());
  PutInt32(header + 4, matrix.Columns());
  PutInt32(header + 8, matrix.Count());
  // The clamp keeps a negative count from turning into a huge size_t.
  return file.Write(header, sizeof header) &&
         file.Write(matrix.Data(), sizeof(double) * static_cast<size_t>(std::max(matrix.Count(), 0)));
}

}  // namespace

// Blanks needed to reach the next multiple of 1024: a size of 1000 gets 24, a size of 2048 gets
// none.
bool PadToBlock(SafeFile& file) {
  const std::uint64_t partial = file.Size() % 1024;
  const std::string blanks(partial == 0 ? 0 : 1024 - partial, ' ');
  return file.Write(blanks.data(), blanks.size());
}

// The position is asked for again after each blank, and a failed ftell, which returns -1, ends the
// loop with false.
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

bool WriteFractureDescription(SafeFile& file, const FrcRecord& record, const Matrix<double>& top,
                              const Matrix<double>& bottom, const Matrix<double>& aperture) {
  // Four letters, a zero byte, then the record size as an int32 at offset 5. The record follows as
  // its raw bytes, so any change to FrcRecord's members or their order changes the file format.
  // Padding comes once, before the first matrix; the three blocks then follow each other directly.
  // The && chain stops at the first write that fails.
  unsigned char header[9] = {'F', 'C', 'D', '1', 0};
  PutInt32(header + 5, sizeof(FrcRecord));
  return file.Write(header, sizeof header) && file.Write(&record, sizeof record) && PadToBlock(file) &&
         WriteMatrixBlock(file, top) && WriteMatrixBlock(file, bottom) && WriteMatrixBlock(file, aperture);
}

bool WriteMatrixFile(SafeFile& file, const Matrix<double>& matrix) { return WriteMatrixBlock(file, matrix); }

bool WriteBitmapFile(SafeFile& file, const Matrix<std::uint32_t>& bitmap) {
  const int w = bitmap.Columns(), h = bitmap.Rows();
  // Four bytes per pixel make every row a multiple of four bytes, so the row padding that BMP asks
  // for is never needed.
  const std::uint32_t imageSize = static_cast<std::uint32_t>(w) * h * 4;
  // Bytes not set below stay zero, among them the reserved fields and the palette counts.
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
  if (!file.Write(header, sizeof header)) return false;
  // Little-endian B, G, R, 0 per pixel is the stored 0xFFRRGGBB without its top byte.
  std::vector<std::uint32_t> rows(static_cast<size_t>(w) * std::min(h, 64));
  // Rows go out from last to first in batches of up to 64, with y stepping down in the inner loop.
  // For h = 100 the batches are rows 99..36 and then 35..0, the second with a count of 36.
  for (int y = h - 1; y >= 0;) {
    const int count = std::min(y + 1, 64);
    for (int k = 0; k < count; ++k, --y) {
      const std::uint32_t* source = bitmap.Data() + static_cast<size_t>(y) * w;
      std::uint32_t* target = rows.data() + static_cast<size_t>(k) * w;
      for (int x = 0; x < w; ++x) target[x] = source[x] & 0x00FFFFFFu;
    }
    if (!file.Write(rows.data(), static_cast<size_t>(count) * w * 4)) return false;
  }
  return true;
}

std::string WriteFractureDescription(const std::string& path, const FrcRecord& record, const Matrix<double>& top,
                                     const Matrix<double>& bottom, const Matrix<double>& aperture) {
  // The SafeFile argument selects the overload above, so both entry points share one layout; the
  // returned string comes from WriteAlone.
  return WriteAlone(path, [&](SafeFile& file) { WriteFractureDescription(file, record, top, bottom, aperture); });
}

std::string WriteMatrixFile(const Matrix<double>& matrix, const std::string& path) {
  return WriteAlone(path, [&](SafeFile& file) { WriteMatrixFile(file, matrix); });
}

std::string WriteBitmapFile(const Matrix<std::uint32_t>& pixels, const std::string& path) {
  return WriteAlone(path, [&](SafeFile& file) { WriteBitmapFile(file, pixels); });
}

}  // namespace quarvel
