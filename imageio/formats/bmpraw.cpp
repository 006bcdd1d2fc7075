#include "bmpraw.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/errors.h"
#include "imageio/sizelimits.h"

namespace {

enum class Sample { Byte, Word, Float };

// Reads text samples: decimal runs of digits, or hexadecimal runs of 0-9 and A-F (upper
// case); anything else before a sample separates samples.
class TTextSamples {
 public:
  TTextSamples(TLvStream& s, bool hex) : s_(s), hex_(hex) {}

  // The next sample's value (saturated), or false at the end of the stream.
  bool Next(double& value) {
    int c;
    do {
      c = Get();
      if (c < 0) return false;
    } while (!IsDigit(c));
    double v = 0;
    int n = 0;
    while (c >= 0 && IsDigit(c) && n < 34) {
      v = v * (hex_ ? 16 : 10) + DigitValue(c);
      ++n;
      c = (n < 34) ? Get() : -2;
    }
    if (c >= 0) pending_ = c;  // the separator is looked at again by the next call
    value = v;
    return true;
  }

 private:
  int Get() {
    if (pending_ >= 0) {
      int c = pending_;
      pending_ = -1;
      return c;
    }
    uint8_t b;
    return s_.Read(&b, 1) == 1 ? b : -1;
  }
  bool IsDigit(int c) const { return (c >= '0' && c <= '9') || (hex_ && c >= 'A' && c <= 'F'); }
  static int DigitValue(int c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
  TLvStream& s_;
  bool hex_;
  int pending_ = -1;
};

void StoreSample(uint8_t* p, Sample kind, double v) {
  switch (kind) {
    case Sample::Byte: *p = static_cast<uint8_t>(std::min(v, 255.0)); break;
    case Sample::Word: {
      uint16_t w = static_cast<uint16_t>(std::min(v, 65535.0));
      std::memcpy(p, &w, 2);
      break;
    }
    case Sample::Float: {
      float f = static_cast<float>(v);
      std::memcpy(p, &f, 4);
      break;
    }
  }
}

// lv24RGB pixels are stored blue, green, red but lv48RGB pixels red, green, blue: the file's
// order is reversed for coRGB in the one and for coBGR in the other.
bool NeedsSwap(TLvPixelFormat fmt, TIOBMPRAWChannelOrder order) {
  return (fmt == lv24RGB && order == coRGB) || (fmt == lv48RGB && order == coBGR);
}

void SwapRedBlue(uint8_t* row, int width, TLvPixelFormat fmt) {
  if (fmt == lv24RGB) {
    for (int x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
  } else if (fmt == lv48RGB) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + 6 * int64_t(x);
      std::swap(p[0], p[4]);
      std::swap(p[1], p[5]);
    }
  }
}

}  // namespace

void ReadBMPRAWStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (!Bitmap || Bitmap->IsEmpty()) return;
  const TLvPixelFormat fmt = Bitmap->PixelFormat();
  int channels, sampleBytes;
  Sample kind;
  switch (fmt) {
    case lv1g: case lv8p: case lv8g: channels = 1; sampleBytes = 1; kind = Sample::Byte; break;
    case lv16g: channels = 1; sampleBytes = 2; kind = Sample::Word; break;
    case lv32f: channels = 1; sampleBytes = 4; kind = Sample::Float; break;
    case lv24RGB: channels = 3; sampleBytes = 1; kind = Sample::Byte; break;
    case lvCMYK: channels = 4; sampleBytes = 1; kind = Sample::Byte; break;
    case lv48RGB: channels = 3; sampleBytes = 2; kind = Sample::Word; break;
    default: return;  // nothing is read for the other formats
  }
  const TIOBMPRAWDataFormat data = IOParams.BMPRAW_DataFormat;
  if (data == dfTextHex && kind == Sample::Float) {
    Progress.Fail(lvlrUnsupported, "Hexadecimal text samples are not read into floating-point pictures");
    throw ELvException("Format unsupported");
  }
  const bool text = data != dfBinary;
  const bool swap = NeedsSwap(fmt, IOParams.BMPRAW_ChannelOrder);
  const bool planar = IOParams.BMPRAW_Planes == plPlanar && channels > 1;

  const int w = Bitmap->Width(), h = Bitmap->Height();
  const int64_t rowLen = Bitmap->RowLen();
  // An alignment of 0 (or one that is not a whole number of bytes) would divide by zero or
  // size rows wrongly: round it up to whole bytes.
  int64_t align = std::max(8, IOParams.BMPRAW_RowAlign);
  align = (align + 7) / 8 * 8;
  const int64_t bits = planar ? sampleBytes * 8 : Bitmap->BitCount();
  const int64_t stored = (int64_t(w) * bits + align - 1) / align * (align / 8);

  TLvBufferedReadStream in(Stream, 8192, true);
  if (IOParams.BMPRAW_HeaderSize > 0) in.Seek(IOParams.BMPRAW_HeaderSize, soCurrent);
  TTextSamples samples(in, data == dfTextHex);
  Progress.per1 = 100.0 / h;
  int last = -1;

  if (!planar) {
    for (int y = 0; y < h; ++y) {
      uint8_t* row = Bitmap->GetScanline(y);
      bool ended = false;
      if (!text) {
        int64_t n = std::min(stored, rowLen);
        ended = in.Read(row, n) < n;
        if (stored > rowLen) in.Seek(stored - rowLen, soCurrent);
      } else if (fmt == lv1g) {
        // A 1-bit row holds eight pixels a byte: each text sample is one pixel, 0 black and
        // anything else white, so a row never takes more than its own bytes.
        for (int x = 0; x < w; ++x) {
          double v;
          if (!samples.Next(v)) {
            ended = true;
            break;
          }
          uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
          if (v != 0) row[x >> 3] |= bit;
          else row[x >> 3] &= static_cast<uint8_t>(~bit);
        }
      } else {
        for (int64_t i = 0; i < int64_t(w) * channels; ++i) {
          double v;
          if (!samples.Next(v)) {
            ended = true;
            break;
          }
          StoreSample(row + i * sampleBytes, kind, v);
        }
      }
      if (swap) SwapRedBlue(row, w, fmt);
      if (ended) {
        Progress.FailIncomplete("The raw data end early", y, h);
        break;
      }
      if (!ReportProgress(Progress, static_cast<int>(int64_t(y) * 100 / h), last)) return;
    }
    return;
  }

  // Planar: one complete plane a channel.
  std::vector<uint8_t> plane(static_cast<size_t>(text ? 0 : stored));
  bool ended = false;
  int rowsOfAllPlanes = h;
  for (int c = 0; c < channels && !ended; ++c) {
    if (!ReportProgress(Progress, c * 100 / channels, last)) return;
    for (int y = 0; y < h && !ended; ++y) {
      if (c < channels - 1) rowsOfAllPlanes = 0;
      else rowsOfAllPlanes = y;
      uint8_t* row = Bitmap->GetScanline(y);
      if (!text) {
        int64_t got = in.Read(plane.data(), stored);
        int64_t have = std::min<int64_t>(got / sampleBytes, w);
        for (int64_t x = 0; x < have; ++x)
          std::memcpy(row + (x * channels + c) * sampleBytes, plane.data() + x * sampleBytes, sampleBytes);
        ended = got < stored;
      } else {
        for (int x = 0; x < w; ++x) {
          double v;
          if (!samples.Next(v)) {
            ended = true;
            break;
          }
          StoreSample(row + (int64_t(x) * channels + c) * sampleBytes, kind, v);
        }
      }
    }
  }
  if (swap)
    for (int y = 0; y < h; ++y) SwapRedBlue(Bitmap->GetScanline(y), w, fmt);
  if (ended) {
    Progress.FailIncomplete("The raw data end early", rowsOfAllPlanes, h);
    return;
  }
  ReportProgress(Progress, 100, last);
}

void LoadBMPRAW(TLvLoadContext& ctx) {
  if (ctx.ParamsOnly) return;  // the file says nothing about itself
  ReadBMPRAWStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress);
}
