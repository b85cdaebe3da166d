// Windows that fit their screen: a window takes the size it asks for only as
// far as the screen's available area (less a window frame) allows, and its
// frame is kept inside that area, so that none of its buttons ends up out of
// reach on a small screen.
#pragma once

#include <QMargins>
#include <QSize>

class QWidget;

namespace quarvel {

// The room for a top-level window's client area on the screen it will show
// on: the available geometry less its frame (the one it has once shown, at
// least a usual title bar and border before).
QSize ScreenRoom(const QWidget* window, QMargins* frame = nullptr);

// Caps `window`'s size by ScreenRoom (never below its layout's minimum) and
// moves it so that its frame lies in the available area; a window not yet
// placed is centred over its parent window, or on the screen. For a window
// about to be shown.
void FitToScreen(QWidget* window);

}  // namespace quarvel
