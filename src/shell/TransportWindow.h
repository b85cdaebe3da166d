// The transport window: particles carried through the flow field of the
// fracture on show (transport/Transport.h), in x and in y, by the pipeline
// on a worker, as the command line's --transport asks it. It shows the
// paths of some particles over the aperture map of a chosen direction, the
// breakthrough curves of both directions and a table of their figures.
// Transport is run only when asked: a new fracture on show leaves the
// figures of the last one, marked as such.
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "engine/FractureResult.h"
#include "pipeline/Pipeline.h"
#include "shell/TaskWindow.h"
#include "transport/Transport.h"
#include "view/ScalarMapPlot.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QLineSeries;
class QLogValueAxis;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QValueAxis;

namespace quarvel {

class ChartPanel;
class CopyableTable;
class DirectionMaps;

enum class TransportField { None, Particles, Diffusion, PressureDrop, Viscosity };

struct TransportInputs {
  long particles = 10000;
  Injection injection = Injection::FluxWeighted;
  double diffusion = 0.0;  // m^2/s
  Fluid fluid;             // its pressure drop and viscosity; the density does not enter
  long paths = 100;        // particles whose paths are kept to draw, per direction
};

// As the window labels the fields and its messages name them.
QString TransportFieldCaption(TransportField field);

// Reads the fields: the particles a whole number from 1 to 1000000000, the
// diffusion a number >= 0, the pressure drop and viscosity numbers > 0 (a
// decimal comma too). The field at fault (None when all are good), with
// `problem` starting with its caption.
TransportField ReadTransportInputs(const QString& particles, const QString& diffusion, const QString& pressureDrop,
                                   const QString& viscosity, TransportInputs& inputs, QString& problem);

// The pipeline's request for `inputs`: the command line's for the same options.
PipelineRequest TransportRequest(const TransportInputs& inputs);

// Particles whose paths the window keeps and draws at most.
inline constexpr long kTransportPathsShown = 1000;

// One row of the table: the figure with its unit, and its value in x and in y.
struct TransportTableRow {
  QString name;
  double x = 0, y = 0;
};
std::vector<TransportTableRow> TransportTable(const TransportResult& result);
// A value as the table and the command line write it: 10 significant digits; "none" for NaN.
QString TransportValue(double value);

// What the worker hands over: the figures and, per direction (x, y), the
// aperture map with the kept paths drawn over it.
struct TransportPictures {
  TransportResult result;
  std::array<ScalarMapPicture, 2> maps;
  double cellSize = 1.0;  // mm
};
TransportPictures MakeTransportPictures(const Matrix<double>& aperture, double physicalSize, TransportResult result);
// Draws the first `count` kept paths of `d` (direction `axis`, 0: x) over
// `picture`, in place of those drawn, and says how many in its caption.
void DrawPaths(ScalarMapPicture& picture, const TransportDirection& d, double cellSize, long count, int axis);

// The colour of the paths: over viridis, a hue it never takes; see-through
// and thin, so the aperture shows under a bundle of them.
inline const QColor kPathColour{0xff, 0x2d, 0xc8};
inline constexpr int kPathAlpha = 120;
inline constexpr qreal kPathWidth = 0.8;

class TTransportWindow : public TaskWindow {
  Q_OBJECT
 public:
  explicit TTransportWindow(QWidget* parent = nullptr);

  // The fracture Compute works on: read when Compute is pressed, so it must
  // outlive the window or the next call. Nothing is computed.
  void SetFracture(const FractureResult& fracture, quint64 serial);
  // Reads the fields and runs the particles on a worker; false, with a
  // message naming the field at fault, when refused (nothing runs then).
  bool Compute();
  // The figures shown; null before the first run ends or after a failed one.
  const TransportResult* Result() const { return pictures ? &pictures->result : nullptr; }
  // The figures shown belong to a fracture no longer on show.
  bool Stale() const;

  QLineEdit* ParticlesEdit() const { return particlesEdit; }
  QComboBox* InjectionChoice() const { return injectionChoice; }
  QLineEdit* DiffusionEdit() const { return diffusionEdit; }
  QLineEdit* PressureDropEdit() const { return pressureDropEdit; }
  QLineEdit* ViscosityEdit() const { return viscosityEdit; }
  QPushButton* ComputeButton() const { return btCompute; }
  QRadioButton* DirectionButton(int direction) const;  // 0: x, 1: y
  ScalarMapWidget* Map() const;
  // How many paths are kept (at Compute) and drawn (at once).
  QSpinBox* PathsChoice() const { return pathsChoice; }
  ChartPanel* CurvesPanel() const { return curvesPanel; }
  CopyableTable* Table() const { return table; }
  QLabel* StaleNote() const { return staleNote; }

 protected:
  void Follow(const FractureResult& fracture, quint64 serial) override { SetFracture(fracture, serial); }
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  void AfterEnd() override;

 private:
  void ClearFigures();
  void DrawChosenPaths();
  void UpdateStale();

  std::optional<TransportPictures> pictures;
  QLineEdit* particlesEdit = nullptr;
  QComboBox* injectionChoice = nullptr;
  QLineEdit* diffusionEdit = nullptr;
  QLineEdit* pressureDropEdit = nullptr;
  QLineEdit* viscosityEdit = nullptr;
  QPushButton* btCompute = nullptr;
  QLabel* staleNote = nullptr;
  DirectionMaps* maps = nullptr;
  QSpinBox* pathsChoice = nullptr;
  ChartPanel* curvesPanel = nullptr;
  QLogValueAxis* timeAxis = nullptr;
  QValueAxis* fractionAxis = nullptr;
  std::array<QLineSeries*, 2> curves{};
  CopyableTable* table = nullptr;
};

}  // namespace quarvel
