#include "export/NpyFormat.h"

#include <bit>

namespace quarvel {

static_assert(std::endian::native == std::endian::little, "the data are written as stored");

std::string NpyHeader(int rows, int columns) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(columns) + "), }";
  constexpr size_t kPreamble = 10;  // magic, version, length
  constexpr size_t kAlign = 64;     // numpy aligns the data for memory mapping
  const size_t used = kPreamble + dict.size() + 1;
  dict.append((kAlign - used % kAlign) % kAlign, ' ');
  dict += '\n';
  std::string header("\x93NUMPY\x01\x00", 8);
  header += static_cast<char>(dict.size() & 0xFF);
  header += static_cast<char>(dict.size() >> 8);  // shapes of int32 keep the dict far below 65536
  return header + dict;
}

bool WriteNpy(std::FILE* file, const Matrix<double>& matrix) {
  const std::string header = NpyHeader(matrix.Rows(), matrix.Columns());
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  const auto count = static_cast<size_t>(matrix.Count());
  // One call: stdio hands a block this large straight to write(2).
  if (count > 0 && std::fwrite(matrix.Data(), sizeof(double), count, file) != count) return false;
  return std::ferror(file) == 0;
}

}  // namespace quarvel
