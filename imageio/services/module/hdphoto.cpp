#include "module.h"

#include <JXRGlue.h>

#include <cstring>
#include <vector>

#include "imaging.h"

namespace {

// The library's objects, each released on every way out.
struct Session {
  WMPStream* stream = nullptr;
  PKImageDecode* decoder = nullptr;
  PKFormatConverter* converter = nullptr;
  ~Session() {
    if (converter) converter->Release(&converter);
    if (decoder) decoder->Release(&decoder);
    if (stream) stream->Close(&stream);
  }
};

bool HasAlpha(const PKPixelFormatGUID& format) {
  PKPixelInfo info{};
  info.pGUIDPixFmt = &format;
  if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD))) return false;
  return (info.grBit & PK_pixfmtHasAlpha) != 0;
}

}  // namespace

namespace lvservice {

void LoadHDP(TLvLoadContext& ctx) {
  std::vector<uint8_t> bytes;
  if (!LvReadRest(ctx.Stream, bytes, ctx.Progress)) return;
  Session s;
  if (Failed(CreateWS_Memory(&s.stream, bytes.data(), bytes.size())) || Failed(PKImageDecode_Create_WMP(&s.decoder))) {
    LvServiceFailed(ctx.Progress, "jxrlib could not start");
    return;
  }
  if (Failed(s.decoder->Initialize(s.decoder, s.stream))) {
    ctx.Progress.Fail(lvlrInvalidData, "jxrlib cannot read the HD Photo header");
    return;
  }
  U32 frames = 0;
  if (Failed(s.decoder->GetFrameCount(s.decoder, &frames))) frames = 1;
  TIOParams& p = ctx.Params;
  p.SetImageCount(int(frames));
  if (!LvCheckFrameIndex(p.ImageIndex(), frames, "image", ctx.Progress)) return;
  if (p.ImageIndex() > 0 && Failed(s.decoder->SelectFrame(s.decoder, U32(p.ImageIndex())))) {
    LvServiceFailed(ctx.Progress, "jxrlib could not select image " + std::to_string(p.ImageIndex()));
    return;
  }
  I32 w = 0, h = 0;
  PKPixelFormatGUID format;
  if (Failed(s.decoder->GetSize(s.decoder, &w, &h)) || Failed(s.decoder->GetPixelFormat(s.decoder, &format))) {
    ctx.Progress.Fail(lvlrInvalidData, "jxrlib cannot read the HD Photo header");
    return;
  }
  const bool alpha = HasAlpha(format);
  LvSetPictureParams(p, w, h, 8, alpha ? 4 : 3);
  Float dx = 0, dy = 0;
  if (!Failed(s.decoder->GetResolution(s.decoder, &dx, &dy)) && dx > 0 && dy > 0) p.UpdateDpi(dx, dy);
  else p.UpdateDpi(dpiResetToDefault);
  p.UpdateDpi(dpiCheckValidity);
  if (s.decoder->WMP.wmiDEMisc.uEXIFMetadataByteCount > 0) {
    // The EXIF block sits in the file; its place and length come from the header.
    const size_t off = s.decoder->WMP.wmiDEMisc.uEXIFMetadataOffset;
    const size_t len = s.decoder->WMP.wmiDEMisc.uEXIFMetadataByteCount;
    if (off < bytes.size() && len <= bytes.size() - off) LvLoadExifBlock(bytes.data() + off, len, p);
  }
  if (!LvCheckServiceClaim(w, h, 7, ctx.Progress, 0, int64_t(bytes.size()), kLvHDPhotoPixelsPerByte)) return;
  if (ctx.ParamsOnly) return;

  // Both planes, colour and alpha, are decoded only when asked for.
  s.decoder->WMP.wmiSCP.uAlphaMode = alpha ? 2 : 0;
  const PKPixelFormatGUID& want = alpha ? GUID_PKPixelFormat32bppBGRA : GUID_PKPixelFormat24bppBGR;
  if (Failed(PKCodecFactory_CreateFormatConverter(&s.converter)) ||
      Failed(s.converter->Initialize(s.converter, s.decoder, nullptr, want))) {
    ctx.Progress.Fail(lvlrUnsupported, "This HD Photo pixel format is not converted to colour by jxrlib");
    return;
  }
  const int step = alpha ? 4 : 3;
  // jxrlib writes whole macroblock rows: room for 16 rows more and a 4-byte row stride.
  const int64_t stride = (int64_t(w) * step + 3) & ~int64_t(3);
  std::vector<uint8_t> rows;
  try {
    rows.resize(size_t(stride) * size_t(h + 16));
  } catch (const std::bad_alloc&) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to decode the picture");
    return;
  }
  PKRect rect{0, 0, w, h};
  if (Failed(s.converter->Copy(s.converter, &rect, rows.data(), U32(stride)))) {
    LvServiceFailed(ctx.Progress, "jxrlib could not decode the picture");
    return;
  }
  int last = -1;
  if (!ReportProgress(ctx.Progress, 50, last)) return;
  TLvServicePicture pic;
  pic.Width = w;
  pic.Height = h;
  pic.Data = rows.data();
  pic.Stride = stride;
  pic.Layout = alpha ? lvslBGRA : lvslBGR;
  pic.WithAlpha = alpha;
  pic.ProgressFrom = 50;
  LvDeliverPicture(*ctx.Bitmap, pic, ctx.Progress);
}

}  // namespace lvservice
