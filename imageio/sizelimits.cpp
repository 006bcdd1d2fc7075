/*
 * Holds a header's claimed picture size against a series of limits, then turns a failed allocation
 * into a reported reason. The caller fills a claim, has it checked, and allocates when the answer
 * is true. The two steps share no state; both report through the progress record and answer false,
 * so a caller only has to stop.
 */
#include "sizelimits.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "errors.h"
#include "settings.h"

namespace {

std::string Size(int64_t w, int64_t h) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld x %lld", static_cast<long long>(w), static_cast<long long>(h));
  return buf;
}

std::string Num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

int64_t LvBytesLeft(TLvStream& stream) {
  int64_t left = stream.Size() - stream.Position();
  return left > 0 ? left : 0;
}

bool LvCheckPixelClaim(const TLvPixelClaim& c, const TProgressRec& progress) {
  // Goes first so that the later comparisons and products work on positive sides only.
  if (c.Width <= 0 || c.Height <= 0) {
    progress.Fail(lvlrInvalidData, "The header gives an empty picture (" + Size(c.Width, c.Height) + " pixels)");
    return false;
  }
  if (c.MaxSide > 0 && (c.Width > c.MaxSide || c.Height > c.MaxSide)) {
    progress.Fail(lvlrTooLarge, "The header claims " + Size(c.Width, c.Height) +
                                    " pixels; this format allows at most " + std::to_string(c.MaxSide) +
                                    " a side");
    return false;
  }
  // Both sides fit in 31 bits here or the products below are done in doubles.
  const double pixels = double(c.Width) * double(c.Height);
  if (c.MaxPixels > 0 && pixels > double(c.MaxPixels)) {
    progress.Fail(lvlrTooLarge, "The header claims " + Size(c.Width, c.Height) + " pixels; this format allows at most " +
                                    std::to_string(c.MaxPixels) + " pixels");
    return false;
  }
  const int64_t limit = LvGlobalSettings().MaxImagePixels;
  // A limit of zero or below turns this test off. The comparison is in doubles because the product
  // of two 64-bit sides could overflow an integer.
  if (limit > 0 && pixels > double(limit)) {
    progress.Fail(lvlrTooLarge, "Picture too large: " + Size(c.Width, c.Height) + " pixels is above the limit of " +
                                    std::to_string(limit) + " pixels");
    return false;
  }
  if (c.BytesLeft >= 0 && c.PixelsPerByte > 0) {
    const double yield = double(c.BytesLeft) * c.PixelsPerByte;
    // One bit a pixel is the least counted, so a zero BytesPerPixel cannot make the storage look
    // free.
    const double bpp = std::max(c.BytesPerPixel, 1.0 / 8);
    const double allowed = std::max(double(kLvClaimFloorBytes), kLvClaimYieldMultiple * yield * bpp);
    // Refuses only when the data cannot yield the pixels and the storage also passes the
    // allowance. With 3000 bytes of raw 24-bit data the yield is 1000 pixels; eight times that is
    // 24000 bytes, so the 64 MiB floor rules and about 22 million pixels still pass.
    if (pixels > yield && pixels * bpp > allowed) {
      progress.Fail(lvlrTooLarge, "The header claims " + Size(c.Width, c.Height) + " pixels, but the " +
                                      std::to_string(c.BytesLeft) + " bytes of data left can hold at most " +
                                      Num(yield) + " pixels");
      return false;
    }
  }
  return true;
}

bool LvAllocateBitmap(TLvBitmap& bitmap, int width, int height, TLvPixelFormat format,
                      const TProgressRec& progress) {
  try {
    if (bitmap.Allocate(width, height, format)) return true;
  } catch (const ELvException& e) {
    // The container's own limit; its other errors (formats the legacy storage refuses) are
    // the caller's to see.
    if (std::string(e.what()).rfind("Picture too large", 0) != 0) throw;
    progress.Fail(lvlrTooLarge, e.what());
    return false;
  }
  // Reached when Allocate answers false without raising.
  progress.Fail(lvlrOutOfMemory, "Not enough memory for a " + Size(width, height) + " picture");
  return false;
}
