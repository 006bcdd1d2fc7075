#include "module.h"

// Before jxrlib's header, which defines min and max as macros.
#include <algorithm>

#include <JXRGlue.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../byteorder.h"
#include "../../runapart.h"
#include "imaging.h"

namespace {

// Rows in memory that a child process writes and this one reads.
struct TSharedRows {
  uint8_t* data = nullptr;
  size_t size = 0;
  explicit TSharedRows(size_t n) : size(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data = static_cast<uint8_t*>(p);
  }
  ~TSharedRows() {
    if (data) munmap(data, size);
  }
  TSharedRows(const TSharedRows&) = delete;
  TSharedRows& operator=(const TSharedRows&) = delete;
};

// The library's objects, each released on every way out.
struct Session {
  WMPStream* stream = nullptr;
  PKImageDecode* decoder = nullptr;
  PKFormatConverter* converter = nullptr;
  // Released in the reverse order of creation: the converter reads from the decoder and the
  // decoder from the stream. The null tests cover a load that stopped before an object was made.
  ~Session() {
    if (converter) converter->Release(&converter);
    if (decoder) decoder->Release(&decoder);
    if (stream) stream->Close(&stream);
  }
};

// The code stream's image header: its signature, the picture's size, and a tile grid that
// fits the picture's macroblocks.
bool CheckCodeStreamHeader(const uint8_t* d, uint64_t len, std::string& why) {
  auto fail = [&why](const char* reason) {
    why = reason;
    return false;
  };
  if (len < 16 || std::memcmp(d, "WMPHOTO", 8) != 0) return fail("The HD Photo code stream has no signature");
  uint64_t bit = 8 * 8;
  auto bits = [&](int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((d[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
  };
  auto room = [&](uint64_t n) { return bit + n <= len * 8; };
  bits(4);  // version
  bits(4);  // hard tiling, reserved
  const bool tiling = bits(1);
  bits(1);  // frequency mode
  bits(3);  // spatial transform
  bits(1);  // index table
  bits(2);  // overlap
  const bool shortHeader = bits(1);
  bits(1);  // long words
  const bool windowing = bits(1);
  bits(5);  // trim flexbits, reserved, colour order, premultiplied, alpha plane
  bits(8);  // output colour format and depth
  const int sideBits = shortHeader ? 16 : 32;
  if (!room(2 * uint64_t(sideBits))) return fail("The HD Photo code stream header is cut short");
  const uint64_t width = bits(sideBits) + 1, height = bits(sideBits) + 1;
  uint64_t cols = 1, rows = 1;
  if (tiling) {
    if (!room(24)) return fail("The HD Photo code stream header is cut short");
    cols = bits(12) + 1;
    rows = bits(12) + 1;
  }
  uint64_t margins[4] = {0, 0, 0, 0};
  const int tileBits = shortHeader ? 8 : 16;
  std::vector<uint64_t> tileW, tileH;
  if (tiling) {
    if (!room(uint64_t(tileBits) * (cols - 1 + rows - 1))) return fail("The HD Photo tile table is cut short");
    for (uint64_t i = 0; i + 1 < cols; ++i) tileW.push_back(bits(tileBits));
    for (uint64_t i = 0; i + 1 < rows; ++i) tileH.push_back(bits(tileBits));
  }
  if (windowing) {
    if (!room(24)) return fail("The HD Photo code stream header is cut short");
    for (uint64_t& m : margins) m = bits(6);
  }
  // Macroblocks of the coded picture, its margins included.
  const uint64_t mbCols = (margins[1] + width + margins[3] + 15) / 16;
  const uint64_t mbRows = (margins[0] + height + margins[2] + 15) / 16;
  if (cols > mbCols || rows > mbRows) return fail("The HD Photo tile grid has more tiles than macroblocks");
  uint64_t sum = 0;
  for (uint64_t w : tileW) {
    if (w == 0) return fail("The HD Photo tile table holds an empty tile");
    sum += w;
  }
  if (sum >= mbCols && cols > 1) return fail("The HD Photo tile columns are wider than the picture");
  sum = 0;
  for (uint64_t h : tileH) {
    if (h == 0) return fail("The HD Photo tile table holds an empty tile");
    sum += h;
  }
  if (sum >= mbRows && rows > 1) return fail("The HD Photo tile rows are taller than the picture");
  return true;
}

// jxrlib trusts the container and the code stream's header: values out of range stop the
// program on its assertions, and offsets and sizes are used as they stand. They are checked
// here first: the directory and every entry's data inside the file, the enumerated values
// in range, the image (and alpha) data inside the file, and the code stream's size and tile
// grid consistent with each other.
// `cut` tells whether the image data the directory counts run past the end of the file.
bool CheckContainer(const std::vector<uint8_t>& b, std::string& why, bool& cut) {
  const uint64_t size = b.size();
  auto fail = [&why](const char* reason) {
    why = reason;
    return false;
  };
  if (size < 8 || b[0] != 'I' || b[1] != 'I' || b[2] != 0xBC || b[3] > 1) return fail("Not an HD Photo file");
  const uint64_t ifd = LvLoadU32LE(&b[4]);
  if (ifd < 8 || ifd + 2 > size) return fail("The HD Photo directory lies outside the file");
  const uint64_t count = LvLoadU16LE(&b[ifd]);
  if (count == 0 || ifd + 2 + 12 * count + 4 > size) return fail("The HD Photo directory runs past the end of the file");
  static const uint8_t kTypeSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  uint64_t imageAt = 0, imageLen = 0, alphaAt = 0, alphaLen = 0;
  bool haveImage = false, haveAlpha = false;
  std::vector<uint32_t> seen;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = &b[ifd + 2 + 12 * i];
    const uint32_t tag = LvLoadU16LE(e), type = LvLoadU16LE(e + 2);
    const uint64_t n = LvLoadU32LE(e + 4), value = LvLoadU32LE(e + 8);
    if (type == 0 || type > 12) return fail("An HD Photo directory entry has an unknown type");
    const uint64_t len = n * kTypeSize[type];
    if (len > size || (len > 4 && value + len > size)) return fail("An HD Photo directory entry's data lie outside the file");
    // jxrlib keeps one value a tag, of the type its descriptive fields are made for.
    if (std::find(seen.begin(), seen.end(), tag) != seen.end()) return fail("An HD Photo directory names a tag twice");
    seen.push_back(tag);
    // Small values sit in the entry, in the low bytes.
    const uint64_t v = type == 3 ? LvLoadU16LE(e + 8) : type == 1 ? e[8] : value;
    switch (tag) {
      case 0x010D: case 0x010E: case 0x010F: case 0x0110: case 0x011D: case 0x0131: case 0x0132: case 0x013B:
      case 0x013C: case 0x8298:
        if (type != 2) return fail("An HD Photo text field is not text");
        break;
      case 0x9C9B: if (type != 1 && type != 7) return fail("The HD Photo caption is not a byte string"); break;
      case 0x4746: case 0x4749: if (type != 3 || n != 1) return fail("The HD Photo rating is not a number"); break;
      case 0x0129: if (type != 3 || n != 2) return fail("The HD Photo page number is not a pair of numbers"); break;
      case 0xBC02: if (n != 1 || v >= 8) return fail("The HD Photo transformation is out of range"); break;
      case 0xBCC4: case 0xBCC5: if (n != 1 || v >= 4) return fail("The HD Photo data discard level is out of range"); break;
      case 0xBC01: if (n != 16 || type != 1) return fail("The HD Photo pixel format is damaged"); break;
      case 0xBCC0: imageAt = v, haveImage = true; break;
      case 0xBCC1: imageLen = v; break;
      case 0xBCC2: alphaAt = v, haveAlpha = true; break;
      case 0xBCC3: alphaLen = v; break;
      default: break;
    }
  }
  // Writers are known to count the alpha plane to the end of the file, from its start: a
  // count is taken as far as the file goes, its start must be inside.
  if (!haveImage || imageLen < 16 || imageAt + 16 > size) return fail("The HD Photo image data lie outside the file");
  if (haveAlpha && (alphaLen < 16 || alphaAt + 16 > size)) return fail("The HD Photo alpha data lie outside the file");
  cut = imageLen > size - imageAt;
  if (!CheckCodeStreamHeader(&b[imageAt], (std::min)(imageLen, size - imageAt), why)) return false;
  if (haveAlpha && !CheckCodeStreamHeader(&b[alphaAt], (std::min)(alphaLen, size - alphaAt), why)) return false;
  return true;
}

// A format the lookup does not know counts as having no alpha, which sends the picture down the
// 24-bit BGR path.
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
  std::string why;
  bool cut = false;
  if (!CheckContainer(bytes, why, cut)) {
    ctx.Progress.Fail(lvlrInvalidData, why);
    return;
  }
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
  TSharedRows rows(size_t(stride) * size_t(h + 16));
  if (!rows.data) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to decode the picture");
    return;
  }
  // jxrlib's decoder reads past its tables on some damaged data: it runs in a process of its
  // own, which writes the rows into memory shared with this one, so that what it does to
  // itself ends with it.
  PKRect rect{0, 0, w, h};
  const TLvApartResult run = LvRunApart([&] { return !Failed(s.converter->Copy(s.converter, &rect, rows.data, U32(stride))); });
  if (!run.Started) {
    LvServiceFailed(ctx.Progress, "jxrlib could not be started in a process of its own");
    return;
  }
  if (run.Signal != 0) {
    ctx.Progress.Fail(lvlrInvalidData, "The HD Photo data are damaged: jxrlib stopped on them (signal " +
                                           std::to_string(run.Signal) + ")");
    return;
  }
  if (!run.Succeeded) {
    LvServiceFailed(ctx.Progress, "jxrlib could not decode the picture");
    return;
  }
  TLvServicePicture pic;
  pic.Width = w;
  pic.Height = h;
  pic.Data = rows.data;
  pic.Stride = stride;
  pic.Layout = alpha ? lvslBGRA : lvslBGR;
  pic.WithAlpha = alpha;
  // jxrlib decodes what there is of a cut file without a word: the directory tells.
  if (LvDeliverDecoded(*ctx.Bitmap, pic, ctx.Progress) && cut)
    ctx.Progress.FailIncomplete("The HD Photo data end early; what was there is shown", 0, 0);
}

}  // namespace lvservice
