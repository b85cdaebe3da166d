// An image control: shows an off-screen picture at its own size, pixel for
// pixel, and reports mouse presses and moves in its own coordinates.
#pragma once

#include <QImage>
#include <QWidget>

namespace quarvel {

class ImageControl : public QWidget {
  Q_OBJECT
 public:
  ImageControl(QWidget* parent, int x, int y, int width, int height);

  // The picture drawn on; its size is the control's.
  QImage& Canvas() { return canvas; }
  const QImage& Canvas() const { return canvas; }
  // Call after drawing on the canvas.
  void Changed() { update(); }

 signals:
  void MouseDown(int x, int y, Qt::MouseButton button);
  void MouseMove(int x, int y);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QImage canvas;
};

}  // namespace quarvel
