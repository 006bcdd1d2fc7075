/*
 * Stands between the decoding libraries and the loader's own types: it reads the input into
 * memory, tests the frame index and the claimed size ahead of a decode, and copies the decoded
 * rows into a 24-bit bitmap with a separate alpha channel. The checks belong before the library's
 * decode, the delivery after it. Nothing is kept between calls: failures go to the caller's
 * progress record, and a false answer tells the caller to stop.
 */
#include "imaging.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "../../metadata/exif.h"

namespace {

// Largest input handed to a library in one piece: the libraries count bytes in size_t, but
// some take int lengths in their inner parsers.
constexpr int64_t kMaxServiceInput = (int64_t(1) << 31) - 1;

}  // namespace

bool LvReadRest(TLvStream& stream, std::vector<uint8_t>& out, const TProgressRec& progress) {
  const int64_t start = stream.Position();
  const int64_t left = LvBytesLeft(stream);
  if (left > kMaxServiceInput) {
    progress.Fail(lvlrTooLarge, "The file is too large for its decoder (" + std::to_string(left) + " bytes)");
    return false;
  }
  try {
    // The test above keeps the size below 2^31, so the cast loses nothing even where size_t has 32
    // bits.
    out.resize(static_cast<size_t>(left));
  } catch (const std::bad_alloc&) {
    progress.Fail(lvlrOutOfMemory, "Not enough memory to read the file");
    return false;
  }
  int64_t got = left > 0 ? stream.Read(out.data(), left) : 0;
  // Put back before the count is compared, so that a failed read also leaves the stream where it
  // was.
  stream.SetPosition(start);
  if (got != left) {
    progress.Fail(lvlrCannotOpen, "The file could not be read to its end");
    return false;
  }
  return true;
}

int64_t LvPeek(TLvStream& stream, void* out, int64_t n) {
  const int64_t at = stream.Position();
  // Fewer than n bytes may come near the end of the file; callers must go by the count returned.
  const int64_t got = stream.Read(out, n);
  stream.SetPosition(at);
  return got;
}

bool LvCheckFrameIndex(int64_t index, int64_t count, const char* unit, const TProgressRec& progress) {
  // Tested first, so that a file without images is called empty instead of lacking image 0.
  if (count <= 0) {
    progress.Fail(lvlrInvalidData, std::string("The file holds no ") + unit);
    return false;
  }
  if (index < 0 || index >= count) {
    progress.Fail(lvlrInvalidData, std::string("There is no ") + unit + " " + std::to_string(index) + ": the file holds " +
                                       std::to_string(count) + " (numbered from 0)");
    return false;
  }
  return true;
}

bool LvCheckServiceClaim(int64_t width, int64_t height, double bytesPerPixel, const TProgressRec& progress,
                         int64_t maxSide, int64_t dataBytes, double pixelsPerByte, int64_t maxPixels) {
  TLvPixelClaim claim;
  claim.Width = width;
  claim.Height = height;
  claim.BytesPerPixel = bytesPerPixel;
  // The container's rows are indexed with int.
  claim.MaxSide = maxSide > 0 ? maxSide : INT32_MAX / 8;
  claim.MaxPixels = maxPixels;
  claim.BytesLeft = dataBytes;
  claim.PixelsPerByte = pixelsPerByte;
  return LvCheckPixelClaim(claim, progress);
}

bool LvDeliverPicture(TLvBitmap& bitmap, const TLvServicePicture& pic, TProgressRec& progress) {
  if (!pic.Data || pic.Width <= 0 || pic.Height <= 0) {
    progress.Fail(lvlrServiceFailed, "The decoder delivered no picture");
    return false;
  }
  const bool hasAlphaBytes = pic.Layout == lvslRGBA || pic.Layout == lvslBGRA;
  const int step = hasAlphaBytes ? 4 : 3;
  // Computed in 64 bits so that a wide picture cannot overflow. A negative stride fails here too,
  // so rows stored bottom-up are refused.
  if (pic.Stride < int64_t(pic.Width) * step) {
    progress.Fail(lvlrServiceFailed, "The decoder delivered rows shorter than the picture");
    return false;
  }
  if (!LvAllocateBitmap(bitmap, pic.Width, pic.Height, lv24RGB, progress)) return false;
  TLvBitmap* alpha = (pic.WithAlpha && hasAlphaBytes) ? bitmap.AlphaChannel() : nullptr;
  const bool swap = pic.Layout == lvslRGB || pic.Layout == lvslRGBA;
  // Percent for one row, with Height known to be above 0 by now. Starting from 50 with 200 rows it
  // is 0.25, so 75 is reported after 100 rows.
  progress.per1 = double(100 - pic.ProgressFrom) / pic.Height;
  int last = pic.ProgressFrom;
  for (int y = 0; y < pic.Height; ++y) {
    const uint8_t* s = pic.Data + int64_t(y) * pic.Stride;
    uint8_t* d = bitmap.GetScanline(y);
    // Only BGR rows already have the container's byte order and step and can be copied whole; the
    // other layouts go pixel by pixel.
    if (!swap && step == 3) {
      std::memcpy(d, s, size_t(pic.Width) * 3);
    } else {
      for (int x = 0; x < pic.Width; ++x, s += step, d += 3) {
        d[0] = swap ? s[2] : s[0];
        d[1] = s[1];
        d[2] = swap ? s[0] : s[2];
      }
    }
    if (alpha) {
      // Counted from the row's start again, since the loop above has moved s; the fourth byte of
      // each pixel is its alpha.
      const uint8_t* a = pic.Data + int64_t(y) * pic.Stride + 3;
      uint8_t* da = alpha->GetScanline(y);
      for (int x = 0; x < pic.Width; ++x) da[x] = a[int64_t(x) * 4];
    }
    if (!ReportProgress(progress, pic.ProgressFrom + int(progress.per1 * (y + 1)), last)) return false;
  }
  return true;
}

// The picture is taken by value, so setting ProgressFrom here leaves the caller's copy alone.
bool LvDeliverDecoded(TLvBitmap& bitmap, TLvServicePicture pic, TProgressRec& progress) {
  int last = -1;
  if (!ReportProgress(progress, 50, last)) return false;
  pic.ProgressFrom = 50;
  return LvDeliverPicture(bitmap, pic, progress);
}

void LvSetPictureParams(TIOParams& params, int width, int height, int bitsPerSample, int samplesPerPixel) {
  params.Width = width;
  params.Height = height;
  params.OriginalWidth = width;
  params.OriginalHeight = height;
  params.BitsPerSample = bitsPerSample;
  params.SamplesPerPixel = samplesPerPixel;
}

void LvServiceFailed(const TProgressRec& progress, const std::string& what, const std::string& detail) {
  progress.Fail(lvlrServiceFailed, detail.empty() ? what : what + ": " + detail);
}

bool LvLoadExifBlock(const uint8_t* data, size_t size, TIOParams& params) {
  if (!data) return false;
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    size -= 6;
  }
  // A TIFF header takes 8 bytes, counted after the prefix is gone: 13 bytes with the prefix leave
  // 7 and are refused.
  return size >= 8 && LoadEXIFBlock(data, size, params);
}
