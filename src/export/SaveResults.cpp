#include "export/SaveResults.h"

#include <future>
#include <system_error>

#include "export/Writers.h"

namespace quarvel {

const char* const kSaveFilter =
    "Complete Fracture Description (.frc)|*.frc|Elevation Data in ASCII Data Tables (.frt)|*.frt|"
    "Elevation Data in ASCII XYZZZ file (.fre)|*.fre|Elevation Data in ASCII XYZ files (.xyz)|*.xyz|"
    "Matrices Binary Data (.m2d)|*.m2d|Bitmap Images (.bmp)|*.bmp";

std::string ReplaceExtension(const std::string& name, const std::string& extension) {
  const auto dot = name.find_last_of('.');
  const auto slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return name + extension;
  return name.substr(0, dot) + extension;
}

std::vector<std::string> SaveExtensions(SaveFormat format) {
  switch (format) {
    case SaveFormat::Frc: return {".frc"};
    case SaveFormat::Frt: return {".top.frt", ".bottom.frt", ".aperture.frt"};
    case SaveFormat::Fre: return {".fre"};
    case SaveFormat::Xyz: return {".top.xyz", ".bottom.xyz", ".aperture.xyz"};
    case SaveFormat::M2d: return {".top.m2d", ".bottom.m2d", ".aperture.m2d"};
    case SaveFormat::Bmp: return {".top.bmp", ".bottom.bmp", ".aperture.bmp"};
  }
  return {};
}

std::vector<std::string> SaveResults(const std::string& chosenName, SaveFormat format, const FractureResult& result,
                                     const Pictures& bitmaps) {
  std::vector<std::string> failures;
  const Matrix<double>* matrices[] = {&result.topSurface, &result.bottomSurface, &result.aperture};
  const Matrix<std::uint32_t>* pictures[] = {bitmaps.top, bitmaps.bottom, bitmaps.aperture};
  const std::vector<std::string> extensions = SaveExtensions(format);
  auto writeFile = [&](size_t i) {
    const std::string path = ReplaceExtension(chosenName, extensions[i]);
    std::string error;
    switch (format) {
      case SaveFormat::Frc:
        error = WriteFractureDescription(path, result.parameters, result.topSurface, result.bottomSurface,
                                         result.aperture);
        break;
      case SaveFormat::Frt: error = WriteElevationTable(*matrices[i], path, {6, 2}); break;
      case SaveFormat::Fre:
        error = WriteXyzzzFile(path, result.topSurface, result.bottomSurface, result.aperture);
        break;
      case SaveFormat::Xyz: error = WriteXyzFile(*matrices[i], path, {6, 2}); break;
      case SaveFormat::M2d: error = WriteMatrixFile(*matrices[i], path); break;
      case SaveFormat::Bmp:
        if (pictures[i] && pictures[i]->Count() > 0) error = WriteBitmapFile(*pictures[i], path);
        break;
    }
    return error;
  };
  // The files are independent: written side by side, one file's waits on the
  // disk (freeing the blocks of the file it replaces) overlap the formatting
  // of the others.
  std::vector<std::future<std::string>> others;
  for (size_t i = 1; i < extensions.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, writeFile, i));
    } catch (const std::system_error&) {  // no thread to be had: write it here
      others.push_back(std::async(std::launch::deferred, writeFile, i));
    }
  }
  for (size_t i = 0; i < extensions.size(); ++i) {
    const std::string error = i == 0 ? writeFile(0) : others[i - 1].get();
    if (!error.empty()) failures.push_back(error);
  }
  return failures;
}

}  // namespace quarvel
