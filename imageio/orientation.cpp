/*
 * Rearranges a bitmap's pixels so a picture stored rotated or mirrored comes out upright.
 * ApplyOrientation copies the source rows aside, turns the alpha channel by calling itself,
 * resizes the bitmap if its sides change, then fills each destination pixel from the place
 * SourceOf names.
 */
#include "orientation.h"

#include <cstring>
#include <vector>

namespace {

// Source column and row of destination pixel (x, y) for a picture of w x h source pixels.
inline void SourceOf(int o, int x, int y, int w, int h, int& sx, int& sy) {
  // Codes 5 to 8 swap the sides, so x runs below h and y below w. With code 6 and a 4 x 2 source,
  // destination (0, 0) reads source (0, 1), the bottom-left pixel.
  switch (o) {
    case 2: sx = w - 1 - x; sy = y; break;
    case 3: sx = w - 1 - x; sy = h - 1 - y; break;
    case 4: sx = x; sy = h - 1 - y; break;
    case 5: sx = y; sy = x; break;
    case 6: sx = y; sy = h - 1 - x; break;
    case 7: sx = w - 1 - y; sy = h - 1 - x; break;
    default: sx = w - 1 - y; sy = x; break;  // 8
  }
}

}  // namespace

bool ApplyOrientation(TLvBitmap& Bitmap, int o) {
  // Nothing to turn counts as success.
  if (o < 2 || o > 8 || Bitmap.IsEmpty()) return true;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TLvPixelFormat fmt = Bitmap.PixelFormat();
  const int bits = Bitmap.BitCount();
  const int64_t srcLen = Bitmap.RowLen();

  // Rows of a file-backed container are valid only until the next row is fetched, so the
  // source is copied out whole before the container is resized.
  std::vector<uint8_t> src;
  try {
    src.resize(size_t(srcLen) * size_t(h));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int y = 0; y < h; ++y) std::memcpy(src.data() + size_t(y) * srcLen, Bitmap.GetScanline(y), srcLen);

  TLvBitmap alpha;
  const bool hasAlpha = Bitmap.HasAlphaChannel();
  if (hasAlpha) {
    alpha.SetLocation(lvMemory);
    alpha.Assign(*Bitmap.AlphaChannel());
    // Turned before the picture is touched, so a failure here leaves Bitmap unchanged.
    if (!ApplyOrientation(alpha, o)) return false;
  }
  std::vector<TRGB> palette(256);
  for (int i = 0; i < 256; ++i) palette[i] = Bitmap.Palette(i);
  const int paletteUsed = Bitmap.PaletteUsed();

  const bool swap = o >= 5;
  const int nw = swap ? h : w, nh = swap ? w : h;
  if (nw != w || nh != h) {
    if (!Bitmap.Allocate(nw, nh, fmt)) return false;
    // Pixels move as raw indices, so the palette must keep its order.
    for (int i = 0; i < 256; ++i) Bitmap.SetPalette(i, palette[i]);
    Bitmap.SetPaletteUsed(paletteUsed);
  }

  if (bits == 1) {
    for (int y = 0; y < nh; ++y) {
      uint8_t* d = Bitmap.GetScanline(y);
      // The loop below only sets bits, so old ones must be cleared first.
      std::memset(d, 0, size_t(Bitmap.RowLen()));
      for (int x = 0; x < nw; ++x) {
        int sx, sy;
        SourceOf(o, x, y, w, h, sx, sy);
        // The leftmost pixel is the high bit: sx = 10 tests mask 0x20 of byte 1.
        if (src[size_t(sy) * srcLen + (sx >> 3)] & (0x80 >> (sx & 7))) d[x >> 3] |= 0x80 >> (x & 7);
      }
    }
  } else {
    const int bpp = bits / 8;
    for (int y = 0; y < nh; ++y) {
      uint8_t* d = Bitmap.GetScanline(y);
      for (int x = 0; x < nw; ++x) {
        int sx, sy;
        SourceOf(o, x, y, w, h, sx, sy);
        std::memcpy(d + size_t(x) * bpp, src.data() + size_t(sy) * srcLen + size_t(sx) * bpp, bpp);
      }
    }
  }
  if (hasAlpha) Bitmap.AlphaChannel()->Assign(alpha);
  Bitmap.Modified = true;
  return true;
}
