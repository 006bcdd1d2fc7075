#include "bmp.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../byteorder.h"
#include "../sizelimits.h"
#include "jpeg.h"
#include "png.h"

namespace {

// Compression codes of the info header.
enum : uint32_t {
  kBI_RGB = 0,
  kBI_RLE8 = 1,
  kBI_RLE4 = 2,
  kBI_BITFIELDS = 3,
  kBI_JPEG = 4,
  kBI_PNG = 5,
  kBI_ALPHABITFIELDS = 6,
};

// An RLE command pair writes at most 255 pixels; no RLE byte yields more than half that.
constexpr double kRLEPixelsPerByte = 255.0 / 2;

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

// Scales one channel: ((v and M) shr s) div 2^max(0, w-8) * 2^max(0, 8-w), to 0..255.
struct TChannelScale {
  uint32_t mask = 0;
  int shift = 0;
  int down = 0;  // log2 of the divisor
  int up = 0;    // log2 of the factor
  explicit TChannelScale(uint32_t m = 0) {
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

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

std::string CompressionName(uint32_t c, bool os2) {
  if (os2 && c == 3) return "3 (Huffman 1D)";
  if (os2 && c == 4) return "4 (RLE24)";
  switch (c) {
    case kBI_RLE8: return "1 (RLE8)";
    case kBI_RLE4: return "2 (RLE4)";
    case kBI_BITFIELDS: return "3 (bit fields)";
    case kBI_ALPHABITFIELDS: return "6 (bit fields with alpha)";
    case 11: return "11 (CMYK)";
    case 12: return "12 (CMYK RLE8)";
    case 13: return "13 (CMYK RLE4)";
    default: return std::to_string(c);
  }
}

// One call of the reader: the file's structure, one step a part (file header, info header,
// colour table, bit fields, then the pixels by their coding).
class TBMPReader {
 public:
  TBMPReader(TLvStream& stream, TLvBitmap* bitmap, int64_t size, TIOParams& params, TProgressRec& progress,
             bool paramsOnly, bool missingFileHead, std::unique_ptr<TLvMask>& alphaMask, bool ignoreAlpha)
      : s_(stream),
        bitmap_(bitmap),
        size_(size),
        p_(params),
        progress_(progress),
        paramsOnly_(paramsOnly),
        missingFileHead_(missingFileHead),
        alphaMask_(alphaMask),
        ignoreAlpha_(ignoreAlpha) {}

  void Read() {
    start_ = s_.Position();
    total_ = s_.Size();
    if (!ProcessFileHeader() || !ProcessInfoHeader()) return;
    ProcessColorTable();
    ProcessBitmasks();
    if (!SetParams()) return;
    SeekToPixels();
    if (width_ == 0 || height_ == 0) paramsOnly_ = true;
    if (compression_ == kBI_JPEG || compression_ == kBI_PNG) {
      ProcessEmbedded();
      return;
    }
    if (paramsOnly_) return;
    if (!bitmap_) {
      progress_.Fail(lvlrInvalidData, "There is no picture to read the BMP into");
      return;
    }
    ProcessPixels();
  }

 private:
  // ---- headers

  bool ProcessFileHeader() {
    if (missingFileHead_ || p_.IsResource) {
      bfType_ = 0x4D42;
      bfSize_ = total_;
    } else {
      uint8_t fh[14] = {};
      const int64_t got = s_.Read(fh, 14);
      bfType_ = LvLoadU16LE(fh);
      bfSize_ = LvLoadU32LE(fh + 2);
      bfOffBits_ = LvLoadU32LE(fh + 10);
      if (got < 14 && bfType_ == 0x4D42) {
        progress_.Fail(lvlrInvalidData, "The file ends inside the BMP file header");
        return false;
      }
    }
    if (size_ <= 0 && bfSize_ != 0) size_ = bfSize_;
    if (bfType_ != 0x4D42) {
      progress_.Fail(lvlrInvalidData, "The file does not start with the BMP signature \"BM\"");
      return false;
    }
    return true;
  }

  bool ProcessInfoHeader() {
    const int64_t hdrStart = s_.Position();
    if (s_.Read(hdr_, 4) != 4) {
      progress_.Fail(lvlrInvalidData, "The file ends before the BMP info header");
      return false;
    }
    headerSize_ = LvLoadS32LE(hdr_);
    if (headerSize_ > total_) {
      progress_.Fail(lvlrInvalidData, "The BMP info header claims " + std::to_string(headerSize_) +
                                          " bytes, more than the file holds");
      return false;
    }
    s_.Seek(hdrStart, soBeginning);
    p_.ColorMap.clear();

    core_ = headerSize_ == 12;
    if (core_) {
      s_.Read(hdr_, 12);
      width_ = LvLoadU16LE(hdr_ + 4);
      height_ = LvLoadU16LE(hdr_ + 6);
      bitCount_ = LvLoadU16LE(hdr_ + 10);
      p_.BMP_Version = ioBMP_BMOS2V1;
    } else {
      // Fields past the bytes present read as 0; the long variants' extra fields are not used.
      const int64_t want = std::clamp<int64_t>(headerSize_, 0, 64);
      s_.Read(hdr_, want);
      width_ = LvLoadS32LE(hdr_ + 4);
      height_ = LvLoadS32LE(hdr_ + 8);
      bitCount_ = LvLoadU16LE(hdr_ + 14);
      compression_ = LvLoadU32LE(hdr_ + 16);
      imageSize_ = LvLoadU32LE(hdr_ + 20);
      dpiX_ = LvLoadS32LE(hdr_ + 24) / 100.0 * 2.54;
      dpiY_ = LvLoadS32LE(hdr_ + 28) / 100.0 * 2.54;
      colorsUsed_ = LvLoadU32LE(hdr_ + 32);
      switch (headerSize_) {
        case 40: p_.BMP_Version = ioBMP_BM3; break;
        case 56: p_.BMP_Version = ioBMP_V3; break;
        case 64: p_.BMP_Version = ioBMP_BMOS2V2; break;
        case 108: p_.BMP_Version = ioBMP_V4; break;
        case 124: p_.BMP_Version = ioBMP_V5; break;
        default: p_.BMP_Version = ioBMP_BM; break;
      }
      s_.Seek(hdrStart + std::max<int32_t>(headerSize_, 0), soBeginning);
    }
    // OS/2 2.x headers give compressions 3 and 4 other meanings.
    os2_ = headerSize_ == 64 || (headerSize_ > 16 && headerSize_ < 40);
    topDown_ = height_ < 0;
    width_ = width_ < 0 ? -width_ : width_;
    height_ = height_ < 0 ? -height_ : height_;
    // Sizes beyond int are not pictures: they read as 0 (headers only).
    if (width_ > INT32_MAX) width_ = 0;
    if (height_ > INT32_MAX) height_ = 0;
    p_.Width = static_cast<int>(width_);
    p_.Height = static_cast<int>(height_);
    p_.OriginalWidth = p_.Width;
    p_.OriginalHeight = p_.Height;
    p_.UpdateDpi(dpiX_, dpiY_);
    return true;
  }

  // The palette of 1- to 8-bit pictures: 3-byte entries after a core header, 4-byte ones
  // after the others. Pictures whose pixels are a JPEG or PNG stream carry none.
  void ProcessColorTable() {
    if (bitCount_ < 1 || bitCount_ > 8 || compression_ == kBI_JPEG || compression_ == kBI_PNG) return;
    int count = core_ ? 1 << bitCount_ : (colorsUsed_ > 256 ? 0 : static_cast<int>(colorsUsed_));
    if (count == 0) count = 1 << bitCount_;
    const int entry = core_ ? 3 : 4;
    std::vector<uint8_t> raw(size_t(count) * entry, 0);
    s_.Read(raw.data(), static_cast<int64_t>(raw.size()));
    p_.ColorMap.resize(size_t(count));
    for (int i = 0; i < count; ++i) p_.ColorMap[i] = TRGB{raw[i * entry], raw[i * entry + 1], raw[i * entry + 2]};
  }

  void ProcessBitmasks() {
    if (compression_ == kBI_BITFIELDS && (headerSize_ == 56 || headerSize_ == 108 || headerSize_ == 124)) {
      red_ = LvLoadU32LE(hdr_ + 40);
      green_ = LvLoadU32LE(hdr_ + 44);
      blue_ = LvLoadU32LE(hdr_ + 48);
      alpha_ = LvLoadU32LE(hdr_ + 52);
    } else if (compression_ == kBI_BITFIELDS && (bitCount_ == 16 || bitCount_ == 32)) {
      uint8_t m[12] = {};
      s_.Read(m, 12);
      red_ = LvLoadU32LE(m);
      green_ = LvLoadU32LE(m + 4);
      blue_ = LvLoadU32LE(m + 8);
      masksAfterShortHeader_ = bitCount_ == 32;
    } else if (compression_ != kBI_BITFIELDS && bitCount_ == 16) {
      red_ = 0x7C00;
      green_ = 0x03E0;
      blue_ = 0x001F;
    } else if (compression_ != kBI_BITFIELDS && bitCount_ == 32) {
      red_ = 0x00FF0000;
      green_ = 0x0000FF00;
      blue_ = 0x000000FF;
      alpha_ = 0xFF000000;
    }
  }

  // The variants this reader decodes; every other bit count or compression is refused by
  // name rather than delivered as a picture it never filled.
  bool Decodes() const {
    if (compression_ == kBI_JPEG || compression_ == kBI_PNG) return !os2_;
    switch (bitCount_) {
      case 1:
      case 2: return compression_ == kBI_RGB;
      case 4: return compression_ == kBI_RGB || compression_ == kBI_RLE4;
      case 8: return compression_ == kBI_RGB || compression_ == kBI_RLE8;
      case 16:
      case 32: return compression_ == kBI_RGB || compression_ == kBI_BITFIELDS;
      // 24-bit rows are plain whatever the older codes say.
      case 24: return compression_ <= kBI_BITFIELDS;
      default: return false;
    }
  }

  bool SetParams() {
    if (bitCount_ > 32 || (bitCount_ != 1 && bitCount_ != 2 && bitCount_ != 4 && bitCount_ != 8 && bitCount_ != 16 &&
                           bitCount_ != 24 && bitCount_ != 32 && compression_ != kBI_JPEG && compression_ != kBI_PNG)) {
      progress_.Fail(lvlrUnsupported, "BMP bit count " + std::to_string(bitCount_) + " is not supported");
      return false;
    }
    p_.SetImageCount(1);
    const bool huffman = os2_ && compression_ == kBI_BITFIELDS && bitCount_ != 16 && bitCount_ != 32;
    if (compression_ == kBI_RGB || (compression_ == kBI_BITFIELDS && !huffman)) p_.BMP_Compression = ioBMP_UNCOMPRESSED;
    else if (compression_ == kBI_RLE8 || compression_ == kBI_RLE4) p_.BMP_Compression = ioBMP_RLE;
    else if (compression_ == kBI_JPEG && !os2_) p_.BMP_Compression = ioBMP_JPEG;
    else if (compression_ == kBI_PNG && !os2_) p_.BMP_Compression = ioBMP_PNG;
    switch (bitCount_) {
      case 1: p_.BitsPerSample = 1; p_.SamplesPerPixel = 1; break;
      case 2: p_.BitsPerSample = 2; p_.SamplesPerPixel = 1; break;
      case 4: p_.BitsPerSample = 4; p_.SamplesPerPixel = 1; break;
      case 8: p_.BitsPerSample = 8; p_.SamplesPerPixel = 1; break;
      case 16: p_.BitsPerSample = 5; p_.SamplesPerPixel = 3; break;
      case 24: p_.BitsPerSample = 8; p_.SamplesPerPixel = 3; break;
      case 32: p_.BitsPerSample = 8; p_.SamplesPerPixel = 4; break;
      default: break;
    }
    if (!Decodes()) {
      std::string what = "BMP compression " + CompressionName(compression_, os2_);
      if (compression_ >= kBI_RLE8 && compression_ <= kBI_BITFIELDS && !(os2_ && compression_ == kBI_BITFIELDS))
        what += " with " + std::to_string(bitCount_) + (bitCount_ == 1 ? " bit" : " bits") + " a pixel";
      progress_.Fail(lvlrUnsupported, what + " is not supported");
      return false;
    }
    return true;
  }

  void SeekToPixels() {
    if (bfOffBits_ != 0 && s_.Position() != start_ + bfOffBits_) s_.Seek(start_ + bfOffBits_, soBeginning);
    // The compressed length can never be more than what the stream still holds, whatever
    // the header or the file size claim.
    L_ = imageSize_;
    if (size_ > 0) L_ = size_ - (s_.Position() - start_);
    L_ = std::clamp<int64_t>(L_, 0, s_.Remaining());
  }

  // ---- pixels held as a JPEG or PNG stream (compressions 4 and 5)

  void ProcessEmbedded() {
    const TIOBMPVersion version = p_.BMP_Version;
    const TIOBMPCompression compression = p_.BMP_Compression;
    const int bits = p_.BitsPerSample, samples = p_.SamplesPerPixel;
    TLvBitmap* target = paramsOnly_ ? nullptr : bitmap_;
    if (compression_ == kBI_JPEG) {
      TLvJPEGReadOptions opt;
      opt.NativePixelFormat = p_.NativePixelFormat;
      opt.ParamsOnly = target == nullptr;
      ReadJPEGStream(s_, nullptr, target, false, nullptr, p_, progress_, opt);
    } else {
      ReadPNGStream(s_, target, p_, progress_, target == nullptr);
    }
    // The container is a bitmap: its own header names the version and the resolution.
    p_.BMP_Version = version;
    p_.BMP_Compression = compression;
    p_.SetImageCount(1);
    p_.UpdateDpi(dpiX_, dpiY_);
    if (p_.Width <= 0 || p_.Height <= 0) {
      // The stream's header was unreadable: the bitmap header's own values stand.
      p_.Width = p_.OriginalWidth = static_cast<int>(width_);
      p_.Height = p_.OriginalHeight = static_cast<int>(height_);
      p_.BitsPerSample = bits;
      p_.SamplesPerPixel = samples;
    }
  }

  // ---- decoded pixels

  TLvPixelFormat ChooseFormat() const {
    const bool native = p_.NativePixelFormat;
    switch (bitCount_) {
      case 1: return lv1g;
      case 2:
      case 4:
      case 8: return native ? lv8p : lv24RGB;
      case 16: {
        const TChannelMask rm(red_), gm(green_), bm(blue_);
        return native && rm.width == 32 && gm.width == 32 && bm.width == 32 ? lv16g : lv24RGB;
      }
      case 32: return native && !masksAfterShortHeader_ ? lv32RGB : lv24RGB;
      default: return lv24RGB;
    }
  }

  // Holds the header's size against what the bytes left can decode to, then allocates.
  bool AllocateTarget(TLvPixelFormat format, bool rle) {
    TLvPixelClaim claim;
    claim.Width = width_;
    claim.Height = height_;
    double bpp = format == lv1g ? 1.0 / 8 : format == lv8p ? 1 : format == lv16g ? 2 : format == lv32RGB ? 4 : 3;
    // Two-colour pictures in colour become lv24RGB after decoding; 32-bit alpha needs a mask.
    if (bitCount_ == 1 && !p_.NativePixelFormat) bpp += 3;
    if (bitCount_ == 32 && format != lv32RGB && !ignoreAlpha_) bpp += 1;
    claim.BytesPerPixel = bpp;
    claim.MaxSide = INT32_MAX;
    claim.BytesLeft = rle ? L_ : s_.Remaining();
    claim.PixelsPerByte = rle ? kRLEPixelsPerByte : LvRawPixelsPerByte(bitCount_);
    if (!LvCheckPixelClaim(claim, progress_)) return false;
    return LvAllocateBitmap(*bitmap_, static_cast<int>(width_), static_cast<int>(height_), format, progress_);
  }

  int ContainerRow(int64_t i) const { return static_cast<int>(topDown_ ? height_ - 1 - i : i); }

  // Stored rows read straight into the container rows; answers the rows read whole.
  int64_t ReadDirect(TRowProgress& progress, int64_t stride) {
    const int64_t n = std::min(stride, bitmap_->RowLen());
    int64_t rows = 0;
    for (int64_t i = height_ - 1; i >= 0; --i) {
      if (!progress.Row(i)) break;
      const int64_t got = s_.Read(bitmap_->GetScanline(ContainerRow(i)), n);
      if (got < n) break;  // the stream has ended
      if (stride > n) s_.Seek(stride - n, soCurrent);
      ++rows;
    }
    return rows;
  }

  // Reads stored rows one at a time into a buffer and converts each with `convert(row,
  // buffer, pixels, i)`, where pixels counts the whole pixels the read delivered and i is
  // the stored-row counter. The buffer never exceeds what the stream still holds. Answers
  // the rows read whole.
  template <class F>
  int64_t ReadBuffered(TRowProgress& progress, int64_t stride, bool reportAfter, F&& convert) {
    const int64_t bufLen = std::min(stride, s_.Remaining());
    if (bufLen <= 0) return 0;
    std::vector<uint8_t> buf(static_cast<size_t>(bufLen) + 8, 0);
    int64_t rows = 0;
    for (int64_t i = height_ - 1; i >= 0; --i) {
      if (!reportAfter && !progress.Row(i)) break;
      const int64_t got = s_.Read(buf.data(), bufLen);
      if (stride > bufLen && got == bufLen) s_.Seek(stride - bufLen, soCurrent);
      const int pixels = static_cast<int>(std::min<int64_t>(width_, got * 8 / bitCount_));
      if (pixels > 0) convert(bitmap_->GetScanline(ContainerRow(i)), buf.data(), pixels, i);
      // A last row without its padding still holds all its pixels.
      if (got * 8 >= width_ * bitCount_) ++rows;
      if (reportAfter && !progress.Row(i)) break;
      if (got < bufLen) break;
    }
    return rows;
  }

  // RLE4 and RLE8 from L bytes held in memory; answers the stored rows the data reached
  // (all of them when an end of bitmap came).
  int64_t ProcessRLE(TRowProgress& progress, bool rle4, const TRGB* pal, int colorCount) {
    const int W = static_cast<int>(width_), H = static_cast<int>(height_);
    std::vector<uint8_t> buf(static_cast<size_t>(L_));
    const int64_t len = s_.Read(buf.data(), L_);
    const bool toRGB = format_ == lv24RGB;
    int64_t x = 0;
    int64_t y = H - 1;
    uint8_t* row = bitmap_->GetScanline(ContainerRow(y));
    auto emit = [&](uint8_t idx) {
      if (rle4 && toRGB && idx >= colorCount) return;  // dropped; the column stays
      if (x < W) {
        if (toRGB) std::memcpy(row + 3 * x, &pal[idx], 3);
        else row[x] = idx;
      }
      ++x;
    };
    int64_t pos = 0;
    bool ended = false;  // an end of bitmap, or past the top row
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
        if (--y < 0) {
          ended = true;
          break;
        }
        x = 0;
        row = bitmap_->GetScanline(ContainerRow(y));
        if (!progress.Percent((H - y) * 100 / H)) break;
      } else if (c == 1) {
        ended = true;
        break;
      } else if (c == 2) {
        if (pos + 2 > len) break;
        x += buf[pos];
        y -= buf[pos + 1];
        pos += 2;
        if (y < 0) {
          ended = true;
          break;
        }
        row = bitmap_->GetScanline(ContainerRow(y));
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
    // Data that stop at the end of the top row, without the closing command, are whole.
    if (ended || (y == 0 && x >= W)) return H;
    return H - 1 - std::max<int64_t>(y, -1);
  }

  // After the rows of a 1-bit picture: lv1g says 1 is white, so a white-then-black palette
  // is inverted; any other palette than black and white keeps its colours in lv24RGB.
  void ApplyTwoColourPalette(const TRGB* pal) {
    const int H = static_cast<int>(height_), W = static_cast<int>(width_);
    const TRGB c0 = pal[0], c1 = pal[1];
    if (c0 == kWhite && c1 == kBlack) {
      for (int y = 0; y < H; ++y) {
        uint8_t* r = bitmap_->GetScanline(y);
        for (int64_t k = 0; k < bitmap_->RowLen(); ++k) r[k] = static_cast<uint8_t>(~r[k]);
      }
    } else if (!p_.NativePixelFormat && !(c0 == kBlack && c1 == kWhite)) {
      bitmap_->SetPixelFormat(lv24RGB);
      if (bitmap_->PixelFormat() != lv24RGB) return;
      for (int y = 0; y < H; ++y) {
        TRGB* r = reinterpret_cast<TRGB*>(bitmap_->GetScanline(y));
        for (int x = 0; x < W; ++x) r[x] = r[x].r ? c1 : c0;
      }
    }
  }

  int64_t ProcessIndexedRows(TRowProgress& progress, int64_t stride, const TRGB* pal) {
    if (bitCount_ == 8) {
      return ReadBuffered(progress, stride, true, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
        if (format_ == lv8p) {
          std::memcpy(d, s, size_t(pixels));
        } else {
          for (int x = 0; x < pixels; ++x) std::memcpy(d + 3 * x, &pal[s[x]], 3);
        }
      });
    }
    if (bitCount_ == 4) {
      return ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
        if (format_ == lv8p) {
          for (int x = 0; x < pixels; ++x) d[x] = (x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4;
        } else {
          for (int x = 0; x < pixels; ++x) std::memcpy(d + 3 * x, &pal[(x & 1) ? s[x >> 1] & 0x0F : s[x >> 1] >> 4], 3);
        }
      });
    }
    // 2 bits: four pixels a byte, the leftmost in the top bits.
    return ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
      for (int x = 0; x < pixels; ++x) {
        const uint8_t idx = (s[x >> 2] >> (6 - 2 * (x & 3))) & 3;
        if (format_ == lv8p) d[x] = idx;
        else std::memcpy(d + 3 * x, &pal[idx], 3);
      }
    });
  }

  int64_t Process16(TRowProgress& progress, int64_t stride) {
    const TChannelMask rm(red_), gm(green_), bm(blue_);
    const bool grey = rm.width == 32 || gm.width == 32 || bm.width == 32;
    if (grey) {
      return ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
        if (format_ == lv16g) {
          std::memcpy(d, s, size_t(pixels) * 2);
        } else if (format_ == lv8g) {
          for (int x = 0; x < pixels; ++x) d[x] = s[2 * x + 1];
        } else {
          for (int x = 0; x < pixels; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[2 * x + 1];
        }
      });
    }
    // Red above green above blue, blue ending at bit 0 (5-5-5, 5-6-5 and their kin): each
    // channel's top bits go to the top of its byte. Any other layout takes the general
    // rule of 32-bit fields.
    const bool stacked = bm.shift == 0 && gm.shift == bm.width && rm.shift == gm.shift + gm.width &&
                         (red_ >> rm.shift) == (1u << rm.width) - 1 && (green_ >> gm.shift) == (1u << gm.width) - 1 &&
                         (blue_ >> bm.shift) == (1u << bm.width) - 1;
    if (stacked) {
      const int sr = rm.width + gm.width + bm.width - 8, sg = gm.width + bm.width - 8, sb = bm.width - 8;
      return ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
        for (int x = 0; x < pixels; ++x) {
          const uint32_t v = LvLoadU16LE(s + 2 * x);
          d[3 * x] = static_cast<uint8_t>(ShiftRight(v & blue_, sb));
          d[3 * x + 1] = static_cast<uint8_t>(ShiftRight(v & green_, sg));
          d[3 * x + 2] = static_cast<uint8_t>(ShiftRight(v & red_, sr));
        }
      });
    }
    const TChannelScale cr(red_), cg(green_), cb(blue_);
    return ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
      for (int x = 0; x < pixels; ++x) {
        const uint32_t v = LvLoadU16LE(s + 2 * x);
        d[3 * x] = cb(v);
        d[3 * x + 1] = cg(v);
        d[3 * x + 2] = cr(v);
      }
    });
  }

  int64_t Process32(TRowProgress& progress, int64_t stride) {
    const TChannelScale cr(red_), cg(green_), cb(blue_), ca(alpha_);
    const bool plain = red_ == 0x00FF0000 && green_ == 0x0000FF00 && blue_ == 0x000000FF &&
                       (alpha_ == 0xFF000000 || alpha_ == 0);
    if (format_ == lv32RGB) {
      bitmap_->SetAlphaLocation(iaRGBA);
      return ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t) {
        if (plain && alpha_) {
          std::memcpy(d, s, size_t(pixels) * 4);
          return;
        }
        for (int x = 0; x < pixels; ++x) {
          const uint32_t v = LvLoadU32LE(s + 4 * x);
          d[4 * x] = cb(v);
          d[4 * x + 1] = cg(v);
          d[4 * x + 2] = cr(v);
          d[4 * x + 3] = ca(v);
        }
      });
    }
    const int W = static_cast<int>(width_), H = static_cast<int>(height_);
    const bool wantAlpha = !ignoreAlpha_ && !masksAfterShortHeader_;
    if (wantAlpha) {
      if (!alphaMask_) alphaMask_ = std::make_unique<TLvMask>();
      if (alphaMask_->Allocate(W, H, 8)) {
        alphaMask_->Fill(255);
        alphaMask_->Full = true;
      } else {
        alphaMask_.reset();
        progress_.Warn("Not enough memory for the BMP's alpha: the picture is shown opaque");
      }
    }
    TLvMask* mask = wantAlpha ? alphaMask_.get() : nullptr;
    bool anyNonZero = false, anyNotOpaque = false;
    const int64_t rows = ReadBuffered(progress, stride, false, [&](uint8_t* d, const uint8_t* s, int pixels, int64_t i) {
      uint8_t* m = mask ? mask->GetScanline(ContainerRow(i)) : nullptr;
      if (plain) {
        for (int x = 0; x < pixels; ++x) {
          d[3 * x] = s[4 * x];
          d[3 * x + 1] = s[4 * x + 1];
          d[3 * x + 2] = s[4 * x + 2];
        }
        if (m && alpha_) {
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
        const uint32_t v = LvLoadU32LE(s + 4 * x);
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
      if (!anyNotOpaque || !anyNonZero) alphaMask_.reset();
    }
    return rows;
  }

  void ProcessPixels() {
    const bool rle = compression_ == kBI_RLE8 || compression_ == kBI_RLE4;
    format_ = ChooseFormat();
    if (!AllocateTarget(format_, rle)) return;
    format_ = bitmap_->PixelFormat();

    const int colorCount = p_.ColorMapCount();
    // Indices past the colour map read black from this table rather than past its end.
    TRGB pal[256] = {};
    for (int i = 0; i < colorCount && i < 256; ++i) pal[i] = p_.ColorMap[i];
    if (format_ == lv8p) {
      for (int i = 0; i < colorCount && i < 256; ++i) bitmap_->SetPalette(i, p_.ColorMap[i]);
      bitmap_->SetPaletteUsed(1 << bitCount_);
    }

    const int64_t stride = ((width_ * bitCount_ + 31) / 32) * 4;
    TRowProgress progress(progress_, static_cast<int>(height_));
    int64_t rows = 0;
    if (rle) {
      rows = ProcessRLE(progress, compression_ == kBI_RLE4, pal, colorCount);
    } else {
      switch (bitCount_) {
        case 1:
          rows = ReadDirect(progress, stride);
          ApplyTwoColourPalette(pal);
          break;
        case 2:
        case 4:
        case 8: rows = ProcessIndexedRows(progress, stride, pal); break;
        case 16: rows = Process16(progress, stride); break;
        case 24: rows = ReadDirect(progress, stride); break;
        case 32: rows = Process32(progress, stride); break;
        default: break;
      }
    }
    // What the data reached is delivered; the rest keeps the container's contents.
    if (rows < height_ && !progress_.IsAborting())
      progress_.FailIncomplete("The BMP data end early", rows, height_);
  }

  TLvStream& s_;
  TLvBitmap* bitmap_;
  int64_t size_;
  TIOParams& p_;
  TProgressRec& progress_;
  bool paramsOnly_;
  bool missingFileHead_;
  std::unique_ptr<TLvMask>& alphaMask_;
  bool ignoreAlpha_;

  int64_t start_ = 0, total_ = 0;
  // file header
  uint16_t bfType_ = 0;
  int64_t bfSize_ = 0, bfOffBits_ = 0;
  // info header
  uint8_t hdr_[64] = {};
  int32_t headerSize_ = 0;
  bool core_ = false, os2_ = false, topDown_ = false;
  int64_t width_ = 0, height_ = 0;
  int bitCount_ = 0;
  uint32_t compression_ = 0, imageSize_ = 0, colorsUsed_ = 0;
  double dpiX_ = 0, dpiY_ = 0;
  // bit fields
  uint32_t red_ = 0, green_ = 0, blue_ = 0, alpha_ = 0;
  bool masksAfterShortHeader_ = false;
  // pixels
  int64_t L_ = 0;
  TLvPixelFormat format_ = lv24RGB;
};

}  // namespace

void ReadBMPStream(TLvStream& Stream, TLvBitmap* Bitmap, int64_t Size, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool MissingFileHead,
                   std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha) {
  TBMPReader(Stream, Bitmap, Size, IOParams, Progress, ParamsOnly, MissingFileHead, AlphaMask, IgnoreAlpha).Read();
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
