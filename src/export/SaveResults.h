// The save dispatcher: one chosen name and one or more formats, the files of
// each format named from it. The files of one save replace their targets
// together or not at all (SaveTransaction): every temporary is written first,
// and none is renamed unless all are complete.
#pragma once

#include <string>
#include <vector>

#include <cstdint>

#include "engine/FractureResult.h"
#include "export/GsfFormat.h"
#include "export/SafeFile.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

// New formats go at the end, so that the existing values keep their meaning.
enum class SaveFormat { Frc, Frt, Fre, Xyz, M2d, Bmp, Npy, Vti, Gsf, Stl, Voxels };

// .frc and .fre hold both walls, and the solids (.stl) and the voxels of the
// void are made of them: a fracture without walls cannot be saved so.
bool FormatNeedsWalls(SaveFormat format);

// A map saved beside a fracture (a flow-rate map, a map under load): as
// NAME.<name>.EXT in the binary matrix formats (.m2d, .npy, .gsf) and as an
// array of NAME.vti; the other formats leave it out.
struct NamedMap {
  std::string name;
  const Matrix<double>* values = nullptr;
  MapUnit unit = MapUnit::Millimetre;  // for the .gsf
};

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

// How the walls become solids (SaveFormat::Stl) and the void voxels
// (SaveFormat::Voxels); see StlFormat.h and VoxelFormat.h.
struct SolidOptions {
  double baseThickness = 5.0;  // mm from each wall's extreme to its solid's flat base
  double voxelSize = 0.0;      // mm, the voxels' height; 0 = the cell size
};

struct SaveOptions {
  // Threads for the whole save (files side by side, rows formatted ahead),
  // 0 = all cores; a caller running several saves at once caps each. The
  // bytes are the same for every count.
  int threads = 0;
  // Polled while writing and once more just before the first file replaces
  // its target: a save cancelled up to then replaces nothing and leaves no
  // temporary behind. Must outlive the call.
  const Progress* stop = nullptr;
  // Set again for every chunk the calling thread writes (SaveTransaction::
  // ReportTo), so that its observer runs during the save. Optional.
  Progress* progress = nullptr;
  // Stand-in for write(2); tests make writes fail with it.
  WriteFunction write;
  // For the .stl and .voxels.vti files.
  SolidOptions solids;
};

struct SaveOutcome {
  // The stop was seen in time: no file was replaced.
  bool cancelled = false;
  // "file: reason" per failed file, in file order. Nothing was replaced,
  // unless a rename itself failed: then `saved` lists the files that were.
  std::vector<std::string> failures;
  // The files written, in file order.
  std::vector<std::string> saved;
  bool Saved() const { return !cancelled && failures.empty(); }
};

// The files WriteResults writes, in its order, for a fracture with or without
// walls, with or without pictures, and maps of these names.
std::vector<std::string> SaveTargets(const std::string& chosenName, const std::vector<SaveFormat>& formats,
                                     bool walls, bool pictures, const std::vector<std::string>& mapNames);

// Throws std::invalid_argument, naming the fault, when WriteResults would
// refuse `result` for `formats`: walls missing, solids or voxels it cannot give.
void CheckFormats(const FractureResult& result, const std::vector<SaveFormat>& formats, const SolidOptions& solids);

// Adds the files of `formats` for `chosenName` to `save` and writes their
// temporaries (each format once, in the order given; absent bitmaps are
// skipped). Nothing replaces anything until save.Commit(), so files of other
// formats may join the same save. Writes nothing when any target is refused.
// For a fracture without walls only the aperture's files are written; a
// format that needs the walls throws std::invalid_argument. `maps` go along
// as NamedMap says. Solids and voxels the fracture cannot give (a thickness
// or voxel size out of range, too many triangles or voxels) throw
// std::invalid_argument, before anything is added to the save.
void WriteResults(SaveTransaction& save, const std::string& chosenName, const std::vector<SaveFormat>& formats,
                  const FractureResult& result, const Pictures& pictures = {}, int threads = 0,
                  const std::vector<NamedMap>& maps = {}, const SolidOptions& solids = {});

// Saves every format of `formats` in one transaction: WriteResults, then Commit.
SaveOutcome SaveResults(const std::string& chosenName, const std::vector<SaveFormat>& formats,
                        const FractureResult& result, const Pictures& pictures = {}, const SaveOptions& options = {});

// One format on all cores: one "file: reason" line per failed file, empty
// when saved. When any failed, no file of the save was replaced.
std::vector<std::string> SaveResults(const std::string& chosenName, SaveFormat format, const FractureResult& result,
                                     const Pictures& pictures = {});

}  // namespace quarvel
