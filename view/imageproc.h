#pragma once
// TImageProc: the processing companion of a view. It works on the view's current image
// and tells the view when the picture changed.
#include <cstdint>

class TImageView;
class TLvBitmap;

enum TLvHAlign { lvhLeft, lvhCenter, lvhRight };
enum TLvVAlign { lvvTop, lvvCenter, lvvBottom };

class TImageProc {
 public:
  explicit TImageProc(TImageView* owner) : owner_(owner) {}

  // Resizes the canvas without scaling: the old content is placed by the two alignments
  // and new area is filled with BackgroundColor (0xBBGGRR; -1 = the owner's background) at
  // alpha FillAlpha. A size of 0 or less, or the current size, does nothing. A picture
  // smaller than 2 x 2 holds nothing worth keeping and is cleared first.
  void ImageResize(int newWidth, int newHeight, TLvHAlign HorizAlign = lvhLeft,
                   TLvVAlign VertAlign = lvvTop, int FillAlpha = 255,
                   int64_t BackgroundColor = -1);

 private:
  TImageView* owner_;
};
