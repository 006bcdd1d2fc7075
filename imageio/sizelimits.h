#pragma once
// The one check every reader makes before it allocates a picture from a header's claim.
//
// A header can claim any size. Before the pixels' storage is had, the claim is held against
// the format's own ceiling, the global MaxImagePixels, and what the bytes left in the stream
// could decode to at the coding's largest expansion. A claim the bytes cannot back is still
// allowed up to a small multiple of what they can yield, with a floor, so that an ordinary
// truncated photo opens with the rows it holds; beyond that it is refused as too large, in
// the time it takes to read the header.
#include <cstdint>

#include "bitmap.h"
#include "progress.h"
#include "stream.h"

struct TLvPixelClaim {
  int64_t Width = 0;
  int64_t Height = 0;
  // Bytes a pixel takes in the storage the reader will allocate for this claim (all planes,
  // frames and buffers it holds at once, per pixel of the picture).
  double BytesPerPixel = 3;
  int64_t MaxSide = 0;    // the format's largest width or height; 0: none
  int64_t MaxPixels = 0;  // the format's largest width x height; 0: none
  // Bytes the pixel data can come from, and the most pixels one of them can decode to;
  // either below 0 or 0 skips the yield test (data that come from elsewhere).
  int64_t BytesLeft = -1;
  double PixelsPerByte = 0;
};

// Largest expansion of codings, in decoded bytes per coded byte.
constexpr double kLvDeflateMaxRatio = 1032;  // deflate's longest match per bit pattern
constexpr double kLvLZWMaxRatio = 2731;      // 12-bit codes each naming a 4096-byte string
// A claim the bytes cannot back may still commit this much (or this multiple of the yield).
constexpr int64_t kLvClaimFloorBytes = int64_t(64) << 20;
constexpr double kLvClaimYieldMultiple = 8;

// Pixels per byte of uncompressed data of bitsPerPixel.
constexpr double LvRawPixelsPerByte(double bitsPerPixel) { return bitsPerPixel > 0 ? 8.0 / bitsPerPixel : 0; }

// Bytes from the stream's position to its end (0 when past it).
int64_t LvBytesLeft(TLvStream& stream);

// True when the claim may be allocated; otherwise records the reason (invalid data for an
// empty or negative size, too large for the rest, each message naming the sizes) through
// progress.Fail and answers false.
bool LvCheckPixelClaim(const TLvPixelClaim& claim, const TProgressRec& progress);

// Allocates the container and records why when it cannot: too large (the container's own
// limit) or out of memory. Answers whether the picture is there.
bool LvAllocateBitmap(TLvBitmap& bitmap, int width, int height, TLvPixelFormat format,
                      const TProgressRec& progress);
