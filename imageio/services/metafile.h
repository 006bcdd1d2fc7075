#pragma once
// Windows metafiles (WMF, EMF): the header and record walk that come before any drawing,
// and the rule that sizes the picture. The drawing itself is the service module's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../loadcontext.h"

struct TLvMetafileInfo {
  bool Enhanced = false;
  // The picture's own size in pixels of a 96 dpi screen; 0 when the file gives none (a WMF
  // without its placeable header: the size then comes from the drawing).
  int64_t Width = 0;
  int64_t Height = 0;
  // EMF: the drawn bounds in device units and the picture frame mapped to device units.
  int32_t BoundsLeft = 0, BoundsTop = 0, BoundsRight = -1, BoundsBottom = -1;
  double FrameLeft = 0, FrameTop = 0, FrameWidth = 0, FrameHeight = 0;
  // WMF: the placeable header's box in logical units and their count per inch.
  int32_t BoxLeft = 0, BoxTop = 0, BoxRight = 0, BoxBottom = 0;
  int32_t UnitsPerInch = 0;
  // WMF: where the standard header and the end record start, the object slots the header
  // declares, and the two lowest slots free when the end record is reached.
  size_t HeaderOffset = 0;
  size_t EndRecord = 0;
  uint32_t ObjectSlots = 0;
  uint32_t FreeSlots[2] = {0, 1};
  int64_t Records = 0;  // records walked, the end record included
  uint32_t LargestRecord = 0;  // WMF: words of the largest record walked
};

// Checks the header and that every record lies whole inside the data and the walk reaches
// the end record. False with the reason in why.
bool LvReadWMFInfo(const uint8_t* data, size_t size, TLvMetafileInfo& info, std::string& why);
// A copy of a placeable WMF that ends by drawing an invisible rectangle over the header's
// box, so that a player that sizes the picture by what is drawn sizes it by the box. Empty
// when the file has no placeable header.
std::vector<uint8_t> LvWMFWithBoxMark(const uint8_t* data, size_t size, const TLvMetafileInfo& info);
bool LvReadEMFInfo(const uint8_t* data, size_t size, TLvMetafileInfo& info, std::string& why);

struct TLvMetafileSize {
  int64_t Width = 0;
  int64_t Height = 0;
};

// The output size of a picture of w x h drawn for the requested W x H (values <= 0 leave a
// side open): both open keeps (w, h); both given fits inside W x H (keeping the proportions
// when maintainAR); one open takes it from the other in proportion. Then the area is brought
// under maxPixels and each side under maxSide, in proportion. Computed in 64 bits; a side is
// never below 1. w and h must be above 0.
TLvMetafileSize LvMetafileOutputSize(int64_t w, int64_t h, int64_t W, int64_t H, bool maintainAR, int64_t maxSide,
                                     int64_t maxPixels);

// The load steps: the picture drawn at its output size, on a transparent background unless
// the EMFBackgroundColor setting names one.
void LoadWMF(TLvLoadContext& ctx);
void LoadEMF(TLvLoadContext& ctx);
