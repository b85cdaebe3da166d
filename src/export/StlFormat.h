// One wall of a fracture as a closed solid in binary STL, millimetres, for
// slicers and meshers.
//
// The solid: the wall's surface through the grid points, vertex
// ((j + 1/2) d, (i + 1/2) d, height(i, j)) for row i and column j (the
// heights are samples at the cells' centres, as in every output: the cells
// span 0 .. columns d), each grid square split
// along its diagonal from (i, j) to (i + 1, j + 1); four vertical sides; a
// flat base `baseThickness` mm beyond the wall, below the bottom wall's
// minimum or above the top wall's maximum, so that the two solids face each
// other across the aperture as the rock does. The sides are split at every
// boundary grid point and the base is a fan about its centre, so no triangle
// is degenerate however flat the wall. Every edge is shared by exactly two
// triangles that run along it in opposite directions; every triangle is
// counter-clockwise seen from outside, its normal the unit normal of its
// vertices as written.
//
// Layout: an 80-byte header (never starting with "solid", which readers take
// for the text format), the triangle count as a little-endian uint32, then per
// triangle 12 little-endian float32 (normal, three vertices) and a uint16 0.
// Triangles: the surface row by row, then the sides, then the base.
//
// Reentrant; writes only to the stream it is given.
#pragma once

#include <cstdint>
#include <cstdio>

#include "numerics/Matrix.h"

namespace quarvel {

// The binary format counts its triangles in a uint32.
inline constexpr std::uint64_t kMaxStlTriangles = 0xFFFFFFFFu;

// Triangles of the solid of a rows x columns wall: 2 per grid square, 3 per
// boundary segment (two on the side, one in the base). Throws
// std::invalid_argument for a grid smaller than 2 x 2 or a count above
// kMaxStlTriangles.
std::uint64_t StlTriangleCount(int rows, int columns);

// Throws std::invalid_argument naming the fault when WriteStlWall would refuse
// the wall: a grid StlTriangleCount refuses, a height that is not finite as a
// float32, a cell size or base thickness that is not finite and positive, or
// grid points or a base that float32 cannot tell apart from their neighbours.
void CheckStlWall(const Matrix<double>& heights, double cellSizeMm, bool top, double baseThicknessMm);

// Writes the whole file at the stream's position, streaming the triangles
// through a buffer of a few hundred kB. Throws as CheckStlWall before writing
// anything; otherwise false when the stream failed. The caller owns the
// stream, the file and the message.
bool WriteStlWall(std::FILE* file, const Matrix<double>& heights, double cellSizeMm, bool top,
                  double baseThicknessMm);

}  // namespace quarvel
