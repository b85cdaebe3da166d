/*
 * Turns one chosen name and a list of formats into a set of output files and writes them side by
 * side. One planning step names the files and fixes their order, both for a caller who only wants
 * the paths and for a real save. A real save checks the formats first, then adds every planned
 * file to a SaveTransaction, and only then lets worker lanes fill the temporaries. Failures are
 * recorded in the individual files, and committing the transaction decides whether any target
 * changes.
 */
#include "export/SaveResults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <new>
#include <stdexcept>

#include "export/GsfFormat.h"
#include "export/NpyFormat.h"
#include "export/StlFormat.h"
#include "export/VoxelFormat.h"
#include "export/VtiFormat.h"
#include "export/Writers.h"
#include "numerics/Parallel.h"

namespace quarvel {

// The slash test keeps a folder's dot from counting: in "runs.d/sample" the last dot is at 4 and
// the slash at 6, so ".frc" is appended, while "runs.d/core.v2" with ".top.npy" becomes
// "runs.d/core.top.npy".
std::string ReplaceExtension(const std::string& name, const std::string& extension) {
  const auto dot = name.find_last_of('.');
  const auto slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return name + extension;
  return name.substr(0, dot) + extension;
}

// The position in each list carries meaning: Plan stores it as `which`, and WriteJob picks the
// matrix or picture by it. Lists of three must stay top, bottom, aperture, and those of the matrix
// formats must end in an ".aperture" entry, from which Plan derives the names for maps.
std::vector<std::string> SaveExtensions(SaveFormat format) {
  switch (format) {
    case SaveFormat::Frc: return {".frc"};
    case SaveFormat::Frt: return {".top.frt", ".bottom.frt", ".aperture.frt"};
    case SaveFormat::Fre: return {".fre"};
    case SaveFormat::Xyz: return {".top.xyz", ".bottom.xyz", ".aperture.xyz"};
    case SaveFormat::M2d: return {".top.m2d", ".bottom.m2d", ".aperture.m2d"};
    case SaveFormat::Bmp: return {".top.bmp", ".bottom.bmp", ".aperture.bmp"};
    case SaveFormat::Npy: return {".top.npy", ".bottom.npy", ".aperture.npy"};
    case SaveFormat::Vti: return {".vti"};
    case SaveFormat::Gsf: return {".top.gsf", ".bottom.gsf", ".aperture.gsf"};
    case SaveFormat::Stl: return {".top.stl", ".bottom.stl"};
    case SaveFormat::Voxels: return {".voxels.vti"};
  }
  return {};
}

bool FormatNeedsWalls(SaveFormat format) {
  return format == SaveFormat::Frc || format == SaveFormat::Fre || format == SaveFormat::Stl ||
         format == SaveFormat::Voxels;
}

namespace {

// All pointers are borrowed: the file belongs to the transaction, the maps to the caller of
// WriteResults, and both outlive the jobs.
struct FileJob {
  SafeFile* file;
  SaveFormat format;
  int which;                               // 0 top, 1 bottom, 2 aperture, 3 a named map
  const NamedMap* map = nullptr;           // which == 3
  const std::vector<NamedMap>* vti = nullptr;  // the arrays of a .vti
};

// The formats that give each named map a file of its own; a .vti takes the maps in as further
// arrays instead.
bool IsMatrixFormat(SaveFormat format) {
  return format == SaveFormat::M2d || format == SaveFormat::Npy || format == SaveFormat::Gsf;
}

// A written title for a .gsf: "Quarvel aperture" and the like.
std::string Title(const std::string& what) { return "Quarvel " + what; }

// Both CheckFormats and WriteJob take the height from here, so the size that was checked is the
// size that is written.
double VoxelSize(const FractureResult& result, const SolidOptions& solids) {
  return solids.voxelSize == 0.0 ? result.CellSize() : solids.voxelSize;
}

// The first switch serves the writers that take a FILE*, the second those that take the SafeFile
// itself; each format does its work in just one of them. A null stream means the file has already
// failed and holds its reason, so the writer is skipped.
void WriteJob(const FileJob& job, const FractureResult& result, const Pictures& bitmaps, int threads,
              const SolidOptions& solids) {
  // Indexed by `which`. Entry 3 is null unless the job has a map, and Plan sets 3 only together
  // with a map.
  const Matrix<double>* matrices[] = {&result.topSurface, &result.bottomSurface, &result.aperture,
                                      job.map ? job.map->values : nullptr};
  const char* names[] = {"top", "bottom", "aperture", ""};
  const Matrix<std::uint32_t>* pictures[] = {bitmaps.top, bitmaps.bottom, bitmaps.aperture};
  SafeFile& file = *job.file;
  const double size = result.physicalSize;
  switch (job.format) {
    case SaveFormat::Npy: {
      std::FILE* stream = file.Stream();
      if (stream) WriteNpy(stream, *matrices[job.which]);
      break;
    }
    case SaveFormat::Gsf: {
      std::FILE* stream = file.Stream();
      if (stream)
        WriteGsf(stream, *matrices[job.which], size, Title(job.map ? job.map->name : names[job.which]),
                 job.map ? job.map->unit : MapUnit::Millimetre);
      break;
    }
    case SaveFormat::Vti: {
      std::FILE* stream = file.Stream();
      VtiArrays arrays;
      if (result.HasWalls()) {
        arrays.push_back({"top", &result.topSurface});
        arrays.push_back({"bottom", &result.bottomSurface});
      }
      arrays.push_back({"aperture", &result.aperture});
      for (const NamedMap& m : *job.vti) arrays.push_back({m.name, m.values});
      // Fail keeps an earlier error, so a disk failure met while streaming is still reported with
      // its own reason and EINVAL stands only when none was recorded.
      if (stream && !WriteVti(stream, arrays, result.CellSize())) file.Fail(EINVAL);
      break;
    }
    case SaveFormat::Stl: {
      std::FILE* stream = file.Stream();
      const bool top = job.which == 0;
      if (stream && !WriteStlWall(stream, *matrices[job.which], result.CellSize(), top, solids.baseThickness))
        file.Fail(EIO);
      break;
    }
    case SaveFormat::Voxels: {
      std::FILE* stream = file.Stream();
      if (stream &&
          !WriteVoxelVti(stream, result.topSurface, result.bottomSurface, result.CellSize(), VoxelSize(result, solids)))
        file.Fail(EIO);
      break;
    }
    default: break;
  }
  switch (job.format) {
    case SaveFormat::Frc:
      WriteFractureDescription(file, ToFrcRecord(result), result.topSurface, result.bottomSurface, result.aperture);
      break;
    case SaveFormat::Frt: WriteElevationTable(file, *matrices[job.which], {6, 2}, threads); break;
    case SaveFormat::Fre:
      WriteXyzzzFile(file, result.topSurface, result.bottomSurface, result.aperture, threads);
      break;
    case SaveFormat::Xyz: WriteXyzFile(file, *matrices[job.which], {6, 2}, threads); break;
    case SaveFormat::M2d: WriteMatrixFile(file, *matrices[job.which]); break;
    case SaveFormat::Bmp: WriteBitmapFile(file, *pictures[job.which]); break;
    case SaveFormat::Npy:
    case SaveFormat::Vti:
    case SaveFormat::Gsf:
    case SaveFormat::Stl:
    case SaveFormat::Voxels: break;  // above
  }
}

// One file of a save: its name and what goes into it.
struct PlannedFile {
  // `map` points into the vector handed to Plan, which must outlive the planned files.
  std::string path;
  SaveFormat format;
  int which;                  // 0 top, 1 bottom, 2 aperture, 3 a named map
  const NamedMap* map = nullptr;
};

// The files of a save in writing order: each format once, in the order
// given; the walls' files only for a fracture with walls, the pictures only
// where there are pictures, the named maps in the matrix formats.
std::vector<PlannedFile> Plan(const std::string& chosenName, const std::vector<SaveFormat>& formats, bool walls,
                              const bool pictures[3], const std::vector<NamedMap>& maps) {
  std::vector<PlannedFile> files;
  std::vector<SaveFormat> done;
  for (const SaveFormat format : formats) {
    // A repeated format would plan the same paths twice, and SaveTransaction::Add refuses a second
    // file on one target.
    if (std::find(done.begin(), done.end(), format) != done.end()) continue;
    done.push_back(format);
    const std::vector<std::string> extensions = SaveExtensions(format);
    for (size_t i = 0; i < extensions.size(); ++i) {
      if (format == SaveFormat::Bmp && !pictures[i]) continue;
      // Three extensions mean top, bottom and aperture, so the first two need walls. The shorter
      // lists pass through: a .vti can hold the aperture alone, and for the formats made of walls
      // CheckFormats has thrown before WriteResults plans anything.
      if (extensions.size() == 3 && i < 2 && !walls) continue;
      files.push_back({ReplaceExtension(chosenName, extensions[i]), format, static_cast<int>(i)});
    }
    if (IsMatrixFormat(format)) {
      // Cutting the 9 characters of ".aperture" from ".aperture.npy" leaves ".npy", so a map
      // "flow" saved under "core" goes to "core.flow.npy". A map named "top" would meet the top
      // wall's own file, and Add would refuse it.
      const std::string extension = SaveExtensions(format).back().substr(std::string(".aperture").size());
      for (const NamedMap& m : maps) files.push_back({ReplaceExtension(chosenName, "." + m.name + extension), format, 3, &m});
    }
  }
  return files;
}

}  // namespace

// Runs the same Plan as WriteResults, so the two agree on names and order. The maps can have null
// values because planning reads only their names.
std::vector<std::string> SaveTargets(const std::string& chosenName, const std::vector<SaveFormat>& formats,
                                     bool walls, bool pictures, const std::vector<std::string>& mapNames) {
  std::vector<NamedMap> maps;
  for (const std::string& name : mapNames) maps.push_back({name, nullptr});
  const bool drawn[3] = {pictures && walls, pictures && walls, pictures};
  std::vector<std::string> paths;
  for (const PlannedFile& f : Plan(chosenName, formats, walls, drawn, maps)) paths.push_back(f.path);
  return paths;
}

// The walls are checked for all formats first, because the checks in the second loop read both
// surfaces.
void CheckFormats(const FractureResult& result, const std::vector<SaveFormat>& formats, const SolidOptions& solids) {
  for (const SaveFormat format : formats)
    if (FormatNeedsWalls(format) && !result.HasWalls())
      throw std::invalid_argument(SaveExtensions(format).front() + " needs both walls; this fracture has only an aperture");
  // Refused here, on the caller's thread, with the writers' own reasons.
  for (const SaveFormat format : formats) {
    if (format == SaveFormat::Stl) {
      CheckStlWall(result.topSurface, result.CellSize(), true, solids.baseThickness);
      CheckStlWall(result.bottomSurface, result.CellSize(), false, solids.baseThickness);
    }
    if (format == SaveFormat::Voxels) {
      // Must come before the shape is worked out, since a voxel size of 0 is replaced by this cell
      // size.
      if (!(std::isfinite(result.CellSize()) && result.CellSize() > 0))
        throw std::invalid_argument("voxels: the cell size is not finite and positive");
      // Called only for the exception it throws; the shape itself is not kept.
      ShapeOfVoxels(result.topSurface, result.bottomSurface, VoxelSize(result, solids));
    }
  }
}

void WriteResults(SaveTransaction& save, const std::string& chosenName, const std::vector<SaveFormat>& formats,
                  const FractureResult& result, const Pictures& bitmaps, int threads,
                  const std::vector<NamedMap>& maps, const SolidOptions& solids) {
  CheckFormats(result, formats, solids);
  const Matrix<std::uint32_t>* pictures[] = {bitmaps.top, bitmaps.bottom, bitmaps.aperture};
  const bool walls = result.HasWalls();
  const bool drawn[3] = {pictures[0] && pictures[0]->Count() > 0, pictures[1] && pictures[1]->Count() > 0,
                          pictures[2] && pictures[2]->Count() > 0};
  std::vector<FileJob> jobs;
  // Every file is added on the calling thread before any lane starts, so one bad target stops the
  // save before contents are written, and all refusals are reported together.
  for (const PlannedFile& f : Plan(chosenName, formats, walls, drawn, maps))
    jobs.push_back({&save.Add(f.path), f.format, f.which, f.map, &maps});
  if (!save.Ok()) return;  // a target refused, a folder missing: nothing is written

  // The files are independent: written side by side, one file's waits on the
  // disk overlap the formatting of the others. Threads beyond one per file
  // format the rows of a file together.
  const int total = ResolveThreads(threads);
  // With 8 threads and 3 files there are 3 lanes of 2 threads each; with 2 threads and 7 files, 2
  // lanes of 1. A plan can be empty, such as pictures only with none given: lanes is then 0, and
  // the inner max avoids dividing by it.
  const int lanes = std::min<int>(total, static_cast<int>(jobs.size()));
  const int perFile = std::max(1, total / std::max(lanes, 1));
  std::atomic<size_t> next{0};
  ParallelFor(0, lanes, lanes, [&](long, long, int) {
    // The shared counter hands each job to exactly one lane, and a lane that finishes early takes
    // the next, so a large file does not hold up the rest. The range ParallelFor passes in is not
    // used.
    for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
      SafeFile& file = *jobs[j].file;
      try {
        WriteJob(jobs[j], result, bitmaps, perFile, solids);
      } catch (const std::bad_alloc&) {
        // Recording the failure also cancels the transaction's shared stop, so the other files
        // give up at their next write.
        file.Fail(ENOMEM);
      } catch (const std::invalid_argument&) {
        file.Fail(EINVAL);  // refused up front above; the writers check again
      }
      file.Finish();  // here, not at the commit: the files close side by side
    }
  });
}

// ReportTo has to precede WriteResults, because Add copies the progress pointer into each file as
// it is created. An exception from the format checks reaches the caller before any file is added.
SaveOutcome SaveResults(const std::string& chosenName, const std::vector<SaveFormat>& formats,
                        const FractureResult& result, const Pictures& pictures, const SaveOptions& options) {
  SaveTransaction save(options.stop, options.write);
  if (options.progress) save.ReportTo(options.progress);
  WriteResults(save, chosenName, formats, result, pictures, options.threads, {}, options.solids);
  // Commit's result is not needed, as the outcome is read from the transaction. It must be read
  // afterwards: Commit fixes the cancelled state, so a stop set during the renames no longer
  // counts.
  save.Commit();
  SaveOutcome outcome;
  outcome.cancelled = save.Cancelled();
  outcome.failures = save.Errors();
  outcome.saved = save.Replaced();
  return outcome;
}

// The default options carry no stop, so the save cannot be cancelled and the failures alone tell
// the result.
std::vector<std::string> SaveResults(const std::string& chosenName, SaveFormat format, const FractureResult& result,
                                     const Pictures& pictures) {
  return SaveResults(chosenName, std::vector<SaveFormat>{format}, result, pictures).failures;
}

}  // namespace quarvel
