// Small helpers shared by the engine tests.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel::testing {

inline std::string ReferencePath(const std::string& name) { return std::string(QUARVEL_REFERENCE_DIR) + "/" + name; }

inline bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

inline std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Reads one matrix block (int32 rows, columns, count, doubles) at `offset`.
inline Matrix<double> ReadMatrixBlock(const std::vector<char>& bytes, size_t offset = 0) {
  std::int32_t header[3];
  std::memcpy(header, bytes.data() + offset, 12);
  Matrix<double> m(header[0], header[1]);
  std::memcpy(m.Data(), bytes.data() + offset + 12, sizeof(double) * header[2]);
  return m;
}

}  // namespace quarvel::testing
