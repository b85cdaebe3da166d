// The void between the walls of a fracture as voxels, and their VTK XML
// ImageData (.vti) file.
//
// Voxels of height h mm stand on the map's cells, one column per cell: layer
// k of the cell at row i, column j spans z0 + k h to z0 + (k + 1) h, from
// z0 = the bottom wall's minimum up through the top wall's maximum, in
// max(1, ceil((max(top) - z0) / h)) layers (one at least, so that the file
// always describes a block). A voxel is open (1) exactly when its centre
// z0 + (k + 1/2) h lies strictly between the cell's bottom and top heights,
// otherwise closed (0): a centre on a wall is closed.
//
// The .vti: one piece, WholeExtent "0 columns 0 rows 0 layers" in points,
// Origin "0 0 z0", Spacing "d d h" with d the cell size in mm; one UInt8 cell
// data array named "void" in format="appended", layer by layer, each layer
// row by row (VTK's order: x, that is the column, fastest); the single
// <AppendedData encoding="raw"> section holds a little-endian UInt64 byte
// count and the bytes (header_type="UInt64").
//
// Reentrant; writes only to the stream it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel {

// The most voxels a grid may have; more are refused before anything is
// allocated.
inline constexpr std::uint64_t kMaxVoxels = std::uint64_t{1} << 31;

struct VoxelShape {
  std::int64_t layers = 0;
  int rows = 0, columns = 0;
  double z0 = 0;         // mm, the bottom of layer 0
  double voxelSize = 0;  // h, mm
  std::uint64_t Count() const {
    return static_cast<std::uint64_t>(layers) * static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
  }
};

// The shape of the voxels of these walls, nothing allocated. Throws
// std::invalid_argument naming the fault for walls that are empty or of
// different shapes, a height that is not finite, a voxel size that is not
// finite and positive, or more than kMaxVoxels voxels (the message gives the
// count and its bytes).
VoxelShape ShapeOfVoxels(const Matrix<double>& top, const Matrix<double>& bottom, double voxelSizeMm);

struct VoxelGrid {
  VoxelShape shape;
  // 1 open, 0 closed: layers x rows x columns, the voxel (k, i, j) at
  // (k * rows + i) * columns + j.
  std::vector<std::uint8_t> open;
};

// All the voxels in memory. Throws as ShapeOfVoxels before allocating; an
// allocation that fails throws OutOfMemory (a std::bad_alloc) giving the count
// and the bytes.
VoxelGrid Voxelise(const Matrix<double>& top, const Matrix<double>& bottom, double voxelSizeMm);

// The XML up to and including the "_" that starts the appended data.
std::string VoxelVtiHead(const VoxelShape& shape, double cellSizeMm);

// Writes the whole .vti at the stream's position, a layer at a time: memory
// for a few maps of the grid's size, never for all the voxels. Throws as
// ShapeOfVoxels, and std::invalid_argument for a cell size that is not finite
// and positive, before writing anything; otherwise false when the stream
// failed. The caller owns the stream, the file and the message.
bool WriteVoxelVti(std::FILE* file, const Matrix<double>& top, const Matrix<double>& bottom, double cellSizeMm,
                   double voxelSizeMm);

}  // namespace quarvel
