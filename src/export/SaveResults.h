// The save dispatcher: one chosen name and format, the files of that format
// named from it, every file attempted, all failures reported together.
#pragma once

#include <string>
#include <vector>

#include <cstdint>

#include "engine/GenerationRun.h"
#include "numerics/Matrix.h"

namespace quarvel {

// The formats in the order of the save dialog's filter list (index 1..6).
enum class SaveFormat { Frc = 1, Frt = 2, Fre = 3, Xyz = 4, M2d = 5, Bmp = 6 };

// The save dialog's filter list, exactly.
extern const char* const kSaveFilter;

// Replaces the extension of the last path component (from its last ".") by
// `extension` (which starts with "."), or appends it when there is none. Only
// "/" separates folders: a dot in a folder name is never an extension.
std::string ReplaceExtension(const std::string& name, const std::string& extension);

// The extensions written for a format, in writing order.
std::vector<std::string> SaveExtensions(SaveFormat format);

// The three pictures a .bmp save writes: 0xFFRRGGBB pixels, row 0 at the top.
// Absent or empty pictures are skipped.
struct Pictures {
  const Matrix<std::uint32_t>* top = nullptr;
  const Matrix<std::uint32_t>* bottom = nullptr;
  const Matrix<std::uint32_t>* aperture = nullptr;
};

// Writes the format's files for `chosenName`. Returns one "file: reason" line
// per failure (empty when all succeeded). Bitmaps that are absent are skipped.
std::vector<std::string> SaveResults(const std::string& chosenName, SaveFormat format, const FractureResult& result,
                                     const Pictures& pictures = {});

}  // namespace quarvel
