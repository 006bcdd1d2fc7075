/*
 * Paints the view's cursors in code and pairs each with its hot spot. LvCursor asks for the
 * picture first; a number without one gives a null pixmap and so the arrow. Nothing is cached, so
 * each call paints again. The hot spots are in pixmap coordinates and must move with the drawing.
 */
#include "cursors.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

QPixmap Magnifier() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Handle first, so the lens rim covers its end.
  p.setPen(QPen(Qt::black, 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(15.5, 15.5), QPointF(27, 27));
  // Thinner white over the black line leaves a dark edge, visible on light and dark pictures.
  p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(16.5, 16.5), QPointF(26, 26));
  // Lens centred on the hot spot.
  p.setPen(QPen(Qt::black, 2));
  p.setBrush(QColor(255, 255, 255, 220));
  p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
  p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(6, 10), QPointF(14, 10));
  p.drawLine(QPointF(10, 6), QPointF(10, 14));
  return pm;
}

QPixmap OpenHand() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Four fingers from the top, a palm, and the thumb to the left, joined into one outline.
  auto rounded = [](QRectF r, double radius) {
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
  };
  QPainterPath hand = rounded(QRectF(7, 12, 16, 13), 4);
  const double fx[4] = {7.0, 11.0, 15.0, 19.0};
  const double ftop[4] = {5.0, 3.0, 4.0, 7.0};
  // Each finger reaches from its tip 13 down, to 16 at the least, and so overlaps the palm that
  // starts at 12. United this way, the pen draws one outer edge without lines inside.
  for (int i = 0; i < 4; ++i) hand = hand.united(rounded(QRectF(fx[i], ftop[i], 4, 13), 2));
  QPainterPath thumb;
  thumb.moveTo(8, 22);
  thumb.lineTo(2.5, 15.5);
  thumb.quadTo(1.5, 12.5, 4.5, 13.5);
  thumb.lineTo(9, 17);
  thumb.closeSubpath();
  hand = hand.united(thumb);
  p.setPen(QPen(Qt::black, 1.2));
  p.setBrush(Qt::white);
  p.drawPath(hand);
  p.setPen(QPen(Qt::black, 0.8));
  // Lines between fingers start 2.5 below the lower tip: for i = 1 at max(5, 3) + 2.5 = 7.5.
  for (int i = 1; i < 4; ++i)
    p.drawLine(QPointF(fx[i], std::max(ftop[i - 1], ftop[i]) + 2.5), QPointF(fx[i], 14));
  return pm;
}

}  // namespace

QPixmap LvCursorPixmap(int id) {
  switch (id) {
    case crLvZoom: return Magnifier();
    case crLvHand: return OpenHand();
    default: return {};
  }
}

QPoint LvCursorHotSpot(int id) {
  switch (id) {
    case crLvZoom: return {10, 10};
    case crLvHand: return {8, 7};
    default: return {0, 0};
  }
}

QCursor LvCursor(int id) {
  QPixmap pm = LvCursorPixmap(id);
  if (pm.isNull()) return QCursor(Qt::ArrowCursor);
  QPoint h = LvCursorHotSpot(id);
  return QCursor(pm, h.x(), h.y());
}
