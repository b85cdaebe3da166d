// The statistics-and-spectra window: the analysis of the fracture on show
// (analysis/Analysis.h), made on a worker, drawn as charts of the power
// spectra with their fitted lines, of the matching of the walls and of the
// aperture histogram, and a table of the statistics.
#pragma once

#include <QGraphicsTextItem>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "engine/FractureResult.h"
#include "shell/AnalysisFigures.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quarvel {

class BackgroundTask;
class ChartPanel;
class CopyableTable;

class TAnalysisWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TAnalysisWindow(QWidget* parent = nullptr);
  ~TAnalysisWindow() override;  // cancels an analysis and waits for its worker to notice

  // Analyses a copy of `fracture`; one still running is dropped. `fracture` is
  // read again when "Hann window" changes, so it must outlive the window or
  // the next Compute (the program passes the form's fracture on show).
  void Compute(const FractureResult& fracture);
  // Shows the window, analysing `fracture` unless it already shows (or is
  // analysing) the one with this serial number.
  void ShowFor(const FractureResult& fracture, quint64 serial);
  void Cancel();
  bool Busy() const;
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
  QProgressBar* ProgressBar() const { return progressBar; }
  QPushButton* CancelButton() const { return btCancel; }
  QLabel* Status() const { return status; }
  // The "kc" written by the mismatch wavelength's line; null without one.
  QGraphicsTextItem* KcLabel() const { return kcLabel; }

 signals:
  // An analysis ended: completed, or not (cancelled or failed).
  void ComputationEnded(bool completed);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ClearFigures();
  void ShowFigures();
  void DrawSpectrum();
  void DrawMatching();
  void DrawHistogram();
  void FillTable();
  void Ended(bool completed, const QString& statusText);

  BackgroundTask* task = nullptr;
  QTimer progressTimer;
  std::shared_ptr<const AnalysisFigures> figures;
  const FractureResult* source = nullptr;  // analysed again when the window setting changes
  quint64 serial = 0;                      // of the fracture analysed or being analysed; 0: none

  QLabel* summary = nullptr;
  QCheckBox* hann = nullptr;
  ChartPanel* spectrumPanel = nullptr;
  ChartPanel* matchingPanel = nullptr;
  ChartPanel* histogramPanel = nullptr;
  CopyableTable* table = nullptr;
  QPointer<QGraphicsTextItem> kcLabel;
  QPushButton* btCopy = nullptr;
  QProgressBar* progressBar = nullptr;
  QPushButton* btCancel = nullptr;
  QLabel* status = nullptr;
};

}  // namespace quarvel
