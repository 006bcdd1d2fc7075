// Lossless JPEG frames through our own decoder, rows straight into the container.
#include <cstring>

#include "../../sizelimits.h"
#include "codecs.h"
#include "context.h"
#include "ljpeg.h"

namespace {

// Row goes by the bitmap's pixel format alone to know how many samples to take, so that format
// must match the component count of the frame being decoded.
class BitmapSink : public TLvLosslessJPEGDecoder::RowSink {
 public:
  BitmapSink(TLvBitmap& bmp, TProgressRec& progress, int components) : bmp_(bmp), progress_(progress), nc_(components) {}
  void Row(int y, const uint16_t* s) override {
    uint8_t* d = bmp_.GetScanline(y);
    const int w = bmp_.Width();
    switch (bmp_.PixelFormat()) {
      case lv8g:
        for (int x = 0; x < w; ++x) d[x] = uint8_t(s[x]);
        break;
      case lv16g:
        std::memcpy(d, s, size_t(w) * 2);
        break;
      case lv24RGB:  // the file's component order is red, green, blue
        for (int x = 0; x < w; ++x) {
          d[3 * x] = uint8_t(s[3 * x + 2]);
          d[3 * x + 1] = uint8_t(s[3 * x + 1]);
          // Red goes last: samples 10, 20, 30 are stored as bytes 30, 20, 10. The 48-bit case
          // below keeps the file's order and can copy the row whole.
          d[3 * x + 2] = uint8_t(s[3 * x]);
        }
        break;
      default:
        std::memcpy(d, s, size_t(w) * 6);  // lv48RGB: red, green, blue words
        break;
    }
    // With 512 rows, row 255 reports 256 * 100 / 512 = 50 percent.
    ReportProgress(progress_, int(int64_t(y + 1) * 100 / bmp_.Height()), last_);
    (void)nc_;
  }

 private:
  TLvBitmap& bmp_;
  TProgressRec& progress_;
  int nc_;
  int last_ = -1;
};

}  // namespace

bool DicomDecodeLossless(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out,
                         std::string& error) {
  TLvLosslessJPEGDecoder dec;
  if (!dec.ReadHeaders(data, len, error)) return false;
  const TLvLosslessJPEGFrame& f = dec.Frame();
  // Samples of 9 to 16 bits need words; a 12-bit grey frame becomes lv16g with its values
  // unscaled.
  const bool deep = f.Precision > 8;
  const TLvPixelFormat fmt = f.Components == 1 ? (deep ? lv16g : lv8g) : (deep ? lv48RGB : lv24RGB);
  TLvPixelClaim claim;
  claim.Width = f.Width;
  claim.Height = f.Height;
  claim.BytesPerPixel = BitCountOf(fmt) / 8.0;
  // A coded sample takes one bit at the least.
  claim.BytesLeft = int64_t(len);
  // Three components need at least 3 bits a pixel, so one byte covers at most 8/3 pixels. The
  // claim is checked before allocation, so a short stream with huge dimensions can be refused
  // first.
  claim.PixelsPerByte = 8.0 / f.Components;
  if (!LvCheckPixelClaim(claim, ctx.Progress)) return false;
  if (!LvAllocateBitmap(out.Bitmap, f.Width, f.Height, fmt, ctx.Progress)) return false;
  BitmapSink sink(out.Bitmap, ctx.Progress, f.Components);
  if (!dec.Decode(sink, out.RowsDone, error)) {
    // Rows already delivered stay in the bitmap and RowsDone counts them; the rest are zeroed so
    // that their content is defined although the call fails.
    for (int y = out.RowsDone; y < out.Bitmap.Height(); ++y)
      std::memset(out.Bitmap.GetScanline(y), 0, size_t(out.Bitmap.RowLen()));
    return false;
  }
  // Only the flag is set here; the samples stay unconverted, with the first component in the red
  // place.
  if (ctx.PhotometricInterpretation == "YBR_FULL" && fmt == lv24RGB) out.IsYBR = true;
  return true;
}
