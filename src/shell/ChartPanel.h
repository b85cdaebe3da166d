// Pieces the analysis windows share: a chart with its Save menu (the
// picture as PNG or SVG, the data as CSV), a table that copies itself as
// tab-separated text, and the drawing of curves on a chart.
#pragma once

#include <QChart>
#include <QChartView>
#include <QColor>
#include <QTableWidget>
#include <QWidget>
#include <functional>

#include "shell/AnalysisFigures.h"

class QAbstractAxis;
class QBoxLayout;
class QPushButton;
class QLineSeries;
class QToolButton;

namespace quarvel {

// Writes `text` as UTF-8, replacing the file only once all of it is written.
bool WriteTextFile(const QString& path, const QString& text, QString* error);

class ChartPanel : public QWidget {
  Q_OBJECT
 public:
  // `stem`: the start of the names the save dialogs suggest.
  ChartPanel(const QString& objectName, const QString& stem, QWidget* parent = nullptr);

  QChart* Chart() const { return chart; }
  QChartView* View() const { return view; }
  QToolButton* SaveButton() const { return saveButton; }
  // The chart's data as CSV text; unset or empty text: nothing to save.
  void SetData(std::function<QString()> csv) { data = std::move(csv); }
  bool HasData() const;

  // The chart as shown, by the suffix: .png or .svg. False with the reason.
  bool SavePicture(const QString& path, QString* error) const;
  bool SaveData(const QString& path, QString* error) const;
  // Removes every series and axis.
  void Clear();

 private:
  enum class What { Png, Svg, Csv };
  void AskAndSave(What what);

  QChart* chart = nullptr;
  QChartView* view = nullptr;
  QToolButton* saveButton = nullptr;
  QString stem;
  std::function<QString()> data;
};

// A table whose selection (or, with none, all of it) copies as tab-separated
// lines, the column titles first, each line led by its row's title when the
// rows have titles: with the Copy key (Ctrl+C) or CopyToClipboard().
class CopyableTable : public QTableWidget {
  Q_OBJECT
 public:
  explicit CopyableTable(QWidget* parent = nullptr);
  QString CopyText() const;
  void CopyToClipboard() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A Copy button for `table` (its object name `objectName`), at the right of
// a row of its own added to `layout`; `what` the table copies: "rows" or
// "cells".
QPushButton* AddCopyRow(QBoxLayout* layout, CopyableTable* table, const QString& objectName, const QString& what);

// A line of `curve` on `chart` against the two axes (already on the chart).
QLineSeries* AddCurve(QChart* chart, const Curve& curve, QAbstractAxis* x, QAbstractAxis* y, QColor colour,
                      Qt::PenStyle style = Qt::SolidLine, qreal width = 1.6);

// Colours of the curves, one per role, the same in every chart.
inline const QColor kTopColour{0x1f, 0x77, 0xb4};
inline const QColor kBottomColour{0xff, 0x7f, 0x0e};
inline const QColor kApertureColour{0x2c, 0xa0, 0x2c};
inline const QColor kFourthColour{0xd6, 0x27, 0x28};

// Powers of ten around [low, high] (both > 0), for a log axis.
std::pair<double, double> DecadesAround(double low, double high);
// The step of 1, 2 or 5 times a power of ten nearest above `step` (> 0), for ticks.
double NiceStep(double step);

// An axis with round ticks: [low, high] widened to whole multiples of a
// step of 1, 2 or 5 times a power of ten, in at most `most` segments (the
// fewest such steps that fit); a flat or empty range is widened first.
struct RoundAxis {
  double low = 0.0, high = 1.0, step = 0.2;
  int segments = 5;
};
RoundAxis RoundTicks(double low, double high, int most = 8);

}  // namespace quarvel
