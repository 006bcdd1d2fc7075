/*
 * Builds the text in stages: floored coordinates, then RGB, alpha and 16-bit values where present.
 * A point off the picture returns before any pixel is read, so later steps can index by x and y.
 * Alpha or samples of another size are left out.
 */
#include "readout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitmap.h"

namespace {

uint16_t Sample16(const uint8_t* p) {
  uint16_t v;
  // Copying bytes works at any alignment and keeps host byte order.
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

QString LvReadout(const TLvBitmap& shown, const TLvBitmap* samples, double fx, double fy) {
  // Floor makes -0.5 into -1, hence outside; a plain cast would give 0.
  const double bx = std::floor(fx), by = std::floor(fy);
  const bool inside = std::isfinite(bx) && std::isfinite(by) && bx >= 0 && by >= 0 &&
                      bx < shown.Width() && by < shown.Height();
  // Casting an out-of-range double is undefined, so clamp first; NaN and infinity print as 0.
  const long long lx = std::isfinite(bx) ? static_cast<long long>(std::clamp(bx, -1e15, 1e15)) : 0;
  const long long ly = std::isfinite(by) ? static_cast<long long>(std::clamp(by, -1e15, 1e15)) : 0;
  QString s = QStringLiteral("x %1  y %2").arg(lx).arg(ly);
  if (!inside) return s + QStringLiteral("  outside");
  const int x = int(lx), y = int(ly);
  const TRGB c = shown.PixelRGB(x, y);
  s += QStringLiteral("  RGB %1 %2 %3").arg(c.r).arg(c.g).arg(c.b);
  TLvBitmap& owner = const_cast<TLvBitmap&>(shown);  // HasAlphaChannel without Validate only looks
  if (owner.HasAlphaChannel()) {
    const TLvBitmap& a = *owner.AlphaChannel();
    if (a.Width() == shown.Width() && a.Height() == shown.Height())
      s += QStringLiteral("  alpha %1").arg(a.GetScanline(y)[x]);
  }
  if (samples && samples->Width() == shown.Width() && samples->Height() == shown.Height()) {
    const uint8_t* r = samples->GetScanline(y);
    if (samples->PixelFormat() == lv16g) {
      s += QStringLiteral("  16-bit %1").arg(Sample16(r + 2 * size_t(x)));
    } else if (samples->PixelFormat() == lv48RGB) {
      // Three 2-byte samples per pixel: x = 10 starts at byte 60.
      const uint8_t* p = r + 6 * size_t(x);
      s += QStringLiteral("  16-bit %1 %2 %3").arg(Sample16(p)).arg(Sample16(p + 2)).arg(Sample16(p + 4));
    }
  }
  return s;
}
