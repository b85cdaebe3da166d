// The 3-D view: the walls of a fracture as two surfaces, or its aperture as
// one, drawn by Qt Data Visualization (Q3DSurface) over OpenGL, coloured by
// height with the maps' colour tables beside a colour bar in mm. The grids
// are reduced for display (ReliefScene) and turned into surface data on the
// window's worker. The right mouse button turns the view, the wheel zooms.
// Without OpenGL (the offscreen platform, a display without it) the window
// says so in text and draws nothing; the rest of the program is untouched.
#pragma once

#include <QImage>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "pixels/HeightColours.h"
#include "shell/ReliefScene.h"
#include "shell/TaskWindow.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QValue3DAxis;
class Q3DSurface;
class QSurface3DSeries;

namespace quarvel {

// Empty when an OpenGL context can be made current here; otherwise why not.
// The offscreen platform counts as none without trying: a 3-D graph crashes
// there. Checked once; never creates a graph.
QString OpenGlAbsent();

// The most steps of the height axis: its labels stand one over another on
// a box that the exaggeration may keep low.
inline constexpr int kHeightSteps = 5;

// The colour bar beside the graph: the colours of a height range with
// ticks in mm at a round step.
class HeightBar : public QWidget {
 public:
  explicit HeightBar(QWidget* parent = nullptr);
  void Set(double low, double high, HeightColours colours, const QString& caption);
  double Low() const { return low; }
  double High() const { return high; }
  HeightColours Colours() const { return colours; }
  // The tick values as written, lowest first.
  QStringList Labels() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<double> Ticks() const;
  double low = 0.0, high = 1.0;
  HeightColours colours = HeightColours::GreyBands;
  QString caption;
};

class TReliefWindow : public TaskWindow {
  Q_OBJECT
 public:
  enum class Part { Top, Bottom, Aperture };

  explicit TReliefWindow(QWidget* parent = nullptr);
  ~TReliefWindow() override;

  // Shows a scene made elsewhere (a closure's loaded aperture, a shear's
  // walls), raised; it stays until another is asked for.
  void ShowScene(std::shared_ptr<const ReliefScene> scene);
  // The scene on show; null before the first.
  const ReliefScene* Scene() const { return scene.get(); }
  // The scene on show is the fracture on show's (ShowFor), and follows it.
  bool FollowsFracture() const { return following; }

  // The walls (when the scene has them) or the aperture.
  void ShowWalls(bool walls);
  bool ShowsWalls() const;
  // The graph as drawn and the colour bar beside it, at the graph's size on
  // screen (or `size`), under a title saying what it shows (PictureTitle);
  // null without OpenGL or a scene.
  QImage Picture(QSize size = {});
  QString PictureTitle() const;
  // Picture() as a PNG file, written to a temporary that replaces `path`
  // only once complete. False with the reason.
  bool SavePng(const QString& path, QString* error);
  // The camera as it is when the window opens.
  void ResetView();

  // Null without OpenGL.
  Q3DSurface* Graph() const { return graph; }
  QSurface3DSeries* Series(Part part) const;
  QLabel* Heading() const { return heading; }
  QLabel* NoOpenGl() const { return noOpenGl; }
  HeightBar* Bar() const { return bar; }
  QRadioButton* WallsButton() const { return wallsButton; }
  QRadioButton* ApertureButton() const { return apertureButton; }
  QComboBox* ColoursChoice() const { return coloursChoice; }
  QDoubleSpinBox* Exaggeration() const { return exaggeration; }
  QPushButton* ResetButton() const { return btReset; }
  QPushButton* SaveButton() const { return btSave; }

 protected:
  // Reduces the fracture on show unless it is the one on show or in work.
  void Follow(const FractureResult& fracture, quint64 serial) override;
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;

 private:
  void Display();
  void ShowPart();
  void ApplyColours();
  void ApplyExaggeration();
  // The exaggeration a surface first opens with: its heights a third of the longest side across.
  double FirstExaggeration(bool walls) const;
  void AskAndSave();
  void UpdateControls();

  std::shared_ptr<const ReliefScene> scene;
  bool following = false;
  quint64 fractureSerial = 0;
  // The user's exaggeration of the walls [0] and of the aperture [1], kept
  // from scene to scene; 0 until chosen.
  double chosenExaggeration[2] = {0.0, 0.0};

  Q3DSurface* graph = nullptr;
  QWidget* container = nullptr;
  QValue3DAxis* axisX = nullptr;
  QValue3DAxis* axisY = nullptr;
  QValue3DAxis* axisZ = nullptr;
  QSurface3DSeries* series[3] = {};
  QLabel* heading = nullptr;
  QLabel* noOpenGl = nullptr;
  HeightBar* bar = nullptr;
  QRadioButton* wallsButton = nullptr;
  QRadioButton* apertureButton = nullptr;
  QComboBox* coloursChoice = nullptr;
  QDoubleSpinBox* exaggeration = nullptr;
  QPushButton* btReset = nullptr;
  QPushButton* btSave = nullptr;
};

}  // namespace quarvel
