// A window that runs a list of steps (stresses, displacements) on a worker
// and shows each as it is done: curves against the step's value, a table
// with Copy, the map at a chosen step with its 3-D view, and a note while
// the figures shown are another fracture's. It runs only when asked: a new
// fracture on show leaves the figures of the last one, marked as such. The
// closure and the shear windows are two; each adds its fields, curves,
// columns and job.
#pragma once

#include <QString>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "pipeline/Pipeline.h"
#include "shell/AnalysisFigures.h"
#include "shell/Handover.h"
#include "shell/ReliefScene.h"
#include "shell/TaskWindow.h"
#include "view/ScalarMapPlot.h"

class QComboBox;
class QFrame;
class QHBoxLayout;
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
    QString key;        // leads the object names ("Closure" -> "ClosureCompute"); the title
    QString plural;     // of the steps: "stresses"
    QString doing;      // the status line's "Closing" (... 64 x 64 cells)
    QString by;         // and its "under" (... 7 stresses)
    QString xTitle;     // the chart's bottom axis
    QString chooser;    // the label of the map's step choice, with its mnemonic
    QString reliefTip;  // the 3-D button's tip
    QString idle;       // the status line before the first run, saying what Compute does
    QSize size;         // the window's, as far as the screen has room
  };
  SeriesWindow(const Wording& wording, QWidget* parent);

  // The input row: a labelled field (Return computes), then Compute last.
  void AddField(const QString& label, QLineEdit* edit, int stretch = 0);
  void EndFields();
  // Controls of the map beside the step choice.
  void AddMapControl(QWidget* widget);
  void SetColumns(const QStringList& names);
  // An axis of values beside the chart, fitted to its curves as they grow:
  // from 0 (or below, for values below) to a little over the largest, at
  // most `cap`; to `empty` without values.
  QValueAxis* AddYAxis(const QString& title, Qt::Alignment side, double empty = 1.0,
                       double cap = std::numeric_limits<double>::infinity());
  // A curve against the step's value: the chart's next, in the order the
  // figures of ShowStep come.
  void AddCurve(const char* key, const QString& name, QColor colour, QValueAxis* y, qreal width = 2.0,
                qreal marker = 7);

  // For the subclass's Compute: the fracture on show, or a refusal naming it.
  const FractureResult* FractureToWork(const QString& nothingToDo);
  // What the worker does with each step done: sets the observer's call for
  // it, with the progress and the fracture worked on.
  using Observe = std::function<void(PipelineObserver& observer, Progress& progress, const FractureResult& work)>;
  // Runs `request` for `asked` steps up to `last` on `work` (the worker's
  // own copy of the fracture on show), the figures shown cleared; the chart
  // titled `heading` over `details` and the fracture's size.
  void Begin(FractureResult work, const PipelineRequest& request, Observe observe, size_t asked, double last,
             const QString& heading, const QString& details = {});
  // A step taken from the worker, already kept by the subclass (StepCount
  // counts it): its points on the curves (a value per curve, in their
  // order), its row, its place in the choice.
  void ShowStep(double x, const std::vector<double>& values, const std::vector<TableCell>& cells, const QString& label);
  void ShowMap();

  virtual int StepCount() const = 0;
  virtual const ScalarMapPicture& StepPicture(int step) const = 0;
  virtual std::shared_ptr<const ReliefScene> StepRelief(int step) const = 0;
  // Takes what the worker has done so far (ShowStep for each).
  virtual void TakeSteps() = 0;
  virtual void ForgetSteps() = 0;

  void Follow(const FractureResult& fracture, quint64 serial) override { SetFracture(fracture, serial); }
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  QString ShowCancelled() override;
  void AfterEnd() override;
  void Poll() override { TakeSteps(); }

 private:
  void ClearFigures();
  void FitAxes();
  void UpdateStale();

  Wording wording;
  size_t asked = 0;
  QHBoxLayout* inputs = nullptr;
  QHBoxLayout* mapControls = nullptr;
  QPushButton* btCompute = nullptr;
  QFrame* staleBanner = nullptr;
  ChartPanel* curvesPanel = nullptr;
  QValueAxis* xAxis = nullptr;
  struct Fitted {
    QValueAxis* axis;
    double empty, cap;
  };
  std::vector<Fitted> yAxes;
  std::vector<QLineSeries*> curves;
  CopyableTable* table = nullptr;
  QPushButton* btCopy = nullptr;
  QComboBox* stepChoice = nullptr;
  ScalarMapWidget* map = nullptr;
  QPushButton* btRelief = nullptr;
};

// The steps of one kind, each with the scene of its 3-D view (`relief`),
// kept as the worker hands them over.
template <typename Figure>
class SeriesWindowOf : public SeriesWindow {
 public:
  // The figures received so far, one per step done.
  const std::vector<Figure>& Steps() const { return steps; }

 protected:
  using SeriesWindow::SeriesWindow;
  // A new handover for the worker to push the steps into.
  std::shared_ptr<Handover<Figure>> NewQueue() { return queue = std::make_shared<Handover<Figure>>(); }
  // The step just kept: its points, row and label (ShowStep).
  virtual void Show(const Figure& figure) = 0;

  int StepCount() const override { return static_cast<int>(steps.size()); }
  std::shared_ptr<const ReliefScene> StepRelief(int step) const override {
    return steps[static_cast<size_t>(step)].relief;
  }
  void TakeSteps() override {
    if (!queue) return;
    for (Figure& figure : queue->Take()) {
      steps.push_back(std::move(figure));
      Show(steps.back());
    }
  }
  void ForgetSteps() override { steps.clear(); }

  std::vector<Figure> steps;

 private:
  std::shared_ptr<Handover<Figure>> queue;  // from the worker
};

}  // namespace quarvel
