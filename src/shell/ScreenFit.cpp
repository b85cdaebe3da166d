/*
 * Sizes and places a top-level window within the available area of one screen. FitToScreen first
 * activates the layout, so that the minimum size is known, then caps the size by ScreenRoom and
 * last clamps the position, which depends on the final size. ScreenRoom and FitToScreen both ask
 * ScreenOf, so room and position refer to the same screen.
 */
#include "shell/ScreenFit.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace quarvel {
namespace {

// A title bar and a border, for a window whose frame is not known yet.
constexpr QMargins kUsualFrame(8, 40, 8, 8);

QScreen* ScreenOf(const QWidget* window) {
  if (const QWidget* parent = window->parentWidget(); parent && parent->window()->isVisible())
    return parent->window()->screen();
  if (QScreen* screen = window->screen()) return screen;
  return QGuiApplication::primaryScreen();
}

QMargins Frame(const QWidget* window) {
  const QRect outer = window->frameGeometry(), inner = window->geometry();
  const QMargins known(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                       outer.bottom() - inner.bottom());
  // Before the window has a frame both rectangles agree and the differences are 0, so the usual
  // margins count: an available area of 1366 x 728 leaves 1350 x 680.
  return {std::max(known.left(), kUsualFrame.left()), std::max(known.top(), kUsualFrame.top()),
          std::max(known.right(), kUsualFrame.right()), std::max(known.bottom(), kUsualFrame.bottom())};
}

}  // namespace

QSize ScreenRoom(const QWidget* window, QMargins* frame) {
  const QMargins m = Frame(window);
  if (frame) *frame = m;
  const QScreen* screen = ScreenOf(window);
  if (!screen) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  return screen->availableGeometry().size().shrunkBy(m);
}

void FitToScreen(QWidget* window) {
  // The layout sets the window's minimum when it is first activated.
  window->ensurePolished();
  if (QLayout* layout = window->layout()) layout->activate();
  QMargins frame;
  const QSize room = ScreenRoom(window, &frame);
  const QScreen* screen = ScreenOf(window);
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The minimum is applied last and wins over the room.
  const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
  if (size != window->size()) window->resize(size);

  // Where the frame's top left goes.
  QPoint corner = window->pos();
  if (!window->testAttribute(Qt::WA_Moved)) {
    const QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    const QRect over = parent && parent->isVisible() ? parent->frameGeometry() : area;
    corner = over.center() - QPoint((size.width() + frame.left() + frame.right()) / 2,
                                    (size.height() + frame.top() + frame.bottom()) / 2);
  }
  // QRect::right() is the last column inside, hence the + 1.
  const int right = area.right() + 1 - (size.width() + frame.left() + frame.right());
  const int bottom = area.bottom() + 1 - (size.height() + frame.top() + frame.bottom());
  // The outer max keeps the top left corner on screen when the window is larger than the area.
  corner.setX(std::max(area.left(), std::min(corner.x(), right)));
  corner.setY(std::max(area.top(), std::min(corner.y(), bottom)));
  if (corner != window->pos() || !window->testAttribute(Qt::WA_Moved)) window->move(corner);
}

}  // namespace quarvel
