/*
 * Converts positions between two views of different pictures and builds the picture of their
 * differences. TLvSync works in two units: ToCompanion and ToMain take view origins in screen
 * pixels, while the Point methods take picture pixels. The offset is stored in the companion's
 * picture pixels, so the first pair scales it by the companion's zoom and the second adds it as it
 * is. Each pair shares one formula and must be changed together.
 */
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Screen pixels of the companion per screen pixel of the main view along one side: the ratio
// of the zoomed sizes for the same relative position, 1 for the same screen offset.
double Scale(bool same, int mainSize, int compSize) {
  // An empty size gives 1, so the result is above zero and the inverse methods can divide by it.
  if (same || mainSize <= 0 || compSize <= 0 || mainSize == compSize) return 1;
  return double(compSize) / mainSize;
}

int ToInt(double v) {
  if (!std::isfinite(v)) return 0;
  // Clamped before the cast, since converting a double outside int's range is undefined.
  return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

void TLvSync::ToCompanion(const TLvViewGeometry& m, const TLvViewGeometry& c, int mx, int my, int& cx,
                          int& cy) const {
  // With widths 1000 and 500, OffsetX 10 and zoom 200, mx 100 gives 100 * 0.5 + 20 = 70; ToMain
  // takes 70 back to 100.
  cx = ToInt(mx * Scale(SameOffset, m.ZoomedWidth, c.ZoomedWidth) + OffsetX * c.Zoom / 100);
  cy = ToInt(my * Scale(SameOffset, m.ZoomedHeight, c.ZoomedHeight) + OffsetY * c.Zoom / 100);
}

void TLvSync::ToMain(const TLvViewGeometry& m, const TLvViewGeometry& c, int cx, int cy, int& mx,
                     int& my) const {
  mx = ToInt((cx - OffsetX * c.Zoom / 100) / Scale(SameOffset, m.ZoomedWidth, c.ZoomedWidth));
  my = ToInt((cy - OffsetY * c.Zoom / 100) / Scale(SameOffset, m.ZoomedHeight, c.ZoomedHeight));
}

void TLvSync::Record(const TLvViewGeometry& m, const TLvViewGeometry& c, int mx, int my, int cx, int cy) {
  // The old offset must go first, so that ToCompanion gives the position without one and the
  // difference is the whole new offset.
  Clear();
  int fx = 0, fy = 0;
  ToCompanion(m, c, mx, my, fx, fy);
  if (c.Zoom > 0) {
    OffsetX = (cx - fx) * 100.0 / c.Zoom;
    OffsetY = (cy - fy) * 100.0 / c.Zoom;
  }
}

void TLvSync::PointToCompanion(int mw, int mh, int cw, int ch, double x, double y, double& cx,
                               double& cy) const {
  cx = x * Scale(SameOffset, mw, cw) + OffsetX;
  cy = y * Scale(SameOffset, mh, ch) + OffsetY;
}

void TLvSync::PointToMain(int mw, int mh, int cw, int ch, double cx, double cy, double& x,
                          double& y) const {
  x = (cx - OffsetX) / Scale(SameOffset, mw, cw);
  y = (cy - OffsetY) / Scale(SameOffset, mh, ch);
}

bool LvDifferencePicture(const TLvBitmap& a, const TLvBitmap& b, uint32_t outside, TLvBitmap& out,
                         TLvDifference& stats) {
  stats = TLvDifference();
  if (b.IsEmpty()) return false;
  out.SetLocation(lvMemory);
  // The whole result starts in the outside colour; the loop below overwrites just the common area.
  if (!out.Allocate(b.Width(), b.Height(), lv24RGB, double(outside & 0xFFFFFF))) return false;
  const int w = std::min(a.Width(), b.Width()), h = std::min(a.Height(), b.Height());
  stats.CommonWidth = std::max(0, w);
  stats.CommonHeight = std::max(0, h);
  stats.SameSize = a.Width() == b.Width() && a.Height() == b.Height();
  // With nothing to compare against, the result stays all outside colour and the call still
  // succeeds.
  if (a.IsEmpty()) return true;
  std::vector<TRGB> ra(static_cast<size_t>(a.Width())), rb(static_cast<size_t>(b.Width()));
  for (int y = 0; y < h; ++y) {
    a.RowRGB(y, ra.data());
    b.RowRGB(y, rb.data());
    uint8_t* d = out.GetScanline(y);
    for (int x = 0; x < w; ++x) {
      const int db = std::abs(ra[x].b - rb[x].b), dg = std::abs(ra[x].g - rb[x].g),
                dr = std::abs(ra[x].r - rb[x].r);
      d[3 * x] = uint8_t(db);
      d[3 * x + 1] = uint8_t(dg);
      d[3 * x + 2] = uint8_t(dr);
      const int big = std::max({db, dg, dr});
      if (big == 0) continue;
      ++stats.PixelsDiffering;
      // Strictly greater keeps the first place in row order when several pixels share the largest
      // difference.
      if (big > stats.Largest) {
        stats.Largest = big;
        stats.LargestX = x;
        stats.LargestY = y;
      }
    }
  }
  return true;
}
