// A window that runs a list of steps (stresses, displacements) on a worker
// and shows each as it is done: curves against the step's value, a table
// with Copy, the map at a chosen step with its 3-D view, and a note while
// the figures shown are another fracture's. It runs only when asked: a new
// fracture on show leaves the figures of the last one, marked as such. The
// closure and the shear windows are two; each adds its fields, curves,
// columns and job.
#pragma once

#include <QString>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "shell/AnalysisFigures.h"
#include "shell/ReliefScene.h"
#include "shell/TaskWindow.h"
#include "view/ScalarMapPlot.h"

class QComboBox;
class QFrame;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QValueAxis;

namespace quarvel {

class ChartPanel;
class CopyableTable;

class SeriesWindow : public TaskWindow {
  Q_OBJECT
 public:
  // Reads the fields and starts the steps on a worker; false, with a
  // message naming the field at fault, when refused (nothing runs then).
  virtual bool Compute() = 0;
  // The figures shown belong to a fracture no longer on show.
  bool Stale() const;

  // The fracture Compute works on: read when Compute is pressed, so it must
  // outlive the window or the next call. Nothing is computed.
  void SetFracture(const FractureResult& fracture, quint64 serial);

  QPushButton* ComputeButton() const { return btCompute; }
  ChartPanel* CurvesPanel() const { return curvesPanel; }
  CopyableTable* Table() const { return table; }
  QPushButton* CopyButton() const { return btCopy; }
  QComboBox* StepChoice() const { return stepChoice; }
  ScalarMapWidget* Map() const { return map; }
  QFrame* StaleBanner() const { return staleBanner; }
  QPushButton* ReliefButton() const { return btRelief; }

 protected:
  struct Wording {
    QString key;           // leads the object names: "Closure" -> "ClosureCompute"
    QString title;         // of the window and its messages
    QString noun, plural;  // of one step: "stress", "stresses"
    QString xTitle;        // the chart's bottom axis
    QString chooser;       // the label of the map's step choice, with its mnemonic
    QString reliefTip;     // the 3-D button's tip
    QString stale;         // the note over figures of another fracture
    QString idle;          // the status line before the first run
  };
  SeriesWindow(const Wording& wording, QWidget* parent);

  // The input row: a labelled field (Return computes), then Compute last.
  void AddField(const QString& label, QLineEdit* edit, int stretch = 0);
  void EndFields();
  // Controls of the map beside the step choice.
  void AddMapControl(QWidget* widget);
  void SetColumns(const QStringList& names);
  QValueAxis* XAxis() const { return xAxis; }
  QValueAxis* AddYAxis(const QString& title, Qt::Alignment side);
  QLineSeries* AddCurve(const char* key, const QString& name, QColor colour, QValueAxis* y, qreal width = 2.0,
                        qreal marker = 7);
  // The axis from 0 (or below, for values below) to a little over the
  // largest value of `curves`, at most `cap`; to `empty` without values.
  static void FitAxis(QValueAxis* axis, std::initializer_list<QLineSeries*> curves, double empty,
                      double cap = std::numeric_limits<double>::infinity());

  // For the subclass's Compute: the fracture on show, or a refusal naming it.
  const FractureResult* FractureToWork(const QString& nothingToDo);
  // Starts `job` for `asked` steps up to `last`, the figures shown cleared.
  void Begin(BackgroundTask::Job job, const QString& statusText, size_t asked, double last, const QString& chartTitle);
  // A step taken from the worker, already kept by the subclass (StepCount
  // counts it): its points on the curves, its row, its place in the choice.
  void ShowStep(double x, const std::vector<std::pair<QLineSeries*, double>>& points,
                const std::vector<TableCell>& cells, const QString& label);
  void ShowMap();

  virtual int StepCount() const = 0;
  virtual const ScalarMapPicture& StepPicture(int step) const = 0;
  virtual std::shared_ptr<const ReliefScene> StepRelief(int step) const = 0;
  // Takes what the worker has done so far (ShowStep for each).
  virtual void TakeSteps() = 0;
  virtual void ForgetSteps() = 0;
  // After a step's points are on the curves.
  virtual void FitAxes() = 0;

  void Follow(const FractureResult& fracture, quint64 serial) override { SetFracture(fracture, serial); }
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  QString ShowCancelled() override;
  void AfterEnd() override;
  void Poll() override { TakeSteps(); }

 private:
  void ClearFigures();
  void UpdateStale();

  Wording wording;
  size_t asked = 0;
  QHBoxLayout* inputs = nullptr;
  QHBoxLayout* mapControls = nullptr;
  QPushButton* btCompute = nullptr;
  QFrame* staleBanner = nullptr;
  ChartPanel* curvesPanel = nullptr;
  QValueAxis* xAxis = nullptr;
  std::vector<QValueAxis*> yAxes;
  std::vector<QLineSeries*> curves;
  CopyableTable* table = nullptr;
  QPushButton* btCopy = nullptr;
  QComboBox* stepChoice = nullptr;
  ScalarMapWidget* map = nullptr;
  QPushButton* btRelief = nullptr;
};

}  // namespace quarvel
