#include "flow/Tensor.h"

#include <stdexcept>

namespace quarvel {

struct PeriodicFlowSolver::Impl {
  int rows, columns;
};

PeriodicFlowSolver::PeriodicFlowSolver(int rows, int columns) : impl(std::make_unique<Impl>(Impl{rows, columns})) {}
PeriodicFlowSolver::~PeriodicFlowSolver() = default;
int PeriodicFlowSolver::Rows() const { return impl->rows; }
int PeriodicFlowSolver::Columns() const { return impl->columns; }

TransmissivityTensor PeriodicFlowSolver::Solve(const Matrix<double>&, const FlowOptions&, Progress&) {
  throw std::logic_error("transmissivity tensor: not built yet");
}

TransmissivityTensor ComputeTensor(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  PeriodicFlowSolver solver(aperture.Rows(), aperture.Columns());
  return solver.Solve(aperture, options, progress);
}

}  // namespace quarvel
