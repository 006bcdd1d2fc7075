/*
 * Reads a WBMP picture: four variable-length integers (type, fixed header, width, height) followed
 * by rows of one bit a pixel. The header is checked and recorded in the parameters first, so a
 * caller that wants parameters alone gets them without a bitmap. The pixel claim is checked before
 * memory is allocated, and the rows are then read straight into the scanlines.
 */
#include "wbmp.h"

#include <string>

#include "../sizelimits.h"

namespace {

// A multi-byte integer: 7 bits a byte, the top bit announcing another byte, 4 bytes at most.
// Answers -1 at the end of the stream.
int64_t ReadMultiByte(TLvStream& s) {
  // Example: the bytes 0x81 0x48 give 1 << 7 | 0x48 = 200. Four bytes carry 28 bits, so the result
  // is at most 268435455; a continuation bit in the fourth byte is ignored.
  int64_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (s.Read(&b, 1) != 1) return -1;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return v;
}

constexpr int64_t kMaxSide = 10000000;

}  // namespace

void ReadWBMPStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    TProgressRec& Progress) {
  int64_t type = ReadMultiByte(Stream);
  int64_t fixed = ReadMultiByte(Stream);
  int64_t width = ReadMultiByte(Stream);
  int64_t height = ReadMultiByte(Stream);
  // Testing the last number is enough: once a read has met the end of the stream, those after it
  // fail too.
  if (height < 0) {
    Progress.Fail(lvlrInvalidData, "The file ends inside the WBMP header");
    return;
  }
  if (type != 0 || fixed != 0) {
    Progress.Fail(lvlrUnsupported, type != 0 ? "WBMP type " + std::to_string(type) + " is not supported"
                                             : std::string("WBMP extension headers are not supported"));
    return;
  }
  if (width <= 0 || height <= 0) {
    Progress.Fail(lvlrInvalidData, "The WBMP header gives an empty picture (" + std::to_string(width) + " x " +
                                       std::to_string(height) + " pixels)");
    return;
  }
  // Keeps both sides within int for the casts below.
  if (width > kMaxSide || height > kMaxSide) {
    Progress.Fail(lvlrTooLarge, "The WBMP header claims " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels; this format allows at most " + std::to_string(kMaxSide) + " a side");
    return;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  IOParams.BitsPerSample = 1;
  IOParams.SamplesPerPixel = 1;
  IOParams.Width = IOParams.OriginalWidth = w;
  IOParams.Height = IOParams.OriginalHeight = h;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.ColorMap.clear();
  if (ParamsOnly) return;

  if (!Bitmap) {
    Progress.Fail(lvlrInvalidData, "There is no picture to read the WBMP into");
    return;
  }
  TLvPixelClaim claim;
  claim.Width = w;
  claim.Height = h;
  claim.BytesPerPixel = 1.0 / 8;
  claim.BytesLeft = LvBytesLeft(Stream);
  claim.PixelsPerByte = LvRawPixelsPerByte(1);
  if (!LvCheckPixelClaim(claim, Progress) || !LvAllocateBitmap(*Bitmap, w, h, lv1g, Progress)) return;
  Progress.per1 = 100.0 / h;
  int last = -1;
  // Rows fill whole bytes: a width of 10 takes (10 + 7) / 8 = 2.
  const int64_t n = (width + 7) / 8;
  for (int y = 0; y < h; ++y) {
    // 1 is white in the file as in the container: rows go straight in.
    if (Stream.Read(Bitmap->GetScanline(y), n) < n) {
      // Rows above y are complete and are kept.
      Progress.FailIncomplete("The WBMP data end early", y, h);
      break;
    }
    if (!ReportProgress(Progress, static_cast<int>(int64_t(y) * 100 / h), last)) return;
  }
}

void LoadWBMP(TLvLoadContext& ctx) { ReadWBMPStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.ParamsOnly, ctx.Progress); }
