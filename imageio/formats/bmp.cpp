#include "bmp.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t S32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// A channel mask of 16- and 32-bit data: where its lowest run of set bits starts and how
// long that run is.
struct TChannelMask {
  uint32_t mask = 0;
  int shift = 0;
  int width = 0;
  explicit TChannelMask(uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + width < 32 && ((m >> (shift + width)) & 1)) ++width;
  }
};

// Shifts right by s, left by -s; shifts of 32 or more give 0 instead of undefined results.
inline uint32_t ShiftRight(uint32_t v, int s) {
  if (s >= 32 || s <= -32) return 0;
  return s >= 0 ? v >> s : v << -s;
}

// Scales one 32-bit channel: ((v and M) shr s) div 2^max(0, w-8) * 2^max(0, 8-w), to 0..255.
struct TChannel32 {
  uint32_t mask = 0;
  int shift = 0;
  int down = 0;  // log2 of the divisor
  int up = 0;    // log2 of the factor
  explicit TChannel32(uint32_t m = 0) {
    TChannelMask cm(m);
    mask = m;
    shift = cm.shift;
    down = std::max(0, cm.width - 8);
    up = std::max(0, 8 - cm.width);
  }
  uint8_t operator()(uint32_t v) const {
    if (!mask) return 0;
    uint64_t c = (uint64_t((v & mask) >> shift) >> down) << up;
    return static_cast<uint8_t>(std::min<uint64_t>(c, 255));
  }
};

class TRowProgress {
 public:
  TRowProgress(TProgressRec& rec, int height) : rec_(rec), height_(height) {
    rec_.per1 = 100.0 / height;
  }
  // Reports the share done before stored row i (counting down from height - 1).
  bool Row(int64_t i) { return Percent((int64_t(height_) - 1 - i) * 100 / height_); }
  bool Percent(int64_t per) { return ReportProgress(rec_, static_cast<int>(per), last_); }

 private:
  TProgressRec& rec_;
  int height_;
  int last_ = -1;
};

}  // namespace

void ReadBMPStream(TLvStream& Stream, TLvBitmap* Bitmap, int64_t Size, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool MissingFileHead,
                   std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha) {
  const int64_t P = Stream.Position();
  const int64_t total = Stream.Size();

  // ---- file header
  uint16_t bfType = 0;
  int64_t bfSize = 0;
  int64_t bfOffBits = 0;
  if (MissingFileHead || IOParams.IsResource) {
    bfType = 0x4D42;
    bfSize = total;
  } else {
    uint8_t fh[14] = {};
    Stream.Read(fh, 14);
    bfType = U16(fh);
    bfSize = U32(fh + 2);
    bfOffBits = U32(fh + 10);
  }
  if (Size <= 0 && bfSize != 0) Size = bfSize;
  if (bfType != 0x4D42) {
    Progress.Abort();
    return;
  }

  // ---- info header
  const int64_t hdrStart = Stream.Position();
  uint8_t hdr[64] = {};
  if (Stream.Read(hdr, 4) != 4) {
    Progress.Abort();
    return;
  }
  const int32_t headerSize = S32(hdr);
  if (headerSize > total) {
    Progress.Abort();
    return;
  }
  Stream.Seek(hdrStart, soBeginning);
  IOParams.ColorMap.clear();

  const bool core = headerSize == 12;
  int64_t width = 0, height = 0;
  int bitCount = 0;
  uint32_t compression = 0, imageSize = 0, colorsUsed = 0;
  double dpiX = 0, dpiY = 0;
  if (core) {
    Stream.Read(hdr, 12);
    width = U16(hdr + 4);
    height = U16(hdr + 6);
    bitCount = U16(hdr + 10);
    IOParams.BMP_Version = ioBMP_BMOS2V1;
  } else {
    // Fields past the bytes present read as 0; the long variants' extra fields are not used.
    const int64_t want = std::clamp<int64_t>(headerSize, 0, 64);
    Stream.Read(hdr, want);
    width = S32(hdr + 4);
    height = S32(hdr + 8);
    bitCount = U16(hdr + 14);
    compression = U32(hdr + 16);
    imageSize = U32(hdr + 20);
    dpiX = S32(hdr + 24) / 100.0 * 2.54;
    dpiY = S32(hdr + 28) / 100.0 * 2.54;
    colorsUsed = U32(hdr + 32);
    switch (headerSize) {
      case 40: IOParams.BMP_Version = ioBMP_BM3; break;
      case 56: IOParams.BMP_Version = ioBMP_V3; break;
      case 64: IOParams.BMP_Version = ioBMP_BMOS2V2; break;
      case 108: IOParams.BMP_Version = ioBMP_V4; break;
      case 124: IOParams.BMP_Version = ioBMP_V5; break;
      default: IOParams.BMP_Version = ioBMP_BM; break;
    }
    Stream.Seek(hdrStart + std::max<int32_t>(headerSize, 0), soBeginning);
  }
  const bool topDown = height < 0;
  width = width < 0 ? -width : width;
  height = height < 0 ? -height : height;
  // Sizes beyond int are not pictures: they read as 0 (headers only).
  if (width > INT32_MAX) width = 0;
  if (height > INT32_MAX) height = 0;
  IOParams.Width = static_cast<int>(width);
  IOParams.Height = static_cast<int>(height);
  IOParams.OriginalWidth = IOParams.Width;
  IOParams.OriginalHeight = IOParams.Height;
  IOParams.UpdateDpi(dpiX, dpiY);

  // ---- palette
  if (bitCount <= 8) {
    int count = core ? 1 << bitCount : (colorsUsed > 256 ? 0 : static_cast<int>(colorsUsed));
    if (count == 0) count = 1 << bitCount;
    const int entry = core ? 3 : 4;
    std::vector<uint8_t> raw(size_t(count) * entry, 0);
    Stream.Read(raw.data(), static_cast<int64_t>(raw.size()));
    IOParams.ColorMap.resize(size_t(count));
    for (int i = 0; i < count; ++i)
      IOParams.ColorMap[i] = TRGB{raw[i * entry], raw[i * entry + 1], raw[i * entry + 2]};
  }

  // ---- channel masks
  uint32_t redMask = 0, greenMask = 0, blueMask = 0, alphaMask = 0;
  bool masksAfterShortHeader = false;
  if (compression == 3 && (headerSize == 56 || headerSize == 108 || headerSize == 124)) {
    redMask = U32(hdr + 40);
    greenMask = U32(hdr + 44);
    blueMask = U32(hdr + 48);
    alphaMask = U32(hdr + 52);
  } else if (compression == 3 && (bitCount == 16 || bitCount == 32)) {
    uint8_t m[12] = {};
    Stream.Read(m, 12);
    redMask = U32(m);
    greenMask = U32(m + 4);
    blueMask = U32(m + 8);
    masksAfterShortHeader = bitCount == 32;
  } else if (compression != 3 && bitCount == 16) {
    redMask = 0x7C00;
    greenMask = 0x03E0;
    blueMask = 0x001F;
  } else if (compression != 3 && bitCount == 32) {
    redMask = 0x00FF0000;
    greenMask = 0x0000FF00;
    blueMask = 0x000000FF;
    alphaMask = 0xFF000000;
  }

  if (bitCount > 32) {
    Progress.Abort();
    return;
  }
  IOParams.SetImageCount(1);
  if (compression == 0 || compression == 3) IOParams.BMP_Compression = ioBMP_UNCOMPRESSED;
  else if (compression == 1 || compression == 2) IOParams.BMP_Compression = ioBMP_RLE;
  switch (bitCount) {
    case 1: IOParams.BitsPerSample = 1; IOParams.SamplesPerPixel = 1; break;
    case 4: IOParams.BitsPerSample = 4; IOParams.SamplesPerPixel = 1; break;
    case 8: IOParams.BitsPerSample = 8; IOParams.SamplesPerPixel = 1; break;
    case 16: IOParams.BitsPerSample = 5; IOParams.SamplesPerPixel = 3; break;
    case 24: IOParams.BitsPerSample = 8; IOParams.SamplesPerPixel = 3; break;
    case 32: IOParams.BitsPerSample = 8; IOParams.SamplesPerPixel = 4; break;
    default: break;
  }

  if (bfOffBits != 0 && Stream.Position() != P + bfOffBits) Stream.Seek(P + bfOffBits, soBeginning);
  // The compressed length can never be more than what the stream still holds, whatever
  // the header or the file size claim.
  int64_t L = imageSize;
  if (Size > 0) L = Size - (Stream.Position() - P);
  L = std::clamp<int64_t>(L, 0, Stream.Remaining());

  if (width == 0 || height == 0) ParamsOnly = true;
  if (ParamsOnly) return;
  if (!Bitmap) {
    Progress.Abort();
    return;
  }

  // ---- pixels
  const bool native = IOParams.NativePixelFormat;
  const int W = static_cast<int>(width), H = static_cast<int>(height);
  const TChannelMask rm(redMask), gm(greenMask), bm(blueMask);
  const bool grey16 = rm.width == 32 || gm.width == 32 || bm.width == 32;
  TLvPixelFormat format = lv24RGB;
  switch (bitCount) {
    case 1: format = lv1g; break;
    case 4:
    case 8: format = native ? lv8p : lv24RGB; break;
    case 16: format = native && rm.width == 32 && gm.width == 32 && bm.width == 32 ? lv16g : lv24RGB; break;
    case 32: format = native && !masksAfterShortHeader ? lv32RGB : lv24RGB; break;
    default: break;
  }
  if (!Bitmap->Allocate(W, H, format)) {
    Progress.Abort();
    return;
  }
  format = Bitmap->PixelFormat();

  const int colorCount = IOParams.ColorMapCount();
  // Indices past the colour map read black from this table rather than past its end.
  TRGB pal[256] = {};
  for (int i = 0; i < colorCount && i < 256; ++i) pal[i] = IOParams.ColorMap[i];
  if (format == lv8p) {
    for (int i = 0; i < colorCount; ++i) Bitmap->SetPalette(i, IOParams.ColorMap[i]);
    Bitmap->SetPaletteUsed(bitCount == 4 ? 16 : 256);
  }

  const int64_t stride = ((width * bitCount + 31) / 32) * 4;
  TRowProgress progress(Progress, H);
  auto containerRow = [&](int64_t i) { return static_cast<int>(topDown ? H - 1 - i : i); };

  // Reads stored rows straight into the container rows.
  auto readDirect = [&]() {
    const int64_t n = std::min(stride, Bitmap->RowLen());
    for (int64_t i = H - 1; i >= 0; --i) {
      if (!progress.Row(i)) break;
      int64_t got = Stream.Read(Bitmap->GetScanline(containerRow(i)), n);
      if (got < n) break;  // the stream has ended
      if (stride > n) Stream.Seek(stride - n, soCurrent);
    }
  };

  // Reads stored rows one at a time into a buffer and converts each with `convert(row,
  // buffer, pixels, i)`, where pixels counts the whole pixels the read delivered and i is
  // the stored-row counter. The buffer
  // never exceeds what the stream still holds.
  auto readBuffered = [&](bool reportAfter, auto&& convert) {
    const int64_t bufLen = std::min(stride, Stream.Remaining());
    if (bufLen <= 0) return;
    std::vector<uint8_t> buf(static_cast<size_t>(bufLen) + 8, 0);
    for (int64_t i = H - 1; i >= 0; --i) {
      if (!reportAfter && !progress.Row(i)) break;
      const int64_t got = Stream.Read(buf.data(), bufLen);
      if (stride > bufLen && got == bufLen) Stream.Seek(stride - bufLen, soCurrent);
      const int pixels = static_cast<int>(std::min<int64_t>(width, got * 8 / bitCount));
      if (pixels > 0) convert(Bitmap->GetScanline(containerRow(i)), buf.data(), pixels, i);
      if (reportAfter && !progress.Row(i)) break;
      if (got < bufLen) break;
    }
  };

  // RLE4 and RLE8 from L bytes held in memory.
  auto decodeRLE = [&](bool rle4) {
    std::vector<uint8_t> buf(static_cast<size_t>(L));
    const int64_t len = Stream.Read(buf.data(), L);
    const bool toRGB = format == lv24RGB;
    int64_t x = 0;
    int64_t y = H - 1;
    uint8_t* row = Bitmap->GetScanline(containerRow(y));
    auto emit = [&](uint8_t idx) {
      if (rle4 && toRGB && idx >= colorCount) return;  // dropped; the column stays
      if (x < W) {
        if (toRGB) std::memcpy(row + 3 * x, &pal[idx], 3);
        else row[x] = idx;
      }
      ++x;
    };
    int64_t pos = 0;
    while (pos + 2 <= len) {
      const uint8_t n = buf[pos], c = buf[pos + 1];
      pos += 2;
      if (n > 0) {
        if (x >= W) {
          x += n;  // wholly beyond the right edge
          continue;
        }
        for (int k = 0; k < n; ++k) emit(rle4 ? ((k & 1) ? c & 0x0F : c >> 4) : c);
      } else if (c == 0) {
        if (--y < 0) break;
        x = 0;
        row = Bitmap->GetScanline(containerRow(y));
        if (!progress.Percent((H - y) * 100 / H)) break;
      } else if (c == 1) {
        break;
      } else if (c == 2) {
        if (pos + 2 > len) break;
        x += buf[pos];
        y -= buf[pos + 1];
        pos += 2;
        if (y < 0) break;
        row = Bitmap->GetScanline(containerRow(y));
      } else {
        const int64_t bytes = rle4 ? (c + 1) / 2 : c;
        const int64_t avail = std::min(bytes, len - pos);
        const uint8_t* lit = buf.data() + pos;
        for (int k = 0; k < c; ++k) {
          const int64_t b = rle4 ? k / 2 : k;
          if (b >= avail) break;  // the data end inside the run
          emit(rle4 ? ((k & 1) ? lit[b] & 0x0F : lit[b] >> 4) : lit[b]);
        }
        pos += bytes + (bytes & 1);
      }
    }
  };

  switch (bitCount) {
    case 1: {
      if (compression == 0) readDirect();
      if (colorCount == 2) {
        const TRGB white{255, 255, 255}, black{0, 0, 0};
        const TRGB c0 = IOParams.ColorMap[0], c1 = IOParams.ColorMap[1];
        if (c0 == white && c1 == black) {
          for (int y = 0; y < H; ++y) {
            uint8_t* r = Bitmap->GetScanline(y);
            for (int64_t k = 0; k < Bitmap->RowLen(); ++k) r[k] = static_cast<uint8_t>(~r[k]);
          }
        } else if (!native && !(c0 == black && c1 == white)) {
          Bitmap->SetPixelFormat(lv24RGB);
          if (Bitmap->PixelFormat() != lv24RGB) break;
          for (int y = 0; y < H; ++y) {
            TRGB* r = reinterpret_cast<TRGB*>(Bitmap->GetScanline(y));
            for (int x = 0; x < W; ++x) r[x] = r[x].r ? c1 : c0;
          }
        }
      }
      break;
    }
    case 4:
      if (compression == 0) {
        readBuffered(false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
          if (format == lv8p) {
            for (int x = 0; x < pixels; ++x) d[x] = (x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4;
          } else {
            for (int x = 0; x < pixels; ++x)
              std::memcpy(d + 3 * x, &pal[(x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4], 3);
          }
        });
      } else if (compression == 2) {
        decodeRLE(true);
      }
      break;
    case 8:
      if (compression == 0) {
        readBuffered(true, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
          if (format == lv8p) {
            std::memcpy(d, s, size_t(pixels));
          } else {
            for (int x = 0; x < pixels; ++x) std::memcpy(d + 3 * x, &pal[s[x]], 3);
          }
        });
      } else if (compression == 1) {
        decodeRLE(false);
      }
      break;
    case 16: {
      const int sr = rm.width + gm.width + bm.width - 8, sg = gm.width + bm.width - 8, sb = bm.width - 8;
      readBuffered(false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
        if (grey16) {
          if (format == lv16g) {
            std::memcpy(d, s, size_t(pixels) * 2);
          } else if (format == lv8g) {
            for (int x = 0; x < pixels; ++x) d[x] = s[2 * x + 1];
          } else {
            for (int x = 0; x < pixels; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[2 * x + 1];
          }
          return;
        }
        for (int x = 0; x < pixels; ++x) {
          const uint32_t v = U16(s + 2 * x);
          d[3 * x] = static_cast<uint8_t>(ShiftRight(v & blueMask, sb));
          d[3 * x + 1] = static_cast<uint8_t>(ShiftRight(v & greenMask, sg));
          d[3 * x + 2] = static_cast<uint8_t>(ShiftRight(v & redMask, sr));
        }
      });
      break;
    }
    case 24:
      readDirect();
      break;
    case 32: {
      const TChannel32 cr(redMask), cg(greenMask), cb(blueMask), ca(alphaMask);
      const bool plain = redMask == 0x00FF0000 && greenMask == 0x0000FF00 && blueMask == 0x000000FF &&
                         (alphaMask == 0xFF000000 || alphaMask == 0);
      if (format == lv32RGB) {
        Bitmap->SetAlphaLocation(iaRGBA);
        readBuffered(false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
          if (plain && alphaMask) {
            std::memcpy(d, s, size_t(pixels) * 4);
            return;
          }
          for (int x = 0; x < pixels; ++x) {
            const uint32_t v = U32(s + 4 * x);
            d[4 * x] = cb(v);
            d[4 * x + 1] = cg(v);
            d[4 * x + 2] = cr(v);
            d[4 * x + 3] = ca(v);
          }
        });
        break;
      }
      const bool wantAlpha = !IgnoreAlpha && !masksAfterShortHeader;
      if (wantAlpha) {
        if (!AlphaMask) AlphaMask = std::make_unique<TLvMask>();
        if (AlphaMask->Allocate(W, H, 8)) {
          AlphaMask->Fill(255);
          AlphaMask->Full = true;
        } else {
          AlphaMask.reset();  // no room for the mask: the picture comes without its alpha
        }
      }
      TLvMask* mask = wantAlpha ? AlphaMask.get() : nullptr;
      bool anyNonZero = false, anyNotOpaque = false;
      readBuffered(false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t i) {
        uint8_t* m = mask ? mask->GetScanline(containerRow(i)) : nullptr;
        if (plain) {
          for (int x = 0; x < pixels; ++x) {
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
          }
          if (m && alphaMask) {
            uint8_t orA = 0, andA = 255;
            for (int x = 0; x < pixels; ++x) {
              const uint8_t a = s[4 * x + 3];
              m[x] = a;
              orA |= a;
              andA &= a;
            }
            anyNonZero |= orA != 0;
            anyNotOpaque |= andA != 255;
          } else if (m) {
            std::memset(m, 0, size_t(pixels));
          }
          return;
        }
        for (int x = 0; x < pixels; ++x) {
          const uint32_t v = U32(s + 4 * x);
          d[3 * x] = cb(v);
          d[3 * x + 1] = cg(v);
          d[3 * x + 2] = cr(v);
          if (m) {
            const uint8_t a = ca(v);
            m[x] = a;
            anyNonZero |= a != 0;
            anyNotOpaque |= a != 255;
          }
        }
      });
      if (mask) {
        mask->Full = !anyNotOpaque;
        if (!anyNotOpaque || !anyNonZero) AlphaMask.reset();
      }
      break;
    }
    default:
      break;  // allocated, left as it is
  }
}

void LoadBMP(TLvLoadContext& ctx) {
  std::unique_ptr<TLvMask> mask;
  const int64_t size = ctx.ParamsOnly ? ctx.Stream.Size() : 0;
  ReadBMPStream(ctx.Stream, ctx.Bitmap, size, ctx.Params, ctx.Progress, ctx.ParamsOnly, false, mask,
                ctx.ParamsOnly);
  if (mask && ctx.Bitmap) {
    ctx.Bitmap->AlphaChannel()->CopyFromTLvMask(mask.get());
    ctx.Params.BMP_HandleTransparency = true;
  }
}
