/*
 * Turns full-size matrices into a scene small enough to draw. Sizes and block factors come from
 * the aperture, the grids are then reduced one after another, and X and Y later use the same
 * factors to place a reduced point in millimetres.
 */
#include "shell/ReliefScene.h"

#include "pixels/Decimate.h"

namespace quarvel {
namespace {

ReliefSurface Reduce(const Matrix<double>& grid) {
  Decimation d = Decimate(grid, kDisplayVertices);
  return {std::move(d.values), d.low, d.high};
}

}  // namespace

double ReliefScene::X(int j) const { return BlockCentre(j, factorColumns, columns) * cellSize; }
double ReliefScene::Y(int i) const { return BlockCentre(i, factorRows, rows) * cellSize; }

ReliefScene MakeReliefScene(const QString& title, const Matrix<double>* top, const Matrix<double>* bottom,
                            const Matrix<double>& aperture, double physicalSize, const Progress& progress) {
  ReliefScene scene;
  scene.title = title;
  scene.rows = aperture.Rows();
  scene.columns = aperture.Columns();
  scene.factorRows = BlockFactor(scene.rows, kDisplayVertices);
  scene.factorColumns = BlockFactor(scene.columns, kDisplayVertices);
  // The size is taken along the columns: 100 mm over 400 columns gives 0.25 mm, used for the rows
  // as well.
  scene.cellSize = scene.columns > 0 ? physicalSize / scene.columns : 0.0;
  auto check = [&progress] {
    if (progress.Cancelled()) throw CancelledError();
  };
  scene.aperture = Reduce(aperture);
  // Walls go in as a pair or not at all, and must match the aperture, whose factors place their
  // points too.
  const bool walls = top && bottom && top->Count() == aperture.Count() && bottom->Count() == aperture.Count() &&
                     top->Rows() == aperture.Rows() && bottom->Rows() == aperture.Rows();
  if (walls) {
    check();
    scene.top = Reduce(*top);
    check();
    scene.bottom = Reduce(*bottom);
  }
  check();
  return scene;
}

QString ReductionNotice(const ReliefScene& scene) {
  if (!scene.Reduced()) return {};
  return QString("shown at %1 x %2 of %3 x %4 points (block means)")
      .arg(scene.ShownRows())
      .arg(scene.ShownColumns())
      .arg(scene.rows)
      .arg(scene.columns);
}

}  // namespace quarvel
