/*
 * Shows a relief scene as OpenGL surfaces with a colour bar and controls, and saves the view as a
 * PNG. A worker task prepares the scene and its surface data; ShowResult then takes them over on
 * the window's side and goes through Display to ShowPart, which sets range, bar, exaggeration and
 * visible surfaces. The scene pointer is null until the first result, so methods that can run
 * earlier test it. Where OpenGL is absent the graph stays null: heading and bar are still kept up
 * to date, and the drawing steps are left out.
 */
#include "shell/ReliefWindow.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QtDataVisualization/Q3DCamera>
#include <QtDataVisualization/Q3DScene>
#include <QtDataVisualization/Q3DSurface>
#include <QtDataVisualization/Q3DTheme>
#include <QtDataVisualization/QSurface3DSeries>
#include <QtDataVisualization/QSurfaceDataProxy>
#include <QtDataVisualization/QValue3DAxis>
#include <algorithm>
#include <array>
#include <cmath>

#include "shell/ChartPanel.h"

namespace quarvel {
namespace {

// The array holds pointers to its rows and does not delete them itself, so both levels are freed
// here. This serves arrays that no data proxy has taken over, such as one left half built by a
// cancellation.
struct ArrayDeleter {
  void operator()(QSurfaceDataArray* array) const {
    qDeleteAll(*array);
    delete array;
  }
};
using SurfaceArray = std::unique_ptr<QSurfaceDataArray, ArrayDeleter>;

// What the worker hands over: the scene and, with OpenGL, its surface data
// (top, bottom, aperture; null for a part the scene has not).
struct ReliefData {
  std::shared_ptr<const ReliefScene> scene;
  std::array<SurfaceArray, 3> arrays;
};

// Lays the heights out for the graph, whose vertical axis is y: columns run along x, rows along z,
// and the height goes in the middle coordinate.
SurfaceArray MakeArray(const ReliefScene& scene, const ReliefSurface& surface, const Progress& progress) {
  const Matrix<double>& h = surface.heights;
  // A point without a value (a block of no finite cell) lies at the lowest.
  const double fill = std::isfinite(surface.low) ? surface.low : 0.0;
  SurfaceArray array(new QSurfaceDataArray);
  array->reserve(h.Rows());
  for (int i = 0; i < h.Rows(); ++i) {
    if (progress.Cancelled()) throw CancelledError();
    auto* row = new QSurfaceDataRow(h.Columns());
    // Appended before it is filled, so the row already belongs to the array when a cancellation
    // throws at the start of the next one.
    array->append(row);
    const float z = static_cast<float>(scene.Y(i));
    for (int j = 0; j < h.Columns(); ++j) {
      const double v = h(i, j);
      (*row)[j].setPosition(QVector3D(static_cast<float>(scene.X(j)), static_cast<float>(std::isfinite(v) ? v : fill), z));
    }
  }
  return array;
}

void MakeArrays(ReliefData& data, Progress& progress) {
  const ReliefScene& s = *data.scene;
  // The order must match that of the window's series, because ShowResult pairs arrays and series
  // by index alone.
  const std::optional<ReliefSurface>* parts[] = {&s.top, &s.bottom, &s.aperture};
  for (int k = 0; k < 3; ++k) {
    // A surface needs two points each way (a map of one row or column has none).
    const bool drawable = *parts[k] && (*parts[k])->heights.Rows() >= 2 && (*parts[k])->heights.Columns() >= 2;
    if (drawable) data.arrays[static_cast<size_t>(k)] = MakeArray(s, **parts[k], progress);
    // Parts that are skipped count too, so a map without walls also goes through 1/3 and 2/3 to 1.
    progress.Set((k + 1) / 3.0);
  }
}

// A range the graph can draw: widened when flat or empty.
std::pair<double, double> DrawableRange(double low, double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) return {0.0, 1.0};
  if (high > low) return {low, high};
  // A flat 2 mm becomes 1.5 to 2.5, which gives FirstExaggeration a height range of 1 to divide by
  // instead of 0.
  return {low - 0.5, high + 0.5};
}

// fromRgb ignores the alpha byte, so the colour is opaque whatever the pixel carries there.
QColor FromPixel(std::uint32_t pixel) { return QColor::fromRgb(pixel); }

// The colours of a range, 0 at the lowest: steps where the table steps (the
// grey bands), straight between entries elsewhere.
QLinearGradient Gradient(HeightColours colours) {
  QLinearGradient gradient(0, 0, 0, 1);
  std::uint32_t last = HeightPixel(colours, 0.0);
  gradient.setColorAt(0.0, FromPixel(last));
  for (int k = 1; k < 256; ++k) {
    const std::uint32_t pixel = HeightPixel(colours, k / 255.0);
    if (colours == HeightColours::GreyBands) {
      if (pixel == last) continue;
      const double edge = (k - 0.5) / 255;  // where trunc(255 t + 0.5) reaches k
      // Two stops close together make a hard step where one alone would blend the bands. For k =
      // 128 the edge is 127.5 / 255 = 0.5: the old grey holds up to 0.4999 and the new one starts
      // at 0.5.
      gradient.setColorAt(edge - 1e-4, FromPixel(last));
      gradient.setColorAt(edge, FromPixel(pixel));
    } else {
      gradient.setColorAt(k / 255.0, FromPixel(pixel));
    }
    last = pixel;
  }
  // Carries the last grey band to the end of the range; in the smooth scheme it sets the stop of k
  // = 255 again.
  gradient.setColorAt(1.0, FromPixel(last));
  return gradient;
}

// 1, 2 or 5 times a power of ten at or below v (v > 0).
double RoundDown(double v) {
  // For v = 37 the power is 10: 50 is too large, 20 fits and is returned. For v = 0.3 the power is
  // 0.1 and the result 0.2.
  const double power = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * power <= v) return m * power;
  // Reached when rounding in log10 or pow leaves even 1 * power a trace above v.
  return power;
}

QString Millimetres(double v) { return QString::number(v, 'g', 4); }

// The camera's place when the window opens: degrees around the graph and above it.
constexpr float kTurn = -40.0f, kTilt = 15.0f;

}  // namespace

QString OpenGlAbsent() {
  // The probe runs at the first call and its answer, empty when OpenGL works, holds for the rest
  // of the process. That call needs a running QGuiApplication and belongs on the GUI thread, as an
  // offscreen surface may be backed by a real window.
  static const QString why = [] {
    if (QGuiApplication::platformName() == "offscreen") return QString("the offscreen platform draws without it");
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create()) return QString("no OpenGL context could be made on this display");
    if (!surface.isValid() || !context.makeCurrent(&surface))
      return QString("the OpenGL context of this display could not be used");
    context.doneCurrent();
    return QString();
  }();
  return why;
}

// ---- HeightBar

HeightBar::HeightBar(QWidget* parent) : QWidget(parent) { setObjectName("ReliefColourBar"); }

void HeightBar::Set(double lowValue, double highValue, HeightColours scheme, const QString& text) {
  low = lowValue;
  high = highValue;
  colours = scheme;
  caption = text;
  // New labels can be wider than the old ones, so the layout has to ask sizeHint again; update()
  // alone would just repaint at the old width.
  updateGeometry();
  update();
}

std::vector<double> HeightBar::Ticks() const {
  std::vector<double> ticks;
  // Written as a negation so that a NaN ends here too, like an equal or reversed range. With no
  // ticks, paintEvent does not reach its division by high - low.
  if (!(high > low)) return ticks;
  const double step = RoundTicks(low, high, kHeightSteps).step;  // the graph's axis's ticks
  // Ticks are whole multiples of the step, so rounding errors do not add up along the bar. The
  // slack of 1e-9 steps keeps a tick on the very end: 3 * 0.1 comes out just above 0.3 and would
  // otherwise be lost at a high of 0.3.
  for (double k = std::ceil(low / step - 1e-9); k * step <= high + 1e-9 * step; k += 1) ticks.push_back(k * step);
  return ticks;
}

QStringList HeightBar::Labels() const {
  QStringList labels;
  // With low = 0 the first multiple is ceil(-1e-9), a negative zero. Values this close to zero are
  // replaced by 0.0, so that neither a minus sign nor a rounding remainder gets into the label.
  for (double v : Ticks()) labels << Millimetres(std::abs(v) < 1e-12 * (high - low) ? 0.0 : v);
  return labels;
}

QSize HeightBar::sizeHint() const {
  const QFontMetrics m = fontMetrics();
  int widest = m.horizontalAdvance(caption);
  // paintEvent starts its labels 4 + 16 + 7 = 27 pixels from the left; the 30 here covers that
  // with a little to spare, so the two must change together.
  for (const QString& label : Labels()) widest = std::max(widest, 30 + m.horizontalAdvance(label));
  return {std::max(80, widest + 8), 200};
}

void HeightBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics m = fontMetrics();
  // The strip begins below the caption and ends half a text height above the lower edge, which
  // leaves room for a label centred on the lowest tick.
  const int top = m.height() + 8, bottom = height() - m.height() / 2 - 2;
  const int left = 4, strip = 16;
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(QRect(0, 0, width(), m.height() + 4), Qt::AlignLeft | Qt::AlignVCenter, caption);
  // A widget this low has no room for the strip, and bottom - top would be no valid divisor below.
  if (bottom <= top) return;
  for (int y = top; y <= bottom; ++y) {
    // Pixels count downwards and heights upwards, hence the 1 minus: with top 20 and bottom 120, y
    // = 45 gives 0.75.
    const double t = 1.0 - static_cast<double>(y - top) / (bottom - top);
    painter.setPen(FromPixel(HeightPixel(colours, t)));
    painter.drawLine(left, y, left + strip - 1, y);
  }
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawRect(left - 1, top - 1, strip + 1, bottom - top + 2);
  const QStringList labels = Labels();
  const std::vector<double> ticks = Ticks();
  for (size_t k = 0; k < ticks.size(); ++k) {
    const int y = static_cast<int>(std::lround(bottom - (ticks[k] - low) / (high - low) * (bottom - top)));
    painter.drawLine(left + strip, y, left + strip + 4, y);
    painter.drawText(QRect(left + strip + 7, y - m.height(), width(), 2 * m.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     labels[static_cast<int>(k)]);
  }
}

// ---- TReliefWindow

TReliefWindow::TReliefWindow(QWidget* parent) : TaskWindow("ReliefStatus", parent) {
  setObjectName("ReliefWindow");
  setWindowTitle("3-D view");
  resize(980, 720);

  heading = new QLabel;
  heading->setObjectName("ReliefHeading");
  // Ignored takes the text's width out of the layout, so a long title is cut off instead of
  // forcing the window wider.
  heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  heading->setTextInteractionFlags(Qt::TextSelectableByMouse);

  wallsButton = new QRadioButton("&Walls");
  apertureButton = new QRadioButton("&Aperture");
  auto* which = new QButtonGroup(this);
  which->addButton(wallsButton, 0);
  which->addButton(apertureButton, 1);
  wallsButton->setChecked(true);
  coloursChoice = new QComboBox;
  coloursChoice->setObjectName("ReliefColours");
  // The index is cast to HeightColours, so the entries must stand in the order of that enum's
  // values.
  coloursChoice->addItem("Grey bands (as the map)");
  coloursChoice->addItem("Viridis");
  auto* coloursLabel = new QLabel("&Colours:");
  coloursLabel->setBuddy(coloursChoice);
  exaggeration = new QDoubleSpinBox;
  exaggeration->setObjectName("ReliefExaggeration");
  exaggeration->setRange(0.1, 1000);
  exaggeration->setDecimals(1);
  exaggeration->setValue(5);
  exaggeration->setSuffix(QString::fromUtf8(" ×"));
  exaggeration->setToolTip("How many times the heights are drawn taller than the lengths across");
  auto* exaggerationLabel = new QLabel("Vertical e&xaggeration:");
  exaggerationLabel->setBuddy(exaggeration);
  btReset = new QPushButton("&Reset view");
  btReset->setObjectName("ReliefReset");
  btSave = new QPushButton("Save as &PNG...");
  btSave->setObjectName("ReliefSave");
  auto* controls = new QHBoxLayout;
  controls->addWidget(wallsButton);
  controls->addWidget(apertureButton);
  controls->addSpacing(12);
  controls->addWidget(coloursLabel);
  controls->addWidget(coloursChoice);
  controls->addSpacing(12);
  controls->addWidget(exaggerationLabel);
  controls->addWidget(exaggeration);
  controls->addStretch(1);
  controls->addWidget(btReset);
  controls->addWidget(btSave);

  bar = new HeightBar(this);  // owned by the window also where no graph takes it into a layout
  auto* middle = new QHBoxLayout;
  if (const QString why = OpenGlAbsent(); why.isEmpty()) {
    graph = new Q3DSurface;
    graph->activeTheme()->setType(Q3DTheme::ThemeQt);
    graph->setShadowQuality(QAbstract3DGraph::ShadowQualityNone);
    graph->setSelectionMode(QAbstract3DGraph::SelectionItem);
    axisX = new QValue3DAxis;
    axisY = new QValue3DAxis;
    axisZ = new QValue3DAxis;
    // Dark text on white, turned to face the camera: the floor's labels
    // are read at a slant otherwise, pale on the grey of the grid.
    Q3DTheme* theme = graph->activeTheme();
    theme->setLabelTextColor(Qt::black);
    theme->setLabelBackgroundColor(Qt::white);
    theme->setLabelBorderEnabled(false);
    QFont labelFont = theme->font();
    labelFont.setPointSizeF(std::max(labelFont.pointSizeF(), 36.0));
    theme->setFont(labelFont);
    axisX->setTitle("x (mm)");
    axisZ->setTitle("y (mm)");
    for (QValue3DAxis* axis : {axisX, axisY, axisZ}) {
      axis->setTitleVisible(true);
      axis->setLabelFormat("%g");
      axis->setLabelAutoRotation(90.0f);
      axis->setSubSegmentCount(1);
    }
    // The graph takes ownership of the axes here, and of the series in addSeries below.
    graph->setAxisX(axisX);
    graph->setAxisY(axisY);
    graph->setAxisZ(axisZ);
    const char* names[] = {"top wall", "bottom wall", "aperture"};
    for (int k = 0; k < 3; ++k) {
      auto* s = new QSurface3DSeries;
      s->setObjectName(names[k]);
      s->setName(names[k]);
      s->setDrawMode(QSurface3DSeries::DrawSurface);
      s->setFlatShadingEnabled(false);
      // The graph's z is the map's y and the graph's y is the height, so the label swaps the two.
      s->setItemLabelFormat(QString("%1: x @xLabel mm, y @zLabel mm, @yLabel mm").arg(names[k]));
      // Hidden until ShowPart knows which surfaces the scene has and which the user wants.
      s->setVisible(false);
      series[k] = s;
      graph->addSeries(s);
    }
    // The container takes over the graph's window and stands for it in the layout; Picture also
    // reads its size from there.
    container = QWidget::createWindowContainer(graph, this);
    container->setObjectName("ReliefGraph");
    container->setMinimumSize(320, 240);
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    container->setToolTip("Right button: turn the view; wheel: zoom; left button: the point under the mouse");
    middle->addWidget(container, 1);
    middle->addWidget(bar);
    ResetView();
  } else {
    noOpenGl = new QLabel(QString("There is no 3-D view here: it needs OpenGL, and %1.").arg(why));
    noOpenGl->setObjectName("ReliefNoOpenGl");
    noOpenGl->setAlignment(Qt::AlignCenter);
    noOpenGl->setWordWrap(true);
    middle->addWidget(noOpenGl, 1);
    bar->hide();
  }

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addLayout(controls);
  layout->addLayout(middle, 1);
  layout->addLayout(WorkRow());

  // idClicked comes from the user's clicks and not from setChecked, so code that checks a button
  // has to call ShowPart itself, as ShowWalls does.
  connect(which, &QButtonGroup::idClicked, this, &TReliefWindow::ShowPart);
  connect(coloursChoice, &QComboBox::currentIndexChanged, this, &TReliefWindow::ApplyColours);
  connect(exaggeration, &QDoubleSpinBox::valueChanged, this, [this](double value) {
    // Index 0 keeps the walls' value and 1 the aperture's, so switching between them brings back
    // what was set for each. Without a scene there is no surface to keep it for.
    if (scene) chosenExaggeration[ShowsWalls() ? 0 : 1] = value;
    ApplyExaggeration();
  });
  connect(btReset, &QPushButton::clicked, this, &TReliefWindow::ResetView);
  connect(btSave, &QPushButton::clicked, this, &TReliefWindow::AskAndSave);
  // No scene exists yet; this gives the series their gradient and the bar its scheme ahead of the
  // first result.
  ApplyColours();
  UpdateControls();
  Status()->setText(graph ? "" : "No OpenGL: the surfaces are not drawn.");
}

TReliefWindow::~TReliefWindow() = default;

QSurface3DSeries* TReliefWindow::Series(Part part) const { return series[static_cast<int>(part)]; }

void TReliefWindow::ShowScene(std::shared_ptr<const ReliefScene> shown) {
  if (!shown) return;
  // A scene handed in directly ends the following, so a later Follow starts work again even for
  // the serial it had before.
  following = false;
  fractureSerial = 0;
  // The task holds its own reference to the scene and is told by a bool whether to make arrays, so
  // the worker does not touch the graph.
  StartWork(
      [shown, draw = graph != nullptr](Progress& progress) {
        ReliefData data;
        data.scene = shown;
        if (draw) MakeArrays(data, progress);
        return ShareResult(std::move(data));
      },
      "Preparing the surfaces ...");
  show();
  raise();
  activateWindow();
}

void TReliefWindow::Follow(const FractureResult& fracture, quint64 serial) {
  // The same fracture again needs no new work while its task runs or a scene is held. With
  // neither, as after a first task that failed, the call goes on and tries once more.
  if (following && serial == fractureSerial && (Busy() || scene)) return;
  following = true;
  fractureSerial = serial;
  // Copies: the fracture on show may change while the worker reads them.
  StartWork(
      [top = fracture.HasWalls() ? fracture.topSurface : Matrix<double>(),
       bottom = fracture.HasWalls() ? fracture.bottomSurface : Matrix<double>(), aperture = fracture.aperture,
       size = fracture.physicalSize, draw = graph != nullptr](Progress& progress) {
        ReliefData data;
        // An empty matrix stands for a missing wall in the captures above; it is turned back into
        // a null pointer for MakeReliefScene.
        const bool walls = top.Count() > 0;
        data.scene = std::make_shared<const ReliefScene>(MakeReliefScene(
            "The fracture on show", walls ? &top : nullptr, walls ? &bottom : nullptr, aperture, size, progress));
        if (draw) MakeArrays(data, progress);
        return ShareResult(std::move(data));
      },
      QString("Preparing %1 x %2 cells ...").arg(fracture.aperture.Rows()).arg(fracture.aperture.Columns()));
}

QString TReliefWindow::ShowResult(const QVariant& result) {
  std::shared_ptr<ReliefData> data = SharedResult<ReliefData>(result);
  scene = data->scene;
  if (graph)
    for (int k = 0; k < 3; ++k) {
      SurfaceArray& array = data->arrays[static_cast<size_t>(k)];
      // resetArray takes ownership, hence the release(). A part that the scene lacks gets an empty
      // array, or the surface of the previous scene would stay in its series.
      series[k]->dataProxy()->resetArray(array ? array.release() : new QSurfaceDataArray);
    }
  Display();
  return "Done.";
}

QString TReliefWindow::ShowFailure(const QString& message) { return "Failed: " + message; }

void TReliefWindow::Display() {
  const ReliefScene& s = *scene;
  const double lengthX = s.cellSize * s.columns, lengthY = s.cellSize * s.rows;
  // The heading is rich text, so the title is escaped: a "<" in it would otherwise be read as
  // markup.
  QString text = QString("<b>%1</b>: %2 x %3 cells, %4 x %5 mm")
                     .arg(s.title.toHtmlEscaped())
                     .arg(s.rows)
                     .arg(s.columns)
                     .arg(Millimetres(lengthX), Millimetres(lengthY));
  if (s.Reduced()) text += "; " + ReductionNotice(s);
  heading->setText(text);
  if (!s.HasWalls()) apertureButton->setChecked(true);
  // A scene without points has no extent to put on the axes; they keep their old ranges.
  if (graph && s.ShownColumns() > 0) {
    // The sample from its first edge, to round ticks just past its far one.
    for (auto [axis, length] : {std::pair{axisX, lengthX}, std::pair{axisZ, lengthY}}) {
      const RoundAxis round = RoundTicks(0.0, length);
      axis->setSegmentCount(round.segments);
      axis->setRange(static_cast<float>(round.low), static_cast<float>(round.high));
    }
  }
  ShowPart();
  UpdateControls();
}

double TReliefWindow::FirstExaggeration(bool walls) const {
  const ReliefScene& s = *scene;
  // Some relief: the heights a third of the longest side, in round numbers.
  const auto [low, high] = walls ? DrawableRange(std::min(s.bottom->low, s.top->low), std::max(s.top->high, s.bottom->high))
                                 : DrawableRange(std::min(0.0, s.aperture->low), s.aperture->high);
  const double across = s.cellSize * std::max(s.columns, s.rows);
  // For 100 mm across and heights from 0 to 4 mm this is 100 / (3 * 4) = 8.33, which RoundDown
  // makes 5.
  const double wanted = across > 0 ? across / (3 * (high - low)) : 1.0;
  // The inner max keeps zero away from RoundDown's logarithm. The clamp lifts results below 1 to
  // 1, so a first view does not flatten steep surfaces.
  return std::clamp(RoundDown(std::max(wanted, 1e-9)), 1.0, exaggeration->maximum());
}

// The button alone does not decide: the constructor checks it before there is a scene, and a scene
// may come without walls.
bool TReliefWindow::ShowsWalls() const { return scene && scene->HasWalls() && wallsButton->isChecked(); }

void TReliefWindow::ShowWalls(bool walls) {
  (walls ? wallsButton : apertureButton)->setChecked(true);
  ShowPart();
}

void TReliefWindow::ShowPart() {
  if (!scene) return;
  const ReliefScene& s = *scene;
  const bool walls = ShowsWalls();
  if (!walls) apertureButton->setChecked(true);
  // Walls on one scale from the lowest of the bottom to the highest of the
  // top, as the map draws them; the aperture from 0 (or below, for a map
  // that goes below) to its largest.
  const auto [low, high] = walls ? DrawableRange(std::min(s.bottom->low, s.top->low), std::max(s.top->high, s.bottom->high))
                                 : DrawableRange(std::min(0.0, s.aperture->low), s.aperture->high);
  const QString caption = walls ? "height (mm)" : "aperture (mm)";
  // Round ticks on the graph's axis, and the bar on the same range.
  const RoundAxis round = RoundTicks(low, high, kHeightSteps);
  bar->Set(round.low, round.high, static_cast<HeightColours>(coloursChoice->currentIndex()), caption);
  {
    // Each surface its own: the user's for it, or one that gives it relief.
    const QSignalBlocker quiet(exaggeration);
    const double chosen = chosenExaggeration[walls ? 0 : 1];
    // A stored value above 0 is the user's own and wins; otherwise the value is worked out afresh
    // from this scene.
    exaggeration->setValue(chosen > 0 ? chosen : FirstExaggeration(walls));
  }
  // Bar and spin box are set by now and hold without a graph; the rest concerns the drawn
  // surfaces.
  if (!graph) return;
  series[0]->setVisible(walls);
  series[1]->setVisible(walls);
  series[2]->setVisible(!walls);
  axisY->setTitle(caption);
  axisY->setSegmentCount(round.segments);
  axisY->setRange(static_cast<float>(round.low), static_cast<float>(round.high));
  ApplyExaggeration();
}

void TReliefWindow::ApplyColours() {
  // currentIndex is -1 when no entry is selected; that falls back to the first scheme.
  const auto colours = static_cast<HeightColours>(std::max(0, coloursChoice->currentIndex()));
  // Passes the bar's own range back to it, since a change of colours leaves the range that
  // ShowPart set as it is.
  bar->Set(bar->Low(), bar->High(), colours, scene ? (ShowsWalls() ? "height (mm)" : "aperture (mm)") : "");
  if (!graph) return;
  const QLinearGradient gradient = Gradient(colours);
  for (QSurface3DSeries* s : series) {
    s->setBaseGradient(gradient);
    // A range gradient spreads over the range of the y axis and not over each surface's own
    // heights. Both walls thus share one scale, and equal heights have the colour that the bar
    // shows for them.
    s->setColorStyle(Q3DTheme::ColorStyleRangeGradient);
  }
}

void TReliefWindow::ApplyExaggeration() {
  if (!graph || !scene || scene->ShownColumns() == 0) return;
  // The graph scales its box: the longest side across to the height as
  // their lengths in mm, the heights drawn `exaggeration` times taller.
  const double across = std::max(axisX->max() - axisX->min(), axisZ->max() - axisZ->min());
  const double tall = axisY->max() - axisY->min();
  // The ratio is width to height of the box, measured on the axes because their round ranges span
  // it. With 100 mm across, 4 mm of height and a factor of 5 it is 100 / (4 * 5) = 5, a box five
  // times as wide as tall.
  graph->setAspectRatio(across / (tall * exaggeration->value()));
}

void TReliefWindow::ResetView() {
  if (!graph) return;
  Q3DCamera* camera = graph->scene()->activeCamera();
  // Low enough to see both walls along the near edges.
  camera->setCameraPosition(kTurn, kTilt, 100.0f);
  camera->setTarget(QVector3D(0, 0, 0));
}

void TReliefWindow::UpdateControls() {
  // Without a graph the controls stay disabled even when a scene is held, as they would have
  // nothing to act on.
  const bool drawn = graph && scene;
  for (QWidget* w : std::initializer_list<QWidget*>{apertureButton, coloursChoice, exaggeration, btReset, btSave})
    w->setEnabled(drawn);
  // drawn comes first because the scene may still be null.
  wallsButton->setEnabled(drawn && scene->HasWalls());
}

QImage TReliefWindow::Picture(QSize size) {
  if (!graph || !scene) return {};
  // The container's size is in logical pixels; the ratio turns it into device pixels, so 800 x 600
  // at 1.5 is rendered as 1200 x 900.
  const QSize wanted = size.isValid() ? size : container->size() * container->devicePixelRatio();
  // Renders the view anew with 4 samples a pixel for smooth edges, instead of copying the screen.
  const QImage shot = graph->renderToImage(4, wanted);
  if (shot.isNull()) return {};
  const QImage legend = bar->grab().toImage();
  QFont titleFont = font();
  titleFont.setBold(true);
  // The title grows with the picture: 22 pixels for a shot 900 high, and no less than 14 for small
  // ones.
  titleFont.setPixelSize(std::max(14, shot.height() / 40));
  const QFontMetrics m(titleFont);
  const int titleHeight = 2 * m.height();
  // The title runs across the top, with the graph below it on the left and the colour bar on the
  // right; the higher of the two sets the height.
  QImage picture(shot.width() + legend.width(), titleHeight + std::max(shot.height(), legend.height()),
                 QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.setFont(titleFont);
  painter.setPen(Qt::black);
  painter.drawText(QRect(m.height() / 2, 0, picture.width() - m.height(), titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   m.elidedText(PictureTitle(), Qt::ElideRight, picture.width() - m.height()));
  painter.drawImage(0, titleHeight, shot);
  // Centres the bar in the space below the title, since it may be lower than the graph.
  painter.drawImage(shot.width(), titleHeight + (picture.height() - titleHeight - legend.height()) / 2, legend);
  return picture;
}

QString TReliefWindow::PictureTitle() const {
  if (!scene) return {};
  const ReliefScene& s = *scene;
  return QString::fromUtf8("%1: %2, %3 x %4 mm, heights drawn %5 × taller")
      .arg(s.title, ShowsWalls() ? "walls" : "aperture", Millimetres(s.cellSize * s.columns),
           Millimetres(s.cellSize * s.rows), QString::number(exaggeration->value(), 'g', 4));
}

bool TReliefWindow::SavePng(const QString& path, QString* error) {
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QImage picture = Picture();
  if (picture.isNull()) return fail("There is no 3-D picture to save.");
  // The image is encoded in memory first, so a failure there is reported before the target file is
  // opened.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "PNG")) return fail("The view could not be made into a PNG image.");
  // QSaveFile writes to a temporary file and puts it in place at commit(). If a step before that
  // fails, as on a full disk, a picture already under this name stays as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    return fail(QString("%1 could not be written: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
  return true;
}

void TReliefWindow::AskAndSave() {
  // Static, so it is shared by the windows of this class and lasts until the program ends.
  static QString directory;  // where the last picture went
  QFileDialog dialog(this, "Save the 3-D view");
  dialog.setObjectName("SaveReliefDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setOption(QFileDialog::DontUseNativeDialog);  // the same dialog on every desktop, as the program's others
  dialog.setNameFilter("PNG image (*.png)");
  dialog.setDefaultSuffix("png");
  if (!directory.isEmpty()) dialog.setDirectory(directory);
  dialog.selectFile("relief.png");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().first();
  // Remembered before saving is tried, so the next dialog opens there even if the write fails.
  directory = QFileInfo(path).absolutePath();
  QString error;
  if (!SavePng(path, &error)) QMessageBox::warning(this, "Save", error);
}

}  // namespace quarvel
