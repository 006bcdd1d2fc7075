#pragma once
// What the fuzz targets share: a progress record that keeps the reasons, and a walk over
// every delivered byte so that the sanitizers see what a reader wrote or left unwritten.
#include <cstdint>

#include "imageio/bitmap.h"
#include "imageio/progress.h"
#include "imageio/result.h"

// The reasons are built too, so that their words are fuzzed with the rest.
struct TLvFuzzProgress {
  bool Aborting = false;
  TLvLoadStatus Status;
  TProgressRec Rec;
  TLvFuzzProgress() { InitProgress(Rec, nullptr, &Aborting, nullptr, &Status); }
  TLvFuzzProgress(const TLvFuzzProgress&) = delete;  // Rec points into this object
  TLvFuzzProgress& operator=(const TLvFuzzProgress&) = delete;
};

inline unsigned LvFuzzTouchRows(const TLvBitmap& b) {
  unsigned sum = 0;
  const int64_t rowBytes = (b.Width() * int64_t(b.BitCount()) + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    for (int64_t i = 0; i < rowBytes; ++i) sum += r[i];
  }
  return sum;
}

// What a view would show, sampled down the last column: the conversion to display colours
// runs over every kind of container a reader can deliver.
inline unsigned LvFuzzTouchShown(const TLvBitmap& b) {
  unsigned sum = 0;
  for (int y = 0; y < b.Height(); y += 7) sum += b.PixelRGB(b.Width() - 1, y).g;
  return sum;
}

// The rows and, where there is one, the alpha channel's.
inline unsigned LvFuzzTouch(TLvBitmap& b) {
  unsigned sum = LvFuzzTouchRows(b);
  if (b.HasAlphaChannel()) sum += LvFuzzTouch(*b.AlphaChannel());
  return sum;
}
