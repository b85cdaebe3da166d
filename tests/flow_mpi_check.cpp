// The flow solve and the transmissivity tensor of one deterministic rough
// map, run alone or under mpirun.
//
//   flow_mpi_check --write FILE    one process: writes its figures to FILE
//   flow_mpi_check --compare FILE  any number of processes: every process must
//                                  hold the same scalars, rank 0 the whole
//                                  flow maps, and all must match FILE to 1e-8
//
// Exit status 0 when everything agrees, 1 otherwise (reasons on stderr).
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "flow/Flow.h"
#include "flow/Tensor.h"

using namespace quarvel;

namespace {

// 90 x 70 so that the bands of rows differ in size between processes; the
// rough field is cut at zero for contact.
Matrix<double> Map() {
  const int rows = 90, columns = 70;
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> kr, kc, phase;
  for (int k = 0; k < 20; ++k) {
    kr.push_back(2.0 * std::numbers::pi * (1 + 6 * unit(rng)) / rows);
    kc.push_back(2.0 * std::numbers::pi * (1 + 6 * unit(rng)) / columns);
    phase.push_back(2.0 * std::numbers::pi * unit(rng));
  }
  Matrix<double> a(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      double h = 0.0;
      for (size_t k = 0; k < kr.size(); ++k) h += std::cos(kr[k] * r + kc[k] * c + phase[k]) / (1.0 + k);
      a(r, c) = 0.2 + 0.15 * h + (unit(rng) < 0.03 ? -1.0 : 0.0);
    }
  return a;
}

// Of the finite entries (pressures are NaN where nothing flows).
double Sum(const Matrix<double>& m) {
  double s = 0.0;
  for (int i = 0; i < m.Count(); ++i)
    if (std::isfinite(m.Data()[i])) s += m.Data()[i];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "--write") != 0 && std::strcmp(argv[1], "--compare") != 0)) {
    std::fprintf(stderr, "usage: %s --write|--compare FILE\n", argv[0]);
    return 2;
  }
  const bool write = std::strcmp(argv[1], "--write") == 0;
  const FlowSession session;
  const Matrix<double> map = Map();
  Progress progress;
  FlowOptions fields;
  fields.keepPressure = fields.keepFaceFlow = true;
  const FlowResult r = ComputeFlow(map, fields, progress);
  // The algebraic multigrid splits the rows its own way; in x only.
  FlowOptions algebraic;
  algebraic.preconditioner = FlowPreconditioner::Algebraic;
  algebraic.computeY = false;
  const FlowResult amg = ComputeFlow(map, algebraic, progress);
  // The periodic map's tensor with each multigrid.
  FlowOptions structured;
  structured.preconditioner = FlowPreconditioner::Structured;
  const TransmissivityTensor pfmgTensor = ComputeTensor(map, structured, progress);
  const TransmissivityTensor amgTensor = ComputeTensor(map, algebraic, progress);
  const int rank = session.Rank(), size = session.Processes();
  // h in x and y, Q in x and y, h in x by the algebraic multigrid, the
  // tensors, and the sums of the flow maps, the pressures and the face flows.
  constexpr int kFigures = 19, kScalars = 11;
  double figures[kFigures] = {r.x.hydraulicAperture, r.y.hydraulicAperture, r.x.totalFlow, r.y.totalFlow,
                              amg.x.hydraulicAperture, pfmgTensor.xx, pfmgTensor.xy, pfmgTensor.yy,
                              amgTensor.xx, amgTensor.xy, amgTensor.yy};
  bool ok = true;
  if (rank == 0) {
    ok = r.x.cellFlow.Rows() == map.Rows() && r.x.cellFlow.Columns() == map.Columns() &&
         r.y.cellFlow.Rows() == map.Rows() && r.y.cellFlow.Columns() == map.Columns();
    if (!ok) std::fprintf(stderr, "rank 0 does not hold the whole flow maps\n");
    int k = kScalars;
    for (const DirectionFlow* d : {&r.x, &r.y})
      for (const Matrix<double>* m : {&d->cellFlow, &d->pressure, &d->faceFlowX, &d->faceFlowY}) figures[k++] = Sum(*m);
    ok = ok && r.x.faceFlowY.Rows() == map.Rows() + 1 && r.y.faceFlowX.Columns() == map.Columns() + 1;
  } else if (r.x.cellFlow.Count() != 0 || r.y.cellFlow.Count() != 0 || r.x.pressure.Count() != 0 ||
             r.y.faceFlowX.Count() != 0) {
    std::fprintf(stderr, "rank %d holds a flow map\n", rank);
    ok = false;
  }

  // Every process's scalars, bit for bit the same as rank 0's.
  std::vector<double> all(kScalars * static_cast<size_t>(size));
  MPI_Allgather(figures, kScalars, MPI_DOUBLE, all.data(), kScalars, MPI_DOUBLE, MPI_COMM_WORLD);
  for (int p = 1; p < size; ++p)
    if (std::memcmp(&all[kScalars * static_cast<size_t>(p)], all.data(), kScalars * sizeof(double)) != 0) {
      std::fprintf(stderr, "rank %d's results differ from rank 0's\n", p);
      ok = false;
    }

  if (rank == 0) {
    if (write) {
      if (size != 1) {
        std::fprintf(stderr, "--write is for one process, not %d\n", size);
        ok = false;
      }
      std::FILE* f = std::fopen(argv[2], "w");
      if (!f) return 1;
      for (double v : figures) std::fprintf(f, "%.17g\n", v);
      std::fclose(f);
    } else {
      std::FILE* f = std::fopen(argv[2], "r");
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
      }
      const char* names[kFigures] = {"h in x",          "h in y",           "Q in x",          "Q in y",
                                     "h in x (BoomerAMG)", "tensor xx (PFMG)", "tensor xy (PFMG)", "tensor yy (PFMG)",
                                     "tensor xx (BoomerAMG)", "tensor xy (BoomerAMG)", "tensor yy (BoomerAMG)",
                                     "flow map sum in x", "pressure sum in x", "x faces in x",
                                     "y faces in x",       "flow map sum in y", "pressure sum in y", "x faces in y",
                                     "y faces in y"};
      for (int i = 0; i < kFigures; ++i) {
        double alone = 0.0;
        if (std::fscanf(f, "%lf", &alone) != 1 || !(std::fabs(figures[i] - alone) <= 1e-8 * std::fabs(alone))) {
          std::fprintf(stderr, "%s: %.17g on %d processes, %.17g on one\n", names[i], figures[i], size, alone);
          ok = false;
        }
      }
      std::fclose(f);
    }
    if (!(figures[0] > 0.0 && figures[1] > 0.0)) {
      std::fprintf(stderr, "the map should let flow through\n");
      ok = false;
    }
    std::printf("%d process(es): h = %.12g mm in x, %.12g mm in y; %s\n", size, figures[0], figures[1],
                ok ? "agree" : "DISAGREE");
  }
  // The verdict is rank 0's; the others report theirs through it.
  int mine = ok ? 1 : 0, all_ok = 0;
  MPI_Allreduce(&mine, &all_ok, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
  return all_ok ? 0 : 1;
}
