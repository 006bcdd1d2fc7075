#pragma once
// The view's own cursors, drawn here rather than loaded from resources.
#include <QCursor>
#include <QPixmap>

constexpr int crLvZoom = 1779;  // magnifier with a plus, hot spot 10,10
constexpr int crLvHand = 1782;  // open hand, hot spot 8,7

// 32 x 32 picture of a cursor number; a null pixmap for numbers that are not ours.
QPixmap LvCursorPixmap(int id);
QPoint LvCursorHotSpot(int id);
// The cursor for a number: ours, or the arrow for anything else.
QCursor LvCursor(int id);
