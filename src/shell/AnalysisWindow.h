// The statistics-and-spectra window: the analysis of the fracture on show
// (analysis/Analysis.h), made on a worker, drawn as charts of the power
// spectra with their fitted lines, of the matching of the walls and of the
// aperture histogram, and a table of the statistics.
#pragma once

#include <QGraphicsTextItem>
#include <QPointer>
#include <memory>

#include "engine/FractureResult.h"
#include "shell/AnalysisFigures.h"
#include "shell/TaskWindow.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace quarvel {

class ChartPanel;
class CopyableTable;

class TAnalysisWindow : public TaskWindow {
  Q_OBJECT
 public:
  explicit TAnalysisWindow(QWidget* parent = nullptr);

  // Analyses a copy of `fracture`; one still running is dropped. `fracture` is
  // read again when "Hann window" changes, so it must outlive the window or
  // the next Compute (the program passes the form's fracture on show).
  void Compute(const FractureResult& fracture);
  bool HasResults() const { return figures != nullptr; }
  // What is shown; null while there is nothing.
  const AnalysisFigures* Figures() const { return figures.get(); }

  ChartPanel* SpectrumPanel() const { return spectrumPanel; }
  ChartPanel* MatchingPanel() const { return matchingPanel; }
  ChartPanel* HistogramPanel() const { return histogramPanel; }
  CopyableTable* Table() const { return table; }
  QPushButton* CopyButton() const { return btCopy; }
  QCheckBox* HannWindow() const { return hann; }
  QLabel* Summary() const { return summary; }
  // The "kc" written by the mismatch wavelength's line; null without one.
  QGraphicsTextItem* KcLabel() const { return kcLabel; }

 protected:
  // Analyses the fracture on show unless it already shows (or is analysing) that one.
  void Follow(const FractureResult& fracture, quint64 serial) override;
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  QString ShowCancelled() override;

 private:
  void ClearFigures();
  void ShowFigures();
  void DrawSpectrum();
  void DrawMatching();
  void DrawHistogram();
  void FillTable();

  std::shared_ptr<const AnalysisFigures> figures;
  const FractureResult* source = nullptr;  // analysed again when the window setting changes

  QLabel* summary = nullptr;
  QCheckBox* hann = nullptr;
  ChartPanel* spectrumPanel = nullptr;
  ChartPanel* matchingPanel = nullptr;
  ChartPanel* histogramPanel = nullptr;
  CopyableTable* table = nullptr;
  QPointer<QGraphicsTextItem> kcLabel;
  QPushButton* btCopy = nullptr;
};

}  // namespace quarvel
