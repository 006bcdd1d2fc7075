#pragma once
// Keeping two different pictures in step, and what differs between them. No Qt widgets:
// the windows feed in sizes and origins.
#include <cstdint>

#include "bitmap.h"

// What one view shows, as far as keeping another in step needs it.
struct TLvViewGeometry {
  int ZoomedWidth = 0;   // the picture's size at the view's zoom, screen pixels
  int ZoomedHeight = 0;
  double Zoom = 100;     // percent
};

// How the companion's origin follows the main view's. By default both show the same
// relative position of their pictures (the same image point when the sizes are equal);
// SameOffset puts both at the same screen offset instead. Offset is what the user moved
// the companion by while the views were unlocked, in the companion's picture pixels, so
// that it holds at any zoom.
struct TLvSync {
  bool SameOffset = false;
  double OffsetX = 0, OffsetY = 0;

  // Origins are view origins (ViewX, ViewY) in screen pixels of the zoomed pictures.
  void ToCompanion(const TLvViewGeometry& main, const TLvViewGeometry& comp, int mx, int my, int& cx,
                   int& cy) const;
  void ToMain(const TLvViewGeometry& main, const TLvViewGeometry& comp, int cx, int cy, int& mx,
              int& my) const;
  // Takes the offset from where the two views stand now.
  void Record(const TLvViewGeometry& main, const TLvViewGeometry& comp, int mx, int my, int cx, int cy);
  void Clear() { OffsetX = OffsetY = 0; }
  bool HasOffset() const { return OffsetX != 0 || OffsetY != 0; }

  // Picture points: the companion's point for a main picture point (pictures of the given
  // sizes), and back.
  void PointToCompanion(int mainW, int mainH, int compW, int compH, double x, double y, double& cx,
                        double& cy) const;
  void PointToMain(int mainW, int mainH, int compW, int compH, double cx, double cy, double& x,
                   double& y) const;
};

struct TLvDifference {
  int Largest = 0;           // the largest difference of any channel, 0 to 255
  int LargestX = -1, LargestY = -1;  // where it first occurs
  int64_t PixelsDiffering = 0;
  int CommonWidth = 0, CommonHeight = 0;  // the area compared, from the top-left corners
  bool SameSize = true;
};

// |A - B| of the two pictures as shown (every format's display rule, alpha left aside),
// channel by channel, over their common area from the top-left corners. Out is B's size,
// 24-bit colour; the part of B that A does not cover is filled with `outside` (0xBBGGRR).
// Answers false when the memory for the result cannot be had.
bool LvDifferencePicture(const TLvBitmap& a, const TLvBitmap& b, uint32_t outside, TLvBitmap& out,
                         TLvDifference& stats);
