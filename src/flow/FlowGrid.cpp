/*
 * Turns an aperture map into the cell grids of the flow problems. MakeFlowGrid has FillCellGrid
 * write relative transmissivities, then KeepFlowingCells groups the touching runs that
 * FindOpenRuns lists and zeroes the groups that miss the inlet or the outlet. The fill must come
 * first, since runs are found from transmissivities alone. A cancelled pass returns early with a
 * partial or empty result, so a caller has to check the cancel itself. StructSystem separately
 * builds hypre's grid, matrix and vectors and leaves the matrix unfilled.
 */
#include "flow/FlowGrid.h"

#include <algorithm>
#include <cmath>

#include "flow/FlowCommon.h"
#include "numerics/Parallel.h"

namespace quarvel::flowdetail {

namespace {

// Keeps the transmissivity of the open cells that open faces join to both
// the inlet and the outlet, zeroes the rest and returns how many it kept.
// Runs of open cells that share a face across rows are joined (union-find):
// one streaming pass.
std::int64_t KeepFlowingCells(FlowGrid& g, const LocalCancel& cancelled) {
  const OpenRuns o = FindOpenRuns(g, cancelled);
  // No runs means a fully closed map or a cancelled search; the 0 returned does not tell them
  // apart.
  if (o.runs.empty()) return 0;
  const std::vector<OpenRuns::Run>& runs = o.runs;
  std::vector<std::size_t> parent(runs.size());
  for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = k;
  auto find = [&](std::size_t k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
  };
  for (int r = 1; r < g.rows; ++r) {
    if (r % kRowsPerLook == 0 && cancelled()) return 0;
    // Comparing adjacent rows is enough: two runs of one row have a closed cell between them, so
    // they can only connect through other rows.
    ForOverlappingRuns(o, r - 1, r, [&](std::size_t i, std::size_t j, int) {
      const std::size_t a = find(i), b = find(j);
      // The lower index becomes the root, so parent links never point upwards and cannot form a
      // cycle.
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    });
  }

  constexpr std::uint8_t inlet = 1, outlet = 2;
  std::vector<std::uint8_t> ends(runs.size(), 0);
  // Each root gathers the ends its whole group touches. `last` is exclusive, so a run reaches the
  // outlet side when it equals the column count, not one less.
  for (std::size_t k = 0; k < runs.size(); ++k)
    ends[find(k)] |= g.alongY ? (runs[k].row == 0 ? inlet : 0) | (runs[k].row == g.rows - 1 ? outlet : 0)
                              : (runs[k].first == 0 ? inlet : 0) | (runs[k].last == g.columns ? outlet : 0);
  std::int64_t kept = 0;
  // A second pass is needed because a root's flags are complete only after every run has been
  // seen.
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const OpenRuns::Run& run = runs[k];
    if (ends[find(k)] == (inlet | outlet)) {
      kept += run.last - run.first;
      continue;
    }
    double* t = g.transmissivity.data() + static_cast<std::size_t>(run.row) * g.columns;
    std::fill(t + run.first, t + run.last, 0.0);
  }
  return kept;
}

}  // namespace

void FillCellGrid(const Matrix<double>& aperture, int threads, const LocalCancel& cancelled, CellGrid& g) {
  g.rows = aperture.Rows();
  g.columns = aperture.Columns();
  const std::size_t count = static_cast<std::size_t>(g.rows) * g.columns;
  ResizeInParts(g.transmissivity, count, cancelled);
  if (cancelled()) return;
  const double largest = std::max(0.0, aperture.Maximum());
  // With apertures 2 and 1, scale is 8/12 and the narrower cell stores 0.5^3 = 0.125; their
  // product gives back its 1/12.
  g.scale = largest * largest * largest / 12.0;
  g.largest = largest;
  const double* a = aperture.Data();
  ParallelFor(
      0, g.rows, threads,
      [&](long first, long last, int) {
        if (cancelled()) return;
        for (std::size_t i = static_cast<std::size_t>(first) * g.columns; i < static_cast<std::size_t>(last) * g.columns;
             ++i) {
          const double x = a[i] / largest;
          // The test on a[i] also covers a map with no opening: largest is then 0, and the
          // meaningless quotient x is dropped for 0.
          g.transmissivity[i] = a[i] > 0.0 ? x * x * x : 0.0;
        }
      },
      RowsPerThread(g.columns));
}

FlowGrid MakeFlowGrid(const Matrix<double>& aperture, bool alongY, int threads, const LocalCancel& cancelled) {
  FlowGrid g;
  g.alongY = alongY;
  FillCellGrid(aperture, threads, cancelled, g);
  g.flowingCells = KeepFlowingCells(g, cancelled);
  return g;
}

OpenRuns FindOpenRuns(const CellGrid& g, const LocalCancel& cancelled) {
  OpenRuns o;
  o.rowStart.resize(static_cast<std::size_t>(g.rows) + 1);
  for (int r = 0; r < g.rows; ++r) {
    // Row 0 is a look too, so a cancel already in force returns before any transmissivity is read.
    // The zeroed rowStart keeps its full length, so each row still reads as having no runs.
    if (r % kRowsPerLook == 0 && cancelled()) return OpenRuns{{}, std::vector<std::size_t>(o.rowStart.size(), 0)};
    o.rowStart[static_cast<std::size_t>(r)] = o.runs.size();
    const double* t = g.Row(r);
    for (int c = 0; c < g.columns;) {
      if (!(t[c] > 0.0)) {
        ++c;
        continue;
      }
      const int first = c;
      while (c < g.columns && t[c] > 0.0) ++c;
      // A row 0, 1, 1, 0, 1 gives the runs [1, 3) and [4, 5).
      o.runs.push_back({r, first, c});
    }
  }
  // This closing entry gives the last row an end, as rowStart[r + 1] does for the others.
  o.rowStart[static_cast<std::size_t>(g.rows)] = o.runs.size();
  return o;
}

StructSystem::StructSystem(const MpiWorld& world, const Band& band, int rows, int columns, bool periodic)
    : world(world), band(band), columns(columns) {
  // The turn lasts until the constructor returns, covering every hypre call below; a null progress
  // means the wait cannot be cancelled.
  HypreTurn turn = WaitForHypreTurn(world, nullptr);
  Reserve(world, kStructBytesPerCell * band.Rows() * columns, rows, columns);
  HYPRE_StructGridCreate(world.comm, 2, &grid);
  // hypre's extents are inclusive, hence the minus ones. A process without rows adds no box but
  // still joins the collective calls.
  if (band.Rows() > 0) {
    HYPRE_Int lower[2] = {0, band.first}, upper[2] = {columns - 1, band.last - 1};
    HYPRE_StructGridSetExtents(grid, lower, upper);
  }
  if (periodic) {
    HYPRE_Int periods[2] = {columns, rows};
    HYPRE_StructGridSetPeriodic(grid, periods);
  }
  HYPRE_StructGridAssemble(grid);
  HYPRE_StructStencilCreate(2, 3, &stencil);
  HYPRE_Int offsets[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  for (HYPRE_Int e = 0; e < 3; ++e) HYPRE_StructStencilSetElement(stencil, e, offsets[e]);
  HYPRE_StructMatrixCreate(world.comm, grid, stencil, &A);
  // Symmetry has to be set before the matrix is initialised, because it decides which couplings
  // get storage.
  HYPRE_StructMatrixSetSymmetric(A, 1);
  HYPRE_StructMatrixInitialize(A);
  for (HYPRE_StructVector* v : {&hb, &hx}) {
    HYPRE_StructVectorCreate(world.comm, grid, v);
    HYPRE_StructVectorInitialize(*v);
    HYPRE_StructVectorAssemble(*v);
  }
  CheckHypre(periodic ? "making the periodic grid" : "making the grid");
}

StructSystem::~StructSystem() {
  HypreTurn turn = WaitForHypreTurn(world, nullptr);
  if (hx) HYPRE_StructVectorDestroy(hx);
  if (hb) HYPRE_StructVectorDestroy(hb);
  if (A) HYPRE_StructMatrixDestroy(A);
  if (stencil) HYPRE_StructStencilDestroy(stencil);
  if (grid) HYPRE_StructGridDestroy(grid);
}

}  // namespace quarvel::flowdetail
