#include "wbmp.h"

namespace {

// A multi-byte integer: 7 bits a byte, the top bit announcing another byte, 4 bytes at most.
// Answers -1 at the end of the stream.
int64_t ReadMultiByte(TLvStream& s) {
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
  if (type != 0 || fixed != 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    Progress.Abort();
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

  if (!Bitmap || !Bitmap->Allocate(w, h, lv1g)) {
    Progress.Abort();
    return;
  }
  Progress.per1 = 100.0 / h;
  int last = -1;
  const int64_t n = (width + 7) / 8;
  for (int y = 0; y < h; ++y) {
    // 1 is white in the file as in the container: rows go straight in.
    if (Stream.Read(Bitmap->GetScanline(y), n) < n) break;
    if (!ReportProgress(Progress, static_cast<int>(int64_t(y) * 100 / h), last)) return;
  }
}

void LoadWBMP(TLvLoadContext& ctx) { ReadWBMPStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.ParamsOnly, ctx.Progress); }
