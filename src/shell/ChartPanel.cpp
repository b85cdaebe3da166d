/*
 * Provides a chart with a Save menu, a table whose cells can be copied as text, and the arithmetic
 * for round axis ranges. A save runs from AskAndSave through SavePicture or SaveData to
 * WriteBytes; an error comes back as text through an optional pointer, and AskAndSave shows it.
 * The CSV text comes from a function set by the panel's owner and called anew each time, so it
 * follows the owner's present state. RoundTicks builds on NiceStep, while DecadesAround gives
 * ranges for logarithmic axes.
 */
#include "shell/ChartPanel.h"

#include <QAbstractAxis>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QMessageBox>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace quarvel {
namespace {

// QSaveFile writes beside the target and replaces it only at commit, which is reached only after a
// complete write. A failure therefore leaves an existing file as it was.
bool WriteBytes(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    if (error) *error = QString("%1 could not be written: %2").arg(QDir::toNativeSeparators(path), file.errorString());
    return false;
  }
  return true;
}

// Where the last save went, for the next dialog of any chart.
QString& LastSaveDirectory() {
  static QString directory;
  return directory;
}

}  // namespace

bool WriteTextFile(const QString& path, const QString& text, QString* error) {
  return WriteBytes(path, text.toUtf8(), error);
}

ChartPanel::ChartPanel(const QString& objectName, const QString& stemText, QWidget* parent)
    : QWidget(parent), stem(stemText) {
  setObjectName(objectName);
  chart = new QChart;
  chart->setMargins(QMargins(4, 4, 4, 4));
  chart->legend()->setAlignment(Qt::AlignBottom);
  view = new QChartView(chart);
  view->setObjectName(objectName + "View");
  view->setRenderHint(QPainter::Antialiasing);
  view->setMinimumSize(360, 260);

  saveButton = new QToolButton;
  saveButton->setObjectName(objectName + "Save");
  saveButton->setText("Save...");
  saveButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(saveButton);
  menu->addAction("Chart as &PNG...", this, [this] { AskAndSave(What::Png); });
  menu->addAction("Chart as &SVG...", this, [this] { AskAndSave(What::Svg); });
  QAction* csv = menu->addAction("&Data as CSV...", this, [this] { AskAndSave(What::Csv); });
  // Asked each time the menu opens, since data can come and go during the panel's life.
  connect(menu, &QMenu::aboutToShow, this, [this, csv] { csv->setEnabled(HasData()); });
  saveButton->setMenu(menu);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addStretch(1);
  buttons->addWidget(saveButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(view, 1);
  layout->addLayout(buttons);
}

// Makes the whole text just to see whether it is empty, so it costs as much as a save.
bool ChartPanel::HasData() const { return data && !data().isEmpty(); }

// Removing the series deletes them, so pointers to them must not be used afterwards. The chart's
// title and legend settings are left alone.
void ChartPanel::Clear() {
  chart->removeAllSeries();
  for (QAbstractAxis* axis : chart->axes()) {
    // removeAxis hands the axis back to the caller, so it has to be deleted here.
    chart->removeAxis(axis);
    delete axis;
  }
}

// The suffix of the path picks the format, in upper or lower case. The picture is completed in
// memory first, so a failed rendering does not touch the file.
bool ChartPanel::SavePicture(const QString& path, QString* error) const {
  const QString suffix = QFileInfo(path).suffix().toLower();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (suffix == "png") {
    if (!view->grab().save(&buffer, "PNG")) {
      if (error) *error = "The chart could not be made into a PNG image.";
      return false;
    }
  } else if (suffix == "svg") {
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(view->size());
    svg.setViewBox(QRect(QPoint(0, 0), view->size()));
    // The title goes into the file as it is: plain and escaped, or the
    // chart's rich text would leave the SVG malformed.
    svg.setTitle(QTextDocumentFragment::fromHtml(chart->title()).toPlainText().toHtmlEscaped());
    QPainter painter(&svg);
    view->render(&painter);
    // The SVG generator writes its document when painting ends, so this must come before the
    // buffer is closed and its bytes are used.
    painter.end();
  } else {
    if (error) *error = QString("%1: the name should end in .png or .svg.").arg(QDir::toNativeSeparators(path));
    return false;
  }
  buffer.close();
  return WriteBytes(path, bytes, error);
}

bool ChartPanel::SaveData(const QString& path, QString* error) const {
  // Called once and kept; asking HasData first would make the text twice.
  const QString text = data ? data() : QString();
  if (text.isEmpty()) {
    if (error) *error = "There is no data to save yet.";
    return false;
  }
  return WriteTextFile(path, text, error);
}

void ChartPanel::AskAndSave(What what) {
  const char* suffix = what == What::Png ? "png" : what == What::Svg ? "svg" : "csv";
  const QString filter = what == What::Png   ? "PNG image (*.png)"
                         : what == What::Svg ? "SVG drawing (*.svg)"
                                             : "Comma-separated values (*.csv)";
  QFileDialog dialog(this, what == What::Csv ? "Save data" : "Save chart");
  dialog.setObjectName("SaveChartDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setOption(QFileDialog::DontUseNativeDialog);  // the same dialog on every desktop, as the program's others
  dialog.setNameFilter(filter);
  // Added to a name typed without a suffix, which SavePicture would otherwise refuse.
  dialog.setDefaultSuffix(suffix);
  if (!LastSaveDirectory().isEmpty()) dialog.setDirectory(LastSaveDirectory());
  dialog.selectFile(stem + "." + suffix);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().first();
  // Remembered before the write, so it also holds after a failed save.
  LastSaveDirectory() = QFileInfo(path).absolutePath();
  QString error;
  const bool saved = what == What::Csv ? SaveData(path, &error) : SavePicture(path, &error);
  if (!saved) QMessageBox::warning(this, "Save", error);
}

CopyableTable::CopyableTable(QWidget* parent) : QTableWidget(parent) {
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAlternatingRowColors(true);
}

// Copies the smallest rectangle around the selection, or the whole table when nothing is selected.
// With cells (0, 0) and (2, 1) selected, rows 0 to 2 of columns 0 and 1 are copied, the unselected
// cells among them included.
QString CopyableTable::CopyText() const {
  int top = 0, bottom = rowCount() - 1, left = 0, right = columnCount() - 1;
  const QList<QTableWidgetSelectionRange> ranges = selectedRanges();
  if (!ranges.isEmpty()) {
    top = left = std::numeric_limits<int>::max();
    bottom = right = -1;
    for (const QTableWidgetSelectionRange& r : ranges) {
      top = std::min(top, r.topRow());
      bottom = std::max(bottom, r.bottomRow());
      left = std::min(left, r.leftColumn());
      right = std::max(right, r.rightColumn());
    }
  }
  const bool rowTitles = verticalHeader()->isVisible();
  // A cell or header without an item gives an empty text, which keeps the later columns in their
  // places.
  auto title = [](const QTableWidgetItem* item) { return item ? item->text() : QString(); };
  std::vector<QStringList> lines;
  QStringList header;
  // An empty corner above the row titles, so that the column titles stand over their own columns.
  if (rowTitles) header << QString();
  for (int c = left; c <= right; ++c) header << title(horizontalHeaderItem(c));
  lines.push_back(header);
  for (int r = top; r <= bottom; ++r) {
    QStringList line;
    if (rowTitles) line << title(verticalHeaderItem(r));
    for (int c = left; c <= right; ++c) line << title(item(r, c));
    lines.push_back(line);
  }
  return TabSeparated(lines);
}

void CopyableTable::CopyToClipboard() const { QApplication::clipboard()->setText(CopyText()); }

void CopyableTable::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    CopyToClipboard();
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

QLineSeries* AddCurve(QChart* chart, const Curve& curve, QAbstractAxis* x, QAbstractAxis* y, QColor colour,
                      Qt::PenStyle style, qreal width) {
  auto* series = new QLineSeries;
  series->setObjectName(curve.key);
  series->setName(curve.name);
  series->replace(curve.points);
  QPen pen(colour, width, style);
  // A cosmetic pen keeps its width whatever scaling the painter applies.
  pen.setCosmetic(true);
  series->setPen(pen);
  // The series belongs to the chart from here on; the caller gets a pointer that is valid until
  // the chart is cleared. Both axes must already be in the chart for the attaching below.
  chart->addSeries(series);
  series->attachAxis(x);
  series->attachAxis(y);
  return series;
}

double NiceStep(double step) {
  if (!(step > 0) || !std::isfinite(step)) return 1.0;
  const double decade = std::pow(10.0, std::floor(std::log10(step)));
  // The small tolerance keeps a step that rounding put a hair above 2 from jumping to 5.
  for (double m : {1.0, 2.0, 5.0})
    if (m * decade >= step * (1 - 1e-12)) return m * decade;
  return 10 * decade;
}

QPushButton* AddCopyRow(QBoxLayout* layout, CopyableTable* table, const QString& objectName, const QString& what) {
  auto* button = new QPushButton("C&opy");
  button->setObjectName(objectName);
  button->setToolTip(QString("Copy the selected %1 (all, with none selected) as tab-separated text").arg(what));
  QObject::connect(button, &QPushButton::clicked, table, &CopyableTable::CopyToClipboard);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(button);
  layout->addLayout(row);
  return button;
}

// Widens the range to whole steps, with at most `most` segments. For 1 to 10.5 and 5 segments the
// first step is 2, but 0 to 12 needs 6; the next step is NiceStep(3) = 5, and 0 to 15 fits with 3.
RoundAxis RoundTicks(double low, double high, int most) {
  if (!std::isfinite(low) || !std::isfinite(high)) low = 0.0, high = 1.0;
  if (high < low) std::swap(low, high);
  if (!(high > low)) {
    // A single value gets a range around it sized by its own decade: 30 becomes 25 to 35, and 0
    // becomes -0.5 to 0.5.
    const double half = low != 0 ? 0.5 * std::pow(10.0, std::floor(std::log10(std::abs(low)))) : 0.5;
    low -= half;
    high += half;
  }
  most = std::max(1, most);
  RoundAxis axis;
  // Each try the next round step up, until the widened range fits.
  for (double step = NiceStep((high - low) / most);; step = NiceStep(step * 1.5)) {
    // The 1e-9 allows for rounding in the division, so an end that lies on a tick does not gain an
    // extra segment.
    const double first = std::floor(low / step + 1e-9), last = std::ceil(high / step - 1e-9);
    const int segments = static_cast<int>(std::lround(last - first));
    if (segments <= most) {
      axis.low = first * step;
      axis.high = last * step;
      axis.step = step;
      axis.segments = std::max(1, segments);
      if (axis.low == 0) axis.low = 0.0;  // no "-0"
      return axis;
    }
  }
}

// The powers of ten that enclose the range: 0.03 to 42 gives 0.01 to 100. Ends that are not
// positive and finite have no logarithm to use, and the result is then 0.1 to 10.
std::pair<double, double> DecadesAround(double low, double high) {
  if (!(low > 0) || !(high > 0) || !std::isfinite(low) || !std::isfinite(high)) return {0.1, 10.0};
  double lo = std::pow(10.0, std::floor(std::log10(low)));
  double hi = std::pow(10.0, std::ceil(std::log10(high)));
  if (lo > low) lo /= 10;  // log10 rounding just above a power of ten
  if (hi < high) hi *= 10;
  // When both ends are the same power of ten, one decade is added above: 1 to 1 becomes 1 to 10.
  if (!(hi > lo)) hi = lo * 10;
  return {lo, hi};
}

}  // namespace quarvel
