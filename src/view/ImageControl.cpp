/*
 * Keeps a picture of the widget's size, copies it to the screen on each paint event and passes
 * mouse events on as signals.
 */
#include "view/ImageControl.h"

#include <QMouseEvent>
#include <QPainter>

namespace quarvel {

ImageControl::ImageControl(QWidget* parent, int x, int y, int width, int height)
    : QWidget(parent), canvas(width, height, QImage::Format_RGB32) {
  setGeometry(x, y, width, height);
  // A new QImage has undefined contents, so it is filled before the first paint.
  canvas.fill(palette().color(QPalette::Window));
  // Qt need not erase the widget first, as the picture covers it.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ImageControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, canvas);
}

void ImageControl::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  emit MouseDown(p.x(), p.y(), event->button());
}

void ImageControl::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  emit MouseMove(p.x(), p.y());
}

}  // namespace quarvel
