// Little-endian integers packed into the byte headers of the binary formats.
#pragma once

#include <cstdint>

namespace quarvel {

inline void PutInt32(unsigned char* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<unsigned char>(u >> (8 * b));
}

inline void PutUint16(unsigned char* out, std::uint16_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace quarvel
