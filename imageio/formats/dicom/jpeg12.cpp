// 12-bit JPEG frames. libjpeg here decodes 8-bit samples only; the 12-bit build of the IJG
// library that Debian's dcmtk packages ship (libijg12) does the rest, through dcmtk's codec
// class for it. Nothing outside this file sees either library.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg12.h"
#include "dcmtk/oflog/oflog.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "../../sizelimits.h"
#include "codecs.h"
#include "context.h"

bool DicomDecodeJPEG12(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out,
                       std::string& error) {
  TLvJPEGFrameInfo info;
  if (!DicomJPEGFrameInfo(data, len, info) || info.Width <= 0 || info.Height <= 0) {
    error = "The 12-bit JPEG frame has no frame header";
    return false;
  }
  if (info.Components != 1 && info.Components != 3) {
    out.Unsupported = true;
    error = "12-bit JPEG frames of " + std::to_string(info.Components) + " components are not decoded";
    return false;
  }
  const TLvPixelFormat fmt = info.Components == 1 ? lv16g : lv48RGB;
  TLvPixelClaim claim;
  claim.Width = info.Width;
  claim.Height = info.Height;
  claim.BytesPerPixel = BitCountOf(fmt) / 8.0 * 2;  // the decoder's buffer and the container
  claim.BytesLeft = int64_t(len);
  claim.PixelsPerByte = 64;  // a DCT block can be coded in a few bits
  if (!LvCheckPixelClaim(claim, ctx.Progress)) return false;
  const size_t samples = size_t(info.Width) * size_t(info.Height) * size_t(info.Components);
  if (samples * 2 > 0xFFFFFFFFu) {
    ctx.Progress.Fail(lvlrTooLarge, "The 12-bit JPEG frame is too large for its decoder");
    return false;
  }
  // dcmtk logs the decoder's warnings to the console; ours go through the progress record.
  static std::once_flag quiet;
  std::call_once(quiet, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
  std::vector<uint16_t> pixels(samples);
  std::vector<uint8_t> coded(data, data + len);  // the decoder wants a writable buffer
  const bool ybr = ctx.PhotometricInterpretation.rfind("YBR", 0) == 0;
  DJCodecParameter cp(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_default, EPC_default);
  DJDecompressIJG12Bit dec(cp, ybr);
  OFCondition rc = dec.init();
  if (rc.good())
    rc = dec.decode(coded.data(), Uint32(coded.size()), reinterpret_cast<Uint8*>(pixels.data()),
                    Uint32(samples * 2), ctx.PixelRepresentation == 1);
  if (rc.bad()) {
    error = std::string("12-bit JPEG: ") + rc.text();
    return false;
  }
  if (!LvAllocateBitmap(out.Bitmap, info.Width, info.Height, fmt, ctx.Progress)) return false;
  const size_t rowSamples = size_t(info.Width) * size_t(info.Components);
  int last = -1;
  for (int y = 0; y < info.Height; ++y) {
    std::memcpy(out.Bitmap.GetScanline(y), pixels.data() + size_t(y) * rowSamples, rowSamples * 2);
    ReportProgress(ctx.Progress, int(int64_t(y + 1) * 100 / info.Height), last);
  }
  return true;
}
