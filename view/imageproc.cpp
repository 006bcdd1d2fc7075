/*
 * Changes the canvas size without scaling: the old picture is placed by alignment on a new bitmap,
 * cropped or surrounded by the background colour, and then assigned back to the owner's bitmap.
 * Alpha is carried along the same way. The original is untouched until the new bitmap is complete,
 * so a failed allocation changes nothing.
 */
#include "imageproc.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "bitmap.h"
#include "imageview.h"

namespace {

int Offset(int oldSize, int newSize, int align /* 0 start, 1 centre, 2 end */) {
  // Negative when the size shrinks, so part of the old picture falls outside.
  switch (align) {
    case 1: return (newSize - oldSize) / 2;
    case 2: return newSize - oldSize;
    default: return 0;
  }
}

}  // namespace

void TImageProc::ImageResize(int newWidth, int newHeight, TLvHAlign HorizAlign,
                             TLvVAlign VertAlign, int FillAlpha, int64_t BackgroundColor) {
  TLvBitmap* bmp = owner_->IEBitmap();
  if (!bmp || newWidth <= 0 || newHeight <= 0) return;
  if (newWidth == bmp->Width() && newHeight == bmp->Height()) return;
  const uint32_t color = BackgroundColor < 0 ? owner_->Background()
                                             : static_cast<uint32_t>(BackgroundColor & 0xFFFFFF);
  FillAlpha = std::clamp(FillAlpha, 0, 255);
  // A bitmap under 2 pixels in either direction counts as empty: nothing is copied and the result
  // is lv24RGB.
  const bool keep = bmp->Width() >= 2 && bmp->Height() >= 2;

  TLvPixelFormat f = keep ? bmp->PixelFormat() : lv24RGB;
  // New area needs a colour; formats without one become true colour.
  if (f != lv24RGB && f != lv32RGB) f = lv24RGB;

  TLvBitmap out;
  out.SetLocation(bmp->Location() == lvTBitmap ? lvTBitmap : lvMemory);
  if (!out.Allocate(newWidth, newHeight, f, double(color))) return;
  const bool oldAlpha = keep && bmp->HasAlphaChannel();
  const bool needAlpha = oldAlpha || FillAlpha < 255;
  // Fills everything first; the copied rows then put the old alpha, or 255, over their part.
  if (needAlpha) out.AlphaChannel()->Fill(FillAlpha);

  if (keep) {
    const int ox = Offset(bmp->Width(), newWidth, HorizAlign);
    const int oy = Offset(bmp->Height(), newHeight, VertAlign);
    // The overlap in new coordinates. For 100 to 60 centred, ox is -20, x runs from 0 to 60 and
    // the source from 20 to 80.
    const int x0 = std::max(0, ox), x1 = std::min(newWidth, ox + bmp->Width());
    const int y0 = std::max(0, oy), y1 = std::min(newHeight, oy + bmp->Height());
    const bool same = bmp->PixelFormat() == f;
    const int bpp = f == lv32RGB ? 4 : 3;
    for (int y = y0; y < y1; ++y) {
      const int sy = y - oy;
      uint8_t* d = out.GetScanline(y);
      if (same) {
        std::memcpy(d + size_t(x0) * bpp, std::as_const(*bmp).GetScanline(sy) + size_t(x0 - ox) * bpp,
                    size_t(x1 - x0) * bpp);
      } else {
        for (int x = x0; x < x1; ++x) {
          TRGB c = bmp->PixelRGB(x - ox, sy);
          std::memcpy(d + size_t(x) * 3, &c, 3);
        }
      }
      if (needAlpha) {
        uint8_t* a = out.AlphaChannel()->GetScanline(y);
        if (oldAlpha)
          std::memcpy(a + x0, std::as_const(*bmp->AlphaChannel()).GetScanline(sy) + (x0 - ox), size_t(x1 - x0));
        else
          std::memset(a + x0, 255, size_t(x1 - x0));
      }
    }
  }
  bmp->Assign(out);
  if (!needAlpha) bmp->RemoveAlphaChannel();
  bmp->Modified = true;
  owner_->Update();
}
